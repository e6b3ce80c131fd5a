// The service log: the line format, the parsers, the level filters, Log and its counters and
// lists, and the writer thread against real files (many producers, the 100 MiB continuation, a
// day change on the injected clock, a writer stalled on a FIFO, the final flush).
#include <gtest/gtest.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Clock.h"
#include "CodePage.h"
#include "Exceptions.h"
#include "FormatSettings.h"
#include "SshfsShare.h"
#include "StringList.h"
#include "SysUtils.h"
#include "TestSupport.h"
#include "qzConsoleTools.h"

// The leak check at the exit of a forked child would take what only the parent's other threads
// still point to (their stacks are not the child's) for leaks: it runs in the test's own process only.
namespace {
const pid_t kTestProcess = ::getpid();
}
extern "C" int __lsan_is_turned_off() { return ::getpid() != kTestProcess; }
#if defined(__SANITIZE_ADDRESS__)
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

using platform::Utf8ToWide;
using platform::WideToUtf8;
using qztest::ScopedEnv;
using qztest::TempDir;

std::string U8(const UnicodeString& s) { return WideToUtf8(s); }

TDateTime At(int y, int mo, int d, int h, int mi, int s, int ms) {
  return platform::EncodeDate(y, mo, d) + platform::EncodeTime(h, mi, s, ms);
}

// The lines of a file split at CR LF (a last line without CR LF is kept as it is).
std::vector<std::string> FileLines(const std::string& path) {
  const std::string bytes = qztest::ReadFile(path);
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t p; (p = bytes.find("\r\n", start)) != std::string::npos; start = p + 2)
    lines.push_back(bytes.substr(start, p - start));
  if (start < bytes.size()) lines.push_back(bytes.substr(start));
  return lines;
}

// A small tmpfs mounted on a folder for the life of the object (Mounted() false where mounting
// is not allowed).
class ScopedTmpfs {
 public:
  ScopedTmpfs(const std::string& folder, const std::string& options) : folder_(folder) {
    ::mkdir(folder.c_str(), 0755);
    mounted_ = ::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~ScopedTmpfs() {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  bool Mounted() const { return mounted_; }
  bool Remount(unsigned long flags, const std::string& options) {
    return ::mount("tmpfs", folder_.c_str(), "tmpfs", MS_REMOUNT | flags, options.c_str()) == 0;
  }

 private:
  std::string folder_;
  bool mounted_ = false;
};

// Standard output goes into a file for the life of the object (the writer reports there).
class CapturedStdout {
 public:
  explicit CapturedStdout(const std::string& file) : file_(file) {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
  }
  ~CapturedStdout() { Restore(); }
  std::string Text() {
    Restore();
    return qztest::ReadFile(file_);
  }

 private:
  void Restore() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  std::string file_;
  int saved_ = -1;
};

// An installation root (KESTASYS) with its log folder, its own registry folder, the program
// svc.exe on the command line, invariant format settings.
class LogEnvironment : public ::testing::Test {
 protected:
  LogEnvironment() {
    ::mkdir((dir_.Path() + "/reg").c_str(), 0755);
    ::mkdir((dir_.Path() + "/inst").c_str(), 0755);
    platform::SetFormatSettings(platform::InvariantFormatSettings());
    TqzConsoleTools::SetCommandLine({Utf8ToWide(dir_.Path() + "/bin/svc.exe")});
  }
  ~LogEnvironment() override {
    TqzConsoleTools::ResetCommandLine();
    platform::ResetClock();
  }
  std::string LogDir() const { return dir_.Path() + "/inst/log"; }
  // The name of a day's file: svc-yyyymmdd[-n].txt in the log folder.
  std::string DayFile(const char* yyyymmdd, int number = 0) const {
    return LogDir() + "/svc-" + yyyymmdd + (number > 0 ? "-" + std::to_string(number) : "") + ".txt";
  }
  static std::string Today() { return U8(platform::FormatDateTime(u"yyyymmdd", platform::Now())); }

  TempDir dir_{"qzlog"};
  ScopedEnv registry_{"KESTA_REGISTRY_DIR", dir_.Path() + "/reg"};
  ScopedEnv root_{"KESTASYS", dir_.Path() + "/inst"};
};

// ---- Lines ---------------------------------------------------------------------------------------

TEST(LogLine, GoldenLines) {
  platform::SetFormatSettings(platform::InvariantFormatSettings());
  const TDateTime t = At(2023, 5, 6, 14, 3, 9, 42);
  struct Case {
    const char16_t *type, *address, *message;
    bool shorten;
    const char16_t* line;
  } cases[] = {
      {u"error", u"10.0.0.7", u"disk full", false, u"06.05.23 14:03:09-042 10.0.0.7        error.....: disk full"},
      {u"abcdefghij", u"", u"m", false, u"06.05.23 14:03:09-042                 abcdefghij: m"},
      {u"abcdefghijkl", u"h", u"m", false, u"06.05.23 14:03:09-042 h               abcdefghij: m"},
      {u"", u"123.123.123.123", u"", false, u"06.05.23 14:03:09-042 123.123.123.123 ..........: "},
      {u"info", u"fe80::1234:5678:9abc", u"x", false, u"06.05.23 14:03:09-042 fe80::1234:5678:9abc info......: x"},
      {u"info", u"fe80::1234:5678:9abc", u"x", true, u"06.05.23 14:03:09-042 fe80::1234:5... info......: x"},
      {u"info", u"123.123.123.123", u"x", true, u"06.05.23 14:03:09-042 123.123.123.123 info......: x"},
      {u"note", u"a", u"one\r\ntwo\nthree\rfour\n", false, u"06.05.23 14:03:09-042 a               note......: one two three\rfour "},
      {u"info", u"a", u"gr\u00fc\u00dfe \u20ac", false, u"06.05.23 14:03:09-042 a               info......: gr\u00fc\u00dfe \u20ac"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(U8(c.line));
    EXPECT_EQ(TqzConsoleTools::CreateLogTextW(c.type, c.message, t, c.address, c.shorten), c.line);
    // The 8-bit line: type and message in UTF-8, the rest in the ANSI code page.
    EXPECT_EQ(TqzConsoleTools::CreateLogText(c.type, c.message, t, c.address, c.shorten), U8(c.line));
  }
  EXPECT_EQ(TqzConsoleTools::CreateLogTextW(qzLog_Warning, u"w", t, u"", false),
            u"06.05.23 14:03:09-042                 warning...: w");
  // The time separator is the process's.
  auto settings = platform::InvariantFormatSettings();
  settings.TimeSeparator = u'.';
  platform::SetFormatSettings(settings);
  EXPECT_EQ(TqzConsoleTools::CreateLogTextW(u"info", u"x", t, u"", false).substr(0, 21), u"06.05.23 14.03.09-042");
  platform::SetFormatSettings(platform::InvariantFormatSettings());
}

TEST(LogLine, RoundTripAndOlderLayout) {
  platform::SetFormatSettings(platform::InvariantFormatSettings());
  struct Case {
    const char16_t *type, *address, *message;
    TDateTime stamp;
    TqzLogInfoType kind;
  } cases[] = {
      {u"error", u"10.0.0.7", u"disk full", At(2023, 5, 6, 14, 3, 9, 42), qzLog_Error},
      {u"critical", u"::1", u"a: b: c", At(2049, 12, 31, 23, 59, 59, 999), qzLog_Critical},
      {u"status", u"", u"node 7", At(2000, 1, 1, 0, 0, 0, 0), qzLog_Unknown},
      {u"success", u"host.example.org", u"gr\u00fc\u00dfe", At(2024, 2, 29, 12, 30, 0, 500), qzLog_Success},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(U8(c.message));
    const UnicodeString line = TqzConsoleTools::CreateLogTextW(c.type, c.message, c.stamp, c.address, false);
    const TqzLogRecord r = TqzConsoleTools::ParseLogLineW(line);
    EXPECT_NEAR(r.TimeStamp, c.stamp, 0.5 / 86400000.0);
    EXPECT_EQ(r.Address, c.address);
    EXPECT_EQ(r.LogType, c.type);
    EXPECT_EQ(r.LogInfoType, c.kind);
    EXPECT_EQ(r.Text, c.message);
    const TqzLogRecord r8 =
        TqzConsoleTools::ParseLogLine(TqzConsoleTools::CreateLogText(c.type, c.message, c.stamp, c.address, false));
    EXPECT_NEAR(r8.TimeStamp, c.stamp, 0.5 / 86400000.0);
    EXPECT_EQ(r8.Text, c.message);
    EXPECT_EQ(r8.LogType, c.type);
  }
  // The older layout: date with four-digit year, the address in angle brackets.
  const TqzLogRecord old = TqzConsoleTools::ParseLogLineW(u"06.05.2023 14:03:09-042 <10.0.0.7> Warning...: low on: disk ");
  EXPECT_NEAR(old.TimeStamp, At(2023, 5, 6, 14, 3, 9, 42), 0.5 / 86400000.0);
  EXPECT_EQ(old.Address, u"10.0.0.7");
  EXPECT_EQ(old.LogType, u"warning");
  EXPECT_EQ(old.LogInfoType, qzLog_Warning);
  EXPECT_EQ(old.Text, u"low on: disk");
  // A time that is no time raises the conversion error.
  EXPECT_THROW(TqzConsoleTools::ParseLogLineW(u"06.05.23 xx:03:09-042 a info......: x"), EConvertError);
  EXPECT_THROW(TqzConsoleTools::ParseLogLineW(u"06.05.23 14:0"), EConvertError);
}

// ---- Level filters -------------------------------------------------------------------------------

struct TypeMinimum {
  TqzLogInfoType type;
  int filter;  // IsLogTypeEnabled
  int file;    // ParseLogFile
};
const TypeMinimum kMinima[] = {
    {qzLog_Info, 3, 3},     {qzLog_Error, 1, 1},   {qzLog_Warning, 2, 2},  {qzLog_Success, 3, 3},
    {qzLog_Debug, 4, 4},    {qzLog_Trace, 5, 5},   {qzLog_Process, 3, 3},  {qzLog_Startup, 3, 3},
    {qzLog_Shutdown, 3, 3}, {qzLog_Critical, 1, 1}, {qzLog_Note, 2, 3},    {qzLog_User, 3, 3},
    {qzLog_Verify, 3, 3},   {qzLog_Create, 3, 3},  {qzLog_Modify, 3, 3},   {qzLog_Delete, 3, 3},
    {qzLog_Input, 3, 3},    {qzLog_Blob, 4, 3},    {qzLog_Meta, 4, 3},     {qzLog_Subject, 4, 3},
    {qzLog_Register, 3, 3}, {qzLog_Import, 3, 3},  {qzLog_Export, 3, 3},   {qzLog_Unknown, 4, 3},
};

TEST(LogLevels, IsLogTypeEnabledForAllTypesAndLevels) {
  ASSERT_EQ(std::size(kMinima), static_cast<std::size_t>(qzLog_Unknown) + 1);
  for (const auto& m : kMinima)
    for (int level = 0; level <= 5; ++level)
      EXPECT_EQ(TqzConsoleTools::IsLogTypeEnabled(level, m.type), level >= m.filter)
          << U8(TqzConsoleTools::GetLogTypeText(m.type)) << " at level " << level;
}

TEST_F(LogEnvironment, ParseLogFileMinimaForAllTypesAndLevels) {
  // One line per type, the message naming the type.
  std::string text;
  for (const auto& m : kMinima) {
    const UnicodeString word = TqzConsoleTools::GetLogTypeText(m.type);
    text += U8(TqzConsoleTools::CreateLogTextW(word, word, At(2023, 5, 6, 1, 2, 3, 4), u"h", true)) + "\r\n";
  }
  const std::string file = dir_.Path() + "/all.txt";
  qztest::WriteFile(file, text);
  TqzConsoleTools tools;
  for (int level = 0; level <= 5; ++level) {
    TStringList got;
    ASSERT_TRUE(tools.ParseLogFile(Utf8ToWide(file), got, 0, level));
    std::vector<UnicodeString> expected, actual;
    for (const auto& m : kMinima)
      if (level >= m.file) expected.push_back(TqzConsoleTools::GetLogTypeText(m.type));
    for (int i = 0; i < got.Count(); ++i) actual.push_back(got[i]);
    EXPECT_EQ(actual, expected) << "level " << level;
  }
}

TEST_F(LogEnvironment, ParseLogFileSkipsBrokenLinesAndStopsAtMaxRecords) {
  const TDateTime t = At(2023, 5, 6, 1, 2, 3, 4);
  std::string text = U8(TqzConsoleTools::CreateLogTextW(u"info", u"first", t, u"h", true)) + "\r\n";
  text += "garbage without a time\r\n\r\n";
  text += U8(TqzConsoleTools::CreateLogTextW(u"error", u"second", t, u"h", true)) + "\n";  // LF only
  text += "06.05.23 01:0";                                                               // cut short
  text += "\r\n" + U8(TqzConsoleTools::CreateLogTextW(u"warning", u"third", t, u"h", true));  // no line end
  const std::string file = dir_.Path() + "/broken.txt";
  qztest::WriteFile(file, text);
  TqzConsoleTools tools;
  struct Case {
    int max;
    std::vector<UnicodeString> messages;
  } cases[] = {{0, {u"first", u"second", u"third"}}, {2, {u"first", u"second"}}, {1, {u"first"}}};
  for (const auto& c : cases) {
    TStringList got;
    got.Add(u"kept");  // the list is neither created nor cleared
    ASSERT_TRUE(tools.ParseLogFile(Utf8ToWide(file), got, c.max, 4));
    std::vector<UnicodeString> actual;
    for (int i = 1; i < got.Count(); ++i) actual.push_back(got[i]);
    EXPECT_EQ(got[0], u"kept");
    EXPECT_EQ(actual, c.messages) << "max " << c.max;
  }
  TStringList all;
  tools.ParseLogFile(Utf8ToWide(file), all, 0, 4);
  EXPECT_EQ(tools.ParseSkippedLines, 3u);  // garbage, the empty line, the cut line
  EXPECT_FALSE(tools.ParseLogFile(Utf8ToWide(dir_.Path() + "/missing.txt"), all, 0, 4));
}

// ---- Log -----------------------------------------------------------------------------------------

TEST_F(LogEnvironment, LogFiltersCountsAndKeepsTheLastLines) {
  TqzConsoleTools tools;
  tools.AsService = true;
  tools.LogToFile = false;

  tools.LogLevel = 0;
  EXPECT_EQ(tools.Log(qzLog_Error, u"e"), u"");
  EXPECT_EQ(tools.Log(u"WARNING", u"w"), u"");
  EXPECT_EQ(tools.Log(qzLog_Info, u"i"), u"");
  EXPECT_EQ(tools.SysErrors(), 1u);
  EXPECT_EQ(tools.SysWarningsToday(), 1u);
  EXPECT_EQ(tools.LogCount.load(), 3u);

  tools.LogLevel = 4;
  // Access violations are critical, in any case and in three languages.
  for (const char16_t* m : {u"Access violation at 0x0", u"ZUGRIFFSVERLETZUNG bei", u"violazione di accesso"}) {
    const UnicodeString line = tools.Log(u"Error", m, u"10.0.0.1", At(2023, 5, 6, 1, 2, 3, 4));
    EXPECT_NE(line.find(u" critical..: "), UnicodeString::npos) << U8(line);
  }
  EXPECT_EQ(tools.SysCriticals(), 3u);
  EXPECT_EQ(tools.SysErrors(), 1u);
  EXPECT_EQ(tools.Log(qzLog_Trace, u"t"), u"");  // level 4 holds back trace entries
  EXPECT_NE(tools.Log(qzLog_Debug, u"d"), u"");
  // A type word that is no type: unknown, the line keeps the word (lower-cased).
  EXPECT_NE(tools.Log(u"Status", u"s").find(u" status....: s"), UnicodeString::npos);
  // The line Log returns keeps a long address whole.
  EXPECT_NE(tools.Log(qzLog_Info, u"x", u"fe80::1234:5678:9abc").find(u" fe80::1234:5678:9abc info......: x"),
            UnicodeString::npos);

  tools.MaxIntLog = 3;
  for (int i = 0; i < 5; ++i) tools.Log(qzLog_Error, u"e" + platform::IntToStr(i));
  TStringList all, errors;
  tools.GetIntLog(all);
  tools.GetIntErrorLog(errors);
  ASSERT_EQ(all.Count(), 3);
  ASSERT_EQ(errors.Count(), 3);
  EXPECT_NE(all[0].find(u": e2"), UnicodeString::npos);
  EXPECT_NE(errors[2].find(u": e4"), UnicodeString::npos);
  // A changed limit keeps the newest lines that fit, oldest first, and goes on from there.
  auto messages = [&tools] {
    TStringList lines;
    tools.GetIntErrorLog(lines);
    std::string out;
    for (int i = 0; i < lines.Count(); ++i) out += U8(lines[i].substr(lines[i].rfind(u": ") + 2)) + " ";
    return out;
  };
  struct Step {
    int32_t limit;
    const char16_t* message;
    const char* expected;
  } steps[] = {{5, u"e5", "e2 e3 e4 e5 "}, {5, u"e6", "e2 e3 e4 e5 e6 "}, {5, u"e7", "e3 e4 e5 e6 e7 "},
               {2, u"e8", "e7 e8 "},       {2, u"e9", "e8 e9 "},          {0, u"e10", ""},
               {1, u"e11", "e11 "}};
  for (const auto& step : steps) {
    tools.MaxIntLog = step.limit;
    tools.Log(qzLog_Error, step.message);
    EXPECT_EQ(messages(), step.expected) << "limit " << step.limit;
  }
  tools.MaxIntLog = 3;
  EXPECT_TRUE(tools.ClearIntLog());
  tools.GetIntLog(all);
  EXPECT_EQ(all.Count(), 0);
  EXPECT_EQ(TqzConsoleTools::SelectLogType(true, qzLog_Success, qzLog_Error), qzLog_Success);
  EXPECT_EQ(TqzConsoleTools::SelectLogType(false, qzLog_Success, qzLog_Error), qzLog_Error);
}

TEST_F(LogEnvironment, TodayCountersFollowTheInjectedClock) {
  auto now = std::make_shared<std::atomic<int64_t>>(platform::UtcDateTimeToUnixMs(At(2030, 3, 1, 12, 0, 0, 0)));
  platform::SetClock([now] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(now->load())); });
  TqzConsoleTools tools;
  tools.AsService = true;
  tools.LogToFile = false;
  tools.Log(qzLog_Error, u"e");
  tools.Log(qzLog_Warning, u"w");
  EXPECT_EQ(tools.SysErrorsToday(), 1u);
  EXPECT_FALSE(tools.CheckErrWarnReset());
  *now += 86400000;  // a day later
  EXPECT_EQ(tools.SysErrorsToday(), 0u);
  EXPECT_EQ(tools.SysWarningsToday(), 0u);
  EXPECT_EQ(tools.SysErrors(), 1u);
  EXPECT_EQ(tools.SysWarnings(), 1u);
  EXPECT_GE(tools.GetServiceUpTime(), 86400u);
}

TEST(LogConsole, CutAndColours) {
  const UnicodeString l149(149, u'x'), l150(150, u'y');
  EXPECT_EQ(TqzConsoleTools::ConsoleLine(qzLog_Info, l149, false), std::string(149, 'x') + "\r\n");
  EXPECT_EQ(TqzConsoleTools::ConsoleLine(qzLog_Info, l150, false), std::string(146, 'y') + "...\r\n");
  struct Case {
    TqzLogInfoType type;
    const char* sgr;
  } cases[] = {{qzLog_Info, "36"},  {qzLog_Error, "91"},    {qzLog_Warning, "93"}, {qzLog_Success, "92"},
               {qzLog_Debug, "37"}, {qzLog_Trace, "90"},    {qzLog_Critical, "31"}, {qzLog_Note, "97"}};
  for (const auto& c : cases)
    EXPECT_EQ(TqzConsoleTools::ConsoleLine(c.type, u"m", true), std::string("\x1b[") + c.sgr + "mm\x1b[0m\r\n");
  EXPECT_EQ(TqzConsoleTools::SysLogSeverityOf(qzLog_Critical), 2);
  EXPECT_EQ(TqzConsoleTools::SysLogSeverityOf(qzLog_Error), 3);
  EXPECT_EQ(TqzConsoleTools::SysLogSeverityOf(qzLog_Warning), 4);
  EXPECT_EQ(TqzConsoleTools::SysLogSeverityOf(qzLog_Note), 5);
  EXPECT_EQ(TqzConsoleTools::SysLogSeverityOf(qzLog_Debug), 7);
  EXPECT_EQ(TqzConsoleTools::SysLogSeverityOf(qzLog_Success), 6);
}

// ---- The writer ----------------------------------------------------------------------------------

// With the default queue, and with a queue far smaller than the burst: a writer that is working
// makes the callers wait for room instead of losing entries.
TEST_F(LogEnvironment, ManyProducersEveryLineInQueueOrder) {
  constexpr int kThreads = 8;
  // With the small queue each line waits for the writer to take the queue: every 64 lines cost a
  // hand-over between threads, which a loaded machine makes slow (scheduling, not the writer's
  // work), so fewer lines show the order there.
  const struct {
    int32_t queueSize;
    int perThread;
  } cases[] = {{100000, 10000}, {64, 2000}};
  for (const auto& c : cases) {
    const int32_t queueSize = c.queueSize;
    const int perThread = c.perThread;
    SCOPED_TRACE("queue size " + std::to_string(queueSize));
    ::unlink(DayFile(Today().c_str()).c_str());
    {
      TqzConsoleTools tools;
      tools.AsService = true;
      tools.MaxQueueSize = queueSize;
      std::vector<std::thread> producers;
      for (int t = 0; t < kThreads; ++t)
        producers.emplace_back([&tools, t, perThread] {
          for (int i = 0; i < perThread; ++i)
            tools.Log(qzLog_Info, u"t" + platform::IntToStr(t) + u" n" + platform::IntToStr(i), u"10.0.0.1");
        });
      for (auto& p : producers) p.join();
      EXPECT_TRUE(tools.WaitForWriter(60000));
      EXPECT_EQ(tools.DroppedCount.load(), 0u);
      EXPECT_EQ(U8(tools.ActiveLogFile.Get()), DayFile(Today().c_str()));
    }
    const auto lines = FileLines(DayFile(Today().c_str()));
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * perThread));
    std::vector<int> next(kThreads, 0);
    for (const std::string& line : lines) {
      const auto p = line.find(": t");
      ASSERT_NE(p, std::string::npos) << line;
      const int t = std::stoi(line.substr(p + 3));
      const int n = std::stoi(line.substr(line.find(" n", p) + 2));
      ASSERT_EQ(n, next[t]) << "thread " << t << " out of order: " << line;
      ++next[t];
    }
  }
}

