// Tree operations at their edges: a source and a target of which one lies inside the other, a
// tree deeper than the descriptor limit allows folders to be held open, links to devices and
// FIFOs in a source, an entry swapped for a link between the look at it and the act on it, and
// the wipe of a sparse file on a small file system. Beside the trees lies a folder "outside"
// whose fingerprint (every entry's kind, mode and link target, every file's SHA-256 by
// sha256sum) must come out of every case as it went in.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Exceptions.h"
#include "FileFaults.h"
#include "TestSupport.h"
#include "qzFiles.h"
#include "qzFilesInternal.h"

namespace {

using qztest::Exists;
using qztest::ExceptionText;
using qztest::ReadFile;
using qztest::W;
using qztest::WriteFile;

std::string Fingerprint(const std::string& folder) { return qztest::TreeFingerprint(folder); }
std::string Output(const std::vector<std::string>& argv) { return qztest::ProgramOutput(argv); }

// Runs `body` in a child process and gives its result (0 to 255) as the exit status.
int InChild(const std::function<int()>& body) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    int result = 255;
    try {
      result = body();
    } catch (...) {
    }
    ::_exit(result & 255);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 256 + WTERMSIG(status);
}

// A chain of `levels` nested folders "d" below `root`, with the file "f.txt" (holding its level)
// in the root and in each of them.
void MakeChain(const std::string& root, int levels) {
  std::string folder = root;
  ::mkdir(folder.c_str(), 0755);
  for (int level = 0; level <= levels; ++level) {
    WriteFile(folder + "/f.txt", "level " + std::to_string(level) + "\n");
    if (level < levels) {
      folder += "/d";
      ::mkdir(folder.c_str(), 0755);
    }
  }
}

std::string Mode(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "missing";
  char text[16];
  std::snprintf(text, sizeof text, "%o", static_cast<unsigned>(st.st_mode & 07777));
  return text;
}

class TreeEdges : public ::testing::Test {
 protected:
  void SetUp() override {
    ::mkdir((t + "outside").c_str(), 0755);
    WriteFile(t + "outside/victim", "precious");
    ::chmod((t + "outside/victim").c_str(), 0400);
    WriteFile(t + "outside/other.txt", "other");
    ASSERT_EQ(::mkfifo((t + "outside/fifo").c_str(), 0600), 0);
    outside = Fingerprint(t + "outside");
  }
  qztest::TempDir tmp;
  std::string t = tmp.Path() + "/";
  std::string outside;
};

// ---- Roots inside one another ------------------------------------------------------------------

