// Small POSIX file helpers of the platform layer: a descriptor that closes itself, a temporary file
// beside a target, and replacing a file's content so that readers never see a half-written file.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// A file descriptor, closed when the object goes.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  UniqueFd& operator=(UniqueFd&& other) noexcept;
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

// Files written in place (below: a file with a second hard link, or bind-mounted over its name)
// cannot be replaced by a rename, so a reader could meet one half written. No lock decides who
// reads: record locks need only a descriptor open for reading, so any user who may read a file
// could take one and stop its writers. The protocol:
// - The writers of one file exclude each other through ONE lock file beside it, "." + name +
//   ".~lock" (LockWriters), with a bounded wait. Exactly the users who may write the file can open
//   it: its owner, group, mode and ACL give read and write to those the file lets write (its
//   owner, its group and others where they may write it, the users and groups its ACL lets
//   write) and nothing to anyone else, whatever the umask. Its maker (or root) fits it again to the
//   file at each write; a writer who may not change it and finds it lets in a user the file no
//   longer lets write (the file's ACL, mode or group narrowed since) replaces it, once it holds it,
//   by one of its own fitted to the file (the names exchanged, and checked to have held the lock
//   held), or, where it cannot (a folder it may not write), refuses naming the lock's maker. A lock
//   left narrower than the file, or one of a user who may no longer write the file, is never
//   replaced: it refuses as below. A writer never writes in place without
//   holding it: where it cannot make or open it (a read-only folder, a folder it may not write, a
//   name holding a link, a FIFO or a lock of fewer users), or the name holds a file of a user who
//   may not write the file, the write is refused with ENOLCK, and LastWriteRefusal() names the
//   file, what stands in the way and what to do. A writer who holds the lock (Registry::Modify, a
//   line editor) passes it on (ReplaceFileContent's `held`).
// - A writer first settles what a writer killed earlier left (see the invariants), then keeps the
//   file's present content and its new content in a journal beside it, "." + name + ".~new",
//   with a mark of the file's name, its inode, both lengths and their CRC-32: made complete under
//   ".~part", flushed to disk, and only then given its name, so a journal under the name is always
//   complete and has the file's owner, group and ACL, and its mode less every write bit (nobody
//   rewrites a journal: it has no write access for anyone from the moment it is made). While a journal may be there the file keeps a second name
//   of ours (".~held"), so that it stays a file its readers check for a journal even where its
//   other names are removed. The writer then overwrites the file, cuts it to its new length,
//   flushes it, and removes the journal and that name. Where a write fails part-way, the old
//   content is put back and the journal removed (it stays only where that fails too).
// - A reader (ReadCompleteFile, ReadCompleteFileWith) takes no lock and never waits on one, opens
//   only regular files, and never makes, changes or removes anything: it reads the file, then looks
//   for a complete journal for it beside the name where the kernel reached it. Where the file is
//   torn by that journal's write it takes the journal's new content; else it takes what it read,
//   once the file did not change while it read; else it reads again, for a bounded time (EAGAIN
//   then). Files with one link, not mounted over their name, are only ever replaced by a rename:
//   their readers read them once, as any file.
// Invariants, each kept by the step named:
// 1. A journal applies only to the file state it was made for: it keeps the content before the
//    write, and the file is compared with both contents block by block (4 KiB). Only a file whose
//    every block is the old or the new content's, at a length such a write leaves (the old
//    or the new length, or a page's end between them), is torn by it.
//    A file that holds the old content never took the write; one that holds anything else was
//    changed since by someone else: the journal is then stale, set aside by the next writer, and
//    never applied or preferred. The file is told by its inode, never its device number, which
//    changes when its file system is mounted again.
// 2. A complete journal is never removed before the file durably holds its content: the next
//    writer first completes a torn file from it (or flushes a file that holds it) and only then
//    removes it and writes its own.
// 3. Names beside a file derive from its whole name (a long one: a cut of it and a hash of the
//    whole, within NAME_MAX), and a journal names the file it is for, by its inode and by a mark of
//    its name (without the folder), both of which a remount and a copy of the folder by hard links
//    keep and a rename or a link of the journal does not change: a journal for another inode, or
//    made for a file of another name and renamed or linked under this one, is no journal of this
//    file; it is never applied (to the file or through ".~held") and the next writer removes that
//    name of it. Journals of earlier writers carry no name mark (a device number there).
// 4. Only a user who may write the file is believed: a journal (or ".~part", ".~tmp") another
//    user put under these names is never believed or removed; readers read on as if it were not
//    there, and writers refuse (ENOLCK) until it is removed.
// 5. A journal is readable by the file's readers from its first byte under its name, whatever the
//    umask: it gets the file's mode, ACL, owner and group before it gets its name.
// 6. Content is never returned torn through the writer's folder. Through another name (a second
//    hard link elsewhere, a bind mount's source) no journal can be found: formats with a check of
//    their own (hive files' checksum line) refuse torn content there; other texts cannot tell.
// 7. The second name ".~held" is the write's, not the file's: the link count handed back (a
//    read's or a write's status) leaves it out. One that names another file than the one under
//    the name now (that file was replaced since) goes with the next write of the file (a file of
//    one name is then written in place, under the lock), once the journal made for the file it
//    names under this name, if any, completed it there, however many names the journal has (a
//    copy of the folder by hard links: the write is completed through either folder); a journal
//    made for another name is left to that file's writers. An earlier writer's journal, which
//    names no name, completes it only while it has one name. Readers leave it.
// 8. A copy of the folder by hard links (cp -al) gives the lock file and journal a second name:
//    they stay the same files, believed as long as no one the file does not let write it may
//    write them (a writer's file someone else may write, linked under our names, never is).

