// TqzFiles copies, moves and the one-way mirror: one table per family of (target state, exist
// mode) -> (result, files afterwards), and the mirror compared with rsync -a --delete.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "CodePage.h"
#include "Exceptions.h"
#include "StringList.h"
#include "TestSupport.h"
#include "qzFiles.h"
#include "qzToolsEvo2.h"

namespace {

using platform::Utf8ToWide;
using platform::WideToUtf8;
using qztest::ReadFile;
using qztest::WriteFile;

using qztest::W;

using qztest::Exists;

// "-" for a missing file, else its content.
std::string State(const std::string& path) { return Exists(path) ? ReadFile(path) : "-"; }

// The return value of ::stat is not checked, so a failed call gives back whatever the
// value-initialized struct holds. Callers only rely on fields of paths the test expects to exist;
// the one read of a possibly missing target is used only in the Same rows.
struct stat Stat(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st;
}

// The state of dst/x.txt before a call: absent, holding the same bytes "source", or holding
// "other". SCOPED_TRACE prints the numeric value, so None, Same and Different show as 0, 1 and 2.
enum Target { None, Same, Different };
// Indexed by TqzEXISTS_MODE in the traces, so this order must follow the enum's values or failures
// are labelled with the wrong mode.
const char* const kModeNames[] = {"IF_SAME_DO_NOTHING", "OVERWRITE", "UNIQE_FILENAME", "IF_NOT_SAME_USE_UNIQUE_FILE_NAME"};

// Each table row calls Prepare first, so every call starts from the same two folders. x.txt is the
// target name, and x-2.txt is where the unique-name rule is expected to put a second file.
class Copies : public ::testing::Test {
 protected:
  // The rm -rf comes first so that x-2.txt, .hidden or other leftovers from an earlier row cannot
  // change the next row's outcome.
  void Prepare(Target target) {
    qztest::RunProcess({"rm", "-rf", t + "src", t + "dst"});
    ::mkdir((t + "src").c_str(), 0755);
    ::mkdir((t + "dst").c_str(), 0755);
    // The 0640 mode and the touched time give the source values a fresh target would not have, so
    // the checks can tell whether they were carried over.
    WriteFile(src, "source");
    ::chmod(src.c_str(), 0640);
    qztest::RunProcess({"touch", "-d", "2021-03-04 05:06:07", src});
    // The target is written after the touch, so its time differs from the source's even when the
    // content is the same.
    if (target != None) WriteFile(dst, target == Same ? "source" : "other");
  }
  qztest::TempDir tmp;
  // The trailing slash lets every path below be built by plain concatenation.
  std::string t = tmp.Path() + "/";
  // The expected unique name is the base name, then "-2", then the extension: x.txt becomes
  // x-2.txt.
  std::string src = t + "src/x.txt", dst = t + "dst/x.txt", dst2 = t + "dst/x-2.txt";
};

TEST_F(Copies, CopyFile32ByExistMode) {
  struct Row {
    Target target;
    TqzEXISTS_MODE mode;
    bool result;
    std::string after, after2;  // dst/x.txt and dst/x-2.txt
  };
  // With IF_SAME_DO_NOTHING this form copies nothing and returns false unless the target already
  // holds the same bytes. That includes the row with no target at all.
  const Row rows[] = {
      {None, IF_SAME_DO_NOTHING, false, "-", "-"},         {Same, IF_SAME_DO_NOTHING, true, "source", "-"},
      {Different, IF_SAME_DO_NOTHING, false, "other", "-"}, {None, OVERWRITE, true, "source", "-"},
      {Different, OVERWRITE, true, "source", "-"},         {None, UNIQE_FILENAME, true, "source", "-"},
      {Same, UNIQE_FILENAME, true, "source", "source"},    {Different, UNIQE_FILENAME, true, "other", "source"},
      {None, IF_NOT_SAME_USE_UNIQUE_FILE_NAME, true, "source", "-"},
      {Same, IF_NOT_SAME_USE_UNIQUE_FILE_NAME, true, "source", "-"},
      {Different, IF_NOT_SAME_USE_UNIQUE_FILE_NAME, true, "other", "source"},
  };
  for (const Row& r : rows) {
    // On failure the trace reads, for example, "OVERWRITE target 2".
    SCOPED_TRACE(std::string(kModeNames[r.mode]) + " target " + std::to_string(r.target));
    Prepare(r.target);
    EXPECT_EQ(TqzFiles::CopyFile32(W(src), W(dst), r.mode), r.result);
    EXPECT_EQ(State(dst), r.after);
    EXPECT_EQ(State(dst2), r.after2);
    EXPECT_EQ(State(src), "source");
  }
  // The plain copy fails on any existing entry and carries mode and times; flags 0 replace.
  Prepare(None);
  EXPECT_TRUE(TqzFiles::CopyFile32(W(src), W(dst)));
  // Masking with 07777 keeps only the permission bits, so the file-type bits of st_mode do not
  // affect the 0640 check.
  EXPECT_EQ(Stat(dst).st_mode & 07777, 0640u);
  // Only whole seconds are compared, so a copy that keeps the time to the second passes.
  EXPECT_EQ(Stat(dst).st_mtim.tv_sec, Stat(src).st_mtim.tv_sec);
  WriteFile(t + "dst/.hidden", "h");
  EXPECT_FALSE(TqzFiles::CopyFile32(W(src), W(t + "dst/.hidden")));
  EXPECT_EQ(ReadFile(t + "dst/.hidden"), "h");
  // uint32_t{0} picks the flags overload; a bare 0 could also convert to the bool of the wildcard
  // overload used further down.
  EXPECT_TRUE(TqzFiles::CopyFile32(W(src), W(t + "dst/.hidden"), uint32_t{0}));
  EXPECT_EQ(ReadFile(t + "dst/.hidden"), "source");
  // A missing source fails even with flags 0, and the check below shows no target was created.
  EXPECT_FALSE(TqzFiles::CopyFile32(W(t + "src/missing"), W(t + "dst/m"), uint32_t{0}));
  EXPECT_FALSE(Exists(t + "dst/m"));
  // ls -A also lists dot entries, so this exact listing shows that .hidden and x.txt are the only
  // entries left.
  EXPECT_EQ(qztest::RunProcess({"ls", "-A", t + "dst"}).Out, ".hidden\nx.txt\n");  // nothing half-made
}

// Unlike CopyFile32, this form returns true in every row. Under IF_SAME_DO_NOTHING it writes
// "source" even when the target is absent or different. With a same target,
// IF_NOT_SAME_USE_UNIQUE_FILE_NAME still makes x-2.txt.
TEST_F(Copies, StreamCopyFileByExistMode) {
  struct Row {
    Target target;
    TqzEXISTS_MODE mode;
    std::string after, after2;
  };
  const Row rows[] = {
      {None, IF_SAME_DO_NOTHING, "source", "-"},      {Same, IF_SAME_DO_NOTHING, "source", "-"},
      {Different, IF_SAME_DO_NOTHING, "source", "-"},  {Same, OVERWRITE, "source", "-"},
      {Different, OVERWRITE, "source", "-"},          {None, UNIQE_FILENAME, "source", "-"},
      {Same, UNIQE_FILENAME, "source", "source"},     {Different, UNIQE_FILENAME, "other", "source"},
      {None, IF_NOT_SAME_USE_UNIQUE_FILE_NAME, "source", "-"},
      {Same, IF_NOT_SAME_USE_UNIQUE_FILE_NAME, "source", "source"},
      {Different, IF_NOT_SAME_USE_UNIQUE_FILE_NAME, "other", "source"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(kModeNames[r.mode]) + " target " + std::to_string(r.target));
    Prepare(r.target);
    const struct stat before = Stat(dst);
    EXPECT_TRUE(TqzFiles::StreamCopyFile(W(src), W(dst), r.mode));
    EXPECT_EQ(State(dst), r.after);
    EXPECT_EQ(State(dst2), r.after2);
    // An unchanged inode shows the target was not replaced by a newly created file.
    if (r.target == Same && r.mode == IF_SAME_DO_NOTHING) {
      EXPECT_EQ(Stat(dst).st_ino, before.st_ino);  // untouched
    }
  }
  // A missing source: false where the comparison finds it missing, the copy's error otherwise.
  Prepare(Same);
  WriteFile(t + "dst/missing.txt", "x");
  // The target exists, so the same-check runs first, finds the source missing and answers false
  // instead of throwing.
  EXPECT_FALSE(TqzFiles::StreamCopyFile(W(t + "src/missing.txt"), W(t + "dst/missing.txt"), IF_SAME_DO_NOTHING));
  EXPECT_THROW(TqzFiles::StreamCopyFile(W(t + "src/missing.txt"), W(t + "dst/new.txt"), OVERWRITE), EInOutError);
  // Equal names count: the same content under another name is no "same" file.
  Prepare(None);
  WriteFile(t + "dst/y.txt", "source");
  EXPECT_TRUE(TqzFiles::StreamCopyFile(W(src), W(t + "dst/y.txt"), UNIQE_FILENAME));
  // The unique name comes from the target's name: y.txt gives y-2.txt.
  EXPECT_EQ(State(t + "dst/y-2.txt"), "source");
}

// ForceMoveFile32 returns the full path the file ended up at, or an empty string when nothing was
// moved.
TEST_F(Copies, ForceMoveFile32ByExistMode) {
  struct Row {
    Target target;
    TqzEXISTS_MODE mode;
    std::string result;  // relative to dst/
    bool sourceLeft;
    std::string after, after2;
  };
  const Row rows[] = {
      {None, IF_SAME_DO_NOTHING, "x.txt", false, "source", "-"},
      {Same, IF_SAME_DO_NOTHING, "", true, "source", "-"},
      {Different, IF_SAME_DO_NOTHING, "x-2.txt", false, "other", "source"},
      {None, OVERWRITE, "x.txt", false, "source", "-"},
      {Different, OVERWRITE, "x.txt", false, "source", "-"},  // replaced
      {Different, UNIQE_FILENAME, "x-2.txt", false, "other", "source"},
      {Same, IF_NOT_SAME_USE_UNIQUE_FILE_NAME, "x.txt", false, "source", "-"},  // source deleted
      {Different, IF_NOT_SAME_USE_UNIQUE_FILE_NAME, "x-2.txt", false, "other", "source"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(kModeNames[r.mode]) + " target " + std::to_string(r.target));
    Prepare(r.target);
    // The time is read before the move, because the source path is gone afterwards in most rows.
    const time_t written = Stat(src).st_mtim.tv_sec;
    const UnicodeString got = TqzFiles::ForceMoveFile32(W(src), W(dst), r.mode);
    // For example, the result "x-2.txt" is expected as t + "dst/x-2.txt".
    EXPECT_EQ(WideToUtf8(got), r.result.empty() ? "" : t + "dst/" + r.result);
    EXPECT_EQ(Exists(src), r.sourceLeft);
    EXPECT_EQ(State(dst), r.after);
    EXPECT_EQ(State(dst2), r.after2);
    // This row is skipped for Same with IF_NOT_SAME_USE_UNIQUE_FILE_NAME. There the source is
    // deleted and x.txt keeps the later time Prepare gave it.
    if (!r.result.empty() && !(r.target == Same && r.mode == IF_NOT_SAME_USE_UNIQUE_FILE_NAME)) {
      EXPECT_EQ(Stat(t + "dst/" + r.result).st_mtim.tv_sec, written);
    }
  }
  // A missing source raises; a failed move is reported as failed.
  Prepare(None);
  EXPECT_THROW(TqzFiles::ForceMoveFile32(W(t + "src/missing"), W(dst), UNIQE_FILENAME), Exception);
  // The target folder "nowhere" does not exist, so the move yields an empty path and the source
  // stays in place.
  EXPECT_EQ(TqzFiles::ForceMoveFile32(W(src), W(t + "nowhere/x.txt"), OVERWRITE), u"");
  EXPECT_TRUE(Exists(src));
  // The two-path forms.
  Prepare(Different);
  ::chmod(src.c_str(), 0440);
  EXPECT_TRUE(TqzFiles::ForceMoveFile32(W(src), W(dst)));
  EXPECT_EQ(State(dst2), "source");
  EXPECT_NE(Stat(dst2).st_mode & S_IWUSR, 0u);  // no longer read-only
  Prepare(Different);
  EXPECT_FALSE(TqzFiles::MoveFile32(W(src), W(dst)));  // the plain move never replaces
  EXPECT_EQ(State(dst), "other");
  // The returned path is the unique name the file was moved to, here x-2.txt.
  EXPECT_EQ(WideToUtf8(TqzFiles::MoveAndGetFileWithUniqueFileName(W(src), W(dst))), dst2);
  Prepare(Same);
  // The copy does not delete the same-content target. It lands at x-2.txt, so the move that
  // follows has to take x-3.txt.
  EXPECT_TRUE(TqzFiles::CopyFileWithUniqueFileName(W(src), W(dst)));
  EXPECT_TRUE(TqzFiles::MoveFileWithUniqueFileName(W(src), W(dst)));
  EXPECT_EQ(State(t + "dst/x-3.txt"), "source");
  EXPECT_FALSE(TqzFiles::MoveFileWithUniqueFileName(W(src), W(dst)));  // nothing left to move
}

// A folder is moved whether its path or the target's ends with a separator ("/" or "\\", as
// callers write folder paths): the name moved is the folder's last name, not an empty one.
TEST_F(Copies, MoveFile32MovesAFolderNamedWithATrailingSeparator) {
  struct Row {
    const char* from;
    const char* to;
  };
  // The rows cover a trailing "/" on the source, a trailing "/" on the target, and "\\" on both.
  const Row rows[] = {{"folder/", "moved"}, {"folder", "moved/"}, {"folder\\", "moved\\"}};
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.from) + " -> " + r.to);
    qztest::RunProcess({"rm", "-rf", t + "folder", t + "moved"});
    // ASSERT stops the row, because nothing below means anything without the folder.
    ASSERT_EQ(::mkdir((t + "folder").c_str(), 0755), 0);
    WriteFile(t + "folder/x.txt", "inside");
    EXPECT_TRUE(TqzFiles::MoveFile32(W(t + r.from), W(t + r.to)));
    EXPECT_FALSE(Exists(t + "folder"));
    EXPECT_EQ(State(t + "moved/x.txt"), "inside");
  }
}

