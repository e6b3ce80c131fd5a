// How long another process's single write waits while a large import runs: a plain export of
// N nodes (one value each) is imported into an empty table while a second process writes one new
// value after another (each a new node row, which takes the store's creation lock) and times
// each write. It prints the import's own time, the writes made meanwhile and the longest wait.
// Goal: the longest wait about a second at most (the import gives its lock back between batches).
//
//   SQLite   150,000 nodes (WAL, through the SQLite3 ODBC driver)
//   MariaDB  20,000 nodes (a private server on loopback, the tests' fixture)
//
//   configimportwait_bench [--sqlite-nodes N] [--mariadb-nodes N] [--skip-mariadb]
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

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
  double longestMs = 0;
  int failed = 0;
};

// The second process: writes until a byte arrives on `stop`, then reports on `report`.
[[noreturn]] void Writer(const UnicodeString& constr, int started, int stop, int report) {
  WriterReport r;
  {
    TqzConfigManager store(false, constr, u"qz_configuration");
    const char ready = 1;
    (void)!::write(started, &ready, 1);
    ::fcntl(stop, F_SETFL, O_NONBLOCK);
    for (int i = 0;; ++i) {
      char byte;
      if (::read(stop, &byte, 1) == 1) break;
      const auto begin = std::chrono::steady_clock::now();
      const bool ok = store.SetConfigValue(u"/other/w" + platform::ToU16(std::to_string(i)), u"V", Variant(int32_t{i}));
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
      if (!ok) ++r.failed;
      ++r.writes;
      r.longestMs = std::max(r.longestMs, ms);
      ::usleep(5000);
    }
  }
  (void)!::write(report, &r, sizeof r);
  ::_exit(0);
}

void Run(const char* name, const UnicodeString& constr, int nodes, const std::string& folder) {
  const std::string file = folder + "/big.xml";
  WritePackage(file, nodes);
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
  std::printf("%-8s import of %d nodes: %s in %.1f s; the other process wrote %d values (%d failed), "
              "longest wait %.0f ms (goal: about 1000 ms at most)\n",
              name, nodes, ok ? "done" : platform::WideToUtf8(store.Message).c_str(), seconds, r.writes, r.failed,
              r.longestMs);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const int sqliteNodes = IntOption(argc, argv, "--sqlite-nodes", 150000);
  const int mariadbNodes = IntOption(argc, argv, "--mariadb-nodes", 20000);
  const bool mariadb = !HasFlag(argc, argv, "--skip-mariadb");
  try {
    qztest::TempDir registry("qzbenchreg");
    ::setenv("KESTA_REGISTRY_DIR", registry.Path().c_str(), 1);
    qztest::TempDir work("qzbenchwait");
    {
      qztest::SqliteDb db;
      db.Exec("PRAGMA journal_mode=WAL;\n" + Ddl("qz_configuration.sqlite.sql"));
      Run("SQLite", db.ConnectionString(), sqliteNodes, work.Path());
    }
    if (mariadb) {
      qztest::MariaDbServer& server = qztest::MariaDbServer::Shared();
      const std::string database = server.CreateDatabase();
      std::string ddl = Ddl("qz_configuration.mariadb.sql");
      while (!ddl.empty() && (ddl.back() == '\n' || ddl.back() == ';')) ddl.pop_back();
      server.Exec(database, ddl);
      Run("MariaDB", server.ConnectionString(database), mariadbNodes, work.Path());
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "configimportwait_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