TEST_F(TreeEdges, ATreeIsNeverCopiedMovedOrMirroredIntoItselfOrOverItsOwnSource) {
  // box/src lies inside the target box/; s/ holds the target s/mirror/.
  for (const char* d : {"box", "box/src", "box/src/sub", "s", "s/sub"}) ::mkdir((t + d).c_str(), 0755);
  WriteFile(t + "box/other.txt", "box's own");
  WriteFile(t + "box/src/a.txt", "a");
  WriteFile(t + "box/src/sub/b.txt", "b");
  WriteFile(t + "s/a.txt", "a");
  WriteFile(t + "s/sub/b.txt", "b");
  ::symlink("box", (t + "boxlink").c_str());
  const std::string before = Fingerprint(t);
  struct Row {
    const char* nesting;
    std::function<int32_t()> run;
    int32_t result;  // the mirror's "nothing done", or no file copied or moved
  };
  const auto sync = [](const std::string& from, const std::string& to) {
    return TqzFiles::SyncCopyFile32(W(from), W(to), true, false, false, nullptr);
  };
  const Row refused[] = {
      {"mirror of a source inside its target", [&] { return sync(t + "box/src/*.*", t + "box/"); }, -1},
      {"the same through a link to the target", [&] { return sync(t + "box/src/*.*", t + "boxlink"); }, -1},
      {"the same spelt with ..", [&] { return sync(t + "box/src/*.*", t + "box/src/sub/../../"); }, -1},
      {"copy of a source inside its target",
       [&] { return TqzFiles::CopyFile32(W(t + "box/src/*.*"), W(t + "box/"), true); }, 0},
      {"move of a source inside its target",
       [&] { return TqzFiles::MoveFile32(W(t + "box/src/*.*"), W(t + "box/"), true, true, true); }, 0},
      {"mirror into a folder of its source", [&] { return sync(t + "s/*.*", t + "s/mirror/"); }, -1},
      {"the same once more", [&] { return sync(t + "s/*.*", t + "s/mirror/"); }, -1},
      {"mirror into a folder to be made deep in its source", [&] { return sync(t + "s/*.*", t + "s/new/deeper"); }, -1},
      {"copy into a folder of its source",
       [&] { return TqzFiles::CopyFile32(W(t + "s/*.*"), W(t + "s/sub/x/"), true); }, 0},
      {"move into a folder of its source",
       [&] { return TqzFiles::MoveFile32(W(t + "s/*.*"), W(t + "s/mirror/"), true, false, true); }, 0},
  };
  for (const Row& row : refused) {
    SCOPED_TRACE(row.nesting);
    EXPECT_EQ(row.run(), row.result);
    EXPECT_EQ(Fingerprint(t), before);  // nothing made, moved or deleted anywhere
  }
  EXPECT_NE(ExceptionText([&] { TqzFiles::SyncCopyFile32(W(t + "box/src/*.*"), W(t + "box/"), true, false, true, nullptr); })
                .find("lie inside one another; nothing was copied or deleted"),
            std::string::npos);
  EXPECT_EQ(Fingerprint(t), before);

  // What stays allowed: the same root (each file is itself), a target beside the source whose
  // name begins like it, and without sub-folders (only the roots' own files are touched).
  EXPECT_EQ(TqzFiles::SyncCopyFile32(W(t + "s/*.*"), W(t + "s/"), true, true, true, nullptr), 2);
  EXPECT_EQ(TqzFiles::CopyFile32(W(t + "s/*.*"), W(t + "s/"), true), 2);
  EXPECT_EQ(Fingerprint(t), before);
  EXPECT_EQ(TqzFiles::SyncCopyFile32(W(t + "box/src/*.*"), W(t + "box/srcx"), true, false, true, nullptr), 2);
  EXPECT_EQ(Output({"diff", "-r", t + "box/src", t + "box/srcx"}), "");
  EXPECT_EQ(TqzFiles::CopyFile32(W(t + "s/*.*"), W(t + "s/mirror/"), false), 1);
  EXPECT_EQ(ReadFile(t + "s/mirror/a.txt"), "a");
  EXPECT_EQ(ReadFile(t + "box/other.txt"), "box's own");
  EXPECT_EQ(Fingerprint(t + "outside"), outside);
}

// ---- Deep trees under a low descriptor limit --------------------------------------------------

