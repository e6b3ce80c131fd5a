// How long another process's single write waits while a large import runs: a plain export of
// N nodes (one value each) is imported into an empty table while a second process writes one new
// value after another (each a new node row, which takes the store's creation lock) and renames
// each node it made (a rename tests for a sibling and writes the name under that lock too), and
// times each call. It prints, per round, the import's own time, the calls made meanwhile and the
// longest wait of each kind; then the min and median over the rounds of the longest wait, beside
// the goal and the figures of the last round of work (before this build renamed under the lock).
// Goal: the longest wait about a second at most (the import gives its lock back between batches).
//
//   SQLite   150,000 nodes (WAL, through the SQLite3 ODBC driver)
//   MariaDB  20,000 nodes (a private server on loopback, the tests' fixture)
//
//   configimportwait_bench [--sqlite-nodes N] [--mariadb-nodes N] [--rounds N] [--skip-mariadb]
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "CodePage.h"
#include "DbFixtures.h"
#include "TestSupport.h"
#include "qzConfigManager.h"

using namespace qzbench;

namespace {

std::string Ddl(const char* file) { return qztest::ReadFile(std::string(QZ_SOURCE_DIR) + "/src/config/sql/" + file); }

void WritePackage(const std::string& file, int nodes) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<n7Document FormatVersion=\"1.5\" Type=\"Default\">"
                    "<Content RootNode=\"/big\">";
  for (int i = 0; i < nodes; ++i) {
    xml += "<Node Name=\"n" + std::to_string(i) + "\"><Property Name=\"V\" DataType=\"INT\">" + std::to_string(i) +
           "</Property></Node>";
  }
  qztest::WriteFile(file, xml + "</Content></n7Document>");
}

struct WriterReport {
  int writes = 0;
  int renames = 0;
  double longestMs = 0;        // the longest new-node write
  double longestRenameMs = 0;  // the longest rename
  int failed = 0;
};

// The second process: until a byte arrives on `stop`, writes a value into a new node and renames
// that node, each call timed; then reports on `report`.
[[noreturn]] void Writer(const UnicodeString& constr, int started, int stop, int report) {
  WriterReport r;
  {
    TqzConfigManager store(false, constr, u"qz_configuration");
    const char ready = 1;
    (void)!::write(started, &ready, 1);
    ::fcntl(stop, F_SETFL, O_NONBLOCK);
    auto timed = [](const std::function<bool()>& call, double& longest, bool& ok) {
      const auto begin = std::chrono::steady_clock::now();
      ok = call();
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
      longest = std::max(longest, ms);
    };
    for (int i = 0;; ++i) {
      char byte;
      if (::read(stop, &byte, 1) == 1) break;
      const UnicodeString name = u"w" + platform::ToU16(std::to_string(i));
      bool ok = false;
      timed([&] { return store.SetConfigValue(u"/other/" + name, u"V", Variant(int32_t{i})); }, r.longestMs, ok);
      ++r.writes;
      if (!ok) ++r.failed;
      ::usleep(2500);
      timed([&] { return store.RenameKey(u"/other/" + name, u"r" + name); }, r.longestRenameMs, ok);
      ++r.renames;
      if (!ok) ++r.failed;
      ::usleep(2500);
    }
  }
  (void)!::write(report, &r, sizeof r);
  ::_exit(0);
}

struct RoundResult {
  double longestMs = 0;  // the longest wait of either kind
  bool ok = false;
};

