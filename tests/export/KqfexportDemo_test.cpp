// scripts/demo ended by a double Ctrl-C (two SIGINTs to its process group, as a terminal sends them)
// at several points, its clean-up included: the next run recovers by itself (no refusal), runs to
// its end with the demo's result (two documents archived, one failing), removes what the
// interrupted run made, and no run leaves a file in the temporary folder. The demo runs from a
// copy of the script in a folder of its own (its demo/ is made there) with the tools of this build.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "KqfexportSetup.h"
#include "TestSupport.h"

namespace {

using namespace kqfexporttest;

std::string MissingTool() {
  for (const char* tool : {"bash", "setsid", "sqlite3", "python3", "odbcinst", "mkfifo"})
    if (qztest::RunProcess({"/bin/sh", "-c", std::string("command -v ") + tool}).ExitCode != 0) return tool;
  if (qztest::RunProcess({"/bin/sh", "-c", "odbcinst -q -d | grep -qx '\\[SQLite3\\]' || "
                                           "ls /usr/lib/*/odbc/libsqlite3odbc.so"})
          .ExitCode != 0)
    return "the SQLite ODBC driver";
  return {};
}

size_t Archived(const std::string& demo) {
  size_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(demo + "/store", ec))
    if (fs::exists(e.path() / "index.json")) ++n;
  return n;
}

// A copy of the script in a folder of its own (its demo/ is made there), run with the tools of this
// build in a session of its own (a group the test can signal), its temporary folder one to look into.
struct DemoCopy {
  qztest::TempDir root{"qzdemo"};
  std::string tmp = root.Path() + "/tmp", demo = root.Path() + "/demo";
  std::vector<std::string> env = {"KQFEXPORT_DEMO_TOOLS=" + std::string(QZ_BINARY_DIR), "TMPDIR=" + tmp};
  std::vector<std::string> argv = {"/usr/bin/setsid", "/bin/bash", root.Path() + "/scripts/demo", "--no-deps"};
  DemoCopy() {
    fs::create_directories(root.Path() + "/scripts");
    fs::copy_file(std::string(QZ_SOURCE_DIR) + "/scripts/demo", root.Path() + "/scripts/demo");
    fs::create_directories(tmp);
  }
};

TEST(KqfexportDemo, RecoversByItselfAfterADoubleInterruption) {
  if (const std::string missing = MissingTool(); !missing.empty()) GTEST_SKIP() << missing << " is missing";
  DemoCopy copy;
  const auto& [root, tmp, demo, env, argv] = copy;
  // A whole run first, then something of the user's in demo/, which every run keeps.
  const auto whole = qztest::RunProcess(argv, "", env);
  ASSERT_EQ(whole.ExitCode, 0) << whole.Out << whole.Err;
  qztest::WriteFile(demo + "/notes.txt", "mine");
  // Where the second signal comes: as the set-up starts, while the batch is exported, and while
  // the run cleans up after its end.
  for (const std::string point : {"== Setting up", "== Exporting the batch", "Archive server stopped."}) {
    SCOPED_TRACE(point);
    {
      qztest::ChildProcess run(argv, root.Path() + "/interrupted", env);
      ASSERT_NO_THROW(run.WaitForOutput(point, 300000)) << run.Out() << run.Err();
      ASSERT_EQ(::kill(-run.Pid(), SIGINT), 0);
      ::kill(-run.Pid(), SIGINT);  // the group may be gone already
      EXPECT_GE(run.Wait(300000), 0) << run.Out() << run.Err();
    }
    const auto again = qztest::RunProcess(argv, "", env);
    EXPECT_EQ(again.ExitCode, 0) << again.Out << again.Err;
    EXPECT_TRUE(Contains(again.Out, "kqfexport exit status: 1")) << again.Out << again.Err;
    EXPECT_EQ(Archived(demo), 2u);  // the interrupted run's store went; this run's two documents
    EXPECT_EQ(qztest::ReadFile(demo + "/notes.txt"), "mine");
    EXPECT_TRUE(fs::exists(demo + "/.made-by-demo"));
    EXPECT_FALSE(fs::exists(demo + "/.before-demo"));
    EXPECT_TRUE(fs::is_empty(tmp)) << "the demo left files in the temporary folder";
  }
}

// A run killed outright (kill -9: no clean-up, no list of what it made) leaves only the list of
// what was there before it. What the user puts in demo/ after that is not the demo's, though it
// is newer than that list: the next run removes what the killed run made and keeps it.
TEST(KqfexportDemo, KeepsWhatTheUserAddedAfterARunKilledOutright) {
  if (const std::string missing = MissingTool(); !missing.empty()) GTEST_SKIP() << missing << " is missing";
  DemoCopy copy;
  const auto& [root, tmp, demo, env, argv] = copy;
  {
    qztest::ChildProcess run(argv, root.Path() + "/killed", env);
    ASSERT_NO_THROW(run.WaitForOutput("== Exporting the batch", 300000)) << run.Out() << run.Err();
    ASSERT_EQ(::kill(-run.Pid(), SIGKILL), 0);
    EXPECT_GE(run.Wait(300000), 0);
  }
  ASSERT_TRUE(fs::exists(demo + "/.before-demo"));
  ASSERT_FALSE(fs::exists(demo + "/.made-by-demo"));
  qztest::WriteFile(demo + "/notes.txt", "mine");
  fs::create_directories(demo + "/letters");
  qztest::WriteFile(demo + "/letters/draft.txt", "mine too");
  const auto again = qztest::RunProcess(argv, "", env);
  EXPECT_EQ(again.ExitCode, 0) << again.Out << again.Err;
  EXPECT_EQ(Archived(demo), 2u);  // the killed run's store went; this run's two documents
  EXPECT_EQ(qztest::ReadFile(demo + "/notes.txt"), "mine");
  EXPECT_EQ(qztest::ReadFile(demo + "/letters/draft.txt"), "mine too");
  // And the run after keeps them too (they are not in its list of what it made).
  const auto third = qztest::RunProcess(argv, "", env);
  EXPECT_EQ(third.ExitCode, 0) << third.Out << third.Err;
  EXPECT_EQ(qztest::ReadFile(demo + "/notes.txt"), "mine");
  EXPECT_TRUE(fs::exists(demo + "/letters/draft.txt"));
}

}  // namespace
