// The writers of one file and its readers, as other users, containers and remounts meet them:
// writers of several users who may write one file exclude each other through its one lock file;
// a lock another user planted (or no room for the lock) refuses the write with a message, never
// lets it go on unlocked; a journal outlives a remount and a removed second link; readers create
// nothing, open only regular files, and read a journal whatever the writer's umask; a hand-edited
// hive is refused at once after its first read, and said so once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <dirent.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <new>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CodePage.h"
#include "FileFaults.h"
#include "FileIo.h"
#include "MountNamespace.h"
#include "PeFile.h"
#include "Registry.h"
#include "StringList.h"
#include "TestSupport.h"
#include "Udl.h"
#include "qzFiles.h"
#include "qzMD5.h"
#include "qzRegistry.h"

namespace {

// A child process that holds the writers' lock of a file from Start() until Release(); the caller
// waits for `pid`, which exits with 0 (1 when it could not take the lock).
struct LockHolder {
  pid_t pid = -1;
  int releaseFd = -1;
  ~LockHolder() {
    if (releaseFd >= 0) ::close(releaseFd);
  }
  // Forks the holder (as `uid`; -1: this process's user) and returns once it holds the lock
  // (false when it never did).
  bool Start(const std::string& file, uid_t uid = static_cast<uid_t>(-1)) {
    int held[2], release[2];
    if (::pipe(held) != 0) return false;
    if (::pipe(release) != 0) return false;
    pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
      if (uid != static_cast<uid_t>(-1) && !qztest::DropToUser(uid)) ::_exit(1);
      platform::WritersLock lock;
      if (platform::LockWritersOf(file, 60000, lock) != 0) ::_exit(1);
      (void)!::write(held[1], "H", 1);
      char c;
      (void)!::read(release[0], &c, 1);
      ::_exit(0);
    }
    ::close(held[1]);
    ::close(release[0]);
    releaseFd = release[1];
    char c = 0;
    const bool holds = ::read(held[0], &c, 1) == 1;
    ::close(held[0]);
    return holds;
  }
  void Release() { (void)!::write(releaseFd, "R", 1); }
};

using qztest::ReadFile;
using qztest::RunProcess;
using qztest::WriteFile;

constexpr uid_t kOther = 65534;  // nobody; its primary group nogroup (65534) is the files' group

std::string ReadFileOr(const std::string& path) { return ::access(path.c_str(), F_OK) == 0 ? ReadFile(path) : ""; }

std::vector<std::string> Names(const std::string& dir) { return qztest::FolderNames(dir); }

// Runs `body` in a forked child as `uid` (the caller's user: as it is) and returns its exit code
// (-1: it died).
int AsUser(uid_t uid, const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (uid != ::geteuid() && !qztest::DropToUser(uid)) ::_exit(120);
    ::_exit(body());
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

uint32_t Counter(const std::string& folder) {
  qztest::ScopedEnv env("KESTA_REGISTRY_DIR", folder);
  platform::Registry::ClearCache();
  const platform::RegKey* key = platform::Registry::Find(*platform::Registry::Read(platform::RootKey::LocalMachine), u"SOFTWARE\\kesta");
  const platform::RegValue* v = key ? key->FindValue(u"Count") : nullptr;
  if (!v || v->Data.size() != 4) return 0;
  return v->Data[0] | v->Data[1] << 8 | v->Data[2] << 16 | static_cast<uint32_t>(v->Data[3]) << 24;
}

// A folder of root's group nogroup that both may write, with a hive both may write (and, for
// `linked`, a second hard link, so it is written in place).
std::string SharedHiveFolder(const qztest::TempDir& tmp, bool linked) {
  const std::string dir = tmp.Path() + "/registry";
  ::mkdir(dir.c_str(), 0775);
  ::chown(dir.c_str(), 0, kOther);
  ::chmod(dir.c_str(), 02775);
  ::chmod(tmp.Path().c_str(), 0755);
  qztest::ScopedEnv env("KESTA_REGISTRY_DIR", dir);
  platform::Registry::Modify(platform::RootKey::LocalMachine, [](platform::RegKey& root) {
    platform::Registry::Create(root, u"SOFTWARE\\kesta").SetValue({u"Count", platform::REG_DWORD, platform::RegDwordBytes(0)});
    return true;
  });
  platform::Registry::ClearCache();
  const std::string hive = dir + "/HKLM.reg";
  ::chown(hive.c_str(), 0, kOther);
  ::chmod(hive.c_str(), 0664);
  if (linked) ::link(hive.c_str(), (dir + "/HKLM.bak").c_str());
  // Written once more by root, the hive's owner, as an administrator who opened it to the group
  // would: the lock made while only root wrote it opens to the group now too.
  platform::Registry::Modify(platform::RootKey::LocalMachine, [](platform::RegKey&) { return true; });
  return dir;
}

// ---------------------------------------------------------------------------------------------
// One lock for every writer of a file

// Root and another user of the hive's group each add one to a value of the hive in `dir`
// `rounds` times, at the same time, each a read, change and write under the hive's lock. 0, or
// bit 1 where root's writes failed, bit 2 where the other user's did.
int IncrementTogether(const std::string& dir, int rounds) {
  auto increment = [&] {
    ::setenv("KESTA_REGISTRY_DIR", dir.c_str(), 1);
    int failed = 0;
    for (int i = 0; i < rounds; ++i) {
      try {
        platform::Registry::Modify(platform::RootKey::LocalMachine, [](platform::RegKey& root) {
          platform::RegKey& key = platform::Registry::Create(root, u"SOFTWARE\\kesta");
          const platform::RegValue* v = key.FindValue(u"Count");
          const uint32_t n = v ? v->Data[0] | v->Data[1] << 8 | v->Data[2] << 16 | static_cast<uint32_t>(v->Data[3]) << 24 : 0;
          key.SetValue({u"Count", platform::REG_DWORD, platform::RegDwordBytes(n + 1)});
          return true;
        });
      } catch (const std::exception& e) {
        if (!failed) std::fprintf(stderr, "uid %u: %s\n", ::geteuid(), e.what());
        ++failed;
      }
    }
    return failed ? 1 : 0;
  };
  const pid_t other = ::fork();
  if (other < 0) return 3;
  if (other == 0) {
    if (!qztest::DropToUser(kOther)) ::_exit(120);
    ::_exit(increment());
  }
  const int mine = AsUser(0, increment);
  int status = 0;
  while (::waitpid(other, &status, 0) < 0 && errno == EINTR) {
  }
  return (mine != 0 ? 1 : 0) | (WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 2);
}

// Root and another user of the hive's group add one to a value of one hive at the same time: no
// increment is lost, none fails; for a hive written by renames and for one written in place (a
// second hard link), with /proc and without it (a container or chroot that mounts none: who may
// write the file is then read from the file itself). The lock file opens to exactly those two:
// read and write for the group, nothing for others.
TEST(FileIoWriters, TwoUsersOfOneGroupIncrementingOneHiveLoseNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "writing as another user needs root";
  for (const bool withProc : {true, false})
    for (const bool linked : {false, true}) {
      SCOPED_TRACE(std::string(linked ? "written in place" : "written by renames") + (withProc ? "" : ", without /proc"));
      qztest::TempDir tmp;
      const std::string dir = SharedHiveFolder(tmp, linked);
      constexpr int kRounds = 60;
      int failed = 0;
      if (withProc) {
        failed = IncrementTogether(dir, kRounds);
      } else {
        std::string why;
        const std::optional<int> rc = qztest::RunWithBindMounts({}, [&] {
          if (::mount("none", "/proc", "tmpfs", 0, nullptr) != 0) return 8;
          if (::access("/proc/self/fd", F_OK) == 0) return 16;
          return IncrementTogether(dir, kRounds);
        }, why);
        if (!rc) GTEST_SKIP() << why;
        ASSERT_NE(*rc, 8) << "an empty /proc could not be mounted";
        ASSERT_NE(*rc, 16) << "/proc was still there";
        failed = *rc;
      }
      EXPECT_EQ(failed & 1, 0) << "root's writes failed";
      EXPECT_EQ(failed & 2, 0) << "the other user's writes failed";
      EXPECT_EQ(failed & ~3, 0);
      EXPECT_EQ(Counter(dir), 2u * kRounds);
      struct stat lock {};
      ASSERT_EQ(::lstat((dir + "/.HKLM.reg.~lock").c_str(), &lock), 0);
      EXPECT_EQ(lock.st_mode & 0777, 0660u) << "the lock must open to the hive's writers and no one else";
      EXPECT_EQ(lock.st_gid, kOther);
      const std::vector<std::string> expected = linked ? std::vector<std::string>{".HKLM.reg.~lock", "HKLM.bak", "HKLM.reg"}
                                                       : std::vector<std::string>{".HKLM.reg.~lock", "HKLM.reg"};
      EXPECT_EQ(Names(dir), expected);
    }
}

// Writers wait for the lock of a file while its holder holds it and someone removes the lock file,
// and a third writer makes a new one: a waiter, once it has the old one, sees that the name holds
// another file now and takes that instead; no two of these writers are ever inside at once (the
// holder, whose lock file went under it, is left out of the count). A lock planted by a user who may
// not write the file stops its writers with a message naming the file and the lock, never lets
// them write unlocked; once it is removed, writers exclude each other again.
TEST(FileIoWriters, ARemovedOrPlantedLockNeverLetsTwoWritersIn) {
  qztest::TempDir tmp;
  ASSERT_EQ(::chmod(tmp.Path().c_str(), 01777), 0);
  const std::string file = tmp.Path() + "/shared.ini";
  WriteFile(file, "start\n");
  ::chmod(file.c_str(), 0644);
  struct Shared {
    std::atomic<int> inside, overlaps, done;
  };
  auto* shared = static_cast<Shared*>(::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(shared, MAP_FAILED);
  new (shared) Shared{};
  auto worker = [&](int rounds) {
    return [&, rounds] {
      int failed = 0;
      for (int i = 0; i < rounds; ++i) {
        platform::WritersLock lock;
        if (platform::LockWritersOf(file, 60000, lock) != 0) {
          ++failed;
          continue;
        }
        if (shared->inside.fetch_add(1) != 0) ++shared->overlaps;
        std::this_thread::yield();
        shared->inside.fetch_sub(1);
        ++shared->done;
      }
      return failed;
    };
  };
  LockHolder holder;
  ASSERT_TRUE(holder.Start(file)) << "the holder could not take the lock";
  std::vector<pid_t> waiters;
  for (int w = 0; w < 2; ++w) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) ::_exit(worker(40)());
    waiters.push_back(pid);
  }
  // The lock file goes while the holder holds it and the waiters wait on it.
  ASSERT_EQ(::unlink((tmp.Path() + "/.shared.ini.~lock").c_str()), 0);
  const pid_t third = ::fork();
  ASSERT_GE(third, 0);
  if (third == 0) ::_exit(worker(40)());
  holder.Release();
  for (const pid_t pid : {holder.pid, third, waiters[0], waiters[1]}) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(shared->overlaps.load(), 0) << "two writers held the lock at once";
  EXPECT_EQ(shared->done.load(), 120);

  if (::geteuid() != 0) return;
  // Planted by a user who may not write the file (a sticky folder everyone may write).
  ::unlink((tmp.Path() + "/.shared.ini.~lock").c_str());
  ASSERT_EQ(::link(file.c_str(), (tmp.Path() + "/shared.bak").c_str()), 0);
  ASSERT_EQ(AsUser(kOther, [&] { return ::close(::open((tmp.Path() + "/.shared.ini.~lock").c_str(), O_CREAT | O_EXCL | O_RDWR, 0666)); }), 0);
  EXPECT_EQ(platform::ReplaceFileContent(file, "blocked\n", 0644), ENOLCK);
  const std::string why = platform::LastWriteRefusal();
  EXPECT_NE(why.find(file), std::string::npos) << why;
  EXPECT_NE(why.find(".shared.ini.~lock"), std::string::npos) << why;
  EXPECT_NE(why.find("65534"), std::string::npos) << why;
  EXPECT_EQ(ReadFile(file), "start\n");
  std::string read;
  EXPECT_EQ(platform::ReadCompleteFile(file, read), 0);
  EXPECT_EQ(read, "start\n");
  // Removed by its planter: the writers go on, one at a time.
  ASSERT_EQ(AsUser(kOther, [&] { return ::unlink((tmp.Path() + "/.shared.ini.~lock").c_str()); }), 0);
  EXPECT_EQ(platform::ReplaceFileContent(file, "written\n", 0644), 0);
  EXPECT_EQ(ReadFile(tmp.Path() + "/shared.bak"), "written\n");
  ::munmap(shared, sizeof(Shared));
}

