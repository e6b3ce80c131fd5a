// Configuration-store package export and value lists, on a SQLite (WAL) table reached through the
// SQLite3 ODBC driver. Every comparison runs interleaved rounds and prints the min and median
// ratio with its goal.
//
//   Export/<encoding>   a package of a tree of N nodes x 10 values plus N/50 binaries of 1 MB
//                       (kept in one node of the tree), for N = 500, 1,000 and 2,000: the export
//                       of 1,000 nodes against the one of 500, and the one of 2,000 against the
//                       one of 1,000. Goal: linear in size (ratio 2.0; at most 2.2).
//                       Peak RSS: each export once per round in a child process (this program run
//                       again with --child, so the figure is its own), its peak resident size
//                       (VmHWM, reset to the resident size once the store is open), beside the
//                       largest value set of the tree: the binaries' node, the stored texts of
//                       its values. Goal: under 3x that set. (The export reads a binary's text
//                       on its own when it writes it, so the peak stays flat as the set grows.)
//   Import peak RSS     each tree's package (UTF-8 and UTF-16) imported into an empty SQLite table,
//                       once per round in a child process (peak reset as for the export), beside
//                       the largest value of the package (the stored text of one binary). Goal:
//                       at most 1.5x that value plus 32 MiB. (The import reads the package as a
//                       stream and holds one value at a time.)
//   Import peak RSS of one long text
//                       a package holding one STRING value of about 64 MiB (ASCII) and one of
//                       about 105 MB (71.8 M characters, a third of them outside ASCII), each with
//                       a line break every line as the export writes it ("&#13;" and LF),
//                       imported into an empty table once per round in a child process (peak
//                       reset as above). Goal: at most twice the text's UTF-16 size plus 32 MiB.
//                       Beside it the floor the driver sets: a child that holds the text's
//                       UTF-8 bytes only and writes them through the same ODBC driver as the
//                       store does (insert without the text, then the text by id handed over in
//                       pieces and released before the statement runs, in one transaction), its
//                       peak taken as above.
//                       `--long-text` runs this part alone.
//   GetNodeProperties   a node with 200 values (20 of them binaries of 64 KiB), 50 calls with
//                       and without the binaries, against the same SELECT run through the
//                       database layer alone (every field of every row read as text).
//
//   configpackage_bench [--rounds N] [--long-text]
#include <sql.h>
#include <sqlext.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "CodePage.h"
#include "Database.h"
#include "DbFixtures.h"
#include "TestSupport.h"
#include "qzBase64.h"
#include "qzConfigManager.h"

namespace fs = std::filesystem;
using namespace qzbench;

namespace {

constexpr std::size_t kBinarySize = std::size_t(1) << 20;

std::string Ddl() { return qztest::ReadFile(std::string(QZ_SOURCE_DIR) + "/src/config/sql/qz_configuration.sqlite.sql"); }

std::string Quote(const std::string& s) { return "'" + s + "'"; }

std::string Id(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%032X", n);
  return buf;
}

std::string Row(const std::string& id, const std::string& parent, const std::string& name, const std::string& type,
                const std::string& value) {
  return "INSERT INTO qz_configuration (ID, PARENTID, KEYNAME, DATATYPE, KEYVALUE, CHANGEUSER) VALUES (" + Quote(id) +
         "," + Quote(parent) + "," + Quote(name) + "," + Quote(type) + "," + Quote(value) + ",'bench');\n";
}

// The tree /bench/<name> of `nodes` nodes with 10 values each and the node /bench/<name>/blobs
// with `nodes / 50` binaries of 1 MB, written by the sqlite3 client in one transaction. Returns
// the id of the binaries' node.
std::string Fill(const qztest::SqliteDb& db, const std::string& name, int nodes, int& next) {
  std::mt19937_64 rng(static_cast<uint64_t>(nodes));
  std::string sql = "BEGIN;\n";
  const std::string top = Id(++next);
  sql += Row(top, Id(1), name, "TREE", "");
  for (int i = 0; i < nodes; ++i) {
    const std::string node = Id(++next);
    sql += Row(node, top, "n" + std::to_string(i), "TREE", "");
    for (int v = 0; v < 10; ++v) {
      sql += Row(Id(++next), node, "Value" + std::to_string(v), v % 2 ? "INT" : "STRING",
                 v % 2 ? std::to_string(i * 10 + v) : "text of value " + std::to_string(v) + " in node " + std::to_string(i));
    }
  }
  const std::string blobs = Id(++next);
  sql += Row(blobs, top, "blobs", "TREE", "");
  for (int b = 0; b < nodes / 50; ++b) {
    sql += Row(Id(++next), blobs, "Blob" + std::to_string(b), "BINARY",
               TqzBase64::StrToBase64(qztest::RandomBytes(rng, kBinarySize)));
  }
  db.Exec(sql + "COMMIT;\n");
  return blobs;
}

double StatusMiB(const char* field) {
  std::ifstream status("/proc/self/status");
  const std::string prefix = std::string(field) + ":";
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(prefix, 0) == 0) return std::stod(line.substr(prefix.size())) / 1024.0;
  }
  return 0;
}

