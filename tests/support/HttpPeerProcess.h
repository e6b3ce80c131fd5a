// The loopback HTTP peer of tests/peers/http_peer.py (python's http.server), started in a temporary
// folder of its own and killed with the object.
//
//   qztest::HttpPeerProcess peer;
//   std::string url = peer.Url("/status/200");   // "http://127.0.0.1:<port>/status/200"
#pragma once

#include <string>

#include "ChildProcess.h"
#include "TestSupport.h"

namespace qztest {

class HttpPeerProcess {
 public:
  explicit HttpPeerProcess(const std::string& prefix = "qzhttppeer")
      : dir_(prefix),
        peer_({"/usr/bin/python3", std::string(QZ_PEERS_DIR) + "/http_peer.py"}, dir_.Path() + "/peer"),
        port_(std::stoi(peer_.WaitForOutput("PORT "))) {}

  int Port() const { return port_; }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // A folder for the test's own files, removed with the peer.
  const std::string& Dir() const { return dir_.Path(); }

 private:
  TempDir dir_;
  ChildProcess peer_;
  int port_;
};

}  // namespace qztest
