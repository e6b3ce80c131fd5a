#include "UdpSocket.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <linux/errqueue.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Exceptions.h"
#include "Module.h"

namespace platform {

namespace {

[[noreturn]] void Fail(const std::string& what, int err) {
  throw ESocketError((what + ": " + std::strerror(err)).c_str());
}

}  // namespace

UdpSocket::~UdpSocket() { Close(); }

void UdpSocket::Close() {
  if (fd_ >= 0) ::close(fd_);
  if (diag_ >= 0) ::close(diag_);
  fd_ = diag_ = -1;
}

namespace {

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

addrinfo UdpHints(int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  hints.ai_flags = flags;
  return hints;
}

std::vector<HostLookup::Address> CopyAddresses(const addrinfo* list) {
  std::vector<HostLookup::Address> out;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    HostLookup::Address& a = out.emplace_back();
    std::memcpy(&a.address, ai->ai_addr, ai->ai_addrlen);
    a.length = ai->ai_addrlen;
    a.family = ai->ai_family;
    a.socktype = ai->ai_socktype;
    a.protocol = ai->ai_protocol;
  }
  return out;
}

std::string ResolveError(const std::string& host, int rc) {
  return "cannot resolve '" + host + "': " + (rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc));
}

}  // namespace

// The state one lookup thread shares with its HostLookup; whoever lets go last frees it.
struct HostLookup::Shared {
  std::mutex mutex;
  bool done = false;
  int rc = 0;
  std::string error;
  std::vector<Address> addresses;
};

HostLookup::~HostLookup() {
  if (pending_) KeepCodeLoaded();  // its thread goes on by itself
}

void HostLookup::Reset() {
  if (pending_) KeepCodeLoaded();
  pending_.reset();
  known_ = false;
  addresses_.clear();
}

HostLookup::State HostLookup::Lookup(const std::string& hostName, int port) {
  const std::string host = hostName.empty() ? std::string("localhost") : hostName;
  if (!known_ || host != host_ || port != port_) {
    if (pending_) KeepCodeLoaded();
    pending_.reset();
    addresses_.clear();
    error_.clear();
    host_ = host;
    port_ = port;
    known_ = true;
    failedAtMs_ = 0;
    state_ = State::Failed;
    if (port <= 0 || port > 65535) {
      error_ = "invalid UDP port " + std::to_string(port);
      failedAtMs_ = SteadyMs();
      return state_;
    }
    // A numeric address needs no resolver.
    const addrinfo hints = UdpHints(AI_NUMERICHOST | AI_NUMERICSERV);
    addrinfo* list = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list) == 0) {
      addresses_ = CopyAddresses(list);
      ::freeaddrinfo(list);
      state_ = State::Ready;
      return state_;
    }
    state_ = State::Pending;  // a name: asked below
  }
  if (state_ == State::Ready) return state_;
  if (state_ == State::Failed) {
    if (SteadyMs() - failedAtMs_ < RetryAfterFailureMs) return state_;
    state_ = State::Pending;
  }
  if (!pending_) {
    auto shared = std::make_shared<Shared>();
    try {
      std::thread([shared, host, service = std::to_string(port)] {
        const addrinfo hints = UdpHints(AI_NUMERICSERV);
        addrinfo* list = nullptr;
        const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
        std::vector<Address> addresses;
        std::string error;
        if (rc == 0) {
          addresses = CopyAddresses(list);
          ::freeaddrinfo(list);
        } else {
          error = ResolveError(host, rc);
        }
        std::lock_guard lock(shared->mutex);
        shared->rc = rc;
        shared->error = std::move(error);
        shared->addresses = std::move(addresses);
        shared->done = true;
      }).detach();
    } catch (const std::system_error& e) {
      error_ = "cannot resolve '" + host + "': " + e.what();
      failedAtMs_ = SteadyMs();
      state_ = State::Failed;
      return state_;
    }
    pending_ = std::move(shared);
  }
  {
    std::lock_guard lock(pending_->mutex);
    if (!pending_->done) return State::Pending;
    if (pending_->rc == 0 && !pending_->addresses.empty()) {
      addresses_ = std::move(pending_->addresses);
      state_ = State::Ready;
    } else {
      error_ = pending_->rc == 0 ? "cannot resolve '" + host_ + "': no address" : pending_->error;
      failedAtMs_ = SteadyMs();
      state_ = State::Failed;
    }
  }
  pending_.reset();
  return state_;
}

