#include "Zip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <deque>
#include <mutex>

#include "CodePage.h"
#include "Exceptions.h"
#include "FileIo.h"

namespace platform {

namespace {

std::mutex limitsLock;
ZipLimits limits;

std::string ErrorText(zip_error_t* error) { return zip_error_strerror(error); }

std::string ArchiveError(zip_t* za) { return ErrorText(zip_get_error(za)); }

[[noreturn]] void Fail(const std::string& utf8Message) { throw Exception(Utf8ToWide(utf8Message)); }

// The archive file as libzip reads and writes it in Write mode. It does what libzip's own file
// source does, except for the name of the new archive: that is written under a temporary name that
// fits beside the longest file name (libzip's own adds 7 bytes to the archive's name), and renamed
// over the archive when complete, both in the archive's folder as held when it was first looked at.
// A replaced archive keeps the mode of the archive read; a new one gets 0666 less the umask. An
// archive libzip removes (it has no items left) goes only while its name still holds the archive
// read, unchanged. libzip frees the object (ZIP_SOURCE_FREE).
class ArchiveFile {
 public:
  explicit ArchiveFile(std::string path) : path_(std::move(path)) {
    zip_error_init(&error_);
    const size_t slash = path_.rfind('/');
    name_ = slash == std::string::npos ? path_ : path_.substr(slash + 1);
    folder_ = slash == std::string::npos ? "." : slash == 0 ? "/" : path_.substr(0, slash);
  }
  ~ArchiveFile() {
    if (readFd_ >= 0) ::close(readFd_);
    Rollback();
    if (dir_ >= 0) ::close(dir_);
    zip_error_fini(&error_);
  }
  ArchiveFile(const ArchiveFile&) = delete;
  ArchiveFile& operator=(const ArchiveFile&) = delete;

  static zip_int64_t Callback(void* self, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    return static_cast<ArchiveFile*>(self)->Do(data, len, cmd);
  }

