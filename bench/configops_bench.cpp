// The configuration store's operations side by side with a reference build, on SQLite (WAL) and on
// a private MariaDB server (the tests' fixture): each operation's loop (see configops_worker.cpp)
// runs in a worker process of this tree and one of the reference, in interleaved rounds (the order
// swapped every round), each on the same freshly emptied table. Prints each side's min and median
// seconds and the min and median of the per-round ratio (this tree / reference) with its goal:
// within 1.3x for the keep-user write, the keep-user import and the rename on MariaDB, within 1.1x
// for everything else.
//
//   configops_bench --ref REFERENCE-WORKER [--rounds N] [--ops OP,OP...] [--skip-mariadb]
//
// REFERENCE-WORKER is configops_worker.cpp built against the reference tree
// (bench/configops-ref-worker.sh).
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "DbFixtures.h"
#include "TestSupport.h"

namespace {

std::string Ddl(const char* file) { return qztest::ReadFile(std::string(QZ_SOURCE_DIR) + "/src/config/sql/" + file); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct Db {
  std::string name;
  std::string constr;
  std::function<void(const std::string&)> exec;
};

double RunWorker(const std::string& worker, const std::string& op, const Db& db, const std::string& folder) {
  db.exec("DELETE FROM qz_configuration");
  const auto r = qztest::RunProcess({worker, op, db.constr, folder});
  if (r.ExitCode != 0) {
    std::fprintf(stderr, "%s %s on %s failed: %s\n", worker.c_str(), op.c_str(), db.name.c_str(), r.Err.c_str());
    std::exit(1);
  }
  return std::stod(r.Out);
}

}  // namespace

int main(int argc, char** argv) {
  std::string ref;
  int rounds = 5;
  bool skipMariaDb = false;
  std::vector<std::string> ops = {"write", "keepuser-write", "create", "read", "rename", "import", "keepuser-import",
                                  "delete"};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--ref" && i + 1 < argc) {
      ref = argv[++i];
    } else if (a == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--ops" && i + 1 < argc) {
      ops.clear();
      std::stringstream list(argv[++i]);
      for (std::string op; std::getline(list, op, ',');) ops.push_back(op);
    } else if (a == "--skip-mariadb") {
      skipMariaDb = true;
    } else {
      std::fprintf(stderr, "usage: configops_bench --ref REFERENCE-WORKER [--rounds N] [--ops OP,...] [--skip-mariadb]\n");
      return 2;
    }
  }
  if (ref.empty()) {
    std::fprintf(stderr, "configops_bench: --ref REFERENCE-WORKER is required\n");
    return 2;
  }
  const std::string ours = (std::filesystem::path(argv[0]).parent_path() / "configops_worker").string();
  qztest::TempDir folder("qzconfigops");

  std::vector<Db> dbs;
  qztest::SqliteDb sqlite;
  sqlite.Exec("PRAGMA journal_mode=WAL;\n" + Ddl("qz_configuration.sqlite.sql"));
  dbs.push_back({"SQLite", sqlite.ConnectionStringUtf8(), [&](const std::string& sql) { sqlite.Exec(sql); }});
  std::string database;
  if (!skipMariaDb) {
    auto& server = qztest::MariaDbServer::Shared();
    database = server.CreateDatabase();
    std::string ddl = Ddl("qz_configuration.mariadb.sql");
    while (!ddl.empty() && (ddl.back() == '\n' || ddl.back() == ';')) ddl.pop_back();
    server.Exec(database, ddl);
    dbs.push_back({"MariaDB", server.ConnectionStringUtf8(database),
                   [&server, &database](const std::string& sql) { server.Exec(database, sql); }});
  }

  std::printf("%-8s %-16s %10s %10s %10s %10s %8s %8s %6s\n", "db", "operation", "ours min", "ours med", "ref min",
              "ref med", "ratio", "ratio", "goal");
  std::printf("%-8s %-16s %10s %10s %10s %10s %8s %8s %6s\n", "", "", "s", "s", "s", "s", "min", "median", "");
  for (const Db& db : dbs) {
    for (const std::string& op : ops) {
      std::vector<double> a, b, ratios;
      for (int r = 0; r < rounds; ++r) {
        double x = 0, y = 0;
        if (r % 2 == 0) {
          x = RunWorker(ours, op, db, folder.Path());
          y = RunWorker(ref, op, db, folder.Path());
        } else {
          y = RunWorker(ref, op, db, folder.Path());
          x = RunWorker(ours, op, db, folder.Path());
        }
        a.push_back(x);
        b.push_back(y);
        ratios.push_back(x / y);
      }
      const bool wide = db.name == "MariaDB" && (op == "keepuser-write" || op == "keepuser-import" || op == "rename");
      std::printf("%-8s %-16s %10.3f %10.3f %10.3f %10.3f %8.2f %8.2f %6s\n", db.name.c_str(), op.c_str(),
                  *std::min_element(a.begin(), a.end()), Median(a), *std::min_element(b.begin(), b.end()), Median(b),
                  *std::min_element(ratios.begin(), ratios.end()), Median(ratios), wide ? "1.3" : "1.1");
      std::fflush(stdout);
    }
  }
  return 0;
}