void UdpSocket::Connect(const std::string& host, int port, bool reportLosses) {
  Close();
  if (port <= 0 || port > 65535) throw ESocketError(("invalid UDP port " + std::to_string(port)).c_str());
  const addrinfo hints = UdpHints(0);
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.empty() ? "localhost" : host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) throw ESocketError(("cannot resolve '" + host + "': " + ::gai_strerror(rc)).c_str());
  const std::vector<HostLookup::Address> addresses = CopyAddresses(list);
  ::freeaddrinfo(list);
  Connect(addresses, host, port, reportLosses);
}

void UdpSocket::Connect(const std::vector<HostLookup::Address>& addresses, const std::string& host, int port,
                        bool reportLosses) {
  Close();
  if (port <= 0 || port > 65535) throw ESocketError(("invalid UDP port " + std::to_string(port)).c_str());
  int lastError = EADDRNOTAVAIL;
  for (const HostLookup::Address& a : addresses) {
    const int fd = ::socket(a.family, a.socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a.protocol);
    if (fd < 0) {
      lastError = errno;
      continue;
    }
    if (reportLosses) {
      const int on = 1;
      if (a.family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVERR, &on, sizeof on);
      ::setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on);  // also for IPv4 peers of an IPv6 socket
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a.address), a.length) == 0) {
      fd_ = fd;
      break;
    }
    lastError = errno;
    ::close(fd);
  }
  if (fd_ < 0) Fail("cannot reach " + host + ":" + std::to_string(port), lastError);
  host_ = host;
  port_ = port;
}

