// Tree copies, mirrors and moves on a FUSE share (sshfs over a local SFTP server, no network):
// its listings can come from a cache, its inode numbers are made up per name (two names of one
// file differ, a listing's number is not the file's), it has no no-replace rename. And the readers
// and comparers that must never wait on a FIFO.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "SshfsShare.h"
#include "TestSupport.h"
#include "qzFiles.h"
#include "qzFilesInternal.h"

namespace {

using qztest::Exists;
using qztest::ProgramOutput;
using qztest::ReadFile;
using qztest::RunProcess;
using qztest::SshfsShare;
using qztest::W;
using qztest::WriteFile;

#define MOUNT_OR_SKIP(share) \
  if (!(share).ok()) GTEST_SKIP() << "no sshfs share: " << (share).why()

// The files of a tree below `root` with their content, one "path=content" a line, sorted.
std::string Listing(const std::string& root) {
  return ProgramOutput({"sh", "-c", "cd \"$0\" && find . -type f | LC_ALL=C sort | while read -r f; do printf '%s=%s\\n' \"$f\" \"$(cat \"$f\")\"; done", root});
}

void MakeTree(const std::string& root, int files, int sub) {
  ::mkdir(root.c_str(), 0755);
  for (int i = 0; i < files; ++i) WriteFile(root + "/f" + std::to_string(i) + ".txt", "root " + std::to_string(i));
  for (int s = 0; s < sub; ++s) {
    const std::string folder = root + "/sub" + std::to_string(s);
    ::mkdir(folder.c_str(), 0755);
    for (int i = 0; i < files; ++i) WriteFile(folder + "/g" + std::to_string(i) + ".txt", "sub " + std::to_string(i));
  }
}

// While it lives, each check-and-act step of the file operations calls `at`, when set, with the
// step and the name it is about to act on.
struct StepHook {
  static inline std::function<void(const char*, const std::string&)> at;
  StepHook() {
    qzfiles::BetweenCheckAndAct = [](const char* step, int, const std::string& name) {
      if (at) at(step, name);
    };
  }
  ~StepHook() {
    qzfiles::BetweenCheckAndAct = nullptr;
    at = nullptr;
  }
  StepHook(const StepHook&) = delete;
  StepHook& operator=(const StepHook&) = delete;
};

// Mirrors from the share and onto it keep exactly what the source holds, pass after pass: every
// listing of the share is read anew (without a directory cache, and with one that expires), and no
// absence in a listing deletes a target file without a look at the source by name.
TEST(FuseShare, MirrorsKeepEveryFileTheSourceHoldsPassAfterPass) {
  qztest::TempDir tmp;
  for (const char* options : {"dir_cache=no", "dcache_timeout=1"}) {
    SCOPED_TRACE(options);
    SshfsShare share(tmp.Path(), std::string("share-") + (options[1] == 'i' ? "nocache" : "cache"), options);
    MOUNT_OR_SKIP(share);
    for (const bool sub : {false, true}) {
      SCOPED_TRACE(sub ? "with sub-folders" : "one folder");
      const std::string kind = sub ? "tree" : "flat";
      const std::string source = share.mnt() + "/" + kind, local = tmp.Path() + "/" + kind + "-local";
      MakeTree(share.remote() + "/" + kind, 20, sub ? 2 : 0);
      // From the share to the local disk, and back from the local disk onto the share.
      const std::string onShare = share.mnt() + "/" + kind + "-mirror";
      for (int pass = 0; pass < 3; ++pass) {
        SCOPED_TRACE("pass " + std::to_string(pass));
        const int expected = pass == 0 ? (sub ? 60 : 20) : pass == 1 ? 0 : 1;
        EXPECT_EQ(TqzFiles::SyncCopyFile32(W(source + "/*"), W(local + "/"), sub, false, true, nullptr), expected);
        EXPECT_EQ(Listing(local), Listing(share.remote() + "/" + kind));
        EXPECT_EQ(TqzFiles::SyncCopyFile32(W(local + "/*"), W(onShare + "/"), sub, false, true, nullptr), expected);
        EXPECT_EQ(Listing(share.remote() + "/" + kind + "-mirror"), Listing(local));
        if (pass == 1) {
          // The source changes between passes, on the share: one file comes, one goes.
          WriteFile(source + "/new.txt", "new");
          ::unlink((source + "/f3.txt").c_str());
        }
      }
    }
  }
}

// Tree copies from and onto the share copy every file (the listing's inode numbers are not the
// files'), and the moves that must not replace their target work there (no no-replace rename; two
// names of one file have different numbers), never replacing an existing target.
TEST(FuseShare, TreeCopiesAndNonReplacingMovesWork) {
  qztest::TempDir tmp;
  SshfsShare share(tmp.Path(), "share", "");
  MOUNT_OR_SKIP(share);
  MakeTree(share.remote() + "/src", 6, 1);
  EXPECT_EQ(TqzFiles::CopyFile32(W(share.mnt() + "/src/*.*"), W(tmp.Path() + "/copy/"), true), 12);
  EXPECT_EQ(Listing(tmp.Path() + "/copy"), Listing(share.remote() + "/src"));
  EXPECT_EQ(TqzFiles::CopyFile32(W(tmp.Path() + "/copy/*.*"), W(share.mnt() + "/back/"), true), 12);
  EXPECT_EQ(Listing(share.remote() + "/back"), Listing(share.remote() + "/src"));

  int n = 0;
  struct Row {
    const char* operation;
    std::function<bool(const std::string& from, const std::string& to)> move;
    const char* free;  // where the source goes when the target is taken ("" when the move fails)
  };
  const Row rows[] = {
      {"MoveFile32", [](auto& a, auto& b) { return TqzFiles::MoveFile32(W(a), W(b)); }, ""},
      {"ForceMoveFile32", [](auto& a, auto& b) { return TqzFiles::ForceMoveFile32(W(a), W(b)); }, "t-2.txt"},
      {"ForceMoveFile32 UNIQE_FILENAME",
       [](auto& a, auto& b) { return !TqzFiles::ForceMoveFile32(W(a), W(b), UNIQE_FILENAME).empty(); }, "t-2.txt"},
      {"MoveFileWithUniqueFileName", [](auto& a, auto& b) { return TqzFiles::MoveFileWithUniqueFileName(W(a), W(b)); },
       "t-2.txt"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.operation);
    // Each case in a folder of its own, made and filled through the share.
    const std::string m = share.mnt() + "/moves" + std::to_string(++n) + "/", r = m;
    ::mkdir(m.c_str(), 0755);
    WriteFile(r + "s.txt", "moved");
    EXPECT_TRUE(row.move(m + "s.txt", m + "t.txt"));
    EXPECT_FALSE(Exists(r + "s.txt"));
    EXPECT_EQ(ReadFile(r + "t.txt"), "moved");
    // The target is taken now: it is never replaced.
    WriteFile(r + "s.txt", "second");
    const bool moved = row.move(m + "s.txt", m + "t.txt");
    EXPECT_EQ(ReadFile(r + "t.txt"), "moved");
    if (std::string(row.free).empty()) {
      EXPECT_FALSE(moved);
      EXPECT_EQ(ReadFile(r + "s.txt"), "second");
    } else {
      EXPECT_TRUE(moved);
      EXPECT_FALSE(Exists(r + "s.txt"));
      EXPECT_EQ(ReadFile(r + row.free), "second");
    }
    EXPECT_EQ(ProgramOutput({"sh", "-c", "ls -A \"$0\" | grep -c '^\\.~qz-' || true", r}), "0\n")
        << "a private name was left behind";
  }
  // To and from another file system: a copy, and the source removed.
  WriteFile(share.mnt() + "/x.txt", "across");
  EXPECT_TRUE(TqzFiles::MoveFile32(W(share.mnt() + "/x.txt"), W(tmp.Path() + "/x.txt")));
  EXPECT_FALSE(Exists(share.remote() + "/x.txt"));
  EXPECT_TRUE(TqzFiles::MoveFile32(W(tmp.Path() + "/x.txt"), W(share.mnt() + "/y.txt")));
  EXPECT_FALSE(Exists(tmp.Path() + "/x.txt"));
  EXPECT_EQ(ReadFile(share.remote() + "/y.txt"), "across");
  // The tree form moves every file of the folder.
  const std::string tree = share.mnt() + "/tree";
  MakeTree(tree, 6, 0);
  EXPECT_EQ(TqzFiles::MoveFile32(W(tree + "/*.txt"), W(share.mnt() + "/moved/"), false, false, false), 6);
  EXPECT_EQ(ProgramOutput({"ls", "-A", tree}), "");
  EXPECT_EQ(ProgramOutput({"sh", "-c", "ls -A \"$0\" | wc -l", share.remote() + "/moved"}), "6\n");
}

// A move to another file system whose source cannot be removed (a read-only share) fails and
// leaves nothing at the target, however often it is tried; the target it would replace stays.
TEST(FuseShare, AFailedMoveAcrossFileSystemsLeavesNothingAtTheTarget) {
  qztest::TempDir tmp;
  // Files to delete, there before the share is mounted (its listings may come from a cache).
  const std::string remoteDel = tmp.Path() + "/ro-remote/del";
  ::mkdir((tmp.Path() + "/ro-remote").c_str(), 0755);
  ::mkdir(remoteDel.c_str(), 0755);
  for (int i = 0; i < 3; ++i) WriteFile(remoteDel + "/d" + std::to_string(i), "d");
  SshfsShare share(tmp.Path(), "ro", "ro");
  MOUNT_OR_SKIP(share);
  WriteFile(share.remote() + "/u", "source");
  const std::string source = share.mnt() + "/u", target = tmp.Path() + "/target";
  ::mkdir(target.c_str(), 0755);
  for (int attempt = 0; attempt < 3; ++attempt) {
    EXPECT_FALSE(TqzFiles::MoveFile32(W(source), W(target + "/u")));
    EXPECT_FALSE(TqzFiles::ForceMoveFile32(W(source), W(target + "/u")));
    EXPECT_TRUE(TqzFiles::ForceMoveFile32(W(source), W(target + "/u"), UNIQE_FILENAME).empty());
    EXPECT_EQ(TqzFiles::MoveFile32(W(share.mnt() + "/*"), W(target + "/"), false, false, false), 0);
  }
  EXPECT_EQ(ProgramOutput({"ls", "-A", target}), "");
  WriteFile(target + "/u", "kept");
  EXPECT_TRUE(TqzFiles::ForceMoveFile32(W(source), W(target + "/u"), OVERWRITE).empty());
  EXPECT_EQ(ReadFile(target + "/u"), "kept");
  EXPECT_EQ(ProgramOutput({"ls", "-A", target}), "u\n");
  EXPECT_EQ(ReadFile(share.remote() + "/u"), "source");
  // A delete there is refused at once, not tried again and again: one attempt per file (the leak
  // check of a sanitized build cannot run under strace).
  char self[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  const qztest::ProcessResult traced = RunProcess(
      {"strace", "-f", "-e", "trace=rename,renameat,renameat2,unlink,unlinkat", "-o", tmp.Path() + "/trace",
       self, "--gtest_filter=FuseShare.DeleteOnReadOnlyShareChild"},
      "", {"QZ_DELETE_FOLDER=" + share.mnt() + "/del/", "LSAN_OPTIONS=detect_leaks=0"});
  ASSERT_EQ(traced.ExitCode, 0) << traced.Err;
  EXPECT_EQ(ProgramOutput({"sh", "-c", "grep -c 'EROFS' \"$0\"", tmp.Path() + "/trace"}), "3\n");
  EXPECT_EQ(ProgramOutput({"ls", remoteDel}), "d0\nd1\nd2\n");
}

// A new version saved under a name by another client: written beside it and renamed over it, given
// to the share's account as a save through the share would be.
void SaveAnew(const std::string& path, const std::string& content, uid_t owner) {
  WriteFile(path + ".new", content);
  if (owner != 0) ASSERT_EQ(::chown((path + ".new").c_str(), owner, owner), 0);
  ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
}

// On a share served by another account, the moves that must not replace their target (no no-replace
// rename there) never take their source away from its name:
// - A file that account does not own cannot be linked (the server's kernel refuses with
//   fs.protected_hardlinks): the move fails, and a version another client saves under the
//   source's name while the move runs stays; the name holds a file all along.
// - A file linked under its new name whose old name is saved anew before it goes: the save is
//   put back under its name (never removed), and the target keeps the file moved.
// The process works from "/".
TEST(FuseShare, AMoveOnAShareOfAnotherAccountKeepsAVersionSavedMeanwhile) {
  constexpr uid_t kServer = 65534;
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to serve the share as another account";
  if (ReadFile("/proc/sys/fs/protected_hardlinks") != "1\n") GTEST_SKIP() << "fs.protected_hardlinks is off here";
  qztest::TempDir tmp;
  ::chmod(tmp.Path().c_str(), 0755);
  SshfsShare share(tmp.Path(), "other", "dir_cache=no", kServer);
  MOUNT_OR_SKIP(share);
  struct Row {
    const char* operation;
    std::function<bool(const std::string& from, const std::string& to)> move;
  };
  const Row rows[] = {
      {"MoveFile32", [](auto& a, auto& b) { return TqzFiles::MoveFile32(W(a), W(b)); }},
      {"MoveFileWithUniqueFileName", [](auto& a, auto& b) { return TqzFiles::MoveFileWithUniqueFileName(W(a), W(b)); }},
      {"ForceMoveFile32", [](auto& a, auto& b) { return TqzFiles::ForceMoveFile32(W(a), W(b)); }},
  };
  struct Hook {
    std::string step, name;
    std::function<void()> change;
    bool reached = false;
  };
  static Hook* hook = nullptr;
  // The process works from "/", as services do.
  char cwd[4096] = {};
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir("/"), 0);
  struct Back {
    const char* cwd;
    ~Back() {
      qzfiles::BetweenCheckAndAct = nullptr;
      (void)!::chdir(cwd);
    }
  } back{cwd};
  qzfiles::BetweenCheckAndAct = [](const char* step, int, const std::string& name) {
    if (hook == nullptr || hook->reached || hook->step != step || hook->name != name) return;
    hook->reached = true;
    hook->change();
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.operation);
    for (const bool linkable : {false, true}) {
      SCOPED_TRACE(linkable ? "linked, its old name saved anew before it goes" : "a file the share's account cannot link");
      const std::string folder = "/m" + std::to_string(++n), m = share.mnt() + folder, r = share.remote() + folder;
      ASSERT_EQ(::mkdir(r.c_str(), 0755), 0);
      ASSERT_EQ(::chown(r.c_str(), kServer, kServer), 0);
      WriteFile(r + "/s.txt", "first");  // root's: the share's account may read it, not link it
      if (linkable) ASSERT_EQ(::chown((r + "/s.txt").c_str(), kServer, kServer), 0);
      bool named = false;
      Hook at{linkable ? "remove" : "link", "s.txt", [&] {
                named = Exists(r + "/s.txt");
                SaveAnew(r + "/s.txt", "saved meanwhile", linkable ? kServer : 0);
              }};
      hook = &at;
      const bool moved = row.move(m + "/s.txt", m + "/t.txt");
      hook = nullptr;
      EXPECT_TRUE(at.reached);
      EXPECT_TRUE(named) << "the source's name was empty while the move ran";
      EXPECT_FALSE(moved);
      EXPECT_EQ(ReadFile(r + "/s.txt"), "saved meanwhile") << "the version saved meanwhile is gone";
      if (linkable)
        EXPECT_EQ(ReadFile(r + "/t.txt"), "first");
      else
        EXPECT_FALSE(Exists(r + "/t.txt"));
      EXPECT_EQ(ProgramOutput({"sh", "-c", "ls -A \"$0\" | grep -c '^\\.~qz-' || true", r}), "0\n")
          << "a private name was left behind";
    }
  }
  qzfiles::BetweenCheckAndAct = nullptr;
}

