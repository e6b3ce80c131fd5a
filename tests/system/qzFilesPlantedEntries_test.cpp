// Entries that whoever may write a source or target folder puts there, and names that say more
// than their entry: a link another account planted among the files a root service moves or copies
// (its target must never be read and published), a link at the target that leads to the source
// (another entry, never "the file is there already"), a name with a trailing separator (a folder
// or nothing), and a mirror killed while it copies (no half copy under a real name).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "SshfsShare.h"
#include "TestSupport.h"
#include "qzFiles.h"

namespace {

using qztest::Exists;
using qztest::ProgramOutput;
using qztest::ReadFile;
using qztest::W;
using qztest::WriteFile;

constexpr uid_t kOther = 65534;  // the account that writes the shared folders

std::string LinkText(const std::string& path) {
  char buffer[4096];
  const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
  return n < 0 ? std::string() : std::string(buffer, static_cast<size_t>(n));
}

bool IsLink(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The regular files below `folder` (links not followed) that hold `bytes`, one path a line.
std::string FilesHolding(const std::string& folder, const std::string& bytes) {
  return ProgramOutput({"sh", "-c", "find \"$0\" -type f -exec grep -l -F -x -e \"$1\" {} +", folder, bytes});
}

// A folder on another file system than the test's folder (/dev/shm), or "" where there is none.
std::string OtherFileSystemFolder() {
  struct stat shm {}, here {};
  char path[] = "/dev/shm/qzplanted-XXXXXX";
  if (::stat("/dev/shm", &shm) != 0 || ::stat(std::filesystem::temp_directory_path().c_str(), &here) != 0 ||
      shm.st_dev == here.st_dev || ::mkdtemp(path) == nullptr)
    return "";
  ::chmod(path, 0755);
  return path;
}

// One operation of the table: from the source entry (or the source folder's mask for the tree
// forms) to the target entry (or folder). True when it reports success.
struct Operation {
  const char* name;
  bool move;  // the source goes when it succeeds
  bool tree;  // works on "folder/*" into "folder/"
  std::function<bool(const std::string& from, const std::string& to)> run;
};

bool Nothrow(const std::function<bool()>& f) {
  try {
    return f();
  } catch (...) {
    return false;
  }
}

const std::vector<Operation>& Operations() {
  static const std::vector<Operation> operations = {
      {"MoveFile32", true, false, [](auto& a, auto& b) { return TqzFiles::MoveFile32(W(a), W(b)); }},
      {"ForceMoveFile32", true, false, [](auto& a, auto& b) { return TqzFiles::ForceMoveFile32(W(a), W(b)); }},
      {"ForceMoveFile32 OVERWRITE", true, false,
       [](auto& a, auto& b) { return Nothrow([&] { return !TqzFiles::ForceMoveFile32(W(a), W(b), OVERWRITE).empty(); }); }},
      {"ForceMoveFile32 IF_SAME_DO_NOTHING", true, false,
       [](auto& a, auto& b) {
         return Nothrow([&] { return !TqzFiles::ForceMoveFile32(W(a), W(b), IF_SAME_DO_NOTHING).empty(); });
       }},
      {"ForceMoveFile32 UNIQE_FILENAME", true, false,
       [](auto& a, auto& b) { return Nothrow([&] { return !TqzFiles::ForceMoveFile32(W(a), W(b), UNIQE_FILENAME).empty(); }); }},
      {"ForceMoveFile32 IF_NOT_SAME_USE_UNIQUE_FILE_NAME", true, false,
       [](auto& a, auto& b) {
         return Nothrow([&] { return !TqzFiles::ForceMoveFile32(W(a), W(b), IF_NOT_SAME_USE_UNIQUE_FILE_NAME).empty(); });
       }},
      {"MoveFileWithUniqueFileName", true, false,
       [](auto& a, auto& b) { return TqzFiles::MoveFileWithUniqueFileName(W(a), W(b)); }},
      {"MoveFile32 tree", true, true,
       [](auto& a, auto& b) { return TqzFiles::MoveFile32(W(a), W(b), true, false, false) > 0; }},
      {"CopyFile32", false, false, [](auto& a, auto& b) { return TqzFiles::CopyFile32(W(a), W(b)); }},
      {"CopyFile32 flags 0", false, false, [](auto& a, auto& b) { return TqzFiles::CopyFile32(W(a), W(b), uint32_t{0}); }},
      {"CopyFile32 OVERWRITE", false, false,
       [](auto& a, auto& b) { return Nothrow([&] { return TqzFiles::CopyFile32(W(a), W(b), OVERWRITE); }); }},
      {"CopyFile32 IF_SAME_DO_NOTHING", false, false,
       [](auto& a, auto& b) { return Nothrow([&] { return TqzFiles::CopyFile32(W(a), W(b), IF_SAME_DO_NOTHING); }); }},
      {"CopyFile32 IF_NOT_SAME_USE_UNIQUE_FILE_NAME", false, false,
       [](auto& a, auto& b) {
         return Nothrow([&] { return TqzFiles::CopyFile32(W(a), W(b), IF_NOT_SAME_USE_UNIQUE_FILE_NAME); });
       }},
      {"CopyFileWithUniqueFileName", false, false,
       [](auto& a, auto& b) { return TqzFiles::CopyFileWithUniqueFileName(W(a), W(b)); }},
      {"StreamCopyFile OVERWRITE", false, false,
       [](auto& a, auto& b) { return Nothrow([&] { return TqzFiles::StreamCopyFile(W(a), W(b), OVERWRITE); }); }},
      {"StreamCopyFile IF_SAME_DO_NOTHING", false, false,
       [](auto& a, auto& b) { return Nothrow([&] { return TqzFiles::StreamCopyFile(W(a), W(b), IF_SAME_DO_NOTHING); }); }},
      {"CopyFile32 tree", false, true,
       [](auto& a, auto& b) { return TqzFiles::CopyFile32(W(a), W(b), true) > 0; }},
      {"SyncCopyFile32", false, true,
       [](auto& a, auto& b) { return TqzFiles::SyncCopyFile32(W(a), W(b), true, false, false, nullptr) > 0; }},
  };
  return operations;
}

// ---- A link another account planted in the source folder ---------------------------------------

// A root service's folder: private/key, a file only root may read (its folder is root's alone), and
// spool/, which the other account writes. PlantLink puts that account's link spool/doc -> private/key.
struct PlantedFolders {
  qztest::TempDir tmp;
  const std::string t = tmp.Path() + "/";
  const std::string secret = "only root may read this";
  const std::string spool = t + "spool";
  PlantedFolders() {
    ::chmod(tmp.Path().c_str(), 0755);
    Check(::mkdir((t + "private").c_str(), 0700) == 0, "mkdir private");
    WriteFile(t + "private/key", secret);
    ::chmod((t + "private/key").c_str(), 0644);
    Check(::mkdir(spool.c_str(), 0755) == 0, "mkdir spool");
    Check(::chown(spool.c_str(), kOther, kOther) == 0, "chown spool");
  }
  void PlantLink() const {
    ::unlink((spool + "/doc").c_str());
    Check(::symlink((t + "private/key").c_str(), (spool + "/doc").c_str()) == 0, "symlink spool/doc");
    Check(::lchown((spool + "/doc").c_str(), kOther, kOther) == 0, "lchown spool/doc");
  }
  static void Check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string(what) + " failed");
  }
};

