#include "PageCopies.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <system_error>

#include "FileIo.h"
#include "RunState.h"

namespace fs = std::filesystem;

namespace kqfexport {

// The
// plug-in may be deleting files in it at the same moment, so an attempt that trips over a
// vanished file is repeated.
bool RemoveCopies(const fs::path& folder) {
  if (folder.empty()) return true;
  std::error_code ec;
  for (int attempt = 0; attempt < 5; ++attempt) {
    fs::remove_all(folder, ec);
    if (!ec) return true;
    std::error_code exists;
    if (!fs::exists(folder, exists) && !exists) return true;
  }
  return false;
}


namespace {

// The lock this run holds on the folder of the document in hand from right after it made it, so
// that a run in another process namespace (a container), where this run's process id means
// nothing, leaves the folder alone (RemoveStaleCopies). A later document's folder takes its place;
// the end of the run lets it go.
platform::UniqueFd g_copiesLock(-1);

// Copies one open file in pieces; every change on disk is made under the run's lock, so that an
// interruption finds no copy half made by a step it cannot see.
bool CopyPage(int in, const fs::path& from, const fs::path& to, std::string& error) {
  int outFd = -1;
  {
    std::lock_guard<std::mutex> guard(g_run.lock);
    outFd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  }
  platform::UniqueFd out(outFd);
  if (!out.ok()) {
    error = "cannot create " + to.string() + ": " + std::strerror(errno);
    return false;
  }
  // Not cleared: read() fills what is used of it. Under a limit on memory (ulimit -v) it may not be
  // had: the document fails with why, the run goes on.
  constexpr size_t kBuffer = size_t(1) << 20;
  const std::unique_ptr<char[]> buffer(new (std::nothrow) char[kBuffer]);
  if (!buffer) {
    error = "cannot copy " + from.string() + ": out of memory (no room for a 1 MiB buffer)";
    return false;
  }
  for (;;) {
    const ssize_t n = ::read(in, buffer.get(), kBuffer);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      error = "cannot read " + from.string() + ": " + std::strerror(errno);
      return false;
    }
    std::lock_guard<std::mutex> guard(g_run.lock);
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out.get(), buffer.get() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        error = "cannot write " + to.string() + ": " + std::strerror(errno);
        return false;
      }
      done += w;
    }
  }
}

// Opens a page: a batch document's through its folder's descriptor, never through a link and
// never anything but a regular file; a page named on the command line as the administrator gave it.
int OpenPage(int folder, const fs::path& page, std::string& error) {
  const int fd = folder >= 0 ? OpenFileInFolder(folder, page.filename().string())
                             : ::open(page.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) return fd;
  if (folder >= 0 && errno == ELOOP) error = "\"" + page.filename().string() + "\" is a symbolic link; links in the batch folder are not followed";
  else if (folder >= 0 && errno == EINVAL) error = "\"" + page.filename().string() + "\" is not a regular file";
  else error = "cannot read " + page.string() + ": " + std::strerror(errno);
  return -1;
}

