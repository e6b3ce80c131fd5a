/*
 * Starts programs with posix_spawn, waits for them, watches and kills running processes through
 * /proc, and asks systemd about units by running systemctl. Spawn sets up the child's descriptors,
 * signal state, folder, group and priority, and hands back its pid plus a pidfd and an output pipe
 * where asked. RunProgram builds on Spawn: it polls the pipe and the pidfd until the program ends
 * or the deadline passes, then reaps, kills or detaches it; QueryUnit and RunSystemctl run through
 * it. ForEachProcess and WithProcess read each process from its open /proc folder, and
 * KillProcessEntry signals through that same folder.
 */
#include "Process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "FileIo.h"

extern char** environ;

namespace platform {

// ---- Command lines ---------------------------------------------------------------------------

namespace {
constexpr bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }
}  // namespace

// Example: with withProgramName, `"C:\x y\p.exe" -v "a b" c\"d` gives `C:\x y\p.exe`, `-v`, `a b`
// and `c"d`. Blanks inside quotes stay in the argument.
std::vector<UnicodeString> SplitCommandLine(std::u16string_view s, bool withProgramName) {
  std::vector<UnicodeString> out;
  const size_t n = s.size();
  size_t i = 0;
  while (i < n && IsBlank(s[i])) ++i;
  if (withProgramName && i < n) {
    UnicodeString program;
    bool quoted = false;
    // The program name only toggles quoting on each double quote and keeps every other character,
    // backslashes included.
    for (; i < n; ++i) {
      const char16_t c = s[i];
      if (c == u'"') {
        quoted = !quoted;
      } else if (!quoted && IsBlank(c)) {
        break;
      } else {
        program.push_back(c);
      }
    }
    out.push_back(std::move(program));
  }
  for (;;) {
    while (i < n && IsBlank(s[i])) ++i;
    if (i >= n) break;
    UnicodeString arg;
    bool quoted = false;
    while (i < n) {
      const char16_t c = s[i];
      if (!quoted && IsBlank(c)) break;
      // Backslashes are counted as a run, because their meaning depends on whether a double quote
      // follows the whole run.
      if (c == u'\\') {
        size_t backslashes = 0;
        while (i < n && s[i] == u'\\') {
          ++backslashes;
          ++i;
        }
        if (i < n && s[i] == u'"') {
          // Example: `\\\"` is three backslashes then a quote, so it gives one backslash and a
          // literal quote. `\\"` gives one backslash and leaves the quote to open or close a
          // quoted part.
          arg.append(backslashes / 2, u'\\');
          if (backslashes % 2 == 1) {
            arg.push_back(u'"');
            ++i;
          }
          // With an even count the quote is read next as a delimiter.
        } else {
          arg.append(backslashes, u'\\');
        }
        continue;
      }
      if (c == u'"') {
        // Inside a quoted part `""` yields one literal quote and quoting stays on. Any other quote
        // toggles quoting.
        if (quoted && i + 1 < n && s[i + 1] == u'"') {
          arg.push_back(u'"');
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
        continue;
      }
      arg.push_back(c);
      ++i;
    }
    // A command line that ends inside an open quote still pushes the argument built so far.
    out.push_back(std::move(arg));
  }
  return out;
}

// ---- Starting programs -----------------------------------------------------------------------

namespace {

// Returns -1 where the syscall is missing or fails, so callers must handle a child that has no
// pidfd.
int PidFdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#else
  (void)pid;
#endif
  return -1;
}

// The kernel also accepts an open /proc/<pid> folder as the descriptor here. KillProcessEntry
// relies on this.
int PidFdSendKill(int fd) {
#ifdef SYS_pidfd_send_signal
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0));
#else
  (void)fd;
  errno = ENOSYS;
  return -1;
#endif
}

// The pointers point into `items`, so the vector must outlive any use of the array. The trailing
// null ends the argv for exec.
std::vector<char*> CStringArray(const std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (const std::string& s : items) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// Owns the file actions and attributes so they are destroyed on every return path of Spawn.
class SpawnAttributes {
 public:
  SpawnAttributes() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnAttributes() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
};

}  // namespace