TEST_F(TreeEdges, TreesDeeperThanTheDescriptorLimitAreWalkedWhole) {
  constexpr int kLevels = 120;
  MakeChain(t + "deep", kLevels);
  const std::string deep = Fingerprint(t + "deep");
  // Each operation runs in a child whose descriptor limit leaves a few dozen free: far fewer than
  // the tree has levels.
  const auto limited = [](const std::function<int()>& body) {
    return InChild([&] {
      const int next = ::dup(0);  // the lowest free descriptor
      ::close(next);
      const rlim_t limit = static_cast<rlim_t>(next) + 24;
      if (limit >= kLevels / 2) return 254;
      const rlimit low {limit, limit};
      if (::setrlimit(RLIMIT_NOFILE, &low) != 0) return 253;
      return body();
    });
  };
  const auto copyOf = [&](const std::string& name) { Output({"cp", "-a", t + "deep", t + name}); };
  const auto countFiles = [&](const std::string& folder) {
    return Output({"sh", "-c", "find \"$1\" -type f | wc -l", "sh", t + folder});
  };
  struct Row {
    const char* operation;
    std::function<void()> prepare;
    std::function<int()> run;
    int result;
    std::function<void()> check;
  };
  const std::string files = std::to_string(kLevels + 1) + "\n";
  const Row rows[] = {
      {"CopyFile32 with sub-folders", [] {},
       [&] { return TqzFiles::CopyFile32(W(t + "deep/*.*"), W(t + "copy/"), true); }, kLevels + 1,
       [&] { EXPECT_EQ(Output({"diff", "-r", t + "deep", t + "copy"}), ""); }},
      {"SyncCopyFile32 into an empty target", [] {},
       [&] { return TqzFiles::SyncCopyFile32(W(t + "deep/*.*"), W(t + "mirror"), true, false, true, nullptr); },
       kLevels + 1, [&] { EXPECT_EQ(Output({"diff", "-r", t + "deep", t + "mirror"}), ""); }},
      {"SyncCopyFile32 again, a stale file and folder at the bottom",
       [&] {
         std::string bottom = t + "mirror";
         for (int i = 0; i < kLevels; ++i) bottom += "/d";
         WriteFile(bottom + "/stale.txt", "stale");
         ::mkdir((bottom + "/gone").c_str(), 0755);
         WriteFile(bottom + "/gone/stale.txt", "stale");
       },
       [&] { return TqzFiles::SyncCopyFile32(W(t + "deep/*.*"), W(t + "mirror"), true, false, true, nullptr); }, 0,
       [&] { EXPECT_EQ(Output({"diff", "-r", t + "deep", t + "mirror"}), ""); }},
      {"MoveFile32 with sub-folders, removing the source's folders", [&] { copyOf("moving"); },
       [&] { return TqzFiles::MoveFile32(W(t + "moving/*.*"), W(t + "moved/"), true, false, true); }, kLevels + 1,
       [&] {
         EXPECT_EQ(Output({"diff", "-r", t + "deep", t + "moved"}), "");
         EXPECT_FALSE(Exists(t + "moving"));
       }},
      {"DeleteFile32 with sub-folders", [&] { copyOf("delete"); },
       [&] { return TqzFiles::DeleteFile32(W(t + "delete/*.*"), 0, true, false); }, kLevels + 1,
       [&] { EXPECT_EQ(countFiles("delete"), "0\n"); }},
      {"SecureDeleteFiles with sub-folders", [&] { copyOf("wipe"); },
       [&] {
         TqzFiles::SecureDeleteFiles(W(t + "wipe"), u"*.txt", true, 1, 0);
         return 0;
       },
       0, [&] { EXPECT_EQ(countFiles("wipe"), "0\n"); }},
      {"DeletePath of the emptied tree", [] {},
       [&] { return TqzFiles::DeletePath(W(t + "delete/"), true) ? 1 : 0; }, 1,
       [&] { EXPECT_FALSE(Exists(t + "delete")); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.operation);
    row.prepare();
    EXPECT_EQ(limited(row.run), row.result);
    row.check();
    EXPECT_EQ(Fingerprint(t + "deep"), deep);
    EXPECT_EQ(Fingerprint(t + "outside"), outside);
  }
  EXPECT_EQ(countFiles("copy"), files);
}

TEST_F(TreeEdges, AFolderThatCannotBeReadIsReportedAndItsMirrorKept) {
  // As another user, for whom the folder "locked" of the source cannot be opened (root could).
  constexpr uid_t kNobody = 65534;
  ASSERT_EQ(::chmod(t.c_str(), 0755), 0);
  for (const char* d : {"u", "u/src", "u/src/locked", "u/src/open", "u/dst", "u/dst/locked"}) ::mkdir((t + d).c_str(), 0755);
  WriteFile(t + "u/src/a.txt", "a");
  WriteFile(t + "u/src/locked/b.txt", "b");
  WriteFile(t + "u/src/open/c.txt", "c");
  WriteFile(t + "u/dst/locked/b.txt", "b");
  WriteFile(t + "u/dst/locked/kept.txt", "the source may hold it");
  Output({"chown", "-R", std::to_string(kNobody) + ":" + std::to_string(kNobody), t + "u"});
  ASSERT_EQ(::chmod((t + "u/src/locked").c_str(), 0), 0);
  const auto asNobody = [&](const std::function<int()>& body) {
    return InChild([&] {
      if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) return 77;
      return body();
    });
  };
  const int raised = asNobody([&] {
    try {
      TqzFiles::SyncCopyFile32(W(t + "u/src/*.*"), W(t + "u/dst"), true, false, true, nullptr);
    } catch (const Exception& e) {
      return std::string(e.what()).find("source folder " + t + "u/src/locked/ cannot be read (") != std::string::npos ? 0 : 1;
    }
    return 2;
  });
  if (raised == 77) GTEST_SKIP() << "cannot act as another user here";
  EXPECT_EQ(raised, 0) << "1: another message; 2: no exception";
  EXPECT_EQ(ReadFile(t + "u/dst/locked/kept.txt"), "the source may hold it");
  EXPECT_EQ(asNobody([&] { return TqzFiles::SyncCopyFile32(W(t + "u/src/*.*"), W(t + "u/dst"), true, true, false, nullptr); }),
            2);  // a.txt and open/c.txt
  EXPECT_EQ(ReadFile(t + "u/dst/locked/kept.txt"), "the source may hold it");
  EXPECT_EQ(ReadFile(t + "u/dst/open/c.txt"), "c");
  ::chmod((t + "u/src/locked").c_str(), 0755);
  EXPECT_EQ(Fingerprint(t + "outside"), outside);
}

