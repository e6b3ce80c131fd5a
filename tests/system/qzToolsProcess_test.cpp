// Starting, finding and ending processes, the shell hand-over, services and shutting down.
// Programs are checked from the inside (python3 reports what it was given: arguments, folder,
// descriptors, session, nice value) and from the outside (pgrep, /proc). systemctl, loginctl,
// xdg-open and gdbus are never the real ones here: PATH holds only stand-ins that record their
// calls, so no test can touch this machine's services or power state.
#include "qzToolsProcess.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "ChildProcess.h"
#include "CodePage.h"
#include "Exceptions.h"
#include "FakePrograms.h"
#include "Process.h"
#include "TestSupport.h"
#include "Variant.h"
#include "qzTools.h"

using namespace platform;
using qztest::FakePrograms;
using qztest::ScopedEnv;
using qztest::TempDir;

namespace {

using Calls = std::vector<std::vector<std::string>>;

using qztest::W;

// A python3 program that writes what it sees of itself as JSON into `report`.
UnicodeString ReportParams(const std::string& report) {
  // The report path is placed inside single quotes within the python source, which is itself
  // inside double quotes, so the path must hold neither quote character. args is sys.argv[1:], so
  // the -c code itself is left out. sid is true only when the program leads its own session.
  // os.nice(0) adds nothing and returns the current nice value.
  return W("-c \"import json, os, sys; json.dump({'args': sys.argv[1:], 'cwd': os.getcwd(), "
           "'fds': sorted(int(x) for x in os.listdir('/proc/self/fd')), 'sid': os.getsid(0) == os.getpid(), "
           "'nice': os.nice(0)}, open('" + report + "', 'w'))\"");
}

// nlohmann::json::parse throws on an empty or partly written file, so callers read a report only
// after the program has ended or the file has become non-empty.
nlohmann::json ReadReport(const std::string& path) { return nlohmann::json::parse(qztest::ReadFile(path)); }

// Polls every 20 ms until done returns true or the deadline passes. The final done() after the
// loop still counts a condition that turned true during the last sleep. The default timeout is 10
// s.
bool WaitUntil(const std::function<bool()>& done, int timeoutMs = 10000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// ---- Starting programs -----------------------------------------------------------------------

TEST(ExecTest, ExecAndWaitGivesTheExitCode) {
  // started is what ExecAndWait must return. code is the exit code it must store, and it must be 0
  // when nothing started.
  struct Case {
    const char* file;
    const char* params;
    bool started;
    uint32_t code;
  } cases[] = {
      {"/bin/sh", "-c \"exit 3\"", true, 3},
      {"/bin/sh", "-c \"exit 0\"", true, 0},
      {"sh", "-c \"exit 255\"", true, 255},  // looked up in PATH
      {"/bin/sh", "-c \"kill -TERM $$\"", true, 128 + 15},
      {"/nonexistent/program", "", false, 0},
      {"no-such-program-qz18", "x", false, 0},
      {"", "", false, 0},
  };
  for (const Case& c : cases) {
    // The 77 sentinel shows that code is written in every case, including the ones where nothing
    // starts, since those expect 0.
    uint32_t code = 77;
    // A program killed by a signal reports 128 plus the signal number, as the shell does: SIGTERM
    // (15) gives 143.
    EXPECT_EQ(TqzTools::ExecAndWait(W(c.file), W(c.params), 0, code), c.started) << c.file << " " << c.params;
    EXPECT_EQ(code, c.code) << c.file << " " << c.params;
  }
  // The form without an exit-code out-parameter still reports whether the program ran.
  EXPECT_TRUE(TqzTools::ExecAndWait(u"/bin/true", u"", 1));
}

// Checks from inside the program that the launcher passes exactly the parsed arguments and the
// working folder, starts a new session and closes inherited descriptors.
TEST(ExecTest, ProgramsGetTheirArgumentsFolderAndNothingElse) {
  TempDir dir("qzexec");
  const std::string report = dir.Path() + "/report.json";
  // A descriptor this process leaves open across exec must not reach the program.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  // The descriptor is opened without O_CLOEXEC and copied to 100, so it would survive exec unless
  // the launcher closes it.
  const int high = ::dup2(leaked, 100);
  ASSERT_EQ(high, 100);

  // The blank in the folder name shows the folder is passed whole, not split.
  const std::string work = dir.Path() + "/work dir";
  ASSERT_EQ(::mkdir(work.c_str(), 0700), 0);
  uint32_t code = 1;
  // The parameters are split like a command line: "a b" is one argument, c\"d gives c"d, "" gives
  // an empty argument, and "$HOME;x" arrives literally, with no shell expansion.
  ASSERT_TRUE(TqzTools::ExecAndWait(u"/usr/bin/python3", ReportParams(report) + u" \"a b\" c\\\"d \"\" \"$HOME;x\"", 0,
                                    code, W(work)));
  EXPECT_EQ(code, 0u);
  nlohmann::json r = ReadReport(report);
  EXPECT_EQ(r["args"], nlohmann::json({"a b", "c\"d", "", "$HOME;x"}));
  EXPECT_EQ(r["cwd"], work);
  EXPECT_EQ(r["fds"], nlohmann::json({0, 1, 2, 3}));  // 3: the listing itself
  // The program leads its own session, so it is detached from this test's session.
  EXPECT_EQ(r["sid"], true);
  ::close(leaked);
  ::close(high);

  // A working folder that does not exist starts nothing.
  EXPECT_FALSE(TqzTools::ExecAndWait(u"/bin/true", u"", 0, code, W(dir.Path() + "/missing")));
}

// The priority class is checked against the nice value the program reports: the idle class gives
// 19 and below normal gives 10.
TEST(ExecTest, ExecProcessRunsWithoutWaitingAndAtTheRequestedPriority) {
  TempDir dir("qzexec");
  struct Case {
    uint32_t priority;
    int nice;
  } cases[] = {{TqzTools::IDLE_PRIORITY_CLASS, 19}, {TqzTools::BELOW_NORMAL_PRIORITY_CLASS, 10}};
  int n = 0;
  for (const Case& c : cases) {
    const std::string report = dir.Path() + "/r" + std::to_string(n++) + ".json";
    uint32_t handle = 0;
    // The handle out-parameter is a descriptor. Here it is polled and then closed by the caller.
    ASSERT_TRUE(TqzTools::ExecProcess(u"/usr/bin/python3", ReportParams(report), c.priority, 0, handle));
    ASSERT_NE(handle, 0u);
    // POLLIN on the handle signals the program's end. The 20 s timeout bounds a hang.
    pollfd fd{static_cast<int>(handle), POLLIN, 0};
    ASSERT_EQ(::poll(&fd, 1, 20000), 1);  // the handle tells when the program ended
    ::close(static_cast<int>(handle));
    ASSERT_TRUE(WaitUntil([&] { return !qztest::ReadFile(report).empty(); }));
    EXPECT_EQ(ReadReport(report)["nice"], c.nice) << c.priority;
  }
  uint32_t handle = 0;
  // 0x12345 matches no priority class, so nothing starts and the handle stays 0.
  EXPECT_FALSE(TqzTools::ExecProcess(u"/bin/true", u"", 0x12345u, 0, handle));  // no priority class
  EXPECT_EQ(handle, 0u);

  // The command-line form: the program name may be quoted and holds a blank here.
  const std::string linkDir = dir.Path() + "/with blank";
  ASSERT_EQ(::mkdir(linkDir.c_str(), 0700), 0);
  ASSERT_EQ(::symlink("/usr/bin/python3", (linkDir + "/py").c_str()), 0);
  const std::string report = dir.Path() + "/cmd.json";
  // The single-string form takes a quoted program path holding a blank. After it comes x\\\"y: the
  // two backslashes before \" give one backslash, and \" gives a literal quote, so the program
  // receives x\"y.
  ASSERT_TRUE(TqzTools::ExecProcess(W("\"" + linkDir + "/py\" ") + ReportParams(report) + u" x\\\\\\\"y", 0));
  ASSERT_TRUE(WaitUntil([&] { return !qztest::ReadFile(report).empty(); }));
  EXPECT_EQ(ReadReport(report)["args"], nlohmann::json({"x\\\"y"}));
  // An empty command line or a missing program starts nothing.
  EXPECT_FALSE(TqzTools::ExecProcess(u"", 0));
  EXPECT_FALSE(TqzTools::ExecProcess(u"/nonexistent/x", 0));
}

// ---- Finding and ending processes --------------------------------------------------------------

// A copy of sleep under a name no other process on this machine has.
class SleeperTest : public ::testing::Test {
 protected:
  // "qzsl" plus 8 hex digits is 12 characters, which fits the 16-byte buffer and stays within the
  // kernel's 15-byte process name, so pgrep -x can match the whole name. The copy of /bin/sleep
  // gives the running process that name.
  void SetUp() override {
    std::random_device rd;
    char name[16];
    std::snprintf(name, sizeof name, "qzsl%08x", rd());
    name_ = name;
    program_ = dir_.Path() + "/" + name_;
    qztest::WriteFile(program_, qztest::ReadFile("/bin/sleep"));
    ::chmod(program_.c_str(), 0755);
  }
  // Each child runs sleep 300, so it outlives the test unless it is signalled. started_ gives each
  // child its own output file.
  std::unique_ptr<qztest::ChildProcess> Start() {
    return std::make_unique<qztest::ChildProcess>(std::vector<std::string>{program_, "300"},
                                                  dir_.Path() + "/out" + std::to_string(started_++));
  }
  // pgrep -x exits 0 when a process has exactly this name and 1 when none does.
  int Pgrep() { return qztest::RunProcess({"pgrep", "-x", name_}).ExitCode; }

  TempDir dir_{"qzproc"};
  std::string name_, program_;
  int started_ = 0;
};

TEST_F(SleeperTest, ProcessExistsByNameAndIdIgnoringFolderCaseAndExe) {
  auto child = Start();
  // Waits until the program has replaced the forked child, so the name lookups below see it.
  ASSERT_TRUE(WaitUntil([&] { return Pgrep() == 0; }));
  const uint32_t pid = static_cast<uint32_t>(child->Pid());
  std::string upper = name_;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A match ignores letter case, a trailing .exe in either case, and any folder part, whether it
  // uses backslashes or slashes.
  for (const std::string& name : {name_, upper, upper + ".EXE", name_ + ".exe", "C:\\Windows\\" + name_ + ".exe",
                                  "/elsewhere/" + name_, program_}) {
    EXPECT_TRUE(TqzTools::ProcessExists(W(name))) << name;
    EXPECT_TRUE(TqzTools::ProcessExists(pid, W(name))) << name;
  }
  // Neither a prefix nor a longer name matches, ".ex" is not stripped, and an empty name matches
  // nothing.
  for (const std::string& name : {name_ + "x", name_.substr(1), name_ + ".ex", std::string()}) {
    EXPECT_FALSE(TqzTools::ProcessExists(W(name))) << name;
    EXPECT_FALSE(TqzTools::ProcessExists(pid, W(name))) << name;
  }
  EXPECT_FALSE(TqzTools::ProcessExists(pid, u"python3"));  // another program's name
  EXPECT_TRUE(TqzTools::ProcessExists(pid));
  // Pid 0 never counts as a process, whether or not a name is given.
  EXPECT_FALSE(TqzTools::ProcessExists(0u));
  EXPECT_FALSE(TqzTools::ProcessExists(0u, W(name_)));

  // An ended (zombie) process no longer counts; a reaped one is gone.
  child->Signal(SIGKILL);
  // After SIGKILL the child stays a zombie until Wait reaps it, yet the name lookup already treats
  // it as gone.
  EXPECT_TRUE(WaitUntil([&] { return !TqzTools::ProcessExists(W(name_)); }));
  EXPECT_FALSE(TqzTools::ProcessExists(pid, W(name_)));
  child->Wait();
  EXPECT_FALSE(TqzTools::ProcessExists(pid));
}

// Two processes of the same name are both ended by a single call with the .EXE form of the name.
TEST_F(SleeperTest, KillProcessEndsEveryMatchAndReportsWhetherAnyMatched) {
  auto first = Start();
  auto second = Start();
  ASSERT_TRUE(WaitUntil([&] {
    return TqzTools::ProcessExists(static_cast<uint32_t>(first->Pid()), W(name_)) &&
           TqzTools::ProcessExists(static_cast<uint32_t>(second->Pid()), W(name_));
  }));
  EXPECT_TRUE(TqzTools::KillProcess(W(name_ + ".EXE")));
  // Death by SIGKILL is 128 + 9 = 137.
  EXPECT_EQ(first->Wait(10000), 128 + SIGKILL);
  EXPECT_EQ(second->Wait(10000), 128 + SIGKILL);
  // pgrep's 1 means no process of that name is left.
  EXPECT_EQ(Pgrep(), 1);
  EXPECT_FALSE(TqzTools::KillProcess(W(name_)));  // nothing left to end
  EXPECT_FALSE(TqzTools::KillProcess(u""));
  // The free function KillProcessByName takes an AnsiString and also reports false when nothing
  // matches.
  EXPECT_FALSE(KillProcessByName(AnsiString("qz-no-such-process")));
}

// Names longer than the kernel's 15-byte process name that share those 15 bytes: the readable
// executable path tells them apart.
TEST(LongNameTest, NamesSharingTheKernelsPrefixAreToldApart) {
  TempDir dir("qzlong");
  std::random_device rd;
  char stem[16];
  // "qz" plus 8 hex digits plus "_rep_" is exactly 15 characters, so the two names below differ
  // only after the part the kernel keeps.
  std::snprintf(stem, sizeof stem, "qz%08x_rep_", rd());
  const std::string nightly = std::string(stem) + "nightly", weekly = std::string(stem) + "weekly";
  ASSERT_EQ(nightly.substr(0, 15), weekly.substr(0, 15));
  const std::string program = dir.Path() + "/" + nightly;
  qztest::WriteFile(program, qztest::ReadFile("/bin/sleep"));
  ::chmod(program.c_str(), 0755);
  qztest::ChildProcess child({program, "300"}, dir.Path() + "/out");
  const uint32_t pid = static_cast<uint32_t>(child.Pid());
  // Waits until the program runs under its long name, before which no lookup could match.
  ASSERT_TRUE(WaitUntil([&] { return TqzTools::ProcessExists(pid, W(nightly)); }));
  struct Case {
    std::string Name;
    bool Matches;
  } cases[] = {{nightly, true}, {nightly + ".exe", true}, {weekly, false}, {weekly + ".exe", false},
               {nightly.substr(0, 15), false}, {nightly + "x", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(TqzTools::ProcessExists(W(c.Name)), c.Matches) << c.Name;
    EXPECT_EQ(TqzTools::ProcessExists(pid, W(c.Name)), c.Matches) << c.Name;
  }
  // Ending the other long name finds nothing and leaves nightly running, as the next line checks.
  EXPECT_FALSE(TqzTools::KillProcess(W(weekly)));
  EXPECT_FALSE(KillProcessByName(AnsiString(weekly)));
  EXPECT_TRUE(TqzTools::ProcessExists(pid, W(nightly)));
  EXPECT_TRUE(TqzTools::KillProcess(W(nightly)));
  EXPECT_EQ(child.Wait(), 128 + SIGKILL);
}

// Names are compared by the characters their bytes hold. A program whose name is not UTF-8 is
// matched by no name (least of all by the replacement characters a lossy decoding would give it);
// U+FFFD in a wanted name matches that character only; non-ASCII names match in any case.
TEST(ByteNameTest, NamesMatchByTheirBytesNeverThroughALossyDecoding) {
  TempDir dir("qzbytes");
  std::random_device rd;
  char stem[16];
  // The mask keeps 6 hex digits, so the stem is 8 characters and each full name stays short.
  std::snprintf(stem, sizeof stem, "qz%06x", rd() & 0xFFFFFF);
  const std::string invalid = std::string(stem) + "\xFF\xFE" "bin";        // not UTF-8
  const std::string replacement = std::string(stem) + "\xEF\xBF\xBD" "rep";  // U+FFFD itself
  const std::string accented = std::string(stem) + "\xC3\xA9t\xC3\xA9";      // "ete" with accents
  std::vector<std::unique_ptr<qztest::ChildProcess>> children;
  std::vector<uint32_t> pids;
  // Each name gets its own copy of sleep and its own child. children and pids share the index used
  // by Case::Matches below.
  for (const std::string& name : {invalid, replacement, accented}) {
    const std::string program = dir.Path() + "/" + name;
    qztest::WriteFile(program, qztest::ReadFile("/bin/sleep"));
    ::chmod(program.c_str(), 0755);
    children.push_back(std::make_unique<qztest::ChildProcess>(std::vector<std::string>{program, "300"},
                                                              dir.Path() + "/out" + std::to_string(children.size())));
    pids.push_back(static_cast<uint32_t>(children.back()->Pid()));
    // Until the program runs, the child is a copy of this test.
    const std::string exe = "/proc/" + std::to_string(pids.back()) + "/exe";
    // Compares the exe link with the program path, which proves the exec has happened.
    ASSERT_TRUE(WaitUntil([&] {
      std::error_code ec;
      return std::filesystem::read_symlink(exe, ec) == program;
    }));
  }
  const UnicodeString s = W(stem);
  struct Case {
    UnicodeString Name;
    int Matches;  // index of the program it names, -1 for none
  } cases[] = {
      {s + u"\uFFFD\uFFFDbin", -1}, {s + u"\uFFFDbin", -1}, {s + u"\u00FF\u00FEbin", -1},
      {s + u"\xD800" u"bin", -1},  // an unpaired surrogate
      {s + u"\uFFFDrep", 1},   {s + u"\uFFFDREP.exe", 1}, {s + u"\u00E9t\u00E9", 2}, {s + u"\u00C9T\u00C9", 2},
  };
  for (const Case& c : cases) {
    const std::string label = WideToUtf8(c.Name);
    EXPECT_EQ(TqzTools::ProcessExists(c.Name), c.Matches >= 0) << label;
    // A name given with a pid must match that pid only when it names that very program.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(TqzTools::ProcessExists(pids[i], c.Name), c.Matches == i) << label << " / " << i;
  }
  EXPECT_FALSE(TqzTools::KillProcess(s + u"\uFFFD\uFFFDbin"));
  EXPECT_FALSE(KillProcessByName(AnsiString(std::string(stem) + "\xFF\xFE" "bin")));
  EXPECT_TRUE(TqzTools::KillProcess(s + u"\uFFFDrep"));
  // Mixed case (upper É, lower é) still ends the accented program, since non-ASCII letters compare
  // without case.
  EXPECT_TRUE(TqzTools::KillProcess(s + u"\u00C9t\u00E9"));
  EXPECT_EQ(children[1]->Wait(), 128 + SIGKILL);
  EXPECT_EQ(children[2]->Wait(), 128 + SIGKILL);
  // The program that no name matched was sent nothing: it still runs, and ends by the signal sent now.
  children[0]->Signal(SIGTERM);
  EXPECT_EQ(children[0]->Wait(), 128 + SIGTERM);
}

// Kernel threads are processes that exist, but no signal ends them: ending one is never reported.
TEST(KernelThreadTest, KernelThreadsExistButAreNeverReportedEnded) {
  // Pid 2 is kthreadd only in the initial pid namespace, so the test is skipped elsewhere.
  if (qztest::ReadFile("/proc/2/comm") != "kthreadd\n")
    GTEST_SKIP() << "kthreadd is not visible here (a process namespace of its own)";
  bool kernel = false, self = true;
  // WithProcess returns whether the pid was found and hands its ProcessEntry to the callback. The
  // flags start at the opposite values so that a callback that never ran would fail.
  ASSERT_TRUE(WithProcess(2, [&](const ProcessEntry& e) { kernel = e.KernelThread; }));
  ASSERT_TRUE(WithProcess(::getpid(), [&](const ProcessEntry& e) { self = e.KernelThread; }));
  EXPECT_TRUE(kernel);
  EXPECT_FALSE(self);
  EXPECT_TRUE(TqzTools::ProcessExists(u"kthreadd"));
  EXPECT_TRUE(TqzTools::ProcessExists(2u, u"kthreadd"));
  EXPECT_FALSE(TqzTools::KillProcess(u"kthreadd"));
  EXPECT_FALSE(KillProcessByName(AnsiString("kthreadd")));
  // kthreadd still exists after the attempts to end it.
  EXPECT_TRUE(TqzTools::ProcessExists(2u, u"kthreadd"));
}

// The init of a process namespace (its pid 1) gets only the signals it has a handler for, so
// SIGKILL from inside the namespace leaves it running: ending it is never reported, while another
// process of the same namespace is ended as usual.
TEST(KernelThreadTest, InitOfTheOwnNamespaceIsNeverReportedEnded) {
  // Exit codes of the namespace's first process: 0 as expected; 10 + a failed step; 20 + a step
  // that is refused here (no privilege for namespaces or mounts).
  const pid_t outer = ::fork();
  // Every step below runs in a forked child and reports by exit code, because unshare and mount
  // change the calling process.
  ASSERT_GE(outer, 0);
  if (outer == 0) {
    // unshare(CLONE_NEWPID) moves only later children into the new pid namespace, so the fork
    // below gives its child pid 1 there. CLONE_NEWNS keeps the mounts from reaching the rest of
    // the machine.
    if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) ::_exit(20);
    const pid_t init = ::fork();
    if (init < 0) ::_exit(11);
    if (init == 0) {
      // pid 1 of the new namespace, with a /proc of its own.
      if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(21);
      // A fresh proc mount lists the namespace's own pids, so WithProcess(1, ...) finds this init.
      if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) ::_exit(22);
      // other waits in pause until a signal ends it.
      const pid_t other = ::fork();
      if (other == 0) {
        ::pause();
        ::_exit(0);
      }
      // The kills are made by a third process of the namespace, so the init receives SIGKILL from
      // inside its own namespace.
      const pid_t caller = ::fork();
      if (caller == 0) {
        bool initEnded = true, otherEnded = false;
        // Exits 12 or 13 if a pid is not found, 14 if ending the init was reported, 15 if ending
        // other was not reported, and 0 otherwise.
        if (!WithProcess(1, [&](const ProcessEntry& e) { initEnded = KillProcessEntry(e); })) ::_exit(12);
        if (!WithProcess(other, [&](const ProcessEntry& e) { otherEnded = KillProcessEntry(e); })) ::_exit(13);
        ::_exit(initEnded ? 14 : !otherEnded ? 15 : 0);
      }
      int status = 0;
      // waitpid is retried while a signal interrupts it (EINTR).
      while (::waitpid(caller, &status, 0) < 0 && errno == EINTR) {
      }
      ::kill(other, SIGKILL);
      ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 16);
    }
    int status = 0;
    while (::waitpid(init, &status, 0) < 0 && errno == EINTR) {
    }
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 17);
  }
  int status = 0;
  while (::waitpid(outer, &status, 0) < 0 && errno == EINTR) {
  }
  ASSERT_TRUE(WIFEXITED(status));
  const int rc = WEXITSTATUS(status);
  // Codes from 20 up mean a step was refused, not failed: 20 is unshare, 21 the private remount,
  // 22 the proc mount.
  if (rc >= 20) GTEST_SKIP() << "a process namespace with its own /proc is refused here (step " << rc - 20 << ")";
  EXPECT_NE(rc, 14) << "ending the namespace's init was reported";
  EXPECT_NE(rc, 15) << "ending another process of the namespace was not reported";
  EXPECT_EQ(rc, 0);
}

