// Locks that another process holds on a file, for tests of readers and writers that must not
// depend on them:
//
//   qztest::HeldLock held(path, qztest::LockKind::OfdReadRange, 65534);   // as user nobody
//   ASSERT_TRUE(held.ok()) << held.why();
//   ... the lock is held until `held` goes (or Release()).
//
// The holder is a forked child that drops to the given user (when it is not this one), opens the
// file for reading, takes the lock and reports; the test waits on that report, never on time.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace qztest {

enum class LockKind { OfdReadWhole, OfdReadRange, PosixReadWhole, PosixReadRange, FlockShared, FlockExclusive };

inline const char* LockKindName(LockKind kind) {
  switch (kind) {
    case LockKind::OfdReadWhole: return "OFD read lock, whole file";
    case LockKind::OfdReadRange: return "OFD read lock, content range";
    case LockKind::PosixReadWhole: return "POSIX read lock, whole file";
    case LockKind::PosixReadRange: return "POSIX read lock, content range";
    case LockKind::FlockShared: return "shared flock";
    case LockKind::FlockExclusive: return "exclusive flock";
  }
  return "?";
}

inline constexpr LockKind kReadLockKinds[] = {LockKind::OfdReadWhole, LockKind::OfdReadRange, LockKind::PosixReadWhole,
                                              LockKind::PosixReadRange, LockKind::FlockShared};

// Drops this process (a forked child) to the user `uid` (its group too, without supplementary
// groups). False when that is refused.
inline bool DropToUser(uid_t uid) {
  return ::setgroups(0, nullptr) == 0 && ::setresgid(uid, uid, uid) == 0 && ::setresuid(uid, uid, uid) == 0;
}

class HeldLock {
 public:
  HeldLock(const std::string& path, LockKind kind, uid_t uid) {
    int ready[2], release[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) {
      why_ = std::string("pipe: ") + std::strerror(errno);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      auto fail = [&](const char* step) {
        const std::string text = std::string("E") + step + ": " + std::strerror(errno);
        (void)!::write(ready[1], text.data(), text.size());
        ::_exit(1);
      };
      if (uid != ::geteuid()) {
        if (!DropToUser(uid)) fail("dropping to the other user");
      }
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) fail("opening the file for reading");
      struct flock lock {};
      lock.l_type = F_RDLCK;
      lock.l_whence = SEEK_SET;
      const bool range = kind == LockKind::OfdReadRange || kind == LockKind::PosixReadRange;
      lock.l_start = range ? 1 : 0;
      lock.l_len = range ? 100 : 0;
      int rc = 0;
      switch (kind) {
        case LockKind::OfdReadWhole:
        case LockKind::OfdReadRange: rc = ::fcntl(fd, F_OFD_SETLK, &lock); break;
        case LockKind::PosixReadWhole:
        case LockKind::PosixReadRange: rc = ::fcntl(fd, F_SETLK, &lock); break;
        case LockKind::FlockShared: rc = ::flock(fd, LOCK_SH | LOCK_NB); break;
        case LockKind::FlockExclusive: rc = ::flock(fd, LOCK_EX | LOCK_NB); break;
      }
      if (rc != 0) fail("taking the lock");
      (void)!::write(ready[1], "K", 1);
      char c;
      while (::read(release[0], &c, 1) < 0 && errno == EINTR) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    if (pid_ < 0) {
      why_ = std::string("fork: ") + std::strerror(errno);
      ::close(ready[0]);
      return;
    }
    std::string report;
    char buffer[256];
    for (;;) {
      const ssize_t got = ::read(ready[0], buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      report.append(buffer, static_cast<size_t>(got));
      if (report == "K") break;
    }
    ::close(ready[0]);
    ok_ = report == "K";
    if (!ok_) why_ = report.empty() ? "the lock holder ended without a report" : report.substr(1);
  }
  ~HeldLock() { Release(); }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;

  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }

  void Release() {
    if (release_ >= 0) ::close(release_);
    release_ = -1;
    if (pid_ > 0) {
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool ok_ = false;
  std::string why_;
};

}  // namespace qztest

#include <functional>

#include "ChildProcess.h"
#include "FileIo.h"

namespace qztest {

// A writer stopped in the middle of a write in place: `write` runs in a forked child whose write
// in place stops at its second piece of content (the journal complete, the file half written).
// The constructor returns once the child stopped there (stopped()) or finished without stopping.
class StoppedWriter {
 public:
  explicit StoppedWriter(const std::function<void()>& write) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(report[0]);
      ReportFd() = report[1];
      platform::SetInPlaceWriteHook([](size_t) {
        (void)!::write(ReportFd(), "S", 1);
        for (;;) ::pause();
      });
      try {
        write();
      } catch (...) {
      }
      (void)!::write(report[1], "D", 1);
      ::_exit(0);
    }
    ::close(report[1]);
    char c = 0;
    ssize_t got;
    while ((got = ::read(report[0], &c, 1)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    stopped_ = got == 1 && c == 'S';
  }
  ~StoppedWriter() { Kill(); }
  StoppedWriter(const StoppedWriter&) = delete;
  StoppedWriter& operator=(const StoppedWriter&) = delete;

  bool stopped() const { return stopped_; }
  // Kills the writer where it stopped (kill -9) and waits for it.
  void Kill() { KillAndReap(pid_); }

 private:
  static int& ReportFd() {
    static int fd = -1;
    return fd;
  }
  pid_t pid_ = -1;
  bool stopped_ = false;
};

}  // namespace qztest
