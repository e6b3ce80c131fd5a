// The database layer against a private MariaDB server: the shared statement suite, and the
// kept-open connection that the server drops (KILL) between two statements.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "Database.h"
#include "DbFixtures.h"
#include "Exceptions.h"
#include "OdbcStatementSuite.h"
#include "TestSupport.h"

namespace odbc_suite {
INSTANTIATE_TYPED_TEST_SUITE_P(MariaDb, StatementShape, MariaDbBackend);
}  // namespace odbc_suite

namespace {

using platform::DbCommand;
using platform::DbConnection;
using platform::DbDataSet;

class MariaDbLink : public ::testing::Test {
 protected:
  qztest::MariaDbServer& server = qztest::MariaDbServer::Shared();
  std::string database = server.CreateDatabase();

  void SetUp() override { server.Exec(database, "CREATE TABLE T (ID INTEGER PRIMARY KEY, NAME VARCHAR(50))"); }

  int64_t ConnectionId(DbConnection& con) {
    DbDataSet q(&con);
    q.SQL.Add(u"SELECT CONNECTION_ID() AS ID");
    q.Open();
    return q.Fields(0).AsInteger();
  }

  void Kill(int64_t id) { server.Exec("", "KILL " + std::to_string(id)); }
};

// The server drops the kept-open connection; every kind of later use reopens it once and works
// when the link is checked before the statement (here before every statement: no idle time).
TEST_F(MariaDbLink, DroppedConnectionIsReopenedByTheNextStatement) {
  DbConnection con(server.ConnectionString(database));
  con.LinkCheckIdleMs = 0;
  con.Open();

  struct Step {
    const char* what;
    std::function<void(DbConnection&)> use;
  };
  const std::vector<Step> steps = {
      {"query", [](DbConnection& c) {
         DbDataSet q(&c);
         q.SQL.Add(u"SELECT COUNT(*) FROM T");
         q.Open();
         EXPECT_EQ(q.RecordCount(), 1);
       }},
      {"command with parameters", [](DbConnection& c) {
         DbCommand cmd(&c);
         cmd.CommandText = u"INSERT INTO T (ID, NAME) VALUES (:ID, :NAME)";
         cmd.ParamByName(u"ID").Value = Variant(int32_t{7});
         cmd.ParamByName(u"NAME").Value = Variant(UnicodeString(u"nach KILL"));
         EXPECT_EQ(cmd.Execute(), 1);
       }},
      {"append and post", [](DbConnection& c) {
         DbDataSet q(&c);
         q.SQL.Add(u"SELECT * FROM T WHERE ID = 7");
         q.Open();
         q.Edit();
         q.FieldByName(u"NAME").SetAsString(u"edited");
         q.Post();
       }},
  };
  int opens = con.OpenCount();
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    int64_t before = ConnectionId(con);
    Kill(before);
    step.use(con);
    EXPECT_TRUE(con.Connected());
    EXPECT_EQ(con.OpenCount(), ++opens);
    EXPECT_NE(ConnectionId(con), before);
  }
  EXPECT_EQ(server.Exec(database, "SELECT ID, NAME FROM T"), "7\tedited\n");
}

// Without a check (the connection was used a moment ago, so the driver is not asked, which would
// cost a round trip): a read that meets the dropped link runs again on a new connection; a write
// that may have reached the server is not repeated: it fails with the driver's text, and the next
// statement opens a new connection.
TEST_F(MariaDbLink, DroppedConnectionWithinTheIdleTime) {
  DbConnection con(server.ConnectionString(database));
  con.LinkCheckIdleMs = 600000;
  Kill(ConnectionId(con));
  DbDataSet q(&con);
  q.SQL.Add(u"SELECT COUNT(*) FROM T");
  q.Open();
  EXPECT_EQ(q.Fields(0).AsInteger(), 0);
  EXPECT_EQ(con.OpenCount(), 2);
  Kill(ConnectionId(con));
  try {
    con.Execute(u"INSERT INTO T (ID, NAME) VALUES (1, 'maybe')");
    FAIL() << "no error";
  } catch (const EOleException& e) {
    EXPECT_NE(e.Message.find(u"connection"), UnicodeString::npos) << platform::WideToUtf8(e.Message);
  }
  EXPECT_FALSE(con.Connected());
  EXPECT_EQ(con.Execute(u"INSERT INTO T (ID, NAME) VALUES (2, 'kept')"), 1);
  EXPECT_EQ(con.OpenCount(), 3);
  EXPECT_EQ(server.Exec(database, "SELECT ID, NAME FROM T"), "2\tkept\n");
}