int Spawn(const std::vector<std::string>& argv, const SpawnOptions& options, SpawnedChild& child) {
  child = SpawnedChild{};
  if (argv.empty() || argv[0].empty()) return ENOENT;
  for (const std::string& a : argv) {
    if (a.find('\0') != std::string::npos) return EINVAL;
  }
  // The chdir action runs in the child before exec. A relative path holding "/" would then resolve
  // against the new folder, so it is made absolute against the caller's folder first. If getcwd
  // fails, the path stays relative.
  std::string program = argv[0];
  // A relative path names a file below the caller's folder, also when the program is to run in
  // another folder.
  if (program.find('/') != std::string::npos && program[0] != '/' && !options.WorkDirectory.empty()) {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd)) program = std::string(cwd) + "/" + program;
  }

  int out[2] = {-1, -1};
  // Both pipe ends are close-on-exec. The dup2 onto descriptor 1 in the child gives a copy without
  // that flag, so only standard output stays open in the program.
  if (options.CaptureStdout && ::pipe2(out, O_CLOEXEC) != 0) return errno;

  SpawnAttributes sa;
  // Each step runs only while rc is still 0, so the first failure is the one returned and nothing
  // is spawned.
  int rc = posix_spawn_file_actions_addopen(&sa.actions, 0, "/dev/null", O_RDONLY, 0);
  if (!rc && options.CaptureStdout) rc = posix_spawn_file_actions_adddup2(&sa.actions, out[1], 1);
  if (!rc && options.QuietStderr) rc = posix_spawn_file_actions_addopen(&sa.actions, 2, "/dev/null", O_WRONLY, 0);
  if (!rc && !options.WorkDirectory.empty())
    rc = posix_spawn_file_actions_addchdir_np(&sa.actions, options.WorkDirectory.c_str());
  // Descriptors 3 and up are closed in the child, so none of the caller's descriptors leak into
  // the program.
  if (!rc) rc = posix_spawn_file_actions_addclosefrom_np(&sa.actions, 3);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  // NewSession wins over NewProcessGroup, because setsid already makes the child lead a new group.
  if (options.NewSession) flags |= POSIX_SPAWN_SETSID;
  else if (options.NewProcessGroup) flags |= POSIX_SPAWN_SETPGROUP;
  if (!rc && !options.NewSession && options.NewProcessGroup) rc = posix_spawnattr_setpgroup(&sa.attr, 0);
  if (!rc) rc = posix_spawnattr_setsigmask(&sa.attr, &none);
  if (!rc) rc = posix_spawnattr_setsigdefault(&sa.attr, &all);
  if (!rc) rc = posix_spawnattr_setflags(&sa.attr, flags);

  std::vector<char*> args = CStringArray(argv);
  args[0] = const_cast<char*>(argv[0].c_str());
  pid_t pid = -1;
  // A name without "/" is looked up in PATH by posix_spawnp. A name with "/" is used as a path.
  auto spawn = [&] {
    if (program.find('/') != std::string::npos)
      rc = posix_spawn(&pid, program.c_str(), &sa.actions, &sa.attr, args.data(), environ);
    else
      rc = posix_spawnp(&pid, program.c_str(), &sa.actions, &sa.attr, args.data(), environ);
  };
  if (!rc && options.Nice) {
    // The nice value is a thread's own on Linux and a new process inherits the one of the thread
    // that started it: a short-lived thread takes the wanted value and starts the program, so the
    // program runs at its priority from its first instruction (setting it afterwards would race
    // with the program's start). A value this thread may not take leaves the caller's own.
    try {
      std::thread([&] {
        (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), *options.Nice);
        spawn();
      }).join();
    } catch (const std::system_error&) {
      spawn();  // no thread to be had: start it from here, the priority set afterwards
    }
  } else if (!rc) {
    spawn();
  }
  // The parent drops its write end, so that the read end reports end-of-file once the program and
  // its children close theirs.
  if (out[1] >= 0) ::close(out[1]);
  if (rc != 0) {
    if (out[0] >= 0) ::close(out[0]);
    return rc;
  }
  child.Pid = pid;
  // The pidfd is -1 where the kernel provides none. RunProgram then falls back to polling waitpid.
  child.PidFd = PidFdOpen(pid);
  child.StdoutFd = out[0];
  // Where the starting thread could not take the value, it is set now (best effort: a higher
  // priority without the privilege leaves the caller's own).
  if (options.Nice && ::getpriority(PRIO_PROCESS, static_cast<id_t>(pid)) != *options.Nice)
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(pid), *options.Nice);
  return 0;
}