// ---- Devices and FIFOs in a source --------------------------------------------------------------

TEST_F(TreeEdges, CopiesNeverOpenWhatIsNoRegularFile) {
  ::mkdir((t + "src").c_str(), 0755);
  WriteFile(t + "src/a.txt", "a");
  ::symlink("/dev/null", (t + "src/null").c_str());
  ::symlink("/dev/zero", (t + "src/zero").c_str());
  ::symlink((t + "outside/fifo").c_str(), (t + "src/pipe").c_str());
  ASSERT_EQ(::mkfifo((t + "src/rawfifo").c_str(), 0600), 0);
  // Any open of the two FIFOs (as of a device) shows as an event here; a look at them does not.
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, (t + "outside/fifo").c_str(), IN_OPEN), 0);
  ASSERT_GE(::inotify_add_watch(watch, (t + "src/rawfifo").c_str(), IN_OPEN), 0);
  EXPECT_EQ(TqzFiles::CopyFile32(W(t + "src/*.*"), W(t + "copy/"), true), 1);
  EXPECT_EQ(TqzFiles::SyncCopyFile32(W(t + "src/*.*"), W(t + "mirror"), true, true, false, nullptr), 1);
  const std::string error =
      ExceptionText([&] { TqzFiles::SyncCopyFile32(W(t + "src/*.*"), W(t + "raising"), true, true, true, nullptr); });
  EXPECT_NE(error.find("src/null to "), std::string::npos) << error;
  for (const char* entry : {"null", "zero", "pipe", "rawfifo"}) {
    SCOPED_TRACE(entry);
    EXPECT_FALSE(TqzFiles::CopyFile32(W(t + "src/" + entry), W(t + "single-" + entry)));
    EXPECT_FALSE(TqzFiles::CopyFile32(W(t + "src/" + entry), W(t + "single-" + entry), uint32_t{0}));
    EXPECT_FALSE(Exists(t + "single-" + entry));
  }
  char events[4096];
  EXPECT_EQ(::read(watch, events, sizeof events), -1) << "a FIFO was opened";
  EXPECT_EQ(errno, EAGAIN);
  ::close(watch);
  EXPECT_EQ(Output({"ls", "-A", t + "copy"}), "a.txt\n");
  EXPECT_EQ(Output({"ls", "-A", t + "mirror"}), "a.txt\n");
  EXPECT_EQ(Fingerprint(t + "outside"), outside);
}

// ---- An entry swapped between the look and the act ------------------------------------------

std::function<void(const char* step, int folder, const std::string& name)> swapper;

void CallSwapper(const char* step, int folder, const std::string& name) {
  if (swapper) swapper(step, folder, name);
}

class SwappedEntry : public TreeEdges {
 protected:
  void SetUp() override {
    TreeEdges::SetUp();
    ::mkdir((t + "dir").c_str(), 0777);
    WriteFile(t + "dir/ro.txt", "read-only");
    ::chmod((t + "dir/ro.txt").c_str(), 0400);
    qzfiles::BetweenCheckAndAct = CallSwapper;
  }
  void TearDown() override {
    qzfiles::BetweenCheckAndAct = nullptr;
    swapper = nullptr;
  }
  // At `step`, once: dir/ro.txt goes to dir/held.txt and a link to `target` takes its name.
  void SwapAt(const std::string& step, const std::string& target) {
    swapped = false;
    swapper = [this, step, target](const char* at, int, const std::string&) {
      if (swapped || step != at) return;
      swapped = true;
      ASSERT_EQ(::rename((t + "dir/ro.txt").c_str(), (t + "dir/held.txt").c_str()), 0);
      ASSERT_EQ(::symlink(target.c_str(), (t + "dir/ro.txt").c_str()), 0);
    };
  }
  bool swapped = false;
};

