// A batch folder on a FUSE share (sshfs over a local SFTP server): it has no no-replace rename, and
// its inode numbers are made up by FUSE, anew for a file once the kernel has let it go (as memory
// runs short, which a long batch meets). The run must tell its records by what they are, not by
// their numbers: every document goes to the archive once and into done/, a name already taken in
// done/ keeps what it holds, and no record is left behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ArchiveOracle.h"
#include "ChildProcess.h"
#include "KqfexportSetup.h"
#include "SshfsShare.h"
#include "TestSupport.h"

namespace fs = std::filesystem;

namespace {

using namespace kqfexporttest;

// Lets the kernel drop the dentries and inodes it does not need (the share's among them; FUSE then
// forgets their numbers). False when this machine does not let the test do so.
bool DropInodes() {
  std::ofstream drop("/proc/sys/vm/drop_caches");
  drop << "2\n";
  drop.flush();
  return static_cast<bool>(drop);
}

ino_t Inode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The run holds the first document in the archive's hands (the oracle holds its answer) while the
// kernel lets the records go; the records of the later groups then have new numbers at their turn.
// The share is served as this user, and as another account (nobody) whose files the share's are,
// as a file server's share of a service account would be.
void RunOnShare(uid_t serverUser) {
  ToolSetup s;
  ::chmod(s.dir.Path().c_str(), 0755);  // the other account's server reaches its folder
  qztest::SshfsShare share(s.dir.Path(), "share", "", serverUser);
  if (!share.ok()) GTEST_SKIP() << "no sshfs share: " << share.why();
  if (!DropInodes()) GTEST_SKIP() << "cannot write /proc/sys/vm/drop_caches (the test needs root and /proc/sys)";
  qztest::ArchiveOracle oracle;
  const std::string release = s.dir.Path() + "/release";
  oracle.Start("none", {"--hold", release});
  s.WriteConfig(oracle.Port(), "<CHKPAGECOUNT=nein>");
  s.batch = share.mnt() + "/batch";
  fs::create_directories(s.batch + "/done/d05");
  qztest::WriteFile(s.batch + "/done/d05/kept.txt", "an earlier d05");
  constexpr int kDocuments = 20;  // more than two groups of records
  std::vector<std::string> names;
  for (int n = 1; n <= kDocuments; ++n) {
    names.push_back((n < 10 ? "d0" : "d") + std::to_string(n));
    s.Document(names.back(), "BARCODE=4711\n", Pages({1, 2}));
  }
  struct stat record {};
  ASSERT_EQ(::stat((s.batch + "/d01/index.txt").c_str(), &record), 0);
  EXPECT_EQ(record.st_uid, serverUser);  // the share says whose its files are

  qztest::ChildProcess run(s.BatchArgs(), s.dir.Path() + "/run", s.Env());
  ASSERT_EQ(oracle.WaitForRequests(1, 120000).size(), 1u) << run.Err();
  // The document in the archive's hands says so on the server's disk; the others of its group were
  // never marked "next": on a share only "sending" holds a document back.
  EXPECT_EQ(qztest::ReadFile(s.Record("d01")).rfind("state=sending\n", 0), 0u);
  for (const char* later : {"d02", "d08"}) EXPECT_EQ(qztest::ReadFile(s.Record(later)).rfind("state=ready\n", 0), 0u) << later;
  // d20's record was made ready before d01 went out; once the kernel let it go, it has another
  // number (else the share does not do what this test is about).
  const ino_t before = Inode(s.Record("d20"));
  ASSERT_TRUE(DropInodes());
  EXPECT_NE(Inode(s.Record("d20")), before);
  ASSERT_TRUE(DropInodes());
  qztest::WriteFile(release, "");
  EXPECT_EQ(run.Wait(), 0) << run.Out() << run.Err();

  EXPECT_EQ(oracle.Requests().size(), static_cast<size_t>(kDocuments));
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Line(run.Out(), name).at(1), "0") << run.Out();
    const std::string moved = s.batch + "/done/" + (name == "d05" ? "d05-2" : name);
    EXPECT_TRUE(fs::exists(moved + "/page-2.tif"));
    EXPECT_FALSE(fs::exists(moved + "/.kqfexport-sent"));  // the run's own record went at its end
    EXPECT_FALSE(fs::exists(s.batch + "/" + name));
  }
  EXPECT_EQ(qztest::ReadFile(s.batch + "/done/d05/kept.txt"), "an earlier d05");
  // Nothing is sent again.
  const auto again = s.RunBatch();
  EXPECT_TRUE(Contains(again.Err, "holds no document folders")) << again.Err;
  EXPECT_EQ(oracle.Requests().size(), static_cast<size_t>(kDocuments));
}