 private:
  zip_int64_t Do(void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    switch (cmd) {
      case ZIP_SOURCE_SUPPORTS: return ZIP_SOURCE_SUPPORTS_WRITABLE;
      case ZIP_SOURCE_OPEN:
        // Without waiting on a FIFO under the archive's name: only a regular file is read.
        if (readFd_ < 0) readFd_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (readFd_ < 0) return Failed(ZIP_ER_OPEN);
        if (struct stat kind {}; ::fstat(readFd_, &kind) != 0 || !S_ISREG(kind.st_mode)) return Failed(ZIP_ER_OPEN);
        // The archive read: what a later save keeps the mode of and a removal checks against.
        if (!haveRead_ && ::fstat(readFd_, &read_) == 0) haveRead_ = true;
        return ::lseek(readFd_, 0, SEEK_SET) < 0 ? Failed(ZIP_ER_SEEK) : 0;
      case ZIP_SOURCE_READ:
        for (;;) {
          const ssize_t got = ::read(readFd_, data, len);
          if (got >= 0) return got;
          if (errno != EINTR) return Failed(ZIP_ER_READ);
        }
      case ZIP_SOURCE_CLOSE:
        if (readFd_ >= 0) ::close(readFd_);
        readFd_ = -1;
        return 0;
      case ZIP_SOURCE_STAT: {
        zip_stat_t* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &error_);
        if (!st) return -1;
        struct stat file {};
        HoldFolder();
        // A missing archive (ENOENT) is a new one to libzip.
        if (::stat(path_.c_str(), &file) != 0) return Failed(ZIP_ER_READ);
        zip_stat_init(st);
        st->size = static_cast<zip_uint64_t>(file.st_size);
        st->mtime = file.st_mtime;
        st->valid = ZIP_STAT_SIZE | ZIP_STAT_MTIME;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_ERROR: return zip_error_to_data(&error_, data, len);
      case ZIP_SOURCE_FREE: delete this; return 0;
      case ZIP_SOURCE_SEEK: return Seek(readFd_, data, len);
      case ZIP_SOURCE_TELL: return Tell(readFd_);
      case ZIP_SOURCE_BEGIN_WRITE: {
        Rollback();
        if (!HoldFolder()) return Failed(ZIP_ER_TMPOPEN);
        // The mode kept is the archive's as it was read, not that of whatever its name holds now.
        writeFd_ = CreateTemporaryFileAt(dir_, name_, haveRead_ ? 0600 : 0666, temp_);
        if (writeFd_ < 0) return Failed(ZIP_ER_TMPOPEN);
        if (haveRead_ && ::fchmod(writeFd_, read_.st_mode & 07777) != 0) {
          const zip_int64_t rc = Failed(ZIP_ER_TMPOPEN);
          Rollback();
          return rc;
        }
        return 0;
      }
      case ZIP_SOURCE_WRITE: {
        const char* bytes = static_cast<const char*>(data);
        for (zip_uint64_t done = 0; done < len;) {
          const ssize_t put = ::write(writeFd_, bytes + done, len - done);
          if (put < 0 && errno == EINTR) continue;
          if (put < 0) return Failed(ZIP_ER_WRITE);
          done += static_cast<zip_uint64_t>(put);
        }
        return static_cast<zip_int64_t>(len);
      }
      case ZIP_SOURCE_SEEK_WRITE: return Seek(writeFd_, data, len);
      case ZIP_SOURCE_TELL_WRITE: return Tell(writeFd_);
      case ZIP_SOURCE_COMMIT_WRITE: {
        int err = ::fsync(writeFd_) == 0 ? 0 : errno;
        if (::close(writeFd_) != 0 && !err) err = errno;
        writeFd_ = -1;
        if (!err) err = RenameOrWriteInPlace(dir_, temp_, dir_, name_);
        if (err) {
          ::unlinkat(dir_, temp_.c_str(), 0);
          zip_error_set(&error_, ZIP_ER_RENAME, err);
          return -1;
        }
        return 0;
      }
      case ZIP_SOURCE_ROLLBACK_WRITE: Rollback(); return 0;
      case ZIP_SOURCE_REMOVE: {  // the archive has no items left
        // Only the archive read goes, and only while its name still holds it, unchanged: a file
        // saved under the name since (or made there where there was no archive) stays, and the
        // save fails.
        if (!haveRead_) return 0;
        if (!HoldFolder()) return Failed(ZIP_ER_REMOVE);
        const int err = RemoveEntryIfStill(dir_, name_, [&](const std::string& taken, const struct stat&) {
          struct stat now {};  // a link followed, as the archive was read through it
          return ::fstatat(dir_, taken.c_str(), &now, 0) == 0 && now.st_dev == read_.st_dev &&
                 now.st_ino == read_.st_ino && now.st_size == read_.st_size &&
                 now.st_mtim.tv_sec == read_.st_mtim.tv_sec && now.st_mtim.tv_nsec == read_.st_mtim.tv_nsec;
        });
        if (err == 0 || err == ENOENT) return 0;
        errno = err;
        return Failed(ZIP_ER_REMOVE);
      }
      default: zip_error_set(&error_, ZIP_ER_OPNOTSUPP, 0); return -1;
    }
  }

