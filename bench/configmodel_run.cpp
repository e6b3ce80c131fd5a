// A model-based run of the configuration store on a private MariaDB server (the tests' fixture),
// with the clients killed, their connections killed from another client and the server killed and
// restarted under them. Not a benchmark: it counts what it did and every invariant it saw broken.
//
//   configmodel_run [--calls N] [--clients N] [--option TEXT]
//
// Each client process owns a zone (/z<k>) and a value name (C<k>) in shared nodes (/shared/s<j>,
// which all clients create at once) and makes random store calls there: set a value (making the
// nodes on its path), delete a subtree, rename a node, import a small package, make an in-store
// backup with pruning, set its value in a shared node. It keeps the zone's model in a journal
// (the state before each call and the state the call should leave), and after each call reads the
// whole table through its own connection: a call that succeeded must have left its model's state;
// one that failed (or a client killed during it) leaves each row as before or as after. Every read
// also looks for duplicates (two rows of one name below one parent) and orphans (a row whose parent
// is gone). `--option` is appended to the store's connection string (default none).
//
// The driver's own reconnect: the database layer appends AUTO_RECONNECT=0 to every connection
// string, so an AUTO_RECONNECT=1 given in `--option` changes nothing. Only a client option file
// turns it on: `--mycnf-reconnect` runs the clients with a HOME of their own whose ~/.my.cnf says
// "reconnect" in [client] and [odbc], and appends USE_MYCNF=1 (the only way this run exercises a
// session replaced under the store).
//
// What it can show: a broken invariant it happened to meet (a model state not matching the table
// after a call, a duplicate or an orphan), and clients that crashed (ended other than by this
// run's kill -9 or a clean exit; each counts as a failure of the run). What it cannot show: that
// no such fault exists (the calls, kills and their timing are random, and a kill lands between
// statements only by chance), anything about speed, or faults of processes other than these
// clients. A client killed during a call is checked against "before or after" only.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CodePage.h"
#include "Database.h"
#include "DbFixtures.h"
#include "StringList.h"
#include "TestSupport.h"
#include "qzConfigManager.h"

namespace {

using State = std::map<std::string, std::string>;  // "/path" -> "" (node), "/path:NAME" -> value

UnicodeString U(const std::string& s) { return platform::Utf8ToWide(s); }
std::string N(const UnicodeString& s) { return platform::WideToUtf8(s); }
std::string Trim(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  while (!s.empty() && s.front() == ' ') s.erase(s.begin());
  return s;
}

std::string Encode(const State& s) {
  std::string out;
  for (const auto& [k, v] : s) out += k + "=" + v + "\t";
  return out;
}

State Decode(const std::string& text) {
  State s;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, '\t');) {
    if (item.empty()) continue;
    const auto eq = item.find('=');
    s[item.substr(0, eq)] = item.substr(eq + 1);
  }
  return s;
}

bool Below(const std::string& key, const std::string& path) {
  return key == path || (key.size() > path.size() && key.compare(0, path.size(), path) == 0 &&
                         (key[path.size()] == '/' || key[path.size()] == ':'));
}

// What a client reads of the table: its zone's rows, and what it saw broken table-wide.
struct Read {
  State zone;
  int duplicates = 0;
  int orphans = 0;
};

Read ReadTable(platform::DbConnection& con, int zone) {
  const auto r = con.Run(u"SELECT ID, PARENTID, KEYNAME, DATATYPE, KEYVALUE FROM qz_configuration", {}, -1, true, true);
  struct Row {
    std::string parent, name, type, value;
  };
  std::map<std::string, Row> rows;
  std::map<std::pair<std::string, std::string>, int> names;
  for (const auto& row : r.Rows) {
    Row x{row[1].IsEmptyOrNull() ? "" : Trim(N(row[1].AsString())), N(row[2].AsString()),
          Trim(N(row[3].AsString())), row[4].IsEmptyOrNull() ? "" : N(row[4].AsString())};
    ++names[{x.parent, x.name}];
    rows[Trim(N(row[0].AsString()))] = x;
  }
  Read out;
  for (const auto& [key, count] : names) out.duplicates += count > 1;
  std::map<std::string, std::string> paths;
  std::function<std::string(const std::string&, int)> path = [&](const std::string& id, int depth) -> std::string {
    auto known = paths.find(id);
    if (known != paths.end()) return known->second;
    const Row& row = rows.at(id);
    std::string p;
    if (row.parent.empty()) {
      p = "/" + row.name;
    } else if (!rows.count(row.parent) || depth > 64) {
      p = "?";
    } else {
      const std::string up = path(row.parent, depth + 1);
      p = up == "?" ? "?" : up + "/" + row.name;
    }
    return paths[id] = p;
  };
  const std::string root = "/z" + std::to_string(zone), own = "C" + std::to_string(zone);
  for (const auto& [id, row] : rows) {
    if (!row.parent.empty() && !rows.count(row.parent)) ++out.orphans;
    const std::string up = row.type == "TREE" ? "" : path(row.parent.empty() ? id : row.parent, 0);
    const std::string key = row.type == "TREE" ? path(id, 0) : up + ":" + row.name;
    if (key.rfind("?", 0) == 0) continue;
    if (Below(key, root) || (key.rfind("/shared/", 0) == 0 && key.size() > own.size() &&
                             key.compare(key.size() - own.size() - 1, own.size() + 1, ":" + own) == 0)) {
      out.zone[key] = row.type == "TREE" ? "" : row.value;
    }
  }
  return out;
}

