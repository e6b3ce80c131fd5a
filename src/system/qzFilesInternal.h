// Helpers shared by the TqzFiles sources (not part of the library's interface): path parsing,
// the native form of a path, name masks and the directory search with its entry filters.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "SysUtils.h"
#include "Text.h"

namespace qzfiles {

inline bool IsSeparator(char16_t c) { return c == u'/' || c == u'\\'; }

// Position just after the last separator (0 when there is none).
size_t NameStart(std::u16string_view path);
// The folder part: everything up to and including the last separator.
inline UnicodeString FolderPart(std::u16string_view path) { return UnicodeString(path.substr(0, NameStart(path))); }
// The file name: what follows the folder part.
inline UnicodeString NamePart(std::u16string_view path) { return UnicodeString(path.substr(NameStart(path))); }
// The extension of the file name: its last "." and what follows; empty when the name has none.
UnicodeString NameExtension(std::u16string_view path);

// The path as the file system takes it: "\" written as "/", UTF-8.
std::string NativePath(std::u16string_view path);

// Whether a name matches a mask of "*" (any run) and "?" (one character), case-sensitively as
// the file system compares names (TqzStrings::EqualsExW); "*.*" stands for every name. Without oneCharSign "?" is an
// ordinary character.
bool MaskMatches(std::u16string_view name, std::u16string_view mask, bool oneCharSign = true);
inline bool HasWildcards(std::u16string_view mask) { return mask.find_first_of(u"*?") != std::u16string_view::npos; }

// A name beginning with "." is hidden.
inline bool IsHiddenName(std::string_view name) { return !name.empty() && name[0] == '.'; }

// Whether any directory entry of that name is there (links not followed): a hidden file, a
// folder or a dangling link all take a name.
bool NameTaken(const std::string& nativePath);

// Which entries a directory search returns.
enum class EntryFilter {
  Plain,            // no folders, no hidden entries
  PlainAndHidden,   // no folders (hidden and read-only files too)
  FoldersAndFiles,  // everything but hidden entries
  Any,              // every entry
};

struct FoundEntry {
  std::string Name;    // UTF-8 on-disk name
  UnicodeString WName;  // the same in UTF-16
  struct stat Stat {};  // of the entry itself (lstat), or of the link's target when it has one
  bool IsLink = false;
  bool IsFolder = false;      // a real folder (not a link to one)
  bool IsLinkToFolder = false;
  // Stat holds only what the folder's listing told: the kind (a regular file), the device and
  // the inode; no size, times or mode bits.
  bool KindOnly = false;
};

// The entries of the folder part of `folderAndMask` whose names match its name part (a mask or
// a plain name), filtered, in byte order of their names. "." and ".." are never returned. A
// folder that cannot be read gives nothing.
std::vector<FoundEntry> FindEntries(std::u16string_view folderAndMask, EntryFilter filter);
// The same for a native folder (ending with "/" or empty for the current folder) and a mask.
std::vector<FoundEntry> FindEntriesIn(const std::string& nativeFolder, std::u16string_view mask, EntryFilter filter);

// Every entry of an open folder by name with its kind as the listing gives it (DT_DIR, DT_LNK,
// DT_REG for every other kind; looked at only where the file system does not say, DT_UNKNOWN
// where it cannot be looked at), in byte order of names. With `error`, the errno of a folder that cannot be read (0 otherwise).
struct NameKind {
  std::string name;
  unsigned char type;
  bool operator<(const std::string& other) const { return name < other; }
};
std::vector<NameKind> ListKinds(int folder, int* error = nullptr);

// Real sub-folders of a native folder (no hidden ones, no links), in byte order of their names.
std::vector<std::string> ListSubFolders(const std::string& nativeFolder);

// Real sub-folders of a native folder, hidden ones included (no links), in byte order.
std::vector<std::string> ListAllSubFolders(const std::string& nativeFolder);

// ---- Tree operations on open folders ----
//
// A name read from the disk is an opaque byte string: tree operations keep it as it is and join
// it to the descriptor of the folder it was listed in, so that no later step converts it again
// ("\" is an ordinary byte of a name here) and no link met on the way is followed.

// An owned descriptor that can be moved.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

inline bool SameId(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }
// The same file as `then`, not written since: device and inode, size and last write.
inline bool SameAndUnchanged(const struct stat& now, const struct stat& then) {
  return SameId(now, then) && now.st_size == then.st_size && now.st_mtim.tv_sec == then.st_mtim.tv_sec &&
         now.st_mtim.tv_nsec == then.st_mtim.tv_nsec;
}

// Whether a name read from the disk can be handed out inside a UTF-16 path and lead back to the
// same entry: valid UTF-8 without "\" (which every path given to us reads as a separator).
bool NameRepresentable(std::string_view name);

// Opens a folder the caller named by its path (a link there is the caller's choice and followed).
Fd OpenRootFolder(const std::string& nativeFolder);

// A path a caller gave, split once into its folder and its name: the folder is held open (a path
// descriptor; links on the way are the caller's and followed), and every later act on the entry
// (temporary and private names, removals, renames) is relative to it, never to the working
// directory. `folder` is invalid (errno set) when the folder cannot be opened. A path that ends
// with a separator names a folder, as it does for the system calls: the entry is its last name,
// which must lead to a folder (a link the kernel resolves to one too), else `folder` is invalid
// with ENOTDIR (ENOENT for a missing one only where `missingFolder` allows it: a folder that a
// move is to create under that name).
struct PathEntry {
  Fd folder;
  std::string name;
};
PathEntry OpenPathEntry(const std::string& nativePath, bool missingFolder = false);

// Opens the sub-folder `name` of the open folder `folder`, never through a link. With `create` a
// missing folder is made, and a symbolic link where the folder should be is replaced by a real
// folder (as rsync does); any other entry in the way makes it fail with ENOTDIR. Without `create`
// a link or non-folder fails (ELOOP/ENOTDIR). errno tells why it failed. `made`, when given,
// tells whether the folder was made just now.
Fd OpenSubFolderAt(int folder, const std::string& name, bool create, bool* made = nullptr);

// A position in a folder tree below an open root: the current folder's descriptor and the chain
// of folders that leads to it (names as listed, with device and inode). Only the root and the
// innermost few levels keep a descriptor; a level whose descriptor was given up is opened again
// from its child through ".." (or, when that is not the same folder any more, by its names from
// the nearest open level), and checked to be the folder that was entered. So the depth is bounded
// neither by the descriptor limit nor by the stack, and a step down or up costs a few calls.
//
// A level that cannot be entered (missing, no folder, no permission) is still counted: the cursor
// stands below it without a folder (fd() is -1, error() tells why) until it leaves it again, so a
// second cursor can follow the walk of another tree step by step.
class FolderCursor {
 public:
  // `made`: the root was made just now (see made()).
  explicit FolderCursor(int root, bool made = false);
  // The current folder, or -1 (see error()).
  int fd() const { return missing_ > 0 || lost_ ? -1 : levels_.back().fd.get(); }
  // Why the current level has no folder: the errno of the step that failed; 0 when it has one.
  int error() const { return fd() >= 0 ? 0 : error_; }
  // The relative path of the current folder ("a/b/", bytes as listed).
  const std::string& relative() const { return relative_; }
  // Whether the current folder was made by this cursor (or, for the root, by its caller) just
  // now: it held nothing then.
  bool made() const { return fd() >= 0 && levels_.back().made; }
  // Enters the sub-folder `name` (never through a link; with `create` as OpenSubFolderAt).
  // False (errno set) when it has no folder there.
  bool Enter(const std::string& name, bool create = false);
  // Back to the parent level. False (errno set) when the parent cannot be opened again as the
  // folder that was entered.
  bool Leave();

