// The libcurl wrapper against the loopback peer of tests/peers/http_peer.py: the read time-out
// counted from the last byte that moved, bodies collected in memory under a cap, and the ceilings
// on an answer's header and trailer lines.
#include "HttpClient.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "HttpPeerProcess.h"

namespace {

using Clock = std::chrono::steady_clock;

class HttpClientPeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { peer_ = new qztest::HttpPeerProcess("qzhttpclient"); }
  static void TearDownTestSuite() { delete peer_; }
  static std::string Url(const std::string& path) { return peer_->Url(path); }
  // The peer's byte pattern: byte i is i modulo 256.
  static std::string Pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 256);
    return s;
  }

  static qztest::HttpPeerProcess* peer_;
};
qztest::HttpPeerProcess* HttpClientPeer::peer_ = nullptr;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A transfer that keeps moving bytes is never cut, however long it takes in all; one that stops
// is cut once nothing moved for the time-out, not seconds later.
TEST_F(HttpClientPeer, ReadTimeOutCountsFromTheLastByte) {
  platform::HttpClientSettings settings;
  settings.ReadTimeoutMs = 1500;
  const platform::HttpClient client(settings);

  // 15 bytes, one every 200 ms: 3 s in all, twice the time-out.
  {
    platform::HttpRequest request;
    request.Method = "GET";
    request.Url = Url("/drip/15/200");
    std::string body;
    const platform::HttpResult r = client.Perform(request, body, 1000);
    EXPECT_TRUE(r.Ok()) << r.Error;
    EXPECT_EQ(body, std::string(15, 'd'));
  }

  // 1 MB at once, then silence: the download stalls.
  {
    platform::HttpRequest request;
    request.Method = "GET";
    request.Url = Url("/stall/1000000");
    Clock::time_point lastByte{};
    size_t received = 0;
    const platform::HttpResult r = client.Perform(request, [&](const char*, size_t n) {
      received += n;
      lastByte = Clock::now();
      return true;
    });
    const double idle = Seconds(Clock::now() - lastByte);
    EXPECT_EQ(r.Code, CURLE_OPERATION_TIMEDOUT) << r.Error;
    EXPECT_EQ(received, 1000000u);
    EXPECT_EQ(r.Response.Status, 200);
    EXPECT_GE(idle, 1.5);
    EXPECT_LT(idle, 3.5) << "the stall was noticed late";
  }

  // A body of 1 MB sent, then no answer: the wait for the answer stalls.
  {
    const std::string payload = Pattern(1000000);
    platform::HttpRequest request;
    request.Method = "PUT";
    request.Url = Url("/stallput");
    Clock::time_point lastHanded{};
    size_t offset = 0;
    request.HasBody = true;
    request.BodySize = static_cast<int64_t>(payload.size());
    request.BodySource = [&](char* buffer, size_t room) {
      const size_t n = std::min(room, payload.size() - offset);
      std::copy_n(payload.data() + offset, n, buffer);
      offset += n;
      lastHanded = Clock::now();
      return n;
    };
    const platform::HttpResult r = client.Perform(request, {});
    const double idle = Seconds(Clock::now() - lastHanded);
    EXPECT_EQ(r.Code, CURLE_OPERATION_TIMEDOUT) << r.Error;
    EXPECT_EQ(r.BytesSent, payload.size());
    EXPECT_GE(idle, 1.5);
    EXPECT_LT(idle, 3.5) << "the stall was noticed late";
  }
}

// A kB field of /proc/self/status ("VmHWM:"), in bytes.
uint64_t StatusBytes(const std::string& name) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(name)) return std::stoull(line.substr(name.size())) * 1024;
  return 0;
}

// Bytes that move count as activity wherever they are: in a chunk extension and in a trailer line
// (libcurl hands neither to a callback while it arrives), each dripping for longer than the
// time-out.
TEST_F(HttpClientPeer, ReadTimeOutCountsChunkExtensionsAndTrailers) {
  platform::HttpClientSettings settings;
  settings.ReadTimeoutMs = 1500;
  const platform::HttpClient client(settings);
  platform::HttpRequest request;
  request.Method = "GET";
  request.Url = Url("/dripchunk/10/200");
  std::string body;
  const platform::HttpResult r = client.Perform(request, body, 1000);
  EXPECT_TRUE(r.Ok()) << r.Error;
  EXPECT_EQ(body, "ok");
}

