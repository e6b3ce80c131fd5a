#include "FileIo.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/sendfile.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <climits>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <thread>
#include <vector>

namespace platform {

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

namespace {

// Temporary names: "." + a short stem of the target's name + ".~" + random letters and digits.
constexpr size_t kTempStemBytes = 16;
constexpr std::string_view kTempMark = ".~";
constexpr size_t kTempRandomChars = 12;  // 36^12: a name taken by chance is rare even in busy folders
static_assert(kTempRandomChars % 6 == 0);
constexpr std::string_view kTempAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr int kTempAttempts = 64;

// At most kTempStemBytes of `name`, cut before a UTF-8 continuation byte, so that a file system
// that wants well-formed UTF-8 names gets one wherever the name was.
std::string_view TempStem(std::string_view name) {
  if (name.size() <= kTempStemBytes) return name;
  size_t cut = kTempStemBytes;
  for (int back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80; ++back) --cut;
  return name.substr(0, cut);
}

int WriteAllAt(int fd, std::string_view bytes, off_t at = 0) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t w = ::pwrite(fd, bytes.data() + done, bytes.size() - done, at + static_cast<off_t>(done));
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<size_t>(w);
  }
  return 0;
}

// The folder part of `path` ("." when it has none, "/" for a name at the top) and its last name.
void SplitPath(const std::string& path, std::string& folder, std::string& name) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    folder = ".";
    name = path;
  } else {
    folder = slash == 0 ? "/" : path.substr(0, slash);
    name = path.substr(slash + 1);
  }
}

// The name by which the kernel reached the file open as `fd`: its /proc entry names it. False
// where there is no /proc.
bool OpenedPath(int fd, std::string& path) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  std::string buffer(PATH_MAX, '\0');
  const ssize_t n = ::readlink(self.c_str(), buffer.data(), buffer.size());
  if (n <= 0 || static_cast<size_t>(n) >= buffer.size() || buffer[0] != '/') return false;
  buffer.resize(static_cast<size_t>(n));
  path = std::move(buffer);
  return true;
}

// Without /proc: the names of the links `path` leads through, read one after the other, only to
// find where the file the kernel opened has its name (the caller checks that name against it).
bool LinkChainEnd(const std::string& path, std::string& target) {
  target = path;
  for (int hops = 0; hops <= 40; ++hops) {
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0) return false;
    if (!S_ISLNK(st.st_mode)) return true;
    std::string link(PATH_MAX, '\0');
    const ssize_t n = ::readlink(target.c_str(), link.data(), link.size());
    if (n <= 0 || static_cast<size_t>(n) >= link.size()) return false;
    link.resize(static_cast<size_t>(n));
    if (link.front() == '/') {
      target = link;
    } else {
      const size_t slash = target.rfind('/');
      target = slash == std::string::npos ? link : target.substr(0, slash + 1) + link;
    }
  }
  return false;
}

// Finds the file `path` names, its symbolic links followed by the kernel itself, so that the
// kernel's rules for links hold (in a sticky folder others may write to, a link of another user
// is not followed: fs.protected_symlinks). `dir` receives an open (path) descriptor of the folder
// that holds the file, `folder` that folder's path, `name` the file's name there, `st` the status
// of that entry and `exists` whether there is a file to keep the identity of. A link to nothing
// gets an empty file made (with `mode`) where the kernel resolves it, since that is where the
// content belongs; it counts as no file there. The name in `dir` is checked to be the very entry
// the kernel reached. Returns 0 or an errno (ELOOP for a loop of links, EACCES for a link the
// kernel refuses to follow).
int ResolveLinks(const std::string& path, mode_t mode, int& dir, std::string& folder, std::string& name, struct stat& st,
                 bool& exists) {
  dir = -1;
  exists = false;
  SplitPath(path, folder, name);
  if (name.empty() || name == "." || name == "..") return EISDIR;
  UniqueFd parent(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!parent.ok()) return errno;
  if (::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return errno;
    dir = ::fcntl(parent.get(), F_DUPFD_CLOEXEC, 0);
    return dir < 0 ? errno : 0;  // nothing there yet
  }
  if (!S_ISLNK(st.st_mode)) {
    exists = true;
    dir = ::fcntl(parent.get(), F_DUPFD_CLOEXEC, 0);
    return dir < 0 ? errno : 0;
  }
  // A link: the kernel follows it (and every link after it) as it opens what it leads to. A path
  // descriptor opens nothing, so no device or FIFO at the end is opened.
  bool placeholder = false;
  int opened = ::openat(parent.get(), name.c_str(), O_PATH | O_CLOEXEC);
  if (opened < 0) {
    if (errno != ENOENT) return errno;
    // A link to nothing: the kernel creates the file where the link leads. Anything that is no
    // regular file and appeared there meanwhile is left at once, nothing written to it.
    UniqueFd created(::openat(parent.get(), name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, mode));
    if (!created.ok()) return errno;
    struct stat made {};
    if (::fstat(created.get(), &made) != 0) return errno;
    if (!S_ISREG(made.st_mode)) return S_ISDIR(made.st_mode) ? EISDIR : EINVAL;
    opened = ::openat(parent.get(), name.c_str(), O_PATH | O_CLOEXEC);
    if (opened < 0) return errno;
    placeholder = true;
  }
  const UniqueFd file(opened);
  struct stat reached {};
  if (::fstat(file.get(), &reached) != 0) return errno;
  // Where the file has its name: as /proc names the file opened, or else (no /proc, or a name
  // that does not lead back to it) at the end of the chain of links. The name found must lead to
  // the very file the kernel reached (it may have been renamed since).
  int err = ESTALE;
  for (int way = 0; way < 2; ++way) {
    std::string end;
    if (!(way == 0 ? OpenedPath(file.get(), end) : LinkChainEnd(path, end))) continue;
    SplitPath(end, folder, name);
    UniqueFd holder(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!holder.ok()) {
      err = errno;
      continue;
    }
    if (::fstatat(holder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_dev != reached.st_dev ||
        st.st_ino != reached.st_ino)
      continue;
    exists = !placeholder;  // the file made just now is new content's place, nothing to keep of it
    dir = ::fcntl(holder.get(), F_DUPFD_CLOEXEC, 0);
    return dir < 0 ? errno : 0;
  }
  return err;
}

// A path that leads to the entry `name` of the open folder `dir` itself (its last name is not
// followed by the l* calls): through the folder's /proc entry, or where there is no /proc by the
// folder's path `folder`.
std::string EntryPath(int dir, const std::string& folder, const std::string& name) {
  std::string ignored;
  if (OpenedPath(dir, ignored)) return "/proc/self/fd/" + std::to_string(dir) + "/" + name;
  return (folder == "/" ? folder : folder + "/") + name;
}

// Where extended attributes are read from: a file by its name (a link not followed) or an open
// file.
struct AttributeSource {
  std::function<ssize_t(char*, size_t)> List;
  std::function<ssize_t(const char*, void*, size_t)> Get;
};

AttributeSource AttributesOf(const std::string& path) {
  return {[&path](char* list, size_t size) { return ::llistxattr(path.c_str(), list, size); },
          [&path](const char* name, void* value, size_t size) { return ::lgetxattr(path.c_str(), name, value, size); }};
}

AttributeSource AttributesOf(int fd) {
  return {[fd](char* list, size_t size) { return ::flistxattr(fd, list, size); },
          [fd](const char* name, void* value, size_t size) { return ::fgetxattr(fd, name, value, size); }};
}

// The names of the extended attributes of `from` (ACLs are kept as such attributes).
int ListAttributes(const AttributeSource& from, std::vector<std::string>& names) {
  std::string list;
  for (;;) {
    const ssize_t size = from.List(nullptr, 0);
    if (size < 0) return (errno == ENOTSUP) ? 0 : errno;
    list.resize(static_cast<size_t>(size));
    if (size == 0) return 0;
    const ssize_t got = from.List(list.data(), list.size());
    if (got >= 0) {
      list.resize(static_cast<size_t>(got));
      break;
    }
    if (errno != ERANGE) return errno;  // the list grew in between: ask again
  }
  for (size_t at = 0; at < list.size();) {
    const size_t end = list.find('\0', at);
    const size_t stop = end == std::string::npos ? list.size() : end;
    if (stop > at) names.emplace_back(list, at, stop - at);
    at = stop + 1;
  }
  return 0;
}

// Copies the extended attributes of `from` onto the open file `fd`. An access ACL that cannot be
// copied is an error (leaving it out could open the file to users the ACL shuts out, or shut out
// users it lets in); any other attribute this process may not set (security.*, trusted.* without
// the privilege) is left out.
int CopyAttributes(const AttributeSource& from, int fd) {
  std::vector<std::string> names;
  if (int err = ListAttributes(from, names)) return err;
  std::string value;
  for (const std::string& name : names) {
    ssize_t size = 0;
    for (;;) {
      size = from.Get(name.c_str(), nullptr, 0);
      if (size < 0) break;
      value.resize(static_cast<size_t>(size));
      size = from.Get(name.c_str(), value.data(), value.size());
      if (size >= 0 || errno != ERANGE) break;
    }
    const bool isAcl = name == "system.posix_acl_access";
    if (size < 0) {
      if (errno == ENODATA) continue;  // removed in between
      if (isAcl) return errno;
      continue;
    }
    if (::fsetxattr(fd, name.c_str(), value.data(), static_cast<size_t>(size), 0) != 0 && isAcl) return errno;
  }
  return 0;
}

// Gives the new file the owner, group, mode and extended attributes of the file it replaces. The
// owner can be given away only with the privilege; without it the group is still kept where the
// process belongs to it.
int TakeOverIdentity(int fd, const std::string& original, const struct stat& old) {
  struct stat now {};
  if (::fstat(fd, &now) != 0) return errno;
  if (now.st_uid != old.st_uid || now.st_gid != old.st_gid) {
    if (::fchown(fd, old.st_uid, old.st_gid) != 0 && now.st_gid != old.st_gid) ::fchown(fd, static_cast<uid_t>(-1), old.st_gid);
  }
  // After the owner: a change of owner clears the set-user-ID and set-group-ID bits.
  if (::fchmod(fd, old.st_mode & 07777) != 0) return errno;
  return CopyAttributes(AttributesOf(original), fd);
}

}  // namespace