TEST_F(Copies, CompareFile) {
  Prepare(Same);
  // X.TXT has the same bytes as the source and differs from dst/x.txt only in the case of its
  // name.
  WriteFile(t + "dst/X.TXT", "source");
  WriteFile(t + "dst/other.txt", "other");
  EXPECT_TRUE(TqzFiles::CompareFile(W(src), W(dst)));
  EXPECT_FALSE(TqzFiles::CompareFile(W(src), W(t + "dst/other.txt")));
  EXPECT_TRUE(TqzFiles::CompareFile(W(src), W(t + "dst/X.TXT"), true, true, true));  // names case ignored
  EXPECT_FALSE(TqzFiles::CompareFile(W(src), W(t + "dst/other.txt"), true, true, true));
  EXPECT_THROW(TqzFiles::CompareFile(W(src), W(t + "dst/missing")), Exception);
  // Two existing folders still throw, so the comparison needs readable files and not just existing
  // paths.
  EXPECT_THROW(TqzFiles::CompareFile(W(t + "dst"), W(t + "src")), Exception);  // folders cannot be read
  try {
    // The message says which argument was missing: "File 1" for the first path, "File 2" for the
    // second.
    TqzFiles::CompareFile(W(t + "missing/x.txt"), W(dst), true, false, true);
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message, u"File 1 not exists");
  }
  try {
    TqzFiles::CompareFile(W(src), W(t + "missing/x.txt"), true, true, true);
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message, u"File 2 not exists");
  }
}