// Inside a transaction the lost work cannot be replayed: the statement fails and says so, and so
// does every statement until the transaction is ended (none runs in auto-commit on a new link, as
// if it were part of the transaction); the commit fails, the rollback succeeds, and the next
// statement opens a new connection.
TEST_F(MariaDbLink, DroppedConnectionInsideATransactionFailsUntilItEnds) {
  DbConnection con(server.ConnectionString(database));
  con.BeginTrans();
  con.Execute(u"INSERT INTO T (ID, NAME) VALUES (1, 'lost')");
  Kill(ConnectionId(con));
  for (const char16_t* sql : {u"INSERT INTO T (ID, NAME) VALUES (2, 'lost too')",
                              u"INSERT INTO T (ID, NAME) VALUES (4, 'never run')"}) {
    try {
      con.Execute(sql);
      FAIL() << "no error";
    } catch (const EOleException& e) {
      EXPECT_NE(e.Message.find(u"rolled back"), UnicodeString::npos) << platform::WideToUtf8(e.Message);
    }
    EXPECT_FALSE(con.Connected());
    EXPECT_TRUE(con.InTransaction());
  }
  EXPECT_THROW(con.CommitTrans(), EOleException);
  EXPECT_FALSE(con.InTransaction());
  EXPECT_EQ(con.Execute(u"INSERT INTO T (ID, NAME) VALUES (3, 'kept')"), 1);
  EXPECT_EQ(server.Exec(database, "SELECT ID, NAME FROM T"), "3\tkept\n");

  con.BeginTrans();
  Kill(ConnectionId(con));
  EXPECT_THROW(con.Execute(u"INSERT INTO T (ID, NAME) VALUES (5, 'lost')"), EOleException);
  con.RollbackTrans();  // the server rolled it back with the link
  EXPECT_FALSE(con.InTransaction());
  EXPECT_EQ(con.Execute(u"INSERT INTO T (ID, NAME) VALUES (6, 'kept')"), 1);
  EXPECT_EQ(server.Exec(database, "SELECT ID, NAME FROM T ORDER BY ID"), "3\tkept\n6\tkept\n");
}