// A root service moves and copies files out of a folder uid 65534 writes, which holds that
// account's link to a file only root may read. No operation ever reads through it: a move takes
// the link along as a link (same text) or fails, a copy refuses it; the target never holds the
// file's bytes. Within one file system, onto another (/dev/shm) and onto an sshfs share served by
// uid 65534 (where the copy would become that account's file).
TEST(PlantedLinks, NoMoveOrCopyPublishesWhatAnotherAccountsLinkLeadsTo) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant another account's link";
  const PlantedFolders planted;
  const auto& [tmp, t, secret, spool] = planted;

  struct Place {
    std::string name, folder, visible;  // where the operations write, and where the bytes land
  };
  std::vector<Place> places = {{"one file system", t + "local", t + "local"}};
  const std::string other = OtherFileSystemFolder();
  if (!other.empty()) places.push_back({"another file system", other, other});
  qztest::SshfsShare share(tmp.Path(), "share", "dir_cache=no", kOther);
  if (share.ok()) places.push_back({"sshfs served by 65534", share.mnt(), share.remote()});
  // A share whose server makes no links at all: a link cannot move there, and nothing is left.
  qztest::SshfsShare bare(tmp.Path(), "bare", "dir_cache=no", kOther, "-P hardlink,symlink");
  if (bare.ok()) places.push_back({"sshfs without links", bare.mnt(), bare.remote()});
  ::mkdir((t + "local").c_str(), 0755);

  for (const Place& place : places) {
    for (const Operation& op : Operations()) {
      SCOPED_TRACE(place.name + ": " + op.name);
      planted.PlantLink();  // the account's link, planted anew for each row
      const std::string row = std::string(op.name);
      std::string folder = place.folder + "/" + std::to_string(&op - Operations().data());
      ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
      const bool ok = op.tree ? op.run(spool + "/*", folder + "/") : op.run(spool + "/doc", folder + "/doc");
      EXPECT_EQ(FilesHolding(place.visible, secret), "") << "the file behind the link was published";
      EXPECT_EQ(ReadFile(t + "private/key"), secret);
      if (op.move && ok) {
        // Moved as the link it is.
        EXPECT_FALSE(IsLink(spool + "/doc") || Exists(spool + "/doc"));
        // Looked at where the bytes land (the share's server side for sshfs).
        const std::string landed = place.visible + folder.substr(place.folder.size());
        const std::string listed = ProgramOutput({"ls", "-A", landed});
        ASSERT_FALSE(listed.empty());
        const std::string moved = landed + "/" + listed.substr(0, listed.find('\n'));
        EXPECT_TRUE(IsLink(moved)) << moved;
        EXPECT_EQ(LinkText(moved), t + "private/key");
      } else if (op.move) {
        EXPECT_TRUE(IsLink(spool + "/doc")) << "a move that failed lost its source";
        EXPECT_EQ(ProgramOutput({"ls", "-A", place.visible + folder.substr(place.folder.size())}), "")
            << "a move that failed left something at the target";
      }
    }
    if (place.name == "another file system") ProgramOutput({"rm", "-rf", place.folder});
  }

  // The caller's own link is the caller's choice: a copy still copies the file it leads to.
  ASSERT_EQ(::symlink((t + "private/key").c_str(), (t + "own").c_str()), 0);
  EXPECT_TRUE(TqzFiles::CopyFile32(W(t + "own"), W(t + "local/own-copy")));
  EXPECT_EQ(ReadFile(t + "local/own-copy"), secret);
  EXPECT_FALSE(IsLink(t + "local/own-copy"));
}

