#include "Batch.h"

#include <climits>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <system_error>

#include <unistd.h>

#include "CodePage.h"
#include "FileIo.h"
#include "SysUtils.h"
#include "TextFile.h"

namespace fs = std::filesystem;

namespace kqfexport {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::string AsciiLower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

void SortNatural(std::vector<fs::path>& paths) {
  std::sort(paths.begin(), paths.end(), [](const fs::path& a, const fs::path& b) {
    return NaturalLess(a.filename().string(), b.filename().string());
  });
}

// The lines of UTF-8 bytes; a line ends at CR, LF or CR LF.
std::vector<std::string> SplitByteLines(const std::string& bytes) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != '\r' && bytes[i] != '\n') continue;
    lines.push_back(bytes.substr(start, i - start));
    if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < bytes.size()) lines.push_back(bytes.substr(start));
  return lines;
}

bool HasUnpairedSurrogate(const std::u16string& s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] >= 0xD800 && s[i] <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      ++i;
    } else if (s[i] >= 0xD800 && s[i] <= 0xDFFF) {
      return true;
    }
  }
  return false;
}

}  // namespace

// As the last complete write left it (FileIo.h): a configuration text saved over a hard-linked
// or bind-mounted file is never read half written.
bool ReadBytes(const fs::path& path, std::string& bytes, std::string& error) {
  bytes.clear();
  if (const int err = platform::ReadCompleteFile(path.string(), bytes)) {
    bytes.clear();
    error = "cannot read " + path.string() + ": " + std::strerror(err);
    return false;
  }
  return true;
}

bool NaturalLess(const std::string& a, const std::string& b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (IsDigit(a[i]) && IsDigit(b[j])) {
      size_t ie = i, je = j;
      while (ie < a.size() && IsDigit(a[ie])) ++ie;
      while (je < b.size() && IsDigit(b[je])) ++je;
      // The numbers without leading zeros: the longer one is the greater, equal lengths compare
      // digit by digit (no overflow however long the run).
      size_t is = i, js = j;
      while (is + 1 < ie && a[is] == '0') ++is;
      while (js + 1 < je && b[js] == '0') ++js;
      if (ie - is != je - js) return ie - is < je - js;
      const int c = a.compare(is, ie - is, b, js, je - js);
      if (c != 0) return c < 0;
      i = ie;
      j = je;
    } else {
      if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
      ++i;
      ++j;
    }
  }
  if (i < a.size() || j < b.size()) return j < b.size();
  return a < b;
}

bool IsIgnoredFile(const std::string& name) {
  if (name.empty() || name[0] == '.' || name == "index.txt") return true;
  const std::string lower = AsciiLower(name);
  return lower == "thumbs.db" || lower == "desktop.ini";
}

bool ListDocumentFolders(const fs::path& batch, std::vector<std::string>& names, std::string& error) {
  // Names only, read one entry at a time: a long batch costs the run no more than its names.
  // At the root of a file system, lost+found is the file system's own (ext4 makes it), no document.
  struct stat self {}, parent {};
  const bool root = ::stat(batch.c_str(), &self) == 0 && ::stat((batch / "..").c_str(), &parent) == 0 &&
                    (self.st_dev != parent.st_dev || self.st_ino == parent.st_ino);
  std::error_code ec;
  fs::directory_iterator it(batch, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    std::error_code type;
    if (name[0] == '.' || name == kDoneFolder || (root && name == "lost+found")) continue;
    if (!it->is_symlink(type) && !it->is_directory(type)) continue;
    names.push_back(std::move(name));
  }
  if (ec) {
    error = "cannot read the folder " + batch.string() + ": " + ec.message();
    return false;
  }
  std::sort(names.begin(), names.end(), NaturalLess);
  names.shrink_to_fit();
  return true;
}

std::u16string TrimIndexEntry(const std::u16string& entry) {
  const size_t eq = entry.find(u'=');
  if (eq == std::u16string::npos) return entry;
  return platform::Trim(std::u16string_view(entry).substr(0, eq)) + u"=" +
         platform::Trim(std::u16string_view(entry).substr(eq + 1));
}

namespace {

// True for bytes that read as UTF-16 without a byte-order mark: most of the bytes on one side of
// each pair are zero, as the ASCII characters of such a text give.
bool LooksLikeUtf16(const std::string& bytes) {
  if (bytes.size() < 4) return false;
  size_t zeroEven = 0, zeroOdd = 0;
  for (size_t i = 0; i < bytes.size(); ++i)
    if (bytes[i] == '\0') ++(i % 2 == 0 ? zeroEven : zeroOdd);
  const size_t pairs = bytes.size() / 2;
  return std::max(zeroEven, zeroOdd) * 2 > pairs && std::min(zeroEven, zeroOdd) * 8 < pairs;
}

}  // namespace