// A named lock lives in the server's session. While a holder relies on it (HoldSession), a killed
// link is never replaced silently: whether the link is checked before the statement or the
// statement meets the dead link, reads and writes fail, and keep failing without opening a new
// link, until the holder lets go; then the next statement opens one, under a new epoch. Meanwhile
// another session gets the lock. The same when the connection string asks the driver to reconnect
// by itself (by name, by its bit in OPTION, or through a DSN that says so): the layer switches that
// off.
TEST_F(MariaDbLink, HeldSessionIsNeverReplacedSilently) {
  qztest::TempDir dir("qzdsn");
  std::string driver = qztest::MariaDbOdbcDriver();
  if (driver.front() == '{') driver = driver.substr(1, driver.size() - 2);
  qztest::WriteFile(dir.Path() + "/odbc.ini", "[qzreconnect]\nDriver=" + driver + "\nServer=127.0.0.1\nPort=" +
                                                  std::to_string(server.Port()) + "\nUser=" + server.User() +
                                                  "\nPassword=" + server.Password() + "\nDatabase=" + database +
                                                  "\nAUTO_RECONNECT=1\n");
  qztest::ScopedEnv ini("ODBCINI", dir.Path() + "/odbc.ini");
  const std::string plain = server.ConnectionStringUtf8(database);
  for (const std::string& connection : {plain, plain + "AUTO_RECONNECT=1;", plain + "OPTION=4194304;",
                                        std::string("DSN=qzreconnect;")})
  for (const int idleMs : {0, 600000}) {
    SCOPED_TRACE(connection.substr(connection.find(";Database=") == std::string::npos ? 0 : connection.find(";Database=")) +
                 " idle " + std::to_string(idleMs));
    server.Exec(database, "DELETE FROM T");
    DbConnection con(platform::Utf8ToWide(connection));
    con.LinkCheckIdleMs = idleMs;
    DbDataSet lock(&con);
    lock.SQL.Add(u"SELECT GET_LOCK('held.session', 0)");
    lock.Open();
    ASSERT_EQ(lock.Fields(0).AsInteger(), 1);
    con.HoldSession();
    const uint64_t epoch = con.Epoch();
    const int opens = con.OpenCount();
    Kill(ConnectionId(con));
    const std::vector<std::function<void()>> uses = {
        [&] {
          DbDataSet q(&con);
          q.SQL.Add(u"SELECT COUNT(*) FROM T");
          q.Open();
        },
        [&] {
          DbCommand cmd(&con);
          cmd.CommandText = u"INSERT INTO T (ID, NAME) VALUES (:ID, 'without the lock')";
          cmd.ParamByName(u"ID").Value = Variant(int32_t{1});
          cmd.Execute();
        },
        [&] { con.BeginTrans(); },
    };
    for (const auto& use : uses) {
      try {
        use();
        FAIL() << "no error";
      } catch (const EOleException& e) {
        EXPECT_NE(e.Message.find(u"session's locks"), UnicodeString::npos) << platform::WideToUtf8(e.Message);
      }
      EXPECT_TRUE(con.SessionLost());
      EXPECT_EQ(con.OpenCount(), opens);
      EXPECT_EQ(con.Epoch(), epoch);
    }
    EXPECT_EQ(server.Exec(database, "SELECT GET_LOCK('held.session', 10)"), "1\n");
    con.ReleaseSession();
    EXPECT_FALSE(con.SessionLost());
    EXPECT_EQ(con.Execute(u"INSERT INTO T (ID, NAME) VALUES (2, 'after')"), 1);
    EXPECT_NE(con.Epoch(), epoch);
    EXPECT_EQ(server.Exec(database, "SELECT ID, NAME FROM T"), "2\tafter\n");
  }
}

// DECIMAL and NUMERIC values are read exactly, never through a double: whole numbers as Int64 (or
// their text beyond 64 bits), up to four decimals as Currency, wider values as their exact text.
TEST_F(MariaDbLink, DecimalsReadExactly) {
  server.Exec(database,
              "CREATE TABLE D (ID INTEGER PRIMARY KEY, A DECIMAL(18,4), B DECIMAL(20,0), C DECIMAL(38,10), E NUMERIC(9,0));"
              "INSERT INTO D VALUES (1, 12345678901234.5678, 99999999999999999999,"
              " 1234567890123456789012345678.0123456789, 123456789);"
              "INSERT INTO D VALUES (2, -0.0001, -9223372036854775808, -0.0000000001, -1);"
              "INSERT INTO D VALUES (3, NULL, 9223372036854775807, 0, 0);");
  DbConnection con(server.ConnectionString(database));
  DbDataSet q(&con);
  q.SQL.Add(u"SELECT A, B, C, E FROM D ORDER BY ID");
  q.Open();
  EXPECT_EQ(q.FieldByName(u"A").DataType(), varCurrency);
  EXPECT_EQ(q.FieldByName(u"B").DataType(), varInt64);
  EXPECT_EQ(q.FieldByName(u"C").DataType(), varOleStr);
  EXPECT_EQ(q.FieldByName(u"E").DataType(), varInt64);
  ASSERT_EQ(q.RecordCount(), 3);
  EXPECT_EQ(q.Fields(0).Value().VarType(), varCurrency);
  EXPECT_EQ(q.Fields(0).Value().AsCurrencyScaled(), 123456789012345678LL);
  EXPECT_EQ(q.Fields(1).Value().VarType(), varOleStr);  // beyond 64 bits: the exact text
  EXPECT_EQ(q.Fields(1).AsString(), u"99999999999999999999");
  EXPECT_EQ(q.Fields(2).AsString(), u"1234567890123456789012345678.0123456789");
  EXPECT_EQ(q.Fields(3).Value().VarType(), varInt64);
  EXPECT_EQ(q.Fields(3).AsInteger(), 123456789);
  q.Next();
  EXPECT_EQ(q.Fields(0).Value().AsCurrencyScaled(), -1);
  EXPECT_EQ(q.Fields(1).Value().VarType(), varInt64);
  EXPECT_EQ(q.Fields(1).AsInteger(), INT64_MIN);
  EXPECT_EQ(q.Fields(2).AsString(), u"-0.0000000001");
  q.Next();
  EXPECT_TRUE(q.Fields(0).IsNull());
  EXPECT_EQ(q.Fields(1).AsInteger(), INT64_MAX);
  EXPECT_EQ(q.Fields(2).AsString(), u"0.0000000000");
}