// An answer's header and trailer lines have a ceiling of 256 KiB, one line 100 KiB (libcurl's):
// past either the answer is refused as invalid, with the reason, and a server that never ends its
// trailers fills nothing.
TEST_F(HttpClientPeer, HeaderAndTrailerLinesHaveACeiling) {
  platform::HttpClientSettings settings;
  settings.ReadTimeoutMs = 60000;
  const platform::HttpClient client(settings);
  const std::string tooMuch = "the response's header and trailer lines exceed the limit of 262144 bytes";
  const std::string tooLong = "a response header line exceeds the limit of 102400 bytes";
  const struct {
    const char* path;
    std::string error;  // empty: the answer is taken
    std::string body;
  } cases[] = {
      {"/manyheaders/200000", "", "ok"},
      {"/manyheaders/400000", tooMuch, ""},
      {"/longheader/90000", "", "ok"},
      {"/longheader/200000", tooLong, ""},
      {"/trailers/100", "", "hello"},
      {"/trailers/300", tooMuch, ""},
      {"/trailers/-1", tooMuch, ""},
  };
  // The peak resident size starts again from here where the kernel allows it (clear_refs 5).
  const bool peakReset = static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5" << std::flush);
  const uint64_t before = peakReset ? StatusBytes("VmRSS:") : StatusBytes("VmHWM:");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    platform::HttpRequest request;
    request.Method = "GET";
    request.Url = Url(c.path);
    std::string body;
    const platform::HttpResult r = client.Perform(request, body, 1000);
    if (c.error.empty()) {
      EXPECT_TRUE(r.Ok()) << r.Error;
      EXPECT_EQ(body, c.body);
    } else {
      EXPECT_EQ(r.Code, CURLE_WEIRD_SERVER_REPLY) << r.Error;
      EXPECT_EQ(r.Error, c.error);
    }
    EXPECT_EQ(r.Response.Status, 200);
  }
  // Endless trailers filled libcurl at some 100 MB a second: a generous bound.
  EXPECT_LT(StatusBytes("VmHWM:"), before + (uint64_t{64} << 20)) << "peak grew from " << before;
}

// Bodies in memory up to the cap arrive whole; a longer one, announced or not, ends the transfer
// without the body ever holding (or reserving) more than the cap.
TEST_F(HttpClientPeer, MemoryBodiesStopAtTheirCap) {
  const platform::HttpClient client(platform::HttpClientSettings{});
  const struct {
    const char* path;
    size_t cap;
    bool fits;
  } cases[] = {
      {"/bytes/5000", 5000, true},       {"/bytes/5001", 5000, false},
      {"/chunked/5000", 5000, true},     {"/chunked/5001", 5000, false},
      {"/chunked/250000", 1000000, true}, {"/chunked/250000", 100000, false},
      {"/bytes/0", 0, true},             {"/announce/3000000000", size_t{1} << 31, false},
      {"/bytes/40000000", size_t{1} << 31, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + (" cap " + std::to_string(c.cap)));
    platform::HttpRequest request;
    request.Method = "GET";
    request.Url = Url(c.path);
    std::string body = "left over";
    const platform::HttpResult r = client.Perform(request, body, c.cap);
    EXPECT_LE(body.capacity(), std::max<size_t>(c.cap, 15));
    if (c.fits) {
      EXPECT_TRUE(r.Ok()) << r.Error;
      const size_t n = std::stoul(std::string(c.path).substr(std::string(c.path).rfind('/') + 1));
      EXPECT_TRUE(body == Pattern(n));
    } else {
      EXPECT_EQ(r.Code, CURLE_FILESIZE_EXCEEDED) << r.Error;
      EXPECT_NE(r.Error.find("exceeds the limit of " + std::to_string(c.cap) + " bytes"), std::string::npos) << r.Error;
      EXPECT_LE(body.size(), c.cap);
    }
  }
}