// A lock made while fewer users wrote the file than write it now (made by root before the file
// was opened to its group, or before it was given to another user): a writer it shuts out is
// refused with a message naming the file, the lock and the one user (or root) whose next write
// opens it; the file is not written meanwhile; once that user wrote, the lock opens to exactly
// the file's writers and the refused writer writes.
TEST(FileIoWriters, ALockMadeForFewerWritersRefusesUntilItsMakerWrites) {
  if (::geteuid() != 0) GTEST_SKIP() << "writing as another user needs root";
  struct Case {
    const char* Name;
    bool GivenAway;  // the file given to the other user (else opened to the group it shares)
  };
  for (const Case& c : {Case{"opened to the group", false}, Case{"given to another user", true}}) {
    SCOPED_TRACE(c.Name);
    qztest::TempDir tmp;
    ASSERT_EQ(::chmod(tmp.Path().c_str(), 0755), 0);
    const std::string dir = tmp.Path() + "/shared", file = dir + "/shared.ini", lockName = dir + "/.shared.ini.~lock";
    ASSERT_EQ(::mkdir(dir.c_str(), 02775), 0);
    ASSERT_EQ(::chown(dir.c_str(), 0, kOther), 0);
    ASSERT_EQ(::chmod(dir.c_str(), 02775), 0);
    if (c.GivenAway) {
      // Root locked the name before there was a file (a first save under the lock).
      platform::WritersLock first;
      ASSERT_EQ(platform::LockWritersOf(file, 10000, first), 0);
    }
    WriteFile(file, "one\n");
    ASSERT_EQ(::chown(file.c_str(), 0, kOther), 0);
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    ASSERT_EQ(::link(file.c_str(), (dir + "/shared.bak").c_str()), 0);  // written in place, under the lock
    if (!c.GivenAway) {
      ASSERT_EQ(platform::ReplaceFileContent(file, "one\n", 0644), 0);
    }
    struct stat lock {};
    ASSERT_EQ(::lstat(lockName.c_str(), &lock), 0);
    ASSERT_EQ(lock.st_mode & 0777, 0600u);
    ASSERT_EQ(lock.st_uid, 0u);
    if (c.GivenAway) {
      ASSERT_EQ(::chown(file.c_str(), kOther, kOther), 0);
    } else {
      ASSERT_EQ(::chmod(file.c_str(), 0664), 0);
    }
    const std::string said = tmp.Path() + "/said";
    WriteFile(said, "");
    ASSERT_EQ(::chmod(said.c_str(), 0666), 0);
    auto writeAsOther = [&](const std::string& text) {
      return AsUser(kOther, [&] {
        const int err = platform::ReplaceFileContent(file, text, 0644);
        WriteFile(said, platform::LastWriteRefusal());
        return err;
      });
    };
    EXPECT_EQ(writeAsOther("two\n"), ENOLCK);
    const std::string why = ReadFileOr(said);
    EXPECT_NE(why.find(file), std::string::npos) << why;
    EXPECT_NE(why.find(".shared.ini.~lock"), std::string::npos) << why;
    EXPECT_NE(why.find("user 0"), std::string::npos) << "the message must name the lock's maker: " << why;
    EXPECT_EQ(ReadFile(file), "one\n");
    // The lock's maker writes once: the lock opens to the file's writers, the refused writer writes.
    ASSERT_EQ(platform::ReplaceFileContent(file, "three\n", 0644), 0);
    ASSERT_EQ(::lstat(lockName.c_str(), &lock), 0);
    if (c.GivenAway) {
      EXPECT_EQ(lock.st_uid, kOther);
      EXPECT_EQ(lock.st_mode & 0777, 0600u);
    } else {
      EXPECT_EQ(lock.st_gid, kOther);
      EXPECT_EQ(lock.st_mode & 0777, 0660u);
    }
    EXPECT_EQ(writeAsOther("four\n"), 0) << ReadFileOr(said);
    EXPECT_EQ(ReadFile(dir + "/shared.bak"), "four\n");
  }
}

// Whether the process `pid` has the file `path` names open (its descriptors, as /proc shows them).
bool HoldsOpen(pid_t pid, const std::string& path) {
  struct stat want {};
  if (::stat(path.c_str(), &want) != 0) return false;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  for (const std::string& fd : Names(fds)) {
    struct stat st {};
    if (::stat((fds + "/" + fd).c_str(), &st) == 0 && st.st_dev == want.st_dev && st.st_ino == want.st_ino) return true;
  }
  return false;
}