// An amount read from a DECIMAL(18,4) column (as a currency) goes back unchanged, every digit of
// it: into another column through a data set's edit, and as the original value that finds a row
// without a primary key (where a double would match its neighbour too).
TEST_F(MariaDbLink, DecimalsWrittenBackKeepEveryDigit) {
  server.Exec(database,
              "CREATE TABLE D (ID INTEGER PRIMARY KEY, A DECIMAL(18,4), B DECIMAL(18,4));"
              "INSERT INTO D VALUES (1, 12345678901234.5678, NULL), (2, -99999999999999.9999, NULL), (3, 0.0001, NULL);"
              "CREATE TABLE NK (A DECIMAL(18,4), N INTEGER);"
              "INSERT INTO NK VALUES (12345678901234.5677, 0), (12345678901234.5678, 0);");
  DbConnection con(server.ConnectionString(database));
  DbDataSet q(&con);
  q.SQL.Add(u"SELECT ID, A, B FROM D ORDER BY ID");
  q.Open();
  for (q.First(); !q.Eof(); q.Next()) {
    q.Edit();
    q.FieldByName(u"B").SetValue(q.FieldByName(u"A").Value());
    q.Post();
  }
  EXPECT_EQ(server.Exec(database, "SELECT ID, B, A = B FROM D ORDER BY ID"),
            "1\t12345678901234.5678\t1\n2\t-99999999999999.9999\t1\n3\t0.0001\t1\n");

  DbDataSet n(&con);
  n.SQL.Add(u"SELECT A, N FROM NK ORDER BY A");
  n.Open();
  n.Edit();
  n.FieldByName(u"N").SetValue(Variant(int32_t{1}));
  n.Post();
  EXPECT_EQ(server.Exec(database, "SELECT A, N FROM NK ORDER BY A"),
            "12345678901234.5677\t1\n12345678901234.5678\t0\n");
}

