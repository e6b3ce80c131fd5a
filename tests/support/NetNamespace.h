// Private network namespaces for the service log's tests and benchmark (they need root, or at
// least CAP_SYS_ADMIN and CAP_NET_ADMIN; where they cannot be made, Why() says so):
//
//   qztest::SlowLink link("10mbit");          // sender 10.77.0.1 --veth, tbf 10mbit--> 10.77.0.2
//   if (!link.Why().empty()) GTEST_SKIP() << link.Why();
//   qztest::CountingReceiver receiver("10.77.0.2", &link.Receiver());
//   link.Sender().Run([&] { tools = std::make_unique<TqzConsoleTools>(); });  // its writer sends from there
//
// A namespace lives as long as its object holds its descriptor (and sockets or processes in it
// remain); nothing of the machine's own network is touched. The commands are iproute2's `ip` and
// `tc`. Header only, so that the benchmark can use it without the test library.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>

namespace qztest {

// A network namespace of its own, held by a descriptor. A helper thread leaves the process's
// namespace with unshare and hands its new one over, so no thread of the caller changes.
class NetNamespace {
 public:
  NetNamespace() {
    std::thread([this] {
      if (::unshare(CLONE_NEWNET) != 0) {
        error_ = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
        return;
      }
      fd_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
      if (fd_ < 0) error_ = std::string("/proc/thread-self/ns/net: ") + std::strerror(errno);
    }).join();
  }
  ~NetNamespace() {
    if (fd_ >= 0) ::close(fd_);
  }
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  const std::string& Why() const { return error_; }  // empty when the namespace exists
  int Fd() const { return fd_; }
  // A path that names the namespace for `ip ... netns PATH` (from this process's descriptor).
  std::string Path() const { return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd_); }

  // Runs fn on a thread inside the namespace and waits for it: sockets it makes, threads it
  // starts (a log object's writer) and processes it runs belong to the namespace.
  template <class Fn>
  void Run(Fn fn) const {
    std::exception_ptr failure;
    std::thread([&] {
      try {
        if (::setns(fd_, CLONE_NEWNET) != 0) throw std::runtime_error(std::string("setns: ") + std::strerror(errno));
        fn();
      } catch (...) {
        failure = std::current_exception();
      }
    }).join();
    if (failure) std::rethrow_exception(failure);
  }
  // Runs a shell command line inside the namespace; its exit status (-1 when it did not run).
  int Shell(const std::string& command) const {
    int status = -1;
    Run([&] {
      const int rc = std::system((command + " >/dev/null 2>&1").c_str());
      status = rc == -1 ? -1 : WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    });
    return status;
  }

 private:
  int fd_ = -1;
  std::string error_;
};

// Two namespaces joined by a veth pair: the sender's end 10.77.0.1, the receiver's 10.77.0.2,
// the sender's egress limited to `rate` (tc notation, "10mbit") by a token bucket filter, as a
// slow line to another machine would be. Loopback is up in both.
class SlowLink {
 public:
  explicit SlowLink(const std::string& rate) {
    if (!sender_.Why().empty() || !receiver_.Why().empty()) {
      why_ = "no private network namespace: " + (sender_.Why().empty() ? receiver_.Why() : sender_.Why());
      return;
    }
    if (std::system("command -v ip >/dev/null && command -v tc >/dev/null") != 0) {
      why_ = "iproute2's ip and tc are not installed (scripts/install-deps)";
      return;
    }
    const std::string senderSetUp = "ip link set lo up && ip link add name qzs type veth peer name qzr netns " +
                                    receiver_.Path() + " && ip addr add 10.77.0.1/24 dev qzs && ip link set qzs up" +
                                    " && tc qdisc add dev qzs root tbf rate " + rate +
                                    " burst 16kb latency 50ms";
    if (sender_.Shell(senderSetUp) != 0) {
      why_ = "cannot make a veth pair with a tbf qdisc in a private namespace (" + senderSetUp + ")";
      return;
    }
    if (receiver_.Shell("ip link set lo up && ip addr add 10.77.0.2/24 dev qzr && ip link set qzr up") != 0)
      why_ = "cannot set the receiver's end of the veth pair up";
  }
  const std::string& Why() const { return why_; }  // empty when the link is ready
  const NetNamespace& Sender() const { return sender_; }
  const NetNamespace& Receiver() const { return receiver_; }