void UdpSocket::Send(std::string_view datagram) {
  if (fd_ < 0) throw ESocketError("UDP socket not connected");
  ssize_t sent;
  do {
    sent = ::send(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) Fail("send to " + host_ + ":" + std::to_string(port_), errno);
}

void UdpSocket::SendMany(const std::vector<std::string_view>& datagrams) {
  if (fd_ < 0) throw ESocketError("UDP socket not connected");
  constexpr std::size_t kChunk = 256;  // datagrams per system call
  iovec iov[kChunk];
  mmsghdr msgs[kChunk];
  int firstError = 0;
  std::size_t done = 0;
  while (done < datagrams.size()) {
    const std::size_t n = std::min(kChunk, datagrams.size() - done);
    for (std::size_t i = 0; i < n; ++i) {
      iov[i].iov_base = const_cast<char*>(datagrams[done + i].data());
      iov[i].iov_len = datagrams[done + i].size();
      msgs[i] = mmsghdr{};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    const int sent = ::sendmmsg(fd_, msgs, static_cast<unsigned>(n), MSG_NOSIGNAL);
    if (sent > 0) {
      done += static_cast<std::size_t>(sent);
    } else if (sent < 0 && errno == EINTR) {
      continue;
    } else {
      // The first datagram of this chunk was refused: skip it, remember why.
      if (firstError == 0) firstError = sent < 0 ? errno : EIO;
      ++done;
    }
  }
  if (firstError != 0) Fail("send to " + host_ + ":" + std::to_string(port_), firstError);
}

namespace {

// Reads the socket's error queue: the number of entries that report a datagram lost on the way
// (an ICMP error names one datagram each); errors the system raised for itself (a local
// EMSGSIZE, say) were also returned by the send and are not counted again.
std::size_t ReadLosses(int fd, int& error) {
  std::size_t lost = 0;
  for (;;) {
    char payload[64];
    char control[512];
    iovec iov{payload, sizeof payload};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    if (::recvmsg(fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) {
      if (errno == EINTR) continue;
      break;  // EAGAIN: the queue is empty
    }
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (!((c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVERR) ||
            (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_RECVERR)))
        continue;
      sock_extended_err ee{};
      std::memcpy(&ee, CMSG_DATA(c), sizeof ee);
      if (ee.ee_origin == SO_EE_ORIGIN_ICMP || ee.ee_origin == SO_EE_ORIGIN_ICMP6) {
        ++lost;
        error = static_cast<int>(ee.ee_errno);
      }
    }
  }
  if (lost > 0) {
    // The same errors are pending as the socket's error; they are counted now, so a later send
    // must not take them for its own.
    int pending = 0;
    socklen_t length = sizeof pending;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length);
  }
  return lost;
}

}  // namespace

UdpSocket::SendResult UdpSocket::SendSome(const std::vector<std::string_view>& datagrams) {
  if (fd_ < 0) throw ESocketError("UDP socket not connected");
  constexpr std::size_t kChunk = 256;  // datagrams per system call
  iovec iov[kChunk];
  mmsghdr msgs[kChunk];
  SendResult r;
  while (r.done < datagrams.size()) {
    const std::size_t n = std::min(kChunk, datagrams.size() - r.done);
    for (std::size_t i = 0; i < n; ++i) {
      iov[i].iov_base = const_cast<char*>(datagrams[r.done + i].data());
      iov[i].iov_len = datagrams[r.done + i].size();
      msgs[i] = mmsghdr{};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    const int sent = ::sendmmsg(fd_, msgs, static_cast<unsigned>(n), MSG_NOSIGNAL);
    if (sent > 0) {
      // sendmmsg stops at the first datagram it cannot send and keeps quiet about why when some
      // went out: the next call meets the reason with that datagram. The error queue is read
      // at such a stop, so that it never fills up (its entries would be lost uncounted).
      r.done += static_cast<std::size_t>(sent);
      if (static_cast<std::size_t>(sent) < n) r.lost += ReadLosses(fd_, r.error);
      continue;
    }
    const int err = sent < 0 ? errno : EIO;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      r.wait = Wait::Writable;
      break;
    }
    if (err == ENOBUFS) {
      r.wait = Wait::Later;
      break;
    }
    // Either the socket's pending error about an earlier datagram (then the error queue holds
    // its report and this datagram was not sent: it goes again), or a refusal of this one.
    const std::size_t lost = ReadLosses(fd_, r.error);
    r.lost += lost;
    if (lost == 0) {
      ++r.refused;
      ++r.done;
      r.error = err;
    }
  }
  r.lost += ReadLosses(fd_, r.error);
  return r;
}

std::size_t UdpSocket::TakeLosses(int& error) { return fd_ < 0 ? 0 : ReadLosses(fd_, error); }

namespace {

// True when the address is a loopback address (127.0.0.0/8, ::1, ::ffff:127.x.x.x).
bool IsLoopback(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) {
    return (ntohl(reinterpret_cast<const sockaddr_in*>(&a)->sin_addr.s_addr) >> 24) == 127;
  }
  if (a.ss_family == AF_INET6) {
    const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(&a)->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

bool SameAddress(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET)
    return reinterpret_cast<const sockaddr_in*>(&a)->sin_addr.s_addr ==
           reinterpret_cast<const sockaddr_in*>(&b)->sin_addr.s_addr;
  if (a.ss_family == AF_INET6)
    return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(&a)->sin6_addr,
                       &reinterpret_cast<const sockaddr_in6*>(&b)->sin6_addr, sizeof(in6_addr)) == 0;
  return false;
}

// The receive queue (bytes) and memory of the socket on this machine that gets the datagrams sent
// from `local` to `peer`, asked from the kernel's socket diagnostics by exact addresses and ports
// (the kernel looks the receiver up as it would for our next datagram), so the cost of the
// question does not grow with the sockets on the machine. False when no socket gets them, or
// where the question cannot be asked (no NETLINK_SOCK_DIAG, no UDP diagnostics in the kernel);
// a kernel that sends no memory attribute leaves those fields at -1.
bool ReceiverDiag(int& diag, const sockaddr_storage& local, const sockaddr_storage& peer, ReceiverMemory& out) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } query{};
  query.header.nlmsg_len = sizeof query;
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  query.header.nlmsg_flags = NLM_F_REQUEST;
  inet_diag_req_v2& r = query.request;
  r.sdiag_protocol = IPPROTO_UDP;
  r.idiag_states = ~0u;
  r.idiag_ext = 1u << (INET_DIAG_SKMEMINFO - 1);  // also the socket's memory
  r.id.idiag_cookie[0] = r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  auto v4 = [](const sockaddr_storage& a, uint32_t& address, uint16_t& port) {
    if (a.ss_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(&a);
      address = in->sin_addr.s_addr;
      port = in->sin_port;
      return true;
    }
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a);
    if (a.ss_family != AF_INET6 || !IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) return false;
    std::memcpy(&address, in6->sin6_addr.s6_addr + 12, 4);
    port = in6->sin6_port;
    return true;
  };
  uint32_t localV4 = 0, peerV4 = 0;
  uint16_t localPort = 0, peerPort = 0;
  if (v4(local, localV4, localPort) && v4(peer, peerV4, peerPort)) {
    r.sdiag_family = AF_INET;
    r.id.idiag_src[0] = localV4;
    r.id.idiag_dst[0] = peerV4;
  } else if (local.ss_family == AF_INET6 && peer.ss_family == AF_INET6) {
    const auto* l = reinterpret_cast<const sockaddr_in6*>(&local);
    const auto* p = reinterpret_cast<const sockaddr_in6*>(&peer);
    r.sdiag_family = AF_INET6;
    std::memcpy(r.id.idiag_src, &l->sin6_addr, 16);
    std::memcpy(r.id.idiag_dst, &p->sin6_addr, 16);
    localPort = l->sin6_port;
    peerPort = p->sin6_port;
  } else {
    return false;
  }
  // The lookup takes the datagram's source as the first address and port ("src"), as an incoming
  // datagram would give them.
  r.id.idiag_sport = localPort;
  r.id.idiag_dport = peerPort;
  if (diag < 0) diag = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (diag < 0) return false;
  static std::atomic<uint32_t> sequence{0};
  const uint32_t seq = ++sequence;
  query.header.nlmsg_seq = seq;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t n;
  do {
    n = ::sendto(diag, &query, sizeof query, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return false;
  // The kernel answers an exact query at once: one message, or an error (ENOENT: no socket).
  alignas(nlmsghdr) char answer[8192];
  for (int tries = 0; tries < 4; ++tries) {
    do {
      n = ::recv(diag, answer, sizeof answer, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    int length = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(answer); NLMSG_OK(h, length); h = NLMSG_NEXT(h, length)) {
      if (h->nlmsg_seq != seq) continue;  // the answer to an earlier question that gave up
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return false;  // NLMSG_ERROR or NLMSG_DONE
      const auto* m = reinterpret_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      out = ReceiverMemory{};
      out.queued = static_cast<int64_t>(m->idiag_rqueue);
      int attributes = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof(inet_diag_msg)));
      for (auto* a = reinterpret_cast<const rtattr*>(m + 1); RTA_OK(a, attributes); a = RTA_NEXT(a, attributes)) {
        if (a->rta_type != INET_DIAG_SKMEMINFO || RTA_PAYLOAD(a) < sizeof(uint32_t) * (SK_MEMINFO_DROPS + 1))
          continue;
        uint32_t values[SK_MEMINFO_DROPS + 1];
        std::memcpy(values, RTA_DATA(a), sizeof values);
        out.allocated = values[SK_MEMINFO_RMEM_ALLOC];
        out.buffer = values[SK_MEMINFO_RCVBUF];
        out.drops = values[SK_MEMINFO_DROPS];
      }
      return true;
    }
  }
  return false;
}

}  // namespace

int64_t UdpSocket::LocalReceiverQueue() {
  ReceiverMemory memory;
  return LocalReceiverMemory(memory) ? memory.queued : -1;
}

bool UdpSocket::LocalReceiverMemory(ReceiverMemory& memory) {
  if (fd_ < 0) return false;
  sockaddr_storage peer{}, local{};
  socklen_t peerLength = sizeof peer, localLength = sizeof local;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &localLength) != 0)
    return false;
  // The kernel sends from the peer's own address when the peer is one of ours.
  if (!IsLoopback(peer) && !SameAddress(peer, local)) return false;
  return ReceiverDiag(diag_, local, peer, memory);
}

std::string UdpSocket::LocalIPv4() const {
  std::string result(4, '\0');
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (fd_ >= 0 && ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&local);
    std::memcpy(result.data(), &in->sin_addr.s_addr, 4);
  }
  return result;
}

}  // namespace platform