// Makes the copy folder of a document: "kqfexport-<pid>-<n>-<8 hex digits>" under `temp`, locked by
// this run before it has that name. Two runs whose process ids are equal (one on this machine, one
// in a container, sharing the temporary folder) never pick the same name: the random part differs,
// and the folder is made fresh (mkdir) and renamed without replacing anything. No folder there is
// ever removed here. It is made under a name no run removes unless it has not changed for a day
// (".kqfexport-<pid>-<n>-<hex>"), locked, and only then given its name, so that a run that removes
// the folders left by ended runs (RemoveStaleCopies) finds it held from the moment it can take it,
// also where the id in its name is no process of its own (a run in a container). Called under the
// run's lock; the folder's path, or empty with `error`.
fs::path MakeCopyFolder(const fs::path& temp, size_t number, std::string& error) {
  std::error_code ec;
  fs::create_directories(temp, ec);
  std::random_device rd;
  for (int attempt = 0; attempt < 16; ++attempt) {
    char random[16];
    std::snprintf(random, sizeof random, "%08x", static_cast<unsigned>(rd()));
    const std::string name = "kqfexport-" + std::to_string(::getpid()) + "-" + std::to_string(number) + "-" + random;
    const fs::path made = temp / ("." + name), folder = temp / name;
    if (::mkdir(made.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      error = "cannot create " + made.string() + ": " + std::strerror(errno);
      return {};
    }
    platform::UniqueFd lock(::open(made.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // Where the file system takes no lock on a folder (NFS), other runs go by the process id alone;
    // a lock someone else took meanwhile is never shared.
    int err = lock.ok() ? 0 : errno;
    if (err == 0 && ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) err = EWOULDBLOCK;
    if (err == 0 && ::renameat2(AT_FDCWD, made.c_str(), AT_FDCWD, folder.c_str(), RENAME_NOREPLACE) != 0) {
      err = errno;
      // A file system that cannot rename without replacing: the name is a fresh random one.
      if ((err == EINVAL || err == ENOSYS) && ::rename(made.c_str(), folder.c_str()) == 0) err = 0;
    }
    if (err != 0) {
      ::rmdir(made.c_str());
      if (err == EEXIST || err == ENOTEMPTY) continue;
      error = "cannot create " + folder.string() + ": " + std::strerror(err);
      return {};
    }
    g_copiesLock = std::move(lock);
    return folder;
  }
  error = "cannot create a folder for the page copies in " + temp.string() + ": every name tried exists";
  return {};
}

}  // namespace

bool CopyPages(const Document& d, const fs::path& temp, size_t number, std::vector<fs::path>& copies,
               std::string& error) {
  platform::UniqueFd source(d.folder.empty() ? -1 : OpenDocumentFolder(d.folder));
  if (!d.folder.empty() && !source.ok()) {
    error = "cannot read the folder " + d.folder.string() + ": " + std::strerror(errno);
    return false;
  }
  fs::path folder;
  {
    std::lock_guard<std::mutex> guard(g_run.lock);
    folder = MakeCopyFolder(temp, number, error);
    if (folder.empty()) return false;
    g_run.copies = folder;
  }
  for (size_t i = 0; i < d.pages.size(); ++i) {
    std::string ext = d.pages[i].extension().string();
    // An extension of other characters, or one too long to follow the number in a file name,
    // is left out.
    if (ext.find_first_not_of(".abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789") != std::string::npos ||
        ext.size() > 200) {
      ext.clear();
    }
    char name[32];
    std::snprintf(name, sizeof name, "%04zu", i + 1);
    const fs::path copy = folder / (name + ext);
    platform::UniqueFd in(OpenPage(d.folder.empty() ? -1 : source.get(), d.pages[i], error));
    if (!in.ok() || !CopyPage(in.get(), d.pages[i], copy, error)) return false;
    copies.push_back(copy);
  }
  return true;
}

// Removes the copies that ended runs left in the temporary folder. A folder goes when no run holds
// its lock and either no process has the id in its name, or it has not changed for a day: a run in
// another process namespace (a container, whose process ids mean nothing here) left it, or its id
// went to a new process. A run locks its folder before the folder has a name this looks at
// (MakeCopyFolder), so a live run's folder is always held here. A folder still under the name it
// is made under (".kqfexport-...", a run killed in the moment between) goes only when nobody holds
// it and it has not changed for a day, whatever its id: a run making one holds it only once it has
// opened it. A folder whose lock cannot be tried (a file system without locks on folders) goes
// only when no process has its id. A link is never followed: only its name goes.
void RemoveStaleCopies(const fs::path& temp) {
  constexpr std::time_t kUnchanged = 24 * 60 * 60;
  std::error_code ec;
  fs::directory_iterator it(temp, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string full = it->path().filename().string();
    const bool making = !full.empty() && full[0] == '.';
    const std::string name = making ? full.substr(1) : full;
    if (name.rfind("kqfexport-", 0) != 0) continue;
    const size_t digits = name.find_first_not_of("0123456789", 10);
    if (digits == 10 || digits == std::string::npos || name[digits] != '-' || digits - 10 > 9) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name.substr(10, digits - 10)));
    if (pid <= 0 || (pid == ::getpid() && !making)) continue;
    const bool gone = !making && ::kill(pid, 0) != 0 && errno == ESRCH;
    platform::UniqueFd folder(::open(it->path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    const int locked = folder.ok() && ::fstat(folder.get(), &st) == 0 ? ::flock(folder.get(), LOCK_EX | LOCK_NB) : -1;
    const int err = locked == 0 ? 0 : errno;
    if (locked != 0 && (err == EWOULDBLOCK || !gone)) continue;  // held by its run, or not known to be free
    if (locked == 0 && !gone && std::time(nullptr) - st.st_mtime < kUnchanged) continue;
    if (RemoveCopies(it->path()))
      std::fprintf(stderr, "kqfexport: removed page copies left by an ended run: %s\n", it->path().c_str());
    else
      std::fprintf(stderr, "kqfexport: cannot remove page copies left by an ended run: %s\n", it->path().c_str());
  }
}

}  // namespace kqfexport