 private:
  struct Level {
    std::string name;
    dev_t dev = 0;
    ino_t ino = 0;
    Fd fd;
    bool made = false;
  };
  bool Reopen(size_t index);
  std::vector<Level> levels_;  // levels_[0] is the root, always open
  size_t missing_ = 0;         // levels entered below the last real one without a folder
  bool lost_ = false;          // the last real level could not be opened again
  int error_ = 0;
  std::string relative_;
  std::vector<size_t> lengths_;  // relative_'s length before each level
};

// Walks the real folders of a tree (never links) depth first, a parent before its children and
// children in byte order of their names, holding no descriptor per level (see FolderCursor):
// `pre(cursor)` in each folder, the root first, before its sub-folders; `down(name)` just after
// the cursor entered the sub-folder `name`; `post(cursor)` in each folder after its sub-folders;
// `up(cursor, name)` back in the parent after the sub-folder `name`. `failed(relative, err)`
// names a folder that cannot be opened or read: nothing below it is walked. Without `sub` only
// the root is visited; hidden folders only with `hidden`. Null handlers are not called. A handler
// may find the cursor without a folder (fd() -1) where a parent could not be opened again.
struct TreeWalk {
  std::function<void(FolderCursor&)> pre;
  std::function<void(const std::string& name)> down;
  std::function<void(FolderCursor&)> post;
  std::function<void(FolderCursor&, const std::string& name)> up;
  std::function<void(const std::string& relative, int err)> failed;
  bool sub = true;
  bool hidden = false;
};
void WalkTree(int root, const TreeWalk& walk);

// Opens (making what is missing, as CreatePath does) the target root of a tree operation. The
// path is followed name by name from where it starts, each missing folder made in the folder the
// walk reached, so the folder opened is the one the walk made or found. With `refuseNesting`,
// a target that lies below the source root, or that holds it, is refused (Nested, errno ELOOP):
// decided on the two open folders by device and inode, compared up the chain of "..", so every
// spelling (".." included), link or bind mount of them counts, also one put on the path while it
// is walked; the folders made for it are removed again (each while its name still holds the
// folder made; only an empty one goes). The same folder for both is no nesting. `made` tells
// whether the target root itself was made just now.
enum class TargetRoot { Ok, Nested, Failed };
TargetRoot OpenTreeTarget(int sourceRoot, const std::string& nativeTarget, bool refuseNesting, Fd& target,
                          bool* made = nullptr);

// Removes the open folder `root`, named by the caller as `nativeRoot`, when it is empty: through
// the folder above it, while its name there still leads to it. True when removed.
bool RemoveEmptyRoot(int root, const std::string& nativeRoot);

// The entries of an open folder whose names match the mask, filtered, in byte order of names.
// With `kindFromListing`, an entry the listing says is a regular file is not looked at: its
// FoundEntry is KindOnly (the tree copies look at the file itself as they open it).
std::vector<FoundEntry> FindEntriesAt(int folder, std::u16string_view mask, EntryFilter filter,
                                      bool kindFromListing = false);

// Whether two paths name the same file (same device and inode): the first is followed to its file
// where it is a link, the second never is. A link at the second name is an entry of its own, even
// where it leads to the first: "the target already is the source" must never pass for a link that
// whoever may write the target's folder planted there.
bool SameFile(const std::string& a, const std::string& b);
bool SameFileAt(int folderA, const std::string& nameA, int folderB, const std::string& nameB);

// How CopyFileAt copies.
struct FileCopy {
  // The copy is written beside the target under a temporary name. With `replace` it is renamed
  // over the target, so a link at the target is replaced, never written through; without, it
  // takes the target's name only where no entry has it (EEXIST otherwise), never replacing one.
  bool replace = false;
  // The copy is on the disk before it is renamed.
  bool durable = false;
  // The source as listed: the file opened must be that one (device and inode), else ESTALE.
  const struct stat* listed = nullptr;
  bool listedKindOnly = false;  // `listed` is a KindOnly listing
  // The target is known to have no entry (its folder was just made): it is not looked at first.
  // The copy is written under a temporary name all the same, so that no reader and no later run
  // ever meets a half copy under the real name.
  bool targetAbsent = false;
  // A link at the source is followed whoever owns it. Otherwise only a link of the caller's own
  // (owned by the effective user) or of root is followed, to the file its own text names; a link
  // another user owns is refused with EACCES, so that nobody who may write the source folder can
  // make a copy publish a file only the caller may read. A link that leads to another link is
  // looked at hop by hop: each link of the chain must be one the caller may trust.
  bool anyLink = false;
  // A link at the source is never followed: ELOOP.
  bool noLink = false;
  // Receives the status of the source file copied, as it was opened.
  struct stat* copied = nullptr;
  // Receives the status of the copy written, once complete.
  struct stat* written = nullptr;
  // Called once the copy is complete, before it takes the target's name (or, made exclusively
  // under that name, before it is kept): an errno it returns makes the copy fail and go.
  std::function<int()> ready;
};

// Copies the regular file `fromName` of the folder `from` to `toName` in the folder `to` with its
// mode and access and modification times, keeping the holes of a sparse file. Nothing is left
// behind on failure. 0 or the errno of the failing step. A copy of a file onto itself does nothing
// and succeeds. Only a regular file is ever opened (a link of the caller's own is followed to one,
// see `anyLink`): anything else fails with EISDIR or EINVAL before it is opened.
int CopyFileAt(int from, const std::string& fromName, int to, const std::string& toName, const FileCopy& how);

// Whether the regular files open as `a` and `b` hold the same bytes.
bool SameBytes(int a, int b);
// Whether two entries (links not followed) are one file (device and inode, size and last write),
// or regular files that hold the same bytes: what proves that removing one loses nothing where
// the file system numbers each name on its own (a FUSE share).
bool SameFileOrBytes(int folderA, const std::string& nameA, int folderB, const std::string& nameB);

// Decides whether the entry taken away may be removed: `own` is its status (links not followed),
// `entry` as a listing describes it (a link's Stat is its target's).
using RemovalCheck = std::function<bool(const struct stat& own, const FoundEntry& entry)>;

// Removes the non-folder entry `name` (a name, never a path: ENOENT) of the open folder `folder`
// only when `still` says it still is what the caller decided on. The name is first taken away to
// a private name in that folder, the entry taken is looked at, and then removed, or put back under
// its name by an act that cannot replace (where another entry took that name meanwhile, it stays
// under the private name). 0 when removed; ESTALE when the
// entry was not removed because of the check; else the errno of the step that failed (ENOENT:
// nothing had the name).
int RemoveIfStill(int folder, const std::string& name, const RemovalCheck& still);

// Takes the entry `name` of `folder` away to a new private name (".~qz-" and 16 hex digits) in the
// same folder, which `taken` receives. 0 or the errno of the rename.
int TakeAway(int folder, const std::string& name, std::string& taken);
// Puts an entry taken away back under `name` (platform::PutBackEntry): by an act that cannot
// replace, else, where the file system has none, by a plain rename while nothing has the name.
// Where another entry took that name meanwhile it stays under its private name. Nothing to do for
// an empty `taken`.
void PutBack(int folder, const std::string& taken, const std::string& name);

// Moves an entry between folders (names of the open folders `from` and `to`, never paths).
// Without `replace` an existing target of any kind makes it fail, and the target's name is taken
// only by acts that cannot replace; where the file system has no no-replace rename, the file is
// linked under its new name before its old name goes. Across file systems a regular file is
// copied and its source removed, only while it is still the file copied, unchanged (else it fails
// with ESTALE); a move that fails there leaves no copy at the target and the target as it was. A
// link moves as a link there too (a new link with the same text, never what it leads to). A
// move of a file onto itself does nothing and succeeds (a link at the target is another entry).
// 0 or an errno.
int MoveAt(int from, const std::string& fromName, int to, const std::string& toName, bool replace);

// Deletes a non-folder entry: up to 10 attempts 100 ms apart (one on a read-only file system,
// which refuses every attempt alike). A read-only file needs no
// change of its mode for that (deleting is a write to the folder), so none is made. True when no
// such entry is left.
bool ForceDeleteAt(int folder, const std::string& name);

// Opens the regular file `path` names (its links followed by the kernel) with `flags` (O_WRONLY
// or O_RDWR, with O_APPEND or not), never anything else: the entry is held by a path descriptor
// first, checked to be a regular file, and opened through its /proc entry, so a FIFO or device
// under the name is never opened. With `create` a missing file is made. Invalid with errno set:
// EISDIR for a folder, EINVAL for other kinds, ENOENT when nothing is there (without `create`).
Fd OpenFileForWriting(const std::string& path, int flags, bool create = false);

// A regular file held by a descriptor of the entry itself (never a link's target), so that its
// mode is changed on exactly that file whatever its name leads to later.
class HeldFile {
 public:
  HeldFile(int folder, const std::string& name);
  // Whether the entry is a regular file.
  bool ok() const { return fd_.ok(); }
  const struct stat& Stat() const { return st_; }
  bool SetMode(mode_t mode);