// Several processes append to one log file at once (each its own log object, as services of one
// program name do): every line arrives whole, on a line of its own, in each process's order, and
// no process adds a line break for another's append that is still landing.
TEST_F(LogEnvironment, SeveralProcessesIntoOneFileLeaveNoBlankLines) {
  constexpr int kProcesses = 4, kPerProcess = 20000;
  const std::string file = DayFile(Today().c_str());
  ::unlink(file.c_str());
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int status = 0;
      try {
        TqzConsoleTools tools;
        tools.AsService = true;
        for (int i = 0; i < kPerProcess; ++i)
          tools.Log(qzLog_Info, u"p" + platform::IntToStr(p) + u" n" + platform::IntToStr(i), u"10.0.0.1");
      } catch (...) {
        status = 1;
      }
      ::_exit(status);
    }
    children.push_back(pid);
  }
  for (const pid_t pid : children) {
    int status = -1;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const std::string bytes = qztest::ReadFile(file);
  ASSERT_EQ(bytes.substr(bytes.size() - 2), "\r\n");
  const auto lines = FileLines(file);
  std::vector<int> next(kProcesses, 0);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    ASSERT_FALSE(line.empty()) << "blank line after line " << i;
    ASSERT_EQ(line.find('\n'), std::string::npos) << line;
    bool complete = false;
    const TqzLogRecord r = TqzConsoleTools::ParseLogLineW(Utf8ToWide(line), complete);
    ASSERT_TRUE(complete) << line;
    const std::string text = U8(r.Text);
    ASSERT_EQ(text[0], 'p') << line;
    const int p = std::stoi(text.substr(1));
    ASSERT_EQ(text, "p" + std::to_string(p) + " n" + std::to_string(next[p])) << line;
    ++next[p];
  }
  EXPECT_EQ(lines.size(), static_cast<std::size_t>(kProcesses * kPerProcess));
}

TEST_F(LogEnvironment, FinalFlushOnDestroyAndContinuationAfter100MiB) {
  const std::string today = Today();
  ::mkdir(LogDir().c_str(), 0755);
  {
    // A sparse file of exactly 100 MiB: the first pass continues in "-1".
    std::ofstream(DayFile(today.c_str()), std::ios::binary) << "";
    ASSERT_EQ(::truncate(DayFile(today.c_str()).c_str(), 104857600), 0);
    TqzConsoleTools tools;
    tools.AsService = true;
    for (int i = 0; i < 3; ++i) tools.Log(qzLog_Info, u"line " + platform::IntToStr(i));
    // destroyed at once: the stop makes the writer write what is queued
  }
  EXPECT_EQ(FileLines(DayFile(today.c_str(), 1)).size(), 3u);
  struct stat st {};
  ASSERT_EQ(::stat(DayFile(today.c_str()).c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 104857600);
  {
    // The next object finds "-1" and goes on writing it (it is below 100 MiB).
    TqzConsoleTools tools;
    tools.AsService = true;
    tools.Log(qzLog_Info, u"line 3");
  }
  const auto lines = FileLines(DayFile(today.c_str(), 1));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[3].find(": line 3"), std::string::npos);
}

TEST_F(LogEnvironment, DayChangeStartsTheNewDaysFileWithoutNumber) {
  auto now = std::make_shared<std::atomic<int64_t>>(platform::LocalDateTimeToUnixMs(At(2030, 3, 1, 23, 59, 59, 0)));
  platform::SetClock([now] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(now->load())); });
  ::mkdir(LogDir().c_str(), 0755);
  qztest::WriteFile(DayFile("20300301"), "");
  qztest::WriteFile(DayFile("20300301", 1), "");  // the first day continues in -1
  {
    TqzConsoleTools tools;
    tools.AsService = true;
    tools.Log(qzLog_Info, u"before midnight");
    ASSERT_TRUE(tools.WaitForWriter(10000));
    *now += 2000;
    tools.Log(qzLog_Info, u"after midnight");
    ASSERT_TRUE(tools.WaitForWriter(10000));
    EXPECT_EQ(tools.LogFileNumber.load(), 0);
  }
  const auto first = FileLines(DayFile("20300301", 1));
  const auto second = FileLines(DayFile("20300302"));
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(first[0].substr(0, 21), "01.03.30 23:59:59-000");
  EXPECT_NE(second[0].find(": after midnight"), std::string::npos);
}

// Under a leap-second zone (right/...) the log's local time is the library's (platform::Now),
// leap seconds taken off: a line logged a second before local midnight carries that time and
// goes into that day's file, the one Now() names.
TEST_F(LogEnvironment, LeapSecondZoneStampsLinesWithTheLibrarysLocalTime) {
  if (::access("/usr/share/zoneinfo/right/Europe/Berlin", R_OK) != 0)
    GTEST_SKIP() << "no leap-second zones (right/...) in /usr/share/zoneinfo";
  struct TzsetOnExit {
    ~TzsetOnExit() { ::tzset(); }  // after `zone` has put TZ back
  } retzset;
  ScopedEnv zone{"TZ", "right/Europe/Berlin"};
  ::tzset();
  auto now = std::make_shared<std::atomic<int64_t>>(platform::LocalDateTimeToUnixMs(At(2030, 3, 1, 23, 59, 59, 0)));
  platform::SetClock([now] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(now->load())); });
  ASSERT_EQ(Today(), "20300301");
  {
    TqzConsoleTools tools;
    tools.AsService = true;
    tools.Log(qzLog_Info, u"before midnight");
    ASSERT_TRUE(tools.WaitForWriter(10000));
  }
  const auto lines = FileLines(DayFile("20300301"));
  ASSERT_EQ(lines.size(), 1u) << qztest::ReadFile(DayFile("20300302"));
  EXPECT_EQ(lines[0].substr(0, 21), "01.03.30 23:59:59-000");
}

