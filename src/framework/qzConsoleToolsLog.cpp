// TqzConsoleTools: the service log (lines, the queue, the writer thread, files, syslog, SNMP
// traps, console output, parsing, counters). See qzConsoleTools.h for the behaviour.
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
#include "qzToolsEvo2.h"

struct TqzLogForkSupport;

namespace {

constexpr int64_t kContinueSize = 104857600;  // 100 MiB: the next file number starts
constexpr const char* kEnterpriseOid = "1.3.6.1.4.1.32473";
// A full queue makes Log wait for the writer as long as the writer can go on. The writer is
// stalled only when one of its writes (open, write, close, send) has not returned for this long:
// a writer that is merely not scheduled on a busy machine is never taken for stalled.
constexpr int64_t kStallMs = 5000;
// The queue and the writer's pass together hold at most this much memory of entries (see
// QueuedEntry::Bytes); beyond it a stalled writer's queue drops, as a full one does.
constexpr std::size_t kQueueBytes = 64u << 20;

// Takes the queue lock, trying a little while before sleeping: it is held only to move a ready
// entry in, so a caller that finds it taken nearly always gets it sooner this way than after a
// sleep and a wake-up (which is what makes a call slow when many threads log at once).
void LockBriefly(std::mutex& m) {
  for (int i = 0; i < 100; ++i) {
    if (m.try_lock()) return;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  m.lock();
}

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t FloorDiv(int64_t a, int64_t b) { return a >= 0 ? a / b : -((b - 1 - a) / b); }

// The UTC offset of local time, kept for a window of seconds in which it does not change (at most
// a day, ending at the next change of the offset), so that Log and the writer turn a time into
// local time without the C library: its time zone functions take a process-wide lock, which a
// child forked while another thread held it would find taken for ever. Readers take no lock
// (a sequence counter tells them whether the window changed while they read it); whoever finds
// the window not covering a time computes a new one holding Refresh's mutex. That mutex is held
// across fork() (see TqzLogForkSupport), which also renews a window that would end within the
// hour, so a child gets a window without a computation in progress and rarely needs another.
class KeptUtcOffset {
 public:
  static KeptUtcOffset& Get() {
    static KeptUtcOffset& kept = *new KeptUtcOffset;  // used by exit handlers: never destroyed
    return kept;
  }

  // The offset in seconds at the Unix second.
  int32_t At(int64_t second) {
    int32_t offset = 0;
    if (Lookup(second, offset)) return offset;
    std::lock_guard lock(mutex_);
    return Refresh(second);
  }

  // Around fork(): the forking thread holds the mutex, so no window is half written in the child.
  void LockForFork(int64_t nowSecond) {
    mutex_.lock();
    int32_t offset = 0;
    if (!Lookup(nowSecond, offset) || until_.load(std::memory_order_relaxed) - nowSecond < 3600) Refresh(nowSecond);
  }
  void UnlockAfterFork() { mutex_.unlock(); }

 private:
  static constexpr int64_t kWindowSeconds = 86400;

  bool Lookup(int64_t second, int32_t& offset) const {
    const uint32_t before = sequence_.load(std::memory_order_acquire);
    if ((before & 1) != 0) return false;
    const int64_t from = from_.load(std::memory_order_relaxed);
    const int64_t until = until_.load(std::memory_order_relaxed);
    offset = offset_.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    return sequence_.load(std::memory_order_relaxed) == before && second >= from && second < until;
  }

  // The platform's offset, leap seconds taken off under a leap-second zone, so a line carries the
  // local time platform::Now() gives.
  static int32_t OffsetOf(int64_t second) { return static_cast<int32_t>(platform::UtcOffsetAt(second)); }

  // Holding mutex_: the window from the second on, ending at the first second with another offset.
  int32_t Refresh(int64_t second) {
    const int32_t offset = OffsetOf(second);
    int64_t until = second + kWindowSeconds;
    if (OffsetOf(until - 1) != offset) {
      int64_t same = second, other = until - 1;  // the offset changes in (same, other]
      while (other - same > 1) {
        const int64_t mid = same + (other - same) / 2;
        (OffsetOf(mid) == offset ? same : other) = mid;
      }
      until = other;
    }
    sequence_.fetch_add(1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    from_.store(second, std::memory_order_relaxed);
    until_.store(until, std::memory_order_relaxed);
    offset_.store(offset, std::memory_order_relaxed);
    sequence_.fetch_add(1, std::memory_order_release);
    return offset;
  }

  std::mutex mutex_;
  std::atomic<uint32_t> sequence_{0};  // odd while a window is written
  std::atomic<int64_t> from_{0}, until_{0};
  std::atomic<int32_t> offset_{0};
};

// The local time of a Unix time in ms, as platform::UnixMsToLocalDateTime gives it.
TDateTime LocalFromUnixMs(int64_t ms) {
  const int64_t local = ms + int64_t{KeptUtcOffset::Get().At(FloorDiv(ms, 1000))} * 1000;
  const int64_t days = FloorDiv(local, 86400000);
  return platform::CombineDateTime(days + 25569, static_cast<int32_t>(local - days * 86400000));
}

// The log reads the clock (platform::ClockNow, which takes the clock's own lock) only holding
// this gate for reading; fork() holds it for writing (see TqzLogForkSupport), so no thread of the
// log is inside the clock when a child is made, and the child finds the clock's lock free.
std::shared_mutex& ClockGate() {
  static std::shared_mutex& gate = *new std::shared_mutex;  // used by exit handlers: never destroyed
  return gate;
}

int64_t UnixMsNow() {
  std::shared_lock lock(ClockGate());
  return std::chrono::duration_cast<std::chrono::milliseconds>(platform::ClockNow().time_since_epoch()).count();
}

// Local time now, as platform::Now() gives it.
TDateTime LocalNow() { return LocalFromUnixMs(UnixMsNow()); }

void AppendDigits(UnicodeString& out, int64_t value, int width) {
  char16_t buffer[20];
  int n = 0;
  uint64_t v = value < 0 ? 0 : static_cast<uint64_t>(value);
  do {
    buffer[n++] = static_cast<char16_t>(u'0' + v % 10);
    v /= 10;
  } while (v > 0 && n < 20);
  for (int i = n; i < width; ++i) out.push_back(u'0');
  while (n > 0) out.push_back(buffer[--n]);
}

// Appends "dd.mm.yy hh:nn:ss-zzz" with the process's time separator.
void AppendStamp(UnicodeString& out, TDateTime stamp) {
  int64_t days = 0;
  int32_t ms = 0;
  platform::SplitDateTime(stamp, days, ms);
  int year = 0, month = 0, day = 0;
  platform::DecodeDate(static_cast<TDateTime>(days), year, month, day);
  const char16_t sep = platform::CurrentTimeSeparator();
  AppendDigits(out, day, 2);
  out.push_back(u'.');
  AppendDigits(out, month, 2);
  out.push_back(u'.');
  AppendDigits(out, year % 100, 2);
  out.push_back(u' ');
  AppendDigits(out, ms / 3600000, 2);
  out.push_back(sep);
  AppendDigits(out, ms / 60000 % 60, 2);
  out.push_back(sep);
  AppendDigits(out, ms / 1000 % 60, 2);
  out.push_back(u'-');
  AppendDigits(out, ms % 1000, 3);
}

// "yyyymmdd" of the date (the day in the log file's name), made without the format settings.
UnicodeString DayText(TDateTime stamp) {
  int year = 0, month = 0, day = 0;
  platform::DecodeDate(std::floor(stamp), year, month, day);
  UnicodeString out;
  AppendDigits(out, year, 4);
  AppendDigits(out, month, 2);
  AppendDigits(out, day, 2);
  return out;
}

UnicodeString StampText(TDateTime stamp) {
  UnicodeString out;
  out.reserve(21);
  AppendStamp(out, stamp);
  return out;
}

// Appends the message with CR LF and LF as one blank each (a lone CR stays).
void AppendOneLine(UnicodeString& out, const UnicodeString& msg) {
  for (std::size_t i = 0; i < msg.size(); ++i) {
    if (msg[i] == u'\r' && i + 1 < msg.size() && msg[i + 1] == u'\n') {
      out.push_back(u' ');
      ++i;
    } else {
      out.push_back(msg[i] == u'\n' ? u' ' : msg[i]);
    }
  }
}

UnicodeString OneLine(const UnicodeString& msg) {
  UnicodeString out;
  out.reserve(msg.size());
  AppendOneLine(out, msg);
  return out;
}

UnicodeString LineAddress(const UnicodeString& address, bool shorten) {
  if (shorten && address.size() > 15) return address.substr(0, 12) + u"...";
  return address;
}

bool IsLowPriority(TqzLogInfoType t) { return t == qzLog_Debug || t == qzLog_Trace; }

// Writes everything, retrying partial writes; false with errno set on failure.
bool WriteAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The console (standard output, or the object's output handle) may be a pipe or a terminal that
// nobody reads (a stopped pager, a full pipe, a terminal held by XOFF or left unread): the writer
// waits for it at most kConsoleWaitMs per write, and once a write has given up, not at all until
// one goes through again. Writes go through an open file description of their own in
// non-blocking mode (the descriptor reopened), so the process's own descriptor keeps its mode; a
// regular file is written as it is, a socket without waiting (MSG_DONTWAIT). Where no description
// of its own can be had (no /proc, or the terminal belongs to another user), nothing tells how
// much a write may hand over without blocking (a terminal reports POLLOUT while any room is left),
// so the write is made on a thread of its own that the writer waits for at most the same time:
// one that does not return by then is left blocked, and the console is given up until it has
// returned. What the console does not take is left out (the log file and syslog have the lines).
constexpr int64_t kConsoleWaitMs = 1000;
std::atomic<bool> consoleStuck{false};

// A blocking console write handed to a thread of its own; whoever lets go last frees it.
struct ConsoleWrite {
  std::mutex mutex;
  std::condition_variable done_;
  bool done = false;
  std::size_t written = 0;
  std::string bytes;
};

// The write still blocked after its time ran out (only the writer threads touch it); forgotten
// in a forked child, which does not have its thread.
std::mutex consoleBlockedLock;
std::shared_ptr<ConsoleWrite>& ConsoleBlocked() {
  static std::shared_ptr<ConsoleWrite>& blocked = *new std::shared_ptr<ConsoleWrite>;  // used at exit
  return blocked;
}

bool WriteConsoleOnThread(int fd, const std::string& bytes) {
  std::lock_guard serial(consoleBlockedLock);
  std::shared_ptr<ConsoleWrite>& blocked = ConsoleBlocked();
  if (blocked) {
    std::lock_guard lock(blocked->mutex);
    if (!blocked->done) return false;  // the console still has not taken an earlier write
    blocked.reset();
  }
  auto job = std::make_shared<ConsoleWrite>();
  job->bytes = bytes;
  // The thread may still run when a host unloads the library (it is left blocked, and even one
  // that has finished its write still runs its last instructions after the wait has ended).
  platform::KeepCodeLoaded();
  try {
    std::thread([job, fd] {
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      ::pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
      std::size_t done = 0;
      while (done < job->bytes.size()) {
        const ssize_t n = ::write(fd, job->bytes.data() + done, job->bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      std::lock_guard lock(job->mutex);
      job->written = done;
      job->done = true;
      job->done_.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return false;
  }
  std::unique_lock lock(job->mutex);
  const int64_t waitMs = consoleStuck.load() ? 0 : kConsoleWaitMs;
  if (!job->done_.wait_for(lock, std::chrono::milliseconds(waitMs), [&] { return job->done; })) {
    lock.unlock();
    blocked = std::move(job);
    return false;
  }
  return job->written == bytes.size();
}

bool WriteConsole(int fd, const std::string& bytes) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) return WriteAll(fd, bytes);
  const bool socket = S_ISSOCK(st.st_mode);
  int own = -1;
  if (!socket) {
    own = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (own < 0) {
      consoleStuck = !WriteConsoleOnThread(fd, bytes);
      return !consoleStuck.load();
    }
  }
  const int target = own >= 0 ? own : fd;
  const int64_t deadline = SteadyMs() + (consoleStuck.load() ? 0 : kConsoleWaitMs);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const int64_t left = deadline - SteadyMs();
    pollfd p{target, POLLOUT, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left, 0)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) break;
    const std::size_t n = bytes.size() - done;
    const ssize_t w = socket ? ::send(target, bytes.data() + done, n, MSG_DONTWAIT | MSG_NOSIGNAL)
                             : ::write(target, bytes.data() + done, n);
    if (w < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (left <= 0) break;
      continue;
    }
    if (w <= 0) break;
    done += static_cast<std::size_t>(w);
  }
  if (own >= 0) ::close(own);
  consoleStuck = done < bytes.size();
  return done == bytes.size();
}

void StdOut(const std::string& text) { WriteConsole(STDOUT_FILENO, text + "\r\n"); }

int AnsiColourOf(TqzLogInfoType t) {
  int attribute = 15;
  switch (t) {
    case qzLog_Info: attribute = 3; break;
    case qzLog_Error: attribute = 12; break;
    case qzLog_Warning: attribute = 14; break;
    case qzLog_Success: attribute = 10; break;
    case qzLog_Debug: attribute = 7; break;
    case qzLog_Trace: attribute = 8; break;
    case qzLog_Critical: attribute = 4; break;
    default: break;
  }
  // Console attribute bits: 1 blue, 2 green, 4 red, 8 bright; ANSI colours: 1 red, 2 green, 4 blue.
  const int index = ((attribute & 4) ? 1 : 0) | ((attribute & 2) ? 2 : 0) | ((attribute & 1) ? 4 : 0);
  return ((attribute & 8) ? 90 : 30) + index;
}

TDateTime Today() { return std::floor(LocalNow()); }

// The parts of a line of either layout, in the line's own text type.
template <class S>
struct LineParts {
  S date, time, address, type, message;
  bool oldLayout = false;
  bool complete = false;  // the ":" after the type was found
};

template <class S>
S Cut(S& rest, typename S::value_type sep) {
  const auto p = rest.find(sep);
  S head = rest.substr(0, p);
  rest.erase(0, p == S::npos ? rest.size() : p + 1);
  return head;
}

template <class S>
LineParts<S> SplitLine(const S& line) {
  using C = typename S::value_type;
  LineParts<S> parts;
  const auto lt = line.find(C('<'));
  if (lt == S::npos || lt + 1 >= 30) {
    S rest = line;
    parts.date = Cut(rest, C(' '));
    parts.time = Cut(rest, C(' '));
    parts.address = Cut(rest, C(' '));
    const auto colon = rest.find(C(':'));
    S type = rest.substr(0, colon);
    std::erase(type, C('.'));
    parts.type = platform::Trim(type);
    parts.complete = colon != S::npos;
    if (colon != S::npos && colon + 2 <= rest.size()) parts.message = platform::Trim(rest.substr(colon + 2));
  } else {
    parts.oldLayout = true;
    S rest = line;
    parts.date = Cut(rest, C(' '));
    parts.time = Cut(rest, C(' '));
    const auto gt = line.find(C('>'), lt);
    parts.address = line.substr(lt + 1, gt == S::npos ? S::npos : gt - lt - 1);
    rest = gt == S::npos || gt + 2 > line.size() ? S() : line.substr(gt + 2);
    const auto dot = rest.find(C('.'));
    parts.type = rest.substr(0, dot);
    const auto colon = rest.find(C(':'), dot == S::npos ? rest.size() : dot);
    parts.complete = gt != S::npos && colon != S::npos;
    if (colon != S::npos && colon + 2 <= rest.size()) parts.message = platform::Trim(rest.substr(colon + 2));
  }
  return parts;
}

// The time text is "hh:nn:ss-zzz"; a shorter one (a cut line) is no time.
TqzLogRecord RecordOf(const UnicodeString& date, const UnicodeString& time, bool oldLayout) {
  if (time.size() < 12) throw EConvertError(u"'" + time + u"' is not a valid log time");
  TqzLogRecord r;
  const TDateTime day = TqzDateTime::StrToDateExt(
      date, std::vector<UnicodeString>{oldLayout ? u"dd.mm.yyyy" : u"dd.mm.yy"}, 0.0);
  auto field = [&](std::size_t pos, std::size_t len) {
    return static_cast<int>(TqzConversion::StrToInt(pos < time.size() ? time.substr(pos, len) : UnicodeString(), -1));
  };
  const TDateTime t = platform::EncodeTime(field(0, 2), field(3, 2), field(6, 2), field(9, 3));
  r.TimeStamp = day + t;
  return r;
}

}  // namespace

// ---- The writer thread -------------------------------------------------------------------------

namespace {

// Marks the writer as inside a write (open, write, close, send) for as long as it lives, so that
// callers can tell a writer blocked in the system from one that is merely not scheduled.
class InWrite {
 public:
  explicit InWrite(std::atomic<int64_t>& mark) : mark_(mark) { mark_ = std::max<int64_t>(SteadyMs(), 1); }
  ~InWrite() { mark_ = 0; }
  InWrite(const InWrite&) = delete;
  InWrite& operator=(const InWrite&) = delete;

 private:
  std::atomic<int64_t>& mark_;
};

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
// makeFailed tells whether making a missing level failed, level names the level reached. Once
// quit is set (a stop gave the writer up), the walk goes no further: its descriptor is closed and
// -1 returned (errno EINTR).
int OpenLogFolder(const std::string& folder, bool& makeFailed, std::string& level, const std::atomic<bool>& quit) {
  makeFailed = false;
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

// The syslog datagrams that wait for their turn, oldest first, kept in blocks of 1 MiB with an
// index entry of 16 bytes each, so that Cost() is what the backlog really holds in memory (a
// string per datagram would cost its own object and heap block beside its text).
class DatagramBacklog {
 public:
  static constexpr std::size_t kBlockBytes = 1u << 20;

  std::size_t Size() const { return index_.size(); }
  bool Empty() const { return index_.empty(); }
  // The bytes held: the blocks (also their unused ends) and the index.
  std::size_t Cost() const { return blockBytes_ + index_.size() * sizeof(Entry); }
  std::string_view operator[](std::size_t i) const {
    const Entry& e = index_[i];
    return {blocks_[e.block - firstBlock_].data + e.offset, e.length};
  }
  // Appends one datagram made of its two parts.
  void Push(std::string_view head, std::string_view tail) {
    const std::size_t size = head.size() + tail.size();
    if (blocks_.empty() || blocks_.back().capacity - blocks_.back().used < size) {
      blocks_.emplace_back(std::max(kBlockBytes, size));
      if (blocks_.back().data == nullptr) {
        blocks_.pop_back();
        throw std::bad_alloc();
      }
      blockBytes_ += blocks_.back().capacity;
    }
    Block& b = blocks_.back();
    if (!head.empty()) std::memcpy(b.data + b.used, head.data(), head.size());
    if (!tail.empty()) std::memcpy(b.data + b.used + head.size(), tail.data(), tail.size());
    index_.push_back({firstBlock_ + blocks_.size() - 1, static_cast<uint32_t>(b.used), static_cast<uint32_t>(size)});
    b.used += size;
  }
  // Takes the first count datagrams out; blocks nothing refers to any more are freed.
  void Pop(std::size_t count) {
    count = std::min(count, index_.size());
    index_.erase(index_.begin(), index_.begin() + static_cast<std::ptrdiff_t>(count));
    const uint64_t firstKept = index_.empty() ? firstBlock_ + blocks_.size() : index_.front().block;
    while (!blocks_.empty() && firstBlock_ < firstKept) {
      blockBytes_ -= blocks_.front().capacity;
      blocks_.pop_front();
      ++firstBlock_;
    }
  }
  // Frees everything (a writer given up sends nothing more).
  void Clear() {
    std::deque<Entry>().swap(index_);
    std::deque<Block>().swap(blocks_);
    blockBytes_ = 0;
  }
  // The number of datagrams at the front that share the oldest block (dropping them frees it).
  std::size_t InFirstBlock() const {
    std::size_t n = 0;
    while (n < index_.size() && index_[n].block == index_.front().block) ++n;
    return n;
  }

 private:
  // A block is mapped from the system and unmapped when freed, so the memory of a backlog that
  // has shrunk goes back at once instead of staying in the heap.
  struct Block {
    explicit Block(std::size_t bytes) : capacity(bytes) {
      void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      data = p == MAP_FAILED ? nullptr : static_cast<char*>(p);
    }
    ~Block() {
      if (data != nullptr) ::munmap(data, capacity);
    }
    Block(Block&& other) noexcept : data(std::exchange(other.data, nullptr)), capacity(other.capacity), used(other.used) {}
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;
    Block& operator=(Block&&) = delete;
    char* data = nullptr;
    std::size_t capacity = 0, used = 0;
  };
  struct Entry {
    uint64_t block;  // sequence number of its block
    uint32_t offset, length;
  };
  std::deque<Block> blocks_;
  uint64_t firstBlock_ = 0;  // sequence number of blocks_.front()
  std::size_t blockBytes_ = 0;
  std::deque<Entry> index_;
};

// At most this much memory of syslog messages waits for its turn (the backlog's Cost: some
// 430,000 datagrams of 140 bytes, i.e. messages of about 100 characters); the oldest go first,
// counted, when more come.
constexpr std::size_t kSysLogBacklogBytes = 64u << 20;

// While the interface's queue refuses datagrams (ENOBUFS: a full rate limiter), the writer tries
// again after this long, doubling up to the maximum while nothing goes out; a queue that holds
// tens of milliseconds of traffic never runs dry that way.
constexpr uint32_t kFullQueueMinUs = 1000;
constexpr uint32_t kFullQueueMaxUs = 16000;

// While a trap waits for its server's name, the writer looks again this often.
constexpr int64_t kTrapLookupPollUs = 10000;

}  // namespace

class TqzConsoleTools::TqzLogThread {
 public:
  explicit TqzLogThread(TqzConsoleTools* owner)
      : FOwner(owner), wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  // By the owner after Stop has returned true; after a give-up by the last of Release's callers.
  ~TqzLogThread() { CloseWake(); }

  void Start() { thread_ = std::thread([this] { Run(); }); }
  // Ends the writer's wait between passes, and its sending of syslog batches (never called
  // holding LogLock).
  void Wake() {
    wakeRequested_ = true;
    Signal();
  }
  // Asks the thread to stop and waits for it; it writes what is still queued first. A writer that
  // has been inside one call into the file system or the console for kStallMs (a share whose
  // server does not answer) is not waited for any longer: it is left blocked on its own, with this
  // object and the library's code kept for it, and what it holds and what is queued are counted
  // as dropped. True when the thread has ended; false when it was left: the owner then never
  // destroys this object but lets go of it with Release.
  bool Stop() {
    if (abandoned_.load()) return false;
    if (!thread_.joinable()) return true;
    stop_ = true;
    Signal();
    {
      std::unique_lock lock(doneMutex_);
      // A writer already blocked that long (the share stopped long ago) is given up at once.
      while (!finished_) {
        const int64_t since = blockedSince_.load();
        if (since != 0 && SteadyMs() - since >= kStallMs) {
          lock.unlock();
          if (GiveUp()) return false;
          break;  // it came back and ended meanwhile
        }
        done_.wait_for(lock, std::chrono::milliseconds(50), [this] { return finished_; });
      }
    }
    thread_.join();
    return true;
  }

  // After a Stop that gave the writer up: the owner and the thread each let go of the object once
  // (the owner when it is destroyed, the thread when its blocked call has returned); the last
  // frees it.
  void Release() {
    if (holders_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  uint64_t FLogCount = 0;  // records written since the thread started (writer thread only)

 private:
  // Whether the record goes out as a syslog message at that level.
  static bool ToSysLog(const QueuedEntry& r, int32_t level) {
    return r.LogInfoType != qzLog_Trace && IsLogTypeEnabled(level, r.LogInfoType);
  }

  // Thrown out of a blocking call once a stop has given the writer up: the thread then ends
  // without touching its owner again.
  struct Abandoned {};

  void Run() {
    try {
      std::unique_lock gate(gate_);
      Execute();
    } catch (const Abandoned&) {
      // The owner may be gone: nothing of it is touched. The descriptors of the pass were closed
      // as it unwound; what is left of this object goes with the last Release.
      Release();
      return;
    }
    std::lock_guard lock(doneMutex_);
    finished_ = true;
    done_.notify_all();
  }

  // Runs a call into the file system or the console, which may block for ever (a share whose
  // server does not answer). The writer holds the gate whenever it touches its owner and lets it
  // go only here, so that Stop can give it up meanwhile; when it comes back to a writer given up,
  // Abandoned is thrown. Call must touch nothing of the owner.
  // The owner's stall mark is set for the call unless a longer wait around it has set it already.
  template <class F>
  void Blocking(F&& call) {
    const int64_t start = std::max<int64_t>(SteadyMs(), 1);
    const int64_t outer = FOwner->writeStart_.load();
    if (outer == 0) FOwner->writeStart_ = start;
    blockedSince_ = start;
    gate_.unlock();
    call();
    gate_.lock();
    blockedSince_ = 0;
    if (abandoned_.load()) throw Abandoned{};
    FOwner->writeStart_ = outer;
  }

  // Writes a note to the standard output, which may be a file on a share that does not answer.
  void Say(const std::string& text) {
    Blocking([&] { StdOut(text); });
  }

  // Stop's time ran out: once the writer is inside a blocking call (or has ended), it is given up
  // there. False when it had ended after all. The writer is inside one call into the file system
  // or the console, which touches only what it was handed (the descriptor, the bytes of one write,
  // the folder walk): everything else is given back here, at once - the records of its pass, the
  // syslog backlog and socket, the waiting traps, the wake-up eventfd. Whatever the call still
  // holds (its descriptors, its thread) goes when it returns: the writer then does nothing more
  // but close them and let go of this object.
  bool GiveUp() {
    std::unique_lock gate(gate_);
    if (blockedSince_.load() == 0) return false;  // ended: its pass is complete
    abandoned_ = true;
    TqzConsoleTools& o = *FOwner;
    // The lines of the write under way may still land once the file system answers: they are
    // neither written nor dropped as far as anyone can know. The rest of the pass never goes out.
    const uint64_t uncertain = std::min(inWrite_, inFlight_);
    o.UncertainCount.fetch_add(uncertain);
    o.DroppedCount.fetch_add(inFlight_ - uncertain);
    inFlight_ = inWrite_ = 0;
    // Nor does any syslog message go out any more: the backlog's and those of the pass it holds.
    o.SysLogDroppedCount.fetch_add(sysBacklog_.Size() + sysInFlight_);
    sysInFlight_ = 0;
    o.writeStart_ = 0;
    o.writerBusy_ = false;
    if (o.passBytes_.exchange(0) > 0) o.room_.notify_all();
    EndQueue();
    EntryList().swap(pass_);
    sysBacklog_.Clear();
    passes_.clear();
    std::vector<platform::SyslogClient::Message>().swap(syslogBatch_);
    std::deque<PendingTrap>().swap(pendingTraps_);
    FSysLogClient.Disconnect();
    CloseWake();
    thread_.detach();
    platform::KeepCodeLoaded();  // the thread returns into this code whenever its call comes back
    return true;
  }

  // From now on nobody writes: what came in after the last pass took the queue, and whatever comes
  // later (a host's exit handler that logs after this one has run), is counted as dropped.
  void EndQueue() {
    EntryList late;
    {
      std::lock_guard lock(FOwner->LogLock);
      FOwner->writerRunning_ = false;
      FOwner->DroppedCount.fetch_add(FOwner->LogQueue.size());
      if (FOwner->SysLogActive.load()) {
        const int32_t level = FOwner->SysLogLevel.load();
        const EntryList& queue = FOwner->LogQueue;
        FOwner->SysLogDroppedCount.fetch_add(static_cast<uint64_t>(
            std::count_if(queue.begin(), queue.end(), [level](const QueuedEntry& r) { return ToSysLog(r, level); })));
      }
      late.splice(late.end(), FOwner->LogQueue);
      FOwner->lowPriority_.clear();
      FOwner->queueBytes_ = 0;
      FOwner->handledTotal_ = FOwner->queuedTotal_;
    }
    FOwner->handled_.notify_all();
    FOwner->room_.notify_all();
  }

  // What the syslog sender waits for before it can go on.
  struct SysLogWait {
    int64_t us = -1;        // microseconds until it may go on; -1: nothing waits to be sent
    bool writable = false;  // or until the socket takes more (POLLOUT)
  };

  // A pass every 100 ms; while a pass finds more queued behind it, the next one starts at once,
  // and a caller waiting for room in a full queue starts one early (Wake). Between passes the
  // syslog messages go out in paced batches, never past the next pass's time nor past a Wake,
  // so the syslog receiver never keeps the writer from taking the queue. The writer waits in
  // poll: for the time of the next pass or batch, a Wake (an eventfd) and, while the socket's
  // buffer is full, the socket becoming writable; it holds no lock while it waits.
  void Execute() {
    // A pipe whose reader has gone (the console, standard output) answers EPIPE instead of ending
    // the process.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    int64_t nextPass = 0;
    bool passNow = true;
    for (;;) {
      bool more = false;
      if (passNow || SteadyMs() >= nextPass) {
        more = FlushLogQueue() && FOwner->QueuedRecordCount() > 0;
        nextPass = SteadyMs() + 100;
      }
      // A writer with more queued behind its pass still sends a slice of syslog batches, so a
      // steady stream of entries cannot starve the receiver.
      const SysLogWait sysWait = SendSysLog(more ? SteadyMs() + 5 : nextPass, false);
      const bool trapsWait = !SendTraps();
      passNow = more || wakeRequested_.exchange(false);
      if (stop_.load()) break;
      if (passNow) continue;
      int64_t waitUs = std::max<int64_t>(nextPass - SteadyMs(), 0) * 1000;
      if (sysWait.us >= 0) waitUs = std::min(waitUs, sysWait.us);
      if (trapsWait) waitUs = std::min<int64_t>(waitUs, kTrapLookupPollUs);
      WaitFor(waitUs, sysWait.writable, true);
      passNow = wakeRequested_.exchange(false);
      if (stop_.load()) break;
    }
    FlushLogQueue();
    DrainSysLog();
    EndQueue();
  }

  // Wake may come from a caller while a stop gives the writer up (and closes the eventfd).
  void Signal() {
    const uint64_t one = 1;
    std::lock_guard lock(wakeLock_);
    if (wakeFd_ >= 0) (void)!::write(wakeFd_, &one, sizeof one);
  }
  void CloseWake() {
    std::lock_guard lock(wakeLock_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
    wakeFd_ = -1;
  }
  // Waits up to us microseconds, less when the socket becomes writable (when asked) or, with
  // wakeable, when Wake or Stop is called.
  void WaitFor(int64_t us, bool socketWritable, bool wakeable) {
    pollfd fds[2] = {{wakeable ? wakeFd_ : -1, POLLIN, 0},
                     {socketWritable ? FSysLogClient.Handle() : -1, POLLOUT, 0}};
    const timespec timeout{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
    ::ppoll(fds, 2, &timeout, nullptr);
    if (wakeable && (fds[0].revents & POLLIN) != 0) {
      uint64_t count = 0;
      (void)!::read(wakeFd_, &count, sizeof count);
    }
  }

  // One pass: takes the queue and writes it; false when there was nothing to write.
  bool FlushLogQueue();
  // Whether the log file's lock can be had now (waits briefly); clears the blocked state if so.
  bool FileLockFree();
  // Appends the file lines of the records to the file; the callers' records the file did not get
  // are counted as dropped.
  // own: the file is this writer's by what it left there; what this pass leaves is noted.
  void WriteFile(int fd, const EntryList& records, bool own);
  // Opens the day's file name in the log's folder dir for appending; -1 after reporting why not.
  int OpenDayFile(const std::string& path, int dir, const std::string& name, bool& own);
  // Formats the syslog messages of the records into the backlog.
  void QueueSysLog(const EntryList& entries);
  // Sends the next batches of the backlog while they may go: until the backlog is empty, the
  // receiver or the socket takes no more for now, untilMs (steady) has come or (unless final)
  // Wake was called. Datagrams the system refuses or reports lost are counted as dropped.
  SysLogWait SendSysLog(int64_t untilMs, bool final);
  // At the end: sends the backlog, paced, for at most SysLogTimeOut ms; what is left then is
  // counted as dropped and reported.
  void DrainSysLog();
  // Takes the first count datagrams out of the backlog (sent, or dropped and counted).
  void PopSysLog(std::size_t count, bool dropped);
  // Hands the records of every pass whose syslog messages are all out to WaitForWriter.
  void ReleaseHandled();
  void WriteTrap(const QueuedEntry& r);
  // Sends the traps that wait for their server's address; false while it is still looked up.
  bool SendTraps();

  TqzConsoleTools* FOwner;
  platform::SyslogClient FSysLogClient;
  platform::SnmpTrapSender FSnmpClient;
  platform::HostLookup snmpLookup_;
  struct PendingTrap {
    std::string host;
    int port = 0;
    uint32_t ticks = 0;
    std::vector<platform::SnmpVarBind> binds;
  };
  std::deque<PendingTrap> pendingTraps_;
  static constexpr std::size_t kMaxPendingTraps = 1000;
  std::vector<platform::SyslogClient::Message> syslogBatch_;
  // Formatted datagrams waiting for their turn; sysQueued_ and sysDone_ count the datagrams put
  // in and taken out (sent or dropped) since the start.
  DatagramBacklog sysBacklog_;
  uint64_t sysQueued_ = 0, sysDone_ = 0;
  uint32_t fullQueueUs_ = kFullQueueMinUs;  // the next wait after ENOBUFS
  // Per pass: the datagram count its messages end at, and its records.
  std::deque<std::pair<uint64_t, uint64_t>> passes_;
  uint64_t lastBlock_ = UINT64_MAX;  // FLogCount / 1000 at the last size test
  std::thread thread_;
  std::mutex wakeLock_;  // guards wakeFd_ against its close by a give-up
  int wakeFd_;  // eventfd: Wake and Stop make it readable
  std::atomic<bool> stop_{false};
  std::atomic<bool> wakeRequested_{false};
  // Held by the writer whenever it may touch its owner (see Blocking).
  std::mutex gate_;
  std::atomic<int64_t> blockedSince_{0};  // steady ms at which the current blocking call began; 0: none
  std::atomic<bool> abandoned_{false};    // a stop gave the writer up (set holding the gate)
  uint64_t inFlight_ = 0;  // callers' records of the pass whose fate is not counted yet (the gate)
  uint64_t inWrite_ = 0;   // of them those in the write under way (the gate)
  EntryList pass_;         // the records of the pass (the gate)
  std::atomic<int> holders_{2};  // see Release
  uint64_t sysInFlight_ = 0;  // syslog messages of the pass not in the backlog yet (the gate)
  // The day's file this writer made (madePath_), known again by what this writer left in it: a
  // share served by another account reports that account as its owner, and sshfs numbers a file
  // anew once the kernel has forgotten it, so neither owner nor inode tells. Nothing is held open
  // between passes (an administrator may unmount the folder's file system): the file's size and
  // its last bytes as the last pass left them are kept, and a file under that name with both is
  // the service's own (only one who can read that file could make another like it, and such a
  // one reads its lines anyway). Writer only.
  std::string madePath_;
  off_t madeSize_ = -1;
  std::string madeTail_;
  std::mutex doneMutex_;
  std::condition_variable done_;
  bool finished_ = false;  // the thread has ended its work (doneMutex_)
};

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
      bool makeFailed = false;
      std::string level;
      dir.Reset(OpenLogFolder(folder, makeFailed, level, abandoned_));
      if (dir.Get() < 0) {
        if (abandoned_.load()) return;
        const int err = errno;
        if (makeFailed)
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
  // left there (see madePath_).
  auto leftAsItWas = [&] {
    if (path != madePath_ || madeSize_ <= 0 || st.st_size != madeSize_ || madeTail_.empty()) return false;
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
    bool makeFailed = false;
    std::string level;
    const int dir = OpenLogFolder(folder, makeFailed, level, abandoned_);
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
  // What this pass left in the file this writer made, to know the file again by (see madePath_).
  if (own) {
    Blocking([&] {
      struct stat st {};
      madeSize_ = -1;
      madeTail_.clear();
      if (::fstat(fd, &st) != 0 || st.st_size <= 0) return;
      std::string tail(static_cast<std::size_t>(std::min<off_t>(st.st_size, 64)), '\0');
      if (::pread(fd, tail.data(), tail.size(), st.st_size - static_cast<off_t>(tail.size())) ==
          static_cast<ssize_t>(tail.size())) {
        madeSize_ = st.st_size;
        madeTail_ = std::move(tail);
      }
    });
  }
}

// The entries that pass the syslog level are formatted at once (with the options of this pass)
// and wait in the backlog for their turn.
void TqzConsoleTools::TqzLogThread::QueueSysLog(const EntryList& entries) {
  TqzConsoleTools& o = *FOwner;
  const int32_t level = o.SysLogLevel.load();
  const int facility = o.SysLogFacility.load();
  const bool gmt = o.UseGMTDateTime;
  const std::string tag = platform::WideToUtf8(UpperCaseStr(o.ServerTechName.Get()));
  syslogBatch_.clear();
  for (const QueuedEntry& r : entries) {
    if (!ToSysLog(r, level)) continue;
    const TDateTime local =
        gmt ? LocalFromUnixMs(platform::UtcDateTimeToUnixMs(r.TimeStamp)) : r.TimeStamp;
    syslogBatch_.push_back({SysLogSeverityOf(r.LogInfoType), local, r.Text});
  }
  FSysLogClient.FormatBatch(facility, tag, syslogBatch_,
                            [this](std::string_view header, std::string_view message) {
                              sysBacklog_.Push(header, message);
                            });
  sysQueued_ += syslogBatch_.size();
  syslogBatch_.clear();
  // Over the cap the oldest block's datagrams go, which frees that block.
  while (sysBacklog_.Cost() > kSysLogBacklogBytes && !sysBacklog_.Empty()) PopSysLog(sysBacklog_.InFirstBlock(), true);
}

void TqzConsoleTools::TqzLogThread::PopSysLog(std::size_t count, bool dropped) {
  count = std::min(count, sysBacklog_.Size());
  if (count == 0) return;
  sysBacklog_.Pop(count);
  sysDone_ += count;
  if (dropped) FOwner->SysLogDroppedCount.fetch_add(count);
}

TqzConsoleTools::TqzLogThread::SysLogWait TqzConsoleTools::TqzLogThread::SendSysLog(int64_t untilMs, bool final) {
  TqzConsoleTools& o = *FOwner;
  SysLogWait wait;
  std::string failure;  // the first failure of this call, reported once
  std::vector<std::string_view> batch;
  if (sysBacklog_.Empty()) {
    // An ICMP error can come back after the last send has returned (a busy machine, a remote
    // network): the losses it reports are counted when they come.
    int error = 0;
    o.SysLogDroppedCount.fetch_add(FSysLogClient.TakeLosses(error));
  }
  while (!sysBacklog_.Empty()) {
    if (SteadyMs() >= untilMs || (!final && (wakeRequested_.load() || stop_.load()))) {
      wait.us = 0;
      break;
    }
    try {
      FSysLogClient.Host = platform::WideToUtf8(o.SysLogServer.Get());
      FSysLogClient.Port = o.SysLogPort.load();
      FSysLogClient.ReceiveTimeOut = o.SysLogTimeOut.load();
      InWrite writing(o.writeStart_);
      batch.clear();
      const std::size_t offered = std::min(platform::SyslogClient::PaceLocalBatch, sysBacklog_.Size());
      for (std::size_t i = 0; i < offered; ++i) batch.push_back(sysBacklog_[i]);
      // Never waits: the server's name is looked up on a thread of its own (until it answers,
      // nothing goes and the writer comes back later), the receiver's room is asked from the kernel.
      uint32_t retry = 0;
      const std::size_t n = FSysLogClient.ReadyForBatch(batch, retry);
      if (n == 0) {
        wait.us = retry;
        break;
      }
      batch.resize(n);
      const platform::UdpSocket::SendResult r = FSysLogClient.SendQueued(batch);
      // The datagrams refused among those done, and those of earlier sends reported lost.
      o.SysLogDroppedCount.fetch_add(r.refused + r.lost);
      PopSysLog(r.done, false);
      if ((r.refused > 0 || r.lost > 0) && failure.empty())
        failure = "send to " + FSysLogClient.Host + ":" + std::to_string(FSysLogClient.Port) + ": " +
                  std::strerror(r.error != 0 ? r.error : EIO);
      if (r.wait == platform::UdpSocket::Wait::Writable) {
        wait.us = 100000;  // the socket's own wake-up comes first; this bounds a wait that misses it
        wait.writable = true;
        break;
      }
      if (r.wait == platform::UdpSocket::Wait::Later) {
        wait.us = r.done > 0 ? fullQueueUs_ : (fullQueueUs_ = std::min(fullQueueUs_ * 2, kFullQueueMaxUs));
        break;
      }
      fullQueueUs_ = kFullQueueMinUs;
    } catch (const std::exception& e) {
      // The server cannot be reached at all (its name does not resolve, no route to it): what
      // waits is given up, counted.
      PopSysLog(sysBacklog_.Size(), true);
      if (failure.empty()) failure = e.what();
    }
  }
  // What a receiver on this machine dropped all the same (another sender filled it) is counted;
  // once everything is out the receiver is asked once more.
  o.SysLogDroppedCount.fetch_add(FSysLogClient.TakeReceiverDrops(sysBacklog_.Empty()));
  if (!failure.empty()) Say("EXCEPTION: could not contact syslog server (" + failure + ")");
  ReleaseHandled();
  return wait;
}

void TqzConsoleTools::TqzLogThread::DrainSysLog() {
  const uint32_t timeOut = FOwner->SysLogTimeOut.load();
  // The bound holds for everything the last pass still sends: syslog messages (also while their
  // server's name is looked up) and traps that wait for their server's address.
  const int64_t deadline = SteadyMs() + timeOut;
  for (;;) {
    const SysLogWait wait = SendSysLog(deadline, true);
    const bool trapsDone = SendTraps();
    if (sysBacklog_.Empty() && trapsDone) break;
    const int64_t left = deadline - SteadyMs();
    if (left <= 0) {
      const std::size_t n = sysBacklog_.Size();
      if (n > 0) {
        PopSysLog(n, true);
        ReleaseHandled();
        Say("EXCEPTION: could not contact syslog server (" + std::to_string(n) +
               " syslog messages given up at shutdown: not sent within SysLogTimeOut " + std::to_string(timeOut) +
               " ms)");
      }
      if (!pendingTraps_.empty()) {
        Say("EXCEPTION: could not contact snmp server (" + std::to_string(pendingTraps_.size()) +
               " traps given up at shutdown: the server's name was not looked up within SysLogTimeOut " +
               std::to_string(timeOut) + " ms)");
        pendingTraps_.clear();
      }
      break;
    }
    int64_t us = wait.us < 0 ? left * 1000 : wait.us;
    if (!trapsDone) us = std::min<int64_t>(us, kTrapLookupPollUs);
    WaitFor(std::min<int64_t>(us, left * 1000), wait.writable, false);
  }
  FOwner->SysLogDroppedCount.fetch_add(FSysLogClient.TakeReceiverDrops(true));
}

void TqzConsoleTools::TqzLogThread::ReleaseHandled() {
  uint64_t handled = 0;
  while (!passes_.empty() && passes_.front().first <= sysDone_) {
    handled += passes_.front().second;
    passes_.pop_front();
  }
  if (handled == 0) return;
  {
    std::lock_guard lock(FOwner->LogLock);
    FOwner->handledTotal_ += handled;
  }
  FOwner->handled_.notify_all();
}

void TqzConsoleTools::TqzLogThread::WriteTrap(const QueuedEntry& r) {
  TqzConsoleTools& o = *FOwner;
  const UnicodeString server = o.SNMPServer.Get();
  const int32_t port = o.SNMPPort.load();
  if (server.empty() || port <= 0) return;  // not configured
  const double seconds = (o.CurrentTime() - o.StartDate) * 86400.0;
  const std::string oid = kEnterpriseOid;
  PendingTrap trap;
  trap.host = platform::WideToUtf8(server);
  trap.port = port;
  trap.binds = {
      {oid + ".0", platform::WideToUtf8(o.ServerName.Get())},
      {oid + ".1", platform::WideToUtf8(o.ServerTechName.Get())},
      {oid + ".2", platform::WideToUtf8(platform::FormatDateTime(u"yyyy-mm-dd hh:nn:ss", o.StartDate))},
      {oid + ".3", std::to_string(std::llround(std::max(0.0, seconds)))},
      {oid + ".4", platform::WideToUtf8(TqzTypes::GetLogTypeText(r.LogInfoType))},
      {oid + ".5", r.Text},
  };
  trap.ticks = static_cast<uint32_t>(static_cast<uint64_t>(std::llround(std::max(0.0, seconds) * 100.0)));
  if (pendingTraps_.size() >= kMaxPendingTraps) {
    pendingTraps_.pop_front();
    Say("EXCEPTION: could not contact snmp server (the name of " + trap.host +
           " is still being looked up: the oldest waiting trap was given up)");
  }
  pendingTraps_.push_back(std::move(trap));
  SendTraps();
}

bool TqzConsoleTools::TqzLogThread::SendTraps() {
  TqzConsoleTools& o = *FOwner;
  while (!pendingTraps_.empty()) {
    PendingTrap& trap = pendingTraps_.front();
    try {
      // The name is looked up on a thread of its own; the traps wait meanwhile (a few, see
      // kMaxPendingTraps) and go with a later pass. The sender gets the numeric address, so
      // that it never asks the resolver itself.
      const platform::HostLookup::State state = snmpLookup_.Lookup(trap.host, trap.port);
      if (state == platform::HostLookup::State::Pending) return false;
      if (state == platform::HostLookup::State::Failed) throw ESocketError(snmpLookup_.Error().c_str());
      const platform::HostLookup::Address& a = snmpLookup_.Addresses().front();
      char numeric[NI_MAXHOST] = {};
      if (::getnameinfo(reinterpret_cast<const sockaddr*>(&a.address), a.length, numeric, sizeof numeric, nullptr, 0,
                        NI_NUMERICHOST) != 0)
        throw ESocketError(("cannot use the address of " + trap.host).c_str());
      FSnmpClient.Host = numeric;
      FSnmpClient.Port = trap.port;
      InWrite writing(o.writeStart_);
      FSnmpClient.Send(kEnterpriseOid, 6, 1, trap.ticks, trap.binds);
    } catch (const std::exception& e) {
      Say(std::string("EXCEPTION: could not contact snmp server (") + e.what() + ")");
    }
    pendingTraps_.pop_front();
  }
  return true;
}

// ---- fork() and exit() ---------------------------------------------------------------------------

// A writer thread does not survive fork(): the child has only the thread that forked. Every live
// log object is known here, so that
//   - fork() finds none of the locks the child needs held by a thread it does not have (the
//     queue lock and the options the writer reads are taken before the fork and let go after);
//   - the child drops the parent's queued entries (the parent's writer writes them) and forgets
//     the parent's writer as it was copied (it may have been in the middle of anything: it is
//     neither run nor freed), and its first entry starts a writer of its own;
//   - exit() stops every writer that runs in the process, so that what is queued is written
//     also when the object is never destroyed (a child that ends with exit(), say).
struct TqzLogForkSupport {
  std::mutex mutex;
  std::vector<TqzConsoleTools*> live;
  std::vector<TqzConsoleTools::TqzLogThread*> forgotten;  // writers copied into a child, kept reachable

  static TqzLogForkSupport& Get() {
    static TqzLogForkSupport* support = [] {
      auto* s = new TqzLogForkSupport;
      // What the exit handler's last passes use and keeps in function-local statics is made now,
      // before the handler is registered: exit() destroys such objects only after the handler has
      // run (the kept UTC offset and the clock gate are never destroyed at all; the syslog host
      // name is the writer's own).
      (void)platform::CurrentTimeSeparator();
      (void)LocalNow();
      (void)ClockGate();
      ::pthread_atfork(&Prepare, &Parent, &Child);
      std::atexit(&AtExit);
      return s;
    }();
    return *support;
  }
  static void Add(TqzConsoleTools* o) {
    TqzLogForkSupport& s = Get();
    std::lock_guard lock(s.mutex);
    s.live.push_back(o);
  }
  static void Remove(TqzConsoleTools* o) {
    TqzLogForkSupport& s = Get();
    std::lock_guard lock(s.mutex);
    std::erase(s.live, o);
  }
  static void Prepare() {
    TqzLogForkSupport& s = Get();
    s.mutex.lock();
    KeptUtcOffset::Get().LockForFork(FloorDiv(UnixMsNow(), 1000));
    ClockGate().lock();
    for (TqzConsoleTools* o : s.live) o->LockForFork();
  }
  static void Parent() {
    TqzLogForkSupport& s = Get();
    for (TqzConsoleTools* o : s.live) o->UnlockAfterFork();
    ClockGate().unlock();
    KeptUtcOffset::Get().UnlockAfterFork();
    s.mutex.unlock();
  }
  static void Child() {
    TqzLogForkSupport& s = Get();
    for (TqzConsoleTools* o : s.live) {
      o->UnlockAfterFork();
      if (o->LogThread) s.forgotten.push_back(o->LogThread.release());
      o->ResetInForkedChild();
    }
    // Made anew rather than unlocked: the parent's readers that waited for it left their marks
    // in its state, and the child has none of them.
    new (&ClockGate()) std::shared_mutex;
    KeptUtcOffset::Get().UnlockAfterFork();
    s.mutex.unlock();
    // The thread of a console write left blocked stayed in the parent: its state is let go of
    // without being freed (the parent's thread still counts as one of its owners).
    new (&consoleBlockedLock) std::mutex;
    if (ConsoleBlocked()) new (&ConsoleBlocked()) std::shared_ptr<ConsoleWrite>;
    consoleStuck = false;
  }
  // A writer left blocked stays the object's (Stop answers false again at its destruction).
  static void AtExit() {
    TqzLogForkSupport& s = Get();
    std::lock_guard lock(s.mutex);
    for (TqzConsoleTools* o : s.live)
      if (o->LogThread) (void)o->LogThread->Stop();
  }
};

// ---- Construction ------------------------------------------------------------------------------

TqzConsoleTools::TqzConsoleTools(bool GMTDateTime) : UseGMTDateTime(GMTDateTime) {
  ConnectionString = TqzKesta::GetConnectionString(false);
  const UnicodeString exeName = TqzFiles::ExtractPureFileName(ParamStrW(0));
  ServerName = TqzKesta::GetProgramName();
  ServerTechName = TqzKesta::GetProgramTechName();
  MutexName = exeName;
  StartDate = CurrentTime();
  CheckDate = Today();
  LogFileDate = Today();
  SetLogFile(TqzKesta::GetLogPath() + exeName);
  LogThread = std::make_unique<TqzLogThread>(this);
  LogThread->Start();
  TqzLogForkSupport::Add(this);
}

TqzConsoleTools::~TqzConsoleTools() {
  TqzLogForkSupport::Remove(this);
  // A writer left blocked (Stop false) touches this object no more; the writer's own object goes
  // once its blocked call has returned.
  if (LogThread && !LogThread->Stop()) LogThread.release()->Release();
  // Entries queued after the writer had stopped (the process's exit stops it) never reach a file.
  std::lock_guard lock(LogLock);
  if (!LogQueue.empty()) DroppedCount.fetch_add(LogQueue.size());
}

void TqzConsoleTools::LockForFork() {
  LogLock.lock();
  LogFile.LockForFork();
  ActiveLogFile.LockForFork();
  ServerName.LockForFork();
  ServerTechName.LockForFork();
  SysLogServer.LockForFork();
  SNMPServer.LockForFork();
}

void TqzConsoleTools::UnlockAfterFork() {
  SNMPServer.UnlockAfterFork();
  SysLogServer.UnlockAfterFork();
  ServerTechName.UnlockAfterFork();
  ServerName.UnlockAfterFork();
  ActiveLogFile.UnlockAfterFork();
  LogFile.UnlockAfterFork();
  LogLock.unlock();
}

// In the child, before it runs anything else: the queue held the parent's entries; the condition
// variables may count waiters that are threads of the parent.
void TqzConsoleTools::ResetInForkedChild() {
  LogQueue.clear();
  lowPriority_.clear();
  queueBytes_ = 0;
  passBytes_ = 0;
  droppedSinceTake_ = 0;
  handledTotal_ = queuedTotal_;
  new (&handled_) std::condition_variable;
  new (&room_) std::condition_variable;
  writeStart_ = 0;
  writerBusy_ = false;
  fileBlocked_ = false;
  writerRunning_ = false;
  needsWriter_ = true;
}

void TqzConsoleTools::StartWriterAfterFork() {
  bool expected = true;
  if (!needsWriter_.compare_exchange_strong(expected, false)) return;
  writerRunning_ = true;  // entries queued from now on are the new writer's
  auto writer = std::make_unique<TqzLogThread>(this);
  writer->Start();
  LogThread = std::move(writer);
}

// The files under the stem are looked at by the writer: a share that does not answer holds it,
// never the caller.
void TqzConsoleTools::SetLogFile(const UnicodeString& Stem) {
  LogFile = Stem;
  LogFileNumber = 0;
  numberStale_ = true;
  ActiveLogFile = GetActiveLogFileName(CurrentTime());
}

TDateTime TqzConsoleTools::CurrentTime() const {
  return UseGMTDateTime ? platform::UnixMsToUtcDateTime(UnixMsNow()) : LocalNow();
}

UnicodeString TqzConsoleTools::GetActiveLogFileName(TDateTime Now) const {
  UnicodeString name = LogFile.Get() + u"-" + DayText(Now);
  const int32_t number = LogFileNumber.load();
  if (number > 0) name += u"-" + platform::IntToStr(number);
  return name + u".txt";
}

// ---- Lines -------------------------------------------------------------------------------------

UnicodeString TqzConsoleTools::CreateLogTextW(const UnicodeString& Typ, const UnicodeString& Msg, TDateTime TimeStamp,
                                              const UnicodeString& Address, bool ShortenIPV6Address) {
  // Built in place in one buffer (Log calls this for every entry).
  const std::size_t typeLength = std::min<std::size_t>(Typ.size(), 10);
  const bool shorten = ShortenIPV6Address && Address.size() > 15;
  const std::size_t addressLength = shorten ? 15 : Address.size();
  UnicodeString line;
  line.reserve(21 + 1 + std::max<std::size_t>(addressLength, 15) + 1 + 10 + 2 + Msg.size());
  AppendStamp(line, TimeStamp);
  line.push_back(u' ');
  if (shorten) {
    line.append(Address, 0, 12);
    line += u"...";
  } else {
    line += Address;
  }
  if (addressLength < 15) line.append(15 - addressLength, u' ');
  line.push_back(u' ');
  line.append(Typ, 0, typeLength);
  line.append(10 - typeLength, u'.');
  line += u": ";
  AppendOneLine(line, Msg);
  return line;
}

UnicodeString TqzConsoleTools::CreateLogTextW(TqzLogInfoType Typ, const UnicodeString& Msg, TDateTime TimeStamp,
                                              const UnicodeString& Address, bool ShortenIPV6Address) {
  return CreateLogTextW(GetLogTypeText(Typ), Msg, TimeStamp, Address, ShortenIPV6Address);
}

AnsiString TqzConsoleTools::CreateLogText(const UnicodeString& Typ, const UnicodeString& Msg, TDateTime TimeStamp,
                                          const UnicodeString& Address, bool ShortenIPV6Address) {
  const UnicodeString type = Typ.substr(0, 10);
  const UnicodeString address = LineAddress(Address, ShortenIPV6Address);
  AnsiString line = platform::WideToAnsi(StampText(TimeStamp));
  line.push_back(' ');
  line += platform::WideToAnsi(address);
  if (address.size() < 15) line.append(15 - address.size(), ' ');
  line.push_back(' ');
  line += platform::WideToUtf8(type);
  line.append(10 - type.size(), '.');
  line += ": ";
  line += platform::WideToUtf8(OneLine(Msg));
  return line;
}

AnsiString TqzConsoleTools::CreateLogText(TqzLogInfoType Typ, const UnicodeString& Msg, TDateTime TimeStamp,
                                          const UnicodeString& Address, bool ShortenIPV6Address) {
  return CreateLogText(GetLogTypeText(Typ), Msg, TimeStamp, Address, ShortenIPV6Address);
}

UnicodeString TqzConsoleTools::GetLogTypeText(TqzLogInfoType Typ) { return TqzTypes::GetLogTypeText(Typ); }

TqzLogInfoType TqzConsoleTools::GetLogTypeFromText(const UnicodeString& Typ) { return TqzTypes::GetLogTypeFromText(Typ); }

bool TqzConsoleTools::IsLogTypeEnabled(int32_t Level, TqzLogInfoType Typ) {
  if (Level >= 5) return true;
  int32_t minimum = 3;
  switch (Typ) {
    case qzLog_Error:
    case qzLog_Critical: minimum = 1; break;
    case qzLog_Warning:
    case qzLog_Note: minimum = 2; break;
    case qzLog_Debug:
    case qzLog_Blob:
    case qzLog_Meta:
    case qzLog_Subject:
    case qzLog_Unknown: minimum = 4; break;
    case qzLog_Trace: minimum = 5; break;
    default: break;
  }
  return Level >= minimum;
}

int32_t TqzConsoleTools::ParseLogFileMinimum(TqzLogInfoType Typ) {
  switch (Typ) {
    case qzLog_Error:
    case qzLog_Critical: return 1;
    case qzLog_Warning: return 2;
    case qzLog_Debug: return 4;
    case qzLog_Trace: return 5;
    default: return 3;
  }
}

int32_t TqzConsoleTools::SysLogSeverityOf(TqzLogInfoType Typ) {
  switch (Typ) {
    case qzLog_Critical: return 2;
    case qzLog_Error: return 3;
    case qzLog_Warning: return 4;
    case qzLog_Note: return 5;
    case qzLog_Debug: return 7;
    default: return 6;
  }
}

AnsiString TqzConsoleTools::ConsoleLine(TqzLogInfoType Typ, const UnicodeString& Line, bool Colours) {
  const UnicodeString text = Line.size() > 149 ? Line.substr(0, 146) + u"..." : Line;
  if (!Colours) return platform::WideToUtf8(text) + "\r\n";
  return "\x1b[" + std::to_string(AnsiColourOf(Typ)) + "m" + platform::WideToUtf8(text) + "\x1b[0m\r\n";
}

// ---- Logging -----------------------------------------------------------------------------------

TqzLogInfoType TqzConsoleTools::SelectLogType(bool Selection, TqzLogInfoType LogTypeTrue,
                                              TqzLogInfoType LogTypeFalse) {
  return Selection ? LogTypeTrue : LogTypeFalse;
}

UnicodeString TqzConsoleTools::Log(TqzLogInfoType Typ, const UnicodeString& Msg, const UnicodeString& Address,
                                   TDateTime TimeStamp, TqzLogOriginType Origin) {
  return Log(GetLogTypeText(Typ), Msg, Address, TimeStamp, Origin);
}

UnicodeString TqzConsoleTools::Log(const UnicodeString& Typ, const UnicodeString& Msg, const UnicodeString& Address,
                                   TDateTime TimeStamp, TqzLogOriginType /*Origin*/) {
  LogCount.fetch_add(1, std::memory_order_relaxed);
  UnicodeString word = LowerCaseStr(Typ);
  TqzLogInfoType type = GetLogTypeFromText(word);
  if (TimeStamp == 0) {
    TimeStamp = CurrentTime();
    // A local time stamp of now also gives today's date.
    if (UseGMTDateTime) CheckErrWarnReset(); else CheckErrWarnResetOn(std::floor(TimeStamp));
  } else {
    CheckErrWarnReset();
  }
  if (type == qzLog_Error) {
    const UnicodeString upper = UpperCaseStr(Msg);
    if (upper.find(u"ACCESS VIOLATION") != UnicodeString::npos ||
        upper.find(u"ZUGRIFFSVERLETZUNG") != UnicodeString::npos ||
        upper.find(u"VIOLAZIONE DI ACCESSO") != UnicodeString::npos) {
      type = qzLog_Critical;
      word = GetLogTypeText(qzLog_Critical);
    }
  }
  if (type == qzLog_Error) {
    ++isysErrors;
    ++isysErrorsToday;
  } else if (type == qzLog_Warning) {
    ++isysWarnings;
    ++isysWarningsToday;
  } else if (type == qzLog_Critical) {
    ++isysCriticals;
    ++isysCriticalsToday;
  }
  if (!IsLogTypeEnabled(LogLevel.load(), type)) return UnicodeString();

  // Everything is made ready here, on the caller's thread: the line, the file's line (long
  // addresses shortened) in UTF-8, the queue node and the copies for the last-lines lists. The
  // lock below only moves them in; what they replace is freed after it.
  UnicodeString line = CreateLogTextW(word, Msg, TimeStamp, Address, false);
  EntryList node;
  QueuedEntry& entry = node.emplace_back();
  entry.TimeStamp = TimeStamp;
  entry.LogInfoType = type;
  entry.FileLine = platform::WideToUtf8(Address.size() > 15 ? CreateLogTextW(word, Msg, TimeStamp, Address, true) : line);
  entry.Text = platform::WideToUtf8(Msg);
  entry.Bytes = sizeof(QueuedEntry) + 2 * sizeof(void*) + entry.FileLine.capacity() + entry.Text.capacity();
  const bool isError = type == qzLog_Error || type == qzLog_Critical;
  UnicodeString forAll = line, forErrors = isError ? line : UnicodeString();
  const std::size_t maxLines = static_cast<std::size_t>(std::max<int32_t>(MaxIntLog.load(), 0));
  EntryList dropped;
  if (needsWriter_.load(std::memory_order_relaxed)) StartWriterAfterFork();
  {
    LockBriefly(LogLock);
    std::unique_lock lock(LogLock, std::adopt_lock);
    WaitForRoom(lock, node.front().Bytes);
    Enqueue(node, dropped);
    IntLog.Add(forAll, maxLines);
    if (isError) IntErrorLog.Add(forErrors, maxLines);
  }
  return line;
}

// Holding LogLock (Lock). A full queue is the writer's backlog while it works: the caller waits
// until the writer takes the queue, however long a busy machine keeps the writer from running.
// Only a writer stalled in a write (a blocked file, say: one write that has not returned for
// kStallMs) makes nobody wait, and Enqueue drops. An idle writer is woken first.
void TqzConsoleTools::WaitForRoom(std::unique_lock<std::mutex>& Lock, std::size_t Bytes) {
  auto full = [this, Bytes] { return QueueFull(Bytes); };
  bool woken = false;
  while (full() && writerRunning_.load()) {
    if (WriterStalled()) return;
    if (!writerBusy_.load() && !woken) {
      Lock.unlock();
      LogThread->Wake();
      Lock.lock();
      woken = true;
      continue;
    }
    // The wake-up comes when the writer takes the queue; the time-out only looks at the stall
    // mark again.
    room_.wait_for(Lock, std::chrono::milliseconds(50));
  }
}

// Holding LogLock. Full: MaxQueueSize entries, or the entries queued and those of the writer's
// pass would hold more than kQueueBytes with one of Bytes more (a lone entry always fits).
bool TqzConsoleTools::QueueFull(std::size_t Bytes) const {
  if (LogQueue.size() >= static_cast<std::size_t>(std::max<int32_t>(MaxQueueSize.load(), 1))) return true;
  const std::size_t held = queueBytes_ + passBytes_.load();
  return held > 0 && held + Bytes > kQueueBytes;
}

bool TqzConsoleTools::WriterStalled() const {
  if (fileBlocked_.load()) return true;
  const int64_t start = writeStart_.load();
  return start != 0 && SteadyMs() - start >= kStallMs;
}

// Holding LogLock.
void TqzConsoleTools::Enqueue(EntryList& Node, EntryList& Dropped) {
  if (!writerRunning_.load()) {
    DroppedCount.fetch_add(1);  // the writer has stopped for good (exit() stopped it)
    return;
  }
  ++queuedTotal_;
  const bool low = IsLowPriority(Node.front().LogInfoType);
  const std::size_t bytes = Node.front().Bytes;
  // As many entries go as make room.
  while (QueueFull(bytes)) {
    ++droppedSinceTake_;
    DroppedCount.fetch_add(1);
    auto victim = LogQueue.begin();
    if (!lowPriority_.empty()) {
      victim = lowPriority_.front();
      lowPriority_.pop_front();
    } else if (low || LogQueue.empty()) {
      return;  // the new entry is the least important one, or all there is room for (it stays in Node)
    }
    queueBytes_ -= victim->Bytes;
    Dropped.splice(Dropped.end(), LogQueue, victim);
  }
  queueBytes_ += bytes;
  LogQueue.splice(LogQueue.end(), Node);
  if (low) lowPriority_.push_back(std::prev(LogQueue.end()));
}

void TqzConsoleTools::TakeQueuedRecords(EntryList& Entries, uint64_t& Dropped) {
  std::deque<EntryList::iterator> lowPriority;  // freed after the lock
  std::lock_guard lock(LogLock);
  Entries.splice(Entries.end(), LogQueue);
  passBytes_ += std::exchange(queueBytes_, 0);
  lowPriority.swap(lowPriority_);
  Dropped = droppedSinceTake_;
  droppedSinceTake_ = 0;
}

size_t TqzConsoleTools::QueuedRecordCount() const {
  std::lock_guard lock(LogLock);
  return LogQueue.size();
}

bool TqzConsoleTools::WaitForWriter(uint32_t TimeoutMs) {
  std::unique_lock lock(LogLock);
  const uint64_t target = queuedTotal_;
  return handled_.wait_for(lock, std::chrono::milliseconds(TimeoutMs), [&] { return handledTotal_ >= target; });
}

void TqzConsoleTools::LineRing::Add(UnicodeString& Line, std::size_t Limit) {
  if (Limit != slots_.size()) Resize(Limit);
  if (Limit == 0) return;  // Line is not kept
  if (count_ < Limit) {
    slots_[(first_ + count_) % Limit].swap(Line);
    ++count_;
  } else {
    slots_[first_].swap(Line);
    first_ = (first_ + 1) % Limit;
  }
}

// A new limit (rare): the newest lines that fit are kept, oldest first from slot 0.
void TqzConsoleTools::LineRing::Resize(std::size_t Limit) {
  std::vector<UnicodeString> slots(Limit);
  const std::size_t keep = std::min(count_, Limit);
  for (std::size_t i = 0; i < keep; ++i) slots[i].swap(slots_[(first_ + count_ - keep + i) % slots_.size()]);
  slots_.swap(slots);
  first_ = 0;
  count_ = keep;
}

void TqzConsoleTools::LineRing::CopyTo(TStrings& Lines) const {
  for (std::size_t i = 0; i < count_; ++i) Lines.Add(slots_[(first_ + i) % slots_.size()]);
}

void TqzConsoleTools::LineRing::Clear() {
  for (UnicodeString& slot : slots_) UnicodeString().swap(slot);
  first_ = count_ = 0;
}

void TqzConsoleTools::GetIntLog(TStrings& Lines) const {
  std::lock_guard lock(LogLock);
  Lines.Clear();
  IntLog.CopyTo(Lines);
}

void TqzConsoleTools::GetIntErrorLog(TStrings& Lines) const {
  std::lock_guard lock(LogLock);
  Lines.Clear();
  IntErrorLog.CopyTo(Lines);
}

bool TqzConsoleTools::ClearIntLog() {
  try {
    std::lock_guard lock(LogLock);
    IntLog.Clear();
    IntErrorLog.Clear();
    return true;
  } catch (...) {
    return false;
  }
}

void TqzConsoleTools::WStringStatusCallbackProc(const UnicodeString& CurNode) { Log(u"status", CurNode, u"localhost"); }

void TqzConsoleTools::WStringLogCallbackProc(const UnicodeString& Typ, const UnicodeString& Msg) {
  Log(platform::AnsiToWide(platform::WideToAnsi(Typ)), Msg, u"localhost");
}

// ---- Parsing -----------------------------------------------------------------------------------

// Current layout (no "<", or the first "<" at position 30 or later):
//   date blank time blank address blanks type dots ": " message     (date "dd.mm.yy")
// Older layout ("<" before position 30):
//   date blank time blank "<" address ">" blank type dots ": " message   (date "dd.mm.yyyy")
TqzLogRecord TqzConsoleTools::ParseLogLineW(const UnicodeString& Line) {
  bool complete = false;
  return ParseLogLineW(Line, complete);
}

TqzLogRecord TqzConsoleTools::ParseLogLineW(const UnicodeString& Line, bool& Complete) {
  const LineParts<UnicodeString> p = SplitLine(Line);
  TqzLogRecord r = RecordOf(p.date, p.time, p.oldLayout);
  r.LogInfoType = GetLogTypeFromText(p.type);
  r.LogType = LowerCaseStr(p.type);
  r.Address = p.address;
  r.Text = p.message;
  Complete = p.complete;
  return r;
}

TqzLogRecord TqzConsoleTools::ParseLogLine(const AnsiString& Line) {
  const LineParts<AnsiString> p = SplitLine(Line);
  TqzLogRecord r = RecordOf(platform::AnsiToWide(p.date), platform::AnsiToWide(p.time), p.oldLayout);
  const UnicodeString type = platform::Utf8ToWide(p.type);
  r.LogInfoType = GetLogTypeFromText(type);
  r.LogType = LowerCaseStr(type);
  r.Address = platform::AnsiToWide(p.address);
  r.Text = platform::Utf8ToWide(p.message);
  return r;
}

bool TqzConsoleTools::ParseLogFile(const UnicodeString& LogFile, TStrings& LogList, int32_t MaxRecords,
                                   int32_t LogLevel) {
  ParseSkippedLines = 0;
  if (!TqzFiles::FileExists(LogFile)) return false;
  std::ifstream in(platform::WideToUtf8(LogFile), std::ios::binary);
  if (!in) return false;
  int32_t added = 0;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    TqzLogRecord r;
    bool complete = false;
    try {
      r = ParseLogLineW(platform::Utf8ToWide(line), complete);
    } catch (const Exception&) {
      complete = false;
    }
    if (!complete) {
      ++ParseSkippedLines;
      continue;
    }
    if (LogLevel >= ParseLogFileMinimum(r.LogInfoType)) {
      LogList.Add(r.Text);
      if (MaxRecords > 0 && ++added >= MaxRecords) break;
    }
  }
  return true;
}

// ---- Counters ----------------------------------------------------------------------------------

bool TqzConsoleTools::CheckErrWarnReset() { return CheckErrWarnResetOn(Today()); }

bool TqzConsoleTools::CheckErrWarnResetOn(TDateTime today) {
  TDateTime seen = CheckDate.load();
  if (seen == today || !CheckDate.compare_exchange_strong(seen, today)) return false;
  isysErrorsToday = 0;
  isysWarningsToday = 0;
  isysCriticalsToday = 0;
  return true;
}

uint32_t TqzConsoleTools::SysErrors() {
  CheckErrWarnReset();
  return isysErrors.load();
}
uint32_t TqzConsoleTools::SysWarnings() {
  CheckErrWarnReset();
  return isysWarnings.load();
}
uint32_t TqzConsoleTools::SysCriticals() {
  CheckErrWarnReset();
  return isysCriticals.load();
}
uint32_t TqzConsoleTools::SysErrorsToday() {
  CheckErrWarnReset();
  return isysErrorsToday.load();
}
uint32_t TqzConsoleTools::SysWarningsToday() {
  CheckErrWarnReset();
  return isysWarningsToday.load();
}
uint32_t TqzConsoleTools::SysCriticalsToday() {
  CheckErrWarnReset();
  return isysCriticalsToday.load();
}

uint32_t TqzConsoleTools::GetServiceUpTime() {
  const double seconds = (CurrentTime() - StartDate) * 86400.0;
  return seconds < 1 ? 1u : static_cast<uint32_t>(std::min(seconds, 4294967295.0));
}
