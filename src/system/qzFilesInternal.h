// Helpers shared by the TqzFiles sources (not part of the library's interface): path parsing,
// the native form of a path, name masks and the directory search with its entry filters.
#pragma once

#include <sys/stat.h>

#include <cstdint>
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
};

// The entries of the folder part of `folderAndMask` whose names match its name part (a mask or
// a plain name), filtered, in byte order of their names. "." and ".." are never returned. A
// folder that cannot be read gives nothing.
std::vector<FoundEntry> FindEntries(std::u16string_view folderAndMask, EntryFilter filter);
// The same for a native folder (ending with "/" or empty for the current folder) and a mask.
std::vector<FoundEntry> FindEntriesIn(const std::string& nativeFolder, std::u16string_view mask, EntryFilter filter);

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

// Whether a name read from the disk can be handed out inside a UTF-16 path and lead back to the
// same entry: valid UTF-8 without "\" (which every path given to us reads as a separator).
bool NameRepresentable(std::string_view name);

// Opens a folder the caller named by its path (a link there is the caller's choice and followed).
Fd OpenRootFolder(const std::string& nativeFolder);

// Opens the folder `relative` ("" or "a/b/", bytes as listed) below the open folder `root`, one
// level at a time and never through a link. With `create` a missing level is made, and a symbolic
// link where a folder should be is replaced by a real folder (as rsync does); any other entry in
// the way makes it fail with ENOTDIR. Without `create` a link or non-folder fails (ELOOP/ENOTDIR).
// errno tells why it failed.
Fd OpenFolderAt(int root, const std::string& relative, bool create);

// The real folders below the open folder `root` (never links), depth first with each parent
// before its children, as relative paths ending with "/"; hidden folders only with `hidden`. A
// folder whose name fails `keep` is left out with everything below it.
std::vector<std::string> ListTreeAt(int root, bool hidden, bool (*keep)(std::string_view name) = nullptr);

// The entries of an open folder whose names match the mask, filtered, in byte order of names.
std::vector<FoundEntry> FindEntriesAt(int folder, std::u16string_view mask, EntryFilter filter);

// Whether two paths name the same file (same device and inode, links followed).
bool SameFile(const std::string& a, const std::string& b);
bool SameFileAt(int folderA, const std::string& nameA, int folderB, const std::string& nameB);

// Copies the regular file `fromName` of the folder `from` to `toName` in the folder `to` with its
// mode and access and modification times, keeping the holes of a sparse file. Without `replace`
// the target is created exclusively; with it the copy is written beside the target and renamed
// over it, so a link at the target is replaced, never written through. With `durable` the copy
// is on the disk before it is renamed. Nothing is left behind on failure. 0 or the errno of the
// failing step. A copy of a file onto itself does nothing and succeeds.
int CopyFileAt(int from, const std::string& fromName, int to, const std::string& toName, bool replace,
               bool durable = false);

// Moves an entry between folders. Without `replace` an existing target of any kind makes it fail;
// across file systems a regular file is copied and its source removed. A move of a file onto
// itself does nothing and succeeds. 0 or an errno.
int MoveAt(int from, const std::string& fromName, int to, const std::string& toName, bool replace);

// Deletes a non-folder entry: up to 10 attempts 100 ms apart, a read-only file made writable
// first. True when no such entry is left.
bool ForceDeleteAt(int folder, const std::string& name);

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
