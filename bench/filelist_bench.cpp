// Listing a large folder with its file times, side by side with find.
//
//   GetFileListByFileAgeInMinutes over 100,000 files (every file, the list sorted as the call
//   makes it) vs `find folder -printf "%T@ %p\n"`, which also stats every file and writes each
//   path with its time.                                                  goal: within 1.5x
//
// Both sides are warmed once, then run in interleaved rounds (ours, find, ours, ...); the min and
// median of the per-round ratio ours / find are printed next to the goal.
// Usage: filelist_bench [--files N] [--rounds R]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "BenchSupport.h"
#include "CodePage.h"
#include "StringList.h"
#include "qzFiles.h"

int main(int argc, char** argv) {
  const int files = qzbench::IntOption(argc, argv, "--files", 100000);
  const int rounds = qzbench::IntOption(argc, argv, "--rounds", 9);
  char tmpl[] = "/tmp/qz-filelist-bench-XXXXXX";
  const std::string root = ::mkdtemp(tmpl);
  const std::string folder = root + "/files/";
  ::mkdir(folder.c_str(), 0755);
  // Mixed-case names, so that the list's case-insensitive order differs from the byte order.
  for (int i = 0; i < files; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "%s_%07d.pdf", i % 3 == 0 ? "Report" : i % 3 == 1 ? "invoice" : "Scan", i);
    const int fd = ::open((folder + name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return 1;
    ::close(fd);
  }
  const UnicodeString mask = platform::Utf8ToWide(folder + "*.*");
  const std::string out = root + "/find.out";
  const auto ours = [&] {
    return qzbench::Time([&] {
      TStringList list;
      if (TqzFiles::GetFileListByFileAgeInMinutes(mask, 0, list, faYounger, TqzFiles::faAnyFile, 0) !=
              static_cast<uint32_t>(files) ||
          list.Count() != files)
        std::abort();
    });
  };
  const auto find = [&] { return qzbench::Shell("find '" + folder + "' -printf '%T@ %p\\n' > '" + out + "'"); };
  ours();
  find();
  qzbench::Compare("GetFileListByFileAgeInMinutes over " + std::to_string(files) + " files vs find -printf",
                   rounds, ours, find, 1.5);
  qzbench::Shell("rm -rf '" + root + "'");
  return 0;
}
