// The HTTP clients side by side with the curl command line on the same loopback URLs:
//   GET of 100 MB into a file      TqzIndy::HTTPGet to a file stream   vs  curl -o FILE
//   PUT of a 1 GiB sparse file     TqzNet::HTTPPutFile (4096-byte pieces) vs curl -T FILE
// Each client runs in a child process of its own (this program started again with "get" or
// "put"), so that its time covers start-up alike and its peak resident size is its own.
//   GET of 100 MB into memory    TqzIndy::HTTPGet and TqzNet::HTTPGet  vs  curl -o /dev/null
// Goals: time within 1.2x of curl's, peak RSS under 32 MiB for both (the file transfers); within
// 1.5x of curl's for the GET into memory (its RSS holds the body: about 100 MB is expected).
// Every client runs once before the rounds, so that both sides start warm.
//
// curl throws the body away, while the GET into memory must write 100 MB into fresh memory. To
// show how much of the difference that alone explains, each round of the in-memory GET also times
// a child that only fills 100 MB (malloc + memset) and one that does nothing, both of this
// program: their difference is the first touch of 100 MB, printed beside the GET's lead over curl.
//
// The peer is a small server in a child process: GET /bytes/<n> answers n bytes, PUT reads the
// announced body and throws it away, answering 201.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "CodePage.h"
#include "qzNet.h"