TEST(ProcessIdTest, ThreadIdsAreNoProcesses) {
  std::atomic<pid_t> tid{0};
  std::atomic<bool> done{false};
  // The worker publishes its thread id, then idles until done is set, so the id stays valid during
  // the checks.
  std::thread worker([&] {
    tid = ::gettid();
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  while (tid == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(TqzTools::ProcessExists(static_cast<uint32_t>(::getpid())));
  // /proc resolves a thread id even though it does not list it, so this checks that a thread is
  // not taken for a process.
  EXPECT_FALSE(TqzTools::ProcessExists(static_cast<uint32_t>(tid.load())));
  // Even the test program's own name does not make a thread id count.
  EXPECT_FALSE(TqzTools::ProcessExists(static_cast<uint32_t>(tid.load()), u"qzToolsProcess_test"));
  // done stops the worker's loop so join returns.
  done = true;
  worker.join();
}

TEST(KillByHandleTest, EndsTheStartedProgramOnly) {
  uint32_t handle = 0;
  ASSERT_TRUE(TqzTools::ExecProcess(u"/bin/sleep", u"300", TqzTools::NORMAL_PRIORITY_CLASS, 0, handle));
  ASSERT_NE(handle, 0u);
  // Ending by handle sends the signal to the program the handle was made for.
  EXPECT_TRUE(TqzTools::KillProcess(handle));
  pollfd fd{static_cast<int>(handle), POLLIN, 0};
  ASSERT_EQ(::poll(&fd, 1, 10000), 1);
  // The handle keeps naming the ended program: it never reaches a process that took its id.
  EXPECT_TRUE(WaitUntil([&] { return !TqzTools::KillProcess(handle); }));
  ::close(static_cast<int>(handle));
  // A zero handle is refused by both the member and the free function.
  EXPECT_FALSE(TqzTools::KillProcess(0u));
  EXPECT_FALSE(KillProcessByHandle(0));
  // A descriptor that is no process handle is refused.
  const int notAProcess = ::open("/dev/null", O_RDONLY);
  // An open descriptor on /dev/null names no process, so the call returns false.
  EXPECT_FALSE(TqzTools::KillProcess(static_cast<uint32_t>(notAProcess)));
  ::close(notAProcess);
}

TEST(MemoryUsageTest, ResidentSetAsProcSays) {
  const uint32_t pid = static_cast<uint32_t>(::getpid());
  const uint32_t mine = TqzTools::GetProcessMemoryUsage(pid);
  // VmRSS is given in kB, and the script multiplies it by 1024 to get bytes, the unit
  // GetProcessMemoryUsage returns.
  const std::string out = qztest::RunPython(
      "import sys\n"
      "for l in open('/proc/%s/status' % sys.argv[1]):\n"
      "    if l.startswith('VmRSS:'): print(int(l.split()[1]) * 1024)\n",
      {std::to_string(pid)});
  const double python = std::stod(out);
  EXPECT_GT(mine, 0u);
  // The two readings are taken at different moments of a running process, hence the 25% tolerance.
  EXPECT_NEAR(static_cast<double>(mine), python, python * 0.25);
  EXPECT_EQ(TqzTools::GetProcessMemoryUsage(0), 0u);
  // 0x7FFFFFF0 is above Linux's largest possible pid, so no process has it, and the result is 0,
  // as it is for pid 0.
  EXPECT_EQ(TqzTools::GetProcessMemoryUsage(0x7FFFFFF0u), 0u);
}

// ---- Services and shutting down (stand-ins only) ---------------------------------------------

// systemctl and loginctl stand-ins that keep unit states in state.json and log every call.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakes_.Add("systemctl", R"(
state_file = os.path.join(here, 'state.json')
st = json.load(open(state_file)) if os.path.exists(state_file) else {'units': {}}
a = [x for x in args if x != '--no-ask-password']
if st.get('broken'):
    sys.exit(1)
if a and a[0] == 'show':
    u = st['units'].get(a[-1])
    if u is None:
        print('LoadState=not-found\nActiveState=inactive\nFreezerState=running')
    else:
        print('FreezerState=%s\nLoadState=loaded\nActiveState=%s' % (u.get('freezer', 'running'), u['active']))
    sys.exit(0)
if a and a[0] in ('start', 'stop'):
    u = st['units'].get(a[-1])
    if u is not None and not u.get('stuck'):
        u['active'] = 'active' if a[0] == 'start' else 'inactive'
    json.dump(st, open(state_file, 'w'))
sys.exit(st.get('exit', 0))
)");
    // loginctl succeeds on every call, and the test inspects only its recorded arguments.
    fakes_.Add("loginctl", "sys.exit(0)");
  }
  void SetUnits(const nlohmann::json& state) { qztest::WriteFile(fakes_.Folder() + "/state.json", state.dump()); }
  // Keeps only state-changing calls: show queries and the --no-ask-password flag are dropped
  // before comparing.
  Calls Actions() {
    Calls out;
    for (auto& c : fakes_.Calls("systemctl")) {
      std::vector<std::string> a;
      for (auto& x : c) {
        if (x != "--no-ask-password") a.push_back(x);
      }
      if (!a.empty() && a[0] != "show") out.push_back(a);
    }
    return out;
  }

  // Members are built in declaration order, which matters here: fakes_ needs dir_'s path, and
  // path_ needs fakes_'s folder.
  TempDir dir_{"qzsvc"};
  FakePrograms fakes_{dir_.Path() + "/bin"};
  ScopedEnv path_{"PATH", fakes_.Folder()};
};

