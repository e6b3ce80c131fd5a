#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "Handover.h"
#include "PageCopies.h"
#include "RunState.h"

namespace kqfexport {

RunState g_run;

void PrintSummary() {
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - g_run.start).count();
  const size_t done = g_run.archived + g_run.testArchived + g_run.heldBack + g_run.failed;
  std::fprintf(stderr, "kqfexport: %zu archived, ", g_run.archived);
  if (g_run.testArchived > 0) std::fprintf(stderr, "%zu archived in test mode (KQF not marked), ", g_run.testArchived);
  if (g_run.heldBack > 0) std::fprintf(stderr, "%zu held back, ", g_run.heldBack);
  std::fprintf(stderr, "%zu failed, %zu skipped in %.2f s\n", g_run.failed, g_run.total - done, seconds);
  std::fflush(stderr);
}


const char* SignalName(int sig) {
  switch (sig) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    case SIGPIPE: return "SIGPIPE";
  }
  return "a signal";
}

void EndBySignal(int sig) {
  ::signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);
}

void CheckOutput() {
  if (!std::ferror(stdout) || errno != EPIPE || g_run.stopSignal != 0) return;
  g_run.stopSignal = SIGPIPE;
  std::fprintf(stderr, "kqfexport: stdout is closed; the run ends once the document in hand is settled\n");
}

namespace {

// Ends the process at once (a second signal, or one while nothing is being sent).
[[noreturn]] void EndNow(int sig) {
  // Taken for good: the main thread writes nothing and touches no copy or record from here on.
  const char* name = SignalName(sig);
  g_run.progress.Clear();
  // stdout is not flushed here: every document's line was flushed when written, and a write that
  // blocks there (a pager left open) would keep the run from ending.
  if (!g_run.documents) {
    // Nothing was being sent (configure, version, temp-path, or a run still reading its input):
    // no copies and nothing to count.
    std::fprintf(stderr, "kqfexport: interrupted by %s\n", name);
    EndBySignal(sig);
  }
  // The coming hand-overs never happened: their records say so again, on disk, so that a machine
  // that stops later does not hold their documents back.
  std::vector<int> unsent;
  if (g_run.window != nullptr)
    for (int fd : *g_run.window)
      if (fd >= 0) unsent.push_back(fd);
  if (g_run.inHand >= 0) unsent.push_back(g_run.inHand);
  for (int fd : unsent) {
    std::string error;
    if (ResetSendRecord(fd, error)) ::fdatasync(fd);
  }
  // And the records already made ready again for documents that failed reach the disk too.
  if (g_run.readied != nullptr) SyncRecords(*g_run.readied);
  if (RemoveCopies(g_run.copies))
    std::fprintf(stderr, "kqfexport: interrupted by %s; the page copies are removed\n", name);
  else
    std::fprintf(stderr, "kqfexport: interrupted by %s; the page copies in %s could not be removed\n", name,
                 g_run.copies.c_str());
  if (!g_run.inPlugin.empty()) {
    if (!g_run.record.empty()) {
      std::fprintf(stderr,
                   "kqfexport: %s was being exported: whether it reached the archive is not known; later runs hold it "
                   "back until it is released (%s)\n",
                   g_run.inPlugin.c_str(), (g_run.record / kSendRecord).c_str());
    } else if (g_run.batch) {
      std::fprintf(stderr, "kqfexport: %s was being prepared: it was not sent\n", g_run.inPlugin.c_str());
    } else {
      std::fprintf(stderr,
                   "kqfexport: %s was being exported: whether it reached the archive is not known; check it before "
                   "running it again\n",
                   g_run.inPlugin.c_str());
    }
  }
  PrintSummary();
  EndBySignal(sig);
}

void HandleSignals(sigset_t set) {
  for (;;) {
    int sig = 0;
    if (::sigwait(&set, &sig) != 0) continue;
    g_run.lock.lock();
    if (!g_run.documents || g_run.stopSignal != 0) EndNow(sig);
    // The first while documents run: the run ends once the document in hand is settled.
    g_run.stopSignal = sig;
    g_run.progress.Clear();
    std::fprintf(stderr,
                 "kqfexport: %s: the run ends once the document in hand is settled (send SIGINT or SIGTERM once more "
                 "to end it at once)\n",
                 SignalName(sig));
    std::fflush(stderr);
    g_run.lock.unlock();
  }
}

}  // namespace

void TakeSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A closed stdout or stderr is an error of the write, never the end of the process.
  ::signal(SIGPIPE, SIG_IGN);
  try {
    std::thread(HandleSignals, set).detach();
  } catch (const std::system_error& e) {
    // No thread to be had (a limit on memory or on processes): nothing has started yet.
    std::fprintf(stderr, "kqfexport: cannot start the thread that takes the signals: %s; nothing is sent\n", e.what());
    std::exit(2);
  }
}

}  // namespace kqfexport