 private:
  NetNamespace sender_, receiver_;
  std::string why_;
};

// A UDP receiver in a child process, bound to address:0 (in `ns` when given), that counts the
// datagrams it gets. Its receive buffer is the system's default unless bufferBytes is given; with
// readEveryUs it reads one datagram at a time and sleeps that long after each (a slow receiver).
// Stop/Resume send SIGSTOP/SIGCONT (a receiver that no longer reads).
class CountingReceiver {
 public:
  explicit CountingReceiver(const std::string& address, const NetNamespace* ns = nullptr, int bufferBytes = 0,
                            int readEveryUs = 0) {
    int toChild[2], toParent[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(toParent, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe failed");
    in_addr a{};
    if (::inet_pton(AF_INET, address.c_str(), &a) != 1) throw std::runtime_error("bad address " + address);
    const int nsFd = ns != nullptr ? ns->Fd() : -1;
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) Child(nsFd, a, bufferBytes, readEveryUs, toChild[0], toParent[1]);  // never returns
    ::close(toChild[0]);
    ::close(toParent[1]);
    request_ = toChild[1];
    answer_ = toParent[0];
    int32_t port = 0;
    if (::read(answer_, &port, sizeof port) != sizeof port || port <= 0)
      throw std::runtime_error("the receiver could not bind " + address);
    port_ = port;
  }
  ~CountingReceiver() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(request_);
    ::close(answer_);
  }
  CountingReceiver(const CountingReceiver&) = delete;
  CountingReceiver& operator=(const CountingReceiver&) = delete;

  int Port() const { return port_; }
  pid_t Pid() const { return pid_; }
  // The datagrams received so far.
  uint64_t Count() const {
    const char ask = 'c';
    uint64_t count = 0;
    if (::write(request_, &ask, 1) != 1 || ::read(answer_, &count, sizeof count) != sizeof count)
      throw std::runtime_error("the receiver is gone");
    return count;
  }
  void Stop() const { ::kill(pid_, SIGSTOP); }
  void Resume() const { ::kill(pid_, SIGCONT); }

 private:
  // The child: system calls only (it was forked from a process with threads).
  [[noreturn]] static void Child(int nsFd, in_addr address, int bufferBytes, int readEveryUs, int request,
                                 int answer) {
    if (nsFd >= 0 && ::setns(nsFd, CLONE_NEWNET) != 0) ::_exit(1);
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (bufferBytes > 0 && ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bufferBytes, sizeof bufferBytes) != 0)
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr = address;
    socklen_t len = sizeof sin;
    int32_t port = -1;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len) == 0)
      port = ntohs(sin.sin_port);
    if (::write(answer, &port, sizeof port) != sizeof port || port < 0) ::_exit(1);
    static char buffers[64][2048];
    static iovec iov[64];
    static mmsghdr msgs[64];
    for (int i = 0; i < 64; ++i) {
      iov[i] = {buffers[i], sizeof buffers[i]};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    uint64_t count = 0;
    for (;;) {
      pollfd p[2] = {{fd, POLLIN, 0}, {request, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) continue;
      if (p[0].revents & POLLIN) {
        const int n = ::recvmmsg(fd, msgs, readEveryUs > 0 ? 1 : 64, MSG_DONTWAIT, nullptr);
        if (n > 0) count += static_cast<uint64_t>(n);
        if (readEveryUs > 0) ::usleep(static_cast<useconds_t>(readEveryUs));
        continue;  // the socket first: an answer counts everything that had arrived when asked
      }
      if (p[1].revents & (POLLIN | POLLHUP)) {
        char c = 0;
        if (::read(request, &c, 1) != 1) ::_exit(0);
        if (::write(answer, &count, sizeof count) != sizeof count) ::_exit(0);
      }
    }
  }

  pid_t pid_ = -1;
  int request_ = -1, answer_ = -1;
  int port_ = 0;
};

}  // namespace qztest