TEST_F(ServiceTest, StatesMapOntoTheServiceStateNumbers) {
  SetUnits({{"units",
             {{"web.service", {{"active", "active"}}},
              {"idle.service", {{"active", "inactive"}}},
              {"bad.service", {{"active", "failed"}}},
              {"up.service", {{"active", "activating"}}},
              {"down.service", {{"active", "deactivating"}}},
              {"re.service", {{"active", "reloading"}}},
              {"cold.service", {{"active", "active"}, {"freezer", "frozen"}}},
              {"cooling.service", {{"active", "active"}, {"freezer", "freezing"}}},
              {"warming.service", {{"active", "active"}, {"freezer", "thawing"}}},
              {"odd.service", {{"active", "maintenance"}}}}}});
  // State numbers from the cases: inactive and failed give 1, activating 2, deactivating 3, active
  // and reloading 4, thawing 5, freezing 6, frozen 7. An unknown state, a missing unit and a name
  // with a blank give 0. The freezer state wins over an active state.
  struct Case {
    const char16_t* name;
    uint32_t state;
  } cases[] = {{u"web.service", 4}, {u"idle.service", 1},   {u"bad.service", 1},     {u"up.service", 2},
               {u"down.service", 3}, {u"re.service", 4},    {u"cold.service", 7},    {u"cooling.service", 6},
               {u"warming.service", 5}, {u"odd.service", 0}, {u"missing.service", 0}, {u"we b", 0}};
  for (const Case& c : cases) EXPECT_EQ(TqzTools::GetServiceStatus(u"", c.name), c.state) << WideToUtf8(c.name);
  // "localhost" and "\\" plus this computer's name both count as this machine.
  EXPECT_EQ(TqzTools::GetServiceStatus(u"localhost", u"web.service"), 4u);
  EXPECT_EQ(TqzTools::GetServiceStatus(u"\\\\" + TqzTools::GetComputerName(), u"web.service"), 4u);
  fakes_.ClearCalls("systemctl");
  EXPECT_EQ(TqzTools::GetServiceStatus(u"\\\\other-machine-qz", u"web.service"), 0u);
  EXPECT_TRUE(fakes_.Calls("systemctl").empty());  // another machine is never asked
  // If the manager fails, the status is 0.
  SetUnits({{"broken", true}, {"units", nlohmann::json::object()}});
  EXPECT_EQ(TqzTools::GetServiceStatus(u"", u"web.service"), 0u);
}