// Currency parameters compare as numbers: two of them with each other (<, =, GREATEST) in a few
// hundred random pairs, as Python's decimal compares them, and a text column with one as the
// server's own client compares it with the same amount written as a literal ('12.50' and ' 1.5'
// match 12.5 and 1.5). A text column written from a currency holds the amount's exact text.
TEST_F(MariaDbLink, CurrencyParametersCompareAsNumbers) {
  std::mt19937_64 random(69);
  auto amount = [&]() -> int64_t {
    switch (random() % 4) {
      case 0: return static_cast<int64_t>(random() % 20001) - 10000;                    // small, 0-4 decimals
      case 1: return (static_cast<int64_t>(random() % 2001) - 1000) * 10000;            // whole
      case 2: return static_cast<int64_t>(random());                                    // up to 15 digits before the point
      default: return (static_cast<int64_t>(random() % 2001) - 1000) * 10000 + static_cast<int64_t>(random() % 3) - 1;
    }
  };
  std::vector<std::pair<int64_t, int64_t>> pairs;
  for (int i = 0; i < 300; ++i) {
    const int64_t a = amount();
    // Every third pair a neighbour of the first: one ten-thousandth apart, or the same.
    pairs.emplace_back(a, i % 3 == 0 ? a + static_cast<int64_t>(random() % 3) - 1 : amount());
  }
  pairs.emplace_back(-10000, -20000);
  pairs.emplace_back(100000, 99999);
  pairs.emplace_back(INT64_MIN, INT64_MAX);
  DbConnection con(server.ConnectionString(database));
  std::string input, layer;
  for (const auto& [a, b] : pairs) {
    const std::vector<Variant> values{Variant::FromCurrencyScaled(a), Variant::FromCurrencyScaled(b),
                                      Variant::FromCurrencyScaled(a), Variant::FromCurrencyScaled(b),
                                      Variant::FromCurrencyScaled(a), Variant::FromCurrencyScaled(b)};
    const auto r = con.Run(u"SELECT ? < ?, ? = ?, CAST(GREATEST(?, ?) AS CHAR)", values, -1, true, false);
    ASSERT_EQ(r.Rows.size(), 1u);
    input += platform::CurrencyToStr(a) + " " + platform::CurrencyToStr(b) + "\n";
    layer += std::to_string(r.Rows[0][0].AsInt64()) + " " + std::to_string(r.Rows[0][1].AsInt64()) + " " +
             platform::WideToUtf8(r.Rows[0][2].AsString()) + "\n";
  }
  // Python answers 0/1 for < and =, and whether the greatest the server gave is the greater one.
  const std::string script =
      "import sys\nfrom decimal import Decimal\nlines = sys.stdin.read().split('\\n')\n"
      "n = int(lines[0])\nfor i in range(n):\n"
      "    a, b = map(Decimal, lines[1 + i].split())\n"
      "    lt, eq, g = lines[1 + n + i].split()\n"
      "    print(int(a < b) == int(lt), int(a == b) == int(eq), Decimal(g) == max(a, b))\n";
  const auto py = qztest::RunProcess({"python3", "-c", script}, std::to_string(pairs.size()) + "\n" + input + layer);
  ASSERT_EQ(py.ExitCode, 0) << py.Err;
  int wrong = 0;
  for (const auto& row : qztest::SplitRows(py.Out)) wrong += row.size() != 1 || row[0] != "True True True";
  EXPECT_EQ(wrong, 0) << py.Out.substr(0, 2000);
  EXPECT_EQ(qztest::SplitRows(py.Out).size(), pairs.size());

  // Marks in literals and comments are no placeholders, whatever quotes and escapes surround them.
  const auto marks = con.Run(u"SELECT CONCAT('a\\'?', \"?\", '?''?') /* ? */ AS T, ? < ? # ?\n, GREATEST(?, ?) -- ?\n",
                             {Variant::FromCurrencyScaled(-10000), Variant::FromCurrencyScaled(-20000),
                              Variant::FromCurrencyScaled(100000), Variant::FromCurrencyScaled(99999)},
                             -1, true, false);
  ASSERT_EQ(marks.Rows.size(), 1u);
  EXPECT_EQ(platform::WideToUtf8(marks.Rows[0][0].AsString()), "a'???'?");
  EXPECT_EQ(marks.Rows[0][1].AsInt64(), 0);
  EXPECT_EQ(marks.Rows[0][2].AsCurrencyScaled(), 100000);

  server.Exec(database,
              "CREATE TABLE X (ID INTEGER PRIMARY KEY, V VARCHAR(30));"
              "INSERT INTO X VALUES (1, '12.50'), (2, ' 1.5'), (3, '12.5'), (4, '1.50'), (5, '-0.0001'), (6, 'abc'),"
              " (7, '922337203685477.5807'), (8, '0');");
  for (const int64_t scaled : {int64_t{125000}, int64_t{15000}, int64_t{-1}, int64_t{0}, INT64_MAX}) {
    SCOPED_TRACE(scaled);
    std::string ids;
    for (const auto& row : con.Run(u"SELECT ID FROM X WHERE V = ? ORDER BY ID", {Variant::FromCurrencyScaled(scaled)},
                                   -1, true, false)
                               .Rows)
      ids += std::to_string(row[0].AsInt64()) + "\n";
    EXPECT_EQ(ids, server.Exec(database, "SELECT ID FROM X WHERE V = " + platform::CurrencyToStr(scaled) + " ORDER BY ID"));
  }
  con.Run(u"INSERT INTO X (ID, V) VALUES (?, ?), (?, ?), (?, ?)",
          {Variant(int32_t{11}), Variant::FromCurrencyScaled(125000), Variant(int32_t{12}), Variant::FromCurrencyScaled(-1),
           Variant(int32_t{13}), Variant::FromCurrencyScaled(INT64_MIN)},
          -1, false, false);
  EXPECT_EQ(server.Exec(database, "SELECT V FROM X WHERE ID > 10 ORDER BY ID"), "12.5\n-0.0001\n-922337203685477.5808\n");
}

