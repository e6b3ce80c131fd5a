// Shared helpers of the TqzFiles sources: path parsing, masks and the directory search.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>
#include <utility>

#include "Clock.h"
#include "CodePage.h"
#include "FileIo.h"
#include "qzFilesInternal.h"
#include "qzStrings.h"

namespace qzfiles {

size_t NameStart(std::u16string_view path) {
  for (size_t i = path.size(); i > 0; --i)
    if (IsSeparator(path[i - 1])) return i;
  return 0;
}

UnicodeString NameExtension(std::u16string_view path) {
  const std::u16string_view name = path.substr(NameStart(path));
  const size_t dot = name.rfind(u'.');
  return dot == std::u16string_view::npos ? UnicodeString() : UnicodeString(name.substr(dot));
}

std::string NativePath(std::u16string_view path) {
  UnicodeString p(path);
  std::replace(p.begin(), p.end(), u'\\', u'/');
  return platform::WideToUtf8(p);
}

bool MaskMatches(std::u16string_view name, std::u16string_view mask, bool oneCharSign) {
  if (mask == u"*.*") mask = u"*";  // the system's "every name", dots or not
  return TqzStrings::EqualsExW(UnicodeString(name), UnicodeString(mask), false, false, u"*",
                               oneCharSign ? u"?" : u"");
}

bool NameTaken(const std::string& nativePath) {
  struct stat st {};
  return !nativePath.empty() && ::lstat(nativePath.c_str(), &st) == 0;
}

namespace {

// Looks at `name` of the folder `folder` (or at the path `name` with AT_FDCWD) without following
// a link; a link's target is looked at too.
bool Describe(int folder, const std::string& pathOrName, const std::string& name, FoundEntry& e,
              struct stat* own = nullptr) {
  struct stat st {};
  if (::fstatat(folder, pathOrName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (own != nullptr) *own = st;
  e.Name = name;
  e.WName = platform::Utf8ToWide(name);
  e.Stat = st;
  e.IsLink = S_ISLNK(st.st_mode);
  e.IsFolder = S_ISDIR(st.st_mode);
  if (e.IsLink) {
    struct stat target {};
    if (::fstatat(folder, pathOrName.c_str(), &target, 0) == 0) {
      e.Stat = target;
      e.IsLinkToFolder = S_ISDIR(target.st_mode);
    }
  }
  return true;
}

bool Accept(const FoundEntry& e, EntryFilter filter) {
  const bool folderLike = e.IsFolder || e.IsLinkToFolder;
  switch (filter) {
    case EntryFilter::Plain: return !folderLike && !IsHiddenName(e.Name);
    case EntryFilter::PlainAndHidden: return !folderLike;
    case EntryFilter::FoldersAndFiles: return !IsHiddenName(e.Name);
    case EntryFilter::Any: return true;
  }
  return false;
}

// A mask without wildcards names one entry of the folder (`prefix` + the name, relative to
// `folder`): it is looked at directly, without listing the folder.
std::vector<FoundEntry> FindOne(int folder, const std::string& prefix, std::u16string_view mask, EntryFilter filter) {
  std::vector<FoundEntry> found;
  const std::string name = platform::WideToUtf8(UnicodeString(mask));
  if (name == "." || name == ".." || name.find('/') != std::string::npos) return found;
  FoundEntry e;
  if (Describe(folder, prefix + name, name, e) && Accept(e, filter)) found.push_back(std::move(e));
  return found;
}

// "*" and "*.*" take every name: no need to look at the names at all.
bool MatchesEverything(std::u16string_view mask) { return mask == u"*" || mask == u"*.*"; }

// One entry of a folder as its listing gives it: the name, the kind (DT_UNKNOWN where the file
// system does not say) and the inode.
struct Listed {
  std::string name;
  unsigned char type = DT_UNKNOWN;
  ino_t ino = 0;
  bool operator<(const Listed& other) const { return name < other.name; }
};

// The entries of an open folder ("." and ".." left out) that pass `take`, in byte order of their
// names. With `error`, the errno of a folder that cannot be read is stored there (0 otherwise).
// Each listing reads through an open description of its own: one shared with an earlier listing
// and rewound is read from what a FUSE share cached for it, which can come back empty.
template <class Take>
std::vector<Listed> ReadListing(int folder, Take take, int* error = nullptr) {
  std::vector<Listed> entries;
  if (error != nullptr) *error = 0;
  int fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 && errno == EACCES) fd = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);  // readable only as opened
  if (fd < 0) {
    if (error != nullptr) *error = errno;
    return entries;
  }
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    if (error != nullptr) *error = errno;
    ::close(fd);
    return entries;
  }
  ::rewinddir(dir);
  for (;;) {
    errno = 0;
    const dirent* d = ::readdir(dir);
    if (d == nullptr) {
      if (errno != 0 && error != nullptr) *error = errno;
      break;
    }
    const char* n = d->d_name;
    if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
    if (take(d)) entries.push_back(Listed{n, d->d_type, d->d_ino});
  }
  ::closedir(dir);
  std::sort(entries.begin(), entries.end());
  return entries;
}

template <class Take>
std::vector<std::string> ReadNames(int folder, Take take, int* error = nullptr) {
  std::vector<std::string> names;
  for (Listed& e : ReadListing(folder, take, error)) names.push_back(std::move(e.name));
  return names;
}

bool IsRealFolderEntry(int folder, const dirent* d) {
  if (d->d_type != DT_UNKNOWN) return d->d_type == DT_DIR;
  struct stat st {};
  return ::fstatat(folder, d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// Copies `size` bytes between descriptors at the same offsets, the holes of the source left as
// holes: only the ranges that hold data are copied, in the kernel where it can, else through a
// buffer; the size is set at the end, so a trailing hole stays one too. Without `holes` the
// source is taken to have none and copied whole without asking for them.
int CopyData(int in, int out, int64_t size, bool holes) {
  std::string buffer;
  bool kernel = true;
  off_t pos = 0;
  while (pos < size) {
    off_t data = pos;
    off_t hole = size;
    if (holes && (data = ::lseek(in, pos, SEEK_DATA)) < 0) {
      if (errno == ENXIO) break;  // nothing but a hole up to the end
      data = pos;                 // no hole lookup on this file system: all of it is data
    } else if (holes) {
      hole = ::lseek(in, data, SEEK_HOLE);
      if (hole < 0 || hole > size) hole = size;
    }
    if (data >= size) break;
    off_t inOff = data, outOff = data;
    while (inOff < hole) {
      const size_t chunk = static_cast<size_t>(std::min<off_t>(hole - inOff, off_t{1} << 30));
      if (kernel) {
        const ssize_t n = ::copy_file_range(in, &inOff, out, &outOff, chunk, 0);
        if (n > 0) continue;
        if (n == 0) return EIO;  // the file shrank while it was copied
        if (errno == EINTR) continue;
        if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != EPERM) return errno;
        kernel = false;
        buffer.resize(1 << 20);
      }
      const ssize_t r = ::pread(in, buffer.data(), std::min(chunk, buffer.size()), inOff);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return errno;
      if (r == 0) return EIO;
      for (ssize_t done = 0; done < r;) {
        const ssize_t w = ::pwrite(out, buffer.data() + done, static_cast<size_t>(r - done), outOff + done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return w < 0 ? errno : EIO;
        done += w;
      }
      inOff += r;
      outOff += r;
    }
    pos = hole;
  }
  // Without holes every byte was written: the size is right already.
  if (!holes) return 0;
  return ::ftruncate(out, size) == 0 ? 0 : errno;
}

// An entry of that name that is no folder (links not followed: a dangling link is one too). A
// name that cannot be looked at may still be there, so only "no such entry" counts as gone.
bool NonFolderEntryAt(int folder, const std::string& name) {
  struct stat st {};
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return !S_ISDIR(st.st_mode);
  return errno != ENOENT && errno != ENOTDIR;
}

}  // namespace

std::vector<FoundEntry> FindEntriesIn(const std::string& nativeFolder, std::u16string_view mask, EntryFilter filter) {
  if (mask.empty()) return {};
  if (!HasWildcards(mask)) return FindOne(AT_FDCWD, nativeFolder, mask, filter);
  const Fd folder(::open(nativeFolder.empty() ? "." : nativeFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.ok()) return {};
  return FindEntriesAt(folder.get(), mask, filter);
}

std::vector<FoundEntry> FindEntriesAt(int folder, std::u16string_view mask, EntryFilter filter, bool kindFromListing) {
  std::vector<FoundEntry> found;
  if (mask.empty()) return found;
  if (!HasWildcards(mask)) return FindOne(folder, "", mask, filter);
  const bool all = MatchesEverything(mask);
  const std::vector<Listed> listed =
      ReadListing(folder, [&](const dirent* d) { return all || MaskMatches(platform::Utf8ToWide(d->d_name), mask); });
  found.reserve(listed.size());
  struct stat folderSt {};
  if (kindFromListing && ::fstat(folder, &folderSt) != 0) kindFromListing = false;
  for (const Listed& l : listed) {
    FoundEntry e;
    if (kindFromListing && l.type == DT_REG) {
      // A file as the listing names it: kind and inode are known without a look at it.
      e.Name = l.name;
      e.WName = platform::Utf8ToWide(l.name);
      e.Stat.st_mode = S_IFREG;
      e.Stat.st_dev = folderSt.st_dev;
      e.Stat.st_ino = l.ino;
      e.KindOnly = true;
      if (Accept(e, filter)) found.push_back(std::move(e));
      continue;
    }
    // A real folder: no filter that lists only files takes it.
    if (kindFromListing && l.type == DT_DIR && (filter == EntryFilter::Plain || filter == EntryFilter::PlainAndHidden))
      continue;
    if (Describe(folder, l.name, l.name, e) && Accept(e, filter)) found.push_back(std::move(e));
  }
  return found;
}

std::vector<NameKind> ListKinds(int folder, int* error) {
  std::vector<NameKind> kinds;
  for (Listed& l : ReadListing(folder, [](const dirent*) { return true; }, error)) {
    unsigned char type = l.type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(folder, l.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
      else if (errno == ENOENT)
        continue;  // gone since the listing
      // Otherwise it stays DT_UNKNOWN: there, of a kind that cannot be told.
    } else if (type != DT_DIR && type != DT_LNK) {
      type = DT_REG;
    }
    kinds.push_back(NameKind{std::move(l.name), type});
  }
  return kinds;
}

std::vector<FoundEntry> FindEntries(std::u16string_view folderAndMask, EntryFilter filter) {
  const size_t nameStart = NameStart(folderAndMask);
  return FindEntriesIn(NativePath(folderAndMask.substr(0, nameStart)), folderAndMask.substr(nameStart), filter);
}

std::vector<std::string> ListSubFolders(const std::string& nativeFolder) {
  const Fd folder(::open(nativeFolder.empty() ? "." : nativeFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.ok()) return {};
  return ReadNames(folder.get(),
                   [&](const dirent* d) { return !IsHiddenName(d->d_name) && IsRealFolderEntry(folder.get(), d); });
}

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

bool NameRepresentable(std::string_view name) {
  if (name.find('\\') != std::string_view::npos) return false;
  // Valid UTF-8 is exactly what survives the round trip through UTF-16.
  return platform::WideToUtf8(platform::Utf8ToWide(name)) == name;
}

Fd OpenRootFolder(const std::string& nativeFolder) {
  return Fd(::open(nativeFolder.empty() ? "." : nativeFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

PathEntry OpenPathEntry(const std::string& path, bool missingFolder) {
  PathEntry entry;
  // A folder named with a trailing separator ("d/", "d\\" once native) is the entry "d": the
  // separators go before the last name is split off ("/" itself stays the root). The separator
  // says "a folder", as it does for the system calls: the entry must be one, else nothing is done
  // with it. Every act here is on the entry itself, so a link there fails too (where the kernel
  // would follow it, the act would be on the link instead of the folder it leads to).
  std::string nativePath = path;
  const bool folderOnly = nativePath.size() > 1 && nativePath.back() == '/';
  while (nativePath.size() > 1 && nativePath.back() == '/') nativePath.pop_back();
  if (folderOnly) {
    struct stat st {};
    const int looked = ::lstat(nativePath.c_str(), &st) == 0 ? (S_ISDIR(st.st_mode) ? 0 : ENOTDIR) : errno;
    if (looked != 0 && !(looked == ENOENT && missingFolder)) {
      errno = looked == ENOENT ? ENOTDIR : looked;
      return entry;
    }
  }
  const size_t slash = nativePath.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : nativePath.substr(0, slash);
  entry.name = slash == std::string::npos ? nativePath : nativePath.substr(slash + 1);
  entry.folder = Fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  return entry;
}

Fd OpenSubFolderAt(int folder, const std::string& name, bool create, bool* made) {
  constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  if (made != nullptr) *made = false;
  Fd next(::openat(folder, name.c_str(), flags));
  if (next.ok() || !create) return next;
  const int err = errno;
  struct stat st {};
  bool make = err == ENOENT;
  if ((err == ELOOP || err == ENOTDIR) && ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISLNK(st.st_mode)) {
      errno = ENOTDIR;
      return Fd();
    }
    // A link where a folder belongs: the link goes (while it is still a link), a real folder takes
    // its place.
    const int removed = RemoveIfStill(folder, name, [](const struct stat& own, const FoundEntry&) { return S_ISLNK(own.st_mode); });
    if (removed == ESTALE) {
      errno = ENOTDIR;
      return Fd();
    }
    make = removed == 0 || removed == ENOENT;
  }
  if (make && ::mkdirat(folder, name.c_str(), 0777) == 0) {
    if (made != nullptr) *made = true;
    return Fd(::openat(folder, name.c_str(), flags));
  }
  if (make && errno == EEXIST) return Fd(::openat(folder, name.c_str(), flags));
  if (!make) errno = err;
  return Fd();
}

// ---- FolderCursor ----

namespace {

// Descriptors kept below the root: enough that a walk going up and down among neighbours seldom
// opens a level again, few enough for any descriptor limit.
constexpr size_t kOpenLevels = 4;

bool Identify(int fd, dev_t& dev, ino_t& ino) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  dev = st.st_dev;
  ino = st.st_ino;
  return true;
}

}  // namespace

FolderCursor::FolderCursor(int root, bool made) {
  Level level;
  level.made = made;
  level.fd = Fd(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (!level.fd.ok() || !Identify(level.fd.get(), level.dev, level.ino)) {
    error_ = errno;
    lost_ = true;
  }
  levels_.push_back(std::move(level));
}

bool FolderCursor::Enter(const std::string& name, bool create) {
  lengths_.push_back(relative_.size());
  relative_ += name;
  relative_ += '/';
  if (fd() < 0) {
    ++missing_;
    errno = error_;
    return false;
  }
  Level level;
  level.name = name;
  level.fd = OpenSubFolderAt(levels_.back().fd.get(), name, create, &level.made);
  if (!level.fd.ok() || !Identify(level.fd.get(), level.dev, level.ino)) {
    error_ = errno;
    ++missing_;
    errno = error_;
    return false;
  }
  levels_.push_back(std::move(level));
  // The level that falls out of the innermost few gives up its descriptor (never the root).
  if (levels_.size() > kOpenLevels + 1) levels_[levels_.size() - 1 - kOpenLevels].fd = Fd();
  return true;
}

bool FolderCursor::Reopen(size_t index) {
  size_t open = index;
  while (!levels_[open].fd.ok()) --open;  // the root is always open
  for (size_t i = open + 1; i <= index; ++i) {
    Fd next(::openat(levels_[i - 1].fd.get(), levels_[i].name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    dev_t dev = 0;
    ino_t ino = 0;
    if (!next.ok() || !Identify(next.get(), dev, ino)) return false;
    if (dev != levels_[i].dev || ino != levels_[i].ino) {
      errno = ESTALE;  // another folder has that name now
      return false;
    }
    levels_[i].fd = std::move(next);
  }
  // Only the innermost levels keep theirs.
  for (size_t i = 1; i + kOpenLevels < levels_.size(); ++i) levels_[i].fd = Fd();
  return true;
}

bool FolderCursor::Leave() {
  if (lengths_.empty()) return true;  // at the root
  relative_.resize(lengths_.back());
  lengths_.pop_back();
  if (missing_ > 0) {
    --missing_;
    return true;
  }
  Level top = std::move(levels_.back());
  levels_.pop_back();
  Level& parent = levels_.back();
  lost_ = false;
  if (!parent.fd.ok()) {
    // One level up through "..", when that is still the folder that was entered.
    if (top.fd.ok()) {
      Fd up(::openat(top.fd.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      dev_t dev = 0;
      ino_t ino = 0;
      if (up.ok() && Identify(up.get(), dev, ino) && dev == parent.dev && ino == parent.ino) parent.fd = std::move(up);
    }
    if (!parent.fd.ok() && !Reopen(levels_.size() - 1)) {
      error_ = errno;
      lost_ = true;
      return false;
    }
  }
  return true;
}

void WalkTree(int root, const TreeWalk& walk) {
  FolderCursor cursor(root);
  if (cursor.fd() < 0) {
    if (walk.failed) walk.failed("", cursor.error());
    return;
  }
  // One frame per level: the sub-folders of that folder still to walk.
  struct Frame {
    std::vector<std::string> names;
    size_t next = 0;
  };
  const auto list = [&](FolderCursor& c) {
    if (!walk.sub) return std::vector<std::string>();
    int err = 0;
    const int fd = c.fd();
    std::vector<std::string> names = ReadNames(
        fd,
        [&](const dirent* d) {
          return (walk.hidden || !IsHiddenName(d->d_name)) && IsRealFolderEntry(fd, d);
        },
        &err);
    if (err != 0 && walk.failed) walk.failed(c.relative(), err);
    return names;
  };
  std::vector<Frame> stack;
  stack.push_back(Frame{list(cursor)});
  if (walk.pre) walk.pre(cursor);
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next < frame.names.size()) {
      const std::string name = std::move(frame.names[frame.next++]);
      if (!cursor.Enter(name)) {
        const int err = errno;
        if (walk.failed) walk.failed(cursor.relative(), err);
        cursor.Leave();
        continue;
      }
      if (walk.down) walk.down(name);
      std::vector<std::string> below = list(cursor);
      stack.push_back(Frame{std::move(below)});
      if (walk.pre) walk.pre(cursor);
      continue;
    }
    if (walk.post) walk.post(cursor);
    stack.pop_back();
    if (stack.empty()) break;
    // The name of the level being left: the last one of the relative path.
    const std::string& relative = cursor.relative();
    const size_t cut = relative.rfind('/', relative.size() - 2);
    const size_t start = cut == std::string::npos ? 0 : cut + 1;
    const std::string name = relative.substr(start, relative.size() - start - 1);
    if (!cursor.Leave()) {
      // The parent is not the folder it was: what is left of it cannot be reached.
      if (walk.failed) walk.failed(cursor.relative(), errno);
      stack.back().names.clear();
      stack.back().next = 0;
    }
    if (walk.up) walk.up(cursor, name);
  }
}

namespace {

// Whether the open folder `folder` is the folder `ancestor` or lies below it: climbs through
// ".." to the top of the file system (path descriptors: a folder on the way need not be readable).
bool AtOrBelow(int folder, const struct stat& ancestor) {
  Fd current(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
  struct stat st {};
  if (!current.ok() || ::fstat(current.get(), &st) != 0) return false;
  for (;;) {
    if (SameId(st, ancestor)) return true;
    Fd up(::openat(current.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat upSt {};
    if (!up.ok() || ::fstat(up.get(), &upSt) != 0 || SameId(upSt, st)) return false;  // the top
    current = std::move(up);
    st = upSt;
  }
}

// A folder made on the way to a target root: the folder it was made in, its name and inode.
struct MadeFolder {
  Fd parent;
  std::string name;
  ino_t ino = 0;
};

}  // namespace

TargetRoot OpenTreeTarget(int sourceRoot, const std::string& nativeTarget, bool refuseNesting, Fd& target,
                          bool* made) {
  target = Fd();
  if (made != nullptr) *made = false;
  // Name by name as the kernel resolves the path (links followed: the path is the caller's), each
  // missing folder made where the walk stands, so that the folder opened at the end is the one
  // the walk reached, whatever the path's names lead to meanwhile.
  Fd current(::open(!nativeTarget.empty() && nativeTarget[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!current.ok()) return TargetRoot::Failed;
  std::vector<MadeFolder> madeFolders;
  bool lastMade = false;
  for (size_t at = 0; at < nativeTarget.size();) {
    size_t end = nativeTarget.find('/', at);
    if (end == std::string::npos) end = nativeTarget.size();
    const std::string name = nativeTarget.substr(at, end - at);
    at = end + 1;
    if (name.empty() || name == ".") continue;
    if (BetweenCheckAndAct != nullptr) BetweenCheckAndAct("target", current.get(), name);
    Fd next(::openat(current.get(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    lastMade = false;
    if (!next.ok() && errno == ENOENT && ::mkdirat(current.get(), name.c_str(), 0777) == 0) {
      next = Fd(::openat(current.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      struct stat st {};
      if (next.ok() && ::fstat(next.get(), &st) == 0)
        madeFolders.push_back(MadeFolder{Fd(::fcntl(current.get(), F_DUPFD_CLOEXEC, 0)), name, st.st_ino});
      lastMade = true;
    }
    if (!next.ok()) return TargetRoot::Failed;
    current = std::move(next);
  }
  Fd opened(::openat(current.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!opened.ok()) return TargetRoot::Failed;
  // Nesting is decided on the two folders opened: the target is the source or below it, or the
  // source is below the target. The same folder for both is no nesting (every file is itself).
  struct stat source {}, st {};
  if (refuseNesting && ::fstat(sourceRoot, &source) == 0 && ::fstat(opened.get(), &st) == 0 && !SameId(st, source) &&
      (AtOrBelow(opened.get(), source) || AtOrBelow(sourceRoot, st))) {
    // The folders made for it go again, deepest first, each while it is the one made and empty.
    opened = Fd();
    current = Fd();
    for (auto it = madeFolders.rbegin(); it != madeFolders.rend(); ++it) {
      struct stat now {};
      if (::fstatat(it->parent.get(), it->name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_ino == it->ino)
        ::unlinkat(it->parent.get(), it->name.c_str(), AT_REMOVEDIR);
    }
    errno = ELOOP;
    return TargetRoot::Nested;
  }
  target = std::move(opened);
  if (made != nullptr) *made = lastMade;
  return TargetRoot::Ok;
}

bool RemoveEmptyRoot(int root, const std::string& nativeRoot) {
  std::string path = nativeRoot;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == ".." || name == "/") return false;
  // Through the folder above the one held: its name there must still lead to it.
  const Fd parent(::openat(root, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat held {}, named {};
  if (!parent.ok() || ::fstat(root, &held) != 0 ||
      ::fstatat(parent.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !SameId(held, named))
    return false;
  return ::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) == 0;
}

bool SameFile(const std::string& a, const std::string& b) { return SameFileAt(AT_FDCWD, a, AT_FDCWD, b); }

bool SameFileAt(int folderA, const std::string& nameA, int folderB, const std::string& nameB) {
  struct stat sa {}, sb {};
  return !nameA.empty() && !nameB.empty() && ::fstatat(folderA, nameA.c_str(), &sa, 0) == 0 &&
         ::fstatat(folderB, nameB.c_str(), &sb, AT_SYMLINK_NOFOLLOW) == 0 && SameId(sa, sb);
}

void (*BetweenCheckAndAct)(const char* step, int folder, const std::string& name) = nullptr;

namespace {

// The text of the link held by the path descriptor `link` (opened with O_NOFOLLOW). False with
// errno set when it cannot be read (or is empty: ENOENT, as the kernel treats it).
bool ReadLinkHeld(int link, std::string& text) {
  text.assign(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(link, "", text.data(), text.size());
    if (n < 0) return false;
    if (static_cast<size_t>(n) < text.size()) {
      text.resize(static_cast<size_t>(n));
      if (text.empty()) errno = ENOENT;
      return !text.empty();
    }
    if (text.size() > PATH_MAX) {
      errno = ENAMETOOLONG;
      return false;
    }
    text.assign(text.size() * 2, '\0');
  }
}

// Whether the file `st` (looked at through a path descriptor of the entry, a link followed) is the
// one listed: device and inode. Where only the listing's kind is known, the entry must still be
// an entry of its own (no link); its inode is not compared, since a listing's numbers are not the
// file's on many file systems (FUSE shares, a file mounted over another): the file opened is the
// one looked at from then on.
bool IsListed(const struct stat& st, bool link, const struct stat& listed, bool kindOnly) {
  if (!kindOnly) return SameId(st, listed);
  return !link;
}

// Opens the regular file `name` of `folder` for reading (a link followed to one) without ever
// opening anything else: opening a device can have effects (a watchdog arms, a tape rewinds) and
// a FIFO can wait for a writer. The entry is first held by a path descriptor, which opens
// nothing, checked to be a regular file (and, with `listed`, the one listed), and then opened
// through its /proc entry, which leads to that very file whatever the name holds by then.
// `st` receives the file's status. Invalid with errno set otherwise: EISDIR for a folder, EINVAL
// for other kinds, ESTALE for another file than the one listed.
Fd OpenRegularFileAt(int folder, const std::string& name, const FileCopy& how, struct stat& st) {
  if (BetweenCheckAndAct != nullptr) BetweenCheckAndAct("copy", folder, name);
  // The entry itself; a link is followed, as a copy of a link copies its file, but only a link
  // the caller may trust (see FileCopy::anyLink), and only to what the text of the very link held
  // names: a link swapped in under the name meanwhile is never followed.
  Fd path(::openat(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!path.ok() || ::fstat(path.get(), &st) != 0) return Fd();
  const bool link = S_ISLNK(st.st_mode);
  // Where a link leads: the folder of its last hop (`hopFolder`, `folder` at first) and the name
  // there, opened without following, so that a link that leads to another link is looked at too.
  Fd hopFolderHeld;
  int hopFolder = folder;
  std::string hopName;
  bool followed = false;  // `hopName` is a path the kernel followed to its end
  if (link && how.noLink) {
    errno = ELOOP;
    return Fd();
  }
  for (int hop = 0; S_ISLNK(st.st_mode); ++hop) {
    if (hop == 40) {
      errno = ELOOP;  // as the kernel gives up
      return Fd();
    }
    if (!how.anyLink && st.st_uid != ::geteuid() && st.st_uid != 0) {
      errno = EACCES;  // another user's link: what it leads to is not theirs to publish
      return Fd();
    }
    std::string text;
    if (!ReadLinkHeld(path.get(), text)) return Fd();
    const size_t slash = text.rfind('/');
    hopName = slash == std::string::npos ? text : text.substr(slash + 1);
    if (how.anyLink || hopName.empty() || hopName == "." || hopName == "..") {
      // Followed by the kernel from here (a trusted chain, or a folder at best).
      if (text[0] == '/') hopFolder = AT_FDCWD;
      hopName = text;
      followed = true;
      path = Fd(::openat(hopFolder, text.c_str(), O_PATH | O_CLOEXEC));
      if (!path.ok() || ::fstat(path.get(), &st) != 0) return Fd();
      break;
    }
    if (slash != std::string::npos) {
      // The folders on the way are the link owner's choice and followed, as a caller's are.
      const std::string way = slash == 0 ? "/" : text.substr(0, slash);
      Fd next(::openat(hopFolder, way.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!next.ok()) return Fd();
      hopFolderHeld = std::move(next);
      hopFolder = hopFolderHeld.get();
    }
    path = Fd(::openat(hopFolder, hopName.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!path.ok() || ::fstat(path.get(), &st) != 0) return Fd();
  }
  if (how.listed != nullptr && !IsListed(st, link, *how.listed, how.listedKindOnly)) {
    errno = ESTALE;  // another entry has the name now
    return Fd();
  }
  if (!S_ISREG(st.st_mode)) {
    errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return Fd();
  }
  // The /proc entry of the path descriptor leads to the very file held: no second look needed.
  const std::string self = "/proc/self/fd/" + std::to_string(path.get());
  Fd in(::open(self.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (in.ok() || errno != ENOENT) return in;
  // No /proc here: the name is opened again (the entry itself where it was a file, else what the
  // link's text names) and checked.
  in = link ? Fd(::openat(hopFolder, hopName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (followed ? 0 : O_NOFOLLOW)))
            : Fd(::openat(folder, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  struct stat opened {};
  if (!in.ok() || ::fstat(in.get(), &opened) != 0) return Fd();
  if (!SameId(opened, st)) {
    errno = ESTALE;
    return Fd();
  }
  return in;
}

// Whether a file's data may have holes: it holds fewer blocks than its size needs. A file with
// as many blocks as its size is copied whole without asking for its holes.
// A file with blocks kept past its end (preallocated) may have holes too: only one whose blocks
// stay within a block of its size is taken to have none.
bool MayHaveHoles(const struct stat& st) {
  const int64_t allocated = static_cast<int64_t>(st.st_blocks) * 512;
  return allocated < st.st_size || allocated >= st.st_size + std::max<int64_t>(st.st_blksize, 4096);
}

}  // namespace

namespace {

// Gives the complete file `temp` of the open folder `folder` the name `name` there, never over
// another entry: a no-replace rename, or where the file system has none, a new link (which fails
// on a name that is taken) and the temporary name removed. Where it can do neither (a share whose
// server makes no links, FAT through FUSE), a plain rename while nothing has the name: a save that
// lands under the name between that look and the rename is replaced, the one window such a file
// system leaves (as when an entry taken away is put back: platform::PutBackEntry). EEXIST when the
// name is taken.
int NameWithoutReplacing(int folder, const std::string& temp, const std::string& name) {
  if (::renameat2(folder, temp.c_str(), folder, name.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (::linkat(folder, temp.c_str(), folder, name.c_str(), 0) == 0) {
    ::unlinkat(folder, temp.c_str(), 0);
    return 0;
  }
  if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS) return errno;
  struct stat there {};
  if (::fstatat(folder, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  if (errno != ENOENT) return errno;
  return ::renameat(folder, temp.c_str(), folder, name.c_str()) == 0 ? 0 : errno;
}

}  // namespace

int CopyFileAt(int from, const std::string& fromName, int to, const std::string& toName, const FileCopy& how) {
  if (fromName.empty() || toName.empty()) return ENOENT;
  struct stat st {};
  const Fd in = OpenRegularFileAt(from, fromName, how, st);
  if (!in.ok()) return errno;
  if (how.copied != nullptr) *how.copied = st;
  if (!how.targetAbsent) {
    // The target entry itself: a link there is another entry, whatever it leads to.
    struct stat target {};
    if (::fstatat(to, toName.c_str(), &target, AT_SYMLINK_NOFOLLOW) == 0 && SameId(target, st)) return 0;
  }
  // The copy is written under a temporary name beside the target and takes the target's name
  // only when complete: renamed over it when replacing, else given the name without replacing
  // anything, so that a file saved under the name meanwhile stays and the copy fails. A copy
  // killed part-way leaves at most its temporary name: never a half copy under the real one.
  std::string written;
  const int fd = platform::CreateTemporaryFileAt(to, toName, 0600, written);
  if (fd < 0) return errno;
  int err = 0;
  {
    const Fd out(fd);
    err = CopyData(in.get(), out.get(), st.st_size, MayHaveHoles(st));
    if (!err && ::fchmod(out.get(), st.st_mode & 07777) != 0) err = errno;
    const timespec times[2] = {st.st_atim, st.st_mtim};
    if (!err && ::futimens(out.get(), times) != 0) err = errno;
    if (!err && how.durable && ::fsync(out.get()) != 0) err = errno;
    if (!err && how.written != nullptr && ::fstat(out.get(), how.written) != 0) err = errno;
  }
  if (!err && how.ready) err = how.ready();
  if (!err && how.replace) {
    // A target that cannot be renamed over (a bind-mounted file) gets the copy written into it;
    // it keeps its own mode there, and takes the source's times as a renamed copy would.
    struct stat inPlace {};
    err = platform::RenameOrWriteInPlace(to, written, to, toName, how.durable, &inPlace);
    if (!err && inPlace.st_ino != 0) {
      const timespec times[2] = {st.st_atim, st.st_mtim};
      if (::utimensat(to, toName.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) err = errno;
    }
  } else if (!err) {
    if (BetweenCheckAndAct != nullptr) BetweenCheckAndAct("name", to, toName);
    err = NameWithoutReplacing(to, written, toName);
  }
  // Only the copy's own temporary name goes: never a file another writer put under the target's.
  if (err) ::unlinkat(to, written.c_str(), 0);
  return err;
}

bool SameBytes(int a, int b) {
  struct stat sa {}, sb {};
  if (::fstat(a, &sa) != 0 || ::fstat(b, &sb) != 0 || !S_ISREG(sa.st_mode) || !S_ISREG(sb.st_mode) ||
      sa.st_size != sb.st_size)
    return false;
  std::string one(1 << 16, '\0'), two(1 << 16, '\0');
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(a, one.data(), one.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      char extra = 0;
      return ::pread(b, &extra, 1, at) == 0;  // both end here
    }
    for (ssize_t got = 0; got < n;) {
      const ssize_t m = ::pread(b, two.data() + got, static_cast<size_t>(n - got), at + got);
      if (m < 0 && errno == EINTR) continue;
      if (m <= 0) return false;
      got += m;
    }
    if (std::memcmp(one.data(), two.data(), static_cast<size_t>(n)) != 0) return false;
    at += n;
  }
}

bool SameFileOrBytes(int folderA, const std::string& nameA, int folderB, const std::string& nameB) {
  struct stat a {}, b {};
  if (::fstatat(folderA, nameA.c_str(), &a, AT_SYMLINK_NOFOLLOW) != 0 ||
      ::fstatat(folderB, nameB.c_str(), &b, AT_SYMLINK_NOFOLLOW) != 0)
    return false;
  if (SameAndUnchanged(a, b)) return true;
  if (!S_ISREG(a.st_mode) || !S_ISREG(b.st_mode) || a.st_size != b.st_size) return false;
  constexpr int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  const Fd fa(::openat(folderA, nameA.c_str(), flags)), fb(::openat(folderB, nameB.c_str(), flags));
  return fa.ok() && fb.ok() && SameBytes(fa.get(), fb.get());
}

int RemoveIfStill(int folder, const std::string& name, const RemovalCheck& still) {
  if (name.empty() || name.find('/') != std::string::npos) return ENOENT;  // a name, never a path
  if (BetweenCheckAndAct != nullptr) BetweenCheckAndAct("remove", folder, name);
  return platform::RemoveEntryIfStill(folder, name, [&](const std::string& taken, const struct stat& own) {
    FoundEntry e;
    return Describe(folder, taken, name, e) && still(own, e);
  });
}

std::string PrivateName() {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  char name[40];
  std::snprintf(name, sizeof name, ".~qz-%016llx", static_cast<unsigned long long>(random()));
  return name;
}

int TakeAway(int folder, const std::string& name, std::string& taken) {
  taken.clear();
  for (int attempt = 0; attempt < 8; ++attempt) {
    const std::string hidden = PrivateName();
    int rc = ::renameat2(folder, name.c_str(), folder, hidden.c_str(), RENAME_NOREPLACE);
    // No such rename on this file system: the private name is random, so a plain one will do.
    if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) rc = ::renameat(folder, name.c_str(), folder, hidden.c_str());
    if (rc == 0) {
      taken = hidden;
      return 0;
    }
    if (errno != EEXIST) return errno;
  }
  return EEXIST;
}

void PutBack(int folder, const std::string& taken, const std::string& name) {
  if (taken.empty()) return;
  struct stat st {};
  const bool isFolder = ::fstatat(folder, taken.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
  platform::PutBackEntry(folder, taken, name, isFolder);
}

namespace {

// A file system without the no-replace rename: the file gets its new name first, by a new link
// (which fails on a name that is taken, keeping the target as it is; the source is not touched
// when it fails). The old name goes after, taken away to a private name first and removed only
// while it is the file linked: one file where the file system numbers files, else (a share that
// numbers each name on its own) the same bytes, so nothing is lost whatever came under the name
// meanwhile. Otherwise it is put back, and the new name goes again while it holds what the old
// one holds.
int MoveByLink(int from, const std::string& fromName, int to, const std::string& toName) {
  if (BetweenCheckAndAct != nullptr) BetweenCheckAndAct("link", from, fromName);
  if (::linkat(from, fromName.c_str(), to, toName.c_str(), 0) != 0) return errno;
  if (BetweenCheckAndAct != nullptr) BetweenCheckAndAct("remove", from, fromName);
  const int err = platform::RemoveEntryIfStill(
      from, fromName, [&](const std::string& taken, const struct stat&) { return SameFileOrBytes(from, taken, to, toName); });
  if (err == 0) return 0;
  platform::RemoveEntryIfStill(
      to, toName, [&](const std::string& taken, const struct stat&) { return SameFileOrBytes(to, taken, from, fromName); });
  return err;
}

// Across file systems: a copy; the source goes only while it is still the file copied, unchanged
// since (same device and inode, size and last write), so a source that cannot be removed (a
// read-only folder) or that was saved anew meanwhile stays, and the move fails.
// - Without replacing, the copy takes the target's name first (without replacing anything, so a
//   file saved under it meanwhile stays and the move fails before the source is touched), then
//   the source goes; where it cannot, the copy goes again while its name still holds it.
// - Replacing, the old target must stay where the source cannot go: the source is taken to a
//   private name once the copy is complete and checked, before the copy replaces the target, and
//   put back (never over another file) should that fail. The private name is removed at the end.
int MoveByCopy(int from, const std::string& fromName, int to, const std::string& toName, bool replace) {
  struct stat copied {}, written {};
  FileCopy how;
  how.replace = replace;
  how.durable = true;
  how.copied = &copied;
  how.written = &written;
  if (!replace) {
    int err = CopyFileAt(from, fromName, to, toName, how);
    if (err) return err;
    // The source, taken away, goes only while it is the file copied, unchanged, and while the
    // target's name still holds the copy (the same file, or where the file system numbers each
    // name on its own, the same bytes): a file saved under that name since keeps the source.
    if (BetweenCheckAndAct != nullptr) BetweenCheckAndAct("remove", from, fromName);
    err = platform::RemoveEntryIfStill(from, fromName, [&](const std::string& taken, const struct stat&) {
      struct stat source {}, target {};
      return ::fstatat(from, taken.c_str(), &source, 0) == 0 && SameAndUnchanged(source, copied) &&
             ::fstatat(to, toName.c_str(), &target, AT_SYMLINK_NOFOLLOW) == 0 &&
             (SameAndUnchanged(target, written) || SameFileOrBytes(to, toName, from, taken));
    });
    if (err == 0) return 0;
    platform::RemoveEntryIfStill(to, toName, [&](const std::string& taken, const struct stat& own) {
      return SameAndUnchanged(own, written) || SameFileOrBytes(to, taken, from, fromName);
    });
    return err;
  }
  std::string taken;
  how.ready = [&]() {
    if (BetweenCheckAndAct != nullptr) BetweenCheckAndAct("remove", from, fromName);
    const int err = TakeAway(from, fromName, taken);
    if (err) return err;
    struct stat now {};
    if (::fstatat(from, taken.c_str(), &now, 0) == 0 && SameAndUnchanged(now, copied)) return 0;
    PutBack(from, taken, fromName);
    taken.clear();
    return ESTALE;
  };
  int err = CopyFileAt(from, fromName, to, toName, how);
  if (err) {
    PutBack(from, taken, fromName);
    return err;
  }
  if (taken.empty() || ::unlinkat(from, taken.c_str(), 0) == 0) return 0;
  err = errno;
  PutBack(from, taken, fromName);
  RemoveIfStill(to, toName, [&](const struct stat& own, const FoundEntry&) { return SameAndUnchanged(own, written); });
  return err;
}

// Across file systems, a link: moved as a link, never as what it leads to. A new link with the
// same text (and times) is made under a private name beside the target and given the target's
// name as a copy is; the source goes only while it is still the link read.
int MoveLinkByCopy(int from, const std::string& fromName, int to, const std::string& toName, bool replace) {
  const Fd held(::openat(from, fromName.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat link {};
  std::string text;
  if (!held.ok() || ::fstat(held.get(), &link) != 0) return errno;
  if (!S_ISLNK(link.st_mode)) return ESTALE;
  if (!ReadLinkHeld(held.get(), text)) return errno;
  std::string temp;
  for (int attempt = 0; attempt < 8 && temp.empty(); ++attempt) {
    const std::string name = PrivateName();
    if (::symlinkat(text.c_str(), to, name.c_str()) == 0)
      temp = name;
    else if (errno != EEXIST)
      return errno;
  }
  if (temp.empty()) return EEXIST;
  // The new link keeps its owner: made by the caller, it would pass for the caller's own link,
  // which copies follow (see FileCopy::anyLink). Where the owner cannot be kept and the link would
  // so become one that copies trust, the move fails and leaves nothing.
  struct stat made {};
  if (::fstatat(to, temp.c_str(), &made, AT_SYMLINK_NOFOLLOW) != 0) {
    const int err = errno;
    ::unlinkat(to, temp.c_str(), 0);
    return err;
  }
  if (made.st_uid != link.st_uid || made.st_gid != link.st_gid) {
    const int chowned = ::fchownat(to, temp.c_str(), link.st_uid, link.st_gid, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
    const auto trusted = [](uid_t uid) { return uid == ::geteuid() || uid == 0; };
    if (chowned != 0 && !trusted(link.st_uid) && (::fstatat(to, temp.c_str(), &made, AT_SYMLINK_NOFOLLOW) != 0 || trusted(made.st_uid))) {
      ::unlinkat(to, temp.c_str(), 0);
      return chowned;
    }
  }
  const timespec times[2] = {link.st_atim, link.st_mtim};
  ::utimensat(to, temp.c_str(), times, AT_SYMLINK_NOFOLLOW);  // a share may keep no link times
  const auto stillLink = [&](const struct stat& own) {
    return S_ISLNK(own.st_mode) && SameId(own, link) && own.st_size == link.st_size;
  };
  // The link made, by its text: a share may number each name on its own.
  const auto ours = [&](const std::string& name) {
    char buffer[PATH_MAX];
    const ssize_t n = ::readlinkat(to, name.c_str(), buffer, sizeof buffer);
    return n >= 0 && std::string_view(buffer, static_cast<size_t>(n)) == text;
  };
  if (!replace) {
    if (BetweenCheckAndAct != nullptr) BetweenCheckAndAct("name", to, toName);
    int err = NameWithoutReplacing(to, temp, toName);
    if (err) {
      ::unlinkat(to, temp.c_str(), 0);
      return err;
    }
    if (BetweenCheckAndAct != nullptr) BetweenCheckAndAct("remove", from, fromName);
    err = platform::RemoveEntryIfStill(from, fromName, [&](const std::string&, const struct stat& own) { return stillLink(own); });
    if (err == 0) return 0;
    platform::RemoveEntryIfStill(to, toName, [&](const std::string& name, const struct stat& own) {
      return S_ISLNK(own.st_mode) && ours(name);
    });
    return err;
  }
  // Replacing: the source is taken away first and checked, so that the old target is replaced
  // only by a link whose source is sure to go.
  if (BetweenCheckAndAct != nullptr) BetweenCheckAndAct("remove", from, fromName);
  std::string taken;
  int err = TakeAway(from, fromName, taken);
  struct stat now {};
  if (!err && (::fstatat(from, taken.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !stillLink(now))) err = ESTALE;
  if (!err && ::renameat(to, temp.c_str(), to, toName.c_str()) != 0) err = errno;
  if (!err && ::unlinkat(from, taken.c_str(), 0) != 0) {
    err = errno;
    platform::RemoveEntryIfStill(to, toName, [&](const std::string& name, const struct stat& own) {
      return S_ISLNK(own.st_mode) && ours(name);
    });
  }
  if (err) {
    PutBack(from, taken, fromName);
    ::unlinkat(to, temp.c_str(), 0);
  }
  return err;
}

}  // namespace

int MoveAt(int from, const std::string& fromName, int to, const std::string& toName, bool replace) {
  if (fromName.empty() || toName.empty()) return ENOENT;
  if (SameFileAt(from, fromName, to, toName)) return 0;  // already there: nothing to do
  const int rc = replace ? ::renameat(from, fromName.c_str(), to, toName.c_str())
                         : ::renameat2(from, fromName.c_str(), to, toName.c_str(), RENAME_NOREPLACE);
  if (rc == 0) return 0;
  const int err = errno;
  const bool byLink = !replace && (err == EINVAL || err == ENOSYS);
  if (!byLink && err != EXDEV) return err;
  // Names only from here on: private and temporary names are made in the two folders held.
  if (fromName.find('/') != std::string::npos || toName.find('/') != std::string::npos) return err;
  if (byLink) {
    struct stat st {};
    if (::fstatat(from, fromName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode))
      return MoveByLink(from, fromName, to, toName);
    return err;
  }
  struct stat st {};
  if (::fstatat(from, fromName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
    return MoveLinkByCopy(from, fromName, to, toName, replace);
  return MoveByCopy(from, fromName, to, toName, replace);
}

bool ForceDeleteAt(int folder, const std::string& name) {
  if (name.empty()) return true;
  // No mode is changed first: a read-only file is deleted all the same, and a mode changed by
  // name would reach whatever the name leads to by then.
  for (int attempt = 0; attempt < 10; ++attempt) {
    if (BetweenCheckAndAct != nullptr) BetweenCheckAndAct("delete", folder, name);
    const bool deleted = ::unlinkat(folder, name.c_str(), 0) == 0;
    const int err = errno;
    if (!NonFolderEntryAt(folder, name)) break;
    // A read-only file system refuses every attempt alike.
    if (!deleted && err == EROFS) break;
    if (!deleted) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return !NonFolderEntryAt(folder, name);
}

Fd OpenFileForWriting(const std::string& path, int flags, bool create) {
  return Fd(platform::OpenRegularFileForWriting(path, flags, create));
}

namespace {
#ifdef SYS_fchmodat2
constexpr long kFchmodat2 = SYS_fchmodat2;
#else
constexpr long kFchmodat2 = 452;  // the same number on every architecture
#endif
}  // namespace

HeldFile::HeldFile(int folder, const std::string& name)
    // A path descriptor opens nothing: no device or FIFO is opened, and no link is followed.
    : fd_(::openat(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC)), folder_(folder), name_(name) {
  if (fd_.ok() && (::fstat(fd_.get(), &st_) != 0 || !S_ISREG(st_.st_mode))) fd_ = Fd();
}

bool HeldFile::SetMode(mode_t mode) {
  if (!fd_.ok()) return false;
  if (BetweenCheckAndAct != nullptr) BetweenCheckAndAct("mode", fd_.get(), "");
  // fchmod does not take a path descriptor; its /proc entry leads to that very file.
  const std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
  if (::chmod(self.c_str(), mode) == 0) return true;
  if (errno != ENOENT) return false;
  // No /proc here: the mode of the file held, through its descriptor (a kernel with fchmodat2),
  // which needs no right to open it (a file of mode 0000 too).
  if (::syscall(kFchmodat2, fd_.get(), "", mode, AT_EMPTY_PATH) == 0) return true;
  if (errno != ENOSYS && errno != EINVAL) return false;
  // Else the entry is opened again by its name, never through a link. A file nobody may open
  // (mode 0000) keeps its mode there: setting it by its name would follow whatever link the name
  // leads to by then.
  const Fd open = ReopenHeld(folder_, name_, st_, O_NOFOLLOW);
  return open.ok() && ::fchmod(open.get(), mode) == 0;
}

Fd ReopenHeld(int folder, const std::string& name, const struct stat& held, int flags) {
  flags |= O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  Fd open(::openat(folder, name.c_str(), flags));
  if (!open.ok() && errno == EACCES && (flags & O_ACCMODE) == O_RDONLY)
    open = Fd(::openat(folder, name.c_str(), (flags & ~O_ACCMODE) | O_WRONLY));
  struct stat st {};
  if (!open.ok() || ::fstat(open.get(), &st) != 0) return Fd();
  if (!S_ISREG(st.st_mode) || !SameId(st, held)) {
    errno = ESTALE;
    return Fd();
  }
  return open;
}

Fd OpenRegularFile(int folder, const std::string& name, struct stat& st, bool followLink) {
  FileCopy how;
  how.anyLink = true;
  how.noLink = !followLink;
  return OpenRegularFileAt(folder, name, how, st);
}

bool WriteAll(int fd, const char* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t w = ::write(fd, data + done, size - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(w);
  }
  return true;
}

}  // namespace qzfiles

namespace qzfiles {

std::vector<std::string> ListAllSubFolders(const std::string& nativeFolder) {
  std::vector<std::string> names;
  for (const FoundEntry& e : FindEntriesIn(nativeFolder, u"*", EntryFilter::Any))
    if (e.IsFolder) names.push_back(e.Name);
  return names;
}

namespace {

// The Unix milliseconds of a file time (cut toward zero, as the clock's forms cut), held within
// the years 1 to 9999 that a date-time carries: every time a file system stores converts, past
// 2262 and before 1678 too.
int64_t FileTimeMs(time_t seconds, long nanoseconds) {
  constexpr int64_t kFirst = -62135596800;  // 0001-01-01 00:00:00 UTC
  constexpr int64_t kLast = 253402300799;   // 9999-12-31 23:59:59 UTC
  if (seconds < kFirst) return kFirst * 1000;
  if (seconds > kLast) return kLast * 1000 + 999;
  const int64_t s = seconds;
  if (s >= 0 || nanoseconds == 0) return s * 1000 + nanoseconds / 1000000;
  return (s + 1) * 1000 - (1000000000 - nanoseconds) / 1000000;  // before 1970: toward zero too
}

}  // namespace

TDateTime LocalTime(const struct timespec& t) { return platform::UnixMsToLocalDateTime(FileTimeMs(t.tv_sec, t.tv_nsec)); }

TDateTime FileDate(const struct stat& st) {
  time_t seconds = st.st_mtim.tv_sec;
  std::tm tm {};
  if (::localtime_r(&seconds, &tm) != nullptr && tm.tm_sec % 2 != 0) --seconds;  // packed file dates keep even seconds only
  return platform::UnixMsToLocalDateTime(FileTimeMs(seconds, 0));
}

int64_t AgeInMinutes(TDateTime fileDate) {
  const double minutes = (platform::Now() - fileDate) * 1440.0;
  return static_cast<int64_t>(std::nearbyint(minutes));  // the default rounding: halves to even
}

bool CreationTime(const std::string& nativePath, TDateTime& result) {
  struct statx sx {};
  if (::statx(AT_FDCWD, nativePath.c_str(), 0, STATX_BTIME | STATX_MTIME, &sx) != 0) return false;
  const struct statx_timestamp& t = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_mtime;
  result = LocalTime(timespec{static_cast<time_t>(t.tv_sec), static_cast<long>(t.tv_nsec)});
  return true;
}

}  // namespace qzfiles