UnicodeString ConnectionString(const std::string& dbPath) {
  return platform::Utf8ToWide("Driver=" + qztest::SqliteOdbcDriver() + ";Database=" + dbPath + ";");
}

bool ExportTree(TqzConfigManager& store, const std::string& key, const std::string& file, TCharEncodeType encoding) {
  return store.Export(platform::Utf8ToWide(key), platform::Utf8ToWide(file), true, true, u"Bench", u"1.0.0.0", u"",
                      true, encoding, nullptr, nullptr, qzPDT_Unknown, false, "", false, u"", qzEFV_V1_5);
}

// The child: opens the store, writes its resident size to stdout, resets its peak to it, exports,
// and writes its peak resident size (VmHWM: wait4's figure would not do, as a child started by
// posix_spawn shares the parent's memory until it runs exec, and the kernel keeps the parent's
// peak for it).
int Child(char** argv) {
  TqzConfigManager store(false, ConnectionString(argv[2]), u"qz_configuration");
  TProperties warm;  // the first statement loads the driver's parts
  store.GetNodeProperties(u"/bench", warm, true, false, false, u"", "", false, true, false);
  std::printf("%.1f\n", StatusMiB("VmRSS"));
  std::fflush(stdout);
  {
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5";  // VmHWM := VmRSS
    reset.flush();
    if (!reset) std::fprintf(stderr, "cannot reset the peak resident size; it includes the start\n");
  }
  const TCharEncodeType encoding = std::string(argv[5]) == "utf16" ? qzCE_UTF16 : qzCE_UTF8;
  if (!ExportTree(store, argv[3], argv[4], encoding)) {
    std::fprintf(stderr, "export failed: %s\n", platform::WideToUtf8(store.Message).c_str());
    return 1;
  }
  std::printf("%.1f\n", StatusMiB("VmHWM"));
  return 0;
}

// The import child: opens the store on an empty table, writes its resident size, resets its peak,
// imports the package, and writes its peak resident size.
int ImportChild(char** argv) {
  TqzConfigManager store(false, ConnectionString(argv[2]), u"qz_configuration");
  TProperties warm;
  store.GetNodeProperties(u"/bench", warm, true, false, false, u"", "", false, true, false);
  std::printf("%.1f\n", StatusMiB("VmRSS"));
  std::fflush(stdout);
  {
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5";
    reset.flush();
    if (!reset) std::fprintf(stderr, "cannot reset the peak resident size; it includes the start\n");
  }
  UnicodeString info;
  if (!store.Import(u"", platform::Utf8ToWide(argv[3]), info, nullptr, true, false, false, false, false)) {
    std::fprintf(stderr, "import failed: %s\n", platform::WideToUtf8(store.Message).c_str());
    return 1;
  }
  std::printf("%.1f\n", StatusMiB("VmHWM"));
  return 0;
}