// A disk that fills up: every line in the file stays whole, the lines that did not fit are counted
// in DroppedCount, and once there is room again the next lines start on lines of their own. A
// file that someone else left with a cut line (a process killed while writing) gets the same.
TEST_F(LogEnvironment, FullDiskLeavesWholeLinesAndCountsTheLostOnes) {
  ScopedTmpfs disk(LogDir(), "size=64k");
  if (!disk.Mounted()) GTEST_SKIP() << "mounting a tmpfs is not allowed here: " << std::strerror(errno);
  const std::string file = DayFile(Today().c_str());
  qztest::WriteFile(file, "01.01.30 00:00:00-000 cut line left by a killed pro");
  constexpr int kFirst = 3000, kSecond = 10;
  uint64_t droppedWhileFull = 0;
  {
    TqzConsoleTools tools;
    tools.AsService = true;
    for (int i = 0; i < kFirst; ++i)
      tools.Log(qzLog_Info, u"first burst " + platform::IntToStr(i) + u" " + UnicodeString(60, u'x'));
    ASSERT_TRUE(tools.WaitForWriter(60000));
    droppedWhileFull = tools.DroppedCount.load();
    EXPECT_GT(droppedWhileFull, 0u);
    ASSERT_TRUE(disk.Remount(0, "size=4m"));
    for (int i = 0; i < kSecond; ++i) tools.Log(qzLog_Info, u"after " + platform::IntToStr(i));
    ASSERT_TRUE(tools.WaitForWriter(60000));
    EXPECT_EQ(tools.DroppedCount.load(), droppedWhileFull);
  }
  const std::string bytes = qztest::ReadFile(file);
  ASSERT_GE(bytes.size(), 2u);
  EXPECT_EQ(bytes.substr(bytes.size() - 2), "\r\n");
  const auto lines = FileLines(file);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "01.01.30 00:00:00-000 cut line left by a killed pro");
  std::size_t first = 0, second = 0;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    bool complete = false;
    const TqzLogRecord r = TqzConsoleTools::ParseLogLineW(Utf8ToWide(lines[i]), complete);
    ASSERT_TRUE(complete);
    const std::string text = U8(r.Text);
    if (text.rfind("first burst ", 0) == 0) {
      ASSERT_EQ(text, "first burst " + std::to_string(first) + " " + std::string(60, 'x'));  // in order, whole
      ++first;
    } else {
      ASSERT_EQ(text, "after " + std::to_string(second));
      ++second;
    }
  }
  EXPECT_EQ(second, static_cast<std::size_t>(kSecond));
  EXPECT_EQ(first + droppedWhileFull, static_cast<std::size_t>(kFirst));
}

// A log folder that cannot be created is reported with the system's own error (here: read-only
// file system), not with the file's "no such file".
TEST_F(LogEnvironment, FolderThatCannotBeCreatedReportsTheRealError) {
  ScopedTmpfs root(dir_.Path() + "/inst", "size=64k");
  if (!root.Mounted()) GTEST_SKIP() << "mounting a tmpfs is not allowed here: " << std::strerror(errno);
  ASSERT_TRUE(root.Remount(MS_RDONLY, "size=64k"));
  CapturedStdout out(dir_.Path() + "/stdout.txt");
  uint64_t dropped = 0;
  {
    TqzConsoleTools tools;
    tools.AsService = true;
    tools.Log(qzLog_Info, u"nowhere to go");
    ASSERT_TRUE(tools.WaitForWriter(60000));
    dropped = tools.DroppedCount.load();
  }
  const std::string text = out.Text();
  EXPECT_NE(text.find("rewrite file exception (" + std::to_string(EROFS) + ")"), std::string::npos) << text;
  EXPECT_EQ(dropped, 1u);
}

// A process that holds the log file's lock and does not go on (stopped, as by SIGSTOP, a debugger
// or a frozen cgroup). Its child only makes system calls (it was forked from a process with threads).
class StoppedLockHolder {
 public:
  explicit StoppedLockHolder(const std::string& file) {
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
      ::raise(SIGSTOP);
      ::_exit(0);
    }
    int status = 0;
    stopped_ = pid_ > 0 && ::waitpid(pid_, &status, WUNTRACED) == pid_ && WIFSTOPPED(status);
  }
  ~StoppedLockHolder() { Kill(); }
  bool Stopped() const { return stopped_; }
  // Ends the holder: the lock goes with it.
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool stopped_ = false;
};

// Another process keeps the log file's lock and has stopped: the writer waits for it only up to
// the stall limit, gives that pass's lines up (counted) and from then on leaves the queue alone
// until the lock can be had, so a full queue drops its least important entries first. Once the
// holder is gone, what the queue kept is written, after the note of what it dropped.
TEST_F(LogEnvironment, StoppedLockHolderStallsNoOneAndDropsLowPriorityFirst) {
  ::mkdir(LogDir().c_str(), 0755);
  const std::string file = DayFile(Today().c_str());
  StoppedLockHolder holder(file);
  ASSERT_TRUE(holder.Stopped());
  CapturedStdout out(dir_.Path() + "/stdout.txt");
  {
    TqzConsoleTools tools;
    tools.AsService = true;
    tools.MaxQueueSize = 5;
    tools.LogLevel = 5;
    tools.Log(qzLog_Info, u"staller");
    // The writer waits for the lock; after the stall limit it gives the pass up and the queue no
    // longer makes anyone wait.
    while (!tools.WriterStalled()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    while (tools.DroppedCount.load() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    tools.Log(qzLog_Debug, u"d1");
    tools.Log(qzLog_Debug, u"d2");
    tools.Log(qzLog_Error, u"e1");
    tools.Log(qzLog_Error, u"e2");
    tools.Log(qzLog_Error, u"e3");  // full
    tools.Log(qzLog_Error, u"e4");  // drops d1
    tools.Log(qzLog_Error, u"e5");  // drops d2
    tools.Log(qzLog_Trace, u"t1");  // dropped itself: nothing less important is queued
    tools.Log(qzLog_Error, u"e6");  // drops e1
    EXPECT_EQ(tools.DroppedCount.load(), 5u);  // the staller's pass and four entries
    EXPECT_EQ(tools.QueuedRecordCount(), 5u);
    holder.Kill();
    EXPECT_TRUE(tools.WaitForWriter(60000));
    EXPECT_FALSE(tools.WriterStalled());
  }
  const std::string text = out.Text();
  EXPECT_NE(text.find("could not append file for write operation (" + std::to_string(EWOULDBLOCK) + ": "),
            std::string::npos)
      << text;
  std::vector<std::string> messages;
  for (const auto& l : FileLines(file)) messages.push_back(l.substr(l.find(": ") + 2));
  EXPECT_EQ(messages, (std::vector<std::string>{"4 log entries were dropped because the log queue was full", "e2", "e3",
                                                "e4", "e5", "e6"}));
}

// Destruction never waits for what the writer does not control: a stopped process that keeps the
// lock of the log file, a FIFO at the log file's name (read by someone, or by no one). It returns
// within the stall limit and a few seconds, and every line is written or counted in DroppedCount.
TEST_F(LogEnvironment, DestructionReturnsWhateverHoldsTheFile) {
  constexpr int kLines = 20000;
  enum class What { StoppedLockHolder, FifoWithoutReader, FifoWithReader };
  const struct Case {
    const char* name;
    What what;
  } cases[] = {{"a stopped process holds the lock", What::StoppedLockHolder},
               {"a FIFO nobody reads", What::FifoWithoutReader},
               {"a FIFO that is read", What::FifoWithReader}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::mkdir(LogDir().c_str(), 0755);
    const std::string file = DayFile(Today().c_str());
    std::unique_ptr<StoppedLockHolder> holder;
    int reader = -1;
    auto prepare = [&] {
      ::unlink(file.c_str());
      if (c.what == What::StoppedLockHolder) {
        holder = std::make_unique<StoppedLockHolder>(file);
        ASSERT_TRUE(holder->Stopped());
      } else {
        ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0);
        if (c.what == What::FifoWithReader) reader = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      }
    };
    auto logLines = [](TqzConsoleTools& tools) {
      for (int i = 0; i < kLines; ++i) tools.Log(qzLog_Info, u"line " + platform::IntToStr(i));
    };
    CapturedStdout out(dir_.Path() + "/stdout.txt");
    uint64_t dropped = 0, written = 0;
    {
      // Every line is written or counted: what the writer gave up is counted; once a lock holder
      // is gone, the rest is written.
      prepare();
      TqzConsoleTools tools;
      tools.AsService = true;
      logLines(tools);
      while (tools.DroppedCount.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (holder) holder->Kill();
      tools.WaitForWriter(60000);
      dropped = tools.DroppedCount.load();
      if (holder) written = FileLines(file).size();
    }
    // Destroyed at once after logging: the last pass ends in bounded time too.
    prepare();
    auto tools = std::make_unique<TqzConsoleTools>();
    tools->AsService = true;
    logLines(*tools);
    const auto start = std::chrono::steady_clock::now();
    tools.reset();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::string text = out.Text();
    EXPECT_EQ(written + dropped, static_cast<uint64_t>(kLines)) << written << " written, " << dropped << " counted";
    EXPECT_GT(dropped, 0u);
    EXPECT_LT(seconds, 5.0 + 5.0);  // the stall limit and a few seconds
    EXPECT_NE(text.find("could not append file for write operation ("), std::string::npos) << text.substr(0, 500);
    if (reader >= 0) {
      char probe[16];
      EXPECT_LE(::read(reader, probe, sizeof probe), 0) << "the FIFO got bytes";
      ::close(reader);
    }
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    if (c.what == What::StoppedLockHolder) EXPECT_EQ(st.st_size, 0);
    else EXPECT_TRUE(S_ISFIFO(st.st_mode));
    ::unlink(file.c_str());
  }
}

// A child forked from a process whose log object has a writer: the child's lines reach the file
// (its own writer starts with its first line) whether it ends with exit() or destroys the object
// first, and the parent's lines - also those still queued at the fork - are written once, by the
// parent.
TEST_F(LogEnvironment, ForkedChildWritesItsLinesAndTheParentsStayOnce) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer does not support threads started after a fork of a process with threads";
#else
  constexpr int kParentLines = 5000, kChildLines = 10;
  const struct Case {
    const char* name;
    bool destroyInChild;
  } cases[] = {{"the child ends with exit()", false}, {"the child destroys the object and ends with _exit()", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = DayFile(Today().c_str());
    ::unlink(file.c_str());
    auto* tools = new TqzConsoleTools;
    tools->AsService = true;
    // Lines queued right before the fork: some are still in the queue that the child gets a copy of.
    for (int i = 0; i < kParentLines; ++i) tools->Log(qzLog_Info, u"parent " + platform::IntToStr(i));
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < kChildLines; ++i) tools->Log(qzLog_Info, u"child " + platform::IntToStr(i));
      if (c.destroyInChild) {
        delete tools;
        ::_exit(0);
      }
      std::exit(0);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    tools->Log(qzLog_Info, u"parent after the fork");
    EXPECT_TRUE(tools->WaitForWriter(60000));
    EXPECT_EQ(tools->DroppedCount.load(), 0u);
    delete tools;
    std::map<std::string, int> seen;
    for (const auto& line : FileLines(file)) ++seen[line.substr(line.find(": ") + 2)];
    for (int i = 0; i < kParentLines; ++i) EXPECT_EQ(seen["parent " + std::to_string(i)], 1) << "parent " << i;
    for (int i = 0; i < kChildLines; ++i) EXPECT_EQ(seen["child " + std::to_string(i)], 1) << "child " << i;
    EXPECT_EQ(seen["parent after the fork"], 1);
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kParentLines + kChildLines + 1));
  }
#endif
}

// Console output into a pipe that nobody reads (a stopped pager): the writer gives the console up
// after a bounded wait, every line reaches the file, and destruction does not wait for the pipe.
TEST_F(LogEnvironment, ConsoleThatNobodyReadsHoldsNothing) {
  constexpr int kLines = 20000;
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  ASSERT_EQ(::dup2(pipeFds[1], STDOUT_FILENO), STDOUT_FILENO);
  uint64_t dropped = 1;
  double seconds = 0;
  {
    auto tools = std::make_unique<TqzConsoleTools>();
    tools->AsService = false;
    for (int i = 0; i < kLines; ++i) tools->Log(qzLog_Info, u"line " + platform::IntToStr(i));
    EXPECT_TRUE(tools->WaitForWriter(120000));
    dropped = tools->DroppedCount.load();
    const auto start = std::chrono::steady_clock::now();
    tools.reset();
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
  EXPECT_EQ(dropped, 0u);
  EXPECT_LT(seconds, 5.0);
  EXPECT_EQ(FileLines(DayFile(Today().c_str())).size(), static_cast<std::size_t>(kLines));
}

// Waits for the child's end; the time-out only guards against a hang (the child is killed then).
// The exit status, or -1 when the child did not end in time.
int WaitForChild(pid_t pid, int guardSeconds) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    int ready = 0;
    while ((ready = ::poll(&p, 1, guardSeconds * 1000)) < 0 && errno == EINTR) {
    }
    ::close(pidfd);
    if (ready == 0) ::kill(pid, SIGKILL);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return pidfd >= 0 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL ? -1 : status;
}

// What a child reports to the test through a pipe.
// Logs `lines` lines ("line <first + i>") through a service's log to the file stem `stem`, waits at
// most `waitMs` for its writer and returns the lines it dropped; none when the writer did not
// finish in time.
std::optional<uint64_t> LogAsService(const std::string& stem, int lines, int first = 0, int waitMs = 60000) {
  TqzConsoleTools tools;
  tools.AsService = true;
  tools.SetLogFile(Utf8ToWide(stem));
  for (int i = 0; i < lines; ++i) tools.Log(qzLog_Info, u"line " + platform::IntToStr(first + i));
  if (!tools.WaitForWriter(waitMs)) return std::nullopt;
  return tools.DroppedCount.load();
}

struct ChildReport {
  int skip = 0;  // non-zero: the set-up the child needs cannot be had (errno)
  uint64_t dropped = 0;
  double seconds = 0;
};

