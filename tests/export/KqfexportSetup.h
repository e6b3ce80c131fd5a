// A place to run the export host kqfexport as an administrator does: the built tool drives the
// built plug-in against a SQLite KQF database and the built archive-server stand-in, whose store
// shows what arrived.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ArchiveServerProcess.h"
#include "ExportRunCases.h"
#include "TestSupport.h"

namespace kqfexporttest {

namespace fs = std::filesystem;

inline const std::string kLibrary = std::string(QZ_BINARY_DIR) + "/libqzkqfexport.so";
inline const std::string kTool = std::string(QZ_BINARY_DIR) + "/kqfexport";

inline bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A KQF database, the stand-in, a batch folder, the plug-in's temporary folder and an empty
// registry (so the temporary folder is $TMPDIR whatever the machine has installed).
struct ToolSetup {
  exportrun::SqliteBackend db;
  std::string kqf = db.NewDatabase(), link = db.NewDatabase(), addon = db.NewDatabase();
  qztest::TempDir dir{"qzkqfexport"};
  qztest::ArchiveServerProcess server{dir.Path()};
  std::string batch = dir.Path() + "/batch", temp = dir.Path() + "/tmp", config = dir.Path() + "/config.txt";

  explicit ToolSetup(const std::string& tags = "<CHKPAGECOUNT=nein>") {
    exportrun::CreateTables(db, kqf, link, addon);
    for (const auto& d : {batch, temp, dir.Path() + "/registry"}) fs::create_directories(d);
    WriteConfig(server.Port(), tags);
  }
  void WriteConfig(int port, const std::string& tags, const std::string& server = "127.0.0.1") {
    std::string text = exportrun::BaseConfig(db, kqf, link, addon, port) + tags + "</CONFIG>\n";
    const std::string from = "<DOCSERVER=127.0.0.1>";
    text.replace(text.find(from), from.size(), "<DOCSERVER=" + server + ">");
    qztest::WriteFile(config, text);
  }
  std::vector<std::string> Env() const { return {"TMPDIR=" + temp, "KESTA_REGISTRY_DIR=" + dir.Path() + "/registry"}; }
  qztest::ProcessResult Run(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {kTool, "--library", kLibrary};
    argv.insert(argv.end(), args.begin(), args.end());
    return qztest::RunProcess(argv, "", Env());
  }
  qztest::ProcessResult RunBatch() const { return Run({"batch", "--config", config, "--archive", "ARC1", batch}); }
  // Page copies left in the temporary folder.
  std::vector<std::string> Copies() const {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(temp))
      if (e.path().filename().string().rfind("kqfexport-", 0) == 0) found.push_back(e.path().string());
    return found;
  }
  void Document(const std::string& folder, const std::optional<std::string>& index,
                const std::vector<std::pair<std::string, std::string>>& files) {
    const std::string path = batch + "/" + folder;
    fs::create_directories(path);
    if (index) qztest::WriteFile(path + "/index.txt", *index);
    for (const auto& [name, content] : files) {
      if (content == "<folder>") fs::create_directories(path + "/" + name);
      else if (content == "<broken>") fs::create_symlink(path + "/nowhere.tif", path + "/" + name);
      else qztest::WriteFile(path + "/" + name, content);
    }
  }
};

inline std::vector<std::pair<std::string, std::string>> Pages(std::initializer_list<int> numbers) {
  std::vector<std::pair<std::string, std::string>> files;
  for (int n : numbers) files.emplace_back("page-" + std::to_string(n) + ".tif", "page " + std::to_string(n));
  return files;
}

}  // namespace kqfexporttest
