#include "HttpClient.h"

#include <curl/curl.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "Module.h"
#include "SysUtils.h"
#include "TlsLibrary.h"

namespace platform {

namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    // OpenSSL first, without its exit handler: libcurl's initialisation would otherwise let it
    // register one, which frees OpenSSL's state under requests that still run when exit() comes.
    if (!InitTlsLibrary() || curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
      throw std::runtime_error("libcurl could not be initialised");
    // A request whose name lookup is still running when it ends leaves libcurl's resolver thread
    // behind, to finish on its own: the code it returns into stays loaded.
    KeepCodeLoaded();
  });
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Maps the pages of a large body buffer on a helper thread, a bounded distance ahead of the bytes
// written so far, so that the receiving thread copies into memory that is already mapped instead
// of taking the page faults of a fresh allocation itself. Never more than kAhead bytes beyond the
// received ones are mapped: an announced length alone commits no memory.
class PageWarmer {
 public:
  static constexpr size_t kMinSize = size_t{16} << 20;  // smaller buffers are not worth a thread
  static constexpr size_t kChunk = size_t{2} << 20;
  static constexpr size_t kAhead = size_t{32} << 20;

  // Starts warming [data, data + size); nullptr when no thread can be started (the body is then
  // received without help).
  static std::unique_ptr<PageWarmer> Start(char* data, size_t size) {
    if (size < kMinSize) return nullptr;
    try {
      return std::unique_ptr<PageWarmer>(new PageWarmer(data, size));
    } catch (const std::system_error&) {
      return nullptr;
    }
  }
  ~PageWarmer() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  PageWarmer(const PageWarmer&) = delete;
  PageWarmer& operator=(const PageWarmer&) = delete;

  // The writer reports its progress each time it enters a new chunk.
  void Written(size_t before, size_t after) {
    if (before / kChunk == after / kChunk) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      written_ = after;
    }
    wake_.notify_one();
  }

 private:
  PageWarmer(char* data, size_t size) : data_(data), size_(size) { thread_ = std::thread([this] { Run(); }); }

  void Run() {
    const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stop_ || warmed_ < Limit(); });
      if (stop_) return;
      const size_t from = warmed_;
      const size_t to = std::min(Limit(), from + kChunk);
      lock.unlock();
      // Only whole pages inside the buffer; the writer maps the partial ones at its ends itself.
      // Mapping a page for writing keeps its contents, so the writer may be busy in it.
      const uintptr_t begin = (reinterpret_cast<uintptr_t>(data_) + from + page - 1) & ~(page - 1);
      const uintptr_t end = (reinterpret_cast<uintptr_t>(data_) + to) & ~(page - 1);
      if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
      lock.lock();
      warmed_ = to;
    }
  }
  size_t Limit() const { return std::min(size_, written_ + kAhead); }

  char* const data_;
  const size_t size_;
  std::mutex mutex_;
  std::condition_variable wake_;
  size_t written_ = 0;  // guarded by mutex_
  size_t warmed_ = 0;   // guarded by mutex_
  bool stop_ = false;   // guarded by mutex_
  std::thread thread_;
};