ChildReport ReadReport(int fd) {
  ChildReport r;
  r.skip = -1;
  std::size_t got = 0;
  auto* bytes = reinterpret_cast<char*>(&r);
  while (got < sizeof r) {
    const ssize_t n = ::read(fd, bytes + got, sizeof r - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got < sizeof r) r.skip = -1;
  return r;
}

// The parent's side of a test whose child logs to a share while the share's server stands still:
// waits until the child is ready, stops the server, lets the child go on, waits (bounded by
// `seconds`) for the child's report, lets the server go on and reaps the child.
struct StoppedShareRun {
  bool childReady = false;
  bool stopped = false;
  bool reported = false;
  ChildReport report{-1, 0, 0};
  int status = -1;
};

StoppedShareRun RunWithTheServerStopped(pid_t child, pid_t server, int ready, int go, int report, int seconds) {
  StoppedShareRun run;
  char byte = 0;
  run.childReady = ::read(ready, &byte, 1) == 1;
  ::close(ready);
  run.stopped = ::kill(server, SIGSTOP) == 0;
  (void)!::write(go, &byte, 1);
  ::close(go);
  pollfd p{report, POLLIN, 0};
  while (::poll(&p, 1, seconds * 1000) < 0 && errno == EINTR) {
  }
  run.reported = (p.revents & POLLIN) != 0;
  if (run.reported) run.report = ReadReport(report);
  ::close(report);
  ::kill(server, SIGCONT);  // the child's blocked writer returns, and the child ends
  run.status = WaitForChild(child, 300);
  return run;
}

void WriteReport(int fd, const ChildReport& r) { (void)!::write(fd, &r, sizeof r); }

// A process that ends with exit() while its log object lives, syslog on, with a host name longer
// than 15 characters (a private UTS namespace): the exit flush sends every line, and every
// datagram names this host.
TEST_F(LogEnvironment, ExitWithALiveLogSendsEveryDatagramWithTheHostName) {
  constexpr int kLines = 3000;
  const std::string host = "a-host-name-longer-than-fifteen-characters";
  const int receiver = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(receiver, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(receiver, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(receiver, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int port = ntohs(address.sin_port);
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(report[0]);
    if (::unshare(CLONE_NEWUTS) != 0 || ::sethostname(host.data(), host.size()) != 0) {
      WriteReport(report[1], {errno != 0 ? errno : EPERM, 0, 0});
      ::_exit(0);
    }
    WriteReport(report[1], {});
    auto* tools = new TqzConsoleTools;  // never destroyed: exit() ends the process with it alive
    tools->AsService = true;
    tools->SysLogActive = true;
    tools->SysLogServer = u"127.0.0.1";
    tools->SysLogPort = port;
    tools->SysLogLevel = 3;
    tools->SysLogTimeOut = 120000;  // the receiver below reads everything: nothing is to be given up
    for (int i = 0; i < kLines; ++i) tools->Log(qzLog_Info, u"line " + platform::IntToStr(i));
    std::exit(0);
  }
  ::close(report[1]);
  const ChildReport ready = ReadReport(report[0]);
  ::close(report[0]);
  std::vector<std::string> datagrams;
  std::atomic<bool> childEnded{false};
  std::thread reader([&] {
    char buffer[2048];
    for (;;) {
      pollfd p{receiver, POLLIN, 0};
      const int n = ::poll(&p, 1, 50);
      if (n > 0) {
        const ssize_t got = ::recv(receiver, buffer, sizeof buffer, 0);
        if (got > 0) datagrams.emplace_back(buffer, static_cast<std::size_t>(got));
      } else if (n == 0 && childEnded.load()) {
        break;  // the child is gone and everything it sent has been read
      }
    }
  });
  const int status = WaitForChild(pid, 300);
  childEnded = true;
  reader.join();
  ::close(receiver);
  if (ready.skip != 0) GTEST_SKIP() << "no private UTS namespace with a host name of our own: " << std::strerror(ready.skip);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  ASSERT_EQ(datagrams.size(), static_cast<std::size_t>(kLines));
  int next = 0;
  for (const std::string& d : datagrams) {
    // <PRI>Mmm dd hh:mm:ss HOST TAG: MSG
    const std::size_t start = d.find('>') + 1 + 16;
    ASSERT_LT(start, d.size()) << d;
    EXPECT_EQ(d.substr(start, d.find(' ', start) - start), host) << d;
    EXPECT_EQ(d.substr(d.rfind(": ") + 2), "line " + std::to_string(next++)) << d;
  }
}

// A terminal that nobody reads as the console of a process that cannot open a non-blocking
// description of it of its own (it runs as another user than the terminal's owner, or has no
// /proc): the writer gives the console up after its bound, destruction ends within its bound, and
// every line reaches the file.
TEST_F(LogEnvironment, TerminalThatNobodyReadsWithoutAReopenHoldsNothing) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer does not support threads started after a fork of a process with threads";
#else
  constexpr int kLines = 3000;
  enum class Setup { AnotherUser, NoProc };
  const struct Case {
    const char* name;
    Setup setup;
  } cases[] = {{"the process runs as another user (65534)", Setup::AnotherUser},
               {"the process has no /proc", Setup::NoProc}};
  for (const char* folder : {"", "/inst", "/reg"}) ::chmod((dir_.Path() + folder).c_str(), 0777);
  ::mkdir(LogDir().c_str(), 0777);
  ::chmod(LogDir().c_str(), 0777);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = DayFile(Today().c_str());
    ::unlink(file.c_str());
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);  // nobody reads it
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const std::string slave = ::ptsname(master);
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(report[0]);
      ChildReport r;
      const int tty = ::open(slave.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
      if (tty < 0 || ::dup2(tty, STDOUT_FILENO) != STDOUT_FILENO) r.skip = errno;
      if (r.skip == 0 && c.setup == Setup::AnotherUser && (::setresgid(65534, 65534, 65534) != 0 ||
                                                           ::setresuid(65534, 65534, 65534) != 0))
        r.skip = errno;
      if (r.skip == 0 && c.setup == Setup::NoProc &&
          (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
           ::umount2("/proc", MNT_DETACH) != 0))
        r.skip = errno;
      // The set-up is only what the test needs when the terminal cannot be reopened.
      const int reopened = ::open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
      if (r.skip == 0 && reopened >= 0) r.skip = EEXIST;
      if (r.skip != 0) {
        WriteReport(report[1], r);
        ::_exit(0);
      }
      {
        auto tools = std::make_unique<TqzConsoleTools>();
        tools->AsService = false;
        for (int i = 0; i < kLines; ++i) tools->Log(qzLog_Info, u"line " + platform::IntToStr(i));
        const auto start = std::chrono::steady_clock::now();
        r.dropped = tools->DroppedCount.load();
        tools.reset();
        r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      }
      WriteReport(report[1], r);
      ::_exit(0);
    }
    ::close(report[1]);
    const int status = WaitForChild(pid, 300);
    const ChildReport r = ReadReport(report[0]);
    ::close(report[0]);
    ::close(master);
    ASSERT_NE(status, -1) << "the child hung";
    if (r.skip > 0)
      GTEST_SKIP() << c.name << ": cannot be set up here: " << (r.skip == EEXIST ? "the terminal can be reopened" : std::strerror(r.skip));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    ASSERT_EQ(r.skip, 0) << "no report from the child";
    EXPECT_LT(r.seconds, 5.0 + 5.0);  // the file's bound and a few seconds
    EXPECT_EQ(FileLines(file).size() + r.dropped, static_cast<std::size_t>(kLines));
    EXPECT_EQ(r.dropped, 0u);
  }
#endif
}

// Children forked while other threads log (and, as other code of a process does, ask the C
// library for local time and read the format settings): every child logs and ends, none hangs on
// a lock that a thread of the parent held at the fork, and every child's lines reach the file.
TEST_F(LogEnvironment, ChildrenForkedWhileThreadsLogNeverHang) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer does not support threads started after a fork of a process with threads";
#elif defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "this AddressSanitizer's allocator does not hold its own locks across fork(): a child forked "
                  "while threads allocate can hang in it whatever the log does (run this test in a build "
                  "without sanitizers)";
#else
  constexpr int kChildren = 300, kChildLines = 3;
  // The parent's threads log as fast as the writer takes it: on a slow machine the run lasts long
  // enough for the day's file to pass 100 MiB, and later lines go to the continued files.
  auto dayFiles = [&] {
    std::vector<std::string> files;
    struct stat st {};
    for (int n = 0; ::stat(DayFile(Today().c_str(), n).c_str(), &st) == 0; ++n) files.push_back(DayFile(Today().c_str(), n));
    return files;
  };
  for (const std::string& f : dayFiles()) ::unlink(f.c_str());
  {
    TqzConsoleTools tools;
    tools.AsService = true;
    tools.MaxQueueSize = 1000;
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
      threads.emplace_back([&] {
        while (!stop.load()) tools.Log(qzLog_Debug, u"parent");
      });
    threads.emplace_back([&] {
      while (!stop.load()) {
        const std::time_t now = std::time(nullptr);
        std::tm tm{};
        ::localtime_r(&now, &tm);
        (void)platform::GetFormatSettings();
      }
    });
    int hung = 0, failed = 0;
    for (int c = 0; c < kChildren; ++c) {
      std::fflush(nullptr);
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        for (int i = 0; i < kChildLines; ++i)
          tools.Log(qzLog_Info, u"child " + platform::IntToStr(c) + u" line " + platform::IntToStr(i));
        std::exit(0);  // the exit flush writes the child's lines
      }
      const int status = WaitForChild(pid, 120);
      if (status == -1) ++hung;
      else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
      if (hung + failed > 0) break;
    }
    stop = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(hung, 0) << "children that hung";
    EXPECT_EQ(failed, 0) << "children that failed";
  }
  std::map<std::string, int> seen;
  for (const std::string& f : dayFiles())
    for (const auto& line : FileLines(f)) ++seen[line.substr(line.find(": ") + 2)];
  for (int c = 0; c < kChildren; ++c)
    for (int i = 0; i < kChildLines; ++i)
      EXPECT_EQ(seen["child " + std::to_string(c) + " line " + std::to_string(i)], 1) << c << " " << i;
#endif
}

// A symbolic link planted under the name of the day's file (by whoever may write into the log
// folder), a second name of another file, another user's file: nothing is written into them, and
// the lines are counted as dropped.
TEST_F(LogEnvironment, NothingIsWrittenThroughALinkOrIntoAnotherUsersFile) {
  enum class Plant { SymbolicLink, HardLink, OtherOwner };
  const struct Case {
    const char* name;
    Plant plant;
  } cases[] = {{"a symbolic link to a root-only file", Plant::SymbolicLink},
               {"a second name of a root-only file", Plant::HardLink},
               {"a file of another user", Plant::OtherOwner}};
  ::mkdir(LogDir().c_str(), 0755);
  const std::string target = LogDir() + "/secret.txt";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = DayFile(Today().c_str());
    ::unlink(file.c_str());
    ::unlink(target.c_str());
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "secret\n", 7), 7);
    ::close(fd);
    if (c.plant == Plant::SymbolicLink) ASSERT_EQ(::symlink(target.c_str(), file.c_str()), 0);
    if (c.plant == Plant::HardLink) ASSERT_EQ(::link(target.c_str(), file.c_str()), 0);
    if (c.plant == Plant::OtherOwner) {
      ASSERT_EQ(::rename(target.c_str(), file.c_str()), 0);
      ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    }
    CapturedStdout out(dir_.Path() + "/stdout.txt");
    uint64_t dropped = 0;
    {
      TqzConsoleTools tools;
      tools.AsService = true;
      for (int i = 0; i < 10; ++i) tools.Log(qzLog_Info, u"line " + platform::IntToStr(i));
      EXPECT_TRUE(tools.WaitForWriter(60000));
      dropped = tools.DroppedCount.load();
    }
    const std::string text = out.Text();
    EXPECT_EQ(dropped, 10u);
    EXPECT_EQ(qztest::ReadFile(c.plant == Plant::OtherOwner ? file : target), "secret\n");
    EXPECT_NE(text.find("could not append file for write operation ("), std::string::npos) << text;
    ::unlink(file.c_str());
  }
  ::unlink(target.c_str());
}