// A share whose server makes no links and has no no-replace rename: copies and moves onto it
// still give the target's name only where no file has it, and a move within it (which would need
// a link) fails without touching its source.
TEST(FuseShare, CopiesAndMovesOntoAShareWithoutLinks) {
  qztest::TempDir tmp;
  SshfsShare share(tmp.Path(), "nolinks", "dir_cache=no", 0, "-P hardlink");
  MOUNT_OR_SKIP(share);
  const std::string m = share.mnt(), r = share.remote(), local = tmp.Path();
  WriteFile(local + "/a.txt", "copied");
  EXPECT_TRUE(TqzFiles::CopyFile32(W(local + "/a.txt"), W(m + "/a.txt")));
  EXPECT_EQ(ReadFile(r + "/a.txt"), "copied");
  WriteFile(local + "/a.txt", "not over it");
  EXPECT_FALSE(TqzFiles::CopyFile32(W(local + "/a.txt"), W(m + "/a.txt")));
  EXPECT_EQ(ReadFile(r + "/a.txt"), "copied");
  EXPECT_TRUE(TqzFiles::MoveFile32(W(local + "/a.txt"), W(m + "/b.txt")));
  EXPECT_EQ(ReadFile(r + "/b.txt"), "not over it");
  EXPECT_FALSE(Exists(local + "/a.txt"));
  EXPECT_FALSE(TqzFiles::MoveFile32(W(m + "/b.txt"), W(m + "/c.txt")));
  EXPECT_EQ(ReadFile(r + "/b.txt"), "not over it");
  EXPECT_FALSE(Exists(r + "/c.txt"));
  EXPECT_EQ(ProgramOutput({"ls", "-A", r}), "a.txt\nb.txt\n") << "a temporary or private name was left behind";
}