TEST(KqfexportFuse, BatchOnAnSshfsShareWhoseInodeNumbersChange) {
  for (const uid_t serverUser : {uid_t{0}, uid_t{65534}}) {
    SCOPED_TRACE(serverUser == 0 ? "served as this user" : "served as nobody");
    RunOnShare(serverUser);
    if (HasFatalFailure() || IsSkipped()) return;
  }
}

// A run on a share killed right after it handed the second document over. The first is archived
// and in done/, where its record still says "sending": there the run does not replace it by one
// saying "archived and moved" (a new file, a rename and a server commit per document), and it
// goes at the run's end. Should the folder come back to the batch (a move the file server lost),
// that record holds it back. The next run holds both back and sends only the third.
TEST(KqfexportFuse, ARecordLeftInDoneOnAShareStillHoldsItsDocumentBack) {
  ToolSetup s;
  qztest::SshfsShare share(s.dir.Path(), "share", "", 0);
  if (!share.ok()) GTEST_SKIP() << "no sshfs share: " << share.why();
  s.batch = share.mnt() + "/batch";
  for (const char* name : {"d01", "d02", "d03"}) s.Document(name, "BARCODE=4711\n", Pages({1}));
  std::vector<std::string> env = s.Env();
  env.push_back("KQFEXPORT_TEST_KILL_AFTER_EXPORT=d02");
  qztest::ChildProcess killed(s.BatchArgs(), s.dir.Path() + "/killed", env);
  EXPECT_EQ(killed.Wait(), 128 + SIGKILL) << killed.Err();
  EXPECT_EQ(s.server.Documents().size(), 2u);
  EXPECT_EQ(RecordState(s.batch + "/done/d01/.kqfexport-sent"), "sending");
  EXPECT_FALSE(fs::exists(s.batch + "/done/d01/.kqfexport-sent.new"));
  EXPECT_EQ(RecordState(s.Record("d02")), "sending");
  EXPECT_EQ(RecordState(s.Record("d03")), "ready");

  fs::rename(s.batch + "/done/d01", s.batch + "/d01");
  const auto next = s.RunBatch();
  EXPECT_EQ(next.ExitCode, 1) << next.Err;
  EXPECT_EQ(Line(next.Out, "d01").at(1), "-1") << next.Out;
  EXPECT_EQ(Line(next.Out, "d02").at(1), "-1") << next.Out;
  EXPECT_EQ(Line(next.Out, "d03").at(1), "0") << next.Out;
  EXPECT_TRUE(Contains(next.Err, "kqfexport: 1 archived, 2 held back, 0 failed, 0 skipped")) << next.Err;
  EXPECT_EQ(s.server.Documents().size(), 3u);
  EXPECT_EQ(RecordState(s.Record("d01")), "sending");
  EXPECT_FALSE(fs::exists(s.batch + "/done/d03/.kqfexport-sent"));
}

