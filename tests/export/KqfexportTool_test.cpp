// The export host kqfexport as an administrator runs it: the built tool drives the built plug-in
// against a SQLite KQF database and the built archive-server stand-in, whose store shows what
// arrived. Batch layouts, re-runs, warnings, the server check after a failed hand-over,
// interruptions, and the command line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <thread>

#include "ArchiveServerProcess.h"
#include "KqfexportSetup.h"
#include "BuildVersion.h"
#include "ChildProcess.h"
#include "ExportRunCases.h"
#include "Socket.h"
#include "TestSupport.h"
#include "TextFile.h"

namespace fs = std::filesystem;

namespace {

using namespace kqfexporttest;

std::string Utf16(const std::u16string& text, bool bigEndian) {
  return (bigEndian ? std::string("\xFE\xFF") : std::string("\xFF\xFE")) + platform::WideToUtf16Bytes(text, bigEndian);
}

struct Layout {
  const char* folder;
  std::optional<std::string> index;  // no index.txt when absent
  std::vector<std::pair<std::string, std::string>> files;  // "<folder>": a folder, "<broken>": a broken link
  int result;
  std::string message;
  std::vector<std::string> sent = {};  // the page contents the archive received, in order
  std::pair<std::string, std::string> indexValue = {};  // one more index value the archive received
};

// Document folders are taken in natural order too: doc-2 before doc-10.
const std::vector<Layout>& Layouts() {
  static const std::string kUmlaut = "M\xc3\xbcller";
  static const std::vector<Layout> layouts = {
      {"doc-1", "BARCODE=4711\n", Pages({11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}), 0, "archived",
       {"page 1", "page 2", "page 3", "page 4", "page 5", "page 6", "page 7", "page 8", "page 9", "page 10", "page 11"}},
      {"doc-2", "BARCODE=4711\n",
       {{"scan.tif", "scan"}, {".hidden.tif", "h"}, {"Thumbs.db", "t"}, {"desktop.ini", "d"}, {"THUMBS.DB", "T"}},
       0, "archived", {"scan"}},
      {"doc-3", "BARCODE=4711\n", {{"page-1.tif", "p"}, {"extra", "<folder>"}}, -1,
       "\"extra\" is a folder, not a page file"},
      {"doc-4", "BARCODE=4711\n", {{"page-1.tif", "p"}, {"page-2.tif", "<broken>"}}, -1,
       "\"page-2.tif\" is a symbolic link; links in the batch folder are not followed"},
      {"doc-5", std::nullopt, Pages({1}), -1, "no index.txt in the document folder"},
      {"doc-6", Utf16(u"BARCODE=4711\r\nKUNDE=M\u00fcller\r\n", false), Pages({2, 1}), 0, "archived",
       {"page 1", "page 2"}, {"KUNDE", kUmlaut}},
      {"doc-7", Utf16(u"BARCODE=4711\nKUNDE=M\u00fcller\n", true), Pages({1}), 0, "archived", {"page 1"},
       {"KUNDE", kUmlaut}},
      {"doc-8", "\xEF\xBB\xBF# scanned on line 2\r\nBARCODE=4711\r\n\r\nKUNDE=" + kUmlaut + "\r\n", Pages({1}), 0,
       "archived", {"page 1"}, {"KUNDE", kUmlaut}},
      {"doc-9", "BARCODE=4711\nKUNDE=M\xfcller\n", Pages({1}), -1,
       "index.txt line 2 is not valid UTF-8 (save the file as UTF-8, or as UTF-16 with a byte-order mark)"},
      {"doc-10", "BARCODE=4711\nNOTE=ok \xF0\x9F\x98\x80\n", Pages({1}), 0, "archived", {"page 1"}, {"NOTE", "ok ?"}},
      {"doc-11", "BARCODE=0000\n", Pages({1}), -2, "0000 - Es wurde kein offener Barcode gefunden"},
      {"doc-12", "BARCODE=4711\njust a note\n", Pages({1}), -1, "index.txt line 2: expected NAME=VALUE"},
      {"doc-13", platform::WideToUtf16Bytes(u"BARCODE=4711\r\nKUNDE=M\u00fcller\r\n", false), Pages({1}), -1,
       "index.txt looks like UTF-16 without a byte-order mark (save it as UTF-8, or as UTF-16 with a byte-order "
       "mark)"},
      {"doc-14", platform::WideToUtf16Bytes(u"BARCODE=4711\nKUNDE=M\u00fcller\n", true), Pages({1}), -1,
       "index.txt looks like UTF-16 without a byte-order mark (save it as UTF-8, or as UTF-16 with a byte-order "
       "mark)"},
      // Blanks around names and values are dropped; the ones inside stay.
      {"doc-15", "BARCODE = 4711 \n\t KUNDE  =  " + kUmlaut + " und Sohn \t\n", Pages({1}), 0, "archived",
       {"page 1"}, {"KUNDE", kUmlaut + " und Sohn"}},
  };
  return layouts;
}

// A document folder that is a symbolic link is named as one (the open refuses it as "not a
// folder"); a batch folder at the root of a file system (a tmpfs mounted there) leaves that file
// system's lost+found alone: no document, no line.
TEST(KqfexportBatch, LinkedFolderAndLostFoundAtTheRoot) {
  ToolSetup s;
  s.Document("a", "BARCODE=4711\n", Pages({1}));
  fs::create_directories(s.dir.Path() + "/elsewhere");
  qztest::WriteFile(s.dir.Path() + "/elsewhere/index.txt", "BARCODE=4711\n");
  fs::create_directory_symlink(s.dir.Path() + "/elsewhere", s.batch + "/linked");
  auto run = s.RunBatch();
  EXPECT_EQ(run.ExitCode, 1) << run.Err;
  EXPECT_EQ(Line(run.Out, "linked").at(3), "\"linked\" is a symbolic link; links in the batch folder are not followed");
  EXPECT_EQ(s.server.Documents().size(), 1u);

  if (::geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
  ToolSetup m;
  ASSERT_EQ(qztest::RunProcess({"mount", "-t", "tmpfs", "-o", "size=16m", "tmpfs", m.batch}).ExitCode, 0);
  m.Document("b", "BARCODE=4711\n", Pages({1}));
  fs::create_directories(m.batch + "/lost+found");
  run = m.RunBatch();
  const auto unmounted = qztest::RunProcess({"umount", "-l", m.batch});
  EXPECT_EQ(run.ExitCode, 0) << run.Out << run.Err;
  EXPECT_TRUE(Line(run.Out, "lost+found").empty()) << run.Out;
  EXPECT_EQ(Line(run.Out, "b").at(1), "0") << run.Out;
  EXPECT_EQ(unmounted.ExitCode, 0) << unmounted.Err;
}

TEST(KqfexportBatch, LayoutsLinesMovesAndCopies) {
  ToolSetup s;
  for (const auto& l : Layouts()) s.Document(l.folder, l.index, l.files);
  fs::create_directories(s.batch + "/.trash/x");  // hidden: not a document
  qztest::WriteFile(s.batch + "/notes.txt", "not a document");

  const auto run = s.RunBatch();
  EXPECT_EQ(run.ExitCode, 1) << run.Err;
  const auto lines = qztest::SplitRows(run.Out);
  ASSERT_EQ(lines.size(), Layouts().size()) << run.Out;
  const auto stored = s.server.Documents();
  size_t archived = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    const Layout& l = Layouts()[i];
    SCOPED_TRACE(l.folder);
    EXPECT_EQ(lines[i][0], l.folder);
    EXPECT_EQ(lines[i][1], std::to_string(l.result));
    EXPECT_EQ(lines[i][3], l.message);
    const std::string moved = s.batch + "/done/" + l.folder;
    EXPECT_EQ(fs::exists(moved), l.result == 0);
    EXPECT_EQ(fs::exists(s.batch + "/" + l.folder), l.result != 0);
    // Every result is known: no hand-over record is left, in the batch or in done/.
    EXPECT_FALSE(fs::exists(s.Record(l.folder)));
    EXPECT_FALSE(fs::exists(moved + "/.kqfexport-sent"));
    // The user's page files stay, wherever the folder is now.
    for (const auto& [name, content] : l.files) {
      if (content[0] == '<') continue;
      EXPECT_EQ(qztest::ReadFile((l.result == 0 ? moved : s.batch + "/" + l.folder) + "/" + name), content);
    }
    const qztest::ArchiveServerProcess::Document* doc = nullptr;
    for (const auto& d : stored)
      if (d.title == l.folder) doc = &d;
    ASSERT_EQ(doc != nullptr, l.result == 0);
    if (doc == nullptr) continue;
    ++archived;
    EXPECT_EQ(doc->archive, "ARC1");
    EXPECT_EQ(doc->files, l.sent);
    ASSERT_FALSE(doc->index.empty());
    EXPECT_EQ(doc->index[0], std::make_pair(std::string("BARCODE"), std::string("4711")));
    if (!l.indexValue.first.empty()) {
      EXPECT_EQ(doc->index.at(1), l.indexValue);
    }
  }
  EXPECT_EQ(stored.size(), archived);
  EXPECT_TRUE(s.Copies().empty());
  EXPECT_TRUE(fs::exists(s.batch + "/.trash/x"));
  EXPECT_TRUE(Contains(run.Err, "kqfexport: 7 archived, 8 failed, 0 skipped in ")) << run.Err;
  // The emoji cannot go through the archive's code page: said before the run.
  EXPECT_TRUE(Contains(run.Err, "warning: doc-10: the index value \"NOTE=ok \xF0\x9F\x98\x80\" has characters that "
                                "the archive's code page (Windows-1252) cannot hold: \xF0\x9F\x98\x80"))
      << run.Err;
}

TEST(KqfexportBatch, RerunArchivesNothingTwice) {
  ToolSetup s;
  s.Document("a", "BARCODE=4711\n", Pages({1, 2}));
  s.Document("b", std::nullopt, Pages({1}));
  auto run = s.RunBatch();
  EXPECT_EQ(run.ExitCode, 1) << run.Err;
  EXPECT_EQ(s.server.Documents().size(), 1u);

  // Again: only the document that failed is tried, and it fails again.
  run = s.RunBatch();
  EXPECT_EQ(run.ExitCode, 1) << run.Err;
  ASSERT_EQ(qztest::SplitRows(run.Out).size(), 1u) << run.Out;
  EXPECT_EQ(qztest::SplitRows(run.Out)[0][0], "b");
  EXPECT_EQ(s.server.Documents().size(), 1u);

  // Mended, it goes through; a new folder named like an archived one gets a free name in done/.
  qztest::WriteFile(s.batch + "/b/index.txt", "BARCODE=4711\n");
  s.Document("a", "BARCODE=4711\n", Pages({3}));
  run = s.RunBatch();
  EXPECT_EQ(run.ExitCode, 0) << run.Out << run.Err;
  EXPECT_EQ(s.server.Documents().size(), 3u);
  EXPECT_EQ(qztest::ReadFile(s.batch + "/done/a/page-1.tif"), "page 1");
  EXPECT_EQ(qztest::ReadFile(s.batch + "/done/a-2/page-3.tif"), "page 3");
  EXPECT_TRUE(fs::exists(s.batch + "/done/b/page-1.tif"));

  // Nothing left: an empty batch says so and fails.
  run = s.RunBatch();
  EXPECT_EQ(run.ExitCode, 1);
  EXPECT_EQ(run.Out, "");
  EXPECT_TRUE(Contains(run.Err, "holds no document folders (archived ones are in done/)")) << run.Err;
  EXPECT_EQ(s.server.Documents().size(), 3u);

  // --keep leaves an archived folder in place.
  s.Document("c", "BARCODE=4711\n", Pages({1}));
  run = s.Run({"batch", "--keep", "--config", s.config, "--archive", "ARC1", s.batch});
  EXPECT_EQ(run.ExitCode, 0) << run.Err;
  EXPECT_TRUE(fs::exists(s.batch + "/c/page-1.tif"));
  EXPECT_FALSE(fs::exists(s.batch + "/done/c"));
  EXPECT_TRUE(s.Copies().empty());

  // A name at the length limit that is taken in done/: the free name is cut to fit, at a
  // character's boundary ("\xC3\xA4" would be split by the 255th byte).
  const std::string longest = std::string(252, 'n') + "\xC3\xA4" + "b";
  for (int page : {4, 5}) {
    s.Document(longest, "BARCODE=4711\n", Pages({page}));
    run = s.RunBatch();
    EXPECT_EQ(run.ExitCode, 0) << run.Out << run.Err;
  }
  EXPECT_EQ(qztest::ReadFile(s.batch + "/done/" + longest + "/page-4.tif"), "page 4");
  EXPECT_EQ(qztest::ReadFile(s.batch + "/done/" + std::string(252, 'n') + "-2/page-5.tif"), "page 5");
  // A page whose name is at the limit: its copy for the plug-in leaves the long extension out.
  const std::string page = "p." + std::string(253, 'x');
  s.Document("long-page", "BARCODE=4711\n", {{page, "long"}});
  run = s.RunBatch();
  EXPECT_EQ(run.ExitCode, 0) << run.Out << run.Err;
  EXPECT_EQ(qztest::ReadFile(s.batch + "/done/long-page/" + page), "long");
}

// A SQLite database path with a typo would have the driver create an empty file and the run fail
// on a missing table: the run ends before anything is sent, naming the key and the path.
TEST(KqfexportBatch, MissingSqliteDatabaseEndsTheRunBeforeAnythingIsSent) {
  ToolSetup s;
  s.Document("a", "BARCODE=4711\n", Pages({1}));
  std::string text = qztest::ReadFile(s.config);
  const std::string kqf = s.db.ConnectionString(s.kqf);
  const size_t at = kqf.find("Database=") + 9;
  const std::string path = kqf.substr(at, kqf.find(';', at) - at);
  text.replace(text.find(path), path.size(), path + "x");
  qztest::WriteFile(s.config, text);
  for (const char* command : {"batch", "export"}) {
    SCOPED_TRACE(command);
    const auto run = std::string(command) == "batch"
                         ? s.RunBatch()
                         : s.Run({"export", "--config", s.config, "--index", "BARCODE=4711", s.batch + "/a/page-1.tif"});
    EXPECT_EQ(run.ExitCode, 2) << run.Err;
    EXPECT_EQ(run.Out, "");
    EXPECT_TRUE(Contains(run.Err, "kqfexport: KQFDBCONSTR names the SQLite database " + path +
                                      "x, which does not exist (the SQLite driver would create it empty; check the path)"))
        << run.Err;
    EXPECT_FALSE(fs::exists(path + "x"));
  }
  EXPECT_TRUE(s.server.Documents().empty());
  EXPECT_TRUE(fs::exists(s.batch + "/a/index.txt"));
}

TEST(KqfexportBatch, EmptyBatch) {
  ToolSetup s;
  const auto run = s.RunBatch();
  EXPECT_EQ(run.ExitCode, 1);
  EXPECT_EQ(run.Out, "");
  EXPECT_TRUE(Contains(run.Err, "kqfexport: the batch folder " + s.batch + " holds no document folders; nothing to export"))
      << run.Err;
}

// Test mode and mistakes in the configuration: said on stderr before anything is sent, the run
// goes on.
TEST(KqfexportBatch, WarningsBeforeTheRun) {
  ToolSetup s("<CHKPAGECOUNT=nein><TESTMODE=ja><DocSever=arch1><UNSHARP=Ture><AOENABLED=On><ALLOWDOUBLPC=False>"
              "<CREATELINK= yes ><Color=blue>");
  s.Document("Rechnung \xE2\x82\xAC 5 \xE2\x86\x92 A", "BARCODE=4711\n", Pages({1}));  // the euro sign fits, the arrow not
  const auto run = qztest::RunProcess({kTool, "--library", kLibrary, "batch", "--config", s.config, s.batch}, "", s.Env());
  EXPECT_EQ(run.ExitCode, 1) << run.Err;
  const auto lines = qztest::SplitRows(run.Out);
  ASSERT_EQ(lines.size(), 1u) << run.Out;
  EXPECT_EQ(lines[0][1], "-2");
  EXPECT_EQ(platform::Utf8ToWide(lines[0][3]), exportrun::kMsgTestMode);

  std::vector<std::string> err;
  for (const auto& row : qztest::SplitRows(run.Err)) err.push_back(row.at(0));
  ASSERT_GE(err.size(), 7u) << run.Err;
  EXPECT_EQ(err[0],
            "kqfexport: test mode is on (TESTMODE): documents are archived and link records written, but the KQF "
            "records are not marked as archived; each document reports -2 with the test-mode message and stays in "
            "the batch");
  const std::vector<std::string> expected = {
      "kqfexport: warning: configuration key \"DocSever\" is not one the plug-in knows; it is ignored (did you mean "
      "DOCSERVER?)",
      "kqfexport: warning: configuration key UNSHARP has the value \"Ture\", which is neither a yes-word nor a "
      "no-word: it counts as no (yes-words: JA, YES, OK, 1, X, TRUE, WAHR, RICHTIG, KORREKT, RIGHT, YAP, OUI, "
      "CORRECT, JAU, YO, JO, YEP, YEPP, YAPP, YUP, Y)",
      "kqfexport: warning: configuration key AOENABLED has the value \"On\", which is neither a yes-word nor a "
      "no-word: it counts as no (yes-words: JA, YES, OK, 1, X, TRUE, WAHR, RICHTIG, KORREKT, RIGHT, YAP, OUI, "
      "CORRECT, JAU, YO, JO, YEP, YEPP, YAPP, YUP, Y)",
      "kqfexport: warning: configuration key \"Color\" is not one the plug-in knows; it is ignored (a typo?)",
      "kqfexport: warning: no --archive given: the documents go out with an empty archive name",
      "kqfexport: warning: Rechnung \xE2\x82\xAC 5 \xE2\x86\x92 A: the title \"Rechnung \xE2\x82\xAC 5 \xE2\x86\x92 A\" "
      "has characters that the archive's code page (Windows-1252) cannot hold: \xE2\x86\x92 (they would arrive as "
      "\"?\")",
  };
  EXPECT_EQ(std::vector<std::string>(err.begin() + 1, err.begin() + 7), expected);
  EXPECT_TRUE(Contains(run.Err, "0 archived, 1 archived in test mode (KQF not marked), 0 failed, 0 skipped")) << run.Err;
  // Archived all the same, with the arrow as "?"; the folder stays, the record is not marked.
  const auto stored = s.server.Documents();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].title, "Rechnung \xE2\x82\xAC 5 ? A");
  EXPECT_TRUE(fs::exists(s.batch + "/Rechnung \xE2\x82\xAC 5 \xE2\x86\x92 A/page-1.tif"));
  EXPECT_EQ(s.db.Exec(s.kqf, "SELECT ZDMSTS FROM ZDMNNCI WHERE ZDMKEY = 1;"), "O\n");
}