// Rows that are neither as before nor as after the call.
int Mismatches(const State& before, const State& after, const State& actual) {
  std::set<std::string> keys;
  for (const auto* s : {&before, &after, &actual})
    for (const auto& [k, v] : *s) keys.insert(k);
  int wrong = 0;
  for (const std::string& k : keys) {
    auto get = [&](const State& s) { auto it = s.find(k); return it == s.end() ? std::string("\x01") : it->second; };
    const std::string a = get(actual);
    if (a != get(before) && a != get(after)) ++wrong;
  }
  return wrong;
}

int Child(int zone, const std::string& constr, const std::string& journalPath, const std::string& folder, int budget) {
  // The journal: "P <state>" before a call (the state it should leave), "S <state>" once the state is known,
  // "C ok|failed", and "X <what>" for every invariant seen broken.
  State model;
  std::string pending;
  int started = 0;
  {
    std::ifstream in(journalPath);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("P ", 0) == 0) {
        pending = line.substr(2);
        ++started;
      } else if (line.rfind("S ", 0) == 0) {
        model = Decode(line.substr(2));
        pending = "\x01";
      }
    }
  }
  std::ofstream journal(journalPath, std::ios::app);
  auto note = [&](const std::string& line) { journal << line << "\n" << std::flush; };
  platform::DbConnection reader(U(constr));
  auto read = [&] {
    for (int attempt = 0;; ++attempt) {
      try {
        return ReadTable(reader, zone);
      } catch (const std::exception&) {
        if (attempt > 3000) throw;
        reader.Close();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
  };
  auto settle = [&](const State& before, const State& after, bool ok) {
    const Read r = read();
    if (r.duplicates) note("X duplicates " + std::to_string(r.duplicates));
    if (r.orphans) note("X orphans " + std::to_string(r.orphans));
    if (ok && r.zone != after) note("X succeeded-but-differs " + Encode(after) + " | " + Encode(r.zone));
    if (!ok && Mismatches(before, after, r.zone)) note("X failed-and-partial " + Encode(before) + " | " + Encode(r.zone));
    model = r.zone;
    note("S " + Encode(model));
  };
  if (started > 0 && pending != "\x01") settle(model, Decode(pending), false);  // killed during a call
  if (started == 0) settle(model, model, true);

  TqzConfigManager store(false, U(constr), u"qz_configuration");
  std::mt19937 random(static_cast<unsigned>(zone * 7919 + started));
  const std::string z = "/z" + std::to_string(zone);
  for (int call = started; call < budget;) {
    State after = model;
    auto node = [&](const std::string& p) {
      for (size_t at = 1; at <= p.size(); ++at)
        if (at == p.size() || p[at] == '/') after[p.substr(0, at)] = "";
    };
    std::function<bool()> act;
    const int kind = static_cast<int>(random() % 100);
    const std::string a = z + "/a" + std::to_string(random() % 4);
    if (kind < 40) {
      const std::string p = random() % 3 == 0 ? a + "/b" + std::to_string(random() % 2) : a;
      const std::string name = "V" + std::to_string(random() % 3);
      const int value = static_cast<int>(random() % 1000);
      node(p);
      after[p + ":" + name] = std::to_string(value);
      act = [&store, p, name, value] { return store.SetConfigValue(U(p), U(name), Variant(int32_t{value})); };
    } else if (kind < 55) {
      if (!model.count(a)) continue;
      for (auto it = after.begin(); it != after.end();) it = Below(it->first, a) ? after.erase(it) : std::next(it);
      act = [&store, a] { return store.DeleteConfigTree(U(a)); };
    } else if (kind < 67) {
      const std::string to = z + "/a" + std::to_string(random() % 4);
      if (!model.count(a) || model.count(to)) continue;
      State moved;
      for (const auto& [k, v] : after) moved[Below(k, a) ? to + k.substr(a.size()) : k] = v;
      after = moved;
      act = [&store, a, to] { return store.RenameKey(U(a), U(to.substr(to.rfind('/') + 1))); };
    } else if (kind < 77) {
      const std::string file = folder + "/imp" + std::to_string(zone) + ".xml";
      const int base = static_cast<int>(random() % 1000);
      std::ofstream out(file, std::ios::trunc);
      out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<n7Document FormatVersion=\"1.5\" Type=\"Default\">"
          << "<Content RootNode=\"" << z << "/imp\">";
      node(z + "/imp");
      for (int n = 0; n < 5; ++n) {
        out << "<Node Name=\"n" << n << "\"><Property Name=\"V\" DataType=\"INT\">" << base + n << "</Property></Node>";
        node(z + "/imp/n" + std::to_string(n));
        after[z + "/imp/n" + std::to_string(n) + ":V"] = std::to_string(base + n);
      }
      out << "</Content></n7Document>";
      out.close();
      act = [&store, file] {
        UnicodeString info;
        return store.Import(u"", U(file), info, nullptr, true, false, false, false, false);
      };
    } else if (kind < 87) {
      if (!model.count(a)) continue;
      act = [&store, a] {
        TStringList props;
        for (const char16_t* name : {u"V0", u"V1", u"V2"}) props.Add(name);
        return store.CreateBackup(U(a), props, u"", 2, false);
      };
    } else {
      const std::string p = "/shared/s" + std::to_string(random() % 3);
      const int value = static_cast<int>(random() % 1000);
      after[p + ":C" + std::to_string(zone)] = std::to_string(value);
      act = [&store, p, zone, value] {
        return store.SetConfigValue(U(p), U("C" + std::to_string(zone)), Variant(int32_t{value}));
      };
    }
    note("P " + Encode(after));
    ++call;
    const bool ok = act();
    note(ok ? "C ok" : "C failed");
    settle(model, after, ok);
  }
  note("D");
  return 0;
}

struct Counts {
  int calls = 0, ok = 0, failed = 0, clientKills = 0, connectionKills = 0, restarts = 0, crashes = 0;
  std::map<std::string, int> broken;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "child") {
    if (argc != 7) return 2;
    return Child(std::atoi(argv[2]), argv[3], argv[4], argv[5], std::atoi(argv[6]));
  }
  int calls = 20000, clients = 6;
  std::string option;
  bool mycnfReconnect = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--mycnf-reconnect") {
      mycnfReconnect = true;
      continue;
    }
    if (i + 1 < argc && a == "--calls") calls = std::atoi(argv[++i]);
    else if (i + 1 < argc && a == "--clients") clients = std::atoi(argv[++i]);
    else if (i + 1 < argc && a == "--option") option = argv[++i];
    else {
      std::fprintf(stderr, "usage: configmodel_run [--calls N] [--clients N] [--option TEXT] [--mycnf-reconnect]\n");
      return 2;
    }
  }
  if (!option.empty() && option.back() != ';') option += ';';
  qztest::TempDir folder("qzmodel");
  qztest::ScopedEnv kesta("KESTASYS", folder.Path());
  qztest::TempDir home("qzmodelhome");
  std::unique_ptr<qztest::ScopedEnv> homeEnv;
  if (mycnfReconnect) {
    qztest::WriteFile(home.Path() + "/.my.cnf", "[client]\nreconnect=1\n[odbc]\nreconnect=1\n");
    homeEnv = std::make_unique<qztest::ScopedEnv>("HOME", home.Path());
    option += "USE_MYCNF=1;";
  }
  auto& server = qztest::MariaDbServer::Shared();
  const std::string database = server.CreateDatabase();
  std::string ddl = qztest::ReadFile(std::string(QZ_SOURCE_DIR) + "/src/config/sql/qz_configuration.mariadb.sql");
  while (!ddl.empty() && (ddl.back() == '\n' || ddl.back() == ';')) ddl.pop_back();
  server.Exec(database, ddl);
  const std::string constr = server.ConnectionStringUtf8(database) + option;
  const std::string self = std::filesystem::canonical("/proc/self/exe").string();
  const int budget = (calls + clients - 1) / clients;

  std::vector<pid_t> pids(clients, -1);
  std::vector<bool> done(clients, false);
  auto journal = [&](int k) { return folder.Path() + "/journal" + std::to_string(k); };
  auto spawn = [&](int k) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execl(self.c_str(), self.c_str(), "child", std::to_string(k).c_str(), constr.c_str(), journal(k).c_str(),
              folder.Path().c_str(), std::to_string(budget).c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    pids[k] = pid;
  };
  for (int k = 0; k < clients; ++k) spawn(k);
  Counts counts;
  std::mt19937 random(69);
  auto reap = [&] {
    for (int k = 0; k < clients; ++k) {
      if (pids[k] <= 0) continue;
      int status = 0;
      if (::waitpid(pids[k], &status, WNOHANG) != pids[k]) continue;
      pids[k] = -1;
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        done[k] = true;
      } else if (!(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)) {
        // Not this run's kill -9: a crash (a signal, a sanitizer's report, an exception).
        ++counts.crashes;
        std::fprintf(stderr, "client %d crashed (%s %d); started again\n", k,
                     WIFSIGNALED(status) ? "signal" : "exit status",
                     WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status));
        spawn(k);
      } else {
        spawn(k);
      }
    }
  };
  auto running = [&] {
    for (int k = 0; k < clients; ++k)
      if (!done[k]) return true;
    return false;
  };
  for (int tick = 0; running(); ++tick) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    reap();
    const int roll = static_cast<int>(random() % 1000);
    if (roll < 200) {
      // A connection of the store's user, killed by the administrator.
      try {
        const auto rows = server.Rows("", "SELECT ID FROM information_schema.PROCESSLIST WHERE DB = '" + database +
                                              "' AND ID <> CONNECTION_ID()");
        if (!rows.empty()) {
          server.Exec("", "KILL " + rows[random() % rows.size()][0]);
          ++counts.connectionKills;
        }
      } catch (const std::exception&) {
      }
    } else if (roll < 260) {
      const int k = static_cast<int>(random() % clients);
      if (pids[k] > 0) {
        ::kill(pids[k], SIGKILL);
        ++counts.clientKills;
      }
    } else if (roll < 268) {
      server.Kill();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      server.Restart();
      ++counts.restarts;
    }
  }
  for (int k = 0; k < clients; ++k) {
    std::ifstream in(journal(k));
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("P ", 0) == 0) ++counts.calls;
      if (line == "C ok") ++counts.ok;
      if (line == "C failed") ++counts.failed;
      if (line.rfind("X ", 0) == 0) {
        ++counts.broken[line.substr(2, line.find(' ', 2) - 2)];
        std::fprintf(stderr, "client %d: %s\n", k, line.substr(0, 400).c_str());
      }
    }
  }
  // The whole table once more, as the server's own client reads it.
  const std::string dups = server.Exec(database,
                                       "SELECT COUNT(*) FROM (SELECT COALESCE(PARENTID, ''), KEYNAME FROM qz_configuration "
                                       "GROUP BY COALESCE(PARENTID, ''), KEYNAME HAVING COUNT(*) > 1) d");
  const std::string orphans = server.Exec(database,
                                          "SELECT COUNT(*) FROM qz_configuration c WHERE TRIM(COALESCE(c.PARENTID, '')) <> '' "
                                          "AND NOT EXISTS (SELECT 1 FROM qz_configuration p WHERE p.ID = c.PARENTID)");
  auto number = [](std::string text) {
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  };
  const std::string rows = number(server.Exec(database, "SELECT COUNT(*) FROM qz_configuration"));
  std::printf("option %s%s: %d calls (%d succeeded, %d failed, the rest cut by a client kill), %d client kills, "
              "%d connection kills, %d server restarts; rows at the end %s\n",
              option.empty() ? "(none)" : option.c_str(), mycnfReconnect ? " (~/.my.cnf: reconnect)" : "", counts.calls, counts.ok, counts.failed, counts.clientKills, counts.connectionKills,
              counts.restarts, rows.c_str());
  std::printf("final table: duplicates %s, orphans %s\n", number(dups).c_str(), number(orphans).c_str());
  int broken = 0;
  for (const auto& [what, n] : counts.broken) {
    std::printf("broken: %s %d\n", what.c_str(), n);
    broken += n;
  }
  std::printf("invariants broken during the run: %d\n", broken);
  std::printf("clients crashed: %d\n", counts.crashes);
  return broken == 0 && counts.crashes == 0 && dups == "0\n" && orphans == "0\n" ? 0 : 1;
}
