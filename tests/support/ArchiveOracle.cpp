/*
 * Starts helper processes for tests and relays one connection to them. ArchiveOracle runs a Python
 * script with port 0 and reads "PORT n" from its standard output. The script records each request
 * as one JSON line in a file of a fresh temporary folder, and Requests parses that file.
 * ArchiveStandIn runs a built binary in the same way, with its errors sent to /dev/null. RelayOnce
 * listens on a loopback port, forwards one client to a server in both directions, counts the
 * client's bytes and calls a callback once they reach a threshold. Both process helpers end their
 * child with SIGTERM and reap it.
 */
#include "ArchiveOracle.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

extern char** environ;

// The oracle script lives in tests/peers, beside this folder.
#ifndef QZ_PEERS_DIR
#define QZ_PEERS_DIR_RUNTIME 1
#endif

namespace qztest {

namespace {

// The oracle writes item bytes as latin-1 code points; turn them back into bytes.
std::string Latin1ToBytes(const std::string& utf8) {
  // Each character must be at most U+00FF. For example C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
  std::string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    unsigned char c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
    } else {  // two-byte UTF-8 sequence for U+0080..U+00FF
      unsigned cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3Fu);
      out.push_back(static_cast<char>(cp));
      i += 2;
    }
  }
  return out;
}

}  // namespace

ArchiveOracle::ArchiveOracle() = default;

ArchiveOracle::~ArchiveOracle() { Stop(); }

void ArchiveOracle::Start(const std::string& fault, const std::vector<std::string>& extraArgs) {
  // Stopping first means a second Start drops the previous process and its folder.
  Stop();
  // mkdtemp replaces the XXXXXX in place with a new, unique name.
  char tmpl[] = "/tmp/qz-archive-oracle-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("cannot create a temporary folder");
  dir_ = tmpl;
  record_ = dir_ + "/requests.jsonl";
  std::ofstream(record_).close();

#ifdef QZ_PEERS_DIR_RUNTIME
  // Without QZ_PEERS_DIR, the peers folder is found from this source file's path: the folder above
  // tests/support, then peers.
  const std::string peers = std::filesystem::path(__FILE__).parent_path().parent_path() / "peers";
#else
  const std::string peers = QZ_PEERS_DIR;
#endif
  std::vector<std::string> args = {"python3", peers + "/archive_oracle.py", "--port", "0",
                                   "--record", record_, "--fault", fault};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2];
  // O_CLOEXEC keeps both pipe ends out of the child. The dup2 onto descriptor 1 makes a copy
  // without the flag, so the child writes only to its standard output.
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  int rc = posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes its write end so that reading meets the end of the pipe once the child exits
  // or closes its output.
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    pid_ = -1;
    throw std::runtime_error("cannot start python3");
  }
  // First line: "PORT <n>". Waited for as such: the line comes, or the end of the pipe when the
  // oracle exits without it. The bound only keeps a hung interpreter from stopping the test for
  // good: python's start on a busy machine may take many seconds.
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
  while (line.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{out[0], POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left.count()));
    // A poll interrupted by a signal is retried with the time that is left.
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buf[256];
    ssize_t n = read(out[0], buf, sizeof(buf));
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  if (line.rfind("PORT ", 0) != 0) {
    Stop();
    throw std::runtime_error("archive oracle did not start: " + line);
  }
  // atoi stops at the newline, so "PORT 8080\n" gives 8080.
  port_ = std::atoi(line.c_str() + 5);
}

// Re-reads the whole record file on each call. A missing "type", "enc", "comp" or "md5" gives an
// empty string, and a missing "size" gives 0.
std::vector<ArchiveRequest> ArchiveOracle::Requests() const {
  std::vector<ArchiveRequest> result;
  std::ifstream in(record_);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded()) continue;  // a line being written
    ArchiveRequest r;
    r.Type = j.value("type", "");
    r.Enc = j.value("enc", "");
    r.Comp = j.value("comp", "");
    r.Size = j.value("size", size_t(0));
    r.Md5 = j.value("md5", "");
    if (j.contains("item_md5"))
      for (const auto& digest : j["item_md5"]) r.ItemMd5.push_back(digest.get<std::string>());
    r.Answer = Latin1ToBytes(j.value("answer", ""));
    for (const auto& item : j["items"]) r.Items.push_back(Latin1ToBytes(item.get<std::string>()));
    result.push_back(std::move(r));
  }
  return result;
}