// A KQF or link database this run cannot write (here: the user nobody, who may only read it) is
// found before anything is sent: each such database is named and nothing goes to the archive,
// instead of archiving every document and marking none.
TEST(KqfexportBatch, UnwritableDatabaseSendsNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs the tool as the user nobody, who may only read the database: needs root";
  ToolSetup s;
  s.Document("a", "BARCODE=4711\n", Pages({1}));
  s.Document("b", "KQFKEY=2\n", Pages({1}));
  qztest::WriteFile(s.batch + "/.kqfexport.lock", "");  // made by an earlier run of root's
  OpenToNobody(s);
  if (HasFailure()) return;
  // The run may write the batch and the document folders (done/, the hand-over records), not the databases.
  for (const auto& folder : {s.batch, s.batch + "/a", s.batch + "/b"}) fs::permissions(folder, fs::perms(0777));
  const auto run = qztest::RunProcess(AsNobody(s.BatchArgs()), "", s.Env());
  EXPECT_EQ(run.ExitCode, 2) << run.Err;
  EXPECT_EQ(run.Out, "");
  for (const auto& [key, db] : {std::pair<std::string, std::string>{"KQFDBCONSTR", s.kqf}, {"LINKCONSTR", s.link}}) {
    EXPECT_TRUE(Contains(run.Err, "kqfexport: " + key + " names the SQLite database " + s.DbFile(db) +
                                      ", which cannot be written (Permission denied); documents would be archived and "
                                      "left unmarked; nothing is sent\n"))
        << run.Err;
  }
  EXPECT_TRUE(s.server.Documents().empty());
  EXPECT_FALSE(fs::exists(s.Record("a")));
}