TEST_F(ServiceTest, StartAndStopAskSystemdAndWaitForTheState) {
  SetUnits({{"units", {{"web.service", {{"active", "inactive"}}}}}});
  // StartService returns only after the unit is active, so the status read next is already 4.
  EXPECT_TRUE(TqzTools::StartService(u"web.service"));
  EXPECT_EQ(TqzTools::GetServiceStatus(u"", u"web.service"), 4u);
  EXPECT_TRUE(TqzTools::StopService(u"web.service"));
  // "--" ends the options, so a unit name can never be read as one. --no-block makes systemctl
  // return without waiting for the job.
  EXPECT_EQ(Actions(), (Calls{{"start", "--no-block", "--", "web.service"}, {"stop", "--no-block", "--", "web.service"}}));
  // A unit that does not exist is not started.
  fakes_.ClearCalls("systemctl");
  // The show query finds no unit, so neither start nor stop is sent, only queries, which Actions
  // drops.
  EXPECT_FALSE(TqzTools::StartService(u"missing.service"));
  EXPECT_FALSE(TqzTools::StopService(u"missing.service"));
  EXPECT_TRUE(Actions().empty());
}

TEST_F(ServiceTest, NamesThatAreNoUnitNamesRunNothing) {
  SetUnits({{"units", {{"web.service", {{"active", "active"}}}}}});
  // Shell syntax, option-like names, an empty name, a blank and a non-ASCII letter are all
  // rejected before systemctl is called at all.
  for (const char16_t* name : {u"web\" & reboot", u"web;reboot", u"web & reboot", u"web.service|x", u"$(reboot)",
                               u"--force", u"-H", u"", u"web service", u"w\u00e9b"}) {
    EXPECT_FALSE(TqzTools::StopService(name)) << WideToUtf8(name);
    EXPECT_FALSE(TqzTools::StartService(name)) << WideToUtf8(name);
    EXPECT_EQ(TqzTools::GetServiceStatus(u"", name), 0u) << WideToUtf8(name);
  }
  // Not even a show query was made for these names.
  EXPECT_TRUE(fakes_.Calls("systemctl").empty());
}

