// Both HTTP clients against a loopback peer built on python's http.server (tests/peers/
// http_peer.py): status codes, header texts compared with curl's, uploads checked by MD5, the
// 4096-byte pieces of the file upload, an abort from its callback, peers that close mid-body.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <thread>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

#include "HttpPeerProcess.h"
#include "CodePage.h"
#include "Exceptions.h"
#include "TestSupport.h"
#include "qzClassFactory.h"
#include "qzNet.h"

namespace {

using platform::ToU16;

class HttpPeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { peer_ = new qztest::HttpPeerProcess("qznethttp"); }
  static void TearDownTestSuite() { delete peer_; }
  static std::string Url(const std::string& path) { return peer_->Url(path); }
  static UnicodeString WUrl(const std::string& path) { return ToU16(Url(path)); }
  static std::string Dir() { return peer_->Dir(); }

  // A port nobody listens on.
  static int ClosedPort() {
    for (int p = 39000; p < 39100; ++p)
      if (TqzNet::PortIsFree(p)) return p;
    return 1;
  }

  static std::string Md5(const std::string& bytes) {
    const auto r = qztest::RunProcess({"md5sum"}, bytes);
    return r.Out.substr(0, 32);
  }

  // The header curl receives for the URL, without the Date line (it may differ by a second).
  static std::vector<std::string> CurlHeaderLines(const std::string& url) {
    const auto r = qztest::RunProcess({"curl", "-s", "-D", "-", "-o", "/dev/null", url});
    return WithoutDate(r.Out);
  }
  static std::vector<std::string> WithoutDate(const std::string& header) {
    std::vector<std::string> lines;
    std::istringstream in(header);
    std::string line;
    while (std::getline(in, line))
      if (!line.starts_with("Date:")) lines.push_back(line);
    return lines;
  }

  static qztest::HttpPeerProcess* peer_;
};
qztest::HttpPeerProcess* HttpPeer::peer_ = nullptr;

using qztest::ExceptionText;
// ---- TqzNet's client ------------------------------------------------------------------------

TEST_F(HttpPeer, WinInetGetReturnsBodyCodeAndTheRawHeaderCurlSees) {
  for (int code : {200, 201, 404, 500}) {
    const std::string path = "/status/" + std::to_string(code);
    int32_t status = -1;
    AnsiString header = "old";
    const AnsiString body = TqzNet::HTTPGet(WUrl(path), status, "", header);
    EXPECT_EQ(status, code);
    EXPECT_EQ(body, "status " + std::to_string(code));  // error pages come back like others
    EXPECT_EQ(WithoutDate(header), CurlHeaderLines(Url(path)));
    EXPECT_TRUE(header.ends_with("\r\n\r\n"));
  }
  int32_t status = 0;
  EXPECT_EQ(TqzNet::HTTPGet(WUrl("/redirect"), status), "status 200");  // redirects are followed
  EXPECT_EQ(status, 200);
}

TEST_F(HttpPeer, WinInetGetSendsAgentAndExtraHeaders) {
  int32_t status = 0;
  AnsiString header;
  const AnsiString body =
      TqzNet::HTTPGet(WUrl("/headers"), status, "X-Test: 1\r\nX-Other: two\r\n", header);
  const auto sent = nlohmann::json::parse(body);
  std::map<std::string, std::string> h;
  for (const auto& pair : sent) h[pair[0].get<std::string>()] = pair[1].get<std::string>();
  EXPECT_EQ(h["User-Agent"], "KESTA 5.2");
  EXPECT_EQ(h["X-Test"], "1");
  EXPECT_EQ(h["X-Other"], "two");
  EXPECT_EQ(h["Pragma"], "no-cache");
  EXPECT_EQ(h.count("Accept-Encoding"), 0u);
}

TEST_F(HttpPeer, WinInetFailuresNameTheStepAndTheErrorNumber) {
  int32_t status = -1;
  const int closed = ClosedPort();
  const UnicodeString closedUrl = ToU16("http://127.0.0.1:" + std::to_string(closed) + "/x");
  EXPECT_EQ(ExceptionText([&] { TqzNet::HTTPGet(closedUrl, status); }),
            "Exception: internet open url exception code 12029");
  EXPECT_EQ(status, 0);
  // A body cut short by the peer is an error, never a shorter body.
  EXPECT_EQ(ExceptionText([&] { TqzNet::HTTPGet(WUrl("/cut"), status); }),
            "Exception: internet read file exception code 12030");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(ExceptionText([&] { TqzNet::HTTPPutBuffer(closedUrl, "x", status); }),
            "Exception: internet connect exception code 12029");
  EXPECT_EQ(ExceptionText([&] { TqzNet::HTTPPutFile(closedUrl, ToU16(Dir() + "/none"), status, {}, false); }),
            "Exception: file handle exception code 2");
}