// How long a writer waits for another writer of the same file before it gives up (EWOULDBLOCK).
inline constexpr int kWriterLockWaitMs = 10000;

// The descriptor of a writers' lock while it is held (the lock goes when it closes).
class WritersLock {
 public:
  WritersLock() = default;
  ~WritersLock();
  WritersLock(const WritersLock&) = delete;
  WritersLock& operator=(const WritersLock&) = delete;
  WritersLock(WritersLock&& other) noexcept : fds_(std::move(other.fds_)) { other.fds_.clear(); }
  WritersLock& operator=(WritersLock&& other) noexcept;
  bool held() const { return !fds_.empty(); }
  void Release();
  // Keeps a copy of `fd` (its lock taken) until released.
  void Add(int fd);

 private:
  std::vector<int> fds_;
};

// Takes the writers' lock `name` in the open folder `dir` for the file `file` (a path; empty or
// missing: no file yet, so only this user and root write it) as the protocol above says: the lock
// file is made when missing (already locked and given to the file's writers, so no other writer
// takes it first), opened without following a symbolic link, checked to belong to a user who may
// write the file, its exclusive flock polled for at most `waitMs` milliseconds, and given to
// exactly the file's writers where it is this user's (or this is root). Returns 0 with `lock`
// held, EWOULDBLOCK when the bound passed, ENOLCK when it cannot be made, opened or believed (see
// LastWriteRefusal), or the errno of the step that failed.
int LockWriters(int dir, const std::string& name, int waitMs, WritersLock& lock, const std::string& file = {});
// The same for the file `path` names: its lock, WritersLockName(name, "lock"), beside the name
// where the kernel reaches the file (beside `path` itself where there is no file yet). Where who
// may write the file cannot be read (no /proc, and this user may not read the file), no lock is
// made or changed: EACCES (with LastWriteRefusal where this user may write the file but not read it).
int LockWritersOf(const std::string& path, int waitMs, WritersLock& lock);

// Why this thread's last write in place or lock was refused (ENOLCK, or EACCES for a file its
// writer may not read): the file, what stands in the way and what to do.
const std::string& LastWriteRefusal();

// The name kept beside the file `name` for `purpose` ("lock", "new", "part", "held", "tmp"): "."
// + name + ".~" + purpose, or, where that would come within 13 bytes of NAME_MAX, "." + a cut of
// the name + "~" + a hash of the whole name + ".~" + purpose.
std::string WritersLockName(std::string_view name, std::string_view purpose);

// Holds a writers' lock (LockWriters) while it lives.
class ScopedWritersLock {
 public:
  ScopedWritersLock(int dir, std::string name, std::string file = {})
      : dir_(dir), name_(std::move(name)), file_(std::move(file)) {}
  ScopedWritersLock(const ScopedWritersLock&) = delete;
  ScopedWritersLock& operator=(const ScopedWritersLock&) = delete;
  // 0, or the errno of LockWriters.
  int Take(int waitMs = kWriterLockWaitMs) { return LockWriters(dir_, name_, waitMs, lock_, file_); }

 private:
  int dir_;
  std::string name_, file_;
  WritersLock lock_;
};

// The status of the open file `fd` (one statx call) and whether our writers may write it in
// place: it has a second hard link or is mounted over its name.
bool StatMayBeWrittenInPlace(int fd, struct stat& st);

// Reads the whole file `path` names (opened for reading without waiting, links followed by the
// kernel; only a regular file is read) as the last complete write left it (see above): `bytes`
// receives its content, `st` (when given) its status. Returns 0 or an errno (ENOENT when missing,
// EISDIR for a folder, EINVAL for a FIFO, device or socket, EAGAIN when a write in place that this
// process cannot see the journal of kept changing it). The link count in `st` leaves out the
// second name a write in place keeps (invariant 7).
int ReadCompleteFile(const std::string& path, std::string& bytes, struct stat* st = nullptr);
// The same for the file already open as `fd`, which the caller opened by `path`.
int ReadCompleteFile(int fd, const std::string& path, std::string& bytes, struct stat* st = nullptr);
// For readers that read a file piece by piece (in bounded memory, however large it is): runs
// `read` on a descriptor open for reading on the file `path` names, at its start, as the last
// complete write left it. Where the file may be written in place, `read` runs again when the file
// changed while it read (a bounded number of times), and on a copy of the new content in memory
// where a write was cut short. Only a regular file is read (EISDIR, EINVAL as ReadCompleteFile).
// Returns what `read` returned, or an errno.
int ReadCompleteFileWith(const std::string& path, const std::function<int(int fd)>& read);
// Reads from the open file `fd` from its start (a pipe: from where it stands) to its end, as it
// is at that moment; `sizeHint` is the size the caller expects.
int ReadWholeFile(int fd, std::string& bytes, off_t sizeHint = 0);

