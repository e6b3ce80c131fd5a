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
// Pacing. A receiver's socket holds only so many datagrams (a default one about 250 short ones),
// so a burst larger than that is lost in part however fast the receiver is. Whoever sends many
// messages hands them out in batches of at most PaceBatch datagrams: to a receiver on this machine
// the next batch goes once the receiver's queue holds at most PaceQueueLimit bytes (the kernel's
// socket diagnostics are asked for that one socket), to any other receiver after PacePauseMs.
// While a local receiver's queue stays full, the time until the next question doubles from
// PaceRetryMinUs to PaceRetryMaxUs, so a receiver that has stopped costs the sender next to
// nothing. SendQueued sends what the socket takes now and says when to go on (see UdpSocket).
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
  // The socket's descriptor (to poll for POLLOUT), -1 when not connected.
  int Handle() const { return socket_.Handle(); }

  static constexpr std::size_t PaceBatch = 64;
  static constexpr int64_t PaceQueueLimit = 64 * 1024;
  static constexpr uint32_t PacePauseMs = 2;
  static constexpr uint32_t PaceRetryMinUs = 200;
  static constexpr uint32_t PaceRetryMaxUs = 50000;
  // Whether the next batch may go now; connects first when needed (ESocketError when the host
  // does not resolve). When not, RetryUs says how many microseconds to wait before asking again.
  bool ReadyForBatch(uint32_t& RetryUs);

  // The datagram for one message.
  static std::string FormatMessage(int facility, int severity, TDateTime localTime, std::string_view host,
                                   std::string_view tag, std::string_view utf8Message, std::size_t maxSize);
  // This machine's name without its domain ("localhost" when it has none).
  static std::string LocalHostName();

 private:
  void EnsureConnected(bool reportLosses = false);
  UdpSocket socket_;
  int64_t lastBatchMs_ = INT64_MIN / 2;  // steady ms of the last batch handed out (remote receivers)
  uint32_t retryUs_ = PaceRetryMinUs;    // the next wait for a full local receiver
  bool reportLosses_ = false;            // the socket was connected by SendQueued
};

}  // namespace platform
