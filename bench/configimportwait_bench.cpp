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
// Then the same beside an in-store backup of one node of --backup-values values (default 2,000),
// which is copied in batches as the import is written.
//
//   configimportwait_bench [--sqlite-nodes N] [--mariadb-nodes N] [--backup-values N] [--rounds N] [--skip-mariadb]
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
#include "StringList.h"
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

// One round: `work` runs in this process (described by `what`) while the writer runs in another.
RoundResult RunBeside(const char* name, const UnicodeString& constr, const std::string& what, int round,
                      const std::function<bool(TqzConfigManager&)>& work) {
  int started[2], stop[2], report[2];
  if (::pipe(started) != 0 || ::pipe(stop) != 0 || ::pipe(report) != 0) throw std::runtime_error("pipe");
  std::fflush(stdout);
  const pid_t child = ::fork();
  if (child == 0) Writer(constr, started[1], stop[0], report[1]);
  char ready;
  if (::read(started[0], &ready, 1) != 1) throw std::runtime_error("the writer did not start");
  TqzConfigManager store(false, constr, u"qz_configuration");
  bool ok = false;
  const double seconds = Time([&] { ok = work(store); });
  const char byte = 1;
  (void)!::write(stop[1], &byte, 1);
  WriterReport r;
  if (::read(report[0], &r, sizeof r) != static_cast<ssize_t>(sizeof r)) throw std::runtime_error("no report");
  int status = 0;
  ::waitpid(child, &status, 0);
  for (int fd : {started[0], started[1], stop[0], stop[1], report[0], report[1]}) ::close(fd);
  std::printf("%-8s round %d, %s: %s in %.1f s; the other process wrote %d values and made %d "
              "renames (%d failed), longest wait %.0f ms (write) / %.0f ms (rename)\n",
              name, round, what.c_str(), ok ? "done" : platform::WideToUtf8(store.Message).c_str(), seconds, r.writes,
              r.renames, r.failed, r.longestMs, r.longestRenameMs);
  std::fflush(stdout);
  return {std::max(r.longestMs, r.longestRenameMs), ok && r.failed == 0};
}

RoundResult Run(const char* name, const UnicodeString& constr, int nodes, const std::string& file, int round) {
  return RunBeside(name, constr, "import of " + std::to_string(nodes) + " nodes", round, [&](TqzConfigManager& store) {
    UnicodeString info;
    return store.Import(u"", platform::Utf8ToWide(file), info, nullptr, false, false, false, false, false);
  });
}

// An in-store backup of one node holding `values` values (imported first, untimed).
RoundResult RunBackup(const char* name, const UnicodeString& constr, int values, const std::string& file, int round) {
  {
    TqzConfigManager store(false, constr, u"qz_configuration");
    UnicodeString info;
    if (!store.Import(u"", platform::Utf8ToWide(file), info, nullptr, true, false, false, false, false)) {
      throw std::runtime_error("the node to back up could not be imported");
    }
  }
  return RunBeside(name, constr, "backup of " + std::to_string(values) + " values", round, [&](TqzConfigManager& store) {
    TStringList props;
    for (int i = 0; i < values; ++i) props.Add(platform::ToU16("V" + std::to_string(i)));
    return store.CreateBackup(u"/wide", props, u"", 2, false);
  });
}

void WriteWideNode(const std::string& file, int values) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<n7Document FormatVersion=\"1.5\" Type=\"Default\">"
                    "<Content RootNode=\"/wide\">";
  for (int i = 0; i < values; ++i) {
    xml += "<Property Name=\"V" + std::to_string(i) + "\" DataType=\"INT\">" + std::to_string(i) + "</Property>";
  }
  qztest::WriteFile(file, xml + "</Content></n7Document>");
}

void Summary(const char* name, const std::string& what, const std::vector<double>& longest, const char* lastRound) {
  std::printf("%-8s %s, %zu rounds: longest wait min %.0f ms, median %.0f ms (goal: about 1000 ms at most; "
              "last round of work: %s)\n",
              name, what.c_str(), longest.size(), *std::min_element(longest.begin(), longest.end()), Median(longest),
              lastRound);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const int sqliteNodes = IntOption(argc, argv, "--sqlite-nodes", 150000);
  const int mariadbNodes = IntOption(argc, argv, "--mariadb-nodes", 20000);
  const int rounds = std::max(1, IntOption(argc, argv, "--rounds", 3));
  const int backupValues = IntOption(argc, argv, "--backup-values", 2000);
  const bool mariadb = !HasFlag(argc, argv, "--skip-mariadb");
  int status = 0;
  try {
    qztest::TempDir registry("qzbenchreg");
    ::setenv("KESTA_REGISTRY_DIR", registry.Path().c_str(), 1);
    qztest::TempDir work("qzbenchwait");
    // `rounds` rounds, each on a fresh table given by `fresh` to `run`: the longest waits.
    using RunOne = std::function<RoundResult(const UnicodeString& constr, int round)>;
    auto rounds_ = [&](const std::function<RoundResult(const RunOne&, int)>& fresh, const RunOne& run) {
      std::vector<double> longest;
      for (int round = 1; round <= rounds; ++round) {
        const RoundResult r = fresh(run, round);
        if (!r.ok) status = 1;
        longest.push_back(r.longestMs);
      }
      return longest;
    };
    auto sqlite = [&](const RunOne& run, int round) {
      qztest::SqliteDb db;
      db.Exec("PRAGMA journal_mode=WAL;\n" + Ddl("qz_configuration.sqlite.sql"));
      return run(db.ConnectionString(), round);
    };
    const std::string sqliteFile = work.Path() + "/sqlite.xml";
    WritePackage(sqliteFile, sqliteNodes);
    Summary("SQLite", std::to_string(sqliteNodes) + " nodes", rounds_(sqlite, [&](const UnicodeString& constr, int round) {
              return Run("SQLite", constr, sqliteNodes, sqliteFile, round);
            }),
            "352 and 538 ms, writes only");
    const std::string wideFile = work.Path() + "/wide.xml";
    WriteWideNode(wideFile, backupValues);
    Summary("SQLite", "backup of " + std::to_string(backupValues) + " values",
            rounds_(sqlite, [&](const UnicodeString& constr, int round) {
              return RunBackup("SQLite", constr, backupValues, wideFile, round);
            }),
            "the copy held the lock throughout");
    if (mariadb) {
      qztest::MariaDbServer& server = qztest::MariaDbServer::Shared();
      std::string ddl = Ddl("qz_configuration.mariadb.sql");
      while (!ddl.empty() && (ddl.back() == '\n' || ddl.back() == ';')) ddl.pop_back();
      auto maria = [&](const RunOne& run, int round) {
        const std::string database = server.CreateDatabase();
        server.Exec(database, ddl);
        return run(server.ConnectionString(database), round);
      };
      const std::string mariaFile = work.Path() + "/mariadb.xml";
      WritePackage(mariaFile, mariadbNodes);
      Summary("MariaDB", std::to_string(mariadbNodes) + " nodes", rounds_(maria, [&](const UnicodeString& constr, int round) {
                return Run("MariaDB", constr, mariadbNodes, mariaFile, round);
              }),
              "627 and 521 ms, writes only");
      Summary("MariaDB", "backup of " + std::to_string(backupValues) + " values",
              rounds_(maria, [&](const UnicodeString& constr, int round) {
                return RunBackup("MariaDB", constr, backupValues, wideFile, round);
              }),
              "3.9-15.4 s, the copy held the lock throughout");
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "configimportwait_bench: %s\n", e.what());
    return 1;
  }
  return status;
}