// The CRC-32 (as zlib and the zip format have it) of `bytes`, continuing `crc` (0 to start).
uint32_t Crc32(std::string_view bytes, uint32_t crc = 0);

// Tests: `hook` (nullptr: none) is called by a write in place before each piece of the file's new
// content after the first (pieces of 64 KiB while a hook is set), once its journal is complete,
// so that a test can stop or kill a writer at a known point of the write.
void SetInPlaceWriteHook(void (*hook)(size_t written));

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
//   so that every name keeps sharing the new content, under its writers' lock and through a
//   journal beside it (above): readers see the old or the new content, never a mix, and a kill
//   part-way leaves the journal for readers and the next writer. So is a file the rename cannot
//   replace because it is a mount point (a file bind-mounted into a container, such as /etc/hosts:
//   EBUSY) or lies on another mount than its folder (EXDEV); it keeps its owner, group and mode
//   then as they are. Where the folder has no room for the lock (a read-only folder with the file
//   bind-mounted read-write over its name, a folder this user may not write), the write is
//   refused (ENOLCK), never done without the lock.
// `written`, when given, receives the status of the file written, as it is once the write's own
// names beside it are gone. `held`, when given and held, is
// the file's writers' lock (LockWritersOf), taken by the caller for a read, change and write: the
// write takes no lock of its own then, and its temporary file has one name beside the file
// (WritersLockName(name, "tmp")), so that one a killed writer left is replaced, never piled up.
// Returns 0, or the errno of the step that failed (ENOLCK: see LastWriteRefusal); the temporary
// file is removed then and the file is left as it was.
int ReplaceFileContent(const std::string& path, std::string_view bytes, mode_t mode, bool exactMode = false,
                       struct stat* written = nullptr, const WritersLock* held = nullptr);

// Puts a finished temporary file (`tempName` in the open folder `tempDir`) in place of `targetName`
// (in `targetDir`; AT_FDCWD for paths): renamed over it. Where the rename is refused because the
// target is a mount point (a file bind-mounted into a container: EBUSY) or lies on another mount
// than its folder (EXDEV), and the target is a regular file, the temporary's content is written
// into the target itself instead (truncated to its size, flushed to disk with `durable`) and the
// temporary removed: the target keeps its inode, owner, group and mode. The write goes through a
// journal beside the target under its writers' lock (above), so readers never see it half
// written; where the lock cannot be had it is refused (ENOLCK). `written`, when given and the file
// was written in place, receives the target's status. Returns 0 (the temporary is gone), or the
// errno of the step that failed (the temporary is left for the caller to remove).
int RenameOrWriteInPlace(int tempDir, const std::string& tempName, int targetDir, const std::string& targetName,
                         bool durable = true, struct stat* written = nullptr);

// Opens the regular file `path` names (its links followed by the kernel) with `flags` (O_WRONLY
// or O_RDWR, with O_APPEND or O_TRUNC or not), never anything else: the entry is held by a path
// descriptor first, checked to be a regular file, and opened through its /proc entry (without
// /proc: opened by name again and checked to be the file held), so a FIFO or device under the name
// is never written (O_NONBLOCK is added, so nothing waits either). With
// `create` a missing file is made (0666 less the umask). Returns the descriptor, or -1 with errno
// set: EISDIR for a folder, EINVAL for other kinds, ENOENT when nothing is there (without
// `create`).
int OpenRegularFileForWriting(const std::string& path, int flags, bool create = false);

// Decides whether the entry taken away may be removed: `taken` is its private name in the folder,
// `own` its status (links not followed).
using TakenEntryCheck = std::function<bool(const std::string& taken, const struct stat& own)>;

// Puts the entry under the private name `hidden` of the open folder `folder` back under `name`:
// by a no-replace rename, else a new link; where the file system can do neither, by a plain
// rename while nothing has the name (a folder by a plain rename, which replaces at most an empty
// folder). Where another entry has the name, both are kept, this one under its private name.
void PutBackEntry(int folder, const std::string& hidden, const std::string& name, bool isFolder);

// Removes the non-folder entry `name` of the open folder `folder` only when `still` says it still
// is what the caller decided on. The name is first taken away to a private name in the same
// folder (from then on nobody can put another file under the name looked at), the entry taken is
// looked at, and then removed, or put back under its name by an act that cannot replace (a
// no-replace rename, else a new link, else a plain rename while nothing has the name: see
// PutBackEntry). 0 when removed; ESTALE when the entry was not removed because of the check (or is a folder); else the
// errno of the step that failed (ENOENT: nothing had the name).
int RemoveEntryIfStill(int folder, const std::string& name, const TakenEntryCheck& still);

}  // namespace platform
