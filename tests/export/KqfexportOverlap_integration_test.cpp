// Two kqfexport batch runs on one folder at the same time (a cron job and an administrator): only
// one of them works on it, so every document reaches the archive once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <iostream>
#include <map>
#include <memory>

#include "ChildProcess.h"
#include "KqfexportSetup.h"
#include "Socket.h"

namespace {

using namespace kqfexporttest;

const char* const kBusy = "is working on the batch folder ";

// A run that holds the folder (waiting for the archive's answer, which the archive keeps until the
// test lets it go) turns a second run away at once, which sends nothing; once the first has ended,
// the folder is free.
TEST(KqfexportOverlap, SecondRunIsRefusedWhileTheFirstWorks) {
  ToolSetup s;
  HeldAnswer archive(s, "first");
  s.Document("a", "BARCODE=4711\n", Pages({1}));
  auto first = s.StartBatch("first");
  // The first run takes the lock before it copies a page and sends the document.
  ASSERT_TRUE(archive.WaitForDocument(*first)) << first->Err();

  const auto second = s.RunBatch();
  EXPECT_EQ(second.ExitCode, 3) << second.Err;
  EXPECT_EQ(second.Out, "");
  EXPECT_TRUE(Contains(second.Err, "kqfexport: another kqfexport run (process " + std::to_string(first->Pid()) + ") " +
                                       kBusy + s.batch + "; this run exports nothing"))
      << second.Err;
  EXPECT_EQ(s.Copies().size(), 1u);  // the second run made no copies of its own
  EXPECT_EQ(archive.oracle.Requests().size(), 1u);

  archive.Release();
  EXPECT_EQ(first->Wait(), 0) << first->Err();
  // Released with the process: the next run works on the folder (and fails on the closed port).
  s.Document("b", "BARCODE=4711\n", Pages({1}));
  s.WriteConfig(exportrun::ClosedPort(), "<CHKPAGECOUNT=nein>");
  const auto next = s.RunBatch();
  EXPECT_EQ(next.ExitCode, 1) << next.Err;
  EXPECT_FALSE(Contains(next.Err, kBusy)) << next.Err;
  ASSERT_EQ(qztest::SplitRows(next.Out).size(), 1u) << next.Out;
  EXPECT_EQ(archive.oracle.Requests().size(), 1u);
}

// Started together against the archive: whichever order the two runs reach the folder in, each
// document is stored once; the other run is refused, or finds nothing left when it comes later.
TEST(KqfexportOverlap, RunsStartedTogetherArchiveEachDocumentOnce) {
  ToolSetup s;
  const std::vector<std::string> names = {"doc-1", "doc-2", "doc-3", "doc-4", "doc-5", "doc-6"};
  for (const auto& name : names) s.Document(name, "BARCODE=4711\n", Pages({1, 2}));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string tag = "-" + std::to_string(round);
    for (const auto& name : names)
      if (round > 0) s.Document(name + tag, "BARCODE=4711\n", Pages({1}));
    auto a = s.StartBatch("a" + tag);
    auto b = s.StartBatch("b" + tag);
    const int ra = a->Wait(), rb = b->Wait();
    size_t refused = 0, worked = 0;
    for (auto [rc, run] : {std::pair{ra, a.get()}, std::pair{rb, b.get()}}) {
      if (rc == 3) {
        ++refused;
        EXPECT_TRUE(Contains(run->Err(), kBusy)) << run->Err();
        EXPECT_EQ(run->Out(), "");
      } else if (rc == 1) {
        EXPECT_TRUE(Contains(run->Err(), "holds no document folders")) << run->Err();
      } else {
        EXPECT_EQ(rc, 0) << run->Err();
        ++worked;
      }
    }
    EXPECT_EQ(worked, 1u) << a->Err() << b->Err();
    EXPECT_LE(refused, 1u);
  }
  std::map<std::string, int> stored;
  for (const auto& d : s.server.Documents()) ++stored[d.title];
  EXPECT_EQ(stored.size(), names.size() * 3);
  for (const auto& [title, count] : stored) EXPECT_EQ(count, 1) << title;
}