int ReadWholeFile(int fd, std::string& bytes, off_t sizeHint) {
  bytes.clear();
  bytes.resize(static_cast<size_t>(std::max<off_t>(sizeHint, 0)) + 1);  // one more: the end is seen in one read
  size_t done = 0;
  bool stream = false;  // a pipe or a FIFO: read in order, as it has no offsets
  for (;;) {
    if (done == bytes.size()) bytes.resize(bytes.size() + std::max<size_t>(bytes.size() / 2, 4096));
    const ssize_t r = stream ? ::read(fd, bytes.data() + done, bytes.size() - done)
                             : ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno == ESPIPE && !stream) {
        stream = true;
        continue;
      }
      return errno;
    }
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  bytes.resize(done);
  return 0;
}

namespace {

std::atomic<void (*)(size_t)> inPlaceWriteHook{nullptr};

// Polls `attempt` (true: done) with pauses that grow from a fraction of a millisecond to
// `maxPause`, until `deadline`. False when the deadline passed first.
template <class Attempt>
bool PollUntil(std::chrono::steady_clock::time_point deadline, std::chrono::microseconds maxPause, Attempt attempt) {
  auto pause = std::chrono::microseconds(50);
  for (;;) {
    if (attempt()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, maxPause);
  }
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool SameState(const struct stat& a, const struct stat& b) {
  return SameFile(a, b) && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// ---- Names kept beside a file ---------------------------------------------------------------

// A name beside a file may get a suffix of this many bytes ("~" + random letters and digits):
// another name of the same kind, where someone else's file has the first.
constexpr size_t kAlternativeSuffix = 1 + kTempRandomChars;

uint64_t Fnv1a64(std::string_view bytes) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
  return h;
}

std::string RandomLetters() {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  std::string out;
  for (size_t i = 0; i < kTempRandomChars; ++i) out += kTempAlphabet[random() % kTempAlphabet.size()];
  return out;
}

// Opens the folder `dir` (a path descriptor will do) for listing; nullptr on failure.
DIR* ListFolder(int dir) {
  const int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  DIR* d = ::fdopendir(fd);
  if (!d) ::close(fd);
  return d;
}

// The names in `dir` that are `name` + "~" + random letters and digits, sorted.
std::vector<std::string> AlternativesOf(int dir, const std::string& name) {
  std::vector<std::string> found;
  DIR* d = ListFolder(dir);
  if (!d) return found;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view entry(e->d_name);
    if (entry.size() == name.size() + kAlternativeSuffix && entry.starts_with(name) && entry[name.size()] == '~' &&
        entry.substr(name.size() + 1).find_first_not_of(kTempAlphabet) == std::string_view::npos)
      found.emplace_back(entry);
  }
  ::closedir(d);
  std::sort(found.begin(), found.end());
  return found;
}

// ---- The writers' lock ----------------------------------------------------------------------

// A lock file of this process's user that nobody else can open.
bool OwnLockFile(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 07777) == 0600 && st.st_nlink == 1;
}

// Takes the exclusive flock of `fd`, polling until `deadline`: 0, EWOULDBLOCK, or an errno.
int FlockUntil(int fd, std::chrono::steady_clock::time_point deadline) {
  int err = 0;
  const bool taken = PollUntil(deadline, std::chrono::milliseconds(1), [&] {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) err = errno;
    return err != 0;
  });
  return err ? err : taken ? 0 : EWOULDBLOCK;
}