// Where the share can neither rename without replacing nor link the file (a server without the
// hard-link extension; a share of another account, whose kernel refuses to link a file that
// account does not own), every file that a move or a delete takes away from its name to look at,
// and then keeps, is back under its own name afterwards: a version saved anew by another client
// before it goes (the file an age delete listed, the source of a move), and another client's save
// under the target's name of a move that fails. None stays under a private name, where nobody
// finds it. The process works from "/".
TEST(FuseShare, AFileKeptByAMoveOrDeleteIsBackUnderItsNameWhereTheShareCannotLink) {
  constexpr uid_t kServer = 65534;
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to serve a share as another account";
  qztest::TempDir tmp;
  ::chmod(tmp.Path().c_str(), 0755);
  struct Share {
    const char* what;
    uid_t server;
    const char* serverArgs;
  };
  const Share shares[] = {{"a server without links", 0, "-P hardlink"}, {"a share of another account", kServer, ""}};
  struct Case {
    const char* what;
    const char* listed;  // the name whose file is saved anew at the step "remove" (a.log goes)
    std::function<bool(const std::string& m, const std::string& local)> act;
    const char* kept;  // the name on the share that must hold "saved anew" afterwards
  };
  const Case cases[] = {
      {"an age delete of a file saved anew after the listing", "b.log",
       [](const std::string& m, const std::string&) { return TqzFiles::DeleteFile32(W(m + "/*.log"), 60, false, false) == 1; },
       "b.log"},
      {"a move to the local disk whose source is saved anew", "s.txt",
       [](const std::string& m, const std::string& local) { return !TqzFiles::MoveFile32(W(m + "/s.txt"), W(local + "/s.txt")); },
       "s.txt"},
      {"a move from the local disk that fails, its target saved by another client", "l.txt",
       [](const std::string& m, const std::string& local) { return !TqzFiles::MoveFile32(W(local + "/l.txt"), W(m + "/t.txt")); },
       "t.txt"},
  };
  static std::function<void(const char*, const std::string&)> at;
  char cwd[4096] = {};
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir("/"), 0);
  struct Back {
    const char* cwd;
    ~Back() {
      qzfiles::BetweenCheckAndAct = nullptr;
      (void)!::chdir(cwd);
    }
  } back{cwd};
  qzfiles::BetweenCheckAndAct = [](const char* step, int, const std::string& name) {
    if (at) at(step, name);
  };
  int n = 0;
  for (const Share& s : shares) {
    SCOPED_TRACE(s.what);
    SshfsShare share(tmp.Path(), "keep" + std::to_string(++n), "dir_cache=no", s.server, s.serverArgs);
    MOUNT_OR_SKIP(share);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      const std::string folder = "/c" + std::to_string(++n), r = share.remote() + folder, m = share.mnt() + folder;
      const std::string local = tmp.Path() + folder;
      ASSERT_EQ(::mkdir(r.c_str(), 0755), 0);
      ASSERT_EQ(::mkdir(local.c_str(), 0755), 0);
      if (s.server != 0) {
        ASSERT_EQ(::chown(r.c_str(), s.server, s.server), 0);
      }
      // The share's own files; what another client saves is root's (not the share account's).
      for (const char* name : {"a.log", "b.log", "s.txt"}) {
        WriteFile(r + "/" + name, std::string("old ") + name);
        if (s.server != 0) {
          ASSERT_EQ(::chown((r + "/" + name).c_str(), s.server, s.server), 0);
        }
        const struct timespec old[2] = {{::time(nullptr) - 7200, 0}, {::time(nullptr) - 7200, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (r + "/" + name).c_str(), old, 0), 0);
      }
      WriteFile(local + "/l.txt", "moved");
      bool reached = false;
      at = [&](const char* step, const std::string& name) {
        if (reached || std::string(step) != "remove" || name != c.listed) return;
        reached = true;
        if (std::string(c.kept) == "t.txt") {
          SaveAnew(r + "/t.txt", "saved anew", 0);
          SaveAnew(local + "/l.txt", "the source saved anew", 0);  // so the move fails
        } else {
          SaveAnew(r + "/" + c.listed, "saved anew", 0);
        }
      };
      EXPECT_TRUE(c.act(m, local)) << "the operation reported the kept file as gone";
      at = nullptr;
      EXPECT_TRUE(reached);
      EXPECT_EQ(ReadFile(r + "/" + c.kept), "saved anew") << "the share's folder holds " << ProgramOutput({"ls", "-A", r});
      EXPECT_EQ(ProgramOutput({"sh", "-c", "ls -A \"$0\" | grep -c '^\\.~qz-' || true", r}), "0\n")
          << "a file was left under a private name";
    }
  }
}