// After the archive-server message the host says where the server is configured and what a TCP
// connection to it gives, once: the documents after it would meet the same address, and the run
// stops sending (a wrong port would repeat the same paragraph for each).
TEST(KqfexportBatch, ServerCheckAfterABadAnswer) {
  ToolSetup s;
  s.Document("a", "BARCODE=4711\n", Pages({1}));
  s.Document("b", "BARCODE=4711\n", Pages({1}));
  qztest::ArchiveOracle closes;  // accepts and closes without an answer
  closes.Start("close");
  struct Case {
    std::string server;
    int port;
    std::string tail;
  };
  const int closed = exportrun::ClosedPort();
  const std::vector<Case> cases = {
      {"127.0.0.1", closed, "; a TCP connection to it is refused: nothing listens on that port ("},
      {"no-such-host.invalid", closed, "; a TCP connection to it fails: the name is not found (cannot resolve host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server + ":" + std::to_string(c.port));
    s.WriteConfig(c.port, "<CHKPAGECOUNT=nein>", c.server);
    const auto run = s.RunBatch();
    EXPECT_EQ(run.ExitCode, 1);
    ASSERT_EQ(qztest::SplitRows(run.Out).size(), 1u) << run.Out;
    EXPECT_EQ(platform::Utf8ToWide(qztest::SplitRows(run.Out)[0][3]), exportrun::kMsgBadAnswer);
    EXPECT_TRUE(Contains(run.Err, "kqfexport: a: the archive server is configured as DOCSERVER:DOCSERVERPORT " +
                                      c.server + ":" + std::to_string(c.port) + c.tail))
        << run.Err;
    EXPECT_FALSE(Contains(run.Err, "kqfexport: b: ")) << run.Err;
    EXPECT_TRUE(Contains(run.Err, "kqfexport: stopped: the archive server on DOCSERVER:DOCSERVERPORT " + c.server +
                                      ":" + std::to_string(c.port) + " did not take a (see above), and would take "
                                      "none of the documents after it either; the documents after a are not sent\n"))
        << run.Err;
    EXPECT_FALSE(fs::exists(s.Record("b")));
  }
  // A server that took the whole document and closed without an answer may have stored it: the
  // tool says that, not where the server is (see KqfexportHandover_test).
  s.WriteConfig(closes.Port(), "<CHKPAGECOUNT=nein>");
  const auto lost = s.RunBatch();
  EXPECT_TRUE(Contains(lost.Err, "kqfexport: a: the whole document went to the archive server, but no valid answer "
                                   "came back (lost or cut off), so the archive may hold it"))
      << lost.Err;
  EXPECT_FALSE(Contains(lost.Err, "is configured as DOCSERVER:DOCSERVERPORT")) << lost.Err;
  fs::remove(s.Record("a"));  // the oracle keeps nothing: released
  // A server that takes the connection but reads nothing: the document does not go out whole (the
  // plug-in's wait for each piece runs out), so the server is described.
  {
    platform::TcpListener silent;
    silent.Listen("127.0.0.1", 0);
    ToolSetup big;
    big.StallOnALargePage(silent, size_t(48) << 20);
    const auto stalled = big.RunBatch();
    EXPECT_TRUE(Contains(stalled.Err, "kqfexport: big: the archive server is configured as DOCSERVER:DOCSERVERPORT "
                                      "127.0.0.1:" + std::to_string(silent.Port()) +
                                          "; a TCP connection to it succeeds, so something listens there but did not "
                                          "answer as the archive server does"))
        << stalled.Err;
    EXPECT_FALSE(fs::exists(big.Record("big")));
  }
  // A port text that is no port number.
  std::string text = qztest::ReadFile(s.config);
  text.replace(text.find("<DOCSERVERPORT="), 15, "<DOCSERVERPORT=44x");
  qztest::WriteFile(s.config, text);
  const auto run = s.RunBatch();
  EXPECT_TRUE(Contains(run.Err, "DOCSERVER:DOCSERVERPORT 127.0.0.1:44x" + std::to_string(closes.Port()) +
                                    "; that is not a port number (1 to 65535)"))
      << run.Err;
}

// An archive server that takes some documents and not others (one larger than it accepts, cut off
// before it went out whole) is reached: the run goes on with the documents after it, which it
// takes, and stops only where nothing can reach the server at all.
TEST(KqfexportBatch, ServerThatTakesSomeDocumentsOnly) {
  ToolSetup s;
  qztest::ChildProcess limited({std::string(QZ_BINARY_DIR) + "/archive-server", "--port", "0", "--store",
                                s.dir.Path() + "/limited-store", "--max-request", "64K"},
                               s.dir.Path() + "/limited");
  const std::string line = limited.WaitForOutput("PORT ", 120000);
  const int port = std::stoi(line.rfind("PORT ", 0) == 0 ? line.substr(5) : line);
  s.WriteConfig(port, "<CHKPAGECOUNT=nein>");
  s.Document("a", "BARCODE=4711\n", {{"page-1.tif", std::string(size_t(32) << 20, 'L')}});
  s.Document("b", "BARCODE=4711\n", Pages({1}));
  const auto run = s.RunBatch();
  const auto rows = qztest::SplitRows(run.Out);
  ASSERT_EQ(rows.size(), 2u) << run.Out << run.Err;
  EXPECT_NE(rows[0][1], "0") << run.Out;
  EXPECT_EQ(rows[1][0], "b");
  EXPECT_EQ(rows[1][1], "0") << run.Out << run.Err;
  EXPECT_FALSE(Contains(run.Err, "kqfexport: stopped:")) << run.Err;
  EXPECT_TRUE(fs::exists(s.batch + "/done/b"));
  limited.Signal(SIGTERM);
  limited.Wait();
}

// SIGINT while the plug-in waits for the archive's answer removes the copies; a run killed outright
// leaves its copies to the next run, which removes them. Each run is held there by an archive that
// keeps its answer until the test lets it go, however slow the machine.
TEST(KqfexportBatch, InterruptedRuns) {
  ToolSetup s;
  const std::string page = "page held";
  auto held = [&] { s.Document("held", "BARCODE=4711\n", {{"page-1.tif", page}}); };
  held();

  // Once the document is in the archive's hands (its copy made, its hand-over recorded), the run
  // is in the plug-in, waiting for the answer.
  auto startAndWaitForAnswer = [&](const HeldAnswer& archive, const std::string& name) {
    auto run = s.StartBatch(name);
    if (!archive.WaitForDocument(*run)) ADD_FAILURE() << "the document did not reach the archive: " << run->Err();
    if (!s.WaitForHandover(*run, "held")) ADD_FAILURE() << "no hand-over recorded: " << run->Err();
    return run;
  };

  // Waits until the run wrote `text` to stderr; false when it ended first.
  auto waitForErr = [](qztest::ChildProcess& run, const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!Contains(run.Err(), text) && run.Running() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return Contains(run.Err(), text);
  };
  const std::string settling = ": the run ends once the document in hand is settled (send SIGINT or SIGTERM once "
                               "more to end it at once)\n";

  // One SIGTERM: the document in hand settles (the run waits for the answer, then files it), the
  // next is not started, and the run ends by the signal with its summary. The record of the
  // document it did not come to holds nothing back, on any boot.
  // SIGHUP (an ssh session that drops) ends a run the same way.
  s.Document("small", "BARCODE=4711\n", Pages({1}));
  for (const auto& [sig, name] : {std::pair<int, std::string>{SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}}) {
    SCOPED_TRACE(name);
    HeldAnswer archive(s, name);
    auto settled = startAndWaitForAnswer(archive, name);
    settled->Signal(sig);
    ASSERT_TRUE(waitForErr(*settled, "kqfexport: " + name + settling)) << settled->Err();
    archive.Release();
    EXPECT_EQ(settled->Wait(), 128 + sig) << settled->Err();
    EXPECT_TRUE(Contains(settled->Err(), "kqfexport: interrupted by " + name +
                                             "; every document it came to is settled\n"
                                             "kqfexport: 1 archived, 0 failed, 1 skipped in "))
        << settled->Err();
    EXPECT_EQ(qztest::SplitRows(settled->Out()).size(), 1u) << settled->Out();
    EXPECT_EQ(archive.oracle.Requests().size(), 1u);
    EXPECT_TRUE(fs::exists(s.batch + "/done/held"));
    EXPECT_FALSE(fs::exists(s.Record("small")));
    EXPECT_TRUE(s.Copies().empty());
    fs::remove_all(s.batch + "/done/held");
    held();
  }

  // A second SIGINT ends the run at once, with the document in the plug-in's hands.
  {
    HeldAnswer archive(s, "SIGINT");
    auto interrupted = startAndWaitForAnswer(archive, "sigint");
    interrupted->Signal(SIGINT);
    ASSERT_TRUE(waitForErr(*interrupted, "kqfexport: SIGINT" + settling)) << interrupted->Err();
    interrupted->Signal(SIGINT);
    EXPECT_EQ(interrupted->Wait(), 128 + SIGINT) << interrupted->Err();
    // The document after it was about to be handed over ("next"), never was: its record says
    // ready again, so that after the machine restarts it holds nothing back either.
    EXPECT_EQ(qztest::ReadFile(s.Record("small")).rfind("state=ready\n", 0), 0u) << qztest::ReadFile(s.Record("small"));
    fs::remove_all(s.batch + "/small");
    EXPECT_TRUE(s.Copies().empty());
    EXPECT_TRUE(Contains(interrupted->Err(), "kqfexport: interrupted by SIGINT; the page copies are removed\n"))
        << interrupted->Err();
    EXPECT_TRUE(Contains(interrupted->Err(), "0 archived, 0 failed, 2 skipped")) << interrupted->Err();
    EXPECT_EQ(qztest::ReadFile(s.batch + "/held/page-1.tif"), page);
    // It was in the plug-in's hands: whether the archive has it is not known, so it is held back.
    EXPECT_TRUE(Contains(interrupted->Err(), "kqfexport: held was being exported: whether it reached the archive is "
                                             "not known; later runs hold it back until it is released (" +
                                                 s.Record("held") + ")\n"))
        << interrupted->Err();
    ASSERT_TRUE(fs::exists(s.Record("held")));
    fs::remove(s.Record("held"));  // the test's archive keeps nothing: released
  }

  HeldAnswer archive(s, "SIGKILL");
  auto killed = startAndWaitForAnswer(archive, "sigkill");
  killed->Signal(SIGKILL);
  EXPECT_EQ(killed->Wait(), 128 + SIGKILL);
  const auto left = s.Copies();
  ASSERT_EQ(left.size(), 1u);
  // Kept: a copy folder of a process that still runs (this one), and one whose run holds its lock
  // (flock(1) here) under the id of a process that has ended (a run in a container, whose ids
  // mean nothing here). Removed: a folder no run holds that has not changed for a day, under the id
  // of a process that runs (a run in a container left it).
  const std::string alive = s.temp + "/kqfexport-" + std::to_string(::getpid()) + "-1";
  const std::string dayOld = s.temp + "/kqfexport-" + std::to_string(::getpid()) + "-2";
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  const std::string locked = s.temp + "/kqfexport-" + std::to_string(child) + "-1";
  // Under the name a run makes its folder under before it holds it (a run killed right then, or
  // one making it now): kept while it is new, though its id is no process; removed after a day.
  const std::string making = s.temp + "/.kqfexport-" + std::to_string(child) + "-1-0badf00d";
  const std::string madeLongAgo = s.temp + "/.kqfexport-" + std::to_string(child) + "-2-0badf00d";
  for (const auto& folder : {alive, dayOld, locked, making, madeLongAgo}) fs::create_directories(folder);
  qztest::WriteFile(dayOld + "/0001.tif", "page");
  for (const auto& folder : {dayOld, madeLongAgo})
    fs::last_write_time(folder, fs::file_time_type::clock::now() - std::chrono::hours(25));
  qztest::ChildProcess holder({"/usr/bin/flock", "-x", locked, "/bin/sh", "-c", "echo held; exec sleep 600"},
                              s.dir.Path() + "/holder");
  ASSERT_EQ(holder.WaitForOutput("held", 120000), "");

  s.WriteConfig(exportrun::ClosedPort(), "<CHKPAGECOUNT=nein>");
  const auto next = s.RunBatch();
  EXPECT_EQ(next.ExitCode, 1);
  for (const auto& removed : {left[0], dayOld, madeLongAgo})
    EXPECT_TRUE(Contains(next.Err, "kqfexport: removed page copies left by an ended run: " + removed)) << next.Err;
  auto copies = s.Copies();
  std::sort(copies.begin(), copies.end());
  std::vector<std::string> kept = {alive, locked};
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(copies, kept);
  EXPECT_TRUE(fs::is_directory(making));
  EXPECT_FALSE(fs::exists(madeLongAgo));
  EXPECT_EQ(archive.oracle.Requests().size(), 1u);
  // The killed run had handed it over: held back, not sent.
  EXPECT_TRUE(Contains(next.Out, "held\t-1\t0.000s\theld back: an earlier run handed it to the archive")) << next.Out;
}

// Two runs whose process ids are equal, one on this machine and one in a container (its own process
// namespace, where the run is process 1), share the temporary folder: each keeps to copy folders of
// its own. A folder named by the other run's id with that run's page in it, held by that run (flock
// here), stays as it is, and the container's run sends its own page, not the other's.
TEST(KqfexportBatch, ARunInAContainerLeavesTheCopiesOfARunWithTheSameIdAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "makes a process namespace: needs root";
  if (qztest::RunProcess({"unshare", "--pid", "--fork", "true"}).ExitCode != 0)
    GTEST_SKIP() << "unshare --pid cannot make a process namespace here";
  ToolSetup s;
  s.Document("a", "BARCODE=4711\n", {{"page-1.tif", "the container's page"}});
  fs::create_directories(s.temp);
  // What a run of process 1 would name the folder of its first document, and of its second; held.
  std::vector<std::string> others;
  for (const char* number : {"1", "2"}) {
    const std::string other = s.temp + "/kqfexport-1-" + number;
    fs::create_directories(other);
    qztest::WriteFile(other + "/0001.tif", "the other run's page");
    others.push_back(other);
  }
  qztest::ChildProcess holder({"/usr/bin/flock", "-x", others[0], "/usr/bin/flock", "-x", others[1], "/bin/sh", "-c",
                               "echo held; exec sleep 600"},
                              s.dir.Path() + "/holder");
  ASSERT_EQ(holder.WaitForOutput("held", 120000), "");

  // The tool itself is process 1 in the new namespace.
  std::vector<std::string> argv = {"unshare", "--pid", "--fork"};
  for (const auto& a : s.BatchArgs()) argv.push_back(a);
  const auto run = qztest::RunProcess(argv, "", s.Env());
  EXPECT_EQ(run.ExitCode, 0) << run.Err;
  for (const auto& other : others)
    EXPECT_EQ(qztest::ReadFile(other + "/0001.tif"), "the other run's page") << other << "\n" << run.Err;
  const auto documents = s.server.Documents();
  ASSERT_EQ(documents.size(), 1u) << run.Err;
  ASSERT_EQ(documents[0].files.size(), 1u);
  EXPECT_EQ(documents[0].files[0], "the container's page");
  // Its own copies went; the other run's stayed.
  auto copies = s.Copies();
  std::sort(copies.begin(), copies.end());
  EXPECT_EQ(copies, others);
}

// export without a page file sends a document of 0 pages: said before it is sent; a page given
// either way silences it.
TEST(KqfexportCommandLine, ExportWithoutPagesIsWarned) {
  ToolSetup s;
  const std::string page = s.dir.Path() + "/scan.tif";
  qztest::WriteFile(page, "scan");
  const std::string warning =
      "kqfexport: warning: no page file given (--page FILE, or FILE after the options): the document goes out with 0 "
      "pages\n";
  struct Case {
    std::vector<std::string> pages;
    bool warned;
    size_t sent;
  };
  const std::vector<Case> cases = {{{}, true, 0}, {{"--page", page}, false, 1}, {{page}, false, 1}};
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    std::vector<std::string> args = {"export", "--config", s.config, "--archive", "ARC1", "--index", "BARCODE=4711"};
    args.insert(args.end(), cases[i].pages.begin(), cases[i].pages.end());
    std::set<std::string> before;
    for (const auto& d : s.server.Documents()) before.insert(d.docId);
    const auto run = s.Run(args);
    EXPECT_EQ(run.ExitCode, 0) << run.Err;
    EXPECT_EQ(Contains(run.Err, warning), cases[i].warned) << run.Err;
    // The document this run sent: the store lists its documents in no particular order.
    const auto after = s.server.Documents();
    ASSERT_EQ(after.size(), i + 1);
    const auto sent = std::find_if(after.begin(), after.end(), [&](const auto& d) { return !before.count(d.docId); });
    ASSERT_NE(sent, after.end());
    EXPECT_EQ(sent->files.size(), cases[i].sent);
  }
}

