// What kqfexport meets in a batch that it does not control: answers after the whole document went
// out that are no refusal of the archive, a peer that does not speak the archive protocol, a batch
// folder written by another user who plants links, hard links, FIFOs and records of his own, a
// run on done/, folder names with tabs and line breaks, and a batch larger than the open-file
// limit. The built tool, plug-in and archive-server stand-in; the other user is nobody (setpriv),
// the answers come from a Python peer we did not write the client for.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "KqfexportSetup.h"
#include "TestSupport.h"

namespace fs = std::filesystem;

namespace {

using namespace kqfexporttest;


// A peer that reads each request to its closing tag and answers it with fixed bytes, counting the
// requests in a file.
class FixedAnswerPeer {
 public:
  FixedAnswerPeer(const std::string& dir, const std::string& answer)
      : count_(dir + "/requests"),
        process_({"/usr/bin/python3", "-c",
                  "import re, socket, sys\n"
                  "answer = bytes.fromhex(sys.argv[1])\n"
                  "s = socket.socket()\n"
                  "s.bind(('127.0.0.1', 0))\n"
                  "s.listen(16)\n"
                  "print('PORT', s.getsockname()[1], flush=True)\n"
                  "while True:\n"
                  "    c, _ = s.accept()\n"
                  "    data = b''\n"
                  "    while True:\n"
                  "        m = re.match(rb'<([^<>]*)>', data[:4096])\n"
                  "        if m and data.endswith(b'</' + m.group(1) + b'>'):\n"
                  "            break\n"
                  "        piece = c.recv(65536)\n"
                  "        if not piece:\n"
                  "            break\n"
                  "        data += piece\n"
                  "    with open(sys.argv[2], 'a') as f:\n"
                  "        f.write('request\\n')\n"
                  "    c.sendall(answer)\n"
                  "    c.close()\n",
                  Hex(answer), count_},
                 dir + "/peer") {
    port_ = std::stoi(process_.WaitForOutput("PORT ", 180000));  // python starts slowly on a busy machine
  }
  int Port() const { return port_; }
  size_t Requests() const {
    std::error_code ec;
    if (!fs::exists(count_, ec)) return 0;
    return qztest::SplitRows(qztest::ReadFile(count_)).size();
  }

 private:
  static std::string Hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
      out += digits[c >> 4];
      out += digits[c & 15];
    }
    return out;
  }
  std::string count_;
  qztest::ChildProcess process_;
  int port_ = 0;
};

std::string Base64(const std::string& text) {
  static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < text.size(); i += 3) {
    const uint32_t n = (static_cast<unsigned char>(text[i]) << 16) |
                       (i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) << 8 : 0) |
                       (i + 2 < text.size() ? static_cast<unsigned char>(text[i + 2]) : 0);
    out += table[(n >> 18) & 63];
    out += table[(n >> 12) & 63];
    out += i + 1 < text.size() ? table[(n >> 6) & 63] : '=';
    out += i + 2 < text.size() ? table[n & 63] : '=';
  }
  return out;
}

// An answer of the archive protocol: encoded items in a frame of the type.
std::string Frame(const std::string& type, const std::vector<std::string>& items) {
  std::string body;
  for (const auto& i : items) body += "<" + Base64(i) + ">";
  return "<" + type + "><enc=mime><comp=false>" + body + "</" + type + ">";
}

