// The server's own ceilings when its options set none: thousands of idle connections and parallel
// large uploads from a Python client leave it answering normal requests, with the bodies held in
// memory at once within the budget and the process's peak resident size bounded.
#include "HttpServer.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "TestSupport.h"

// The address sanitizer keeps freed blocks in a quarantine (256 MiB) before reusing them, which
// would count freed bodies as resident; here they are given back at once.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=0"; }

namespace {

using platform::HttpContext;
using platform::HttpRequestInfo;
using platform::HttpResponseInfo;
using platform::HttpServer;
using platform::HttpServerConfig;

constexpr uint64_t kMiB = 1024 * 1024;

// Sets the soft limit on open descriptors for the life of the object.
class ScopedFileLimit {
 public:
  explicit ScopedFileLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &old_);
    rlimit r = old_;
    r.rlim_cur = std::min(soft, old_.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &r);
  }
  ~ScopedFileLimit() { ::setrlimit(RLIMIT_NOFILE, &old_); }
  static rlim_t Hard() {
    rlimit r{};
    ::getrlimit(RLIMIT_NOFILE, &r);
    return r.rlim_max;
  }

 private:
  rlimit old_{};
};

uint64_t StatusKiB(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.compare(0, field.size(), field) == 0) return std::stoull(line.substr(field.size()));
  return 0;
}

// The number of this process's threads that wait in epoll, as a connection does for its request
// (the system call each thread is in, from /proc/self/task/*/syscall).
int ThreadsWaitingInEpoll() {
  const std::string calls[] = {
#ifdef SYS_epoll_wait
      std::to_string(SYS_epoll_wait),
#endif
      std::to_string(SYS_epoll_pwait)};
  int waiting = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream in(task.path() / "syscall");
    std::string call;
    in >> call;
    if (std::find(std::begin(calls), std::end(calls), call) != std::end(calls)) ++waiting;
  }
  return waiting;
}

// The Python client: opens IDLE connections that never send a byte, asks for /mark, then sends POSTS uploads of
// SIZE bytes at once (each with Content-Length) and, while they run, one plain GET; prints one
// line per upload ("status body") and the GET's status line. Every upload and the GET use their
// own connection.
const char* kClient = R"(
import resource, socket, sys, threading, time
port, idle, posts, size = (int(a) for a in sys.argv[1:5])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
held = [socket.create_connection(('127.0.0.1', port)) for _ in range(idle)]

def answer(s):
    s.settimeout(900)
    data = b''
    while b'\r\n\r\n' not in data:
        more = s.recv(65536)
        if not more:
            return 'closed', b''
        data += more
    head, _, body = data.partition(b'\r\n\r\n')
    length = int([l.split(b':')[1] for l in head.split(b'\r\n') if l.lower().startswith(b'content-length:')][0])
    while len(body) < length:
        more = s.recv(65536)
        if not more:
            break
        body += more
    return head.split(b'\r\n')[0].decode(), body

# The server notes its resident size once it holds the idle connections.
s = socket.create_connection(('127.0.0.1', port))
s.sendall(b'GET /mark HTTP/1.1\r\nHost: x\r\n\r\n')
answer(s)

results = [None] * posts
def upload(i):
    s = socket.create_connection(('127.0.0.1', port))
    s.sendall(b'POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n' % size)
    chunk = bytes([65 + i]) * (1 << 20)
    left = size
    try:
        while left:
            n = min(left, len(chunk))
            s.sendall(chunk[:n])
            left -= n
    except OSError:
        pass
    status, body = answer(s)
    results[i] = status + ' ' + body.decode()
threads = [threading.Thread(target=upload, args=(i,)) for i in range(posts)]
for t in threads: t.start()
# At its ceiling the server refuses a connection (503, or a close) while it has none it may close
# for it: those it asked to close are still closing, and the newest have not yet started to wait
# for a request. That passes as the server catches up; a client comes back, as this one does (the
# bound only keeps a server that never makes room from hanging the test).
for attempt in range(6000):
    s = socket.create_connection(('127.0.0.1', port))
    s.sendall(b'GET /plain HTTP/1.1\r\nHost: x\r\n\r\n')
    status, body = answer(s)
    s.close()
    if status != 'closed' and not status.startswith('HTTP/1.1 503'):
        break
    time.sleep(0.01)
for t in threads: t.join()
for r in results: print(r)
print(status, body.decode())
)";