// What the callbacks of one transfer share.
struct Transfer {
  const HttpRequest* request = nullptr;
  const HttpBodySink* sink = nullptr;
  CURL* easy = nullptr;
  // The memory body: collected here (sized from Content-Length, else grown by doubling) and
  // refused beyond memoryCap.
  std::string* memory = nullptr;
  size_t memoryCap = 0;
  bool memorySized = false;
  bool tooLarge = false;
  std::unique_ptr<PageWarmer> warmer;  // maps the sized memory body ahead of the writer
  HttpResponse response;
  size_t bodyOffset = 0;  // next byte of request->Body
  uint64_t sent = 0;
  std::exception_ptr error;  // raised by the caller's source or sink, or while a line was kept
  // Where the header callback stands: before an answer's first line (its status line), inside its
  // header block, or past the final answer's header (trailer lines then). Only the first line of
  // an answer is its status line; an interim answer (1xx) is a whole header block of its own, and
  // a followed redirect starts a new request, so a status line comes next in both cases.
  enum class Section { StatusLine, Header, Trailer };
  Section section = Section::StatusLine;
  long redirects = 0;      // redirects followed when the last answer began
  bool blankLine = false;     // a header line of blanks only refused the answer
  bool blankTrailer = false;  // so did a trailer line of blanks only
  bool followRedirects = false;
  // The read time-out: the clock runs from the moment a connection is ready for the request and
  // restarts with every byte that moves in either direction.
  bool connected = false;
  long connectedRedirects = 0;  // redirects followed when the last connection became ready
  bool idleTimedOut = false;
  std::chrono::steady_clock::time_point lastActivity;
  curl_off_t seenUp = 0, seenDown = 0;
  long seenHeader = 0;
  // The connections' sockets with the bytes their kernel counted received and acknowledged as
  // sent at the last look: every byte moved (chunk framing and extensions, trailers, a header
  // line libcurl still collects) is activity, not only the bytes the callbacks see.
  struct Socket {
    curl_socket_t fd;
    uint64_t received = 0, acked = 0;
  };
  std::vector<Socket> sockets;
  uint64_t closedReceived = 0;  // received on sockets closed meanwhile
  // Header and trailer bytes of the current request's answers (interim ones included), and the
  // header, trailer and body bytes handed over in all.
  size_t headerBytes = 0;
  uint64_t delivered = 0;
  bool headerTooLarge = false;
  bool readingHeader = true;  // the header or trailer section is being read (no status line yet, too)
  // The current answer's Content-Length (-1: none yet), and whether its header gave two
  // different lengths or one that is not a number.
  int64_t announcedLength = -1;
  bool badLength = false;
};

// The header and trailer bytes one request's answer may carry (below libcurl's own ceiling of
// 300 KiB for the header alone, which it checks after the header callback, so this one is met
// first and for trailers too, which libcurl does not count).
constexpr size_t kMaxHeaderBytes = 256 * 1024;
// libcurl's longest header line (CURL_MAX_HTTP_HEADER): a longer one fails with "out of memory".
constexpr uint64_t kMaxHeaderLine = 100 * 1024;

// Whether the header line is a Content-Length field; its value in `value`.
bool ContentLengthField(std::string_view line, std::string_view& value) {
  static constexpr std::string_view name = "content-length";
  const size_t colon = line.find(':');
  if (colon != name.size()) return false;
  for (size_t i = 0; i < name.size(); ++i)
    if ((line[i] | 0x20) != name[i]) return false;
  value = line.substr(colon + 1);
  return true;
}

// Takes the lengths of one Content-Length field (a comma-separated list, as a field given twice
// reads when joined) into t.announcedLength: false when one is not a decimal number or differs
// from a length seen before in the same answer. The body's end would then be anybody's guess
// (and the next answer on the connection read from the wrong place), so the answer is refused.
bool TakeContentLength(Transfer& t, std::string_view value) {
  for (;;) {
    const size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item.empty() || item.size() > 18) return false;
    int64_t length = 0;
    for (const char c : item) {
      if (c < '0' || c > '9') return false;
      length = length * 10 + (c - '0');
    }
    if (t.announcedLength >= 0 && length != t.announcedLength) return false;
    t.announcedLength = length;
    if (comma == std::string_view::npos) return true;
    value.remove_prefix(comma + 1);
  }
}

// The kernel's byte counts of a TCP socket; false where it has none (not TCP, an old kernel).
bool SocketCounts(curl_socket_t fd, uint64_t& received, uint64_t& acked) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
      length < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received)
    return false;
  received = info.tcpi_bytes_received;
  acked = info.tcpi_bytes_acked;
  return true;
}

int OnSocketOpened(void* user, curl_socket_t fd, curlsocktype purpose) noexcept {
  if (purpose == CURLSOCKTYPE_IPCXN) {
    try {
      static_cast<Transfer*>(user)->sockets.push_back({fd});
    } catch (...) {
      return CURL_SOCKOPT_ERROR;
    }
  }
  return CURL_SOCKOPT_OK;
}