TEST_F(HttpPeer, WinInetFileUploadSendsPiecesOf4096Bytes) {
  std::mt19937_64 rng(3);
  for (size_t size : {size_t{0}, size_t{1}, size_t{4096}, size_t{4097}, size_t{1} << 20}) {
    SCOPED_TRACE(size);
    const std::string file = Dir() + "/up.bin";
    const std::string data = qztest::RandomBytes(rng, size);
    qztest::WriteFile(file, data);
    std::vector<uint64_t> calls;
    uint64_t total = 0;
    int32_t status = 0;
    AnsiString header;
    const bool ok = TqzNet::HTTPPutFile(
        WUrl("/store/201"), ToU16(file), status, header,
        [&](const UnicodeString& f, uint64_t sent, uint64_t all, bool& abort) {
          EXPECT_EQ(f, ToU16(file));
          EXPECT_FALSE(abort);
          calls.push_back(sent);
          total = all;
        },
        false);
    EXPECT_TRUE(ok);
    EXPECT_EQ(status, 201);
    EXPECT_EQ(TqzNet::GetHttpRawHeaderValue("X-MD5", header), Md5(data));
    EXPECT_EQ(TqzNet::GetHttpRawHeaderValue("X-Length", header), std::to_string(size));
    EXPECT_EQ(calls.size(), (size + 4095) / 4096);
    for (size_t i = 0; i < calls.size(); ++i)
      EXPECT_EQ(calls[i], std::min<uint64_t>((i + 1) * 4096, size));
    if (!calls.empty()) {
      EXPECT_EQ(total, size);
    }
    struct stat st{};
    EXPECT_EQ(stat(file.c_str(), &st), 0);  // DelFile false: the file stays
  }
}

TEST_F(HttpPeer, WinInetFileUploadChecksBytesAndDeletesOnlyAfterSuccess) {
  std::mt19937_64 rng(4);
  const std::string data = qztest::RandomBytes(rng, 300000);
  const std::string file = Dir() + "/del.bin";
  struct Case {
    const char* path;
    int code;
    bool gone;
  };
  for (const Case& c : {Case{"/store/201", 201, true}, Case{"/store/500", 500, false}}) {
    qztest::WriteFile(file, data);
    int32_t status = 0;
    AnsiString header;
    TqzNet::HTTPPutFile(WUrl(c.path), ToU16(file), status, header, {}, true);
    EXPECT_EQ(status, c.code);
    const size_t body = header.find("\r\n\r\n");
    ASSERT_NE(body, AnsiString::npos);
    struct stat st{};
    EXPECT_EQ(stat(file.c_str(), &st) != 0, c.gone) << c.path;
  }
  // The peer's MD5 of what arrived equals md5sum's of the file.
  qztest::WriteFile(file, data);
  int32_t status = 0;
  const AnsiString answer = TqzNet::HTTPPutBuffer(WUrl("/store/201"), data, status);
  EXPECT_EQ(nlohmann::json::parse(answer)["md5"], Md5(data));
}

TEST_F(HttpPeer, WinInetFileUploadStopsWhenTheCallbackAborts) {
  std::mt19937_64 rng(5);
  const std::string file = Dir() + "/abort.bin";
  qztest::WriteFile(file, qztest::RandomBytes(rng, 5 * 4096));
  int calls = 0;
  int32_t status = 0;
  AnsiString header;
  const bool ok = TqzNet::HTTPPutFile(
      WUrl("/store/201"), ToU16(file), status, header,
      [&](const UnicodeString&, uint64_t, uint64_t, bool& abort) {
        ++calls;
        abort = true;
      },
      true);
  EXPECT_FALSE(ok);
  EXPECT_EQ(calls, 1);
  struct stat st{};
  EXPECT_EQ(stat(file.c_str(), &st), 0);  // never deleted after an abort
}