// Makes the lock file `name` already locked: made under a temporary name, locked, and only then
// given `name` where nothing has it, so that no other writer can take it first. 0 with `fd`,
// EEXIST where something has the name, else an errno.
int CreateLocked(int dir, const std::string& name, UniqueFd& fd) {
  std::string temp;
  UniqueFd made(CreateTemporaryFileAt(dir, name, 0600, temp));
  if (!made.ok()) return errno;
  int err = 0;
  if (::fchmod(made.get(), 0600) != 0 || ::flock(made.get(), LOCK_EX | LOCK_NB) != 0) err = errno;
  if (!err && ::renameat2(dir, temp.c_str(), dir, name.c_str(), RENAME_NOREPLACE) == 0) {
    fd = std::move(made);
    return 0;
  }
  if (!err) err = errno;
  if (err == EINVAL || err == ENOSYS) {
    // No such rename on this file system: a second link gives the name, as exclusively.
    err = ::linkat(dir, temp.c_str(), dir, name.c_str(), 0) == 0 ? 0 : errno;
  }
  ::unlinkat(dir, temp.c_str(), 0);
  if (!err) fd = std::move(made);
  return err;
}

// Opens the lock file `name` (`seen`, as looked at) and takes its lock until `deadline`: 0,
// ESTALE when the name holds another file now, or an errno.
int LockNamed(int dir, const std::string& name, const struct stat& seen, std::chrono::steady_clock::time_point deadline,
              UniqueFd& fd) {
  UniqueFd opened(::openat(dir, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!opened.ok()) return errno == ENOENT || errno == ELOOP ? ESTALE : errno;
  struct stat st {};
  if (::fstat(opened.get(), &st) != 0) return errno;
  if (!SameFile(st, seen) || !OwnLockFile(st)) return ESTALE;
  if (int err = FlockUntil(opened.get(), deadline)) return err;
  fd = std::move(opened);
  return 0;
}

// Takes every lock file of ours named as an alternative of `name` (one is made where there is
// none), in the order of their names, and checks that they are still all there are. 0 with
// `lock` holding them; EAGAIN when they changed meanwhile; else an errno.
int LockAlternatives(int dir, const std::string& name, std::chrono::steady_clock::time_point deadline,
                     WritersLock& lock) {
  auto ours = [&] {
    std::vector<std::pair<std::string, struct stat>> found;
    for (const std::string& alt : AlternativesOf(dir, name)) {
      struct stat st {};
      if (::fstatat(dir, alt.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && OwnLockFile(st)) found.emplace_back(alt, st);
    }
    return found;
  };
  auto before = ours();
  if (before.empty()) {
    UniqueFd made(-1);
    const std::string alt = name + "~" + RandomLetters();
    const int err = CreateLocked(dir, alt, made);
    if (err) return err == EEXIST ? EAGAIN : err;
    lock.Add(made.get());
    made = UniqueFd(-1);
    struct stat st {};
    if (::fstatat(dir, alt.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return EAGAIN;
    before.emplace_back(alt, st);
  } else {
    for (const auto& [alt, st] : before) {
      UniqueFd fd(-1);
      const int err = LockNamed(dir, alt, st, deadline, fd);
      if (err) return err == ESTALE ? EAGAIN : err;
      lock.Add(fd.get());
      fd = UniqueFd(-1);
    }
  }
  const auto after = ours();
  if (after.size() != before.size()) return EAGAIN;
  for (size_t i = 0; i < after.size(); ++i)
    if (after[i].first != before[i].first || !SameFile(after[i].second, before[i].second)) return EAGAIN;
  return 0;
}

// Once `name` is a lock file of ours again, the alternatives made while it was not are taken (each
// in turn, waiting for a writer that holds one) and removed.
int RemoveAlternatives(int dir, const std::string& name, std::chrono::steady_clock::time_point deadline) {
  for (const std::string& alt : AlternativesOf(dir, name)) {
    struct stat st {};
    if (::fstatat(dir, alt.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !OwnLockFile(st)) continue;
    UniqueFd fd(-1);
    const int err = LockNamed(dir, alt, st, deadline, fd);
    if (err == ESTALE) continue;
    if (err) return err;
    ::unlinkat(dir, alt.c_str(), 0);
  }
  return 0;
}

// ---- The journal ----------------------------------------------------------------------------

// The names kept beside a file written in place: the writers' lock and the journal.
std::string JournalNameOf(std::string_view name) { return WritersLockName(name, "new"); }

// The journal: a header of fixed size, then the file's content before the write (the state the
// journal applies to), then its new content.
//   "qzj2 <device> <inode> <old length> <new length> <crc32 of both contents>\n",
//   numbers in lower-case hex of 16, 16, 16, 16 and 8 digits
constexpr size_t kJournalHeader = 5 + 4 * 17 + 8 + 1;
constexpr size_t kPiece = size_t(1) << 20;

std::string JournalHeader(const struct stat& target, uint64_t oldLength, uint64_t newLength, uint32_t crc) {
  char header[kJournalHeader + 1];
  std::snprintf(header, sizeof header, "qzj2 %016llx %016llx %016llx %016llx %08x\n",
                static_cast<unsigned long long>(target.st_dev), static_cast<unsigned long long>(target.st_ino),
                static_cast<unsigned long long>(oldLength), static_cast<unsigned long long>(newLength), crc);
  return std::string(header, kJournalHeader);
}

// A complete journal, open.
struct Journal {
  UniqueFd Fd{-1};
  std::string Name;
  uint64_t OldLength = 0, NewLength = 0;
  off_t OldAt() const { return static_cast<off_t>(kJournalHeader); }
  off_t NewAt() const { return static_cast<off_t>(kJournalHeader + OldLength); }
};

// Whether the user `uid` belongs to the group `gid` (as its primary group or a supplementary one).
bool UserInGroup(uid_t uid, gid_t gid) {
  std::vector<char> buffer(4096);
  struct passwd pw {};
  struct passwd* found = nullptr;
  while (::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) == ERANGE && buffer.size() < (1u << 20))
    buffer.resize(buffer.size() * 2);
  if (!found) return false;
  if (pw.pw_gid == gid) return true;
  std::vector<gid_t> groups(64);
  for (;;) {
    int count = static_cast<int>(groups.size());
    if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) >= 0) {
      groups.resize(static_cast<size_t>(count));
      return std::find(groups.begin(), groups.end(), gid) != groups.end();
    }
    if (count <= static_cast<int>(groups.size()) || count > 65536) return false;
    groups.resize(static_cast<size_t>(count));
  }
}

// Who may have written a journal that is to be believed for the file `target`: a user who could
// write the file itself (its owner, root, a member of its group when the group may write it) or
// this process's user. Anything else under the name was put there by someone who could not
// have written the file, and is never believed.
bool TrustedFor(const struct stat& journal, const struct stat& target) {
  if (!S_ISREG(journal.st_mode) || journal.st_nlink != 1) return false;
  if (journal.st_uid == target.st_uid || journal.st_uid == 0 || journal.st_uid == ::geteuid()) return true;
  return (target.st_mode & S_IWGRP) && UserInGroup(journal.st_uid, target.st_gid);
}

// Reads `size` bytes at `at`; EIO when the file ends before.
int ReadAllAt(int fd, char* to, size_t size, off_t at) {
  for (size_t done = 0; done < size;) {
    const ssize_t got = ::pread(fd, to + done, size - done, at + static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno;
    if (got == 0) return EIO;
    done += static_cast<size_t>(got);
  }
  return 0;
}

// What the journal `name` in `dir` is for the file `target`: 0 with `journal` when it is complete,
// trusted and made for that file; ENOENT when there is none; EPERM when someone else's file has
// the name (it is no journal of ours); EACCES when one is there that this process may not read;
// ESTALE when it is complete but for another file; EINPROGRESS when it is incomplete (its writer
// never touched the file).
int OpenJournal(int dir, const std::string& name, const struct stat& target, Journal& journal) {
  UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  struct stat st {};
  if (!fd.ok()) {
    if (errno == ENOENT) return ENOENT;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? ENOENT : EACCES;
    return TrustedFor(st, target) ? EACCES : EPERM;
  }
  if (::fstat(fd.get(), &st) != 0) return EACCES;
  if (!TrustedFor(st, target)) return EPERM;
  char header[kJournalHeader + 1] = {};
  if (st.st_size < static_cast<off_t>(kJournalHeader) || ReadAllAt(fd.get(), header, kJournalHeader, 0) != 0)
    return EINPROGRESS;
  unsigned long long dev = 0, ino = 0, oldLength = 0, newLength = 0;
  unsigned crc = 0;
  if (std::memcmp(header, "qzj2 ", 5) != 0 || header[kJournalHeader - 1] != '\n' ||
      std::sscanf(header, "qzj2 %16llx %16llx %16llx %16llx %8x", &dev, &ino, &oldLength, &newLength, &crc) != 5 ||
      oldLength + newLength + kJournalHeader != static_cast<unsigned long long>(st.st_size))
    return EINPROGRESS;
  // The sum of both contents, read in pieces.
  std::vector<char> buffer(std::min<size_t>(kPiece, oldLength + newLength));
  uint32_t sum = 0;
  for (uint64_t done = 0; done < oldLength + newLength;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), oldLength + newLength - done));
    if (ReadAllAt(fd.get(), buffer.data(), want, static_cast<off_t>(kJournalHeader + done)) != 0) return EINPROGRESS;
    sum = Crc32(std::string_view(buffer.data(), want), sum);
    done += want;
  }
  if (sum != crc) return EINPROGRESS;
  if (dev != static_cast<unsigned long long>(target.st_dev) || ino != static_cast<unsigned long long>(target.st_ino))
    return ESTALE;
  journal.Fd = std::move(fd);
  journal.Name = name;
  journal.OldLength = oldLength;
  journal.NewLength = newLength;
  return 0;
}