TEST_F(Copies, TreesAndKeptPaths) {
  Prepare(None);
  for (const char* d : {"src/a", "src/a/b", "src/.h"}) ::mkdir((t + d).c_str(), 0755);
  WriteFile(t + "src/a/one.pdf", "1");
  WriteFile(t + "src/a/b/two.pdf", "2");
  WriteFile(t + "src/a/b/.three.pdf", "3");
  WriteFile(t + "src/a/b/skip.txt", "s");
  EXPECT_EQ(TqzFiles::CopyFile32(W(t + "src/*.pdf"), W(t + "copy/"), true), 2);
  EXPECT_EQ(State(t + "copy/a/b/two.pdf"), "2");
  EXPECT_FALSE(Exists(t + "copy/a/b/skip.txt"));
  EXPECT_FALSE(Exists(t + "copy/a/b/.three.pdf"));
  // The root of src holds only x.txt, so the non-recursive call finds no match and returns 0.
  EXPECT_EQ(TqzFiles::CopyFile32(W(t + "src/*.pdf"), W(t + "copy/"), false), 0);  // no pdf in the root
  // Moving with hidden files and removing the emptied source folders, the root included.
  ::unlink((t + "src/a/b/skip.txt").c_str());
  ::unlink(src.c_str());
  ::rmdir((t + "src/.h").c_str());
  // The count of 3 is one.pdf, two.pdf and .three.pdf. The unlinks and rmdir above left only pdf
  // files, so every source folder is empty after the move and can be removed.
  EXPECT_EQ(TqzFiles::MoveFile32(W(t + "src/*.pdf"), W(t + "moved/"), true, true, true), 3);
  EXPECT_EQ(State(t + "moved/a/b/.three.pdf"), "3");
  EXPECT_FALSE(Exists(t + "src"));

  // Paths rebuilt below a new root.
  Prepare(None);
  ::mkdir((t + "src/a").c_str(), 0755);
  WriteFile(t + "src/a/f.txt", "f");
  // The source's whole path, t + "src/a/f.txt", is appended below t + "backup".
  const std::string rebuilt = t + "backup" + t + "src/a/f.txt";
  EXPECT_TRUE(TqzFiles::CopyFileKeepingPath32(W(t + "src/a/f.txt"), W(t + "backup/"), true, UNIQE_FILENAME));
  EXPECT_EQ(State(rebuilt), "f");
  // Without the trailing slash the same tree is used. f.txt already exists there, so
  // UNIQE_FILENAME writes f-2.txt.
  EXPECT_TRUE(TqzFiles::StreamCopyFileKeepingPath(W(t + "src/a/f.txt"), W(t + "backup"), true, UNIQE_FILENAME));
  EXPECT_EQ(State(t + "backup" + t + "src/a/f-2.txt"), "f");
  // A source path containing ".." is refused, even though it names the same file.
  EXPECT_FALSE(TqzFiles::CopyFileKeepingPath32(W(t + "src/../src/a/f.txt"), W(t + "backup/"), true, OVERWRITE));
  EXPECT_FALSE(TqzFiles::StreamCopyFileKeepingPath(W(t + "src/a/../../../f.txt"), W(t + "b2/"), true, OVERWRITE));
  EXPECT_FALSE(Exists(t + "b2"));
  // A 300-character folder name makes the rebuilt destination too long. With the third argument
  // true this throws; with false it returns false.
  const std::string deep(300, 'd');
  try {
    TqzFiles::CopyFileKeepingPath32(W(t + "src/a/f.txt"), W(t + deep + "/"), true, OVERWRITE);
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message, u"destination path to long");
  }
  EXPECT_FALSE(TqzFiles::CopyFileKeepingPath32(W(t + "src/a/f.txt"), W(t + deep + "/"), false, OVERWRITE));
}