 private:
  Fd fd_;
  struct stat st_ {};
  int folder_;
  std::string name_;
};

// Where /proc is missing: opens the regular file `name` of `folder` again with `flags` (O_RDWR,
// or O_RDONLY, which falls back to O_WRONLY for a file that cannot be read; O_NOFOLLOW or not),
// without waiting on a FIFO, and only where it is the file `held` (device and inode): invalid
// with errno ESTALE otherwise. Its mode and times can be changed through the descriptor.
Fd ReopenHeld(int folder, const std::string& name, const struct stat& held, int flags);

// Opens the regular file `name` of `folder` for reading (a link followed to one, unless
// `followLink` is false: then a link fails with ELOOP), never anything else (a FIFO or device
// under the name is not opened); `st` receives its status. Invalid with errno set otherwise:
// EISDIR for a folder, EINVAL for other kinds.
Fd OpenRegularFile(int folder, const std::string& name, struct stat& st, bool followLink = true);

// Tests only: called between looking at an entry and acting on it, so that a test can change the
// entry right there: "delete" before a file of `folder` is deleted by `name`, "copy" before the
// source file `name` of `folder` is opened, "mode" before the mode of a held file (`folder` is
// its descriptor, `name` empty) is changed, "remove" before the entry `name` of `folder` is taken
// away to be checked and removed (RemoveIfStill), "wipe" before the file `name` of `folder` is
// opened to be wiped, "target" before the target root `name` of a tree operation is opened
// (`folder` is the source root), "name" before a complete copy takes the name `name` of `folder`
// without replacing, "link" before the file `name` of `folder` is linked under its new name by a
// move. Null otherwise.
extern void (*BetweenCheckAndAct)(const char* step, int folder, const std::string& name);

// Local day numbers of file times; the file date is the last-write time cut to even seconds.
TDateTime LocalTime(const struct timespec& t);
TDateTime FileDate(const struct stat& st);
// The birth time where the file system keeps one, else the last-write time; false when the
// name cannot be looked at.
bool CreationTime(const std::string& nativePath, TDateTime& result);
// Whole minutes since the file date, halves to even.
int64_t AgeInMinutes(TDateTime fileDate);

// Writes all bytes to the descriptor; false with errno set on failure.
bool WriteAll(int fd, const char* data, size_t size);

}  // namespace qzfiles
