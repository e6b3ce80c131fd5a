// TqzFiles: whole-file contents: loading, saving, appending one file to another, blank files.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "CodePage.h"
#include "Exceptions.h"
#include "FileIo.h"
#include "qzFiles.h"
#include "qzFilesInternal.h"
#include "qzMD5.h"
#include "SysUtils.h"

using namespace qzfiles;

namespace {

// Reserves room for a large buffer and asks for huge pages there before it is first touched.
void ReserveLarge(std::string& buffer, size_t size) {
  buffer.reserve(size);
  platform::AdviseHugePages(buffer.data(), size);
}

// Reads up to maxSize bytes of a regular file. The size is checked before anything is allocated.
bool Load(const UnicodeString& fileName, AnsiString& data, uint16_t accessMode, int64_t maxSize) {
  int flags = O_CLOEXEC | O_NONBLOCK;  // non-blocking so that a FIFO cannot stall the open
  switch (accessMode & 0x000F) {
    case TqzFiles::fmOpenRead: flags |= O_RDONLY; break;
    case TqzFiles::fmOpenReadWrite: flags |= O_RDWR; break;
    default: return false;  // write-only or unknown: nothing can be read
  }
  if (fileName.empty()) return false;
  const std::string path = NativePath(fileName);
  platform::UniqueFd fd(::open(path.c_str(), flags));
  if (!fd.ok()) return false;
  // No lock is taken or waited on: a file that may be written in place (a second hard link, a
  // bind mount) is read as its last complete write left it (FileIo.h).
  struct stat st {};
  const bool inPlace = platform::StatMayBeWrittenInPlace(fd.get(), st);
  if (!S_ISREG(st.st_mode)) return false;
  const int64_t want = std::min<int64_t>(st.st_size, maxSize);
  if (want >= TqzFiles::MaxLoadSize && maxSize >= TqzFiles::MaxLoadSize) return false;  // beyond one string
  if (inPlace) {
    std::string whole;
    if (platform::ReadCompleteFile(fd.get(), path, whole) != 0) return false;
    if (static_cast<int64_t>(whole.size()) > maxSize) whole.resize(static_cast<size_t>(maxSize));
    if (whole.size() >= TqzFiles::MaxLoadSize) return false;
    data = std::move(whole);
    return true;
  }
  const size_t size = static_cast<size_t>(want);
  std::string buffer;
  ReserveLarge(buffer, size);
  // The bytes go straight from the file into the result. C++20 offers no way to give a string its
  // length without writing its bytes first (resize_and_overwrite comes with C++23), so the room
  // is cleared once before the read fills it.
  buffer.resize(size);
  size_t have = 0;
  while (have < size) {
    const ssize_t r = ::read(fd.get(), buffer.data() + have, size - have);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (r == 0) break;
    have += static_cast<size_t>(r);
  }
  // A shortfall ("stream read exception - data size mismatch") fails the load.
  if (have != size) return false;
  data = std::move(buffer);
  return true;
}

[[noreturn]] void RaiseOpenError(const UnicodeString& fileName, int err) {
  throw EInOutError(u"Cannot open file \"" + fileName + u"\". " + platform::Utf8ToWide(std::strerror(err)));
}

}  // namespace

bool TqzFiles::LoadFileToString(const UnicodeString& FileName, AnsiString& Data) {
  return LoadFileToString(FileName, Data, static_cast<uint16_t>(fmOpenRead | fmShareDenyWrite));
}

bool TqzFiles::LoadFileToString(const UnicodeString& FileName, AnsiString& Data, uint16_t AccessMode) {
  try {
    return Load(FileName, Data, AccessMode, MaxLoadSize);
  } catch (...) {
    return false;
  }
}

bool TqzFiles::LoadFileToString(const UnicodeString& FileName, AnsiString& Data, int32_t MaxSize) {
  if (MaxSize < 0) return false;
  try {
    return Load(FileName, Data, static_cast<uint16_t>(fmOpenRead | fmShareDenyWrite), MaxSize);
  } catch (...) {
    return false;
  }
}

bool TqzFiles::SaveStringToFile(const UnicodeString& FileName, const AnsiString& Data, bool Append, bool MD5Check,
                                const AnsiString& MD5) {
  try {
    const std::string path = NativePath(FileName);
    if (path.empty()) return false;
    if (Append) {
      const Fd fd = OpenFileForWriting(path, O_WRONLY | O_APPEND, true);
      // "stream write exception - data size mismatch" when not every byte is written.
      if (!fd.ok() || !WriteAll(fd.get(), Data.data(), Data.size())) return false;
    } else {
      // A link keeps pointing at the file, and an existing file keeps its owner, mode and links.
      const int err = platform::ReplaceFileContent(path, Data, 0666);
      if (err != 0) return false;
    }
    // "MD5 check failed": the data stays written.
    if (MD5Check && TqzMD5::GetMD5FromFile(FileName) != MD5) return false;
    return true;
  } catch (...) {
    return false;
  }
}

bool TqzFiles::MergeFiles(const UnicodeString& FirstFileName, const UnicodeString& SecondFileName) {
  if (!FileExists(FirstFileName) || !FileExists(SecondFileName)) return false;
  platform::UniqueFd in(::open(NativePath(FirstFileName).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!in.ok()) RaiseOpenError(FirstFileName, errno);
  // Only the regular file found is opened for writing, never what took its name since.
  const Fd out = OpenFileForWriting(NativePath(SecondFileName), O_WRONLY | O_APPEND);
  if (!out.ok()) RaiseOpenError(SecondFileName, errno);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) RaiseOpenError(FirstFileName, errno);
  // Exactly the first file's size at the start: appending a file to itself doubles it once.
  int64_t left = st.st_size;
  std::string buffer(1 << 16, '\0');
  while (left > 0) {
    const ssize_t r = ::read(in.get(), buffer.data(), static_cast<size_t>(std::min<int64_t>(left, buffer.size())));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) throw EInOutError(u"Stream read error in \"" + FirstFileName + u"\"");
    if (!WriteAll(out.get(), buffer.data(), static_cast<size_t>(r)))
      throw EInOutError(u"Stream write error in \"" + SecondFileName + u"\": " +
                        platform::Utf8ToWide(std::strerror(errno)));
    left -= r;
  }
  return true;
}

bool TqzFiles::CreateBlankFile(const UnicodeString& Filename) {
  try {
    if (Filename.empty()) return false;
    const int fd = ::open(NativePath(Filename).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  } catch (...) {
    return false;
  }
}