// The name the program was started by (argv[0]) is no file of the program's to open: another user
// can plant a FIFO under it (in the working folder, when an empty LD_LIBRARY_PATH element makes the
// working folder a library folder, or wherever argv[0] points), and opening that would stop the
// program before main. Started with argv[0] naming a FIFO, the tool never opens it and ends as
// usual. (A reader of the FIFO is seen by opening it for writing without waiting: whoever opened it
// for reading waits until a writer comes, so no opening goes unseen; the loop ends when the tool
// ends, and only a tool that hangs for another reason meets the guard.)
TEST(KqfexportCommandLine, AFifoNamedLikeTheProgramIsNeverOpened) {
  qztest::TempDir dir("qzkqfargv0");
  const std::string fifo = dir.Path() + "/kqfexport";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0) << std::strerror(errno);
  if (pid == 0) {
    const char* argv[] = {fifo.c_str(), "--version", nullptr};
    ::execv(kTool.c_str(), const_cast<char* const*>(argv));
    ::_exit(127);
  }
  int opened = 0, status = 0;
  const auto guard = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    ASSERT_GE(done, 0) << std::strerror(errno);
    if (done == pid) break;
    if (const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); fd >= 0) {
      ++opened;  // the tool opened the FIFO and waits in that opening: closing lets it go on
      ::close(fd);
    }
    if (std::chrono::steady_clock::now() > guard) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      FAIL() << "kqfexport --version did not end";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(opened, 0) << "the tool opened the FIFO its argv[0] names";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// configure in a Wayland session without an X server (only WAYLAND_DISPLAY set): the reason names