// A writer stalled behind a stopped lock holder, and long lines: the queue holds no more than
// its byte bound, and whatever did not fit is counted as dropped.
TEST_F(LogEnvironment, StalledWriterHoldsLongLinesWithinTheByteBound) {
  constexpr int kLines = 3000;
  constexpr std::size_t kBound = 64u << 20;
  ::mkdir(LogDir().c_str(), 0755);
  const std::string file = DayFile(Today().c_str());
  StoppedLockHolder holder(file);
  ASSERT_TRUE(holder.Stopped());
  CapturedStdout out(dir_.Path() + "/stdout.txt");
  const UnicodeString message(16000, u'x');
  TqzConsoleTools tools;
  tools.AsService = true;
  tools.Log(qzLog_Info, u"staller");
  while (!tools.WriterStalled()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  while (tools.DroppedCount.load() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (int i = 0; i < kLines; ++i) tools.Log(qzLog_Info, message);
  const std::size_t queued = tools.QueuedRecordCount();
  // Each entry holds its file line and its message, some 16 KB each.
  EXPECT_LE(queued * 2 * 16000, kBound);
  EXPECT_GT(queued, 0u);
  EXPECT_EQ(queued + tools.DroppedCount.load(), static_cast<uint64_t>(kLines + 1));
  holder.Kill();
  EXPECT_TRUE(tools.WaitForWriter(60000));
}


// The number of threads of this process (/proc/self/task); 0 when unknown.
int ThreadCount() {
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return 0;
  int n = 0;
  while (const dirent* e = ::readdir(dir))
    if (e->d_name[0] != '.') ++n;
  ::closedir(dir);
  return n;
}

// A host that loads a plug-in built on the library, lets the plug-in's log write more to the
// console than it takes (a pipe whose reader has stopped) and unloads the plug-in. The plug-in
// cannot reopen the console without blocking (the host has no /proc, or the pipe is another
// user's), so the blocked write is left on a thread of its own. When the reader comes back and
// drains the pipe, or goes away, that thread returns: into code that must still be mapped. The
// host waits until it is its only thread left and must then end normally.
TEST_F(LogEnvironment, UnloadedPlugInOutlivesItsBlockedConsoleWrite) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer does not support threads started after a fork of a process with threads";
#else
  enum class Setup { NoProc, AnotherUsersPipe };
  const struct Case {
    const char* name;
    Setup setup;
    bool readerDrains;  // false: the reader closes its end
  } cases[] = {{"no /proc, the reader drains the pipe", Setup::NoProc, true},
               {"no /proc, the reader goes away", Setup::NoProc, false},
               {"another user's pipe, the reader drains it", Setup::AnotherUsersPipe, true}};
  for (const char* folder : {"", "/inst", "/reg"}) ::chmod((dir_.Path() + folder).c_str(), 0777);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int console[2], report[2];
    ASSERT_EQ(::pipe2(console, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(console[0]);
      ::close(report[0]);
      int skip = ::dup2(console[1], STDOUT_FILENO) == STDOUT_FILENO ? 0 : errno;
      if (skip == 0 && c.setup == Setup::NoProc &&
          (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
           ::umount2("/proc", MNT_DETACH) != 0))
        skip = errno;
      if (skip == 0 && c.setup == Setup::AnotherUsersPipe &&
          (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0 ||
           ::prctl(PR_SET_DUMPABLE, 1) != 0))
        skip = errno;
      const int reopened = ::open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
      if (skip == 0 && reopened >= 0) skip = EEXIST;  // the set-up is only what the test needs then
      if (skip != 0) {
        (void)!::write(report[1], &skip, sizeof skip);
        ::_exit(0);
      }
      void* plugin = ::dlopen(QZ_LOG_PLUGIN, RTLD_NOW | RTLD_LOCAL);
      auto run = plugin == nullptr ? nullptr : reinterpret_cast<int (*)(int)>(::dlsym(plugin, "qzLogPluginRun"));
      if (run == nullptr || run(3000) != 0) ::_exit(3);
      ::dlclose(plugin);
      // Threads are counted in /proc: a host without it gets a new one (its console write is
      // already left on its thread).
      if (c.setup == Setup::NoProc && ::mount("proc", "/proc", "proc", 0, nullptr) != 0) ::_exit(4);
      (void)!::write(report[1], &skip, sizeof skip);
      // The console write returns once the reader has drained the pipe or gone; then its thread ends.
      while (ThreadCount() != 1) ::usleep(10000);
      ::_exit(0);
    }
    ::close(console[1]);
    ::close(report[1]);
    int skip = -1;
    const bool reported = ::read(report[0], &skip, sizeof skip) == static_cast<ssize_t>(sizeof skip);
    ::close(report[0]);
    std::size_t drained = 0;
    if (reported && skip == 0 && c.readerDrains) {
      char buffer[65536];
      for (ssize_t n; (n = ::read(console[0], buffer, sizeof buffer)) != 0;)
        if (n > 0) drained += static_cast<std::size_t>(n);
        else if (errno != EINTR) break;
    }
    ::close(console[0]);
    const int status = WaitForChild(pid, 300);
    ASSERT_NE(status, -1) << "the host hung";
    if (reported && skip > 0)
      GTEST_SKIP() << c.name << ": cannot be set up here: "
                   << (skip == EEXIST ? "the console can be reopened" : std::strerror(skip));
    EXPECT_TRUE(reported) << "the host did not get as far as unloading the plug-in (status " << status << ")";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "host status " << status << (WIFSIGNALED(status) ? " (killed by signal " + std::to_string(WTERMSIG(status)) + ")" : "");
    if (c.readerDrains) EXPECT_GT(drained, 0u);
  }
#endif
}

// Symbolic links planted by another user (65534) at a folder level of the log's path, in a folder
// that user may write: the writer never follows one (its lines are counted as dropped and the
// reason is reported), so nothing is made or written in the root-only folder it leads to. Nor is a
// real folder of that user at the same place used: whoever may write the folder holding it may
// have put it there in place of the service's folder.
TEST_F(LogEnvironment, LinkAtAFolderLevelIsNeverFollowed) {
  const struct Case {
    const char* name;
    const char* stem;  // below the shared folder
    bool link;         // "logs" is a link to the root-only folder (else a folder of 65534)
  } cases[] = {{"the log's folder is a link", "logs/svc", true},
               {"a level above the log's folder is a link", "logs/day/svc", true},
               {"the log's folder is a real folder of the other user", "logs/svc", false}};
  ::chmod(dir_.Path().c_str(), 0755);
  ::chmod((dir_.Path() + "/inst").c_str(), 0755);
  const std::string shared = dir_.Path() + "/inst/shared", secret = dir_.Path() + "/secret";
  ASSERT_EQ(::mkdir(shared.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
  ASSERT_EQ(::mkdir(secret.c_str(), 0700), 0);
  const std::vector<std::string> asOther = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qztest::RunProcess({"rm", "-rf", shared + "/logs"});
    std::vector<std::string> plant = asOther;
    if (c.link) plant.insert(plant.end(), {"ln", "-s", secret, shared + "/logs"});
    else plant.insert(plant.end(), {"mkdir", shared + "/logs"});
    const qztest::ProcessResult planted = qztest::RunProcess(plant);
    ASSERT_EQ(planted.ExitCode, 0) << planted.Err;
    struct stat st {};
    ASSERT_EQ(::lstat((shared + "/logs").c_str(), &st), 0);
    ASSERT_EQ(st.st_uid, 65534u);
    CapturedStdout out(dir_.Path() + "/stdout.txt");
    const std::optional<uint64_t> logged = LogAsService(shared + "/" + c.stem, 10);
    EXPECT_TRUE(logged.has_value());
    const uint64_t dropped = logged.value_or(0);
    const std::string text = out.Text();
    EXPECT_EQ(qztest::ProgramOutput({"ls", "-A", secret}), "") << "written through the link";
    EXPECT_EQ(dropped, 10u);
    EXPECT_NE(text.find("is no folder the log may use"), std::string::npos) << text;
    if (!c.link) {
      EXPECT_EQ(qztest::ProgramOutput({"ls", "-A", shared + "/logs"}), "") << "written into their folder";
    }
  }
}

// A log folder on a share whose files the file system reports as another user's: sshfs served by
// another account (65534), and a FAT image that fusefat reports as that user's (as a mount of that
// user would). The files the writer makes there are the service's all the same: every line is
// written. A later log object of the process did not make that day's file and cannot tell it from
// one another user put there: it refuses the file, and counts every line it was given.
TEST_F(LogEnvironment, ShareThatReportsAnotherOwnerTakesEveryLine) {
  constexpr int kLines = 1000;
  enum class Share { Sshfs, FuseFat };
  const struct Case {
    const char* name;
    Share share;
    bool folderThere;  // the log's folder exists on the share (else the writer makes it)
  } cases[] = {{"sshfs served by another account, the writer makes the folder", Share::Sshfs, false},
               {"sshfs served by another account, the folder is there", Share::Sshfs, true},
               {"fusefat reporting another user, the writer makes the folder", Share::FuseFat, false}};
  ::chmod(dir_.Path().c_str(), 0755);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "share" + std::to_string(++n);
    std::unique_ptr<qztest::SshfsShare> sshfs;
    struct Unmount {
      std::string mnt;
      ~Unmount() {
        if (!mnt.empty()) qztest::RunProcess({"fusermount3", "-u", "-z", mnt});
      }
    } fat;
    std::string mnt, remote;
    if (c.share == Share::Sshfs) {
      sshfs = std::make_unique<qztest::SshfsShare>(dir_.Path(), name, "", 65534);
      if (!sshfs->ok()) GTEST_SKIP() << "no sshfs share: " << sshfs->why();
      mnt = sshfs->mnt();
      remote = sshfs->remote();
    } else {
      const std::string image = dir_.Path() + "/" + name + ".img";
      mnt = remote = dir_.Path() + "/" + name;
      ::mkdir(mnt.c_str(), 0755);
      if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse on this machine";
      if (qztest::RunProcess({"mkfs.fat", "-C", image, "8192"}).ExitCode != 0)
        GTEST_SKIP() << "mkfs.fat cannot make an image (install dosfstools through scripts/install-deps)";
      const qztest::ProcessResult mounted = qztest::RunProcess({"fusefat", "-o", "rw+,uid=65534,gid=65534", image, mnt});
      if (mounted.ExitCode != 0) GTEST_SKIP() << "fusefat cannot mount here: " << mounted.Err;
      fat.mnt = mnt;
    }
    if (c.folderThere) {
      ASSERT_EQ(qztest::RunProcess({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "mkdir",
                                    remote + "/logs"}).ExitCode, 0);
    }
    const std::string file = mnt + "/logs/svc-" + Today() + ".txt";
    CapturedStdout out(dir_.Path() + "/stdout.txt");
    uint64_t dropped[2] = {0, 0};
    for (int object = 0; object < 2; ++object) {
      const std::optional<uint64_t> logged = LogAsService(mnt + "/logs/svc", kLines, object * kLines, 120000);
      EXPECT_TRUE(logged.has_value());
      dropped[object] = logged.value_or(0);
    }
    const std::string text = out.Text();
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0) << text;
    EXPECT_EQ(st.st_uid, 65534u) << "the share does not report another owner";
    EXPECT_EQ(dropped[0], 0u) << text;
    EXPECT_EQ(dropped[1], static_cast<uint64_t>(kLines)) << text;
    EXPECT_NE(text.find("is not the service's own file"), std::string::npos) << text;
    const std::vector<std::string> lines = FileLines(file);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kLines));
    for (int i = 0; i < kLines; ++i) EXPECT_EQ(lines[i].substr(lines[i].find(": ") + 2), "line " + std::to_string(i));
  }
}


// A log's day's file on a share that reports another account as the owner of every file stays the
// service's own for the whole day: each pass opens it again, also after many other logs of the
// process made their files there, and after the kernel forgot the file's inode meanwhile (its
// caches were dropped, as memory pressure does: sshfs then numbers the same file anew).
TEST_F(LogEnvironment, DayFileOnAShareThatReportsAnotherOwnerStaysTheServicesOwn) {
  constexpr int kLines = 100;
  enum class Meanwhile { OtherLogs, CachesDropped };
  const struct Case {
    const char* name;
    Meanwhile meanwhile;
  } cases[] = {{"64 other logs of the process made their files there", Meanwhile::OtherLogs},
               {"the kernel forgot the file's inode", Meanwhile::CachesDropped}};
  ::chmod(dir_.Path().c_str(), 0755);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qztest::SshfsShare share(dir_.Path(), "kept" + std::to_string(++n), "", 65534);
    if (!share.ok()) GTEST_SKIP() << "no sshfs share: " << share.why();
    CapturedStdout out(dir_.Path() + "/stdout.txt");
    TqzConsoleTools first;
    first.AsService = true;
    first.SetLogFile(Utf8ToWide(share.mnt() + "/logs/first"));
    first.Log(qzLog_Info, u"line 0");
    ASSERT_TRUE(first.WaitForWriter(120000));
    uint64_t othersDropped = 0;
    if (c.meanwhile == Meanwhile::OtherLogs) {
      for (int k = 0; k < 64; ++k) {
        TqzConsoleTools other;
        other.AsService = true;
        other.SetLogFile(Utf8ToWide(share.mnt() + "/logs/other" + std::to_string(k)));
        other.Log(qzLog_Info, u"other");
        ASSERT_TRUE(other.WaitForWriter(120000));
        othersDropped += other.DroppedCount.load();
      }
    } else {
      std::ofstream("/proc/sys/vm/drop_caches") << "2\n";  // dentries and inodes
    }
    for (int i = 1; i < kLines; ++i) first.Log(qzLog_Info, u"line " + platform::IntToStr(i));
    ASSERT_TRUE(first.WaitForWriter(120000));
    const std::string text = out.Text();
    const std::string file = share.mnt() + "/logs/first-" + Today() + ".txt";
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0) << text;
    EXPECT_EQ(st.st_uid, 65534u) << "the share does not report another owner";
    EXPECT_EQ(othersDropped, 0u) << text.substr(0, 2000);
    EXPECT_EQ(first.DroppedCount.load(), 0u) << text.substr(0, 2000);
    EXPECT_EQ(FileLines(file).size(), static_cast<std::size_t>(kLines));
  }
}

// The day's file a root service made, changed between two of its passes by someone else:
//   - on a local file system, another user (65534) who may write the log folder puts a copy of
//     it, byte for byte, in its place: the copy is theirs (owners are real there), and the later
//     lines never go into it (counted as dropped, the reason reported);
//   - on a share served by another account, the file server cuts the file back to nothing (as a
//     log rotation that copies and truncates does): it is still the file the writer made, and the
//     later lines go into it.
TEST_F(LogEnvironment, DayFileChangedBetweenPassesIsKnownByWhatItIs) {
  constexpr int kLines = 10;
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (a root service, another user's copy)";
  enum class Change { CopyOfAnotherUser, CutBackOnTheServer };
  const struct Case {
    const char* name;
    Change change;
  } cases[] = {{"local folder, another user's copy in its place", Change::CopyOfAnotherUser},
               {"share served by another account, cut back by the server", Change::CutBackOnTheServer}};
  ::chmod(dir_.Path().c_str(), 0755);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<qztest::SshfsShare> share;
    std::string folder, remote;  // the log folder as the service sees it and as it is stored
    if (c.change == Change::CutBackOnTheServer) {
      share = std::make_unique<qztest::SshfsShare>(dir_.Path(), "cut" + std::to_string(++n), "", 65534);
      if (!share->ok()) GTEST_SKIP() << "no sshfs share: " << share->why();
      folder = share->mnt() + "/logs";
      remote = share->remote() + "/logs";
    } else {
      folder = remote = dir_.Path() + "/open" + std::to_string(++n);
      ASSERT_EQ(::mkdir(folder.c_str(), 0777), 0);
      ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    }
    const std::string name = "/svc-" + Today() + ".txt";
    CapturedStdout out(dir_.Path() + "/stdout.txt");
    TqzConsoleTools tools;
    tools.AsService = true;
    tools.SetLogFile(Utf8ToWide(folder + "/svc"));
    tools.Log(qzLog_Info, u"line 0");
    ASSERT_TRUE(tools.WaitForWriter(120000));
    ASSERT_EQ(tools.DroppedCount.load(), 0u) << out.Text();
    std::string copy;
    if (c.change == Change::CopyOfAnotherUser) {
      copy = qztest::ReadFile(remote + name);
      qztest::WriteFile(remote + "/copy", copy);
      ASSERT_EQ(::chown((remote + "/copy").c_str(), 65534, 65534), 0);
      ASSERT_EQ(::rename((remote + "/copy").c_str(), (remote + name).c_str()), 0);
    } else {
      ASSERT_EQ(::truncate((remote + name).c_str(), 0), 0);
      // The share shows the cut once its cached attributes of the file have expired.
      struct stat seen {};
      const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (::stat((folder + name).c_str(), &seen) == 0 && seen.st_size != 0 && std::chrono::steady_clock::now() < guard)
        ::usleep(50000);
      ASSERT_EQ(seen.st_size, 0) << "the share never showed the cut";
    }
    for (int i = 1; i < kLines; ++i) tools.Log(qzLog_Info, u"line " + platform::IntToStr(i));
    ASSERT_TRUE(tools.WaitForWriter(120000));
    const std::string text = out.Text();
    if (c.change == Change::CopyOfAnotherUser) {
      EXPECT_EQ(qztest::ReadFile(remote + name), copy) << "written into another user's file";
      EXPECT_EQ(tools.DroppedCount.load(), static_cast<uint64_t>(kLines - 1)) << text;
      EXPECT_NE(text.find("is not the service's own file"), std::string::npos) << text;
    } else {
      EXPECT_EQ(tools.DroppedCount.load(), 0u) << text;
      const std::vector<std::string> lines = FileLines(remote + name);
      ASSERT_EQ(lines.size(), static_cast<std::size_t>(kLines - 1)) << text;
      for (int i = 1; i < kLines; ++i)
        EXPECT_EQ(lines[i - 1].substr(lines[i - 1].find(": ") + 2), "line " + std::to_string(i));
    }
  }
}

// What a child reports at its exit(), after every exit handler (the log's, which stops the writer,
// among them: the program's destructors run after them): the log's DroppedCount.
TqzConsoleTools* exitTools = nullptr;
int exitReport = -1;
__attribute__((destructor)) void ReportAtExit() {
  if (exitReport < 0) return;  // not a child that reports
  ChildReport r;
  r.dropped = exitTools != nullptr ? exitTools->DroppedCount.load() : 0;
  WriteReport(exitReport, r);
}

