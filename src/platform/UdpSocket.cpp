#include "UdpSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Exceptions.h"

namespace platform {

namespace {

[[noreturn]] void Fail(const std::string& what, int err) {
  throw ESocketError((what + ": " + std::strerror(err)).c_str());
}

}  // namespace

UdpSocket::~UdpSocket() { Close(); }

void UdpSocket::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void UdpSocket::Connect(const std::string& host, int port) {
  Close();
  if (port <= 0 || port > 65535) throw ESocketError(("invalid UDP port " + std::to_string(port)).c_str());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.empty() ? "localhost" : host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) throw ESocketError(("cannot resolve '" + host + "': " + ::gai_strerror(rc)).c_str());
  int lastError = 0;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      lastError = errno;
      continue;
    }
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
      fd_ = fd;
      break;
    }
    lastError = errno;
    ::close(fd);
  }
  ::freeaddrinfo(list);
  if (fd_ < 0) Fail("cannot reach " + host + ":" + service, lastError);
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

uint16_t PortOf(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&a)->sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&a)->sin6_port);
  return 0;
}

// The largest receive queue of the unconnected sockets (state 07) bound to the port in one of
// the kernel's socket tables: "sl local_address rem_address st tx_queue:rx_queue ...", the port
// being the four hexadecimal digits after the local address's ":".
int64_t LargestQueueOnPort(const char* table, uint16_t port) {
  const int fd = ::open(table, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  std::string text;
  char buffer[16384];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  char wanted[8];
  std::snprintf(wanted, sizeof wanted, ":%04X", static_cast<unsigned>(port));
  int64_t largest = -1;
  std::size_t start = text.find('\n');  // after the heading
  while (start != std::string::npos && start + 1 < text.size()) {
    const std::size_t end = text.find('\n', start + 1);
    const std::string_view line(text.data() + start + 1, (end == std::string::npos ? text.size() : end) - start - 1);
    start = end;
    // Fields: sl, local_address, rem_address, st, tx_queue:rx_queue.
    std::string_view fields[5];
    std::size_t pos = 0;
    int count = 0;
    while (count < 5) {
      pos = line.find_first_not_of(' ', pos);
      if (pos == std::string_view::npos) break;
      const std::size_t stop = std::min(line.find(' ', pos), line.size());
      fields[count++] = line.substr(pos, stop - pos);
      pos = stop;
    }
    if (count < 5 || fields[3] != "07") continue;
    const std::string_view local = fields[1];
    if (local.size() < 5 || local.substr(local.size() - 5) != wanted) continue;
    const std::size_t colon = fields[4].find(':');
    if (colon == std::string_view::npos) continue;
    const std::string rx(fields[4].substr(colon + 1));
    largest = std::max<int64_t>(largest, static_cast<int64_t>(std::strtoull(rx.c_str(), nullptr, 16)));
  }
  return largest;
}

}  // namespace

int64_t UdpSocket::LocalReceiverQueue() const {
  if (fd_ < 0) return -1;
  sockaddr_storage peer{}, local{};
  socklen_t peerLength = sizeof peer, localLength = sizeof local;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &localLength) != 0)
    return -1;
  // The kernel sends from the peer's own address when the peer is one of ours.
  if (!IsLoopback(peer) && !SameAddress(peer, local)) return -1;
  const uint16_t port = PortOf(peer);
  return std::max(LargestQueueOnPort("/proc/net/udp", port), LargestQueueOnPort("/proc/net/udp6", port));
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
