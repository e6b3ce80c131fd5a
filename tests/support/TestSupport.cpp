/*
 * Implements the shared test helpers. RunProcess forks a child with one pipe per standard stream
 * and a rebuilt environment, then feeds the child's input and drains its output through a single
 * poll loop until all three pipes are closed. RunPython, ProgramOutput, TreeFingerprint and
 * RunOracle are thin layers over it that differ in how a failure is reported: an exception or a
 * test failure. TempDir and ScopedEnv undo in their destructors what their constructors did; the
 * rest are stateless file, hex and random-byte helpers.
 */
#include "TestSupport.h"

#include "CodePage.h"
#include "Exceptions.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include <gtest/gtest.h>

extern char** environ;

namespace qztest {

namespace fs = std::filesystem;

// Takes the vector by non-const reference because only a non-const string's data() gives the char*
// that execvpe expects.
std::vector<char*> CStrings(std::vector<std::string>& items) {
  std::vector<char*> out;
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

namespace {

// Writes to a child's input without the test process taking SIGPIPE when the child ended before
// reading all of it: the signal is held for this thread during the write, and the SIGPIPE this
// write raised is taken back, so a check that no SIGPIPE reaches the process still sees others.
ssize_t WriteChildInput(int fd, const char* data, size_t size) {
  sigset_t pipeOnly, old, pending;
  ::sigemptyset(&pipeOnly);
  ::sigaddset(&pipeOnly, SIGPIPE);
  ::sigpending(&pending);
  // Records whether a SIGPIPE was already pending, so the one taken back below can only be the one
  // this write raised.
  const bool wasPending = ::sigismember(&pending, SIGPIPE) == 1;
  ::pthread_sigmask(SIG_BLOCK, &pipeOnly, &old);
  const ssize_t w = ::write(fd, data, size);
  const int saved = errno;
  // A zero timeout makes sigtimedwait take the pending SIGPIPE off without waiting; this must
  // happen before the old mask returns, or the unblocked signal would be delivered.
  if (w < 0 && saved == EPIPE && !wasPending) {
    const timespec none{};
    while (::sigtimedwait(&pipeOnly, nullptr, &none) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // The caller checks errno for EAGAIN, and the signal calls above may have changed it.
  errno = saved;
  return w;
}

}  // namespace

ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& input,
                         const std::vector<std::string>& extraEnv) {
  int in[2], out[2], err[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0 || ::pipe(err) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> args = argv;
  std::vector<char*> cargs = CStrings(args);
  // The extra variables replace those of the same name (the test runner's ASAN_OPTIONS, say):
  // a second entry of one name would be ignored, since the first is the one getenv finds.
  std::vector<std::string> env;
  // Example: with extraEnv {"ASAN_OPTIONS=x"}, the inherited "ASAN_OPTIONS=y" is dropped, but an
  // inherited "ASAN=z" stays because the character after "ASAN" in the extra entry is '_', not
  // '='.
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    const bool replaced = std::any_of(extraEnv.begin(), extraEnv.end(), [&](const std::string& x) {
      return x.size() > name.size() && x.compare(0, name.size(), name) == 0 && x[name.size()] == '=';
    });
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& e : extraEnv) env.push_back(e);
  std::vector<char*> cenv = CStrings(env);

  // Both argument arrays are built before the fork, so the child only rewires descriptors and
  // calls exec.
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // The child closes its copy of in[1]; otherwise its stdin would never see end-of-file when the
    // parent closes that pipe.
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
    ::execvpe(cargs[0], cargs.data(), cenv.data());
    // Exit code 127 reaches the caller as ExitCode 127, the shell's code for a program that cannot
    // be run.
    std::fprintf(stderr, "cannot run %s: %s\n", cargs[0], std::strerror(errno));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  ProcessResult result;
  size_t written = 0;
  int inFd = in[1];
  // Empty input closes stdin at once, so the child reads end-of-file. Otherwise stdin is made
  // non-blocking, so a large write cannot stall the loop while the child waits for its full output
  // pipes to be drained.
  if (input.empty()) {
    ::close(inFd);
    inFd = -1;
  } else {
    ::fcntl(inFd, F_SETFL, ::fcntl(inFd, F_GETFL) | O_NONBLOCK);
  }
  int outFd = out[0], errFd = err[0];
  char buf[65536];
  // The loop ends only once stdin, stdout and stderr have all been closed.
  while (outFd >= 0 || errFd >= 0 || inFd >= 0) {
    pollfd fds[3];
    int n = 0;
    if (inFd >= 0) fds[n++] = {inFd, POLLOUT, 0};
    if (outFd >= 0) fds[n++] = {outFd, POLLIN, 0};
    if (errFd >= 0) fds[n++] = {errFd, POLLIN, 0};
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == inFd) {
        ssize_t w = WriteChildInput(inFd, input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        // A failed write that is not EAGAIN (such as EPIPE after the child quit) counts all input
        // as sent, so stdin is closed and the loop can end.
        if (w < 0 && errno != EAGAIN) written = input.size();
        if (written >= input.size()) {
          ::close(inFd);
          inFd = -1;
        }
      } else {
        // End-of-file or any read error other than EINTR closes that stream; after EINTR the
        // stream is polled again.
        ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
        if (r > 0) {
          (fds[i].fd == outFd ? result.Out : result.Err).append(buf, static_cast<size_t>(r));
        } else if (r == 0 || errno != EINTR) {
          ::close(fds[i].fd);
          (fds[i].fd == outFd ? outFd : errFd) = -1;
        }
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal is reported as 128 plus the signal number, e.g. 137 for SIGKILL
  // (9).
  result.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

namespace {

// Debian's interpreter: the Python modules the tests rely on are installed for it.
const char* const kPython = "/usr/bin/python3";

}  // namespace

std::string RunPython(const std::string& script, const std::vector<std::string>& args,
                      const std::string& input) {
  std::vector<std::string> argv = {kPython, "-c", script};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessResult r = RunProcess(argv, input);
  // Unlike ProgramOutput and RunOracle, a failure here throws instead of recording a test failure
  // and going on.
  if (r.ExitCode != 0) throw std::runtime_error("python3 failed: " + r.Err);
  return r.Out;
}

std::string ProgramOutput(const std::vector<std::string>& argv) {
  const ProcessResult r = RunProcess(argv);
  EXPECT_EQ(r.ExitCode, 0) << argv[0] << ": " << r.Err;
  return r.Out;
}

std::string TreeFingerprint(const std::string& folder) {
  // The folder reaches the script as $1 ("sh" is $0), so the shell never parses the path. Each
  // entry's kind, mode, path and link target are listed, then every file's SHA-256, each list
  // sorted.
  return ProgramOutput(
      {"sh", "-c", "cd \"$1\" && find . -printf '%y %m %p %l\\n' | sort && find . -type f -exec sha256sum {} + | sort",
       "sh", folder});
}

std::vector<nlohmann::json> RunOracle(const std::string& script, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {kPython, std::string(QZ_PEERS_DIR) + "/" + script};
  argv.insert(argv.end(), args.begin(), args.end());
  const ProcessResult r = RunProcess(argv);
  std::string command;
  for (const auto& a : argv) command += (command.empty() ? "" : " ") + a;
  EXPECT_EQ(r.ExitCode, 0) << command << "\n" << r.Err;
  std::vector<nlohmann::json> rows;
  std::istringstream lines(r.Out);
  // Every output line must be one JSON value; a line that is not makes nlohmann's parse throw.
  for (std::string line; std::getline(lines, line);) rows.push_back(nlohmann::json::parse(line));
  return rows;
}

TempDir::TempDir(const std::string& prefix) {
  std::string pattern = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  // mkdtemp replaces the six X characters in place, which is why pattern is a mutable string.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing when removal fails.
  fs::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
  // old_ stays empty when the variable was unset, so the destructor removes it again instead of
  // setting it to an empty value.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  value ? ::setenv(name_.c_str(), value->c_str(), 1) : ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  old_ ? ::setenv(name_.c_str(), old_->c_str(), 1) : ::unsetenv(name_.c_str());
}

std::u16string W(const std::string& utf8) { return platform::Utf8ToWide(utf8); }

bool Exists(const std::string& path) {
  struct stat st {};
  // lstat, so a dangling symbolic link still counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> FolderNames(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.emplace_back(e->d_name);
    ::closedir(d);
  }
  // readdir returns names in no set order; sorting makes listings comparable.
  std::sort(names.begin(), names.end());
  return names;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

std::string LowerHex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Iterating as unsigned char keeps high bytes from shifting as negative values; byte 0xA7 gives
  // "a7".
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string FromHex(std::string_view hex) {
  std::string out;
  out.reserve(hex.size() / 2);
  // A trailing odd digit is dropped ("a7f" gives one byte), and a pair that is not hex makes stoi
  // throw.
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

std::string ExceptionText(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Exception& e) {
    return std::string(e.ClassName()) + ": " + e.what();
  }
  return "no exception";
}

std::string RandomBytes(std::mt19937_64& rng, std::size_t n, bool nonZero) {
  std::string s(n, '\0');
  // With nonZero, 1 + rng() % 255 gives values 1 to 255.
  for (auto& c : s) c = static_cast<char>(nonZero ? 1 + rng() % 255 : rng() & 0xFF);
  return s;
}

}  // namespace qztest