// A full queue drops entries, and the writer notes that in the file. When the pass with that note
// is lost too (another process keeps the file's lock to the end), DroppedCount counts exactly the
// callers' lines that were lost, never the writer's own note.
TEST_F(LogEnvironment, DroppedCountCountsOnlyCallersLines) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer does not support threads started after a fork of a process with threads";
#else
  ::mkdir(LogDir().c_str(), 0755);
  StoppedLockHolder holder(DayFile(Today().c_str()));
  ASSERT_TRUE(holder.Stopped());
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(report[0]);
    exitReport = report[1];
    exitTools = new TqzConsoleTools;  // alive at exit(): the exit handler writes (or counts) the rest
    exitTools->AsService = true;
    exitTools->MaxQueueSize = 5;
    exitTools->Log(qzLog_Info, u"staller");
    while (!exitTools->WriterStalled() || exitTools->DroppedCount.load() < 1) ::usleep(20000);
    for (int i = 0; i < 8; ++i) exitTools->Log(qzLog_Info, u"line " + platform::IntToStr(i));  // 3 dropped
    std::exit(0);
  }
  ::close(report[1]);
  const int status = WaitForChild(pid, 300);
  const ChildReport r = ReadReport(report[0]);
  ::close(report[0]);
  ASSERT_NE(status, -1) << "the child hung";
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  ASSERT_EQ(r.skip, 0) << "no report from the child";
  EXPECT_EQ(r.dropped, 9u);  // every line logged, and nothing else
  EXPECT_EQ(qztest::ReadFile(DayFile(Today().c_str())), "");
#endif
}

// A log folder on a share whose server stops answering (its SFTP server stopped, as a file server
// that hangs): giving the log that folder returns, Log never waits, and destruction and exit()
// return (the writer, blocked in the share, is left on its own after its bound), every line that
// did not reach the file counted. The child's exit handler reports once they have returned (the
// test's wait for it only guards against a hang); the process itself can end only once the share
// answers again (the kernel holds a thread inside a request the share has taken until it answers).
TEST_F(LogEnvironment, ShareThatStopsAnsweringHoldsNeitherTheCallerNorTheEnd) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer does not support threads started after a fork of a process with threads";
#else
  constexpr int kLines = 2000;
  const struct Case {
    const char* name;
    bool folderBeforeStop;  // the log is given the share's folder before the server stops
    bool destroy;           // destroyed (else still alive at exit())
  } cases[] = {{"the folder given before the stop, the object destroyed", true, true},
               {"the folder given before the stop, exit() with the object alive", true, false},
               {"the folder given after the stop, exit() with the object alive", false, false}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qztest::SshfsShare share(dir_.Path(), "hung" + std::to_string(++n), "");
    if (!share.ok()) GTEST_SKIP() << "no sshfs share: " << share.why();
    const pid_t server = share.ServerPid();
    ASSERT_GT(server, 0);
    const std::string stem = share.mnt() + "/logs/svc";
    int ready[2], go[2], report[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(ready[0]);
      ::close(go[1]);
      ::close(report[0]);
      exitReport = report[1];
      exitTools = new TqzConsoleTools;
      exitTools->AsService = true;
      uint64_t before = 0;
      if (c.folderBeforeStop) {
        exitTools->SetLogFile(Utf8ToWide(stem));
        exitTools->Log(qzLog_Info, u"before the stop");
        if (!exitTools->WaitForWriter(120000)) ::_exit(3);
        before = exitTools->DroppedCount.load();
      }
      char byte = 0;
      (void)!::write(ready[1], &byte, 1);
      if (::read(go[0], &byte, 1) != 1) ::_exit(4);  // the server has stopped
      if (!c.folderBeforeStop) exitTools->SetLogFile(Utf8ToWide(stem));
      for (int i = 0; i < kLines; ++i) exitTools->Log(qzLog_Info, u"line " + platform::IntToStr(i));
      if (before != 0) ::_exit(5);
      if (c.destroy) {
        delete exitTools;
        exitTools = nullptr;
      }
      std::exit(0);
    }
    ::close(ready[1]);
    ::close(go[0]);
    ::close(report[1]);
    const StoppedShareRun run = RunWithTheServerStopped(pid, server, ready[0], go[1], report[0], 300);
    const bool childReady = run.childReady, stopped = run.stopped, reported = run.reported;
    const ChildReport r = run.report;
    const int status = run.status;
    ASSERT_TRUE(stopped);
    ASSERT_TRUE(childReady) << "child status " << status;
    ASSERT_TRUE(reported) << "destruction or exit() did not return";
    ASSERT_NE(status, -1) << "the child hung";
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    ASSERT_EQ(r.skip, 0) << "no report from the child";
    if (!c.destroy) EXPECT_EQ(r.dropped, static_cast<uint64_t>(kLines));  // none of them reached the file
  }
#endif
}

// What a child reports at its exit(), after every exit handler: the syslog count of the log
// (dropped) and its DroppedCount (seconds).
TqzConsoleTools* exitSysLogTools = nullptr;
int exitSysLogReport = -1;
__attribute__((destructor)) void ReportSysLogAtExit() {
  if (exitSysLogReport < 0 || exitSysLogTools == nullptr) return;
  WriteReport(exitSysLogReport, {0, exitSysLogTools->SysLogDroppedCount.load(),
                                 static_cast<double>(exitSysLogTools->DroppedCount.load())});
}

// A service that logs to syslog and into a file on a share whose server stops answering: exit()
// gives the writer up within its bound, and every syslog message is either received or counted in
// SysLogDroppedCount (those the writer held or that were still queued when it was given up too).
TEST_F(LogEnvironment, ShareThatStopsAnsweringLeavesNoSyslogMessageUncounted) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer does not support threads started after a fork of a process with threads";
#else
  constexpr int kLines = 2000;
  qztest::SshfsShare share(dir_.Path(), "hungsys", "");
  if (!share.ok()) GTEST_SKIP() << "no sshfs share: " << share.why();
  const pid_t server = share.ServerPid();
  ASSERT_GT(server, 0);
  const int receiver = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(receiver, 0);
  const int big = 8 << 20;
  (void)::setsockopt(receiver, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(receiver, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(receiver, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int port = ntohs(address.sin_port);
  int ready[2], go[2], report[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(ready[0]);
    ::close(go[1]);
    ::close(report[0]);
    exitSysLogReport = report[1];
    exitSysLogTools = new TqzConsoleTools;  // alive at exit()
    exitSysLogTools->AsService = true;
    exitSysLogTools->SysLogActive = true;
    exitSysLogTools->SysLogServer = u"127.0.0.1";
    exitSysLogTools->SysLogPort = port;
    exitSysLogTools->SysLogLevel = 3;
    exitSysLogTools->SetLogFile(Utf8ToWide(share.mnt() + "/logs/svc"));
    exitSysLogTools->Log(qzLog_Info, u"before the stop");
    if (!exitSysLogTools->WaitForWriter(120000)) ::_exit(3);
    char byte = 0;
    (void)!::write(ready[1], &byte, 1);
    if (::read(go[0], &byte, 1) != 1) ::_exit(4);  // the server has stopped
    for (int i = 0; i < kLines; ++i) exitSysLogTools->Log(qzLog_Info, u"line " + platform::IntToStr(i));
    std::exit(0);
  }
  ::close(ready[1]);
  ::close(go[0]);
  ::close(report[1]);
  const StoppedShareRun run = RunWithTheServerStopped(pid, server, ready[0], go[1], report[0], 300);
  const bool childReady = run.childReady, stopped = run.stopped, reported = run.reported;
  const ChildReport r = run.report;
  const int status = run.status;
  std::size_t received = 0;
  char buffer[2048];
  while (::recv(receiver, buffer, sizeof buffer, MSG_DONTWAIT) > 0) ++received;
  ::close(receiver);
  ASSERT_TRUE(stopped);
  ASSERT_TRUE(childReady) << "child status " << status;
  ASSERT_TRUE(reported) << "exit() did not return";
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  EXPECT_EQ(static_cast<uint64_t>(r.seconds), static_cast<uint64_t>(kLines)) << "DroppedCount";
  EXPECT_EQ(received + r.dropped, static_cast<std::size_t>(kLines) + 1)
      << received << " received, " << r.dropped << " counted in SysLogDroppedCount";
#endif
}

// The owner a share reported for what the writer made there holds for that share only. Once it is
// unmounted, a share mounted later may get its device number again (the kernel hands out the
// lowest free one): here a share served by root, which reports its files' real owners, where
// another user (65534) planted the day's file in a folder of its own. That file is not the
// service's: the writer refuses it (every line counted as dropped) and writes nothing into it,
// as it does when no share came before.
TEST_F(LogEnvironment, AnotherUsersFileOnAShareThatReusesAnEarlierSharesDeviceIsRefused) {
  constexpr int kLines = 10;
  ::chmod(dir_.Path().c_str(), 0755);
  dev_t learnt = 0;
  {
    qztest::SshfsShare first(dir_.Path(), "first", "", 65534);
    if (!first.ok()) GTEST_SKIP() << "no sshfs share: " << first.why();
    const std::optional<uint64_t> logged = LogAsService(first.mnt() + "/logs/svc", kLines, 0, 120000);
    ASSERT_TRUE(logged.has_value());
    ASSERT_EQ(*logged, 0u);
    struct stat st {};
    ASSERT_EQ(::stat((first.mnt() + "/logs/svc-" + Today() + ".txt").c_str(), &st), 0);
    ASSERT_EQ(st.st_uid, 65534u) << "the share does not report another owner";
    ASSERT_EQ(::stat(first.mnt().c_str(), &st), 0);
    learnt = st.st_dev;
  }
  // Shares are mounted until one has the first one's device number (another mount of the machine
  // may have taken it meanwhile).
  std::unique_ptr<qztest::SshfsShare> second;
  for (int attempt = 0; attempt < 5 && !second; ++attempt) {
    auto share = std::make_unique<qztest::SshfsShare>(dir_.Path(), "second" + std::to_string(attempt), "");
    ASSERT_TRUE(share->ok()) << share->why();
    struct stat st {};
    ASSERT_EQ(::stat(share->mnt().c_str(), &st), 0);
    if (st.st_dev == learnt) second = std::move(share);
  }
  if (!second) GTEST_SKIP() << "no later share got the first share's device number here";
  const std::string planted = second->remote() + "/logs/svc-" + Today() + ".txt";
  ASSERT_EQ(::chmod(second->remote().c_str(), 01777), 0);
  const qztest::ProcessResult plant =
      qztest::RunProcess({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sh", "-c",
                          "mkdir \"$0\" && printf 'planted\\n' > \"$1\"", second->remote() + "/logs", planted});
  ASSERT_EQ(plant.ExitCode, 0) << plant.Err;
  CapturedStdout out(dir_.Path() + "/stdout.txt");
  const std::optional<uint64_t> logged = LogAsService(second->mnt() + "/logs/svc", kLines, 0, 120000);
  EXPECT_TRUE(logged.has_value());
  const uint64_t dropped = logged.value_or(0);
  const std::string text = out.Text();
  EXPECT_EQ(qztest::ReadFile(planted), "planted\n") << "written into another user's file";
  EXPECT_EQ(dropped, static_cast<uint64_t>(kLines)) << text;
}

// The process id of the FUSE daemon (sshfs) that serves the mount point; 0 when not found.
[[maybe_unused]] pid_t SshfsDaemonOf(const std::string& mnt) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return 0;
  pid_t found = 0;
  while (const dirent* e = ::readdir(proc)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    const std::string cmdline = qztest::ReadFile(std::string("/proc/") + e->d_name + "/cmdline");
    std::vector<std::string> args;
    for (std::size_t start = 0, p; start < cmdline.size(); start = p + 1) {
      p = cmdline.find('\0', start);
      if (p == std::string::npos) p = cmdline.size();
      args.push_back(cmdline.substr(start, p - start));
    }
    if (args.empty() || args[0].substr(args[0].rfind('/') + 1) != "sshfs") continue;
    for (const std::string& a : args)
      if (a == mnt) found = static_cast<pid_t>(std::stol(e->d_name));
  }
  ::closedir(proc);
  return found;
}

// A service whose standard output is a file on a share whose file system stops answering (the
// FUSE daemon stopped: every call on the share waits), its log file on the local disk: Log never
// waits (also with a full queue), and destruction and exit() return within the writer's bound,
// whatever console call the writer is in when the share stops. The child reports at its exit (the test's wait for it only
// guards against a hang); it ends once the share answers again.
TEST_F(LogEnvironment, ConsoleOnAShareThatStopsAnsweringHoldsNeitherDestructionNorExit) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer does not support threads started after a fork of a process with threads";
#else
  constexpr int kLines = 10;
  const struct Case {
    const char* name;
    bool destroy;  // destroyed (else still alive at exit())
  } cases[] = {{"the object destroyed", true}, {"exit() with the object alive", false}};
  ::chmod(dir_.Path().c_str(), 0755);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qztest::SshfsShare share(dir_.Path(), "console" + std::to_string(++n), "");
    if (!share.ok()) GTEST_SKIP() << "no sshfs share: " << share.why();
    const pid_t daemon = SshfsDaemonOf(share.mnt());
    ASSERT_GT(daemon, 0) << "no sshfs process serves " << share.mnt();
    const std::string console = share.mnt() + "/console.txt";
    int ready[2], go[2], report[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(ready[0]);
      ::close(go[1]);
      ::close(report[0]);
      const int fd = ::open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0 || ::dup2(fd, STDOUT_FILENO) != STDOUT_FILENO) ::_exit(3);
      ::close(fd);
      exitReport = report[1];
      exitTools = new TqzConsoleTools;
      exitTools->AsService = false;  // its lines go to the console too
      exitTools->MaxQueueSize = 5;    // Log finds the queue full while the writer is held
      exitTools->Log(qzLog_Info, u"before the stop");
      if (!exitTools->WaitForWriter(120000)) ::_exit(4);
      char byte = 0;
      (void)!::write(ready[1], &byte, 1);
      if (::read(go[0], &byte, 1) != 1) ::_exit(5);  // the share has stopped
      for (int i = 0; i < kLines; ++i) exitTools->Log(qzLog_Info, u"line " + platform::IntToStr(i));
      if (c.destroy) {
        delete exitTools;
        exitTools = nullptr;
      }
      std::exit(0);
    }
    ::close(ready[1]);
    ::close(go[0]);
    ::close(report[1]);
    const StoppedShareRun run = RunWithTheServerStopped(pid, daemon, ready[0], go[1], report[0], 120);
    const bool childReady = run.childReady, stopped = run.stopped, reported = run.reported;
    const ChildReport r = run.report;
    const int status = run.status;
    ASSERT_TRUE(stopped);
    ASSERT_TRUE(childReady) << "child status " << status;
    ASSERT_TRUE(reported) << "destruction or exit() did not return";
    ASSERT_NE(status, -1) << "the child hung";
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    ASSERT_EQ(r.skip, 0) << "no report from the child";
  }