TEST_F(ServiceTest, ShutDownAsksSystemdOrLogindAndReportsTheAnswer) {
  // From the cases: no flags give halt, powerOff gives poweroff, reboot wins over powerOff, and
  // quick adds --check-inhibitors=no.
  struct Case {
    bool quick, reboot, powerOff, logOff;
    std::vector<std::string> call;
  } cases[] = {
      {false, false, false, false, {"halt"}},
      {false, false, true, false, {"poweroff"}},
      {false, true, true, false, {"reboot"}},
      {true, true, false, false, {"reboot", "--check-inhibitors=no"}},
      {true, false, true, false, {"poweroff", "--check-inhibitors=no"}},
  };
  for (const Case& c : cases) {
    fakes_.ClearCalls("systemctl");
    EXPECT_TRUE(TqzTools::SystemShutDown(c.quick, c.reboot, c.powerOff, c.logOff));
    EXPECT_EQ(Actions(), Calls{c.call});
  }
  {
    ScopedEnv session("XDG_SESSION_ID", "c7");
    // logOff ends the session that XDG_SESSION_ID names, through loginctl, with "--" before the
    // id.
    EXPECT_TRUE(TqzTools::SystemShutDown(false, false, false, true));
    EXPECT_EQ(fakes_.Calls("loginctl"), (Calls{{"--no-ask-password", "terminate-session", "--", "c7"}}));
  }
  {
    ScopedEnv session("XDG_SESSION_ID", nullptr);
    // With logOff set, a missing session id fails the call even though reboot is also asked.
    EXPECT_FALSE(TqzTools::SystemShutDown(false, true, false, true));  // no session to end
  }
  SetUnits({{"exit", 1}, {"units", nlohmann::json::object()}});
  // A nonzero exit from systemctl makes the shutdown report false.
  EXPECT_FALSE(TqzTools::SystemShutDown(false, true, false, false));  // refused by the manager
}