// A file server that merges identical files (util-linux hardlink, as rdfind and jdupes do) and takes
// snapshots by hard links (cp -al), on a share served as another account: sshfs shows one name for
// every file, so only a record's text can tell whose it is. Ready records an earlier run left (all
// alike) are merged and snapshotted before the run, and the share is merged again while the run
// holds its first document: no record of this run is like another, so nothing of it is merged, no
// file of the snapshot changes, every document is archived once and goes to done/, and the README's
// search for records that hold documents back finds none.
TEST(KqfexportFuse, RecordsOnAShareThatMergesIdenticalFiles) {
  ToolSetup s;
  ::chmod(s.dir.Path().c_str(), 0755);
  qztest::SshfsShare share(s.dir.Path(), "share", "", 65534);
  if (!share.ok()) GTEST_SKIP() << "no sshfs share: " << share.why();
  qztest::ArchiveOracle oracle;
  const std::string release = s.dir.Path() + "/release";
  oracle.Start("none", {"--hold", release});
  s.WriteConfig(oracle.Port(), "<CHKPAGECOUNT=nein>");
  s.batch = share.mnt() + "/batch";
  const std::string remote = share.remote() + "/batch", snapshot = share.remote() + "/snapshot";
  constexpr int kDocuments = 20;  // more than two groups of records
  std::vector<std::string> names;
  std::string ready = "state=ready\n# kqfexport keeps this file ready for the next hand-over of this document; it "
                      "holds nothing back.\n";
  ready.append(4096 - ready.size(), '\n');
  for (int n = 1; n <= kDocuments; ++n) {
    names.push_back((n < 10 ? "d0" : "d") + std::to_string(n));
    s.Document(names.back(), "BARCODE=4711\n", Pages({1, n + 1}));
    qztest::WriteFile(s.Record(names.back()), ready);  // as an earlier version left them
  }
  auto merge = [&] {
    const auto r = qztest::RunProcess({"hardlink", "-c", "-f", remote});
    EXPECT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  };
  auto records = [&](const std::string& folder) {  // the server's own inode numbers of the records
    std::set<ino_t> inodes;
    for (const auto& name : names) {
      struct stat st {};
      if (::lstat((folder + "/" + name + "/.kqfexport-sent").c_str(), &st) == 0) inodes.insert(st.st_ino);
    }
    return inodes;
  };
  merge();
  ASSERT_EQ(records(remote).size(), 1u) << "hardlink merged nothing";
  ASSERT_EQ(qztest::RunProcess({"cp", "-al", remote, snapshot}).ExitCode, 0);

  qztest::ChildProcess run(s.BatchArgs(), s.dir.Path() + "/run", s.Env());
  ASSERT_EQ(oracle.WaitForRequests(1, 120000).size(), 1u) << run.Err();
  merge();
  EXPECT_EQ(records(remote).size(), static_cast<size_t>(kDocuments));  // none alike: nothing merged
  qztest::WriteFile(release, "");
  EXPECT_EQ(run.Wait(), 0) << run.Out() << run.Err();

  std::map<std::string, int> sent;  // requests by the document named in them (its title)
  const auto requests = oracle.Requests();
  EXPECT_EQ(requests.size(), static_cast<size_t>(kDocuments));
  for (const auto& r : requests)
    for (const auto& name : names)
      if (std::any_of(r.Items.begin(), r.Items.end(), [&](const std::string& i) { return Contains(i, name); }))
        ++sent[name];
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(sent[name], 1);
    EXPECT_EQ(Line(run.Out(), name).at(1), "0") << run.Out();
    EXPECT_TRUE(fs::exists(s.batch + "/done/" + name + "/index.txt"));
    EXPECT_FALSE(fs::exists(s.batch + "/done/" + name + "/.kqfexport-sent"));
    EXPECT_EQ(qztest::ReadFile(snapshot + "/" + name + "/.kqfexport-sent"), ready);  // the snapshot as it was
  }
  // The README's step 1: no record in the batch that holds a document back.
  const auto found = qztest::RunProcess(
      {"/bin/sh", "-c",
       "cd \"$0\" && find . -mindepth 2 -maxdepth 2 -name .kqfexport-sent ! -path './done/*' ! -path './.*' -print0 | "
       "while IFS= read -r -d '' f; do if [ -L \"$f\" ] || [ ! -f \"$f\" ]; then echo \"$f: not a regular file\"; "
       "else echo \"$f: $(head -n 1 \"$f\")\"; fi; done | grep -v ': state=ready$' || true",
       s.batch});
  EXPECT_EQ(found.Out, "");
  const auto again = s.RunBatch();
  EXPECT_TRUE(Contains(again.Err, "holds no document folders")) << again.Err;
}

// A FAT image of 4 MiB under `dir`, mounted through fusefat at `dir`/fat while the object lives;
// `why` says why it could not be mounted (the test then skips).
struct FatMount {
  explicit FatMount(const std::string& dir) : mnt(dir + "/fat") {
    const std::string image = dir + "/fat.img";
    fs::create_directories(mnt);
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
      why = "no /dev/fuse on this machine";
      return;
    }
    if (qztest::RunProcess({"mkfs.fat", "-C", image, "8192"}).ExitCode != 0) {
      why = "mkfs.fat cannot make an image (install dosfstools through scripts/install-deps)";
      return;
    }
    const auto mounted = qztest::RunProcess({"fusefat", "-o", "rw+", image, mnt});
    if (mounted.ExitCode != 0) why = "fusefat cannot mount here: " + mounted.Err;
  }
  ~FatMount() {
    if (why.empty()) qztest::RunProcess({"fusermount3", "-u", "-z", mnt});
  }
  FatMount(const FatMount&) = delete;
  FatMount& operator=(const FatMount&) = delete;
  std::string mnt, why;
};

// A batch on a FAT image mounted through fusefat, which keeps no modes (one for every file of the
// mount) and refuses fchmod, and whose rename of a folder drops the folder's entries. A run that
// would move archived folders into done/ refuses the batch before anything is sent; with --keep
// the records are made all the same, and every document is archived once.
TEST(KqfexportFuse, BatchOnFusefat) {
  ToolSetup s;
  const FatMount fat(s.dir.Path());
  if (!fat.why.empty()) GTEST_SKIP() << fat.why;
  s.batch = fat.mnt + "/batch";
  for (const char* name : {"a", "b", "c"}) s.Document(name, "BARCODE=4711\n", Pages({1, 2}));
  const auto refused = s.RunBatch();
  EXPECT_EQ(refused.ExitCode, 2) << refused.Out << refused.Err;
  EXPECT_TRUE(Contains(refused.Err, "loses a folder's files when it renames the folder")) << refused.Err;
  EXPECT_EQ(refused.Out, "");
  EXPECT_TRUE(s.server.Documents().empty());
  // Nothing of the probe is left behind, in the batch or in done/.
  for (const std::string& folder : {s.batch, s.batch + "/done"})
    for (const auto& entry : fs::directory_iterator(folder))
      EXPECT_NE(entry.path().filename().string().rfind(".kqfexport-probe", 0), 0u) << entry.path();
  auto args = s.BatchArgs();
  args.insert(args.end() - 1, "--keep");
  const auto run = qztest::RunProcess(args, "", s.Env());
  EXPECT_EQ(run.ExitCode, 0) << run.Out << run.Err;
  for (const char* name : {"a", "b", "c"}) {
    EXPECT_EQ(Line(run.Out, name).at(1), "0") << run.Out;
    EXPECT_EQ(qztest::ReadFile(s.batch + "/" + name + "/index.txt"), "BARCODE=4711\n") << name;
  }
  EXPECT_EQ(s.server.Documents().size(), 3u);
}