// A link moved onto another file system is made anew there, by the caller: it must still be the
// planting account's link afterwards, else the next copy of the archive by the same service takes
// it for its own and publishes what it leads to. After the move, every copy form reads nothing
// through it.
TEST(PlantedLinks, ALinkMovedAcrossFileSystemsStaysItsOwnersLink) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant another account's link";
  const std::string other = OtherFileSystemFolder();
  if (other.empty()) GTEST_SKIP() << "no second file system";
  const PlantedFolders planted;
  const auto& [tmp, t, secret, spool] = planted;
  const std::string archive = other + "/archive";
  ASSERT_EQ(::mkdir(archive.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((t + "out").c_str(), 0755), 0);
  planted.PlantLink();

  if (TqzFiles::MoveFile32(W(spool + "/doc"), W(archive + "/doc"))) {
    struct stat moved {};
    ASSERT_EQ(::lstat((archive + "/doc").c_str(), &moved), 0);
    EXPECT_TRUE(S_ISLNK(moved.st_mode));
    EXPECT_EQ(moved.st_uid, kOther) << "the moved link became the caller's own";
  } else {
    EXPECT_TRUE(IsLink(spool + "/doc"));
  }
  for (const Operation& op : Operations()) {
    if (op.move) continue;
    SCOPED_TRACE(op.name);
    const std::string folder = t + "out/" + std::to_string(&op - Operations().data());
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    if (op.tree)
      op.run(archive + "/*", folder + "/");
    else
      op.run(archive + "/doc", folder + "/doc");
  }
  EXPECT_EQ(FilesHolding(t + "out", secret), "") << "a copy published what the moved link leads to";
  ProgramOutput({"rm", "-rf", other});
}