// ---- The shell ----------------------------------------------------------------------------------

class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakes_.Add("xdg-open", "sys.exit(int(os.environ.get('QZ_OPEN_EXIT', '0')))");
    fakes_.Add("qzfakeprog", "");
  }
  TempDir dir_{"qzshell"};
  FakePrograms fakes_{dir_.Path() + "/bin"};
  ScopedEnv path_{"PATH", fakes_.Folder() + ":/usr/bin:/bin"};
  // A DISPLAY value is set so that a desktop counts as present.
  ScopedEnv display_{"DISPLAY", ":97"};
};

TEST_F(ShellTest, ProgramsRunWithTheirParametersAndEverythingElseGoesToXdgOpen) {
  // Blanks around the command are dropped, and the first word, found in PATH, runs as a program.
  // c:\a.txt keeps its backslashes, and "b c" is one argument.
  EXPECT_TRUE(TqzTools::ShellExecute(u"  qzfakeprog c:\\a.txt \"b c\"  ", 1, false, true));
  // The program may record its call only after ShellExecute returns, hence the wait.
  ASSERT_TRUE(WaitUntil([&] { return !fakes_.Calls("qzfakeprog").empty(); }));
  EXPECT_EQ(fakes_.Calls("qzfakeprog"), (Calls{{"c:\\a.txt", "b c"}}));

  const std::string doc = dir_.Path() + "/report 1.pdf";
  qztest::WriteFile(doc, "%PDF");
  struct Case {
    std::string command;
    bool isUrl, check;
    std::string opened;
  } cases[] = {
      {"https://example.org/a?b=c d", true, true, "https://example.org/a?b=c"},
      {"HTTP://EXAMPLE.ORG/", true, false, "HTTP://EXAMPLE.ORG/"},
      {doc, false, false, doc},
      {dir_.Path(), false, false, dir_.Path()},
  };
  for (const Case& c : cases) {
    fakes_.ClearCalls("xdg-open");
    EXPECT_TRUE(TqzTools::ShellExecute(W(c.command), 1, c.isUrl, c.check)) << c.command;
    // No wait is needed: the result depends on xdg-open's exit code, as the failing case below
    // shows, so the call has ended.
    EXPECT_EQ(fakes_.Calls("xdg-open"), Calls{{c.opened}}) << c.command;
  }
  ScopedEnv failing("QZ_OPEN_EXIT", "3");
  EXPECT_FALSE(TqzTools::ShellExecute(W(doc), 1, false, false));
}