TEST_F(SwappedEntry, ALinkSwappedInNeverPassesAModeChangeOrACopyOn) {
  struct Row {
    const char* operation;
    const char* step;
    std::function<void()> run;
    std::function<void()> check;
  };
  const Row rows[] = {
      {"ForceDeleteFile", "delete", [&] { EXPECT_TRUE(TqzFiles::ForceDeleteFile(W(t + "dir/ro.txt"))); },
       [&] { EXPECT_FALSE(Exists(t + "dir/ro.txt")); }},
      {"DeleteFile32", "remove", [&] { EXPECT_EQ(TqzFiles::DeleteFile32(W(t + "dir/*.txt"), 0, false, false), 1); },
       [&] { EXPECT_EQ(Mode(t + "dir/held.txt"), "400"); }},
      {"ForceMoveFile32", "mode", [&] { EXPECT_TRUE(TqzFiles::ForceMoveFile32(W(t + "dir/ro.txt"), W(t + "moved.txt"))); },
       [&] {
         EXPECT_EQ(Mode(t + "dir/held.txt"), "600");  // the file it had looked at lost its read-only flag
         struct stat st {};
         EXPECT_TRUE(::lstat((t + "moved.txt").c_str(), &st) == 0 && S_ISLNK(st.st_mode));  // the name moved
       }},
      {"CopyFile32 with sub-folders", "copy",
       [&] { EXPECT_EQ(TqzFiles::CopyFile32(W(t + "dir/*.*"), W(t + "copy/"), true), 0); },
       [&] { EXPECT_FALSE(Exists(t + "copy/ro.txt")); }},
      {"SyncCopyFile32", "copy",
       [&] {
         EXPECT_NE(ExceptionText([&] { TqzFiles::SyncCopyFile32(W(t + "dir/*.*"), W(t + "mirror"), true, true, true, nullptr); })
                       .find("Stale"),
                   std::string::npos);
       },
       [&] { EXPECT_FALSE(Exists(t + "mirror/ro.txt")); }},
  };
  for (const std::string& target : {t + "outside/victim", t + "outside/fifo"}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.operation) + " with a link to " + target);
      Output({"rm", "-rf", t + "dir", t + "moved.txt", t + "copy", t + "mirror"});
      ::mkdir((t + "dir").c_str(), 0777);
      WriteFile(t + "dir/ro.txt", "read-only");
      ::chmod((t + "dir/ro.txt").c_str(), 0400);
      const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
      ASSERT_GE(::inotify_add_watch(watch, (t + "outside/fifo").c_str(), IN_OPEN), 0);
      SwapAt(row.step, target);
      row.run();
      EXPECT_TRUE(swapped) << "the step was never reached";
      row.check();
      char events[4096];
      EXPECT_EQ(::read(watch, events, sizeof events), -1) << "the FIFO was opened";
      ::close(watch);
      EXPECT_EQ(Mode(t + "outside/victim"), "400");
      EXPECT_EQ(Fingerprint(t + "outside"), outside);
    }
  }
}

// ---- Wiping a sparse file --------------------------------------------------------------------

TEST_F(TreeEdges, AWipeOfASparseFileWritesOnlyItsData) {
  // 1 GiB with 2 MiB of data, on a file system of 8 MiB in a mount namespace of the child's own:
  // writing the holes would fill it.
  ::mkdir((t + "small").c_str(), 0755);
  const int result = InChild([&] {
    if (::unshare(CLONE_NEWNS) != 0) return 77;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
    if (::mount("qztest", (t + "small").c_str(), "tmpfs", 0, "size=8m") != 0) return 77;
    const std::string file = t + "small/sparse.bin";
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::ftruncate(fd, off_t{1} << 30) != 0) return 2;
    const std::string data(1 << 20, 'S');
    for (const off_t at : {off_t{0}, off_t{512} << 20, (off_t{1} << 30) - (1 << 20)})
      if (::pwrite(fd, data.data(), data.size(), at) != static_cast<ssize_t>(data.size())) return 3;
    ::close(fd);
    if (!TqzFiles::WipeFile(W(file), 0, 0)) return 4;
    return Exists(file) ? 5 : 0;
  });
  if (result == 77) GTEST_SKIP() << "a private mount namespace with a tmpfs cannot be made here";
  EXPECT_EQ(result, 0) << "2, 3: the file could not be made; 4: the wipe failed; 5: the file is still there";
}

}  // namespace