// A cron job of a service account and an administrator's root run on the service account's batch
// folder: the lock file that an earlier root run left (the folder owner's, mode 0600, so that no
// third user can open it) is the one lock of both users, whichever of them holds it, and the run
// that comes second names the one that holds the folder.
TEST(KqfexportOverlap, RunsOfTwoUsersShareOneLock) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs the tool as root and as the user nobody: needs root";
  for (const bool nobodyFirst : {false, true}) {
    SCOPED_TRACE(nobodyFirst ? "nobody holds the folder, root comes second" : "root holds the folder, nobody comes second");
    ToolSetup s;
    ASSERT_EQ(::chown(s.batch.c_str(), 65534, 65534), 0);
    // The earlier run by root (an empty batch) leaves the lock file behind.
    const mode_t mask = ::umask(0);  // even under an open umask the file is for no one else to open
    const auto earlier = s.RunBatch();
    ::umask(mask);
    ASSERT_EQ(earlier.ExitCode, 1) << earlier.Err;
    struct stat st {};
    ASSERT_EQ(::stat((s.batch + "/.kqfexport.lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // The first run holds the folder while it waits for the archive's answer, which the archive
    // keeps until the test lets it go.
    HeldAnswer archive(s, nobodyFirst ? "nobody-first" : "root-first");
    s.Document("held", "BARCODE=4711\n", Pages({1}));
    OpenToNobody(s);
    if (HasFailure()) return;
    LetNobodyWriteTheDatabases(s);
    // Either user's run may make done/ and write the document's hand-over record.
    for (const auto& folder : {s.batch, s.batch + "/held"}) fs::permissions(folder, fs::perms(0777));
    const auto args = s.BatchArgs();
    auto first = std::make_unique<qztest::ChildProcess>(nobodyFirst ? AsNobody(args) : args, s.dir.Path() + "/first", s.Env());
    ASSERT_TRUE(archive.WaitForDocument(*first)) << first->Err();

    // (timeout: a second run that took a lock of its own would send the document again and wait
    // for its answer, which comes at once.)
    std::vector<std::string> secondArgs = nobodyFirst ? args : AsNobody(args);
    secondArgs.insert(secondArgs.begin(), {"timeout", "300"});
    const auto second = qztest::RunProcess(secondArgs, "", s.Env());
    EXPECT_EQ(second.ExitCode, 3) << second.Err;
    EXPECT_EQ(second.Out, "");
    EXPECT_TRUE(Contains(second.Err, "kqfexport: another kqfexport run (process " + std::to_string(first->Pid()) + ") " +
                                         kBusy + s.batch + "; this run exports nothing"))
        << second.Err;
    EXPECT_EQ(s.Copies().size(), 1u);

    archive.Release();
    EXPECT_EQ(first->Wait(), 0) << first->Err();
    EXPECT_EQ(archive.oracle.Requests().size(), 1u);  // sent once, by the first run
  }
}

// A lock file that cannot serve as one ends the run before anything is sent, saying what to do:
// a symbolic link (never followed), a FIFO (whose open would block), a folder, a file the user
// cannot read, and (for a user who may not write the folder) a missing one.
TEST(KqfexportOverlap, LockFileThatCannotBeUsedIsRefused) {
  struct Case {
    const char* what;
    std::function<void(const std::string& lock)> make;
    bool asNobody;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"a symbolic link", [](const std::string& lock) { fs::create_symlink("/etc/hostname", lock); }, false,
       "/.kqfexport.lock is a symbolic link; a run locks only a regular file there (remove the link)"},
      {"a FIFO", [](const std::string& lock) { ASSERT_EQ(::mkfifo(lock.c_str(), 0644), 0); }, false,
       "/.kqfexport.lock is not a regular file (remove it)"},
      {"a folder", [](const std::string& lock) { fs::create_directory(lock); }, false,
       "/.kqfexport.lock is not a regular file (remove it)"},
      {"unreadable for the user", [](const std::string& lock) {
         qztest::WriteFile(lock, "1\n");
         fs::permissions(lock, fs::perms(0600));
       },
       true, "/.kqfexport.lock: Permission denied; it is user 0's (mode 0600), so this run cannot tell whether a run "
       "holds it. When no kqfexport run works on the folder, remove it: rm "},
      {"missing in a folder the user may not write", [](const std::string&) {}, true,
       "/.kqfexport.lock: Permission denied; run batches on the folder as its owner (user 0) or root"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.asNobody && ::geteuid() != 0) {
      std::cout << "skipped (needs root to run the tool as the user nobody): " << c.what << "\n";
      continue;
    }
    ToolSetup s;
    s.Document("a", "BARCODE=4711\n", Pages({1}));
    if (c.asNobody) OpenToNobody(s, false);
    c.make(s.batch + "/.kqfexport.lock");
    const auto args = s.BatchArgs();
    const auto run = qztest::RunProcess(c.asNobody ? AsNobody(args) : args, "", s.Env());
    EXPECT_EQ(run.ExitCode, 2) << run.Err;
    EXPECT_EQ(run.Out, "");
    EXPECT_TRUE(Contains(run.Err, "kqfexport: cannot lock the batch folder " + s.batch + ": ")) << run.Err;
    EXPECT_TRUE(Contains(run.Err, c.err)) << run.Err;
    EXPECT_TRUE(s.server.Documents().empty());
    EXPECT_TRUE(s.Copies().empty());
  }
}

}  // namespace