struct Recorder {
  int idleConnections = 0;
  std::mutex mutex;
  int bodies = 0, peakBodies = 0;
  uint64_t startKiB = 0, markKiB = 0;
  void Handle(HttpRequestInfo& request, HttpResponseInfo& response) {
    if (request.Path == "/mark") {
      // Each idle connection's thread sets itself up after the server accepted it and then waits
      // in epoll for a request; on a busy machine some are still setting up when this request
      // comes. The mark waits until they all wait, so that their memory is not counted as the
      // uploads'. (Bounded, so that a fault here ends in the size check rather than a hang.)
      for (int polls = 0; ThreadsWaitingInEpoll() < idleConnections && polls < 30000; ++polls)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::ofstream("/proc/self/clear_refs") << "5";  // the peak resident size starts from now
      markKiB = StatusKiB("VmRSS:");
    }
    if (request.Path != "/upload") {
      response.Body = "plain";
      return;
    }
    // Count the bodies alive at once; the request's body is this handler's until it returns.
    {
      std::lock_guard lock(mutex);
      peakBodies = std::max(peakBodies, ++bodies);
    }
    const std::string& body = request.Body;
    const bool uniform = !body.empty() && body.find_first_not_of(body[0]) == std::string::npos;
    response.Body = std::to_string(body.size()) + (uniform ? std::string(1, body[0]) : "?");
    std::lock_guard lock(mutex);
    --bodies;
  }
};

// 3,000 connections that never send anything and eight 60 MB uploads at once: the uploads are
// admitted as the budget allows (all of them in the end, none with more than two bodies in
// memory together), the plain request is answered meanwhile, and the peak resident size grows by
// far less than the eight bodies would take.
TEST(HttpServerLimits, IdleConnectionsAndLargeUploadsStayWithinTheCeilings) {
  ScopedFileLimit files(std::min<rlim_t>(ScopedFileLimit::Hard(), 65536));
  HttpServerConfig config;
  config.Bindings = {{"127.0.0.1", false}};
  // Uploads wait for room up to the read time-out; a busy machine must not turn waiting into 503.
  config.ReadTimeoutMs = 900000;
  HttpServer server(config);
  Recorder recorder;
  recorder.idleConnections = 3000;
  server.SetHandler([&](HttpContext&, HttpRequestInfo& request, HttpResponseInfo& response) {
    recorder.Handle(request, response);
  });
  server.Start();
  EXPECT_EQ(server.BodyMemoryLimit(), 128 * kMiB);
  const uint64_t start = StatusKiB("VmRSS:");
  const uint64_t size = 60 * 1000 * 1000;
  const std::string out =
      qztest::RunPython(kClient, {std::to_string(server.Port()), std::to_string(recorder.idleConnections), "8",
                                  std::to_string(size)});
  const uint64_t grown = (StatusKiB("VmHWM:") - recorder.markKiB) / 1024;
  std::string expected;
  for (int i = 0; i < 8; ++i) expected += "HTTP/1.1 200 OK " + std::to_string(size) + char('A' + i) + "\n";
  expected += "HTTP/1.1 200 OK plain\n";
  EXPECT_EQ(out, expected);
  EXPECT_LE(recorder.peakBodies, 2);
  std::printf("connection ceiling %d; 3,000 idle connections took %llu MiB, the uploads %llu MiB more at their peak\n",
              server.ConnectionLimit(), static_cast<unsigned long long>((recorder.markKiB - start) / 1024),
              static_cast<unsigned long long>(grown));
  // Eight bodies at once would take 480 MB; the budget holds two. (What the idle connections
  // cost depends on the build: a sanitizer's bookkeeping per thread outweighs the rest; the
  // benchmark measures the whole process in a release build.)
  EXPECT_LT(grown, 256u);
}

// With few descriptors to spare the ceiling is low; connections that never send anything beyond
// it make room for new ones, so normal requests are still answered, and the open connections never
// exceed the ceiling by more than those being closed.
TEST(HttpServerLimits, ConnectionCeilingFollowsTheDescriptorLimit) {
  HttpServerConfig config;
  config.Bindings = {{"127.0.0.1", false}};
  HttpServer server(config);
  server.SetHandler([](HttpContext&, HttpRequestInfo&, HttpResponseInfo& response) { response.Body = "plain"; });
  {
    ScopedFileLimit files(400);
    server.Start();
  }
  const int ceiling = server.ConnectionLimit();
  EXPECT_GE(ceiling, 8);
  EXPECT_LE(ceiling, 400 / 5);
  const std::string out = qztest::RunPython(kClient, {std::to_string(server.Port()), "300", "0", "0"});
  EXPECT_EQ(out, "HTTP/1.1 200 OK plain\n");
  EXPECT_LE(server.ConnectionCount(), ceiling + 64);
  // A larger limit gives a larger ceiling.
  server.Stop();
  {
    ScopedFileLimit files(4000);
    server.Start();
  }
  EXPECT_GT(server.ConnectionLimit(), ceiling);
}

}  // namespace