// Text written by the server's own client reads back the same whatever character set the
// connection asks for: UTF-8 connections are read as bytes and decoded here, others (where the
// driver's bytes are not UTF-8) through the driver's own UTF-16 conversion. (The characters are
// all in Latin-1: the driver converts a latin1 connection's bytes as ISO-8859-1.)
TEST_F(MariaDbLink, TextReadsTheSameInEveryConnectionCharacterSet) {
  server.Exec(database,
              "CREATE TABLE U (ID INTEGER PRIMARY KEY, V VARCHAR(60) CHARACTER SET utf8mb4, L LONGTEXT CHARACTER SET utf8mb4);"
              "INSERT INTO U VALUES (1, CONVERT(X'4772C3BCC39F6520C2BD' USING utf8mb4),"
              " REPEAT(CONVERT(X'C3A478C2A9' USING utf8mb4), 30000)),"
              " (2, '', NULL);");
  const UnicodeString shortText = u"Gr\u00fc\u00dfe \u00bd";
  UnicodeString longText;
  for (int i = 0; i < 30000; ++i) longText += u"\u00e4x\u00a9";
  for (const char* charset : {"", "CHARSET=utf8mb4;", "CHARSET=latin1;"}) {
    SCOPED_TRACE(charset);
    DbConnection con(platform::Utf8ToWide(server.ConnectionStringUtf8(database) + charset));
    DbDataSet q(&con);
    q.SQL.Add(u"SELECT V, L FROM U ORDER BY ID");
    q.Open();
    ASSERT_EQ(q.RecordCount(), 2);
    EXPECT_EQ(q.Fields(0).AsString(), shortText);
    EXPECT_EQ(q.Fields(1).AsString(), longText);
    q.Next();
    EXPECT_EQ(q.Fields(0).AsString(), u"");
    EXPECT_FALSE(q.Fields(0).IsNull());
    EXPECT_TRUE(q.Fields(1).IsNull());
  }
}

TEST_F(MariaDbLink, WrongPasswordIsAClearError) {
  std::string cs = server.ConnectionStringUtf8(database);
  cs.replace(cs.find("Pwd=") + 4, server.Password().size(), "wrong");
  DbConnection con(platform::Utf8ToWide(cs));
  try {
    con.Open();
    FAIL() << "no error";
  } catch (const EOleException& e) {
    EXPECT_NE(e.Message.find(u"Access denied"), UnicodeString::npos) << e.what();
  }
}