// A large announced length is reserved but not filled in advance: when the peer stops after a few
// megabytes, the body holds what arrived and only a bounded stretch beyond it is resident.
TEST_F(HttpClientPeer, AnnouncedLengthAloneCommitsNoMemory) {
  platform::HttpClientSettings settings;
  settings.ReadTimeoutMs = 500;
  const platform::HttpClient client(settings);
  const size_t sent = 3000000, announced = 1000000000;
  platform::HttpRequest request;
  request.Method = "GET";
  request.Url = Url("/stall/" + std::to_string(sent) + "/" + std::to_string(announced));
  std::string body;
  const platform::HttpResult r = client.Perform(request, body, size_t{1} << 31);
  EXPECT_EQ(r.Code, CURLE_OPERATION_TIMEDOUT) << r.Error;
  ASSERT_EQ(body.size(), sent);
  EXPECT_TRUE(body == Pattern(sent));

  const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const uintptr_t begin = reinterpret_cast<uintptr_t>(body.data()) & ~(page - 1);
  const uintptr_t end = reinterpret_cast<uintptr_t>(body.data()) + body.capacity();
  std::vector<unsigned char> resident((end - begin + page - 1) / page);
  ASSERT_EQ(::mincore(reinterpret_cast<void*>(begin), end - begin, resident.data()), 0) << std::strerror(errno);
  const size_t residentBytes = page * static_cast<size_t>(std::count_if(resident.begin(), resident.end(), [](unsigned char v) { return v & 1; }));
  EXPECT_LE(residentBytes, sent + (size_t{64} << 20));
}

// The descriptors the process holds.
size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Answers written byte for byte by the peer, through both ways of taking the body.
struct RawOutcome {
  platform::HttpResult result;
  std::string body;
};
std::vector<RawOutcome> GetBothWays(const platform::HttpClient& client, const std::string& url) {
  platform::HttpRequest request;
  request.Method = "GET";
  request.Url = url;
  std::vector<RawOutcome> out(2);
  out[0].result = client.Perform(request, out[0].body, 1000);
  out[1].result = client.Perform(request, [&](const char* p, size_t n) {
    out[1].body.append(p, n);
    return true;
  });
  return out;
}

// A header line of blanks only is an unreadable answer, refused with the reason; libcurl cleans up
// after each one, so hundreds of them leave the process with the descriptors it had.
TEST_F(HttpClientPeer, AHeaderLineOfBlanksIsRefusedAndLeaksNothing) {
  const platform::HttpClient client(platform::HttpClientSettings{});
  for (const auto& o : GetBothWays(client, Url("/raw/blankline"))) {
    EXPECT_EQ(o.result.Code, CURLE_WEIRD_SERVER_REPLY) << o.result.Error;
    EXPECT_EQ(o.result.Error, "the response's header holds a line of blanks only");
    EXPECT_EQ(o.result.Response.Status, 200);
    EXPECT_EQ(o.body, "");
  }
  const size_t before = OpenDescriptors();
  for (int i = 0; i < 300; ++i) {
    platform::HttpRequest request;
    request.Url = Url("/raw/blankline");
    std::string body;
    ASSERT_EQ(client.Perform(request, body, 1000).Code, CURLE_WEIRD_SERVER_REPLY) << "answer " << i;
  }
  EXPECT_EQ(OpenDescriptors(), before);
}

