// The server layer against real clients on loopback: curl, Python sockets and openssl s_client.
#include "HttpServer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace {

// The end of the raw-request clients: reads until the server closes (or 20 s pass) and prints the
// status codes of the answers and how the connection ended ("closed", "open" or "reset").
const std::string kReadAnswers = R"(
data, end = b'', 'closed'
try:
    while True:
        more = s.recv(65536)
        if not more:
            break
        data += more
except socket.timeout:
    end = 'open'
except ConnectionResetError:
    end = 'reset'
print(' '.join(m.decode() for m in re.findall(rb'^HTTP/1\.1 (\d{3}) ', data, re.M)), end)
)";

using platform::HttpContext;
using platform::HttpRequestInfo;
using platform::HttpResponseInfo;
using platform::HttpServer;
using platform::HttpServerConfig;

HttpServerConfig Loopback() {
  HttpServerConfig config;
  config.Bindings = {{"127.0.0.1", false}};
  config.ReadTimeoutMs = 5000;
  return config;
}

std::string Url(const HttpServer& server, const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(const_cast<HttpServer&>(server).Port()) + path;
}

// The status line of curl -i output (the last one when curl saw a 100 Continue first).
std::string StatusLine(const std::string& out) {
  size_t at = 0, last = std::string::npos;
  while ((at = out.find("HTTP/1.1 ", at)) != std::string::npos) {
    if (at == 0 || out[at - 1] == '\n') last = at;
    ++at;
  }
  if (last == std::string::npos) return {};
  return out.substr(last, out.find("\r\n", last) - last);
}

// Echoes what the server layer made of the request.
void Echo(HttpContext&, HttpRequestInfo& request, HttpResponseInfo& response) {
  std::string text = "verb=" + request.Verb + "\npath=" + request.Path + "\ndocument=" +
                     request.Document + "\nquery=" + request.Query + "\nparams=" +
                     request.UnparsedParams + "\nhost=" + request.Host + "\ntype=" +
                     request.ContentType + "\nremote=" + request.RemoteAddress + "\nbody=" +
                     request.Body + "\n";
  for (const auto& line : request.RawHeaders) text += "header=" + line + "\n";
  response.ContentType = "text/plain";
  response.Body = text;
}

