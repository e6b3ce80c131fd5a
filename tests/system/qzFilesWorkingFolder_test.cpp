// Copies and moves whose working directory is where services have it: "/" (not writable by the
// service's user) or a folder on another file system than the target. Every name they make beside
// a file (temporaries, private names) must be made in that file's own folder, so that a copy that
// fails part-way (a disk that fills) or a move whose source cannot be removed (a read-only bind
// mount) leaves nothing anywhere: not under the target's name, not in the working directory.
// The body runs in a child with a private mount namespace (a small tmpfs as the target's file
// system, a read-only bind mount as a source), and each case in a grandchild that changes its
// working directory and drops to its user, as a service does.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "FileFaults.h"
#include "TestSupport.h"
#include "qzFiles.h"

namespace {

using qztest::ReadFile;
using qztest::W;
using qztest::WriteFile;

constexpr uid_t kNobody = 65534;

std::string Output(const std::vector<std::string>& argv) { return qztest::ProgramOutput(argv); }

// Runs `body` in a forked child; its exit code, or 256 + the signal that ended it.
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
  if (::waitpid(pid, &status, 0) != pid) return 255;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 256 + WTERMSIG(status);
}

// One copy or move: true when it reported success.
struct Operation {
  const char* name;
  std::function<bool(const std::string& from, const std::string& to)> run;
};

bool Streamed(const std::string& from, const std::string& to, TqzEXISTS_MODE mode) {
  try {
    return TqzFiles::StreamCopyFile(W(from), W(to), mode);
  } catch (...) {
    return false;
  }
}

// Every copy and move of a single file, and the tree forms (their `to` is a folder).
const std::vector<Operation>& Operations() {
  static const std::vector<Operation> all = {
      {"CopyFile32", [](auto& a, auto& b) { return TqzFiles::CopyFile32(W(a), W(b)); }},
      {"CopyFile32 overwriting", [](auto& a, auto& b) { return TqzFiles::CopyFile32(W(a), W(b), uint32_t{0}); }},
      {"CopyFile32 OVERWRITE", [](auto& a, auto& b) { return TqzFiles::CopyFile32(W(a), W(b), OVERWRITE); }},
      {"CopyFile32 UNIQE_FILENAME", [](auto& a, auto& b) { return TqzFiles::CopyFile32(W(a), W(b), UNIQE_FILENAME); }},
      {"CopyFile32 IF_NOT_SAME_USE_UNIQUE_FILE_NAME",
       [](auto& a, auto& b) { return TqzFiles::CopyFile32(W(a), W(b), IF_NOT_SAME_USE_UNIQUE_FILE_NAME); }},
      {"CopyFileWithUniqueFileName", [](auto& a, auto& b) { return TqzFiles::CopyFileWithUniqueFileName(W(a), W(b)); }},
      {"StreamCopyFile OVERWRITE", [](auto& a, auto& b) { return Streamed(a, b, OVERWRITE); }},
      {"StreamCopyFile UNIQE_FILENAME", [](auto& a, auto& b) { return Streamed(a, b, UNIQE_FILENAME); }},
      {"MoveFile32", [](auto& a, auto& b) { return TqzFiles::MoveFile32(W(a), W(b)); }},
      {"MoveAndGetFileWithUniqueFileName",
       [](auto& a, auto& b) { return !TqzFiles::MoveAndGetFileWithUniqueFileName(W(a), W(b)).empty(); }},
      {"ForceMoveFile32", [](auto& a, auto& b) { return TqzFiles::ForceMoveFile32(W(a), W(b)); }},
      {"ForceMoveFile32 again", [](auto& a, auto& b) { return TqzFiles::ForceMoveFile32(W(a), W(b)); }},
      {"ForceMoveFile32 OVERWRITE", [](auto& a, auto& b) { return !TqzFiles::ForceMoveFile32(W(a), W(b), OVERWRITE).empty(); }},
      {"ForceMoveFile32 UNIQE_FILENAME",
       [](auto& a, auto& b) { return !TqzFiles::ForceMoveFile32(W(a), W(b), UNIQE_FILENAME).empty(); }},
      {"MoveFileToRecycleBin", [](auto& a, auto&) { return TqzFiles::MoveFileToRecycleBin(W(a)); }},
      {"CopyFile32 of the tree",
       [](auto& a, auto& b) { return TqzFiles::CopyFile32(W(a.substr(0, a.rfind('/') + 1) + "*"), W(b.substr(0, b.rfind('/') + 1)), true) > 0; }},
      {"MoveFile32 of the tree", [](auto& a, auto& b) {
         return TqzFiles::MoveFile32(W(a.substr(0, a.rfind('/') + 1) + "*"), W(b.substr(0, b.rfind('/') + 1)), true, false, false) > 0;
       }},
  };
  return all;
}

class WorkingFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    ::chmod(tmp.Path().c_str(), 0755);  // the other user walks through it
    for (const char* folder : {"/src", "/rosrc", "/ro", "/small", "/cwd"}) ::mkdir((t + folder).c_str(), 0777);
    ::chmod((t + "/cwd").c_str(), 0777);
    ::chmod((t + "/src").c_str(), 0777);
  }
  qztest::TempDir tmp;
  const std::string t = tmp.Path();
};

// Failed copies and moves leave nothing anywhere, whatever the working directory:
// - onto a file system that fills part-way (a 1 MiB tmpfs, a 4 MiB source): every copy and move
//   fails, the target's folder (and the trash on it) holds no file, the source is as it was;
// - from a read-only bind mount onto the tmpfs: every move fails however often it is tried, and
//   nothing is left at the target.
// In each case the working directory holds nothing new, and the source's folder nothing but the
// source.
TEST_F(WorkingFolder, FailedCopiesAndMovesLeaveNothingAnywhere) {
  std::mt19937_64 rng(67);
  const std::string big = qztest::RandomBytes(rng, 4 << 20), small = "a small file on a read-only mount\n";
  WriteFile(t + "/rosrc/f", small);
  ::chown((t + "/rosrc/f").c_str(), kNobody, kNobody);
  const std::string report = t + "/report";
  struct Place {
    const char* what;
    std::string cwd;
    uid_t uid;
  };
  const Place places[] = {
      {"working directory \"/\", user nobody", "/", kNobody},
      {"working directory on another file system, user nobody", t + "/cwd", kNobody},
      {"working directory on another file system, root", t + "/cwd", 0},
  };
  const int result = InChild([&] {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
    if (::mount("small", (t + "/small").c_str(), "tmpfs", 0, "size=1m,mode=0777") != 0) return 77;
    if (::mount((t + "/rosrc").c_str(), (t + "/ro").c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, (t + "/ro").c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
      return 77;
    const int out = ::open(report.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0666);
    if (out < 0) return 3;
    const auto note = [&](const std::string& line) { (void)!::write(out, (line + "\n").data(), line.size() + 1); };
    for (const Place& place : places) {
      const int rc = InChild([&] {
        if (::chdir(place.cwd.c_str()) != 0) return 4;
        if (place.uid != 0 && !qztest::DropToUser(place.uid)) return 5;
        ::setenv("XDG_DATA_HOME", (t + "/small/data").c_str(), 1);
        // The target's file system emptied, and its target folder made, for the next case.
        const auto fresh = [&] {
          Output({"sh", "-c", "rm -rf \"$0\"/* \"$0\"/.[!.]*", t + "/small"});
          ::mkdir((t + "/small/target").c_str(), 0777);
        };
        fresh();
        const auto check = [&](const std::string& op, const std::string& phase, bool reported,
                               const std::string& sourceFolder, const std::string& sourceName, const std::string& content) {
          const std::string where = std::string(place.what) + ", " + phase + ", " + op + ": ";
          if (reported) note(where + "reported success");
          const std::string files = Output({"find", t + "/small", "-type", "f"});
          if (!files.empty()) note(where + "left files on the target's file system:\n" + files);
          const std::string inCwd = place.cwd == "/" ? "" : Output({"ls", "-A", place.cwd});
          if (!inCwd.empty()) note(where + "left in the working directory: " + inCwd);
          if (Output({"ls", "-A", sourceFolder}) != sourceName + "\n")
            note(where + "the source's folder holds " + Output({"ls", "-A", sourceFolder}));
          if (ReadFile(sourceFolder + "/" + sourceName) != content) note(where + "the source changed");
          fresh();
        };
        for (const Operation& op : Operations()) {
          // A disk that fills part-way.
          WriteFile(t + "/src/big.bin", big);
          check(op.name, "disk full", op.run(t + "/src/big.bin", t + "/small/target/big.bin"), t + "/src", "big.bin", big);
          // A source on a read-only mount, tried three times.
          bool reported = false;
          for (int attempt = 0; attempt < 3; ++attempt) reported = op.run(t + "/ro/f", t + "/small/target/f") || reported;
          if (std::string(op.name).find("Copy") != std::string::npos) {
            fresh();  // copies from there succeed
            continue;
          }
          check(op.name, "read-only source", reported, t + "/ro", "f", small);
        }
        return 0;
      });
      if (rc != 0) note(std::string(place.what) + ": the case ended with " + std::to_string(rc));
    }
    ::close(out);
    return 0;
  });
  if (result == 77) GTEST_SKIP() << "a private mount namespace with a tmpfs and a read-only bind mount cannot be made here";
  ASSERT_EQ(result, 0);
  EXPECT_EQ(ReadFile(report), "");
}

}  // namespace
