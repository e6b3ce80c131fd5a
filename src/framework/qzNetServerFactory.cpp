// TqzClassFactory::CreateHttpServer: the HTTP server made from the server options.
#include <algorithm>
#include <memory>

#include "CodePage.h"
#include "HttpServer.h"
#include "qzClassFactory.h"

namespace {

// Any value not listed maps to TLS 1.3.
platform::ServerTlsVersion ToTlsVersion(TIdSSLVersion version) {
  switch (version) {
    case sslvSSLv2: return platform::ServerTlsVersion::SSLv2;
    case sslvSSLv23: return platform::ServerTlsVersion::SSLv23;
    case sslvSSLv3: return platform::ServerTlsVersion::SSLv3;
    case sslvTLSv1: return platform::ServerTlsVersion::TLSv1;
    case sslvTLSv1_1: return platform::ServerTlsVersion::TLSv1_1;
    case sslvTLSv1_2: return platform::ServerTlsVersion::TLSv1_2;
    default: return platform::ServerTlsVersion::TLSv1_3;
  }
}

}  // namespace

// Builds the server configuration from HttpServerOptions and this factory's ServerName; the caller
// owns the returned server. The server is started here only when Activate is set; otherwise the
// caller has to start it.
std::unique_ptr<platform::HttpServer> TqzClassFactory::CreateHttpServer(int32_t Port, bool Activate) {
  const TqzHttpServerOptions& options = HttpServerOptions;
  platform::HttpServerConfig config;
  config.Port = Port;
  config.ServerSoftware = ServerName;
  config.TerminateWaitTimeMs = options.TerminateWaitTime;
  config.MaximumHeaderLineCount = options.MaximumHeaderLineCount;
  config.MaxConnections = options.MaxConnections;
  // SessionTimeOut bounds how long a connection may sit without delivering a request, a body or
  // taking its answer (0: the server's own 60 s); there are no sessions beyond the connection.
  if (options.SessionTimeOut > 0) {
    config.ReadTimeoutMs = options.SessionTimeOut;
    // A shorter built-in keep-alive limit is kept; SessionTimeOut can only lower it.
    config.KeepAliveTimeoutMs = std::min(config.KeepAliveTimeoutMs, options.SessionTimeOut);
  }
  for (const auto& binding : options.Bindings)
    config.Bindings.push_back({binding.IP, binding.IPVersion == Id_IPv6});
  const TqzSSLOptions& ssl = options.SSL;
  if (ssl.Active) {
    platform::HttpTlsOptions& tls = config.Tls;
    tls.Active = true;
    tls.CertFile = platform::WideToUtf8(ssl.CertFile);
    tls.KeyFile = platform::WideToUtf8(ssl.KeyFile);
    // The method first, then the set, so that the set wins.
    tls.Versions = {ToTlsVersion(ssl.Method)};
    if (!ssl.SSLVersions.Empty()) {
      tls.Versions.clear();
      // Walks the enum from SSLv2 to TLSv1_3, so the chosen versions come out lowest first. For
      // example, the set {TLSv1_3, TLSv1_2} gives TLSv1_2 then TLSv1_3, whatever Method holds.
      for (int v = sslvSSLv2; v <= sslvTLSv1_3; ++v)
        if (ssl.SSLVersions.Contains(static_cast<TIdSSLVersion>(v)))
          tls.Versions.push_back(ToTlsVersion(static_cast<TIdSSLVersion>(v)));
    }
    tls.RootCertFile = platform::WideToUtf8(ssl.RootCertFile);
    tls.VerifyDepth = ssl.VerifyDepth;
    tls.VerifyDirs = platform::WideToUtf8(ssl.VerifyDirs);
    // Each VerifyMode flag maps to its own switch, so any combination of the three flags can be
    // set.
    tls.VerifyPeer = ssl.VerifyMode.Contains(sslvrfPeer);
    tls.FailIfNoPeerCert = ssl.VerifyMode.Contains(sslvrfFailIfNoPeerCert);
    tls.ClientOnce = ssl.VerifyMode.Contains(sslvrfClientOnce);
    tls.CipherList = platform::WideToUtf8(ssl.CipherList);
    tls.Password = platform::WideToUtf8(ssl.Password);
  }
  auto server = std::make_unique<platform::HttpServer>(config);
  if (Activate) server->Start();
  return server;
}
