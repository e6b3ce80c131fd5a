// Tree deletion, rename, search, in-store backups, locale settings and the package import on a
// private MariaDB server.
#include <sys/wait.h>

#include <csignal>

#include "ConfigImportSuite.h"

namespace {

using namespace config_import;

TEST(ConfigImportMariaDb, ExportDeleteImportRoundTrip) { RunRoundTrip<MariaDbBackend>(); }
TEST(ConfigImportMariaDb, WritePolicy) { RunWritePolicy<MariaDbBackend>(); }
TEST(ConfigImportMariaDb, PackageImport) { RunPackageImport<MariaDbBackend>(); }
TEST(ConfigImportMariaDb, ZipImport) { RunZipImport<MariaDbBackend>(); }
TEST(ConfigImportMariaDb, RefusedDocuments) { RunRefusedDocuments<MariaDbBackend>(); }
TEST(ConfigImportMariaDb, Deletion) { RunDeletion<MariaDbBackend>(); }
TEST(ConfigImportMariaDb, ChangedTextsAreReported) { RunChangedTexts<MariaDbBackend>(); }
TEST(ConfigImportMariaDb, EmptyNodeName) { RunEmptyNodeName<MariaDbBackend>(); }
TEST(ConfigImportMariaDb, RenameAndSearch) { RunRenameAndSearch<MariaDbBackend>(); }
TEST(ConfigImportMariaDb, RenameRacingImport) { RunRenameRacingImport<MariaDbBackend>(); }
TEST(ConfigImportMariaDb, InvalidEncodings) { RunInvalidEncodings<MariaDbBackend>(); }
TEST(ConfigImportMariaDb, UserChangeInsideABatch) { RunUserChangeInsideABatch<MariaDbBackend>(); }
TEST(ConfigImportMariaDb, BackupsAndLocale) { RunBackupsAndLocale<MariaDbBackend>(); }
TEST(ConfigImportMariaDb, ServiceRegistry) { RunServiceRegistry<MariaDbBackend>(); }
TEST(ConfigImportMariaDb, PermissionObjects) { RunPermissionObjects<MariaDbBackend>(); }

TEST(ConfigImportMariaDb, BlankTextsAndReferences) { RunBlankTextsAndReferences<MariaDbBackend>(); }
TEST(ConfigImportMariaDb, DeepTreeRestore) { RunDeepTreeRestore<MariaDbBackend>(); }
TEST(ConfigImportMariaDb, BatchBoundaries) { RunBatchBoundaries<MariaDbBackend>(); }

// The server goes down during an import, and once it is back the next import of the same process
// writes (it checks the connection first, as every operation does after an error). The restart
// comes after the import or during it: either way the import fails, since its creation lock went
// with the link (it never goes on writing on a new link as if it still held the lock).
TEST(ConfigImportMariaDb, ImportAfterAnOutageDuringAnImport) {
  Installation installation;
  Fixture<MariaDbBackend> f({});
  M& s = *f.store;
  qztest::TempDir dir("qzoutage");
  const std::string file = dir.Path() + "/o.xml";
  std::string xml = "<?xml version=\"1.0\"?>\n<n7Document FormatVersion=\"1.5\" Type=\"Default\"><Content "
                    "RootNode=\"/out\">";
  for (int i = 0; i < 40; ++i) {
    xml += "<Node Name=\"n" + std::to_string(i) + "\"><Property Name=\"V\" DataType=\"INT\">" + std::to_string(i) +
           "</Property></Node>";
  }
  qztest::WriteFile(file, xml + "</Content></n7Document>");
  for (const bool restartDuringImport : {false, true}) {
    SCOPED_TRACE(restartDuringImport ? "restarted during the import" : "restarted after the import");
    f.b.Cli("DELETE FROM qz_configuration");
    int nodes = 0;
    UnicodeString info;
    const bool first = s.Import(u"", U16(file), info, [&](const UnicodeString&) {
      if (++nodes != 10) return;
      f.b.server.Kill();
      if (restartDuringImport) f.b.server.Restart();
    }, true, false, true, false, false);
    if (!restartDuringImport) f.b.server.Restart();
    EXPECT_FALSE(first);
    EXPECT_FALSE(U8(s.Message).empty());
    ASSERT_TRUE(s.Import(u"", U16(file), info, nullptr, true, false, false, false, false)) << U8(s.Message);
    EXPECT_EQ(RowsBelow(f.b, "/out").size(), 81u);
  }
}

TEST(ConfigImportMariaDb, LongTexts) { RunLongTexts<MariaDbBackend>(); }
TEST(ConfigImportMariaDb, BackupWhilePruned) { RunBackupWhilePruned<MariaDbBackend>(); }
TEST(ConfigImportMariaDb, NestedBackups) { RunNestedBackups<MariaDbBackend>(); }
TEST(ConfigImportMariaDb, BackupInBatches) { RunBackupInBatches<MariaDbBackend>(); }
TEST(ConfigImportMariaDb, BackupIsOneStateOfItsKey) { RunBackupIsOneStateOfItsKey<MariaDbBackend>(); }
TEST(ConfigImportMariaDb, RenameUnderCachedWalk) { RunRenameUnderCachedWalk<MariaDbBackend>(); }

// The server's administrator kills the connection that holds the store's creation lock (found
// with IS_USED_LOCK, the holder's CONNECTION_ID) while its import is in the middle of one long
// batch, and a second store imports the same package at once. The second gets the lock; the first
// writes nothing more (no row of the nodes past the kill appears while the second is paused
// holding the lock) and fails saying so. In the end every node and value is there once. The same
// where the connection string asks the driver to reconnect by itself (`option`).
void ImportWhoseLockWasKilled(const char* option) {
  SCOPED_TRACE(option);
  Installation installation;
  Fixture<MariaDbBackend> f({});
  qztest::TempDir dir("qzlocklost");
  const std::string file = dir.Path() + "/l.xml";
  constexpr int kNodes = 40;
  std::string xml = "<?xml version=\"1.0\"?>\n<n7Document FormatVersion=\"1.5\" Type=\"Default\"><Content "
                    "RootNode=\"/lk\">";
  for (int i = 0; i < kNodes; ++i) {
    xml += "<Node Name=\"n" + std::to_string(i) + "\"><Property Name=\"V\" DataType=\"INT\">" + std::to_string(i) +
           "</Property></Node>";
  }
  qztest::WriteFile(file, xml + "</Content></n7Document>");
  M first(false, f.b.ConnectionString() + U16(option), u"qz_configuration");
  M second(false, f.b.ConnectionString() + U16(option), u"qz_configuration");
  first.ImportBatchHoldMs = second.ImportBatchHoldMs = 3600 * 1000;
  const std::string lockName = "CONCAT(DATABASE(), '.qzcfg.qz_configuration')";

  std::mutex mutex;
  std::condition_variable changed;
  bool secondPaused = false, resume = false;
  bool secondResult = false;
  std::string secondMessage;
  std::thread importer;
  std::vector<std::string> rowsWhilePaused;
  std::string killedHolder;
  UnicodeString info;
  const bool firstResult = first.Import(u"", U16(file), info, [&](const UnicodeString& key) {
    if (U8(key) != "/lk/n10") return;
    killedHolder = f.b.Cli("SELECT IS_USED_LOCK(" + lockName + ")");
    f.b.Cli("KILL " + killedHolder);
    importer = std::thread([&] {
      UnicodeString secondInfo;
      secondResult = second.Import(u"", U16(file), secondInfo, [&](const UnicodeString& k) {
        if (U8(k) != "/lk/n20") return;
        std::unique_lock<std::mutex> lock(mutex);
        secondPaused = true;
        changed.notify_all();
        changed.wait(lock, [&] { return resume; });
      }, true, false, true, false, false);
      secondMessage = U8(second.Message);
    });
    // The first import goes on once the second holds the lock, in the middle of its batch.
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return secondPaused; });
  }, true, false, true, false, false);
  const std::string firstMessage = U8(first.Message);
  rowsWhilePaused = RowsBelow(f.b, "/lk");
  const std::string holderWhilePaused = f.b.Cli("SELECT IS_USED_LOCK(" + lockName + ")");
  {
    std::lock_guard<std::mutex> lock(mutex);
    resume = true;
  }
  changed.notify_all();
  importer.join();

  EXPECT_FALSE(firstResult);
  EXPECT_NE(firstMessage.find("was lost"), std::string::npos) << firstMessage;
  EXPECT_TRUE(secondResult) << secondMessage;
  EXPECT_NE(holderWhilePaused, killedHolder);
  EXPECT_NE(holderWhilePaused, "NULL\n");
  // While the second held the lock, only what it had made (n0..n19, with their values) was there.
  for (const std::string& row : rowsWhilePaused) {
    const std::size_t at = row.find("/lk/n");
    if (at == std::string::npos) continue;
    EXPECT_LT(std::stoi(row.substr(at + 5)), 20) << row;
  }
  std::vector<std::string> expected{"/lk"};
  for (int i = 0; i < kNodes; ++i) {
    expected.push_back("/lk/n" + std::to_string(i));
    expected.push_back("/lk/n" + std::to_string(i) + ":V=INT:" + std::to_string(i));
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(RowsBelow(f.b, "/lk"), expected);  // each once
}