bool ParseIndexText(const std::string& bytes, std::vector<std::u16string>& entries, std::string& error) {
  std::vector<std::u16string> lines;
  const bool le = bytes.rfind("\xFF\xFE", 0) == 0, be = bytes.rfind("\xFE\xFF", 0) == 0;
  if (le || be) {
    if (bytes.size() % 2 != 0) {
      error = "index.txt: the UTF-16 text ends in half a character";
      return false;
    }
    lines = platform::SplitTextLines(platform::Utf16BytesToWide(std::string_view(bytes).substr(2), be));
    for (size_t n = 0; n < lines.size(); ++n) {
      if (HasUnpairedSurrogate(lines[n])) {
        error = "index.txt line " + std::to_string(n + 1) + " is not valid UTF-16";
        return false;
      }
    }
  } else {
    if (LooksLikeUtf16(bytes)) {
      error = "index.txt looks like UTF-16 without a byte-order mark (save it as UTF-8, or as UTF-16 with a "
              "byte-order mark)";
      return false;
    }
    const size_t bom = bytes.rfind("\xEF\xBB\xBF", 0) == 0 ? 3 : 0;
    const auto raw = SplitByteLines(bytes.substr(bom));
    for (size_t n = 0; n < raw.size(); ++n) {
      if (!platform::IsValidUtf8(raw[n])) {
        error = "index.txt line " + std::to_string(n + 1) +
                " is not valid UTF-8 (save the file as UTF-8, or as UTF-16 with a byte-order mark)";
        return false;
      }
      lines.push_back(platform::Utf8ToWide(raw[n]));
    }
  }
  for (size_t n = 0; n < lines.size(); ++n) {
    const std::u16string& line = lines[n];
    const std::u16string trimmed = platform::Trim(line);
    if (trimmed.empty() || line[0] == u'#') continue;
    const size_t eq = line.find(u'=');
    const std::string where = "index.txt line " + std::to_string(n + 1);
    if (eq == std::u16string::npos || platform::Trim(std::u16string_view(line).substr(0, eq)).empty()) {
      error = where + ": expected NAME=VALUE";
      return false;
    }
    if (line.find(u'\0') != std::u16string::npos) {
      error = where + " holds a NUL character";
      return false;
    }
    entries.push_back(TrimIndexEntry(line));
  }
  return true;
}

