// A syslog sender over UDP in the BSD format of RFC 3164:
//
//   <PRI>Mmm dd hh:mm:ss HOST TAG: MSG
//
// PRI is facility * 8 + severity; the time stamp is local time with the day padded by a blank
// ("Dec  1 09:05:03"); HOST is this machine's name without its domain; TAG is the program name
// (ASCII letters, digits, "_", "-" and "." kept, any other character - also one of several UTF-8
// bytes - written as one "_", at most 32 characters). MSG is UTF-8 without a byte-order mark. A datagram is cut to MaxDatagramSize bytes
// (default 1024, RFC 3164's limit) at a character boundary, so a receiver never sees a broken
// UTF-8 sequence at its end.
//
// Pacing. A receiver's socket holds only so much (its receive buffer), so a burst larger than
// that is lost in part however fast the receiver is. Whoever sends many messages asks
// ReadyForBatch how many of the next datagrams may go. To a receiver on this machine the kernel's
// socket diagnostics are asked for that one socket's receive buffer and the memory charged
// against it (INET_DIAG_SKMEMINFO): the kernel takes a datagram when its charge fits beside what is
// charged already (or nothing is), and each datagram is charged at most ChargeOf(its size), so as
// many go as surely fit,
// whatever the datagrams' size and the receiver's buffer. Should the receiver's drop counter rise
// all the same (another sender filling it), the rise - at most what was sent since the last look
// - is reported by TakeReceiverDrops. To any other receiver at most PaceBatch datagrams go per
// PacePauseMs. While a local receiver is full, the time until the next question doubles from
// PaceRetryMinUs to PaceRetryMaxUs, so a receiver that has stopped costs the sender next to
// nothing. SendQueued sends what the socket takes now and says when to go on (see UdpSocket).
//
// The paced path (ReadyForBatch, SendQueued) never waits for name resolution: the server's name
// is looked up by a HostLookup, and until it answers ReadyForBatch lets nothing go and says when
// to ask again; a name that failed raises ESocketError at once, without a new lookup, for
// HostLookup::RetryAfterFailureMs. Send, SendBatch and SendDatagrams resolve as they connect.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "SysUtils.h"
#include "UdpSocket.h"

namespace platform {

class SyslogClient {
 public:
  std::string Host = "localhost";
  int Port = 514;
  uint32_t ReceiveTimeOut = 2000;  // ms; kept for the caller (UDP syslog has no answers)
  std::size_t MaxDatagramSize = 1024;

  bool Connected() const { return socket_.Connected(); }
  // Connects to Host:Port (ESocketError when the name does not resolve).
  void Connect();
  void Disconnect() { socket_.Close(); }
  // Sends one message (facility 0..23, severity 0..7); connects first when needed.
  void Send(int facility, int severity, TDateTime localTime, std::string_view tag, std::string_view utf8Message);

  // One message of a batch.
  struct Message {
    int severity = 6;
    TDateTime localTime = 0;
    std::string_view utf8Message;
  };
  // Sends the messages in order, each datagram exactly as Send would make it, with few system
  // calls (sendmmsg); connects first when needed. A refused datagram is skipped and the first
  // refusal is raised (ESocketError) after the rest has gone out. No pacing.
  void SendBatch(int facility, std::string_view tag, const std::vector<Message>& messages);
  // Appends the datagram of each message to Out, exactly as Send would make it.
  void FormatBatch(int facility, std::string_view tag, const std::vector<Message>& messages,
                   std::vector<std::string>& out) const;
  // Hands each message's datagram to sink as its two parts, header and message, in order.
  void FormatBatch(int facility, std::string_view tag, const std::vector<Message>& messages,
                   const std::function<void(std::string_view, std::string_view)>& sink) const;
  // Sends ready datagrams in order as SendBatch does; connects first when needed.
  void SendDatagrams(const std::vector<std::string_view>& datagrams);
  // Sends ready datagrams in order as far as the socket takes them now, and reports each one the
  // system refused or reported lost (UdpSocket::SendSome); connects first when needed
  // (ESocketError when that fails). The socket asks the system for every loss it learns of.
  UdpSocket::SendResult SendQueued(const std::vector<std::string_view>& datagrams);
  // Losses of earlier datagrams reported since (UdpSocket::TakeLosses).
  std::size_t TakeLosses(int& error) { return socket_.TakeLosses(error); }
  // The datagrams a receiver on this machine dropped while we sent to it, since the last call;
  // with look, the receiver is asked once more first (when anything was sent since the last look).
  std::size_t TakeReceiverDrops(bool look);
  // The socket's descriptor (to poll for POLLOUT), -1 when not connected.
  int Handle() const { return socket_.Handle(); }

  static constexpr std::size_t PaceBatch = 64;         // per pause, to a receiver elsewhere
  static constexpr std::size_t PaceLocalBatch = 256;   // at most per question, to a local receiver
  static constexpr int64_t PaceQueueLimit = 64 * 1024;  // kernels without the memory answer
  static constexpr uint32_t PacePauseMs = 2;
  static constexpr uint32_t PaceRetryMinUs = 200;
  static constexpr uint32_t PaceRetryMaxUs = 50000;
  static constexpr uint32_t LookupRetryMinUs = 1000;
  static constexpr uint32_t LookupRetryMaxUs = 20000;
  // How many of the next datagrams may go now (0 or more, at most next.size()); connects first
  // when needed, without waiting for the resolver (ESocketError when the name failed or no
  // address can be reached). At 0, RetryUs says how many microseconds to wait before asking again.
  std::size_t ReadyForBatch(const std::vector<std::string_view>& next, uint32_t& RetryUs);
  // The most a receiver on this machine is charged for a datagram of this many bytes (the
  // kernel's buffer for it, rounded up to its allocation size, and the buffer's head).
  static int64_t ChargeOf(std::size_t bytes);

  // The datagram for one message.
  static std::string FormatMessage(int facility, int severity, TDateTime localTime, std::string_view host,
                                   std::string_view tag, std::string_view utf8Message, std::size_t maxSize);
  // This machine's name without its domain ("localhost" when it has none).
  static std::string LocalHostName();

 private:
  // LocalHostName as this client first asked it; a member (not a static object), so that a client
  // that sends while exit() destroys static objects (a log's exit flush) still has it, and a
  // forked child's new client asks for the child's own name.
  const std::string& HostName() const;
  mutable std::string hostName_;
  void EnsureConnected();
  // Connects for the paced path; false while the name is being looked up (RetryUs set).
  bool ConnectWithoutWaiting(uint32_t& RetryUs);
  void NoteReceiverDrops(const ReceiverMemory& memory);
  UdpSocket socket_;
  HostLookup lookup_;
  uint32_t lookupRetryUs_ = LookupRetryMinUs;
  int64_t receiverDrops_ = -1;   // the receiver's drop counter at the last look (-1: not known)
  std::size_t sentSinceLook_ = 0;
  std::size_t receiverLosses_ = 0;  // noted, not yet taken
  int64_t lastBatchMs_ = INT64_MIN / 2;  // steady ms of the last batch handed out (remote receivers)
  uint32_t retryUs_ = PaceRetryMinUs;    // the next wait for a full local receiver
  bool reportLosses_ = false;            // the socket was connected by SendQueued
};

}  // namespace platform
