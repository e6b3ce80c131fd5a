// File toolbox speed, each side by side with a real tool or the least work the goal allows,
// in interleaved rounds (ours, reference, ours, ...); every benchmark prints the min and median
// of the per-round ratio ours / reference as counters.
//
//   LoadFileToString_100MB   LoadFileToString of a 100 MB file from a warm cache
//                            vs `cat file > /dev/null`                       goal: within 1.2x
//   GetFreeFileName_1000     GetFreeFileName with 1,000 taken duplicates ("a.txt", "a-2.txt" ...)
//                            vs 1,001 bare lstat calls on the same names (the least work possible)
//   GetPathList_10000        GetPathList (recursive) over 10,000 folders vs `find root -type d`
//   CopyFile32_1GiB          CopyFile32 (replacing) and StreamCopyFile of 1 GiB vs `cp`  goal: within 1.1x
//   CompareFile_1GiB         CompareFile of two 1 GiB files vs `md5sum a b`; peak_rss_MiB is the
//                            process's peak resident size during the comparison  goal: under 64 MiB
//   SyncCopyFile32_10000     SyncCopyFile32 of 10,000 files in 200 folders vs `rsync -a --delete`,
//                            the first run (empty target) and the second (nothing to copy)
//                                                     goal: first and second run within 1.5x
//   TreeCopy_10000           CopyFile32 with sub-folders of those 10,000 files vs `cp -a`
//                                                     goal: within 1.0x (ahead of cp)
//   SyncCopyFile32_Syscalls  the system calls of one first mirror of those 10,000 files, per file,
//                            counted by `strace -f -c` (this program run again for one mirror),
//                            beside those of `rsync -a` for the same tree
//   TreeCopy_Depth           CopyFile32 with sub-folders of a chain of 2,000 nested folders (one
//                            file each) vs the same of 1,000 folders: the time per folder must not
//                            grow with the depth                    goal: within 2.6x (2.0 is linear)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <cstdlib>
#include <numeric>
#include <string>
#include <vector>

#include "CodePage.h"
#include "StringList.h"
#include "qzFiles.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(const std::function<void()>& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs a program with standard output to /dev/null and waits for it.
void Run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
  }
  posix_spawn_file_actions_destroy(&actions);
}

