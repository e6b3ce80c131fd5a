// Running a piece of a test in a private mount namespace, with files bind-mounted over other
// files, as a container has its /etc/hosts:
//
//   std::string why;
//   const std::optional<int> rc = qztest::RunWithBindMounts({{source, target}}, [&] { ...; return 0; }, why);
//   if (!rc) GTEST_SKIP() << why;
//
// The body runs in a forked child: the mounts are seen by nobody else and go with it. It reports
// by its result (the child's exit code) and by what it leaves in files outside the mounts; it must
// not use the test framework's assertions.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qztest {

// Runs `body` in a child with a private mount namespace in which each `source` file or folder is
// bind-mounted over its `target`. Returns the body's result, or nullopt with `why` set when the
// namespace or a mount is refused (no privilege, a seccomp filter): the caller skips then.
inline std::optional<int> RunWithBindMounts(const std::vector<std::pair<std::string, std::string>>& binds,
                                            const std::function<int()>& body, std::string& why) {
  constexpr int kRefused = 200;
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    why = std::string("pipe: ") + std::strerror(errno);
    return std::nullopt;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    why = std::string("fork: ") + std::strerror(errno);
    ::close(report[0]);
    ::close(report[1]);
    return std::nullopt;
  }
  if (pid == 0) {
    ::close(report[0]);
    const auto refuse = [&](const std::string& step) {
      const std::string text = step + ": " + std::strerror(errno);
      (void)!::write(report[1], text.data(), text.size());
      ::_exit(kRefused);
    };
    if (::unshare(CLONE_NEWNS) != 0) refuse("a mount namespace of its own (unshare) is refused");
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) refuse("making the mounts private is refused");
    for (const auto& [source, target] : binds)
      if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) refuse("bind-mounting " + target + " is refused");
    ::close(report[1]);
    ::_exit(body());
  }
  ::close(report[1]);
  std::string text;
  char buffer[512];
  for (;;) {
    const ssize_t got = ::read(report[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buffer, static_cast<size_t>(got));
  }
  ::close(report[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == kRefused && !text.empty()) {
    why = text;
    return std::nullopt;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace qztest