// A currency parameter's placeholder is found where the server finds it, and nothing else of the
// statement changes: "--" followed by no blank is two minus signs, an executable comment's content
// runs, and with NO_BACKSLASH_ESCAPES (an administrator's sql_mode) a backslash ends nothing. Each
// statement answers what the server's own client answers with the amounts written as literals.
TEST_F(MariaDbLink, CurrencyPlaceholdersAreFoundAsTheServerReadsTheStatement) {
  struct Case {
    const char* mode;
    const char16_t* sql;
    std::vector<int64_t> amounts;  // in ten-thousandths
    std::string literal;           // the same statement with the amounts written out
  };
  const std::vector<Case> cases = {
      {"", u"SELECT ? < ?, 1--?", {-10000, -20000, 30000}, "SELECT -1 < -2, 1--3"},
      {"", u"SELECT ? < ? /*!100000 AND ? = ? */", {-10000, -20000, 10000, 10000}, "SELECT -1 < -2 /*!100000 AND 1 = 1 */"},
      {"", u"SELECT ? < ? /*M!100000 AND ? = ? */", {-10000, -20000, 10000, 10000}, "SELECT -1 < -2 /*M!100000 AND 1 = 1 */"},
      {"NO_BACKSLASH_ESCAPES", u"SELECT 'C:\\' AS P, ? < ?", {-10000, -20000}, "SELECT 'C:\\' AS P, -1 < -2"},
      {"NO_BACKSLASH_ESCAPES", u"SELECT 'C:\\', ?, '?'", {125000}, "SELECT 'C:\\', 12.5, '?'"},
  };
  DbConnection con(server.ConnectionString(database));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.literal + " (sql_mode " + c.mode + ")");
    con.Execute(u"SET SESSION sql_mode = '" + platform::Utf8ToWide(c.mode) + u"'");
    std::vector<Variant> values;
    for (const int64_t a : c.amounts) values.push_back(Variant::FromCurrencyScaled(a));
    const auto r = con.Run(c.sql, values, -1, true, false);
    ASSERT_EQ(r.Rows.size(), 1u);
    std::string got;
    for (const auto& v : r.Rows[0])
      got += (got.empty() ? "" : "\t") + platform::WideToUtf8(v.AsString());
    EXPECT_EQ(got + "\n", server.Exec(database, std::string("SET SESSION sql_mode = '") + c.mode + "'; " + c.literal));
  }
  // Placeholders that are not the values' number: the statement is refused, not run with the
  // currency bound as a text.
  con.Execute(u"SET SESSION sql_mode = DEFAULT");
  for (const char16_t* sql : {u"SELECT ? -- ?", u"SELECT ?, '?'"}) {
    try {
      con.Run(sql, {Variant::FromCurrencyScaled(10000), Variant::FromCurrencyScaled(20000)}, -1, true, false);
      ADD_FAILURE() << platform::WideToUtf8(sql) << " ran";
    } catch (const EOleException& e) {
      EXPECT_NE(platform::WideToUtf8(e.Message).find("placeholders (1) are not as many as its values (2)"), std::string::npos)
          << platform::WideToUtf8(e.Message);
    }
  }
}

