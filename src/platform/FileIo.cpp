#include "FileIo.h"

#include <fcntl.h>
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

// The names of the extended attributes of `path` (ACLs are kept as such attributes).
int ListAttributes(const std::string& path, std::vector<std::string>& names) {
  std::string list;
  for (;;) {
    const ssize_t size = ::llistxattr(path.c_str(), nullptr, 0);
    if (size < 0) return (errno == ENOTSUP) ? 0 : errno;
    list.resize(static_cast<size_t>(size));
    if (size == 0) return 0;
    const ssize_t got = ::llistxattr(path.c_str(), list.data(), list.size());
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
// copied is an error (leaving it out could open the file to users the ACL shuts out); any other
// attribute this process may not set (security.*, trusted.* without the privilege) is left out.
int CopyAttributes(const std::string& from, int fd) {
  std::vector<std::string> names;
  if (int err = ListAttributes(from, names)) return err;
  std::string value;
  for (const std::string& name : names) {
    ssize_t size = 0;
    for (;;) {
      size = ::lgetxattr(from.c_str(), name.c_str(), nullptr, 0);
      if (size < 0) break;
      value.resize(static_cast<size_t>(size));
      size = ::lgetxattr(from.c_str(), name.c_str(), value.data(), value.size());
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
  return CopyAttributes(original, fd);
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
  auto pause = std::chrono::microseconds(200);
  for (;;) {
    if (attempt()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, maxPause);
  }
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The names kept beside a file written in place: the writers' lock and the journal.
std::string JournalNameOf(std::string_view name) { return WritersLockName(name, "new"); }

// The journal: a header of fixed size, then the new content.
//   "qzj1 <device> <inode> <length> <crc32>\n", numbers in lower-case hex of 16, 16, 16 and 8 digits
constexpr size_t kJournalHeader = 5 + 16 + 1 + 16 + 1 + 16 + 1 + 8 + 1;

std::string JournalHeader(const struct stat& target, uint64_t length, uint32_t crc) {
  char header[kJournalHeader + 1];
  std::snprintf(header, sizeof header, "qzj1 %016llx %016llx %016llx %08x\n",
                static_cast<unsigned long long>(target.st_dev), static_cast<unsigned long long>(target.st_ino),
                static_cast<unsigned long long>(length), crc);
  return std::string(header, kJournalHeader);
}

// What the journal `name` in `dir` holds for the file `target`: 0 and its `content` when it is
// complete and written by someone we trust with the file (its owner, root or this user);
// ENOENT when there is none; EACCES when one is there that we may not read; EINPROGRESS when
// it is incomplete, for another file, or not to be trusted (the file then was never touched by
// it, or is not ours to read from it).
int ReadJournal(int dir, const std::string& name, const struct stat& target, std::string& content) {
  UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd.ok()) return errno == ENOENT ? ENOENT : (errno == EACCES || errno == EPERM) ? EACCES : EINPROGRESS;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) return EINPROGRESS;
  if (st.st_uid != target.st_uid && st.st_uid != 0 && st.st_uid != ::geteuid()) return EINPROGRESS;
  if (st.st_size < static_cast<off_t>(kJournalHeader)) return EINPROGRESS;
  std::string bytes;
  if (ReadWholeFile(fd.get(), bytes, st.st_size) != 0 || bytes.size() < kJournalHeader) return EINPROGRESS;
  unsigned long long dev = 0, ino = 0, length = 0;
  unsigned crc = 0;
  if (bytes.compare(0, 5, "qzj1 ") != 0 || bytes[kJournalHeader - 1] != '\n' ||
      std::sscanf(bytes.c_str(), "qzj1 %16llx %16llx %16llx %8x", &dev, &ino, &length, &crc) != 4)
    return EINPROGRESS;
  if (dev != static_cast<unsigned long long>(target.st_dev) || ino != static_cast<unsigned long long>(target.st_ino) ||
      length != bytes.size() - kJournalHeader ||
      Crc32(std::string_view(bytes).substr(kJournalHeader)) != crc)
    return EINPROGRESS;
  content.assign(bytes, kJournalHeader, std::string::npos);
  return 0;
}

// Writes `size` bytes of new content at the start of `to`: from `bytes`, or from the open file
// `from` (from its start) where `from` >= 0, at `at` in `to`. `crc` (when given) receives the
// CRC-32 of what was written. While a test's hook is set, the content goes in pieces of 64 KiB
// with the hook called before each piece after the first.
int PutContent(int to, off_t at, std::string_view bytes, int from, off_t size, uint32_t* crc, bool hooked) {
  void (*hook)(size_t) = hooked ? inPlaceWriteHook.load() : nullptr;
  const size_t piece = hook ? size_t(64) << 10 : size_t(1) << 20;
  std::vector<char> buffer(from >= 0 ? static_cast<size_t>(std::min<off_t>(size, static_cast<off_t>(piece))) : 0);
  uint32_t sum = 0;
  for (off_t done = 0; done < size;) {
    if (hook && done > 0) hook(static_cast<size_t>(done));
    const size_t want = static_cast<size_t>(std::min<off_t>(size - done, static_cast<off_t>(piece)));
    const char* data = bytes.data() + done;
    if (from >= 0) {
      const ssize_t got = ::pread(from, buffer.data(), want, done);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return errno;
      if (got == 0) return EIO;  // the temporary shrank under us
      data = buffer.data();
      if (static_cast<size_t>(got) < want) {
        // A short read: write what came and read on from there.
        if (int err = WriteAllAt(to, std::string_view(data, static_cast<size_t>(got)), at + done)) return err;
        if (crc) sum = Crc32(std::string_view(data, static_cast<size_t>(got)), sum);
        done += got;
        continue;
      }
    }
    if (int err = WriteAllAt(to, std::string_view(data, want), at + done)) return err;
    if (crc) sum = Crc32(std::string_view(data, want), sum);
    done += static_cast<off_t>(want);
  }
  if (crc) *crc = sum;
  return 0;
}

// Writes new content into the file `name` names itself (the file `expected` describes, when
// given), so that its inode, owner, group, mode and every hard link stay: `bytes`, or the first
// `size` bytes of the open file `from` where `from` >= 0. The space is reserved first where the
// file system can, so that a full disk is found before the old content is touched. Writers of
// the file take their lock beside it; the new content goes to the journal first (FileIo.h).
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
  // A folder where no file may be made (only the file itself is writable) has room for neither
  // the lock nor the journal: the file is written without them.
  const std::string lockName = WritersLockName(name, "lock");
  ScopedWritersLock lock(dir, lockName);
  if (int err = lock.Take()) {
    struct stat there {};
    if (err != EACCES || ::fstatat(dir, lockName.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) return err;
  }
  UniqueFd fd(::openat(dir, name.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY));
  if (!fd.ok()) return errno;
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return errno;
  if (!SameFile(opened, st)) return EAGAIN;
  if (from < 0) size = static_cast<off_t>(bytes.size());
  if (size > 0 && ::fallocate(fd.get(), FALLOC_FL_KEEP_SIZE, 0, size) != 0 && errno != EOPNOTSUPP && errno != ENOSYS)
    return errno;

  // The journal: whatever a writer killed earlier left goes first (this write replaces it).
  const std::string journalName = JournalNameOf(name);
  if (::unlinkat(dir, journalName.c_str(), 0) != 0 && errno != ENOENT) return errno;
  UniqueFd journal(::openat(dir, journalName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  const bool journaled = journal.ok();
  if (!journaled && errno != EACCES && errno != EPERM) return errno;
  bool journalLeft = false;
  struct JournalRemover {
    int dir;
    const std::string& name;
    bool& armed;
    ~JournalRemover() {
      if (armed) ::unlinkat(dir, name.c_str(), 0);
    }
  } remover{dir, journalName, journalLeft};
  if (journaled) {
    journalLeft = true;  // until the file holds the content, a failure removes it again
    uint32_t crc = 0;
    if (int err = PutContent(journal.get(), kJournalHeader, bytes, from, size, &crc, false)) return err;
    if (int err = WriteAllAt(journal.get(), JournalHeader(st, static_cast<uint64_t>(size), crc), 0)) return err;
    // Readers of the file may read the journal as they may read the file.
    if (::fchown(journal.get(), st.st_uid, st.st_gid) == 0) ::fchmod(journal.get(), 0600 | (st.st_mode & 0044));
    if (durable && ::fsync(journal.get()) != 0) return errno;
  }
  // From here on a failure leaves the journal: the file may be half written, and readers and the
  // next writer take the content from it.
  journalLeft = false;
  int err = PutContent(fd.get(), 0, bytes, from, size, nullptr, true);
  if (!err && ::ftruncate(fd.get(), size) != 0) err = errno;
  if (!err && durable && ::fsync(fd.get()) != 0) err = errno;
  if (err) return err;
  if (written && ::fstat(fd.get(), written) != 0) return errno;
  if (journaled) ::unlinkat(dir, journalName.c_str(), 0);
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
  std::string lock = ".";
  lock += TempStem(name);
  lock += kTempMark;
  lock += purpose;
  return lock;
}

ScopedWritersLock::~ScopedWritersLock() {
  if (fd_ < 0) return;
  struct stat held {}, named {};
  if (::fstat(fd_, &held) == 0 && ::fstatat(dir_, name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
      SameFile(held, named))
    ::unlinkat(dir_, name_.c_str(), 0);
  ::close(fd_);
}

int LockWriters(int dir, const std::string& name, int waitMs, int& lock) {
  lock = -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(waitMs, 0));
  // Each round ends in the lock, or in a new round when the file under the name changed (a writer
  // removed it as it finished, or a loose one was replaced); the rounds end at the bound too.
  for (int round = 0;; ++round) {
    if (round > 0 && std::chrono::steady_clock::now() >= deadline) return EWOULDBLOCK;
    UniqueFd fd(::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0600));
    if (!fd.ok()) return errno;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return errno;
    // No link left: the writer that held it removed it as it finished, after this round opened
    // it. The name is taken anew (it is no second link, which is refused below).
    if (st.st_nlink == 0) continue;
    if (!S_ISREG(st.st_mode)) return EINVAL;
    if (st.st_uid != ::geteuid()) return EPERM;
    if (st.st_nlink != 1) return EMLINK;
    if ((st.st_mode & 0077) != 0) {
      // Ours, but others may open it (and hold its lock): a new one takes its name.
      struct stat named {};
      if (::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(named, st) &&
          ::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT)
        return errno;
      continue;
    }
    int err = 0;
    const bool taken = PollUntil(deadline, std::chrono::milliseconds(20), [&] {
      if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return true;
      if (errno != EWOULDBLOCK && errno != EINTR) err = errno;
      return err != 0;
    });
    if (err) return err;
    if (!taken) return EWOULDBLOCK;
    // The writer before may have removed the lock file as it finished: then the name is taken
    // anew.
    struct stat named {};
    if (::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !SameFile(named, st)) continue;
    lock = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0);
    return lock < 0 ? errno : 0;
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

bool SameState(const struct stat& a, const struct stat& b) {
  return SameFile(a, b) && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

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
    dir = UniqueFd(::fcntl(parent.get(), F_DUPFD_CLOEXEC, 0));
    return dir.ok() ? 0 : errno;
  }
  int found = -1;
  bool exists = false;
  if (int err = ResolveLinks(path, 0600, found, folder, name, st, exists)) return err;
  dir = UniqueFd(found);
  return 0;
}

// One reading of a file that may be written in place, as the last complete write left it: 0 with
// `bytes` (the file's, or a complete journal's), EAGAIN when the file changed while it was read
// or a journal this process may not read is there; `st` is brought up to date.
int ReadSettled(int fd, int journalDir, const std::string& journalName, struct stat& st, std::string& bytes,
                const std::function<int(std::string&)>& read) {
  if (int err = read(bytes)) return err;
  std::string journal;
  const int found = journalDir >= 0 ? ReadJournal(journalDir, journalName, st, journal) : ENOENT;
  if (found == 0) {
    bytes = std::move(journal);
    return 0;
  }
  struct stat after {};
  StatMayBeWrittenInPlace(fd, after);
  const bool same = SameState(st, after);
  st = after;
  return same && found != EACCES ? 0 : EAGAIN;
}

constexpr auto kSettleWait = std::chrono::milliseconds(2000);

int ReadCompleteWith(int fd, const std::string& path, struct stat& st, std::string& bytes,
                     const std::function<int(std::string&)>& read) {
  UniqueFd dir(-1);
  std::string name;
  if (JournalPlace(path, dir, name) != 0) dir = UniqueFd(-1);
  name = JournalNameOf(name);
  int err = EAGAIN;
  PollUntil(std::chrono::steady_clock::now() + kSettleWait, std::chrono::milliseconds(20), [&] {
    err = ReadSettled(fd, dir.get(), name, st, bytes, read);
    return err != EAGAIN;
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
    err = ReadCompleteWith(fd, path, now, bytes, [&](std::string& out) { return ReadWholeFile(fd, out, now.st_size); });
  }
  if (err) return err;
  if (st) *st = now;
  return 0;
}

int ReadJournalOf(const std::string& path, const struct stat& st, std::string& content) {
  UniqueFd dir(-1);
  std::string name;
  if (JournalPlace(path, dir, name) != 0) return ENOENT;
  return ReadJournal(dir.get(), JournalNameOf(name), st, content);
}

int ReadCompleteFile(const std::string& path, std::string& bytes, struct stat* st) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return errno;
  return ReadCompleteFile(fd.get(), path, bytes, st);
}

int OpenCompleteFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return -1;
  struct stat st {};
  if (!StatMayBeWrittenInPlace(fd.get(), st)) return ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0);
  std::string bytes;
  if (int err = ReadCompleteFile(fd.get(), path, bytes)) {
    errno = err;
    return -1;
  }
  UniqueFd copy(::memfd_create("complete-file", MFD_CLOEXEC));
  if (!copy.ok()) return -1;
  if (int err = WriteAllAt(copy.get(), bytes, 0)) {
    errno = err;
    return -1;
  }
  return ::fcntl(copy.get(), F_DUPFD_CLOEXEC, 0);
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