TEST(ConfigImportMariaDb, ImportWhoseLockWasKilled) {
  for (const char* option : {"", "AUTO_RECONNECT=1;"}) ImportWhoseLockWasKilled(option);
}

// A deletion's connection is killed after it wrote its backup, and another store writes a new value
// below the tree meanwhile (it gets the lock the kill freed). The deletion fails saying so and
// deletes nothing: the new value, which its backup does not hold, stays. The same where the
// connection string asks the driver to reconnect by itself (`option`).
void DeletionWhoseLockWasKilled(const char* option) {
  SCOPED_TRACE(option);
  Installation installation;
  Fixture<MariaDbBackend> f({"/del/a:K=INT:1"});
  M deleter(false, f.b.ConnectionString() + U16(option), u"qz_configuration");
  M writer(false, f.b.ConnectionString() + U16(option), u"qz_configuration");
  ASSERT_FALSE(M::IsTIdStringEmpty(writer.GetParentTreeId(u"/del/a", false, false))) << U8(writer.Message);
  RaceGate gate;
  bool written = false;
  gate.atDelete = [&] {
    f.b.Cli("KILL " + f.b.Cli("SELECT IS_USED_LOCK(CONCAT(DATABASE(), '.qzcfg.qz_configuration'))"));
    written = writer.SetConfigValue(u"/del/a", u"L", Variant(int32_t{2}));
  };
  RaceHookScope hook(gate);
  EXPECT_FALSE(deleter.DeleteConfigTree(u"/del"));
  EXPECT_NE(U8(deleter.Message).find("was lost"), std::string::npos) << U8(deleter.Message);
  EXPECT_TRUE(written) << U8(writer.Message);
  EXPECT_EQ(RowsBelow(f.b, "/del"), (std::vector<std::string>{"/del", "/del/a", "/del/a:K=INT:1", "/del/a:L=INT:2"}));
  // The deleter works again afterwards, on a new connection.
  M::BetweenCheckAndWrite = nullptr;
  EXPECT_TRUE(deleter.DeleteConfigTree(u"/del")) << U8(deleter.Message);
  EXPECT_EQ(RowsBelow(f.b, "/del"), std::vector<std::string>{});
}