// ---- The one-way mirror ------------------------------------------------------------------------

class Mirror : public ::testing::Test {
 protected:
  void SetUp() override {
    // .hid is an empty dot folder. Diff and rsync both exclude dot entries.
    for (const char* d : {"src", "src/a", "src/a/deep", "src/b", "src/tmp", "src/.hid"}) ::mkdir((t + d).c_str(), 0755);
    // Five root .txt files and five .bin files in a/deep. The bin files differ in length and fill
    // byte, so no two have the same content.
    for (int i = 0; i < 5; ++i) {
      WriteFile(t + "src/f" + std::to_string(i) + ".txt", "root " + std::to_string(i));
      WriteFile(t + "src/a/deep/g" + std::to_string(i) + ".bin", std::string(1000 + i, static_cast<char>('a' + i)));
    }
    // The name is raw UTF-8 bytes, which checks that a non-ASCII name survives the wide-string
    // round trip.
    WriteFile(t + "src/b/\xc3\xa4.txt", "umlaut");
    WriteFile(t + "src/tmp/scratch.txt", "scratch");
  }
  // diff -rq prints one line per differing or missing entry, so an empty result means the two
  // trees match apart from dot entries.
  std::string Diff(const std::string& a, const std::string& b) {
    return qztest::RunProcess({"diff", "-rq", "--exclude=.*", a, b}).Out;
  }
  qztest::TempDir tmp;
  std::string t = tmp.Path() + "/";
};