namespace {

struct LoopbackPeer {
  pid_t pid = -1;
  int port = 0;
  LoopbackPeer() {
    const int s = qzbench::ListenLoopback(port);
    pid = ::fork();
    if (pid == 0) {
      std::vector<char> buf(size_t{1} << 20, 'x');
      for (;;) {
        const int c = ::accept(s, nullptr, nullptr);
        if (c < 0) continue;
        std::string head;
        char ch[65536];
        size_t end = std::string::npos;
        while ((end = head.find("\r\n\r\n")) == std::string::npos) {
          const ssize_t n = ::recv(c, ch, sizeof ch, 0);
          if (n <= 0) break;
          head.append(ch, static_cast<size_t>(n));
        }
        if (end == std::string::npos) {
          ::close(c);
          continue;
        }
        if (head.starts_with("GET /bytes/")) {
          long long n = std::atoll(head.c_str() + 11);
          const std::string h = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(n) +
                                "\r\nConnection: close\r\n\r\n";
          ::send(c, h.data(), h.size(), MSG_NOSIGNAL);
          while (n > 0) {
            const ssize_t w = ::send(c, buf.data(), static_cast<size_t>(std::min<long long>(n, static_cast<long long>(buf.size()))), MSG_NOSIGNAL);
            if (w <= 0) break;
            n -= w;
          }
        } else {
          const size_t cl = head.find("Content-Length: ");
          long long left = cl == std::string::npos ? 0 : std::atoll(head.c_str() + cl + 16);
          left -= static_cast<long long>(head.size() - end - 4);
          while (left > 0) {
            const ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
            if (n <= 0) break;
            left -= n;
          }
          const std::string h = "HTTP/1.1 201 Created\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
          ::send(c, h.data(), h.size(), MSG_NOSIGNAL);
        }
        ::close(c);
      }
    }
    ::close(s);
  }
  ~LoopbackPeer() {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
};

int Client(const std::string& mode, const std::string& url, const std::string& file) {
  try {
    int32_t code = 0;
    if (mode == "nothing") return 0;
    if (mode == "fill") {
      const size_t n = std::stoull(file);
      auto* p = static_cast<char*>(std::malloc(n));
      if (!p) return 1;
      std::memset(p, 'x', n);
      const int rc = p[n / 2] == 'x' ? 0 : 1;
      std::free(p);
      return rc;
    }
    if (mode == "getmem") {
      AnsiString header;
      const AnsiString body = TqzIndy::HTTPGet(platform::Utf8ToWide(url), code, header, qzHHT_Raw);
      return code == 200 && body.size() == std::stoull(file) ? 0 : 1;
    }
    if (mode == "getwininet") {
      const AnsiString body = TqzNet::HTTPGet(platform::Utf8ToWide(url), code);
      return code == 200 && body.size() == std::stoull(file) ? 0 : 1;
    }
    if (mode == "get") {
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      AnsiString header;
      return TqzIndy::HTTPGet(platform::Utf8ToWide(url), out, code, header, qzHHT_Raw) && code == 200 ? 0 : 1;
    }
    return TqzNet::HTTPPutFile(platform::Utf8ToWide(url), platform::Utf8ToWide(file), code, {}, false) &&
                   code == 201
               ? 0
               : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 2;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4) return Client(argv[1], argv[2], argv[3]);
  const int rounds = qzbench::IntOption(argc, argv, "--rounds", 5);
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string dir = std::filesystem::temp_directory_path() / ("qzhttpbench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  LoopbackPeer peer;
  const std::string base = "http://127.0.0.1:" + std::to_string(peer.port);

  // A 1 GiB sparse file for the upload.
  const std::string sparse = dir + "/sparse.bin";
  {
    const int fd = ::open(sparse.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    if (fd < 0 || ::ftruncate(fd, off_t{1} << 30) != 0) throw std::runtime_error("cannot make the sparse file");
    ::close(fd);
  }
  double ourRss = 0, curlRss = 0;
  auto run = [](double& rss, std::vector<std::string> argv) {
    const qzbench::ChildResult r = qzbench::RunChild(std::move(argv));
    if (r.exitCode != 0) throw std::runtime_error("a client failed");
    rss = std::max(rss, r.peakRssMiB);
    return r.seconds;
  };

  const std::string getUrl = base + "/bytes/" + std::to_string(100'000'000);
  {
    double ignored = 0;
    run(ignored, {self, "get", getUrl, dir + "/ours.bin"});
    run(ignored, {"curl", "-sS", "-f", "-o", dir + "/curl.bin", getUrl});
  }
  qzbench::Compare("GET 100 MB to a file: TqzIndy::HTTPGet vs curl -o", rounds,
                   [&] { return run(ourRss, {self, "get", getUrl, dir + "/ours.bin"}); },
                   [&] { return run(curlRss, {"curl", "-sS", "-f", "-o", dir + "/curl.bin", getUrl}); }, 1.2);
  std::printf("  peak RSS: ours %.1f MiB, curl %.1f MiB (goal: under 32 MiB)\n\n", ourRss, curlRss);

  for (const char* mode : {"getmem", "getwininet"}) {
    ourRss = curlRss = 0;
    double ignored = 0;
    run(ignored, {self, mode, getUrl, "100000000"});
    run(ignored, {"curl", "-sS", "-f", "-o", "/dev/null", getUrl});
    std::vector<double> gets, curls, touches;
    qzbench::Compare(std::string("GET 100 MB into memory: ") +
                         (mode == std::string("getmem") ? "TqzIndy::HTTPGet" : "TqzNet::HTTPGet") + " vs curl -o /dev/null",
                     rounds,
                     [&] {
                       gets.push_back(run(ourRss, {self, mode, getUrl, "100000000"}));
                       const double nothing = run(ignored, {self, "nothing", "-", "-"});
                       touches.push_back(run(ignored, {self, "fill", "-", "100000000"}) - nothing);
                       return gets.back();
                     },
                     [&] {
                       curls.push_back(run(curlRss, {"curl", "-sS", "-f", "-o", "/dev/null", getUrl}));
                       return curls.back();
                     },
                     1.5);
    std::printf("  peak RSS: ours %.1f MiB, curl %.1f MiB\n", ourRss, curlRss);
    std::vector<double> leads;
    for (size_t i = 0; i < gets.size(); ++i) leads.push_back(gets[i] - curls[i]);
    std::printf("  lead over curl: min %.1f ms, median %.1f ms; first touch of 100 MB (malloc + memset): min %.1f ms, median %.1f ms\n\n",
                1e3 * *std::min_element(leads.begin(), leads.end()), 1e3 * qzbench::Median(leads),
                1e3 * *std::min_element(touches.begin(), touches.end()), 1e3 * qzbench::Median(touches));
  }

  ourRss = curlRss = 0;
  const std::string putUrl = base + "/upload";
  {
    double ignored = 0;
    run(ignored, {self, "put", putUrl, sparse});
    run(ignored, {"curl", "-sS", "-f", "-H", "Expect:", "-o", "/dev/null", "-T", sparse, putUrl});
  }
  qzbench::Compare("PUT of a 1 GiB sparse file: TqzNet::HTTPPutFile vs curl -T", rounds,
                   [&] { return run(ourRss, {self, "put", putUrl, sparse}); },
                   [&] { return run(curlRss, {"curl", "-sS", "-f", "-H", "Expect:", "-o", "/dev/null", "-T", sparse, putUrl}); }, 1.2);
  std::printf("  peak RSS: ours %.1f MiB, curl %.1f MiB (goal: under 32 MiB)\n", ourRss, curlRss);
  std::filesystem::remove_all(dir);
  return 0;
}