// The floor child: holds the UTF-8 bytes of `lines` lines of `line` (each followed by CR LF),
// writes its resident size, resets its peak, writes them into the table through the SQLite3 ODBC
// driver as the store writes a long text (the row inserted first and given its text by id, the
// bytes handed over in pieces of 256 KiB and released before the statement runs, in one
// transaction), and writes its peak.
int FloorChild(char** argv) {
  SQLHENV env = SQL_NULL_HENV;
  SQLHDBC dbc = SQL_NULL_HDBC;
  SQLHSTMT st = SQL_NULL_HSTMT;
  auto check = [&](SQLRETURN r, SQLSMALLINT type, SQLHANDLE h, const char* what) {
    if (SQL_SUCCEEDED(r) || r == SQL_NO_DATA) return;
    SQLCHAR state[6] = {}, message[512] = {};
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    SQLGetDiagRec(type, h, 1, state, &native, message, sizeof message, &length);
    std::fprintf(stderr, "%s: %s %s\n", what, state, message);
    std::exit(1);
  };
  SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
  SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
  std::string connection = platform::WideToUtf8(ConnectionString(argv[2]));
  check(SQLDriverConnect(dbc, nullptr, reinterpret_cast<SQLCHAR*>(connection.data()), SQL_NTS, nullptr, 0, nullptr,
                         SQL_DRIVER_NOPROMPT),
        SQL_HANDLE_DBC, dbc, "connect");
  SQLAllocHandle(SQL_HANDLE_STMT, dbc, &st);
  auto run = [&](const char* sql) {
    check(SQLExecDirect(st, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql)), SQL_NTS), SQL_HANDLE_STMT, st, sql);
    SQLFreeStmt(st, SQL_CLOSE);
  };
  run("SELECT COUNT(*) FROM qz_configuration");  // loads the driver's parts
  const std::string piece = std::string(argv[3]) + "\r\n";
  const std::size_t lines = std::stoull(argv[4]);
  std::string bytes;
  bytes.reserve(piece.size() * lines);
  for (std::size_t i = 0; i < lines; ++i) bytes += piece;
  std::printf("%.1f\n", StatusMiB("VmRSS"));
  std::fflush(stdout);
  {
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5";
  }
  check(SQLSetConnectAttr(dbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0),
        SQL_HANDLE_DBC, dbc, "transaction");
  run("INSERT INTO qz_configuration (ID, PARENTID, KEYNAME, DATATYPE) VALUES ('F', '', 'Text', 'STRING')");
  check(SQLPrepare(st, reinterpret_cast<SQLCHAR*>(const_cast<char*>("UPDATE qz_configuration SET KEYVALUE = ? WHERE ID = 'F'")),
                   SQL_NTS),
        SQL_HANDLE_STMT, st, "prepare");
  SQLLEN length = SQL_LEN_DATA_AT_EXEC(static_cast<SQLLEN>(bytes.size()));
  check(SQLBindParameter(st, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_LONGVARCHAR, bytes.size(), 0, &length, 0, &length),
        SQL_HANDLE_STMT, st, "bind");
  SQLRETURN r = SQLExecute(st);
  SQLPOINTER token = nullptr;
  if (r == SQL_NEED_DATA) r = SQLParamData(st, &token);
  if (r == SQL_NEED_DATA) {
    for (std::size_t at = 0; at < bytes.size(); at += 256 << 10) {
      const std::size_t n = std::min<std::size_t>(256 << 10, bytes.size() - at);
      check(SQLPutData(st, bytes.data() + at, static_cast<SQLLEN>(n)), SQL_HANDLE_STMT, st, "put");
    }
    std::string().swap(bytes);
    r = SQLParamData(st, &token);
  }
  check(r, SQL_HANDLE_STMT, st, "update");
  check(SQLEndTran(SQL_HANDLE_DBC, dbc, SQL_COMMIT), SQL_HANDLE_DBC, dbc, "commit");
  std::printf("%.1f\n", StatusMiB("VmHWM"));
  SQLFreeHandle(SQL_HANDLE_STMT, st);
  SQLDisconnect(dbc);
  SQLFreeHandle(SQL_HANDLE_DBC, dbc);
  SQLFreeHandle(SQL_HANDLE_ENV, env);
  return 0;
}

