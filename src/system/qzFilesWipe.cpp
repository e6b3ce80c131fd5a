// TqzFiles: deleting by mask and age, the secure wipe.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>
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

// Overwrites the regular file `name` of the folder `folder` in place, gives it `renames` new
// names in that folder (a GUID each), then empties and deletes it. Only a regular file of its own
// (never a link) is ever opened, and with `listed` only the file listed: it is held first by a
// path descriptor, which opens nothing, checked, and then opened for writing through its /proc
// entry, which leads to that very file whatever the name holds by then; so a FIFO or device put
// in its place is never opened. Each new name and the removal act only while the name holds that
// file.
bool WipeAt(int folder, const std::string& name, int32_t rewrittenTimes, int32_t renameTimes,
            const struct stat* listed = nullptr) {
  if (name.empty()) return false;
  if (BetweenCheckAndAct != nullptr) BetweenCheckAndAct("wipe", folder, name);
  const Fd held(::openat(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!held.ok() || ::fstat(held.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (listed != nullptr && !SameId(st, *listed)) return false;  // another entry has the name now
  Fd fd(::open(("/proc/self/fd/" + std::to_string(held.get())).c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  // Without /proc the entry is opened again by its name, never through a link, and wiped only
  // where that is the file held.
  if (!fd.ok() && errno == ENOENT) fd = ReopenHeld(folder, name, st, O_RDWR | O_NOFOLLOW);
  if (!fd.ok()) return false;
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
  // New names in the file's own folder, so that the old name tells nothing. A name that no longer
  // holds the file wiped is given back what it holds, and nothing more is done under it.
  const auto isWiped = [&](const struct stat& own, const FoundEntry&) { return SameId(own, st); };
  std::string current = name;
  for (int32_t i = 0; i < renameTimes; ++i) {
    const std::string next = platform::GuidToString(platform::NewGuid());
    int rc = ::renameat2(folder, current.c_str(), folder, next.c_str(), RENAME_NOREPLACE);
    // No such rename on this file system (a FUSE share): the new name is random, so a plain one
    // will do.
    if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) rc = ::renameat(folder, current.c_str(), folder, next.c_str());
    if (rc != 0) {
      ok = false;
      continue;
    }
    struct stat now {};
    if (::fstatat(folder, next.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && SameId(now, st)) {
      current = next;
      continue;
    }
    PutBack(folder, next, current);
    return false;
  }
  if (::ftruncate(fd.get(), 0) != 0 || ::fdatasync(fd.get()) != 0) ok = false;
  if (RemoveIfStill(folder, current, isWiped) != 0) ok = false;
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
      if (!e.IsLink && S_ISREG(e.Stat.st_mode)) WipeAt(folder.fd(), e.Name, rewritten, renames, &e.Stat);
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
    // A file is old enough to go when it is a file (no folder, no link to one) whose age is at
    // least AgeInMin: judged on what is about to be removed, taken away from its name first, so
    // that a file saved anew under the name after the listing stays.
    const auto oldEnough = [&](const FoundEntry& e) {
      return !e.IsFolder && !e.IsLinkToFolder &&
             (AgeInMin == 0 || AgeInMinutes(FileDate(e.Stat)) >= static_cast<int64_t>(AgeInMin));
    };
    walk.pre = [&](FolderCursor& folder) {
      if (folder.fd() < 0) return;
      for (const FoundEntry& e : FindEntriesAt(folder.fd(), mask, EntryFilter::Plain)) {
        if (!oldEnough(e)) continue;  // young when listed: never touched
        if (RetainExecutables) {
          const UnicodeString ext = LowerCaseStr(NameExtension(e.WName));
          if (ext == u".dll" || ext == u".exe" || ext == u".com" || ext == u".sys") continue;
        }
        // A removal that fails for another reason is tried again a few times, 100 ms apart; not
        // on a read-only file system, which refuses every attempt alike.
        for (int attempt = 0; attempt < 10; ++attempt) {
          // A file whose age the look after the take-away cannot confirm (written anew, or on a
          // file system whose rename gives it the current time) is put back and kept.
          const int err = RemoveIfStill(folder.fd(), e.Name, [&](const struct stat&, const FoundEntry& taken) {
            return oldEnough(taken);
          });
          if (err == 0) ++deleted;
          if (err == 0 || err == ESTALE || err == ENOENT || err == EROFS) break;
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
      }
    };
    WalkTree(rootFd.get(), walk);
  } catch (...) {
  }
  return deleted;
}

bool TqzFiles::WipeFile(const UnicodeString& SzFilename, int32_t RewrittenTimes, int32_t RenameTimes) {
  try {
    // Every step acts in the file's folder, held open.
    const Fd folder = OpenRootFolder(NativePath(FolderPart(SzFilename)));
    return folder.ok() && WipeAt(folder.get(), NativePath(NamePart(SzFilename)), RewrittenTimes, RenameTimes);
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