TEST_F(HttpPeer, WinInetFileUploadToAPeerThatClosesIsAnError) {
  std::mt19937_64 rng(6);
  const std::string file = Dir() + "/cut.bin";
  qztest::WriteFile(file, qztest::RandomBytes(rng, 4 << 20));
  int32_t status = 0;
  AnsiString header;
  const std::string text = ExceptionText([&] {
    TqzNet::HTTPPutFile(WUrl("/cutput"), ToU16(file), status, header, {}, true);
  });
  EXPECT_TRUE(text.starts_with("Exception: http response code 12030 (")) << text;
  struct stat st{};
  EXPECT_EQ(stat(file.c_str(), &st), 0);
}

TEST_F(HttpPeer, WinInetFileUploadRefusesALockedFile) {
  const std::string file = Dir() + "/locked.bin";
  qztest::WriteFile(file, "abc");
  qztest::ChildProcess holder({"/usr/bin/flock", "-x", file, "-c", "echo LOCKED; sleep 30"},
                              Dir() + "/holder");
  holder.WaitForOutput("LOCKED");
  int32_t status = 0;
  EXPECT_EQ(ExceptionText([&] { TqzNet::HTTPPutFile(WUrl("/store/201"), ToU16(file), status, {}, false); }),
            "Exception: file handle exception code 32");
}

TEST_F(HttpPeer, WinInetBufferRequestUsesTheVerbAndHeaders) {
  int32_t status = 0;
  AnsiString header;
  const AnsiString answer = TqzNet::HTTPPutBuffer(WUrl("/store/200"), "{\"a\":1}", status,
                                                  "Content-Type: application/json\r\n", header, "POST");
  EXPECT_EQ(status, 200);
  const auto j = nlohmann::json::parse(answer);
  EXPECT_EQ(j["method"], "POST");
  EXPECT_EQ(j["content_type"], "application/json");
  EXPECT_EQ(j["md5"], Md5("{\"a\":1}"));
  EXPECT_EQ(TqzNet::GetHttpRawHeaderValue("x-peer", header), "yes");
  // The short form: PUT with no extra headers, also for an empty buffer.
  const auto empty = nlohmann::json::parse(TqzNet::HTTPPutBuffer(WUrl("/store/201"), "", status));
  EXPECT_EQ(empty["method"], "PUT");
  EXPECT_EQ(empty["length"], 0);
  EXPECT_EQ(status, 201);
}

// ---- TqzIndy's client -----------------------------------------------------------------------

TEST_F(HttpPeer, IndyGetReturnsBodyCodeAndHeaderTexts) {
  int32_t status = 0;
  AnsiString raw, custom;
  EXPECT_EQ(TqzIndy::HTTPGet(WUrl("/status/200"), status, raw, qzHHT_Raw), "status 200");
  EXPECT_EQ(status, 200);
  TqzIndy::HTTPGet(WUrl("/status/200"), status, custom, qzHHT_Custom);
  EXPECT_EQ(custom, "X-Peer: yes\r\nX-Trace: 42\r\n");
  // Raw: every header line curl sees, as "Name: value" lines.
  std::vector<std::string> curlLines = CurlHeaderLines(Url("/status/200"));
  std::string expected;
  for (size_t i = 1; i < curlLines.size(); ++i) {
    std::string line = curlLines[i];
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) expected += line + "\r\n";
  }
  std::string rawNoDate;
  for (const auto& line : WithoutDate(raw)) rawNoDate += line + "\n";
  EXPECT_EQ(rawNoDate, [&] {
    std::string s;
    for (const auto& line : WithoutDate(expected)) s += line + "\n";
    return s;
  }());
  EXPECT_EQ(TqzIndy::HTTPGet(WUrl("/status/201")), "status 201");
}

TEST_F(HttpPeer, IndyRaisesForStatusesOutsideTwoHundred) {
  struct Case {
    const char* path;
    int code;
    const char* text;
  };
  const Case cases[] = {
      {"/status/404", 404, "Exception: HTTP response code 404 - HTTP/1.1 404 Not Found"},
      {"/status/500", 500, "Exception: HTTP response code 500 - HTTP/1.1 500 Internal Server Error"},
      {"/redirect", 302, "Exception: HTTP response code 302 - HTTP/1.1 302 Found"},  // not followed
  };
  for (const Case& c : cases) {
    int32_t status = 0;
    AnsiString raw;
    EXPECT_EQ(ExceptionText([&] { TqzIndy::HTTPGet(WUrl(c.path), status, raw, qzHHT_Raw); }), c.text);
    EXPECT_EQ(status, c.code);
    // The header text is stored before the call raises.
    EXPECT_NE(raw.find(c.code == 302 ? "Location: /status/200" : "X-Peer: yes"), AnsiString::npos) << c.path;
  }
}

