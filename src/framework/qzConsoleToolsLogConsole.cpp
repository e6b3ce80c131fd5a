// TqzConsoleTools: the service log's console output (see qzConsoleTools.h for the behaviour).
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

}  // namespace

namespace qzlog {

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

void ResetConsoleInForkedChild() {
  // The thread of a console write left blocked stayed in the parent: its state is let go of
  // without being freed (the parent's thread still counts as one of its owners).
  new (&consoleBlockedLock) std::mutex;
  if (ConsoleBlocked()) new (&ConsoleBlocked()) std::shared_ptr<ConsoleWrite>;
  consoleStuck = false;
}

}  // namespace qzlog

AnsiString TqzConsoleTools::ConsoleLine(TqzLogInfoType Typ, const UnicodeString& Line, bool Colours) {
  const UnicodeString text = Line.size() > 149 ? Line.substr(0, 146) + u"..." : Line;
  if (!Colours) return platform::WideToUtf8(text) + "\r\n";
  return "\x1b[" + std::to_string(AnsiColourOf(Typ)) + "m" + platform::WideToUtf8(text) + "\x1b[0m\r\n";
}
