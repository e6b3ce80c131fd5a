// A document the archive may already hold is never sent again blind: kqfexport records in the
// document's folder that it hands the document over, and a later run that finds the record holds
// the document back and names it. Runs killed after the archive stored a document, an answer lost
// after a complete request, database writes that fail after the archive's OK, and a done/ that
// cannot take a folder. The built tool, plug-in and archive-server stand-in; the databases are
// locked and read by clients we did not write (Python's sqlite3, the sqlite3 shell), and the
// answers are dropped by the independent Python archive oracle.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "ArchiveOracle.h"
#include "ChildProcess.h"
#include "KqfexportSetup.h"
#include "TestSupport.h"

namespace fs = std::filesystem;

namespace {

using namespace kqfexporttest;

// A write lock on a SQLite database (BEGIN IMMEDIATE through Python's sqlite3), held until it is
// released: readers go on, a writer waits for it, or fails once the driver's wait runs out.
class DatabaseLock {
 public:
  DatabaseLock(const std::string& file, const std::string& outputPrefix)
      : process_({"/usr/bin/python3", "-c",
                  "import signal, sqlite3, sys\n"
                  "c = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
                  "c.execute('BEGIN IMMEDIATE')\n"
                  "print('LOCKED', flush=True)\n"
                  "signal.pause()\n",
                  file},
                 outputPrefix) {
    process_.WaitForOutput("LOCKED");
  }
  ~DatabaseLock() { Release(); }
  void Release() {
    if (released_) return;
    process_.Signal(SIGTERM);
    process_.Wait();
    released_ = true;
  }