TEST_F(HttpPeer, IndyTransportFailuresReachTheCaller) {
  int32_t status = -1;
  const std::string closed = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/";
  EXPECT_TRUE(ExceptionText([&] { TqzIndy::HTTPGet(ToU16(closed), status); })
                  .starts_with("EHttpClientError: "));
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(ExceptionText([&] { TqzIndy::HTTPGet(WUrl("/cut"), status); })
                  .starts_with("EHttpClientError: "));
  EXPECT_EQ(status, 200);
  EXPECT_TRUE(TqzIndy::ReInitializeSSL());
}

// A header line over 100 KiB and trailers that never end are invalid answers for both clients
// (12152, and the reason), not a shortage of memory or a time-out.
TEST_F(HttpPeer, OverlongHeaderLinesAndEndlessTrailersAreInvalidAnswers) {
  const struct {
    const char* path;
    const char* reason;
  } cases[] = {
      {"/longheader/200000", "a response header line exceeds the limit of 102400 bytes"},
      {"/trailers/-1", "the response's header and trailer lines exceed the limit of 262144 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    int32_t status = 0;
    EXPECT_EQ(ExceptionText([&] { TqzNet::HTTPGet(WUrl(c.path), status); }),
              "Exception: internet read file exception code 12152");
    EXPECT_EQ(status, 200);
    AnsiString raw;
    EXPECT_EQ(ExceptionText([&] { TqzIndy::HTTPGet(WUrl(c.path), status, raw, qzHHT_Raw); }),
              std::string("EHttpClientError: ") + c.reason);
    EXPECT_EQ(status, 200);
  }
}

// Answers written byte for byte. A Content-Length that gives two different lengths (two fields, a
// list, a folded line) or no number leaves the body's end unknown: both clients refuse the answer
// as invalid (12152, and the reason); equal lengths are one length. A flood of interim answers is
// refused at the header ceiling and comes back as that failure with no status, never as 102; a
// few interim answers before the final one are passed over.
TEST_F(HttpPeer, AnswersWithoutSoundFramingAreRefusedByBothClients) {
  const std::string badLength = "the response's Content-Length is not one decimal length";
  const std::string tooMuch = "the response's header and trailer lines exceed the limit of 262144 bytes";
  const struct {
    const char* path;
    int status;          // the status both clients pass back
    std::string reason;  // empty: the answer is taken
  } cases[] = {
      {"/raw/twolengths", 200, badLength},  {"/raw/lengthlist", 200, badLength},
      {"/raw/foldedlength", 200, badLength}, {"/raw/badlength", 200, badLength},
      {"/raw/samelengths", 200, ""},        {"/raw/samelist", 200, ""},
      {"/raw/interim/3", 200, ""},          {"/raw/interim/-1", 0, tooMuch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    int32_t status = -1;
    AnsiString header = "old", body;
    const std::string winInet = ExceptionText([&] { body = TqzNet::HTTPGet(WUrl(c.path), status, "", header); });
    EXPECT_EQ(status, c.status);
    if (c.reason.empty()) {
      EXPECT_EQ(winInet, "no exception");
      EXPECT_EQ(body, "hello");
      EXPECT_TRUE(header.starts_with("HTTP/1.1 200 OK\r\n")) << header;
    } else {
      EXPECT_EQ(winInet, std::string("Exception: internet ") + (c.status ? "read file" : "open url") +
                             " exception code 12152");
    }
    status = -1;
    AnsiString raw;
    const std::string indy = ExceptionText([&] { body = TqzIndy::HTTPGet(WUrl(c.path), status, raw, qzHHT_Raw); });
    EXPECT_EQ(status, c.status);
    if (c.reason.empty()) {
      EXPECT_EQ(indy, "no exception");
      EXPECT_EQ(body, "hello");
    } else {
      EXPECT_EQ(indy, "EHttpClientError: " + c.reason);
    }
  }
}

TEST_F(HttpPeer, IndyGetToAStreamAndUploadsFromStrings) {
  const std::string file = Dir() + "/get.bin";
  {
    std::ofstream out(file, std::ios::binary);
    int32_t status = 0;
    AnsiString raw;
    EXPECT_TRUE(TqzIndy::HTTPGet(WUrl("/bytes/3000000"), out, status, raw, qzHHT_Raw));
    EXPECT_EQ(status, 200);
  }
  const auto r = qztest::RunProcess({"curl", "-s", Url("/bytes/3000000")});
  EXPECT_EQ(Md5(qztest::ReadFile(file)), Md5(r.Out));

  std::mt19937_64 rng(8);
  const std::string data = qztest::RandomBytes(rng, 200000);
  for (const char* verb : {"PUT", "POST"}) {
    SCOPED_TRACE(verb);
    auto send = [&](const AnsiString& content, const UnicodeString& type, int32_t& status) {
      return std::string(verb) == "PUT" ? TqzIndy::HTTPPut(WUrl("/store/201"), content, type, status)
                                         : TqzIndy::HTTPPost(WUrl("/store/201"), content, type, status);
    };
    int32_t status = 0;
    auto j = nlohmann::json::parse(send(data, u"application/x-test", status));
    EXPECT_EQ(status, 201);
    EXPECT_EQ(j["method"], verb);
    EXPECT_EQ(j["md5"], Md5(data));
    EXPECT_EQ(j["content_type"], "application/x-test");
    j = nlohmann::json::parse(send("", u"text/plain", status));
    EXPECT_EQ(j["length"], 0);
    EXPECT_EQ(j["content_type"], "text/plain");
    // A stream is sent from its first byte whatever its position.
    std::istringstream stream(data);
    stream.seekg(1000);
    AnsiString raw;
    const AnsiString answer = std::string(verb) == "PUT"
        ? TqzIndy::HTTPPut(WUrl("/store/201"), stream, u"a/b", status, raw, qzHHT_Custom)
        : TqzIndy::HTTPPost(WUrl("/store/201"), stream, u"a/b", status, raw, qzHHT_Custom);
    EXPECT_EQ(nlohmann::json::parse(answer)["md5"], Md5(data));
    EXPECT_EQ(raw, "X-Peer: yes\r\nX-MD5: " + Md5(data) + "\r\nX-Length: 200000\r\n");
  }
}

// The descriptors the process holds.
size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A header line of blanks only is an invalid answer for both clients (12152, and the reason), raised
// as their own exceptions; hundreds of them leave the process with the descriptors it had.
TEST_F(HttpPeer, AHeaderLineOfBlanksIsAnInvalidAnswerForBothClients) {
  const std::string reason = "EHttpClientError: the response's header holds a line of blanks only";
  int32_t status = -1;
  AnsiString header, raw;
  EXPECT_EQ(ExceptionText([&] { TqzNet::HTTPGet(WUrl("/raw/blankline"), status); }),
            "Exception: internet read file exception code 12152");
  EXPECT_EQ(ExceptionText([&] { TqzNet::HTTPPutBuffer(WUrl("/raw/blankline"), "x", status, "", header, "PUT"); }),
            "Exception: internet read file exception code 12152");
  EXPECT_EQ(ExceptionText([&] { TqzIndy::HTTPGet(WUrl("/raw/blankline"), status, raw, qzHHT_Raw); }), reason);
  EXPECT_EQ(status, 200);
  const size_t before = OpenDescriptors();
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(ExceptionText([&] { TqzNet::HTTPGet(WUrl("/raw/blankline"), status); }),
              "Exception: internet read file exception code 12152") << "answer " << i;
    ASSERT_EQ(ExceptionText([&] { TqzIndy::HTTPGet(WUrl("/raw/blankline"), status, raw, qzHHT_Raw); }), reason)
        << "answer " << i;
  }
  EXPECT_EQ(OpenDescriptors(), before);
}

// A line that begins with "HTTP/" inside the header or among the trailers is no new answer: the
// 500 stays a 500 for both clients, with the header lines before it.
TEST_F(HttpPeer, AStatusLikeLineNeverStartsTheAnswerAgain) {
  for (const char* path : {"/raw/statusinheader", "/raw/statusintrailer"}) {
    SCOPED_TRACE(path);
    int32_t status = -1;
    AnsiString header, body, raw;
    EXPECT_EQ(ExceptionText([&] { body = TqzNet::HTTPGet(WUrl(path), status, "", header); }), "no exception");
    EXPECT_EQ(status, 500);
    EXPECT_EQ(body, "hello");
    EXPECT_TRUE(header.starts_with("HTTP/1.1 500 Oops\r\n")) << header;
    status = -1;
    EXPECT_EQ(ExceptionText([&] { TqzIndy::HTTPGet(WUrl(path), status, raw, qzHHT_Raw); }),
              "Exception: HTTP response code 500 - HTTP/1.1 500 Oops");
    EXPECT_EQ(status, 500);
  }
  int32_t status = -1;
  AnsiString raw;
  EXPECT_EQ(ExceptionText([&] { TqzIndy::HTTPGet(WUrl("/raw/statusinheader"), status, raw, qzHHT_Raw); }),
            "Exception: HTTP response code 500 - HTTP/1.1 500 Oops");
  EXPECT_NE(raw.find("X-Before: 1\r\n"), AnsiString::npos) << raw;
}

// An answer cut inside its header (also after an interim answer) is a failure for every entry
// point: the GET, the buffer request and the file upload of TqzNet, and TqzIndy's GET and PUT.
TEST_F(HttpPeer, AnAnswerCutInsideItsHeaderFailsEveryEntryPoint) {
  const std::string file = Dir() + "/cutheader.bin";
  qztest::WriteFile(file, "payload");
  const std::string reason = "EHttpClientError: the connection closed inside the response's header";
  for (const char* path : {"/raw/cutstatus", "/raw/cutheader", "/raw/cutline", "/raw/cutafterinterim"}) {
    SCOPED_TRACE(path);
    int32_t status = -1;
    AnsiString header, raw;
    EXPECT_EQ(ExceptionText([&] { TqzNet::HTTPGet(WUrl(path), status); }),
              "Exception: internet read file exception code 12152");
    EXPECT_EQ(ExceptionText([&] { TqzNet::HTTPPutBuffer(WUrl(path), "x", status, "", header, "PUT"); }),
              "Exception: internet read file exception code 12152");
    bool sent = true;
    EXPECT_EQ(ExceptionText([&] { sent = TqzNet::HTTPPutFile(WUrl(path), ToU16(file), status, header, {}, true); }),
              "no exception");
    EXPECT_FALSE(sent);
    EXPECT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(ExceptionText([&] { TqzIndy::HTTPGet(WUrl(path), status, raw, qzHHT_Raw); }), reason);
    EXPECT_EQ(ExceptionText([&] { TqzIndy::HTTPPut(WUrl(path), AnsiString("x"), u"a/b", status, raw, qzHHT_Raw); }),
              reason);
  }
}

// An interim answer whose code stands after more than one blank is an interim answer for every
// entry point, as for libcurl: the final answer after it is checked (a cut header and two lengths
// refused), and a sound one comes back with its own status and header, never the interim one's.
TEST_F(HttpPeer, InterimAnswersWithWideGapsAreInterimForEveryEntryPoint) {
  const struct {
    const char* then;
    std::string reason;  // empty: the answer is taken
  } finals[] = {
      {"cut", "the connection closed inside the response's header"},
      {"twolengths", "the response's Content-Length is not one decimal length"},
      {"sound", ""},
  };
  for (const char* gap : {"twoblanks", "blanktab", "blankvt"}) {
    for (const auto& f : finals) {
      const std::string path = std::string("/raw/interim-") + gap + "-" + f.then;
      SCOPED_TRACE(path);
      const std::string winInetFailure = "Exception: internet read file exception code 12152";
      int32_t status = -1;
      AnsiString header, raw, body;
      EXPECT_EQ(ExceptionText([&] { body = TqzNet::HTTPGet(WUrl(path), status, "", header); }),
                f.reason.empty() ? "no exception" : winInetFailure);
      EXPECT_EQ(status, 200);
      if (f.reason.empty()) {
        EXPECT_EQ(body, "hello");
        EXPECT_EQ(header, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n");
      }
      status = -1;
      EXPECT_EQ(ExceptionText([&] { body = TqzNet::HTTPPutBuffer(WUrl(path), "x", status, "", header, "PUT"); }),
                f.reason.empty() ? "no exception" : winInetFailure);
      EXPECT_EQ(status, 200);
      status = -1;
      EXPECT_EQ(ExceptionText([&] { body = TqzIndy::HTTPGet(WUrl(path), status, raw, qzHHT_Raw); }),
                f.reason.empty() ? "no exception" : "EHttpClientError: " + f.reason);
      EXPECT_EQ(status, 200);
      if (f.reason.empty()) EXPECT_EQ(raw, "Content-Length: 5\r\n");
      status = -1;
      EXPECT_EQ(ExceptionText([&] { body = TqzIndy::HTTPPost(WUrl(path), AnsiString("x"), u"a/b", status); }),
                f.reason.empty() ? "no exception" : "EHttpClientError: " + f.reason);
      EXPECT_EQ(status, 200);
      if (f.reason.empty()) EXPECT_EQ(body, "hello");
    }
  }
}

// TqzNet's GET follows redirects: one whose body or trailer stops coming ends at the read time-out
// of the options (12002), like any other answer.
TEST_F(HttpPeer, ARedirectThatStallsEndsAtTheReadTimeOut) {
  TqzHttpClientOptions& options = GlobalClassFactory->HttpClientOptions;
  const TqzHttpClientOptions saved = options;
  options.ReadTimeout = 2000;
  for (const char* what : {"body", "trailer"}) {
    SCOPED_TRACE(what);
    int32_t status = -1;
    EXPECT_EQ(ExceptionText([&] { TqzNet::HTTPGet(WUrl(std::string("/redirectstall/") + what), status); }),
              "Exception: internet read file exception code 12002");
  }
  options = saved;
}

// exit() in one thread while others make requests through both clients ends the process without a
// fault: the factory the clients are made from, and all else a request reaches, outlive exit().
// Each run is a forked child whose threads loop over requests (one of them drips its body, so it
// is in the middle of one); once each has finished one, the child calls exit(). A crash, or a
// sanitizer's report, gives the child another end than exit status 0. Four children run at a
// time: each run is independent, and a child's start and its exit handlers take most of the time.
TEST_F(HttpPeer, ExitWhileRequestsRunEndsTheProcessCleanly) {
  const UnicodeString quick = WUrl("/status/200");
  const UnicodeString dripping = WUrl("/drip/4/5");
  constexpr int kRuns = 300;
  constexpr size_t kAtATime = 4;
  std::deque<std::pair<pid_t, int>> running;  // child, its run's number; the oldest first
  // Waits for the oldest child; false (with the failure recorded) when it did not exit with 0.
  auto reapOldest = [&] {
    const auto [pid, run] = running.front();
    running.pop_front();
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) {
      ADD_FAILURE() << "run " << run << ": waitpid: " << std::strerror(errno);
      return false;
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "run " << run << ": " << (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                                          : "exit status " + std::to_string(WEXITSTATUS(status)));
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  bool sound = true;
  for (int run = 0; run < kRuns && sound; ++run) {
    while (sound && running.size() >= kAtATime) sound = reapOldest();
    if (!sound) break;
    const pid_t pid = ::fork();
    if (pid < 0) {
      ADD_FAILURE() << "fork: " << std::strerror(errno);
      break;
    }
    if (pid == 0) {
      constexpr int kThreads = 4;
      std::atomic<int> started{0};
      for (int i = 0; i < kThreads; ++i) {
        std::thread([&, i] {
          bool counted = false;
          for (;;) {
            int32_t status = 0;
            AnsiString raw;
            try {
              if (i == 0) TqzNet::HTTPGet(dripping, status);
              else if (i % 2) TqzNet::HTTPGet(quick, status);
              else TqzIndy::HTTPGet(quick, status, raw, qzHHT_Raw);
            } catch (...) {
            }
            if (!counted) {
              counted = true;
              started.fetch_add(1);
              started.notify_all();
            }
          }
        }).detach();
      }
      for (int seen = started.load(); seen < kThreads; seen = started.load()) started.wait(seen);
      std::exit(0);
    }
    running.emplace_back(pid, run);
  }
  // The rest are reaped whatever the verdict, so that no child outlives the test.
  while (!running.empty()) reapOldest();
}

}  // namespace