int OnSocketClose(void* user, curl_socket_t fd) noexcept {
  auto* t = static_cast<Transfer*>(user);
  for (auto it = t->sockets.begin(); it != t->sockets.end(); ++it) {
    if (it->fd != fd) continue;
    uint64_t received = 0, acked = 0;
    t->closedReceived += SocketCounts(fd, received, acked) ? received : it->received;
    t->sockets.erase(it);
    break;
  }
  return ::close(fd);
}

// Looks at the connections' byte counts: true when any moved since the last look.
bool SocketsMoved(Transfer& t) {
  bool moved = false;
  for (auto& socket : t.sockets) {
    uint64_t received = 0, acked = 0;
    if (!SocketCounts(socket.fd, received, acked)) continue;
    if (received != socket.received || acked != socket.acked) moved = true;
    socket.received = received;
    socket.acked = acked;
  }
  return moved;
}

// Bytes received on the transfer's connections so far.
uint64_t SocketsReceived(Transfer& t) {
  SocketsMoved(t);
  uint64_t total = t.closedReceived;
  for (const auto& socket : t.sockets) total += socket.received;
  return total;
}

// The redirects libcurl followed so far.
long RedirectCount(const Transfer& t) {
  long redirects = 0;
  curl_easy_getinfo(t.easy, CURLINFO_REDIRECT_COUNT, &redirects);
  return redirects;
}

int OnConnected(void* user, char*, char*, int, int) noexcept {
  auto* t = static_cast<Transfer*>(user);
  t->connected = true;
  t->connectedRedirects = RedirectCount(*t);
  t->lastActivity = std::chrono::steady_clock::now();
  return CURL_PREREQFUNC_OK;
}

struct MultiDeleter {
  CURL* easy;
  void operator()(CURLM* m) const {
    curl_multi_remove_handle(m, easy);
    curl_multi_cleanup(m);
  }
};

// Runs the transfer on a multi handle of its own, so that the wait between two rounds of work
// can end at the read time-out's deadline: a transfer during which no byte moved for idleMs
// (after the connection was ready) ends with CURLE_OPERATION_TIMEDOUT and t.idleTimedOut.
CURLcode Drive(CURL* h, Transfer& t, long idleMs) {
  using Clock = std::chrono::steady_clock;
  CURLM* multi = curl_multi_init();
  if (!multi) return CURLE_OUT_OF_MEMORY;
  std::unique_ptr<CURLM, MultiDeleter> guard(multi, MultiDeleter{h});
  if (curl_multi_add_handle(multi, h) != CURLM_OK) {
    guard.release();
    curl_multi_cleanup(multi);
    return CURLE_FAILED_INIT;
  }
  auto failed = [](CURLMcode mc) { return mc == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT; };
  for (;;) {
    int running = 0;
    const CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) return failed(mc);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left))
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) return msg->data.result;
    if (running == 0) return CURLE_OK;
    int waitMs = 1000;
    // The clock stops only while a followed redirect sets up its next request's connection (the
    // connect time-out governs that, as it does the first one): the body and trailers of a
    // redirect are read under the read time-out like any others.
    if (idleMs > 0 && t.connected && (!t.followRedirects || RedirectCount(t) == t.connectedRedirects)) {
      curl_off_t up = 0, down = 0;
      long header = 0;
      curl_easy_getinfo(h, CURLINFO_SIZE_UPLOAD_T, &up);
      curl_easy_getinfo(h, CURLINFO_SIZE_DOWNLOAD_T, &down);
      curl_easy_getinfo(h, CURLINFO_HEADER_SIZE, &header);
      const Clock::time_point now = Clock::now();
      if (SocketsMoved(t) || up != t.seenUp || down != t.seenDown || header != t.seenHeader) {
        t.seenUp = up;
        t.seenDown = down;
        t.seenHeader = header;
        t.lastActivity = now;
      }
      const long idle = static_cast<long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(now - t.lastActivity).count());
      if (idle >= idleMs) {
        t.idleTimedOut = true;
        return CURLE_OPERATION_TIMEDOUT;
      }
      waitMs = static_cast<int>(std::min<long>(waitMs, idleMs - idle));
    }
    const CURLMcode pc = curl_multi_poll(multi, nullptr, 0, std::max(1, waitMs), nullptr);
    if (pc != CURLM_OK) return failed(pc);
  }
}

