// The batch folder's lock file as kqfexport makes and checks it: a hard link to a file elsewhere is
// replaced, never written into, a new lock file has its final mode (0600) from the
// moment it has its name, whatever the umask of the run, no other user can open it to hold it, a
// lock file of another user is refused and left alone, and a run started with standard output or
// error closed never writes into the lock file.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "ArchiveOracle.h"
#include "ChildProcess.h"
#include "KqfexportSetup.h"

namespace {

using namespace kqfexporttest;

const char* const kLock = "/.kqfexport.lock";

// Whoever may write the batch folder can link a file there (where fs.protected_hardlinks is 0, or
// as its owner, or a backup by hard links): a run never truncates that file, writes its process id
// into it or opens its mode up. It locks the file first (a run that holds it keeps it), then puts a
// new lock file of its own in its place and goes on.
TEST(KqfexportLockFile, HardLinkIsReplacedAndTheOtherFileStaysAsItWas) {
  ToolSetup s;
  s.Document("a", "BARCODE=4711\n", Pages({1}));
  const std::string victim = s.dir.Path() + "/outside-the-batch";
  const std::string bytes = "secret of 46 bytes that no run may ever touch\n";
  ASSERT_EQ(bytes.size(), 46u);
  qztest::WriteFile(victim, bytes);
  ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
  ASSERT_EQ(::link(victim.c_str(), (s.batch + kLock).c_str()), 0);
  const auto run = s.RunBatch();
  EXPECT_EQ(run.ExitCode, 0) << run.Err;
  EXPECT_EQ(qztest::ReadFile(victim), bytes);
  struct stat st {};
  ASSERT_EQ(::stat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_nlink, 1u);  // the batch's name leads to the run's own file now
  ASSERT_EQ(::stat((s.batch + kLock).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(s.server.Documents().size(), 1u);
  EXPECT_TRUE(s.Copies().empty());
}

// Under umask 0 the lock file that a run makes is 0600 as soon as its name exists (another user who
// opened it in between could hold it for good): the name's creation is watched with inotify and the
// file looked at right then.
TEST(KqfexportLockFile, NewLockFileHasItsFinalModeAtOnce) {
  ToolSetup s;  // an empty batch: the run takes the lock and ends
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, s.batch.c_str(), IN_CREATE | IN_MOVED_TO), 0);
  const mode_t mask = ::umask(0);
  auto run = s.StartBatch("run");
  ::umask(mask);
  mode_t first = 0;
  bool seen = false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!seen && std::chrono::steady_clock::now() < end) {
    pollfd p{watch, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    alignas(inotify_event) char buffer[4096];
    const ssize_t n = ::read(watch, buffer, sizeof buffer);
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
      if (e->len > 0 && std::string(e->name) == kLock + 1) {
        struct stat st {};
        if (::stat((s.batch + kLock).c_str(), &st) == 0) first = st.st_mode & 07777;
        seen = true;
      }
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
  ::close(watch);
  EXPECT_EQ(run->Wait(), 1) << run->Err();  // an empty batch
  ASSERT_TRUE(seen) << "the lock file was never made";
  EXPECT_EQ(first, 0600u);
  struct stat st {};
  ASSERT_EQ(::stat((s.batch + kLock).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_nlink, 1u);
}

// Another local user (nobody) may write the batch folder. He cannot open the lock file a run made to
// hold it (flock(1) as nobody fails), and a lock file he planted there, his own and 0600 so that he
// could hold it, is refused by root's run and left as it is; root's own lock file that an earlier
// version left open to everyone (0644) is closed to 0600 and used.
TEST(KqfexportLockFile, NoOtherUserCanHoldTheLock) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs flock and plants a file as the user nobody: needs root";
  ToolSetup s;
  s.Document("a", "BARCODE=4711\n", Pages({1}));
  fs::permissions(s.dir.Path(), fs::perms(0755));
  fs::permissions(s.batch, fs::perms(0777));
  const std::string lock = s.batch + kLock;
  auto asNobody = [&](const std::string& script) {
    return qztest::RunProcess(AsNobody({"/bin/sh", "-c", script}), "", {});
  };

  // Planted by nobody, 0600: refused, untouched, nothing sent.
  ASSERT_EQ(asNobody("umask 077 && echo mine > '" + lock + "'").ExitCode, 0);
  auto run = s.RunBatch();
  EXPECT_EQ(run.ExitCode, 2) << run.Err;
  EXPECT_TRUE(Contains(run.Err, "kqfexport: cannot lock the batch folder " + s.batch + ": " + lock +
                                    " belongs to user 65534, neither this user nor the folder's owner"))
      << run.Err;
  EXPECT_EQ(qztest::ReadFile(lock), "mine\n");
  EXPECT_TRUE(s.server.Documents().empty());
  fs::remove(lock);

  // Root's, left 0644 by an earlier version: closed to others and used.
  qztest::WriteFile(lock, "");
  fs::permissions(lock, fs::perms(0644));
  run = s.RunBatch();
  EXPECT_EQ(run.ExitCode, 0) << run.Err;
  struct stat st {};
  ASSERT_EQ(::stat(lock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);
  const auto held = asNobody("flock -n -x '" + lock + "' true");
  EXPECT_NE(held.ExitCode, 0) << "nobody could open and lock it";
  EXPECT_TRUE(Contains(held.Err, "Permission denied")) << held.Err;
}

// Started with standard output or error closed, the run opens /dev/null in their place before it
// opens anything else: the lock file holds the process id and nothing else, and stays 0600.
TEST(KqfexportLockFile, ClosedStandardDescriptorsNeverLeadIntoTheLockFile) {
  for (const std::string closed : {"2>&-", ">&-", ">&- 2>&- <&-"}) {
    SCOPED_TRACE(closed);
    ToolSetup s;
    s.Document("a", "BARCODE=4711\n", Pages({1}));
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$@\" " + closed, "sh"};
    for (const auto& a : s.BatchArgs()) argv.push_back(a);
    const auto run = qztest::RunProcess(argv, "", s.Env());  // the summary goes to stderr, the line to stdout
    EXPECT_EQ(run.ExitCode, 0) << run.Err;
    const std::string text = qztest::ReadFile(s.batch + kLock);
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.find_first_not_of("0123456789\n"), std::string::npos) << text;
    EXPECT_EQ(s.server.Documents().size(), 1u);
    EXPECT_TRUE(fs::exists(s.batch + "/done/a"));
  }
}

// A service account's batch folder (nobody's) that root's runs and the account's own runs take in
// turn, after an upgrade and across nightly backups by hard links (cp -al): the lock file an earlier
// version's run of root's left (root's, 0644), a lock file of root's that the account cannot open
// at all, and the second names a backup gives the lock file never stop the account's runs for
// good; each refusal names the one step that ends it, and done/ and the lock file that root's run
// makes are the account's.
TEST(KqfexportLockFile, UpgradesAndBackupsLeaveNoLockFileThatStopsTheRuns) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs the tool as root and as the user nobody: needs root";
  for (const bool rootFirst : {true, false}) {
    SCOPED_TRACE(rootFirst ? "root's run first" : "the account's run first");
    ToolSetup s;
    const std::string lock = s.batch + kLock, snapshot = s.dir.Path() + "/snapshot";
    int documents = 0;
    auto run = [&](bool asRoot) {
      const std::string name = "doc-" + std::to_string(++documents);
      s.Document(name, "BARCODE=4711\n", Pages({1}));
      fs::permissions(s.batch + "/" + name, fs::perms(0777));
      ::chown((s.batch + "/" + name).c_str(), 65534, 65534);
      const auto r = qztest::RunProcess(asRoot ? s.BatchArgs() : AsNobody(s.BatchArgs()), "", s.Env());
      EXPECT_EQ(r.ExitCode, 0) << (asRoot ? "root: " : "nobody: ") << r.Err;
      EXPECT_TRUE(fs::exists(s.batch + "/done/" + name)) << r.Err;
      struct stat st {};
      EXPECT_EQ(::stat(lock.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, 65534u);  // the account's, whoever ran
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      EXPECT_EQ(st.st_nlink, 1u);
      EXPECT_EQ(::stat((s.batch + "/done").c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, 65534u);
      return r;
    };
    OpenToNobody(s);
    if (HasFailure()) return;
    LetNobodyWriteTheDatabases(s);
    // An earlier version's run of root's left its lock file: root's, 0644, its process id in it.
    qztest::WriteFile(lock, "4242\n");
    ::chown(lock.c_str(), 0, 0);
    fs::permissions(lock, fs::perms(0644));
    run(rootFirst);
    run(!rootFirst);
    // A nightly backup by hard links between the runs: the snapshot's lock file keeps what it held.
    for (const bool asRoot : {rootFirst, !rootFirst}) {
      fs::remove_all(snapshot);
      ASSERT_EQ(qztest::RunProcess({"cp", "-al", s.batch, snapshot}).ExitCode, 0);
      const std::string before = qztest::ReadFile(snapshot + kLock);
      run(asRoot);
      EXPECT_EQ(qztest::ReadFile(snapshot + kLock), before);
    }
    EXPECT_EQ(s.server.Documents().size(), static_cast<size_t>(documents));
  }
}

// A lock file of root's that the folder's owner cannot even open (0600: a run of root's of the
// version before closed an earlier one so and kept it root's): the owner's run cannot tell whether
// a run holds it, refuses, and says the one step that ends it; after that step its runs go on.
TEST(KqfexportLockFile, RefusalNamesTheOneStepThatEndsIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs the tool as the user nobody: needs root";
  ToolSetup s;
  s.Document("a", "BARCODE=4711\n", Pages({1}));
  OpenToNobody(s);
  if (HasFailure()) return;
  LetNobodyWriteTheDatabases(s);
  ASSERT_EQ(::chown((s.batch + "/a").c_str(), 65534, 65534), 0);
  const std::string lock = s.batch + kLock;
  qztest::WriteFile(lock, "4242\n");
  ::chown(lock.c_str(), 0, 0);
  fs::permissions(lock, fs::perms(0600));
  const auto refused = qztest::RunProcess(AsNobody(s.BatchArgs()), "", s.Env());
  EXPECT_EQ(refused.ExitCode, 2) << refused.Err;
  const std::string step = "When no kqfexport run works on the folder, remove it: rm " + lock;
  EXPECT_TRUE(Contains(refused.Err, step)) << refused.Err;
  ASSERT_EQ(qztest::RunProcess(AsNobody({"/bin/rm", lock})).ExitCode, 0);
  const auto next = qztest::RunProcess(AsNobody(s.BatchArgs()), "", s.Env());
  EXPECT_EQ(next.ExitCode, 0) << next.Out << next.Err;
  EXPECT_EQ(s.server.Documents().size(), 1u);
}

// The replacement never lets two runs work at once: while root's run holds the folder, a backup
// links the lock file, and the account's run, which would replace it, finds it held and is turned
// away; once root's run has ended it takes the folder.
TEST(KqfexportLockFile, AReplacedLockFileStillExcludesTheRunThatHoldsIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs the tool as the user nobody: needs root";
  ToolSetup s;
  // The first run waits for the archive's answer, which the oracle holds until the test lets it go:
  // it holds the batch folder for as long as the test needs, however slow the machine.
  HeldAnswer archive(s, "first");
  s.Document("a", "BARCODE=4711\n", Pages({1}));
  OpenToNobody(s);
  if (HasFailure()) return;
  LetNobodyWriteTheDatabases(s);
  auto first = s.StartBatch("first");
  ASSERT_TRUE(archive.WaitForDocument(*first)) << first->Err();
  ASSERT_EQ(qztest::RunProcess({"cp", "-al", s.batch, s.dir.Path() + "/snapshot"}).ExitCode, 0);
  const auto second = qztest::RunProcess(AsNobody(s.BatchArgs()), "", s.Env());
  EXPECT_EQ(second.ExitCode, 3) << second.Err;
  EXPECT_TRUE(Contains(second.Err, "(process " + std::to_string(first->Pid()) + ") is working on the batch folder"))
      << second.Err;
  first->Signal(SIGTERM);
  archive.Release();
  const int ended = first->Wait();
  // Ended by the signal, or by the answer let go at the same time.
  EXPECT_TRUE(ended == 128 + SIGTERM || ended == 0 || ended == 1) << ended << first->Err();
  s.WriteConfig(exportrun::ClosedPort(), "<CHKPAGECOUNT=nein>");
  fs::permissions(s.config, fs::perms(0644));
  const auto third = qztest::RunProcess(AsNobody(s.BatchArgs()), "", s.Env());
  EXPECT_NE(third.ExitCode, 3) << third.Err;  // took the folder
  EXPECT_NE(third.ExitCode, 2) << third.Err;
  EXPECT_FALSE(Contains(third.Err, "is working on the batch folder")) << third.Err;
}

// A run of an earlier version opened the lock file just before a new run put one of its own in its
// place, and locks the old file only afterwards, by its descriptor, without looking at the name
// again (this test stands in for it): it finds the old file held for as long as the new run works,
// and free once that run has ended.
TEST(KqfexportLockFile, AnEarlierVersionsRunThatOpenedTheReplacedFileWaitsForTheNewRun) {
  ToolSetup s;
  HeldAnswer archive(s, "run");
  s.Document("a", "BARCODE=4711\n", Pages({1}));
  const std::string lock = s.batch + kLock;
  qztest::WriteFile(lock, "");
  ASSERT_EQ(::chmod(lock.c_str(), 0600), 0);
  // A backup by hard links gave it a second name: the run replaces it.
  ASSERT_EQ(::link(lock.c_str(), (s.dir.Path() + "/backup-of-the-lock").c_str()), 0);
  const int older = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(older, 0) << std::strerror(errno);
  auto run = s.StartBatch("run");
  ASSERT_TRUE(archive.WaitForDocument(*run)) << run->Err();
  struct stat opened {}, named {};
  ASSERT_EQ(::fstat(older, &opened), 0);
  ASSERT_EQ(::stat(lock.c_str(), &named), 0);
  EXPECT_NE(opened.st_ino, named.st_ino);  // the name leads to the new run's file
  const int locked = ::flock(older, LOCK_EX | LOCK_NB);
  const int err = errno;
  EXPECT_EQ(locked, -1);
  EXPECT_EQ(err, EWOULDBLOCK) << std::strerror(err);
  archive.Release();
  EXPECT_EQ(run->Wait(), 0) << run->Err();
  EXPECT_EQ(::flock(older, LOCK_EX | LOCK_NB), 0) << std::strerror(errno);
  ::close(older);
  EXPECT_EQ(archive.oracle.Requests().size(), 1u);
}

// The names of the new lock files that runs left under their temporary names in the batch folder.
std::vector<std::string> LeftLockFiles(const std::string& batch) {
  const std::string prefix = std::string(kLock).substr(1) + ".";
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(batch))
    if (e.path().filename().string().rfind(prefix, 0) == 0) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The command line of a batch run that is killed while it puts a new lock file in place: strace
// fails its rename and kills it there, and it leaves the new file under its temporary name.
std::vector<std::string> KilledAtTheRename(const ToolSetup& s) {
  std::vector<std::string> argv = {"strace", "-qq", "-f", "-o", "/dev/null", "-e", "trace=rename,renameat,renameat2",
                                   "-e", "inject=rename,renameat,renameat2:error=EIO:signal=KILL:when=1"};
  for (const auto& a : s.BatchArgs()) argv.push_back(a);
  return argv;
}

// A lock file with a second name (a backup by hard links), which the next run replaces.
void LinkTheLockFile(const ToolSetup& s) {
  const std::string lock = s.batch + kLock;
  qztest::WriteFile(lock, "");
  ASSERT_EQ(::chmod(lock.c_str(), 0600), 0);
  ASSERT_EQ(::link(lock.c_str(), (s.dir.Path() + "/backup-of-the-lock").c_str()), 0);
}

// A run killed while it put a new lock file in place leaves the new file under its temporary name;
// the next run removes it. Whether its maker still runs is told by the file's lock (the maker holds
// it from right after it made the file), not by the process id in the name: a name of a process that
// runs (this test's, or process 1) whose file nobody holds goes, and a file that a process holds
// stays, whatever its name says. Only a regular file of the run's own user or the folder's owner
// goes: not a symbolic link (never followed), a FIFO (never waited for), a folder, (as root) another
// user's file, nor a name that only looks like one. Of a second name of a file elsewhere only that
// name goes (the file stays as it was).
TEST(KqfexportLockFile, NewLockFileLeftByARunKilledWhileItReplacedTheOldIsRemoved) {
  ToolSetup s;
  s.Document("a", "BARCODE=4711\n", Pages({1}));
  const std::string lock = s.batch + kLock, prefix = std::string(kLock).substr(1) + ".";
  LinkTheLockFile(s);
  if (HasFatalFailure()) return;
  const auto killed = qztest::RunProcess(KilledAtTheRename(s), "", s.Env());
  const auto left = LeftLockFiles(s.batch);
  ASSERT_EQ(left.size(), 1u) << killed.ExitCode << killed.Err;
  EXPECT_TRUE(s.server.Documents().empty());

  // A process id that no process has any more.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  const std::string ended = prefix + std::to_string(child) + "~";
  const std::string victim = s.dir.Path() + "/victim";
  qztest::WriteFile(victim, "not the run's\n");
  std::vector<std::string> kept = {ended + "00000001", ended + "00000002", ended + "00000004", ended + "0000000e"};
  fs::create_symlink(victim, s.batch + "/" + kept[0]);
  fs::create_directory(s.batch + "/" + kept[1]);
  ASSERT_EQ(::mkfifo((s.batch + "/" + kept[2]).c_str(), 0600), 0);
  // Held by a process that runs (flock(1)), under the name of one that has ended.
  qztest::WriteFile(s.batch + "/" + kept[3], "");
  qztest::ChildProcess holder({"/usr/bin/flock", "-x", s.batch + "/" + kept[3], "/bin/sh", "-c", "echo held; exec sleep 600"},
                              s.dir.Path() + "/holder");
  ASSERT_EQ(holder.WaitForOutput("held", 120000), "");
  for (const std::string& lookalike : {prefix + "~00000005", prefix + "..~00000006", prefix + "1234567890~00000007",
                                       ended + "0000000", ended + "000000008", ended + "0000000A", prefix + "-5~00000009"}) {
    kept.push_back(lookalike);
    qztest::WriteFile(s.batch + "/" + kept.back(), "");
  }
  // Removed: a second name of a file elsewhere (the name only), a process id beyond any, and the
  // names of processes that run (this test, process 1) whose files nobody holds: a run in another
  // process namespace (a container) left them.
  const std::string linked = ended + "0000000b", beyond = prefix + "999999999~0000000c",
                    self = prefix + std::to_string(::getpid()) + "~0badcafe", init = prefix + "1~0000000d";
  ASSERT_EQ(::link(victim.c_str(), (s.batch + "/" + linked).c_str()), 0);
  for (const auto& name : {beyond, self, init}) qztest::WriteFile(s.batch + "/" + name, "");
  if (::geteuid() == 0) {
    kept.push_back(ended + "00000003");
    qztest::WriteFile(s.batch + "/" + kept.back(), "");
    ASSERT_EQ(::chown((s.batch + "/" + kept.back()).c_str(), 12345, 12345), 0);
  }
  std::sort(kept.begin(), kept.end());

  const auto next = s.RunBatch();
  EXPECT_EQ(next.ExitCode, 0) << next.Err;
  EXPECT_EQ(LeftLockFiles(s.batch), kept);
  EXPECT_EQ(qztest::ReadFile(victim), "not the run's\n");
  struct stat other {};
  ASSERT_EQ(::stat(victim.c_str(), &other), 0);
  EXPECT_EQ(other.st_nlink, 1u);
  for (const auto& name : {left[0], linked, beyond, self, init})
    EXPECT_TRUE(Contains(next.Err, "kqfexport: removed a lock file left by an ended run: " + s.batch + "/" + name))
        << next.Err;
  EXPECT_EQ(s.server.Documents().size(), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(lock.c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 1u);  // replaced this time
  EXPECT_TRUE(holder.Running());
}

// The same kill in a container: the run has a process id of its own process namespace in the name
// of the file it leaves (unshare --pid, where it is the second process), an id that a process of
// this machine has (a kernel thread here). The next run removes the file all the same.
TEST(KqfexportLockFile, NewLockFileLeftByARunKilledInAContainerIsRemoved) {
  if (::geteuid() != 0) GTEST_SKIP() << "makes a process namespace: needs root";
  if (qztest::RunProcess({"unshare", "--pid", "--fork", "true"}).ExitCode != 0)
    GTEST_SKIP() << "unshare --pid cannot make a process namespace here";
  ToolSetup s;
  s.Document("a", "BARCODE=4711\n", Pages({1}));
  LinkTheLockFile(s);
  if (HasFatalFailure()) return;
  std::vector<std::string> argv = {"unshare", "--pid", "--fork"};
  for (const auto& a : KilledAtTheRename(s)) argv.push_back(a);
  const auto killed = qztest::RunProcess(argv, "", s.Env());
  const auto left = LeftLockFiles(s.batch);
  ASSERT_EQ(left.size(), 1u) << killed.ExitCode << killed.Err;
  const std::string prefix = std::string(kLock).substr(1) + ".";
  const pid_t maker = static_cast<pid_t>(std::stol(left[0].substr(prefix.size())));
  // The id of the killed run in its namespace is one that some process has here.
  EXPECT_TRUE(::kill(maker, 0) == 0 || errno == EPERM) << left[0];
  EXPECT_TRUE(s.server.Documents().empty());

  const auto next = s.RunBatch();
  EXPECT_EQ(next.ExitCode, 0) << next.Err;
  EXPECT_TRUE(Contains(next.Err, "kqfexport: removed a lock file left by an ended run: " + s.batch + "/" + left[0]))
      << next.Err;
  EXPECT_TRUE(LeftLockFiles(s.batch).empty());
  EXPECT_EQ(s.server.Documents().size(), 1u);
}

// A copy of the batch folder by hard links (cp -al) made while a run works on the folder shares its
// lock file: a run on the copy is turned away while that run works (exit 3), and says that the run
// holding the file may work on another folder and what ends it; once that run has ended, the next
// run on the copy takes it, gives the copy a lock file of its own and goes on.
TEST(KqfexportLockFile, ACopyByHardLinksWaitsForTheRunOnTheOriginalAndThenGetsALockFileOfItsOwn) {
  ToolSetup s;
  HeldAnswer archive(s, "original");
  s.Document("a", "BARCODE=4711\n", Pages({1}));
  auto original = s.StartBatch("original");
  ASSERT_TRUE(archive.WaitForDocument(*original)) << original->Err();
  const std::string copy = s.dir.Path() + "/copy";
  ASSERT_EQ(qztest::RunProcess({"cp", "-al", s.batch, copy}).ExitCode, 0);
  // The copy's documents are its own: the one the original's run has in hand is not among them.
  fs::remove_all(copy + "/a");
  fs::create_directories(copy + "/b");
  qztest::WriteFile(copy + "/b/index.txt", "BARCODE=4711\n");
  qztest::WriteFile(copy + "/b/page-1.tif", "page 1");
  auto copyArgs = s.BatchArgs();
  copyArgs.back() = copy;
  const auto turnedAway = qztest::RunProcess(copyArgs, "", s.Env());
  EXPECT_EQ(turnedAway.ExitCode, 3) << turnedAway.Err;
  EXPECT_TRUE(Contains(turnedAway.Err, "kqfexport: another kqfexport run (process " + std::to_string(original->Pid()) +
                                           ") is working on the batch folder " + copy +
                                           " or on another folder that shares its lock file: " + copy + kLock +
                                           " has 2 names (a copy of a batch folder by hard links"))
      << turnedAway.Err;
  EXPECT_TRUE(Contains(turnedAway.Err, "Run it again when that run has ended: a run of the folder's owner or root then "
                                       "gives this folder a lock file of its own"))
      << turnedAway.Err;
  EXPECT_TRUE(fs::exists(copy + "/b"));
  EXPECT_EQ(archive.oracle.Requests().size(), 1u);

  archive.Release();
  EXPECT_EQ(original->Wait(), 0) << original->Err();
  const auto copyRun = qztest::RunProcess(copyArgs, "", s.Env());
  EXPECT_EQ(copyRun.ExitCode, 0) << copyRun.Err;
  EXPECT_TRUE(fs::exists(copy + "/done/b")) << copyRun.Err;
  struct stat own {}, theirs {};
  ASSERT_EQ(::stat((copy + kLock).c_str(), &own), 0);
  ASSERT_EQ(::stat((s.batch + kLock).c_str(), &theirs), 0);
  EXPECT_NE(own.st_ino, theirs.st_ino);
  EXPECT_EQ(own.st_nlink, 1u);
  EXPECT_EQ(theirs.st_nlink, 1u);
  EXPECT_EQ(archive.oracle.Requests().size(), 2u);
}

// A copy by hard links made between runs (a nightly backup): the first run on either folder gives
// its own folder a lock file of its own and keeps the one both shared locked until it ends, so a
// run on the other folder is turned away (exit 3) while it works, in either order, and its message
// says that the run holding the file may be working on a folder copied by hard links, not only on
// its own. Once the first run has ended, the second goes on.
TEST(KqfexportLockFile, ACopyByHardLinksMadeBetweenRunsIsTurnedAwayWithATrueMessageInEitherOrder) {
  for (const bool copyFirst : {true, false}) {
    SCOPED_TRACE(copyFirst ? "the run on the copy first" : "the run on the original first");
    ToolSetup s;
    HeldAnswer archive(s, "first");
    // An earlier run (of an empty batch) made the lock file; then the backup.
    const auto earlier = s.RunBatch();
    ASSERT_EQ(earlier.ExitCode, 1) << earlier.Err;
    ASSERT_TRUE(fs::exists(s.batch + kLock));
    s.Document("a", "BARCODE=4711\n", Pages({1}));
    const std::string copy = s.dir.Path() + "/copy";
    ASSERT_EQ(qztest::RunProcess({"cp", "-al", s.batch, copy}).ExitCode, 0);
    s.Document("b", "BARCODE=4711\n", Pages({1}));
    fs::create_directories(copy + "/c");
    qztest::WriteFile(copy + "/c/index.txt", "BARCODE=4711\n");
    qztest::WriteFile(copy + "/c/page-1.tif", "page 1");
    auto copyArgs = s.BatchArgs();
    copyArgs.back() = copy;
    const auto firstArgs = copyFirst ? copyArgs : s.BatchArgs();
    const auto secondArgs = copyFirst ? s.BatchArgs() : copyArgs;
    const std::string second = copyFirst ? s.batch : copy;
    auto first = std::make_unique<qztest::ChildProcess>(firstArgs, s.dir.Path() + "/first", s.Env());
    ASSERT_TRUE(archive.WaitForDocument(*first)) << first->Err();
    const auto turnedAway = qztest::RunProcess(secondArgs, "", s.Env());
    EXPECT_EQ(turnedAway.ExitCode, 3) << turnedAway.Err;
    EXPECT_TRUE(Contains(turnedAway.Err, "kqfexport: another kqfexport run (process " + std::to_string(first->Pid()) +
                                             ") is working on the batch folder " + second +
                                             " or on a folder copied from it or to it by hard links"))
        << turnedAway.Err;
    EXPECT_EQ(archive.oracle.Requests().size(), 1u);
    archive.Release();
    EXPECT_EQ(first->Wait(), 0) << first->Err();
    const auto secondRun = qztest::RunProcess(secondArgs, "", s.Env());
    EXPECT_EQ(secondRun.ExitCode, 0) << secondRun.Err;
    EXPECT_EQ(archive.oracle.Requests().size(), 4u);  // "a" in each folder, and each folder's own
  }
}

}  // namespace
