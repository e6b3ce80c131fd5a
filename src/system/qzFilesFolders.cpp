// TqzFiles: existence, folders and listings, deleting, the trash and sizes.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <unordered_set>

#include "Clock.h"
#include "CodePage.h"
#include "FileIo.h"
#include "SysUtils.h"
#include "qzFiles.h"
#include "qzFilesInternal.h"
#include "qzStrings.h"

using namespace qzfiles;

namespace {

bool IsFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Depth-first listing below `folder` (which ends with a separator, `native` is the same folder
// as the file system names it): a parent before its children. Names that a UTF-16 path cannot
// carry back to the same folder are left out with everything below them.
void ListTree(const UnicodeString& folder, const std::string& native, TStrings& list,
              std::unordered_set<UnicodeString>& known, bool recursive) {
  for (const std::string& name : ListSubFolders(native)) {
    if (!NameRepresentable(name)) continue;
    const UnicodeString sub = folder + platform::Utf8ToWide(name) + u"/";
    if (!known.insert(sub).second) continue;
    list.Add(sub);
    if (recursive) ListTree(sub, native + name + "/", list, known, true);
  }
}

class UpdateBracket {
 public:
  explicit UpdateBracket(TStrings& list) : list_(list) { list_.BeginUpdate(); }
  ~UpdateBracket() { list_.EndUpdate(); }
  UpdateBracket(const UpdateBracket&) = delete;
  UpdateBracket& operator=(const UpdateBracket&) = delete;

 private:
  TStrings& list_;
};

bool ContainsAny(const UnicodeString& path, const TStrings* entries) {
  if (entries == nullptr) return false;
  for (int i = 0; i < entries->Count(); ++i)
    if (TqzStrings::Contains(path, entries->Get(i), true)) return true;
  return false;
}

void SubDirs(const UnicodeString& searchPath, const std::string& native, TStrings& result, const TStrings* ignore,
             bool recursive, bool addRoot) {
  if (ContainsAny(searchPath, ignore)) return;
  if (addRoot) result.Add(searchPath);
  std::vector<std::pair<UnicodeString, std::string>> level;
  for (const std::string& name : ListSubFolders(native)) {
    if (!NameRepresentable(name)) continue;
    const UnicodeString sub = searchPath + platform::Utf8ToWide(name) + u"/";
    if (ContainsAny(sub, ignore)) continue;
    result.Add(sub);
    level.emplace_back(sub, native + name + "/");
  }
  if (recursive)
    for (const auto& [sub, subNative] : level) SubDirs(sub, subNative, result, ignore, true, false);
}

// Symbolic links to folders directly inside an open folder are removed as links.
void RemoveFolderLinks(int folder) {
  for (const FoundEntry& e : FindEntriesAt(folder, u"*", EntryFilter::Any))
    if (e.IsLinkToFolder)
      RemoveIfStill(folder, e.Name, [](const struct stat&, const FoundEntry& now) { return now.IsLinkToFolder; });
}

// ---- trash ----

std::string TrashFolder() {
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data != nullptr && data[0] == '/') return std::string(data) + "/Trash";
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] == 0) return {};
  return std::string(home) + "/.local/share/Trash";
}