// An interim answer: libcurl reads another answer after it (a 101 ends the header for good).
bool IsInterim(int status) { return status >= 100 && status <= 199 && status != 101; }

// A header line of blanks only, its line end removed.
bool BlanksOnly(std::string_view line) { return line.find_first_not_of(" \t") == std::string_view::npos; }

// Takes an answer's first line as its status line and starts the answer afresh. The status is the
// one libcurl read from the line (it has taken the line as a status line, or failed the transfer,
// before it hands the line over): reading the line a second time could differ from libcurl, which
// skips any blanks before the code, and then take an interim answer for the final one.
void BeginAnswer(Transfer& t, std::string_view line) {
  t.response = HttpResponse{};
  t.response.RawHeader.assign(line);
  std::string_view status = line;
  while (!status.empty() && (status.back() == '\n' || status.back() == '\r')) status.remove_suffix(1);
  t.response.StatusLine.assign(status);
  long code = 0;
  if (curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK) t.response.Status = static_cast<int>(code);
  t.section = Transfer::Section::Header;
  t.readingHeader = true;
  t.announcedLength = -1;
}

// One header line of the answer being read (the empty line ends its header block): false refuses
// the answer.
bool TakeHeaderLine(Transfer& t, std::string_view line) {
  t.response.RawHeader.append(line);
  // libcurl ends a header block at a line whose first byte is a CR or LF, whatever follows it on
  // that line: the answer it reads next is the one read here too.
  const bool endsBlock = line.empty() || line.front() == '\r' || line.front() == '\n';
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (endsBlock) {
    t.readingHeader = false;
    // An interim answer is followed by the next answer's status line; after the final one's
    // header come its body and trailers. A 101 (no protocol switch is ever asked for) is final
    // to libcurl: its body follows.
    if (IsInterim(t.response.Status)) {
      t.section = Transfer::Section::StatusLine;
      t.readingHeader = true;
      return true;
    }
    t.section = Transfer::Section::Trailer;
    return true;
  }
  // A line of blanks only continues no field and is none: the header cannot be read.
  if (BlanksOnly(line)) {
    t.blankLine = true;
    return false;
  }
  // A folded continuation line belongs to the header line before it.
  if ((line.front() == ' ' || line.front() == '\t') && !t.response.HeaderLines.empty()) {
    t.response.HeaderLines.back().append(" ").append(line.substr(line.find_first_not_of(" \t")));
    // A length folded onto a Content-Length line is part of it.
    std::string_view value;
    if (ContentLengthField(t.response.HeaderLines.back(), value) && !TakeContentLength(t, line)) {
      t.badLength = true;
      return false;
    }
    return true;
  }
  std::string_view value;
  if (ContentLengthField(line, value) && !TakeContentLength(t, value)) {
    t.badLength = true;
    return false;
  }
  t.response.HeaderLines.emplace_back(line);
  return true;
}

// libcurl hands over every header line of every answer of the transfer (interim answers and
// followed redirects included) and the trailer lines, each one whole. Nothing may unwind through
// libcurl: a failure is kept and handed out after the transfer.
size_t OnHeader(char* data, size_t size, size_t count, void* user) noexcept {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  const std::string_view line(data, n);
  t->delivered += n;
  if (t->section == Transfer::Section::Trailer && t->followRedirects) {
    // A redirect that libcurl followed started a new request: this line is its answer's first,
    // and that answer has a header ceiling of its own.
    const long redirects = RedirectCount(*t);
    if (redirects != t->redirects) {
      t->redirects = redirects;
      t->section = Transfer::Section::StatusLine;
      t->headerBytes = 0;
    }
  }
  // Header and trailer lines alike count against the answer's ceiling; past it the transfer
  // ends before libcurl or this callback keeps any more of them.
  t->headerBytes += n;
  if (t->headerBytes > kMaxHeaderBytes) {
    t->headerTooLarge = true;
    return 0;
  }
  try {
    switch (t->section) {
      case Transfer::Section::StatusLine:
        BeginAnswer(*t, line);
        return n;
      case Transfer::Section::Header:
        return TakeHeaderLine(*t, line) ? n : 0;
      case Transfer::Section::Trailer: {
        // A trailer line (whatever it looks like, as long as it is no line of blanks, which
        // continues no field and is none); the empty one ends the answer.
        std::string_view text = line;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
        if (!text.empty() && BlanksOnly(text)) {
          t->blankTrailer = true;
          return 0;
        }
        t->readingHeader = !text.empty();
        return n;
      }
    }
  } catch (...) {
    t->error = std::current_exception();
  }
  return 0;
}

