// TqzFiles: copying, moving and mirroring, with the exist modes.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "CodePage.h"
#include "Exceptions.h"
#include "FileIo.h"
#include "SysUtils.h"
#include "qzFiles.h"
#include "qzFilesInternal.h"
#include "qzMD5.h"
#include "qzStrings.h"
#include "qzToolsEvo2.h"
#include "qzToolsIdentity.h"

using namespace qzfiles;

namespace {

// Copies a regular file by path (see CopyFileAt): each path is split into its folder, held open,
// and its name. 0 or an errno.
int CopyFileTo(const std::string& from, const std::string& to, bool replace) {
  const PathEntry source = OpenPathEntry(from);
  if (!source.folder.ok()) return errno;
  const PathEntry target = OpenPathEntry(to);
  if (!target.folder.ok()) return errno;
  FileCopy how;
  how.replace = replace;
  return CopyFileAt(source.folder.get(), source.name, target.folder.get(), target.name, how);
}

// Moves a file or folder by path (see MoveAt), each path split as above. 0 or an errno.
int MovePath(const std::string& from, const std::string& to, bool replace) {
  const PathEntry source = OpenPathEntry(from);
  if (!source.folder.ok()) return errno;
  // A target named as a folder ("new/") may be missing only where a folder moves there.
  struct stat st {};
  const bool folder = ::fstatat(source.folder.get(), source.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
  const PathEntry target = OpenPathEntry(to, folder);
  if (!target.folder.ok()) return errno;
  return MoveAt(source.folder.get(), source.name, target.folder.get(), target.name, replace);
}

// Whether two files hold the same bytes, read through descriptors of regular files only: a FIFO
// or device is never opened (it has no content to compare: not the same). A link at the target
// `b` is an entry of its own, never the same as a file, whatever it leads to: "the content is
// there already" must not pass for a link another user planted (to the source itself, say).
// A file that is missing or cannot be read raises as the comparison of digests does.
bool SameContent(const UnicodeString& a, const UnicodeString& b) {
  struct stat sa {}, sb {};
  const Fd fa = OpenRegularFile(AT_FDCWD, NativePath(a), sa);
  if (!fa.ok() && (errno == EINVAL || errno == EISDIR)) return false;
  const Fd fb = fa.ok() ? OpenRegularFile(AT_FDCWD, NativePath(b), sb, false) : Fd();
  if (fa.ok() && !fb.ok() && (errno == EINVAL || errno == EISDIR || errno == ELOOP)) return false;
  if (!fa.ok() || !fb.ok()) return TqzFiles::CompareFile(a, b);
  if (sa.st_size != sb.st_size) return false;
  std::string one(1 << 16, '\0'), two(1 << 16, '\0');
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fa.get(), one.data(), one.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw EInOutError(u"Cannot read \"" + a + u"\". " + platform::Utf8ToWide(std::strerror(errno)));
    for (ssize_t got = 0; got < n;) {
      const ssize_t m = ::pread(fb.get(), two.data() + got, static_cast<size_t>(n - got), at + got);
      if (m < 0 && errno == EINTR) continue;
      if (m < 0) throw EInOutError(u"Cannot read \"" + b + u"\". " + platform::Utf8ToWide(std::strerror(errno)));
      if (m == 0) return false;  // shorter now
      got += m;
    }
    if (n == 0) {
      char extra = 0;
      return ::pread(fb.get(), &extra, 1, at) == 0;  // both end here
    }
    if (std::memcmp(one.data(), two.data(), static_cast<size_t>(n)) != 0) return false;
    at += n;
  }
}

// Whether the entry a path names is a link (not followed).
bool IsLinkEntry(const std::string& nativePath) {
  struct stat st {};
  return ::lstat(nativePath.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The target itself when no entry has its name, else its next free name.
UnicodeString UniqueTarget(const UnicodeString& target) {
  return NameTaken(NativePath(target)) ? TqzFiles::GetFreeFileName(target) : target;
}

// Moves to the next free name of `target`, retrying when another process takes it meanwhile.
int MoveToFreeName(const UnicodeString& source, const UnicodeString& target, UnicodeString& used) {
  int err = EEXIST;
  for (int attempt = 0; attempt < 10 && err == EEXIST; ++attempt) {
    used = TqzFiles::GetFreeFileName(target);
    if (used.empty()) return EEXIST;
    err = MovePath(NativePath(source), NativePath(used), false);
  }
  return err;
}

// The source and target roots of a tree operation, both open; the target root is made first.
// A tree with its sub-folders is never copied or moved into itself or into a folder of its own,
// nor into a folder that holds it: each run would nest the tree one level deeper, or take the
// source apart while it is read. That is decided on the two folders opened (see OpenTreeTarget);
// then nothing is left made and neither root is open.
struct TreeRoots {
  Fd source, target;
  bool targetMade = false;  // the target root was made just now
  bool ok() const { return source.ok() && target.ok(); }
};

TreeRoots OpenRoots(const UnicodeString& sourceRoot, const UnicodeString& targetRoot, bool sub) {
  TreeRoots roots;
  roots.source = OpenRootFolder(NativePath(sourceRoot));
  if (!roots.source.ok()) return roots;
  if (OpenTreeTarget(roots.source.get(), NativePath(targetRoot), sub, roots.target, &roots.targetMade) !=
      TargetRoot::Ok)
    roots.source = Fd();
  return roots;
}

// DestinationStartPath + Source from its first separator, doubled separators folded (the first
// character kept, so a leading "\\" of a network path survives). Empty when the part taken from
// Source holds a ".." segment.
UnicodeString KeepingPathTarget(const UnicodeString& source, const UnicodeString& startPath) {
  size_t first = 0;
  while (first < source.size() && !IsSeparator(source[first])) ++first;
  const UnicodeString rest = first < source.size() ? source.substr(first) : source;
  for (size_t start = 0; start <= rest.size();) {
    size_t end = start;
    while (end < rest.size() && !IsSeparator(rest[end])) ++end;
    if (rest.compare(start, end - start, u"..") == 0) return u"";
    start = end + 1;
  }
  const UnicodeString joined = platform::Trim(startPath + rest);
  if (joined.empty()) return joined;
  UnicodeString target(1, joined[0]);
  for (size_t i = 1; i < joined.size(); ++i)
    if (!(IsSeparator(joined[i]) && IsSeparator(target.back()) && target.size() > 1)) target.push_back(joined[i]);
  return target;
}

}  // namespace

// ---- Comparing -------------------------------------------------------------------------------

bool TqzFiles::CompareFile(const UnicodeString& FileOne, const UnicodeString& FileTwo) {
  // Both digests are read as streams and raise for a missing or unreadable file.
  const AnsiString one = TqzMD5::GetMD5FromFile(FileOne);
  const AnsiString two = TqzMD5::GetMD5FromFile(FileTwo);
  return one == two;
}

bool TqzFiles::CompareFile(const UnicodeString& FileOne, const UnicodeString& FileTwo, bool CheckFileExistsOne,
                           bool CheckFileExistsTwo, bool CompareFileName) {
  if (CheckFileExistsOne && !FileExists(FileOne)) throw Exception(u"File 1 not exists");
  if (CheckFileExistsTwo && !FileExists(FileTwo)) throw Exception(u"File 2 not exists");
  if (CompareFileName && !TqzStrings::EqualsW(NamePart(FileOne), NamePart(FileTwo), false, true)) return false;
  return CompareFile(FileOne, FileTwo);
}

// ---- Moving ----------------------------------------------------------------------------------

bool TqzFiles::MoveFile32(const UnicodeString& Source, const UnicodeString& Destination) {
  try {
    return MovePath(NativePath(Source), NativePath(Destination), false) == 0;
  } catch (...) {
    return false;
  }
}

int32_t TqzFiles::MoveFile32(const UnicodeString& Source, const UnicodeString& Destination, bool SubFolders,
                             bool IgnoreFileAttributes, bool DeleteSourcePaths) {
  int32_t moved = 0;
  try {
    const UnicodeString root = FolderPart(Source), mask = NamePart(Source), targetRoot = FolderPart(Destination);
    if (root.empty() || targetRoot.empty()) return 0;
    const TreeRoots roots = OpenRoots(root, targetRoot, SubFolders);
    if (!roots.ok()) return 0;
    const EntryFilter filter = IgnoreFileAttributes ? EntryFilter::PlainAndHidden : EntryFilter::Plain;
    // The target follows the walk of the source folder by folder. A folder that cannot be made
    // in the target (a file in its place) leaves its files where they are: they are not counted.
    FolderCursor to(roots.target.get(), roots.targetMade);
    TreeWalk walk;
    walk.sub = SubFolders;
    walk.pre = [&](FolderCursor& from) {
      if (from.fd() < 0 || to.fd() < 0) return;
      // The mode moves with the file, so read-only and hidden files keep what they were.
      for (const FoundEntry& e : FindEntriesAt(from.fd(), mask, filter))
        if (MoveAt(from.fd(), e.Name, to.fd(), e.Name, false) == 0) ++moved;
    };
    walk.down = [&](const std::string& name) { to.Enter(name, true); };
    walk.up = [&](FolderCursor& from, const std::string& name) {
      to.Leave();
      // Each folder once all below it is done; one that still holds something stays.
      if (DeleteSourcePaths && from.fd() >= 0) ::unlinkat(from.fd(), name.c_str(), AT_REMOVEDIR);
    };
    WalkTree(roots.source.get(), walk);
    if (DeleteSourcePaths) RemoveEmptyRoot(roots.source.get(), NativePath(root));
  } catch (...) {
  }
  return moved;
}

bool TqzFiles::ForceMoveFile32(const UnicodeString& Source, const UnicodeString& Destination) {
  try {
    if (SameFile(NativePath(Source), NativePath(Destination))) return true;  // already there
    // Held by a descriptor: the mode is changed on the file that moves, never on whatever its
    // name (or the target's, in a folder others may write to) leads to meanwhile.
    // Its folder is held too, so that a mode set through the name is set in that very folder.
    const PathEntry source = OpenPathEntry(NativePath(Source));
    HeldFile file(source.folder.get(), source.name);
    const mode_t mode = file.Stat().st_mode & 07777;
    const bool readOnly = file.ok() && (mode & S_IWUSR) == 0;
    if (readOnly) file.SetMode(mode | S_IWUSR);  // no longer read-only
    UnicodeString used;
    if (MoveToFreeName(Source, Destination, used) != 0) {
      if (readOnly) file.SetMode(mode);  // not moved: as it was
      return false;
    }
    return true;
  } catch (...) {
    return false;
  }
}

UnicodeString TqzFiles::ForceMoveFile32(const UnicodeString& Source, const UnicodeString& Destination,
                                        TqzEXISTS_MODE ExistMode) {
  // Source and destination are one file: it is where it should be, and it must stay.
  if (SameFile(NativePath(Source), NativePath(Destination))) return Destination;
  const bool destinationExists = FileExists(Destination);
  GetFileChangeDate(Source);  // raises for a missing source
  // The entry moved, held: its times are set on it, whatever the name it was moved to leads to by
  // then. A link moves as a link and keeps its own times; what it leads to is never touched.
  const Fd held(::open(NativePath(Source).c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat compared {};
  if (!held.ok() || ::fstat(held.get(), &compared) != 0) return u"";
  const bool link = S_ISLNK(compared.st_mode);
  UnicodeString used;
  int err = 0;
  switch (ExistMode) {
    case IF_SAME_DO_NOTHING:
      if (destinationExists && SameContent(Source, Destination)) return u"";
      err = MoveToFreeName(Source, Destination, used);
      break;
    case OVERWRITE:
      used = Destination;
      err = MovePath(NativePath(Source), NativePath(Destination), true);
      break;
    case UNIQE_FILENAME:
      err = MoveToFreeName(Source, Destination, used);
      break;
    case IF_NOT_SAME_USE_UNIQUE_FILE_NAME:
      if (destinationExists && SameContent(Source, Destination)) {
        // The content is at the destination already: the source goes, while it is still the
        // file compared, unchanged (a version saved anew meanwhile stays).
        const PathEntry source = OpenPathEntry(NativePath(Source));
        const int removed = !source.folder.ok() ? errno : RemoveIfStill(source.folder.get(), source.name, [&](const struct stat& own, const FoundEntry&) {
          return SameAndUnchanged(own, compared);
        });
        return removed == 0 ? Destination : UnicodeString();
      }
      err = MoveToFreeName(Source, Destination, used);
      break;
  }
  if (err != 0) return u"";
  if (link) return used;
  // The source's last write on the file that was moved there, through its /proc entry (Linux
  // keeps the birth time to itself). Across file systems the copy carries the source's times
  // already, and the file held is the source.
  const timespec times[2] = {timespec{0, UTIME_OMIT}, compared.st_mtim};
  if (::utimensat(AT_FDCWD, ("/proc/self/fd/" + std::to_string(held.get())).c_str(), times, 0) != 0 &&
      errno == ENOENT) {
    // No /proc here: the name moved to, where it still leads to the file held.
    const Fd moved = ReopenHeld(AT_FDCWD, NativePath(used), compared, 0);
    if (moved.ok()) ::futimens(moved.get(), times);
  }
  return used;
}

bool TqzFiles::MoveFileWithUniqueFileName(const UnicodeString& SourceFilepath, const UnicodeString& DestinationPath) {
  return !MoveAndGetFileWithUniqueFileName(SourceFilepath, DestinationPath).empty();
}

UnicodeString TqzFiles::MoveAndGetFileWithUniqueFileName(const UnicodeString& SourceFilepath,
                                                         const UnicodeString& DestinationPath) {
  try {
    if (SameFile(NativePath(SourceFilepath), NativePath(DestinationPath))) return DestinationPath;
    UnicodeString used;
    return MoveToFreeName(SourceFilepath, DestinationPath, used) == 0 ? used : UnicodeString();
  } catch (...) {
    return u"";
  }
}

// ---- Copying ---------------------------------------------------------------------------------

bool TqzFiles::CopyFile32(const UnicodeString& Source, const UnicodeString& Destination) {
  return CopyFile32(Source, Destination, uint32_t{1});
}

bool TqzFiles::CopyFile32(const UnicodeString& Source, const UnicodeString& Destination, uint32_t CopyFlags) {
  try {
    const std::string from = NativePath(Source), to = NativePath(Destination);
    if (from.empty() || to.empty()) return false;
    const int err = CopyFileTo(from, to, (CopyFlags & 1) == 0);
    errno = err;  // for the caller's error text
    return err == 0;
  } catch (...) {
    return false;
  }
}

bool TqzFiles::CopyFile32(const UnicodeString& Source, const UnicodeString& Destination, TqzEXISTS_MODE ExistMode) {
  if (SameFile(NativePath(Source), NativePath(Destination))) return true;  // the target is the source
  switch (ExistMode) {
    case IF_SAME_DO_NOTHING: return FileExists(Destination) && SameContent(Source, Destination);
    case OVERWRITE: return CopyFile32(Source, Destination, uint32_t{0});
    case UNIQE_FILENAME: return CopyFileWithUniqueFileName(Source, Destination);
    case IF_NOT_SAME_USE_UNIQUE_FILE_NAME:
      if (FileExists(Destination) && SameContent(Source, Destination)) return true;
      return CopyFileWithUniqueFileName(Source, Destination);
  }
  return false;
}

int32_t TqzFiles::CopyFile32(const UnicodeString& Source, const UnicodeString& Destination, bool SubFolders) {
  int32_t copied = 0;
  try {
    const UnicodeString root = FolderPart(Source), mask = NamePart(Source), targetRoot = FolderPart(Destination);
    if (root.empty() || targetRoot.empty()) return 0;
    const TreeRoots roots = OpenRoots(root, targetRoot, SubFolders);
    if (!roots.ok()) return 0;
    FolderCursor to(roots.target.get(), roots.targetMade);
    TreeWalk walk;
    walk.sub = SubFolders;
    walk.pre = [&](FolderCursor& from) {
      if (from.fd() < 0 || to.fd() < 0) return;  // a file where the folder belongs: its files are not copied
      // Each file is looked at once, as it is opened; a target folder made just now holds nothing.
      for (const FoundEntry& e : FindEntriesAt(from.fd(), mask, EntryFilter::Plain, true)) {
        FileCopy how;
        how.replace = true;
        how.listed = &e.Stat;
        how.listedKindOnly = e.KindOnly;
        how.targetAbsent = to.made();
        if (CopyFileAt(from.fd(), e.Name, to.fd(), e.Name, how) == 0) ++copied;
      }
    };
    walk.down = [&](const std::string& name) { to.Enter(name, true); };
    walk.up = [&](FolderCursor&, const std::string&) { to.Leave(); };
    WalkTree(roots.source.get(), walk);
  } catch (...) {
  }
  return copied;
}

bool TqzFiles::CopyFileWithUniqueFileName(const UnicodeString& SourceFilepath, const UnicodeString& DestinationPath) {
  try {
    if (SameFile(NativePath(SourceFilepath), NativePath(DestinationPath))) return true;  // the target is the source
    for (int attempt = 0; attempt < 10; ++attempt) {
      const UnicodeString target = UniqueTarget(DestinationPath);
      if (target.empty()) return false;
      const int err = CopyFileTo(NativePath(SourceFilepath), NativePath(target), false);
      if (err != EEXIST) return err == 0;  // taken meanwhile: the next free name
    }
    return false;
  } catch (...) {
    return false;
  }
}

bool TqzFiles::StreamCopyFile(const UnicodeString& Source, const UnicodeString& Destination, TqzEXISTS_MODE ExistMode) {
  UnicodeString target = Destination;
  bool exclusive = false;
  try {
    if (SameFile(NativePath(Source), NativePath(Destination))) return true;  // the target is the source
    // A link at the target is never the same file (see SameContent).
    const bool same = FileExists(Destination) && !IsLinkEntry(NativePath(Destination)) &&
                      CompareFile(Source, Destination, true, false, true);
    switch (ExistMode) {
      case IF_SAME_DO_NOTHING:
        if (same) return true;
        break;
      case OVERWRITE: break;
      case UNIQE_FILENAME:
      case IF_NOT_SAME_USE_UNIQUE_FILE_NAME:
        // An existing file, the same or not, is never overwritten here.
        target = UniqueTarget(Destination);
        exclusive = true;
        break;
    }
  } catch (...) {
    return false;
  }
  if (target.empty()) return false;
  const int err = CopyFileTo(NativePath(Source), NativePath(target), !exclusive);
  if (err != 0)
    throw EInOutError(u"Cannot copy \"" + Source + u"\" to \"" + target + u"\". " +
                      platform::Utf8ToWide(std::strerror(err)));
  return true;
}

namespace {

// A copy to the target that keeps the source's path below `startPath`: its folders are created
// first. A target of 255 characters or more raises only when asked to; otherwise it is copied
// with `longCopy` and every error becomes false. Other targets are copied with `copy`.
template <class LongCopy, class Copy>
bool CopyKeepingPath(const UnicodeString& source, const UnicodeString& startPath, bool errorWhenTooLong,
                     LongCopy longCopy, Copy copy) {
  const UnicodeString target = KeepingPathTarget(source, startPath);
  if (target.empty()) return false;
  if (target.size() >= 255) {
    if (errorWhenTooLong) throw Exception(u"destination path to long");
    try {
      TqzFiles::CreatePath(target, true);
      return longCopy(target);
    } catch (...) {
      return false;
    }
  }
  TqzFiles::CreatePath(target, true);
  return copy(target);
}

}  // namespace

bool TqzFiles::StreamCopyFileKeepingPath(const UnicodeString& Source, const UnicodeString& DestinationStartPath,
                                         bool ErrorWhenPathToLong, TqzEXISTS_MODE ExistMode) {
  const auto copy = [&](const UnicodeString& target) { return StreamCopyFile(Source, target, ExistMode); };
  return CopyKeepingPath(Source, DestinationStartPath, ErrorWhenPathToLong, copy, copy);
}

bool TqzFiles::CopyFileKeepingPath32(const UnicodeString& Source, const UnicodeString& DestinationStartPath,
                                     bool ErrorWhenPathToLong, TqzEXISTS_MODE ExistMode) {
  // A long target is copied without consulting the exist mode: an existing one makes it fail.
  return CopyKeepingPath(
      Source, DestinationStartPath, ErrorWhenPathToLong,
      [&](const UnicodeString& target) { return CopyFile32(Source, target); },
      [&](const UnicodeString& target) { return CopyFile32(Source, target, ExistMode); });
}

// ---- Mirroring -------------------------------------------------------------------------------

int32_t TqzFiles::SyncCopyFile32(const UnicodeString& Source, const UnicodeString& Destination, bool SubFolders,
                                 bool OverWrite, bool RaiseExceptions, TStrings* ExclusionPaths) {
  const UnicodeString root = FolderPart(Source), mask = NamePart(Source), targetRoot = CheckPathExt(Destination);
  // An unreachable source must never empty the target: nothing is done at all.
  const Fd sourceRoot = root.empty() || targetRoot.empty() ? Fd() : OpenRootFolder(NativePath(root));
  if (!sourceRoot.ok()) {
    if (RaiseExceptions)
      throw Exception(u"source folder " + root + u" cannot be read (" + TqzToolsIdentity::GetLastErrorMessage() +
                      u"); nothing was copied or deleted");
    return -1;
  }
  // A mirror into a folder of its own source would nest one level deeper with every run, and a
  // mirror of a folder inside its target would delete its own source: neither is done.
  Fd targetFd;
  bool targetMade = false;
  if (OpenTreeTarget(sourceRoot.get(), NativePath(targetRoot), SubFolders, targetFd, &targetMade) == TargetRoot::Nested) {
    if (RaiseExceptions)
      throw Exception(u"source folder " + root + u" and target folder " + targetRoot +
                      u" lie inside one another; nothing was copied or deleted");
    return -1;
  }
  if (ExclusionPaths != nullptr)
    for (int i = 0; i < ExclusionPaths->Count(); ++i) ExclusionPaths->Put(i, UpperCaseStr(ExclusionPaths->Get(i)));
  const auto excluded = [&](const std::string& folder) {
    return ExclusionPaths != nullptr &&
           ExclusionPaths->IndexOf(UpperCaseStr(root + platform::Utf8ToWide(folder))) >= 0;
  };
  const auto fail = [&](const std::string& folder, const std::string& name, int err) {
    if (!RaiseExceptions) return;
    errno = err;
    const UnicodeString path = platform::Utf8ToWide(folder + name);
    throw Exception(u"copy file " + root + path + u" to " + targetRoot + path + u" failed (" +
                    TqzToolsIdentity::GetLastErrorMessage() + u")");
  };
  int32_t copied = 0;
  {
    // The target follows the walk of the source folder by folder: it is a real folder of the
    // target tree, a link in its place is replaced, anything else there makes every file of the
    // folder fail.
    FolderCursor to(targetFd.ok() ? targetFd.get() : -1, targetMade);
    TreeWalk walk;
    walk.sub = SubFolders;
    walk.pre = [&](FolderCursor& from) {
      if (from.fd() < 0 || excluded(from.relative())) return;
      // Each source file is looked at once, as it is opened to be copied; only a target file that
      // may be skipped for its date makes the date of its source file needed before.
      const std::vector<FoundEntry> files = FindEntriesAt(from.fd(), mask, EntryFilter::Plain, true);
      const int folderError = targetFd.ok() ? to.error() : ENOENT;
      const bool fresh = to.made();  // a target folder made just now holds nothing
      for (const FoundEntry& e : files) {
        if (to.fd() < 0) {
          fail(from.relative(), e.Name, folderError);
          continue;
        }
        FileCopy how;
        how.replace = true;
        how.listed = &e.Stat;
        how.listedKindOnly = e.KindOnly;
        how.targetAbsent = fresh;
        struct stat source = e.Stat;
        if (!OverWrite && !fresh) {
          struct stat st {};
          if (::fstatat(to.fd(), e.Name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            how.targetAbsent = errno == ENOENT;
          } else if (S_ISREG(st.st_mode) &&
                     (!e.KindOnly || (::fstatat(from.fd(), e.Name.c_str(), &source, AT_SYMLINK_NOFOLLOW) == 0 &&
                                      S_ISREG(source.st_mode)))) {
            if (FileDate(st) == FileDate(source)) continue;
            // The file whose date was compared is the one copied.
            how.listed = &source;
            how.listedKindOnly = false;
          }
        }
        const int err = CopyFileAt(from.fd(), e.Name, to.fd(), e.Name, how);
        if (err == 0)
          ++copied;
        else
          fail(from.relative(), e.Name, err);
      }
    };
    walk.down = [&](const std::string& name) { to.Enter(name, true); };
    walk.up = [&](FolderCursor&, const std::string&) { to.Leave(); };
    // A source folder that cannot be read is never mirrored as empty (the mirror below leaves
    // its target alone); with RaiseExceptions it ends the run before anything is deleted.
    walk.failed = [&](const std::string& folder, int err) {
      if (!RaiseExceptions) return;
      errno = err;
      throw Exception(u"source folder " + root + platform::Utf8ToWide(folder) + u" cannot be read (" +
                      TqzToolsIdentity::GetLastErrorMessage() + u")");
    };
    WalkTree(sourceRoot.get(), walk);
  }
  // Mirror: target files the source does not have go, then target folders whose source folder
  // is gone, when empty. Exclusions do not apply; errors are passed over. Every step acts on the
  // entries listed in the target tree, through the descriptors of their folders; the source
  // follows the walk of the target folder by folder.
  try {
    if (!targetFd.ok()) return copied;
    FolderCursor from(sourceRoot.get());
    bool removeLeft = false;  // the folder just left is to be removed when empty
    TreeWalk walk;
    walk.sub = SubFolders;
    walk.down = [&](const std::string& name) { from.Enter(name); };
    walk.post = [&](FolderCursor& to) {
      removeLeft = false;
      if (to.fd() < 0) return;
      // A source folder that is missing, or is no real folder, holds none of these files; one
      // that cannot be looked at may hold them all.
      const int err = from.error();
      const bool sourceGone = from.fd() < 0 && (err == ENOENT || err == ENOTDIR || err == ELOOP);
      if (from.fd() < 0 && !sourceGone) return;
      // The source folder's entries by name and kind, from one listing of it. A counterpart that
      // is no folder stays mirrored; only a surely absent file (or a folder in its place) goes.
      int listError = 0;
      const std::vector<NameKind> counterparts = sourceGone ? std::vector<NameKind>() : ListKinds(from.fd(), &listError);
      if (listError != 0) return;  // what the source holds is unknown: everything may be there
      for (const FoundEntry& e : FindEntriesAt(to.fd(), mask, EntryFilter::Plain, true)) {
        const auto it = std::lower_bound(counterparts.begin(), counterparts.end(), e.Name);
        if (it != counterparts.end() && it->name == e.Name && it->type != DT_DIR) continue;
        // A listing can leave out what is there (a share's listing read from its cache): each
        // absence is confirmed by name before the file goes, and only "no such entry" (or a
        // folder) confirms it.
        if (!sourceGone) {
          struct stat st {};
          if (::fstatat(from.fd(), e.Name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? !S_ISDIR(st.st_mode)
                                                                                  : errno != ENOENT)
            continue;
        }
        ::unlinkat(to.fd(), e.Name.c_str(), 0);
      }
      removeLeft = sourceGone;
    };
    walk.up = [&](FolderCursor& to, const std::string& name) {
      from.Leave();
      if (removeLeft && to.fd() >= 0) ::unlinkat(to.fd(), name.c_str(), AT_REMOVEDIR);
      removeLeft = false;
    };
    WalkTree(targetFd.get(), walk);
  } catch (...) {
  }
  return copied;
}
