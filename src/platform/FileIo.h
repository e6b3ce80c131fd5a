// Small POSIX file helpers of the platform layer: a descriptor that closes itself, a temporary file
// beside a target, and replacing a file's content so that readers never see a half-written file.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

namespace platform {

// A file descriptor, closed when the object goes.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Creates a new, empty file under a temporary name in the folder of `target` (a path, or a name in
// the open folder `dir`; AT_FDCWD for a path), open for writing, created exclusively and never
// through a symbolic link. The name is "." + at most 16 bytes of the target's file name (cut where
// a UTF-8 character begins) + ".~" + 12 random letters and digits: at most 31 bytes, so it fits
// beside the longest name a file system allows, and it starts with "." (hidden from listings).
// `temp` receives the temporary file's path (the folder part of `target` + the new name), to be
// used with `dir`. Returns the descriptor, or -1 with errno set; a name taken by chance is
// replaced by another, a bounded number of times.
int CreateTemporaryFileAt(int dir, std::string_view target, mode_t mode, std::string& temp);

// True when `name` (a file name without folder) is one CreateTemporaryFileAt gives beside a file
// named `target`.
bool IsTemporaryNameOf(std::string_view name, std::string_view target);

// Files written in place (below) are written under an exclusive lock on the file itself, and read
// under a shared one: record locks of the open file description (fcntl F_OFD_*), which every
// name of the file (hard links, bind mounts) shares. A reader holding it sees no write in place
// in progress; a write through a temporary file and a rename never changes the file a reader
// opened, so a reader that takes it always sees a whole file. A writer waiting for the lock keeps
// new readers out, so that busy readers cannot starve it. The locks are independent of flock(),
// which callers keep using for their own editing locks; a whole-file fcntl lock of another
// program (TqzFiles::CreateFileLock) keeps both out. Where the file system has no record locks,
// both sides go without. A wait for the lock ends after kInPlaceLockWaitMs milliseconds with
// EAGAIN: a lock held that long is not a write in progress.
inline constexpr int kInPlaceLockWaitMs = 10000;

// Takes the in-place lock on the open file `fd` (shared: `fd` open for reading; exclusive: open
// for writing), waiting at most kInPlaceLockWaitMs. Returns 0 (also where the file system has
// no record locks) or an errno. The lock goes with UnlockInPlace or when the descriptor closes.
int LockInPlace(int fd, bool exclusive);
void UnlockInPlace(int fd);
// Tests: `observer` (nullptr: none) is called, on the waiting thread, each time LockInPlace finds
// the lock held by another and waits, so that a test can act once a reader is known to wait.
void SetInPlaceLockWaitObserver(void (*observer)());

// Reads the whole content of the open file `fd` under the shared in-place lock: `bytes` receives
// every byte from the start to the end of the file, `st` (when given) the file's status taken
// under the lock. Returns 0 or an errno.
int ReadWholeFileLocked(int fd, std::string& bytes, struct stat* st = nullptr);
// The same for the file `path` names (opened for reading, links followed). ENOENT when missing.
int ReadWholeFileLocked(const std::string& path, std::string& bytes, struct stat* st = nullptr);
// Reads from the open file `fd` from its start (a pipe: from where it stands) to its end, taking no lock (for a caller that
// holds a SharedInPlaceLock on it); `sizeHint` is the size the caller expects.
int ReadWholeFile(int fd, std::string& bytes, off_t sizeHint = 0);

// Holds the shared in-place lock on an open file for as long as it lives (for readers that read
// a file piece by piece). `error()` is 0 when the lock is held (or the file system has none).
class SharedInPlaceLock {
 public:
  explicit SharedInPlaceLock(int fd) : fd_(fd), error_(LockInPlace(fd, false)) {}
  ~SharedInPlaceLock() {
    if (error_ == 0) UnlockInPlace(fd_);
  }
  SharedInPlaceLock(const SharedInPlaceLock&) = delete;
  SharedInPlaceLock& operator=(const SharedInPlaceLock&) = delete;
  int error() const { return error_; }