#endif
}

// A service that runs as an ordinary user (65534), its log's path going through a folder of root
// that every user may write (not sticky). Another user (1234) plants a symbolic link at that level,
// leading to a private folder of the service that holds a folder of the next level's name. The
// link is at a folder level of the log's path: the writer never follows it (its lines are counted
// as dropped), so nothing is made or written in the service's private folder.
TEST_F(LogEnvironment, LinkPlantedAboveTheServicesOwnFolderIsNeverFollowed) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer does not support threads started after a fork of a process with threads";
#else
  constexpr int kLines = 10;
  for (const char* folder : {"", "/inst", "/reg"}) ::chmod((dir_.Path() + folder).c_str(), 0755);
  const std::string shared = dir_.Path() + "/shared", secret = dir_.Path() + "/secret";
  ASSERT_EQ(::mkdir(shared.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
  ASSERT_EQ(::mkdir(secret.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((secret + "/app").c_str(), 0700), 0);
  ASSERT_EQ(::chown(secret.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown((secret + "/app").c_str(), 65534, 65534), 0);
  const qztest::ProcessResult planted = qztest::RunProcess(
      {"setpriv", "--reuid=1234", "--regid=1234", "--clear-groups", "ln", "-s", secret, shared + "/logs"});
  ASSERT_EQ(planted.ExitCode, 0) << planted.Err;
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(report[0]);
    ChildReport r;
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) {
      r.skip = errno;
      WriteReport(report[1], r);
      ::_exit(0);
    }
    const std::optional<uint64_t> logged = LogAsService(shared + "/logs/app/svc", kLines);
    if (!logged) ::_exit(3);
    r.dropped = *logged;
    WriteReport(report[1], r);
    ::_exit(0);
  }
  ::close(report[1]);
  const ChildReport r = ReadReport(report[0]);
  ::close(report[0]);
  const int status = WaitForChild(pid, 300);
  ASSERT_NE(status, -1) << "the child hung";
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  if (r.skip > 0) GTEST_SKIP() << "cannot run as user 65534: " << std::strerror(r.skip);
  ASSERT_EQ(r.skip, 0) << "no report from the child";
  EXPECT_EQ(qztest::ProgramOutput({"ls", "-A", secret + "/app"}), "") << "written through the link";
  EXPECT_EQ(r.dropped, static_cast<uint64_t>(kLines));
#endif
}

// A link that only root could have made (in a folder that only root may write), such as an
// installation root that names the installed version (/opt/kesta -> kesta-1.2) or /var/run ->
// /run, is the administrator's: the log follows it, for a root service and for one of another
// account alike, and every line reaches the file.
TEST_F(LogEnvironment, LinkThatOnlyRootCouldHaveMadeIsFollowed) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer does not support threads started after a fork of a process with threads";
#else
  constexpr int kLines = 10;
  ::chmod(dir_.Path().c_str(), 0755);
  for (const uid_t service : {0u, 65534u}) {
    SCOPED_TRACE(service == 0 ? "a root service" : "a service of user 65534");
    const std::string opt = dir_.Path() + "/opt" + std::to_string(service);
    ASSERT_EQ(::mkdir(opt.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((opt + "/kesta-1.2").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((opt + "/kesta-1.2/log").c_str(), 0755), 0);
    ASSERT_EQ(::chown((opt + "/kesta-1.2/log").c_str(), service, service), 0);
    ASSERT_EQ(::symlink("kesta-1.2", (opt + "/kesta").c_str()), 0);
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(report[0]);
      ChildReport r;
      if (service != 0 && (::setresgid(service, service, service) != 0 || ::setresuid(service, service, service) != 0)) {
        r.skip = errno;
        WriteReport(report[1], r);
        ::_exit(0);
      }
      {
        CapturedStdout out(opt + "/kesta-1.2/log/stdout.txt");
        const std::optional<uint64_t> logged = LogAsService(opt + "/kesta/log/svc", kLines);
        if (!logged) ::_exit(3);
        r.dropped = *logged;
      }
      WriteReport(report[1], r);
      ::_exit(0);
    }
    ::close(report[1]);
    const ChildReport r = ReadReport(report[0]);
    ::close(report[0]);
    const int status = WaitForChild(pid, 300);
    ASSERT_NE(status, -1) << "the child hung";
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    if (r.skip > 0) GTEST_SKIP() << "cannot run as user " << service << ": " << std::strerror(r.skip);
    ASSERT_EQ(r.skip, 0) << "no report from the child";
    const std::string said = qztest::ReadFile(opt + "/kesta-1.2/log/stdout.txt");
    EXPECT_EQ(r.dropped, 0u) << said;
    EXPECT_EQ(FileLines(opt + "/kesta-1.2/log/svc-" + Today() + ".txt").size(), static_cast<std::size_t>(kLines)) << said;
  }
#endif
}

// Makes the calls of this process (its threads to come included) that the filter hands over
// (SECCOMP_RET_USER_NOTIF) wait for the test process, which answers them; the listener's
// descriptor goes to the test through channel. False when the system allows no such filter.
[[maybe_unused]] bool HandCallsToTheTest(int channel, std::vector<sock_filter> filter) {
  sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  const int listener = static_cast<int>(::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER,
                                                  SECCOMP_FILTER_FLAG_NEW_LISTENER, &program));
  if (listener < 0) return false;
  char data = 0;
  iovec iov{&data, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &listener, sizeof(int));
  const bool sent = ::sendmsg(channel, &msg, 0) == 1;
  ::close(listener);
  return sent;
}

// Every mkdirat (see AnswerMkdirs).
[[maybe_unused]] bool HandMkdirsToTheTest(int channel) {
  return HandCallsToTheTest(channel, {
                                         BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
                                         BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_mkdirat, 0, 1),
                                         BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
                                         BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
                                     });
}

// Receives the listener a child sent (HandMkdirsToTheTest); -1 when none came.
[[maybe_unused]] int ReceiveListener(int channel) {
  char data = 0;
  iovec iov{&data, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  if (::recvmsg(channel, &msg, MSG_CMSG_CLOEXEC) != 1) return -1;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  if (c == nullptr || c->cmsg_type != SCM_RIGHTS) return -1;
  int fd = -1;
  std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
  return fd;
}

// Answers the calls a child handed over (HandCallsToTheTest) until it ends: answer gets each one
// and says whether it was done in the child's place (it then succeeds) or is to run as asked.
[[maybe_unused]] void AnswerCalls(int listener, const std::function<bool(const seccomp_notif&)>& answer) {
  for (;;) {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if ((p.revents & POLLIN) == 0) return;  // the child has ended
    seccomp_notif request{};
    if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &request) != 0) {
      if (errno == EINTR || errno == ENOENT) continue;
      return;
    }
    seccomp_notif_resp response{};
    response.id = request.id;
    if (answer(request))
      response.val = 0;
    else
      response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    (void)::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &response);
  }
}