// The caller's own link that leads to the account's link (the caller's "current -> spool/doc",
// the account having put its link under that name): a copy looks at every link on the way, and
// the account's link there is refused as if named directly.
TEST(PlantedLinks, ACallersLinkLeadingToAnotherAccountsLinkIsNotFollowedThrough) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant another account's link";
  const PlantedFolders planted;
  const auto& [tmp, t, secret, spool] = planted;
  planted.PlantLink();
  // The caller's links: by a full path, by a relative one, and through one more of its own.
  ASSERT_EQ(::mkdir((t + "mine").c_str(), 0755), 0);
  ASSERT_EQ(::symlink((t + "spool/doc").c_str(), (t + "mine/full").c_str()), 0);
  ASSERT_EQ(::symlink("../spool/doc", (t + "mine/relative").c_str()), 0);
  ASSERT_EQ(::symlink("relative", (t + "mine/twice").c_str()), 0);
  ASSERT_EQ(::mkdir((t + "out").c_str(), 0755), 0);
  for (const Operation& op : Operations()) {
    if (op.move) continue;
    for (const char* name : {"full", "relative", "twice"}) {
      SCOPED_TRACE(std::string(op.name) + " " + name);
      const std::string folder = t + "out/" + std::to_string(&op - Operations().data()) + name;
      ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
      if (op.tree)
        op.run(t + "mine/*", folder + "/");
      else
        EXPECT_FALSE(op.run(t + "mine/" + name, folder + "/doc"));
    }
  }
  EXPECT_EQ(FilesHolding(t + "out", secret), "") << "a copy read through the account's link";
  // A chain of the caller's own links still leads to its file.
  ASSERT_EQ(::symlink((t + "private/key").c_str(), (t + "mine/key").c_str()), 0);
  ASSERT_EQ(::symlink("key", (t + "mine/key2").c_str()), 0);
  EXPECT_TRUE(TqzFiles::CopyFile32(W(t + "mine/key2"), W(t + "out/key2")));
  EXPECT_EQ(ReadFile(t + "out/key2"), secret);
}

// ---- A link at the target that leads to the source ----------------------------------------------

// Whoever may write the archive folder plants archive/doc -> spool/doc. That link is another entry,
// never "the document is there already": no move or copy reports success without the document
// reaching the archive as a file of its own, no move removes the source without it, and nothing
// is written through the link.
TEST(PlantedLinks, ALinkAtTheTargetToTheSourceIsAnotherEntry) {
  qztest::TempDir tmp;
  const std::string t = tmp.Path() + "/";
  std::vector<std::string> archives = {t + "archive"};
  const std::string other = OtherFileSystemFolder();
  if (!other.empty()) archives.push_back(other + "/archive");
  const std::string document = "the first document";
  for (const std::string& archive : archives) {
    for (const Operation& op : Operations()) {
      SCOPED_TRACE(archive + ": " + op.name);
      ProgramOutput({"rm", "-rf", t + "spool", archive});
      ASSERT_EQ(::mkdir((t + "spool").c_str(), 0755), 0);
      ASSERT_EQ(::mkdir(archive.c_str(), 0777), 0);
      WriteFile(t + "spool/doc", document);
      ASSERT_EQ(::symlink((t + "spool/doc").c_str(), (archive + "/doc").c_str()), 0);
      const bool ok = op.tree ? op.run(t + "spool/*", archive + "/") : op.run(t + "spool/doc", archive + "/doc");
      const std::string inArchive = FilesHolding(archive, document);
      if (ok) {
        EXPECT_NE(inArchive, "") << "reported success with nothing in the archive";
        if (op.move) EXPECT_FALSE(Exists(t + "spool/doc")) << "reported as moved, and still in the spool";
      } else {
        EXPECT_EQ(ReadFile(t + "spool/doc"), document);
      }
      // The document is never lost, and never written through the link.
      EXPECT_TRUE(inArchive != "" || ReadFile(t + "spool/doc") == document) << "the document was lost";
      if (IsLink(archive + "/doc")) {
        EXPECT_EQ(LinkText(archive + "/doc"), t + "spool/doc");
      }
    }
  }
  if (!other.empty()) ProgramOutput({"rm", "-rf", other});
}