TEST_F(ShellTest, UrlsMustBeginWithHttpAndEmptyCommandsDoNothing) {
  // Each of these makes the call throw instead of returning: a scheme other than http, http
  // appearing later in the text, and leading blanks before another scheme.
  for (const char16_t* bad : {u"ftp://x", u"file:///etc/passwd", u"x http://y", u"javascript:alert(1)//http://",
                              u"  mailto:a@b"}) {
    try {
      TqzTools::ShellExecute(bad, 1, true, false);
      ADD_FAILURE() << "no exception for " << WideToUtf8(bad);
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message, u"invalid url");
    }
  }
  // Empty or blank-only commands return false without throwing, even with isUrl set.
  EXPECT_FALSE(TqzTools::ShellExecute(u"", 1, false, false));
  EXPECT_FALSE(TqzTools::ShellExecute(u"   \t ", 1, true, true));
  EXPECT_TRUE(fakes_.Calls("xdg-open").empty());
  // With neither DISPLAY nor WAYLAND_DISPLAY set, no desktop is present, and neither a URL nor a
  // file is handed to xdg-open.
  ScopedEnv noDisplay("DISPLAY", nullptr);
  ScopedEnv noWayland("WAYLAND_DISPLAY", nullptr);
  EXPECT_FALSE(TqzTools::ShellExecute(u"https://example.org", 1, true, false));  // no desktop
  EXPECT_FALSE(TqzTools::ShowFileInExplorer(u"/etc/hosts"));
  EXPECT_TRUE(fakes_.Calls("xdg-open").empty());
  // InstallINF reports false for this path.
  EXPECT_FALSE(TqzTools::InstallINF(u"/tmp/x.inf", 0));
}