RoundResult Run(const char* name, const UnicodeString& constr, int nodes, const std::string& file, int round) {
  int started[2], stop[2], report[2];
  if (::pipe(started) != 0 || ::pipe(stop) != 0 || ::pipe(report) != 0) throw std::runtime_error("pipe");
  std::fflush(stdout);
  const pid_t child = ::fork();
  if (child == 0) Writer(constr, started[1], stop[0], report[1]);
  char ready;
  if (::read(started[0], &ready, 1) != 1) throw std::runtime_error("the writer did not start");
  TqzConfigManager store(false, constr, u"qz_configuration");
  UnicodeString info;
  bool ok = false;
  const double seconds = Time([&] { ok = store.Import(u"", platform::Utf8ToWide(file), info, nullptr, false, false, false, false, false); });
  const char byte = 1;
  (void)!::write(stop[1], &byte, 1);
  WriterReport r;
  if (::read(report[0], &r, sizeof r) != static_cast<ssize_t>(sizeof r)) throw std::runtime_error("no report");
  int status = 0;
  ::waitpid(child, &status, 0);
  for (int fd : {started[0], started[1], stop[0], stop[1], report[0], report[1]}) ::close(fd);
  std::printf("%-8s round %d, import of %d nodes: %s in %.1f s; the other process wrote %d values and made %d "
              "renames (%d failed), longest wait %.0f ms (write) / %.0f ms (rename)\n",
              name, round, nodes, ok ? "done" : platform::WideToUtf8(store.Message).c_str(), seconds, r.writes,
              r.renames, r.failed, r.longestMs, r.longestRenameMs);
  std::fflush(stdout);
  return {std::max(r.longestMs, r.longestRenameMs), ok && r.failed == 0};
}

void Summary(const char* name, int nodes, const std::vector<double>& longest, const char* lastRound) {
  std::printf("%-8s %d nodes, %zu rounds: longest wait min %.0f ms, median %.0f ms (goal: about 1000 ms at most; "
              "last round of work: %s)\n",
              name, nodes, longest.size(), *std::min_element(longest.begin(), longest.end()), Median(longest),
              lastRound);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const int sqliteNodes = IntOption(argc, argv, "--sqlite-nodes", 150000);
  const int mariadbNodes = IntOption(argc, argv, "--mariadb-nodes", 20000);
  const int rounds = std::max(1, IntOption(argc, argv, "--rounds", 3));
  const bool mariadb = !HasFlag(argc, argv, "--skip-mariadb");
  int status = 0;
  try {
    qztest::TempDir registry("qzbenchreg");
    ::setenv("KESTA_REGISTRY_DIR", registry.Path().c_str(), 1);
    qztest::TempDir work("qzbenchwait");
    std::vector<double> sqlite;
    const std::string sqliteFile = work.Path() + "/sqlite.xml";
    WritePackage(sqliteFile, sqliteNodes);
    for (int round = 1; round <= rounds; ++round) {
      qztest::SqliteDb db;
      db.Exec("PRAGMA journal_mode=WAL;\n" + Ddl("qz_configuration.sqlite.sql"));
      const RoundResult r = Run("SQLite", db.ConnectionString(), sqliteNodes, sqliteFile, round);
      if (!r.ok) status = 1;
      sqlite.push_back(r.longestMs);
    }
    Summary("SQLite", sqliteNodes, sqlite, "352 and 538 ms, writes only");
    if (mariadb) {
      qztest::MariaDbServer& server = qztest::MariaDbServer::Shared();
      std::string ddl = Ddl("qz_configuration.mariadb.sql");
      while (!ddl.empty() && (ddl.back() == '\n' || ddl.back() == ';')) ddl.pop_back();
      std::vector<double> maria;
      const std::string mariaFile = work.Path() + "/mariadb.xml";
      WritePackage(mariaFile, mariadbNodes);
      for (int round = 1; round <= rounds; ++round) {
        const std::string database = server.CreateDatabase();
        server.Exec(database, ddl);
        const RoundResult r = Run("MariaDB", server.ConnectionString(database), mariadbNodes, mariaFile, round);
        if (!r.ok) status = 1;
        maria.push_back(r.longestMs);
      }
      Summary("MariaDB", mariadbNodes, maria, "627 and 521 ms, writes only");
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "configimportwait_bench: %s\n", e.what());
    return 1;
  }
  return status;
}