 private:
  qztest::ChildProcess process_;
  bool released_ = false;
};

// Waits until `done` holds; false when the run ended first or nothing happened for two minutes.
bool WaitUntil(qztest::ChildProcess& run, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!done()) {
    if (!run.Running() || std::chrono::steady_clock::now() > deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::string LinkRows(ToolSetup& s) { return s.db.Exec(s.link, "SELECT COUNT(*) FROM VYRKQFLINK;"); }
// The same while a run may be writing the link database: a read that finds it locked for the
// moment of a commit (the sqlite3 shell does not wait) reads as nothing yet.
std::string LinkRowsWhileRunning(ToolSetup& s) {
  try {
    return LinkRows(s);
  } catch (const std::exception&) {
    return "";
  }
}
std::string Status(ToolSetup& s) { return s.db.Exec(s.kqf, "SELECT ZDMSTS FROM ZDMNNCI WHERE ZDMKEY = 1;"); }

const char* const kMarked = "\xc3\xb0\n";  // U+00F0 as the driver stores it
const char* const kOpen = "O\n";


// A run killed after the archive stored document "a": before its link record was written (the
// link database locked, the run killed once the store holds it), before its KQF record was
// marked (the KQF database locked, killed once the link record is there), and before its folder
// moved to done/ (the run's own test hook). The next run sends "a" nowhere, names it and says what
// to look for; "b" goes through. The administrator finds "a" in the archive and moves it to
// done/: nothing is archived twice.
TEST(KqfexportHandover, RunKilledAfterTheArchiveStoredTheDocument) {
  struct Case {
    const char* point;
    std::string linkRows, status;  // what the killed run left in the databases
  };
  const Case cases[] = {
      {"before the link record", "0\n", kOpen},
      {"before the mark", "1\n", kOpen},
      {"before the move to done/", "1\n", kMarked},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.point);
    ToolSetup s;
    s.sqliteTimeoutMs = 600000;  // a locked database holds the run until it is killed
    s.WriteConfig(s.server.Port(), "<CHKPAGECOUNT=nein>");
    s.Document("a", "BARCODE=4711\n", Pages({1}));
    s.Document("b", "KQFKEY=2\n", Pages({1}));

    const std::string point = c.point;
    std::unique_ptr<DatabaseLock> lock;
    std::unique_ptr<qztest::ChildProcess> run;
    if (point == "before the move to done/") {
      std::vector<std::string> env = s.Env();
      env.push_back("KQFEXPORT_TEST_KILL_AFTER_EXPORT=a");
      run = std::make_unique<qztest::ChildProcess>(s.BatchArgs(), s.dir.Path() + "/killed", env);
    } else {
      const bool beforeLink = point == "before the link record";
      lock = std::make_unique<DatabaseLock>(s.DbFile(beforeLink ? s.link : s.kqf), s.dir.Path() + "/lock");
      run = s.StartBatch("killed");
      ASSERT_TRUE(WaitUntil(*run, [&] { return beforeLink ? s.server.Documents().size() == 1 : LinkRowsWhileRunning(s) == "1\n"; }))
          << run->Err();
      run->Signal(SIGKILL);
    }
    EXPECT_EQ(run->Wait(), 128 + SIGKILL) << run->Err();
    if (lock) lock->Release();
    ASSERT_EQ(s.server.Documents().size(), 1u);
    EXPECT_EQ(LinkRows(s), c.linkRows);
    EXPECT_EQ(Status(s), c.status);
    EXPECT_EQ(RecordState(s.Record("a")), "sending");

    const auto next = s.RunBatch();
    EXPECT_EQ(next.ExitCode, 1) << next.Err;
    const auto a = Line(next.Out, "a");
    ASSERT_EQ(a.size(), 4u) << next.Out;
    EXPECT_EQ(a[1], "-1");
    EXPECT_EQ(a[3], "held back: an earlier run handed it to the archive and ended before it learned the result");
    const std::string port = std::to_string(s.server.Port());
    EXPECT_TRUE(Contains(next.Err, "kqfexport: a: not sent again: run " + std::to_string(run->Pid()) +
                                       " handed it to the archive (command 600) at "))
        << next.Err;
    EXPECT_TRUE(Contains(next.Err, " and ended before it learned the result, so the archive may hold it. Look in the "
                                   "archive on 127.0.0.1:" + port + ", archive \"ARC1\", for the document titled \"a\" "
                                   "with the index values BARCODE=4711 (1 page, sent "))
        << next.Err;
    // The advice names the link record and which KQF record to mark.
    EXPECT_TRUE(Contains(next.Err, "If it is there, write its link record (a row of VYRKQFLINK with ARCDOCID its "
                                   "document id in the archive and KQFKEY the key of that KQF record) if it is missing, "
                                   "mark its KQF record (the one the run looks up: the newest by ZDMTDT with its "
                                   "barcode; two records may share a barcode) as archived (ZDMADT, ZDMATM, ZDMSTS) if it "
                                   "is not, then move the folder to " + s.batch + "/done/; if it is not, release it by "
                                   "removing " + s.Record("a") + ": the next run then sends it."))
        << next.Err;
    EXPECT_TRUE(Contains(next.Err, "kqfexport: 1 archived, 1 held back, 0 failed, 0 skipped")) << next.Err;
    EXPECT_EQ(Line(next.Out, "b").at(1), "0");
    EXPECT_EQ(s.server.Documents().size(), 2u);  // "b" only
    EXPECT_TRUE(fs::exists(s.Record("a")));

    // The administrator finds it in the archive and moves it to done/: the batch is finished.
    fs::rename(s.batch + "/a", s.batch + "/done/a");
    const auto last = s.RunBatch();
    EXPECT_TRUE(Contains(last.Err, "holds no document folders")) << last.Err;
    EXPECT_EQ(s.server.Documents().size(), 2u);
  }
}

// The whole request went out and the answer did not come back whole (closed, reset, cut off by
// the oracle): the document may be in the archive, the tool says so (not that the server is
// unreachable), and the next run sends it nowhere until it is released. A refused connection
// sent nothing: no record, and the next run tries again.
TEST(KqfexportHandover, AnswerLostAfterACompleteRequest) {
  for (const std::string fault : {"close", "reset", "noend", "refused"}) {
    SCOPED_TRACE(fault);
    ToolSetup s;
    s.Document("a", "BARCODE=4711\n", Pages({1, 2}));
    qztest::ArchiveOracle oracle;
    const bool refused = fault == "refused";
    if (!refused) oracle.Start(fault);
    s.WriteConfig(refused ? exportrun::ClosedPort() : oracle.Port(), "<CHKPAGECOUNT=nein>");
    const auto run = s.RunBatch();
    EXPECT_EQ(run.ExitCode, 1) << run.Err;
    const auto a = Line(run.Out, "a");
    ASSERT_EQ(a.size(), 4u) << run.Out;
    EXPECT_EQ(platform::Utf8ToWide(a[3]), exportrun::kMsgBadAnswer);
    const std::string mayHold = "kqfexport: a: the whole document went to the archive server, but no valid answer came "
                                "back (lost or cut off), so the archive may hold it; its folder stays in the batch and "
                                "later runs hold it back instead of sending it again. Look in the archive on 127.0.0.1:";
    if (refused) {
      EXPECT_FALSE(Contains(run.Err, mayHold)) << run.Err;
      EXPECT_TRUE(Contains(run.Err, "; a TCP connection to it is refused")) << run.Err;
      EXPECT_FALSE(fs::exists(s.Record("a")));
      const auto next = s.RunBatch();
      EXPECT_EQ(platform::Utf8ToWide(Line(next.Out, "a").at(3)), exportrun::kMsgBadAnswer);  // tried again
      continue;
    }
    EXPECT_TRUE(Contains(run.Err, mayHold)) << run.Err;
    EXPECT_FALSE(Contains(run.Err, "a TCP connection to it")) << run.Err;
    EXPECT_EQ(oracle.WaitForRequests(1).size(), 1u);
    EXPECT_EQ(RecordState(s.Record("a")), "no answer");

    const auto next = s.RunBatch();
    EXPECT_EQ(next.ExitCode, 1) << next.Err;
    EXPECT_EQ(Line(next.Out, "a").at(3),
              "held back: the archive may hold it (the archive server's answer to an earlier run was lost)");
    EXPECT_TRUE(Contains(next.Err, "kqfexport: a: not sent again: run ")) << next.Err;
    EXPECT_TRUE(Contains(next.Err, "with the index values BARCODE=4711 (2 pages, sent ")) << next.Err;
    EXPECT_EQ(oracle.Requests().size(), 1u);  // nothing sent again

    // Not in the archive after all: released, it is sent once more.
    fs::remove(s.Record("a"));
    s.RunBatch();
    EXPECT_EQ(oracle.WaitForRequests(2).size(), 2u);
  }
}

// The archive stored the document, then the link record or the mark on the KQF record could not
// be written (the database locked by another client past the driver's wait): the tool says that
// the archive received the document, naming its id, and the next run holds it back.
TEST(KqfexportHandover, DatabaseLockedAfterTheArchiveStoredTheDocument) {
  for (const bool linkLocked : {true, false}) {
    SCOPED_TRACE(linkLocked ? "link database locked" : "KQF database locked");
    ToolSetup s;
    s.sqliteTimeoutMs = 200;
    s.WriteConfig(s.server.Port(), "<CHKPAGECOUNT=nein>");
    s.Document("a", "BARCODE=4711\n", Pages({1}));
    s.Document("b", "KQFKEY=2\n", Pages({1}));
    DatabaseLock lock(s.DbFile(linkLocked ? s.link : s.kqf), s.dir.Path() + "/lock");
    const auto run = s.RunBatch();
    lock.Release();
    EXPECT_EQ(run.ExitCode, 1) << run.Err;
    const auto a = Line(run.Out, "a");
    ASSERT_EQ(a.size(), 4u) << run.Out;
    EXPECT_EQ(a[1], "-1");
    EXPECT_TRUE(Contains(a[3], "Unexpected error occured (")) << a[3];
    EXPECT_TRUE(Contains(a[3], "database is locked")) << a[3];
    const auto stored = s.server.Documents();
    ASSERT_EQ(stored.size(), 1u);
    const std::string id = stored[0].docId;
    EXPECT_TRUE(Contains(run.Err, "kqfexport: a: the archive received the document (document id " + id +
                                      "), but the plug-in could not write to the database afterwards (the link record "
                                      "or the mark on the KQF record); its folder stays in the batch and later runs "
                                      "hold it back instead of sending it again. The archive answered that it stored "
                                      "it (document id " + id + "). Look in the archive on 127.0.0.1:"))
        << run.Err;
    EXPECT_TRUE(Contains(run.Err, "). If it is there, write its link record (a row of VYRKQFLINK with ARCDOCID " + id +
                                      " and KQFKEY 1) if it is missing, mark its KQF record (ZDMKEY=1) as archived "
                                      "(ZDMADT, ZDMATM, ZDMSTS) if it is not, then move the folder to " + s.batch +
                                      "/done/; if it is not, release it by removing " + s.Record("a")))
        << run.Err;
    EXPECT_EQ(LinkRows(s), linkLocked ? "0\n" : "1\n");
    EXPECT_EQ(Status(s), kOpen);
    EXPECT_EQ(RecordState(s.Record("a")), "archived, not marked");
    // What befell "a" would befall "b": it is not sent.
    EXPECT_TRUE(Contains(run.Err, "kqfexport: stopped: the database took no write after the archive stored a, and would "
                                  "take none for the documents after it either (they would be archived and left "
                                  "unmarked); the documents after a are not sent\n"))
        << run.Err;
    EXPECT_TRUE(Contains(run.Err, "kqfexport: 0 archived, 1 failed, 1 skipped in ")) << run.Err;
    EXPECT_TRUE(fs::exists(s.batch + "/b/index.txt"));
    EXPECT_FALSE(fs::exists(s.Record("b")));

    const auto next = s.RunBatch();
    EXPECT_EQ(next.ExitCode, 1) << next.Err;
    EXPECT_EQ(Line(next.Out, "a").at(3), "held back: the archive holds it (document id " + id +
                                              "), but the KQF record was not marked");
    EXPECT_TRUE(Contains(next.Err, "kqfexport: a: not sent again: the archive received it from run ")) << next.Err;
    EXPECT_EQ(s.server.Documents().size(), 2u);  // "a" once, and "b"
    EXPECT_TRUE(Contains(next.Err, "kqfexport: 1 archived, 1 held back, 0 failed")) << next.Err;
  }
}

// done/ that cannot take a folder: nothing is sent, before the first document. With --keep no
// folder moves, so the batch runs.
const char* const kDoneIsALink =
    "{batch}/done is a symbolic link; archived folders move only into a folder done/ of the batch folder itself "
    "(remove the link)";

TEST(KqfexportHandover, DoneThatCannotTakeAFolderSendsNothing) {
  struct Case {
    const char* name;
    std::function<void(ToolSetup&)> make;
    std::string reason;
  };
  // A folder on another file system than the batch's (a rename cannot reach it).
  struct ShmFolder {
    std::string path = "/dev/shm/qzdone-" + std::to_string(::getpid());
    ShmFolder() { fs::create_directories(path); }
    ~ShmFolder() { fs::remove_all(path); }
    const std::string& Path() const { return path; }
  } elsewhere;
  const std::vector<Case> cases = {
      {"a file named done", [](ToolSetup& s) { qztest::WriteFile(s.batch + "/done", "x"); },
       "cannot move a folder into {batch}/done: Not a directory"},
      // A link is never followed, wherever it leads.
      {"a link to a folder on another file system",
       [&](ToolSetup& s) { fs::create_symlink(elsewhere.Path(), s.batch + "/done"); }, kDoneIsALink},
      {"a broken link", [](ToolSetup& s) { fs::create_symlink(s.dir.Path() + "/nowhere", s.batch + "/done"); },
       kDoneIsALink},
      {"a link to a folder on the same file system",
       [](ToolSetup& s) { fs::create_symlink(s.dir.Path() + "/registry", s.batch + "/done"); }, kDoneIsALink},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToolSetup s;
    s.Document("a", "BARCODE=4711\n", Pages({1}));
    s.Document("b", "KQFKEY=2\n", Pages({1}));
    c.make(s);
    const auto run = s.RunBatch();
    EXPECT_EQ(run.ExitCode, 2) << run.Err;
    EXPECT_EQ(run.Out, "");
    std::string reason = c.reason;
    reason.replace(reason.find("{batch}"), 7, s.batch);
    EXPECT_TRUE(Contains(run.Err, "kqfexport: " + reason +
                                      "; archived documents could not leave the batch, so nothing is sent\n"))
        << run.Err;
    EXPECT_TRUE(s.server.Documents().empty());
    EXPECT_FALSE(fs::exists(s.Record("a")));
    EXPECT_TRUE(s.Copies().empty());

    const auto kept = s.Run({"batch", "--keep", "--config", s.config, "--archive", "ARC1", s.batch});
    EXPECT_EQ(kept.ExitCode, 0) << kept.Err;
    EXPECT_EQ(s.server.Documents().size(), 2u);
  }
}

// done/ stops taking folders in the middle of a run (replaced by a file while the first
// document waits for its mark): the first document is archived and stays, held back; the run
// sends nothing more. Once done/ is back, the next run archives the rest and holds the first back.
TEST(KqfexportHandover, MoveFailingForEveryFolderStopsTheRun) {
  ToolSetup s;
  for (const char* name : {"a", "b", "c"}) s.Document(name, "BARCODE=4711\n", Pages({1}));
  fs::create_directories(s.batch + "/done");
  auto lock = std::make_unique<DatabaseLock>(s.DbFile(s.kqf), s.dir.Path() + "/lock");
  auto run = s.StartBatch("run");
  ASSERT_TRUE(WaitUntil(*run, [&] { return LinkRowsWhileRunning(s) == "1\n"; })) << run->Err();
  fs::rename(s.batch + "/done", s.dir.Path() + "/done-away");
  qztest::WriteFile(s.batch + "/done", "x");
  lock->Release();
  EXPECT_EQ(run->Wait(), 1) << run->Err();
  const auto lines = qztest::SplitRows(run->Out());
  ASSERT_EQ(lines.size(), 1u) << run->Out();
  EXPECT_EQ(lines[0][0], "a");
  EXPECT_EQ(lines[0][1], "0");
  EXPECT_TRUE(Contains(run->Err(), "kqfexport: a was archived, but cannot create " + s.batch +
                                       "/done: Not a directory; later runs hold it back and say how to settle it (look for it in "
                                       "the archive before you move it to done/)\n"
                                       "kqfexport: stopped: cannot move a folder into " + s.batch +
                                       "/done: Not a directory; the documents after a are not sent"))
      << run->Err();
  EXPECT_TRUE(Contains(run->Err(), "kqfexport: 1 archived, 0 failed, 2 skipped")) << run->Err();
  EXPECT_EQ(s.server.Documents().size(), 1u);
  EXPECT_EQ(RecordState(s.Record("a")), "archived, not moved");

  fs::remove(s.batch + "/done");
  fs::rename(s.dir.Path() + "/done-away", s.batch + "/done");
  const auto next = s.RunBatch();
  EXPECT_EQ(next.ExitCode, 1) << next.Err;
  EXPECT_EQ(Line(next.Out, "a").at(3), "held back: archived and marked by an earlier run, but not moved to done/");
  // The record's word alone moves nothing to done/: the archive is asked first.
  EXPECT_TRUE(Contains(next.Err, ") and its KQF record marked. Look in the archive on "))
      << next.Err;
  EXPECT_TRUE(Contains(next.Err, "If it is there, write its link record (a row of VYRKQFLINK with ARCDOCID ")) << next.Err;
  EXPECT_TRUE(Contains(next.Err, "then move the folder to " + s.batch + "/done/; if it is not, release it by removing " +
                                     s.Record("a") + ": the next run then sends it."))
      << next.Err;
  EXPECT_EQ(Line(next.Out, "b").at(1), "0");
  EXPECT_EQ(Line(next.Out, "c").at(1), "0");
  EXPECT_EQ(s.server.Documents().size(), 3u);
  EXPECT_FALSE(fs::exists(s.batch + "/done/b/.kqfexport-sent"));  // settled: the record went
}

// The records of settled documents go at the end of the run, and only the files the run made: a
// file put under a record's name meanwhile stays. "a" is not filed (no KQF record), so its record
// is settled at once; while the run waits on "b" (the KQF database locked), the record of "a" is
// replaced by another file.
TEST(KqfexportHandover, EndOfRunRemovesOnlyTheRunsOwnRecords) {
  ToolSetup s;
  s.Document("a", "BARCODE=0000\n", Pages({1}));
  s.Document("b", "BARCODE=4711\n", Pages({1}));
  auto lock = std::make_unique<DatabaseLock>(s.DbFile(s.kqf), s.dir.Path() + "/lock");
  auto run = s.StartBatch("run");
  ASSERT_TRUE(WaitUntil(*run, [&] { return LinkRowsWhileRunning(s) == "1\n"; })) << run->Err();
  const std::string other = "state=sending\n# put here by someone else\n";
  qztest::WriteFile(s.Record("a") + ".new", other);
  fs::rename(s.Record("a") + ".new", s.Record("a"));
  lock->Release();
  EXPECT_EQ(run->Wait(), 1) << run->Err();
  EXPECT_EQ(Line(run->Out(), "a").at(1), "-2");  // not filed: certainly not in the archive
  EXPECT_EQ(Line(run->Out(), "b").at(1), "0");
  EXPECT_EQ(qztest::ReadFile(s.Record("a")), other);
  EXPECT_FALSE(fs::exists(s.batch + "/done/b/.kqfexport-sent"));
}

// A batch longer than the eight records made durable together, on the test's file system (one
// flush for eight records where it is ext4 or XFS) and on tmpfs (each record synced on its own),
// killed right after the ninth document went to the archive: the eight before it are in done/,
// their records saying "archived and moved" (the run did not reach its end), the ninth says
// "sending" and the tenth "next". The next run holds the ninth back and sends the tenth; nothing
// is sent twice and no record is left where the run ended normally.
TEST(KqfexportHandover, BatchLongerThanOneGroupOfRecordsOnEachFileSystem) {
  for (const char* base : {"", "/dev/shm"}) {
    SCOPED_TRACE(*base == 0 ? "the test's temporary folder" : base);
    if (*base != 0 && !fs::is_directory(base)) continue;
    std::optional<qztest::ScopedEnv> tmp;
    if (*base != 0) tmp.emplace("TMPDIR", base);
    qztest::TempDir place("qzkqfbatch");
    tmp.reset();
    ToolSetup s;
    s.batch = place.Path() + "/batch";
    std::vector<std::string> names;
    for (int n = 1; n <= 10; ++n) {
      names.push_back((n < 10 ? "d0" : "d") + std::to_string(n));
      s.Document(names.back(), "BARCODE=4711\n", Pages({1}));
    }
    std::vector<std::string> env = s.Env();
    env.push_back("KQFEXPORT_TEST_KILL_AFTER_EXPORT=d09");
    qztest::ChildProcess killed(s.BatchArgs(), s.dir.Path() + "/killed", env);
    EXPECT_EQ(killed.Wait(), 128 + SIGKILL) << killed.Err();
    EXPECT_EQ(s.server.Documents().size(), 9u);
    for (int n = 0; n < 8; ++n) EXPECT_EQ(RecordState(s.batch + "/done/" + names[n] + "/.kqfexport-sent"), "archived and moved");
    EXPECT_EQ(RecordState(s.Record("d09")), "sending");
    EXPECT_EQ(RecordState(s.Record("d10")), "next");

    const auto next = s.RunBatch();
    EXPECT_EQ(next.ExitCode, 1) << next.Err;
    EXPECT_EQ(Line(next.Out, "d09").at(1), "-1");
    EXPECT_EQ(Line(next.Out, "d10").at(1), "0");
    EXPECT_TRUE(Contains(next.Err, "kqfexport: 1 archived, 1 held back, 0 failed, 0 skipped")) << next.Err;
    EXPECT_EQ(s.server.Documents().size(), 10u);
    EXPECT_FALSE(fs::exists(s.batch + "/done/d10/.kqfexport-sent"));
    EXPECT_EQ(RecordState(s.Record("d09")), "sending");
  }
}

// A document goes out as its folder holds it when its turn comes, and its record says what went
// out: an index.txt rewritten (by a capture station, say) while the run works on the documents
// before it is read anew, record and archive alike. The run is killed right after the changed
// document's hand-over, so that its record stays to be read.
TEST(KqfexportHandover, DocumentGoesOutAsItsFolderHoldsItWhenItsTurnComes) {
  ToolSetup s;
  qztest::ArchiveOracle oracle;
  const std::string release = s.dir.Path() + "/release";
  oracle.Start("none", {"--hold", release});
  s.WriteConfig(oracle.Port(), "<CHKPAGECOUNT=nein>");
  for (int n = 1; n <= 10; ++n) s.Document((n < 10 ? "d0" : "d") + std::to_string(n), "BARCODE=4711\n", Pages({1}));
  std::vector<std::string> env = s.Env();
  env.push_back("KQFEXPORT_TEST_KILL_AFTER_EXPORT=d09");
  qztest::ChildProcess run(s.BatchArgs(), s.dir.Path() + "/run", env);
  // d01 is in the archive's hands; d09, of the second group of records, has not been read since
  // the run looked at the batch first.
  ASSERT_EQ(oracle.WaitForRequests(1, 120000).size(), 1u) << run.Err();
  qztest::WriteFile(s.batch + "/d09/index.txt", "BARCODE=009991\n");
  qztest::WriteFile(release, "");
  EXPECT_EQ(run.Wait(), 128 + SIGKILL) << run.Err();
  EXPECT_EQ(oracle.Requests().size(), 9u);
  const std::string record = qztest::ReadFile(s.Record("d09"));
  EXPECT_EQ(record.rfind("state=sending\n", 0), 0u) << record;
  EXPECT_TRUE(Contains(record, "\nindex=BARCODE=009991\n")) << record;
  // The old barcode is on no index line (the record's random token may hold any four digits).
  EXPECT_FALSE(Contains(record, "=4711\n")) << record;
  // The KQF record of the new barcode (key 4) is the one linked to what the archive stored.
  EXPECT_EQ(s.db.Exec(s.link, "SELECT KQFKEY, COUNT(*) FROM VYRKQFLINK GROUP BY KQFKEY ORDER BY KQFKEY;"),
            "1\t8\n4\t1\n");
}

}  // namespace

namespace {

// Records that hold nothing back: a ready one (made for a document the run did not come to), one a
// run ended while making it (shorter than its block, no state), and one that said "next" for a
// run that ended while this machine kept running (had it handed the document over, the record
// would say "sending"). A "next" record written before the machine last started holds the document
// back (the write of "sending" may have been lost with the machine), and so does one that says the
// document was archived and moved (the move was lost), one that says nothing sensible in a whole
// block, or is no regular file, naming the file.
TEST(KqfexportHandover, ReadyAndUnfinishedRecordsHoldNothingBack) {
  const std::string boot = qztest::ReadFile("/proc/sys/kernel/random/boot_id").substr(0, 36);
  auto record = [](const std::string& state, const std::string& bootOrRun) {
    const std::string run = bootOrRun.find(' ') == std::string::npos ? "2147483646 1 " + bootOrRun : bootOrRun;
    return [state, run](const std::string& r) {
      const std::string title = fs::path(r).parent_path().filename().string();
      const std::string text = "state=" + state + "\ntime=2026-01-02 03:04:05\nrun=" + run +
                               "\nserver=127.0.0.1:1\narchive=DEMO\ntitle=" + title +
                               "\npages=1\nindex=BARCODE=4711\n";
      qztest::WriteFile(r, text + std::string(4096 - text.size(), '\n'));
    };
  };
  const std::string otherBoot = "00000000-1111-2222-3333-444444444444";
  // This test process stands for a run that is still going: its id and start time (field 22 of
  // /proc/self/stat, counted after the command name's closing parenthesis).
  const std::string stat = qztest::ReadFile("/proc/self/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string start;
  for (int field = 3; field <= 22; ++field) fields >> start;
  const std::string liveRun = std::to_string(::getpid()) + " " + start + " " + boot;
  struct Case {
    const char* name;
    std::function<void(const std::string& record)> make;
    const char* held;  // what the document's line says, when it is held back
    const char* why;   // and what stderr says about it
    bool replacement = false;  // held back by the replacement beside the record, which its release removes too
  };
  const std::vector<Case> cases = {
      {"ready", [](const std::string& r) {
         qztest::WriteFile(r, "state=ready\n" + std::string(4096 - 12, '\n'));
       }, nullptr, nullptr},
      {"empty (made, not yet written)", [](const std::string& r) { qztest::WriteFile(r, ""); }, nullptr, nullptr},
      {"cut short before its state", [](const std::string& r) { qztest::WriteFile(r, "sta"); }, nullptr, nullptr},
      {"next, of a run that ended on this machine", record("next", boot), nullptr, nullptr},
      {"next, written before the machine last started", record("next", otherBoot),
       "held back: the machine stopped while an earlier run was about to hand it to the archive",
       "not sent again: run 2147483646 was about to hand it to the archive (prepared at 2026-01-02 03:04:05) when the "
       "machine stopped"},
      {"next, of a run still going on this machine", record("next", liveRun),
       "held back: a run that is still going is about to hand it to the archive",
       "is still running and about to hand it to the archive"},
      // Archived, marked and moved, but the move did not reach the disk before the machine stopped.
      {"archived and moved, found in the batch", record("archived and moved", otherBoot),
       "held back: archived and marked by an earlier run, and its move to done/ was lost",
       "but the folder is back in the batch"},
      {"a whole block without a state", [](const std::string& r) { qztest::WriteFile(r, std::string(4096, 'x')); },
       "held back: it holds a hand-over record that ", "records that a run handed it to the archive, but "},
      {"a folder", [](const std::string& r) { fs::create_directory(r); }, "held back: it holds a hand-over record that ",
       "records that a run handed it to the archive, but "},
      // Never opened (an open would wait for a writer).
      {"a FIFO", [](const std::string& r) { ASSERT_EQ(::mkfifo(r.c_str(), 0644), 0); },
       "held back: it holds a hand-over record that it is not a regular file", "but it is not a regular file"},
      // A file server that stopped kept the replacement's block (synced) but not the rename that made
      // it the record: "next" of a run that ended here, and beside it the replacement saying
      // "sending". Cut short, or saying "next", it was never the record of a hand-over.
      {"next of a run that ended here, its replacement saying sending beside it",
       [&](const std::string& r) {
         record("next", boot)(r);
         record("sending", boot)(r + ".new");
       },
       "held back: an earlier run handed it to the archive and ended before it learned the result",
       "and ended before it learned the result, so the archive may hold it", true},
      // The record removed by hand to release the document, the replacement left beside it.
      {"no record, a replacement saying sending beside it",
       [&](const std::string& r) { record("sending", boot)(r + ".new"); },
       "held back: an earlier run handed it to the archive and ended before it learned the result",
       "and ended before it learned the result, so the archive may hold it", true},
      // A run ended between writing "archived and moved" beside the record and its rename: the
      // record holds the document back, and releasing it removes both.
      {"sending of a run that ended here, its replacement saying archived and moved beside it",
       [&](const std::string& r) {
         record("sending", boot)(r);
         record("archived and moved", boot)(r + ".new");
       },
       "held back: an earlier run handed it to the archive and ended before it learned the result",
       "and ended before it learned the result, so the archive may hold it", true},
      {"next of a run that ended here, its replacement saying next",
       [&](const std::string& r) {
         record("next", boot)(r);
         record("next", boot)(r + ".new");
       },
       nullptr, nullptr},
      {"next of a run that ended here, its replacement saying sending cut short",
       [&](const std::string& r) {
         record("next", boot)(r);
         record("sending", boot)(r + ".new");
         fs::resize_file(r + ".new", 2000);
       },
       nullptr, nullptr},
  };
  // One batch holds a document per case (each record judged on its own): one run judges them all.
  ToolSetup s;
  auto folder = [&](size_t i) {
    char name[16];
    std::snprintf(name, sizeof name, "case-%02zu", i + 1);
    return std::string(name);
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    s.Document(folder(i), "BARCODE=4711\n", Pages({1}));
    cases[i].make(s.Record(folder(i)));
  }
  const auto run = s.RunBatch();
  std::map<std::string, int> stored;
  for (const auto& d : s.server.Documents()) ++stored[d.title];
  bool anyHeld = false;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string name = folder(i);
    SCOPED_TRACE(name + ": " + c.name);
    const auto a = Line(run.Out, name);
    ASSERT_EQ(a.size(), 4u) << run.Out << run.Err;
    if (c.held != nullptr) {
      anyHeld = true;
      EXPECT_TRUE(Contains(a[3], c.held)) << a[3];
      EXPECT_TRUE(Contains(run.Err, "kqfexport: " + name + ": not sent")) << run.Err;
      // What stderr says about it, in its own paragraph, with how to release it.
      const size_t from = run.Err.find("kqfexport: " + name + ": not sent");
      const size_t to = run.Err.find("\nkqfexport: ", from == std::string::npos ? 0 : from + 1);
      const std::string about = from == std::string::npos ? "" : run.Err.substr(from, to == std::string::npos ? to : to - from);
      EXPECT_TRUE(Contains(about, c.why)) << about;
      EXPECT_TRUE(Contains(about, s.Record(name))) << about;
      if (c.replacement) {
        EXPECT_TRUE(Contains(about, "release it by removing " + s.Record(name) + " and " + s.Record(name) +
                                        ".new: the next run then sends it"))
            << about;
      }
      EXPECT_EQ(stored.count(name), 0u);
    } else {
      EXPECT_EQ(a[1], "0") << a[3];
      EXPECT_EQ(stored.count(name) != 0 ? stored.at(name) : 0, 1);
      EXPECT_FALSE(fs::exists(s.batch + "/done/" + name + "/.kqfexport-sent"));
      EXPECT_FALSE(fs::exists(s.batch + "/done/" + name + "/.kqfexport-sent.new"));
    }
  }
  EXPECT_EQ(run.ExitCode, anyHeld ? 1 : 0) << run.Err;
}

// A new document scanned into the folder of a held-back one: the record no longer describes the
// folder (other index values, another number of pages), and the advice says so before anything
// else, never to move the folder to done/ (what it holds now was never sent), and to release it
// once the record's document is settled.
TEST(KqfexportHandover, HeldBackFolderWithANewDocumentInIt) {
  ToolSetup s;
  s.Document("a", "BARCODE=4711\n", Pages({1}));
  auto env = s.Env();
  env.push_back("KQFEXPORT_TEST_KILL_AFTER_EXPORT=a");
  ASSERT_EQ(qztest::RunProcess(s.BatchArgs(), "", env).ExitCode, 128 + SIGKILL);
  ASSERT_EQ(RecordState(s.Record("a")), "sending");
  // Unchanged: the usual advice.
  const auto same = s.RunBatch();
  EXPECT_FALSE(Contains(same.Err, "no longer what the record names")) << same.Err;
  EXPECT_TRUE(Contains(same.Err, "then move the folder to " + s.batch + "/done/")) << same.Err;
  qztest::WriteFile(s.batch + "/a/index.txt", "BARCODE=4712\n");
  qztest::WriteFile(s.batch + "/a/page-2.tif", "another page");
  const auto run = s.RunBatch();
  EXPECT_EQ(run.ExitCode, 1) << run.Err;
  EXPECT_TRUE(Contains(Line(run.Out, "a").at(3), "held back")) << run.Out;
  EXPECT_TRUE(Contains(run.Err, "The folder is no longer what the record names (it now holds 2 pages and the index "
                                "values BARCODE=4712): another document may have been scanned into it. Look in the "
                                "archive on 127.0.0.1:"))
      << run.Err;
  EXPECT_TRUE(Contains(run.Err, "with the index values BARCODE=4711 (1 page, sent ")) << run.Err;
  EXPECT_TRUE(Contains(run.Err, "do not move the folder to " + s.batch + "/done/ (what it holds now was never sent): "
                                "release it by removing " + s.Record("a")))
      << run.Err;
  EXPECT_FALSE(Contains(run.Err, "then move the folder to")) << run.Err;
  EXPECT_EQ(s.server.Documents().size(), 1u);
}

// Right after kill -9 the killed run is a zombie until its parent reaps it, and its /proc entry
// still shows its start time: it has ended all the same. The next run, started while it is a
// zombie, holds back d03 (handed over) and sends d04 to d08, whose records say "next", instead of
// holding them back as those of a run that is still going.
TEST(KqfexportHandover, AZombieIsNoRunThatIsStillGoing) {
  ToolSetup s;
  std::vector<std::string> names;
  for (int n = 1; n <= 10; ++n) {
    names.push_back((n < 10 ? "d0" : "d") + std::to_string(n));
    s.Document(names.back(), "BARCODE=4711\n", Pages({1}));
  }
  auto env = s.Env();
  env.push_back("KQFEXPORT_TEST_KILL_AFTER_EXPORT=d03");
  qztest::ChildProcess killed(s.BatchArgs(), s.dir.Path() + "/killed", env);
  // Until it has ended, not reaped: a zombie from then on.
  siginfo_t info {};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(killed.Pid()), &info, WEXITED | WNOWAIT), 0);
  ASSERT_EQ(info.si_status, SIGKILL);
  ASSERT_TRUE(Contains(qztest::ReadFile("/proc/" + std::to_string(killed.Pid()) + "/stat"), ") Z ")) << "no zombie";
  const auto next = s.RunBatch();
  EXPECT_EQ(killed.Wait(), 128 + SIGKILL);
  EXPECT_EQ(next.ExitCode, 1) << next.Err;
  EXPECT_TRUE(Contains(Line(next.Out, "d03").at(3), "held back: an earlier run handed it to the archive")) << next.Out;
  for (const auto& name : names) {
    if (name <= "d03") continue;  // d01 and d02 are in done/ since the killed run
    ASSERT_EQ(Line(next.Out, name).size(), 4u) << name << "\n" << next.Out;
    EXPECT_EQ(Line(next.Out, name)[1], "0") << name << ": " << Line(next.Out, name)[3];
  }
  EXPECT_EQ(s.server.Documents().size(), 10u);  // d03 once, before the kill
}