// Gives the body room for `capacity` bytes exactly (the string's own reserve may round up to
// twice its old capacity, which could pass the cap).
void Reserve(std::string& body, size_t capacity) {
  if (capacity <= body.capacity()) return;
  std::string bigger;
  bigger.reserve(capacity);
  AdviseHugePages(bigger.data(), capacity);
  bigger.append(body);
  body.swap(bigger);
}

// Appends a piece to the memory body, reserving room as the answer announces it or by doubling,
// never beyond the cap.
bool CollectInMemory(Transfer& t, const char* data, size_t n) {
  std::string& body = *t.memory;
  if (n > t.memoryCap - body.size()) {
    t.tooLarge = true;
    return false;
  }
  if (!t.memorySized) {
    t.memorySized = true;
    curl_off_t announced = -1;
    if (curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
        announced > 0 && static_cast<uint64_t>(announced) <= t.memoryCap) {
      Reserve(body, static_cast<size_t>(announced));
      t.warmer = PageWarmer::Start(body.data(), body.capacity());
    }
  }
  if (body.size() + n > body.capacity()) {
    t.warmer.reset();  // the buffer it maps is about to be replaced
    Reserve(body, std::min(t.memoryCap, std::max(body.size() + n, 2 * body.capacity())));
  }
  const size_t before = body.size();
  body.append(data, n);
  if (t.warmer) t.warmer->Written(before, body.size());
  return true;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) noexcept {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  t->delivered += n;
  if (t->memory) {
    try {
      return CollectInMemory(*t, data, n) ? n : 0;
    } catch (...) {
      t->error = std::current_exception();
      return 0;
    }
  }
  if (!t->sink || !*t->sink) return n;
  try {
    return (*t->sink)(data, n) ? n : 0;
  } catch (...) {
    t->error = std::current_exception();
    return 0;
  }
}

size_t OnRead(char* buffer, size_t size, size_t count, void* user) noexcept {
  auto* t = static_cast<Transfer*>(user);
  const size_t room = size * count;
  size_t n = 0;
  if (t->request->BodySource) {
    try {
      n = t->request->BodySource(buffer, room);
    } catch (...) {
      t->error = std::current_exception();
      return CURL_READFUNC_ABORT;
    }
    if (n > room) return CURL_READFUNC_ABORT;
  } else {
    const std::string_view body = t->request->Body;
    n = std::min(room, body.size() - t->bodyOffset);
    std::copy_n(body.data() + t->bodyOffset, n, buffer);
    t->bodyOffset += n;
  }
  t->sent += n;
  return n;
}

CURLcode OnSslContext(CURL*, void* ctx, void* user) noexcept {
  const auto* tls = static_cast<const HttpTlsSettings*>(user);
  if (tls->VerifyDepth >= 0) SSL_CTX_set_verify_depth(static_cast<SSL_CTX*>(ctx), tls->VerifyDepth);
  return CURLE_OK;
}

long CurlMinVersion(TlsVersion v) {
  switch (v) {
    case TlsVersion::Tls1_0: return CURL_SSLVERSION_TLSv1_0;
    case TlsVersion::Tls1_1: return CURL_SSLVERSION_TLSv1_1;
    case TlsVersion::Tls1_2: return CURL_SSLVERSION_TLSv1_2;
    case TlsVersion::Tls1_3: return CURL_SSLVERSION_TLSv1_3;
    default: return CURL_SSLVERSION_DEFAULT;
  }
}

