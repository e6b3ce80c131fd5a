// The configuration store on a private MariaDB server: the statement table, two processes on one
// store, and a server killed and restarted under a running store.
#include "ConfigStoreSuite.h"

namespace {

using namespace config_suite;

TEST(ConfigStoreMariaDb, StatementTable) { RunStatementTable<MariaDbBackend>(); }

TEST(ConfigStoreMariaDb, CacheComparesAsTheCollation) { RunCacheCollation<MariaDbBackend>(); }
TEST(ConfigStoreMariaDb, NamesMeetAsTheCollationJoinsThem) { RunCollationPairs<MariaDbBackend>(); }
TEST(ConfigStoreMariaDb, TwoProcessesCreateOnePathOnce) { RunConcurrentCreation<MariaDbBackend>(); }
TEST(ConfigStoreMariaDb, ChangeSignalReachesTheOtherProcess) { RunChangeSignal<MariaDbBackend>(); }
// The server dies under a running store: statements fail by the error convention (nothing
// raised, the store offline), and once the server is back the store reconnects by itself.
TEST(ConfigStoreMariaDb, ServerKilledAndRestartedUnderARunningStore) {
  StoreEnvironment environment;
  MariaDbBackend b;
  TqzConfigManager store(false, b.ConnectionString(), u"qz_configuration");
  ASSERT_TRUE(store.SetConfigValue(u"/m/n", u"V", Variant(int32_t{1}))) << U8(store.Message);
  ASSERT_TRUE(store.IsConnected());

  b.server.Kill();
  EXPECT_FALSE(store.IsConnected());
  EXPECT_FALSE(store.SetConfigValue(u"/m/n", u"V", Variant(int32_t{2})));
  EXPECT_NE(U8(store.Message), "");
  EXPECT_EQ(Show(store.GetConfigValue(u"/m/n", u"V", Variant(int32_t{0}), false)), "EMPTY:");
  EXPECT_NE(U8(store.Message), "");
  EXPECT_FALSE(store.ConfigValueExists(u"/m/n", u"V"));

  b.server.Restart();
  bool written = false;
  for (int attempt = 0; attempt < 5 && !written; ++attempt) {
    written = store.SetConfigValue(u"/m/n", u"V", Variant(int32_t{3}));
  }
  EXPECT_TRUE(written) << U8(store.Message);
  EXPECT_TRUE(store.IsConnected());
  EXPECT_EQ(Show(store.GetConfigValue(u"/m/n", u"V", Variant(int32_t{0}), false)), "INT64:3");
  EXPECT_EQ(b.Cli("SELECT KEYVALUE FROM qz_configuration WHERE KEYNAME = 'V'"), "3\n");
}

// A changed value costs at most three statements, as the server counts them: every command a
// client sends counts in "Questions", and preparing and closing a statement count besides.
TEST(ConfigStoreMariaDb, ChangedValueCostsAtMostThreeStatements) {
  StoreEnvironment environment;
  MariaDbBackend b;
  TqzConfigManager store(false, b.ConnectionString(), u"qz_configuration");
  ASSERT_TRUE(store.SetConfigValue(u"/count/node", u"V", Variant(int32_t{-1}))) << U8(store.Message);
  ASSERT_TRUE(store.SetConfigValue(u"/count/node", u"V", Variant(int32_t{0}))) << U8(store.Message);
  const char* counters[] = {"Questions", "Com_stmt_prepare", "Com_stmt_close"};
  auto read = [&] {
    std::map<std::string, int64_t> values;
    for (const auto& row : qztest::SplitRows(b.server.Exec("", "SHOW GLOBAL STATUS"))) {
      for (const char* name : counters)
        if (row.size() == 2 && row[0] == name) values[name] = std::stoll(row[1]);
    }
    return values;
  };
  constexpr int kWrites = 50;
  const auto before = read();
  for (int i = 1; i <= kWrites; ++i) {
    ASSERT_TRUE(store.SetConfigValue(u"/count/node", u"V", Variant(int32_t{i}))) << U8(store.Message);
  }
  const auto after = read();
  // The reading of the counters is one question of the client's.
  const int64_t questions = after.at("Questions") - before.at("Questions") - 1;
  const int64_t sent = questions + (after.at("Com_stmt_prepare") - before.at("Com_stmt_prepare")) +
                       (after.at("Com_stmt_close") - before.at("Com_stmt_close"));
  EXPECT_LE(sent, 3 * kWrites);
  EXPECT_EQ(b.Cli("SELECT KEYVALUE FROM qz_configuration WHERE KEYNAME = 'V'"), std::to_string(kWrites) + "\n");
}

TEST(ConfigStoreMariaDb, WritesBelowDeletedCachedNodes) { RunWritesBelowDeletedCachedNodes<MariaDbBackend>(); }
TEST(ConfigStoreMariaDb, WritesRacingDeletionLeaveNoOrphan) { RunWritesRacingDeletion<MariaDbBackend>(); }
TEST(ConfigStoreMariaDb, TwoProcessesUpdateOneValue) { RunConcurrentUpdates<MariaDbBackend>(300); }
// SQLite in WAL mode: two writers of one value, each change read and written while the other
// process commits its own.
TEST(ConfigStoreSqliteWal, TwoProcessesUpdateOneValue) { RunConcurrentUpdates<SqliteBackend>(300); }

TEST(ConfigStoreChild, Run) { RunChild(); }

}  // namespace