namespace {

// index.txt is small; a file beyond this is refused rather than read into memory.
constexpr size_t kMaxIndexText = size_t(1) << 20;

std::string LinkNotFollowed(const std::string& name) {
  return "\"" + name + "\" is a symbolic link; links in the batch folder are not followed";
}

// Reads index.txt of the open document folder into `bytes`; empty, or the problem.
std::string ReadIndexText(int folder, std::string& bytes) {
  const int fd = OpenFileInFolder(folder, "index.txt");
  if (fd < 0) {
    if (errno == ENOENT) return "no index.txt in the document folder";
    if (errno == ELOOP) return LinkNotFollowed("index.txt");
    if (errno == EINVAL) return "index.txt is not a regular file";
    return std::string("cannot read index.txt: ") + std::strerror(errno);
  }
  platform::UniqueFd file(fd);
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::string("cannot read index.txt: ") + std::strerror(errno);
    if (n == 0) return {};
    if (bytes.size() + static_cast<size_t>(n) > kMaxIndexText) return "index.txt is larger than 1 MiB";
    bytes.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace

int OpenInBatch(const fs::path& batch, const fs::path& inside) {
  int fd = ::open(batch.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (const auto& part : inside) {
    if (fd < 0) return -1;
    if (part.empty() || part == ".") continue;
    const int next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int err = errno;
    ::close(fd);
    errno = err;
    fd = next;
  }
  return fd;
}

int OpenDocumentFolder(const fs::path& folder) { return OpenInBatch(folder.parent_path(), folder.filename()); }

int OpenFileInFolder(int folder, const std::string& name, int access) {
  struct stat st {};
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  if (S_ISLNK(st.st_mode)) {
    errno = ELOOP;
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return -1;
  }
  // O_NONBLOCK: should the name be replaced by a FIFO meanwhile, the open does not wait on it.
  const int fd = ::openat(folder, name.c_str(), access | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

Document ReadDocumentFolder(const fs::path& folder) {
  Document d;
  d.name = folder.filename().string();
  d.folder = folder;
  std::vector<std::string> problems;

  const int fd = OpenDocumentFolder(folder);
  if (fd < 0) {
    // A link is refused with ENOTDIR (O_DIRECTORY) or ELOOP (O_NOFOLLOW): which it was, the name says.
    const int err = errno;
    struct stat st {};
    const bool link = err == ELOOP || (err == ENOTDIR && ::lstat(folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode));
    d.error = link              ? LinkNotFollowed(d.name)
              : err == ENOTDIR ? "\"" + d.name + "\" is not a folder"
                               : "cannot read the folder " + folder.string() + ": " + std::strerror(err);
    return d;
  }
  platform::UniqueFd dir(fd);
  std::string bytes, error;
  if (const std::string problem = ReadIndexText(fd, bytes); !problem.empty()) {
    problems.push_back(problem);
  } else if (!ParseIndexText(bytes, d.index, error)) {
    problems.push_back(error);
  }

  // The listing through the folder's own descriptor (a duplicate: closedir closes it).
  DIR* listing = ::fdopendir(::dup(fd));
  if (listing == nullptr) {
    problems.push_back("cannot read the folder " + folder.string() + ": " + std::strerror(errno));
  } else {
    while (const dirent* e = ::readdir(listing)) {
      const std::string name = e->d_name;
      if (name == "." || name == ".." || IsIgnoredFile(name)) continue;
      struct stat st {};
      if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        problems.push_back("cannot read \"" + name + "\": " + std::strerror(errno));
      } else if (S_ISREG(st.st_mode)) {
        d.pages.push_back(folder / name);
      } else if (S_ISDIR(st.st_mode)) {
        problems.push_back("\"" + name + "\" is a folder, not a page file");
      } else if (S_ISLNK(st.st_mode)) {
        problems.push_back(LinkNotFollowed(name));
      } else {
        problems.push_back("\"" + name + "\" is not a regular file");
      }
    }
    ::closedir(listing);
  }
  SortNatural(d.pages);
  for (const auto& p : problems) d.error += (d.error.empty() ? "" : "; ") + p;
  return d;
}

bool IsDoneOfABatch(const fs::path& folder, fs::path& batch) {
  struct stat self {}, named {}, lock {};
  platform::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.ok() || ::fstat(fd.get(), &self) != 0) return false;
  platform::UniqueFd parent(::openat(fd.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent.ok()) return false;
  if (::fstatat(parent.get(), kDoneFolder, &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != self.st_dev ||
      named.st_ino != self.st_ino)
    return false;
  if (::fstatat(parent.get(), kLockFile, &lock, AT_SYMLINK_NOFOLLOW) != 0) return false;
  fs::path given = folder.lexically_normal();
  if (given.filename().empty()) given = given.parent_path();  // "done/"
  batch = given.parent_path().empty() ? fs::path("..") : given.parent_path();
  return true;
}

namespace {

bool NoWriteAccess(int err) { return err == EACCES || err == EPERM || err == EROFS; }

// The owner of what a run of root's makes in a batch folder of another account (see MadeFilesOwner).
uid_t g_madeFilesOwner = static_cast<uid_t>(-1);

// The lock file this run put a new one in place of, held locked for the life of the process (see
// LockBatchFolder).
int g_replacedLock = -1;

std::string ModeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Opens the batch's lock file: mode 0600, owned by this user or by the batch folder's owner (the
// account whose batch it is; a run of root's makes a new file that account's, and gives it one of
// root's it finds there), so that no other user can open it and hold it to stop the runs. One of
// this user's that others may read (made by an earlier version, 0644) is closed to them first. A
// file of anyone else, a symbolic link (never followed) and anything but a regular file (a FIFO
// would block the open, a device could act on it) are refused: -1 with `error` saying why and the
// one step that ends it; the run never removes or writes into a file it did not make.
// `replace` is set for a lock file that is ours, the folder owner's or root's but that the run may
// not keep: a second name (a backup by hard links gave it one; protected hard links let nobody
// else link a file only its owner may open), or root's when this user is not (an earlier
// version's, 0644). The caller locks it and then puts a new one of its own in its place
// (ReplaceLockFile), so that no run that holds it is ever passed by.
int OpenLockFile(const fs::path& batch, const fs::path& file, bool& writable, bool& replace, std::string& error) {
  const std::string cannot = "cannot lock the batch folder " + batch.string() + ": ";
  const std::string remove = " (remove it: rm " + file.string() + ")";
  replace = false;
  platform::UniqueFd dir(::open(batch.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat folder {};
  if (!dir.ok() || ::fstat(dir.get(), &folder) != 0) {
    error = "cannot read the folder " + batch.string() + ": " + std::strerror(errno);
    return -1;
  }
  const char* name = kLockFile;
  const int flags = O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK;
  const uid_t self = ::geteuid();
  g_madeFilesOwner = self == 0 && folder.st_uid != 0 ? folder.st_uid : static_cast<uid_t>(-1);
  int fd = ::openat(dir.get(), name, O_RDWR | O_CREAT | O_EXCL | flags, 0600);
  if (fd >= 0) {
    // Its mode whatever the umask; a file made by root in the batch of another account is that
    // account's, so that its runs open it too.
    ::fchmod(fd, 0600);
    if (g_madeFilesOwner != static_cast<uid_t>(-1)) (void)::fchown(fd, g_madeFilesOwner, static_cast<gid_t>(-1));
    writable = true;
    return fd;
  }
  int err = errno;
  struct stat there {};
  if (err == EEXIST && ::fstatat(dir.get(), name, &there, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(there.st_mode)) {
    err = S_ISLNK(there.st_mode) ? ELOOP : EINVAL;  // never opened
  } else if (err == EEXIST) {
    writable = true;
    fd = ::openat(dir.get(), name, O_RDWR | flags);
    if (fd < 0 && NoWriteAccess(errno)) {
      writable = false;
      fd = ::openat(dir.get(), name, O_RDONLY | flags);
    }
    err = fd < 0 ? errno : 0;
  }
  if (fd >= 0) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      error = cannot + file.string() + " is not a regular file (remove it)";
      return -1;
    }
    const bool ours = st.st_uid == self || st.st_uid == folder.st_uid;
    if (!ours && st.st_uid != 0) {
      ::close(fd);
      error = cannot + file.string() + " belongs to user " + std::to_string(st.st_uid) +
              ", neither this user nor the folder's owner, who could hold it and stop every run; a run locks only a "
              "file of its own or of the folder's owner there" + remove;
      return -1;
    }
    const bool open = (st.st_mode & 077) != 0 && st.st_uid != self && self != 0;
    if (st.st_nlink > 1 || !ours || open) {
      // Locked first, then replaced (never written into: a second name may be a file elsewhere), by
      // the folder's owner or root only: another user's new file would stop the owner's runs.
      if (self == 0 || self == folder.st_uid) {
        replace = true;
        return fd;
      }
      ::close(fd);
      error = cannot + file.string() +
              (st.st_nlink > 1 ? " has " + std::to_string(st.st_nlink) + " names (a hard link)"
               : !ours         ? std::string(" is root's")
                               : " may be opened by other users (mode " + ModeText(st.st_mode) + ")") +
              ", and only a run of the folder's owner (user " + std::to_string(folder.st_uid) +
              ") or root puts a new one in its place" + remove;
      return -1;
    }
    if ((st.st_mode & 077) != 0 && ::fchmod(fd, st.st_mode & 07700) != 0) {
      ::close(fd);
      error = cannot + file.string() + " may be opened by other users (mode " + ModeText(st.st_mode) +
              "), who could hold it and stop every run; make it 0600: chmod 600 " + file.string();
      return -1;
    }
    // Root's in the batch of another account (an earlier version's run of root's made it): that
    // account's from now on, so that its runs open it too.
    if (st.st_uid == 0 && g_madeFilesOwner != static_cast<uid_t>(-1))
      (void)::fchown(fd, g_madeFilesOwner, static_cast<gid_t>(-1));
    return fd;
  }
  if (err == ELOOP) {
    error = cannot + file.string() + " is a symbolic link; a run locks only a regular file there (remove the link)";
  } else if (err == EISDIR || err == ENXIO || err == EINVAL) {
    error = cannot + file.string() + " is not a regular file (remove it)";
  } else if (NoWriteAccess(err) && ::faccessat(dir.get(), name, F_OK, AT_SYMLINK_NOFOLLOW) != 0) {
    error = cannot + "cannot create " + file.string() + ": " + std::strerror(err) +
            "; run batches on the folder as its owner (user " + std::to_string(folder.st_uid) + ") or root";
  } else if (NoWriteAccess(err) && ::fstatat(dir.get(), name, &there, AT_SYMLINK_NOFOLLOW) == 0) {
    // Not even readable, so not known to be free: only its removal (once no run works on the folder)
    // or a run as its owner or root ends this.
    error = cannot + "cannot open " + file.string() + ": " + std::strerror(err) + "; it is user " +
            std::to_string(there.st_uid) + "'s (mode " + ModeText(there.st_mode) +
            "), so this run cannot tell whether a run holds it. When no kqfexport run works on the folder, remove "
            "it: rm " + file.string();
  } else {
    error = cannot + "cannot open " + file.string() + ": " + std::strerror(err);
  }
  return -1;
}

// The name of a new lock file while this run makes it (ReplaceLockFile): the lock file's name, the
// run's process id and a random part, ".kqfexport.lock.<pid>~<8 hex digits>". A run killed before
// the rename leaves it so named, and a later run that holds the folder removes it
// (RemoveLeftLockFiles).
int CreateLockFileUnderTemporaryName(int dir, std::string& name) {
  std::random_device rd;
  for (int attempt = 0; attempt < 16; ++attempt) {
    char random[16];
    std::snprintf(random, sizeof random, "%08x", static_cast<unsigned>(rd()));
    name = std::string(kLockFile) + "." + std::to_string(::getpid()) + "~" + random;
    const int fd = ::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

// Whether `name` is one that CreateLockFileUnderTemporaryName gives: digits, "~", 8 hex digits.
bool IsTemporaryLockFileName(const std::string& name) {
  const std::string prefix = std::string(kLockFile) + ".";
  if (name.rfind(prefix, 0) != 0) return false;
  const size_t tilde = name.find('~', prefix.size());
  if (tilde == std::string::npos || tilde == prefix.size() || tilde - prefix.size() > 9 || name.size() != tilde + 9)
    return false;
  return name.find_first_not_of("0123456789", prefix.size()) == tilde &&
         name.find_first_not_of("0123456789abcdef", tilde + 1) == std::string::npos;
}

// Removes the new lock files that runs killed while they replaced the lock file left under their
// temporary names. Called by the run that holds the batch folder's lock, right after it took it.
//
// Whether a run still makes such a file is told by its lock, not by the process id in the name: a
// run in another process namespace (a container) has an id there that means nothing here, where a
// process of that id may run for good (and a live run's id may be no process here). The maker
// locks the file (flock, by the descriptor that made it) right after it made it and holds it until
// it ends; the file is left only when that lock is free. The one moment a live maker's file is
// free, between its creation and its lock, never meets this run: a maker holds the lock of the
// file the lock file's name led to when it looked (LockBatchFolder), and makes its file before it
// renames it over that name, so while it is between the two the name still leads to the file it
// holds; this run holds the file the name leads to, and two runs never hold one file. (Only
// someone who removes or renames the lock file by hand while runs work could bring the two
// together; that ends the exclusion of the runs themselves anyway.)
//
// A file is removed only when it is a regular file of this user or of the folder's owner, its
// lock was free to this run, and the name still leads to the file this run locked: it is opened
// without following a link and without waiting (a FIFO put there never blocks the run), and only
// that name is removed (of a second name of a file elsewhere, the file stays as it was). A file
// this run may not open (the folder owner's, to a run of another user) waits for a run of its
// owner or root.
void RemoveLeftLockFiles(const fs::path& batch) {
  platform::UniqueFd dir(::open(batch.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat folder {};
  if (!dir.ok() || ::fstat(dir.get(), &folder) != 0) return;
  const int listed = ::dup(dir.get());
  DIR* listing = listed >= 0 ? ::fdopendir(listed) : nullptr;
  if (!listing) {
    if (listed >= 0) ::close(listed);
    return;
  }
  std::vector<std::string> left;
  while (const dirent* e = ::readdir(listing))
    if (IsTemporaryLockFileName(e->d_name)) left.push_back(e->d_name);
  ::closedir(listing);
  for (const std::string& name : left) {
    struct stat st {}, probed {};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        (st.st_uid != ::geteuid() && st.st_uid != folder.st_uid))
      continue;
    // For writing where it may (a lock over NFS is taken only so), else for reading.
    const int flags = O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK;
    int fd = ::openat(dir.get(), name.c_str(), O_RDWR | flags);
    if (fd < 0 && errno != ELOOP && errno != ENOENT) fd = ::openat(dir.get(), name.c_str(), O_RDONLY | flags);
    platform::UniqueFd file(fd);
    if (!file.ok() || ::fstat(file.get(), &probed) != 0 || !S_ISREG(probed.st_mode) ||
        (probed.st_uid != ::geteuid() && probed.st_uid != folder.st_uid))
      continue;
    // Its maker still runs (or another process holds it), or the lock cannot be tried: it stays.
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) continue;
    // Another file that took the name meanwhile stays. (Whoever may write the folder could still
    // swap a name in between this look and the removal: only a name in this folder, which they
    // may remove themselves.)
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_dev != probed.st_dev ||
        st.st_ino != probed.st_ino)
      continue;
    const std::string path = (batch / name).string();
    if (::unlinkat(dir.get(), name.c_str(), 0) == 0)
      std::fprintf(stderr, "kqfexport: removed a lock file left by an ended run: %s\n", path.c_str());
    else if (errno != ENOENT)
      std::fprintf(stderr, "kqfexport: cannot remove a lock file left by an ended run: %s: %s\n", path.c_str(),
                   std::strerror(errno));
  }
}

// Puts a new lock file of this run's in the place of the locked `old` one (see OpenLockFile), and
// locks it first: made under a temporary name, 0600, then renamed over the name. A run that opened
// the old file finds it locked, or, once this run has ended, that the name leads elsewhere (see
// LockBatchFolder). The new descriptor, or -1 with `error`.
int ReplaceLockFile(const fs::path& batch, const fs::path& file, std::string& error) {
  const std::string cannot = "cannot lock the batch folder " + batch.string() + ": cannot replace " + file.string() +
                             " (a hard link or another user's file that the run may not keep)";
  platform::UniqueFd dir(::open(batch.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::string temp;
  const int fd = dir.ok() ? CreateLockFileUnderTemporaryName(dir.get(), temp) : -1;
  if (fd < 0) {
    error = cannot + ": " + std::strerror(errno) + " (remove it: rm " + file.string() + ")";
    return -1;
  }
  // Only the file as made is used, never its temporary name again: whoever may write the folder
  // could put another file (a hard link to one elsewhere) under that name meanwhile, and the run
  // would give that away, lock it and write into it. Open for writing, the descriptor takes the
  // lock and the process id alike.
  platform::UniqueFd rw(fd);
  int err = ::fchmod(rw.get(), 0600) == 0 ? 0 : errno;
  if (err == 0 && g_madeFilesOwner != static_cast<uid_t>(-1)) (void)::fchown(rw.get(), g_madeFilesOwner, static_cast<gid_t>(-1));
  // Locked at once and held until the run ends: a later run that holds the folder removes a file
  // left under such a name only while nobody holds its lock (RemoveLeftLockFiles).
  if (err == 0 && ::flock(rw.get(), LOCK_EX | LOCK_NB) != 0) err = errno;
  if (err == 0 && ::renameat(dir.get(), temp.c_str(), dir.get(), kLockFile) != 0) err = errno;
  // The name leads to the file this run made and locked, or another file took the temporary name
  // before the rename: then this run holds no lock that others see.
  struct stat made {}, named {};
  if (err == 0 && (::fstat(rw.get(), &made) != 0 || ::fstatat(dir.get(), kLockFile, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
                   made.st_dev != named.st_dev || made.st_ino != named.st_ino)) {
    error = cannot + ": another file took its place while it was replaced; run it again";
    return -1;
  }
  if (err != 0) {
    ::unlinkat(dir.get(), temp.c_str(), 0);
    error = cannot + ": " + std::strerror(err) + " (remove it: rm " + file.string() + ")";
    return -1;
  }
  return ::fcntl(rw.get(), F_DUPFD_CLOEXEC, 0);
}

// The process id a run wrote into the lock file `fd` (its first line), or empty.
std::string WrittenHolder(int fd) {
  char text[32] = {};
  const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return {};
  std::string holder(text, static_cast<size_t>(n));
  holder = holder.substr(0, holder.find('\n'));
  if (holder.empty() || holder.size() > 10 || holder.find_first_not_of("0123456789") != std::string::npos) return {};
  return holder;
}

// The process that holds the lock on the open file `fd`: the kernel's list of locks names it,
// also when that run could only read the file and so could not write its process id into it.
// Where that list cannot be read, the process id in the file (written by a run that could)
// counts while such a process exists. Empty when neither says.
std::string LockHolder(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return {};
  char device[64];
  std::snprintf(device, sizeof device, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  if (std::FILE* locks = std::fopen("/proc/locks", "re")) {
    char line[512];
    std::string holder;
    while (holder.empty() && std::fgets(line, sizeof line, locks)) {
      // "1: FLOCK  ADVISORY  WRITE 1234 fe:00:5678 0 EOF"; waiting locks have "->" after the number.
      char type[16] = {}, mode[16] = {}, access[16] = {}, where[64] = {};
      long pid = 0;
      const char* colon = std::strchr(line, ':');
      if (!colon) continue;
      if (std::sscanf(colon + 1, " %15s %15s %15s %ld %63s", type, mode, access, &pid, where) != 5) continue;
      if (std::strcmp(type, "FLOCK") == 0 && std::strcmp(where, device) == 0 && pid > 0) holder = std::to_string(pid);
    }
    std::fclose(locks);
    if (!holder.empty()) return holder;
  }
  const std::string holder = WrittenHolder(fd);
  if (holder.empty()) return {};
  const long pid = std::strtol(holder.c_str(), nullptr, 10);
  if (pid <= 0 || (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM)) return {};
  return holder;
}

}  // namespace

BatchLock LockBatchFolder(const fs::path& batch, int& lock, std::string& error) {
  lock = -1;
  const fs::path file = batch / kLockFile;
  // A run that opened a lock file which another run then replaced (OpenLockFile) and let go: the
  // name leads to the new one now, which is taken again. Bounded: each round follows a replacement.
  for (int round = 0; round < 8; ++round) {
    bool writable = false, replace = false;
    int fd = OpenLockFile(batch, file, writable, replace, error);
    if (fd < 0) return BatchLock::Failed;
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      if (err != EWOULDBLOCK) {
        ::close(fd);
        error = "cannot lock the batch folder " + batch.string() + ": " + std::strerror(err);
        return BatchLock::Failed;
      }
      const std::string holder = LockHolder(fd);
      struct stat st {};
      const nlink_t names = ::fstat(fd, &st) == 0 ? st.st_nlink : 1;
      // A run that gave its folder a lock file of its own keeps the old one locked until it ends
      // (ReplaceLockFile) and never writes its id into it: where the kernel names a holder other
      // than the id written in the file, the holder may be such a run, and the old file this
      // folder's (a copy by hard links made between runs, whose run on the other folder replaced
      // its name there). A run that could only read the file, or one that has not written its id
      // yet, looks the same: the message says "may".
      const bool replacedElsewhere = names <= 1 && !holder.empty() && WrittenHolder(fd) != holder;
      ::close(fd);
      const std::string run = "another kqfexport run" + (holder.empty() ? std::string() : " (process " + holder + ")");
      if (replacedElsewhere) {
        error = run + " is working on the batch folder " + batch.string() + " or on a folder copied from it or to " +
                "it by hard links (as cp -al, rsnapshot or rsync --link-dest copy), whose lock file it shared: a run " +
                "on such a folder gives it a lock file of its own and keeps the shared one (" + file.string() +
                ") locked until it ends. This run exports nothing, so that no document is archived twice. Run it " +
                "again when that run has ended";
        return BatchLock::Busy;
      }
      if (names > 1) {
        // A copy of a batch folder by hard links shares the lock file with the folder it was
        // copied from: the run that holds it may work on either. This run keeps out all the same
        // (it cannot tell which, and a run on this very folder must never run beside it); the
        // first run of the folder's owner or root that takes the file after it gives this folder a
        // lock file of its own (OpenLockFile).
        error = run + " is working on the batch folder " + batch.string() + " or on another folder that shares its " +
                "lock file: " + file.string() + " has " + std::to_string(names) +
                " names (a copy of a batch folder by hard links, as cp -al, rsnapshot or rsync --link-dest make, "
                "shares it with the folder it was copied from), so the run that holds it may be working on the "
                "other folder. This run exports nothing, so that no document is archived twice. Run it again when "
                "that run has ended: a run of the folder's owner or root then gives this folder a lock file of its own";
        return BatchLock::Busy;
      }
      error = run + " is working on the batch folder " + batch.string() +
              "; this run exports nothing, so that no document is archived twice. Run it again when that run has "
              "ended";
      return BatchLock::Busy;
    }
    struct stat held {}, named {};
    if (::fstat(fd, &held) != 0 || ::fstatat(AT_FDCWD, file.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        held.st_dev != named.st_dev || held.st_ino != named.st_ino) {
      ::close(fd);  // replaced meanwhile: the name's file is the lock now
      continue;
    }
    if (replace) {
      // The new file is locked before it has the name. The old one stays locked too, for the whole
      // run: a run of an earlier version that opened it before the name moved on locks it by its
      // descriptor without looking at the name again, and so must find it held until this run ends.
      const int fresh = ReplaceLockFile(batch, file, error);
      if (fresh < 0) {
        ::close(fd);
        return BatchLock::Failed;
      }
      g_replacedLock = fd;
      fd = fresh;
      writable = true;
    }
    RemoveLeftLockFiles(batch);
    if (writable) {
      const std::string pid = std::to_string(::getpid()) + "\n";
      // When this fails only the holder's name in the other run's message may be lost; the lock holds.
      const bool named = ::ftruncate(fd, 0) == 0 && ::pwrite(fd, pid.data(), pid.size(), 0) == static_cast<ssize_t>(pid.size());
      (void)named;
    }
    lock = fd;
    return BatchLock::Taken;
  }
  error = "cannot lock the batch folder " + batch.string() + ": " + file.string() +
          " was replaced again and again while this run took it; run it again";
  return BatchLock::Failed;
}

uid_t MadeFilesOwner() { return g_madeFilesOwner; }

int OpenDoneFolder(int batch, const fs::path& done, const std::string& cannot, std::string& error) {
  const bool madeHere = ::mkdirat(batch, kDoneFolder, 0777) == 0;
  if (!madeHere && errno != EEXIST) {
    error = "cannot create " + done.string() + ": " + std::strerror(errno);
    return -1;
  }
  const int fd = ::openat(batch, kDoneFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // Made by a run of root's in another account's batch: that account's, so that its runs move
  // folders into it too. Only the folder this run made (root's, as made): whoever writes the batch
  // folder may have put another one under the name between the mkdir and the open.
  struct stat opened {};
  if (fd >= 0 && madeHere && MadeFilesOwner() != static_cast<uid_t>(-1) && ::fstat(fd, &opened) == 0 &&
      opened.st_uid == ::geteuid())
    (void)::fchown(fd, MadeFilesOwner(), static_cast<gid_t>(-1));
  if (fd >= 0) return fd;
  const int err = errno;
  struct stat st {};
  if (::fstatat(batch, kDoneFolder, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
    error = done.string() + " is a symbolic link; archived folders move only into a folder done/ of the batch folder "
                            "itself (remove the link)";
  else
    error = cannot + std::strerror(err);
  return -1;
}

namespace {

// `name` with `suffix` appended, its end cut (at a character boundary of UTF-8) where the whole
// would not fit a file name, so that a folder whose name is at the length limit gets a free name
// in done/ as any other.
std::string WithSuffix(const std::string& name, const std::string& suffix) {
  size_t keep = name.size();
  if (keep + suffix.size() > NAME_MAX) {
    keep = NAME_MAX > suffix.size() ? NAME_MAX - suffix.size() : 0;
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  }
  return name.substr(0, keep) + suffix;
}

}  // namespace

fs::path MoveToDone(const fs::path& folder, std::string& error) {
  const fs::path batch = folder.parent_path(), done = batch / kDoneFolder;
  // Through the batch folder's descriptor and done/'s, opened without following a link: a done
  // that someone replaced by a link to a folder elsewhere takes nothing.
  platform::UniqueFd from(::open(batch.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!from.ok()) {
    error = "cannot open " + batch.string() + ": " + std::strerror(errno);
    return {};
  }
  platform::UniqueFd to(OpenDoneFolder(from.get(), done, "cannot create " + done.string() + ": ", error));
  if (!to.ok()) return {};
  const std::string name = folder.filename().string();
  constexpr int kMaxNames = 10000;
  for (int n = 1; n <= kMaxNames; ++n) {
    const std::string target = n == 1 ? name : WithSuffix(name, "-" + std::to_string(n));
    // RENAME_NOREPLACE: a folder of that name (even an empty one) is never replaced.
    if (::renameat2(from.get(), name.c_str(), to.get(), target.c_str(), RENAME_NOREPLACE) == 0) return done / target;
    int err = errno;
    if (err == EINVAL || err == ENOSYS) {
      // A file system without RENAME_NOREPLACE: check, then rename.
      struct stat st {};
      if (::fstatat(to.get(), target.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) continue;
      if (::renameat(from.get(), name.c_str(), to.get(), target.c_str()) == 0) return done / target;
      err = errno;
    }
    if (err == EEXIST || err == ENOTEMPTY) continue;
    error = "cannot move " + folder.string() + " to " + (done / target).string() + ": " + std::strerror(err);
    return {};
  }
  error = "no free name for " + name + " in " + done.string();
  return {};
}

}  // namespace kqfexport
