// The service log under many producers side by side with a reference build: 64 threads x 10,000
// Log calls on one log object writing its daily file (see logload_worker.cpp), in a worker process
// of this tree and one of the reference, in interleaved rounds (the order swapped every round).
// Prints each side's min and median seconds (first call until every line is written) and peak
// resident memory, and the min and median of the per-round ratios (this tree / reference) with
// their goal: within 1.1x in time and in memory. Every line must reach the file on both sides.
//
//   logload_bench --ref REFERENCE-WORKER [--ours WORKER] [--rounds N] [--producers N] [--lines N]
//
// REFERENCE-WORKER is logload_worker.cpp built against the reference tree
// (bench/configops-ref-worker.sh REF-SOURCE REF-BUILD OUTPUT logload_worker.cpp); WORKER defaults
// to the logload_worker built beside this program.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "TestSupport.h"

namespace {

struct Load {
  double seconds = 0;
  double kib = 0;
};

Load RunWorker(const std::string& worker, const std::string& folder, int producers, int lines) {
  const auto r = qztest::RunProcess({worker, folder, std::to_string(producers), std::to_string(lines)});
  std::istringstream out(r.Out);
  Load load;
  std::size_t written = 0;
  if (r.ExitCode != 0 || !(out >> load.seconds >> load.kib >> written)) {
    std::fprintf(stderr, "%s failed (exit %d): %s%s\n", worker.c_str(), r.ExitCode, r.Out.c_str(), r.Err.c_str());
    std::exit(1);
  }
  if (written != static_cast<std::size_t>(producers) * static_cast<std::size_t>(lines)) {
    std::fprintf(stderr, "%s wrote %zu lines of %d\n", worker.c_str(), written, producers * lines);
    std::exit(1);
  }
  return load;
}

void Row(const char* what, const std::vector<double>& ours, const std::vector<double>& ref) {
  std::vector<double> ratios;
  for (std::size_t i = 0; i < ours.size(); ++i) ratios.push_back(ours[i] / ref[i]);
  std::printf("%-8s %12.3f %12.3f %12.3f %12.3f %8.2f %8.2f %6s\n", what, *std::min_element(ours.begin(), ours.end()),
              qzbench::Median(ours), *std::min_element(ref.begin(), ref.end()), qzbench::Median(ref),
              *std::min_element(ratios.begin(), ratios.end()), qzbench::Median(ratios), "1.1");
}

}  // namespace

int main(int argc, char** argv) {
  std::string ref, ours;
  int rounds = 9, producers = 64, lines = 10000;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--ref" && i + 1 < argc) ref = argv[++i];
    else if (a == "--ours" && i + 1 < argc) ours = argv[++i];
    else if (a == "--rounds" && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
    else if (a == "--producers" && i + 1 < argc) producers = std::max(1, std::atoi(argv[++i]));
    else if (a == "--lines" && i + 1 < argc) lines = std::max(1, std::atoi(argv[++i]));
    else {
      std::fprintf(stderr, "usage: logload_bench --ref REFERENCE-WORKER [--ours WORKER] [--rounds N] "
                           "[--producers N] [--lines N]\n");
      return 2;
    }
  }
  if (ref.empty()) {
    std::fprintf(stderr, "logload_bench: --ref REFERENCE-WORKER is required\n");
    return 2;
  }
  if (ours.empty()) ours = (std::filesystem::path(argv[0]).parent_path() / "logload_worker").string();
  qztest::TempDir folder("qzlogload");
  RunWorker(ours, folder.Path(), producers, lines);  // caches and the file system warm
  RunWorker(ref, folder.Path(), producers, lines);
  std::vector<double> oursSeconds, refSeconds, oursKib, refKib;
  for (int r = 0; r < rounds; ++r) {
    Load a, b;
    if (r % 2 == 0) {
      a = RunWorker(ours, folder.Path(), producers, lines);
      b = RunWorker(ref, folder.Path(), producers, lines);
    } else {
      b = RunWorker(ref, folder.Path(), producers, lines);
      a = RunWorker(ours, folder.Path(), producers, lines);
    }
    oursSeconds.push_back(a.seconds);
    refSeconds.push_back(b.seconds);
    oursKib.push_back(a.kib);
    refKib.push_back(b.kib);
    std::printf("round %d: ours %.3f s %.0f KiB | reference %.3f s %.0f KiB\n", r + 1, a.seconds, a.kib, b.seconds, b.kib);
    std::fflush(stdout);
  }
  std::printf("\n%d producers x %d lines, %d rounds\n", producers, lines, rounds);
  std::printf("%-8s %12s %12s %12s %12s %8s %8s %6s\n", "", "ours min", "ours med", "ref min", "ref med", "ratio",
              "ratio", "goal");
  std::printf("%-8s %12s %12s %12s %12s %8s %8s %6s\n", "", "", "", "", "", "min", "median", "");
  Row("seconds", oursSeconds, refSeconds);
  Row("peak KiB", oursKib, refKib);
  return 0;
}