// The file manager's D-Bus call on a private session bus, answered by a python3 stand-in; without
// a file manager on the bus the folder goes to xdg-open.
TEST_F(ShellTest, ShowFileInExplorerAsksTheFileManagerElseOpensTheFolder) {
  if (qztest::RunProcess({"/usr/bin/python3", "-c", "import dbus, gi"}).ExitCode != 0 ||
      qztest::RunProcess({"which", "dbus-daemon"}).ExitCode != 0 || qztest::RunProcess({"which", "gdbus"}).ExitCode != 0)
    GTEST_SKIP() << "needs dbus-daemon, gdbus and python3-dbus with python3-gi (scripts/install-deps)";
  // The private bus prints its address on stdout. "unix:" is put back in front of what
  // WaitForOutput returns.
  qztest::ChildProcess bus({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"},
                           dir_.Path() + "/bus");
  const std::string address = "unix:" + bus.WaitForOutput("unix:");
  ScopedEnv busEnv("DBUS_SESSION_BUS_ADDRESS", address);

  // The file name holds a blank, bytes outside ASCII and '#', which all need percent-encoding in a
  // URI.
  const std::string file = dir_.Path() + "/a dir/r\xC3\xA4port #1.txt";
  ::mkdir((dir_.Path() + "/a dir").c_str(), 0700);
  qztest::WriteFile(file, "x");
  {
    const std::string log = dir_.Path() + "/shown.log";
    qztest::ChildProcess manager(
        {"/usr/bin/python3", "-c",
         "import dbus, dbus.service, dbus.mainloop.glib, json, sys\n"
         "from gi.repository import GLib\n"
         "dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)\n"
         "bus = dbus.SessionBus()\n"
         "name = dbus.service.BusName('org.freedesktop.FileManager1', bus)\n"
         "class FM(dbus.service.Object):\n"
         "    @dbus.service.method('org.freedesktop.FileManager1', in_signature='ass', out_signature='')\n"
         "    def ShowItems(self, uris, startup):\n"
         "        open(sys.argv[1], 'a').write(json.dumps([str(u) for u in uris] + [str(startup)]) + '\\n')\n"
         "FM(bus, '/org/freedesktop/FileManager1')\n"
         "print('READY', flush=True)\n"
         "GLib.MainLoop().run()\n",
         log},
        dir_.Path() + "/fm");
    // READY is printed after the name and object are registered, so the call below finds a file
    // manager.
    manager.WaitForOutput("READY");
    EXPECT_TRUE(TqzTools::ShowFileInExplorer(W(file)));
    // pathlib's as_uri gives the expected percent-encoded URI. substr drops the newline that print
    // adds.
    const std::string uri = qztest::RunPython("import pathlib, sys; print(pathlib.Path(sys.argv[1]).as_uri())", {file});
    // Exactly one URI, the file itself, is sent, with an empty startup id.
    EXPECT_EQ(qztest::ReadFile(log), "[\"" + uri.substr(0, uri.size() - 1) + "\", \"\"]\n");
    EXPECT_TRUE(fakes_.Calls("xdg-open").empty());
  }
  EXPECT_TRUE(TqzTools::ShowFileInExplorer(W(file)));
  EXPECT_EQ(fakes_.Calls("xdg-open"), Calls{{dir_.Path() + "/a dir"}});
}

}  // namespace
