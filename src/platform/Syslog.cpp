/*
 * Builds RFC 3164 datagrams and sends them through a UdpSocket along two paths. Send, SendBatch
 * and SendDatagrams go through EnsureConnected, which resolves the name while connecting.
 * ReadyForBatch and then SendQueued both go through ConnectWithoutWaiting, so a pending HostLookup
 * gives a retry time instead of blocking. sentSinceLook_, receiverDrops_ and receiverLosses_ link
 * SendQueued, ReadyForBatch and TakeReceiverDrops: each send adds to the count, and each look at
 * the receiver turns a rise in its drop counter into losses.
 */
#include "Syslog.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <utility>

#include "Exceptions.h"

namespace platform {

namespace {

const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// One output character per input character: the bytes that continue a UTF-8 sequence add none.
std::string CleanTag(std::string_view tag) {
  std::string out;
  for (char c : tag) {
    // Continuation bytes are skipped, so a multibyte character is written as one "_" from its lead
    // byte: "café" gives "caf_".
    if ((static_cast<unsigned char>(c) & 0xC0) == 0x80) continue;
    if (out.size() == 32) break;
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                      c == '-' || c == '.';
    out.push_back(keep ? c : '_');
  }
  return out.empty() ? std::string("LOG") : out;
}

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The length of the longest prefix of at most `limit` bytes that ends at a UTF-8 character
// boundary.
std::size_t Utf8Cut(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text.size();
  // text[cut] is the first byte left out, and stepping back while it continues a character keeps
  // the sequence whole. "aé" (61 C3 A9) with limit 2 finds A9 there and returns 1.
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

}  // namespace

std::string SyslogClient::LocalHostName() {
  char name[256] = {};
  // The buffer is zeroed and one byte less is passed, so the name stays terminated even if
  // gethostname truncates it.
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
  std::string host(name);
  host = host.substr(0, host.find('.'));
  for (char& c : host)
    if (static_cast<unsigned char>(c) <= ' ' || static_cast<unsigned char>(c) >= 0x7F) c = '_';
  return host;
}

const std::string& SyslogClient::HostName() const {
  // Filled on first use; mutable so that the const FormatBatch can fill it.
  if (hostName_.empty()) hostName_ = LocalHostName();
  return hostName_;
}

std::string SyslogClient::FormatMessage(int facility, int severity, TDateTime localTime, std::string_view host,
                                        std::string_view tag, std::string_view utf8Message, std::size_t maxSize) {
  facility = std::clamp(facility, 0, 23);
  severity = std::clamp(severity, 0, 7);
  int year = 0, month = 1, day = 1, hour = 0, minute = 0, second = 0, ms = 0;
  DecodeDate(localTime, year, month, day);
  DecodeTime(localTime, hour, minute, second, ms);
  char head[64];
  // Facility 1 with severity 5 gives PRI 13, and %2d pads a one-digit day with a blank.
  std::snprintf(head, sizeof head, "<%d>%s %2d %02d:%02d:%02d ", facility * 8 + severity, kMonths[month - 1], day,
                hour, minute, second);
  std::string out = head;
  out += host.empty() ? std::string_view("localhost") : host;
  out += ' ';
  out += CleanTag(tag);
  out += ": ";
  // The message gets only the room maxSize leaves after the header, cut at a character boundary. A
  // header that already reaches maxSize goes out alone and is not cut.
  if (out.size() < maxSize) out.append(utf8Message.substr(0, Utf8Cut(utf8Message, maxSize - out.size())));
  return out;
}

void SyslogClient::Connect() {
  reportLosses_ = false;
  socket_.Connect(Host, Port);
}

void SyslogClient::EnsureConnected() {
  // Also reconnects when Host or Port changed after the socket was connected.
  if (!socket_.Connected() || socket_.Host() != Host || socket_.Port() != Port) {
    reportLosses_ = false;
    socket_.Connect(Host, Port);
  }
}

bool SyslogClient::ConnectWithoutWaiting(uint32_t& RetryUs) {
  // A socket connected by Connect or EnsureConnected leaves reportLosses_ false, so the paced path
  // connects again through the lookup.
  if (socket_.Connected() && socket_.Host() == Host && socket_.Port() == Port && reportLosses_) return true;
  switch (lookup_.Lookup(Host, Port)) {
    case HostLookup::State::Pending:
      RetryUs = lookupRetryUs_;
      // The wait doubles from 1000 through 2000, 4000, 8000 and 16000, then stays at 20000
      // microseconds.
      lookupRetryUs_ = std::min(lookupRetryUs_ * 2, LookupRetryMaxUs);
      return false;
    case HostLookup::State::Failed:
      socket_.Close();
      throw ESocketError(lookup_.Error().c_str());
    case HostLookup::State::Ready:
      break;
  }
  lookupRetryUs_ = LookupRetryMinUs;
  // Cleared before connecting so that a failing Connect leaves it false. receiverDrops_ = -1 makes
  // the next look record only a baseline.
  reportLosses_ = false;
  socket_.Connect(lookup_.Addresses(), Host, Port, true);
  reportLosses_ = true;
  receiverDrops_ = -1;
  sentSinceLook_ = 0;
  return true;
}

int64_t SyslogClient::ChargeOf(std::size_t bytes) {
  // The kernel allocates the datagram with its headers and its buffer's tail (some 450 bytes on
  // loopback) in a power of two, and adds the buffer head (some 256 bytes): 640 and 512 leave
  // room above both.
  uint64_t size = 1024;
  while (size < bytes + 640) size *= 2;
  // For example, 300 bytes need 940, so 1024 + 512 = 1536; 500 bytes need 1140, so 2048 + 512 =
  // 2560.
  return static_cast<int64_t>(size) + 512;
}

void SyslogClient::NoteReceiverDrops(const ReceiverMemory& memory) {
  if (memory.drops < 0) return;
  // The rise is capped at what this client sent since the last look: a counter going from 10 to 25
  // with 8 sent adds 8.
  if (receiverDrops_ >= 0 && memory.drops > receiverDrops_)
    receiverLosses_ += std::min<std::size_t>(static_cast<std::size_t>(memory.drops - receiverDrops_), sentSinceLook_);
  receiverDrops_ = memory.drops;
  sentSinceLook_ = 0;
}

std::size_t SyslogClient::TakeReceiverDrops(bool look) {
  if (look && sentSinceLook_ > 0 && socket_.Connected()) {
    ReceiverMemory memory;
    if (socket_.LocalReceiverMemory(memory)) NoteReceiverDrops(memory);
  }
  return std::exchange(receiverLosses_, 0);
}

std::size_t SyslogClient::ReadyForBatch(const std::vector<std::string_view>& next, uint32_t& RetryUs) {
  if (next.empty()) return 0;
  if (!ConnectWithoutWaiting(RetryUs)) return 0;
  ReceiverMemory memory;
  if (socket_.LocalReceiverMemory(memory)) {
    NoteReceiverDrops(memory);
    std::size_t n = 0;
    // When both the buffer and the charge are known, the charge rule applies; otherwise only
    // memory.queued gates a fixed batch.
    if (memory.buffer > 0 && memory.allocated >= 0) {
      // The kernel takes a datagram when its charge fits into the receiver's buffer beside what
      // is charged already, or when nothing is (older kernels take it while the charge is at most
      // the buffer, which this rule keeps too).
      int64_t charge = memory.allocated;
      while (n < next.size() && n < PaceLocalBatch) {
        const int64_t next_charge = ChargeOf(next[n].size());
        // charge > 0 lets the first datagram into an empty buffer. With a buffer of 212992,
        // nothing charged and 300-byte datagrams (1536 each), 138 go, since 138 * 1536 = 211968.
        if (charge > 0 && charge + next_charge > memory.buffer) break;
        charge += next_charge;
        ++n;
      }
    } else if (memory.queued <= PaceQueueLimit) {
      n = std::min(PaceBatch, next.size());
    }
    if (n > 0) {
      retryUs_ = PaceRetryMinUs;  // a receiver that runs takes a batch in well under a millisecond
      return n;
    }
    RetryUs = retryUs_;
    // The wait doubles from 200 up to 50000 microseconds, and a granted batch resets it.
    retryUs_ = std::min(retryUs_ * 2, PaceRetryMaxUs);
    return 0;
  }
  // lastBatchMs_ starts at INT64_MIN / 2, so the first call finds no wait and the sum cannot
  // overflow.
  const int64_t wait = lastBatchMs_ + PacePauseMs - SteadyMs();
  if (wait > 0) {
    RetryUs = static_cast<uint32_t>(wait) * 1000;
    return 0;
  }
  lastBatchMs_ = SteadyMs();
  return std::min(PaceBatch, next.size());
}

void SyslogClient::FormatBatch(int facility, std::string_view tag, const std::vector<Message>& messages,
                               const std::function<void(std::string_view, std::string_view)>& sink) const {
  const std::string& host = HostName();
  // Consecutive messages mostly share severity and second: their header is formatted once.
  std::string header;
  int headerSeverity = -1;
  int64_t headerSecond = INT64_MIN;
  for (const Message& m : messages) {
    int64_t days = 0;
    int32_t ms = 0;
    SplitDateTime(m.localTime, days, ms);
    // Seconds since the day-number origin, so a header is reused only within the same second and
    // severity.
    const int64_t second = days * 86400 + ms / 1000;
    if (m.severity != headerSeverity || second != headerSecond) {
      // An empty message yields exactly the header that FormatMessage would put before the text.
      header = FormatMessage(facility, m.severity, m.localTime, host, tag, {}, MaxDatagramSize);
      headerSeverity = m.severity;
      headerSecond = second;
    }
    // The same cut FormatMessage makes, so each datagram matches what Send would make.
    sink(header, header.size() < MaxDatagramSize
                     ? m.utf8Message.substr(0, Utf8Cut(m.utf8Message, MaxDatagramSize - header.size()))
                     : std::string_view());
  }
}

void SyslogClient::FormatBatch(int facility, std::string_view tag, const std::vector<Message>& messages,
                               std::vector<std::string>& out) const {
  FormatBatch(facility, tag, messages, [&out](std::string_view header, std::string_view message) {
    std::string& datagram = out.emplace_back(header);
    datagram.append(message);
  });
}

void SyslogClient::SendDatagrams(const std::vector<std::string_view>& datagrams) {
  if (datagrams.empty()) return;
  EnsureConnected();
  socket_.SendMany(datagrams);
}

UdpSocket::SendResult SyslogClient::SendQueued(const std::vector<std::string_view>& datagrams) {
  uint32_t retry = 0;
  if (!ConnectWithoutWaiting(retry)) throw ESocketError(("the name of " + Host + " is still being looked up").c_str());
  if (datagrams.empty()) return {};
  const UdpSocket::SendResult r = socket_.SendSome(datagrams);
  // Only datagrams that were not refused count toward the cap that NoteReceiverDrops applies.
  sentSinceLook_ += r.done - r.refused;
  return r;
}

void SyslogClient::SendBatch(int facility, std::string_view tag, const std::vector<Message>& messages) {
  if (messages.empty()) return;
  std::vector<std::string> ready;
  ready.reserve(messages.size());
  FormatBatch(facility, tag, messages, ready);
  SendDatagrams(std::vector<std::string_view>(ready.begin(), ready.end()));
}

void SyslogClient::Send(int facility, int severity, TDateTime localTime, std::string_view tag,
                        std::string_view utf8Message) {
  EnsureConnected();
  const std::string& host = HostName();
  socket_.Send(FormatMessage(facility, severity, localTime, host, tag, utf8Message, MaxDatagramSize));
}

}  // namespace platform
