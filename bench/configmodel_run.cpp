// A model-based run of the configuration store on a private MariaDB server (the tests' fixture),
// with the clients killed, their connections killed from another client and the server killed and
// restarted under them. Not a benchmark: it counts what it did and every invariant it saw broken.
//
//   configmodel_run [--calls N] [--clients N] [--option TEXT] [--mycnf-reconnect] [--sqlite] [--seed N]
//
// Each client process owns a zone (/z<k>) and a value name (C<k>) in shared nodes (/shared/s<j>,
// which all clients create at once) and makes random store calls there: set a value (making the
// nodes on its path), delete a subtree, rename a node, import a small package, make an in-store
// backup with pruning (of a zone node or of one below it, whose backups share a tree, or of a
// shared node that other clients write meanwhile; persistent now and then), set its value in a
// shared node, write a new path below a node that other clients rename (/shared/t<j>, renamed to a
// name no one writes to), or rename such a node. A backup made must hold the model's values, and a
// persistent backup stays for ever (a zone node that keeps more plain backups than asked, where
// its pruning failed, is counted); a new
// path's row must not land in a node whose rename had ended before the write began (the run checks
// each against the renamers' journals at the end). It keeps the zone's model in a journal
// (the state before each call and the state the call should leave), and after each call reads the
// whole table through its own connection: a call that succeeded must have left its model's state;
// one that failed (or a client killed during it) leaves each row as before or as after. Every read
// also looks for duplicates (two rows of one name below one parent) and orphans (a row whose parent
// is gone). `--option` is appended to the store's connection string (default none).
//
// `--sqlite` runs the same calls on a SQLite database file (WAL, as the tests' fixture makes it)
// instead: there is no server nor connection to kill, so only the clients are killed. `--seed N`
// (default 0) moves every random choice, the clients' calls and the kills alike; one seed gives
// the same calls and kill rolls on every build, which lets two builds be run side by side (what
// the kills then hit still depends on timing).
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
#include <functional>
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
  // The in-store backups (below /kesta/Classes/Backups): by the backup node's id, its path and
  // its values by name.
  struct Backup {
    std::string path;
    std::map<std::string, std::string> values;
  };
  std::map<std::string, Backup> backups;
  // The rows of this client's writes below renamed nodes (named X<zone>): by value, the path of
  // the node that holds them.
  std::map<std::string, std::string> crossed;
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
  const std::string crossing = "X" + std::to_string(zone);
  for (const auto& [id, row] : rows) {
    if (!row.parent.empty() && !rows.count(row.parent)) ++out.orphans;
    if (row.type != "TREE" && rows.count(row.parent)) {
      const Row& holder = rows.at(row.parent);
      if (holder.name.rfind("Backup_", 0) == 0) {
        const std::string at = path(row.parent, 0);
        if (at.rfind("/kesta/Classes/Backups/", 0) == 0) {
          out.backups[row.parent].path = at;
          out.backups[row.parent].values[row.name] = row.value;
        }
      }
      if (row.name == crossing) out.crossed[row.value] = path(row.parent, 0);
    }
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

// Nanoseconds on the machine-wide monotonic clock (the same in every process).
int64_t Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int Child(int zone, const std::string& constr, const std::string& journalPath, const std::string& folder, int budget,
          unsigned seed) {
  // The journal: "P <state>" before a call (the state it should leave), "S <state>" once the state is known,
  // "C ok|failed", and "X <what>" for every invariant seen broken.
  State model;
  std::string pending;
  int started = 0;
  std::set<std::string> persistent;  // the ids of the persistent backups this client made
  {
    std::ifstream in(journalPath);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("K ", 0) == 0) persistent.insert(line.substr(2));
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
  // What a call checks besides the zone's model, once the table is read after it.
  std::function<void(const Read&, bool)> also;
  auto settle = [&](const State& before, const State& after, bool ok) {
    const Read r = read();
    if (r.duplicates) note("X duplicates " + std::to_string(r.duplicates));
    if (r.orphans) note("X orphans " + std::to_string(r.orphans));
    if (ok && r.zone != after) note("X succeeded-but-differs " + Encode(after) + " | " + Encode(r.zone));
    if (!ok && Mismatches(before, after, r.zone)) note("X failed-and-partial " + Encode(before) + " | " + Encode(r.zone));
    for (const std::string& id : persistent) {
      if (!r.backups.count(id)) note("X persistent-backup-gone " + id);
    }
    if (also) also(r, ok);
    also = nullptr;
    model = r.zone;
    note("S " + Encode(model));
  };
  if (started > 0 && pending != "\x01") settle(model, Decode(pending), false);  // killed during a call
  if (started == 0) settle(model, model, true);

  TqzConfigManager store(false, U(constr), u"qz_configuration");
  std::mt19937 random(static_cast<unsigned>(zone * 7919 + started) + seed * 104729u);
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
    if (kind < 34) {
      const std::string p = random() % 3 == 0 ? a + "/b" + std::to_string(random() % 2) : a;
      const std::string name = "V" + std::to_string(random() % 3);
      const int value = static_cast<int>(random() % 1000);
      node(p);
      after[p + ":" + name] = std::to_string(value);
      act = [&store, p, name, value] { return store.SetConfigValue(U(p), U(name), Variant(int32_t{value})); };
    } else if (kind < 46) {
      if (!model.count(a)) continue;
      for (auto it = after.begin(); it != after.end();) it = Below(it->first, a) ? after.erase(it) : std::next(it);
      act = [&store, a] { return store.DeleteConfigTree(U(a)); };
    } else if (kind < 56) {
      const std::string to = z + "/a" + std::to_string(random() % 4);
      if (!model.count(a) || model.count(to)) continue;
      State moved;
      for (const auto& [k, v] : after) moved[Below(k, a) ? to + k.substr(a.size()) : k] = v;
      after = moved;
      act = [&store, a, to] { return store.RenameKey(U(a), U(to.substr(to.rfind('/') + 1))); };
    } else if (kind < 64) {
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
    } else if (kind < 76) {
      // An in-store backup of a node of the zone (a node or one below it: their backups share a
      // tree) or of a shared node (other clients write its values meanwhile and prune its
      // backups), persistent now and then, keeping 2. The backup made must hold the values the
      // model has; a zone node keeps at most 3 plain backups (2 and the new one); a persistent
      // backup stays for ever (checked after every later call, and by the run at its end).
      const bool shared = kind >= 72;
      const std::string key = shared ? "/shared/s" + std::to_string(random() % 3)
                              : random() % 2 ? a + "/b" + std::to_string(random() % 2)
                                             : a;
      if (!shared && !model.count(key)) continue;
      const bool keep = random() % 5 == 0;
      const std::string tag = "c" + std::to_string(zone) + "_" + std::to_string(call);
      const std::vector<std::string> names =
          shared ? std::vector<std::string>{"C" + std::to_string(zone)} : std::vector<std::string>{"V0", "V1", "V2"};
      std::map<std::string, std::string> expected;
      for (const std::string& name : names) {
        auto it = model.find(key + ":" + name);
        if (it != model.end()) expected[name] = it->second;
      }
      also = [&, key, tag, keep, expected, shared](const Read& r, bool ok) {
        if (!ok) return;
        const std::string root = "/kesta/Classes/Backups" + key + "/";
        int plain = 0;
        bool found = false;
        for (const auto& [id, backup] : r.backups) {
          if (backup.path.rfind(root, 0) != 0 || backup.path.find('/', root.size()) != std::string::npos) continue;
          const auto comment = backup.values.find("Comment");
          if (!backup.values.count("Persistent") && backup.values.count("CreationDate")) ++plain;
          if (comment == backup.values.end() || comment->second != tag) continue;
          found = true;
          std::map<std::string, std::string> copied;
          for (const auto& [name, value] : backup.values) {
            if (name.rfind("V", 0) == 0 || name.rfind("C", 0) == 0) copied[name] = value;
          }
          copied.erase("Comment");
          copied.erase("CreationDate");
          if (copied != expected) note("X backup-differs " + key + " " + id);
          if (!backup.values.count("CreationDate")) note("X backup-not-whole " + key + " " + id);
          if (keep) {
            persistent.insert(id);
            note("K " + id);
          }
        }
        if (!found) note("X backup-missing " + key + " " + tag);
        // More: the pruning failed (its connection killed, the lock not granted), and the backup
        // was made all the same, as the store does; counted, not broken.
        if (!shared && plain > 3) note("O " + key + " " + std::to_string(plain));
      };
      act = [&store, key, names, tag, keep] {
        TStringList props;
        for (const std::string& name : names) props.Add(U(name));
        return store.CreateBackup(U(key), props, U(tag), 2, keep);
      };
    } else if (kind < 84) {
      const std::string p = "/shared/s" + std::to_string(random() % 3);
      const int value = static_cast<int>(random() % 1000);
      after[p + ":C" + std::to_string(zone)] = std::to_string(value);
      act = [&store, p, zone, value] {
        return store.SetConfigValue(U(p), U("C" + std::to_string(zone)), Variant(int32_t{value}));
      };
    } else if (kind < 95) {
      // A new path below a node other clients rename (/shared/t<j>): first, now and then, values
      // on /shared and /shared/t<j>, so that this client has both paths cached. The new path's
      // row must be where the path says, or in a renamed node only if that rename had not ended
      // when the write began (the run checks that against the renamers' journals: "W").
      const std::string t = "/shared/t" + std::to_string(random() % 2);
      if (random() % 3 == 0) {
        act = [&store, t, zone] {
          // (Named W<k>: a value T<k> beside the node t<j> would be one name to MariaDB's collation.)
          return store.SetConfigValue(u"/shared", U("W" + std::to_string(zone)), Variant(int32_t{1})) &&
                 store.SetConfigValue(U(t), U("W" + std::to_string(zone)), Variant(int32_t{1}));
        };
      } else {
        const std::string seq = std::to_string(zone) + "_" + std::to_string(call);
        const std::string p = t + "/u" + std::to_string(zone) + "/n" + seq;
        auto began = std::make_shared<int64_t>(0), ended = std::make_shared<int64_t>(0);
        act = [&store, p, zone, seq, began, ended] {
          *began = Now();
          const bool ok = store.SetConfigValue(U(p), U("X" + std::to_string(zone)), Variant(U(seq)));
          *ended = Now();
          return ok;
        };
        also = [&, p, seq, began, ended](const Read& r, bool ok) {
          if (!ok) return;
          auto it = r.crossed.find(seq);
          if (it == r.crossed.end()) {
            note("X cross-write-missing " + p);
          } else if (it->second != p) {
            note("W " + seq + " " + std::to_string(*began) + " " + std::to_string(*ended) + " " + it->second);
          }
        };
      }
    } else {
      // Another client's rename of /shared/t<j> to a name no one writes to ("R").
      const std::string t = "/shared/t" + std::to_string(random() % 2);
      const std::string to = "g" + std::to_string(zone) + "_" + std::to_string(call);
      auto began = std::make_shared<int64_t>(0), ended = std::make_shared<int64_t>(0);
      act = [&store, t, to, began, ended] {
        *began = Now();
        const bool ok = store.RenameKey(U(t), U(to));
        *ended = Now();
        return ok;
      };
      also = [&, to, began, ended](const Read&, bool ok) {
        if (ok) note("R " + to + " " + std::to_string(*began) + " " + std::to_string(*ended));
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
  int persistent = 0;     // persistent backups made
  int renamedAway = 0;    // renames of the nodes other clients write below
  int crossed = 0;        // new paths written below such a node that landed in a renamed one
  int crossUnknown = 0;   // of those, where the rename's end is not known (its client killed)
  int unpruned = 0;       // backups of a zone node made where its pruning had failed
};

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "child") {
    if (argc != 8) return 2;
    return Child(std::atoi(argv[2]), argv[3], argv[4], argv[5], std::atoi(argv[6]),
                 static_cast<unsigned>(std::strtoul(argv[7], nullptr, 10)));
  }
  int calls = 20000, clients = 6;
  std::string option;
  bool mycnfReconnect = false, sqlite = false;
  unsigned seed = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--mycnf-reconnect") {
      mycnfReconnect = true;
      continue;
    }
    if (a == "--sqlite") {
      sqlite = true;
      continue;
    }
    if (i + 1 < argc && a == "--calls") calls = std::atoi(argv[++i]);
    else if (i + 1 < argc && a == "--clients") clients = std::atoi(argv[++i]);
    else if (i + 1 < argc && a == "--option") option = argv[++i];
    else if (i + 1 < argc && a == "--seed") seed = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    else {
      std::fprintf(stderr, "usage: configmodel_run [--calls N] [--clients N] [--option TEXT] [--mycnf-reconnect] [--sqlite] "
                           "[--seed N]\n");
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
  // The store's table on a private MariaDB server, or in a SQLite file; exec runs SQL on it
  // through the database's own client.
  std::unique_ptr<qztest::SqliteDb> file;
  qztest::MariaDbServer* server = nullptr;
  std::string database, constr;
  std::function<std::string(const std::string&)> exec;
  if (sqlite) {
    file = std::make_unique<qztest::SqliteDb>();
    exec = [&](const std::string& sql) { return file->Exec(sql); };
    exec("PRAGMA journal_mode=WAL;\n" +
         qztest::ReadFile(std::string(QZ_SOURCE_DIR) + "/src/config/sql/qz_configuration.sqlite.sql"));
    constr = file->ConnectionStringUtf8() + option;
  } else {
    server = &qztest::MariaDbServer::Shared();
    database = server->CreateDatabase();
    exec = [&](const std::string& sql) { return server->Exec(database, sql); };
    std::string ddl = qztest::ReadFile(std::string(QZ_SOURCE_DIR) + "/src/config/sql/qz_configuration.mariadb.sql");
    while (!ddl.empty() && (ddl.back() == '\n' || ddl.back() == ';')) ddl.pop_back();
    exec(ddl);
    constr = server->ConnectionStringUtf8(database) + option;
  }
  const std::string self = std::filesystem::canonical("/proc/self/exe").string();
  const int budget = (calls + clients - 1) / clients;

  std::vector<pid_t> pids(clients, -1);
  std::vector<bool> done(clients, false);
  auto journal = [&](int k) { return folder.Path() + "/journal" + std::to_string(k); };
  auto spawn = [&](int k) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execl(self.c_str(), self.c_str(), "child", std::to_string(k).c_str(), constr.c_str(), journal(k).c_str(),
              folder.Path().c_str(), std::to_string(budget).c_str(), std::to_string(seed).c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    pids[k] = pid;
  };
  for (int k = 0; k < clients; ++k) spawn(k);
  Counts counts;
  std::mt19937 random(69 + seed);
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
      if (!server) continue;  // SQLite: no connection to kill
      // A connection of the store's user, killed by the administrator.
      try {
        const auto rows = server->Rows("", "SELECT ID FROM information_schema.PROCESSLIST WHERE DB = '" + database +
                                              "' AND ID <> CONNECTION_ID()");
        if (!rows.empty()) {
          server->Exec("", "KILL " + rows[random() % rows.size()][0]);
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
    } else if (roll < 268 && server) {
      server->Kill();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      server->Restart();
      ++counts.restarts;
    }
  }
  std::map<std::string, std::pair<int64_t, int64_t>> renames;  // new name -> began, ended
  std::vector<std::string> crossings;                            // "W" lines
  std::vector<std::string> kept;                                 // persistent backups' ids
  for (int k = 0; k < clients; ++k) {
    std::ifstream in(journal(k));
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("R ", 0) == 0) {
        std::istringstream fields(line.substr(2));
        std::string name;
        int64_t began = 0, ended = 0;
        fields >> name >> began >> ended;
        renames[name] = {began, ended};
        ++counts.renamedAway;
      }
      if (line.rfind("W ", 0) == 0) crossings.push_back(line.substr(2));
      if (line.rfind("K ", 0) == 0) kept.push_back(line.substr(2));
      if (line.rfind("O ", 0) == 0) ++counts.unpruned;
      if (line.rfind("P ", 0) == 0) ++counts.calls;
      if (line == "C ok") ++counts.ok;
      if (line == "C failed") ++counts.failed;
      if (line.rfind("X ", 0) == 0) {
        ++counts.broken[line.substr(2, line.find(' ', 2) - 2)];
        std::fprintf(stderr, "client %d: %s\n", k, line.substr(0, 400).c_str());
      }
    }
  }
  // A new path written below a node another client renamed must not land in the renamed node
  // where that rename had ended before the write began.
  for (const std::string& w : crossings) {
    std::istringstream fields(w);
    std::string seq, landed;
    int64_t began = 0, ended = 0;
    fields >> seq >> began >> ended >> landed;
    ++counts.crossed;
    const size_t slash = landed.find('/', std::string("/shared/").size());
    const std::string holder = landed.rfind("/shared/g", 0) == 0 && slash != std::string::npos
                                   ? landed.substr(8, slash - 8)
                                   : std::string();
    if (holder.empty()) {
      ++counts.broken["cross-write-elsewhere"];
      std::fprintf(stderr, "write %s landed in %s\n", seq.c_str(), landed.c_str());
      continue;
    }
    auto rename = renames.find(holder);
    if (rename == renames.end()) {
      ++counts.crossUnknown;
    } else if (rename->second.second < began) {
      ++counts.broken["followed-rename"];
      std::fprintf(stderr, "write %s began after the rename to %s had ended, and landed in %s\n", seq.c_str(),
                   holder.c_str(), landed.c_str());
    }
  }
  // Every persistent backup made is there, still marked.
  counts.persistent = static_cast<int>(kept.size());
  {
    std::set<std::string> marked;
    for (const auto& row : qztest::SplitRows(exec("SELECT PARENTID FROM qz_configuration WHERE KEYNAME = 'Persistent'"))) {
      if (!row.empty()) marked.insert(Trim(row[0]));
    }
    for (const std::string& id : kept) {
      if (!marked.count(id)) {
        ++counts.broken["persistent-backup-gone-at-end"];
        std::fprintf(stderr, "persistent backup %s is gone\n", id.c_str());
      }
    }
  }
  // The whole table once more, as the server's own client reads it.
  const std::string dups = exec(
                                       "SELECT COUNT(*) FROM (SELECT COALESCE(PARENTID, ''), KEYNAME FROM qz_configuration "
                                       "GROUP BY COALESCE(PARENTID, ''), KEYNAME HAVING COUNT(*) > 1) d");
  const std::string orphans = exec(
                                          "SELECT COUNT(*) FROM qz_configuration c WHERE TRIM(COALESCE(c.PARENTID, '')) <> '' "
                                          "AND NOT EXISTS (SELECT 1 FROM qz_configuration p WHERE p.ID = c.PARENTID)");
  auto number = [](std::string text) {
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  };
  const std::string rows = number(exec("SELECT COUNT(*) FROM qz_configuration"));
  std::printf("%s, seed %u, option %s%s: %d calls (%d succeeded, %d failed, the rest cut by a client kill), %d client kills, "
              "%d connection kills, %d server restarts; rows at the end %s\n",
              sqlite ? "SQLite" : "MariaDB", seed, option.empty() ? "(none)" : option.c_str(), mycnfReconnect ? " (~/.my.cnf: reconnect)" : "", counts.calls, counts.ok, counts.failed, counts.clientKills, counts.connectionKills,
              counts.restarts, rows.c_str());
  std::printf("final table: duplicates %s, orphans %s\n", number(dups).c_str(), number(orphans).c_str());
  std::printf("persistent backups made (all kept?): %d; renames of shared nodes: %d; new paths that landed in a "
              "renamed node: %d (%d with the rename's end unknown)\n",
              counts.persistent, counts.renamedAway, counts.crossed, counts.crossUnknown);
  std::printf("backups made beside more than the plain backups kept (their pruning failed): %d\n", counts.unpruned);
  int broken = 0;
  for (const auto& [what, n] : counts.broken) {
    std::printf("broken: %s %d\n", what.c_str(), n);
    broken += n;
  }
  std::printf("invariants broken during the run: %d\n", broken);
  std::printf("clients crashed: %d\n", counts.crashes);
  return broken == 0 && counts.crashes == 0 && dups == "0\n" && orphans == "0\n" ? 0 : 1;
}