long CurlMaxVersion(TlsVersion v) {
  switch (v) {
    case TlsVersion::Tls1_0: return CURL_SSLVERSION_MAX_TLSv1_0;
    case TlsVersion::Tls1_1: return CURL_SSLVERSION_MAX_TLSv1_1;
    case TlsVersion::Tls1_2: return CURL_SSLVERSION_MAX_TLSv1_2;
    case TlsVersion::Tls1_3: return CURL_SSLVERSION_MAX_TLSv1_3;
    default: return CURL_SSLVERSION_MAX_DEFAULT;
  }
}

}  // namespace

bool HttpResult::ConnectFailed() const {
  switch (Code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_INTERFACE_FAILED:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
      return true;
    default:
      return false;
  }
}

HttpClient::HttpClient(HttpClientSettings settings) : settings_(std::move(settings)) {}

std::string HttpClient::CodeText(int code) { return curl_easy_strerror(static_cast<CURLcode>(code)); }

HttpResult HttpClient::Perform(const HttpRequest& request, std::string& body, size_t maxBody) const {
  body.clear();
  return Run(request, nullptr, &body, maxBody);
}

HttpResult HttpClient::Perform(const HttpRequest& request, const HttpBodySink& sink) const {
  return Run(request, &sink, nullptr, 0);
}