// Example: a child ended by SIGKILL (9) gives 137. A stopped or continued status is not waited
// for, because no WUNTRACED flag is passed.
std::optional<int> WaitForChild(pid_t pid) {
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, 0);
    if (r == pid) break;
    // Only EINTR is retried. Any other error, such as ECHILD for a child reaped elsewhere, gives
    // nullopt.
    if (r < 0 && errno == EINTR) continue;
    return std::nullopt;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return std::nullopt;
}

void ReapInBackground(pid_t pid) {
  try {
    // The detached thread owns only the pid and blocks in waitpid until the child ends.
    std::thread([pid] { (void)WaitForChild(pid); }).detach();
  } catch (...) {
    // Without a thread the child stays a zombie until this process ends; nothing else is lost.
  }
}

RunResult RunProgram(const std::vector<std::string>& argv, int timeoutMs, bool killOnTimeout, size_t maxOutput) {
  RunResult result;
  SpawnOptions options;
  options.CaptureStdout = true;
  options.QuietStderr = true;
  options.NewProcessGroup = true;
  SpawnedChild child;
  // On a failed start the result keeps Started false and Finished false.
  if (Spawn(argv, options, child) != 0) return result;
  result.Started = true;
  UniqueFd pidfd(child.PidFd);
  UniqueFd out(child.StdoutFd);

  using Clock = std::chrono::steady_clock;
  // The deadline uses the steady clock, so changes to the wall clock do not stretch or shorten the
  // wait.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  bool outputOpen = true;
  bool exited = false;
  char buffer[16384];
  auto readOutput = [&] {
    const ssize_t got = ::read(out.get(), buffer, sizeof buffer);
    if (got > 0) {
      // Bytes past maxOutput are read and dropped, which keeps the pipe draining so the program
      // never blocks on a full pipe. Example: with maxOutput 10 and 4 bytes stored, a read of 16
      // bytes keeps 6.
      const size_t room = maxOutput > result.Out.size() ? maxOutput - result.Out.size() : 0;
      result.Out.append(buffer, std::min(room, static_cast<size_t>(got)));
    } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
      outputOpen = false;
    }
  };
  while (!exited) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd fds[2];
    nfds_t count = 0;
    if (outputOpen) fds[count++] = {out.get(), POLLIN, 0};
    if (pidfd.ok()) fds[count++] = {pidfd.get(), POLLIN, 0};
    // Without a pidfd the end is looked for every 20 ms.
    const int wait = pidfd.ok() ? static_cast<int>(std::min<long long>(left, 60000))
                                : static_cast<int>(std::min<long long>(left, 20));
    int r = 0;
    if (count) {
      r = ::poll(fds, count, wait);
    } else {
      ::usleep(static_cast<useconds_t>(wait) * 1000);
    }
    if (r < 0 && errno != EINTR) break;
    for (nfds_t k = 0; r > 0 && k < count; ++k) {
      if (!fds[k].revents) continue;
      if (outputOpen && fds[k].fd == out.get()) readOutput();
      else if (pidfd.ok() && fds[k].fd == pidfd.get()) exited = true;
    }
    if (!pidfd.ok()) {
      int status = 0;
      // Without a pidfd, this waitpid reaps the child itself. Setting Pid to -1 afterwards keeps
      // the code after the loop from waiting on it again.
      if (::waitpid(child.Pid, &status, WNOHANG) == child.Pid) {
        exited = true;
        result.Finished = true;
        result.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        child.Pid = -1;
      }
    }
  }
  // What the program wrote before it ended is in the pipe; a program it left running may keep the
  // pipe open, so only what is there now is read.
  while (exited && outputOpen) {
    pollfd fd{out.get(), POLLIN, 0};
    // A zero timeout reads only what is already buffered, so a grandchild holding the pipe cannot
    // make this block.
    if (::poll(&fd, 1, 0) <= 0) break;
    readOutput();
  }
  if (child.Pid > 0) {
    if (exited) {
      // A pidfd only signals the end; the child still has to be reaped here to get its exit code.
      if (auto code = WaitForChild(child.Pid)) {
        result.Finished = true;
        result.ExitCode = *code;
      }
    } else if (killOnTimeout) {
      // The whole group, while its leader is not yet reaped (so the group's id cannot have been
      // given to anyone else).
      if (::kill(-child.Pid, SIGKILL) != 0) ::kill(child.Pid, SIGKILL);
      (void)WaitForChild(child.Pid);
    } else {
      // When left running, the program is reaped by a background thread once it ends, and Finished
      // stays false.
      ReapInBackground(child.Pid);
    }
  }
  return result;
}

