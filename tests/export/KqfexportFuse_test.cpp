// A batch folder on a FUSE share (sshfs over a local SFTP server): it has no no-replace rename, and
// its inode numbers are made up by FUSE, anew for a file once the kernel has let it go (as memory
// runs short, which a long batch meets). The run must tell its records by what they are, not by
// their numbers: every document goes to the archive once and into done/, a name already taken in
// done/ keeps what it holds, and no record is left behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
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

}  // namespace
