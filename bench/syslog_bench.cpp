// The service log's syslog output under hard network conditions. Per round it prints the lines
// the receiver got, the lines counted in SysLogDroppedCount, the slowest Log call and the CPU
// time of the writer thread (the process's CPU time less the logging thread's), then the min
// and median of each over the rounds:
//
//   1. A receiver behind a 10 Mbit/s link: a veth pair between two private network namespaces,
//      the sender's side limited by a token bucket filter; one thread logs a burst of 950-byte
//      lines and a burst of short lines. Goal: every line received, none dropped.
//   2. A healthy local receiver on a host with 5,000 UDP sockets (opened by the benchmark in a
//      private namespace): one thread logs short lines as fast as it can.
//   3. A local receiver that has stopped reading (SIGSTOP): lines are logged, the log object
//      lives on for two seconds and is destroyed (SysLogTimeOut 1000 ms); the writer's CPU time
//      while it waits for a receiver that never takes more.
//   5. A slow local receiver (reads one datagram every 200 us) and 6. a local receiver with a
//      4 KiB receive buffer: 20,000 lines of 1,000 bytes. Goal: received + counted = lines (the
//      writer sends only what fits into the receiver's buffer), Log never slow.
//
// Needs root for the namespaces (scenarios 1 and 2; 2 then runs in the machine's namespace).
//
//   syslog_bench [--rounds N] [--lines N] [--rows DIGITS]   (--rows 156: only scenarios 1, 5 and 6)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "CodePage.h"
#include "FormatSettings.h"
#include "NetNamespace.h"
#include "TestSupport.h"
#include "qzConsoleTools.h"

using namespace qzbench;