// The journal of the file `target` in `dir` (named `name`, or, where someone else's file has that
// name, one of its alternatives): as OpenJournal, EPERM counting as none.
int FindJournal(int dir, const std::string& name, const struct stat& target, Journal& journal) {
  int found = OpenJournal(dir, name, target, journal);
  if (found != EPERM) return found;
  found = ENOENT;
  for (const std::string& alt : AlternativesOf(dir, name)) {
    const int err = OpenJournal(dir, alt, target, journal);
    if (err == 0) return 0;
    if (err == EACCES || (err == EINPROGRESS && found == ENOENT)) found = err;
  }
  return found == EPERM ? ENOENT : found;
}

// What a complete journal is to the file it was made for (open as `fd`, `size` bytes long now).
enum class JournalState {
  Applied,    // the file holds the new content
  Untouched,  // the file holds the old content: the write never began
  Torn,       // each block of the file is the old or the new content's: the write was cut short
  Stale,      // the file holds something else: it was changed since, by someone else
};

constexpr size_t kBlock = 4096;

// Compares the file with both contents block by block (4 KiB, the unit a cut write or a lost page
// leaves), reading pieces of each: memory stays bounded whatever the size.
JournalState StateOf(int fd, off_t size, const Journal& journal) {
  const uint64_t length = static_cast<uint64_t>(size);
  bool allNew = true, allOld = true;
  std::vector<char> file(kPiece), before(kPiece), after(kPiece);
  for (uint64_t at = 0; at < length; at += kPiece) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kPiece, length - at));
    if (ReadAllAt(fd, file.data(), want, static_cast<off_t>(at)) != 0) return JournalState::Stale;
    const size_t oldHave = at < journal.OldLength ? static_cast<size_t>(std::min<uint64_t>(want, journal.OldLength - at)) : 0;
    const size_t newHave = at < journal.NewLength ? static_cast<size_t>(std::min<uint64_t>(want, journal.NewLength - at)) : 0;
    if (oldHave && ReadAllAt(journal.Fd.get(), before.data(), oldHave, journal.OldAt() + static_cast<off_t>(at)) != 0)
      return JournalState::Stale;
    if (newHave && ReadAllAt(journal.Fd.get(), after.data(), newHave, journal.NewAt() + static_cast<off_t>(at)) != 0)
      return JournalState::Stale;
    // Blocks end at every 4 KiB and where the new content ends (the file's last block before its
    // cut to the new length is new bytes, then old ones).
    for (size_t from = 0; from < want;) {
      size_t to = std::min(want, (from / kBlock + 1) * kBlock);
      if (at + from < journal.NewLength && at + to > journal.NewLength) to = static_cast<size_t>(journal.NewLength - at);
      const bool isNew = to <= newHave && std::memcmp(file.data() + from, after.data() + from, to - from) == 0;
      const bool isOld = to <= oldHave && std::memcmp(file.data() + from, before.data() + from, to - from) == 0;
      if (!isNew && !isOld) return JournalState::Stale;
      allNew = allNew && isNew;
      allOld = allOld && isOld;
      from = to;
    }
  }
  if (allNew && length == journal.NewLength) return JournalState::Applied;
  if (allOld && length == journal.OldLength) return JournalState::Untouched;
  // A write cut short leaves the old length, or, while new content goes past it, the new length or
  // the end of the last page it wrote: the writer writes from offset 0 in pieces of whole pages,
  // and the kernel stops a write that is killed (or cut by a crash) at a page's end. Any other
  // length between them (a text cut to a line by someone else) is a change from outside.
  const bool cutAtPage = length > journal.OldLength && length < journal.NewLength && length % kBlock == 0;
  if (length == journal.OldLength || length == journal.NewLength || cutAtPage) return JournalState::Torn;
  return JournalState::Stale;
}

