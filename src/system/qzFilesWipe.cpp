// TqzFiles: deleting by mask and age, the secure wipe.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "CodePage.h"
#include "FileIo.h"
#include "Guid.h"
#include "qzFiles.h"
#include "qzFilesInternal.h"
#include "qzToolsEvo2.h"

using namespace qzfiles;

namespace {

constexpr size_t WipeBlock = 65536;

// One upper-case letter from the system's random source.
char RandomLetter() {
  unsigned char byte = 0;
  // 26 * 9 = 234: bytes from 234 up would favour the first letters, so they are drawn again.
  for (int attempt = 0; attempt < 64; ++attempt) {
    if (::getrandom(&byte, 1, 0) == 1 && byte < 234) break;
  }
  return static_cast<char>('A' + byte % 26);
}

char PassPattern(int pass) {
  if (pass >= 8) return RandomLetter();
  if (pass == 7) return static_cast<char>(0xF6);
  return pass % 2 == 1 ? '\0' : static_cast<char>(0xFF);
}

bool WriteAt(int fd, const char* data, size_t size, off_t offset) {
  size_t done = 0;
  while (done < size) {
    const ssize_t w = ::pwrite(fd, data + done, size - done, offset + static_cast<off_t>(done));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    done += static_cast<size_t>(w);
  }
  return true;
}

// Overwrites the file `name` of the folder `folder` in place, gives it `renames` new names in
// that folder (`prefix` + a GUID: the new names are resolved like `name`), then empties and
// deletes it. Never through a link: the file itself or nothing.
bool WipeAt(int folder, const std::string& prefix, const std::string& name, int32_t rewrittenTimes, int32_t renameTimes) {
  if (name.empty()) return false;
  Fd fd(::openat(folder, name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.ok()) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const off_t size = st.st_size;
  const int passes = rewrittenTimes < 1 ? (size > 0 ? 7 : 0) : rewrittenTimes;
  bool ok = true;
  std::string block(static_cast<size_t>(std::min<off_t>(size, WipeBlock)), '\0');
  // Pass by pass over the whole file, each pass on the disk before the next begins. Only the
  // ranges that hold data are overwritten: a hole holds nothing to wipe, and writing it would
  // allocate it (a large sparse file would fill the file system). Writing inside the data
  // ranges leaves the holes where they are, so each pass finds the same ranges.
  for (int pass = 1; pass <= passes && ok; ++pass) {
    for (off_t pos = 0; pos < size && ok;) {
      off_t data = ::lseek(fd.get(), pos, SEEK_DATA);
      off_t hole = size;
      if (data < 0) {
        if (errno == ENXIO) break;  // nothing but a hole up to the end
        data = pos;                 // no hole lookup on this file system: all of it is data
      } else {
        hole = ::lseek(fd.get(), data, SEEK_HOLE);
        if (hole < 0 || hole > size) hole = size;
      }
      if (data >= size) break;
      for (off_t offset = data; offset < hole && ok; offset += WipeBlock) {
        const size_t length = static_cast<size_t>(std::min<off_t>(hole - offset, WipeBlock));
        std::fill(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(length), PassPattern(pass));
        ok = WriteAt(fd.get(), block.data(), length, offset);
      }
      pos = hole;
    }
    if (ok) ok = ::fdatasync(fd.get()) == 0;
  }
  // New names in the file's own folder, so that the old name tells nothing.
  std::string current = name;
  for (int32_t i = 0; i < renameTimes; ++i) {
    const std::string next = prefix + platform::GuidToString(platform::NewGuid());
    if (::renameat2(folder, current.c_str(), folder, next.c_str(), RENAME_NOREPLACE) == 0) {
      current = next;
    } else {
      ok = false;
    }
  }
  if (::ftruncate(fd.get(), 0) != 0 || ::fdatasync(fd.get()) != 0) ok = false;
  if (::unlinkat(folder, current.c_str(), 0) != 0) ok = false;
  return ok;
}

// Wipes the matching files of every folder of the tree as listed (hidden folders too), each
// through the descriptor of its folder.
void SecureDeleteIn(const std::string& root, std::u16string_view mask, bool withSub, int32_t rewritten,
                    int32_t renames) {
  const Fd rootFd = OpenRootFolder(root);
  if (!rootFd.ok()) return;
  TreeWalk walk;
  walk.sub = withSub;
  walk.hidden = true;
  walk.pre = [&](FolderCursor& folder) {
    if (folder.fd() < 0) return;
    for (const FoundEntry& e : FindEntriesAt(folder.fd(), mask, EntryFilter::Any))
      if (!e.IsLink && S_ISREG(e.Stat.st_mode)) WipeAt(folder.fd(), "", e.Name, rewritten, renames);
  };
  WalkTree(rootFd.get(), walk);
}

}  // namespace

int32_t TqzFiles::DeleteFile32(const UnicodeString& Source, uint32_t AgeInMin, bool Subfolder, bool RetainExecutables) {
  int32_t deleted = 0;
  try {
    const UnicodeString root = FolderPart(Source);
    const UnicodeString mask = NamePart(Source);
    // Every file is deleted through the descriptor of the folder it was listed in, by the name
    // it has on the disk.
    const Fd rootFd = OpenRootFolder(NativePath(root));
    if (!rootFd.ok()) return 0;
    TreeWalk walk;
    walk.sub = Subfolder && !root.empty();
    walk.pre = [&](FolderCursor& folder) {
      if (folder.fd() < 0) return;
      for (const FoundEntry& e : FindEntriesAt(folder.fd(), mask, EntryFilter::Plain)) {
        if (AgeInMin != 0 && AgeInMinutes(FileDate(e.Stat)) < static_cast<int64_t>(AgeInMin)) continue;
        if (RetainExecutables) {
          const UnicodeString ext = LowerCaseStr(NameExtension(e.WName));
          if (ext == u".dll" || ext == u".exe" || ext == u".com" || ext == u".sys") continue;
        }
        if (ForceDeleteAt(folder.fd(), e.Name)) ++deleted;
      }
    };
    WalkTree(rootFd.get(), walk);
  } catch (...) {
  }
  return deleted;
}

bool TqzFiles::WipeFile(const UnicodeString& SzFilename, int32_t RewrittenTimes, int32_t RenameTimes) {
  try {
    return WipeAt(AT_FDCWD, NativePath(FolderPart(SzFilename)), NativePath(SzFilename), RewrittenTimes, RenameTimes);
  } catch (...) {
    return false;
  }
}

void TqzFiles::SecureDeleteFiles(const UnicodeString& APath, const UnicodeString& AFindMask, bool AWithSub,
                                 int32_t RewrittenTimes, int32_t RenameTimes) {
  try {
    if (APath.empty() || AFindMask.empty()) return;
    SecureDeleteIn(NativePath(CheckPathExt(APath)), AFindMask, AWithSub, RewrittenTimes, RenameTimes);
  } catch (...) {
  }
}
