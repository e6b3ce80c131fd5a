// A place to run the export host kqfexport as an administrator does: the built tool drives the
// built plug-in against a SQLite KQF database and the built archive-server stand-in, whose store
// shows what arrived.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include "ArchiveOracle.h"
#include "ArchiveServerProcess.h"
#include "ChildProcess.h"
#include "Socket.h"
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
  // The SQLite driver's wait for a locked database (its Timeout option, in ms); 0: its default.
  int sqliteTimeoutMs = 0;

  explicit ToolSetup(const std::string& tags = "<CHKPAGECOUNT=nein>") {
    exportrun::CreateTables(db, kqf, link, addon);
    for (const auto& d : {batch, temp, dir.Path() + "/registry"}) fs::create_directories(d);
    WriteConfig(server.Port(), tags);
  }
  void WriteConfig(int port, const std::string& tags, const std::string& server = "127.0.0.1") {
    std::string text = exportrun::BaseConfig(db, kqf, link, addon, port) + tags + "</CONFIG>\n";
    const std::string from = "<DOCSERVER=127.0.0.1>";
    text.replace(text.find(from), from.size(), "<DOCSERVER=" + server + ">");
    if (sqliteTimeoutMs > 0) {
      for (const auto& id : {kqf, link, addon}) {
        const std::string file = "Database=" + DbFile(id) + ";";
        for (size_t at = text.find(file); at != std::string::npos; at = text.find(file, at + 1))
          text.insert(at + file.size(), "Timeout=" + std::to_string(sqliteTimeoutMs) + ";");
      }
    }
    qztest::WriteFile(config, text);
  }
  // The file of a SQLite database of the setup.
  std::string DbFile(const std::string& id) {
    std::string text = db.ConnectionString(id);
    const std::string key = "Database=";
    text = text.substr(text.find(key) + key.size());
    return text.substr(0, text.find(';'));
  }
  // The hand-over record of a document folder of the batch.
  std::string Record(const std::string& folder) const { return batch + "/" + folder + "/.kqfexport-sent"; }
  std::vector<std::string> Env() const { return {"TMPDIR=" + temp, "KESTA_REGISTRY_DIR=" + dir.Path() + "/registry"}; }
  qztest::ProcessResult Run(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {kTool, "--library", kLibrary};
    argv.insert(argv.end(), args.begin(), args.end());
    return qztest::RunProcess(argv, "", Env());
  }
  std::vector<std::string> BatchArgs() const {
    return {kTool, "--library", kLibrary, "batch", "--config", config, "--archive", "ARC1", batch};
  }
  qztest::ProcessResult RunBatch() const { return qztest::RunProcess(BatchArgs(), "", Env()); }
  // A batch run in the background; its output goes to <dir>/<name>.out and .err.
  std::unique_ptr<qztest::ChildProcess> StartBatch(const std::string& name) const {
    return std::make_unique<qztest::ChildProcess>(BatchArgs(), dir.Path() + "/" + name, Env());
  }
  // One document "big" with a page of `size` bytes, for an archive server that takes connections
  // (the system's backlog) and never reads: a run stays busy sending it until it is ended.
  void StallOnALargePage(const platform::TcpListener& silent, size_t size) {
    WriteConfig(silent.Port(), "<CHKPAGECOUNT=nein>");
    Document("big", "BARCODE=4711\n", {{"page-1.tif", std::string(size, 'L')}});
  }
  // Waits until the run has recorded that it hands the document of `folder` to the archive (its
  // record says "state=sending"); false when the run ended first.
  bool WaitForHandover(qztest::ChildProcess& run, const std::string& folder) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (;;) {
      std::error_code ec;
      if (fs::file_size(Record(folder), ec) > 0 && qztest::ReadFile(Record(folder)).rfind("state=sending\n", 0) == 0)
        return true;
      if (!run.Running() || std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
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

// An archive (the oracle) that keeps its answer to the first document it is sent until the test
// lets it go: the run that sent it waits for that answer (the plug-in waits half an hour for one)
// and holds the batch folder meanwhile, for as long as the test needs, however slow the machine.
// Only the first answer is held: a test that holds a run again starts another.
struct HeldAnswer {
  qztest::ArchiveOracle oracle;
  std::string release;
  // Starts the oracle and points the setup's configuration at it.
  HeldAnswer(ToolSetup& s, const std::string& name) : release(s.dir.Path() + "/" + name + ".release") {
    oracle.Start("none", {"--hold", release});
    s.WriteConfig(oracle.Port(), "<CHKPAGECOUNT=nein>");
  }
  // Waits until the document is in the archive's hands and the run waits for the held answer;
  // false when it did not come (the run ended first).
  bool WaitForDocument(qztest::ChildProcess& run) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (oracle.Requests().empty()) {
      if (!run.Running() || std::chrono::steady_clock::now() > deadline) return !oracle.Requests().empty();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  void Release() const { qztest::WriteFile(release, ""); }
};

// Lets the user nobody run the tool on the setup (the tests that do so need root): the folders
// and files readable (the SQLite files too, which nobody can then only read), the temporary
// folder (the page copies) its own. With `batchIsNobodys` the batch folder is nobody's (the service
// account's batch), and so is a lock file an earlier run of root's left there, mode 0600, as
// root's run makes it in a batch of another account.
inline void OpenToNobody(ToolSetup& s, bool batchIsNobodys = true) {
  std::error_code ec;
  for (const auto& db : {s.kqf, s.link, s.addon}) {
    const fs::path file = s.DbFile(db);
    fs::permissions(file.parent_path(), fs::perms(0755), ec);
    fs::permissions(file, fs::perms(0644), ec);
  }
  fs::permissions(s.dir.Path(), fs::perms(0755), ec);
  for (const auto& e : fs::recursive_directory_iterator(s.dir.Path()))
    fs::permissions(e.path(), e.is_directory() ? fs::perms(0755) : fs::perms(0644), ec);
  ASSERT_EQ(::chown(s.temp.c_str(), 65534, 65534), 0);
  if (!batchIsNobodys) return;
  ASSERT_EQ(::chown(s.batch.c_str(), 65534, 65534), 0);
  const std::string lock = s.batch + "/.kqfexport.lock";
  if (::chown(lock.c_str(), 65534, static_cast<gid_t>(-1)) == 0) fs::permissions(lock, fs::perms(0600), ec);
}

// Lets the user nobody also write the KQF and link databases (after OpenToNobody): the file and
// its folder, where SQLite makes its journal.
inline void LetNobodyWriteTheDatabases(ToolSetup& s) {
  for (const auto& db : {s.kqf, s.link}) {
    fs::permissions(s.DbFile(db), fs::perms(0666));
    fs::permissions(fs::path(s.DbFile(db)).parent_path(), fs::perms(0777));
  }
}

// The command line run as the user nobody.
inline std::vector<std::string> AsNobody(std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
  return argv;
}

// The line of a document in a run's output (name, result, time, message).
inline std::vector<std::string> Line(const std::string& out, const std::string& name) {
  for (const auto& row : qztest::SplitRows(out))
    if (!row.empty() && row[0] == name) return row;
  return {};
}

// The state a hand-over record gives on its first line.
inline std::string RecordState(const std::string& path) {
  const std::string text = qztest::ReadFile(path);
  if (text.rfind("state=", 0) != 0) return "";
  return text.substr(6, text.find('\n') - 6);
}

inline std::vector<std::pair<std::string, std::string>> Pages(std::initializer_list<int> numbers) {
  std::vector<std::pair<std::string, std::string>> files;
  for (int n : numbers) files.emplace_back("page-" + std::to_string(n) + ".tif", "page " + std::to_string(n));
  return files;
}

}  // namespace kqfexporttest
