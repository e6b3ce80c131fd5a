// exit() while TLS work runs on other threads ends the process with its exit status, never with a
// signal or a sanitizer's report: OpenSSL's state outlives exit() like the library's other
// process-wide objects. Each run is a child process (this program again, running the disabled
// test TlsExitChild.DISABLED_Run) whose threads make HTTPS requests through the raw client or
// TqzIndy against a TLS server of this process, or whose HTTPS server handshakes with the
// clients of this process. Once each of its threads (or the server) has finished one request, the
// child calls exit() after a delay between 30 ms and 1.2 s, drawn for the run; an exit handler of
// the child waits until further requests have finished while exit() runs, so that the TLS work
// surely meets what exit() does.
//
// Two runs per case (before OpenSSL was kept to the end every run crashed: its exit handler ran
// first and freed what the other threads' requests were using); QZ_TLS_EXIT_RUNS sets another
// number (by hand, e.g. 300 in a Release build). The counts of every case are printed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "CodePage.h"
#include "HttpClient.h"
#include "HttpServer.h"
#include "TestSupport.h"
#include "qzClassFactory.h"
#include "qzNet.h"

namespace {

constexpr int kThreads = 4;

std::string Self() {
  char self[4096] = {};
  return ::readlink("/proc/self/exe", self, sizeof self - 1) > 0 ? self : "";
}

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// The requests the child's clients or server finished: the first of each client thread, and all.
struct Progress {
  std::atomic<int> first{0};
  std::atomic<long> all{0};
};
Progress progress;

// Waits until `counter` reaches `count`, for a bounded time that no sound run needs: false then.
template <class T>
bool WaitUntil(const std::atomic<T>& counter, T count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (counter.load() < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Run by exit() after the handlers registered later, OpenSSL's own among them, and before those
// registered earlier: a program's exit takes its time (other handlers, static destructors, a log
// writing what is queued), and the TLS work of other threads goes on meanwhile. It waits until
// they have finished further requests (handshakes and all) while exit() runs; the run fails when
// none come.
void WhileExitRuns() {
  const long before = progress.all.load();
  if (!WaitUntil(progress.all, before + 4)) {
    std::fprintf(stderr, "no TLS request finished while exit() ran\n");
    std::_Exit(4);
  }
}

// Loops over requests, by the raw client or by TqzIndy, until the process ends.
void RequestLoop(const std::string& client, const std::string& url, const std::string& caFile) {
  bool counted = false;
  platform::HttpClientSettings settings;
  settings.Tls.CaFile = caFile;
  const platform::HttpClient raw(settings);
  platform::HttpRequest request;
  request.Url = url;
  for (;;) {
    bool ok = false;
    if (client == "indy") {
      int32_t status = 0;
      AnsiString header;
      try {
        TqzIndy::HTTPGet(platform::ToU16(url), status, header, qzHHT_Raw);
        ok = status == 200;
      } catch (...) {
      }
    } else {
      std::string body;
      ok = raw.Perform(request, body, 1 << 20).Ok() && body == "ok";
    }
    if (!ok) continue;
    progress.all.fetch_add(1);
    if (!counted) {
      counted = true;
      progress.first.fetch_add(1);
    }
  }
}

platform::HttpServerConfig TlsServerConfig(const std::string& dir) {
  platform::HttpServerConfig config;
  config.Bindings = {{"127.0.0.1", false}};
  config.Tls.Active = true;
  config.Tls.CertFile = dir + "/cert.pem";
  config.Tls.KeyFile = dir + "/key.pem";
  return config;
}

void AnswerOk(platform::HttpContext&, platform::HttpRequestInfo&, platform::HttpResponseInfo& response) {
  response.ContentType = "text/plain";
  response.Body = "ok";
}

// The child. QZ_TLS_EXIT_ROLE: "raw" or "indy" (clients against QZ_TLS_EXIT_URL) or "server" (an
// HTTPS server; it prints "PORT <port>"); QZ_TLS_EXIT_DIR holds cert.pem and key.pem;
// QZ_TLS_EXIT_DELAY_MS is the time between the first requests and exit().
TEST(TlsExitChild, DISABLED_Run) {
  const std::string role = Env("QZ_TLS_EXIT_ROLE");
  const std::string dir = Env("QZ_TLS_EXIT_DIR");
  const int delayMs = std::atoi(Env("QZ_TLS_EXIT_DELAY_MS").c_str());
  ASSERT_FALSE(role.empty() || dir.empty());
  // Before any TLS work: so it runs after whatever the first request registers.
  std::atexit(WhileExitRuns);
  if (role == "server") {
    // Never destroyed: exit() comes while it serves.
    auto* server = new platform::HttpServer(TlsServerConfig(dir));
    server->SetHandler([](platform::HttpContext& c, platform::HttpRequestInfo& q, platform::HttpResponseInfo& r) {
      AnswerOk(c, q, r);
      progress.all.fetch_add(1);
      progress.first.fetch_add(1);  // a request each, as many as the clients have threads
    });
    server->Start();
    std::printf("PORT %d\n", server->Port(0));
    std::fflush(stdout);
  } else {
    GlobalClassFactory->HttpClientOptions.SSL.RootCertFile = platform::ToU16(dir + "/cert.pem");
    const std::string url = Env("QZ_TLS_EXIT_URL");
    for (int i = 0; i < kThreads; ++i)
      std::thread([role, url, dir] { RequestLoop(role, url, dir + "/cert.pem"); }).detach();
  }
  if (!WaitUntil(progress.first, kThreads)) std::_Exit(3);
  std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
  std::exit(0);
}

class TlsExit : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new qztest::TempDir("qznettlsexit");
    const auto r = qztest::RunProcess(
        {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", dir_->Path() + "/key.pem", "-out", dir_->Path() + "/cert.pem", "-days", "2", "-subj",
         "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
  }
  static void TearDownTestSuite() { delete dir_; }

  static int Runs() {
    const int runs = std::atoi(Env("QZ_TLS_EXIT_RUNS").c_str());
    return runs > 0 ? runs : 2;
  }

  static qztest::ChildProcess StartChild(const std::string& role, int delayMs, const std::string& url, int run) {
    return qztest::ChildProcess(
        {Self(), "--gtest_also_run_disabled_tests", "--gtest_filter=TlsExitChild.DISABLED_Run"},
        dir_->Path() + "/" + role + "-" + std::to_string(run),
        {"QZ_TLS_EXIT_ROLE=" + role, "QZ_TLS_EXIT_DIR=" + dir_->Path(), "QZ_TLS_EXIT_URL=" + url,
         "QZ_TLS_EXIT_DELAY_MS=" + std::to_string(delayMs), "ASAN_OPTIONS=detect_leaks=0"});
  }

  // The endings of the runs: how each ended ("exit 0", "exit N", "signal N", "still running")
  // with how many runs, and the error output of the first run that ended so.
  struct Endings {
    std::map<std::string, std::pair<int, std::string>> seen;
    void Add(qztest::ChildProcess& child) {
      const int status = child.Wait(120000);
      const std::string how = status == 0  ? "exit 0"
                              : status < 0 ? "still running"
                              : status > 128 ? "signal " + std::to_string(status - 128)
                                             : "exit " + std::to_string(status);
      auto& [count, err] = seen[how];
      if (count++ == 0 && status != 0) err = child.Err().substr(0, 3000);
    }
    void Report(const std::string& what) const {
      std::string line = what + ":";
      for (const auto& [how, entry] : seen) line += " " + std::to_string(entry.first) + " x " + how + ";";
      std::printf("%s\n", line.c_str());
      for (const auto& [how, entry] : seen)
        EXPECT_EQ(how, "exit 0") << what << ", " << entry.first << " runs; the first:\n" << entry.second;
    }
  };

  static qztest::TempDir* dir_;
};
qztest::TempDir* TlsExit::dir_ = nullptr;

// The clients, by the raw client and by TqzIndy.
class TlsExitClients : public TlsExit, public ::testing::WithParamInterface<const char*> {};

TEST_P(TlsExitClients, ExitWhileClientsMakeHttpsRequestsEndsWithItsStatus) {
  const std::string client = GetParam();
  platform::HttpServer server(TlsServerConfig(dir_->Path()));
  server.SetHandler(AnswerOk);
  server.Start();
  const std::string url = "https://127.0.0.1:" + std::to_string(server.Port(0)) + "/x";
  std::mt19937 rng(client == "raw" ? 80 : 82);
  std::uniform_int_distribution<int> delay(30, 1200);
  Endings endings;
  for (int run = 0; run < Runs(); ++run) {
    auto child = StartChild(client, delay(rng), url, run);
    endings.Add(child);
  }
  endings.Report("clients " + client);
}
INSTANTIATE_TEST_SUITE_P(Clients, TlsExitClients, ::testing::Values("raw", "indy"));

TEST_F(TlsExit, ExitWhileTheServerHandshakesEndsWithItsStatus) {
  std::mt19937 rng(81);
  std::uniform_int_distribution<int> delay(30, 1200);
  Endings endings;
  for (int run = 0; run < Runs(); ++run) {
    auto child = StartChild("server", delay(rng), "", run);
    const std::string url = "https://127.0.0.1:" + child.WaitForOutput("PORT ", 60000) + "/x";
    // Clients of this process handshake with the child, a new connection per request, until it ends.
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int i = 0; i < kThreads; ++i)
      clients.emplace_back([&] {
        platform::HttpClientSettings settings;
        settings.Tls.CaFile = dir_->Path() + "/cert.pem";
        const platform::HttpClient client(settings);
        platform::HttpRequest request;
        request.Url = url;
        while (!stop.load()) {
          std::string body;
          (void)client.Perform(request, body, 1 << 20);
        }
      });
    endings.Add(child);
    stop.store(true);
    for (std::thread& t : clients) t.join();
  }
  endings.Report("server");
}

}  // namespace