// Only an answer's first line is its status line (after interim answers, which are header blocks of
// their own): a line that begins with "HTTP/" among the header or trailer lines never starts the
// answer again, so the header lines before it stay, two lengths around it are still two lengths,
// and a trailer cannot turn a 500 into a 200. One without a colon libcurl refuses itself.
TEST_F(HttpClientPeer, OnlyTheFirstLineOfAnAnswerIsItsStatusLine) {
  const platform::HttpClient client(platform::HttpClientSettings{});
  const struct {
    const char* path;
    int code;
    int status;
    std::vector<std::string> lines;  // the header lines kept (checked for answers taken)
  } cases[] = {
      {"/raw/statusinheader", CURLE_OK, 500, {"X-Before: 1", "HTTP/1.1 200: ok", "Content-Length: 5"}},
      {"/raw/interimthenstatus", CURLE_OK, 500, {"HTTP/1.1 200: ok", "Content-Length: 5"}},
      {"/raw/statusintrailer", CURLE_OK, 500, {"Transfer-Encoding: chunked"}},
      {"/raw/lengthsaroundstatus", CURLE_WEIRD_SERVER_REPLY, 200, {}},
      {"/raw/statusnocolon", CURLE_WEIRD_SERVER_REPLY, 500, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    for (const auto& o : GetBothWays(client, Url(c.path))) {
      EXPECT_EQ(o.result.Code, c.code) << o.result.Error;
      EXPECT_EQ(o.result.Response.Status, c.status);
      if (c.code != CURLE_OK) continue;
      EXPECT_EQ(o.result.Response.StatusLine, "HTTP/1.1 500 Oops");
      EXPECT_EQ(o.result.Response.HeaderLines, c.lines);
      EXPECT_EQ(o.body, "hello");
    }
  }
}

// An answer whose connection closes before its header ended is a failure, never an answer without
// a body: after the status line, after some lines, inside a line, with a length announced, and
// after an interim answer (which alone is no answer either).
TEST_F(HttpClientPeer, AnAnswerCutInsideItsHeaderIsAFailure) {
  const platform::HttpClient client(platform::HttpClientSettings{});
  const std::string cut = "the connection closed inside the response's header";
  const struct {
    const char* path;
    int status;
  } cases[] = {
      {"/raw/cutstatus", 200}, {"/raw/cutheader", 200},       {"/raw/cutline", 200},
      {"/raw/cutlength", 200}, {"/raw/cutafterinterim", 200}, {"/raw/onlyinterim", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    for (const auto& o : GetBothWays(client, Url(c.path))) {
      EXPECT_FALSE(o.result.Ok());
      EXPECT_EQ(o.result.Code, c.status ? CURLE_WEIRD_SERVER_REPLY : CURLE_GOT_NOTHING) << o.result.Error;
      if (c.status) EXPECT_EQ(o.result.Error, cut);
      EXPECT_EQ(o.result.Response.Status, c.status);
      EXPECT_EQ(o.body, "");
    }
  }
}

// An interim answer is whatever libcurl reads as one, also with more than one blank before its
// code (two blanks, a blank and a tab, a blank and a vertical tab): the answer after it is then the
// final one and is checked as such (a cut header and two lengths refused, a sound one taken with
// its own status and header), for a download and an upload alike. A 101 is final, as to libcurl;
// a trailer line of blanks only is refused like such a header line.
TEST_F(HttpClientPeer, AnswersAreTheOnesLibcurlReads) {
  const platform::HttpClient client(platform::HttpClientSettings{});
  const std::string cut = "the connection closed inside the response's header";
  const std::string twoLengths = "the response's Content-Length is not one decimal length";
  struct Case {
    std::string path;
    int code;
    std::string error;  // for a failure
    int status;
    std::string statusLine;  // for an answer taken
    std::vector<std::string> lines;
    std::string body;  // handed over before the failure, if any
  };
  std::vector<Case> cases;
  for (const char* gap : {"twoblanks", "blanktab", "blankvt"}) {
    const std::string base = std::string("/raw/interim-") + gap + "-";
    cases.push_back({base + "cut", CURLE_WEIRD_SERVER_REPLY, cut, 200, "", {}, ""});
    cases.push_back({base + "twolengths", CURLE_WEIRD_SERVER_REPLY, twoLengths, 200, "", {}, ""});
    cases.push_back({base + "sound", CURLE_OK, "", 200, "HTTP/1.1 200 OK", {"Content-Length: 5"}, "hello"});
  }
  cases.push_back({"/raw/switching", CURLE_OK, "", 101, "HTTP/1.1 101 Switching Protocols", {"X-A: 1"}, "hello"});
  cases.push_back({"/raw/blanktrailer", CURLE_WEIRD_SERVER_REPLY, "the response's trailer holds a line of blanks only",
                   200, "", {}, "hello"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::vector<RawOutcome> outcomes = GetBothWays(client, Url(c.path));
    platform::HttpRequest upload;
    upload.Method = "POST";
    upload.Url = Url(c.path);
    upload.Body = "payload";
    upload.HasBody = true;
    outcomes.emplace_back();
    outcomes.back().result = client.Perform(upload, outcomes.back().body, 1000);
    for (const auto& o : outcomes) {
      EXPECT_EQ(o.result.Code, c.code) << o.result.Error;
      EXPECT_EQ(o.result.Response.Status, c.status);
      EXPECT_EQ(o.body, c.body);
      if (c.code != CURLE_OK) {
        EXPECT_EQ(o.result.Error, c.error);
        continue;
      }
      EXPECT_EQ(o.result.Response.StatusLine, c.statusLine);
      EXPECT_EQ(o.result.Response.HeaderLines, c.lines);
      EXPECT_EQ(o.result.Response.RawHeader.find("X-Interim"), std::string::npos) << o.result.Response.RawHeader;
    }
  }
}

// A header line that begins with a carriage return ends the header block for libcurl, whatever
// follows it on the line. The reader takes it as libcurl does: after an interim answer the next
// answer is the final one, and after a redirect that libcurl follows the target's answer is; the
// caller gets that answer's status and header, never the interim answer's or the redirect's with
// the target's body.
TEST_F(HttpClientPeer, ALineBeginningWithACarriageReturnEndsTheHeaderAsForLibcurl) {
  const platform::HttpClient plain(platform::HttpClientSettings{});
  platform::HttpClientSettings following;
  following.FollowRedirects = true;
  const platform::HttpClient client(following);
  const struct {
    const platform::HttpClient* client;
    const char* path;
    std::string statusLine;
    std::string body;
    bool upload;  // also as an upload (libcurl follows no redirect of one: it cannot send the body again)
  } cases[] = {
      {&plain, "/raw/crendsinterim", "HTTP/1.1 200 OK", "hello", true},
      {&client, "/raw/crendsinterim", "HTTP/1.1 200 OK", "hello", true},
      {&client, "/raw/crendsredirect", "HTTP/1.1 200 OK", "status 200", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.client == &client ? " (redirects followed)" : ""));
    std::vector<RawOutcome> outcomes = GetBothWays(*c.client, Url(c.path));
    if (c.upload) {
      platform::HttpRequest upload;
      upload.Method = "POST";
      upload.Url = Url(c.path);
      upload.Body = "payload";
      upload.HasBody = true;
      outcomes.emplace_back();
      outcomes.back().result = c.client->Perform(upload, outcomes.back().body, 1000);
    }
    for (const auto& o : outcomes) {
      EXPECT_EQ(o.result.Code, CURLE_OK) << o.result.Error;
      EXPECT_EQ(o.result.Response.Status, 200);
      EXPECT_EQ(o.result.Response.StatusLine, c.statusLine);
      EXPECT_EQ(o.body, c.body);
      const std::string& raw = o.result.Response.RawHeader;
      for (const char* foreign : {"X-Interim", "X-Cr", "Location", "HTTP/1.1 302"})
        EXPECT_EQ(raw.find(foreign), std::string::npos) << foreign << " in " << raw;
    }
  }
}

// With redirects followed, a redirect whose body or trailer stops coming ends at the read time-out
// like any other answer (the peer closes only after 60 s, which would end the transfer as a short
// body instead).
TEST_F(HttpClientPeer, ARedirectThatStallsEndsAtTheReadTimeOut) {
  platform::HttpClientSettings settings;
  settings.FollowRedirects = true;
  settings.ReadTimeoutMs = 2000;
  const platform::HttpClient client(settings);
  for (const char* what : {"body", "trailer"}) {
    SCOPED_TRACE(what);
    for (const auto& o : GetBothWays(client, Url(std::string("/redirectstall/") + what))) {
      EXPECT_EQ(o.result.Code, CURLE_OPERATION_TIMEDOUT) << o.result.Error;
      EXPECT_EQ(o.result.Error, "no data received or sent for 2000 ms");
    }
  }
  // A redirect that completes still leads to its target.
  const auto followed = GetBothWays(client, Url("/redirect"));
  for (const auto& o : followed) {
    EXPECT_TRUE(o.result.Ok()) << o.result.Error;
    EXPECT_EQ(o.result.Response.Status, 200);
    EXPECT_EQ(o.body, "status 200");
  }
}

// An exception from the caller's sink never unwinds through libcurl: it reaches the caller once the
// transfer is over, and the connection is closed behind it.
TEST_F(HttpClientPeer, AnExceptionFromTheSinkReachesTheCaller) {
  const platform::HttpClient client(platform::HttpClientSettings{});
  const size_t before = OpenDescriptors();
  for (int i = 0; i < 50; ++i) {
    platform::HttpRequest request;
    request.Url = Url("/bytes/5000");
    EXPECT_THROW(client.Perform(request, [](const char*, size_t) -> bool { throw std::runtime_error("sink"); }),
                 std::runtime_error);
  }
  EXPECT_EQ(OpenDescriptors(), before);
}

}  // namespace
