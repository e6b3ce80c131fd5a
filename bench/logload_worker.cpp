// One load of the service log, measured inside the process: the worker that logload_bench runs,
// built from this tree and (by logload-ref-worker.sh) from a reference tree, so that both run the
// very same load through their own log.
//
//   logload_worker FOLDER [PRODUCERS [LINES]]
//
// PRODUCERS threads (default 64) each call Log LINES times (default 10,000; info entries of some
// 80 characters) on one log object writing its daily file in FOLDER (console and syslog off).
// Prints the seconds from the first call until the writer has written every line, the process's
// peak resident memory in KiB and the lines that reached the file, on one line.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "CodePage.h"
#include "FormatSettings.h"
#include "qzConsoleTools.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: logload_worker FOLDER [PRODUCERS [LINES]]\n");
    return 2;
  }
  const std::string folder = argv[1];
  const int producers = argc > 2 ? std::atoi(argv[2]) : 64;
  const int lines = argc > 3 ? std::atoi(argv[3]) : 10000;
  for (const char* sub : {"/reg", "/inst", "/log"}) std::filesystem::create_directories(folder + sub);
  ::setenv("KESTA_REGISTRY_DIR", (folder + "/reg").c_str(), 1);
  ::setenv("KESTASYS", (folder + "/inst").c_str(), 1);
  platform::SetFormatSettings(platform::InvariantFormatSettings());
  double seconds = 0;
  {
    TqzConsoleTools tools;
    tools.AsService = true;
    tools.SetLogFile(platform::Utf8ToWide(folder + "/log/load"));
    std::vector<UnicodeString> messages;
    for (int t = 0; t < producers; ++t)
      messages.push_back(platform::Utf8ToWide("producer " + std::to_string(t) +
                                              " reports a document handled in the export batch, all pages"));
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < producers; ++t)
      threads.emplace_back([&, t] {
        ++ready;
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < lines; ++i) tools.Log(qzLog_Info, messages[t]);
      });
    while (ready.load() < producers) std::this_thread::yield();
    const auto start = std::chrono::steady_clock::now();
    go = true;
    for (auto& t : threads) t.join();
    if (!tools.WaitForWriter(600000)) {
      std::fprintf(stderr, "the writer did not finish\n");
      return 1;
    }
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  std::size_t written = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder + "/log")) {
    std::ifstream in(entry.path(), std::ios::binary);
    for (std::string line; std::getline(in, line);) ++written;
    std::filesystem::remove(entry.path());
  }
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("%.6f %ld %zu\n", seconds, usage.ru_maxrss, written);
  return 0;
}