// Holds every read of the file `path` by any process until `act` has run, once `ready` says so
// (at most once): what another program does at a point of a copy that no step of ours marks. The
// kernel waits for the answer to each read (fanotify permission events), so nothing depends on
// timing.
class BeforeARead {
 public:
  BeforeARead(const std::string& path, std::function<bool()> ready, std::function<void()> act)
      : fan_(::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_LARGEFILE)), stop_(::eventfd(0, EFD_CLOEXEC)) {
    if (fan_ < 0 || stop_ < 0 || ::fanotify_mark(fan_, FAN_MARK_ADD, FAN_ACCESS_PERM, AT_FDCWD, path.c_str()) != 0) return;
    ok_ = true;
    thread_ = std::thread([this, ready = std::move(ready), act = std::move(act)] {
      bool done = false;
      alignas(fanotify_event_metadata) char buffer[4096];
      for (;;) {
        pollfd fds[2] = {{fan_, POLLIN, 0}, {stop_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents != 0) return;
        ssize_t got = ::read(fan_, buffer, sizeof buffer);
        if (got <= 0) continue;
        for (auto* e = reinterpret_cast<fanotify_event_metadata*>(buffer); FAN_EVENT_OK(e, got); e = FAN_EVENT_NEXT(e, got)) {
          if (!done && ready()) {
            act();
            done = true;
          }
          const fanotify_response answer{e->fd, FAN_ALLOW};
          (void)!::write(fan_, &answer, sizeof answer);
          if (e->fd >= 0) ::close(e->fd);
        }
      }
    });
  }
  ~BeforeARead() {
    if (thread_.joinable()) {
      const uint64_t one = 1;
      (void)!::write(stop_, &one, sizeof one);
      thread_.join();
    }
    if (fan_ >= 0) ::close(fan_);
    if (stop_ >= 0) ::close(stop_);
  }
  bool ok() const { return ok_; }

 private:
  int fan_, stop_;
  bool ok_ = false;
  std::thread thread_;
};