namespace {

double CpuSeconds(int who) {
  rusage u{};
  ::getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Result {
  uint64_t lines = 0, received = 0, dropped = 0;
  uint64_t droppedBeforeShutdown = 0;  // of dropped: counted while the object lived
  double slowestLogMs = 0, writerCpu = 0, seconds = 0;
  double rssMiB = 0;  // the process's resident size just before the object was destroyed
};

double ResidentMiB() {
  const std::string status = qztest::ReadFile("/proc/self/status");
  const std::size_t at = status.find("VmRSS:");
  return at == std::string::npos ? 0 : std::strtod(status.c_str() + at + 6, nullptr) / 1024.0;
}

struct Scenario {
  const qztest::NetNamespace* senderNs = nullptr;  // where the log object's writer sends from
  const qztest::CountingReceiver* receiver = nullptr;
  std::u16string server;
  int lines = 0;
  int messageBytes = 0;
  uint32_t timeOutMs = 2000;
  bool stopped = false;      // the receiver does not read
  double lingerSeconds = 0;  // the object lives on this long after the last Log (no wait for the writer)
};

Result Run(const Scenario& s, const std::string& work) {
  Result r;
  r.lines = static_cast<uint64_t>(s.lines);
  const uint64_t receivedBefore = s.receiver->Count();
  const UnicodeString message(static_cast<std::size_t>(s.messageBytes), u'x');
  // The writer's reports on standard output go into a file for the round; the last pass says how
  // many messages it gave up at the end.
  std::fflush(stdout);
  const std::string report = work + "/stdout";
  const int saved = ::dup(STDOUT_FILENO);
  const int reportFd = ::open(report.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ::dup2(reportFd, STDOUT_FILENO);
  ::close(reportFd);
  const double processCpu = CpuSeconds(RUSAGE_SELF), ownCpu = CpuSeconds(RUSAGE_THREAD);
  const double start = Now();
  std::unique_ptr<TqzConsoleTools> tools;
  auto make = [&] { tools = std::make_unique<TqzConsoleTools>(); };
  if (s.senderNs != nullptr) s.senderNs->Run(make); else make();
  tools->AsService = true;
  tools->LogToFile = false;
  tools->ServerTechName = u"syslogbench";
  tools->SysLogActive = true;
  tools->SysLogServer = s.server;
  tools->SysLogPort = s.receiver->Port();
  tools->SysLogLevel = 5;
  tools->SysLogTimeOut = s.timeOutMs;
  if (s.stopped) s.receiver->Stop();
  double slowest = 0;
  for (int i = 0; i < s.lines; ++i) {
    const double a = Now();
    tools->Log(qzLog_Info, message);
    slowest = std::max(slowest, Now() - a);
  }
  if (s.lingerSeconds > 0) {
    std::this_thread::sleep_for(std::chrono::duration<double>(s.lingerSeconds));
  } else if (!tools->WaitForWriter(600000)) {
    throw std::runtime_error("the log writer did not finish");
  }
  r.dropped = r.droppedBeforeShutdown = tools->SysLogDroppedCount.load();
  r.rssMiB = ResidentMiB();
  tools.reset();  // sends what still waits (within SysLogTimeOut) and counts the rest
  r.seconds = Now() - start;
  r.writerCpu = (CpuSeconds(RUSAGE_SELF) - processCpu) - (CpuSeconds(RUSAGE_THREAD) - ownCpu);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  {
    const std::string text = qztest::ReadFile(report);
    const std::size_t at = text.find(" syslog messages given up at shutdown");
    const std::size_t open = text.rfind('(', at);
    if (at != std::string::npos && open != std::string::npos)
      r.dropped += std::strtoull(text.c_str() + open + 1, nullptr, 10);
  }
  r.slowestLogMs = slowest * 1000;
  if (s.stopped) s.receiver->Resume();
  // What is still on the link arrives within its queue's 50 ms; the count must stay put for half
  // a second (a receiver that was stopped reads its buffer first).
  uint64_t last = UINT64_MAX, now = s.receiver->Count();
  while (now != last) {
    last = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    now = s.receiver->Count();
  }
  r.received = now - receivedBefore;
  return r;
}

void Report(const char* title, const Scenario& s, int rounds, const std::string& work, bool memory = false) {
  std::printf("%s\n", title);
  std::vector<double> received, dropped, slowest, cpu, seconds;
  for (int i = 0; i < rounds; ++i) {
    const Result r = Run(s, work);
    if (memory)
      std::printf("  round %d: %llu counted as dropped while it lived (over the cap), so it held %llu; "
                  "resident size before destruction %.0f MiB\n",
                  i + 1, static_cast<unsigned long long>(r.droppedBeforeShutdown),
                  static_cast<unsigned long long>(r.lines - r.droppedBeforeShutdown), r.rssMiB);
    received.push_back(static_cast<double>(r.received));
    dropped.push_back(static_cast<double>(r.dropped));
    slowest.push_back(r.slowestLogMs);
    cpu.push_back(r.writerCpu);
    seconds.push_back(r.seconds);
    std::printf("  round %d: %llu lines, received %llu, counted as dropped %llu, "
                "neither received nor counted %lld, slowest Log %.3f ms, writer CPU %.3f s in %.2f s\n",
                i + 1, static_cast<unsigned long long>(r.lines), static_cast<unsigned long long>(r.received),
                static_cast<unsigned long long>(r.dropped),
                static_cast<long long>(r.lines) - static_cast<long long>(r.received + r.dropped), r.slowestLogMs,
                r.writerCpu, r.seconds);
    std::fflush(stdout);
  }
  auto line = [](const char* name, std::vector<double>& v, const char* format) {
    std::printf("  => %s min ", name);
    std::printf(format, *std::min_element(v.begin(), v.end()));
    std::printf(", median ");
    std::printf(format, Median(v));
    std::printf("\n");
  };
  line("received", received, "%.0f");
  line("counted as dropped", dropped, "%.0f");
  line("slowest Log (ms)", slowest, "%.3f");
  line("writer CPU (s)", cpu, "%.3f");
  line("wall time (s)", seconds, "%.2f");
  std::printf("\n");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = IntOption(argc, argv, "--rounds", 3);
  const int lines = IntOption(argc, argv, "--lines", 100000);
  const std::string rows = std::to_string(IntOption(argc, argv, "--rows", 123456));
  auto want = [&rows](char row) { return rows.find(row) != std::string::npos; };
  try {
    qztest::TempDir work("qzsyslogbench");
    for (const char* sub : {"/reg", "/inst"}) ::mkdir((work.Path() + sub).c_str(), 0755);
    ::setenv("KESTA_REGISTRY_DIR", (work.Path() + "/reg").c_str(), 1);
    ::setenv("KESTASYS", (work.Path() + "/inst").c_str(), 1);
    platform::SetFormatSettings(platform::InvariantFormatSettings());

    if (want('1')) {
      qztest::SlowLink link("10mbit");
      if (!link.Why().empty()) {
        std::printf("1. skipped: %s\n\n", link.Why().c_str());
      } else {
        qztest::CountingReceiver receiver("10.77.0.2", &link.Receiver(), 8 << 20);
        Scenario s;
        s.senderNs = &link.Sender();
        s.receiver = &receiver;
        s.server = u"10.77.0.2";
        s.lines = 3000;
        s.messageBytes = 950;
        Report("1a. receiver behind a 10 Mbit/s link, 3,000 lines of 950 bytes (2.9 MB, 2.3 s of link time)", s,
               rounds, work.Path());
        s.lines = 20000;
        s.messageBytes = 60;
        Report("1b. receiver behind a 10 Mbit/s link, 20,000 lines of 60 bytes", s, rounds, work.Path());
      }
    }
    if (want('2') || want('3') || want('4')) {
      rlimit limit{};
      ::getrlimit(RLIMIT_NOFILE, &limit);
      limit.rlim_cur = std::max<rlim_t>(limit.rlim_cur, std::min<rlim_t>(limit.rlim_max, 8192));
      ::setrlimit(RLIMIT_NOFILE, &limit);
      qztest::NetNamespace ns;
      const bool own = ns.Why().empty() && ns.Shell("ip link set lo up") == 0;
      std::vector<int> sockets;
      auto open = [&] {
        for (int i = 0; i < 5000; ++i) {
          const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
          sockaddr_in a{};
          a.sin_family = AF_INET;
          a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            throw std::runtime_error("cannot open 5,000 UDP sockets (descriptor limit?)");
          sockets.push_back(fd);
        }
      };
      if (own) ns.Run(open); else open();
      qztest::CountingReceiver receiver("127.0.0.1", own ? &ns : nullptr);
      Scenario s;
      s.senderNs = own ? &ns : nullptr;
      s.receiver = &receiver;
      s.server = u"127.0.0.1";
      s.lines = lines;
      s.messageBytes = 60;
      const std::string title = "2. healthy local receiver, 5,000 UDP sockets open, " + std::to_string(lines) +
                                " lines of 60 bytes" + (own ? "" : " (machine's namespace)");
      if (want('2')) Report(title.c_str(), s, rounds, work.Path());
      qztest::CountingReceiver stopped("127.0.0.1", own ? &ns : nullptr);
      s.receiver = &stopped;
      s.lines = 10000;
      s.stopped = true;
      s.lingerSeconds = 2;
      s.timeOutMs = 1000;
      const std::string title3 = std::string("3. local receiver stopped, 5,000 UDP sockets open, 10,000 lines, ") +
                                 "2 s until destruction, SysLogTimeOut 1000 ms";
      if (want('3')) Report(title3.c_str(), s, rounds, work.Path());
      s.lines = 1000000;
      s.messageBytes = 100;
      s.lingerSeconds = 1;
      s.timeOutMs = 100;
      if (want('4'))
        Report("4. local receiver stopped, 1,000,000 lines of 100 characters: what the 64 MiB backlog holds", s, 1,
               work.Path(), true);
      for (int fd : sockets) ::close(fd);
    }
    if (want('5') || want('6')) {
      qztest::CountingReceiver slow("127.0.0.1", nullptr, 0, 200);
      Scenario s;
      s.receiver = &slow;
      s.server = u"127.0.0.1";
      s.lines = 20000;
      s.messageBytes = 1000;
      if (want('5'))
        Report("5. slow local receiver (one datagram every 200 us), 20,000 lines of 1,000 bytes", s, rounds,
               work.Path());
      qztest::CountingReceiver small("127.0.0.1", nullptr, 4096);
      s.receiver = &small;
      if (want('6'))
        Report("6. local receiver with a 4 KiB receive buffer, 20,000 lines of 1,000 bytes", s, rounds, work.Path());
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "syslog_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