TEST_F(Mirror, MatchesRsyncAndCopiesNothingTheSecondTime) {
  // The first run copies 12 files: 5 in the root, 5 in a/deep, one in b and one in tmp. The second
  // run finds nothing to copy.
  EXPECT_EQ(TqzFiles::SyncCopyFile32(W(t + "src/*.*"), W(t + "dst"), true, false, true, nullptr), 12);
  EXPECT_EQ(Diff(t + "src", t + "dst"), "");
  EXPECT_EQ(TqzFiles::SyncCopyFile32(W(t + "src/*.*"), W(t + "dst"), true, false, true, nullptr), 0);
  // Changes: a file removed, a folder removed, a file changed (another date), a stray target file.
  ::unlink((t + "src/f0.txt").c_str());
  qztest::RunProcess({"rm", "-rf", t + "src/b"});
  WriteFile(t + "src/f1.txt", "changed");
  qztest::RunProcess({"touch", "-d", "2001-01-01", t + "src/f1.txt"});
  WriteFile(t + "dst/a/stray.txt", "stray");
  // Only f1.txt is copied and counted. Removing f0.txt, the b folder and the stray file changes
  // the target but adds nothing to the count.
  EXPECT_EQ(TqzFiles::SyncCopyFile32(W(t + "src/*.*"), W(t + "dst"), true, false, true, nullptr), 1);
  EXPECT_EQ(Diff(t + "src", t + "dst"), "");
  // rsync -a --delete of the same tree gives the same target.
  const auto rsync = qztest::RunProcess({"rsync", "-a", "--delete", "--exclude=.*", t + "src/", t + "rs/"});
  ASSERT_EQ(rsync.ExitCode, 0) << rsync.Err;
  EXPECT_EQ(Diff(t + "rs", t + "dst"), "");
  // With OverWrite every file is copied again.
  EXPECT_EQ(TqzFiles::SyncCopyFile32(W(t + "src/*.*"), W(t + "dst"), true, true, false, nullptr), 10);
}