// A writer waits for the lock of a file (written in place) that another writer holds, and the
// lock file is swapped under it: renamed away, or replaced by a symbolic link or a file of a user
// who may not write the file (a sticky folder everyone may write). Once the holder lets go, the
// waiter takes a new lock where the name is free and writes; it never opens, changes or writes
// through the link or the other user's file, and refuses (ENOLCK) instead.
TEST(FileIoWriters, ALockSwappedWhileAWriterWaitsNeverLetsItThroughAnotherUsersName) {
  if (::geteuid() != 0) GTEST_SKIP() << "planting as another user needs root";
  enum class Swap { Renamed, Link, OtherUsersFile };
  for (const Swap swap : {Swap::Renamed, Swap::Link, Swap::OtherUsersFile}) {
    SCOPED_TRACE(swap == Swap::Renamed ? "renamed" : swap == Swap::Link ? "a link" : "another user's file");
    qztest::TempDir tmp;
    ASSERT_EQ(::chmod(tmp.Path().c_str(), 01777), 0);
    const std::string file = tmp.Path() + "/shared.ini", lockName = tmp.Path() + "/.shared.ini.~lock";
    const std::string target = tmp.Path() + "/target";
    WriteFile(file, "start\n");
    ASSERT_EQ(::link(file.c_str(), (tmp.Path() + "/shared.bak").c_str()), 0);
    WriteFile(target, "target\n");
    ASSERT_EQ(::chown(target.c_str(), kOther, kOther), 0);
    ASSERT_EQ(::chmod(target.c_str(), 0666), 0);
    LockHolder holder;
    ASSERT_TRUE(holder.Start(file)) << "the holder could not take the lock";
    const pid_t waiter = ::fork();
    ASSERT_GE(waiter, 0);
    if (waiter == 0) ::_exit(platform::ReplaceFileContent(file, "waiter\n", 0644));
    // The waiter has the lock file open: it waits on it now.
    for (int i = 0; i < 600000 && !HoldsOpen(waiter, lockName); ++i) ::usleep(100);
    ASSERT_TRUE(HoldsOpen(waiter, lockName)) << "the waiter never opened the lock";
    if (swap == Swap::Renamed) {
      ASSERT_EQ(::rename(lockName.c_str(), (tmp.Path() + "/moved").c_str()), 0);
    } else {
      ASSERT_EQ(::unlink(lockName.c_str()), 0);
      ASSERT_EQ(AsUser(kOther, [&] {
        if (swap == Swap::Link) return ::symlink(target.c_str(), lockName.c_str()) == 0 ? 0 : 1;
        return ::close(::open(lockName.c_str(), O_CREAT | O_EXCL | O_RDWR, 0666)) == 0 ? 0 : 1;
      }), 0);
    }
    struct stat plantedBefore {};
    ASSERT_EQ(::lstat(lockName.c_str(), &plantedBefore), swap == Swap::Renamed ? -1 : 0);
    holder.Release();
    int status = 0;
    ASSERT_EQ(::waitpid(holder.pid, &status, 0), holder.pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(::waitpid(waiter, &status, 0), waiter);
    ASSERT_TRUE(WIFEXITED(status));
    if (swap == Swap::Renamed) {
      EXPECT_EQ(WEXITSTATUS(status), 0);
      EXPECT_EQ(ReadFile(tmp.Path() + "/shared.bak"), "waiter\n");
      continue;
    }
    EXPECT_EQ(WEXITSTATUS(status), ENOLCK);
    EXPECT_EQ(ReadFile(file), "start\n");
    EXPECT_EQ(ReadFile(target), "target\n");
    struct stat planted {}, targetNow {};
    ASSERT_EQ(::lstat(lockName.c_str(), &planted), 0);
    EXPECT_EQ(planted.st_uid, kOther);
    EXPECT_EQ(planted.st_mode, plantedBefore.st_mode);
    EXPECT_EQ(planted.st_ctim.tv_nsec, plantedBefore.st_ctim.tv_nsec);
    ASSERT_EQ(::stat(target.c_str(), &targetNow), 0);
    EXPECT_EQ(targetNow.st_uid, kOther);
    EXPECT_EQ(targetNow.st_mode & 07777, 0666u);
  }
}

// A file whose ACL lets a named user write it, bind-mounted over a name in a folder whose file
// system keeps no ACLs (a ramfs): nothing made beside it (a new copy, its writers' lock, its
// journal) can carry the ACL. Every write is refused (EOPNOTSUPP) with a message that names the
// file and says why, never one that promises someone's write would help; no writer is let in
// without the lock; the file stays as it was.
TEST(FileIoWriters, ALockWithoutAclsRefusesTheUsersTheFilesAclLetsWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  if (::access("/usr/bin/setfacl", X_OK) != 0) GTEST_SKIP() << "setfacl is not installed";
  constexpr uid_t kNamed = 65533;
  qztest::TempDir tmp;
  ASSERT_EQ(::chmod(tmp.Path().c_str(), 0755), 0);
  const std::string mnt = tmp.Path() + "/mnt", out = tmp.Path() + "/report";
  const std::string source = tmp.Path() + "/settings.ini";
  ASSERT_EQ(::mkdir(mnt.c_str(), 0755), 0);
  WriteFile(source, "start\n");
  ASSERT_EQ(::chmod(source.c_str(), 0644), 0);
  const auto acl = RunProcess({"setfacl", "-m", "u:" + std::to_string(kNamed) + ":rw", source});
  if (acl.ExitCode != 0) GTEST_SKIP() << "no ACLs on the temporary folder: " << acl.Err;
  WriteFile(out + ".said", "");
  ASSERT_EQ(::chmod((out + ".said").c_str(), 0666), 0);
  std::string skip;
  const std::optional<int> rc = qztest::RunWithBindMounts({}, [&]() -> int {
    if (::mount("ramfs", mnt.c_str(), "ramfs", 0, "mode=0755") != 0) return 2;
    std::string log;
    const std::string etc = mnt + "/etc", file = etc + "/settings.ini";
    ::mkdir(etc.c_str(), 0755);
    ::chmod(etc.c_str(), 0777);  // the named user may make files here: only the lock's access decides
    WriteFile(file, "under the mount\n");
    if (::mount(source.c_str(), file.c_str(), nullptr, MS_BIND, nullptr) != 0) return 3;
    const int owner = platform::ReplaceFileContent(file, "owner\n", 0644);
    const std::string ownerSaid = platform::LastWriteRefusal();
    if (owner != EOPNOTSUPP || ownerSaid.find(file) == std::string::npos || ownerSaid.find("ACL") == std::string::npos)
      log += "the owner's write gave " + std::to_string(owner) + ": " + ownerSaid + "\n";
    const int named = AsUser(kNamed, [&] {
      const int err = platform::ReplaceFileContent(file, "named\n", 0644);
      WriteFile(out + ".said", platform::LastWriteRefusal());
      return err;
    });
    const std::string said = ReadFileOr(out + ".said");
    if (named != EOPNOTSUPP) log += "the named user's write gave " + std::to_string(named) + "\n";
    if (said.find(file) == std::string::npos || said.find("ACL") == std::string::npos || said.find("write the file once") != std::string::npos)
      log += "the refusal does not say why: " + said + "\n";
    if (ReadFile(file) != "start\n") log += "the file holds: " + ReadFile(file) + "\n";
    // As the refusal advises: the ACL removed, the file is written.
    const auto removed = RunProcess({"setfacl", "-b", source});
    if (removed.ExitCode != 0) log += "setfacl -b failed: " + removed.Err + "\n";
    const int after = platform::ReplaceFileContent(file, "after\n", 0644);
    if (after != 0 || ReadFile(file) != "after\n")
      log += "with the ACL removed the write gave " + std::to_string(after) + ": " + platform::LastWriteRefusal() + "\n";
    ::umount(file.c_str());
    WriteFile(out, log);
    return log.empty() ? 0 : 1;
  }, skip);
  if (!rc) GTEST_SKIP() << skip;
  if (*rc == 2) GTEST_SKIP() << "no ramfs could be mounted here";
  ASSERT_NE(*rc, 3) << "the file could not be bind-mounted";
  EXPECT_EQ(*rc, 0) << ReadFileOr(out);
  EXPECT_EQ(ReadFile(source), "after\n");
}

// Without /proc a writer reads who may write a file from the file opened for reading by its name.
// One that may write the file but not read it cannot: its write is refused (no journal could keep
// the old content), and the lock it made earlier is left as it is, still open to the users the
// file's ACL lets write, who go on writing.
TEST(FileIoWriters, AWriterWithoutProcThatMayNotReadTheFileLeavesItsLockOpenToTheAclsWriters) {
  if (::geteuid() != 0) GTEST_SKIP() << "writing as other users needs root";
  if (::access("/usr/bin/setfacl", X_OK) != 0) GTEST_SKIP() << "setfacl is not installed";
  constexpr uid_t kWriteOnly = 65533;
  qztest::TempDir tmp;
  ASSERT_EQ(::chmod(tmp.Path().c_str(), 0755), 0);
  const std::string dir = tmp.Path() + "/shared", file = dir + "/shared.ini", lockName = dir + "/.shared.ini.~lock";
  ASSERT_EQ(::mkdir(dir.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  WriteFile(file, "one\n");
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  ASSERT_EQ(::link(file.c_str(), (dir + "/shared.bak").c_str()), 0);  // written in place, under the lock
  const auto acl = RunProcess({"setfacl", "-m", "u:" + std::to_string(kWriteOnly) + ":w,u:" + std::to_string(kOther) + ":rw", file});
  if (acl.ExitCode != 0) GTEST_SKIP() << "no ACLs on the temporary folder: " << acl.Err;
  auto write = [&](uid_t uid, const std::string& text) {
    return AsUser(uid, [&] { return platform::ReplaceFileContent(file, text, 0644); });
  };
  // The write-only user makes the lock (fitted to every writer of the file), and is refused.
  EXPECT_EQ(write(kWriteOnly, "two\n"), EACCES);
  struct stat lock {};
  ASSERT_EQ(::lstat(lockName.c_str(), &lock), 0);
  ASSERT_EQ(lock.st_uid, kWriteOnly);
  EXPECT_EQ(write(kOther, "three\n"), 0) << platform::LastWriteRefusal();
  // The same user again, without /proc: refused again, and nothing else changes.
  std::string why;
  const std::optional<int> rc = qztest::RunWithBindMounts({}, [&] {
    if (::mount("none", "/proc", "tmpfs", 0, nullptr) != 0) return 8;
    return write(kWriteOnly, "four\n");
  }, why);
  if (!rc) GTEST_SKIP() << why;
  ASSERT_NE(*rc, 8) << "an empty /proc could not be mounted";
  EXPECT_EQ(*rc, EACCES);
  EXPECT_EQ(write(kOther, "five\n"), 0) << "the refused write shut the ACL's other writer out of the lock";
  EXPECT_EQ(ReadFile(dir + "/shared.bak"), "five\n");
  // No lock yet, without /proc: refused before any lock is made (one made then would be given to
  // the writers the file's mode names, shutting out the ACL's).
  ASSERT_EQ(::unlink(lockName.c_str()), 0);
  const std::optional<int> first = qztest::RunWithBindMounts({}, [&] {
    if (::mount("none", "/proc", "tmpfs", 0, nullptr) != 0) return 8;
    return write(kWriteOnly, "six\n");
  }, why);
  ASSERT_TRUE(first) << why;
  EXPECT_EQ(*first, EACCES);
  EXPECT_NE(::lstat(lockName.c_str(), &lock), 0) << "a lock was made for part of the file's writers";
  EXPECT_EQ(write(kOther, "seven\n"), 0) << "the refused write shut the ACL's other writer out of the lock";
  EXPECT_EQ(ReadFile(dir + "/shared.bak"), "seven\n");
}

// Without /proc, a user the file's ACL lets write but not read takes no writers' lock through the
// callers that lock a file themselves (LockWritersOf: the registry's read, change and write, the
// services file's edit): who may write the file cannot be read then, and a lock made for the
// writers the file's mode names would shut out the ACL's. It is refused (EACCES, saying why), makes
// no lock, and the ACL's other writer goes on writing.
TEST(FileIoWriters, ACallerLockingAFileItMayNotReadWithoutProcMakesNoLock) {
  if (::geteuid() != 0) GTEST_SKIP() << "writing as other users needs root";
  if (::access("/usr/bin/setfacl", X_OK) != 0) GTEST_SKIP() << "setfacl is not installed";
  constexpr uid_t kWriteOnly = 65533;
  for (const bool registry : {false, true}) {
    SCOPED_TRACE(registry ? "Registry::Modify" : "LockWritersOf");
    qztest::TempDir tmp;
    ASSERT_EQ(::chmod(tmp.Path().c_str(), 0755), 0);
    const std::string dir = tmp.Path() + "/registry", hive = dir + "/HKLM.reg", lockName = dir + "/.HKLM.reg.~lock";
    const std::string said = tmp.Path() + "/said";
    ASSERT_EQ(::mkdir(dir.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
    {
      qztest::ScopedEnv env("KESTA_REGISTRY_DIR", dir);
      platform::Registry::Modify(platform::RootKey::LocalMachine, [](platform::RegKey& root) {
        platform::Registry::Create(root, u"SOFTWARE\\kesta").SetValue({u"Count", platform::REG_DWORD, platform::RegDwordBytes(0)});
        return true;
      });
      platform::Registry::ClearCache();
    }
    ASSERT_EQ(::unlink(lockName.c_str()), 0);
    ASSERT_EQ(::chmod(hive.c_str(), 0600), 0);
    const auto acl = RunProcess({"setfacl", "-m", "u:" + std::to_string(kWriteOnly) + ":w,u:" + std::to_string(kOther) + ":rw", hive});
    if (acl.ExitCode != 0) GTEST_SKIP() << "no ACLs on the temporary folder: " << acl.Err;
    WriteFile(said, "");
    ASSERT_EQ(::chmod(said.c_str(), 0666), 0);
    // 0: the lock taken (and the hive written); else the error, what was said in `said`.
    auto lockAs = [&](uid_t uid) {
      return AsUser(uid, [&] {
        if (!registry) {
          platform::WritersLock lock;
          const int err = platform::LockWritersOf(hive, 10000, lock);
          WriteFile(said, platform::LastWriteRefusal());
          return err;
        }
        ::setenv("KESTA_REGISTRY_DIR", dir.c_str(), 1);
        platform::Registry::ClearCache();
        try {
          platform::Registry::Modify(platform::RootKey::LocalMachine, [](platform::RegKey& root) {
            platform::Registry::Create(root, u"SOFTWARE\\kesta").SetValue({u"Count", platform::REG_DWORD, platform::RegDwordBytes(7)});
            return true;
          });
        } catch (const std::exception& e) {
          WriteFile(said, e.what());
          return 1;
        }
        return 0;
      });
    };
    std::string why;
    const std::optional<int> rc = qztest::RunWithBindMounts({}, [&] {
      if (::mount("none", "/proc", "tmpfs", 0, nullptr) != 0) return 8;
      return lockAs(kWriteOnly);
    }, why);
    if (!rc) GTEST_SKIP() << why;
    ASSERT_NE(*rc, 8) << "an empty /proc could not be mounted";
    EXPECT_EQ(*rc, registry ? 1 : EACCES);
    const std::string refusal = ReadFileOr(said);
    EXPECT_NE(refusal.find(hive), std::string::npos) << refusal;
    EXPECT_NE(refusal.find("may write it but not read it"), std::string::npos) << refusal;
    struct stat lock {};
    EXPECT_NE(::lstat(lockName.c_str(), &lock), 0) << "a lock was made for part of the file's writers";
    EXPECT_EQ(lockAs(kOther), 0) << "the ACL's other writer was shut out: " << ReadFileOr(said);
    if (registry) {
      EXPECT_EQ(Counter(dir), 7u);
    }
  }
}

// A lock made for fewer writers that a copy of its folder by hard links (cp -al) shares: writers
// leave a lock with other names as it is, so its maker's write opens it to no one. The refusal
// says so and to remove it; once it is removed the refused writer writes, and the copy keeps its
// own lock.
TEST(FileIoWriters, ALockForFewerWritersThatACopySharesIsToBeRemoved) {
  if (::geteuid() != 0) GTEST_SKIP() << "writing as another user needs root";
  qztest::TempDir tmp;
  ASSERT_EQ(::chmod(tmp.Path().c_str(), 0755), 0);
  const std::string dir = tmp.Path() + "/shared", copy = tmp.Path() + "/copy", file = dir + "/shared.ini",
                    lockName = dir + "/.shared.ini.~lock";
  ASSERT_EQ(::mkdir(dir.c_str(), 02775), 0);
  ASSERT_EQ(::chown(dir.c_str(), 0, kOther), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 02775), 0);
  WriteFile(file, "one\n");
  ASSERT_EQ(::chown(file.c_str(), 0, kOther), 0);
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  ASSERT_EQ(::link(file.c_str(), (dir + "/shared.bak").c_str()), 0);  // written in place, under the lock
  ASSERT_EQ(platform::ReplaceFileContent(file, "one\n", 0644), 0);
  const auto cp = RunProcess({"cp", "-al", dir, copy});
  ASSERT_EQ(cp.ExitCode, 0) << cp.Err;
  struct stat lock {};
  ASSERT_EQ(::lstat(lockName.c_str(), &lock), 0);
  ASSERT_EQ(lock.st_nlink, 2u);
  ASSERT_EQ(lock.st_mode & 0777, 0600u);
  ASSERT_EQ(::chmod(file.c_str(), 0664), 0);
  const std::string said = tmp.Path() + "/said";
  WriteFile(said, "");
  ASSERT_EQ(::chmod(said.c_str(), 0666), 0);
  auto writeAsOther = [&](const std::string& text) {
    return AsUser(kOther, [&] {
      const int err = platform::ReplaceFileContent(file, text, 0644);
      WriteFile(said, platform::LastWriteRefusal());
      return err;
    });
  };
  EXPECT_EQ(writeAsOther("two\n"), ENOLCK);
  std::string why = ReadFileOr(said);
  EXPECT_NE(why.find(".shared.ini.~lock"), std::string::npos) << why;
  // What the refusal advises: the maker's write, where it says so, must open the lock.
  ASSERT_EQ(platform::ReplaceFileContent(file, "three\n", 0644), 0);
  if (why.find("write the file once") != std::string::npos) {
    EXPECT_EQ(writeAsOther("four\n"), 0) << "the advice did not help: " << why << "\nthen: " << ReadFileOr(said);
  }
  EXPECT_NE(why.find("remove it"), std::string::npos) << why;
  ASSERT_EQ(::unlink(lockName.c_str()), 0);
  EXPECT_EQ(writeAsOther("five\n"), 0) << ReadFileOr(said);
  EXPECT_EQ(ReadFile(copy + "/shared.bak"), "five\n");  // the copy's names are the same file
  ASSERT_EQ(::lstat((copy + "/.shared.ini.~lock").c_str(), &lock), 0);
  EXPECT_EQ(lock.st_mode & 0777, 0600u);
}


// A lock made by one writer (not the file's owner) of a file whose owner then narrows who may write
// it: a user taken off its ACL, or the file given to a group that user is not in. The next writer,
// who may not change the lock, waits for the user taken off while it holds the old lock, then
// replaces it by one fitted to the file: that user can no longer open it, every user the file still
// lets write can, and the next writers keep it as it is. In a sticky folder the writer may not
// replace another user's lock: it refuses, naming the lock's maker, whose next write narrows it.
TEST(FileIoWriters, ALockFollowsTheFileWhenItsOwnerNarrowsIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "writing as other users needs root";
  if (::access("/usr/bin/setfacl", X_OK) != 0) GTEST_SKIP() << "setfacl is not installed";
  constexpr uid_t kMaker = 65532, kWriter = 65533;  // kOther is the user taken off
  enum class Narrow { AclEntry, Group, AclEntryInAStickyFolder };
  for (const Narrow narrow : {Narrow::AclEntry, Narrow::Group, Narrow::AclEntryInAStickyFolder}) {
    SCOPED_TRACE(narrow == Narrow::AclEntry ? "taken off the ACL" : narrow == Narrow::Group ? "the file given to another group"
                                                                                             : "taken off the ACL, sticky folder");
    const bool sticky = narrow == Narrow::AclEntryInAStickyFolder;
    qztest::TempDir tmp;
    ASSERT_EQ(::chmod(tmp.Path().c_str(), 0755), 0);
    const std::string dir = tmp.Path() + "/shared", file = dir + "/shared.ini", lockName = dir + "/.shared.ini.~lock";
    ASSERT_EQ(::mkdir(dir.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(dir.c_str(), sticky ? 01777 : 0777), 0);
    WriteFile(file, "one\n");
    // Group: the user taken off writes through the file's group (its own); else through the ACL.
    ASSERT_EQ(::chown(file.c_str(), 0, narrow == Narrow::Group ? kOther : 0), 0);
    ASSERT_EQ(::chmod(file.c_str(), 0660), 0);
    ASSERT_EQ(::link(file.c_str(), (dir + "/shared.bak").c_str()), 0);  // written in place, under the lock
    std::string entries = "u:" + std::to_string(kMaker) + ":rw,u:" + std::to_string(kWriter) + ":rw";
    if (narrow != Narrow::Group) entries += ",u:" + std::to_string(kOther) + ":rw";
    const auto acl = RunProcess({"setfacl", "-m", entries, file});
    if (acl.ExitCode != 0) GTEST_SKIP() << "no ACLs on the temporary folder: " << acl.Err;
    const std::string said = tmp.Path() + "/said";
    WriteFile(said, "");
    ASSERT_EQ(::chmod(said.c_str(), 0666), 0);
    auto writeAs = [&](uid_t uid, const std::string& text) {
      return AsUser(uid, [&] {
        const int err = platform::ReplaceFileContent(file, text, 0644);
        WriteFile(said, platform::LastWriteRefusal());
        return err;
      });
    };
    auto mayHold = [&](uid_t uid) {
      return AsUser(uid, [&] {
        platform::WritersLock lock;
        return platform::LockWritersOf(file, 0, lock);
      });
    };
    ASSERT_EQ(writeAs(kMaker, "two\n"), 0) << ReadFileOr(said);
    struct stat made {};
    ASSERT_EQ(::lstat(lockName.c_str(), &made), 0);
    ASSERT_EQ(made.st_uid, kMaker);
    ASSERT_EQ(mayHold(kOther), 0) << "the user to be taken off could not take the lock before";
    // The owner narrows the file.
    if (narrow == Narrow::Group) {
      ASSERT_EQ(::chown(file.c_str(), 0, 0), 0);
    } else {
      const auto removed = RunProcess({"setfacl", "-x", "u:" + std::to_string(kOther), file});
      ASSERT_EQ(removed.ExitCode, 0) << removed.Err;
    }
    if (sticky) {
      EXPECT_EQ(writeAs(kWriter, "three\n"), ENOLCK);
      const std::string why = ReadFileOr(said);
      EXPECT_NE(why.find(".shared.ini.~lock"), std::string::npos) << why;
      EXPECT_NE(why.find("user " + std::to_string(kMaker)), std::string::npos) << "the message must name the lock's maker: " << why;
      EXPECT_EQ(ReadFile(file), "two\n");
      // As the refusal says: the maker's write narrows the lock, and the writer writes.
      ASSERT_EQ(writeAs(kMaker, "three\n"), 0) << ReadFileOr(said);
      EXPECT_NE(mayHold(kOther), 0) << "the user taken off still opens the lock";
      EXPECT_EQ(writeAs(kWriter, "four\n"), 0) << ReadFileOr(said);
      EXPECT_EQ(ReadFile(dir + "/shared.bak"), "four\n");
      continue;
    }
    // The user taken off holds the old lock: the writer waits for it, never passes it.
    LockHolder holder;
    ASSERT_TRUE(holder.Start(file, kOther)) << "the user taken off could not take the old lock";
    const pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
      if (!qztest::DropToUser(kWriter)) ::_exit(120);
      ::_exit(platform::ReplaceFileContent(file, "three\n", 0644));
    }
    for (int i = 0; i < 600000 && !HoldsOpen(writer, lockName); ++i) ::usleep(100);
    EXPECT_TRUE(HoldsOpen(writer, lockName)) << "the writer never opened the lock";
    EXPECT_EQ(ReadFile(file), "two\n") << "the writer passed the old lock's holder";
    holder.Release();
    int status = 0;
    ASSERT_EQ(::waitpid(holder.pid, &status, 0), holder.pid);
    ASSERT_EQ(::waitpid(writer, &status, 0), writer);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(ReadFile(dir + "/shared.bak"), "three\n");
    struct stat now {};
    ASSERT_EQ(::lstat(lockName.c_str(), &now), 0);
    EXPECT_NE(now.st_ino, made.st_ino) << "the lock was not replaced";
    EXPECT_EQ(now.st_uid, kWriter);
    EXPECT_NE(mayHold(kOther), 0) << "the user taken off still opens the lock";
    // Everyone the file still lets write opens it; their writes keep it as it is.
    for (const uid_t uid : {uid_t{0}, kMaker, kWriter}) EXPECT_EQ(mayHold(uid), 0) << "user " << uid << " was shut out";
    EXPECT_EQ(writeAs(kMaker, "four\n"), 0) << ReadFileOr(said);
    EXPECT_EQ(writeAs(kWriter, "five\n"), 0) << ReadFileOr(said);
    EXPECT_EQ(ReadFile(dir + "/shared.bak"), "five\n");
    struct stat after {};
    ASSERT_EQ(::lstat(lockName.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, now.st_ino) << "a fitted lock was replaced again";
    const std::vector<std::string> expected{".shared.ini.~lock", "shared.bak", "shared.ini"};
    EXPECT_EQ(Names(dir), expected);
  }
}

// Four users whom the file's ACL lets write each add one to a number in a file written in place,
// each a read and write under the file's lock, while the file's owner takes users off its ACL
// (one entry, or every entry through the ACL's mask) and puts them back, again and again: every
// lock taken off a user is replaced by the next writer who holds it. No two writers are ever
// inside at once (each marks its turn by making a name only one can make), and the number ends as
// the count of writes that reported success: nothing lost, no success reported for a lost write.
TEST(FileIoWriters, WritersIncrementingWhileTheOwnerNarrowsAndWidensTheAclNeverOverlap) {
  if (::geteuid() != 0) GTEST_SKIP() << "writing as other users needs root";
  if (::access("/usr/bin/setfacl", X_OK) != 0) GTEST_SKIP() << "setfacl is not installed";
  const std::vector<uid_t> users{65531, 65532, 65533, 65534};
  qztest::TempDir tmp;
  ASSERT_EQ(::chmod(tmp.Path().c_str(), 0755), 0);
  const std::string dir = tmp.Path() + "/shared", file = dir + "/count", inside = tmp.Path() + "/inside";
  ASSERT_EQ(::mkdir(dir.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  ASSERT_EQ(::mkdir(inside.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(inside.c_str(), 0777), 0);
  // The ACLs the owner sets, one after another: every user, then some of them taken off (the
  // first user, whose write comes first and makes the lock, stays, except when the mask takes
  // everyone's writes away).
  const std::vector<std::string> states{"65531,65532,65533,65534", "65531,65532,65533", "65532,65533,65534",
                                        "65532", "65531,65532,65534", "mask r", "65532,65534"};
  std::vector<std::string> raw;
  for (const std::string& state : states) {
    const std::string scratch = tmp.Path() + "/acl" + std::to_string(raw.size());
    WriteFile(scratch, "");
    ::chmod(scratch.c_str(), 0640);
    std::string entries;
    if (state == "mask r") {
      for (const uid_t uid : users) entries += (entries.empty() ? "u:" : ",u:") + std::to_string(uid) + ":rw";
      entries += ",m::r";
    } else {
      std::istringstream ids(state);
      for (std::string id; std::getline(ids, id, ',');) entries += (entries.empty() ? "u:" : ",u:") + id + ":rw";
    }
    const auto acl = RunProcess({"setfacl", "-m", entries, scratch});
    if (acl.ExitCode != 0) GTEST_SKIP() << "no ACLs on the temporary folder: " << acl.Err;
    char bytes[1024];
    const ssize_t n = ::getxattr(scratch.c_str(), "system.posix_acl_access", bytes, sizeof bytes);
    ASSERT_GT(n, 0);
    raw.emplace_back(bytes, static_cast<size_t>(n));
  }
  WriteFile(file, "0");
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  ASSERT_EQ(::setxattr(file.c_str(), "system.posix_acl_access", raw[0].data(), raw[0].size(), 0), 0);
  ASSERT_EQ(::link(file.c_str(), (dir + "/count.bak").c_str()), 0);  // written in place, under the lock
  constexpr int kAttempts = 150;
  // Each writer's count of writes that reported success; overlaps seen; writers still running.
  auto* shared = static_cast<std::atomic<int>*>(::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(shared, MAP_FAILED);
  for (int i = 0; i < 16; ++i) new (&shared[i]) std::atomic<int>(0);
  std::atomic<int>& overlaps = shared[8];
  std::atomic<int>& running = shared[9];
  std::vector<pid_t> writers;
  for (size_t w = 0; w < users.size(); ++w) {
    running.fetch_add(1);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (!qztest::DropToUser(users[w])) ::_exit(120);
      const std::string mark = inside + "/turn";
      for (int i = 0; i < kAttempts; ++i) {
        platform::WritersLock lock;
        if (platform::LockWritersOf(file, 30000, lock) != 0) {
          ::usleep(500);
          continue;
        }
        const int made = ::open(mark.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
        if (made < 0) overlaps.fetch_add(1);
        std::string text;
        if (platform::ReadCompleteFile(file, text) == 0) {
          const int n = std::atoi(text.c_str());
          ::sched_yield();
          if (platform::ReplaceFileContent(file, std::to_string(n + 1), 0640, false, nullptr, &lock) == 0) shared[w].fetch_add(1);
        }
        if (made >= 0) {
          ::close(made);
          ::unlink(mark.c_str());
        }
      }
      running.fetch_sub(1);
      ::_exit(0);
    }
    writers.push_back(pid);
  }
  // The owner narrows and widens who may write, until the writers are done.
  for (size_t i = 1; running.load() > 0 && i < 1000000; ++i) {
    const std::string& acl = raw[i % raw.size()];
    ::setxattr(file.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0);
    ::usleep(300);
  }
  for (const pid_t pid : writers) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  int succeeded = 0;
  for (size_t w = 0; w < users.size(); ++w) succeeded += shared[w].load();
  EXPECT_EQ(overlaps.load(), 0) << "two writers held the lock at once";
  EXPECT_EQ(ReadFile(dir + "/count.bak"), std::to_string(succeeded)) << "writes lost, or a lost write reported as done";
  EXPECT_GT(succeeded, 0);
  const std::vector<std::string> expected{".count.~lock", "count", "count.bak"};
  EXPECT_EQ(Names(dir), expected) << "names left beside the file";
  std::printf("%d of %zu writes succeeded\n", succeeded, users.size() * kAttempts);
  ::munmap(shared, 4096);
}

// Run under strace by the sweep below: one write of QZ_REPLACE_TEXT to QZ_REPLACE_FILE as the user
// QZ_REPLACE_UID, between two marker calls; QZ_REPLACE_DONE is made once the write returned 0.
TEST(FileIoReplaceChild, DISABLED_Write) {
  const char* file = std::getenv("QZ_REPLACE_FILE");
  const char* text = std::getenv("QZ_REPLACE_TEXT");
  const char* uid = std::getenv("QZ_REPLACE_UID");
  const char* done = std::getenv("QZ_REPLACE_DONE");
  ASSERT_TRUE(file && text && uid && done);
  ASSERT_TRUE(qztest::DropToUser(static_cast<uid_t>(std::atoi(uid))));
  ::access("/qz-replace-begin", F_OK);
  const int err = platform::ReplaceFileContent(file, text, 0640);
  ::access("/qz-replace-begin", F_OK);
  if (err == 0) ::close(::open(done, O_CREAT | O_WRONLY | O_CLOEXEC, 0666));
}

// A writer replaces a lock that lets in a user taken off the file's ACL, and is killed at every
// call of its write (strace puts a SIGKILL before the n-th call of each kind on files, folders and
// locks). After each kill the file's writers write again at once (no refusal, no wait for a
// holder that is gone), the user taken off can no longer hold the lock once they did, the file
// reads as the last write, and nothing is left beside it but the lock.
TEST(FileIoWriters, AWriterKilledWhileReplacingALockLeavesOneLockForTheFilesWriters) {
  if (::geteuid() != 0) GTEST_SKIP() << "writing as other users needs root";
  if (::access("/usr/bin/setfacl", X_OK) != 0 || ::access("/usr/bin/strace", X_OK) != 0)
    GTEST_SKIP() << "setfacl or strace is not installed";
  constexpr uid_t kMaker = 65532, kWriter = 65533;  // kOther is the user taken off
  qztest::TempDir tmp;
  ASSERT_EQ(::chmod(tmp.Path().c_str(), 0755), 0);
  char self[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  const std::string dir = tmp.Path() + "/shared", file = dir + "/shared.ini", flags = tmp.Path() + "/flags", done = flags + "/done";
  ASSERT_EQ(::mkdir(flags.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(flags.c_str(), 0777), 0);
  // The file shared by three users through its ACL, its lock made by one of them, then one taken off.
  auto reset = [&] {
    std::filesystem::remove_all(dir);
    if (::mkdir(dir.c_str(), 0777) != 0 || ::chmod(dir.c_str(), 0777) != 0) return false;
    WriteFile(file, "old\n");
    if (::chmod(file.c_str(), 0640) != 0 || ::link(file.c_str(), (dir + "/shared.bak").c_str()) != 0) return false;
    const std::string entries = "u:" + std::to_string(kMaker) + ":rw,u:" + std::to_string(kWriter) + ":rw,u:" + std::to_string(kOther) + ":rw";
    if (RunProcess({"setfacl", "-m", entries, file}).ExitCode != 0) return false;
    if (AsUser(kMaker, [&] { return platform::ReplaceFileContent(file, "made\n", 0640); }) != 0) return false;
    return RunProcess({"setfacl", "-x", "u:" + std::to_string(kOther), file}).ExitCode == 0;
  };
  if (!reset()) GTEST_SKIP() << "no ACLs on the temporary folder";
  auto run = [&](const std::vector<std::string>& strace) {
    std::vector<std::string> argv{"strace", "-qq"};
    for (const std::string& a : strace) argv.push_back(a);
    for (const std::string& a : {std::string(self), std::string("--gtest_also_run_disabled_tests"),
                                 std::string("--gtest_filter=FileIoReplaceChild.DISABLED_Write")})
      argv.push_back(a);
    ::unlink(done.c_str());
    RunProcess(argv, "", {"QZ_REPLACE_FILE=" + file, "QZ_REPLACE_TEXT=killed\n", "QZ_REPLACE_UID=" + std::to_string(kWriter),
                          "QZ_REPLACE_DONE=" + done, "ASAN_OPTIONS=detect_leaks=0"});
    return ::access(done.c_str(), F_OK) == 0;
  };
  // The calls of an unkilled write, in order.
  const std::set<std::string> fileCalls{"openat", "newfstatat", "statx", "fstat", "pread64", "pwrite64", "read", "fsync",
                                        "fdatasync", "ftruncate", "fallocate", "unlinkat", "renameat", "renameat2", "linkat",
                                        "flock", "fchmod", "fchown", "fsetxattr", "fremovexattr", "getdents64", "lseek"};
  ASSERT_TRUE(run({"-o", tmp.Path() + "/trace"})) << "the unkilled write failed";
  const std::string trace = ReadFile(tmp.Path() + "/trace");
  ASSERT_NE(trace.find("RENAME_EXCHANGE"), std::string::npos) << "the write did not replace the lock";
  std::vector<std::pair<std::string, int>> calls;
  std::map<std::string, int> seen;
  bool inside = false;
  std::istringstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    const size_t paren = line.find('(');
    if (paren == std::string::npos || paren == 0 || line[0] == '-' || line[0] == '+') continue;
    const std::string name = line.substr(0, paren);
    const int ordinal = ++seen[name];
    if (line.find("/qz-replace-begin") != std::string::npos) {
      if (inside) break;
      inside = true;
      continue;
    }
    if (inside && fileCalls.count(name)) calls.push_back({name, ordinal});
    // The lock is in place once the old one's name is removed: the calls after it are the write's.
    if (inside && name == "unlinkat" && trace.find("RENAME_EXCHANGE") < trace.find(line)) break;
  }
  ASSERT_GT(calls.size(), 10u);
  int killed = 0;
  std::string faults;
  for (const auto& [name, ordinal] : calls) {
    const std::string at = name + " #" + std::to_string(ordinal);
    if (!reset()) {
      faults += at + ": the fixture could not be made\n";
      continue;
    }
    if (run({"-o", "/dev/null", "-e", "trace=" + name, "-e", "inject=" + name + ":signal=KILL:when=" + std::to_string(ordinal)})) continue;
    ++killed;
    const std::string left = ReadFile(dir + "/shared.bak");
    if (left != "made\n" && left != "killed\n") faults += at + ": the file reads \"" + left + "\"\n";
    // The file's writers write at once, and the user taken off cannot hold the lock after them.
    for (const uid_t uid : {kWriter, kMaker}) {
      const int err = AsUser(uid, [&] {
        platform::WritersLock lock;
        const int locked = platform::LockWritersOf(file, 0, lock);
        return locked ? locked : platform::ReplaceFileContent(file, "by " + std::to_string(uid) + "\n", 0640, false, nullptr, &lock);
      });
      if (err != 0) faults += at + ": user " + std::to_string(uid) + "'s next write failed (" + std::to_string(err) + ")\n";
    }
    if (AsUser(kOther, [&] {
          platform::WritersLock lock;
          return platform::LockWritersOf(file, 0, lock);
        }) == 0)
      faults += at + ": the user taken off still holds the lock\n";
    if (ReadFile(dir + "/shared.bak") != "by " + std::to_string(kMaker) + "\n") faults += at + ": the last write is not read\n";
    const std::vector<std::string> expected{".shared.ini.~lock", "shared.bak", "shared.ini"};
    const std::vector<std::string> names = Names(dir);
    if (names != expected) {
      faults += at + ": left beside the file:";
      for (const std::string& n : names) faults += " " + n;
      faults += "\n";
    }
  }
  std::printf("%d kill points of %zu calls\n", killed, calls.size());
  EXPECT_GT(killed, 10);
  EXPECT_EQ(faults, "");
}

// ---------------------------------------------------------------------------------------------
// Journals that outlive a remount and a removed link

// A write in place killed half-way on an ext4 image; the image is mounted again through another
// loop device (the file's device number changes) and the file's second hard link is removed.
// Readers (as root and as another user) still get the new content whole, the next write
// completes, and no journal stays. For a text and for a hive.
TEST(FileIoWriters, AJournalOutlivesARemountAndARemovedLink) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  qztest::TempDir tmp;
  ASSERT_EQ(::chmod(tmp.Path().c_str(), 0755), 0);
  const std::string image = tmp.Path() + "/fs.img", mnt = tmp.Path() + "/mnt", out = tmp.Path() + "/report";
  ASSERT_EQ(::mkdir(mnt.c_str(), 0755), 0);
  {
    const int fd = ::open(image.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 128 << 20), 0);
    ::close(fd);
  }
  const auto mkfs = RunProcess({"mkfs.ext4", "-q", "-F", image});
  ASSERT_EQ(mkfs.ExitCode, 0) << mkfs.Err;
  const std::string oldText(1 << 20, 'o'), newText = std::string(1 << 20, 'n') + "end\n";
  std::string skip;
  const std::optional<int> rc = qztest::RunWithBindMounts({}, [&]() -> int {
    std::string log;
    auto attach = [&]() -> std::string {
      const auto r = RunProcess({"losetup", "--find", "--show", image});
      std::string dev = r.Out;
      while (!dev.empty() && dev.back() == '\n') dev.pop_back();
      if (r.ExitCode != 0) return "";
      WriteFile(out + ".loops", ReadFileOr(out + ".loops") + dev + "\n");  // detached by the test
      return dev;
    };
    const std::string first = attach();
    if (first.empty() || ::mount(first.c_str(), mnt.c_str(), "ext4", 0, nullptr) != 0) return 2;
    ::chmod(mnt.c_str(), 0755);
    for (const bool hive : {false, true}) {
      const std::string w = mnt + (hive ? "/hw" : "/tw"), other = mnt + (hive ? "/ho" : "/to");
      ::mkdir(w.c_str(), 0755);
      ::mkdir(other.c_str(), 0755);
      const std::string file = w + (hive ? "/HKLM.reg" : "/settings.ini"), second = other + "/second";
      auto write = [&](const std::string& content) {
        if (!hive) return platform::ReplaceFileContent(file, content, 0644) == 0;
        ::setenv("KESTA_REGISTRY_DIR", w.c_str(), 1);
        return platform::Registry::Modify(platform::RootKey::LocalMachine, [&](platform::RegKey& root) {
          platform::Registry::Create(root, u"SOFTWARE\\W").SetValue({u"Big", platform::REG_BINARY, platform::RegBytes(content.begin(), content.end())});
          return true;
        });
      };
      write(oldText);
      ::chmod(file.c_str(), 0644);
      ::link(file.c_str(), second.c_str());
      {
        qztest::StoppedWriter writer([&] { write(newText); });
        if (!writer.stopped()) return 3;
        writer.Kill();
      }
    }
    struct stat before {};
    ::stat((mnt + "/tw/settings.ini").c_str(), &before);
    if (::umount(mnt.c_str()) != 0) return 4;
    const std::string again = attach();  // the first stays attached: another loop device
    if (again.empty() || again == first || ::mount(again.c_str(), mnt.c_str(), "ext4", 0, nullptr) != 0) return 5;
    struct stat after {};
    ::stat((mnt + "/tw/settings.ini").c_str(), &after);
    if (after.st_dev == before.st_dev) log += "the device number did not change\n";
    for (const bool hive : {false, true}) {
      const std::string w = mnt + (hive ? "/hw" : "/tw"), other = mnt + (hive ? "/ho" : "/to");
      const std::string file = w + (hive ? "/HKLM.reg" : "/settings.ini");
      ::unlink((other + "/second").c_str());
      for (const uid_t uid : {uid_t(0), kOther}) {
        const int got = AsUser(uid, [&] {
          std::string seen;
          if (hive) {
            ::setenv("KESTA_REGISTRY_DIR", w.c_str(), 1);
            platform::Registry::ClearCache();
            try {
              const platform::RegKey* key = platform::Registry::Find(*platform::Registry::Read(platform::RootKey::LocalMachine), u"SOFTWARE\\W");
              const platform::RegValue* v = key ? key->FindValue(u"Big") : nullptr;
              if (v) seen.assign(v->Data.begin(), v->Data.end());
            } catch (...) {
              return 7;
            }
          } else if (platform::ReadCompleteFile(file, seen) != 0) {
            return 8;
          }
          return seen == newText ? 0 : seen == oldText ? 9 : 10;
        });
        if (got != 0) log += std::string(hive ? "hive" : "text") + " read as uid " + std::to_string(uid) + ": " + std::to_string(got) + "\n";
      }
      std::string next = hive ? "" : "next\n";
      bool ok = false;
      if (!hive) {
        ok = platform::ReplaceFileContent(file, next, 0644) == 0 && ReadFile(file) == next;
      } else {
        ::setenv("KESTA_REGISTRY_DIR", w.c_str(), 1);
        platform::Registry::ClearCache();
        try {
          ok = platform::Registry::Modify(platform::RootKey::LocalMachine, [](platform::RegKey& root) {
            platform::Registry::Create(root, u"SOFTWARE\\W").SetValue({u"Small", platform::REG_DWORD, platform::RegDwordBytes(1)});
            return true;
          });
        } catch (const std::exception& e) {
          log += std::string("hive write: ") + e.what() + "\n";
        }
      }
      if (!ok) log += std::string(hive ? "hive" : "text") + ": the next write failed\n";
      for (const std::string& name : Names(w))
        if (name.find(".~new") != std::string::npos || name.find(".~held") != std::string::npos || name.find(".~part") != std::string::npos)
          log += "left beside the file: " + name + "\n";
    }
    WriteFile(out, log);
    ::umount(mnt.c_str());
    return log.empty() ? 0 : 1;
  }, skip);
  // The loop devices go, however the child ended (its mount went with its namespace).
  std::istringstream loops(ReadFileOr(out + ".loops"));
  for (std::string dev; std::getline(loops, dev);)
    if (!dev.empty()) RunProcess({"losetup", "-d", dev});
  if (!rc) GTEST_SKIP() << skip;
  if (*rc == 2 || *rc == 5) GTEST_SKIP() << "no loop device could be mounted here";
  ASSERT_NE(*rc, 3) << "the writer did not stop half-way";
  EXPECT_EQ(*rc, 0) << ReadFile(out);
}

// ---------------------------------------------------------------------------------------------
// The second name a write keeps while its journal may be there

// Names beside `dir`'s file "f" that a write in place keeps while it runs or that a kill left.
std::vector<std::string> WriteNamesLeft(const std::string& dir) {
  std::vector<std::string> left;
  for (const std::string& name : Names(dir))
    if (name.find(".~new") != std::string::npos || name.find(".~held") != std::string::npos ||
        name.find(".~part") != std::string::npos)
      left.push_back(name);
  return left;
}

// A writer killed half-way through a write in place of "w/f" (which has a second hard link
// "other/f" where `keepOther`), or, `byHand`, the second name alone as a kill after the journal
// went leaves it; then another program replaces "w/f" by a rename. Readers of the new file read
// it and remove nothing; the next write of "w/f" completes the killed write where the other name
// still shows it (its journal, reached through the second name), and leaves no name of the write
// behind.
TEST(FileIoHeldName, ASecondNameLeftBesideAReplacedFileGoesWithTheNextWrite) {
  struct Case {
    const char* Name;
    bool KeepOther, ByHand;
  };
  const std::string oldText(300 << 10, 'o'), newText = std::string(300 << 10, 'n') + "end\n";
  for (const Case c : {Case{"killed, other name kept", true, false}, Case{"killed, other name removed", false, false},
                       Case{"left without a journal", true, true}}) {
    SCOPED_TRACE(c.Name);
    qztest::TempDir tmp;
    const std::string w = tmp.Path() + "/w", file = w + "/f", other = tmp.Path() + "/other/f";
    ASSERT_EQ(::mkdir(w.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((tmp.Path() + "/other").c_str(), 0755), 0);
    WriteFile(file, oldText);
    ASSERT_EQ(::link(file.c_str(), other.c_str()), 0);
    if (c.ByHand) {
      ASSERT_EQ(::link(file.c_str(), (w + "/.f.~held").c_str()), 0);
    } else {
      qztest::StoppedWriter writer([&] { platform::ReplaceFileContent(file, newText, 0644); });
      ASSERT_TRUE(writer.stopped());
      writer.Kill();
    }
    const std::vector<std::string> left = c.ByHand ? std::vector<std::string>{".f.~held"}
                                                   : std::vector<std::string>{".f.~held", ".f.~new"};
    ASSERT_EQ(WriteNamesLeft(w), left);
    if (!c.KeepOther) {
      ASSERT_EQ(::unlink(other.c_str()), 0);
    }
    WriteFile(w + "/f.new", "replaced\n");
    ASSERT_EQ(::rename((w + "/f.new").c_str(), file.c_str()), 0);

    const std::vector<std::string> before = Names(w);
    std::string seen;
    struct stat st {};
    ASSERT_EQ(platform::ReadCompleteFile(file, seen, &st), 0);
    EXPECT_EQ(seen, "replaced\n");
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(Names(w), before) << "a reader changed the folder";

    ASSERT_EQ(platform::ReplaceFileContent(file, "next\n", 0644), 0) << platform::LastWriteRefusal();
    EXPECT_EQ(ReadFile(file), "next\n");
    EXPECT_EQ(WriteNamesLeft(w), std::vector<std::string>{});
    if (c.KeepOther) {
      EXPECT_TRUE(ReadFile(other) == (c.ByHand ? oldText : newText));
    }
    struct stat now {};
    ASSERT_EQ(::stat(file.c_str(), &now), 0);
    EXPECT_EQ(now.st_nlink, 1u);
  }
}

// A write's second name left beside a file replaced since, by a user only the file's ACL lets write
// (killed mid-write of the file it owned before; the file under the name now is the owner's, with
// an ACL entry for that user): it goes with the next write, as one of the owner's does. One of a
// user the file does not let write stays; readers leave both.
TEST(FileIoHeldName, AnAclWritersSecondNameGoesWithTheNextWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "files of other users need root";
  if (::access("/usr/bin/setfacl", X_OK) != 0) GTEST_SKIP() << "setfacl is not installed";
  constexpr uid_t kAclWriter = 65533, kNotAWriter = 65532;
  for (const uid_t left : {kAclWriter, kNotAWriter}) {
    SCOPED_TRACE(left == kAclWriter ? "left by the ACL's writer" : "left by a user who may not write the file");
    qztest::TempDir tmp;
    const std::string w = tmp.Path() + "/w", file = w + "/f", held = w + "/.f.~held";
    ASSERT_EQ(::mkdir(w.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(w.c_str(), 0777), 0);
    WriteFile(file, "old\n");
    ASSERT_EQ(::chown(file.c_str(), left, left), 0);
    ASSERT_EQ(::link(file.c_str(), held.c_str()), 0);
    WriteFile(w + "/f.new", "replaced\n");
    ASSERT_EQ(::chmod((w + "/f.new").c_str(), 0644), 0);
    const auto acl = RunProcess({"setfacl", "-m", "u:" + std::to_string(kAclWriter) + ":rw", w + "/f.new"});
    if (acl.ExitCode != 0) GTEST_SKIP() << "no ACLs on the temporary folder: " << acl.Err;
    ASSERT_EQ(::rename((w + "/f.new").c_str(), file.c_str()), 0);

    std::string seen;
    ASSERT_EQ(platform::ReadCompleteFile(file, seen), 0);
    EXPECT_EQ(seen, "replaced\n");
    ASSERT_EQ(::access(held.c_str(), F_OK), 0) << "a reader removed the second name";

    ASSERT_EQ(platform::ReplaceFileContent(file, "next\n", 0644), 0) << platform::LastWriteRefusal();
    EXPECT_EQ(ReadFile(file), "next\n");
    EXPECT_EQ(WriteNamesLeft(w), left == kAclWriter ? std::vector<std::string>{} : std::vector<std::string>{".f.~held"});
    struct stat now {};
    ASSERT_EQ(::stat(file.c_str(), &now), 0);
    EXPECT_EQ(now.st_uid, 0u);
  }
}

// The status handed back for a file written in place, or read while a write of it runs or after
// one was killed, counts the file's own names, not the second name the write keeps: a file with
// one more hard link has two, and what a write hands back is the file as it is afterwards (its
// change time too, which a cache keeps as the file's identity).
TEST(FileIoHeldName, LinkCountsHandedBackLeaveOutTheWritesOwnName) {
  qztest::TempDir tmp;
  const std::string a = tmp.Path() + "/a", b = tmp.Path() + "/b";
  WriteFile(a, std::string(300 << 10, 'o'));
  ASSERT_EQ(::link(a.c_str(), b.c_str()), 0);
  struct stat written {};
  ASSERT_EQ(platform::ReplaceFileContent(a, std::string(300 << 10, 'w'), 0644, false, &written), 0);
  struct stat now {};
  ASSERT_EQ(::stat(a.c_str(), &now), 0);
  EXPECT_EQ(written.st_nlink, 2u);
  EXPECT_EQ(written.st_ctim.tv_sec, now.st_ctim.tv_sec);
  EXPECT_EQ(written.st_ctim.tv_nsec, now.st_ctim.tv_nsec);

  qztest::StoppedWriter writer([&] { platform::ReplaceFileContent(a, std::string(300 << 10, 'n'), 0644); });
  ASSERT_TRUE(writer.stopped());
  ASSERT_EQ(::stat(a.c_str(), &now), 0);
  ASSERT_EQ(now.st_nlink, 3u);  // the write's own second name is there
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "while the write runs" : "after it was killed");
    std::string seen;
    struct stat st {};
    ASSERT_EQ(platform::ReadCompleteFile(a, seen, &st), 0);
    EXPECT_EQ(st.st_nlink, 2u);
    EXPECT_TRUE(seen == std::string(300 << 10, 'n'));  // cut short: the journal's new content
    writer.Kill();
  }
}

// A folder copied by hard links (cp -al, a common backup) while a write in place of its file was
// killed half-way: the copy's journal is the same file as the original's and names the same file,
// so readers through either folder read the new content whole; the next write through either
// completes the file and removes that folder's names of the write; reads then give the newest
// content. A copy that is no hard link (cp -a) makes its journal one of another file, which is
// never applied there and goes with the next write.
TEST(FileIoHeldName, AFolderCopiedMidWriteIsReadAndWrittenWhole) {
  const std::string oldText(300 << 10, 'o'), newText = std::string(300 << 10, 'n') + "end\n";
  for (const bool links : {true, false}) {
    SCOPED_TRACE(links ? "cp -al" : "cp -a");
    qztest::TempDir tmp;
    const std::string w = tmp.Path() + "/w", copy = tmp.Path() + "/copy", other = tmp.Path() + "/other";
    ASSERT_EQ(::mkdir(w.c_str(), 0755), 0);
    WriteFile(w + "/f", oldText);
    ASSERT_EQ(::link((w + "/f").c_str(), other.c_str()), 0);
    {
      qztest::StoppedWriter writer([&] { platform::ReplaceFileContent(w + "/f", newText, 0644); });
      ASSERT_TRUE(writer.stopped());
      writer.Kill();
    }
    const auto cp = RunProcess({"cp", links ? "-al" : "-a", w, copy});
    ASSERT_EQ(cp.ExitCode, 0) << cp.Err;
    ASSERT_EQ(WriteNamesLeft(copy), (std::vector<std::string>{".f.~held", ".f.~new"}));
    for (const std::string& dir : {w, copy}) {
      std::string seen;
      ASSERT_EQ(platform::ReadCompleteFile(dir + "/f", seen), 0) << dir;
      if (links || dir == w) {
        EXPECT_TRUE(seen == newText) << dir << ": " << seen.substr(0, 20) << "..." << seen.size();
      }
    }
    ASSERT_EQ(platform::ReplaceFileContent(copy + "/f", "copy\n", 0644), 0) << platform::LastWriteRefusal();
    EXPECT_EQ(ReadFile(copy + "/f"), "copy\n");
    EXPECT_EQ(WriteNamesLeft(copy), std::vector<std::string>{});
    std::string seen;
    ASSERT_EQ(platform::ReadCompleteFile(w + "/f", seen), 0);
    EXPECT_TRUE(seen == (links ? "copy\n" : newText)) << seen.substr(0, 20);
    ASSERT_EQ(platform::ReplaceFileContent(w + "/f", "original\n", 0644), 0) << platform::LastWriteRefusal();
    EXPECT_EQ(ReadFile(w + "/f"), "original\n");
    EXPECT_EQ(ReadFile(other), "original\n");
    EXPECT_EQ(WriteNamesLeft(w), std::vector<std::string>{});
  }
}

// A write of "w/f" (with a second hard link "other/f2") killed half-way, "w/f" then replaced by
// another program's rename, and the folder then copied by hard links (cp -al, as rsnapshot does):
// the journal and the second name ".~held" have a name in each folder. The next write through
// either folder completes the killed write of the old file, so its other name reads it whole from
// then on; the write through the other folder finds it complete; neither leaves a name of a write.
TEST(FileIoHeldName, AWriteCutBeforeAReplaceAndACopyByHardLinksIsCompletedThroughEitherFolder) {
  const std::string oldText(300 << 10, 'o'), newText = std::string(300 << 10, 'n') + "end\n";
  for (const bool copyFirst : {false, true}) {
    SCOPED_TRACE(copyFirst ? "the copy written first" : "the original written first");
    qztest::TempDir tmp;
    const std::string w = tmp.Path() + "/w", copy = tmp.Path() + "/copy", other = tmp.Path() + "/other/f2";
    ASSERT_EQ(::mkdir(w.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((tmp.Path() + "/other").c_str(), 0755), 0);
    WriteFile(w + "/f", oldText);
    ASSERT_EQ(::link((w + "/f").c_str(), other.c_str()), 0);
    {
      qztest::StoppedWriter writer([&] { platform::ReplaceFileContent(w + "/f", newText, 0644); });
      ASSERT_TRUE(writer.stopped());
      writer.Kill();
    }
    WriteFile(w + "/f.new", "replaced\n");
    ASSERT_EQ(::rename((w + "/f.new").c_str(), (w + "/f").c_str()), 0);
    const auto cp = RunProcess({"cp", "-al", w, copy});
    ASSERT_EQ(cp.ExitCode, 0) << cp.Err;
    ASSERT_EQ(WriteNamesLeft(copy), (std::vector<std::string>{".f.~held", ".f.~new"}));
    const std::string torn = ReadFile(other);
    ASSERT_TRUE(torn != oldText && torn != newText);
    const std::string first = copyFirst ? copy : w, second = copyFirst ? w : copy;
    ASSERT_EQ(platform::ReplaceFileContent(first + "/f", "first\n", 0644), 0) << platform::LastWriteRefusal();
    EXPECT_TRUE(ReadFile(other) == newText) << "the old file is left torn: " << ReadFile(other).substr(0, 20);
    EXPECT_EQ(WriteNamesLeft(first), std::vector<std::string>{});
    ASSERT_EQ(platform::ReplaceFileContent(second + "/f", "second\n", 0644), 0) << platform::LastWriteRefusal();
    EXPECT_TRUE(ReadFile(other) == newText);
    EXPECT_EQ(WriteNamesLeft(second), std::vector<std::string>{});
    for (const std::string& dir : {w, copy}) EXPECT_EQ(ReadFile(dir + "/f"), "second\n") << dir;
  }
}

// Another file "g" of the folder whose write in place was cut short, and its journal put beside
// "f" by a user who may write the folder: g linked as f's second name, and its journal linked or
// renamed as f's journal, or linked there once g's next write (cut short too) settled it and
// removed its own name. f's next writer writes only f: g is its own writers' to settle, under
// their lock (one of them may hold it now), and the journal of g's earlier write would undo the
// later one (whose new content g's readers already read). g's readers and its next write then
// find what g's own names leave.
TEST(FileIoHeldName, AnotherFilesJournalPutBesideAFileIsNeverAppliedThroughIt) {
  enum class Put { Linked, Renamed, LinkedThenSettledByItsFile };
  struct Case {
    const char* Name;
    Put How;
  };
  const std::string oldText(300 << 10, 'o'), newText = std::string(300 << 10, 'n') + "end\n";
  for (const Case c : {Case{"linked", Put::Linked}, Case{"renamed", Put::Renamed},
                       Case{"linked, then its own name settled by a later write", Put::LinkedThenSettledByItsFile}}) {
    SCOPED_TRACE(c.Name);
    qztest::TempDir tmp;
    const std::string w = tmp.Path() + "/w", g = w + "/g", gOther = tmp.Path() + "/g.other", file = w + "/f";
    ASSERT_EQ(::mkdir(w.c_str(), 0755), 0);
    WriteFile(g, oldText);
    ASSERT_EQ(::link(g.c_str(), gOther.c_str()), 0);  // written in place
    {
      qztest::StoppedWriter writer([&] { platform::ReplaceFileContent(g, newText, 0644); });
      ASSERT_TRUE(writer.stopped());
      writer.Kill();
    }
    ASSERT_EQ(WriteNamesLeft(w), (std::vector<std::string>{".g.~held", ".g.~new"}));
    WriteFile(file, "f\n");
    ASSERT_EQ(::link(g.c_str(), (w + "/.f.~held").c_str()), 0);
    if (c.How == Put::Renamed) {
      ASSERT_EQ(::rename((w + "/.g.~new").c_str(), (w + "/.f.~new").c_str()), 0);
    } else {
      ASSERT_EQ(::link((w + "/.g.~new").c_str(), (w + "/.f.~new").c_str()), 0);
    }
    // What g's readers read: the journal's new content while g's own journal is there.
    std::string gSeen = c.How == Put::Renamed ? ReadFile(gOther) : newText;
    if (c.How == Put::LinkedThenSettledByItsFile) {
      // g's next write (back to its old content) completes the cut one, removes .g.~new, and is
      // cut short itself: g's readers read its new content through its own journal.
      qztest::StoppedWriter writer([&] { platform::ReplaceFileContent(g, oldText, 0644); });
      ASSERT_TRUE(writer.stopped());
      writer.Kill();
      gSeen = oldText;
    }
    const std::string gTorn = ReadFile(gOther);
    ASSERT_TRUE(gTorn != oldText && gTorn != newText);
    std::string seen;
    ASSERT_EQ(platform::ReadCompleteFile(g, seen), 0);
    ASSERT_TRUE(seen == gSeen);
    const std::vector<std::string> gNames = c.How == Put::Renamed ? std::vector<std::string>{".g.~held"}
                                                                  : std::vector<std::string>{".g.~held", ".g.~new"};
    {
      platform::WritersLock gLock;
      ASSERT_EQ(platform::LockWritersOf(g, 10000, gLock), 0);  // a writer of g is at work
      ASSERT_EQ(platform::ReplaceFileContent(file, "next\n", 0644), 0) << platform::LastWriteRefusal();
    }
    EXPECT_EQ(ReadFile(file), "next\n");
    EXPECT_TRUE(ReadFile(gOther) == gTorn) << "the file's writer wrote another file, under that file's writers' lock";
    EXPECT_EQ(WriteNamesLeft(w), gNames);
    ASSERT_EQ(platform::ReadCompleteFile(g, seen), 0);
    EXPECT_TRUE(seen == gSeen) << seen.substr(0, 20);
    ASSERT_EQ(platform::ReplaceFileContent(g, "g2\n", 0644), 0) << platform::LastWriteRefusal();
    EXPECT_EQ(ReadFile(gOther), "g2\n");
    EXPECT_EQ(WriteNamesLeft(w), std::vector<std::string>{});
  }
}

// A journal as a version before journals named their file left it (its header notes the device
// number where the name's mark now goes), beside a file torn by its write: readers still read its
// new content, and, once the file was replaced by a rename, the next write still completes the
// old file through the second name the killed writer left.
TEST(FileIoHeldName, AJournalOfAnEarlierVersionIsStillApplied) {
  const std::string oldText(300 << 10, 'o'), newText = std::string(300 << 10, 'n') + "end\n";
  for (const bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "the file replaced since" : "the file torn under its name");
    qztest::TempDir tmp;
    const std::string w = tmp.Path() + "/w", file = w + "/f", other = tmp.Path() + "/f2";
    ASSERT_EQ(::mkdir(w.c_str(), 0755), 0);
    WriteFile(file, oldText);
    ASSERT_EQ(::link(file.c_str(), other.c_str()), 0);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    char header[83];
    std::snprintf(header, sizeof header, "qzj2 %016llx %016llx %016llx %016llx %08x\n",
                  static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino),
                  static_cast<unsigned long long>(oldText.size()), static_cast<unsigned long long>(newText.size()),
                  platform::Crc32(newText, platform::Crc32(oldText)));
    ASSERT_EQ(std::string(header).size(), 82u);
    WriteFile(w + "/.f.~new", header + oldText + newText);
    ASSERT_EQ(::link(file.c_str(), (w + "/.f.~held").c_str()), 0);
    {
      // The killed write's first 128 KiB.
      std::fstream torn(file, std::ios::in | std::ios::out | std::ios::binary);
      torn.write(newText.data(), 128 << 10);
    }
    const std::string torn = ReadFile(other);
    ASSERT_TRUE(torn != oldText && torn != newText);
    std::string seen;
    ASSERT_EQ(platform::ReadCompleteFile(file, seen), 0);
    EXPECT_TRUE(seen == newText);
    if (replaced) {
      WriteFile(w + "/f.new", "replaced\n");
      ASSERT_EQ(::rename((w + "/f.new").c_str(), file.c_str()), 0);
    }
    ASSERT_EQ(platform::ReplaceFileContent(file, "next\n", 0644), 0) << platform::LastWriteRefusal();
    EXPECT_EQ(ReadFile(file), "next\n");
    EXPECT_TRUE(ReadFile(other) == (replaced ? newText : "next\n")) << ReadFile(other).substr(0, 20);
    EXPECT_EQ(WriteNamesLeft(w), std::vector<std::string>{});
  }
}

// Writers through a folder and through its copy by hard links (cp -al) at the same time: the
// file is one and the same, and so is its lock, so they exclude each other: no increment is lost,
// and both folders read the sum.
TEST(FileIoHeldName, WritersInAFolderAndItsHardLinkedCopyExcludeEachOther) {
  qztest::TempDir tmp;
  const std::string dir = tmp.Path() + "/registry", copy = tmp.Path() + "/copy";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  {
    qztest::ScopedEnv env("KESTA_REGISTRY_DIR", dir);
    platform::Registry::Modify(platform::RootKey::LocalMachine, [](platform::RegKey& root) {
      platform::Registry::Create(root, u"SOFTWARE\\kesta").SetValue({u"Count", platform::REG_DWORD, platform::RegDwordBytes(0)});
      return true;
    });
    platform::Registry::ClearCache();
  }
  ASSERT_EQ(::link((dir + "/HKLM.reg").c_str(), (dir + "/HKLM.bak").c_str()), 0);
  {
    qztest::ScopedEnv env("KESTA_REGISTRY_DIR", dir);
    platform::Registry::Modify(platform::RootKey::LocalMachine, [](platform::RegKey&) { return true; });  // makes the lock
    platform::Registry::ClearCache();
  }
  const auto cp = RunProcess({"cp", "-al", dir, copy});
  ASSERT_EQ(cp.ExitCode, 0) << cp.Err;
  constexpr int kRounds = 60;
  auto increment = [&](const std::string& folder) {
    ::setenv("KESTA_REGISTRY_DIR", folder.c_str(), 1);
    platform::Registry::ClearCache();
    for (int i = 0; i < kRounds; ++i) {
      try {
        platform::Registry::Modify(platform::RootKey::LocalMachine, [](platform::RegKey& root) {
          platform::RegKey& key = platform::Registry::Create(root, u"SOFTWARE\\kesta");
          const platform::RegValue* v = key.FindValue(u"Count");
          const uint32_t n = v ? v->Data[0] | v->Data[1] << 8 | v->Data[2] << 16 | static_cast<uint32_t>(v->Data[3]) << 24 : 0;
          key.SetValue({u"Count", platform::REG_DWORD, platform::RegDwordBytes(n + 1)});
          return true;
        });
      } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", folder.c_str(), e.what());
        return 1;
      }
    }
    return 0;
  };
  const pid_t other = ::fork();
  ASSERT_GE(other, 0);
  if (other == 0) ::_exit(increment(copy));
  const int mine = AsUser(::geteuid(), [&] { return increment(dir); });
  int status = 0;
  while (::waitpid(other, &status, 0) < 0 && errno == EINTR) {
  }
  EXPECT_EQ(mine, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(Counter(dir), 2u * kRounds);
  EXPECT_EQ(Counter(copy), 2u * kRounds);
  EXPECT_EQ(WriteNamesLeft(dir), std::vector<std::string>{});
  EXPECT_EQ(WriteNamesLeft(copy), std::vector<std::string>{});
}

// ---------------------------------------------------------------------------------------------
// Readers

// Root reads, sums and loads a file through a link another user owns and points at a file that
// is not there (then at a hard-linked file of root's): nothing is made where the link leads, and
// what is read is the file's content.
TEST(FileIoReaders, AReaderMakesNothingThroughAnotherUsersLink) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user's folder needs root";
  qztest::TempDir tmp;
  ASSERT_EQ(::chmod(tmp.Path().c_str(), 0755), 0);
  const std::string theirs = tmp.Path() + "/theirs", target = tmp.Path() + "/nologin", link = theirs + "/settings.ini";
  ASSERT_EQ(::mkdir(theirs.c_str(), 0755), 0);
  ASSERT_EQ(::chown(theirs.c_str(), kOther, kOther), 0);
  ASSERT_EQ(AsUser(kOther, [&] { return ::symlink(target.c_str(), link.c_str()); }), 0);
  const std::vector<std::pair<const char*, std::function<bool()>>> readers = {
      {"ReadCompleteFile", [&] { std::string b; return platform::ReadCompleteFile(link, b) == 0; }},
      {"GetMD5FromFile", [&] { try { TqzMD5::GetMD5FromFile(qztest::W(link)); return true; } catch (...) { return false; } }},
      {"LoadFileToString", [&] { AnsiString b; return TqzFiles::LoadFileToString(qztest::W(link), b); }},
      {"ReadUdlConnectionString", [&] { try { return !platform::ReadUdlConnectionString(link).empty(); } catch (...) { return false; } }},
  };
  for (const auto& [name, read] : readers) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(read());
    EXPECT_NE(::access(target.c_str(), F_OK), 0) << "the read made the link's target";
  }
  // Re-pointed at a hard-linked file of root's: its content, and still nothing new.
  WriteFile(target, "[oledb]\r\nProvider=MSDASQL;DSN=x\r\n");
  ASSERT_EQ(::link(target.c_str(), (tmp.Path() + "/nologin.bak").c_str()), 0);
  const auto names = Names(tmp.Path());
  for (const auto& [name, read] : readers) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(read());
  }
  EXPECT_EQ(Names(tmp.Path()), names);
  EXPECT_EQ(Names(theirs), std::vector<std::string>{"settings.ini"});
}

// Every reader refuses a FIFO (and a device) at once instead of waiting for a writer that never
// comes: run in a child, which a hang would keep from ending.
TEST(FileIoReaders, EveryReaderRefusesAFifo) {
  qztest::TempDir tmp;
  const std::string fifo = tmp.Path() + "/pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const std::vector<std::pair<const char*, std::function<bool(const std::string&)>>> readers = {
      {"ReadCompleteFile", [](const std::string& p) { std::string b; return platform::ReadCompleteFile(p, b) == 0; }},
      {"ReadCompleteFileWith", [](const std::string& p) { return platform::ReadCompleteFileWith(p, [](int) { return 0; }) == 0; }},
      {"GetMD5FromFile", [](const std::string& p) { try { TqzMD5::GetMD5FromFile(qztest::W(p)); return true; } catch (...) { return false; } }},
      {"TStringList::LoadFromFile", [](const std::string& p) { try { TStringList l; l.LoadFromFile(qztest::W(p)); return true; } catch (...) { return false; } }},
      {"ReadUdlConnectionString", [](const std::string& p) { try { platform::ReadUdlConnectionString(p); return true; } catch (...) { return false; } }},
      {"ReadExecutableHeader", [](const std::string& p) { try { platform::ReadExecutableHeader(p); return true; } catch (...) { return false; } }},
      {"LoadFileToString", [](const std::string& p) { AnsiString b; return TqzFiles::LoadFileToString(qztest::W(p), b); }},
  };
  for (const std::string& path : {fifo, std::string("/dev/zero")}) {
    for (const auto& [name, read] : readers) {
      SCOPED_TRACE(std::string(name) + " of " + path);
      int out[2];
      ASSERT_EQ(::pipe(out), 0);
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(out[0]);
        const char verdict = read(path) ? 'R' : 'F';
        (void)!::write(out[1], &verdict, 1);
        ::_exit(0);
      }
      ::close(out[1]);
      // Waits for the verdict, with a bound far above any reader's time: a reader that waits on
      // the FIFO never gives one.
      struct pollfd pfd {out[0], POLLIN, 0};
      const int ready = ::poll(&pfd, 1, 60000);
      char verdict = 0;
      if (ready == 1) (void)!::read(out[0], &verdict, 1);
      ::close(out[0]);
      if (ready != 1) ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      EXPECT_EQ(verdict, 'F') << (verdict == 'R' ? "read a non-regular file" : "hung on it");
    }
  }
}

// Run in a child of its own, under strace: one write in place, under umask 077, of the content
// of QZ_UMASK_CONTENT into the file QZ_UMASK_TARGET.
TEST(FileIoUmaskChild, DISABLED_Write) {
  const char* target = std::getenv("QZ_UMASK_TARGET");
  const char* content = std::getenv("QZ_UMASK_CONTENT");
  ASSERT_TRUE(target && content);
  ::umask(077);
  platform::ReplaceFileContent(target, ReadFile(content), 0644);
}

// A writer with umask 077 is killed half-way through a write in place of a file its group (and,
// by an ACL, one more user) may read, or right after it made its journal (before it gave it the
// file's owner and mode): its journal has the file's mode and ACL from the moment it has its
// name, so those readers read a whole content at once (the new one where the file is torn).
TEST(FileIoReaders, GroupAndAclReadersReadAJournalWhateverTheWritersUmask) {
  if (::geteuid() != 0) GTEST_SKIP() << "reading as another user needs root";
  qztest::TempDir tmp;
  ASSERT_EQ(::chmod(tmp.Path().c_str(), 0755), 0);
  const std::string file = tmp.Path() + "/settings.ini", link = tmp.Path() + "/settings.bak";
  const std::string oldText(3 << 20, 'o'), newText(3 << 20, 'n');
  WriteFile(file, oldText);
  ASSERT_EQ(::chown(file.c_str(), 0, kOther), 0);
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  const bool acl = ::access("/usr/bin/setfacl", X_OK) == 0 && RunProcess({"setfacl", "-m", "u:65533:r", file}).ExitCode == 0;
  ASSERT_EQ(::link(file.c_str(), link.c_str()), 0);
  {
    qztest::StoppedWriter writer([&] {
      ::umask(077);
      platform::ReplaceFileContent(file, newText, 0644);
    });
    ASSERT_TRUE(writer.stopped());
    writer.Kill();
  }
  ASSERT_NE(ReadFile(link), oldText) << "the fixture left no torn file";
  std::string torn = ReadFile(link);
  auto readAll = [&](const std::string& what) {
    SCOPED_TRACE(what);
  struct Reader {
    const char* Name;
    uid_t Uid;
    gid_t Gid;
  };
  std::vector<Reader> readers{{"the group's member", kOther, kOther}};
  if (acl) readers.push_back({"the user the ACL lets in", 65533, 65533});
  for (const Reader& r : readers) {
    SCOPED_TRACE(r.Name);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setresgid(r.Gid, r.Gid, r.Gid) != 0 || ::setresuid(r.Uid, r.Uid, r.Uid) != 0) ::_exit(3);
      std::string got;
      const int err = platform::ReadCompleteFile(file, got);
      if (err) ::_exit(err == EAGAIN ? 4 : 5);
      ::_exit(got == newText || (got == oldText && torn == oldText) ? 0 : 6);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "(3: could not become it, 4: EAGAIN, 5: another error, 6: not a whole content)";
  }
  };
  readAll("killed half-way");
  if (::access("/usr/bin/strace", X_OK) != 0) return;
  // Killed at its first fchown: the one of its journal, right after it made it (the writers' lock
  // is there already, fitted by the write before).
  ASSERT_EQ(platform::ReplaceFileContent(file, oldText, 0644), 0);
  ASSERT_EQ(ReadFile(link), oldText);
  char self[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  WriteFile(tmp.Path() + "/content", newText);
  RunProcess({"strace", "-qq", "-f", "-o", "/dev/null", "-e", "trace=fchown", "-e", "inject=fchown:signal=KILL:when=1", self,
              "--gtest_also_run_disabled_tests", "--gtest_filter=FileIoUmaskChild.DISABLED_Write"},
             "", {"QZ_UMASK_TARGET=" + file, "QZ_UMASK_CONTENT=" + tmp.Path() + "/content", "ASAN_OPTIONS=detect_leaks=0"});
  ASSERT_EQ(ReadFile(link), oldText) << "the writer was not killed before it touched the file";
  torn = oldText;
  readAll("killed right after making its journal");
  // The next write completes, and nothing of the killed one stays.
  EXPECT_EQ(platform::ReplaceFileContent(file, "next\n", 0644), 0);
  EXPECT_EQ(ReadFile(link), "next\n");
  for (const std::string& name : Names(tmp.Path())) EXPECT_EQ(name.find(".~part"), std::string::npos) << name;
}

// A writer killed while it makes its journal, once the journal has the file's ACL and before its
// mode is set: no user the file's group or ACL lets write the file may open the journal for
// writing, not even then (a descriptor opened in that moment could rewrite the journal once it
// is complete: give it any content, name another file), and the next write removes it.
TEST(FileIoReaders, AJournalIsNeverOpenForWritingButThroughItsWriter) {
  if (::geteuid() != 0) GTEST_SKIP() << "opening as other users needs root";
  if (::access("/usr/bin/strace", X_OK) != 0 || ::access("/usr/bin/setfacl", X_OK) != 0)
    GTEST_SKIP() << "strace or setfacl is not installed";
  qztest::TempDir tmp;
  ASSERT_EQ(::chmod(tmp.Path().c_str(), 0755), 0);
  const std::string file = tmp.Path() + "/settings.ini";
  WriteFile(file, "first\n");
  ASSERT_EQ(::chown(file.c_str(), kOther, kOther), 0);
  ASSERT_EQ(::chmod(file.c_str(), 0660), 0);
  if (RunProcess({"setfacl", "-m", "u:65533:rw", file}).ExitCode != 0) GTEST_SKIP() << "no ACLs here";
  ASSERT_EQ(::link(file.c_str(), (tmp.Path() + "/settings.bak").c_str()), 0);
  ASSERT_EQ(platform::ReplaceFileContent(file, "second\n", 0644), 0);
  char self[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  WriteFile(tmp.Path() + "/content", std::string(1 << 20, 't'));
  // Killed at the journal's fchmod (strace's -P: calls on that name only).
  const std::string part = tmp.Path() + "/" + platform::WritersLockName("settings.ini", "part");
  RunProcess({"strace", "-qq", "-f", "-o", "/dev/null", "-P", part, "-e", "trace=fchmod", "-e", "inject=fchmod:signal=KILL:when=1",
              self, "--gtest_also_run_disabled_tests", "--gtest_filter=FileIoUmaskChild.DISABLED_Write"},
             "", {"QZ_UMASK_TARGET=" + file, "QZ_UMASK_CONTENT=" + tmp.Path() + "/content", "ASAN_OPTIONS=detect_leaks=0"});
  ASSERT_EQ(::access(part.c_str(), F_OK), 0) << "the writer was not killed while it made its journal";
  ASSERT_EQ(ReadFile(file), "second\n");
  struct Writer {
    const char* Name;
    uid_t Uid;
    gid_t Gid;
  };
  for (const Writer& w : {Writer{"the user the ACL lets write", 65533, 65533}, Writer{"a member of the file's group", 65532, kOther}}) {
    SCOPED_TRACE(w.Name);
    EXPECT_EQ(AsUser(0, [&] {
                if (::setgroups(0, nullptr) != 0 || ::setresgid(w.Gid, w.Gid, w.Gid) != 0 || ::setresuid(w.Uid, w.Uid, w.Uid) != 0)
                  return 3;
                const int mayWriteFile = ::access(file.c_str(), W_OK) == 0 ? 0 : 4;
                if (mayWriteFile) return mayWriteFile;
                const int fd = ::open(part.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
                if (fd >= 0) ::close(fd);
                return fd >= 0 ? 5 : errno == EACCES ? 0 : 6;
              }),
              0)
        << "(3: could not become it, 4: it may not write the file, 5: it opened the journal for writing, 6: another error)";
  }
  EXPECT_EQ(platform::ReplaceFileContent(file, "third\n", 0644), 0);
  EXPECT_EQ(ReadFile(tmp.Path() + "/settings.bak"), "third\n");
  for (const std::string& name : Names(tmp.Path())) EXPECT_EQ(name.find(".~"), name.find(".~lock")) << name;
}

// Run in a child under strace: saves and reads a hard-linked text and a hive beside many planted
// names (QZ_PLANTED_FOLDER).
TEST(FileIoPlantedChild, DISABLED_SaveAndRead) {
  const char* folder = std::getenv("QZ_PLANTED_FOLDER");
  ASSERT_TRUE(folder);
  const std::string file = std::string(folder) + "/settings.ini";
  ::access("/qz-planted-begin", F_OK);
  ASSERT_EQ(platform::ReplaceFileContent(file, "saved\n", 0644), 0);
  std::string seen;
  ASSERT_EQ(platform::ReadCompleteFile(file, seen), 0);
  EXPECT_EQ(seen, "saved\n");
  ::setenv("KESTA_REGISTRY_DIR", folder, 1);
  EXPECT_TRUE(TqzRegistry::SetValue(HKEY_LOCAL_MACHINE, u"SOFTWARE\\kesta", u"Port", Variant(4711), false));
  platform::Registry::ClearCache();
  EXPECT_EQ(VarToStr(TqzRegistry::GetValue(HKEY_LOCAL_MACHINE, u"SOFTWARE\\kesta", u"Port", Variant(0), false)), u"4711");
}

// 200,000 look-alike lock, journal and temporary names beside a hard-linked file and a hive: a
// save and a read of each never list the folder (no getdents64 call, as strace counts), and
// succeed.
TEST(FileIoReaders, PlantedNamesAreNeverListed) {
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  qztest::TempDir tmp;
  const std::string dir = tmp.Path();
  WriteFile(dir + "/settings.ini", "start\n");
  ASSERT_EQ(::link((dir + "/settings.ini").c_str(), (dir + "/settings.bak").c_str()), 0);
  WriteFile(dir + "/HKLM.reg", "Windows Registry Editor Version 5.00\n");
  ASSERT_EQ(::link((dir + "/HKLM.reg").c_str(), (dir + "/HKLM.bak").c_str()), 0);
  const char* stems[] = {".settings.ini.~lock~", ".settings.ini.~new~", ".HKLM.reg.~lock~", ".HKLM.~"};
  for (int i = 0; i < 200000; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "%s%012d", stems[i % 4], i);
    const int fd = ::openat(AT_FDCWD, (dir + "/" + name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << name;
    ::close(fd);
  }
  char self[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  const std::string trace = tmp.Path() + "/../planted-" + std::to_string(::getpid()) + ".trace";
  const auto r = RunProcess({"strace", "-f", "-qq", "-e", "trace=getdents64,getdents", "-o", trace, self,
                             "--gtest_also_run_disabled_tests", "--gtest_filter=FileIoPlantedChild.DISABLED_SaveAndRead"},
                            "", {"QZ_PLANTED_FOLDER=" + dir, "ASAN_OPTIONS=detect_leaks=0"});
  EXPECT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  const std::string calls = ReadFile(trace);
  ::unlink(trace.c_str());
  EXPECT_EQ(calls.find("getdents"), std::string::npos) << calls.substr(0, 400);
}

// A hive written here and then edited by hand, its checksum lines kept (now stale): every read
// raises; the first (which may wait for a writer, for a hive that may be written in place) says
// once which hive and why, and the nine after it raise at once, together in less time than one
// such wait, never quietly returning a default.
TEST(FileIoReaders, AHandEditedHiveIsRefusedAtOnceAfterItsFirstRead) {
  static std::vector<std::string> reports;
  platform::Registry::SetRefusalReporter([](const std::string& text) { reports.push_back(text); });
  for (const bool linked : {false, true}) {
    SCOPED_TRACE(linked ? "hard-linked" : "one link");
    reports.clear();
    qztest::TempDir tmp;
    qztest::ScopedEnv env("KESTA_REGISTRY_DIR", tmp.Path());
    ASSERT_TRUE(TqzRegistry::SetValue(HKEY_LOCAL_MACHINE, u"SOFTWARE\\kesta", u"Port", Variant(4711), false));
    const std::string hive = tmp.Path() + "/HKLM.reg";
    std::string text = ReadFile(hive);
    const size_t at = text.find("00001267");
    ASSERT_NE(at, std::string::npos) << text;
    text.replace(at, 8, "00001268");
    WriteFile(hive, text);
    if (linked) {
      ASSERT_EQ(::link(hive.c_str(), (tmp.Path() + "/HKLM.bak").c_str()), 0);
    }
    platform::Registry::ClearCache();
    auto readRaises = [] {
      try {
        platform::Registry::Read(platform::RootKey::LocalMachine);
        return false;
      } catch (const std::exception&) {
        return true;
      }
    };
    EXPECT_TRUE(readRaises());
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 9; ++i) EXPECT_TRUE(readRaises());
    EXPECT_EQ(VarToStr(TqzRegistry::GetValue(HKEY_LOCAL_MACHINE, u"SOFTWARE\\kesta", u"Port", Variant(7), false)), u"7");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].find(hive), std::string::npos) << reports[0];
    EXPECT_NE(reports[0].find("checksum"), std::string::npos) << reports[0];
  }
  platform::Registry::SetRefusalReporter(nullptr);
}

}  // namespace