// Interleaved rounds; reports the min and median of ours / reference and both medians.
void Compare(benchmark::State& state, int rounds, const std::function<void()>& ours,
             const std::function<void()>& reference, const char* label) {
  std::vector<double> ratios, oursTimes, refTimes;
  for (auto _ : state) {
    for (int r = 0; r < rounds; ++r) {
      const double a = Seconds(ours);
      const double b = Seconds(reference);
      oursTimes.push_back(a);
      refTimes.push_back(b);
      ratios.push_back(a / b);
    }
    state.SetIterationTime(std::accumulate(oursTimes.begin(), oursTimes.end(), 0.0));
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double minRatio = *std::min_element(ratios.begin(), ratios.end());
  const double medRatio = median(ratios);
  state.counters["min_ratio"] = minRatio;
  state.counters["median_ratio"] = medRatio;
  state.counters["ours_ms"] = median(oursTimes) * 1e3;
  state.counters["ref_ms"] = median(refTimes) * 1e3;
  std::printf("%s: ours %.3f ms, reference %.3f ms (medians); ratio min %.3f, median %.3f\n", label,
              median(oursTimes) * 1e3, median(refTimes) * 1e3, minRatio, medRatio);
}

struct TempFolder {
  std::string path;
  TempFolder() {
    char tmpl[] = "/tmp/qz-files-bench-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

void BM_LoadFileToString_100MB(benchmark::State& state) {
  TempFolder dir;
  const std::string file = dir.path + "/big.bin";
  {
    std::string block(1 << 20, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
    FILE* f = std::fopen(file.c_str(), "wb");
    for (int i = 0; i < 100; ++i) std::fwrite(block.data(), 1, block.size(), f);
    std::fclose(f);
  }
  const UnicodeString wfile = platform::Utf8ToWide(file);
  AnsiString data;
  // Both sides once before the rounds: the file in the page cache, cat and the loader warm.
  TqzFiles::LoadFileToString(wfile, data);
  Run({"cat", file});
  Compare(state, 25,
          [&] {
            AnsiString d;
            if (!TqzFiles::LoadFileToString(wfile, d) || d.size() != 100u << 20) std::abort();
          },
          [&] { Run({"cat", file}); }, "LoadFileToString 100 MB vs cat");
}
BENCHMARK(BM_LoadFileToString_100MB)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_GetFreeFileName_1000(benchmark::State& state) {
  TempFolder dir;
  std::vector<std::string> names = {dir.path + "/a.txt"};
  for (int n = 2; n <= 1000; ++n) names.push_back(dir.path + "/a-" + std::to_string(n) + ".txt");
  for (const std::string& n : names) close(open(n.c_str(), O_WRONLY | O_CREAT, 0644));
  names.push_back(dir.path + "/a-1001.txt");
  const UnicodeString dest = platform::Utf8ToWide(dir.path + "/a.txt");
  Compare(state, 21,
          [&] {
            if (TqzFiles::GetFreeFileName(dest).empty()) std::abort();
          },
          [&] {
            struct stat st {};
            for (const std::string& n : names)
              if (lstat(n.c_str(), &st) != 0) break;
          },
          "GetFreeFileName over 1,000 duplicates vs 1,001 lstat calls");
}
BENCHMARK(BM_GetFreeFileName_1000)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_GetPathList_10000(benchmark::State& state) {
  TempFolder dir;
  const std::string root = dir.path + "/root";
  mkdir(root.c_str(), 0755);
  int made = 0;
  for (int a = 0; a < 100 && made < 10000; ++a) {
    const std::string l1 = root + "/folder" + std::to_string(a);
    mkdir(l1.c_str(), 0755);
    ++made;
    for (int b = 0; b < 99 && made < 10000; ++b, ++made) mkdir((l1 + "/sub" + std::to_string(b)).c_str(), 0755);
  }
  const UnicodeString wroot = platform::Utf8ToWide(root + "/");
  Compare(state, 11,
          [&] {
            TStringList list;
            TqzFiles::GetPathList(wroot, list, true, true);
            if (list.Count() != 10001) std::abort();
          },
          [&] { Run({"find", root, "-type", "d"}); }, "GetPathList over 10,000 folders vs find");
}
BENCHMARK(BM_GetPathList_10000)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);


void WriteBigFile(const std::string& file, size_t mib, unsigned seed) {
  std::string block(1 << 20, '\0');
  FILE* f = std::fopen(file.c_str(), "wb");
  for (size_t i = 0; i < mib; ++i) {
    for (size_t k = 0; k < block.size(); k += 64) block[k] = static_cast<char>(seed + i + k);
    std::fwrite(block.data(), 1, block.size(), f);
  }
  std::fclose(f);
}

void BM_CopyFile32_1GiB(benchmark::State& state) {
  TempFolder dir;
  const std::string from = dir.path + "/big.bin", to = dir.path + "/copy.bin", cpTo = dir.path + "/cp.bin";
  WriteBigFile(from, 1024, 1);
  const UnicodeString wfrom = platform::Utf8ToWide(from), wto = platform::Utf8ToWide(to);
  Compare(state, 3, [&] { if (!TqzFiles::CopyFile32(wfrom, wto, uint32_t{0})) std::abort(); },
          [&] { Run({"cp", from, cpTo}); }, "CopyFile32 1 GiB vs cp");
  std::printf("StreamCopyFile 1 GiB: ");
  std::fflush(stdout);
  const double stream = Seconds([&] { TqzFiles::StreamCopyFile(wfrom, platform::Utf8ToWide(dir.path + "/s.bin"), OVERWRITE); });
  const double cp = Seconds([&] { Run({"cp", from, cpTo}); });
  std::printf("ours %.1f ms, cp %.1f ms, ratio %.3f\n", stream * 1e3, cp * 1e3, stream / cp);
}
BENCHMARK(BM_CopyFile32_1GiB)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

double PeakRssMiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

void BM_CompareFile_1GiB(benchmark::State& state) {
  TempFolder dir;
  const std::string a = dir.path + "/a.bin", b = dir.path + "/b.bin";
  WriteBigFile(a, 1024, 3);
  WriteBigFile(b, 1024, 3);
  const UnicodeString wa = platform::Utf8ToWide(a), wb = platform::Utf8ToWide(b);
  std::ofstream("/proc/self/clear_refs") << "5";
  const double before = PeakRssMiB();
  Compare(state, 3, [&] { if (!TqzFiles::CompareFile(wa, wb)) std::abort(); }, [&] { Run({"md5sum", a, b}); },
          "CompareFile 2 x 1 GiB vs md5sum");
  state.counters["peak_rss_MiB"] = PeakRssMiB();
  std::printf("CompareFile peak RSS %.1f MiB (before %.1f MiB)\n", PeakRssMiB(), before);
}
BENCHMARK(BM_CompareFile_1GiB)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// 10,000 files of about 1,000 bytes in 200 folders below `src`.
void MakeTree10000(const std::string& src) {
  mkdir(src.c_str(), 0755);
  for (int f = 0; f < 200; ++f) {
    const std::string folder = src + "/folder" + std::to_string(f);
    mkdir(folder.c_str(), 0755);
    for (int i = 0; i < 50; ++i) std::ofstream(folder + "/file" + std::to_string(i) + ".txt") << std::string(1000 + i, 'x');
  }
}

void BM_SyncCopyFile32_10000(benchmark::State& state) {
  TempFolder dir;
  const std::string src = dir.path + "/src";
  MakeTree10000(src);
  const UnicodeString wsrc = platform::Utf8ToWide(src + "/*.*");
  int round = 0;
  std::vector<double> first, second;
  for (auto _ : state) {
    for (int r = 0; r < 5; ++r, ++round) {
      const std::string ours = dir.path + "/ours" + std::to_string(round), theirs = dir.path + "/rsync" + std::to_string(round);
      const UnicodeString wours = platform::Utf8ToWide(ours);
      const double a1 = Seconds([&] { TqzFiles::SyncCopyFile32(wsrc, wours, true, false, false, nullptr); });
      const double b1 = Seconds([&] { Run({"rsync", "-a", "--delete", src + "/", theirs + "/"}); });
      const double a2 = Seconds([&] {
        if (TqzFiles::SyncCopyFile32(wsrc, wours, true, false, false, nullptr) != 0) std::abort();
      });
      const double b2 = Seconds([&] { Run({"rsync", "-a", "--delete", src + "/", theirs + "/"}); });
      first.push_back(a1 / b1);
      second.push_back(a2 / b2);
      std::printf("SyncCopyFile32 round %d: first %.1f ms vs rsync %.1f ms; second %.1f ms vs rsync %.1f ms\n", r,
                  a1 * 1e3, b1 * 1e3, a2 * 1e3, b2 * 1e3);
    }
    state.SetIterationTime(1);
  }
  std::sort(first.begin(), first.end());
  std::sort(second.begin(), second.end());
  state.counters["first_min_ratio"] = first.front();
  state.counters["first_median_ratio"] = first[first.size() / 2];
  state.counters["second_min_ratio"] = second.front();
  state.counters["second_median_ratio"] = second[second.size() / 2];
  std::printf("SyncCopyFile32 10,000 files vs rsync: first run ratio min %.2f, median %.2f; second run ratio min %.2f, "
              "median %.2f (goal: at most 1.5)\n",
              first.front(), first[first.size() / 2], second.front(), second[second.size() / 2]);
}
BENCHMARK(BM_SyncCopyFile32_10000)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// CopyFile32 with sub-folders of the same 10,000 files into a new folder vs `cp -a`.
void BM_TreeCopy_10000(benchmark::State& state) {
  TempFolder dir;
  const std::string src = dir.path + "/src";
  MakeTree10000(src);
  const UnicodeString wsrc = platform::Utf8ToWide(src + "/*.*");
  int round = 0;
  Compare(
      state, 5,
      [&] {
        if (TqzFiles::CopyFile32(wsrc, platform::Utf8ToWide(dir.path + "/ours" + std::to_string(round) + "/"), true) !=
            10000)
          std::abort();
      },
      [&] { Run({"cp", "-a", src, dir.path + "/cp" + std::to_string(round++)}); }, "CopyFile32 tree of 10,000 files vs cp -a");
}
BENCHMARK(BM_TreeCopy_10000)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// One mirror of QZ_MIRROR_SOURCE into QZ_MIRROR_TARGET when both are set (this program run again
// under strace by BM_SyncCopyFile32_Syscalls); nothing otherwise.
void BM_MirrorOnce(benchmark::State& state) {
  const char* source = std::getenv("QZ_MIRROR_SOURCE");
  const char* target = std::getenv("QZ_MIRROR_TARGET");
  for (auto _ : state) {
    if (source != nullptr && target != nullptr)
      TqzFiles::SyncCopyFile32(platform::Utf8ToWide(std::string(source) + "/*.*"), platform::Utf8ToWide(target), true,
                               false, false, nullptr);
  }
}
BENCHMARK(BM_MirrorOnce)->Iterations(1);

// The calls of `strace -f -c` output by name (its summary table).
std::map<std::string, long> SyscallCounts(const std::string& file) {
  std::map<std::string, long> counts;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string word; words >> word;) w.push_back(word);
    // "% time  seconds  usecs/call  calls  [errors]  syscall"
    if (w.size() < 5 || w.back() == "total" || w.back() == "syscall") continue;
    try {
      std::stod(w[0]);
      counts[w.back()] = std::stol(w[3]);
    } catch (...) {
    }
  }
  return counts;
}

void BM_SyncCopyFile32_Syscalls(benchmark::State& state) {
  TempFolder dir;
  const std::string src = dir.path + "/src";
  mkdir(src.c_str(), 0755);
  constexpr int kFiles = 10000;
  for (int f = 0; f < 200; ++f) {
    const std::string folder = src + "/folder" + std::to_string(f);
    mkdir(folder.c_str(), 0755);
    for (int i = 0; i < 50; ++i) std::ofstream(folder + "/file" + std::to_string(i) + ".txt") << std::string(1000 + i, 'x');
  }
  char self[4096] = {};
  if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) std::abort();
  std::map<std::string, long> ours, idle, rsync;
  for (auto _ : state) {
    // The program's own start and end, without a mirror, is taken off.
    Run({"strace", "-f", "-c", "-o", dir.path + "/idle.txt", self, "--benchmark_filter=^BM_MirrorOnce/"});
    Run({"env", "QZ_MIRROR_SOURCE=" + src, "QZ_MIRROR_TARGET=" + dir.path + "/ours", "strace", "-f", "-c", "-o",
         dir.path + "/ours.txt", self, "--benchmark_filter=^BM_MirrorOnce/"});
    Run({"strace", "-f", "-c", "-o", dir.path + "/rsync.txt", "rsync", "-a", src + "/", dir.path + "/rsync/"});
    ours = SyscallCounts(dir.path + "/ours.txt");
    idle = SyscallCounts(dir.path + "/idle.txt");
    rsync = SyscallCounts(dir.path + "/rsync.txt");
    state.SetIterationTime(1);
  }
  const auto perFile = [&](std::map<std::string, long>& counts, std::initializer_list<const char*> names, bool ownStart) {
    long n = 0;
    for (const char* name : names) n += counts[name] - (ownStart ? idle[name] : 0);
    return static_cast<double>(n) / kFiles;
  };
  const auto stats = {"newfstatat", "fstat", "statx", "stat", "lstat", "fstatat64"};
  const auto opens = {"openat", "open"};
  const auto seeks = {"lseek"};
  std::printf("SyncCopyFile32 first mirror, system calls per file (strace -f -c over %d files):\n", kFiles);
  std::printf("  stat family: ours %.2f, rsync -a %.2f\n", perFile(ours, stats, true), perFile(rsync, stats, false));
  std::printf("  opens:       ours %.2f, rsync -a %.2f\n", perFile(ours, opens, true), perFile(rsync, opens, false));
  std::printf("  lseek:       ours %.2f, rsync -a %.2f\n", perFile(ours, seeks, true), perFile(rsync, seeks, false));
  long total = 0, idleTotal = 0, rsyncTotal = 0;
  for (const auto& [name, n] : ours) total += n;
  for (const auto& [name, n] : idle) idleTotal += n;
  for (const auto& [name, n] : rsync) rsyncTotal += n;
  std::printf("  all calls:   ours %.2f, rsync -a %.2f\n", static_cast<double>(total - idleTotal) / kFiles,
              static_cast<double>(rsyncTotal) / kFiles);
  std::printf("  ours by call:");
  for (const auto& [name, n] : ours)
    if (n - idle[name] >= kFiles / 100) std::printf(" %s %.2f", name.c_str(), static_cast<double>(n - idle[name]) / kFiles);
  std::printf("\n");
  state.counters["stat_per_file"] = perFile(ours, stats, true);
  state.counters["open_per_file"] = perFile(ours, opens, true);
  state.counters["lseek_per_file"] = perFile(ours, seeks, true);
}
BENCHMARK(BM_SyncCopyFile32_Syscalls)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// A chain of `levels` nested folders "d" below `root`, one small file in the root and in each,
// made through descriptors so that no path grows with the depth.
void MakeChain(const std::string& root, int levels) {
  mkdir(root.c_str(), 0755);
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int level = 0; level <= levels && fd >= 0; ++level) {
    const int file = openat(fd, "f.txt", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (file >= 0) {
      if (write(file, "level\n", 6) != 6) std::abort();
      close(file);
    }
    int next = -1;
    if (level < levels && mkdirat(fd, "d", 0755) == 0) next = openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(fd);
    fd = next;
  }
  if (fd >= 0) close(fd);
}

