/*
 * Runs the archive-server binary on a free loopback port with its store under the given folder,
 * and reads the store back for tests. The constructor blocks until the server prints its port.
 * Stop ends the server with SIGTERM. Documents turns each store subfolder's index.json into a
 * Document.
 */
#include "ArchiveServerProcess.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "TestSupport.h"

namespace qztest {

namespace fs = std::filesystem;

ArchiveServerProcess::ArchiveServerProcess(const std::string& dir) : store_(dir + "/store") {
  const std::string binary = std::string(QZ_BINARY_DIR) + "/archive-server";
  if (::access(binary.c_str(), X_OK) != 0) throw std::runtime_error(binary + " is not built");
  // Port 0 lets the server pick a free port, which it reports on a "PORT " line.
  process_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{binary, "--port", "0", "--store", store_, "--bind", "127.0.0.1"}, dir + "/archive-server");
  // The port line, or the server's end: its start on a busy machine may take many seconds.
  port_ = std::stoi(process_->WaitForOutput("PORT ", 180000));
}

int ArchiveServerProcess::Stop() {
  process_->Signal(SIGTERM);
  // Returns the exit code, 128 plus the signal number, or -1 if the server is still running after
  // Wait's default timeout.
  return process_->Wait();
}

std::vector<ArchiveServerProcess::Document> ArchiveServerProcess::Documents() const {
  std::vector<Document> docs;
  std::error_code ec;
  // With the error code, a missing store yields an empty list instead of an exception.
  for (const auto& entry : fs::directory_iterator(store_, ec)) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_directory() || name[0] == '.') continue;
    std::ifstream in(entry.path() / "index.json");
    const auto index = nlohmann::json::parse(in);
    Document d;
    d.docId = name;
    d.archive = index["Params"].value("ARCHIVE", "");
    d.title = index["Params"].value("TITLE", "");
    for (const auto& pair : index["Index"]) d.index.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
    for (const auto& file : index["Files"]) d.files.push_back(ReadFile((entry.path() / file.get<std::string>()).string()));
    docs.push_back(std::move(d));
  }
  // Sorting by title makes the order independent of directory iteration order.
  std::sort(docs.begin(), docs.end(), [](const Document& a, const Document& b) { return a.title < b.title; });
  return docs;
}

}  // namespace qztest