// Answers the child's mkdirat calls until it ends: one whose name is `name` gets what `instead`
// does in its place and then success, as if the child had made the folder and another user had
// swapped in one of its own right after; every other one runs as asked.
[[maybe_unused]] void AnswerMkdirs(int listener, const std::string& name, const std::function<void()>& instead) {
  AnswerCalls(listener, [&](const seccomp_notif& request) {
    char path[PATH_MAX] = {};
    const int mem = ::open(("/proc/" + std::to_string(request.pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    if (mem >= 0) {
      (void)!::pread(mem, path, sizeof path - 1, static_cast<off_t>(request.data.args[1]));
      ::close(mem);
    }
    if (std::string(path) != name) return false;
    instead();
    return true;
  });
}

// A root service's log folder is missing in a folder that another user (65534) owns. The writer
// makes it and opens it by name; the other user renames the folder the writer made and puts a
// folder of its own in its place in between (the mkdirat is held for the test, so that the swap
// comes at that moment). What the writer opens then is not what it made: it learns nothing from
// it. Another user's day's file is never the service's: neither the one planted in the swapped
// folder nor one planted in another folder on the same disk, by a later log object.
TEST_F(LogEnvironment, FolderSwappedAfterTheWriterMadeItTeachesNoOwner) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer does not support threads started after a fork of a process with threads";
#else
  constexpr int kLines = 5;
  for (const char* folder : {"", "/inst", "/reg"}) ::chmod((dir_.Path() + folder).c_str(), 0755);
  const std::string owned = dir_.Path() + "/owned", other = dir_.Path() + "/other";
  ASSERT_EQ(::mkdir(owned.c_str(), 0755), 0);
  ASSERT_EQ(::chown(owned.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::mkdir(other.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(other.c_str(), 01777), 0);
  const std::string day = "/svc-" + Today() + ".txt";
  const std::vector<std::string> asOther = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sh", "-c"};
  auto plant = [&](const std::string& script) {
    std::vector<std::string> command = asOther;
    command.push_back(script);
    return qztest::RunProcess(command).ExitCode == 0;
  };
  ASSERT_TRUE(plant("printf 'planted\\n' > " + other + day));
  int channel[2], report[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel), 0);
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(channel[0]);
    ::close(report[0]);
    ChildReport r;
    if (!HandMkdirsToTheTest(channel[1])) {
      r.skip = errno != 0 ? errno : ENOSYS;
      WriteReport(report[1], r);
      ::_exit(0);
    }
    ::close(channel[1]);
    for (const std::string& folder : {owned + "/logs", other}) {
      const std::optional<uint64_t> logged = LogAsService(folder + "/svc", kLines);
      if (!logged) ::_exit(3);
      r.dropped += *logged;
    }
    WriteReport(report[1], r);
    ::_exit(0);
  }
  ::close(channel[1]);
  ::close(report[1]);
  const int listener = ReceiveListener(channel[0]);
  ::close(channel[0]);
  bool swapped = false;
  if (listener >= 0) {
    AnswerMkdirs(listener, "logs", [&] {
      ::mkdir((owned + "/logs").c_str(), 0755);  // what the writer made, renamed away by the other user
      swapped = plant("mv " + owned + "/logs " + owned + "/made && mkdir " + owned + "/logs && printf 'planted\\n' > " +
                      owned + "/logs" + day);
    });
    ::close(listener);
  }
  const ChildReport r = ReadReport(report[0]);
  ::close(report[0]);
  const int status = WaitForChild(pid, 300);
  ASSERT_NE(status, -1) << "the child hung";
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  if (r.skip > 0) GTEST_SKIP() << "no seccomp listener here: " << std::strerror(r.skip);
  ASSERT_EQ(r.skip, 0) << "no report from the child";
  ASSERT_TRUE(swapped);
  EXPECT_EQ(qztest::ReadFile(owned + "/logs" + day), "planted\n") << "written into another user's file";
  EXPECT_EQ(qztest::ReadFile(other + day), "planted\n") << "written into another user's file";
  EXPECT_EQ(r.dropped, static_cast<uint64_t>(2 * kLines));
#endif
}


// A tmpfs log folder that an administrator unmounts (plainly or lazily) or mounts another file
// system over while the service runs: the plain unmount is not refused as busy (nothing of the
// folder is held between passes), and the lines after the change go to the folder the path leads
// to then, none lost and none counted as dropped.
TEST_F(LogEnvironment, LogFolderUnmountedOrMountedOverTakesTheLinesWhereItsPathLeads) {
  enum class Change { Unmount, LazyUnmount, MountOver };
  const struct Case {
    const char* name;
    Change change;
  } cases[] = {{"plain umount", Change::Unmount},
               {"umount -l", Change::LazyUnmount},
               {"another tmpfs mounted over the folder", Change::MountOver}};
  constexpr int kLines = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::mkdir(LogDir().c_str(), 0755);
    const std::string day = DayFile(Today().c_str());
    {
      ScopedTmpfs tmpfs(LogDir(), "size=1m");
      if (!tmpfs.Mounted()) GTEST_SKIP() << "no tmpfs can be mounted here";
      TqzConsoleTools tools;
      tools.AsService = true;
      for (int i = 0; i < kLines; ++i) tools.Log(qzLog_Info, u"line " + platform::IntToStr(i));
      ASSERT_TRUE(tools.WaitForWriter(60000));
      ASSERT_EQ(FileLines(day).size(), static_cast<std::size_t>(kLines));
      std::unique_ptr<ScopedTmpfs> over;
      if (c.change == Change::MountOver) {
        over = std::make_unique<ScopedTmpfs>(LogDir(), "size=1m");
        ASSERT_TRUE(over->Mounted());
      } else {
        ASSERT_EQ(::umount2(LogDir().c_str(), c.change == Change::LazyUnmount ? MNT_DETACH : 0), 0)
            << std::strerror(errno);
      }
      for (int i = kLines; i < 2 * kLines; ++i) tools.Log(qzLog_Info, u"line " + platform::IntToStr(i));
      ASSERT_TRUE(tools.WaitForWriter(60000));
      EXPECT_EQ(tools.DroppedCount.load(), 0u);
      const std::vector<std::string> lines = FileLines(day);
      ASSERT_EQ(lines.size(), static_cast<std::size_t>(kLines)) << "the lines are not where the path leads";
      for (int i = 0; i < kLines; ++i)
        EXPECT_EQ(lines[i].substr(lines[i].find(": ") + 2), "line " + std::to_string(kLines + i));
    }
    ::unlink(day.c_str());  // the file the lines went to after the change
  }
}

// A root service whose log path leads through a FUSE view (bindfs) that shows another user's
// folder as root's and writable by nobody else: the link that user made in it is not followed
// (the owners a FUSE file system shows prove nothing), so nothing is made where it leads.
TEST_F(LogEnvironment, LinkInAFuseViewThatShowsAnotherUsersFolderAsRootsIsNeverFollowed) {
  constexpr int kLines = 10;
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (a root service, another user's folder)";
  if (::access("/usr/bin/bindfs", X_OK) != 0) GTEST_SKIP() << "no bindfs (install it through scripts/install-deps)";
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse on this machine";
  ::chmod(dir_.Path().c_str(), 0755);
  const std::string theirs = dir_.Path() + "/theirs", secret = dir_.Path() + "/secret", view = dir_.Path() + "/view";
  ASSERT_EQ(::mkdir(theirs.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(theirs.c_str(), 0777), 0);
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::mkdir(secret.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(view.c_str(), 0755), 0);
  ASSERT_EQ(::symlink(secret.c_str(), (theirs + "/logs").c_str()), 0);
  ASSERT_EQ(::lchown((theirs + "/logs").c_str(), 65534, 65534), 0);
  const qztest::ProcessResult mounted = qztest::RunProcess({"bindfs", "-u", "0", "-g", "0", "-p", "go-w", theirs, view});
  if (mounted.ExitCode != 0) GTEST_SKIP() << "bindfs cannot mount here: " << mounted.Err;
  struct Unmount {
    std::string mnt;
    ~Unmount() { qztest::RunProcess({"fusermount3", "-u", "-z", mnt}); }
  } unmount{view};
  struct stat shown {};
  ASSERT_EQ(::stat(view.c_str(), &shown), 0);
  ASSERT_EQ(shown.st_uid, 0u) << "the view does not show the folder as root's";
  ASSERT_EQ(shown.st_mode & (S_IWGRP | S_IWOTH), 0u) << "the view shows the folder writable by others";
  CapturedStdout out(dir_.Path() + "/stdout.txt");
  const std::optional<uint64_t> dropped = LogAsService(view + "/logs/svc", kLines);
  const std::string text = out.Text();
  ASSERT_TRUE(dropped.has_value());
  EXPECT_EQ(*dropped, static_cast<uint64_t>(kLines)) << text;
  EXPECT_NE(text.find("/logs is no folder the log may use"), std::string::npos) << text;
  std::size_t made = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(secret)) ++made;
  EXPECT_EQ(made, 0u) << "the writer made its file where another user's link leads";
}

// What a child reports at its exit(), after the log's exit handler gave its writer up inside a
// write: DroppedCount (dropped) and UncertainCount (seconds). It then waits until the test has let
// the share's server go on and the writer's blocked call has returned (the write lands).
TqzConsoleTools* exitWriteTools = nullptr;
int exitWriteReport = -1, exitWriteResume = -1;
__attribute__((destructor)) void ReportGiveUpInAWriteAtExit() {
  if (exitWriteReport < 0 || exitWriteTools == nullptr) return;
  WriteReport(exitWriteReport, {0, exitWriteTools->DroppedCount.load(),
                                static_cast<double>(exitWriteTools->UncertainCount.load())});
  char byte = 0;
  if (::read(exitWriteResume, &byte, 1) != 1) return;
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (ThreadCount() > 1 && std::chrono::steady_clock::now() < guard) ::usleep(20000);
}

// A root service's log folder that another user (65534) owns: used where it stands in a folder of
// that same user (the user's own area, where the configuration put the log), refused where it
// stands in a folder that others may write (0777), where whoever may rename the service's folder
// away may have put it in its place: nothing is written into it and every line is counted.
TEST_F(LogEnvironment, AnotherUsersFolderAtALevelIsUsedOnlyInTheirOwnFolder) {
  constexpr int kLines = 10;
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (a root service, another user's folder)";
  ::chmod(dir_.Path().c_str(), 0755);
  const struct Case {
    const char* name;
    mode_t holderMode;
    uid_t holderOwner;
    bool used;
  } cases[] = {{"in a folder anyone may write", 0777, 0, false}, {"in a folder of that user", 0755, 65534, true}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string holder = dir_.Path() + "/holder" + std::to_string(++n), logs = holder + "/logs";
    ASSERT_EQ(::mkdir(holder.c_str(), c.holderMode), 0);
    ASSERT_EQ(::chmod(holder.c_str(), c.holderMode), 0);
    ASSERT_EQ(::chown(holder.c_str(), c.holderOwner, c.holderOwner), 0);
    ASSERT_EQ(::mkdir(logs.c_str(), 0755), 0);
    ASSERT_EQ(::chown(logs.c_str(), 65534, 65534), 0);
    CapturedStdout out(dir_.Path() + "/stdout.txt");
    const std::optional<uint64_t> dropped = LogAsService(logs + "/svc", kLines);
    const std::string text = out.Text();
    ASSERT_TRUE(dropped.has_value());
    EXPECT_EQ(*dropped, c.used ? 0u : static_cast<uint64_t>(kLines)) << text;
    EXPECT_EQ(FileLines(logs + "/svc-" + Today() + ".txt").size(), c.used ? static_cast<std::size_t>(kLines) : 0u);
    if (!c.used) {
      EXPECT_NE(text.find(logs + " is no folder the log may use: it belongs to another user"), std::string::npos) << text;
    }
  }
}

// The descriptors the process has open now.
int DescriptorCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n - 1;  // the listing's own
}

// The heap in use (ASan's count: without what waits in its quarantine); -1 where not known.
int64_t HeapInUse() {
#if defined(__SANITIZE_ADDRESS__)
  return static_cast<int64_t>(__sanitizer_get_current_allocated_bytes());
#else
  return -1;
#endif
}

// What the child of the give-up test saw: the descriptors, threads and heap before its rounds
// and after each one, once every blocked call had returned.
struct GiveUpRounds {
  int skip = 0;
  int rounds = 0;
  int fds[2] = {0, 0};         // before, after the last round
  int threads[2] = {0, 0};
  int64_t heap[2] = {0, 0};    // after the first round, after the last
  uint64_t dropped = 0, uncertain = 0, sysDropped = 0;
  bool settled = true;         // each round's blocked calls returned (within the guard)
};

// Log objects made and destroyed again and again on a share whose server is stopped (SIGSTOP of
// the SFTP server) while they are destroyed: each destruction gives its writer up inside the
// share. The server goes on after each round; once the blocked calls have returned, the process
// holds the descriptors, threads and heap it held before, with syslog on in every other round,
// and under a limit of 1,024 descriptors, which 1,000 give-ups would exhaust if each kept even one.
TEST_F(LogEnvironment, WritersGivenUpOnAStoppedShareGiveEverythingBack) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer does not support threads started after a fork of a process with threads";
#else
  constexpr int kRounds = 4, kObjects = 250;
  qztest::SshfsShare share(dir_.Path(), "stalls", "");
  if (!share.ok()) GTEST_SKIP() << "no sshfs share: " << share.why();
  const pid_t server = share.ServerPid();
  ASSERT_GT(server, 0);
  const std::string stem = share.mnt() + "/logs/svc";
  const int receiver = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);  // never read
  ASSERT_GE(receiver, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(receiver, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(receiver, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int port = ntohs(address.sin_port);
  int up[2], down[2];  // child to test: 'r' ready for the stop, 'd' destroyed; test to child: 's', 'c'
  ASSERT_EQ(::pipe2(up, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(down, O_CLOEXEC), 0);
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(up[0]);
    ::close(down[1]);
    GiveUpRounds r;
    rlimit limit{1024, 1024};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(2);
    // The share's folder and file are made while the server answers, and what the first object
    // makes once for the process (static state) is made before the counts are taken.
    if (LogAsService(stem, 1, 0, 120000) != std::optional<uint64_t>(0)) ::_exit(3);
    r.fds[0] = DescriptorCount();
    r.threads[0] = ThreadCount();
    char byte = 0;
    for (int round = 0; round < kRounds; ++round) {
      (void)!::write(up[1], "r", 1);
      if (::read(down[0], &byte, 1) != 1) ::_exit(4);  // the server has stopped
      {
        std::vector<std::unique_ptr<TqzConsoleTools>> objects;
        for (int i = 0; i < kObjects; ++i) {
          auto& tools = objects.emplace_back(std::make_unique<TqzConsoleTools>());
          tools->AsService = true;
          tools->SysLogActive = round % 2 == 1;
          tools->SysLogServer = u"127.0.0.1";
          tools->SysLogPort = port;
          tools->SysLogLevel = 3;
          tools->SetLogFile(Utf8ToWide(stem));
          tools->Log(qzLog_Info, u"line " + platform::IntToStr(i));
        }
        for (auto& tools : objects) {
          tools.reset();  // gives the writer up (it is blocked in the share)
        }
      }
      (void)!::write(up[1], "d", 1);
      if (::read(down[0], &byte, 1) != 1) ::_exit(5);  // the server goes on
      // The blocked calls return now; the guard only keeps a hang from lasting.
      const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(120);
      while ((ThreadCount() != r.threads[0] || DescriptorCount() != r.fds[0]) && std::chrono::steady_clock::now() < guard)
        ::usleep(20000);
      if (ThreadCount() != r.threads[0] || DescriptorCount() != r.fds[0]) r.settled = false;
      if (round == 0) r.heap[0] = HeapInUse();
      r.rounds = round + 1;
      if (!r.settled) break;
    }
    r.fds[1] = DescriptorCount();
    r.threads[1] = ThreadCount();
    r.heap[1] = HeapInUse();
    (void)!::write(up[1], "x", 1);
    (void)!::write(up[1], &r, sizeof r);
    ::_exit(0);
  }
  ::close(up[1]);
  ::close(down[0]);
  ::close(receiver);
  GiveUpRounds r;
  r.skip = -1;
  char byte = 0;
  auto readUp = [&](int seconds) {
    pollfd p{up[0], POLLIN, 0};
    while (::poll(&p, 1, seconds * 1000) < 0 && errno == EINTR) {
    }
    return (p.revents & (POLLIN | POLLHUP)) != 0 && ::read(up[0], &byte, 1) == 1;
  };
  bool stoppedEachRound = true;
  while (readUp(300) && byte != 'x') {
    if (byte == 'r') stoppedEachRound = ::kill(server, SIGSTOP) == 0 && stoppedEachRound;
    if (byte == 'd') ::kill(server, SIGCONT);
    (void)!::write(down[1], byte == 'r' ? "s" : "c", 1);
  }
  ::kill(server, SIGCONT);
  if (byte == 'x') {
    std::size_t got = 0;
    auto* bytes = reinterpret_cast<char*>(&r);
    while (got < sizeof r) {
      const ssize_t n = ::read(up[0], bytes + got, sizeof r - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
  }
  ::close(up[0]);
  ::close(down[1]);
  const int status = WaitForChild(pid, 300);
  ASSERT_TRUE(stoppedEachRound);
  ASSERT_NE(status, -1) << "the child hung";
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  ASSERT_EQ(r.skip, 0) << "no report from the child";
  EXPECT_EQ(r.rounds, kRounds);
  EXPECT_TRUE(r.settled) << "descriptors " << r.fds[0] << " before, " << DescriptorCount() << "; threads "
                         << r.threads[0] << " before, " << r.threads[1] << " after round " << r.rounds;
  EXPECT_EQ(r.fds[1], r.fds[0]);
  EXPECT_EQ(r.threads[1], r.threads[0]);
  if (r.heap[0] >= 0) {
    EXPECT_LT(r.heap[1] - r.heap[0], int64_t{1} << 20) << "heap after the first round " << r.heap[0];
  }
#endif
}

// A write into the log file that a stop gives up while it waits for the share (its server stopped
// right as the write begins): once the share answers, that write lands. Its lines were counted as
// of unknown fate, never as dropped, and the writer added nothing after it: the lines in the file
// and DroppedCount together are exactly the lines logged.
TEST_F(LogEnvironment, GiveUpInsideAWriteCountsItsLinesAsUnknownAndTheRestExactly) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer does not support threads started after a fork of a process with threads";
#else
  // One line of 600 KiB among them: the write that holds it is the one the test stops the share in.
  constexpr int kLines = 20000, kLong = kLines / 2;
  qztest::SshfsShare share(dir_.Path(), "stopsinwrite", "");
  if (!share.ok()) GTEST_SKIP() << "no sshfs share: " << share.why();
  const pid_t server = share.ServerPid();
  ASSERT_GT(server, 0);
  const std::string file = share.mnt() + "/logs/svc-" + Today() + ".txt";
  int channel[2], up[2], down[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel), 0);
  ASSERT_EQ(::pipe2(up, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(down, O_CLOEXEC), 0);
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(channel[0]);
    ::close(up[0]);
    ::close(down[1]);
    ChildReport r;
    // Every write of half a MiB or more (only the log file's writes that hold the long line) waits
    // for the test.
    const bool handed = HandCallsToTheTest(channel[1], {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_write, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),
        BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 1u << 19, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    });
    ::close(channel[1]);
    if (!handed) {
      r.skip = errno != 0 ? errno : ENOSYS;
      WriteReport(up[1], r);
      ::_exit(0);
    }
    exitWriteTools = new TqzConsoleTools;  // alive at exit(), which gives its writer up
    exitWriteTools->AsService = true;
    exitWriteTools->SetLogFile(Utf8ToWide(share.mnt() + "/logs/svc"));
    exitWriteTools->Log(qzLog_Info, u"before");
    if (!exitWriteTools->WaitForWriter(120000)) ::_exit(3);
    for (int i = 0; i < kLines; ++i)
      exitWriteTools->Log(qzLog_Info, u"line " + platform::IntToStr(i) + (i == kLong ? UnicodeString(600 << 10, u'x') : u""));
    exitWriteReport = up[1];
    exitWriteResume = down[0];
    std::exit(0);
  }
  ::close(channel[1]);
  ::close(up[1]);
  ::close(down[0]);
  const int listener = ReceiveListener(channel[0]);
  ::close(channel[0]);
  std::atomic<bool> stopped{false};
  std::thread answering;
  if (listener >= 0) {
    answering = std::thread([&] {
      AnswerCalls(listener, [&](const seccomp_notif&) {
        if (!stopped.exchange(true)) ::kill(server, SIGSTOP);  // the write goes on into a share that waits
        return false;
      });
      ::close(listener);
    });
  }
  const ChildReport r = ReadReport(up[0]);
  ::close(up[0]);
  ::kill(server, SIGCONT);
  (void)!::write(down[1], "c", 1);
  ::close(down[1]);
  const int status = WaitForChild(pid, 300);
  if (answering.joinable()) answering.join();
  ASSERT_NE(status, -1) << "the child hung";
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  if (r.skip > 0) GTEST_SKIP() << "no seccomp listener here: " << std::strerror(r.skip);
  ASSERT_EQ(r.skip, 0) << "no report from the child";
  ASSERT_TRUE(stopped.load()) << "no large write was made";
  const uint64_t dropped = r.dropped, uncertain = static_cast<uint64_t>(r.seconds);
  const std::vector<std::string> lines = FileLines(file);
  ASSERT_GE(lines.size(), 1u);
  const uint64_t written = lines.size() - 1;
  EXPECT_GT(uncertain, 0u) << "the stop did not give the writer up inside its write";
  EXPECT_LE(uncertain, written) << "the write given up did not land";
  EXPECT_EQ(written + dropped, static_cast<uint64_t>(kLines))
      << written << " lines written, " << dropped << " counted as dropped, " << uncertain << " of unknown fate";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string text = lines[i].substr(lines[i].find(": ") + 2);
    if (i == 0)
      ASSERT_EQ(text, "before");
    else if (i - 1 == kLong)
      ASSERT_EQ(text.size(), ("line " + std::to_string(kLong)).size() + (600 << 10));
    else
      ASSERT_EQ(text, "line " + std::to_string(i - 1));
  }
#endif
}
}  // namespace
