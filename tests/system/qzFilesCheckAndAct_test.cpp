// A decision taken on a path or a name holds only for the object looked at: the nesting of a tree
// operation's roots, the link a replacing writer follows, the file a cross-device move, an age
// delete or a wipe removes, the kind of entry a wipe opens for writing. Each case changes the name
// between the look and the act, driven by the hook the code calls right there
// (qzfiles::BetweenCheckAndAct), so no verdict depends on timing.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Exceptions.h"
#include "FileFaults.h"
#include "FileIo.h"
#include "StringList.h"
#include "TestSupport.h"
#include "Zip.h"
#include "qzFiles.h"
#include "qzFilesInternal.h"
#include "qzToolsDesktop.h"

namespace {

using qztest::Exists;
using qztest::ReadFile;
using qztest::W;
using qztest::WriteFile;

std::string Fingerprint(const std::string& folder) { return qztest::TreeFingerprint(folder); }
std::string Output(const std::vector<std::string>& argv) { return qztest::ProgramOutput(argv); }

std::function<void(const std::string& step, int folder, const std::string& name)> hook;

void CallHook(const char* step, int folder, const std::string& name) {
  if (hook) hook(step, folder, name);
}

// Installs the hook for the test and takes it away after.
class CheckAndAct : public ::testing::Test {
 protected:
  void SetUp() override { qzfiles::BetweenCheckAndAct = CallHook; }
  void TearDown() override {
    qzfiles::BetweenCheckAndAct = nullptr;
    hook = nullptr;
  }
  // At the first call of `step` for the entry `name`, runs `change` once; `reached` tells whether
  // it ran.
  void At(const std::string& step, const std::string& name, std::function<void()> change) {
    reached = false;
    hook = [this, step, name, change](const std::string& at, int, const std::string& n) {
      if (reached || at != step || n != name) return;
      reached = true;
      change();
    };
  }
  // A new version saved the usual way: written beside the name, then renamed over it.
  static void SaveAnew(const std::string& path, const std::string& content, time_t mtime = 0) {
    WriteFile(path + ".new", content);
    if (mtime != 0) {
      const timeval times[2] = {{mtime, 0}, {mtime, 0}};
      ::utimes((path + ".new").c_str(), times);
    }
    ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
  }
  static void MakeOld(const std::string& path, int minutes) {
    const time_t then = ::time(nullptr) - minutes * 60;
    const timeval times[2] = {{then, 0}, {then, 0}};
    ASSERT_EQ(::utimes(path.c_str(), times), 0);
  }
  qztest::TempDir tmp;
  std::string t = tmp.Path() + "/";
  bool reached = false;
};

// ---- Nesting decided on the folders opened -------------------------------------------------

TEST_F(CheckAndAct, ATreeIsNeverNestedThroughDotDotOrALinkSwappedOnTheTargetPath) {
  struct Operation {
    const char* name;
    std::function<int32_t(const std::string& target)> run;
    int32_t refused;
  };
  const Operation operations[] = {
      {"CopyFile32", [&](const std::string& to) { return TqzFiles::CopyFile32(W(t + "B/S/*.*"), W(to), true); }, 0},
      {"SyncCopyFile32",
       [&](const std::string& to) { return TqzFiles::SyncCopyFile32(W(t + "B/S/*.*"), W(to), true, false, false, nullptr); },
       -1},
      {"MoveFile32",
       [&](const std::string& to) { return TqzFiles::MoveFile32(W(t + "B/S/*.*"), W(to), true, false, true); }, 0},
  };
  struct Spelling {
    const char* name;
    std::string target;
    std::function<void()> arm;  // sets the hook for the case, or nothing
  };
  for (const Operation& op : operations) {
    const Spelling spellings[] = {
        // B/new does not exist: the folder found nearest to the path is B, above the source; the
        // path made leads into the source.
        {"B/new/../S/t", t + "B/new/../S/t/", [] {}},
        {"B/new/../S (the source itself, made on the way)", t + "B/new/../S/x/../t/", [] {}},
        // B/out is a folder beside the source until the walk reaches it: then a link into the
        // source takes its name.
        {"a link swapped in on the target path", t + "B/out/t/",
         [&] {
           At("target", "out", [&] {
             ASSERT_EQ(::rename((t + "B/out").c_str(), (t + "B/out.held").c_str()), 0);
             ASSERT_EQ(::symlink("S", (t + "B/out").c_str()), 0);
           });
         }},
    };
    for (const Spelling& spelling : spellings) {
      SCOPED_TRACE(std::string(op.name) + " to " + spelling.name);
      Output({"rm", "-rf", t + "B"});
      for (const char* d : {"B", "B/S", "B/S/sub", "B/out"}) ::mkdir((t + d).c_str(), 0755);
      WriteFile(t + "B/S/a.txt", "a");
      WriteFile(t + "B/S/sub/b.txt", "b");
      const std::string source = Fingerprint(t + "B/S");
      hook = nullptr;
      reached = true;
      spelling.arm();
      EXPECT_EQ(op.run(spelling.target), op.refused);
      EXPECT_TRUE(reached) << "the target path was never walked";
      EXPECT_EQ(Fingerprint(t + "B/S"), source);  // nothing made, moved or lost in the source
      EXPECT_FALSE(Exists(t + "B/new"));         // what was made for the target went again
      hook = nullptr;
    }
  }
  // Spelt with "..", a target beside the source is no nesting and is walked as usual.
  hook = nullptr;
  EXPECT_EQ(TqzFiles::CopyFile32(W(t + "B/S/*.*"), W(t + "B/new/../copy/"), true), 2);
  EXPECT_EQ(Output({"diff", "-r", t + "B/S", t + "B/copy"}), "");
}

// ---- Cross-device moves ------------------------------------------------------------------------

// A folder on another file system than the test's folder (/dev/shm), removed with the test.
class CrossDevice : public CheckAndAct {
 protected:
  void SetUp() override {
    CheckAndAct::SetUp();
    char path[] = "/dev/shm/qztest-move-XXXXXX";
    if (::mkdtemp(path) == nullptr) return;
    struct stat a {}, b {};
    if (::stat(path, &a) == 0 && ::stat(tmp.Path().c_str(), &b) == 0 && a.st_dev != b.st_dev) other = path;
    else ::rmdir(path);
  }
  void TearDown() override {
    if (!other.empty()) Output({"rm", "-rf", other});
    CheckAndAct::TearDown();
  }
  std::string other;
};

TEST_F(CrossDevice, AVersionSavedDuringTheCopyIsKeptAndTheMoveFails) {
  if (other.empty()) GTEST_SKIP() << "no second file system at /dev/shm";
  const std::string source = t + "src/report.txt", target = other + "/report.txt";
  struct Row {
    const char* operation;
    std::function<bool()> move;  // true when it reported success
  };
  const Row rows[] = {
      {"MoveFile32", [&] { return TqzFiles::MoveFile32(W(source), W(target)); }},
      {"MoveFile32 by mask", [&] { return TqzFiles::MoveFile32(W(t + "src/*.txt"), W(other + "/"), false, false, false) == 1; }},
      {"ForceMoveFile32", [&] { return TqzFiles::ForceMoveFile32(W(source), W(target)); }},
      {"ForceMoveFile32 with OVERWRITE", [&] { return !TqzFiles::ForceMoveFile32(W(source), W(target), OVERWRITE).empty(); }},
      {"MoveFileToRecycleBin", [&] { return TqzFiles::MoveFileToRecycleBin(W(source)); }},
  };
  qztest::ScopedEnv trash("XDG_DATA_HOME", other + "/data");
  const std::string old(100000, 'o');
  for (const Row& row : rows) {
    SCOPED_TRACE(row.operation);
    for (const bool saveMeanwhile : {false, true}) {
      SCOPED_TRACE(saveMeanwhile ? "a new version saved after the copy" : "nothing changes meanwhile");
      Output({"rm", "-rf", t + "src", other + "/report.txt", other + "/data"});
      ::mkdir((t + "src").c_str(), 0755);
      WriteFile(source, old);
      hook = nullptr;
      if (saveMeanwhile) At("remove", "report.txt", [&] { SaveAnew(source, "the new version"); });
      const bool moved = row.move();
      if (!saveMeanwhile) {
        EXPECT_TRUE(moved);
        EXPECT_FALSE(Exists(source));
        continue;
      }
      EXPECT_TRUE(reached) << "the source was never removed";
      EXPECT_FALSE(moved) << "a move that left the source behind reported success";
      EXPECT_EQ(ReadFile(source), "the new version");
      EXPECT_EQ(Output({"ls", "-A", t + "src"}), "report.txt\n");  // nothing left under another name
    }
  }
  // The same for a file changed in place during the copy: its last write differs from the copy's.
  Output({"rm", "-rf", t + "src", other + "/report.txt"});
  ::mkdir((t + "src").c_str(), 0755);
  WriteFile(source, old);
  MakeOld(source, 5);
  At("remove", "report.txt", [&] {
    const int fd = ::open(source.c_str(), O_WRONLY);
    ASSERT_EQ(::pwrite(fd, "CHANGED", 7, 0), 7);
    ::close(fd);
  });
  EXPECT_FALSE(TqzFiles::MoveFile32(W(source), W(target)));
  EXPECT_EQ(ReadFile(source).substr(0, 7), "CHANGED");
}

// Another program saves the target's name while a move across file systems runs (a new file
// renamed over the name, as editors save): once the copy is complete but before it takes the name,
// and once it holds the name but before the source goes. The save stays under the target's name,
// and the moved bytes are never gone: a move that reports success left them in the target's
// folder (another free name for the moves that take one), one that fails kept the source. The
// moves run in a child that works from "/" or from a folder on another file system than the
// target, as root and as user nobody, as services do.
TEST_F(CrossDevice, ASaveOfTheTargetsNameDuringTheMoveNeverLosesTheMovedBytes) {
  if (other.empty()) GTEST_SKIP() << "no second file system at /dev/shm";
  constexpr uid_t kNobody = 65534;
  ::chmod(tmp.Path().c_str(), 0777);
  ::chmod(other.c_str(), 0777);
  ::mkdir((t + "cwd").c_str(), 0777);
  ::chmod((t + "cwd").c_str(), 0777);
  const std::string source = t + "src/report.txt", trash = other + "/data/Trash/files";
  struct Row {
    const char* operation;
    std::string targetFolder;
    std::function<bool()> move;
  };
  const Row rows[] = {
      {"MoveFile32", other, [&] { return TqzFiles::MoveFile32(W(source), W(other + "/report.txt")); }},
      {"MoveFile32 by mask", other,
       [&] { return TqzFiles::MoveFile32(W(t + "src/*.txt"), W(other + "/"), false, false, false) == 1; }},
      {"ForceMoveFile32", other, [&] { return TqzFiles::ForceMoveFile32(W(source), W(other + "/report.txt")); }},
      {"MoveAndGetFileWithUniqueFileName", other,
       [&] { return !TqzFiles::MoveAndGetFileWithUniqueFileName(W(source), W(other + "/report.txt")).empty(); }},
      {"MoveFileToRecycleBin", trash, [&] { return TqzFiles::MoveFileToRecycleBin(W(source)); }},
  };
  const std::string moved(300000, 'm');
  WriteFile(t + "moved", moved);
  ::chmod((t + "moved").c_str(), 0644);
  struct Place {
    const char* what;
    std::string cwd;
    uid_t uid;
  };
  const Place places[] = {
      {"working directory \"/\", root", "/", 0},
      {"working directory \"/\", user nobody", "/", kNobody},
      {"working directory on another file system, user nobody", t + "cwd", kNobody},
  };
  const std::string report = t + "report";
  for (const Place& place : places) {
    SCOPED_TRACE(place.what);
    // What the last place's user left, which the next one may not remove.
    Output({"rm", "-rf", t + "src", other + "/report.txt", other + "/report-2.txt", other + "/data"});
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      std::string problems;
      if (::chdir(place.cwd.c_str()) != 0 || (place.uid != 0 && !qztest::DropToUser(place.uid))) problems = "cannot set up\n";
      ::setenv("XDG_DATA_HOME", (other + "/data").c_str(), 1);
      for (const Row& row : rows) {
        for (const char* step : {"name", "remove"}) {
          const std::string where = std::string(row.operation) + ", saved at \"" + step + "\": ";
          const auto problem = [&](const std::string& text) { problems += where + text + "\n"; };
          qztest::RunProcess({"rm", "-rf", t + "src", other + "/report.txt", other + "/report-2.txt", other + "/data"});
          ::mkdir((t + "src").c_str(), 0755);
          WriteFile(source, moved);
          if (row.targetFolder == trash) qztest::RunProcess({"mkdir", "-p", trash});
          const std::string target = row.targetFolder + "/report.txt";
          bool saved = false;
          hook = [&](const std::string& at, int, const std::string& n) {
            if (saved || at != step || n != "report.txt") return;
            saved = true;
            WriteFile(target + ".new", "saved by another program");
            if (::rename((target + ".new").c_str(), target.c_str()) != 0) problem("the save failed");
          };
          const bool reported = row.move();
          hook = nullptr;
          if (!saved) problem("the step was never reached");
          if (ReadFile(target) != "saved by another program") problem("the save was replaced");
          const std::string atTarget =
              qztest::RunProcess({"sh", "-c", "for f in \"$0\"/*; do cmp -s \"$f\" \"$1\" && echo \"${f##*/}\"; done; true",
                                  row.targetFolder, t + "moved"})
                  .Out;
          if (reported && (Exists(source) || atTarget.empty())) problem("reported moved, but the moved bytes are not at the target");
          if (!reported && ReadFile(source) != moved) problem("the move failed and the source is not as it was");
          // Nothing left under another name beside the source.
          if (qztest::RunProcess({"ls", "-A", t + "src"}).Out != (reported ? "" : "report.txt\n"))
            problem("the source's folder holds " + qztest::RunProcess({"ls", "-A", t + "src"}).Out);
        }
      }
      WriteFile(report, problems);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(ReadFile(report), "");
    ::unlink(report.c_str());
  }
}

// ---- Deletes by age ----------------------------------------------------------------------------

TEST_F(CheckAndAct, AnAgeDeleteKeepsAFileSavedAnewAfterTheListing) {
  ::mkdir((t + "in").c_str(), 0755);
  for (const char* name : {"a.log", "b.log", "c.log"}) {
    WriteFile(t + "in/" + name, std::string("old ") + name);
    MakeOld(t + "in/" + name, 120);
  }
  // b.log is saved anew between the listing and its removal: two hours old when listed, new now.
  At("remove", "b.log", [&] { SaveAnew(t + "in/b.log", "saved anew"); });
  EXPECT_EQ(TqzFiles::DeleteFile32(W(t + "in/*.log"), 60, false, false), 2);
  EXPECT_TRUE(reached);
  EXPECT_EQ(Output({"ls", "-A", t + "in"}), "b.log\n");
  EXPECT_EQ(ReadFile(t + "in/b.log"), "saved anew");
  // A version saved anew that is old enough itself (its date kept from elsewhere) still goes.
  MakeOld(t + "in/b.log", 120);
  At("remove", "b.log", [&] { SaveAnew(t + "in/b.log", "old too", ::time(nullptr) - 90 * 60); });
  EXPECT_EQ(TqzFiles::DeleteFile32(W(t + "in/*.log"), 60, false, false), 1);
  EXPECT_FALSE(Exists(t + "in/b.log"));
  // A folder put in a listed file's place is never touched.
  WriteFile(t + "in/d.log", "old");
  MakeOld(t + "in/d.log", 120);
  At("remove", "d.log", [&] {
    ASSERT_EQ(::unlink((t + "in/d.log").c_str()), 0);
    ASSERT_EQ(::mkdir((t + "in/d.log").c_str(), 0755), 0);
  });
  EXPECT_EQ(TqzFiles::DeleteFile32(W(t + "in/*.log"), 60, false, false), 0);
  struct stat st {};
  EXPECT_TRUE(::lstat((t + "in/d.log").c_str(), &st) == 0 && S_ISDIR(st.st_mode));
  EXPECT_EQ(Output({"ls", "-A", t + "in"}), "d.log\n");
}

// ---- The wipe ------------------------------------------------------------------------------------

TEST_F(CheckAndAct, AWipeNeverOpensAFifoOrDeviceSwappedInAndRemovesOnlyWhatItWiped) {
  ::mkdir((t + "w").c_str(), 0755);
  struct Node {
    const char* kind;
    std::function<int(const std::string&)> make;
  };
  const Node nodes[] = {
      {"FIFO", [](const std::string& p) { return ::mkfifo(p.c_str(), 0666); }},
      {"device", [](const std::string& p) { return ::mknod(p.c_str(), S_IFCHR | 0666, ::makedev(1, 3)); }},  // as /dev/null
  };
  struct Wipe {
    const char* operation;
    std::function<bool()> run;
  };
  const Wipe wipes[] = {
      {"WipeFile", [&] { return TqzFiles::WipeFile(W(t + "w/secret.bin"), 1, 0); }},
      {"WipeFile with new names", [&] { return TqzFiles::WipeFile(W(t + "w/secret.bin"), 1, 2); }},
      {"SecureDeleteFiles",
       [&] {
         TqzFiles::SecureDeleteFiles(W(t + "w"), u"*.bin", false, 1, 0);
         return !Exists(t + "w/secret.bin");
       }},
  };
  for (const Node& node : nodes) {
    for (const Wipe& wipe : wipes) {
      SCOPED_TRACE(std::string(wipe.operation) + " with a " + node.kind + " swapped in");
      Output({"rm", "-rf", t + "w"});
      ::mkdir((t + "w").c_str(), 0755);
      WriteFile(t + "w/secret.bin", "secret");
      int watch = -1;
      bool made = false;
      At("wipe", "secret.bin", [&] {
        ASSERT_EQ(::rename((t + "w/secret.bin").c_str(), (t + "w/held.bin").c_str()), 0);
        made = node.make(t + "w/secret.bin") == 0;
        if (!made) return;
        // Any open of the node shows here; a look at it does not.
        watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(::inotify_add_watch(watch, (t + "w/secret.bin").c_str(), IN_OPEN), 0);
      });
      wipe.run();
      ASSERT_TRUE(reached);
      if (!made) {
        std::printf("[  SKIPPED ] a %s cannot be made here: %s\n", node.kind, std::strerror(errno));
        continue;
      }
      char events[4096];
      EXPECT_EQ(::read(watch, events, sizeof events), -1) << "the " << node.kind << " was opened";
      ::close(watch);
      struct stat st {};
      EXPECT_EQ(::lstat((t + "w/secret.bin").c_str(), &st), 0) << "the " << node.kind << " was removed";
      EXPECT_EQ(ReadFile(t + "w/held.bin"), "secret");
    }
  }
  // A file saved anew under the name once the wipe is done with it stays, and the wipe fails.
  for (const Wipe& wipe : wipes) {
    if (std::string(wipe.operation) == "WipeFile with new names") continue;  // its last name is its own
    SCOPED_TRACE(std::string(wipe.operation) + " with a file saved anew before the removal");
    Output({"rm", "-rf", t + "w"});
    ::mkdir((t + "w").c_str(), 0755);
    WriteFile(t + "w/secret.bin", "secret");
    At("remove", "secret.bin", [&] { SaveAnew(t + "w/secret.bin", "saved anew"); });
    EXPECT_FALSE(wipe.run());
    EXPECT_TRUE(reached);
    EXPECT_EQ(ReadFile(t + "w/secret.bin"), "saved anew");
    EXPECT_EQ(Output({"ls", "-A", t + "w"}), "secret.bin\n");
  }
}

TEST_F(CheckAndAct, WritersThatOpenANameOpenOnlyARegularFile) {
  WriteFile(t + "first.txt", "first");
  ASSERT_EQ(::mkfifo((t + "pipe").c_str(), 0666), 0);
  struct Row {
    const char* operation;
    std::function<void()> run;
  };
  const Row rows[] = {
      {"SaveStringToFile with Append", [&] { EXPECT_FALSE(TqzFiles::SaveStringToFile(W(t + "pipe"), "x", true)); }},
      {"MergeFiles into it", [&] { EXPECT_NE(qztest::ExceptionText([&] { TqzFiles::MergeFiles(W(t + "first.txt"), W(t + "pipe")); }), ""); }},
      {"CreateFileLock", [&] { EXPECT_EQ(TqzFiles::CreateFileLock(W(t + "pipe")), TqzFiles::InvalidLock); }},
      {"FileIsInUse", [&] { TqzFiles::FileIsInUse(W(t + "pipe")); }},
      {"TStringList::SaveToFile over it",
       [&] {
         TStringList lines;
         lines.Add(u"line");
         EXPECT_NE(qztest::ExceptionText([&] { lines.SaveToFile(W(t + "pipe")); }), "");
       }},
      {"the qdl log appended to", [&] { EXPECT_FALSE(TqzToolsDesktop::qdl(Variant(u"line"), W(t + "pipe"))); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.operation);
    // A reader waits on the FIFO, so that an open for writing would succeed and be seen.
    const int reader = ::open((t + "pipe").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(::inotify_add_watch(watch, (t + "pipe").c_str(), IN_OPEN), 0);
    row.run();
    char events[4096];
    EXPECT_EQ(::read(watch, events, sizeof events), -1) << "the FIFO was opened";
    ::close(watch);
    ::close(reader);
  }
  // A regular file is appended to as before, a missing one made, through a link to nothing too.
  ASSERT_EQ(::symlink((t + "made.txt").c_str(), (t + "link.txt").c_str()), 0);
  EXPECT_TRUE(TqzFiles::SaveStringToFile(W(t + "first.txt"), " more", true));
  EXPECT_TRUE(TqzFiles::SaveStringToFile(W(t + "new.txt"), "new", true));
  EXPECT_TRUE(TqzFiles::SaveStringToFile(W(t + "link.txt"), "through", true));
  EXPECT_EQ(ReadFile(t + "first.txt"), "first more");
  EXPECT_EQ(ReadFile(t + "new.txt"), "new");
  EXPECT_EQ(ReadFile(t + "made.txt"), "through");
  // A string list replaces a regular file's content in place, and the log is appended to.
  TStringList lines;
  lines.Add(u"saved");
  lines.SaveToFile(W(t + "first.txt"));
  EXPECT_EQ(ReadFile(t + "first.txt"), "saved\r\n");
  EXPECT_TRUE(TqzToolsDesktop::qdl(Variant(u"logged"), W(t + "first.txt")));
  EXPECT_NE(ReadFile(t + "first.txt").find("] logged\r\n"), std::string::npos);
}

// libzip removes an archive that is left without items when it is saved. What it decided on is
// the archive it read when it was opened: only that one goes, and only while its name still holds
// it unchanged. The name changes between the open and the save, where a program saving its own
// file could change it.
TEST_F(CheckAndAct, AnArchiveLeftWithoutItemsIsRemovedOnlyWhileItIsTheOneRead) {
  // An archive without items: only its end record, 22 bytes.
  const std::string empty("PK\x05\x06" + std::string(18, '\0'));
  struct Row {
    const char* change;
    bool archiveBefore;
    std::function<void(const std::string& path)> between;  // null: nothing changes
    bool removed;
  };
  const Row rows[] = {
      {"nothing changes", true, nullptr, true},
      {"a new version saved under the name", true, [](const std::string& path) { SaveAnew(path, "new version"); }, false},
      {"the archive written anew in place", true, [](const std::string& path) { WriteFile(path, "rewritten"); }, false},
      {"a file made where there was no archive", false, [](const std::string& path) { WriteFile(path, "someone's"); },
       false},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.change);
    const std::string path = t + "archive" + std::to_string(n++) + ".zip";
    if (row.archiveBefore) WriteFile(path, empty);
    platform::ZipArchive zip(path, platform::ZipArchive::Mode::Write);
    zip.SetComment("no items");
    std::string kept;
    if (row.between) {
      row.between(path);
      kept = ReadFile(path);
    }
    const std::string error = qztest::ExceptionText([&] { zip.Save(); });
    if (row.removed) {
      EXPECT_EQ(error, "no exception");
      EXPECT_FALSE(Exists(path));
    } else {
      EXPECT_EQ(ReadFile(path), kept) << "the file under the name was removed";
      // The archive read could not be removed: the save says so. Where there was none, there was
      // nothing to remove.
      if (row.archiveBefore) EXPECT_NE(error.find("cannot be written"), std::string::npos) << error;
      else EXPECT_EQ(error, "no exception");
    }
    // Nothing is left beside it under a private name.
    EXPECT_EQ(Output({"find", t, "-name", ".~*"}), "");
  }
}

// ---- Replacing writers and other users' links ------------------------------------------------

// Sets a sysctl for the test and puts back what it was.
class Sysctl {
 public:
  Sysctl(std::string path, const std::string& value) : path_(std::move(path)) {
    old_ = ReadFile(path_);
    FILE* f = std::fopen(path_.c_str(), "w");
    set_ = f != nullptr && std::fputs(value.c_str(), f) >= 0;
    if (f != nullptr && std::fclose(f) != 0) set_ = false;
    set_ = set_ && ReadFile(path_) == value + "\n";
  }
  ~Sysctl() {
    if (old_.empty()) return;
    if (FILE* f = std::fopen(path_.c_str(), "w")) {
      std::fputs(old_.c_str(), f);
      std::fclose(f);
    }
  }
  bool set() const { return set_; }

 private:
  std::string path_, old_;
  bool set_ = false;
};

TEST(ReplacingWriters, NeverFollowAnotherUsersLinkInASharedStickyFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the writer must be a user the link's owner is not";
  qztest::TempDir tmp;
  const std::string t = tmp.Path() + "/";
  ASSERT_EQ(::chmod(tmp.Path().c_str(), 0755), 0);
  // A drop folder every user may write to (sticky, as /tmp), the victim a file of root's only.
  ::mkdir((t + "drop").c_str(), 0777);
  ASSERT_EQ(::chmod((t + "drop").c_str(), 01777), 0);
  WriteFile(t + "victim", "root's own\n");
  ASSERT_EQ(::chmod((t + "victim").c_str(), 0600), 0);
  WriteFile(t + "settings", "old settings\n");
  ASSERT_EQ(::symlink((t + "victim").c_str(), (t + "drop/planted").c_str()), 0);
  ASSERT_EQ(::lchown((t + "drop/planted").c_str(), 65534, 65534), 0);  // nobody's link
  ASSERT_EQ(::symlink((t + "settings").c_str(), (t + "drop/own").c_str()), 0);  // root's own link
  // Everything a replacement would change: the inode, owner, mode, last write and content.
  const auto identity = [&] {
    struct stat st {};
    ::lstat((t + "victim").c_str(), &st);
    return std::to_string(st.st_ino) + " " + std::to_string(st.st_uid) + " " + std::to_string(st.st_mode) + " " +
           std::to_string(st.st_mtim.tv_nsec) + " " + ReadFile(t + "victim");
  };
  const std::string victim = identity();

  const Sysctl protectedLinks("/proc/sys/fs/protected_symlinks", "1");
  if (!protectedLinks.set()) GTEST_SKIP() << "fs.protected_symlinks cannot be set here";
  struct Writer {
    const char* name;
    std::function<bool(const std::string& path, const std::string& bytes)> write;
  };
  const Writer writers[] = {
      {"ReplaceFileContent", [](const std::string& p, const std::string& b) { return platform::ReplaceFileContent(p, b, 0644) == 0; }},
      {"SaveStringToFile", [](const std::string& p, const std::string& b) { return TqzFiles::SaveStringToFile(W(p), b); }},
  };
  for (const Writer& writer : writers) {
    SCOPED_TRACE(writer.name);
    EXPECT_FALSE(writer.write(t + "drop/planted", "taken over\n"));
    EXPECT_EQ(identity(), victim);
    EXPECT_EQ(Output({"ls", "-A", t + "drop"}), "own\nplanted\n");  // no temporary left behind
    // The user's own link is still followed: its file gets the content, the link stays.
    EXPECT_TRUE(writer.write(t + "drop/own", std::string("new settings from ") + writer.name + "\n"));
    EXPECT_EQ(ReadFile(t + "settings"), std::string("new settings from ") + writer.name + "\n");
    struct stat st {};
    EXPECT_TRUE(::lstat((t + "drop/own").c_str(), &st) == 0 && S_ISLNK(st.st_mode));
  }
  EXPECT_EQ(platform::ReplaceFileContent(t + "drop/planted", "x", 0644), EACCES);  // the kernel's refusal
}

}  // namespace