// ---- A name with a trailing separator -----------------------------------------------------------

// A name that ends with "/" names a folder, as it does for the system calls: a file, a link (to a
// file or a folder) or a missing name there makes the operation fail and leaves everything as it
// was. The verdict of each move is the kernel's own for rename(2) of the same names.
TEST(TrailingSeparator, ANameEndingWithASeparatorIsAFolderOrNothing) {
  qztest::TempDir tmp;
  const std::string t = tmp.Path() + "/";
  WriteFile(t + "S", "source");
  WriteFile(t + "file", "file");
  ASSERT_EQ(::mkdir((t + "dir").c_str(), 0755), 0);
  WriteFile(t + "dir/inside", "inside");
  ASSERT_EQ(::symlink("file", (t + "flink").c_str()), 0);
  ASSERT_EQ(::symlink("dir", (t + "dlink").c_str()), 0);
  const std::string before = qztest::TreeFingerprint(t);
  struct Row {
    const char* operation;
    std::string from, to;
    std::function<bool(const std::string&, const std::string&)> run;
    bool rename;  // a move whose verdict rename(2) gives
  };
  const auto copy = [](auto& a, auto& b) { return TqzFiles::CopyFile32(W(a), W(b)); };
  const auto copyOver = [](auto& a, auto& b) { return TqzFiles::CopyFile32(W(a), W(b), uint32_t{0}); };
  const auto move = [](auto& a, auto& b) { return TqzFiles::MoveFile32(W(a), W(b)); };
  const auto recycle = [](auto& a, auto&) { return TqzFiles::MoveFileToRecycleBin(W(a)); };
  qztest::TempDir trashHome;
  qztest::ScopedEnv data("XDG_DATA_HOME", trashHome.Path());
  const auto moveOver = [](auto& a, auto& b) {
    return Nothrow([&] { return !TqzFiles::ForceMoveFile32(W(a), W(b), OVERWRITE).empty(); });
  };
  const Row rows[] = {
      {"CopyFile32", t + "S", t + "file/", copy, false},
      {"CopyFile32 flags 0", t + "S", t + "file/", copyOver, false},
      {"CopyFile32 flags 0", t + "S", t + "flink/", copyOver, false},
      {"CopyFile32 flags 0", t + "S", t + "dlink/", copyOver, false},
      {"CopyFile32 flags 0", t + "S", t + "newdir/", copyOver, false},
      {"CopyFile32 flags 0", t + "file/", t + "copy", copyOver, false},
      {"ForceMoveFile32 OVERWRITE", t + "S", t + "file/", moveOver, true},
      {"ForceMoveFile32 OVERWRITE", t + "S", t + "flink/", moveOver, true},
      {"ForceMoveFile32 OVERWRITE", t + "S", t + "dlink/", moveOver, true},
      {"MoveFile32", t + "flink/", t + "moved", move, true},
      {"MoveFile32", t + "dlink/", t + "moved", move, true},
      {"MoveFile32", t + "S", t + "newdir/", move, true},
      {"MoveFile32", t + "file/", t + "moved", move, true},
      {"MoveFileToRecycleBin", t + "file/", t, recycle, false},
      {"MoveFileToRecycleBin", t + "flink/", t, recycle, false},
      {"MoveFileToRecycleBin", t + "dlink/", t, recycle, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.operation) + " " + row.from.substr(t.size()) + " -> " + row.to.substr(t.size()));
    if (row.rename) {
      // The kernel's verdict, on a copy of the fixture.
      ProgramOutput({"rm", "-rf", tmp.Path() + "-kernel"});
      ProgramOutput({"cp", "-a", tmp.Path(), tmp.Path() + "-kernel"});
      const std::string k = tmp.Path() + "-kernel/";
      EXPECT_NE(::rename((k + row.from.substr(t.size())).c_str(), (k + row.to.substr(t.size())).c_str()), 0);
      ProgramOutput({"rm", "-rf", tmp.Path() + "-kernel"});
    }
    EXPECT_FALSE(row.run(row.from, row.to));
    EXPECT_EQ(qztest::TreeFingerprint(t), before);
  }
  // A folder named with its separator still moves, onto a new name given as a folder too.
  EXPECT_TRUE(TqzFiles::MoveFile32(W(t + "dir/"), W(t + "newdir/")));
  EXPECT_EQ(ReadFile(t + "newdir/inside"), "inside");
  EXPECT_TRUE(TqzFiles::MoveFile32(W(t + "newdir/"), W(t + "dir")));
  EXPECT_EQ(qztest::TreeFingerprint(t), before);
}