namespace {

// ---- Without /proc -----------------------------------------------------------------------------

// Makes every fchmodat2 call of this process fail with ENOSYS, as on a kernel without it. False
// where no such filter can be installed.
bool WithoutFchmodat2() {
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 452, 0, 1),  // fchmodat2, the same number everywhere
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Where /proc is missing (a chroot, a container without it), the changes made through a held
// file's /proc entry are made through its descriptor, or one opened again on the very file: a
// read-only file moved by ForceMoveFile32 becomes writable (one of mode 0000 too, which its owner
// cannot open, on a kernel with fchmodat2; on one without, it moves keeping its mode), and
// SecureDeleteFiles wipes and deletes.
TEST_F(TreeEdges, WithoutProcModesAndWipesStillWork) {
  constexpr uid_t kNobody = 65534;
  ::chmod(tmp.Path().c_str(), 0755);
  for (const bool fchmodat2 : {true, false}) {
    SCOPED_TRACE(fchmodat2 ? "with fchmodat2" : "on a kernel without fchmodat2");
    const std::string np = t + (fchmodat2 ? "np" : "np-old") + "/";
    ::mkdir(np.c_str(), 0755);
    WriteFile(np + "ro.txt", "read only");
    ::chmod((np + "ro.txt").c_str(), 0444);
    ::mkdir((np + "nobody").c_str(), 0755);
    WriteFile(np + "nobody/none.txt", "no access");
    ::chmod((np + "nobody/none.txt").c_str(), 0);
    const bool asNobody = ::geteuid() == 0 && ::chown((np + "nobody").c_str(), kNobody, kNobody) == 0 &&
                          ::chown((np + "nobody/none.txt").c_str(), kNobody, kNobody) == 0;
    ::mkdir((np + "wipe").c_str(), 0755);
    WriteFile(np + "wipe/a.txt", "secret a");
    WriteFile(np + "wipe/b.txt", "secret b");
    const int result = InChild([&] {
      if (::unshare(CLONE_NEWNS) != 0) return 77;
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
      if (::umount2("/proc", MNT_DETACH) != 0 && ::mount("empty", "/proc", "tmpfs", 0, "size=1m") != 0) return 77;
      if (::access("/proc/self/fd", F_OK) == 0) return 77;
      if (!fchmodat2 && !WithoutFchmodat2()) return 78;
      if (!TqzFiles::ForceMoveFile32(W(np + "ro.txt"), W(np + "moved.txt"))) return 2;
      TqzFiles::SecureDeleteFiles(W(np + "wipe/"), u"*.txt", false, 1, 1);
      // Its owner, who may change its mode but not open it.
      if (asNobody && (!qztest::DropToUser(kNobody) ||
                       !TqzFiles::ForceMoveFile32(W(np + "nobody/none.txt"), W(np + "nobody/moved.txt"))))
        return 3;
      return 0;
    });
    if (result == 77) GTEST_SKIP() << "a mount namespace without /proc cannot be made here";
    if (result == 78) GTEST_SKIP() << "no seccomp filter can be installed here";
    ASSERT_EQ(result, 0) << "2: the move failed; 3: the move as the file's owner failed";
    EXPECT_EQ(Mode(np + "moved.txt"), "644") << "the moved file stayed read-only";
    if (asNobody && fchmodat2) EXPECT_EQ(Mode(np + "nobody/moved.txt"), "200") << "the file of mode 0000 stayed read-only";
    if (asNobody && !fchmodat2) {
      // Nothing can set the mode of that very file there but by its name, which may lead elsewhere
      // by then: the file is moved with its mode as it was, whole, and nothing else changes.
      EXPECT_EQ(Mode(np + "nobody/moved.txt"), "0");
      EXPECT_EQ(ReadFile(np + "nobody/moved.txt"), "no access");
      EXPECT_EQ(Output({"ls", "-A", np + "nobody"}), "moved.txt\n");
    }
    EXPECT_EQ(Output({"ls", "-A", np + "wipe"}), "") << "SecureDeleteFiles left its files";
  }
}

// Where neither /proc nor fchmodat2 exists and the file of mode 0000 cannot be opened, the mode
// is never set through a link that another user put under the file's name in a folder that user
// owns: the service's own file elsewhere keeps its mode. The swap happens exactly as the mode is
// changed: a seccomp listener stops the change there and lets it go on once the name leads
// elsewhere.
TEST_F(TreeEdges, WithoutProcTheModeIsNeverSetThroughALinkSwappedInForTheFile) {
  constexpr uid_t kService = 65534, kOther = 65533;
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two users";
  ::chmod(tmp.Path().c_str(), 0755);
  const std::string own = t + "service/", shared = t + "shared/";
  ::mkdir(own.c_str(), 0700);
  WriteFile(own + "key", "the service's own key");
  ::chmod((own + "key").c_str(), 0600);
  ::mkdir(shared.c_str(), 01777);
  WriteFile(shared + "none.txt", "no access");
  ::chmod((shared + "none.txt").c_str(), 0);
  ASSERT_EQ(::chown(own.c_str(), kService, kService), 0);
  ASSERT_EQ(::chown((own + "key").c_str(), kService, kService), 0);
  ASSERT_EQ(::chown(shared.c_str(), kOther, kOther), 0);
  ASSERT_EQ(::chown((shared + "none.txt").c_str(), kService, kService), 0);
  const int result = InChild([&] {
    if (::unshare(CLONE_NEWNS) != 0) return 77;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
    if (::umount2("/proc", MNT_DETACH) != 0 && ::mount("empty", "/proc", "tmpfs", 0, "size=1m") != 0) return 77;
    if (::access("/proc/self/fd", F_OK) == 0) return 77;
    // fchmodat2 fails as on a kernel without it; each fchmodat waits for the listener.
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 452, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_fchmodat, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return 78;
    const int listener = static_cast<int>(
        ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program));
    if (listener < 0) return 78;
    int done[2];
    if (::pipe(done) != 0) return 4;
    const pid_t other = ::fork();
    if (other == 0) {
      // The owner of the shared folder: at the first change of mode, the file's name leads to the
      // service's key instead.
      ::close(done[1]);
      bool swapped = false;
      for (;;) {
        struct pollfd polled[2] = {{listener, POLLIN, 0}, {done[0], POLLIN, 0}};
        if (::poll(polled, 2, -1) < 0 && errno != EINTR) ::_exit(1);
        if (polled[1].revents != 0) ::_exit(0);
        if ((polled[0].revents & POLLIN) == 0) continue;
        struct seccomp_notif request {};
        if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &request) != 0) continue;
        if (!swapped) {
          swapped = true;
          ::rename((shared + "none.txt").c_str(), (shared + "none.away").c_str());
          ::symlink((own + "key").c_str(), (shared + "none.txt").c_str());
          ::lchown((shared + "none.txt").c_str(), kOther, kOther);
        }
        struct seccomp_notif_resp response {};
        response.id = request.id;
        response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
        ::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &response);
      }
    }
    ::close(done[0]);
    ::close(listener);
    if (!qztest::DropToUser(kService)) return 5;
    TqzFiles::ForceMoveFile32(W(shared + "none.txt"), W(shared + "moved.txt"));
    return 0;
  });
  if (result == 77) GTEST_SKIP() << "a mount namespace without /proc cannot be made here";
  if (result == 78) GTEST_SKIP() << "no seccomp listener can be installed here";
  ASSERT_EQ(result, 0);
  EXPECT_EQ(Mode(own + "key"), "600") << "the mode of the service's key was changed through the link";
}

// A sparse file with blocks preallocated past its end is copied with its hole: the copy holds
// only the data.
TEST_F(TreeEdges, ASparseFilePreallocatedPastItsEndKeepsItsHole) {
  const std::string file = t + "prealloc.bin";
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  const std::string data(1 << 20, 'P');
  ASSERT_EQ(::pwrite(fd, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
  ASSERT_EQ(::ftruncate(fd, off_t{64} << 20), 0);
  const int rc = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, off_t{64} << 20, off_t{96} << 20);
  ::close(fd);
  if (rc != 0) GTEST_SKIP() << "no preallocation past the end on this file system: " << std::strerror(errno);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  ASSERT_GE(static_cast<int64_t>(st.st_blocks) * 512, st.st_size) << "the file holds fewer blocks than its size";
  ASSERT_TRUE(TqzFiles::CopyFile32(W(file), W(t + "copy.bin")));
  ASSERT_EQ(::stat((t + "copy.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, off_t{64} << 20);
  EXPECT_LT(static_cast<int64_t>(st.st_blocks) * 512, int64_t{4} << 20) << "the hole was written";
  EXPECT_EQ(Output({"cmp", file, t + "copy.bin"}), "");
}

}  // namespace