// Writes `size` bytes of new content at `at` in `to`: from `bytes`, or from the open file `from`
// (from `fromAt`) where `from` >= 0. `crc` (when given) is continued with what was written. While
// a test's hook is set (`hooked`), the content goes in pieces of 64 KiB with the hook called
// before each piece after the first.
int PutContent(int to, off_t at, std::string_view bytes, int from, off_t fromAt, off_t size, uint32_t* crc, bool hooked) {
  void (*hook)(size_t) = hooked ? inPlaceWriteHook.load() : nullptr;
  const size_t piece = hook ? size_t(64) << 10 : kPiece;
  std::vector<char> buffer(from >= 0 ? static_cast<size_t>(std::min<off_t>(size, static_cast<off_t>(piece))) : 0);
  for (off_t done = 0; done < size;) {
    if (hook && done > 0) hook(static_cast<size_t>(done));
    const size_t want = static_cast<size_t>(std::min<off_t>(size - done, static_cast<off_t>(piece)));
    const char* data = bytes.data() + done;
    if (from >= 0) {
      if (int err = ReadAllAt(from, buffer.data(), want, fromAt + done)) return err;  // EIO: it shrank under us
      data = buffer.data();
    }
    if (int err = WriteAllAt(to, std::string_view(data, want), at + done)) return err;
    if (crc) *crc = Crc32(std::string_view(data, want), *crc);
    done += static_cast<off_t>(want);
  }
  return 0;
}

// Makes the file `fd` (`st`) hold the new content of `journal` for good: written where it is not
// yet, cut to its length, flushed to disk.
int ApplyJournal(int fd, const Journal& journal, JournalState state) {
  if (state == JournalState::Torn) {
    if (int err = PutContent(fd, 0, {}, journal.Fd.get(), journal.NewAt(), static_cast<off_t>(journal.NewLength), nullptr,
                             false))
      return err;
    if (::ftruncate(fd, static_cast<off_t>(journal.NewLength)) != 0) return errno;
  }
  return ::fsync(fd) == 0 ? 0 : errno;
}

// Settles what writers killed earlier left beside the file `fd` (`st`) before a new write: a
// complete journal whose write was cut short is completed (the file takes its content, flushed to
// disk) before it goes, so the one complete copy is never lost; one whose file holds its content
// goes once that is on disk; one the file never took, or whose file was changed since by someone
// else, is set aside (removed, never applied); an incomplete one is removed. Only this file's
// journals are touched: one made for another file is left alone.
int SettleJournals(int dir, const std::string& journalName, int fd, const struct stat& st) {
  std::vector<std::string> names{journalName};
  for (std::string& alt : AlternativesOf(dir, journalName)) names.push_back(std::move(alt));
  for (const std::string& name : names) {
    Journal journal;
    const int found = OpenJournal(dir, name, st, journal);
    if (found == ENOENT || found == EPERM || found == ESTALE || found == EACCES) continue;
    if (found == 0) {
      struct stat now {};
      if (::fstat(fd, &now) != 0) return errno;
      const JournalState state = StateOf(fd, now.st_size, journal);
      if (state == JournalState::Torn || state == JournalState::Applied)
        if (int err = ApplyJournal(fd, journal, state)) return err;
    }
    ::unlinkat(dir, name.c_str(), 0);
  }
  return 0;
}