// Without /proc (a chroot, a container without it) the boot is told by when the machine started.
// A run killed right after d03 went to the archive leaves d04 to d08 saying "next": the next run,
// on this machine, holds back d03 (it was handed over) but sends d04 to d08, which were never
// handed over; a "next" record from a machine that started at another time holds its document
// back all the same. So does the next run with /proc (the machine's own), which tells the records
// of a run without it by when the machine started too.
TEST(KqfexportHandover, WithoutProcTheBootIsToldByWhenTheMachineStarted) {
  for (const bool nextWithProc : {false, true}) {
    SCOPED_TRACE(nextWithProc ? "the next run has /proc" : "the next run has no /proc either");
    ToolSetup s;
    std::vector<std::string> names;
    for (int n = 1; n <= 12; ++n) {
      names.push_back((n < 10 ? "d0" : "d") + std::to_string(n));
      s.Document(names.back(), "BARCODE=4711\n", Pages({1}));
    }
    // The sanitizer's leak check reads /proc: off in these runs.
    auto withoutProc = [&](const std::vector<std::string>& extraEnv) {
      std::vector<std::string> argv = {"/usr/bin/unshare", "-m", "/bin/sh", "-c",
                                       "umount -l /proc && test ! -e /proc/self && exec \"$@\"", "sh"};
      const auto batch = s.BatchArgs();
      argv.insert(argv.end(), batch.begin(), batch.end());
      std::vector<std::string> env = s.Env();
      env.push_back("ASAN_OPTIONS=detect_leaks=0");
      env.insert(env.end(), extraEnv.begin(), extraEnv.end());
      return qztest::RunProcess(argv, "", env);
    };
    const auto killed = withoutProc({"KQFEXPORT_TEST_KILL_AFTER_EXPORT=d03"});
    ASSERT_EQ(killed.ExitCode, 128 + SIGKILL) << killed.Err;
    EXPECT_EQ(RecordState(s.Record("d03")), "sending");
    for (int n = 3; n < 8; ++n) EXPECT_EQ(RecordState(s.Record(names[n])), "next") << names[n];
    const std::string record = qztest::ReadFile(s.Record("d04"));
    EXPECT_TRUE(Contains(record, " started-at-")) << record;
    // d10's record as a run of a machine that started in 2001 left it.
    const std::string earlier = "state=next\ntime=2001-09-09 03:46:40\nrun=4242  started-at-1000000000\n"
                                "server=127.0.0.1:1\narchive=ARC1\ntitle=d10\npages=1\nindex=BARCODE=4711\n";
    qztest::WriteFile(s.Record("d10"), earlier + std::string(4096 - earlier.size(), '\n'));

    const auto next = nextWithProc ? s.RunBatch() : withoutProc({});
    EXPECT_EQ(next.ExitCode, 1) << next.Err;
    EXPECT_TRUE(Contains(Line(next.Out, "d03").at(3), "held back: an earlier run handed it to the archive")) << next.Out;
    EXPECT_TRUE(Contains(Line(next.Out, "d10").at(3), "held back: the machine stopped")) << next.Out;
    for (const auto& name : names) {
      if (name == "d03" || name == "d10") continue;
      EXPECT_TRUE(fs::is_directory(s.batch + "/done/" + name)) << name << "\n" << next.Out;
    }
    EXPECT_EQ(s.server.Documents().size(), 11u);  // d01 to d09 but d03 only now, d11, d12; d03 once
  }
  // Without /proc the tool still finds the plug-in beside itself (no --library), by the path it was
  // started by, through a symbolic link too.
  qztest::TempDir place("qzkqfnoproc");
  fs::create_symlink(kTool, place.Path() + "/kqfexport");
  for (const std::string tool : {std::string(kTool), place.Path() + "/kqfexport"}) {
    const auto version = qztest::RunProcess({"/usr/bin/unshare", "-m", "/bin/sh", "-c",
                                             "umount -l /proc && test ! -e /proc/self && exec \"$0\" version", tool},
                                            "", {"ASAN_OPTIONS=detect_leaks=0"});
    // (The exit status is the sanitizer's, whose leak check cannot work without /proc.)
    EXPECT_TRUE(Contains(version.Out, "(build ")) << tool << ": " << version.Out << version.Err;
    EXPECT_FALSE(Contains(version.Err, "libqzkqfexport.so")) << tool << ": " << version.Err;
  }
}

