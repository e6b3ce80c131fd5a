// The HTTP server the class factory makes from its server options, reached with curl over IPv4,
// IPv6 and TLS.
#include <gtest/gtest.h>

#include <string>

#include "CodePage.h"
#include "HttpServer.h"
#include "TestSupport.h"
#include "qzClassFactory.h"
#include "qzNetServer.h"

namespace {

void Hello(platform::HttpContext& context, platform::HttpRequestInfo&, platform::HttpResponseInfo& response) {
  TqzIndyServer::SetHTTPResponse(response, 200, context.Tls ? "secure" : "hello", u"text/plain", u"", false, 0);
}

TEST(CreateHttpServer, ListensOnEachBindingWithTheOptions) {
  TqzClassFactory factory;
  factory.ServerName = "KestaTest/1.0";
  factory.HttpServerOptions.Bindings = {{"127.0.0.1", Id_IPv4}, {"::1", Id_IPv6}};
  factory.HttpServerOptions.MaximumHeaderLineCount = 4;
  auto server = factory.CreateHttpServer(0, false);
  ASSERT_TRUE(server);
  EXPECT_FALSE(server->Active());
  server->SetHandler(Hello);
  server->Start();
  const std::string urls[] = {"http://127.0.0.1:" + std::to_string(server->Port(0)) + "/",
                              "http://[::1]:" + std::to_string(server->Port(1)) + "/"};
  for (const auto& url : urls) {
    const auto r = qztest::RunProcess({"curl", "-s", "-g", "-i", url});
    EXPECT_EQ(r.Out.substr(0, 15), "HTTP/1.1 200 OK") << url << r.Err;
    EXPECT_NE(r.Out.find("Server: KestaTest/1.0\r\n"), std::string::npos);
    EXPECT_EQ(r.Out.substr(r.Out.size() - 5), "hello");
  }
  // The header-line limit of the options holds.
  const auto r = qztest::RunProcess({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-H", "A: 1", "-H",
                                     "B: 2", "-H", "C: 3", "-H", "D: 4", urls[0]});
  EXPECT_EQ(r.Out, "431");
}

// SessionTimeOut is the connections' read time-out: a client that sends half a header and waits
// is disconnected once it has passed.
TEST(CreateHttpServer, SessionTimeOutCutsOffStalledClients) {
  TqzClassFactory factory;
  factory.HttpServerOptions.Bindings = {{"127.0.0.1", Id_IPv4}};
  factory.HttpServerOptions.SessionTimeOut = 300;
  auto server = factory.CreateHttpServer(0, true);
  server->SetHandler(Hello);
  const std::string out = qztest::RunPython(R"(
import socket, sys, time
s = socket.create_connection(('127.0.0.1', int(sys.argv[1])))
s.sendall(b'GET / HTTP/1.1\r\nHost: x\r\n')
s.settimeout(30)
start = time.time()
print(repr(s.recv(100)), time.time() - start < 20)
)", {std::to_string(server->Port())});
  EXPECT_EQ(out, "b'' True\n");
}

TEST(CreateHttpServer, TlsFromTheOptions) {
  qztest::TempDir dir("factorytls");
  const std::string cert = dir.Path() + "/cert.pem", key = dir.Path() + "/key.pem";
  ASSERT_EQ(qztest::RunProcess({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-days", "2", "-subj",
                                "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key,
                                "-out", cert, "-passout", "pass:pw"}).ExitCode, 0);
  TqzClassFactory factory;
  factory.HttpServerOptions.Bindings = {{"127.0.0.1", Id_IPv4}};
  auto& ssl = factory.HttpServerOptions.SSL;
  ssl.Active = true;
  ssl.CertFile = platform::Utf8ToWide(cert);
  ssl.KeyFile = platform::Utf8ToWide(key);
  ssl.Password = u"pw";
  ssl.SSLVersions = TIdSSLVersions{sslvTLSv1_2};
  ssl.VerifyMode = TIdSSLVerifyModeSet{};
  auto server = factory.CreateHttpServer(0, true);
  server->SetHandler(Hello);
  const std::string port = std::to_string(server->Port());
  auto r = qztest::RunProcess({"curl", "-s", "--cacert", cert, "https://127.0.0.1:" + port + "/"});
  EXPECT_EQ(r.Out, "secure") << r.Err;
  r = qztest::RunProcess({"curl", "-s", "--cacert", cert, "--tls-max", "1.1", "https://127.0.0.1:" + port + "/"});
  EXPECT_NE(r.ExitCode, 0);
  // A key password that does not fit fails when the server starts.
  ssl.Password = u"wrong";
  EXPECT_THROW(factory.CreateHttpServer(0, true), Exception);
}

// A browser may present a certificate of its own that the server knows nothing of. A factory-made
// server with the default verify mode asks for no client certificate and serves such a client;
// only a verify mode naming sslvrfPeer makes it check one, and refuse this one.
TEST(CreateHttpServer, AsksForNoClientCertificateByDefault) {
  qztest::TempDir dir("factoryclientcert");
  auto makeCert = [&](const std::string& name, const std::string& ip) {
    const auto r = qztest::RunProcess({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                                       "-subj", "/CN=" + name, "-addext", "subjectAltName=IP:" + ip, "-keyout",
                                       dir.Path() + "/" + name + ".key", "-out", dir.Path() + "/" + name + ".pem"});
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
  };
  makeCert("server", "127.0.0.1");
  makeCert("browser", "10.0.0.1");
  TqzClassFactory factory;
  EXPECT_EQ(factory.HttpServerOptions.SSL.VerifyMode, TIdSSLVerifyModeSet{});
  factory.HttpServerOptions.Bindings = {{"127.0.0.1", Id_IPv4}};
  auto& ssl = factory.HttpServerOptions.SSL;
  ssl.Active = true;
  ssl.CertFile = platform::Utf8ToWide(dir.Path() + "/server.pem");
  ssl.KeyFile = platform::Utf8ToWide(dir.Path() + "/server.key");
  struct Case {
    TIdSSLVerifyModeSet mode;
    bool served;
  } cases[] = {{TIdSSLVerifyModeSet{}, true}, {TIdSSLVerifyModeSet{sslvrfPeer}, false}};
  for (const auto& c : cases) {
    ssl.VerifyMode = c.mode;
    auto server = factory.CreateHttpServer(0, true);
    server->SetHandler(Hello);
    const std::string url = "https://127.0.0.1:" + std::to_string(server->Port()) + "/";
    const auto r = qztest::RunProcess({"curl", "-s", "--cacert", dir.Path() + "/server.pem", "--cert",
                                       dir.Path() + "/browser.pem", "--key", dir.Path() + "/browser.key", url});
    EXPECT_EQ(r.Out == "secure", c.served) << c.mode.Bits << " " << r.Out << r.Err;
    // Without a certificate of its own the client is served either way.
    EXPECT_EQ(qztest::RunProcess({"curl", "-s", "--cacert", dir.Path() + "/server.pem", url}).Out, "secure");
  }
}

}  // namespace