// A copy or move onto a share whose server makes no links (no no-replace rename, no link: the
// copy takes the target's name by a plain rename only while nothing has it). Another client saves
// that name while the copy is written (before its first read of the source, the copy's file made
// in the target's folder): the copy and the move fail, the other client's save stays under the
// name, and the copy leaves nothing behind in the folder.
TEST(FuseShare, ACopyMadeUnderTheTargetsNameNeverRemovesAnotherClientsSave) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to watch the reads of a file";
  qztest::TempDir tmp;
  SshfsShare share(tmp.Path(), "nolinks", "dir_cache=no", 0, "-P hardlink");
  MOUNT_OR_SKIP(share);
  struct Row {
    const char* operation;
    std::function<bool(const std::string& from, const std::string& to)> act;
    bool unique;  // finding the name taken, it copies to the next free name instead
  };
  const Row rows[] = {
      {"CopyFile32, not over an existing file",
       [](auto& a, auto& b) { return TqzFiles::CopyFile32(W(a), W(b), uint32_t{1}); }, false},
      {"CopyFileWithUniqueFileName", [](auto& a, auto& b) { return TqzFiles::CopyFileWithUniqueFileName(W(a), W(b)); },
       true},
      {"MoveFile32", [](auto& a, auto& b) { return TqzFiles::MoveFile32(W(a), W(b)); }, false},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.operation);
    const std::string folder = "/r" + std::to_string(++n), r = share.remote() + folder, m = share.mnt() + folder;
    ASSERT_EQ(::mkdir(r.c_str(), 0755), 0);
    const std::string source = tmp.Path() + folder + ".txt";
    WriteFile(source, "copied");
    bool saved = false;
    BeforeARead gate(
        source, [&] { return !std::filesystem::is_empty(r); },
        [&] {
          SaveAnew(r + "/t.txt", "saved by another client", 0);
          saved = true;
        });
    if (!gate.ok()) GTEST_SKIP() << "no fanotify permission events here";
    const bool done = row.act(source, m + "/t.txt");
    EXPECT_TRUE(saved) << "the copy never read its source with its file made in the target's folder";
    EXPECT_EQ(ReadFile(r + "/t.txt"), "saved by another client");
    if (row.unique) {
      EXPECT_TRUE(done);
      EXPECT_EQ(ProgramOutput({"ls", "-A", r}), "t-2.txt\nt.txt\n");
      EXPECT_EQ(ReadFile(r + "/t-2.txt"), "copied");
    } else {
      EXPECT_FALSE(done) << "reported done, though the target's name holds another file";
      EXPECT_EQ(ProgramOutput({"ls", "-A", r}), "t.txt\n") << "the failed call left its copy behind";
    }
    EXPECT_EQ(ReadFile(source), "copied");
  }
}