// Statements whose reading depends on the server's version and the session's sql_mode, with a
// currency and other values: each answers what the server answers when it prepares the very same
// text itself (PREPARE ... FROM, placeholders and all) and runs it with the same values (EXECUTE
// ... USING, the amounts as DECIMALs). A versioned comment the server skips may hold a quote; one
// it runs holds code; with ANSI_QUOTES (and ORACLE, which holds it) a backslash in double quotes
// is part of a name. What cannot be read for sure is refused, not run.
TEST_F(MariaDbLink, CurrencyStatementsAnswerAsTheServerPreparesThem) {
  struct Value {
    int64_t amount;    // in ten-thousandths, where text is null
    const char* text;  // a text value
  };
  struct Case {
    const char* mode;
    const char16_t* sql;
    std::vector<Value> values;
  };
  const std::vector<Case> cases = {
      {"", u"SELECT ? < ? /*!99999 ' */, 'why?'", {{-10000, nullptr}, {-20000, nullptr}}},
      {"", u"SELECT ? /*!80000 ' */, 'why?', ?", {{0, "0042"}, {15000, nullptr}}},
      {"", u"SELECT ? < ? /*!50700 ' */, 'why?' /*!50699 , ? = 1.5 */", {{-10000, nullptr}, {-20000, nullptr}, {15000, nullptr}}},
      {"", u"SELECT ? < ? /*M!999999 ' */, 'why?'", {{-10000, nullptr}, {-20000, nullptr}}},
      {"", u"SELECT ? < ? /*M!50700 , ? */, 'why?'", {{-10000, nullptr}, {-20000, nullptr}, {0, "0042"}}},
      {"", u"SELECT ? < ? /*!, ? */", {{-10000, nullptr}, {-20000, nullptr}, {125000, nullptr}}},
      {"", u"SELECT ? < ? AS \"a\\\"\", 'why?', ?", {{-10000, nullptr}, {-20000, nullptr}, {0, "0042"}}},
      {"ANSI_QUOTES", u"SELECT ? < ? AS \"a\\\", 'why?', ?", {{-10000, nullptr}, {-20000, nullptr}, {0, "0042"}}},
      {"ORACLE", u"SELECT ? < ? AS \"a\\\", 'why?', ?", {{-10000, nullptr}, {-20000, nullptr}, {0, "0042"}}},
      {"ANSI_QUOTES,NO_BACKSLASH_ESCAPES", u"SELECT 'C:\\', ? < ? AS \"a\\\", 'why?'", {{-10000, nullptr}, {-20000, nullptr}}},
      // A versioned comment the server skips holds a comment of its own: the server ends it at the
      // second "*/", so the quote inside is no quote.
      {"", u"SELECT ? /*!99999 /* */ ' */, ?, 'why?'", {{0, "0042"}, {15000, nullptr}}},
      {"", u"SELECT ? /*!99999 /* /* */ ' */, 'why?'", {{-10000, nullptr}}},
  };
  DbConnection con(server.ConnectionString(database));
  for (const Case& c : cases) {
    const std::string sql = platform::WideToUtf8(c.sql);
    SCOPED_TRACE(sql + " (sql_mode " + c.mode + ")");
    con.Execute(u"SET SESSION sql_mode = '" + platform::Utf8ToWide(c.mode) + u"'");
    std::vector<Variant> values;
    std::string hex, sets, names;
    for (const unsigned char ch : sql) hex += "0123456789ABCDEF"[ch >> 4], hex += "0123456789ABCDEF"[ch & 15];
    for (size_t k = 0; k < c.values.size(); ++k) {
      const Value& v = c.values[k];
      const std::string name = "@p" + std::to_string(k);
      std::string literal;
      if (v.text) {
        values.push_back(Variant(platform::Utf8ToWide(v.text)));
        literal = std::string("'") + v.text + "'";
      } else {
        values.push_back(Variant::FromCurrencyScaled(v.amount));
        const std::string amount = platform::CurrencyToStr(v.amount);
        const size_t point = amount.find('.');
        literal = "CAST(" + amount + " AS DECIMAL(19," +
                  std::to_string(point == std::string::npos ? 0 : amount.size() - point - 1) + "))";
      }
      sets += "SET " + name + " = " + literal + "; ";
      names += (names.empty() ? "" : ", ") + name;
    }
    const auto r = con.Run(c.sql, values, -1, true, false);
    ASSERT_EQ(r.Rows.size(), 1u);
    std::string got;
    for (const auto& v : r.Rows[0]) got += (got.empty() ? "" : "\t") + platform::WideToUtf8(v.AsString());
    EXPECT_EQ(got + "\n", server.Exec(database, std::string("SET SESSION sql_mode = '") + c.mode + "'; SET @q = 0x" +
                                                    hex + "; PREPARE s FROM @q; " + sets + "EXECUTE s USING " + names));
  }
  // A comment inside an executable comment: refused, not run.
  con.Execute(u"SET SESSION sql_mode = DEFAULT");
  try {
    con.Run(u"SELECT ? /*!100000 + 1 /* ' */ */, 'why?'", {Variant::FromCurrencyScaled(10000)}, -1, true, false);
    ADD_FAILURE() << "ran";
  } catch (const EOleException& e) {
    EXPECT_NE(platform::WideToUtf8(e.Message).find("cannot read for sure"), std::string::npos)
        << platform::WideToUtf8(e.Message);
  }
}

}  // namespace
