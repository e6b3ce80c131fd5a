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

std::string WithoutWriteAccess(std::string_view acl);

// Copies the extended attributes of `from` onto the open file `fd`. An access ACL that cannot be
// copied is an error (leaving it out could open the file to users the ACL shuts out, or shut out
// users it lets in); any other attribute this process may not set (security.*, trusted.* without
// the privilege) is left out. `readOnly`: the access ACL is copied with no write access for
// anyone (the users it lets read `from` read `fd`, none writes it).
int CopyAttributes(const AttributeSource& from, int fd, bool readOnly = false) {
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
    if (isAcl && readOnly) {
      value = WithoutWriteAccess(std::string_view(value.data(), static_cast<size_t>(size)));
      size = static_cast<ssize_t>(value.size());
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

// ---- Where a file has its name --------------------------------------------------------------

// A name beside a file keeps room for this many bytes more within NAME_MAX (the names beside long
// file names are cut as they always were, so that those already on disk are found).
constexpr size_t kSideNameRoom = 1 + kTempRandomChars;

// The folder (open as a path descriptor) and name where the file open as `fd`, opened by `path`,
// has its name: the name `path` gives when that is the file itself, else (a symbolic link on the
// way) where /proc names the file opened, or else the end of the chain of links. The name found
// must lead to the very file (it may have been renamed since). Nothing is made: 0 or an errno.
int NamePlace(int fd, const std::string& path, UniqueFd& dir, std::string& name) {
  struct stat file {};
  if (::fstat(fd, &file) != 0) return errno;
  std::string folder;
  SplitPath(path, folder, name);
  UniqueFd parent(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  if (parent.ok() && ::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(st, file)) {
    dir = std::move(parent);
    return 0;
  }
  for (int way = 0; way < 2; ++way) {
    std::string end;
    if (!(way == 0 ? OpenedPath(fd, end) : LinkChainEnd(path, end))) continue;
    SplitPath(end, folder, name);
    UniqueFd holder(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (holder.ok() && ::fstatat(holder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(st, file)) {
      dir = std::move(holder);
      return 0;
    }
  }
  return ESTALE;
}
// ---- Names kept beside a file ---------------------------------------------------------------

uint64_t Fnv1a64(std::string_view bytes) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
  return h;
}

// Why the last write in place of this thread was refused (ENOLCK and the like): the file, what
// stands in the way and what to do.
thread_local std::string lastRefusal;

int Refuse(int err, std::string text) {
  lastRefusal = std::move(text);
  return err;
}

// A path naming the entry `name` of the open folder `dir`, for messages.
std::string ShownPath(int dir, const std::string& name) {
  std::string folder;
  if (!OpenedPath(dir, folder)) return name;
  return (folder == "/" ? folder : folder + "/") + name;
}

// ---- Who may write a file -------------------------------------------------------------------

// One entry of an access ACL, as the kernel keeps it in system.posix_acl_access.
struct AclEntry {
  uint16_t Tag = 0, Perm = 0;
  uint32_t Id = 0;
};
enum : uint16_t { kAclUserObj = 1, kAclUser = 2, kAclGroupObj = 4, kAclGroup = 8, kAclMask = 0x10, kAclOther = 0x20 };
constexpr uint32_t kAclVersion = 2;
constexpr const char* kAclName = "system.posix_acl_access";

std::vector<AclEntry> DecodeAcl(std::string_view raw) {
  std::vector<AclEntry> out;
  auto u16 = [&](size_t at) { return static_cast<uint16_t>(static_cast<unsigned char>(raw[at]) | static_cast<unsigned char>(raw[at + 1]) << 8); };
  auto u32 = [&](size_t at) { return static_cast<uint32_t>(u16(at) | static_cast<uint32_t>(u16(at + 2)) << 16); };
  if (raw.size() < 4 || (raw.size() - 4) % 8 != 0 || u32(0) != kAclVersion) return out;
  for (size_t at = 4; at < raw.size(); at += 8) out.push_back({u16(at), u16(at + 2), u32(at + 4)});
  return out;
}

std::string EncodeAcl(const std::vector<AclEntry>& entries) {
  std::string raw;
  auto put = [&](uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) raw.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  put(kAclVersion, 4);
  for (const AclEntry& e : entries) {
    put(e.Tag, 2);
    put(e.Perm, 2);
    put(e.Id, 4);
  }
  return raw;
}

// An access ACL (as the kernel keeps it) with the write permission taken from every entry.
std::string WithoutWriteAccess(std::string_view acl) {
  std::vector<AclEntry> entries = DecodeAcl(acl);
  if (entries.empty()) return std::string(acl);  // none the kernel would take either
  for (AclEntry& e : entries) e.Perm &= static_cast<uint16_t>(~2u);
  return EncodeAcl(entries);
}

// The access ACL of the file `path` (links followed), or of the open file `fd`; empty without one.
std::vector<AclEntry> AclOf(int fd, const std::string& path) {
  char raw[1024];
  const ssize_t n = fd >= 0 ? ::fgetxattr(fd, kAclName, raw, sizeof raw) : ::getxattr(path.c_str(), kAclName, raw, sizeof raw);
  return n > 0 ? DecodeAcl(std::string_view(raw, static_cast<size_t>(n))) : std::vector<AclEntry>{};
}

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

// A file and who may write it: its status and its access ACL.
struct FileWriters {
  struct stat St {};
  std::vector<AclEntry> Acl;
  bool Known = false;  // false: no file yet (only this user writes what it will make)
  // false: the file's ACL could not be read (no /proc, and the file under its name could not be
  // opened or was no longer the one held). Who may write it is then known only in part, and a
  // lock beside it is left as it is: fitted to that part, it would shut out the ACL's writers.
  bool AclKnown = true;
  // Whether this process may write the file, as the kernel decides (its mode, ACL and this
  // process's groups): a process the file's owner took off its writers still runs as a writer, and
  // must never put a lock of its own in place of another.
  bool SelfWrites = true;

  uint16_t Mask() const {
    for (const AclEntry& e : Acl)
      if (e.Tag == kAclMask) return e.Perm;
    return 7;
  }
  // Whether the user `uid` may write the file: its owner, root, this process's user, anyone where
  // others may write it, a user its ACL lets write, a member of a group that may write it.
  bool MayWrite(uid_t uid) const {
    if (uid == 0 || uid == ::geteuid() || (Known && uid == St.st_uid)) return true;
    if (!Known) return false;
    if (St.st_mode & S_IWOTH) return true;
    if (Acl.empty()) return (St.st_mode & S_IWGRP) && UserInGroup(uid, St.st_gid);
    const uint16_t mask = Mask();
    for (const AclEntry& e : Acl)
      if (e.Tag == kAclUser && e.Id == uid) return (e.Perm & mask & 2) != 0;
    for (const AclEntry& e : Acl) {
      if (!(e.Perm & mask & 2)) continue;
      if (e.Tag == kAclGroupObj && UserInGroup(uid, St.st_gid)) return true;
      if (e.Tag == kAclGroup && UserInGroup(uid, e.Id)) return true;
    }
    return false;
  }
};

FileWriters WritersOf(int fd, const std::string& path) {
  FileWriters w;
  w.Known = (fd >= 0 ? ::fstat(fd, &w.St) : ::stat(path.c_str(), &w.St)) == 0 && S_ISREG(w.St.st_mode);
  if (w.Known) w.Acl = AclOf(fd, path);
  if (w.Known && fd < 0) w.SelfWrites = ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0;
  return w;
}

// The same for the file held by the path descriptor `held` (which cannot read attributes itself),
// whose entry is `name` in the open folder `dir`: its status from the descriptor, its ACL through
// its /proc entry, or where there is no /proc through the entry opened for reading (links not
// followed) once that proves to be the file held. Without them the ACL would be missing, and the
// lock would shut out the users the ACL lets write: where the entry cannot be opened (a writer
// that may not read the file) or is another file by then (replaced meanwhile), AclKnown says so.
FileWriters WritersOfHeld(int held, int dir, const std::string& name) {
  FileWriters w;
  w.Known = ::fstat(held, &w.St) == 0 && S_ISREG(w.St.st_mode);
  if (!w.Known) return w;
  char raw[1024];
  const std::string self = "/proc/self/fd/" + std::to_string(held);
  ssize_t n = ::getxattr(self.c_str(), kAclName, raw, sizeof raw);
  const bool noProc = n < 0 && (errno == ENOENT || errno == ENOTDIR);
  // The file held, through its /proc entry; without /proc its entry, once it is still that file.
  struct stat entry {};
  w.SelfWrites = noProc ? ::fstatat(dir, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(entry, w.St) &&
                              ::faccessat(dir, name.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) == 0
                        : ::faccessat(AT_FDCWD, self.c_str(), W_OK, AT_EACCESS) == 0;
  if (noProc) {
    const UniqueFd readable(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    w.AclKnown = false;
    if (readable.ok() && ::fstat(readable.get(), &st) == 0 && SameFile(st, w.St)) {
      n = ::fgetxattr(readable.get(), kAclName, raw, sizeof raw);
      w.AclKnown = n >= 0 || errno == ENODATA || errno == EOPNOTSUPP;
    }
  }
  if (n > 0) w.Acl = DecodeAcl(std::string_view(raw, static_cast<size_t>(n)));
  return w;
}

// Whether the entry open as `fd` (`entry`: its status) beside the file `file` belongs to a user who
// may write the file and lets no one else write it (its mode and ACL, as a writer gives our names
// beside a file). Our lock file and journal get more names only from a copy of their folder by
// hard links (cp -al), which leaves them the same files: such a one is still ours. A file someone
// else may write, linked under our name, is not.
bool OnlyWritersMayWrite(int fd, const struct stat& entry, const FileWriters& file) {
  if (!S_ISREG(entry.st_mode) || !file.Known || !file.MayWrite(entry.st_uid)) return false;
  const uint16_t mask = file.Mask();
  bool groupWrites = file.Acl.empty() && (file.St.st_mode & S_IWGRP);
  for (const AclEntry& e : file.Acl)
    if (e.Tag == kAclGroupObj && (e.Perm & mask & 2)) groupWrites = true;
  const bool otherWrites = file.St.st_mode & S_IWOTH;
  const bool sameGroup = entry.st_gid == file.St.st_gid && groupWrites;
  const std::vector<AclEntry> acl = AclOf(fd, "");
  if (acl.empty()) return (!(entry.st_mode & S_IWGRP) || sameGroup) && (!(entry.st_mode & S_IWOTH) || otherWrites);
  uint16_t entryMask = 7;
  for (const AclEntry& e : acl)
    if (e.Tag == kAclMask) entryMask = e.Perm;
  for (const AclEntry& e : acl) {
    const bool writes = e.Tag == kAclOther ? (e.Perm & 2) != 0 : (e.Tag != kAclUserObj && (e.Perm & entryMask & 2));
    if (!writes || e.Tag == kAclMask) continue;
    if (e.Tag == kAclUser && !file.MayWrite(e.Id)) return false;
    if (e.Tag == kAclGroupObj && !sameGroup) return false;
    if (e.Tag == kAclOther && !otherWrites) return false;
    // A named group: one the file's ACL lets write, or the file's own group where it may write
    // (a lock made by a user outside that group names it so).
    if (e.Tag == kAclGroup && !(groupWrites && e.Id == file.St.st_gid) &&
        std::none_of(file.Acl.begin(), file.Acl.end(), [&](const AclEntry& f) { return f.Tag == kAclGroup && f.Id == e.Id && (f.Perm & mask & 2); }))
      return false;
  }
  return true;
}

// The refusal of a user who may write the file `name` in `dir` (shown as `shown`) but not read it
// (EACCES; `how`: how it was to be written, `why`: what that stops), or a plain EACCES for one who
// may not write it.
int RefuseWriterThatMayNotRead(int dir, const std::string& name, const std::string& shown, const std::string& how,
                               const std::string& why) {
  if (::faccessat(dir, name.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0) return EACCES;
  return Refuse(EACCES, "cannot write \"" + shown + "\" " + how + ": this user may write it but not read it, so " + why +
                            ". Let its writers read it too");
}

// Where who may write the file `name` in `dir` (`checked`: its status; `shown` in messages) could
// not be read (no /proc, and this user may not read the file, or it was replaced meanwhile), a lock
// made or fitted now would be given to part of its writers and shut the rest out: 0 where the file opens for
// reading now and is still the one checked; else EACCES (with the refusal where this user may
// write it but not read it), EAGAIN where it was replaced, or the errno of the open.
int RefuseUnknownWriters(int dir, const std::string& name, const struct stat& checked, const std::string& shown,
                         const std::string& how, const std::string& why) {
  const UniqueFd readable(::openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY));
  struct stat now {};
  if (!readable.ok()) return errno == EACCES ? RefuseWriterThatMayNotRead(dir, name, shown, how, why) : errno;
  if (::fstat(readable.get(), &now) != 0) return errno;
  return SameFile(now, checked) ? 0 : EAGAIN;
}

// ---- The writers' lock ----------------------------------------------------------------------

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

// Gives the lock file `fd` (`lock`: its status) to exactly the users who may write the file:
// read and write for them (its owner, group and others as the file's mode lets them write, and the
// users and groups its ACL lets write; the file's owner where someone else made the lock), nothing
// for anyone else. Only the lock's owner or root can; a lock that fits already is left as it is.
void FitLockAccess(int fd, struct stat lock, const FileWriters& file) {
  const uid_t me = ::geteuid();
  if (lock.st_uid != me && me != 0) return;
  if (file.Known && (lock.st_uid != file.St.st_uid || lock.st_gid != file.St.st_gid)) {
    if (me == 0 && ::fchown(fd, file.St.st_uid, file.St.st_gid) == 0) {
      lock.st_uid = file.St.st_uid;
      lock.st_gid = file.St.st_gid;
    } else if (lock.st_gid != file.St.st_gid && ::fchown(fd, static_cast<uid_t>(-1), file.St.st_gid) == 0) {
      lock.st_gid = file.St.st_gid;
    }
  }
  const uint16_t mask = file.Mask();
  bool groupWrites = false;
  std::vector<AclEntry> named;
  if (file.Known) {
    groupWrites = file.Acl.empty() ? (file.St.st_mode & S_IWGRP) != 0 : false;
    for (const AclEntry& e : file.Acl) {
      if (!(e.Perm & mask & 2)) continue;
      if (e.Tag == kAclGroupObj) groupWrites = true;
      if ((e.Tag == kAclUser && e.Id != lock.st_uid) || e.Tag == kAclGroup) named.push_back({e.Tag, 6, e.Id});
    }
    if (lock.st_uid != file.St.st_uid) named.push_back({kAclUser, 6, file.St.st_uid});
    if (groupWrites && lock.st_gid != file.St.st_gid) named.push_back({kAclGroup, 6, file.St.st_gid});
  }
  const bool otherWrites = file.Known && (file.St.st_mode & S_IWOTH);
  const bool groupObj = groupWrites && lock.st_gid == file.St.st_gid;
  std::sort(named.begin(), named.end(), [](const AclEntry& a, const AclEntry& b) {
    return a.Tag != b.Tag ? a.Tag < b.Tag : a.Id < b.Id;
  });
  named.erase(std::unique(named.begin(), named.end(), [](const AclEntry& a, const AclEntry& b) { return a.Tag == b.Tag && a.Id == b.Id; }),
              named.end());
  std::string wanted;
  mode_t mode = 0600 | (groupObj ? 060 : 0) | (otherWrites ? 006 : 0);
  if (!named.empty()) {
    std::vector<AclEntry> acl{{kAclUserObj, 6, 0}};
    for (const AclEntry& e : named)
      if (e.Tag == kAclUser) acl.push_back(e);
    acl.push_back({kAclGroupObj, static_cast<uint16_t>(groupObj ? 6 : 0), 0});
    for (const AclEntry& e : named)
      if (e.Tag == kAclGroup) acl.push_back(e);
    acl.push_back({kAclMask, 6, 0});
    acl.push_back({kAclOther, static_cast<uint16_t>(otherWrites ? 6 : 0), 0});
    wanted = EncodeAcl(acl);
    mode = (mode & ~mode_t(070)) | 060;  // the group bits show the mask
  }
  char raw[1024];
  const ssize_t n = ::fgetxattr(fd, kAclName, raw, sizeof raw);
  const std::string present = n > 0 ? std::string(raw, static_cast<size_t>(n)) : std::string();
  if ((lock.st_mode & 07777) == mode && present == wanted) return;
  // The narrower mode first: the lock is never open to more users than it should be.
  ::fchmod(fd, wanted.empty() ? mode : (mode & ~mode_t(077)));
  if (wanted.empty()) {
    if (!present.empty()) ::fremovexattr(fd, kAclName);
  } else if (::fsetxattr(fd, kAclName, wanted.data(), wanted.size(), 0) != 0) {
    ::fchmod(fd, (mode & ~mode_t(070)) | (groupObj ? 060 : 0));  // no ACLs here: the mode alone
  }
}

// The one temporary name under which the lock `name` is replaced (ReplaceLock).
std::string SwapNameOf(const std::string& name) { return name + ".~swap"; }

// Whether the entry `left` under the swap name was left there by a replacer of the lock of the
// file `file`: an empty regular file of one name, of a user who may write the file.
bool LeftByAReplacer(const struct stat& left, const FileWriters& file) {
  return S_ISREG(left.st_mode) && left.st_nlink == 1 && left.st_size == 0 && file.MayWrite(left.st_uid);
}

// Removes what a replacer killed midway left under the swap name of the lock `name`, which this
// writer holds (so no replacer runs now); anything else there is left as it is.
void RemoveLeftSwap(int dir, const std::string& name, const FileWriters& file) {
  const std::string swap = SwapNameOf(name);
  struct stat left {};
  if (::fstatat(dir, swap.c_str(), &left, AT_SYMLINK_NOFOLLOW) == 0 && LeftByAReplacer(left, file)) ::unlinkat(dir, swap.c_str(), 0);
}

// Makes a lock file under a temporary name beside `name` (`temp` where given, else one of its
// own): locked, and given to the file's writers. 0 with `fd`, `temp` and `made` (its status), else
// an errno (nothing is left then).
int MakeFittedLock(int dir, const std::string& name, const FileWriters& file, std::string& temp, UniqueFd& fd,
                   struct stat& made) {
  UniqueFd created(-1);
  if (!temp.empty()) {
    // The one name given: where a writer killed before it removed it left a lock file there (a
    // regular file of one name, of a user who may write the file), that goes first; anything else
    // under it is left as it is, and a name of its own taken instead.
    created = UniqueFd(::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    struct stat left {};
    if (!created.ok() && errno == EEXIST && ::fstatat(dir, temp.c_str(), &left, AT_SYMLINK_NOFOLLOW) == 0 &&
        LeftByAReplacer(left, file) && ::unlinkat(dir, temp.c_str(), 0) == 0)
      created = UniqueFd(::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  }
  if (!created.ok()) created = UniqueFd(CreateTemporaryFileAt(dir, name, 0600, temp));
  if (!created.ok()) return errno;
  if (::fchmod(created.get(), 0600) != 0 || ::flock(created.get(), LOCK_EX | LOCK_NB) != 0 ||
      ::fstat(created.get(), &made) != 0) {
    const int err = errno;
    ::unlinkat(dir, temp.c_str(), 0);
    return err;
  }
  FitLockAccess(created.get(), made, file);
  fd = std::move(created);
  return 0;
}

// Removes the temporary name `temp` where it still holds the lock file made (`made`).
void RemoveMadeLock(int dir, const std::string& temp, const struct stat& made) {
  struct stat there {};
  if (::fstatat(dir, temp.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(there, made))
    ::unlinkat(dir, temp.c_str(), 0);
}

// Makes the lock file `name` already locked: made under a temporary name, locked, given to the
// file's writers, and only then given `name` where nothing has it, so that no other writer can
// take it first. 0 with `fd`, EEXIST where something has the name, else an errno.
int CreateLocked(int dir, const std::string& name, const FileWriters& file, UniqueFd& fd) {
  std::string temp;
  UniqueFd made(-1);
  struct stat st {};
  if (int err = MakeFittedLock(dir, name, file, temp, made, st)) return err;
  int err = 0;
  if (::renameat2(dir, temp.c_str(), dir, name.c_str(), RENAME_NOREPLACE) == 0) {
    fd = std::move(made);
    return 0;
  }
  err = errno;
  if (err == EINVAL || err == ENOSYS) {
    // No such rename on this file system: a second link gives the name, as exclusively.
    err = ::linkat(dir, temp.c_str(), dir, name.c_str(), 0) == 0 ? 0 : errno;
  }
  ::unlinkat(dir, temp.c_str(), 0);
  if (!err) fd = std::move(made);
  return err;
}

// Puts a new lock file, locked and given to exactly the file's writers, in place of the lock
// `old` under `name`, which this writer holds (its flock taken, so its holder was never passed):
// the two names are exchanged, and what came away from the name is checked to be the lock held
// (where it is another file by then, the names are exchanged back: ESTALE). Where the file system
// cannot exchange names, the new lock is renamed over the name once that is seen to hold the lock
// held. 0 with `fd` and `made` (its status; the caller checks the name leads to it); ESTALE where
// the name no longer held the lock held; else the errno of the step that failed (nothing changed).
int ReplaceLock(int dir, const std::string& name, const struct stat& old, const FileWriters& file, UniqueFd& fd,
                struct stat& made) {
  // One temporary name for every replacement of this lock: only the holder of the lock under
  // `name` replaces it, so no two use it at once, and what a replacer killed midway left under it
  // (the new lock not yet in place, or the old one taken away) goes with the next replacement
  // instead of piling up beside the file.
  std::string temp = SwapNameOf(name);
  UniqueFd created(-1);
  if (int err = MakeFittedLock(dir, name, file, temp, created, made)) return err;
  int err = 0;
  struct stat was {};
  if (::renameat2(dir, temp.c_str(), dir, name.c_str(), RENAME_EXCHANGE) == 0) {
    if (::fstatat(dir, temp.c_str(), &was, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(was, old)) {
      ::unlinkat(dir, temp.c_str(), 0);
      fd = std::move(created);
      return 0;
    }
    ::renameat2(dir, temp.c_str(), dir, name.c_str(), RENAME_EXCHANGE);  // not the lock held: put back
    err = ESTALE;
  } else if (errno == EINVAL || errno == ENOSYS) {
    if (::fstatat(dir, name.c_str(), &was, AT_SYMLINK_NOFOLLOW) != 0 || !SameFile(was, old)) {
      err = ESTALE;
    } else if (::renameat(dir, temp.c_str(), dir, name.c_str()) == 0) {
      fd = std::move(created);
      return 0;
    } else {
      err = errno;
    }
  } else {
    err = errno;
  }
  RemoveMadeLock(dir, temp, made);
  return err;
}

// Takes the one writers' lock `name` in `dir` for the file `file` (shown as `shown`), see
// LockWriters.
int TakeWritersLock(int dir, const std::string& name, const FileWriters& file, const std::string& shown, int waitMs,
                    WritersLock& lock) {
  lock.Release();
  lastRefusal.clear();
  const std::string lockShown = ShownPath(dir, name);
  const std::string todo = "; its writers exclude each other through this lock file, so the file is not written";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(waitMs, 0));
  for (int round = 0;; ++round) {
    if (round > 0 && std::chrono::steady_clock::now() >= deadline) return EWOULDBLOCK;
    UniqueFd fd(::openat(dir, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd.ok()) {
      const int err = errno;
      if (err == ENOENT) {
        UniqueFd made(-1);
        const int failed = CreateLocked(dir, name, file, made);
        if (failed == EEXIST) continue;
        if (failed)
          return Refuse(ENOLCK, "cannot write \"" + shown + "\": its writers' lock \"" + lockShown +
                                    "\" cannot be made (" + std::strerror(failed) + ")" + todo +
                                    ". Let the users who may write it write its folder, or write it where they can");
        lock.Add(made.get());
        return 0;
      }
      struct stat there {};
      const bool seen = ::fstatat(dir, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0;
      if (seen && !S_ISREG(there.st_mode))
        return Refuse(ENOLCK, "cannot write \"" + shown + "\": its writers' lock name \"" + lockShown +
                                  "\" holds something that is no lock file (a link, a folder, a FIFO or a device)" + todo +
                                  ". Remove it");
      if (seen && !file.MayWrite(there.st_uid))
        return Refuse(ENOLCK, "cannot write \"" + shown + "\": its writers' lock \"" + lockShown + "\" belongs to user " +
                                  std::to_string(there.st_uid) + ", who may not write the file" + todo +
                                  ". Remove the lock file (a user who may not write the file put it there)");
      if (!seen || err != EACCES)
        return Refuse(ENOLCK, "cannot write \"" + shown + "\": its writers' lock \"" + lockShown + "\" cannot be opened (" +
                                  std::strerror(err) + ")" + todo +
                                  ". Let the file's writers open it, or remove it while no writer runs");
      // A lock with other names (a copy of its folder by hard links shares it) is left as it is by
      // every writer: only its removal lets the file's writers in.
      if (there.st_nlink > 1)
        return Refuse(ENOLCK, "cannot write \"" + shown + "\": its writers' lock \"" + lockShown + "\" cannot be opened (" +
                                  std::strerror(err) + ")" + todo + ". It was made by user " + std::to_string(there.st_uid) +
                                  " for fewer users than may write the file now, and has other names (a copy of its "
                                  "folder by hard links), so no write changes who may open it: remove it while no "
                                  "writer runs");
      // Only the lock's maker (or root) can open it to more users: the message names that user.
      return Refuse(ENOLCK, "cannot write \"" + shown + "\": its writers' lock \"" + lockShown + "\" cannot be opened (" +
                                std::strerror(err) + ")" + todo + ". It was made by user " + std::to_string(there.st_uid) +
                                " for fewer users than may write the file now: let that user (or root) write the file "
                                "once, which opens it to every writer, or remove it while no writer runs");
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return errno;
    if (!S_ISREG(st.st_mode) || (st.st_nlink != 1 && !OnlyWritersMayWrite(fd.get(), st, file)))
      return Refuse(ENOLCK, "cannot write \"" + shown + "\": its writers' lock name \"" + lockShown +
                                "\" holds something that is no lock file (no regular file, or one with other names)" + todo +
                                ". Remove it");
    if (!file.MayWrite(st.st_uid))
      return Refuse(ENOLCK, "cannot write \"" + shown + "\": its writers' lock \"" + lockShown + "\" belongs to user " +
                                std::to_string(st.st_uid) + ", who may not write the file" + todo +
                                ". Remove the lock file (a user who may not write the file put it there)");
    // Narrowed (or widened) to the file's writers before any wait: no one else opens it from now.
    // One with other names (a copy's) is left as it is: those names are not this file's.
    // So is one beside a file whose ACL could not be read: fitted to part of its writers, it
    // would shut out the rest.
    const bool fits = st.st_nlink == 1 && file.Known && file.AclKnown;
    const bool ownLock = st.st_uid == ::geteuid() || ::geteuid() == 0;
    if (fits && ownLock) FitLockAccess(fd.get(), st, file);
    // Another writer's lock that lets in users the file no longer lets write (its owner narrowed
    // the file's ACL, mode or group since): only its maker or root may change it, so this writer
    // replaces it by one fitted to the file once it holds it. Those let in wrongly could hold it
    // and stop the file's writers; after this, no one the file does not let write can open it.
    // A process the file does not let write leaves it as it is (its write goes no further anyway).
    const bool replace = fits && !ownLock && file.SelfWrites && !OnlyWritersMayWrite(fd.get(), st, file);
    if (int err = FlockUntil(fd.get(), deadline)) return err;
    // Held: still the file under the name (a writer that waited on a lock file removed meanwhile
    // would otherwise run beside one that holds the new one).
    struct stat named {};
    if (::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !SameFile(named, st)) continue;
    if (replace) {
      UniqueFd fitted(-1);
      struct stat made {};
      const int failed = ReplaceLock(dir, name, st, file, fitted, made);
      if (failed == ESTALE) continue;
      if (failed)
        return Refuse(ENOLCK, "cannot write \"" + shown + "\": its writers' lock \"" + lockShown + "\", made by user " +
                                  std::to_string(st.st_uid) + ", lets in users who may no longer write the file, and this "
                                  "user cannot replace it by one for the file's writers (" + std::strerror(failed) + ")" +
                                  todo + ". Let user " + std::to_string(st.st_uid) + " (or root) write the file once, "
                                  "which narrows it, or remove it while no writer runs");
      // The waiters on the old lock see the name lead elsewhere once they hold it, and open this one.
      if (::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !SameFile(named, made)) continue;
      lock.Add(fitted.get());
      return 0;
    }
    if (fits) RemoveLeftSwap(dir, name, file);
    lock.Add(fd.get());
    return 0;
  }
}

// ---- The journal ----------------------------------------------------------------------------

// The names kept beside a file written in place: the journal, the journal while it is made, and
// a second name of the file that a write keeps while its journal may be there.
std::string JournalNameOf(std::string_view name) { return WritersLockName(name, "new"); }
std::string PartNameOf(std::string_view name) { return WritersLockName(name, "part"); }
std::string HeldNameOf(std::string_view name) { return WritersLockName(name, "held"); }

// The journal: a header of fixed size, then the file's content before the write (the state the
// journal applies to), then its new content.
//   "qzj2 <name mark> <inode> <old length> <new length> <crc32 of both contents>\n",
//   numbers in lower-case hex of 16, 16, 16, 16 and 8 digits. The name mark tells the name of the
//   file the journal was made for (JournalNameMark): a journal renamed or linked beside another
//   name keeps the mark of its own, so it is never taken for that file's. Journals of earlier
//   writers hold the file's device number there instead, which no reader compares (it changes
//   when the file system is mounted again): the inode and both contents tell the file.
constexpr size_t kJournalHeader = 5 + 4 * 17 + 8 + 1;
constexpr size_t kPiece = size_t(1) << 20;

// The name mark: a hash of the file's name (without its folder) under a top byte no device number
// has (a device number's major takes 12 bits, its top bits are 0), so that a journal of an earlier
// writer, which notes the device there, is told from one that names its file.
constexpr uint64_t kNameMarkTop = 0xffull << 56;
// The name is taken with ASCII letters in lower case: on a folder that ignores case (SMB, a
// casefolded ext4 or tmpfs folder) "Config.ini" and "config.ini" are one file, whose writers and
// readers may name it either way.
uint64_t JournalNameMark(std::string_view name) {
  std::string folded(name);
  for (char& c : folded)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return kNameMarkTop | (Fnv1a64(folded) & ~(0xffull << 56));
}

std::string JournalHeader(std::string_view name, const struct stat& target, uint64_t oldLength, uint64_t newLength,
                          uint32_t crc) {
  char header[kJournalHeader + 1];
  std::snprintf(header, sizeof header, "qzj2 %016llx %016llx %016llx %016llx %08x\n",
                static_cast<unsigned long long>(JournalNameMark(name)), static_cast<unsigned long long>(target.st_ino),
                static_cast<unsigned long long>(oldLength), static_cast<unsigned long long>(newLength), crc);
  return std::string(header, kJournalHeader);
}

// A complete journal, open.
struct Journal {
  UniqueFd Fd{-1};
  std::string Name;
  uint64_t OldLength = 0, NewLength = 0;
  bool NameMarked = false;  // it names the file it was made for (an earlier writer's does not)
  off_t OldAt() const { return static_cast<off_t>(kJournalHeader); }
  off_t NewAt() const { return static_cast<off_t>(kJournalHeader + OldLength); }
};

// Whether the entry `entry` beside the file `target` (open as `targetFd`) belongs to a user who
// may write the file: its owner, root, this process's user, or one the file's mode or ACL lets
// write it.
bool OwnedByAWriter(const struct stat& entry, const struct stat& target, int targetFd) {
  if (entry.st_uid == target.st_uid || entry.st_uid == 0 || entry.st_uid == ::geteuid()) return true;
  FileWriters w;
  w.St = target;
  w.Known = true;
  w.Acl = AclOf(targetFd, "");
  return w.MayWrite(entry.st_uid);
}

// Whether a journal (or another name of ours beside the file) is to be believed for the file
// `target`: a regular file made by a user who may write the file. Anything else under the name
// was put there by someone who could not have written the file, and is never believed.
bool TrustedFor(const struct stat& entry, const struct stat& target, int targetFd) {
  return S_ISREG(entry.st_mode) && entry.st_nlink == 1 && OwnedByAWriter(entry, target, targetFd);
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

// What the journal `name` in `dir`, beside the file named `fileName` there, is for the file
// `target` (open as `targetFd`): 0 with `journal` when it is complete, trusted and made for that
// file (its inode: the device number changes with a mount) under that name; ENOENT when there is
// none; EPERM when someone else's file has the name (it is no journal of ours); EACCES when one is
// there that this process may not read; EXDEV when it is complete but was made for a file of
// another name (renamed or linked here from beside it); ESTALE when it is complete and made for
// that name but for another inode; EINPROGRESS when it is incomplete.
int OpenJournal(int dir, const std::string& name, const std::string& fileName, const struct stat& target, int targetFd,
                Journal& journal) {
  UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  struct stat st {};
  if (!fd.ok()) {
    if (errno == ENOENT) return ENOENT;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? ENOENT : EACCES;
    return TrustedFor(st, target, targetFd) ? EACCES : EPERM;
  }
  if (::fstat(fd.get(), &st) != 0) return EACCES;
  if (!TrustedFor(st, target, targetFd)) {
    // More names than one: believed only where they are a copy's (OnlyWritersMayWrite).
    FileWriters file;
    file.St = target;
    file.Known = true;
    file.Acl = AclOf(targetFd, "");
    if (st.st_nlink < 2 || !OnlyWritersMayWrite(fd.get(), st, file)) return EPERM;
  }
  char header[kJournalHeader + 1] = {};
  if (st.st_size < static_cast<off_t>(kJournalHeader) || ReadAllAt(fd.get(), header, kJournalHeader, 0) != 0)
    return EINPROGRESS;
  unsigned long long mark = 0, ino = 0, oldLength = 0, newLength = 0;
  unsigned crc = 0;
  if (std::memcmp(header, "qzj2 ", 5) != 0 || header[kJournalHeader - 1] != '\n' ||
      std::sscanf(header, "qzj2 %16llx %16llx %16llx %16llx %8x", &mark, &ino, &oldLength, &newLength, &crc) != 5 ||
      oldLength + newLength + kJournalHeader != static_cast<unsigned long long>(st.st_size))
    return EINPROGRESS;
  const bool nameMarked = (mark & kNameMarkTop) == kNameMarkTop;
  if (nameMarked && mark != JournalNameMark(fileName)) return EXDEV;
  if (ino != static_cast<unsigned long long>(target.st_ino)) return ESTALE;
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
  journal.Fd = std::move(fd);
  journal.Name = name;
  journal.OldLength = oldLength;
  journal.NewLength = newLength;
  journal.NameMarked = nameMarked;
  return 0;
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

// The status `st` of the file `name` in `dir` with the link count its users gave it: the second
// name a write in place keeps beside it while its journal may be there (".~held") is the write's
// own, not a name of the file's.
void DiscountHeldName(int dir, const std::string& name, struct stat& st) {
  struct stat held {};
  if (st.st_nlink > 1 && ::fstatat(dir, HeldNameOf(name).c_str(), &held, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(held, st))
    --st.st_nlink;
}

// Makes the file `fd` hold the new content of `journal` for good where that journal's write was cut
// short there (or went through and may not be on disk yet); leaves a file the write never touched,
// or one changed since by someone else, as it is.
int CompleteCutWrite(int fd, const Journal& journal) {
  struct stat now {};
  if (::fstat(fd, &now) != 0) return errno;
  const JournalState state = StateOf(fd, now.st_size, journal);
  if (state == JournalState::Torn || state == JournalState::Applied) return ApplyJournal(fd, journal, state);
  return 0;
}

// Whether a write's second name (".~held") of a user who may write the file `name` (`st`) is
// left beside it: one writer of the file must settle it.
bool HeldNameLeft(int dir, const std::string& name, const struct stat& st) {
  struct stat held {};
  if (::fstatat(dir, HeldNameOf(name).c_str(), &held, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(held.st_mode)) return false;
  if (OwnedByAWriter(held, st, -1)) return true;
  // A user the file's ACL lets write it: the ACL is read from the file under the name, held first
  // (and only where it is still the file looked at); where it cannot be read, the name is left.
  const UniqueFd file(::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!file.ok()) return false;
  const FileWriters writers = WritersOfHeld(file.get(), dir, name);
  return writers.Known && writers.AclKnown && SameFile(writers.St, st) && writers.MayWrite(held.st_uid);
}

// Settles what a writer killed earlier left beside the file `fd` (`st`) before a new write: a
// complete journal whose write was cut short is completed (the file takes its content, flushed to
// disk) before it goes, so the one complete copy is never lost; one whose file holds its content
// goes once that is on disk; one the file never took, or whose file was changed since by someone
// else, one for another file and an incomplete one are removed, as is a journal a killed writer
// was still making. A write's second name (".~held") that names another file than this one (the
// file under the name was replaced since, e.g. by another program's rename) goes too, once the
// journal made for that file, if any, completed it where this writer may write it (its other
// hard links then hold the whole content). What a user who may not write the file put under
// these names is never believed or removed: the write is refused then (ENOLCK), or, for the
// second name, goes on without it.
int SettleJournals(int dir, const std::string& name, int fd, const struct stat& st) {
  const std::string journalName = JournalNameOf(name), partName = PartNameOf(name), heldName = HeldNameOf(name);
  auto planted = [&](const std::string& what) {
    return Refuse(ENOLCK, "cannot write \"" + ShownPath(dir, name) + "\" in place: \"" + ShownPath(dir, what) +
                              "\" was put there by a user who may not write the file (or cannot be read here), and "
                              "the write needs that name for its journal. Remove it");
  };
  Journal journal;
  const int found = OpenJournal(dir, journalName, name, st, fd, journal);
  if (found == EPERM || found == EACCES) return planted(journalName);
  if (found == 0)
    if (int err = CompleteCutWrite(fd, journal)) return err;
  struct stat held {};
  const bool otherHeld = ::fstatat(dir, heldName.c_str(), &held, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(held.st_mode) &&
                         !SameFile(held, st) && OwnedByAWriter(held, st, fd);
  if (otherHeld && found == ESTALE) {
    // The journal was made for a file of this name but another inode: it may be the one of the
    // file the second name keeps (replaced under the name since its write was cut short), whose
    // write is completed there. It names the name it was made for, so one renamed or linked here
    // from beside another file (that file's writers' to settle, under their lock, and one whose
    // name there went with its write would undo a later write of theirs) never gets this far,
    // however many names it has (a copy of the folder by hard links gives it one more). An
    // earlier writer's journal names no file: only one of one name is believed then.
    UniqueFd other(::openat(dir, heldName.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat os {}, js {};
    Journal forOther;
    if (other.ok() && ::fstat(other.get(), &os) == 0 && SameFile(os, held) &&
        OpenJournal(dir, journalName, name, os, other.get(), forOther) == 0 &&
        (forOther.NameMarked || (::fstat(forOther.Fd.get(), &js) == 0 && js.st_nlink == 1)))
      if (int err = CompleteCutWrite(other.get(), forOther)) return err;
  }
  if (found != ENOENT && ::unlinkat(dir, journalName.c_str(), 0) != 0 && errno != ENOENT) return errno;
  if (otherHeld && ::unlinkat(dir, heldName.c_str(), 0) != 0 && errno != ENOENT) return errno;
  struct stat part {};
  if (::fstatat(dir, partName.c_str(), &part, AT_SYMLINK_NOFOLLOW) == 0) {
    // Only this name goes (one with more names was given them by a copy of the folder by hard
    // links, which keeps its own), so its link count decides nothing.
    if (!S_ISREG(part.st_mode) || !OwnedByAWriter(part, st, fd)) return planted(partName);
    if (::unlinkat(dir, partName.c_str(), 0) != 0 && errno != ENOENT) return errno;
  }
  return 0;
}

// Writes new content into the file `name` names itself (the file `expected` describes, when
// given), so that its inode, owner, group, mode and every hard link stay: `bytes`, or the first
// `size` bytes of the open file `from` where `from` >= 0. The space is reserved first where the
// file system can, so that a full disk is found before the old content is touched (and the
// reservation given back where the write fails). `lockHeld`: the caller holds the file's
// writers' lock. The protocol and what it keeps are described in FileIo.h.
int WriteInPlace(int dir, const std::string& path, const struct stat* expected, std::string_view bytes, int from,
                 off_t size, bool durable, struct stat* written, bool lockHeld) {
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
  // Never without the one writers' lock: where it cannot be had (a read-only folder, a folder
  // this user may not write, a name holding what is no lock of the file's writers), the write is
  // refused, never done beside another writer.
  // A user who may write the file but not read it: no journal could keep its old content.
  const std::string shown = ShownPath(dir, name), how = "in place", why = "no journal can keep its old content";
  auto mayNotRead = [&] { return RefuseWriterThatMayNotRead(dir, name, shown, how, why); };
  WritersLock lock;
  if (!lockHeld) {
    FileWriters file = WritersOfHeld(held.get(), dir, name);
    if (!file.Known) {
      file.St = st;
      file.Known = true;
    }
    // The write could not go on where who may write the file cannot be read: it ends before the lock.
    if (!file.AclKnown)
      if (int err = RefuseUnknownWriters(dir, name, checked, shown, how, why)) return err;
    if (int err = TakeWritersLock(dir, WritersLockName(name, "lock"), file, shown, kWriterLockWaitMs, lock))
      return err;
  }
  // Read and write: the journal keeps the content before the write (what it applies to).
  UniqueFd fd(::openat(dir, name.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY));
  if (!fd.ok() && errno == EACCES) return mayNotRead();
  if (!fd.ok()) return errno;
  if (::fstat(fd.get(), &st) != 0) return errno;
  if (!SameFile(st, checked)) return EAGAIN;
  if (from < 0) size = static_cast<off_t>(bytes.size());
  if (int err = SettleJournals(dir, name, fd.get(), st)) return err;
  if (::fstat(fd.get(), &st) != 0) return errno;
  // The space reserved beyond the file's end goes back where the write does not complete.
  struct Reservation {
    int fd;
    off_t keep;
    bool armed = false;
    ~Reservation() {
      if (armed) ::ftruncate(fd, keep);
    }
  } reservation{fd.get(), st.st_size};
  if (size > st.st_size) {
    if (::fallocate(fd.get(), FALLOC_FL_KEEP_SIZE, 0, size) != 0) {
      if (errno != EOPNOTSUPP && errno != ENOSYS) return errno;
    } else {
      reservation.armed = true;
    }
  }

  // While a journal may be there the file keeps a second name of ours beside it, so that it
  // stays one its readers check for a journal even once its other names are gone.
  const std::string heldName = HeldNameOf(name);
  bool ownHeld = ::linkat(dir, name.c_str(), dir, heldName.c_str(), 0) == 0;
  if (!ownHeld) {
    struct stat there {};
    ownHeld = ::fstatat(dir, heldName.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(there, st);
  }

  // The journal is made complete under a name of its own, readable by the file's readers (the
  // file's mode and ACL, its owner and group where this process may give them), flushed, and
  // only then given its name: whatever the umask, and wherever a kill stops its writer, a journal
  // under its name is complete and readable by the file's readers.
  const std::string journalName = JournalNameOf(name), partName = PartNameOf(name);
  // Made with no write access for anyone: its writer writes it through this descriptor only.
  UniqueFd journal(::openat(dir, partName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0400));
  if (!journal.ok()) return errno;
  struct PartRemover {
    int dir;
    const std::string& name;
    bool armed = true;
    ~PartRemover() {
      if (armed) ::unlinkat(dir, name.c_str(), 0);
    }
  } partRemover{dir, partName};
  if (::fchown(journal.get(), st.st_uid, st.st_gid) != 0) ::fchown(journal.get(), static_cast<uid_t>(-1), st.st_gid);
  // The file's ACL too: the users it lets read the file read the journal, and no one else. Nobody
  // writes it (its writer writes through the descriptor it has), not even for a moment: one who
  // opened it for writing before its write access went could rewrite it later, to name another
  // file and give it any content. So the ACL is copied without write access.
  if (int err = CopyAttributes(AttributesOf(fd.get()), journal.get(), true)) return err;
  if (::fchmod(journal.get(), st.st_mode & 0444) != 0) return errno;
  uint32_t crc = 0;
  if (int err = PutContent(journal.get(), static_cast<off_t>(kJournalHeader), {}, fd.get(), 0, st.st_size, &crc, false))
    return err;
  if (int err = PutContent(journal.get(), static_cast<off_t>(kJournalHeader) + st.st_size, bytes, from, 0, size, &crc, false))
    return err;
  if (int err = WriteAllAt(journal.get(), JournalHeader(name, st, static_cast<uint64_t>(st.st_size), static_cast<uint64_t>(size), crc), 0))
    return err;
  if (durable && ::fsync(journal.get()) != 0) return errno;
  if (::renameat2(dir, partName.c_str(), dir, journalName.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // No such rename on this file system: a second link gives the name, as exclusively.
    if (::linkat(dir, partName.c_str(), dir, journalName.c_str(), 0) != 0) return errno;
    ::unlinkat(dir, partName.c_str(), 0);
  }
  partRemover.armed = false;
  // From here on the journal stays until the file durably holds the new content, or again the
  // old one: a kill leaves it for readers and the next writer.
  auto removeOurNames = [&] {
    ::unlinkat(dir, journalName.c_str(), 0);
    struct stat there {};
    if (ownHeld && ::fstatat(dir, heldName.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(there, st))
      ::unlinkat(dir, heldName.c_str(), 0);
  };
  int err = PutContent(fd.get(), 0, bytes, from, 0, size, nullptr, true);
  if (!err && ::ftruncate(fd.get(), size) != 0) err = errno;
  if (!err && durable && ::fsync(fd.get()) != 0) err = errno;
  if (err) {
    // The write failed: the old content goes back, so that what readers see matches the failure.
    // Where that fails too, the journal stays, and the next writer completes the write.
    const off_t oldLength = st.st_size;
    const bool restored = PutContent(fd.get(), 0, {}, journal.get(), static_cast<off_t>(kJournalHeader), oldLength, nullptr, false) == 0 &&
                          ::ftruncate(fd.get(), oldLength) == 0 && ::fsync(fd.get()) == 0;
    if (restored) removeOurNames();
    reservation.armed = restored;
    return err;
  }
  reservation.armed = false;
  removeOurNames();
  // Taken once our second name is gone: the link count and change time callers keep (a cache's
  // identity of the file) are those of the file as written, not of the write's own name.
  if (written && ::fstat(fd.get(), written) != 0) return errno;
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
  if (side.size() + kSideNameRoom <= NAME_MAX) return side;
  // Too long: a cut of the name and a hash of the whole, so that no two names share one.
  char hash[17];
  std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(Fnv1a64(name)));
  const size_t keep = NAME_MAX - kSideNameRoom - (1 + 1 + 16 + kTempMark.size() + purpose.size());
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

const std::string& LastWriteRefusal() { return lastRefusal; }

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

int LockWriters(int dir, const std::string& name, int waitMs, WritersLock& lock, const std::string& file) {
  FileWriters writers = WritersOf(-1, file);
  return TakeWritersLock(dir, name, writers, file.empty() ? name : file, waitMs, lock);
}

int LockWritersOf(const std::string& path, int waitMs, WritersLock& lock) {
  lock.Release();
  lastRefusal.clear();
  // A file replaced between the looks below is looked at again, a bounded number of times.
  int err = EAGAIN;
  for (int attempt = 0; attempt < 4; ++attempt) {
    UniqueFd dir(-1);
    std::string name;
    UniqueFd file(::open(path.c_str(), O_PATH | O_CLOEXEC));
    if (!file.ok() || NamePlace(file.get(), path, dir, name) != 0) {
      // No file yet (or none to be found): beside the name given.
      std::string folder;
      SplitPath(path, folder, name);
      dir = UniqueFd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!dir.ok()) return errno;
    }
    const FileWriters writers = file.ok() ? WritersOfHeld(file.get(), dir.get(), name) : WritersOf(-1, path);
    // Who may write the file could not be read: a lock made now would be given to part of its
    // writers and shut the rest out. The caller, who reads the file under the lock, could not go
    // on either way, so it ends here, before the lock.
    if (writers.Known && !writers.AclKnown) {
      err = RefuseUnknownWriters(dir.get(), name, writers.St, path, "under its writers' lock",
                                 "who may write it (its ACL) cannot be read here");
      if (err == EAGAIN) continue;
      if (err) return err;
    }
    return TakeWritersLock(dir.get(), WritersLockName(name, "lock"), writers, path, waitMs, lock);
  }
  return err;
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

constexpr auto kSettleWait = std::chrono::milliseconds(2000);

// Runs `read` on the file `fd` (opened by `path`; `st` its status, kept up to date) as the last
// complete write left it: where a write in place was cut short (the file torn, its journal
// complete), `read` gets a descriptor of the journal's new content instead (`content`: where it
// begins). Otherwise what `read` made of the file counts when the file did not change while it
// read and no journal this process may not read is there; else it reads again, for a bounded time
// (EAGAIN then). The journal is looked for beside the name where the kernel reached the file;
// nothing is made, changed or removed.
int ReadSettledWith(int fd, const std::string& path, struct stat& st, const std::function<int(int fd, off_t content)>& read) {
  UniqueFd dir(-1);
  std::string fileName;
  if (NamePlace(fd, path, dir, fileName) != 0) dir = UniqueFd(-1);
  const std::string name = JournalNameOf(fileName);
  int err = EAGAIN;
  PollUntil(std::chrono::steady_clock::now() + kSettleWait, std::chrono::milliseconds(20), [&] {
    const struct stat before = st;
    err = read(fd, 0);
    Journal journal;
    const int found = dir.ok() ? OpenJournal(dir.get(), name, fileName, before, fd, journal) : ENOENT;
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
  if (dir.ok()) DiscountHeldName(dir.get(), fileName, st);
  return err;
}

// Opens the file `path` names for reading, never anything but a regular file: O_NONBLOCK, so that
// a FIFO under the name never stops the open (nor a device its reader). -1 with errno set (EISDIR
// for a folder, EINVAL for any other kind).
int OpenRegularFileForReading(const std::string& path, struct stat& st, bool& inPlace) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return -1;
  inPlace = StatMayBeWrittenInPlace(fd, st);
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return -1;
  }
  return fd;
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
  struct stat now {};
  bool inPlace = false;
  UniqueFd fd(OpenRegularFileForReading(path, now, inPlace));
  if (!fd.ok()) return errno;
  if (!inPlace) {
    if (int err = ReadWholeFile(fd.get(), bytes, now.st_size)) return err;
    if (st) *st = now;
    return 0;
  }
  return ReadCompleteFile(fd.get(), path, bytes, st);
}

int ReadCompleteFileWith(const std::string& path, const std::function<int(int fd)>& read) {
  struct stat st {};
  bool inPlace = false;
  UniqueFd fd(OpenRegularFileForReading(path, st, inPlace));
  if (!fd.ok()) return errno;
  if (!inPlace) return read(fd.get());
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

namespace {

// RenameOrWriteInPlace, where `lockHeld` says the caller holds the target's writers' lock.
int RenameOrWriteInPlaceAt(int tempDir, const std::string& tempName, int targetDir, const std::string& targetName,
                           bool durable, struct stat* written, bool lockHeld) {
  if (::renameat(tempDir, tempName.c_str(), targetDir, targetName.c_str()) == 0) return 0;
  const int err = errno;
  if (err != EBUSY && err != EXDEV) return err;
  struct stat target {};
  if (::fstatat(targetDir, targetName.c_str(), &target, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(target.st_mode))
    return err;
  UniqueFd from(::openat(tempDir, tempName.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat temp {};
  if (!from.ok() || ::fstat(from.get(), &temp) != 0) return errno;
  if (int failed = WriteInPlace(targetDir, targetName, &target, {}, from.get(), temp.st_size, durable, written, lockHeld))
    return failed;
  if (::unlinkat(tempDir, tempName.c_str(), 0) != 0) return errno;
  return 0;
}

// The temporary file of a writer that holds the file's writers' lock: one name beside the file,
// since no other writer of it runs; what a killed writer left there is replaced. -1 with errno
// (ENOLCK: a user who may not write the file put something under the name).
int CreateLockedTemporary(int dir, const std::string& name, mode_t mode, std::string& temp) {
  temp = WritersLockName(name, "tmp");
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int fd = ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST || attempt > 0) return fd;
    struct stat there {};
    if (::fstatat(dir, temp.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0) continue;
    struct stat file {};
    const bool fileThere = ::fstatat(dir, name.c_str(), &file, 0) == 0;
    if (!fileThere) file = there;
    if (!TrustedFor(there, file, -1)) {
      errno = Refuse(ENOLCK, "cannot write \"" + ShownPath(dir, name) + "\": \"" + ShownPath(dir, temp) +
                                 "\" was put there by a user who may not write the file. Remove it");
      return -1;
    }
    ::unlinkat(dir, temp.c_str(), 0);
  }
  return -1;
}

}  // namespace

int ReplaceFileContent(const std::string& path, std::string_view bytes, mode_t mode, bool exactMode,
                       struct stat* written, const WritersLock* held) {
  lastRefusal.clear();
  int dir = -1;
  std::string folder, name;
  struct stat old {};
  bool existing = false;
  if (int err = ResolveLinks(path, mode, dir, folder, name, old, existing)) return err;
  const UniqueFd holder(dir);
  const bool lockHeld = held && held->held();
  existing = existing && S_ISREG(old.st_mode);
  if (existing && old.st_nlink > 1) return WriteInPlace(dir, name, &old, bytes, -1, 0, true, written, lockHeld);
  // A write's second name left beside a file of one name (a writer killed before the file under
  // the name was replaced): this write goes in place, under the lock, so that it settles that name
  // and the journal that may need it (SettleJournals) instead of leaving them there for good.
  if (existing && HeldNameLeft(dir, name, old)) return WriteInPlace(dir, name, &old, bytes, -1, 0, true, written, lockHeld);

  std::string tmp;
  // An existing file's mode is set once its owner is; until then only this process can open it.
  const int fd = lockHeld ? CreateLockedTemporary(dir, name, existing ? 0600 : mode, tmp)
                          : CreateTemporaryFileAt(dir, name, existing ? 0600 : mode, tmp);
  // A read-only folder with the file mounted read-write over its name (a container's /etc/hosts):
  // no file can be made beside it, nor its writers' lock: the write in place refuses, saying so.
  if (fd < 0 && errno == EROFS && existing) return WriteInPlace(dir, name, &old, bytes, -1, 0, true, written, lockHeld);
  if (fd < 0) return errno;
  int err = WriteAllAt(fd, bytes);
  if (!err && existing) err = TakeOverIdentity(fd, EntryPath(dir, folder, name), old);
  if (err == EOPNOTSUPP)
    Refuse(err, "cannot write \"" + ShownPath(dir, name) + "\": the file has an ACL, and the file system of its folder "
                "keeps none, so no new content beside it could keep the ACL; the file is not written. Remove the ACL "
                "(let its readers and writers in through its owner and group), or keep the file in a folder whose "
                "file system keeps ACLs");
  if (!err && !existing && exactMode && ::fchmod(fd, mode) != 0) err = errno;
  if (!err && ::fsync(fd) != 0) err = errno;
  if (!err && written && ::fstat(fd, written) != 0) err = errno;
  if (::close(fd) != 0 && !err) err = errno;
  // A file mounted over its name (a bind mount) cannot be replaced by a rename: its content is
  // written in place then, as for a file with several links.
  if (!err) err = RenameOrWriteInPlaceAt(dir, tmp, dir, name, true, written, lockHeld);
  if (err) ::unlinkat(dir, tmp.c_str(), 0);
  return err;
}

int RenameOrWriteInPlace(int tempDir, const std::string& tempName, int targetDir, const std::string& targetName,
                         bool durable, struct stat* written) {
  lastRefusal.clear();
  return RenameOrWriteInPlaceAt(tempDir, tempName, targetDir, targetName, durable, written, false);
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