// ---- A mirror killed while it copies ------------------------------------------------------------

// Run under strace by the test below: mirrors QZ_MIRROR_SOURCE to QZ_MIRROR_TARGET.
TEST(KilledMirror, DISABLED_Child) {
  const char* source = std::getenv("QZ_MIRROR_SOURCE");
  const char* target = std::getenv("QZ_MIRROR_TARGET");
  if (source == nullptr || target == nullptr) GTEST_SKIP() << "run by KilledMirror.NoHalfCopyUnderARealNameAndTheNextRunCompletes";
  TqzFiles::SyncCopyFile32(W(std::string(source) + "/*"), W(target), true, false, false, nullptr);
}

// A mirror killed while it writes a file's bytes (the first write of the copy, by strace's fault
// injection) leaves no file of the source under its real name in the target, neither on its first
// run (a target folder it makes) nor for a new file in an existing mirror; the next run, at once
// (the same two-second slot as the source's date), makes the mirror whole.
TEST(KilledMirror, NoHalfCopyUnderARealNameAndTheNextRunCompletes) {
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  qztest::TempDir tmp;
  const std::string src = tmp.Path() + "/src", dst = tmp.Path() + "/dst";
  ASSERT_EQ(::mkdir(src.c_str(), 0755), 0);
  char self[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  const std::vector<std::string> env = {"QZ_MIRROR_SOURCE=" + src, "QZ_MIRROR_TARGET=" + dst,
                                        "LSAN_OPTIONS=detect_leaks=0"};
  const auto killedAtFirstWrite = [&] {
    // The copy's bytes go through copy_file_range, or pwrite where the kernel cannot copy.
    return qztest::RunProcess({"strace", "-f", "-o", "/dev/null", "-e", "trace=copy_file_range,pwrite64", "-e",
                               "inject=copy_file_range,pwrite64:signal=KILL:when=1", self,
                               "--gtest_filter=KilledMirror.DISABLED_Child", "--gtest_also_run_disabled_tests"},
                              "", env);
  };
  const std::string big(1 << 20, 'm');
  for (const char* run : {"first mirror", "a new file in an existing mirror"}) {
    SCOPED_TRACE(run);
    const std::string name = run[0] == 'f' ? "a.bin" : "b.bin";
    WriteFile(src + "/" + name, big);
    const qztest::ProcessResult killed = killedAtFirstWrite();
    ASSERT_NE(killed.ExitCode, 0) << "the mirror was not killed: " << killed.Err;
    EXPECT_FALSE(Exists(dst + "/" + name)) << "a half copy lies under the real name";
    // At once, within the source's two-second slot: the mirror is made whole.
    ASSERT_EQ(qztest::RunProcess({self, "--gtest_filter=KilledMirror.DISABLED_Child", "--gtest_also_run_disabled_tests"}, "", env).ExitCode, 0);
    EXPECT_EQ(ReadFile(dst + "/" + name), big);
  }
}

}  // namespace