void BM_TreeCopy_Depth(benchmark::State& state) {
  // The deeper tree must not be cut by the descriptor limit whatever the copy holds open.
  rlimit limit {};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  TempFolder dir;
  MakeChain(dir.path + "/s1000", 1000);
  MakeChain(dir.path + "/s2000", 2000);
  const auto copy = [&](int levels) {
    const std::string target = dir.path + "/t" + std::to_string(levels);
    const UnicodeString from = platform::Utf8ToWide(dir.path + "/s" + std::to_string(levels) + "/*.*");
    const UnicodeString to = platform::Utf8ToWide(target + "/");
    int32_t copied = 0;
    const double seconds = Seconds([&] { copied = TqzFiles::CopyFile32(from, to, true); });
    if (copied != levels + 1) {
      std::fprintf(stderr, "copy of %d levels copied %d files\n", levels, static_cast<int>(copied));
      std::abort();
    }
    Run({"rm", "-rf", target});  // not timed
    return seconds;
  };
  copy(1000);  // warm: both trees in the caches
  copy(2000);
  std::vector<double> ratios, deep, shallow;
  for (auto _ : state) {
    for (int r = 0; r < 5; ++r) {
      const double a = copy(2000);
      const double b = copy(1000);
      deep.push_back(a);
      shallow.push_back(b);
      ratios.push_back(a / b);
      std::printf("TreeCopy round %d: 2,000 levels %.1f ms, 1,000 levels %.1f ms, ratio %.2f\n", r, a * 1e3, b * 1e3,
                  a / b);
      std::fflush(stdout);
    }
    state.SetIterationTime(std::accumulate(deep.begin(), deep.end(), 0.0));
  }
  std::sort(ratios.begin(), ratios.end());
  std::sort(deep.begin(), deep.end());
  std::sort(shallow.begin(), shallow.end());
  state.counters["min_ratio"] = ratios.front();
  state.counters["median_ratio"] = ratios[ratios.size() / 2];
  std::printf("TreeCopy 2,000 vs 1,000 levels: %.1f ms vs %.1f ms (medians); ratio min %.2f, median %.2f (goal: at most 2.6)\n",
              deep[deep.size() / 2] * 1e3, shallow[shallow.size() / 2] * 1e3, ratios.front(), ratios[ratios.size() / 2]);
}
BENCHMARK(BM_TreeCopy_Depth)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