// the setting that makes the dialog use Wayland.
TEST(KqfexportCommandLine, ConfigureWithOnlyAWaylandDisplayNamesQtQpaPlatform) {
  if (!fs::exists(std::string(QZ_BINARY_DIR) + "/libqzkqfexportdlg.so")) GTEST_SKIP() << "the dialog library is not built";
  ToolSetup s;
  const std::string before = qztest::ReadFile(s.config);
  qztest::ScopedEnv noDisplay("DISPLAY", nullptr), noPlatform("QT_QPA_PLATFORM", nullptr);
  struct Case {
    const char* wayland;  // WAYLAND_DISPLAY; nullptr: unset
    std::string err;
  };
  const std::vector<Case> cases = {
      {"wayland-0", "no display: DISPLAY is not set; WAYLAND_DISPLAY is set, but the dialog uses Wayland "
                    "only with QT_QPA_PLATFORM=wayland (set it, or run it where DISPLAY is set)\n"},
      {nullptr, "no display: DISPLAY is not set (run it in a desktop session or with ssh -X"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wayland ? c.wayland : "unset");
    qztest::ScopedEnv wayland("WAYLAND_DISPLAY", c.wayland);
    const auto run = qztest::RunProcess({"timeout", "120", kTool, "--library", kLibrary, "configure", "--config", s.config},
                                        "", s.Env());
    EXPECT_EQ(run.ExitCode, 2) << run.Err;
    EXPECT_TRUE(Contains(run.Err, c.err)) << run.Err;
    EXPECT_EQ(qztest::ReadFile(s.config), before);
  }
}

