// TqzConsoleTools::TqzLogThread: the log's writer, its walk of the log's folder and its files
// (see qzConsoleTools.h for the behaviour, qzConsoleToolsLogWriter.h for the writer's parts).
#include <fcntl.h>
#include <poll.h>
#include <netdb.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <memory>
#include <new>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "Clock.h"
#include "CodePage.h"
#include "Database.h"
#include "Exceptions.h"
#include "FormatSettings.h"
#include "Module.h"
#include "SnmpTrap.h"
#include "Syslog.h"
#include "qzConsoleTools.h"
#include "qzConfigManager.h"
#include "qzConversion.h"
#include "qzDateTime.h"
#include "qzFiles.h"
#include "qzKesta.h"
#include "qzConsoleToolsLogWriter.h"
#include "qzToolsEvo2.h"

using namespace qzlog;

namespace {

constexpr int64_t kContinueSize = 104857600;  // 100 MiB: the next file number starts
constexpr std::size_t kTailBytes = 64;  // of a file the writer made, kept to know it again

// What statfs reports for a FUSE file system (FUSE_SUPER_MAGIC): its owners are whatever the
// daemon shows.
constexpr decltype(statfs::f_type) kFuseMagic = 0x65735546;

// A descriptor closed when it goes (also when a writer given up unwinds).
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  ~OwnedFd() { Reset(); }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  int Get() const { return fd_; }
  // Closes the one held; close failures are the caller's to report (see Close).
  void Reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes it and tells how that went (0, or errno).
  int Close() {
    if (fd_ < 0) return 0;
    const int rc = ::close(std::exchange(fd_, -1));
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_ = -1;
};

// The folder and the name of a path ("/" and "." for a name without a folder).
void SplitPath(const std::string& path, std::string& folder, std::string& name) {
  const std::size_t slash = path.rfind('/');
  folder = slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : path.substr(0, slash);
  name = slash == std::string::npos ? path : path.substr(slash + 1);
}

// Opens the folder of the log's files (O_PATH) level by level from "/" (or from the working folder
// for a relative path), each level relative to the one before with O_NOFOLLOW | O_DIRECTORY, so
// that no level is ever looked up by name from the start again and a symbolic link planted by
// whoever may write a folder on the path is never followed; a missing level is made. A link is
// followed (by the kernel) only where the folder holding it belongs to root or to the service and
// neither its group nor others may write it: such a link only root or the service could have made
// (an installation root naming its version, /var/run). That holds only where the file system
// reports real owners: a FUSE file system may show anyone's folder as root's (bindfs, a share
// that maps its owners), so a link there is never followed. The descriptor, or -1 with errno;
// makeFailed tells whether making a missing level failed, foreign whether a level was refused as
// another user's (see below), level names the level reached. Once
// quit is set (a stop gave the writer up), the walk goes no further: its descriptor is closed and
// -1 returned (errno EINTR).
int OpenLogFolder(const std::string& folder, bool& makeFailed, bool& foreign, std::string& level,
                  const std::atomic<bool>& quit) {
  makeFailed = foreign = false;
  std::vector<std::string> parts;
  for (std::size_t pos = 0; pos <= folder.size();) {
    std::size_t slash = folder.find('/', pos);
    if (slash == std::string::npos) slash = folder.size();
    const std::string part = folder.substr(pos, slash - pos);
    if (!part.empty() && part != ".") parts.push_back(part);
    pos = slash + 1;
  }
  constexpr int kFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  // Whether the link name in the folder fd may be followed (see above).
  auto trustedLink = [](int fd, const char* name) {
    struct stat link {}, holder {};
    struct statfs fs {};
    return ::fstatat(fd, name, &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode) && ::fstat(fd, &holder) == 0 &&
           (holder.st_uid == 0 || holder.st_uid == ::geteuid()) && (holder.st_mode & (S_IWGRP | S_IWOTH)) == 0 &&
           ::fstatfs(fd, &fs) == 0 && fs.f_type != kFuseMagic;
  };
  level = !folder.empty() && folder[0] == '/' ? "/" : ".";
  int fd = ::open(level.c_str(), kFlags);
  struct stat holderStat {};
  if (fd >= 0 && ::fstat(fd, &holderStat) != 0) holderStat = {};
  for (std::size_t i = 0; fd >= 0 && i < parts.size(); ++i) {
    if (quit.load()) {
      ::close(fd);
      errno = EINTR;
      return -1;
    }
    level += (level.back() == '/' ? "" : "/") + parts[i];
    int next = ::openat(fd, parts[i].c_str(), kFlags);
    if (next < 0 && errno == ENOENT) {
      if (::mkdirat(fd, parts[i].c_str(), 0755) == 0 || errno == EEXIST)
        next = ::openat(fd, parts[i].c_str(), kFlags);
      else
        makeFailed = true;
    }
    if (next < 0 && (errno == ENOTDIR || errno == ELOOP)) {
      const int err = errno;
      if (trustedLink(fd, parts[i].c_str()))
        next = ::openat(fd, parts[i].c_str(), kFlags & ~O_NOFOLLOW);
      else
        errno = err;
    }
    // A level that belongs to another user than root, the service and the owner of the folder
    // holding it, where others than that owner may write the holder (group or others): whoever
    // may rename entries there may have put it in place of the service's folder. Not judged on
    // FUSE, whose owners prove nothing.
    struct stat levelStat {};
    if (next >= 0 && ::fstat(next, &levelStat) == 0) {
      struct statfs fs {};
      if (levelStat.st_uid != 0 && levelStat.st_uid != ::geteuid() && levelStat.st_uid != holderStat.st_uid &&
          (holderStat.st_mode & (S_IWGRP | S_IWOTH)) != 0 && ::fstatfs(next, &fs) == 0 && fs.f_type != kFuseMagic) {
        ::close(next);
        next = -1;
        foreign = true;
        errno = EPERM;
      }
      holderStat = levelStat;
    }
    const int err = errno;
    ::close(fd);
    fd = next;
    errno = err;
  }
  return fd;
}

// The number of the last of today's continued files (<stem>-n.txt) in the folder; 0 when there is
// no file yet or only the first. Names are looked at, never followed.
int32_t LastFileNumber(int folder, const std::string& dayStem, const std::atomic<bool>& quit) {
  struct stat st {};
  if (::fstatat(folder, (dayStem + ".txt").c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
  int32_t last = 0;
  for (int32_t n = 1; n < 1000000 && !quit.load(); ++n) {
    if (::fstatat(folder, (dayStem + "-" + std::to_string(n) + ".txt").c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) break;
    last = n;
  }
  return last;
}

// Whether the regular file open as fd ends inside a line (its last byte is no LF), read through
// that same descriptor (one opened only for writing cannot tell: false). Only meaningful while
// this process holds the file's append lock (see WriteFile).
bool EndsInsideLine(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return false;
  char last = '\n';
  return ::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n';
}

// How long the writer waits for another process's append lock on the log file: at first as long
// as a write may take before the writer counts as stalled; once a pass has given up, only
// briefly, until a pass gets the lock again.
constexpr int64_t kLockWaitMs = kStallMs;
constexpr int64_t kBlockedLockWaitMs = 100;

// Takes an exclusive flock on the regular file fd, waiting at most waitMs for another holder (a
// stopped process keeps its lock for ever). Polls with short sleeps, so the wait ends on time
// without a signal; a file system that has no flock (ENOLCK, ...) is written without it. False
// when the lock stayed taken. Each try is made through around (the writer's Blocking: a try may
// wait on a share that does not answer, the sleeps between tries do not).
template <class Around>
bool LockForAppend(int fd, int64_t waitMs, bool& locked, Around&& around) {
  locked = false;
  const int64_t deadline = SteadyMs() + waitMs;
  int64_t sleepUs = 200;
  for (;;) {
    int rc = 0, err = 0;
    around([&] {
      rc = ::flock(fd, LOCK_EX | LOCK_NB);
      err = errno;
    });
    if (rc == 0) {
      locked = true;
      return true;
    }
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK) return true;
    const int64_t left = deadline - SteadyMs();
    if (left <= 0) return false;
    ::usleep(static_cast<useconds_t>(std::min<int64_t>(sleepUs, left * 1000)));
    sleepUs = std::min<int64_t>(sleepUs * 2, 10000);
  }
}

}  // namespace

bool TqzConsoleTools::TqzLogThread::FlushLogQueue() {
  TqzConsoleTools& o = *FOwner;
  // Once the pass has freed its records (declared after this), their bytes make room again. A
  // writer given up in the pass touches its owner no more (the stop did this for it).
  struct PassEnd {
    TqzLogThread& t;
    ~PassEnd() {
      if (!t.abandoned_.load() && t.FOwner->passBytes_.exchange(0) > 0) t.FOwner->room_.notify_all();
    }
  } passEnd{*this};
  // The records of the pass stay in pass_, where a stop that gives the writer up frees them.
  EntryList& records = pass_;
  struct FreeRecords {
    EntryList& records;
    ~FreeRecords() { EntryList().swap(records); }
  } freeRecords{records};
  uint64_t dropped = 0;
  o.writerBusy_ = true;
  struct Idle {
    TqzLogThread& t;
    ~Idle() {
      if (!t.abandoned_.load()) t.FOwner->writerBusy_ = false;
    }
  } idle{*this};
  // While another process keeps the log file's lock (a pass gave up waiting for it), the queue
  // stays where it is until the lock can be had: a full queue then drops its least important
  // entries first (counted), and the writer does not throw away each pass whole. The last pass
  // takes the queue all the same.
  if (o.fileBlocked_.load() && !stop_.load() && o.LogToFile.load() && !FileLockFree()) return false;
  o.TakeQueuedRecords(records, dropped);
  o.room_.notify_all();
  if (records.empty() && dropped == 0) return false;
  const std::size_t taken = records.size();
  const bool toFile = o.LogToFile.load();
  inFlight_ = toFile ? taken : 0;
  const bool toSysLog = o.SysLogActive.load();
  if (toSysLog) {
    const int32_t level = o.SysLogLevel.load();
    sysInFlight_ = static_cast<uint64_t>(
        std::count_if(records.begin(), records.end(), [level](const QueuedEntry& r) { return ToSysLog(r, level); }));
  }
  if (dropped > 0) {
    QueuedEntry note;
    note.TimeStamp = o.CurrentTime();
    note.LogInfoType = qzLog_Warning;
    note.Note = true;
    note.Text = std::to_string(dropped) + " log entries were dropped because the log queue was full";
    note.FileLine = platform::WideToUtf8(CreateLogTextW(qzLog_Warning, platform::Utf8ToWide(note.Text),
                                                        note.TimeStamp, UnicodeString(), true));
    records.push_front(std::move(note));
  }

  const TDateTime today = Today();
  if (today != o.LogFileDate.load()) {
    o.LogFileDate = today;
    o.LogFileNumber = 0;
    o.numberStale_ = true;
  }
  if (toFile) {
    // Taken before the stem is read: a SetLogFile after that read asks again for the next pass.
    const bool findNumber = o.numberStale_.exchange(false);
    std::string folder, name;
    SplitPath(platform::WideToUtf8(o.LogFile.Get()), folder, name);
    const std::string dayStem = name + "-" + platform::WideToUtf8(DayText(o.CurrentTime()));
    // The size test runs at the first pass and whenever the count has passed another thousand
    // records since the last test.
    const bool blockStart = FLogCount == 0 || FLogCount / 1000 != lastBlock_;
    int32_t number = o.LogFileNumber.load();
    auto fileName = [&] { return dayStem + (number > 0 ? "-" + std::to_string(number) : std::string()) + ".txt"; };
    // The folder is walked at every pass and let go at its end: nothing of the log's file system
    // is held between passes, so an administrator can unmount it, and a pass never writes into a
    // folder its path no longer leads to (unmounted lazily, or another file system mounted over
    // it). A walk is a few lookups the kernel answers from its cache.
    OwnedFd dir, fd;
    bool own = false;  // the file is this writer's by what it left there (see madePath_)
    Blocking([&] {
      bool makeFailed = false, foreign = false;
      std::string level;
      dir.Reset(OpenLogFolder(folder, makeFailed, foreign, level, abandoned_));
      if (dir.Get() < 0) {
        if (abandoned_.load()) return;
        const int err = errno;
        if (foreign)
          StdOut("could not append file for write operation (" + std::to_string(err) + ": " + level +
                 " is no folder the log may use: it belongs to another user, in a folder others may write)");
        else if (makeFailed)
          StdOut("rewrite file exception (" + std::to_string(err) + ")");
        else if (err == ENOTDIR || err == ELOOP)
          StdOut("could not append file for write operation (" + std::to_string(err) + ": " + level +
                 " is no folder the log may use: symbolic links are not followed there)");
        else
          StdOut("could not append file for write operation (" + std::to_string(err) + ": " + level +
                 " cannot be opened: " + std::strerror(err) + ")");
        return;
      }
      if (findNumber) number = LastFileNumber(dir.Get(), dayStem, abandoned_);
      struct stat st {};
      if (blockStart && !abandoned_.load() &&
          ::fstatat(dir.Get(), fileName().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_size >= kContinueSize)
        ++number;
      if (!abandoned_.load()) fd.Reset(OpenDayFile(folder + "/" + fileName(), dir.Get(), fileName(), own));
    });
    if (blockStart) lastBlock_ = FLogCount / 1000;
    o.LogFileNumber = number;
    o.ActiveLogFile = o.GetActiveLogFileName(o.CurrentTime());
    if (fd.Get() >= 0) {
      WriteFile(fd.Get(), records, own);
      Blocking([&] {
        const int err = fd.Close();
        if (err != 0 && !abandoned_.load()) StdOut("EXCEPTION: closefile exception (ioresult " + std::to_string(err) + ")");
      });
    } else {
      o.DroppedCount.fetch_add(taken);
    }
    // Let go before the pass is reported handled: a caller that waited for it finds nothing held.
    Blocking([&] { dir.Reset(); });
    inFlight_ = 0;
  } else {
    o.ActiveLogFile = o.GetActiveLogFileName(o.CurrentTime());
  }
  FLogCount += records.size();

  if (toSysLog) QueueSysLog(records);
  sysInFlight_ = 0;
  if (o.SNMPActive.load())
    for (const QueuedEntry& r : records)
      if (r.LogInfoType == qzLog_Error || r.LogInfoType == qzLog_Warning || r.LogInfoType == qzLog_Critical)
        WriteTrap(r);

  if (!o.AsService.load()) {
    const int handle = o.StdOutputHandle;
    bool colours = false;
    Blocking([&] { colours = ::isatty(handle) == 1; });
    const int32_t level = o.LogLevel.load();
    std::string consoleBuffer;
    for (const QueuedEntry& r : records)
      if (!(r.LogInfoType == qzLog_Debug && level <= 3) && !(r.LogInfoType == qzLog_Trace && level <= 4))
        consoleBuffer += ConsoleLine(r.LogInfoType, platform::Utf8ToWide(r.FileLine), colours);
    if (!consoleBuffer.empty()) Blocking([&] { WriteConsole(handle, consoleBuffer); });
  }

  passes_.emplace_back(sysQueued_, taken + dropped);
  ReleaseHandled();
  return true;
}

// Called inside Blocking (touches nothing of the owner). O_NONBLOCK: opening a FIFO or a device
// never waits (a FIFO nobody reads would hold the writer for ever); O_NOFOLLOW: a symbolic link
// planted under the file's name (by whoever may write into the log folder) is never followed.
// What is not the service's own regular file is refused: another owner than the service's (unless
// it is the very file this writer made, known by what it left there: own is then set), or a file
// with a second name (a hard link to a file elsewhere): the service's lines would land where it
// was never told to write. Read access lets the pass look at the file's end through this same
// descriptor.
int TqzConsoleTools::TqzLogThread::OpenDayFile(const std::string& path, int dir, const std::string& name, bool& own) {
  constexpr int kFlags = O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW;
  own = false;
  if (path != madePath_) {
    madePath_.clear();  // the pass writes another file now
    madeSize_ = -1;
    madeTail_.clear();
  }
  int fd = -1;
  bool creating = false, made = false;
  for (int attempt = 0; fd < 0 && attempt < 2 && !abandoned_.load(); ++attempt) {
    creating = false;
    fd = ::openat(dir, name.c_str(), O_RDWR | kFlags);
    if (fd < 0 && (errno == EACCES || errno == EPERM) && !abandoned_.load())
      fd = ::openat(dir, name.c_str(), O_WRONLY | kFlags);
    if (fd >= 0 || errno != ENOENT || abandoned_.load()) break;
    creating = true;
    fd = ::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | kFlags, 0644);
    if (fd >= 0) {
      made = true;  // this very descriptor is the file made here
      madePath_ = path;
      madeSize_ = 0;
      madeTail_.clear();
    } else if (errno != EEXIST) {
      break;
    }  // EEXIST: made by another process meanwhile, opened again
  }
  if (abandoned_.load()) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  if (fd < 0) {
    StdOut(creating ? "rewrite file exception (" + std::to_string(errno) + ")"
                    : "could not append file for write operation (" + std::to_string(errno) + ")");
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    StdOut("could not append file for write operation (" + std::to_string(EINVAL) + ": " + path +
           " is not a regular file)");
    return -1;
  }
  // The file this writer made and left as it is: its size and last bytes are what the last pass
  // left there (see madePath_). Where the file system's numbers are its own (not FUSE), the file
  // is also the one the last pass wrote (device and inode): a copy of it that another user put in
  // its place is theirs. On FUSE, whose numbers prove nothing, a file cut back to nothing (a log
  // rotation on the file server that copies and truncates) is still the one made: whoever could
  // put an empty file there could as well have put a copy with the same end.
  auto leftAsItWas = [&] {
    if (path != madePath_ || madeSize_ <= 0 || madeTail_.empty()) return false;
    struct statfs fs {};
    const bool fuse = ::fstatfs(fd, &fs) == 0 && fs.f_type == kFuseMagic;
    if (!fuse && (st.st_dev != madeDev_ || st.st_ino != madeIno_)) return false;
    if (fuse && st.st_size == 0) return true;
    if (st.st_size != madeSize_) return false;
    std::string tail(madeTail_.size(), '\0');
    return ::pread(fd, tail.data(), tail.size(), madeSize_ - static_cast<off_t>(tail.size())) ==
               static_cast<ssize_t>(tail.size()) &&
           tail == madeTail_;
  };
  own = made || (st.st_uid != ::geteuid() && leftAsItWas());
  if ((st.st_uid != ::geteuid() && !own) || st.st_nlink != 1) {
    ::close(fd);
    StdOut("could not append file for write operation (" + std::to_string(EPERM) + ": " + path +
           " is not the service's own file)");
    return -1;
  }
  return fd;
}

bool TqzConsoleTools::TqzLogThread::FileLockFree() {
  TqzConsoleTools& o = *FOwner;
  if (Today() != o.LogFileDate.load()) return true;  // a new day's file: the pass looks at it
  std::string folder, name;
  SplitPath(platform::WideToUtf8(o.ActiveLogFile.Get()), folder, name);
  bool free = true, gone = false;
  Blocking([&] {
    bool makeFailed = false, foreign = false;
    std::string level;
    const int dir = OpenLogFolder(folder, makeFailed, foreign, level, abandoned_);
    // A file the service may write but not read is probed through a write-only descriptor: one
    // that cannot be opened for reading is still locked by the stopped holder.
    constexpr int kFlags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW;
    int fd = dir < 0 || abandoned_.load() ? -1 : ::openat(dir, name.c_str(), O_RDONLY | kFlags);
    if (fd < 0 && dir >= 0 && (errno == EACCES || errno == EPERM) && !abandoned_.load())
      fd = ::openat(dir, name.c_str(), O_WRONLY | kFlags);
    if (dir >= 0) ::close(dir);
    if (fd >= 0 && abandoned_.load()) {
      ::close(fd);
      return;
    }
    if (fd < 0) {
      gone = true;  // gone (a new day, say): the pass finds out what is there now
      return;
    }
    struct stat st {};
    bool locked = false;
    free = ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
           LockForAppend(fd, kBlockedLockWaitMs, locked, [](auto&& call) { call(); });
    if (locked) ::flock(fd, LOCK_UN);
    ::close(fd);
  });
  if (gone || free) o.fileBlocked_ = false;
  return gone || free;
}

// The lines go out in large writes. A write that fails (a full disk, say) may have left part of
// a line behind: the file is cut back to the end of its last whole line, so the next line never
// continues a broken one, and every caller's line that did not reach the file counts as dropped.
// Should the cut fail, the next write starts on a new line instead.
void TqzConsoleTools::TqzLogThread::WriteFile(int fd, const EntryList& records, bool own) {
  TqzConsoleTools& o = *FOwner;
  constexpr std::size_t kWriteSize = 1u << 20;
  std::string buffer;
  buffer.reserve(kWriteSize + 4096);
  const std::size_t callers = records.size() - (!records.empty() && records.front().Note ? 1 : 0);
  // The pass appends holding the file's lock, as every log object does (processes of one program
  // name share their files): its end is then never another's append that is still landing, so
  // a line break goes first only when a line really was left cut (a process killed while
  // writing, a cut back that failed), and a cut back never takes another's lines.
  // A stopped process (SIGSTOP, a debugger, a frozen cgroup) keeps its lock for ever: the pass
  // waits for it only so long (see kLockWaitMs) and then gives its lines up, counted.
  bool locked = false, got = false, endsInside = false;
  const bool blocked = o.fileBlocked_.load();
  // The whole wait counts as one write for the callers' stall test (not for a stop: see Blocking).
  o.writeStart_ = std::max<int64_t>(SteadyMs(), 1);
  got = LockForAppend(fd, blocked ? kBlockedLockWaitMs : kLockWaitMs, locked, [this](auto&& call) { Blocking(call); });
  if (got) Blocking([&] { endsInside = EndsInsideLine(fd); });
  o.writeStart_ = 0;
  if (!got) {
    o.fileBlocked_ = true;
    o.DroppedCount.fetch_add(callers);
    inFlight_ = 0;
    if (!blocked)
      Say("could not append file for write operation (" + std::to_string(EWOULDBLOCK) +
             ": another process holds the lock of the log file)");
    return;
  }
  o.fileBlocked_ = false;
  if (endsInside) buffer += "\r\n";
  struct Unlock {
    int fd;
    bool locked;
    ~Unlock() {
      if (locked) ::flock(fd, LOCK_UN);
    }
  } unlock{fd, locked};
  std::size_t lines = 0;     // lines in the buffer
  std::size_t noteLines = 0;  // of them the writer's note (not counted when lost)
  std::size_t lost = 0;
  bool failed = false;
  std::string tail;  // the last bytes written (see madePath_)
  auto flush = [&] {
    if (buffer.empty()) return;
    if (failed) {
      lost += lines - noteLines;
    } else {
      std::size_t done = 0;
      int err = 0;
      std::size_t keep = 0;
      // Should a stop give the writer up inside this write, its lines are of unknown fate (it may
      // still land); once it returns, a writer given up writes, cuts and says nothing more.
      inWrite_ = lines - noteLines;
      Blocking([&] {
        while (done < buffer.size()) {
          const ssize_t n = ::write(fd, buffer.data() + done, buffer.size() - done);
          if (abandoned_.load()) return;
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) break;
          done += static_cast<std::size_t>(n);
        }
        if (done < buffer.size()) {
          err = errno;
          // The whole lines among the bytes written stay; the rest of the buffer is lost.
          keep = done == 0 ? 0 : buffer.rfind('\n', done - 1) + 1;
          struct stat st {};
          if (::fstat(fd, &st) == 0) (void)!::ftruncate(fd, st.st_size - static_cast<off_t>(done - keep));
          StdOut(std::string("EXCEPTION: writing logfile exception (") + std::strerror(err ? err : ENOSPC) + ")");
        }
      });
      if (done < buffer.size()) {
        failed = true;
        std::size_t kept = 0;
        for (std::size_t p = 0; p < keep; p = buffer.find('\n', p) + 1) ++kept;
        if (buffer.compare(0, 2, "\r\n") == 0 && keep >= 2) --kept;  // the line break before the first line
        const std::size_t keptNotes = std::min(kept, noteLines);    // the note is the buffer's first line
        lost += (lines - noteLines) - std::min(lines - noteLines, kept - keptNotes);
      }
      inWrite_ = 0;
      inFlight_ -= std::min(inFlight_, lines - noteLines);
      if (own && !failed) {
        if (buffer.size() >= kTailBytes) {
          tail.assign(buffer, buffer.size() - kTailBytes, kTailBytes);
        } else {
          tail += buffer;
          if (tail.size() > kTailBytes) tail.erase(0, tail.size() - kTailBytes);
        }
      }
    }
    buffer.clear();
    lines = 0;
    noteLines = 0;
  };
  for (const QueuedEntry& r : records) {
    buffer += r.FileLine;
    buffer += "\r\n";
    ++lines;
    if (r.Note) ++noteLines;
    if (buffer.size() >= kWriteSize) flush();
  }
  flush();
  if (lost > 0) o.DroppedCount.fetch_add(lost);
  inFlight_ = 0;
  // What this pass left in the file this writer made, to know the file again by (see madePath_):
  // its size and the bytes it wrote last (as written: a FUSE file system may read a file it has
  // just made back wrong). A pass whose write failed leaves nothing to know the file by.
  if (own) {
    madeSize_ = -1;
    madeTail_.clear();
    Blocking([&] {
      struct stat st {};
      if (failed || tail.empty() || ::fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(tail.size())) return;
      madeSize_ = st.st_size;
      madeDev_ = st.st_dev;
      madeIno_ = st.st_ino;
      madeTail_ = std::move(tail);
    });
  }
}
