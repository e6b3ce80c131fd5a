// A connected UDP socket for the log's senders (syslog, SNMP traps).
//
// Connect resolves the host with getaddrinfo (numeric addresses and names, IPv4 and IPv6) and
// connects the socket to the first address that works, so every send goes to that one peer and
// the kernel reports an ICMP "port unreachable" of an earlier datagram as ECONNREFUSED on a later
// send. Sends never block: the socket is non-blocking. Errors are raised as ESocketError with the
// system's text, except by SendSome, which says what became of each datagram instead.
//
// With reportLosses, Connect asks the system for every error it learns about a datagram
// (IP_RECVERR / IPV6_RECVERR): an ICMP error that names one of our datagrams (port unreachable,
// host unreachable, ...) is queued on the socket's error queue, one entry per lost datagram, and
// a datagram that the interface's queue drops (a full rate limiter) is refused with ENOBUFS
// instead of vanishing. SendSome reads that queue, so its caller can count every loss the
// system knows of.
//
// Name resolution can take as long as the system's resolver wants (a DNS server that does not
// answer: its time-out times its attempts, easily a minute). A sender that must not wait for it
// resolves with HostLookup, which asks on a thread of its own and answers at once: ready,
// pending or failed.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Resolves host:port (UDP, IPv4 and IPv6) without making its caller wait. A numeric address is
// read at once; a name is looked up with getaddrinfo on a detached thread that holds its own
// state, so a lookup that never ends costs one sleeping thread and never its caller. Lookup is
// asked again and again until it answers; a failed name is not looked up again for
// RetryAfterFailureMs (Lookup says Failed at once meanwhile), unless host or port change.
class HostLookup {
 public:
  enum class State { Ready, Pending, Failed };
  struct Address {
    sockaddr_storage address{};
    socklen_t length = 0;
    int family = 0, socktype = 0, protocol = 0;
  };
  static constexpr int64_t RetryAfterFailureMs = 10000;

  HostLookup() = default;
  ~HostLookup();
  HostLookup(const HostLookup&) = delete;
  HostLookup& operator=(const HostLookup&) = delete;

  // Where the lookup of host:port stands (an empty host means "localhost"); starts it when
  // nothing is known about this host and port yet.
  State Lookup(const std::string& host, int port);
  // The addresses of the last Ready answer, in the resolver's order.
  const std::vector<Address>& Addresses() const { return addresses_; }
  // Why the last lookup failed.
  const std::string& Error() const { return error_; }
  // Forgets the answer, so that the next Lookup asks again.
  void Reset();

 private:
  struct Shared;
  std::shared_ptr<Shared> pending_;  // the lookup under way
  std::string host_;
  int port_ = -1;
  State state_ = State::Failed;
  bool known_ = false;  // state_ is about host_:port_
  int64_t failedAtMs_ = 0;
  std::vector<Address> addresses_;
  std::string error_;
};

// The memory of a socket's receive queue as the kernel's socket diagnostics give it.
struct ReceiverMemory {
  int64_t queued = -1;     // bytes waiting (what the kernel charges for them)
  int64_t allocated = -1;  // receive memory charged to the socket (SK_MEMINFO_RMEM_ALLOC)
  int64_t buffer = -1;     // its receive buffer size (SK_MEMINFO_RCVBUF)
  int64_t drops = -1;      // datagrams it has dropped since it was made (SK_MEMINFO_DROPS)
};

class UdpSocket {
 public:
  UdpSocket() = default;
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // Resolves host (getaddrinfo: this call waits for the resolver) and connects.
  void Connect(const std::string& host, int port, bool reportLosses = false);
  // Connects to the first of the addresses (from a HostLookup of host:port) that works.
  void Connect(const std::vector<HostLookup::Address>& addresses, const std::string& host, int port,
               bool reportLosses = false);
  bool Connected() const { return fd_ >= 0; }
  int Handle() const { return fd_; }
  // The host and port given to the last successful Connect.
  const std::string& Host() const { return host_; }
  int Port() const { return port_; }
  // Sends one datagram; raises ESocketError when the system refuses it.
  void Send(std::string_view datagram);
  // Sends the datagrams in order with as few system calls as it can (sendmmsg). A datagram the
  // system refuses is skipped and the rest still goes out; the first refusal is then raised as
  // ESocketError.
  void SendMany(const std::vector<std::string_view>& datagrams);

  // What became of the datagrams given to SendSome.
  enum class Wait {
    None,      // every datagram is done (sent or refused)
    Writable,  // the send buffer is full: poll the handle for POLLOUT, then send the rest
    Later,     // the interface's queue is full (ENOBUFS): send the rest after a short pause
  };
  struct SendResult {
    std::size_t done = 0;     // datagrams from the front that are finished: sent or refused
    std::size_t refused = 0;  // of those, the ones the system refused (no route, ...): lost
    std::size_t lost = 0;     // datagrams of earlier sends that the network reported lost (ICMP)
    Wait wait = Wait::None;
    int error = 0;            // errno of the last refusal or loss (0: none)
  };
  // Sends the datagrams in order (sendmmsg) as far as the socket takes them now. A datagram the
  // system refuses for itself is given up and the rest goes on; an error that reports an
  // earlier datagram's loss (read from the error queue) leaves the datagram at hand to be sent
  // again. Raises ESocketError only when the socket is not connected.
  SendResult SendSome(const std::vector<std::string_view>& datagrams);
  // The datagrams of earlier sends that the network has reported lost since the last SendSome
  // or TakeLosses (an ICMP error may come back after the send has returned); error gets the
  // errno of the last report. 0 when the socket is not connected.
  std::size_t TakeLosses(int& error);
  // The bytes waiting in the receive queue of the socket on this machine that takes our
  // datagrams, asked from the kernel's socket diagnostics (NETLINK_SOCK_DIAG) for exactly our
  // addresses and ports: one question and one answer, however many sockets the machine has.
  // -1 when the peer is on another machine, nothing on this machine takes the datagrams, the
  // kernel cannot answer, or the socket is not connected.
  int64_t LocalReceiverQueue();
  // The same question, answered with the receiver's memory: the receive buffer, what is charged
  // against it and the datagrams it has dropped (INET_DIAG_SKMEMINFO). False when the question
  // cannot be answered (as LocalReceiverQueue's -1).
  bool LocalReceiverMemory(ReceiverMemory& memory);
  // The local IPv4 address the socket sends from (4 bytes, network order); 0.0.0.0 for an IPv6
  // peer or an unconnected socket.
  std::string LocalIPv4() const;
  void Close();

 private:
  int fd_ = -1;
  int diag_ = -1;  // the socket-diagnostics netlink socket, opened on first use
  std::string host_;
  int port_ = 0;
};

}  // namespace platform