// A move from the local disk onto a share whose server makes no links, with the share's caches as
// sshfs keeps them by default: another client saves the target's name after the copy took it and
// before the source goes. The save stays, and the moved bytes are never gone: a move that
// reports success left them in the target's folder, one that fails kept the source. (The status
// the share reports for the name comes from its cache, and the share numbers each name on its
// own: neither proves that the name still holds the copy.)
TEST(FuseShare, AMoveOntoAShareWithoutLinksNeverLosesItsBytesToASaveOfTheTargetsName) {
  qztest::TempDir tmp;
  SshfsShare share(tmp.Path(), "cached", "", 0, "-P hardlink");
  MOUNT_OR_SKIP(share);
  struct Row {
    const char* operation;
    std::function<bool(const std::string& from, const std::string& to)> move;
  };
  const Row rows[] = {
      {"MoveFile32", [](auto& a, auto& b) { return TqzFiles::MoveFile32(W(a), W(b)); }},
      {"MoveAndGetFileWithUniqueFileName",
       [](auto& a, auto& b) { return !TqzFiles::MoveAndGetFileWithUniqueFileName(W(a), W(b)).empty(); }},
      {"ForceMoveFile32", [](auto& a, auto& b) { return TqzFiles::ForceMoveFile32(W(a), W(b)); }},
  };
  StepHook hook;
  auto& at = StepHook::at;
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.operation);
    const std::string folder = "/m" + std::to_string(++n), r = share.remote() + folder, m = share.mnt() + folder;
    ASSERT_EQ(::mkdir(r.c_str(), 0755), 0);
    const std::string source = tmp.Path() + folder + ".txt";
    WriteFile(source, "the moved bytes");
    bool reached = false;
    at = [&](const char* step, const std::string& name) {
      if (reached || std::string(step) != "remove" || name != folder.substr(1) + ".txt") return;
      reached = true;
      SaveAnew(r + "/t.txt", "saved by another client", 0);
    };
    const bool moved = row.move(source, m + "/t.txt");
    at = nullptr;
    EXPECT_TRUE(reached);
    EXPECT_EQ(ReadFile(r + "/t.txt"), "saved by another client");
    const std::string kept =
        ProgramOutput({"sh", "-c", "grep -lr 'the moved bytes' \"$0\" \"$1\" 2>/dev/null || true", r, source});
    EXPECT_NE(kept, "") << (moved ? "reported moved" : "reported failed") << ", and the moved bytes are nowhere; the share's folder holds "
                        << ProgramOutput({"ls", "-A", r});
    if (!moved) {
      EXPECT_EQ(ReadFile(source), "the moved bytes");
    }
  }
}

// The same move onto a share without links mounted with the kernel's page cache kept across opens
// ("kernel_cache", or "auto_cache", which keeps it while the size and time the share reports stay
// the same): another client saves a file of the same size and times under the target's name.
// - While the copy is written, before it takes the name: the copy finds the name taken, the move
//   fails, and the save, the source and nothing else are left.
// - After the copy took the name by its rename, before the source goes: the moved bytes were under
//   the target's name, whole, when the save replaced them, as a save right after the move would.
//   Nothing the share reports tells that save from the copy (its cache gives the copy's pages and
//   status): the save stays, and nothing is left under a temporary or private name.
TEST(FuseShare, AMoveOntoACachedShareWithoutLinksNeverLosesItsBytesToASaveOfTheSameSize) {
  qztest::TempDir tmp;
  StepHook hook;
  auto& at = StepHook::at;
  int n = 0;
  for (const char* options : {"kernel_cache", "auto_cache"}) {
    SCOPED_TRACE(options);
    const std::string folder = "c" + std::to_string(++n);
    SshfsShare share(tmp.Path(), folder, options, 0, "-P hardlink");
    MOUNT_OR_SKIP(share);
    for (const std::string moment : {"name", "remove"}) {
      SCOPED_TRACE("the save at the step " + moment);
      const std::string source = tmp.Path() + "/" + folder + "-" + moment + ".txt";
      const std::string r = share.remote() + "/" + moment, target = share.mnt() + "/" + moment + "/t.txt";
      ASSERT_EQ(::mkdir(r.c_str(), 0755), 0);
      WriteFile(source, "the moved bytes");
      struct stat moved {};
      ASSERT_EQ(::stat(source.c_str(), &moved), 0);
      bool reached = false;
      at = [&](const char* step, const std::string&) {
        if (reached || step != moment) return;
        reached = true;
        WriteFile(r + "/t.txt.new", "saved by others");
        const timespec times[2] = {moved.st_atim, moved.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, (r + "/t.txt.new").c_str(), times, 0), 0);
        ASSERT_EQ(::rename((r + "/t.txt.new").c_str(), (r + "/t.txt").c_str()), 0);
      };
      const bool done = TqzFiles::MoveFile32(W(source), W(target));
      at = nullptr;
      EXPECT_TRUE(reached);
      EXPECT_EQ(ReadFile(r + "/t.txt"), "saved by others");
      EXPECT_EQ(ProgramOutput({"ls", "-A", r}), "t.txt\n") << "the move left a file under another name";
      if (moment == "name") {
        EXPECT_FALSE(done) << "reported moved, though the target's name held another file";
        EXPECT_EQ(ReadFile(source), "the moved bytes") << "the moved bytes are nowhere";
      } else if (!done) {
        EXPECT_EQ(ReadFile(source), "the moved bytes") << "reported failed, and the source is gone";
      }
    }
  }
}

