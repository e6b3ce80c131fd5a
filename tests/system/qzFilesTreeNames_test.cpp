// Tree operations on hostile trees: names read from the disk that hold "\" (an ordinary byte of a
// name here) or are no UTF-8, and links where a target folder belongs. Every operation must act
// on exactly the entries it listed; a folder beside the trees, which a planted "x\..\..\victim"
// names when "\" is read as a separator, must not change by a single byte. Also: moves and copies
// of a file onto itself, and the holes of sparse files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "CodePage.h"
#include "Exceptions.h"
#include "StringList.h"
#include "TestSupport.h"
#include "qzFiles.h"

namespace {

using qztest::Exists;
using qztest::ReadFile;
using qztest::W;
using qztest::WriteFile;

const std::string kPlanted = "x\\..\\..\\victim";  // resolves to the trees' parent folder + "victim"
const std::string kNotUtf8 = "bad\xff";

bool IsRealFolder(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string Fingerprint(const std::string& folder) { return qztest::TreeFingerprint(folder); }
std::string Output(const std::vector<std::string>& argv) { return qztest::ProgramOutput(argv); }

class HostileTree : public ::testing::Test {
 protected:
  void SetUp() override {
    // Beside the trees: what the planted name and the link in the target point at.
    for (const char* d : {"victim", "victim/a", "victim/empty", "victim/sub"}) ::mkdir((t + d).c_str(), 0755);
    WriteFile(t + "victim/file.txt", "precious");
    WriteFile(t + "victim/a/b.txt", "precious b");
    WriteFile(t + "victim/stale.txt", "precious stale");
    // The source tree.
    for (const std::string& d : std::vector<std::string>{"src", "src/" + kPlanted, "src/" + kPlanted + "/empty", "src/sub", "src/a",
                                 "src/" + kNotUtf8})
      ::mkdir((t + d).c_str(), 0755);
    WriteFile(t + "src/f.txt", "f");
    WriteFile(t + "src/" + kPlanted + "/file.txt", "planted");
    WriteFile(t + "src/sub/file.txt", "source sub");
    WriteFile(t + "src/a\\b.txt", "a backslash b");
    WriteFile(t + "src/a/b.txt", "a slash b");
    WriteFile(t + "src/" + kNotUtf8 + "/g.txt", "g");
    // The target tree: the planted folder with a file the source lacks, a link to the folder
    // beside the trees where the source has the folder "sub".
    for (const std::string& d : std::vector<std::string>{"dst", "dst/" + kPlanted, "dst/" + kPlanted + "/empty"}) ::mkdir((t + d).c_str(), 0755);
    WriteFile(t + "dst/" + kPlanted + "/stale.txt", "target stale");
    ::symlink("../victim", (t + "dst/sub").c_str());
    before = Fingerprint(t + "victim");
  }
  qztest::TempDir tmp;
  std::string t = tmp.Path() + "/";
  std::string before;
};

TEST_F(HostileTree, EveryTreeOperationActsOnlyOnTheEntriesItListed) {
  struct Row {
    const char* operation;
    std::function<void(const std::string& t)> run;
    std::function<void(const std::string& t)> check;  // what the operation must have done inside
  };
  const auto copiedTree = [](const std::string& t) {
    EXPECT_EQ(ReadFile(t + "dst/" + kPlanted + "/file.txt"), "planted");
    EXPECT_TRUE(IsRealFolder(t + "dst/sub"));
    EXPECT_EQ(ReadFile(t + "dst/sub/file.txt"), "source sub");
    EXPECT_EQ(ReadFile(t + "dst/a\\b.txt"), "a backslash b");
    EXPECT_EQ(ReadFile(t + "dst/a/b.txt"), "a slash b");
    EXPECT_EQ(ReadFile(t + "dst/" + kNotUtf8 + "/g.txt"), "g");  // a folder name that is no UTF-8
  };
  const auto mirrored = [](const std::string& t) {
    // diff compares names as bytes: the target is the source's mirror, nothing more.
    EXPECT_EQ(qztest::RunProcess({"diff", "-r", t + "src", t + "dst"}).Out, "");
    EXPECT_TRUE(IsRealFolder(t + "dst/sub"));
  };
  const auto noFilesLeft = [](const std::string& root) {
    return [root](const std::string& t) { EXPECT_EQ(Output({"find", t + root, "-type", "f"}), ""); };
  };
  const Row rows[] = {
      {"CopyFile32 with sub-folders",
       [](const std::string& t) { EXPECT_EQ(TqzFiles::CopyFile32(W(t + "src/*.*"), W(t + "dst/"), true), 6); },
       copiedTree},
      {"SyncCopyFile32",
       [](const std::string& t) {
         EXPECT_EQ(TqzFiles::SyncCopyFile32(W(t + "src/*.*"), W(t + "dst"), true, false, true, nullptr), 6);
       },
       mirrored},
      {"SyncCopyFile32 overwriting",
       [](const std::string& t) {
         EXPECT_EQ(TqzFiles::SyncCopyFile32(W(t + "src/*.*"), W(t + "dst"), true, true, true, nullptr), 6);
       },
       mirrored},
      {"MoveFile32 with sub-folders",
       [](const std::string& t) {
         EXPECT_EQ(TqzFiles::MoveFile32(W(t + "src/*.*"), W(t + "dst/"), true, true, true), 6);
       },
       [&](const std::string& t) {
         copiedTree(t);
         EXPECT_FALSE(Exists(t + "src"));  // every folder emptied and removed
       }},
      {"DeleteFile32 of the source with sub-folders",
       [](const std::string& t) { EXPECT_EQ(TqzFiles::DeleteFile32(W(t + "src/*.*"), 0, true, false), 6); },
       noFilesLeft("src")},
      {"DeleteFile32 of the target with sub-folders",
       [](const std::string& t) { EXPECT_EQ(TqzFiles::DeleteFile32(W(t + "dst/*.*"), 0, true, false), 1); },
       [](const std::string& t) {
         EXPECT_FALSE(Exists(t + "dst/" + kPlanted + "/stale.txt"));
         EXPECT_TRUE(IsRealFolder(t + "dst/" + kPlanted + "/empty"));
       }},
      {"DeleteFile32 by mask without sub-folders",
       [](const std::string& t) { EXPECT_EQ(TqzFiles::DeleteFile32(W(t + "src/*.txt"), 0, false, false), 2); },
       [](const std::string& t) {
         EXPECT_FALSE(Exists(t + "src/a\\b.txt"));
         EXPECT_FALSE(Exists(t + "src/f.txt"));
         EXPECT_EQ(ReadFile(t + "src/a/b.txt"), "a slash b");  // not the entry that was listed
       }},
      {"SecureDeleteFiles of the source",
       [](const std::string& t) { TqzFiles::SecureDeleteFiles(W(t + "src"), u"*.*", true, 1, 1); },
       noFilesLeft("src")},
      {"SecureDeleteFiles of the target",
       [](const std::string& t) { TqzFiles::SecureDeleteFiles(W(t + "dst/"), u"*.txt", true, 1, 0); },
       noFilesLeft("dst")},
      {"DeletePath of the target",
       [](const std::string& t) { EXPECT_FALSE(TqzFiles::DeletePath(W(t + "dst/"), true)); },
       [](const std::string& t) {
         EXPECT_FALSE(Exists(t + "dst/" + kPlanted + "/empty"));
         EXPECT_EQ(ReadFile(t + "dst/" + kPlanted + "/stale.txt"), "target stale");
       }},
      {"DeletePath of the source",
       [](const std::string& t) {
         ::unlink((t + "src/" + kPlanted + "/file.txt").c_str());
         EXPECT_FALSE(TqzFiles::DeletePath(W(t + "src/"), true));
       },
       [](const std::string& t) { EXPECT_FALSE(Exists(t + "src/" + kPlanted)); }},
      {"file lists, each listed file then deleted by its path",
       [](const std::string& t) {
         TStringList folders, files;
         TqzFiles::GetPathList(W(t + "src/"), folders, true, true);
         for (int i = 0; i < folders.Count(); ++i)
           TqzFiles::GetFileListByFileAgeInMinutes(folders.Get(i) + u"*.*", 0, files, faYounger, TqzFiles::faAnyFile);
         TStringList sub;
         TqzFiles::GetSubDirs(W(t + "src/"), sub, nullptr, true, false);
         TStringList flat;
         TqzFiles::GetFlatPathList(W(t + "src/"), flat);
         // Only names a path can carry back to the same entry are listed.
         EXPECT_EQ(folders.Count(), 3) << platform::WideToUtf8(folders.Text());  // src/, a/, sub/
         EXPECT_EQ(sub.Count(), 2) << platform::WideToUtf8(sub.Text());
         EXPECT_EQ(flat.Count(), 2) << platform::WideToUtf8(flat.Text());
         EXPECT_EQ(files.Count(), 3) << platform::WideToUtf8(files.Text());  // f.txt, a/b.txt, sub/file.txt
         for (int i = 0; i < files.Count(); ++i) EXPECT_TRUE(TqzFiles::ForceDeleteFile(files.Get(i)));
         for (int i = folders.Count() - 1; i >= 0; --i) TqzFiles::DeletePath(folders.Get(i), false);
       },
       [](const std::string& t) {
         EXPECT_EQ(ReadFile(t + "src/a\\b.txt"), "a backslash b");
         EXPECT_EQ(ReadFile(t + "src/" + kPlanted + "/file.txt"), "planted");
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.operation);
    TearDown();
    qztest::RunProcess({"rm", "-rf", t + "src", t + "dst", t + "victim"});
    SetUp();
    row.run(t);
    row.check(t);
    EXPECT_EQ(Fingerprint(t + "victim"), before);
    EXPECT_TRUE(IsRealFolder(t + "victim"));
  }
}

TEST_F(HostileTree, AFileWhereATargetFolderBelongsFailsItsItems) {
  // Not a link: a plain file holds the name of the folder "sub" in the target; it stays, and
  // the files that belong below it are not copied.
  ::unlink((t + "dst/sub").c_str());
  WriteFile(t + "dst/sub", "a file, not a folder");
  EXPECT_EQ(TqzFiles::CopyFile32(W(t + "src/*.*"), W(t + "dst/"), true), 5);
  EXPECT_EQ(ReadFile(t + "dst/sub"), "a file, not a folder");
  try {
    TqzFiles::SyncCopyFile32(W(t + "src/*.*"), W(t + "dst"), true, true, true, nullptr);
    ADD_FAILURE() << "no error for the file in the folder's place";
  } catch (const Exception& e) {
    EXPECT_NE(std::string(e.what()).find("sub/file.txt"), std::string::npos) << e.what();
  }
  EXPECT_EQ(ReadFile(t + "dst/sub"), "a file, not a folder");
  EXPECT_EQ(Fingerprint(t + "victim"), before);
}

// ---- One file as source and destination ------------------------------------------------------

class SameFile : public ::testing::Test {
 protected:
  qztest::TempDir tmp;
  std::string d = tmp.Path() + "/d/";
  std::string x = d + "x.txt";
  void SetUp() override {
    ::mkdir(d.c_str(), 0755);
    WriteFile(x, "the only copy");
  }
  std::string Listing() { return Output({"sh", "-c", "cd \"$1\" && ls -A", "sh", d}); }
};

TEST_F(SameFile, MovesAndCopiesOntoTheFileItselfLeaveItAsItIs) {
  // The destination as the same path, through "." and "..", as a hard link; and a source that is
  // a link to the destination. (A link at the destination is an entry of its own, never the
  // source: see the planted entries' tests.)
  ASSERT_EQ(::link(x.c_str(), (d + "hard.txt").c_str()), 0);
  ASSERT_EQ(::symlink("x.txt", (d + "soft.txt").c_str()), 0);
  const std::string listing = Listing();
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {x, x}, {x, d + "./x.txt"}, {x, d + "../d/x.txt"}, {x, d + "hard.txt"}, {d + "soft.txt", x}};
  const TqzEXISTS_MODE modes[] = {IF_SAME_DO_NOTHING, OVERWRITE, UNIQE_FILENAME, IF_NOT_SAME_USE_UNIQUE_FILE_NAME};
  for (const auto& [from, to] : pairs) {
    SCOPED_TRACE(from + " -> " + to);
    const UnicodeString wx = W(from), wto = W(to);
    for (const TqzEXISTS_MODE mode : modes) {
      SCOPED_TRACE(static_cast<int>(mode));
      EXPECT_EQ(TqzFiles::ForceMoveFile32(wx, wto, mode), wto);
      EXPECT_TRUE(TqzFiles::CopyFile32(wx, wto, mode));
      EXPECT_TRUE(TqzFiles::StreamCopyFile(wx, wto, mode));
      EXPECT_EQ(ReadFile(x), "the only copy");
      EXPECT_EQ(Listing(), listing);
    }
    EXPECT_TRUE(TqzFiles::ForceMoveFile32(wx, wto));
    EXPECT_TRUE(TqzFiles::MoveFile32(wx, wto));
    EXPECT_TRUE(TqzFiles::CopyFile32(wx, wto));
    EXPECT_TRUE(TqzFiles::CopyFile32(wx, wto, uint32_t{0}));
    EXPECT_TRUE(TqzFiles::CopyFileWithUniqueFileName(wx, wto));
    EXPECT_TRUE(TqzFiles::MoveFileWithUniqueFileName(wx, wto));
    EXPECT_EQ(TqzFiles::MoveAndGetFileWithUniqueFileName(wx, wto), wto);
    EXPECT_EQ(ReadFile(x), "the only copy");
    EXPECT_EQ(Listing(), listing);
  }
  // Tree operations whose target root is the source root.
  EXPECT_EQ(TqzFiles::CopyFile32(W(d + "*.txt"), W(d), false), 3);
  EXPECT_EQ(TqzFiles::SyncCopyFile32(W(d + "*.txt"), W(d), false, true, true, nullptr), 3);
  TqzFiles::MoveFile32(W(d + "*.txt"), W(d), false, false, false);
  EXPECT_EQ(ReadFile(x), "the only copy");
  EXPECT_EQ(Listing(), listing);
}

// ---- Sparse files ----------------------------------------------------------------------------

TEST(SparseCopies, HolesStayHolesInEveryCopy) {
  qztest::TempDir tmp;
  const std::string t = tmp.Path() + "/";
  ::mkdir((t + "src").c_str(), 0755);
  const std::string src = t + "src/sparse.bin";
  // 64 MiB with data at the start, in the middle and near the end, and a trailing hole.
  Output({"truncate", "-s", "64M", src});
  for (const char* seek : {"0", "30", "60"})
    Output({"dd", "if=/dev/urandom", "of=" + src, "bs=1M", "count=1", std::string("seek=") + seek, "conv=notrunc",
         "status=none"});
  struct stat st {};
  ASSERT_EQ(::stat(src.c_str(), &st), 0);
  if (st.st_blocks * 512 > 8 * 1024 * 1024) GTEST_SKIP() << "this file system keeps no holes";
  struct Row {
    const char* copy;
    std::function<bool()> run;
    std::string target;
  };
  const Row rows[] = {
      {"CopyFile32", [&] { return TqzFiles::CopyFile32(W(src), W(t + "a.bin")); }, t + "a.bin"},
      {"CopyFile32 replacing", [&] { return TqzFiles::CopyFile32(W(src), W(t + "a.bin"), uint32_t{0}); }, t + "a.bin"},
      {"CopyFile32 by exist mode", [&] { return TqzFiles::CopyFile32(W(src), W(t + "b.bin"), UNIQE_FILENAME); }, t + "b.bin"},
      {"StreamCopyFile", [&] { return TqzFiles::StreamCopyFile(W(src), W(t + "c.bin"), OVERWRITE); }, t + "c.bin"},
      {"CopyFileKeepingPath32",
       [&] { return TqzFiles::CopyFileKeepingPath32(W(src), W(t + "kept"), false, OVERWRITE); },
       t + "kept" + src},
      {"CopyFile32 with sub-folders", [&] { return TqzFiles::CopyFile32(W(t + "src/*.*"), W(t + "tree/"), true) == 1; },
       t + "tree/sparse.bin"},
      {"SyncCopyFile32",
       [&] { return TqzFiles::SyncCopyFile32(W(t + "src/*.*"), W(t + "mirror"), true, false, true, nullptr) == 1; },
       t + "mirror/sparse.bin"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.copy);
    ASSERT_TRUE(row.run());
    EXPECT_EQ(qztest::RunProcess({"cmp", src, row.target}).ExitCode, 0);
    struct stat copy {};
    ASSERT_EQ(::stat(row.target.c_str(), &copy), 0);
    EXPECT_EQ(copy.st_size, st.st_size);
    EXPECT_LE(copy.st_blocks, st.st_blocks + 64);  // as few blocks as the source, give or take a page
  }
  // Moves between file systems copy: /dev/shm is another one where it exists.
  struct stat shm {}, here {};
  if (::stat("/dev/shm", &shm) == 0 && ::stat(t.c_str(), &here) == 0 && shm.st_dev != here.st_dev &&
      ::access("/dev/shm", W_OK) == 0) {
    qztest::TempDir other("/dev/shm/qzsparse");
    ASSERT_TRUE(Exists(other.Path()) || IsRealFolder(other.Path()));
    Output({"cp", "--sparse=always", src, t + "move.bin"});
    const std::string target = other.Path() + "/moved.bin";
    ASSERT_TRUE(TqzFiles::MoveFile32(W(t + "move.bin"), W(target)));
    EXPECT_EQ(qztest::RunProcess({"cmp", src, target}).ExitCode, 0);
    struct stat moved {};
    ASSERT_EQ(::stat(target.c_str(), &moved), 0);
    EXPECT_LE(moved.st_blocks, st.st_blocks + 64);
  }
}

}  // namespace