std::vector<ArchiveRequest> ArchiveOracle::WaitForRequests(size_t count, int timeoutMs) const {
  // Polls every 10 ms. At the deadline it returns what it has even if that is fewer than count, so
  // the caller must check the size.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    auto r = Requests();
    if (r.size() >= count || std::chrono::steady_clock::now() >= deadline) return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Can be called again: the process is signalled and reaped only while pid_ is positive, and the
// folder is removed only while dir_ is set.
void ArchiveOracle::Stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  port_ = 0;
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    dir_.clear();
  }
}

}  // namespace qztest

namespace qztest {

ArchiveStandIn::ArchiveStandIn(const std::string& binary, const std::string& store,
                               const std::vector<std::string>& extraArgs, int) {
  // posix_spawn does not search PATH, so the binary must be given as a path and be executable.
  if (::access(binary.c_str(), X_OK) != 0) throw std::runtime_error(binary + " is not built");
  int out[2];
  if (::pipe(out) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args = {binary, "--port", "0", "--store", store, "--bind", "127.0.0.1"};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int rc = posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    throw std::runtime_error("cannot start " + binary);
  }
  // fdopen takes over out[0], so fclose closes the pipe end. Only one line of at most 63
  // characters is read.
  FILE* stream = ::fdopen(out[0], "r");
  char line[64] = {};
  const bool got = stream && std::fgets(line, sizeof line, stream) != nullptr && std::sscanf(line, "PORT %d", &port_) == 1;
  if (stream) std::fclose(stream);
  if (!got) {
    Stop();
    throw std::runtime_error("the server did not report its port");
  }
}

ArchiveStandIn::~ArchiveStandIn() {
  if (pid_ > 0) Stop();
}

int ArchiveStandIn::Stop() {
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  // Follows the shell convention: the exit code, or 128 plus the signal number. A child ended by
  // SIGTERM (15) gives 143.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The listener binds to loopback port 0, and getsockname then reads the port the system chose. The
// thread waits up to 60 seconds for a single client before it connects to the server.
RelayOnce::RelayOnce(int serverPort, size_t after, std::function<void()> onForwarded) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 1) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("relay: cannot listen");
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this, serverPort, after, onForwarded = std::move(onForwarded)] {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 60000) <= 0) return;
    const int client = ::accept(listener_, nullptr, nullptr);
    if (client < 0) return;
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in s{};
    s.sin_family = AF_INET;
    s.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    s.sin_port = htons(static_cast<uint16_t>(serverPort));
    if (::connect(server, reinterpret_cast<sockaddr*>(&s), sizeof s) == 0) {
      std::vector<char> buf(1 << 16);
      bool called = false, clientOpen = true, serverOpen = true;
      // Both directions until both ends have closed; the request side is counted.
      while (clientOpen || serverOpen) {
        // poll ignores an entry whose descriptor is -1, so a closed side stops being reported.
        pollfd q[2] = {{clientOpen ? client : -1, POLLIN, 0}, {serverOpen ? server : -1, POLLIN, 0}};
        if (::poll(q, 2, 60000) <= 0) break;
        for (int side = 0; side < 2; ++side) {
          if (q[side].revents == 0) continue;
          const int from = side == 0 ? client : server, to = side == 0 ? server : client;
          const ssize_t n = ::recv(from, buf.data(), buf.size(), 0);
          if (n <= 0) {
            ::shutdown(to, SHUT_WR);
            (side == 0 ? clientOpen : serverOpen) = false;
            continue;
          }
          size_t done = 0;
          while (done < static_cast<size_t>(n)) {
            // With MSG_NOSIGNAL, a closed peer makes send fail instead of raising SIGPIPE.
            const ssize_t w = ::send(to, buf.data() + done, static_cast<size_t>(n) - done, MSG_NOSIGNAL);
            if (w <= 0) break;
            done += static_cast<size_t>(w);
          }
          // Only bytes from the client to the server are counted. onForwarded runs once, on the
          // relay thread, when the total first reaches after.
          if (side == 1) continue;
          forwarded_ += done;
          if (!called && forwarded_ >= after) {
            called = true;
            onForwarded();
          }
        }
      }
    }
    ::close(server);
    ::close(client);
  });
}

RelayOnce::~RelayOnce() {
  if (thread_.joinable()) thread_.join();
  ::close(listener_);
}

size_t RelayOnce::Forwarded() {
  // Joining first means this blocks until the relay ends, and forwarded_ is read only after the
  // thread has stopped writing it.
  if (thread_.joinable()) thread_.join();
  return forwarded_;
}

}  // namespace qztest