// A copy or move onto a share whose server makes no links, of a file another program appends to
// while it is copied (a log): a call that fails leaves nothing in the target's folder, so that a
// move tried again leaves no copy behind each time (the source, changed, stays where it was).
TEST(FuseShare, ACopyOrMoveOntoAShareWithoutLinksThatFailsLeavesNothingAtTheTarget) {
  qztest::TempDir tmp;
  ::chmod(tmp.Path().c_str(), 0755);
  SshfsShare share(tmp.Path(), "grow", "", 0, "-P hardlink");
  MOUNT_OR_SKIP(share);
  struct Row {
    const char* operation;
    std::function<bool(const std::string& from, const std::string& to)> act;
  };
  const Row rows[] = {
      {"CopyFile32", [](auto& a, auto& b) { return TqzFiles::CopyFile32(W(a), W(b), uint32_t{1}); }},
      {"MoveFile32", [](auto& a, auto& b) { return TqzFiles::MoveFile32(W(a), W(b)); }},
      {"MoveAndGetFileWithUniqueFileName",
       [](auto& a, auto& b) { return !TqzFiles::MoveAndGetFileWithUniqueFileName(W(a), W(b)).empty(); }},
      {"MoveAndGetFileWithUniqueFileName tried again",
       [](auto& a, auto& b) { return !TqzFiles::MoveAndGetFileWithUniqueFileName(W(a), W(b)).empty(); }},
  };
  StepHook hook;
  auto& at = StepHook::at;
  const std::string source = tmp.Path() + "/app.log";
  WriteFile(source, "line 1\n");
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.operation);
    const std::string folder = "/g" + std::to_string(n < 3 ? ++n : n), r = share.remote() + folder;
    ::mkdir(r.c_str(), 0755);
    const std::string before = ProgramOutput({"ls", "-A", r});
    // Another line lands in the source once the copy is written, before it takes its name.
    std::string last;
    at = [&](const char* step, const std::string&) {
      if (std::string(step) != "name") return;
      ASSERT_EQ(RunProcess({"sh", "-c", "echo more >> \"$0\"", source}).ExitCode, 0);
      last = ReadFile(source);
    };
    const bool done = row.act(source, share.mnt() + folder + "/app.log");
    at = nullptr;
    if (!done) {
      EXPECT_EQ(ProgramOutput({"ls", "-A", r}), before) << "the failed call left a copy at the target";
    } else if (std::string(row.operation).rfind("Move", 0) == 0) {
      // A move that succeeds took every line: none is lost with the source.
      EXPECT_NE(ProgramOutput({"sh", "-c", "for f in \"$0\"/*; do [ \"$(cat \"$f\")\" = \"$1\" ] && echo \"$f\"; done; true", r,
                               last.substr(0, last.size() - 1)}),
                "")
          << "a move lost the lines written during it";
    }
  }
}

// An age delete on a share (sshfs with its caches as it keeps them by default, the server with and
// without links) of an old file that another client writes anew in place, with as many bytes as
// before, between the listing and its removal: the file, new now, stays. (The share reports the
// status it cached at the listing until it looks again, while the file taken away is looked at
// anew: a time newer after the take-away is the new write, not the rename.)
TEST(FuseShare, AnAgeDeleteKeepsAFileWrittenAnewInPlaceAfterTheListing) {
  qztest::TempDir tmp;
  ::chmod(tmp.Path().c_str(), 0755);
  StepHook hook;
  auto& at = StepHook::at;
  int n = 0;
  for (const char* serverArgs : {"", "-P hardlink"}) {
    SCOPED_TRACE(*serverArgs ? "a server without links" : "a server with links");
    SshfsShare share(tmp.Path(), "age" + std::to_string(++n), "", 0, serverArgs);
    MOUNT_OR_SKIP(share);
    const std::string r = share.remote();
    for (const char* name : {"a.log", "b.log"}) {
      WriteFile(r + "/" + name, "old");
      const struct timespec old[2] = {{::time(nullptr) - 7200, 0}, {::time(nullptr) - 7200, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, (r + "/" + name).c_str(), old, 0), 0);
    }
    bool reached = false;
    at = [&](const char* step, const std::string& name) {
      if (reached || std::string(step) != "remove" || name != "b.log") return;
      reached = true;
      WriteFile(r + "/b.log", "new");  // opened, emptied and written: the same file, its time now
    };
    const int deleted = TqzFiles::DeleteFile32(W(share.mnt() + "/*.log"), 60, false, false);
    at = nullptr;
    EXPECT_TRUE(reached);
    EXPECT_EQ(deleted, 1);
    EXPECT_EQ(ReadFile(r + "/b.log"), "new") << "the file written anew was deleted; the share holds "
                                             << ProgramOutput({"ls", "-A", r});
    EXPECT_FALSE(Exists(r + "/a.log")) << "the old file a.log was kept";
  }
}

// Run by the test above in a process of its own, under strace: deletes the files of
// QZ_DELETE_FOLDER; nothing without it.
TEST(FuseShare, DeleteOnReadOnlyShareChild) {
  const char* folder = std::getenv("QZ_DELETE_FOLDER");
  if (folder == nullptr) GTEST_SKIP() << "run by AFailedMoveAcrossFileSystemsLeavesNothingAtTheTarget";
  EXPECT_EQ(TqzFiles::DeleteFile32(W(std::string(folder) + "d*"), 0, false, false), 0);
}

// Wiping and deleting on the share report what they did.
TEST(FuseShare, WipeAndDeleteReportSuccess) {
  qztest::TempDir tmp;
  SshfsShare share(tmp.Path(), "share", "");
  MOUNT_OR_SKIP(share);
  WriteFile(share.remote() + "/w.txt", std::string(10000, 'w'));
  EXPECT_TRUE(TqzFiles::WipeFile(W(share.mnt() + "/w.txt"), 2, 2));
  EXPECT_FALSE(Exists(share.remote() + "/w.txt"));
}

// A FAT image mounted through fusefat: its listing gives no inode numbers at all (every entry the
// same), so the files opened never match them. Tree copies and mirrors from it copy every file all
// the same. (Onto it every copy fails, as `cp -a` and `rsync -a` do: it cannot take a mode.)
TEST(FuseFat, TreeCopiesAndMirrorsCopyEveryFile) {
  qztest::TempDir tmp;
  const std::string image = tmp.Path() + "/fat.img", mnt = tmp.Path() + "/fat";
  ::mkdir(mnt.c_str(), 0755);
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse on this machine";
  if (RunProcess({"mkfs.fat", "-C", image, "8192"}).ExitCode != 0)
    GTEST_SKIP() << "mkfs.fat cannot make an image (install dosfstools through scripts/install-deps)";
  const qztest::ProcessResult mounted = RunProcess({"fusefat", "-o", "rw+", image, mnt});
  if (mounted.ExitCode != 0) GTEST_SKIP() << "fusefat cannot mount here: " << mounted.Err;
  struct Unmount {
    std::string mnt;
    ~Unmount() { RunProcess({"fusermount3", "-u", "-z", mnt}); }
  } unmount{mnt};
  MakeTree(mnt + "/src", 6, 1);
  EXPECT_EQ(TqzFiles::CopyFile32(W(mnt + "/src/*.*"), W(tmp.Path() + "/copy/"), true), 12);
  EXPECT_EQ(Listing(tmp.Path() + "/copy"), Listing(mnt + "/src"));
  for (int pass = 0; pass < 2; ++pass) {
    EXPECT_EQ(TqzFiles::SyncCopyFile32(W(mnt + "/src/*"), W(tmp.Path() + "/mirror/"), true, false, true, nullptr),
              pass == 0 ? 12 : 0);
    EXPECT_EQ(Listing(tmp.Path() + "/mirror"), Listing(mnt + "/src"));
  }
}