TEST(ConfigImportMariaDb, DeletionWhoseLockWasKilled) {
  for (const char* option : {"", "AUTO_RECONNECT=1;"}) DeletionWhoseLockWasKilled(option);
}

// The same deletion where the driver is told to reconnect by itself outside the connection string:
// the string asks it to read the client option files ("USE_MYCNF", as an administrator sets it to
// keep the password or TLS settings in ~/.my.cnf), whose [client] or [odbc] group says "reconnect".
// The deletion still fails saying the lock was lost, and deletes nothing: the value written
// meanwhile stays; an import whose lock was killed fails saying so and writes nothing more.
TEST(ConfigImportMariaDb, DeletionWhoseLockWasKilledWhereAnOptionFileAsksToReconnect) {
  qztest::TempDir home("qzmycnf");
  qztest::ScopedEnv homeEnv("HOME", home.Path());
  for (const std::string group : {"client", "odbc"}) {
    SCOPED_TRACE(group);
    qztest::WriteFile(home.Path() + "/.my.cnf", "[" + group + "]\nreconnect=1\n");
    Installation installation;
    Fixture<MariaDbBackend> f({"/del/a:K=INT:1"});
    M deleter(false, f.b.ConnectionString() + u"USE_MYCNF=1;", u"qz_configuration");
    M writer(false, f.b.ConnectionString(), u"qz_configuration");
    ASSERT_FALSE(M::IsTIdStringEmpty(writer.GetParentTreeId(u"/del/a", false, false))) << U8(writer.Message);
    RaceGate gate;
    bool written = false;
    gate.atDelete = [&] {
      f.b.Cli("KILL " + f.b.Cli("SELECT IS_USED_LOCK(CONCAT(DATABASE(), '.qzcfg.qz_configuration'))"));
      written = writer.SetConfigValue(u"/del/a", u"L", Variant(int32_t{2}));
    };
    RaceHookScope hook(gate);
    EXPECT_FALSE(deleter.DeleteConfigTree(u"/del"));
    EXPECT_NE(U8(deleter.Message).find("was lost"), std::string::npos) << U8(deleter.Message);
    EXPECT_TRUE(written) << U8(writer.Message);
    EXPECT_EQ(RowsBelow(f.b, "/del"), (std::vector<std::string>{"/del", "/del/a", "/del/a:K=INT:1", "/del/a:L=INT:2"}));
    M::BetweenCheckAndWrite = nullptr;
    ImportWhoseLockWasKilled("USE_MYCNF=1;");
  }
}