// A batch on a file system that is full: no record can be made, so nothing is sent, and no empty
// record file is left under the record's name (the administrator's search would list it as held
// back). A small tmpfs of our own, filled up.
TEST(KqfexportHandover, FullFileSystemLeavesNoEmptyRecords) {
  qztest::TempDir place("qzkqffull");
  const std::string mount = place.Path() + "/fs";
  fs::create_directories(mount);
  if (::mount("tmpfs", mount.c_str(), "tmpfs", 0, "size=512k") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here (needs root): " << std::strerror(errno);
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{mount};
  ToolSetup s;
  s.batch = mount + "/batch";
  for (const char* name : {"a", "b"}) s.Document(name, "BARCODE=4711\n", Pages({1}));
  fs::create_directories(s.batch + "/done");
  {
    // Filled to the last block.
    std::FILE* filler = std::fopen((mount + "/filler").c_str(), "w");
    ASSERT_NE(filler, nullptr);
    const std::string block(4096, 'f');
    while (std::fwrite(block.data(), 1, block.size(), filler) == block.size() && std::fflush(filler) == 0) {
    }
    std::fclose(filler);
  }
  const auto run = s.RunBatch();
  EXPECT_EQ(run.ExitCode, 1) << run.Err;
  for (const char* name : {"a", "b"}) {
    SCOPED_TRACE(name);
    const auto line = Line(run.Out, name);
    ASSERT_EQ(line.size(), 4u) << run.Out;
    EXPECT_TRUE(Contains(line[3], "cannot prepare the hand-over record")) << line[3];
    EXPECT_TRUE(Contains(line[3], "No space left on device; the document is not sent")) << line[3];
    EXPECT_FALSE(fs::exists(s.Record(name)));
  }
  EXPECT_TRUE(s.server.Documents().empty());
}

}  // namespace