// On a FAT image mounted through fusefat (no no-replace rename, no links, and a rename gives the
// file the current time) an age delete takes each file it listed away from its name to look at
// it: every file it does not delete is back under its own name afterwards (a file written anew
// after the listing), and none stays under a private name, where nobody finds it.
TEST(FuseFat, AnAgeDeleteLeavesEveryFileItKeepsUnderItsName) {
  qztest::TempDir tmp;
  const std::string image = tmp.Path() + "/fat.img", mnt = tmp.Path() + "/fat";
  ::mkdir(mnt.c_str(), 0755);
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse on this machine";
  if (RunProcess({"mkfs.fat", "-C", image, "8192"}).ExitCode != 0)
    GTEST_SKIP() << "mkfs.fat cannot make an image (install dosfstools through scripts/install-deps)";
  const qztest::ProcessResult mounted = RunProcess({"fusefat", "-o", "rw+", image, mnt});
  if (mounted.ExitCode != 0) GTEST_SKIP() << "fusefat cannot mount here: " << mounted.Err;
  struct Unmount {
    std::string mnt;
    ~Unmount() {
      qzfiles::BetweenCheckAndAct = nullptr;
      RunProcess({"fusermount3", "-u", "-z", mnt});
    }
  } unmount{mnt};
  ASSERT_EQ(::mkdir((mnt + "/in").c_str(), 0755), 0);
  for (const char* name : {"a.log", "b.log"}) {
    WriteFile(mnt + "/in/" + name, "old");
    const struct timespec old[2] = {{::time(nullptr) - 7200, 0}, {::time(nullptr) - 7200, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (mnt + "/in/" + name).c_str(), old, 0), 0);
  }
  // b.log is written anew between the listing and its removal.
  static std::function<void(const char*, const std::string&)> at;
  bool reached = false;
  at = [&](const char* step, const std::string& name) {
    if (reached || std::string(step) != "remove" || name != "b.log") return;
    reached = true;
    WriteFile(mnt + "/in/b.log", "written anew");
  };
  qzfiles::BetweenCheckAndAct = [](const char* step, int, const std::string& name) {
    if (at) at(step, name);
  };
  const int deleted = TqzFiles::DeleteFile32(W(mnt + "/in/*.log"), 60, false, false);
  qzfiles::BetweenCheckAndAct = nullptr;
  at = nullptr;
  EXPECT_TRUE(reached);
  EXPECT_EQ(ReadFile(mnt + "/in/b.log"), "written anew");
  // a.log, old when listed and untouched since, may be kept: the take-away gives it the current
  // time, and a file whose age cannot be confirmed stays. Either way it is gone or under its name.
  EXPECT_EQ(Exists(mnt + "/in/a.log"), deleted == 0) << "a.log neither deleted nor under its name";
  EXPECT_EQ(ProgramOutput({"sh", "-c", "ls -A \"$0\" | grep -c '^\\.~qz-' || true", mnt + "/in"}), "0\n")
      << "a file was left under a private name: " << ProgramOutput({"ls", "-A", mnt + "/in"});
}

// Runs `operation` in a child process and tells whether it came back (a child still waiting after
// a minute is ended: a wait on a FIFO has no end of its own).
bool Returns(const std::function<void()>& operation) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(60);
    operation();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Neither adding a FIFO to an archive nor the content-comparing moves of a FIFO open it (opening
// it would wait for a writer for ever).
TEST(FuseShare, AFifoIsNeverOpenedByZipOrComparingMoves) {
  qztest::TempDir tmp;
  const std::string t = tmp.Path();
  ASSERT_EQ(::mkfifo((t + "/pipe").c_str(), 0644), 0);
  EXPECT_TRUE(Returns([&] {
    if (TqzFiles::AddFileToZip(W(t + "/pipe"), W(t + "/a.zip"))) ::_exit(2);
  })) << "AddFileToZip of a FIFO waited or reported success";
  for (const TqzEXISTS_MODE mode : {IF_SAME_DO_NOTHING, IF_NOT_SAME_USE_UNIQUE_FILE_NAME}) {
    SCOPED_TRACE(mode);
    RunProcess({"rm", "-f", t + "/dest.txt", t + "/dest-2.txt"});
    WriteFile(t + "/dest.txt", "");
    EXPECT_TRUE(Returns([&] { TqzFiles::ForceMoveFile32(W(t + "/pipe"), W(t + "/dest.txt"), mode); }))
        << "ForceMoveFile32 waited on the FIFO";
    // Not the same content: the FIFO went to a free name, the destination stays.
    struct stat st {};
    EXPECT_TRUE(::lstat((t + "/dest-2.txt").c_str(), &st) == 0 && S_ISFIFO(st.st_mode));
    EXPECT_EQ(ReadFile(t + "/dest.txt"), "");
    ::rename((t + "/dest-2.txt").c_str(), (t + "/pipe").c_str());
  }
}

}  // namespace