// A backup's maker is killed (kill -9) after it copied two of the node's values into a new backup,
// and the next CreateBackup keeps one backup besides its own. What was left half made is never
// kept as a backup: in the end there are the whole backup made before and the new one, each with
// every value in `expected`, and no backup that lacks values.
void BackupWhoseMakerWasKilledAfterTwoCopies(const std::vector<std::string>& values,
                                             const std::vector<const char16_t*>& names,
                                             const std::vector<std::string>& expected) {
  Installation installation;
  Fixture<MariaDbBackend> f(values);
  TStringList props;
  for (const char16_t* name : names) props.Add(name);
  {
    M first(false, f.b.ConnectionString(), u"qz_configuration");
    ASSERT_TRUE(first.CreateBackup(u"/bk", props, u"", -1, false)) << U8(first.Message);
  }
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    M maker(false, f.b.ConnectionString(), u"qz_configuration");
    int copied = 0;
    RaceGate gate;
    gate.importer = &maker;
    gate.atBackup = [&] {
      if (++copied == 2) ::raise(SIGKILL);
    };
    RaceHookScope hook(gate);
    maker.CreateBackup(u"/bk", props, u"", -1, false);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  M next(false, f.b.ConnectionString(), u"qz_configuration");
  ASSERT_TRUE(next.CreateBackup(u"/bk", props, u"", 1, false)) << U8(next.Message);
  std::map<std::string, std::vector<std::string>> backups;
  for (const auto& row : qztest::SplitRows(f.b.Cli(
           "SELECT n.ID, v.KEYNAME FROM qz_configuration n JOIN qz_configuration v ON v.PARENTID = n.ID "
           "WHERE n.DATATYPE = 'TREE' AND n.KEYNAME LIKE 'Backup!_%' ESCAPE '!' ORDER BY n.ID, v.KEYNAME"))) {
    if (row.size() >= 2) backups[row[0]].push_back(row[1]);
  }
  EXPECT_EQ(backups.size(), 2u);
  for (const auto& [node, kept] : backups) EXPECT_EQ(kept, expected) << node;
}

TEST(ConfigImportMariaDb, BackupWhoseMakerWasKilled) {
  BackupWhoseMakerWasKilledAfterTwoCopies({"/bk:A=INT:1", "/bk:B=STRING:two", "/bk:C=INT:3", "/bk:D=INT:4", "/bk:E=INT:5"},
                                          {u"A", u"B", u"C", u"D", u"E"},
                                          {"A", "B", "C", "CreationDate", "D", "Date", "E", "User"});
}