TEST(HttpServerLayer, RequestInfoAsCurlSendsIt) {
  HttpServer server(Loopback());
  server.SetHandler(Echo);
  server.Start();
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> expected;
  } cases[] = {
      {{"-H", "X-First: 1", "-H", "x-second:  two ", Url(server, "/a/b%20c/?x=1&y=%41")},
       {"verb=GET\n", "path=/a/b%20c/\n", "document=/a/b c/\n", "query=x=1&y=%41\n",
        "params=x=1&y=%41\n", "remote=127.0.0.1\n", "header=X-First: 1\nheader=x-second: two\n"}},
      {{"--data", "p=1&q=2", Url(server, "/form?x=1")},
       {"verb=POST\n", "params=x=1&p=1&q=2\n", "type=application/x-www-form-urlencoded\n",
        "body=p=1&q=2\n"}},
      {{"-X", "PUT", "-H", "Content-Type: text/plain", "--data-binary", "raw", Url(server, "/p")},
       {"verb=PUT\n", "params=\n", "body=raw\n"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {"curl", "-s", "-i"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto r = qztest::RunProcess(argv);
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_EQ(StatusLine(r.Out), "HTTP/1.1 200 OK");
    for (const auto& e : c.expected) EXPECT_NE(r.Out.find(e), std::string::npos) << e << "\n" << r.Out;
    EXPECT_NE(r.Out.find("host=127.0.0.1:" + std::to_string(server.Port())), std::string::npos);
  }
}

TEST(HttpServerLayer, AnswersFieldsInOrderAndRefusesLineBreaks) {
  HttpServer server(Loopback());
  server.SetHandler([](HttpContext&, HttpRequestInfo& request, HttpResponseInfo& response) {
    response.Code = 299;
    response.ReasonText = "Fine Enough ";
    response.ContentType = "text/plain";
    response.CharSet = "utf-8";
    response.AddCustomHeader("X-B", "2");
    response.AddCustomHeader("X-A", "1");
    response.Body = "body";
    if (request.Path == "/inject-value") response.AddCustomHeader("X-Evil", "a\r\nSet-Cookie: x=1");
    if (request.Path == "/inject-type") response.ContentType = "text/plain\r\nSet-Cookie: x=1";
    if (request.Path == "/inject-reason") response.ReasonText = "OK\r\nSet-Cookie: x=1";
    if (request.Path == "/throw") throw std::runtime_error("boom");
  });
  server.Start();
  auto r = qztest::RunProcess({"curl", "-s", "-i", Url(server, "/")});
  EXPECT_EQ(StatusLine(r.Out), "HTTP/1.1 299 Fine Enough ");
  EXPECT_NE(r.Out.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
  EXPECT_NE(r.Out.find("X-B: 2\r\nX-A: 1\r\n"), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("Content-Length: 4\r\n"), std::string::npos);
  for (const char* path : {"/inject-value", "/inject-type", "/inject-reason", "/throw"}) {
    r = qztest::RunProcess({"curl", "-s", "-i", Url(server, path)});
    EXPECT_EQ(StatusLine(r.Out), "HTTP/1.1 500 Internal Server Error") << path;
    EXPECT_EQ(r.Out.find("Set-Cookie"), std::string::npos) << path;
    EXPECT_EQ(r.Out.find("X-A"), std::string::npos) << path;
  }
  // The server goes on serving after a failed handler.
  r = qztest::RunProcess({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", Url(server, "/")});
  EXPECT_EQ(r.Out, "299");
}

TEST(HttpServerLayer, OversizedBodiesAreRefusedWithoutReachingTheHandler) {
  auto config = Loopback();
  config.MaxRequestBodySize = 1024 * 1024;
  HttpServer server(config);
  std::atomic<int> calls{0};
  server.SetHandler([&](HttpContext&, HttpRequestInfo& request, HttpResponseInfo& response) {
    ++calls;
    response.Body = std::to_string(request.Body.size());
  });
  server.Start();
  qztest::TempDir dir("httpbody");
  const std::string big = dir.Path() + "/big", fits = dir.Path() + "/fits";
  qztest::WriteFile(big, std::string(3 * 1024 * 1024, 'b'));
  qztest::WriteFile(fits, std::string(1024 * 1024, 'f'));
  struct Case {
    std::vector<std::string> extra;
    std::string file;
    std::string code;
  } cases[] = {
      {{}, big, "413"},                                           // Expect: 100-continue
      {{"-H", "Expect:"}, big, "413"},                            // body already on its way
      {{"-H", "Transfer-Encoding: chunked"}, big, "413"},         // no length declared
      {{}, fits, "200"},
      {{"-H", "Transfer-Encoding: chunked"}, fits, "200"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                                     "--data-binary", "@" + c.file};
    argv.insert(argv.end(), c.extra.begin(), c.extra.end());
    argv.push_back(Url(server, "/upload"));
    const int before = calls;
    const auto r = qztest::RunProcess(argv);
    EXPECT_EQ(r.Out, c.code) << c.file << " " << (c.extra.empty() ? "" : c.extra.back());
    EXPECT_EQ(calls - before, c.code == "200" ? 1 : 0);
  }
}

// "Expect: 100-continue" gets an interim 100 answer from HTTP/1.1 on; an HTTP/1.0 client knows no
// interim answers and gets none (the header and body go in one write, and the whole answer is read).
TEST(HttpServerLayer, SendsContinueOnlyToHttp11) {
  HttpServer server(Loopback());
  server.SetHandler([](HttpContext&, HttpRequestInfo& request, HttpResponseInfo& response) {
    response.Body = request.Version + " " + request.Body;
  });
  server.Start();
  const std::string client = R"(
import re, socket, sys
s = socket.create_connection(('127.0.0.1', int(sys.argv[1])))
s.settimeout(20)
s.sendall(sys.stdin.buffer.read())
)" + kReadAnswers;
  const struct {
    const char* version;
    const char* expect;
    std::string statuses;
  } cases[] = {
      {"HTTP/1.1", "100-continue", "100 200 closed\n"},
      {"HTTP/1.1", "100-Continue", "100 200 closed\n"},
      {"HTTP/1.0", "100-continue", "200 closed\n"},
      {"HTTP/1.1", "", "200 closed\n"},
  };
  for (const auto& c : cases) {
    std::string request = std::string("POST /a ") + c.version + "\r\nHost: x\r\nConnection: close\r\n";
    if (*c.expect) request += std::string("Expect: ") + c.expect + "\r\n";
    request += "Content-Length: 5\r\n\r\nhello";
    EXPECT_EQ(qztest::RunPython(client, {std::to_string(server.Port())}, request), c.statuses)
        << c.version << " " << c.expect;
  }
}

// Requests whose framing the server and a proxy in front of it could read differently, each sent
// with a second request right behind it on the same connection: the first is refused with its
// status, the connection closes, and the second is never served. The rows at the end frame their
// body soundly, and both of their requests are answered.
TEST(HttpServerLayer, RefusesAmbiguousFramingAndServesNothingAfterIt) {
  HttpServer server(Loopback());
  std::mutex mutex;
  std::vector<std::string> served;
  server.SetHandler([&](HttpContext&, HttpRequestInfo& request, HttpResponseInfo& response) {
    std::lock_guard lock(mutex);
    served.push_back(request.Path + " " + request.Body);
    response.Body = "ok\n";
  });
  server.Start();
  const std::string next = "GET /next HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  struct Case {
    std::string head;  // request line and header lines, without the empty line
    std::string body;
    std::string statuses;
    std::vector<std::string> served;
  } cases[] = {
      {"POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked", "", "400", {}},
      {"POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity", "0\r\n\r\n", "400", {}},
      {"POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip", "", "400", {}},
      {"POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity", "", "400", {}},
      {"POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: ", "", "400", {}},
      {"POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, chunked", "0\r\n\r\n", "400", {}},
      {"POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked",
       "0\r\n\r\n", "400", {}},
      {"POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked", "0\r\n\r\n", "501", {}},
      {"POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked",
       "0\r\n\r\n", "501", {}},
      {"POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 5", "0\r\n\r\n", "400", {}},
      {"POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked", "0\r\n\r\n", "400", {}},
      {"POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nContent-Length: 5", "hello", "400", {}},
      {"POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 6", "hello!", "400", {}},
      {"POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 5, 6", "hello!", "400", {}},
      {"POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding : chunked", "0\r\n\r\n", "400", {}},
      {"POST /a HTTP/1.0\r\nHost: x\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked",
       "0\r\n\r\n", "400", {}},
      {"GET /a HTTP/1.1", "", "400", {}},
      {"GET /a HTTP/1.1\r\nHost: x\r\nHost: y", "", "400", {}},
      // Sound framing: both requests are answered.
      {"POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked", "5\r\nhello\r\n0\r\n\r\n", "200 200",
       {"/a hello", "/next "}},
      {"POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked", "2\r\nhi\r\n0\r\n\r\n", "200 200",
       {"/a hi", "/next "}},
      {"POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 5", "hello", "200 200",
       {"/a hello", "/next "}},
      {"GET /a HTTP/1.0\r\nConnection: keep-alive", "", "200 200", {"/a ", "/next "}},
  };
  const std::string client = R"(
import re, socket, sys
s = socket.create_connection(('127.0.0.1', int(sys.argv[1])))
s.settimeout(20)
s.sendall(sys.stdin.buffer.read())
)" + kReadAnswers;
  for (const auto& c : cases) {
    {
      std::lock_guard lock(mutex);
      served.clear();
    }
    const std::string out =
        qztest::RunPython(client, {std::to_string(server.Port())}, c.head + "\r\n\r\n" + c.body + next);
    EXPECT_EQ(out, c.statuses + " closed\n") << c.head;
    std::lock_guard lock(mutex);
    EXPECT_EQ(served, c.served) << c.head;
  }
}

// A header with a folded line is refused before anything in it frames a body, however its bytes
// are split over TCP writes; empty lines before a request line are skipped (also the CR LF some
// clients send after a body), within the header limit.
TEST(HttpServerLayer, RefusesFoldedHeaderLinesAndSkipsEmptyLinesBeforeARequest) {
  auto config = Loopback();
  config.MaxHeaderBytes = 4096;
  HttpServer server(config);
  std::mutex mutex;
  std::vector<std::string> served;
  server.SetHandler([&](HttpContext&, HttpRequestInfo& request, HttpResponseInfo& response) {
    std::lock_guard lock(mutex);
    served.push_back(request.Path + " " + request.Body + request.Header("X-A"));
    response.Body = "ok\n";
  });
  server.Start();
  const std::string get = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string next = "GET /next HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  std::string flood;
  for (int i = 0; i < 3000; ++i) flood += "\r\n";
  struct Case {
    std::vector<std::string> pieces;  // sent one TCP write each
    std::string statuses;
    std::vector<std::string> served;
  } cases[] = {
      // A folded Content-Length would make "hello" the start of the next request.
      {{"POST /a HTTP/1.1\r\nHost: x\r\nX-A: a\r\n Content-Length: 5\r\n\r\nhello" + next}, "400", {}},
      {{"POST /a HTTP/1.1\r\nHost: x\r\nX-A: a\r\n\tTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + next}, "400", {}},
      {{"GET /a HTTP/1.1\r\nHost: x\r\nX-A: a\r\n b\r\n\r\n" + next}, "400", {}},
      {{"GET /a HTTP/1.1\r\n X-A: a\r\nHost: x\r\n\r\n" + next}, "400", {}},
      {{"GET /a HTTP/1.1\r\nHost: x\r\nX-A: a\n b\r\n\r\n" + next}, "400", {}},
      {{"GET /a HTTP/1.1\r\nHost: x\r\nX-A: a\r\n", " b\r\n", "\r\n" + next}, "400", {}},
      {{"GET /a HTTP/1.1\r\nHost: x\r\nX-A: a\r", "\n", "\tb\r\n\r\n" + next}, "400", {}},
      {{"POST /a HTTP/1.1\r\nHost: x\r\nX-A: a\r\n", " Content-Length: 5\r\n\r\n", "hello" + next}, "400", {}},
      // Blanks inside values and at the start of a body are no folds.
      {{"POST /a HTTP/1.1\r\nHost: x\r\nX-A: a \t b\r\nContent-Length: 3\r\n\r\n hi" + next}, "200 200",
       {"/a  hia \t b", "/next "}},
      // Empty lines before a request line.
      {{"\r\n" + get + next}, "200 200", {"/a ", "/next "}},
      {{"\r\n\n\r\n\r\n" + get + "\n\r\n" + next}, "200 200", {"/a ", "/next "}},
      {{"\r", "\n", "\r\n", get + next}, "200 200", {"/a ", "/next "}},
      {{"POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello\r\n", next}, "200 200",
       {"/a hello", "/next "}},
      // They count against the header limit: 3000 of them are more than its 4096 bytes.
      {{flood + get + next}, "431", {}},
  };
  const std::string client = R"(
import json, re, socket, sys, time
s = socket.create_connection(('127.0.0.1', int(sys.argv[1])))
s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
s.settimeout(20)
for i, piece in enumerate(json.load(sys.stdin)):
    if i:
        time.sleep(0.05)
    s.sendall(piece.encode('latin-1'))
)" + kReadAnswers;
  for (const auto& c : cases) {
    {
      std::lock_guard lock(mutex);
      served.clear();
    }
    std::string pieces = "[";
    for (const auto& piece : c.pieces) {
      std::string quoted = "\"";
      for (unsigned char ch : piece) {
        char escape[8];
        std::snprintf(escape, sizeof escape, "\\u%04x", ch);
        quoted += (ch >= 0x20 && ch < 0x7f && ch != '"' && ch != '\\') ? std::string(1, static_cast<char>(ch)) : std::string(escape);
      }
      pieces += (pieces.size() > 1 ? "," : "") + quoted + "\"";
    }
    pieces += "]";
    const std::string out = qztest::RunPython(client, {std::to_string(server.Port())}, pieces);
    EXPECT_EQ(out, c.statuses + " closed\n") << pieces.substr(0, 200);
    std::lock_guard lock(mutex);
    EXPECT_EQ(served, c.served) << pieces.substr(0, 200);
  }
}

// Bodies that can never fit into the memory budget are refused with 503 (declared or found while
// a chunked body grows) without reaching the handler; bodies that fit are served.
TEST(HttpServerLayer, BodiesBeyondTheMemoryBudgetAreRefused) {
  auto config = Loopback();
  config.MaxRequestBodySize = 16 * 1024 * 1024;
  config.MaxBodyMemory = 2 * 1024 * 1024;
  HttpServer server(config);
  EXPECT_EQ(server.BodyMemoryLimit(), 0u);  // not started
  std::atomic<int> calls{0};
  server.SetHandler([&](HttpContext&, HttpRequestInfo& request, HttpResponseInfo& response) {
    ++calls;
    response.Body = std::to_string(request.Body.size());
  });
  server.Start();
  EXPECT_EQ(server.BodyMemoryLimit(), 2u * 1024 * 1024);
  qztest::TempDir dir("httpbudget");
  const std::string big = dir.Path() + "/big", fits = dir.Path() + "/fits", small = dir.Path() + "/small";
  qztest::WriteFile(big, std::string(3 * 1024 * 1024, 'b'));
  qztest::WriteFile(fits, std::string(1536 * 1024, 'f'));
  qztest::WriteFile(small, std::string(600 * 1024, 's'));
  struct Case {
    std::vector<std::string> extra;
    std::string file;
    std::string answer;
  } cases[] = {
      {{}, big, "503"},
      {{"-H", "Expect:"}, big, "503"},
      {{"-H", "Transfer-Encoding: chunked"}, big, "503"},
      {{}, fits, "200 1572864"},
      // A chunked body's buffer doubles, the old one alive while it is copied: 1.5 MiB would
      // take 3 MiB on the way, 600 KiB takes 1.5 MiB.
      {{"-H", "Transfer-Encoding: chunked"}, fits, "503"},
      {{"-H", "Transfer-Encoding: chunked"}, small, "200 614400"},
      // A form's parameters are a second copy of its body, which does not fit beside the first.
      {{"-H", "Content-Type: application/x-www-form-urlencoded"}, fits, "503"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {"curl", "-s", "-w", " %{http_code}", "--data-binary", "@" + c.file};
    argv.insert(argv.end(), c.extra.begin(), c.extra.end());
    if (c.extra.empty() || c.extra.back().rfind("Content-Type", 0) != 0)
      argv.insert(argv.end(), {"-H", "Content-Type: application/octet-stream"});
    argv.push_back(Url(server, "/upload"));
    const int before = calls;
    const auto r = qztest::RunProcess(argv);
    const std::string code = r.Out.substr(r.Out.size() >= 3 ? r.Out.size() - 3 : 0);
    const std::string answer = code == "200" ? code + " " + r.Out.substr(0, r.Out.size() - 4) : code;
    EXPECT_EQ(answer, c.answer) << (c.extra.empty() ? "" : c.extra.back());
    EXPECT_EQ(calls - before, code == "200" ? 1 : 0);
  }
}

TEST(HttpServerLayer, SlowClientsHeaderFloodsAndTooManyConnectionsAreCutOff) {
  auto config = Loopback();
  config.ReadTimeoutMs = 400;
  config.MaxConnections = 2;
  config.MaximumHeaderLineCount = 8;
  HttpServer server(config);
  server.SetHandler([](HttpContext&, HttpRequestInfo&, HttpResponseInfo& response) { response.Body = "ok"; });
  server.Start();
  const std::string port = std::to_string(server.Port());
  // A client that sends half a header and waits is disconnected after the read time-out.
  const std::string slow = qztest::RunPython(R"(
import socket, sys, time
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
s.connect(('127.0.0.1', int(sys.argv[1])))
s.sendall(b'GET / HTTP/1.1\r\nHost: x\r\n')
t = time.time(); s.settimeout(10)
data = s.recv(100)
print(repr(data), round(time.time() - t, 1) < 5)
)", {port});
  EXPECT_EQ(slow, "b'' True\n");
  // Two idle connections fill the server; the third is answered 503 and closed.
  const std::string busy = qztest::RunPython(R"(
import socket, sys, time
port = int(sys.argv[1])
held = [socket.create_connection(('127.0.0.1', port)) for _ in range(2)]
time.sleep(0.2)
s = socket.create_connection(('127.0.0.1', port)); s.settimeout(5)
print(s.recv(200).split(b'\r\n')[0].decode())
for h in held: h.close()
time.sleep(0.3)
s = socket.create_connection(('127.0.0.1', port)); s.settimeout(5)
s.sendall(b'GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n')
print(s.recv(200).split(b'\r\n')[0].decode())
)", {port});
  EXPECT_EQ(busy, "HTTP/1.1 503 Service Unavailable\nHTTP/1.1 200 OK\n");
  std::vector<std::string> argv = {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}"};
  for (int i = 0; i < 10; ++i) argv.insert(argv.end(), {"-H", "X-" + std::to_string(i) + ": v"});
  argv.push_back(Url(server, "/"));
  EXPECT_EQ(qztest::RunProcess(argv).Out, "431");
  EXPECT_EQ(qztest::RunProcess({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-H",
                                "X-Big: " + std::string(70000, 'a'), Url(server, "/")}).Out,
            "431");
}

TEST(HttpServerLayer, FilesStayInsideTheirFolder) {
  qztest::TempDir dir("httproot");
  namespace fs = std::filesystem;
  const std::string root = dir.Path() + "/pub";
  fs::create_directories(root + "/css");
  qztest::WriteFile(root + "/css/site.css", "a{}");
  qztest::WriteFile(dir.Path() + "/secret.txt", "secret");
  fs::create_symlink(dir.Path() + "/secret.txt", root + "/link.txt");
  fs::create_symlink(root + "/css/site.css", root + "/inside.css");
  struct Case {
    std::string relative;
    bool found;
  } cases[] = {
      {"css/site.css", true},   {"/css/./site.css", true}, {"css\\site.css", true},
      {"x/../css/site.css", true}, {"inside.css", true},   {"../secret.txt", false},
      {"css/../../secret.txt", false}, {"..\\secret.txt", false}, {"link.txt", false},
      {"css", false},           {"", false},              {"missing", false},
      {std::string("css/site.css\0x", 14), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(platform::ResolveFileInside(root, c.relative).has_value(), c.found) << c.relative;
  EXPECT_EQ(platform::PercentDecodeOnce("%2e%2E/%2f%zz%4"), "../\x2f%zz%4");
  EXPECT_EQ(platform::PercentDecodeOnce("%252e"), "%2e");
}

// Files go out whole, over one kept-alive connection, and HEAD answers carry the length only.
void ExpectFilesServed(const std::string& scheme, int port, const std::vector<std::string>& tlsArgs) {
  qztest::TempDir dir("httpfiles");
  std::mt19937_64 rng(5);
  const std::string big = qztest::RandomBytes(rng, 3 * 1024 * 1024 + 17);
  qztest::WriteFile(dir.Path() + "/big.bin", big);
  qztest::WriteFile(dir.Path() + "/empty.bin", "");
  const std::string base = scheme + "://127.0.0.1:" + std::to_string(port) + "/file?" + dir.Path();
  std::vector<std::string> argv = {"curl", "-s", "-v", "-o", dir.Path() + "/a", "-o", dir.Path() + "/b",
                                   "-o", dir.Path() + "/c", base + "/big.bin", base + "/big.bin",
                                   base + "/empty.bin"};
  argv.insert(argv.begin() + 1, tlsArgs.begin(), tlsArgs.end());
  auto r = qztest::RunProcess(argv);
  EXPECT_EQ(r.ExitCode, 0) << r.Err;
  EXPECT_TRUE(qztest::ReadFile(dir.Path() + "/a") == big);
  EXPECT_TRUE(qztest::ReadFile(dir.Path() + "/b") == big);
  EXPECT_EQ(qztest::ReadFile(dir.Path() + "/c"), "");
  EXPECT_NE(r.Err.find("Re-using existing connection"), std::string::npos);
  argv = {"curl", "-s", "-I", base + "/big.bin"};
  argv.insert(argv.begin() + 1, tlsArgs.begin(), tlsArgs.end());
  r = qztest::RunProcess(argv);
  EXPECT_NE(r.Out.find("Content-Length: " + std::to_string(big.size()) + "\r\n"), std::string::npos) << r.Out;
}

void ServeFiles(HttpContext&, HttpRequestInfo& request, HttpResponseInfo& response) {
  if (request.Path != "/file") return;
  response.ContentType = "application/octet-stream";
  response.ServeFile(request.Query);
}

TEST(HttpServerLayer, ServesFilesWhole) {
  HttpServer server(Loopback());
  server.SetHandler(ServeFiles);
  server.Start();
  ExpectFilesServed("http", server.Port(), {});
  HttpResponseInfo response;
  EXPECT_THROW(response.ServeFile("/no/such/file"), EInOutError);
  EXPECT_THROW(response.ServeFile("/tmp"), EInOutError);
}

// Clients that reset the connection in the middle of an answer, after reading a little of it
// (from a few KiB to a few MiB, so that the reset meets the server at different points of the
// transfer). The test process keeps SIGPIPE's default action, which ends the process: a server
// that let the signal through would take the whole test program down.
void ResetMidAnswer(int port, bool tls, const std::string& path, int rounds) {
  const std::string out = qztest::RunPython(R"(
import socket, ssl, struct, sys
port, tls, path, rounds = int(sys.argv[1]), sys.argv[2] == 'tls', sys.argv[3], int(sys.argv[4])
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
for i in range(rounds):
    s = socket.create_connection(('127.0.0.1', port))
    if tls:
        s = ctx.wrap_socket(s)
    s.sendall(b'GET ' + path.encode() + b' HTTP/1.1\r\nHost: x\r\n\r\n')
    want, got = 1 << (12 + i % 10), 0
    while got < want:
        data = s.recv(65536)
        if not data:
            raise SystemExit('the answer ended after %d bytes' % got)
        got += len(data)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))
    s.close()
print('reset', rounds)
)", {std::to_string(port), tls ? "tls" : "plain", path, std::to_string(rounds)});
  EXPECT_EQ(out, "reset " + std::to_string(rounds) + "\n");
}

// Serves /file?<path> from disk and /memory as a body of that file's bytes held in memory.
struct BigAnswers {
  qztest::TempDir dir{"httpreset"};
  std::string file = dir.Path() + "/big.bin";
  std::string bytes;
  BigAnswers() {
    std::mt19937_64 rng(11);
    bytes = qztest::RandomBytes(rng, 24 * 1024 * 1024);
    qztest::WriteFile(file, bytes);
  }
  platform::HttpHandler Handler() {
    return [this](HttpContext&, HttpRequestInfo& request, HttpResponseInfo& response) {
      response.ContentType = "application/octet-stream";
      if (request.Path == "/memory") response.Body = bytes;
      else response.ServeFile(file);
    };
  }
};

// SIGPIPE at its default action and not blocked on the thread that starts the server (whose
// threads inherit its signal mask).
void DefaultSigpipe() {
  ::signal(SIGPIPE, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

TEST(HttpServerLayer, ClientsResettingMidAnswerLeaveTheServerServing) {
  DefaultSigpipe();
  BigAnswers answers;
  HttpServer server(Loopback());
  server.SetHandler(answers.Handler());
  server.Start();
  for (const char* path : {"/file", "/memory"}) {
    ResetMidAnswer(server.Port(), false, path, 40);
    const auto r = qztest::RunProcess({"curl", "-s", Url(server, path)});
    EXPECT_TRUE(r.Out == answers.bytes) << path << " after the resets: " << r.Out.size() << " bytes";
  }
}

// The stall time-out bounds each stall of a transfer, not the whole of it: a client that reads a
// large answer held in memory steadily, but for longer than the time-out in all, gets all of it.
TEST(HttpServerLayer, SlowSteadyReaderGetsALargeAnswerWhole) {
  qztest::TempDir dir("httpslowreader");
  std::mt19937_64 rng(12);
  const std::string body = qztest::RandomBytes(rng, 12 * 1024 * 1024);
  qztest::WriteFile(dir.Path() + "/body.bin", body);
  auto config = Loopback();
  config.ReadTimeoutMs = 1500;
  HttpServer server(config);
  server.SetHandler([&](HttpContext&, HttpRequestInfo&, HttpResponseInfo& response) {
    response.ContentType = "application/octet-stream";
    response.Body = body;
  });
  server.Start();
  // A small receive window, 64 KiB at a time with 25 ms between reads: what the kernel's buffers
  // (4 MiB at most for sending) cannot take goes at the client's pace, in 3 s at the least, and
  // the client never pauses for long.
  const std::string out = qztest::RunPython(R"(
import socket, sys, time
want = open(sys.argv[2], 'rb').read()
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
s.connect(('127.0.0.1', int(sys.argv[1])))
s.sendall(b'GET / HTTP/1.1\r\nHost: x\r\n\r\n')
data = bytearray()
while True:
    end = data.find(b'\r\n\r\n')
    if end >= 0 and len(data) - end - 4 >= len(want):
        break
    chunk = s.recv(65536)
    if not chunk:
        break
    data += chunk
    time.sleep(0.025)
got = bytes(data[data.find(b'\r\n\r\n') + 4:])
print(len(got), got == want)
)", {std::to_string(server.Port()), dir.Path() + "/body.bin"});
  EXPECT_EQ(out, std::to_string(body.size()) + " True\n");
}

class HttpServerTls : public ::testing::Test {
 protected:
  void SetUp() override {
    cert_ = dir_.Path() + "/cert.pem";
    key_ = dir_.Path() + "/key.pem";
    const auto r = qztest::RunProcess(
        {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-days", "2", "-subj", "/CN=localhost",
         "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key_, "-out", cert_, "-passout",
         "pass:s3cret"});
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
  }
  qztest::TempDir dir_{"httptls"};
  std::string cert_, key_;
};

TEST_F(HttpServerTls, ServesCurlAndRefusesOldProtocols) {
  auto config = Loopback();
  config.Tls.Active = true;
  config.Tls.CertFile = cert_;
  config.Tls.KeyFile = key_;
  config.Tls.Password = "s3cret";
  config.Tls.Versions = {platform::ServerTlsVersion::TLSv1_2};
  HttpServer server(config);
  server.SetHandler([](HttpContext& context, HttpRequestInfo&, HttpResponseInfo& response) {
    response.Body = context.Tls ? "tls" : "plain";
  });
  server.Start();
  const std::string port = std::to_string(server.Port());
  auto r = qztest::RunProcess({"curl", "-s", "--cacert", cert_, "https://127.0.0.1:" + port + "/"});
  EXPECT_EQ(r.ExitCode, 0) << r.Err;
  EXPECT_EQ(r.Out, "tls");
  // Without the CA the client refuses the server (the certificate really is checked).
  r = qztest::RunProcess({"curl", "-s", "https://127.0.0.1:" + port + "/"});
  EXPECT_NE(r.ExitCode, 0);
  struct Case {
    std::string version;
    bool accepted;
  } cases[] = {{"-tls1_1", false}, {"-tls1", false}, {"-tls1_2", true}, {"-tls1_3", true}};
  for (const auto& c : cases) {
    r = qztest::RunProcess({"openssl", "s_client", "-connect", "127.0.0.1:" + port, c.version,
                            "-ign_eof", "-cipher", "DEFAULT@SECLEVEL=0", "-CAfile", cert_},
                           "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(r.Out.find("HTTP/1.1 200 OK") != std::string::npos, c.accepted) << c.version << r.Err;
  }
  server.SetHandler(ServeFiles);
  server.Stop();
  server.Start();
  ExpectFilesServed("https", server.Port(), {"--cacert", cert_});
  // Clients resetting in the middle of a file or memory answer over TLS leave it serving.
  DefaultSigpipe();
  BigAnswers answers;
  server.SetHandler(answers.Handler());
  for (const char* path : {"/file", "/memory"}) {
    ResetMidAnswer(server.Port(), true, path, 20);
    r = qztest::RunProcess({"curl", "-s", "--cacert", cert_, "https://127.0.0.1:" + std::to_string(server.Port()) + path});
    EXPECT_TRUE(r.Out == answers.bytes) << path << " after the resets: " << r.Out.size() << " bytes";
  }
  // A wrong key password fails at start, with a clear message.
  config.Tls.Password = "wrong";
  HttpServer bad(config);
  EXPECT_THROW(bad.Start(), Exception);
}

}  // namespace