  zip_int64_t Failed(int code) {
    zip_error_set(&error_, code, errno);
    return -1;
  }
  zip_int64_t Seek(int fd, void* data, zip_uint64_t len) {
    const zip_source_args_seek_t* args = ZIP_SOURCE_GET_ARGS(zip_source_args_seek_t, data, len, &error_);
    if (!args) return -1;
    return ::lseek(fd, static_cast<off_t>(args->offset), args->whence) < 0 ? Failed(ZIP_ER_SEEK) : 0;
  }
  zip_int64_t Tell(int fd) {
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    return at < 0 ? Failed(ZIP_ER_TELL) : static_cast<zip_int64_t>(at);
  }
  void Rollback() {
    if (writeFd_ < 0) return;
    ::close(writeFd_);
    writeFd_ = -1;
    ::unlinkat(dir_, temp_.c_str(), 0);
  }
  // Holds the archive's folder (a path descriptor) from the first look on. False when it cannot.
  bool HoldFolder() {
    if (dir_ < 0) dir_ = ::open(folder_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    return dir_ >= 0;
  }

  std::string path_, folder_, name_, temp_;
  int readFd_ = -1, writeFd_ = -1, dir_ = -1;
  struct stat read_ {};
  bool haveRead_ = false;
  zip_error_t error_;
};

}  // namespace

ZipLimits GetZipLimits() {
  std::lock_guard<std::mutex> guard(limitsLock);
  return limits;
}

void SetZipLimits(const ZipLimits& value) {
  std::lock_guard<std::mutex> guard(limitsLock);
  limits = value;
}

std::string ZipMethodName(int32_t method) {
  const char* name = "unknown";
  switch (method) {
    case ZIP_CM_STORE: name = "store"; break;
    case ZIP_CM_SHRINK: name = "shrink"; break;
    case ZIP_CM_REDUCE_1: case ZIP_CM_REDUCE_2: case ZIP_CM_REDUCE_3: case ZIP_CM_REDUCE_4: name = "reduce"; break;
    case ZIP_CM_IMPLODE: name = "implode"; break;
    case ZIP_CM_DEFLATE: name = "deflate"; break;
    case ZIP_CM_DEFLATE64: name = "deflate64"; break;
    case ZIP_CM_PKWARE_IMPLODE: name = "PKWARE implode"; break;
    case ZIP_CM_BZIP2: name = "bzip2"; break;
    case ZIP_CM_LZMA: name = "LZMA"; break;
    case ZIP_CM_TERSE: name = "IBM TERSE"; break;
    case ZIP_CM_LZ77: name = "IBM LZ77"; break;
    case ZIP_CM_LZMA2: name = "LZMA2"; break;
    case 93: name = "Zstandard"; break;
    case ZIP_CM_XZ: name = "XZ"; break;
    case ZIP_CM_JPEG: name = "JPEG"; break;
    case ZIP_CM_WAVPACK: name = "WavPack"; break;
    case ZIP_CM_PPMD: name = "PPMd"; break;
    default: break;
  }
  return std::string(name) + " (" + std::to_string(method) + ")";
}

struct ZipArchive::Impl {
  zip_t* za = nullptr;
  std::string path;
  std::deque<std::string> buffers;  // item data kept alive until the archive is written
};

ZipArchive::ZipArchive(const std::string& utf8Path, Mode mode) : impl_(std::make_unique<Impl>()) {
  impl_->path = utf8Path;
  int code = 0;
  if (mode == Mode::Read) {
    impl_->za = zip_open(utf8Path.c_str(), ZIP_RDONLY, &code);
    if (impl_->za == nullptr) {
      zip_error_t error;
      zip_error_init_with_code(&error, code);
      const std::string text = ErrorText(&error);
      zip_error_fini(&error);
      Fail("zip archive " + utf8Path + " cannot be opened: " + text);
    }
    return;
  }
  zip_error_t error;
  zip_error_init(&error);
  auto* file = new ArchiveFile(utf8Path);
  zip_source_t* source = zip_source_function_create(&ArchiveFile::Callback, file, &error);
  if (source == nullptr) delete file;
  else if ((impl_->za = zip_open_from_source(source, ZIP_CREATE, &error)) == nullptr) zip_source_free(source);
  if (impl_->za == nullptr) {
    const std::string text = ErrorText(&error);
    zip_error_fini(&error);
    Fail("zip archive " + utf8Path + " cannot be opened: " + text);
  }
  zip_error_fini(&error);
}

ZipArchive::~ZipArchive() {
  if (impl_ && impl_->za) zip_discard(impl_->za);
}

int64_t ZipArchive::Count() const { return zip_get_num_entries(impl_->za, 0); }

ZipItem ZipArchive::Item(int64_t index) const {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(impl_->za, static_cast<zip_uint64_t>(index), 0, &st) != 0)
    Fail("zip archive " + impl_->path + ": item " + std::to_string(index) + ": " + ArchiveError(impl_->za));
  ZipItem item;
  if (st.valid & ZIP_STAT_NAME) item.Name = st.name;
  if (st.valid & ZIP_STAT_SIZE) item.Size = st.size;
  if (st.valid & ZIP_STAT_COMP_SIZE) item.CompressedSize = st.comp_size;
  if (st.valid & ZIP_STAT_COMP_METHOD) item.Method = st.comp_method;
  if (st.valid & ZIP_STAT_ENCRYPTION_METHOD) item.Encrypted = st.encryption_method != ZIP_EM_NONE;
  return item;
}

void ZipArchive::Read(int64_t index, const std::function<void(const char*, size_t)>& sink, uint64_t& total) const {
  const ZipItem item = Item(index);
  const std::string what = "zip archive " + impl_->path + ", item " + item.Name + ": ";
  if (item.IsFolder()) Fail(what + "is a folder");
  if (item.Encrypted) Fail(what + "is encrypted");
  if (!zip_compression_method_supported(item.Method, 0))
    Fail(what + "compression method " + ZipMethodName(item.Method) + " is not supported");
  const ZipLimits lim = GetZipLimits();
  const std::string sizeLimit = what + "larger than the extraction limit of " + std::to_string(lim.MaxItemSize) + " bytes";
  const std::string totalLimit =
      what + "the items expand to more than the extraction limit of " + std::to_string(lim.MaxTotalSize) + " bytes";
  if (item.Size > lim.MaxItemSize) Fail(sizeLimit);
  if (item.Size > lim.MaxTotalSize || total + item.Size > lim.MaxTotalSize) Fail(totalLimit);
  // The sizes in the directory may lie: the data is counted as it comes.
  const std::string lyingSize = what + "holds more than the " + std::to_string(item.Size) + " bytes its entry declares";
  zip_file_t* file = zip_fopen_index(impl_->za, static_cast<zip_uint64_t>(index), 0);
  if (file == nullptr) Fail(what + ArchiveError(impl_->za));
  struct Closer {
    zip_file_t* f;
    ~Closer() { zip_fclose(f); }
  } closer{file};
  std::string buffer(1 << 16, '\0');
  uint64_t done = 0;
  for (;;) {
    const zip_int64_t n = zip_fread(file, buffer.data(), buffer.size());
    if (n < 0) Fail(what + ErrorText(zip_file_get_error(file)));
    if (n == 0) break;
    done += static_cast<uint64_t>(n);
    total += static_cast<uint64_t>(n);
    if (done > lim.MaxItemSize) Fail(sizeLimit);
    if (total > lim.MaxTotalSize) Fail(totalLimit);
    if (done > item.Size) Fail(lyingSize);
    sink(buffer.data(), static_cast<size_t>(n));
  }
  if (done != item.Size) Fail(what + "holds " + std::to_string(done) + " bytes instead of " + std::to_string(item.Size));
}

void ZipArchive::AddData(const Utf8String& name, std::string bytes) {
  impl_->buffers.push_back(std::move(bytes));
  const std::string& data = impl_->buffers.back();
  zip_source_t* src = zip_source_buffer(impl_->za, data.data(), data.size(), 0);
  if (src == nullptr) Fail("zip archive " + impl_->path + ", item " + name + ": " + ArchiveError(impl_->za));
  const zip_int64_t index = zip_file_add(impl_->za, name.c_str(), src, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    zip_source_free(src);
    Fail("zip archive " + impl_->path + ", item " + name + ": " + ArchiveError(impl_->za));
  }
  zip_set_file_compression(impl_->za, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0);
}

void ZipArchive::AddFile(const Utf8String& name, const std::string& utf8File) {
  zip_source_t* src = zip_source_file(impl_->za, utf8File.c_str(), 0, -1);
  if (src == nullptr) Fail("zip archive " + impl_->path + ", file " + utf8File + ": " + ArchiveError(impl_->za));
  const zip_int64_t index = zip_file_add(impl_->za, name.c_str(), src, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    zip_source_free(src);
    Fail("zip archive " + impl_->path + ", item " + name + ": " + ArchiveError(impl_->za));
  }
  zip_set_file_compression(impl_->za, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0);
}

void ZipArchive::SetComment(const Utf8String& comment) {
  if (zip_set_archive_comment(impl_->za, comment.empty() ? nullptr : comment.data(),
                              static_cast<zip_uint16_t>(comment.size())) != 0)
    Fail("zip archive " + impl_->path + ": " + ArchiveError(impl_->za));
}

void ZipArchive::Save() {
  if (zip_close(impl_->za) != 0) Fail("zip archive " + impl_->path + " cannot be written: " + ArchiveError(impl_->za));
  impl_->za = nullptr;
  impl_->buffers.clear();
}

}  // namespace platform
