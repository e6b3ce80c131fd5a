// Two kqfexport batch runs on one folder at the same time (a cron job and an administrator): only
// one of them works on it, so every document reaches the archive once.
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <memory>

#include "ChildProcess.h"
#include "KqfexportSetup.h"
#include "Socket.h"

namespace {

using namespace kqfexporttest;

const char* const kBusy = "is working on the batch folder ";

// A run that holds the folder (stuck sending a page to a server that never reads) turns a second
// run away at once, which sends nothing; once the first has ended by a signal, the folder is free.
TEST(KqfexportOverlap, SecondRunIsRefusedWhileTheFirstWorks) {
  ToolSetup s;
  platform::TcpListener silent;
  silent.Listen("127.0.0.1", 0);
  const size_t large = size_t(48) << 20;
  s.StallOnALargePage(silent, large);
  auto first = s.StartBatch("first");
  // The first run takes the lock before it copies a page: its copy shows that it holds the folder.
  ASSERT_TRUE(s.WaitForCopy(*first, large)) << first->Err();

  const auto second = s.RunBatch();
  EXPECT_EQ(second.ExitCode, 3) << second.Err;
  EXPECT_EQ(second.Out, "");
  EXPECT_TRUE(Contains(second.Err, "kqfexport: another kqfexport run (process " + std::to_string(first->Pid()) + ") " +
                                       kBusy + s.batch + "; this run exports nothing"))
      << second.Err;
  EXPECT_EQ(s.Copies().size(), 1u);  // the second run made no copies of its own

  first->Signal(SIGTERM);
  EXPECT_EQ(first->Wait(), 128 + SIGTERM) << first->Err();
  // Released with the process: the next run works on the folder (and fails on the closed port).
  s.WriteConfig(exportrun::ClosedPort(), "<CHKPAGECOUNT=nein>");
  const auto next = s.RunBatch();
  EXPECT_EQ(next.ExitCode, 1) << next.Err;
  EXPECT_FALSE(Contains(next.Err, kBusy)) << next.Err;
  ASSERT_EQ(qztest::SplitRows(next.Out).size(), 1u) << next.Out;
  EXPECT_TRUE(s.server.Documents().empty());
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

}  // namespace