// The same where the node backed up has a value named "CreationDate" of its own, copied first: a
// backup whose maker was killed after two copies is still no backup.
TEST(ConfigImportMariaDb, BackupOfAValueNamedCreationDateWhoseMakerWasKilled) {
  BackupWhoseMakerWasKilledAfterTwoCopies(
      {"/bk:CreationDate=STRING:own", "/bk:A=INT:1", "/bk:B=STRING:two", "/bk:C=INT:3", "/bk:D=INT:4"},
      {u"CreationDate", u"A", u"B", u"C", u"D"}, {"A", "B", "C", "CreationDate", "D", "Date", "User"});
}

// A backup whose lock connection is killed after its first or its last copied value, where an
// option file asks the driver to reconnect: it fails saying the lock was lost (not with the
// driver's error of its release), nothing is written after the kill, and the maker's next backup,
// whose lock nobody takes from it, is made.
TEST(ConfigImportMariaDb, BackupWhoseLockWasKilledWhereAnOptionFileAsksToReconnect) {
  qztest::TempDir home("qzmycnf");
  qztest::ScopedEnv homeEnv("HOME", home.Path());
  qztest::WriteFile(home.Path() + "/.my.cnf", "[client]\nreconnect=1\n");
  TStringList props;
  for (const char16_t* name : {u"A", u"B", u"C"}) props.Add(name);
  for (const int killAt : {1, 3}) {
    SCOPED_TRACE(killAt);
    Installation installation;
    Fixture<MariaDbBackend> f({"/bk:A=INT:1", "/bk:B=STRING:two", "/bk:C=INT:3"});
    M maker(false, f.b.ConnectionString() + u"USE_MYCNF=1;", u"qz_configuration");
    const std::string rows = "SELECT ID, PARENTID, KEYNAME, KEYVALUE FROM qz_configuration ORDER BY ID";
    std::string atKill;
    int copied = 0;
    RaceGate gate;
    gate.importer = &maker;
    gate.atBackup = [&] {
      if (++copied != killAt) return;
      f.b.Cli("KILL " + f.b.Cli("SELECT IS_USED_LOCK(CONCAT(DATABASE(), '.qzcfg.qz_configuration'))"));
      atKill = f.b.Cli(rows);
    };
    RaceHookScope hook(gate);
    EXPECT_FALSE(maker.CreateBackup(u"/bk", props, u"note", 5, true));
    M::BetweenCheckAndWrite = nullptr;
    ASSERT_GE(copied, killAt);
    EXPECT_NE(U8(maker.Message).find("was lost"), std::string::npos) << U8(maker.Message);
    EXPECT_EQ(f.b.Cli(rows), atKill);
    // The maker's next backup holds its lock throughout: it is made.
    EXPECT_TRUE(maker.CreateBackup(u"/bk", props, u"again", 5, true)) << U8(maker.Message);
  }
}

}  // namespace

namespace {

// A rename whose lock connection is killed under the lock, before its test and write: it fails
// saying the lock was lost and the node keeps its name, with the driver's reconnect off and where
// an option file turns it on.
TEST(ConfigImportMariaDb, RenameWhoseLockWasKilled) {
  qztest::TempDir home("qzmycnf");
  qztest::ScopedEnv homeEnv("HOME", home.Path());
  qztest::WriteFile(home.Path() + "/.my.cnf", "[client]\nreconnect=1\n");
  for (const char* option : {"", "USE_MYCNF=1;"}) {
    SCOPED_TRACE(option);
    Installation installation;
    Fixture<MariaDbBackend> f({"/rn/a:K=INT:1"});
    M renamer(false, f.b.ConnectionString() + U16(option), u"qz_configuration");
    RaceGate gate;
    gate.renamer = &renamer;
    gate.atRenameCheck = [&] {
      f.b.Cli("KILL " + f.b.Cli("SELECT IS_USED_LOCK(CONCAT(DATABASE(), '.qzcfg.qz_configuration'))"));
    };
    RaceHookScope hook(gate);
    EXPECT_FALSE(renamer.RenameKey(u"/rn/a", u"b"));
    EXPECT_NE(U8(renamer.Message).find("was lost"), std::string::npos) << U8(renamer.Message);
    EXPECT_EQ(RowsBelow(f.b, "/rn"), (std::vector<std::string>{"/rn", "/rn/a", "/rn/a:K=INT:1"}));
    M::BetweenCheckAndWrite = nullptr;
  }
}

}  // namespace
