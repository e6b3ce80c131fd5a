// What the main thread and the signal thread share while documents run: the page copies of the
// document in progress, the records of the coming hand-overs, the counts for the summary, the
// progress bar; and the signal handling.
//
// Signals: SIGINT, SIGTERM and SIGHUP are blocked in every thread and taken by one thread of their
// own. While documents run, the first of them asks the run to end at the next point where the
// document in hand is settled (its result known and recorded); a second one, or one that comes
// while nothing is being sent, ends the process at once, also while the plug-in is busy sending a
// large page: the copies are removed, the records of the coming hand-overs that were never handed
// over are made ready again (synced), the summary is written. SIGPIPE is ignored: a write to a
// closed stdout (`| head`) ends the run like the first signal. The main thread changes the copies
// and the records only under RunState's lock, so the signal thread always finds them in a whole
// state; it writes a document's line (once the document is settled) with the lock let go, so that
// a write to stdout that blocks keeps no signal from being taken.
#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace kqfexport {


class Progress {
 public:
  void Enable(size_t total) {
    total_ = total;
    enabled_ = true;
  }
  void Show(size_t done) {
    if (!enabled_) return;
    const int width = 30;
    const int filled = total_ == 0 ? width : static_cast<int>(done * width / total_);
    std::fprintf(stderr, "\r[%s%s] %zu/%zu", std::string(static_cast<size_t>(filled), '#').c_str(),
                 std::string(static_cast<size_t>(width - filled), ' ').c_str(), done, total_);
    std::fflush(stderr);
  }
  void Clear() {
    if (!enabled_) return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
  }

 private:
  size_t total_ = 0;
  bool enabled_ = false;
};

struct RunState {
  std::mutex lock;  // guards everything below and the messages on stderr while documents run
  std::filesystem::path copies;  // the copy folder of the document in progress; empty when there is none
  std::string inPlugin;  // the document the plug-in is working on; empty when none
  std::filesystem::path record;       // its folder, once its hand-over is recorded there; empty otherwise
  Progress progress;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  size_t total = 0, archived = 0, testArchived = 0, heldBack = 0, failed = 0;
  bool documents = false;  // export or batch: documents are being sent (the summary counts them)
  bool batch = false;      // batch: a document goes to the plug-in only with its hand-over recorded
  // The open records that say "next" and were not handed over: those of the coming documents
  // (-1 where there is none) and the one of the document in hand until it says "sending".
  const std::vector<int>* window = nullptr;
  // The open records made ready again (their documents stay in the batch) and not synced yet.
  const std::vector<int>* readied = nullptr;
  int inHand = -1;
  int stopSignal = 0;      // the signal that asked the run to end once the document in hand is settled
};

extern RunState g_run;

// The summary line; called with g_run.lock held.
void PrintSummary();

// The signal's name for messages.
const char* SignalName(int sig);

// Ends the process the way the signal would have ended it.
[[noreturn]] void EndBySignal(int sig);

// After a line on stdout: when stdout is closed (EPIPE), the run is asked to end as by a first
// signal. Called with g_run.lock held.
void CheckOutput();

// Blocks the signals that end a run in this thread and in every thread started after it (the
// plug-in's included), and hands them to a thread of their own. Called before any thread exists.
void TakeSignals();

}  // namespace kqfexport