bool FindProgram(const std::string& name, std::string* path) {
  auto executable = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  if (name.empty()) return false;
  if (name.find('/') != std::string::npos) {
    if (!executable(name)) return false;
    if (path) *path = name;
    return true;
  }
  const char* env = std::getenv("PATH");
  // Without PATH, a fixed default list is searched.
  const std::string dirs = env ? env : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  // The `<=` also visits an empty last element. Example: "a::b:" searches a, ".", b and "." in
  // that order, since an empty element means the current folder.
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string dir = end > start ? dirs.substr(start, end - start) : ".";
    const std::string candidate = dir + "/" + name;
    if (executable(candidate)) {
      if (path) *path = candidate;
      return true;
    }
    start = end + 1;
  }
  return false;
}

// ---- Running processes ---------------------------------------------------------------------

namespace {

// Reads a small file below a /proc folder (at most `limit` bytes).
std::string ReadAt(int dirFd, const char* name, size_t limit) {
  const int fd = ::openat(dirFd, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  UniqueFd guard(fd);
  std::string data;
  char buffer[4096];
  while (data.size() < limit) {
    const ssize_t got = ::read(fd, buffer, std::min(sizeof buffer, limit - data.size()));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    data.append(buffer, static_cast<size_t>(got));
  }
  return data;
}

// Fills the entry from the open /proc folder; false for a zombie or a process that is gone.
bool ReadEntry(int dirFd, pid_t pid, ProcessEntry& entry) {
  // The stat line reads "pid (comm) S ...". The name may contain ")", so the last ")" is searched
  // for, and the state letter sits two characters after it.
  const std::string stat = ReadAt(dirFd, "stat", 4096);
  const size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  const char state = stat[close + 2];
  // Zombies and dead processes are left out.
  if (state == 'Z' || state == 'X' || state == 'x') return false;
  // After the name: state, parent, group, session, terminal, terminal group, then the flags.
  const char* flags = stat.c_str() + close + 2;
  // Six spaces are skipped to reach the flags field, the sixth field after the name. If the line
  // ends early, flags becomes null and the entry is refused.
  for (int skip = 0; skip < 6 && flags; ++skip) {
    flags = std::strchr(flags, ' ');
    if (flags) ++flags;
  }
  if (!flags) return false;
  constexpr unsigned long kKernelThreadFlag = 0x00200000;  // PF_KTHREAD
  entry.KernelThread = (std::strtoul(flags, nullptr, 10) & kKernelThreadFlag) != 0;
  entry.Pid = pid;
  entry.DirFd = dirFd;
  entry.Comm = ReadAt(dirFd, "comm", 256);
  while (!entry.Comm.empty() && entry.Comm.back() == '\n') entry.Comm.pop_back();
  char link[PATH_MAX];
  // readlinkat does not add a terminator, so only len bytes are used. Reading fails for another
  // user's process, which leaves ExePath empty.
  const ssize_t len = ::readlinkat(dirFd, "exe", link, sizeof link);
  entry.ExePath.clear();
  if (len > 0) {
    entry.ExePath.assign(link, static_cast<size_t>(len));
    static constexpr std::string_view deleted = " (deleted)";
    // The kernel appends " (deleted)" to the link of an unlinked executable. It is cut off so the
    // path compares to the original one.
    if (entry.ExePath.size() > deleted.size() && entry.ExePath.ends_with(deleted))
      entry.ExePath.resize(entry.ExePath.size() - deleted.size());
  }
  const std::string cmdline = ReadAt(dirFd, "cmdline", 4096);
  // cmdline separates words with NUL bytes. Kernel threads have an empty cmdline, which gives an
  // empty Argv0.
  entry.Argv0 = cmdline.substr(0, cmdline.find('\0'));
  return true;
}

// Accepts only all-digit names, so /proc entries such as "self" are skipped. The value is capped
// at 0x7FFFFFFF, and "0" is refused.
bool ParsePid(const char* name, pid_t& pid) {
  if (!*name) return false;
  long value = 0;
  for (const char* p = name; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    value = value * 10 + (*p - '0');
    if (value > 0x7FFFFFFF) return false;
  }
  pid = static_cast<pid_t>(value);
  return pid > 0;
}

}  // namespace

void ForEachProcess(const std::function<bool(const ProcessEntry&)>& visit) {
  DIR* dir = ::opendir("/proc");
  if (!dir) return;
  // Closes the folder on every return, including when the visitor stops the walk early.
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{dir};
  while (dirent* e = ::readdir(dir)) {
    pid_t pid = 0;
    if (!ParsePid(e->d_name, pid)) continue;
    const int fd = ::openat(::dirfd(dir), e->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) continue;
    // The guard closes the process folder when the iteration ends, so entry.DirFd is valid only
    // inside `visit`.
    UniqueFd guard(fd);
    ProcessEntry entry;
    if (!ReadEntry(fd, pid, entry)) continue;
    if (!visit(entry)) return;
  }
}

bool WithProcess(pid_t pid, const std::function<void(const ProcessEntry&)>& visit) {
  if (pid <= 0) return false;
  const std::string path = "/proc/" + std::to_string(pid);
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  UniqueFd guard(fd);
  // /proc also answers for the ids of threads; only a process's own id names it.
  const std::string status = ReadAt(fd, "status", 8192);
  const size_t tgid = status.find("\nTgid:");
  // Example: /proc/1234 for a thread of process 1200 shows "Tgid: 1200", so it is refused. The +6
  // skips "\nTgid:".
  if (tgid == std::string::npos || std::strtol(status.c_str() + tgid + 6, nullptr, 10) != pid) return false;
  ProcessEntry entry;
  if (!ReadEntry(fd, pid, entry)) return false;
  visit(entry);
  return true;
}

namespace {

// True when the entry is the init of this process's own pid namespace (/proc shows the ids of this
// namespace) and leaves `sig` undelivered: the kernel gives such an init only the signals it has a
// handler for, whatever its disposition says otherwise (so never SIGKILL).
bool InitIgnores(const ProcessEntry& entry, int sig) {
  // Only pid 1 can be an init as this /proc shows it.
  if (entry.Pid != 1) return false;
  char self[32];
  const ssize_t len = ::readlink("/proc/self", self, sizeof self - 1);
  // /proc/self names this process by its id in the namespace of the mounted /proc. Matching
  // getpid() shows that this /proc belongs to our own pid namespace.
  if (len <= 0 || std::string_view(self, static_cast<size_t>(len)) != std::to_string(::getpid())) return false;
  const int fd = entry.DirFd >= 0 ? ::dup(entry.DirFd) : ::open("/proc/1", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  UniqueFd guard(fd);
  const std::string status = ReadAt(fd, "status", 8192);
  const size_t caught = status.find("\nSigCgt:");
  if (caught == std::string::npos) return false;
  // SigCgt is a hex mask where bit n-1 stands for signal n. Example: SIGKILL (9) tests bit 8.
  const unsigned long long mask = std::strtoull(status.c_str() + caught + 8, nullptr, 16);
  return (mask & (1ULL << (sig - 1))) == 0;
}

}  // namespace

bool KillProcessEntry(const ProcessEntry& entry) {
  if (entry.KernelThread || InitIgnores(entry, SIGKILL)) return false;
  if (entry.DirFd >= 0) {
    // DirFd is the open /proc folder. Signalling through it reaches only that process even if its
    // id was reused.
    if (PidFdSendKill(entry.DirFd) == 0) return true;
    // Errors saying the pidfd signal is unavailable or the descriptor is not accepted fall back to
    // kill by pid. Other errors, such as ESRCH or EPERM, give false.
    if (errno != ENOSYS && errno != EBADF && errno != EINVAL) return false;
  }
  return entry.Pid > 0 && ::kill(entry.Pid, SIGKILL) == 0;
}

bool KillPidFd(int pidfd) { return pidfd > 0 && PidFdSendKill(pidfd) == 0; }

std::optional<uint64_t> ProcessResidentBytes(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const std::string path = "/proc/" + std::to_string(pid);
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  UniqueFd guard(fd);
  const std::string statm = ReadAt(fd, "statm", 256);
  uint64_t size = 0, resident = 0;
  const char* p = statm.c_str();
  char* end = nullptr;
  errno = 0;
  size = std::strtoull(p, &end, 10);
  if (end == p || errno) return std::nullopt;
  p = end;
  resident = std::strtoull(p, &end, 10);
  if (end == p || errno) return std::nullopt;
  (void)size;
  // The second field of statm is the resident size in pages. Example: 300 pages × 4096 bytes =
  // 1228800.
  return resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

// ---- systemd -----------------------------------------------------------------------------------

bool IsValidUnitName(std::string_view name) {
  // The character check keeps the name a single argument word for systemctl, with no option-like
  // first character.
  if (name.empty() || name.size() > 255 || name[0] == '-' || name[0] == '.') return false;
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ':' ||
                    c == '-' || c == '_' || c == '.' || c == '\\' || c == '@';
    if (!ok) return false;
  }
  return true;
}

namespace {
constexpr int kSystemctlQueryTimeoutMs = 15000;
}

std::optional<UnitStatus> QueryUnit(const std::string& name) {
  if (!IsValidUnitName(name)) return std::nullopt;
  // "--" keeps the unit name from being read as an option. The systemctl run is killed after the
  // time-out, like any RunProgram call.
  const RunResult r = RunProgram({"systemctl", "--no-ask-password", "show", "--property=LoadState",
                                  "--property=ActiveState", "--property=FreezerState", "--", name},
                                 kSystemctlQueryTimeoutMs);
  if (!r.Finished || r.ExitCode != 0) return std::nullopt;
  UnitStatus status;
  size_t start = 0;
  // The output is parsed as KEY=VALUE lines. Lines without "=" and unknown keys are ignored.
  while (start < r.Out.size()) {
    size_t end = r.Out.find('\n', start);
    if (end == std::string::npos) end = r.Out.size();
    const std::string_view line(r.Out.data() + start, end - start);
    const size_t eq = line.find('=');
    if (eq != std::string_view::npos) {
      const std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
      if (key == "LoadState") status.LoadState = value;
      else if (key == "ActiveState") status.ActiveState = value;
      else if (key == "FreezerState") status.FreezerState = value;
    }
    start = end + 1;
  }
  // FreezerState is optional because some systemd builds do not report it. Without a load or
  // active state, the answer is treated as unusable.
  if (status.LoadState.empty() || status.ActiveState.empty()) return std::nullopt;
  return status;
}

bool RunSystemctl(const std::vector<std::string>& args, int timeoutMs) {
  // --no-ask-password keeps systemctl from waiting on an interactive password prompt during the
  // time-out.
  std::vector<std::string> argv{"systemctl", "--no-ask-password"};
  argv.insert(argv.end(), args.begin(), args.end());
  const RunResult r = RunProgram(argv, timeoutMs);
  return r.Finished && r.ExitCode == 0;
}

}  // namespace platform