// A package of one STRING value made of `lines` lines of `line` (each followed by CR LF, written
// as the export writes it); the text's length in UTF-16 units.
std::size_t WriteLongTextPackage(const std::string& file, const std::string& line, std::size_t lines) {
  std::ofstream out(file, std::ios::binary);
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<n7Document FormatVersion=\"1.5\" Type=\"Default\">"
         "<Content RootNode=\"/long\"><Property Name=\"Text\" DataType=\"STRING\">";
  const std::string piece = line + "&#13;\n";
  for (std::size_t i = 0; i < lines; ++i) out << piece;
  out << "</Property></Content></n7Document>";
  if (!out) throw std::runtime_error("cannot write " + file);
  return lines * (platform::Utf8ToWide(line).size() + 2);
}

// The peak of importing one long text, against twice its UTF-16 size plus 32 MiB.
void LongTextImportPeak(int rounds) {
  qztest::TempDir out("qzbenchlong");
  struct Package {
    const char* what;
    std::string line;
    std::size_t lines;
  };
  // 126 letters; 60 letters, 20 "\u00e9" and 10 "\u20ac" (92 characters, 136 bytes with the line end).
  std::string mixed = std::string(60, 'a');
  for (int i = 0; i < 20; ++i) mixed += "\xC3\xA9";
  for (int i = 0; i < 10; ++i) mixed += "\xE2\x82\xAC";
  const Package packages[] = {{"64 MiB, ASCII", std::string(126, 'x'), 508400},
                              {"105 MB, mixed", mixed, 780435}};
  for (const Package& p : packages) {
    const std::string file = out.Path() + "/long.xml";
    const std::size_t units = WriteLongTextPackage(file, p.line, p.lines);
    const double textMiB = 2.0 * static_cast<double>(units) / (1 << 20);
    const double goal = 2 * textMiB + 32;
    std::vector<double> peaks, floors, floorAbove;
    double baseline = 0, peak = 0;
    for (int round = 0; round < rounds; ++round) {
      qztest::SqliteDb target;
      target.Exec("PRAGMA journal_mode=WAL;\n" + Ddl());
      const std::string baselineFile = out.Path() + "/baseline.txt";
      const ChildResult r =
          RunChild({fs::read_symlink("/proc/self/exe").string(), "--import-child", target.Path(), file}, baselineFile);
      if (r.exitCode != 0) throw std::runtime_error("the import child failed");
      if (std::sscanf(qztest::ReadFile(baselineFile).c_str(), "%lf %lf", &baseline, &peak) != 2) {
        throw std::runtime_error("the import child reported no sizes");
      }
      if (round == 0) {
        // SQLite counts characters; the text's surrogate-free, so units and characters agree.
        const std::string stored = target.Exec("SELECT LENGTH(KEYVALUE) FROM qz_configuration WHERE KEYNAME = 'Text';");
        if (std::stoull(stored) != units) throw std::runtime_error("the import stored " + stored + " characters");
      }
      peaks.push_back(peak);
      qztest::SqliteDb floorTarget;
      floorTarget.Exec("PRAGMA journal_mode=WAL;\n" + Ddl());
      const ChildResult f = RunChild({fs::read_symlink("/proc/self/exe").string(), "--floor-child", floorTarget.Path(),
                                      p.line, std::to_string(p.lines)},
                                     baselineFile);
      if (f.exitCode != 0) throw std::runtime_error("the floor child failed");
      double floorBase = 0, floorPeak = 0;
      if (std::sscanf(qztest::ReadFile(baselineFile).c_str(), "%lf %lf", &floorBase, &floorPeak) != 2) {
        throw std::runtime_error("the floor child reported no sizes");
      }
      floors.push_back(floorPeak);
      floorAbove.push_back(floorPeak - floorBase);
    }
    std::printf("Import of one long text, %s: package %.1f MB, %zu characters (UTF-16 %.1f MiB); child peak RSS "
                "min %.1f MiB, median %.1f MiB (%.1f MiB before the import); goal: at most 2 x UTF-16 size + 32 MiB "
                "= %.1f MiB: peak / goal min %.2f, median %.2f\n",
                p.what, static_cast<double>(fs::file_size(file)) / 1e6, units, textMiB,
                *std::min_element(peaks.begin(), peaks.end()), Median(peaks), baseline, goal,
                *std::min_element(peaks.begin(), peaks.end()) / goal, Median(peaks) / goal);
    const double utf8MiB = static_cast<double>((p.line.size() + 2) * p.lines) / (1 << 20);
    std::printf("  floor: the same text's UTF-8 (%.1f MiB) alone, written through the driver: peak RSS min %.1f MiB, "
                "median %.1f MiB; above the process with its bytes min %.1f MiB, median %.1f MiB (%.2f x the UTF-8 "
                "size); the bytes, the driver's and SQLite's part and the store's baseline (%.1f MiB) against the goal: "
                "%.1f MiB = %.2f x goal\n",
                utf8MiB, *std::min_element(floors.begin(), floors.end()), Median(floors),
                *std::min_element(floorAbove.begin(), floorAbove.end()), Median(floorAbove),
                Median(floorAbove) / utf8MiB, baseline, baseline + utf8MiB + Median(floorAbove),
                (baseline + utf8MiB + Median(floorAbove)) / goal);
    std::fflush(stdout);
    fs::remove(file);
  }
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "--child") return Child(argv);
  if (argc == 4 && std::string(argv[1]) == "--import-child") return ImportChild(argv);
  if (argc == 5 && std::string(argv[1]) == "--floor-child") return FloorChild(argv);
  const int rounds = IntOption(argc, argv, "--rounds", 5);
  const bool longTextOnly = std::find_if(argv + 1, argv + argc, [](const char* a) {
                              return std::string(a) == "--long-text";
                            }) != argv + argc;
  try {
    qztest::TempDir registry("qzbenchreg");
    ::setenv("KESTA_REGISTRY_DIR", registry.Path().c_str(), 1);
    LongTextImportPeak(std::min(rounds, 3));
    if (longTextOnly) return 0;
    std::printf("generating data ...\n");
    std::fflush(stdout);
    qztest::SqliteDb db;
    db.Exec("PRAGMA journal_mode=WAL;\n" + Ddl());
    db.Exec(Row(Id(1), "", "bench", "TREE", ""));
    int next = 1;
    struct Tree {
      const char* name;
      int nodes;
      std::string blobs;  // id of the binaries' node
      double valueSetMiB = 0;
      double largestValueMiB = 0;
    };
    Tree trees[] = {{"half", 500, {}}, {"full", 1000, {}}, {"double", 2000, {}}};
    for (Tree& t : trees) {
      t.blobs = Fill(db, t.name, t.nodes, next);
      t.valueSetMiB = std::stod(db.Exec("SELECT SUM(LENGTH(KEYVALUE)) FROM qz_configuration WHERE PARENTID = " +
                                        Quote(t.blobs) + ";")) /
                      (1 << 20);
      t.largestValueMiB = std::stod(db.Exec("SELECT MAX(LENGTH(KEYVALUE)) FROM qz_configuration WHERE PARENTID = " +
                                            Quote(t.blobs) + ";")) /
                          (1 << 20);
    }
    TqzConfigManager store(false, db.ConnectionString(), u"qz_configuration");
    qztest::TempDir out("qzbenchexport");

    for (TCharEncodeType encoding : {qzCE_UTF8, qzCE_UTF16}) {
      const std::string label = encoding == qzCE_UTF8 ? "UTF-8" : "UTF-16";
      auto exportOf = [&](const Tree& t) {
        return [&, file = out.Path() + "/" + t.name + ".xml", key = std::string("/bench/") + t.name] {
          return Time([&] {
            if (!ExportTree(store, key, file, encoding)) {
              throw std::runtime_error("export failed: " + platform::WideToUtf8(store.Message));
            }
          });
        };
      };
      exportOf(trees[0])();  // warm
      Compare("Export/" + label + ": 1,000 nodes x 10 values + 20 binaries of 1 MB vs 500 nodes + 10 binaries", rounds,
              exportOf(trees[1]), exportOf(trees[0]), 2.2);
      Compare("Export/" + label + ": 2,000 nodes x 10 values + 40 binaries of 1 MB vs 1,000 nodes + 20 binaries",
              rounds, exportOf(trees[2]), exportOf(trees[1]), 2.2);
      for (const Tree& t : trees) {
        const std::string file = out.Path() + "/" + t.name + "-child.xml";
        const std::string baselineFile = out.Path() + "/baseline.txt";
        std::vector<double> peaks, ratios;
        double baseline = 0, peak = 0;
        for (int round = 0; round < rounds; ++round) {
          const ChildResult r = RunChild({fs::read_symlink("/proc/self/exe").string(), "--child", db.Path(),
                                          std::string("/bench/") + t.name, file, encoding == qzCE_UTF8 ? "utf8" : "utf16"},
                                         baselineFile);
          if (r.exitCode != 0) throw std::runtime_error("the export child failed");
          if (std::sscanf(qztest::ReadFile(baselineFile).c_str(), "%lf %lf", &baseline, &peak) != 2) {
            throw std::runtime_error("the export child reported no sizes");
          }
          peaks.push_back(peak);
          ratios.push_back(peak / t.valueSetMiB);
        }
        std::printf("  %5d nodes: file %.1f MiB; largest value set %.1f MiB; child peak RSS min %.1f MiB, median %.1f MiB"
                    " (%.1f MiB before the export): peak / value set min %.2fx, median %.2fx (goal: under 3x)\n",
                    t.nodes, static_cast<double>(fs::file_size(file)) / (1 << 20), t.valueSetMiB,
                    *std::min_element(peaks.begin(), peaks.end()), Median(peaks), baseline,
                    *std::min_element(ratios.begin(), ratios.end()), Median(ratios));
        fs::remove(file);
      }
      // The import of each tree's package into an empty table, in a child process per round.
      for (const Tree& t : trees) {
        const std::string file = out.Path() + "/" + t.name + "-import.xml";
        if (!ExportTree(store, std::string("/bench/") + t.name, file, encoding)) {
          throw std::runtime_error("export failed: " + platform::WideToUtf8(store.Message));
        }
        const std::string baselineFile = out.Path() + "/baseline.txt";
        const double goal = 1.5 * t.largestValueMiB + 32;
        std::vector<double> peaks;
        double baseline = 0, peak = 0;
        for (int round = 0; round < rounds; ++round) {
          qztest::SqliteDb target;
          target.Exec("PRAGMA journal_mode=WAL;\n" + Ddl());
          const ChildResult r = RunChild(
              {fs::read_symlink("/proc/self/exe").string(), "--import-child", target.Path(), file}, baselineFile);
          if (r.exitCode != 0) throw std::runtime_error("the import child failed");
          if (std::sscanf(qztest::ReadFile(baselineFile).c_str(), "%lf %lf", &baseline, &peak) != 2) {
            throw std::runtime_error("the import child reported no sizes");
          }
          if (round == 0 && std::stoi(target.Exec("SELECT COUNT(*) FROM qz_configuration WHERE DATATYPE = 'BINARY';")) !=
                                t.nodes / 50) {
            throw std::runtime_error("the import did not write every binary");
          }
          peaks.push_back(peak);
        }
        std::printf("  import of %5d nodes: package %.1f MiB; largest value %.2f MiB; child peak RSS min %.1f MiB, "
                    "median %.1f MiB (%.1f MiB before the import); goal: at most 1.5 x largest value + 32 MiB = "
                    "%.1f MiB: peak / goal min %.2f, median %.2f\n",
                    t.nodes, static_cast<double>(fs::file_size(file)) / (1 << 20), t.largestValueMiB,
                    *std::min_element(peaks.begin(), peaks.end()), Median(peaks), baseline, goal,
                    *std::min_element(peaks.begin(), peaks.end()) / goal, Median(peaks) / goal);
        fs::remove(file);
      }
      std::printf("\n");
    }

    // GetNodeProperties of a node with 200 values, 20 of them binaries of 64 KiB.
    std::mt19937_64 rng(7);
    const std::string node = Id(++next);
    std::string sql = "BEGIN;\n" + Row(node, Id(1), "props", "TREE", "");
    for (int i = 0; i < 200; ++i) {
      const bool binary = i % 10 == 0;
      sql += Row(Id(++next), node, "P" + std::to_string(i), binary ? "BINARY" : "STRING",
                 binary ? TqzBase64::StrToBase64(qztest::RandomBytes(rng, 64 << 10)) : "value " + std::to_string(i));
    }
    db.Exec(sql + "COMMIT;\n");
    platform::DbConnection connection(db.ConnectionString());
    constexpr int kCalls = 50;
    for (bool withBinaries : {true, false}) {
      auto subject = [&] {
        return Time([&] {
          for (int i = 0; i < kCalls; ++i) {
            TProperties list;
            store.GetNodeProperties(u"/bench/props", list, true, false, false, u"", "", false, withBinaries, false);
            if (list.size() != (withBinaries ? 200u : 180u)) throw std::runtime_error("unexpected value count");
          }
        });
      };
      auto reference = [&] {
        return Time([&] {
          for (int i = 0; i < kCalls; ++i) {
            platform::DbDataSet q(&connection);
            q.SQL.Add(u"SELECT ID,DATATYPE,KEYNAME,KEYVALUE,DIMENSION,CHANGEUSER,CHANGEDATE FROM qz_configuration");
            q.SQL.Add(u"WHERE PARENTID = :PARENTID AND NOT(DATATYPE = :DATATYPE)");
            if (!withBinaries) q.SQL.Add(u"AND NOT(DATATYPE = :BINDATATYPE)");
            q.SQL.Add(u"AND KEYNAME LIKE :NAMEPREFIX ESCAPE '!' ORDER BY KEYNAME");
            q.ParamByName(u"PARENTID").SetValue(Variant(platform::Utf8ToWide(node)));
            q.ParamByName(u"DATATYPE").SetValue(Variant(u"TREE"));
            if (!withBinaries) q.ParamByName(u"BINDATATYPE").SetValue(Variant(u"BINARY"));
            q.ParamByName(u"NAMEPREFIX").SetValue(Variant(u"%"));
            q.Open();
            std::size_t chars = 0;
            for (q.First(); !q.Eof(); q.Next()) {
              for (int f = 0; f < q.FieldCount(); ++f) chars += q.Fields(f).AsString().size();
            }
            if (q.RecordCount() != (withBinaries ? 200 : 180) || chars == 0) {
              throw std::runtime_error("unexpected row count");
            }
          }
        });
      };
      subject();
      reference();
      Compare(std::string("GetNodeProperties: 200 values, ") + (withBinaries ? "with" : "without") +
                  " the 20 binaries of 64 KiB, 50 calls vs the bare statement through the database layer",
              rounds, subject, reference, 0);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "configpackage_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