TEST_F(Mirror, AnUnreachableSourceChangesNothing) {
  EXPECT_EQ(TqzFiles::SyncCopyFile32(W(t + "src/*.*"), W(t + "dst"), true, false, false, nullptr), 12);
  const std::string before = qztest::RunProcess({"find", t + "dst"}).Out;
  // A missing source returns -1 when the fifth argument is false and throws when it is true. The
  // find listing below shows the target was not emptied.
  EXPECT_EQ(TqzFiles::SyncCopyFile32(W(t + "gone/*.*"), W(t + "dst"), true, false, false, nullptr), -1);
  EXPECT_THROW(TqzFiles::SyncCopyFile32(W(t + "gone/*.*"), W(t + "dst"), true, false, true, nullptr), Exception);
  WriteFile(t + "plainfile", "");
  // A regular file used as the source folder is also refused with -1.
  EXPECT_EQ(TqzFiles::SyncCopyFile32(W(t + "plainfile/*.*"), W(t + "dst"), true, false, false, nullptr), -1);
  EXPECT_EQ(qztest::RunProcess({"find", t + "dst"}).Out, before);
}

TEST_F(Mirror, ExclusionsAndMasks) {
  TStringList exclusions;
  // The entry is written as TMP while the folder on disk is tmp. scratch.txt is still left out, so
  // the match ignores case.
  exclusions.Add(W(t + "src/TMP/"));
  const UnicodeString lower = W(t + "src/TMP/");
  // Six files are copied: the five root .txt files and b's file. tmp is excluded, and the .bin
  // files do not match *.txt.
  EXPECT_EQ(TqzFiles::SyncCopyFile32(W(t + "src/*.txt"), W(t + "dst/"), true, false, true, &exclusions), 6);
  EXPECT_EQ(exclusions.Get(0), UpperCaseStr(lower));  // the caller's entries are upper-cased
  EXPECT_FALSE(Exists(t + "dst/tmp/scratch.txt"));
  EXPECT_FALSE(Exists(t + "dst/a/deep/g0.bin"));
  // Files in the excluded folder's target that the source folder does not hold still go.
  WriteFile(t + "dst/tmp/old.txt", "old");
  EXPECT_EQ(TqzFiles::SyncCopyFile32(W(t + "src/*.txt"), W(t + "dst/"), true, false, true, &exclusions), 0);
  EXPECT_FALSE(Exists(t + "dst/tmp/old.txt"));
  // Without sub-folders only the root is mirrored.
  EXPECT_EQ(TqzFiles::SyncCopyFile32(W(t + "src/*.txt"), W(t + "flat/"), false, false, true, nullptr), 5);
  EXPECT_FALSE(Exists(t + "flat/a"));
}

}  // namespace
