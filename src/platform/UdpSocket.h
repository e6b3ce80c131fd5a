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
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

class UdpSocket {
 public:
  UdpSocket() = default;
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  void Connect(const std::string& host, int port, bool reportLosses = false);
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