// Percent-encoding of a path as the trash info file keeps it (every byte but the unreserved
// characters and "/").
std::string EscapePath(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string LocalDeletionDate() {
  const std::time_t now = std::chrono::system_clock::to_time_t(platform::ClockNow());
  std::tm tm {};
  ::localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

bool MakeFolder(const std::string& path) { return ::mkdir(path.c_str(), 0700) == 0 || (errno == EEXIST && IsFolder(path)); }

// Copies the regular file (holes kept, on the disk before this returns) or link `name` of the
// folder `folder` to `toName` of the open folder `to` (never over another entry), keeping the
// mode. `copied` receives the status of the file copied (of the link itself for a link),
// `written` that of the copy.
bool CopyEntry(int folder, const std::string& name, int to, const std::string& toName, const struct stat& st,
               struct stat& copied, struct stat& written) {
  if (S_ISLNK(st.st_mode)) {
    std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
    const ssize_t n = ::readlinkat(folder, name.c_str(), target.data(), target.size());
    if (n < 0 || static_cast<size_t>(n) >= target.size()) return false;
    target.resize(static_cast<size_t>(n));
    copied = st;
    return ::symlinkat(target.c_str(), to, toName.c_str()) == 0 &&
           ::fstatat(to, toName.c_str(), &written, AT_SYMLINK_NOFOLLOW) == 0;
  }
  FileCopy how;
  how.durable = true;
  how.listed = &st;
  how.copied = &copied;
  how.written = &written;
  return S_ISREG(st.st_mode) && CopyFileAt(folder, name, to, toName, how) == 0;
}

}  // namespace

bool TqzFiles::FileExists(const UnicodeString& Path) {
  try {
    return !FindEntries(Path, EntryFilter::Plain).empty();
  } catch (...) {
    return false;
  }
}

bool TqzFiles::PathExists(const UnicodeString& Path) {
  const size_t nameStart = NameStart(Path);
  if (nameStart == 0) return false;
  const UnicodeString folder = CheckPathExt(Path.substr(0, nameStart));
  if (folder.empty()) return false;
  return IsFolder(NativePath(folder));
}

bool TqzFiles::CreatePath(const UnicodeString& Path, bool CheckExistence) {
  try {
    const UnicodeString folder = FolderPart(Path);
    if (CheckExistence && PathExists(folder)) return true;
    bool last = false;
    for (size_t i = 0; i < folder.size(); ++i) {
      if (!IsSeparator(folder[i])) continue;
      // Each level, whether it exists or not; only the deepest one decides the result.
      last = ::mkdir(NativePath(std::u16string_view(folder).substr(0, i + 1)).c_str(), 0777) == 0;
    }
    return last;
  } catch (...) {
    return false;
  }
}

bool TqzFiles::DirectoryIsEmpty(const UnicodeString& Path) {
  try {
    DIR* dir = ::opendir(NativePath(CheckPathExt(Path)).c_str());
    if (dir == nullptr) return false;
    bool empty = true;
    while (const dirent* d = ::readdir(dir)) {
      const std::string_view name = d->d_name;
      if (name != "." && name != "..") {
        empty = false;
        break;
      }
    }
    ::closedir(dir);
    return empty;
  } catch (...) {
    return false;
  }
}

bool TqzFiles::DeleteDirectoryIsEmpty(const UnicodeString& Path) {
  try {
    const std::string path = NativePath(CheckPathExt(Path));
    return IsFolder(path) && DirectoryIsEmpty(Path) && ::rmdir(path.c_str()) == 0;
  } catch (...) {
    return false;
  }
}

bool TqzFiles::DeletePath(const UnicodeString& Path, bool Recursive) {
  try {
    const UnicodeString folder = FolderPart(Path);
    if (folder.empty()) return false;
    const std::string native = NativePath(folder);
    if (!Recursive) return ::rmdir(native.c_str()) == 0;
    // The folders as listed, each removed through its parent's descriptor once all below it is
    // gone; links to folders inside them go as links.
    const Fd root = OpenRootFolder(native);
    if (!root.ok()) return false;
    bool ok = true;
    TreeWalk walk;
    walk.post = [&](FolderCursor& folder) {
      if (folder.fd() >= 0) RemoveFolderLinks(folder.fd());
    };
    walk.up = [&](FolderCursor& parent, const std::string& name) {
      if (parent.fd() < 0 || ::unlinkat(parent.fd(), name.c_str(), AT_REMOVEDIR) != 0) ok = false;
    };
    walk.failed = [&](const std::string&, int) { ok = false; };
    WalkTree(root.get(), walk);
    if (!RemoveEmptyRoot(root.get(), native)) ok = false;
    return ok;
  } catch (...) {
    return false;
  }
}

bool TqzFiles::GetPathList(const UnicodeString& Root, TStrings& PathList, bool AddRoot, bool Recursive) {
  try {
    const UnicodeString folder = FolderPart(Root);
    std::unordered_set<UnicodeString> known;
    for (int i = 0; i < PathList.Count(); ++i) known.insert(PathList.Get(i));
    if (AddRoot) {
      PathList.Add(folder);
      known.insert(folder);
    }
    if (!folder.empty()) ListTree(folder, NativePath(folder), PathList, known, Recursive);
  } catch (...) {
  }
  return true;
}

bool TqzFiles::GetFlatPathList(const UnicodeString& Root, TStrings& PathList) {
  try {
    const UnicodeString folder = CheckPathExt(Root);
    if (!folder.empty())
      for (const std::string& name : ListSubFolders(NativePath(folder)))
        if (NameRepresentable(name)) PathList.Add(platform::Utf8ToWide(name));
  } catch (...) {
  }
  return true;
}

bool TqzFiles::GetSubDirs(const UnicodeString& SSearchPath, TStrings& ResultList, const TStrings* IgnorePathes,
                          bool Recusive, bool AddRoot) {
  UpdateBracket bracket(ResultList);
  if (ContainsAny(SSearchPath, IgnorePathes)) return false;
  try {
    SubDirs(SSearchPath, NativePath(SSearchPath), ResultList, IgnorePathes, Recusive, AddRoot);
  } catch (...) {
  }
  return ResultList.Count() > 0;
}

bool TqzFiles::ForceDeleteFile(const UnicodeString& Filename) {
  try {
    return ForceDeleteAt(AT_FDCWD, NativePath(Filename));
  } catch (...) {
    return false;
  }
}

bool TqzFiles::MoveFileToRecycleBin(const UnicodeString& SFileName) {
  try {
    std::string path = NativePath(platform::Trim(SFileName));
    // A name given with a trailing separator names a folder: only a folder itself goes then.
    const bool folderOnly = path.size() > 1 && path.back() == '/';
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (path.empty()) return false;
    // The entry is held by its folder and name from here on.
    const size_t cut = path.rfind('/');
    const Fd folder = OpenRootFolder(cut == std::string::npos ? std::string() : path.substr(0, cut + 1));
    const std::string entry = cut == std::string::npos ? path : path.substr(cut + 1);
    struct stat st {};
    if (!folder.ok() || ::fstatat(folder.get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (folderOnly && !S_ISDIR(st.st_mode)) {
      errno = ENOTDIR;
      return false;
    }
    if (path[0] != '/') {
      char cwd[4096];
      if (::getcwd(cwd, sizeof cwd) == nullptr) return false;
      path = std::string(cwd) + "/" + path;
    }
    const std::string trash = TrashFolder();
    if (trash.empty()) return false;
    const std::string data = trash.substr(0, trash.rfind('/'));
    // The data folder may be missing on a fresh account; the trash folders are the user's own.
    CreatePath(platform::Utf8ToWide(data + "/"), true);
    if (!MakeFolder(trash) || !MakeFolder(trash + "/files") || !MakeFolder(trash + "/info")) return false;
    const std::string base = path.substr(path.rfind('/') + 1);
    if (base.empty() || base == "." || base == "..") return false;
    const std::string info = "[Trash Info]\nPath=" + EscapePath(path) + "\nDeletionDate=" + LocalDeletionDate() + "\n";
    // A name already in the trash gets a number before its extension ("f.2.txt"), as the
    // desktop's own trash does.
    size_t dot = base.rfind('.');
    if (dot == 0 || dot == std::string::npos) dot = base.size();
    std::string stem = base.substr(0, dot);
    const std::string ext = base.substr(dot);
    // Its info file adds ".trashinfo" and a number may come in: a long name is cut (at a UTF-8
    // character's start) so that both stay within the 255 bytes a name may have.
    constexpr size_t kRoom = 255 - std::char_traits<char>::length(".trashinfo") - 6;
    const bool shortened = base.size() > kRoom;
    if (shortened && ext.size() < kRoom) {
      stem.resize(kRoom - ext.size());
      while (!stem.empty() && (static_cast<unsigned char>(stem.back()) & 0xC0) == 0x80) stem.pop_back();
      if (!stem.empty() && (static_cast<unsigned char>(stem.back()) & 0x80) != 0) stem.pop_back();
    }
    // Every act in the trash is relative to its two folders, held open.
    const Fd files = OpenRootFolder(trash + "/files"), infos = OpenRootFolder(trash + "/info");
    if (!files.ok() || !infos.ok()) return false;
    for (int n = 1; n <= 10000; ++n) {
      const std::string name = n == 1 && !shortened ? base : n == 1 ? stem + ext : stem + "." + std::to_string(n) + ext;
      const std::string infoName = name + ".trashinfo";
      const int fd = ::openat(infos.get(), infoName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0) {
        if (errno == EEXIST) continue;
        return false;
      }
      const bool written = WriteAll(fd, info.data(), info.size()) && ::fsync(fd) == 0;
      ::close(fd);
      struct stat there {};
      if (!written || ::fstatat(files.get(), name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) {
        // An item left without its info file: the next name.
        ::unlinkat(infos.get(), infoName.c_str(), 0);
        if (!written) return false;
        continue;
      }
      // Never over an item that took the name since it was found free.
      int rc = ::renameat2(folder.get(), entry.c_str(), files.get(), name.c_str(), RENAME_NOREPLACE);
      // No such rename here (a share): a file is linked first, never over a name taken (see
      // MoveAt); a folder cannot be, and is renamed.
      if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
        if (S_ISDIR(st.st_mode)) {
          rc = ::renameat(folder.get(), entry.c_str(), files.get(), name.c_str());
        } else {
          rc = MoveAt(folder.get(), entry, files.get(), name, false);
          errno = rc;
        }
      }
      if (rc == 0) return true;
      if (errno == EEXIST) {
        ::unlinkat(infos.get(), infoName.c_str(), 0);
        continue;
      }
      bool moved = false;
      struct stat copied {}, made {};
      if (errno == EXDEV && CopyEntry(folder.get(), entry, files.get(), name, st, copied, made)) {
        // The original goes only while it is still what was copied, unchanged, and while the copy
        // still holds its name in the trash; a file saved anew under either name meanwhile stays,
        // and the copy in the trash goes again (while its name holds it).
        moved = RemoveIfStill(folder.get(), entry, [&](const struct stat& own, const FoundEntry& e) {
                  struct stat now {};
                  if (::fstatat(files.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !SameId(now, made))
                    return false;
                  if (S_ISLNK(copied.st_mode)) return SameId(own, copied);
                  return !e.IsLink && SameAndUnchanged(own, copied);
                }) == 0;
        if (!moved)
          RemoveIfStill(files.get(), name, [&](const struct stat& own, const FoundEntry&) { return SameId(own, made); });
      }
      if (!moved) ::unlinkat(infos.get(), infoName.c_str(), 0);
      return moved;
    }
    return false;
  } catch (...) {
    return false;
  }
}

int64_t TqzFiles::GetSizeOfFile(const UnicodeString& Name) {
  try {
    if (Name.empty()) return 0;
    const std::vector<FoundEntry> found = FindEntries(Name, EntryFilter::Any);
    if (found.empty()) return 0;
    const FoundEntry& e = found.front();
    return (e.IsFolder || e.IsLinkToFolder) ? 0 : static_cast<int64_t>(e.Stat.st_size);
  } catch (...) {
    return 0;
  }
}