// Writes new content into the file `name` names itself (the file `expected` describes, when
// given), so that its inode, owner, group, mode and every hard link stay: `bytes`, or the first
// `size` bytes of the open file `from` where `from` >= 0. The space is reserved first where the
// file system can, so that a full disk is found before the old content is touched. The protocol
// and what it keeps are described in FileIo.h.
int WriteInPlace(int dir, const std::string& path, const struct stat* expected, std::string_view bytes, int from,
                 off_t size, bool durable, struct stat* written) {
  // A path with folders (callers that work with paths pass AT_FDCWD): the lock and the journal go
  // beside the file, in its own folder.
  std::string name = path;
  UniqueFd ownFolder(-1);
  if (const size_t slash = path.rfind('/'); slash != std::string::npos) {
    ownFolder = UniqueFd(::openat(dir, slash == 0 ? "/" : path.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!ownFolder.ok()) return errno;
    dir = ownFolder.get();
    name = path.substr(slash + 1);
  }
  // The entry is held by a path descriptor (which opens nothing) and checked first; the file is
  // then opened by its name in the folder, without following a link, and must be the one checked
  // (no /proc needed). O_NONBLOCK: a FIFO put there meanwhile never stops the open.
  UniqueFd held(::openat(dir, name.c_str(), O_PATH | O_CLOEXEC | O_NOFOLLOW));
  if (!held.ok()) return errno;
  struct stat st {};
  if (::fstat(held.get(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  if (expected && !SameFile(st, *expected)) return EAGAIN;  // replaced meanwhile
  const struct stat checked = st;
  // A folder where no file may be made (only the file itself is writable: a folder this user may
  // not write, or a read-only one with the file bind-mounted read-write over its name) has room
  // for neither the lock nor the journal: the file is written without them.
  ScopedWritersLock lock(dir, WritersLockName(name, "lock"));
  bool room = true;
  if (int err = lock.Take()) {
    if (err != EACCES && err != EROFS) return err;
    room = false;
  }
  // Read and write: the journal keeps the content before the write (what it applies to).
  UniqueFd fd(::openat(dir, name.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY));
  if (!fd.ok() && errno == EACCES) {
    room = false;  // a file this user may write but not read: no journal can keep its old content
    fd = UniqueFd(::openat(dir, name.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY));
  }
  if (!fd.ok()) return errno;
  if (::fstat(fd.get(), &st) != 0) return errno;
  if (!SameFile(st, checked)) return EAGAIN;
  if (from < 0) size = static_cast<off_t>(bytes.size());
  if (size > 0 && ::fallocate(fd.get(), FALLOC_FL_KEEP_SIZE, 0, size) != 0 && errno != EOPNOTSUPP && errno != ENOSYS)
    return errno;

  const std::string journalName = JournalNameOf(name);
  UniqueFd journal(-1);
  std::string journalMade;
  if (room) {
    if (int err = SettleJournals(dir, journalName, fd.get(), st)) return err;
    if (::fstat(fd.get(), &st) != 0) return errno;
    // Readable by the file's readers from its first byte: the file's mode (its read and write
    // bits), and its owner and group where this process may give them.
    const mode_t mode = st.st_mode & 0666;
    journalMade = journalName;
    journal = UniqueFd(::openat(dir, journalMade.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    // Someone else's file has the journal's name (it was not ours to remove): another name.
    for (int attempt = 0; !journal.ok() && errno == EEXIST && attempt < kTempAttempts; ++attempt) {
      journalMade = journalName + "~" + RandomLetters();
      journal = UniqueFd(::openat(dir, journalMade.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    }
    if (!journal.ok() && errno != EACCES && errno != EPERM) return errno;
    if (journal.ok()) {
      if (::fchown(journal.get(), st.st_uid, st.st_gid) != 0) ::fchown(journal.get(), static_cast<uid_t>(-1), st.st_gid);
      ::fchmod(journal.get(), mode);
    }
  }
  struct JournalRemover {
    int dir;
    const std::string& name;
    bool armed = false;
    ~JournalRemover() {
      if (armed) ::unlinkat(dir, name.c_str(), 0);
    }
  } remover{dir, journalMade};
  if (journal.ok()) {
    remover.armed = true;  // until it is complete, a failure removes it again
    // The file's ACL too: the users it lets read the file read the journal, and no one else.
    if (int err = CopyAttributes(AttributesOf(fd.get()), journal.get())) return err;
    uint32_t crc = 0;
    if (int err = PutContent(journal.get(), static_cast<off_t>(kJournalHeader), {}, fd.get(), 0, st.st_size, &crc, false))
      return err;
    if (int err = PutContent(journal.get(), static_cast<off_t>(kJournalHeader) + st.st_size, bytes, from, 0, size, &crc, false))
      return err;
    if (int err = WriteAllAt(journal.get(), JournalHeader(st, static_cast<uint64_t>(st.st_size), static_cast<uint64_t>(size), crc), 0))
      return err;
    if (durable && ::fsync(journal.get()) != 0) return errno;
  }
  // From here on the journal stays until the file durably holds the new content, or again the
  // old one: a kill leaves it for readers and the next writer.
  remover.armed = false;
  int err = PutContent(fd.get(), 0, bytes, from, 0, size, nullptr, true);
  if (!err && ::ftruncate(fd.get(), size) != 0) err = errno;
  if (!err && durable && ::fsync(fd.get()) != 0) err = errno;
  if (!err && written && ::fstat(fd.get(), written) != 0) err = errno;
  if (err && journal.ok()) {
    // The write failed: the old content goes back, so that what readers see matches the failure.
    // Where that fails too, the journal stays, and the next writer completes the write.
    const off_t oldLength = st.st_size;
    const bool restored = PutContent(fd.get(), 0, {}, journal.get(), static_cast<off_t>(kJournalHeader), oldLength, nullptr, false) == 0 &&
                          ::ftruncate(fd.get(), oldLength) == 0 && ::fsync(fd.get()) == 0;
    if (restored) ::unlinkat(dir, journalMade.c_str(), 0);
    return err;
  }
  if (err) return err;
  if (journal.ok()) ::unlinkat(dir, journalMade.c_str(), 0);
  return 0;
}

}  // namespace

void SetInPlaceWriteHook(void (*hook)(size_t)) { inPlaceWriteHook = hook; }

uint32_t Crc32(std::string_view bytes, uint32_t crc) {
  uLong sum = crc;
  for (size_t at = 0; at < bytes.size();) {
    const uInt piece = static_cast<uInt>(std::min<size_t>(bytes.size() - at, 1u << 30));
    sum = ::crc32(sum, reinterpret_cast<const Bytef*>(bytes.data() + at), piece);
    at += piece;
  }
  return static_cast<uint32_t>(sum);
}

std::string WritersLockName(std::string_view name, std::string_view purpose) {
  std::string side = ".";
  side += name;
  side += kTempMark;
  side += purpose;
  if (side.size() + kAlternativeSuffix <= NAME_MAX) return side;
  // Too long: a cut of the name and a hash of the whole, so that no two names share one.
  char hash[17];
  std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(Fnv1a64(name)));
  const size_t keep = NAME_MAX - kAlternativeSuffix - (1 + 1 + 16 + kTempMark.size() + purpose.size());
  size_t cut = std::min(keep, name.size());
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;  // where a UTF-8 character begins
  side = ".";
  side += name.substr(0, cut);
  side += '~';
  side += hash;
  side += kTempMark;
  side += purpose;
  return side;
}

WritersLock::~WritersLock() { Release(); }

WritersLock& WritersLock::operator=(WritersLock&& other) noexcept {
  if (this != &other) {
    Release();
    fds_ = std::move(other.fds_);
    other.fds_.clear();
  }
  return *this;
}

void WritersLock::Release() {
  for (const int fd : fds_) ::close(fd);
  fds_.clear();
}

void WritersLock::Add(int fd) {
  const int kept = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (kept >= 0) fds_.push_back(kept);
}

int LockWriters(int dir, const std::string& name, int waitMs, WritersLock& lock) {
  lock.Release();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(waitMs, 0));
  for (int round = 0;; ++round) {
    if (round > 0 && std::chrono::steady_clock::now() >= deadline) return EWOULDBLOCK;
    lock.Release();
    struct stat named {};
    if (::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return errno;
      // None yet: one made already locked, then the alternatives made while the name was someone
      // else's are waited for and removed.
      UniqueFd made(-1);
      const int err = CreateLocked(dir, name, made);
      if (err == EEXIST) continue;
      if (err) return err;
      if (int failed = RemoveAlternatives(dir, name, deadline)) return failed;
      lock.Add(made.get());
      return 0;
    }
    if (OwnLockFile(named)) {
      UniqueFd fd(-1);
      const int err = LockNamed(dir, name, named, deadline, fd);
      if (err == ESTALE) continue;
      if (err) return err;
      lock.Add(fd.get());
      return 0;
    }
    // The name holds what is no lock file of ours (another user's file, a link, a FIFO, or one of
    // ours that others may open): lock files of ours under alternative names serve instead, all
    // of them held at once, so that writers who looked at different times still exclude each
    // other.
    const int err = LockAlternatives(dir, name, deadline, lock);
    if (err == EAGAIN) continue;
    if (err) return err;
    struct stat again {};
    if (::fstatat(dir, name.c_str(), &again, AT_SYMLINK_NOFOLLOW) != 0 || !SameFile(again, named) || OwnLockFile(again))
      continue;  // the name changed meanwhile
    // One of ours that others may open (an older lock file): replaced by one made locked, while
    // the alternatives keep every other writer of ours out.
    if (S_ISREG(again.st_mode) && again.st_uid == ::geteuid() && ::unlinkat(dir, name.c_str(), 0) == 0) {
      UniqueFd made(-1);
      if (CreateLocked(dir, name, made) == 0) {
        lock.Add(made.get());
        for (const std::string& alt : AlternativesOf(dir, name)) {
          struct stat st {};
          if (::fstatat(dir, alt.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && OwnLockFile(st))
            ::unlinkat(dir, alt.c_str(), 0);  // held by us: no writer waits behind it but on the name
        }
      }
    }
    return 0;
  }
}

bool StatMayBeWrittenInPlace(int fd, struct stat& st) {
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &sx) != 0) {
    if (::fstat(fd, &st) != 0) return false;
    return st.st_nlink > 1;
  }
  st = {};
  st.st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  st.st_ino = sx.stx_ino;
  st.st_mode = sx.stx_mode;
  st.st_nlink = sx.stx_nlink;
  st.st_uid = sx.stx_uid;
  st.st_gid = sx.stx_gid;
  st.st_rdev = makedev(sx.stx_rdev_major, sx.stx_rdev_minor);
  st.st_size = static_cast<off_t>(sx.stx_size);
  st.st_blksize = static_cast<blksize_t>(sx.stx_blksize);
  st.st_blocks = static_cast<blkcnt_t>(sx.stx_blocks);
  st.st_atim = {sx.stx_atime.tv_sec, sx.stx_atime.tv_nsec};
  st.st_mtim = {sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec};
  st.st_ctim = {sx.stx_ctime.tv_sec, sx.stx_ctime.tv_nsec};
  const bool mountRoot = (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT);
  return S_ISREG(st.st_mode) && (st.st_nlink > 1 || mountRoot);
}

namespace {

// The folder (open as a path descriptor) and name where a writer keeps the journal of the file
// `path` names: beside the name itself, or, where the name is a symbolic link, beside the file
// the kernel reaches through it.
int JournalPlace(const std::string& path, UniqueFd& dir, std::string& name) {
  std::string folder;
  SplitPath(path, folder, name);
  UniqueFd parent(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!parent.ok()) return errno;
  struct stat st {};
  if (::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (!S_ISLNK(st.st_mode)) {
    dir = std::move(parent);
    return 0;
  }
  int found = -1;
  bool exists = false;
  if (int err = ResolveLinks(path, 0600, found, folder, name, st, exists)) return err;
  dir = UniqueFd(found);
  return 0;
}

constexpr auto kSettleWait = std::chrono::milliseconds(2000);

// Runs `read` on the file `fd` (opened by `path`; `st` its status, kept up to date) as the last
// complete write left it: where a write in place was cut short (the file torn, its journal
// complete), `read` gets a descriptor of the journal's new content instead (`content`: where it
// begins). Otherwise what `read` made of the file counts when the file did not change while it
// read and no journal this process may not read is there; else it reads again, for a bounded time
// (EAGAIN then).
int ReadSettledWith(int fd, const std::string& path, struct stat& st, const std::function<int(int fd, off_t content)>& read) {
  UniqueFd dir(-1);
  std::string name;
  if (JournalPlace(path, dir, name) != 0) dir = UniqueFd(-1);
  name = JournalNameOf(name);
  int err = EAGAIN;
  PollUntil(std::chrono::steady_clock::now() + kSettleWait, std::chrono::milliseconds(20), [&] {
    const struct stat before = st;
    err = read(fd, 0);
    Journal journal;
    const int found = dir.ok() ? FindJournal(dir.get(), name, before, journal) : ENOENT;
    struct stat after {};
    StatMayBeWrittenInPlace(fd, after);
    st = after;
    if (found == 0 && StateOf(fd, after.st_size, journal) == JournalState::Torn) {
      err = read(journal.Fd.get(), journal.NewAt());
      return err != EAGAIN;
    }
    if (SameState(before, after) && found != EACCES) return true;
    err = EAGAIN;
    return false;
  });
  return err;
}

}  // namespace

int ReadCompleteFile(int fd, const std::string& path, std::string& bytes, struct stat* st) {
  struct stat now {};
  const bool inPlace = StatMayBeWrittenInPlace(fd, now);
  if (S_ISDIR(now.st_mode)) return EISDIR;
  int err = 0;
  if (!inPlace) {
    err = ReadWholeFile(fd, bytes, S_ISREG(now.st_mode) ? now.st_size : 0);
  } else {
    err = ReadSettledWith(fd, path, now, [&](int from, off_t content) {
      if (from == fd) return ReadWholeFile(fd, bytes, now.st_size);
      struct stat js {};
      if (::fstat(from, &js) != 0) return errno;
      bytes.resize(static_cast<size_t>(js.st_size - content));
      return ReadAllAt(from, bytes.data(), bytes.size(), content);
    });
  }
  if (err) return err;
  if (st) *st = now;
  return 0;
}

int ReadCompleteFile(const std::string& path, std::string& bytes, struct stat* st) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return errno;
  return ReadCompleteFile(fd.get(), path, bytes, st);
}

int ReadCompleteFileWith(const std::string& path, const std::function<int(int fd)>& read) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return errno;
  struct stat st {};
  if (!StatMayBeWrittenInPlace(fd.get(), st)) {
    if (S_ISDIR(st.st_mode)) return EISDIR;
    return read(fd.get());
  }
  return ReadSettledWith(fd.get(), path, st, [&](int from, off_t content) {
    if (from == fd.get()) {
      if (::lseek(from, 0, SEEK_SET) < 0) return errno;
      return read(from);
    }
    // A write cut short: its new content, copied by the kernel into a file of its own in memory.
    struct stat js {};
    if (::fstat(from, &js) != 0) return errno;
    UniqueFd copy(::memfd_create("complete-file", MFD_CLOEXEC));
    if (!copy.ok()) return errno;
    off_t at = content;
    for (off_t left = js.st_size - content; left > 0;) {
      const ssize_t sent = ::sendfile(copy.get(), from, &at, static_cast<size_t>(std::min<off_t>(left, 1 << 30)));
      if (sent < 0 && errno == EINTR) continue;
      if (sent <= 0) return sent < 0 ? errno : EIO;
      left -= sent;
    }
    if (::lseek(copy.get(), 0, SEEK_SET) < 0) return errno;
    return read(copy.get());
  });
}

int CreateTemporaryFileAt(int dir, std::string_view target, mode_t mode, std::string& temp) {
  const size_t slash = target.rfind('/');
  const std::string_view folder = slash == std::string_view::npos ? std::string_view() : target.substr(0, slash + 1);
  const std::string_view stem = TempStem(slash == std::string_view::npos ? target : target.substr(slash + 1));
  std::random_device rd;
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    temp.assign(folder);
    temp += '.';
    temp += stem;
    temp += kTempMark;
    // Six characters from each 32-bit draw (36^6 < 2^32).
    for (size_t i = 0; i < kTempRandomChars; i += 6) {
      constexpr uint32_t base = kTempAlphabet.size();
      for (uint32_t draw = rd(), k = 0; k < 6; ++k, draw /= base) temp += kTempAlphabet[draw % base];
    }
    const int fd = ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

bool IsTemporaryNameOf(std::string_view name, std::string_view target) {
  const std::string_view stem = TempStem(target);
  if (name.size() != 1 + stem.size() + kTempMark.size() + kTempRandomChars || name[0] != '.') return false;
  name.remove_prefix(1);
  if (!name.starts_with(stem)) return false;
  name.remove_prefix(stem.size());
  if (!name.starts_with(kTempMark)) return false;
  name.remove_prefix(kTempMark.size());
  return name.find_first_not_of(kTempAlphabet) == std::string_view::npos;
}

int ReplaceFileContent(const std::string& path, std::string_view bytes, mode_t mode, bool exactMode,
                       struct stat* written) {
  int dir = -1;
  std::string folder, name;
  struct stat old {};
  bool existing = false;
  if (int err = ResolveLinks(path, mode, dir, folder, name, old, existing)) return err;
  const UniqueFd holder(dir);
  existing = existing && S_ISREG(old.st_mode);
  if (existing && old.st_nlink > 1) return WriteInPlace(dir, name, &old, bytes, -1, 0, true, written);

  std::string tmp;
  // An existing file's mode is set once its owner is; until then only this process can open it.
  const int fd = CreateTemporaryFileAt(dir, name, existing ? 0600 : mode, tmp);
  // A read-only folder with the file mounted read-write over its name (a container's /etc/hosts):
  // no file can be made beside it, so its content is written in place.
  if (fd < 0 && errno == EROFS && existing) return WriteInPlace(dir, name, &old, bytes, -1, 0, true, written);
  if (fd < 0) return errno;
  int err = WriteAllAt(fd, bytes);
  if (!err && existing) err = TakeOverIdentity(fd, EntryPath(dir, folder, name), old);
  if (!err && !existing && exactMode && ::fchmod(fd, mode) != 0) err = errno;
  if (!err && ::fsync(fd) != 0) err = errno;
  if (!err && written && ::fstat(fd, written) != 0) err = errno;
  if (::close(fd) != 0 && !err) err = errno;
  // A file mounted over its name (a bind mount) cannot be replaced by a rename: its content is
  // written in place then, as for a file with several links.
  if (!err) err = RenameOrWriteInPlace(dir, tmp, dir, name, true, written);
  if (err) ::unlinkat(dir, tmp.c_str(), 0);
  return err;
}

int RenameOrWriteInPlace(int tempDir, const std::string& tempName, int targetDir, const std::string& targetName,
                         bool durable, struct stat* written) {
  if (::renameat(tempDir, tempName.c_str(), targetDir, targetName.c_str()) == 0) return 0;
  const int err = errno;
  if (err != EBUSY && err != EXDEV) return err;
  struct stat target {};
  if (::fstatat(targetDir, targetName.c_str(), &target, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(target.st_mode))
    return err;
  UniqueFd from(::openat(tempDir, tempName.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat temp {};
  if (!from.ok() || ::fstat(from.get(), &temp) != 0) return errno;
  if (int failed = WriteInPlace(targetDir, targetName, &target, {}, from.get(), temp.st_size, durable, written))
    return failed;
  if (::unlinkat(tempDir, tempName.c_str(), 0) != 0) return errno;
  return 0;
}

int OpenRegularFileForWriting(const std::string& path, int flags, bool create) {
  flags |= O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Held first by a path descriptor, which opens nothing (a link followed by the kernel).
    const UniqueFd held(::open(path.c_str(), O_PATH | O_CLOEXEC));
    struct stat st {};
    if (held.ok() && ::fstat(held.get(), &st) == 0) {
      if (!S_ISREG(st.st_mode)) {
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return -1;
      }
      const int file = ::open(("/proc/self/fd/" + std::to_string(held.get())).c_str(), flags);
      if (file >= 0 || errno != ENOENT) return file;
      // No /proc here: the name is opened again and checked to be the file held.
      UniqueFd again(::open(path.c_str(), flags));
      struct stat opened {};
      if (again.ok() && (::fstat(again.get(), &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino)) {
        errno = ESTALE;
        return -1;
      }
      return again.ok() ? ::fcntl(again.get(), F_DUPFD_CLOEXEC, 0) : -1;
    }
    if (!held.ok() && errno != ENOENT) return -1;
    if (!create) {
      errno = ENOENT;
      return -1;
    }
    // Nothing there: a new file, made exclusively.
    const int made = ::open(path.c_str(), flags | O_CREAT | O_EXCL, 0666);
    if (made >= 0 || errno != EEXIST) return made;
    // A link to nothing (or a file made meanwhile, looked at again once): the kernel makes the
    // file where the link leads; anything else found there is left at once, nothing written.
    if (attempt == 0) continue;
    UniqueFd through(::open(path.c_str(), flags | O_CREAT, 0666));
    struct stat now {};
    if (through.ok() && (::fstat(through.get(), &now) != 0 || !S_ISREG(now.st_mode))) {
      errno = EINVAL;
      return -1;
    }
    return through.ok() ? ::fcntl(through.get(), F_DUPFD_CLOEXEC, 0) : -1;
  }
  return -1;
}

namespace {

// A private name in a folder for an entry taken away from its own name while it is checked.
std::string PrivateName() {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  char name[40];
  std::snprintf(name, sizeof name, ".~qz-%016llx", static_cast<unsigned long long>(random()));
  return name;
}

}  // namespace

void PutBackEntry(int folder, const std::string& hidden, const std::string& name, bool isFolder) {
  // Only by an act that cannot replace where the file system has one: a no-replace rename, or a
  // new link and the private name removed. Where another entry took the name meanwhile, both are
  // kept, this one under its private name.
  if (::renameat2(folder, hidden.c_str(), folder, name.c_str(), RENAME_NOREPLACE) == 0) return;
  if (errno != EINVAL && errno != ENOSYS) return;
  if (isFolder) {
    // A folder cannot be linked: renamed back, which replaces at most an empty folder.
    ::renameat(folder, hidden.c_str(), folder, name.c_str());
    return;
  }
  if (::linkat(folder, hidden.c_str(), folder, name.c_str(), 0) == 0) {
    ::unlinkat(folder, hidden.c_str(), 0);
    return;
  }
  if (errno == EEXIST) return;
  // A file system that can do neither (a share whose server makes no links, a share of another
  // account for a file that account does not own, FAT through FUSE): a plain rename back while
  // the name holds nothing, so that the file is never left under its private name where nobody
  // finds it. A save that lands under the name between that look and the rename is replaced: the
  // one window such a file system leaves open.
  struct stat there {};
  if (::fstatat(folder, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
    ::renameat(folder, hidden.c_str(), folder, name.c_str());
}

int RemoveEntryIfStill(int folder, const std::string& name, const TakenEntryCheck& still) {
  if (name.empty()) return ENOENT;
  // The name is taken away first: from then on nobody else can put a file under the name taken,
  // so what is looked at below is what will be removed.
  std::string hidden;
  int rc = -1;
  for (int attempt = 0; attempt < 8 && rc != 0; ++attempt) {
    hidden = PrivateName();
    rc = ::renameat2(folder, name.c_str(), folder, hidden.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
      // No such rename on this file system: the private name is random, so a plain one will do.
      rc = ::renameat(folder, name.c_str(), folder, hidden.c_str());
    }
    if (rc != 0 && errno != EEXIST) return errno;
  }
  if (rc != 0) return EEXIST;
  struct stat own {};
  const bool looked = ::fstatat(folder, hidden.c_str(), &own, AT_SYMLINK_NOFOLLOW) == 0;
  if (looked && !S_ISDIR(own.st_mode) && still(hidden, own) && ::unlinkat(folder, hidden.c_str(), 0) == 0) return 0;
  const int err = looked ? ESTALE : errno;
  // Not the entry checked (or it cannot be removed): it goes back under its name.
  PutBackEntry(folder, hidden, name, looked && S_ISDIR(own.st_mode));
  return err;
}

}  // namespace platform