 private:
  int fd_;
  int error_;
};

// Replaces the content of the file `path` names with `bytes`, so that readers see either the old
// or the new content:
// - A symbolic link (or a chain of them) is followed by the kernel, under its rules (a link the
//   kernel refuses to follow, such as another user's link in a sticky folder others may write to
//   with fs.protected_symlinks, fails with EACCES): the file it points at gets the new content,
//   and the link stays a link. A link pointing at nothing gets its file created.
// - The new content goes to a temporary file beside that file, is flushed to disk and renamed over
//   it. A file that was there keeps its mode, owner, group, ACL and other extended attributes
//   (the owner only when the process may give files away, i.e. as root; attributes the process may
//   not set, such as security.* or trusted.* ones, are left out, but an ACL that cannot be kept is
//   an error). A new file is created with `mode` less the process umask, or exactly `mode` with
//   `exactMode`.
// - A file with more than one hard link is written in place instead (after its space is reserved),
//   so that every name keeps sharing the new content, under the exclusive in-place lock: readers
//   that take the shared one (ReadWholeFileLocked) see the old or the new content, never a mix; a
//   failure part-way leaves it half written. So is a file the rename cannot replace because it
//   is a mount point (a file bind-mounted into a container, such as /etc/hosts: EBUSY) or lies on
//   another mount than its folder (EXDEV); it keeps its owner, group and mode then as they are.
// `written`, when given, receives the status of the file written. Returns 0, or the errno of the
// step that failed; the temporary file is removed then and the file is left as it was.
int ReplaceFileContent(const std::string& path, std::string_view bytes, mode_t mode, bool exactMode = false,
                       struct stat* written = nullptr);

// Puts a finished temporary file (`tempName` in the open folder `tempDir`) in place of `targetName`
// (in `targetDir`; AT_FDCWD for paths): renamed over it. Where the rename is refused because the
// target is a mount point (a file bind-mounted into a container: EBUSY) or lies on another mount
// than its folder (EXDEV), and the target is a regular file, the temporary's content is written
// into the target itself instead (truncated to its size, flushed to disk with `durable`) and the
// temporary removed: the target keeps its inode, owner, group and mode. The write holds the
// exclusive in-place lock, so readers that take the shared one never see it half written; a
// failure part-way leaves it half written. `written`, when given and the file
// was written in place, receives the target's status. Returns 0 (the temporary is gone), or the
// errno of the step that failed (the temporary is left for the caller to remove).
int RenameOrWriteInPlace(int tempDir, const std::string& tempName, int targetDir, const std::string& targetName,
                         bool durable = true, struct stat* written = nullptr);

// Opens the regular file `path` names (its links followed by the kernel) with `flags` (O_WRONLY
// or O_RDWR, with O_APPEND or O_TRUNC or not), never anything else: the entry is held by a path
// descriptor first, checked to be a regular file, and opened through its /proc entry, so a FIFO or
// device under the name is never opened (O_NONBLOCK is added, so nothing waits either). With
// `create` a missing file is made (0666 less the umask). Returns the descriptor, or -1 with errno
// set: EISDIR for a folder, EINVAL for other kinds, ENOENT when nothing is there (without
// `create`).
int OpenRegularFileForWriting(const std::string& path, int flags, bool create = false);

// Decides whether the entry taken away may be removed: `taken` is its private name in the folder,
// `own` its status (links not followed).
using TakenEntryCheck = std::function<bool(const std::string& taken, const struct stat& own)>;

// Removes the non-folder entry `name` of the open folder `folder` only when `still` says it still
// is what the caller decided on. The name is first taken away to a private name in the same
// folder (from then on nobody can put another file under the name looked at), the entry taken is
// looked at, and then removed, or put back under its name (where another entry took that name
// meanwhile, it stays under the private name). 0 when removed; ESTALE when the entry was not
// removed because of the check (or is a folder); else the errno of the step that failed (ENOENT:
// nothing had the name).
int RemoveEntryIfStill(int folder, const std::string& name, const TakenEntryCheck& still);

}  // namespace platform