// After the whole document went out, only a RESULT whose Result says no proves it was not stored.
// Any other answer leaves it held back (record "no answer"), names what answered and stops the
// run; the re-run sends it nowhere. A refusal releases it, and the run goes on. A Result that is
// OK once blanks around it are trimmed (a proxy's padding, a CR) is no refusal: stored.
TEST(KqfexportAnswers, OnlyAnExplicitRefusalReleasesADocument) {
  struct Case {
    std::string name, answer;
    bool refusal;
    std::string shown;  // what the run says answered
    bool stored = false;
  };
  const std::vector<Case> cases = {
      {"a proxy's error page", "<html><body>502 Bad Gateway</body></html>", false,
       "<html><body>502 Bad Gateway</body></html>"},
      {"an empty RESULT", "<RESULT></RESULT>", false, "<RESULT></RESULT>"},
      {"an ERROR answer", Frame("ERROR", {"Message=internal error"}), false, "<ERROR><enc=mime>"},
      {"a RESULT without Result", Frame("RESULT", {"DocId=77"}), false, "<RESULT><enc=mime><comp=false>"},
      {"a web server on the port", "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n", false,
       "HTTP/1.1 400 Bad Request  Content-Length: 0"},
      {"a refusal", Frame("RESULT", {"Result=ERROR", "Message=archive refused"}), true, ""},
      {"OK after a blank", Frame("RESULT", {"Result= OK", "DocId=77"}), false, "", true},
      {"OK and a blank", Frame("RESULT", {"Result=OK ", "DocId=77"}), false, "", true},
      {"OK and a CR", Frame("RESULT", {"Result=OK\r", "DocId=77"}), false, "", true},
      {"ok between tabs", Frame("RESULT", {"Result=\tok\t", "DocId=77"}), false, "", true},
      // A TLS port, or a service that reads and closes: not a byte comes back.
      {"no byte at all", "", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToolSetup s;
    s.Document("a", "BARCODE=4711\n", Pages({1}));
    s.Document("b", "KQFKEY=2\n", Pages({1}));
    FixedAnswerPeer peer(s.dir.Path(), c.answer);
    s.WriteConfig(peer.Port(), "<CHKPAGECOUNT=nein>");
    const auto run = s.RunBatch();
    if (c.stored) {
      EXPECT_EQ(run.ExitCode, 0) << run.Out << run.Err;
      EXPECT_EQ(Line(run.Out, "a").at(1), "0") << run.Out;
      EXPECT_EQ(Line(run.Out, "b").at(1), "0") << run.Out;
      EXPECT_TRUE(fs::exists(s.batch + "/done/a/index.txt"));
      EXPECT_FALSE(fs::exists(s.batch + "/done/a/.kqfexport-sent"));
      EXPECT_EQ(peer.Requests(), 2u);
      continue;
    }
    EXPECT_EQ(run.ExitCode, 1) << run.Err;
    ASSERT_EQ(Line(run.Out, "a").size(), 4u) << run.Out;
    EXPECT_EQ(Line(run.Out, "a")[1], "-1");
    if (c.refusal) {
      EXPECT_FALSE(fs::exists(s.Record("a")));
      EXPECT_EQ(peer.Requests(), 2u);  // "b" went too
      EXPECT_FALSE(Contains(run.Err, "stopped")) << run.Err;
      continue;
    }
    EXPECT_EQ(RecordState(s.Record("a")), "no answer");
    const std::string port = std::to_string(peer.Port());
    if (c.answer.empty()) {
      EXPECT_TRUE(Contains(run.Err, "kqfexport: a: the whole document went to the archive server, but no valid answer "
                                    "came back (lost or cut off)"))
          << run.Err;
      EXPECT_TRUE(Contains(run.Err, "kqfexport: stopped: no valid answer to a came back from DOCSERVER:DOCSERVERPORT "
                                    "127.0.0.1:" + port + " (none, or cut off), and each document after it would go "
                                    "out whole and wait for an answer as long; the documents after a are not sent\n"))
          << run.Err;
    } else {
      EXPECT_TRUE(Contains(run.Err, "kqfexport: a: the whole document went to the archive server, which answered with "
                                    "something that is no answer of the archive (\"" + c.shown))
          << run.Err;
      EXPECT_TRUE(Contains(run.Err, "kqfexport: stopped: what answers on DOCSERVER:DOCSERVERPORT 127.0.0.1:" + port +
                                        " does not speak the archive protocol (check the configuration); the "
                                        "documents after a are not sent\n"))
          << run.Err;
    }
    EXPECT_EQ(peer.Requests(), 1u);  // "b" was not sent
    EXPECT_TRUE(Line(run.Out, "b").empty()) << run.Out;
    EXPECT_FALSE(fs::exists(s.Record("b")));

    const auto again = s.RunBatch();
    EXPECT_TRUE(Contains(Line(again.Out, "a").at(3), "held back")) << again.Out;
    EXPECT_EQ(peer.Requests(), 2u);  // "b" only: "a" is not sent a second time
    // What answered is no archive: its address is not called the archive, in this run's advice nor
    // in the later run's.
    if (!c.answer.empty()) {
      for (const std::string& err : {run.Err, again.Err}) {
        EXPECT_FALSE(Contains(err, "Look in the archive on 127.0.0.1:" + port)) << err;
        EXPECT_TRUE(Contains(err, "Look in the archive that DOCSERVER:DOCSERVERPORT was meant to name (the document "
                                  "went to 127.0.0.1:" + port + ", where something that is no archive server "
                                  "answered: \""))
            << err;
      }
    }
  }
}

// The other user may write the batch folder, and plants links to files he cannot read, a hard
// link under a record's name, a FIFO there, and a done that leads elsewhere. Root's run reads
// nothing outside the batch into the archive, writes nothing through a link, moves nothing out of
// the batch, and never blocks.
TEST(KqfexportUntrustedBatch, LinksHardLinksAndFifosPlantedByAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "plants the files as the user nobody and runs as root: needs root";
  ToolSetup s;
  const std::string secret = s.dir.Path() + "/secret";  // root's own, unreadable to others
  qztest::WriteFile(secret, "DBPASSWORD=root-only\n");
  fs::permissions(secret, fs::perms(0600));
  const std::string outside = s.dir.Path() + "/outside.txt";
  qztest::WriteFile(outside, "root's text");
  const std::string elsewhere = s.dir.Path() + "/elsewhere";  // a folder only root may write
  fs::create_directories(elsewhere);
  fs::permissions(s.batch, fs::perms(0777));
  fs::permissions(s.dir.Path(), fs::perms(0755));
  auto asNobody = [&](const std::string& script) {
    const auto r = qztest::RunProcess(AsNobody({"/bin/sh", "-c", script}), "", {});
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
  };
  const std::string b = s.batch;
  asNobody("set -e; cd '" + b + "'; umask 022\n"
           "mkdir index-link page-link hard-link fifo good\n"
           "ln -s '" + secret + "' index-link/index.txt; echo p > index-link/page-1.tif\n"
           "printf 'BARCODE=4711\\n' > page-link/index.txt; ln -s /etc/shadow page-link/page-1.tif\n"
           "printf 'BARCODE=4711\\n' > hard-link/index.txt; echo p > hard-link/page-1.tif\n"
           "printf 'BARCODE=4711\\n' > fifo/index.txt; echo p > fifo/page-1.tif; mkfifo fifo/.kqfexport-sent\n"
           "printf 'KQFKEY=2\\n' > good/index.txt; echo p > good/page-1.tif\n"
           "ln -s '" + elsewhere + "' done\n");
  // A hard link under the record's name to a file of root's (made by root: the kernel's
  // protected_hardlinks keeps nobody from linking a file he does not own).
  ASSERT_EQ(::link(outside.c_str(), (b + "/hard-link/.kqfexport-sent").c_str()), 0);

  // done is a link: nothing is sent at all.
  const auto refused = s.RunBatch();
  EXPECT_EQ(refused.ExitCode, 2) << refused.Err;
  EXPECT_TRUE(Contains(refused.Err, b + "/done is a symbolic link")) << refused.Err;
  EXPECT_TRUE(s.server.Documents().empty());
  fs::remove(b + "/done");

  const auto run = s.RunBatch();
  EXPECT_EQ(run.ExitCode, 1) << run.Err;
  EXPECT_EQ(Line(run.Out, "index-link").at(3),
            "\"index.txt\" is a symbolic link; links in the batch folder are not followed");
  EXPECT_EQ(Line(run.Out, "page-link").at(3),
            "\"page-1.tif\" is a symbolic link; links in the batch folder are not followed");
  EXPECT_EQ(Line(run.Out, "fifo").at(3), "held back: it holds a hand-over record that it is not a regular file");
  EXPECT_EQ(Line(run.Out, "hard-link").at(1), "0") << run.Out;  // its record was made anew beside the link
  EXPECT_EQ(Line(run.Out, "good").at(1), "0") << run.Out;
  // Nothing of root's reached the archive; the hard-linked file kept its text; nothing moved out.
  for (const auto& doc : s.server.Documents()) {
    for (const auto& [name, value] : doc.index) EXPECT_FALSE(Contains(value, "root-only")) << name;
    for (const auto& file : doc.files) EXPECT_FALSE(Contains(file, "root")) << file;
  }
  EXPECT_EQ(s.server.Documents().size(), 2u);
  EXPECT_EQ(qztest::ReadFile(outside), "root's text");
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_TRUE(fs::exists(b + "/done/good"));
}

// Records are the run's user's to read only, whatever index.txt allows: they carry the run's token,
// which the batch folder's writer (nobody here) would need to plant a record that the run takes
// for its own. A record that root's run left ready (0644, root's, an earlier version's) does not
// stop a service account's run: it is replaced through the folder, not written.
TEST(KqfexportUntrustedBatch, RecordModesAndRecordsOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs the tool as the user nobody after root: needs root";
  ToolSetup s;
  s.Document("private", "BARCODE=4711\n", Pages({1}));
  s.Document("public", "KQFKEY=2\n", Pages({1}));
  fs::permissions(s.batch + "/private/index.txt", fs::perms(0600));
  // Killed right after handing "private" over: its record ("sending") and that of "public"
  // ("next") stay for their modes to be read.
  {
    auto env = s.Env();
    env.push_back("KQFEXPORT_TEST_KILL_AFTER_EXPORT=private");
    const auto killed = qztest::RunProcess(s.BatchArgs(), "", env);
    EXPECT_EQ(killed.ExitCode, 128 + SIGKILL) << killed.Err;
  }
  for (const std::string& folder : {std::string("private"), std::string("public")}) {
    struct stat st {};
    ASSERT_EQ(::stat(s.Record(folder).c_str(), &st), 0) << folder;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << folder;
    EXPECT_EQ(RecordState(s.Record(folder)), folder == "private" ? "sending" : "next");
    // The writer of the batch folder cannot read it, so has no token to forge a record with.
    fs::permissions(s.dir.Path(), fs::perms(0755));
    fs::permissions(s.batch, fs::perms(0777));
    fs::permissions(s.batch + "/" + folder, fs::perms(0777));
    const auto read = qztest::RunProcess(AsNobody({"/bin/cat", s.Record(folder)}));
    EXPECT_NE(read.ExitCode, 0) << folder;
    EXPECT_TRUE(Contains(read.Err, "Permission denied")) << read.Err;
  }
  fs::remove_all(s.batch + "/private");

  // What a run of root's leaves in a folder it did not come to: a ready record, root's, 0644.
  std::string ready = "state=ready\n# kqfexport keeps this file ready for the next hand-over of this document; it "
                      "holds nothing back.\n";
  ready.append(4096 - ready.size(), '\n');
  qztest::WriteFile(s.Record("public"), ready);
  fs::permissions(s.Record("public"), fs::perms(0644));
  // The service account's run: the batch folder and the databases are its to write.
  OpenToNobody(s);
  if (HasFailure()) return;
  LetNobodyWriteTheDatabases(s);
  for (const auto& folder : {s.batch, s.batch + "/public", s.batch + "/done"}) fs::permissions(folder, fs::perms(0777));
  fs::permissions(s.Record("public"), fs::perms(0644));
  const auto run = qztest::RunProcess(AsNobody(s.BatchArgs()), "", s.Env());
  EXPECT_EQ(run.ExitCode, 0) << run.Err;
  EXPECT_EQ(Line(run.Out, "public").at(1), "0") << run.Out;
  EXPECT_EQ(s.server.Documents().size(), 2u);  // "private" once, "public" once
}

// A run on a batch's done/ (one tab completion too far) sends nothing; a folder moved back into
// the batch is sent again, on purpose.
TEST(KqfexportUntrustedBatch, RunOnDoneSendsNothing) {
  ToolSetup s;
  s.Document("a", "BARCODE=4711\n", Pages({1}));
  ASSERT_EQ(s.RunBatch().ExitCode, 0);
  ASSERT_EQ(s.server.Documents().size(), 1u);
  for (const std::string folder : {s.batch + "/done", s.batch + "/done/"}) {
    const auto run = s.Run({"batch", "--config", s.config, "--archive", "ARC1", folder});
    EXPECT_EQ(run.ExitCode, 2) << run.Err;
    EXPECT_TRUE(Contains(run.Err, " is the done/ folder of the batch folder " + s.batch +
                                      ": the documents in it are archived, and a run on it would archive them again; "
                                      "nothing is sent. To archive one again on purpose, move its folder into " +
                                      s.batch + " and run the batch there\n"))
        << run.Err;
  }
  EXPECT_EQ(s.server.Documents().size(), 1u);
  fs::rename(s.batch + "/done/a", s.batch + "/a");
  EXPECT_EQ(s.RunBatch().ExitCode, 0);
  EXPECT_EQ(s.server.Documents().size(), 2u);
}

// A folder name with a tab or a line break stays one field of one output line.
TEST(KqfexportUntrustedBatch, NamesWithTabsAndLineBreaksStayOneField) {
  ToolSetup s;
  s.Document("tab\there", "BARCODE=4711\n", Pages({1}));
  s.Document("line\nbreak", "KQFKEY=2\n", Pages({1}));
  s.Document("back\\slash", std::nullopt, Pages({1}));
  const auto run = s.RunBatch();
  const auto rows = qztest::SplitRows(run.Out);
  ASSERT_EQ(rows.size(), 3u) << run.Out;
  for (const auto& row : rows) EXPECT_EQ(row.size(), 4u) << run.Out;
  EXPECT_EQ(rows[0][0], "back\\\\slash");
  EXPECT_EQ(rows[1][0], "line\\nbreak");
  EXPECT_EQ(rows[2][0], "tab\\there");
  EXPECT_EQ(s.server.Documents().size(), 2u);
}

// Output into a pipe nobody reads (a pager left open): once the run's write of a line blocks (the
// kernel says where its thread waits: pipe_write or anon_pipe_write), a SIGTERM is taken all the
// same (said on stderr) and a second one ends the run, while the pipe is still full. A pipe of one
// page and long names fill it within a few documents.
TEST(KqfexportUntrustedBatch, SignalsAreTakenWhileStdoutIsBlocked) {
  ToolSetup s;
  for (int n = 1; n <= 40; ++n) s.Document(std::string(200, 'x') + std::to_string(100 + n), "BARCODE=4711\n", Pages({1}));
  const std::string err = s.dir.Path() + "/err";
  std::vector<std::string> argv = {
      "/usr/bin/python3", "-c",
      "import fcntl, os, signal, subprocess, sys, termios, time, array\n"
      "r, w = os.pipe()\n"
      "fcntl.fcntl(w, fcntl.F_SETPIPE_SZ, 4096)\n"
      "err = open(sys.argv[1], 'wb')\n"
      "p = subprocess.Popen(sys.argv[2:], stdout=w, stderr=err)\n"
      "os.close(w)\n"
      "def waitfor(check, what):\n"
      "    end = time.monotonic() + 120\n"
      "    while not check():\n"
      "        if time.monotonic() > end or p.poll() is not None:\n"
      "            print('never: ' + what); sys.exit(1)\n"
      "        time.sleep(0.01)\n"
      "def queued():\n"
      "    n = array.array('i', [0])\n"
      "    fcntl.ioctl(r, termios.FIONREAD, n)\n"
      "    return n[0]\n"
      "def blocked():\n"
      "    for t in os.listdir('/proc/%d/task' % p.pid):\n"
      "        try:\n"
      "            if 'pipe_write' in open('/proc/%d/task/%s/wchan' % (p.pid, t)).read(): return True\n"
      "        except OSError: pass\n"
      "    return False\n"
      "waitfor(lambda: queued() > 4096 - 300, 'the pipe full')\n"
      "waitfor(blocked, 'the write to stdout blocked')\n"
      "p.send_signal(signal.SIGTERM)\n"
      "waitfor(lambda: b'SIGTERM: the run ends' in open(sys.argv[1], 'rb').read(), 'the first SIGTERM taken')\n"
      "p.send_signal(signal.SIGTERM)\n"
      "print(p.wait(timeout=120))\n",
      err};
  const auto tool = s.BatchArgs();
  argv.insert(argv.end(), tool.begin(), tool.end());
  const auto run = qztest::RunProcess(argv, "", s.Env());
  EXPECT_EQ(run.ExitCode, 0) << run.Out << run.Err << qztest::ReadFile(err);
  EXPECT_EQ(run.Out, std::to_string(-SIGTERM) + "\n") << qztest::ReadFile(err);
  EXPECT_TRUE(Contains(qztest::ReadFile(err), "kqfexport: interrupted by SIGTERM")) << qztest::ReadFile(err);
  EXPECT_LT(s.server.Documents().size(), 40u);
}

// Output into a pipe nobody reads any more (`| head`): the run is not killed silently by SIGPIPE
// halfway; it ends like on SIGTERM once the document in hand is settled, with its summary, and
// then by SIGPIPE.
TEST(KqfexportUntrustedBatch, ClosedStdoutEndsTheRunCleanly) {
  ToolSetup s;
  for (const char* name : {"a", "b", "c"}) s.Document(name, "BARCODE=4711\n", Pages({1}));
  std::vector<std::string> argv = {"/usr/bin/python3", "-c",
                                   "import os, subprocess, sys\n"
                                   "r, w = os.pipe()\n"
                                   "os.close(r)\n"
                                   "p = subprocess.run(sys.argv[1:], stdout=w, stderr=subprocess.PIPE)\n"
                                   "sys.stdout.write('%d\\n' % p.returncode)\n"
                                   "sys.stdout.write(p.stderr.decode())\n"};
  const auto tool = s.BatchArgs();
  argv.insert(argv.end(), tool.begin(), tool.end());
  const auto run = qztest::RunProcess(argv, "", s.Env());
  ASSERT_EQ(run.ExitCode, 0) << run.Err;
  EXPECT_EQ(run.Out.substr(0, run.Out.find('\n')), std::to_string(-SIGPIPE)) << run.Out;
  EXPECT_TRUE(Contains(run.Out, "kqfexport: stdout is closed; the run ends once the document in hand is settled\n"))
      << run.Out;
  EXPECT_TRUE(Contains(run.Out, "kqfexport: interrupted by SIGPIPE; every document it came to is settled\n"
                                "kqfexport: 1 archived, 0 failed, 2 skipped in "))
      << run.Out;
  EXPECT_EQ(s.server.Documents().size(), 1u);
  EXPECT_TRUE(fs::exists(s.batch + "/done/a"));
  for (const char* name : {"b", "c"}) EXPECT_FALSE(fs::exists(s.Record(name))) << name;
}

// A batch larger than the open-file limit (the usual soft limit of 1,024): every document is
// archived; the run keeps no file open per document.
TEST(KqfexportLargeBatch, MoreDocumentsThanOpenFiles) {
  ToolSetup s;
  constexpr int kDocuments = 1100;
  for (int i = 1; i <= kDocuments; ++i)
    s.Document("d" + std::to_string(i), "KQFKEY=" + std::to_string(1 + i % 2) + "\n", Pages({1}));
  auto argv = s.BatchArgs();
  argv.insert(argv.begin(), {"/usr/bin/prlimit", "--nofile=1024:1024", "--"});
  const auto run = qztest::RunProcess(argv, "", s.Env());
  EXPECT_EQ(run.ExitCode, 0) << run.Err.substr(0, 2000);
  EXPECT_TRUE(Contains(run.Err, "kqfexport: 1100 archived, 0 failed, 0 skipped")) << run.Err.substr(0, 2000);
  EXPECT_EQ(s.server.Documents().size(), static_cast<size_t>(kDocuments));
}

}  // namespace