TEST(KqfexportCommandLine, ParsingTable) {
  ToolSetup s;
  s.Document("a", "BARCODE=4711\n", Pages({1}));
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string out;  // a part of stdout
    std::string err;  // a part of stderr
  };
  const std::string c = s.config, b = s.batch;
  const std::vector<Case> cases = {
      {{"--help"}, 0, "Exit status: 0", ""},
      {{"batch", "--config", c, "--help", b}, 0, "page-2 comes before page-10", ""},
      {{"--version"}, 0, std::string("kqfexport ") + QZ_VERSION_TEXT + "\nlibqzkqfexport.so " + QZ_VERSION_TEXT, ""},
      {{"version"}, 0, QZ_VERSION_TEXT, ""},
      {{}, 2, "", "kqfexport: no command given\nusage: kqfexport"},
      {{"frobnicate"}, 2, "", "unknown command frobnicate"},
      {{"--frob", "version"}, 2, "", "unknown option --frob"},
      {{"version", "extra"}, 2, "", "unexpected argument extra"},
      {{"export", "page.tif"}, 2, "", "export needs --config FILE"},
      {{"export", "--config"}, 2, "", "--config needs a value"},
      {{"export", "--config", c, "--archive", "--title", "x"}, 2, "", "--archive needs a value"},
      {{"export", "--config", c, "--config", c}, 2, "", "--config is given twice"},
      {{"export", "--config", c, "--index", "BARCODE"}, 2, "", "--index needs NAME=VALUE, got BARCODE"},
      {{"export", "--config", c, "--index", "=4711"}, 2, "", "--index needs NAME=VALUE, got =4711"},
      {{"export", "--config", c, "--index", "  =4711"}, 2, "", "--index needs NAME=VALUE, got   =4711"},
      {{"export", "--config", c, "--keep"}, 2, "", "--keep does not go with export"},
      {{"batch", "--config", c, "--index", "A=1", b}, 2, "", "--index does not go with batch"},
      {{"batch", "--config", c, "--page", "p.tif", b}, 2, "", "--page does not go with batch"},
      {{"version", "--archive", "ARC"}, 2, "", "--archive does not go with version"},
      {{"batch", "--config", c}, 2, "", "batch needs exactly one folder"},
      {{"batch", "--config", c, b, b}, 2, "", "batch needs exactly one folder"},
      {{"batch", "--config", c, b + "/missing"}, 2, "", "cannot read the folder " + b + "/missing"},
      {{"batch", "--config", s.dir.Path() + "/none.txt", b}, 2, "", "cannot read the configuration file"},
  };
  for (const auto& t : cases) {
    std::string line;
    for (const auto& a : t.args) line += a + " ";
    SCOPED_TRACE(line);
    const auto run = s.Run(t.args);
    EXPECT_EQ(run.ExitCode, t.exitCode) << run.Err;
    EXPECT_TRUE(Contains(run.Out, t.out)) << run.Out;
    EXPECT_TRUE(Contains(run.Err, t.err)) << run.Err;
    if (t.exitCode == 2) {
      EXPECT_EQ(run.Out, "");
    }
  }
  // --library with a file that is no plug-in.
  const auto bad = qztest::RunProcess({kTool, "--library", c, "version"}, "", s.Env());
  EXPECT_EQ(bad.ExitCode, 2);
  EXPECT_TRUE(Contains(bad.Err, "kqfexport: cannot load " + c)) << bad.Err;
  // One document from the command line; "--" ends the options. The user's file stays.
  const std::string page = s.dir.Path() + "/scan.tif";
  qztest::WriteFile(page, "scan");
  const auto one = s.Run({"export", "--config", c, "--archive", "ARC1", "--index", " BARCODE = 4711 ", "--", page});
  EXPECT_EQ(one.ExitCode, 0) << one.Out << one.Err;
  EXPECT_EQ(qztest::SplitRows(one.Out).at(0).at(0), "document");
  ASSERT_EQ(s.server.Documents().size(), 1u);
  EXPECT_EQ(s.server.Documents()[0].files, std::vector<std::string>{"scan"});
  EXPECT_EQ(s.server.Documents()[0].index.at(0), std::make_pair(std::string("BARCODE"), std::string("4711")));
  EXPECT_EQ(qztest::ReadFile(page), "scan");
  EXPECT_TRUE(s.Copies().empty());
}

}  // namespace