// A batch on fusefat, whose rename of a folder drops the folder's entries: no run may leave a
// document's index.txt or its page files behind in nothing. Each document's folder ends whole,
// in done/ once archived, or still in the batch (a run that refuses to move or send there).
TEST(KqfexportFuse, DocumentFilesOutliveARunOnFusefat) {
  ToolSetup s;
  const FatMount fat(s.dir.Path());
  if (!fat.why.empty()) GTEST_SKIP() << fat.why;
  s.batch = fat.mnt + "/batch";
  const std::vector<std::string> names = {"a", "b", "c"};
  for (const auto& name : names) s.Document(name, "BARCODE=4711\nSOURCE=scanner " + name + "\n", Pages({1, 2}));
  const auto run = s.RunBatch();
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    const std::string folder = fs::exists(s.batch + "/done/" + name) ? s.batch + "/done/" + name : s.batch + "/" + name;
    EXPECT_EQ(qztest::ReadFile(folder + "/index.txt"), "BARCODE=4711\nSOURCE=scanner " + name + "\n")
        << folder << "\n" << run.Out << run.Err;
    EXPECT_EQ(qztest::ReadFile(folder + "/page-1.tif"), "page 1") << folder;
    EXPECT_EQ(qztest::ReadFile(folder + "/page-2.tif"), "page 2") << folder;
  }
}

// The server of an sshfs share (served as another account) takes a snapshot by hard links (cp -al,
// as rsnapshot does) while a run holds its first document, after the records are made: sshfs shows
// one name for every file, so the run cannot see the snapshot's second names. No file of the
// snapshot may change through the run's writes: each record there keeps the text it had when the
// snapshot was taken.
TEST(KqfexportFuse, SnapshotTakenDuringARunStaysAsItWas) {
  ToolSetup s;
  ::chmod(s.dir.Path().c_str(), 0755);
  qztest::SshfsShare share(s.dir.Path(), "share", "", 65534);
  if (!share.ok()) GTEST_SKIP() << "no sshfs share: " << share.why();
  qztest::ArchiveOracle oracle;
  const std::string release = s.dir.Path() + "/release";
  oracle.Start("none", {"--hold", release});
  s.WriteConfig(oracle.Port(), "<CHKPAGECOUNT=nein>");
  s.batch = share.mnt() + "/batch";
  const std::string remote = share.remote() + "/batch", snapshot = share.remote() + "/snapshot";
  constexpr int kDocuments = 12;  // more than one group of records
  std::vector<std::string> names;
  for (int n = 1; n <= kDocuments; ++n) {
    names.push_back((n < 10 ? "d0" : "d") + std::to_string(n));
    s.Document(names.back(), "BARCODE=4711\n", Pages({1, n + 1}));
  }
  qztest::ChildProcess run(s.BatchArgs(), s.dir.Path() + "/run", s.Env());
  ASSERT_EQ(oracle.WaitForRequests(1, 120000).size(), 1u) << run.Err();
  ASSERT_EQ(qztest::RunProcess({"cp", "-al", remote, snapshot}).ExitCode, 0);
  std::map<std::string, std::string> taken;  // each record of the snapshot as it was taken
  for (const auto& name : names) taken[name] = qztest::ReadFile(snapshot + "/" + name + "/.kqfexport-sent");
  qztest::WriteFile(release, "");
  EXPECT_EQ(run.Wait(), 0) << run.Out() << run.Err();
  EXPECT_EQ(oracle.Requests().size(), static_cast<size_t>(kDocuments));
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(taken[name].empty());
    const std::string now = qztest::ReadFile(snapshot + "/" + name + "/.kqfexport-sent");
    EXPECT_EQ(now, taken[name]) << "taken as " << taken[name].substr(0, taken[name].find('\n')) << ", now "
                                << now.substr(0, now.find('\n'));
  }
}

}  // namespace
