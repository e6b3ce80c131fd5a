// Shared helpers of the TqzFiles sources: path parsing, masks and the directory search.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <ctime>
#include <random>
#include <thread>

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
bool Describe(int folder, const std::string& pathOrName, const std::string& name, FoundEntry& e) {
  struct stat st {};
  if (::fstatat(folder, pathOrName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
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

// The names of an open folder ("." and ".." left out) that pass `take`, in byte order.
template <class Take>
std::vector<std::string> ReadNames(int folder, Take take) {
  std::vector<std::string> names;
  const int fd = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return names;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return names;
  }
  ::rewinddir(dir);
  while (const dirent* d = ::readdir(dir)) {
    const char* n = d->d_name;
    if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
    if (take(d)) names.emplace_back(n);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

bool IsRealFolderEntry(int folder, const dirent* d) {
  if (d->d_type != DT_UNKNOWN) return d->d_type == DT_DIR;
  struct stat st {};
  return ::fstatat(folder, d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

void ListTreeBelow(int folder, const std::string& relative, bool hidden, bool (*keep)(std::string_view),
                   std::vector<std::string>& out) {
  const std::vector<std::string> names = ReadNames(folder, [&](const dirent* d) {
    return (hidden || !IsHiddenName(d->d_name)) && IsRealFolderEntry(folder, d);
  });
  for (const std::string& name : names) {
    if (keep != nullptr && !keep(name)) continue;
    const std::string sub = relative + name + "/";
    out.push_back(sub);
    const Fd child(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (child.ok()) ListTreeBelow(child.get(), sub, hidden, keep, out);
  }
}

// Copies `size` bytes between descriptors at the same offsets, the holes of the source left as
// holes: only the ranges that hold data are copied, in the kernel where it can, else through a
// buffer; the size is set at the end, so a trailing hole stays one too.
int CopyData(int in, int out, int64_t size) {
  std::string buffer;
  bool kernel = true;
  off_t pos = 0;
  while (pos < size) {
    off_t data = ::lseek(in, pos, SEEK_DATA);
    off_t hole = size;
    if (data < 0) {
      if (errno == ENXIO) break;  // nothing but a hole up to the end
      data = pos;                 // no hole lookup on this file system: all of it is data
    } else {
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

std::vector<FoundEntry> FindEntriesAt(int folder, std::u16string_view mask, EntryFilter filter) {
  std::vector<FoundEntry> found;
  if (mask.empty()) return found;
  if (!HasWildcards(mask)) return FindOne(folder, "", mask, filter);
  const bool all = MatchesEverything(mask);
  const std::vector<std::string> names =
      ReadNames(folder, [&](const dirent* d) { return all || MaskMatches(platform::Utf8ToWide(d->d_name), mask); });
  found.reserve(names.size());
  for (const std::string& name : names) {
    FoundEntry e;
    if (Describe(folder, name, name, e) && Accept(e, filter)) found.push_back(std::move(e));
  }
  return found;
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

Fd OpenFolderAt(int root, const std::string& relative, bool create) {
  Fd current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  size_t start = 0;
  while (current.ok() && start < relative.size()) {
    size_t end = relative.find('/', start);
    if (end == std::string::npos) end = relative.size();
    const std::string name = relative.substr(start, end - start);
    start = end + 1;
    if (name.empty()) continue;
    constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    Fd next(::openat(current.get(), name.c_str(), flags));
    if (!next.ok() && create) {
      const int err = errno;
      struct stat st {};
      bool make = err == ENOENT;
      if ((err == ELOOP || err == ENOTDIR) && ::fstatat(current.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISLNK(st.st_mode)) {
          errno = ENOTDIR;
          return Fd();
        }
        // A link where a folder belongs: the link goes, a real folder takes its place.
        make = ::unlinkat(current.get(), name.c_str(), 0) == 0 || errno == ENOENT;
      }
      if (make && (::mkdirat(current.get(), name.c_str(), 0777) == 0 || errno == EEXIST))
        next = Fd(::openat(current.get(), name.c_str(), flags));
      else if (!make)
        errno = err;
    }
    current = std::move(next);
  }
  return current;
}

std::vector<std::string> ListTreeAt(int root, bool hidden, bool (*keep)(std::string_view name)) {
  std::vector<std::string> out;
  ListTreeBelow(root, "", hidden, keep, out);
  return out;
}

bool SameFile(const std::string& a, const std::string& b) { return SameFileAt(AT_FDCWD, a, AT_FDCWD, b); }

bool SameFileAt(int folderA, const std::string& nameA, int folderB, const std::string& nameB) {
  struct stat sa {}, sb {};
  return !nameA.empty() && !nameB.empty() && ::fstatat(folderA, nameA.c_str(), &sa, 0) == 0 &&
         ::fstatat(folderB, nameB.c_str(), &sb, 0) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

int CopyFileAt(int from, const std::string& fromName, int to, const std::string& toName, bool replace, bool durable) {
  if (fromName.empty() || toName.empty()) return ENOENT;
  const Fd in(::openat(from, fromName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!in.ok()) return errno;
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  struct stat target {};
  if (::fstatat(to, toName.c_str(), &target, 0) == 0 && target.st_dev == st.st_dev && target.st_ino == st.st_ino)
    return 0;  // the target is this very file
  std::string written = toName;
  // Replacing: into a new file beside the target, renamed over it when complete.
  const int fd = replace ? platform::CreateTemporaryFileAt(to, toName, 0600, written)
                         : ::openat(to, written.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  int err = 0;
  {
    const Fd out(fd);
    err = CopyData(in.get(), out.get(), st.st_size);
    if (!err && ::fchmod(out.get(), st.st_mode & 07777) != 0) err = errno;
    const timespec times[2] = {st.st_atim, st.st_mtim};
    if (!err && ::futimens(out.get(), times) != 0) err = errno;
    if (!err && durable && ::fsync(out.get()) != 0) err = errno;
  }
  if (!err && replace && ::renameat(to, written.c_str(), to, toName.c_str()) != 0) err = errno;
  if (err) ::unlinkat(to, written.c_str(), 0);
  return err;
}

int MoveAt(int from, const std::string& fromName, int to, const std::string& toName, bool replace) {
  if (fromName.empty() || toName.empty()) return ENOENT;
  if (SameFileAt(from, fromName, to, toName)) return 0;  // already there: nothing to do
  const int rc = replace ? ::renameat(from, fromName.c_str(), to, toName.c_str())
                         : ::renameat2(from, fromName.c_str(), to, toName.c_str(), RENAME_NOREPLACE);
  if (rc == 0) return 0;
  int err = errno;
  if (!replace && (err == EINVAL || err == ENOSYS)) {
    // A file system without the no-replace rename: a new link fails on an existing name.
    struct stat st {};
    if (::fstatat(from, fromName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode)) {
      if (::linkat(from, fromName.c_str(), to, toName.c_str(), 0) != 0) return errno;
      if (::unlinkat(from, fromName.c_str(), 0) == 0) return 0;
      err = errno;
      ::unlinkat(to, toName.c_str(), 0);
      return err;
    }
  }
  if (err != EXDEV) return err;
  err = CopyFileAt(from, fromName, to, toName, replace, true);
  if (err) return err;
  if (::unlinkat(from, fromName.c_str(), 0) != 0) {
    err = errno;
    ::unlinkat(to, toName.c_str(), 0);
    return err;
  }
  return 0;
}

bool ForceDeleteAt(int folder, const std::string& name) {
  if (name.empty()) return true;
  for (int attempt = 0; attempt < 10; ++attempt) {
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IWUSR) == 0)
      ::fchmodat(folder, name.c_str(), (st.st_mode & 07777) | S_IWUSR, 0);  // clear the read-only flag
    const bool deleted = ::unlinkat(folder, name.c_str(), 0) == 0;
    if (!NonFolderEntryAt(folder, name)) break;
    if (!deleted) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return !NonFolderEntryAt(folder, name);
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

TDateTime LocalTime(const struct timespec& t) {
  const auto tp = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec)));
  return platform::ToLocalDateTime(tp);
}

TDateTime FileDate(const struct stat& st) {
  time_t seconds = st.st_mtim.tv_sec;
  std::tm tm {};
  ::localtime_r(&seconds, &tm);
  if (tm.tm_sec % 2 != 0) --seconds;  // packed file dates keep even seconds only
  return platform::ToLocalDateTime(std::chrono::system_clock::from_time_t(seconds));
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