HttpResult HttpClient::Run(const HttpRequest& request, const HttpBodySink* sink, std::string* memory,
                           size_t maxBody) const {
  GlobalInit();
  HttpResult result;
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) {
    result.Code = CURLE_FAILED_INIT;
    result.Error = CodeText(result.Code);
    return result;
  }
  CURL* h = easy.get();
  Transfer t;
  t.request = &request;
  t.sink = sink;
  t.easy = h;
  t.memory = memory;
  t.memoryCap = maxBody;
  t.followRedirects = settings_.FollowRedirects;
  char errorBuffer[CURL_ERROR_SIZE] = {};
  const HttpClientSettings& s = settings_;

  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_URL, request.Url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  // A proxy's answer to CONNECT is no answer to the request: it never reaches the header callback.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  if (!s.UserAgent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, s.UserAgent.c_str());
  if (s.ConnectTimeoutMs > 0) curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, s.ConnectTimeoutMs);
  // Large receive pieces, as the curl tool uses: fewer calls per megabyte.
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 128L * 1024);
  if (memory && maxBody <= static_cast<size_t>(std::numeric_limits<curl_off_t>::max()))
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxBody));
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, OnConnected);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &t);
  curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, OnSocketOpened);
  curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, &t);
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, OnSocketClose);
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, &t);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, s.FollowRedirects ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, s.MaxRedirects);
  if (s.AllowCookies) curl_easy_setopt(h, CURLOPT_COOKIEFILE, "");
  if (!s.BoundIp.empty()) curl_easy_setopt(h, CURLOPT_INTERFACE, ("host!" + s.BoundIp).c_str());
  if (s.LocalPort >= 1 && s.LocalPort <= 65535) {
    curl_easy_setopt(h, CURLOPT_LOCALPORT, static_cast<long>(s.LocalPort));
    const int range = std::clamp(s.LocalPortRange, 1, 65536 - s.LocalPort);
    curl_easy_setopt(h, CURLOPT_LOCALPORTRANGE, static_cast<long>(range));
  }

  // TLS.
  const HttpTlsSettings& tls = s.Tls;
  curl_easy_setopt(h, CURLOPT_SSLVERSION, CurlMinVersion(tls.MinVersion) | CurlMaxVersion(tls.MaxVersion));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, tls.VerifyPeer ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, tls.VerifyPeer ? 2L : 0L);
  if (!tls.CaFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, tls.CaFile.c_str());
  if (!tls.CaPath.empty()) curl_easy_setopt(h, CURLOPT_CAPATH, tls.CaPath.c_str());
  if (!tls.CertFile.empty()) curl_easy_setopt(h, CURLOPT_SSLCERT, tls.CertFile.c_str());
  if (!tls.KeyFile.empty()) curl_easy_setopt(h, CURLOPT_SSLKEY, tls.KeyFile.c_str());
  if (!tls.KeyPassword.empty()) curl_easy_setopt(h, CURLOPT_KEYPASSWD, tls.KeyPassword.c_str());
  if (!tls.CipherList.empty()) curl_easy_setopt(h, CURLOPT_SSL_CIPHER_LIST, tls.CipherList.c_str());
  if (tls.VerifyDepth >= 0) {
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, OnSslContext);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &tls);
  }

  // The request line and body.
  const bool hasBody = request.HasBody || static_cast<bool>(request.BodySource);
  if (hasBody) {
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, OnRead);
    curl_easy_setopt(h, CURLOPT_READDATA, &t);
    const curl_off_t size = request.BodySource ? static_cast<curl_off_t>(request.BodySize)
                                               : static_cast<curl_off_t>(request.Body.size());
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, size);
    if (request.Method != "PUT") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.Method.c_str());
  } else if (request.Method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (request.Method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.Method.c_str());
  }
  curl_slist* headers = nullptr;
  std::unique_ptr<curl_slist, ListDeleter> headerList;
  auto addHeader = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers, line.c_str());
    if (!next) throw std::bad_alloc();
    headers = next;
    headerList.release();
    headerList.reset(headers);
  };
  addHeader("Expect:");
  for (const std::string& line : request.Headers)
    if (!line.empty()) addHeader(line);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

  CURLcode code = Drive(h, t, s.ReadTimeoutMs);
  t.warmer.reset();
  // libcurl refuses a header line over its limit as "out of memory". It is the line when the
  // failure came while a header was read and at least that many bytes arrived beyond those
  // handed over (a real shortage of memory comes without them).
  const bool longLine = code == CURLE_OUT_OF_MEMORY && t.connected && t.readingHeader &&
                        SocketsReceived(t) >= t.delivered + kMaxHeaderLine;
  if (code == CURLE_OPERATION_TIMEDOUT && t.idleTimedOut) {
    result.Error = "no data received or sent for " + std::to_string(s.ReadTimeoutMs) + " ms";
  } else if (t.blankLine || t.blankTrailer) {
    code = CURLE_WEIRD_SERVER_REPLY;
    result.Error = t.blankLine ? "the response's header holds a line of blanks only"
                               : "the response's trailer holds a line of blanks only";
  } else if (t.badLength) {
    code = CURLE_WEIRD_SERVER_REPLY;
    result.Error = "the response's Content-Length is not one decimal length";
  } else if (t.headerTooLarge) {
    code = CURLE_WEIRD_SERVER_REPLY;
    result.Error = "the response's header and trailer lines exceed the limit of " +
                   std::to_string(kMaxHeaderBytes) + " bytes";
  } else if (longLine) {
    code = CURLE_WEIRD_SERVER_REPLY;
    result.Error = "a response header line exceeds the limit of " + std::to_string(kMaxHeaderLine) + " bytes";
  } else if (t.section != Transfer::Section::Trailer && (code == CURLE_OK || code == CURLE_PARTIAL_FILE)) {
    // The peer closed the connection before the final answer's header ended (libcurl takes that
    // for an answer without a body, or for a short body where a length was announced).
    code = CURLE_WEIRD_SERVER_REPLY;
    result.Error = "the connection closed inside the response's header";
  } else if (t.tooLarge || code == CURLE_FILESIZE_EXCEEDED) {
    code = CURLE_FILESIZE_EXCEEDED;
    result.Error = "the response body exceeds the limit of " + std::to_string(maxBody) + " bytes";
  } else if (code != CURLE_OK) {
    result.Error = errorBuffer[0] ? errorBuffer : curl_easy_strerror(code);
  }
  result.Code = code;
  result.Response = std::move(t.response);
  // An interim answer (100 Continue, 102 Processing) is no answer: when no final one followed
  // (a flood of them refused at the header ceiling, a connection closed after one), the failure
  // is reported as such, not as that status.
  if (code != CURLE_OK && IsInterim(result.Response.Status))
    result.Response = HttpResponse{};
  if (result.Response.Status == 0 && code == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    result.Response.Status = static_cast<int>(status);
  }
  result.BytesSent = t.sent;
  if (t.error) std::rethrow_exception(t.error);
  return result;
}

}  // namespace platform
