// One suite of statement shapes, run on every backend: SQLite through its ODBC driver
// (OdbcDatabase_test.cpp) and a private MariaDB server (OdbcMariaDb_integration_test.cpp).
// What our layer wrote is checked with the database's own command-line client.
#pragma once

#include <gtest/gtest.h>

#include <iconv.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "CodePage.h"
#include "Database.h"
#include "DbFixtures.h"
#include "Exceptions.h"
#include "SysUtils.h"
#include "Variant.h"

namespace odbc_suite {

using platform::DbCommand;
using platform::DbConnection;
using platform::DbDataSet;
using platform::EncodeDate;
using platform::EncodeTime;

struct SqliteBackend {
  qztest::SqliteDb db;
  static constexpr const char* Name = "SQLite";
  UnicodeString ConnectionString() const { return db.ConnectionString(); }
  std::string Cli(const std::string& sql) const { return db.Exec(sql); }
  std::string Schema() const { return "main"; }
  // Column types of the test tables.
  static constexpr const char* Text = "VARCHAR(200)";
  static constexpr const char* DateTime = "DATETIME";
  static constexpr const char* Blob = "BLOB";
  static constexpr const char* Double = "DOUBLE";
  static constexpr const char* LongText = "TEXT";
  // The driver stores a text holding U+0000 whole but gives back only what precedes it.
  static constexpr bool KeepsNul = false;
  // Numbers are kept as REAL or INTEGER only: a DECIMAL column holds what a double holds.
  static constexpr bool ExactDecimals = false;
};

struct MariaDbBackend {
  qztest::MariaDbServer& server = qztest::MariaDbServer::Shared();
  std::string database = server.CreateDatabase();
  static constexpr const char* Name = "MariaDB";
  UnicodeString ConnectionString() const { return server.ConnectionString(database); }
  std::string Cli(const std::string& sql) const { return server.Exec(database, sql); }
  std::string Schema() const { return database; }
  static constexpr const char* Text = "VARCHAR(200)";
  static constexpr const char* DateTime = "DATETIME(3)";
  static constexpr const char* Blob = "LONGBLOB";
  static constexpr const char* Double = "DOUBLE";
  static constexpr const char* LongText = "MEDIUMTEXT";
  static constexpr bool KeepsNul = true;
  static constexpr bool ExactDecimals = true;
};

using qztest::Hex;

inline std::string U8(const UnicodeString& s) { return platform::WideToUtf8(s); }

template <class Backend>
class StatementShape : public ::testing::Test {
 protected:
  Backend backend;
  std::unique_ptr<DbConnection> con;

  void SetUp() override {
    backend.Cli(std::string("CREATE TABLE T (ID BIGINT PRIMARY KEY, NAME ") + Backend::Text +
                ", AMOUNT " + Backend::Double + ", CREATED " + Backend::DateTime + ", DATA " +
                Backend::Blob + ")");
    con = std::make_unique<DbConnection>(backend.ConnectionString());
  }

  std::string Cli(const std::string& sql) { return backend.Cli(sql); }
};

TYPED_TEST_SUITE_P(StatementShape);

// A text with a quote, a backslash, umlauts, a non-BMP character and a percent sign.
inline const UnicodeString kTrickyText = u"O'Neil \\ \"Gr\u00FC\u00DFe\" \U0001F600 100%";

TYPED_TEST_P(StatementShape, SelectFetchesEveryRowIntoMemory) {
  this->Cli(
      "INSERT INTO T (ID, NAME, AMOUNT, CREATED, DATA) VALUES "
      "(1, 'eins', 1.5, '2024-02-29 13:45:07.123', X'00FF27'),"
      "(2, 'zwei \xC3\xA4', -2.25, '1999-12-31 23:59:59.000', NULL),"
      "(3, NULL, NULL, NULL, X'')");
  DbDataSet q(this->con.get());
  q.SQL.Add(u"SELECT ID, NAME, AMOUNT, CREATED, DATA");
  q.SQL.Add(u"FROM T ORDER BY ID");
  q.Open();
  ASSERT_EQ(q.RecordCount(), 3);
  EXPECT_EQ(q.FieldNames(), (std::vector<UnicodeString>{u"ID", u"NAME", u"AMOUNT", u"CREATED", u"DATA"}));
  EXPECT_TRUE(q.Fields(0).DataType() == varInteger || q.Fields(0).DataType() == varInt64);
  EXPECT_EQ(q.FieldByName(u"name").DataType(), varOleStr);
  EXPECT_EQ(q.FieldByName(u"Amount").DataType(), varDouble);
  EXPECT_EQ(q.FieldByName(u"created").DataType(), varDate);
  EXPECT_EQ(q.FieldByName(u"DATA").DataType(), varArray | varByte);

  struct Row {
    int64_t id;
    UnicodeString name;
    double amount;
    TDateTime created;
    std::string data;
    bool dataNull;
  };
  const std::vector<Row> expected = {
      {1, u"eins", 1.5, EncodeDate(2024, 2, 29) + EncodeTime(13, 45, 7, 123), std::string("\x00\xFF'", 3), false},
      {2, u"zwei \u00E4", -2.25, EncodeDate(1999, 12, 31) + EncodeTime(23, 59, 59, 0), "", true},
      {3, u"", 0, 0, "", false},
  };
  q.First();
  EXPECT_TRUE(q.Bof());
  for (const Row& row : expected) {
    ASSERT_FALSE(q.Eof());
    SCOPED_TRACE(row.id);
    EXPECT_EQ(q.Fields(0).AsInteger(), row.id);
    EXPECT_EQ(q.FieldByName(u"NAME").AsString(), row.name);
    EXPECT_DOUBLE_EQ(q.FieldByName(u"AMOUNT").AsFloat(), row.amount);
    EXPECT_NEAR(q.FieldByName(u"CREATED").AsDateTime(), row.created, 1e-9);
    EXPECT_EQ(q.FieldByName(u"DATA").IsNull(), row.dataNull);
    EXPECT_EQ(q.FieldByName(u"DATA").AsBytes(), row.data);
    q.Next();
  }
  EXPECT_TRUE(q.Eof());
  EXPECT_TRUE(q.FieldByName(u"NAME").IsNull());  // the third row's NAME
  q.Prior();
  EXPECT_EQ(q.RecNo(), 2);
  q.Last();
  EXPECT_EQ(q.Fields(0).AsInteger(), 3);
  EXPECT_THROW(q.FieldByName(u"MISSING"), EOleException);
  EXPECT_EQ(q.FindField(u"MISSING"), nullptr);
}

// Results of fixed-size columns are read in blocks of rows, others value by value: both ways
// must give the same values, across block boundaries, NULLs and characters of every length.
TYPED_TEST_P(StatementShape, BlockReadsGiveWhatValueReadsGive) {
  this->Cli(
      "INSERT INTO T (ID, NAME, AMOUNT, CREATED, DATA) "
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 700) "
      "SELECT x, CASE WHEN x % 7 = 0 THEN NULL WHEN x % 5 = 0 THEN '' "
      "ELSE REPLACE('n# Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC \xF0\x9F\x98\x80', '#', x) END, "
      "CASE WHEN x % 11 = 0 THEN NULL ELSE x / 4.0 END, "
      "CASE WHEN x % 13 = 0 THEN NULL ELSE '2024-02-29 13:45:07.000' END, X'01' FROM c");
  auto read = [&](const char16_t* sql) {
    DbDataSet q(this->con.get());
    q.SQL.Add(sql);
    q.Open();
    std::vector<std::vector<UnicodeString>> rows;
    for (q.First(); !q.Eof(); q.Next()) {
      std::vector<UnicodeString> row;
      for (int i = 0; i < 4; ++i) row.push_back(q.Fields(i).IsNull() ? u"<null>" : q.Fields(i).AsString());
      rows.push_back(std::move(row));
    }
    return rows;
  };
  const auto blocks = read(u"SELECT ID, NAME, AMOUNT, CREATED FROM T ORDER BY ID");
  const auto values = read(u"SELECT ID, NAME, AMOUNT, CREATED, DATA FROM T ORDER BY ID");
  ASSERT_EQ(blocks.size(), 700u);
  EXPECT_EQ(blocks, values);
  EXPECT_EQ(blocks[0][1], u"n1 Gr\u00FC\u00DFe \u20AC \U0001F600");
  EXPECT_EQ(blocks[6][1], u"<null>");
  EXPECT_EQ(blocks[4][1], u"");
  EXPECT_EQ(blocks[10][2], u"<null>");
  EXPECT_EQ(blocks[12][3], u"<null>");
}

TYPED_TEST_P(StatementShape, EmptyResultStillHasItsColumns) {
  DbDataSet q(this->con.get());
  q.SQL.Add(u"SELECT * FROM T WHERE ID IS NULL");
  q.Open();
  EXPECT_EQ(q.RecordCount(), 0);
  EXPECT_TRUE(q.Eof());
  EXPECT_TRUE(q.Bof());
  EXPECT_TRUE(q.IsEmpty());
  EXPECT_EQ(q.FieldNames(), (std::vector<UnicodeString>{u"ID", u"NAME", u"AMOUNT", u"CREATED", u"DATA"}));
  EXPECT_EQ(q.FieldByName(u"CREATED").DataType(), varDate);
  EXPECT_EQ(q.FieldByName(u"NAME").DataType(), varOleStr);
  EXPECT_TRUE(q.FieldByName(u"NAME").IsNull());
  EXPECT_EQ(q.FieldByName(u"NAME").AsString(), u"");
}

// Each value goes in through a ":NAME" parameter, is checked with the command-line client,
// found again through a parameter in a WHERE clause, and read back unchanged.
TYPED_TEST_P(StatementShape, ParametersAreBoundByType) {
  struct Case {
    const char* column;
    Variant value;
    std::string cliExpr;      // what the client selects
    std::string cliExpected;  // what it prints
  };
  const std::string tricky = U8(kTrickyText);
  const std::string bytes("\x00'\\\"\xFF;--", 8);
  const std::vector<Case> cases = {
      {"NAME", Variant::FromOleStr(kTrickyText), "HEX(NAME)", Hex(tricky)},
      {"NAME", Variant(UnicodeString(u"")), "LENGTH(NAME)", "0"},
      {"NAME", Variant::FromAnsi(std::string("caf\xE9")), "HEX(NAME)", Hex("caf\xC3\xA9")},
      {"ID", Variant(int64_t{9007199254740993}), "ID", "9007199254740993"},
      {"ID", Variant(int32_t{-42}), "ID", "-42"},
      {"AMOUNT", Variant(1234.5), "AMOUNT", "1234.5"},
      {"CREATED", Variant::FromDate(EncodeDate(2024, 2, 29) + EncodeTime(13, 45, 7, 123)), "CREATED",
       "2024-02-29 13:45:07.123"},
      {"DATA", Variant::FromBytes(bytes), "HEX(DATA)", Hex(bytes)},
  };
  int id = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.column) + " " + c.cliExpected);
    this->Cli("DELETE FROM T");
    std::string column = c.column;
    int rowId = ++id;
    DbCommand insert(this->con.get());
    if (column == "ID") {
      insert.CommandText = u"INSERT INTO T (ID, NAME) VALUES (:V, 'x')";
    } else {
      insert.CommandText = u"INSERT INTO T (ID, " + platform::ToU16(column) + u") VALUES (:ID, :V)";
      insert.ParamByName(u"id").Value = Variant(int32_t{rowId});
    }
    insert.ParamByName(u"V").Value = c.value;
    EXPECT_EQ(insert.Execute(), 1);

    std::string cliOut = this->Cli("SELECT " + c.cliExpr + " FROM T");
    EXPECT_EQ(cliOut, c.cliExpected + "\n");

    DbDataSet q(this->con.get());
    q.SQL.Add(u"SELECT " + platform::ToU16(column) + u" AS V, ':V' AS LIT FROM T WHERE " +
              platform::ToU16(column) + u" = :V AND :V = :V");
    q.ParamByName(u"v").Value = c.value;
    EXPECT_EQ(q.Parameters().Count(), 1);
    q.Open();
    ASSERT_EQ(q.RecordCount(), 1);
    EXPECT_EQ(q.FieldByName(u"LIT").AsString(), u":V");
    const Variant got = q.FieldByName(u"V").Value();
    if (c.value.VarType() == varDate) {
      EXPECT_NEAR(got.AsDateTime(), c.value.AsDateTime(), 1e-9);
    } else if (c.value.IsNumeric()) {
      EXPECT_EQ(got.AsDouble(), c.value.AsDouble());
    } else if (c.value.VarType() == (varArray | varByte)) {
      EXPECT_EQ(got.AsBytes(), c.value.AsBytes());
    } else if (c.value.VarType() == varString) {
      EXPECT_EQ(got.AsString(), platform::AnsiToWide(c.value.AsBytes()));
    } else {
      EXPECT_EQ(got.AsString(), c.value.AsString());
    }
  }

  // NULL binds as NULL; a parameter without a value is refused before anything runs.
  DbCommand cmd(this->con.get());
  cmd.CommandText = u"INSERT INTO T (ID, NAME) VALUES (:ID, :NAME)";
  cmd.ParamByName(u"ID").Value = Variant(int32_t{1});
  EXPECT_THROW(cmd.Execute(), EOleException);
  cmd.ParamByName(u"NAME").Value = Variant::Null();
  cmd.Execute();
  EXPECT_EQ(this->Cli("SELECT COUNT(*) FROM T WHERE ID = 1 AND NAME IS NULL"), "1\n");
}

// A currency amount (ten-thousandths in 64 bits: up to 19 digits) reaches the database exactly:
// a DECIMAL(19,4) column holds every digit (where the database keeps exact decimals), a DOUBLE
// column the double nearest to the amount (as the C library's strtod and the database's own
// parser read its decimal text), a BIGINT column the amount rounded as the database rounds it. The
// row is found again through the same parameter on each column and on an expression (which has
// no column type to turn a text into a number). SQLite keeps a number as REAL or INTEGER only:
// there the amount must arrive as a number of the same storage class as before, never as a text.
TYPED_TEST_P(StatementShape, CurrencyParametersKeepEveryDigit) {
  this->Cli("CREATE TABLE CUR (ID INTEGER PRIMARY KEY, D DECIMAL(19,4), R DOUBLE, I BIGINT)");
  struct Case {
    int64_t scaled;
    const char* decimal;  // the amount as DECIMAL(19,4) prints it
    const char* rounded;  // in a BIGINT column on MariaDB: half away from zero
  };
  const std::vector<Case> cases = {
      {INT64_MAX, "922337203685477.5807", "922337203685478"},
      {INT64_MIN, "-922337203685477.5808", "-922337203685478"},
      {-INT64_MAX, "-922337203685477.5807", "-922337203685478"},
      {123456789012345678, "12345678901234.5678", "12345678901235"},
      {123456789012344999, "12345678901234.4999", "12345678901234"},
      {-90071992547409930, "-9007199254740.9930", "-9007199254741"},
      {1, "0.0001", "0"},
      {-1, "-0.0001", "0"},
      {0, "0.0000", "0"},
      {-50, "-0.0050", "0"},
      {15000, "1.5000", "2"},
      {-25000, "-2.5000", "-3"},
      {1234567890123450000, "123456789012345.0000", "123456789012345"},
      {-9223372036854770000, "-922337203685477.0000", "-922337203685477"},
  };
  DbCommand insert(this->con.get());
  insert.CommandText = u"INSERT INTO CUR (ID, D, R, I) VALUES (1, :V, :V, :V)";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.decimal);
    const Variant amount = Variant::FromCurrencyScaled(c.scaled);
    const std::string literal = c.decimal;
    const bool whole = c.scaled % 10000 == 0;
    this->Cli("DELETE FROM CUR");
    insert.ParamByName(u"V").Value = amount;
    ASSERT_EQ(insert.Execute(), 1);

    // The database's own reading of the decimal literal is the reference.
    EXPECT_EQ(this->Cli("SELECT D = " + literal + ", R = " + literal + " FROM CUR"), "1\t1\n");
    if constexpr (TypeParam::ExactDecimals) {
      EXPECT_EQ(this->Cli("SELECT D, CAST(D * 10000 AS SIGNED), I FROM CUR"),
                literal + "\t" + std::to_string(c.scaled) + "\t" + c.rounded + "\n");
    } else {
      EXPECT_EQ(this->Cli("SELECT typeof(D), typeof(R), typeof(I), I = " + literal + " FROM CUR"),
                std::string(whole ? "integer" : "real") + "\treal\t" + (whole ? "integer" : "real") + "\t1\n");
    }

    std::vector<std::string> conditions = {"D = :V", "R = :V", "D + 0 = :V", "R + 0 = :V", ":V = D", "R = :V + 0"};
    if (whole) conditions.push_back("I = :V");
    for (const std::string& condition : conditions) {
      DbDataSet q(this->con.get());
      q.SQL.Add(u"SELECT COUNT(*) AS N FROM CUR WHERE " + platform::ToU16(condition));
      q.ParamByName(u"V").Value = amount;
      q.Open();
      EXPECT_EQ(q.Fields(0).AsInteger(), 1) << condition;
    }

    // The DOUBLE column holds the double nearest to the amount, as the C library reads it.
    char nearest[40];
    std::snprintf(nearest, sizeof nearest, "%.17g", std::strtod(c.decimal, nullptr));
    EXPECT_EQ(this->Cli(std::string("SELECT R = ") + nearest + " FROM CUR"), "1\n") << nearest;
    // (The SQLite driver reads a REAL back through a text of 15 digits: there only the database's
    // client shows what was stored.)
    if constexpr (TypeParam::ExactDecimals) {
      DbDataSet q(this->con.get());
      q.SQL.Add(u"SELECT D, R FROM CUR");
      q.Open();
      EXPECT_EQ(U8(q.FieldByName(u"D").AsString()), literal);
      EXPECT_EQ(q.FieldByName(u"R").AsFloat(), std::strtod(c.decimal, nullptr));
      // The comparison is exact too: the neighbours one ten-thousandth away are not found.
      this->Cli("INSERT INTO CUR (ID, D) SELECT 2, D + 0.0001 FROM CUR WHERE ID = 1");
      this->Cli("INSERT INTO CUR (ID, D) SELECT 3, D - 0.0001 FROM CUR WHERE ID = 1");
      DbDataSet n(this->con.get());
      n.SQL.Add(u"SELECT ID FROM CUR WHERE D = :V");
      n.ParamByName(u"V").Value = amount;
      n.Open();
      ASSERT_EQ(n.RecordCount(), 1);
      EXPECT_EQ(n.Fields(0).AsInteger(), 1);
    }
  }
}

// Values longer than the layer's read buffer arrive whole, surrogate pairs included.
TYPED_TEST_P(StatementShape, LongTextAndBinaryValuesRoundTrip) {
  this->Cli(std::string("CREATE TABLE LONGV (ID INTEGER PRIMARY KEY, V ") + TypeParam::LongText + ", B " +
            TypeParam::Blob + ")");
  UnicodeString text;
  std::string bytes;
  for (int i = 0; i < 7000; ++i) {
    text += (i % 3 == 0) ? UnicodeString(u"\U0001F600") : UnicodeString(u"\u00E4x");
    bytes.push_back(static_cast<char>(i * 7));
  }
  DbCommand insert(this->con.get());
  insert.CommandText = u"INSERT INTO LONGV (ID, V, B) VALUES (1, :V, :B)";
  insert.ParamByName(u"V").Value = Variant::FromOleStr(text);
  insert.ParamByName(u"B").Value = Variant::FromBytes(bytes);
  insert.Execute();
  EXPECT_EQ(this->Cli("SELECT HEX(V), HEX(B) FROM LONGV"), Hex(U8(text)) + "\t" + Hex(bytes) + "\n");
  DbDataSet q(this->con.get());
  q.SQL.Add(u"SELECT V, B FROM LONGV");
  q.Open();
  EXPECT_TRUE(q.Fields(0).AsString() == text);
  EXPECT_TRUE(q.Fields(1).AsBytes() == bytes);
}

// Long values around the size of the first piece that a value is read in (64 KiB: 32767 UTF-16
// units of text plus the terminating zero, 65536 bytes of binary) and of 10 MB come back byte
// for byte; text pieces may end inside a surrogate pair.
// A text handed over to the connection arrives whole, also where a pair of surrogates straddles
// the pieces it is handed to the driver in (256 Ki units), and is empty afterwards; a statement
// that fails before the driver has it (another of its values cannot be bound) gives it back.
TYPED_TEST_P(StatementShape, TakenTextsArriveWholeAndComeBackWhenTheStatementFails) {
  this->Cli(std::string("CREATE TABLE TAKEN (ID INTEGER PRIMARY KEY, V ") + TypeParam::LongText + ")");
  const size_t kPiece = 256 << 10;
  const std::vector<size_t> sizes = {1, 8001, kPiece - 1, kPiece, kPiece + 1, 2 * kPiece + 1};
  const UnicodeString pattern = u"abc\u00e4\u20ac\U0001F600\r\n";  // 9 units
  std::vector<UnicodeString> texts;
  this->con->BeginTrans();
  for (size_t i = 0; i < sizes.size(); ++i) {
    UnicodeString text;
    while (text.size() < sizes[i]) text += pattern;
    text.resize(sizes[i]);
    if (text.back() >= 0xD800 && text.back() < 0xDC00) text.back() = u'y';
    if (text.size() > kPiece) {
      text[kPiece - 1] = 0xD83D;  // a pair across the first cut
      text[kPiece] = 0xDE00;
    }
    UnicodeString taken = text;
    const auto result = this->con->RunTakingText(u"INSERT INTO TAKEN (ID, V) VALUES (?, ?)",
                                                 {Variant(static_cast<int64_t>(i)), Variant()}, 1, taken, 0);
    EXPECT_EQ(result.RowsAffected, 1);
    EXPECT_TRUE(taken.empty());
    texts.push_back(std::move(text));
  }
  this->con->CommitTrans();
  UnicodeString kept = texts.back();
  EXPECT_THROW(this->con->RunTakingText(u"UPDATE TAKEN SET V = ? WHERE ID = ?",
                                       {Variant(), Variant::FromArray({Variant(int64_t{1})})}, 0, kept, 0),
               EOleException);
  EXPECT_TRUE(kept == texts.back());
  DbDataSet q(this->con.get());
  q.SQL.Add(u"SELECT ID, V FROM TAKEN ORDER BY ID");
  q.Open();
  ASSERT_EQ(q.RecordCount(), static_cast<int>(sizes.size()));
  for (size_t i = 0; i < sizes.size(); ++i, q.Next()) {
    EXPECT_TRUE(q.Fields(1).AsString() == texts[i]) << "text of " << sizes[i];
  }
}

TYPED_TEST_P(StatementShape, LongValuesRoundTripAroundThePieceSize) {
  this->Cli(std::string("CREATE TABLE LONGP (ID INTEGER PRIMARY KEY, V ") + TypeParam::LongText + ", B " +
            TypeParam::Blob + ")");
  const size_t kTen = 10000000;
  const std::vector<size_t> sizes = {0, 1, 32766, 32767, 32768, 65535, 65536, 65537, kTen / 2, kTen};
  const UnicodeString pattern = u"abcdefgh\u00e4\U0001F600";  // 11 units, 14 bytes of UTF-8
  // One value per statement: a statement's packet must stay under the server's limit.
  DbCommand insert(this->con.get()), update(this->con.get());
  insert.CommandText = u"INSERT INTO LONGP (ID, V) VALUES (:ID, :V)";
  update.CommandText = u"UPDATE LONGP SET B = :B WHERE ID = :ID";
  std::vector<UnicodeString> texts;
  std::vector<std::string> blobs;
  for (size_t i = 0; i < sizes.size(); ++i) {
    UnicodeString text;
    text.reserve(sizes[i]);
    while (text.size() < sizes[i]) text += pattern;
    text.resize(sizes[i]);
    if (!text.empty() && text.back() >= 0xD800 && text.back() < 0xDC00) text.back() = u'y';  // no lone high surrogate
    std::string bytes(sizes[i], '\0');
    for (size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<char>((k * 131) >> 3);
    insert.ParamByName(u"ID").Value = Variant(static_cast<int64_t>(i));
    insert.ParamByName(u"V").Value = Variant::FromOleStr(text);
    insert.Execute();
    update.ParamByName(u"ID").Value = Variant(static_cast<int64_t>(i));
    update.ParamByName(u"B").Value = Variant::FromBytes(bytes);
    update.Execute();
    texts.push_back(std::move(text));
    blobs.push_back(std::move(bytes));
  }
  EXPECT_EQ(this->Cli("SELECT LENGTH(B) FROM LONGP WHERE ID = " + std::to_string(sizes.size() - 1)),
            std::to_string(kTen) + "\n");
  DbDataSet q(this->con.get());
  q.SQL.Add(u"SELECT ID, V, B FROM LONGP ORDER BY ID");
  q.Open();
  ASSERT_EQ(q.RecordCount(), static_cast<int>(sizes.size()));
  for (size_t i = 0; i < sizes.size(); ++i, q.Next()) {
    EXPECT_TRUE(q.Fields(1).AsString() == texts[i]) << "text of " << sizes[i];
    EXPECT_TRUE(q.Fields(2).AsBytes() == blobs[i]) << "bytes of " << sizes[i];
  }
}

// UTF-16 text as UTF-8, converted by the C library's iconv (an oracle independent of our layer).
inline std::string IconvUtf8(const UnicodeString& text) {
  iconv_t cd = iconv_open("UTF-8", "UTF-16LE");
  if (cd == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("iconv_open failed");
  std::string in(reinterpret_cast<const char*>(text.data()), text.size() * 2);
  std::string out(text.size() * 3 + 16, '\0');
  char* src = in.data();
  size_t srcLeft = in.size();
  char* dst = out.data();
  size_t dstLeft = out.size();
  const size_t r = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
  iconv_close(cd);
  if (r == static_cast<size_t>(-1)) throw std::runtime_error("iconv failed");
  out.resize(out.size() - dstLeft);
  return out;
}

// Every code point of the BMP, supplementary characters whose surrogate pairs use every high and
// every low surrogate, and U+0000 inside texts go in through a parameter and come back unchanged;
// the database's own client sees exactly the UTF-8 bytes. (UTF-16 units whose low byte is
// 0xD8-0xDB once made a driver's own wide conversion store bytes that were never given.) Where
// the driver cannot give a text holding U+0000 back whole, writing it fails and writes nothing. A
// surrogate without its partner (which the drivers would store as U+FFFD) fails the write too.
TYPED_TEST_P(StatementShape, EveryCodePointRoundTripsThroughAParameter) {
  this->Cli(std::string("CREATE TABLE CP (ID INTEGER PRIMARY KEY, V ") + TypeParam::LongText + ")");
  struct Case {
    std::string what;
    UnicodeString text;
    bool holdsNul = false;
    bool unpaired = false;
  };
  std::vector<Case> cases;
  for (char32_t block = 0; block < 0x10000; block += 0x1000) {
    UnicodeString text;
    for (char32_t cp = block; cp < block + 0x1000; ++cp) {
      if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF)) continue;
      text += static_cast<char16_t>(cp);
    }
    if (!text.empty()) cases.push_back({"BMP block " + std::to_string(block >> 12), text});
  }
  UnicodeString pairs;
  for (char32_t h = 0; h < 0x400; ++h) {
    const char32_t cp = 0x10000 + (h << 10) + ((h * 7) & 0x3FF);
    pairs += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
    pairs += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
  }
  pairs += u"\U0010FFFF\U00010000\U0001F600";
  cases.push_back({"surrogate pairs", pairs});
  cases.push_back({"U+0000 alone", UnicodeString(1, u'\0'), true});
  cases.push_back({"U+0000 inside", UnicodeString(u"a\0b", 3), true});
  cases.push_back({"U+0000 at both ends", UnicodeString(u"\0\u00D8stfold\0", 9), true});
  cases.push_back({"O with stroke", u"\u00D8stfold"});
  cases.push_back({"lone high surrogate inside", UnicodeString(u"a") + char16_t(0xD800) + u"b", false, true});
  cases.push_back({"lone low surrogate at the start", UnicodeString(1, char16_t(0xDC00)) + u"b", false, true});
  cases.push_back({"high surrogate at the end", UnicodeString(u"\U0001F600") + char16_t(0xDBFF), false, true});
  cases.push_back({"pair in reverse order", UnicodeString{char16_t(0xDC00), char16_t(0xD800)}, false, true});
  UnicodeString mixed;
  while (mixed.size() < (size_t{5} << 20)) mixed += cases[static_cast<size_t>(mixed.size() / 4096 % 16)].text;
  cases.push_back({"5 Mi units of mixed text", mixed});

  DbCommand insert(this->con.get());
  insert.CommandText = u"INSERT INTO CP (ID, V) VALUES (:ID, :V)";
  std::vector<Case> kept;
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    insert.ParamByName(u"ID").Value = Variant(static_cast<int64_t>(i));
    insert.ParamByName(u"V").Value = Variant::FromOleStr(cases[i].text);
    if (cases[i].unpaired || (cases[i].holdsNul && !TypeParam::KeepsNul)) {
      try {
        insert.Execute();
        ADD_FAILURE() << "the text was taken";
      } catch (const EOleException& e) {
        EXPECT_NE(e.Message.find(cases[i].unpaired ? u"unpaired surrogate" : u"U+0000"), UnicodeString::npos)
            << U8(e.Message);
      }
      EXPECT_EQ(this->Cli("SELECT COUNT(*) FROM CP WHERE ID = " + std::to_string(i)), "0\n");
      continue;
    }
    kept.push_back(cases[i]);
    ASSERT_EQ(insert.Execute(), 1);
    if (cases[i].text.size() > (size_t{1} << 20)) continue;  // read back below only
    const std::string expected = IconvUtf8(cases[i].text);
    EXPECT_TRUE(this->Cli("SELECT HEX(V) FROM CP WHERE ID = " + std::to_string(i)) == Hex(expected) + "\n");
  }
  DbDataSet q(this->con.get());
  q.SQL.Add(u"SELECT ID, V FROM CP ORDER BY ID");
  q.Open();
  ASSERT_EQ(q.RecordCount(), static_cast<int>(kept.size()));
  for (const Case& c : kept) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(q.Fields(1).AsString() == c.text) << q.Fields(1).AsString().size() << " units, not " << c.text.size();
    q.Next();
  }
}

TYPED_TEST_P(StatementShape, AppendEditPostAndDeleteWriteThroughThePrimaryKey) {
  DbDataSet q(this->con.get());
  q.SQL.Add(u"SELECT * FROM T WHERE ID IS NULL");
  q.Open();
  const TDateTime when = EncodeDate(2023, 5, 6) + EncodeTime(7, 8, 9, 0);
  for (int id : {1, 2, 3}) {
    q.Append();
    q.FieldByName(u"ID").SetValue(Variant(int32_t{id}));
    q.FieldByName(u"name").SetAsString(kTrickyText + platform::IntToStr(id));
    q.FieldByName(u"CREATED").SetValue(Variant::FromDate(when));
    q.Post();
  }
  EXPECT_EQ(q.RecordCount(), 3);
  EXPECT_EQ(this->Cli("SELECT ID, HEX(NAME), AMOUNT FROM T ORDER BY ID"),
            "1\t" + Hex(U8(kTrickyText) + "1") + "\tNULL\n" +  //
            "2\t" + Hex(U8(kTrickyText) + "2") + "\tNULL\n" +  //
            "3\t" + Hex(U8(kTrickyText) + "3") + "\tNULL\n");
  // A data set that only appends can drop what it posted and go on appending.
  q.ForgetRows();
  EXPECT_EQ(q.RecordCount(), 0);
  EXPECT_TRUE(q.Eof());
  q.Append();
  q.FieldByName(u"ID").SetValue(Variant(int32_t{4}));
  q.Post();
  EXPECT_EQ(q.RecordCount(), 1);
  EXPECT_EQ(this->Cli("SELECT COUNT(*) FROM T"), "4\n");
  this->Cli("DELETE FROM T WHERE ID = 4");
  q.Close();

  q.SQL.Clear();
  q.SQL.Add(u"SELECT * FROM T ORDER BY ID");
  q.Open();
  q.Next();
  q.Edit();
  q.FieldByName(u"NAME").SetAsString(u"ge\u00E4ndert");
  q.FieldByName(u"AMOUNT").SetValue(Variant(0.25));
  q.Post();
  EXPECT_EQ(q.FieldByName(u"NAME").AsString(), u"ge\u00E4ndert");
  EXPECT_EQ(this->Cli("SELECT ID, NAME, AMOUNT FROM T WHERE ID = 2"), "2\tge\xC3\xA4ndert\t0.25\n");
  EXPECT_EQ(this->Cli("SELECT COUNT(*) FROM T WHERE AMOUNT IS NULL"), "2\n");

  // Cancel leaves the table alone.
  q.Edit();
  q.FieldByName(u"NAME").SetAsString(u"verworfen");
  q.Cancel();
  EXPECT_EQ(q.FieldByName(u"NAME").AsString(), u"ge\u00E4ndert");

  q.First();
  q.Delete();
  EXPECT_EQ(q.RecordCount(), 2);
  EXPECT_EQ(q.Fields(0).AsInteger(), 2);
  EXPECT_EQ(this->Cli("SELECT ID FROM T ORDER BY ID"), "2\n3\n");

  // A row that someone else deleted meanwhile cannot be edited.
  this->Cli("DELETE FROM T WHERE ID = 2");
  q.Edit();
  q.FieldByName(u"NAME").SetAsString(u"weg");
  EXPECT_THROW(q.Post(), EOleException);
  q.Cancel();
  EXPECT_EQ(this->Cli("SELECT ID, NAME FROM T"), "3\t" + U8(kTrickyText) + "3\n");
}

// The export marks its record through "database.table": the key is found through the prefix, so
// a column that someone else changed meanwhile does not stop the update, and only the changed
// columns are written.
TYPED_TEST_P(StatementShape, EditFindsTheRowByPrimaryKeyThroughASchemaPrefix) {
  this->Cli("INSERT INTO T (ID, NAME, AMOUNT) VALUES (1, 'a', 1), (2, 'a', 1)");
  DbDataSet q(this->con.get());
  q.SQL.Add(u"SELECT * FROM " + platform::Utf8ToWide(this->backend.Schema()) + u".T");
  q.SQL.Add(u"WHERE ID = 2");
  q.Open();
  this->Cli("UPDATE T SET AMOUNT = 5 WHERE ID = 2");
  q.Edit();
  q.FieldByName(u"NAME").SetAsString(u"\u00F0");
  q.Post();
  EXPECT_EQ(this->Cli("SELECT ID, HEX(NAME), AMOUNT = 5 FROM T ORDER BY ID"), "1\t61\t0\n2\tC3B0\t1\n");
}

// Without a primary key the row is found by all its original values, NULLs included, and
// exactly one row must match.
TYPED_TEST_P(StatementShape, EditWithoutPrimaryKeyMatchesOriginalValues) {
  this->Cli(std::string("CREATE TABLE NOKEY (A ") + TypeParam::Text + ", B INTEGER, C " + TypeParam::Text + ")");
  this->Cli("INSERT INTO NOKEY VALUES ('x', 1, NULL), ('x', 1, 'c'), ('dup', 2, NULL), ('dup', 2, NULL)");
  DbDataSet q(this->con.get());
  q.SQL.Add(u"SELECT A, B, C FROM NOKEY ORDER BY A, C");
  q.Open();
  ASSERT_EQ(q.RecordCount(), 4);
  // Rows in order: dup/2/NULL, dup/2/NULL, x/1/NULL, x/1/c
  q.SetRecNo(3);
  q.Edit();
  q.FieldByName(u"B").SetValue(Variant(int32_t{7}));
  q.Post();
  EXPECT_EQ(this->Cli("SELECT A, B, C FROM NOKEY WHERE A = 'x' ORDER BY B"), "x\t1\tc\nx\t7\tNULL\n");

  q.First();
  q.Edit();
  q.FieldByName(u"B").SetValue(Variant(int32_t{9}));
  EXPECT_THROW(q.Post(), EOleException);
  q.Cancel();
  EXPECT_EQ(this->Cli("SELECT COUNT(*) FROM NOKEY WHERE A = 'dup' AND B = 2"), "2\n");
  EXPECT_THROW(q.Delete(), EOleException);
  EXPECT_EQ(this->Cli("SELECT COUNT(*) FROM NOKEY"), "4\n");
}

TYPED_TEST_P(StatementShape, TransactionsCommitAndRollBack) {
  this->con->BeginTrans();
  this->con->Execute(u"INSERT INTO T (ID, NAME) VALUES (1, 'rolled back')");
  this->con->RollbackTrans();
  EXPECT_EQ(this->Cli("SELECT COUNT(*) FROM T"), "0\n");
  this->con->BeginTrans();
  EXPECT_TRUE(this->con->InTransaction());
  this->con->Execute(u"INSERT INTO T (ID, NAME) VALUES (2, 'kept')");
  this->con->CommitTrans();
  EXPECT_FALSE(this->con->InTransaction());
  EXPECT_EQ(this->Cli("SELECT ID, NAME FROM T"), "2\tkept\n");
}

TYPED_TEST_P(StatementShape, DriverErrorsArriveAsOleExceptionsWithTheDriversText) {
  DbDataSet q(this->con.get());
  q.SQL.Add(u"SELECT * FROM NOPE_TABLE");
  try {
    q.Open();
    FAIL() << "no error";
  } catch (const EOleException& e) {
    EXPECT_STREQ(e.ClassName(), "EOleException");
    EXPECT_NE(U8(platform::UpperW(e.Message)).find("NOPE_TABLE"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(q.Active());
  // The connection stays usable.
  EXPECT_EQ(this->con->Execute(u"INSERT INTO T (ID) VALUES (5)"), 1);
  // A statement without rows is refused by Open, and Open on an update statement says so.
  DbDataSet u(this->con.get());
  u.SQL.Add(u"UPDATE T SET NAME = 'n' WHERE ID = 5");
  EXPECT_THROW(u.Open(), EOleException);
}

REGISTER_TYPED_TEST_SUITE_P(StatementShape, SelectFetchesEveryRowIntoMemory, BlockReadsGiveWhatValueReadsGive,
                            EmptyResultStillHasItsColumns,
                            ParametersAreBoundByType, CurrencyParametersKeepEveryDigit,
                            LongTextAndBinaryValuesRoundTrip,
                            LongValuesRoundTripAroundThePieceSize, TakenTextsArriveWholeAndComeBackWhenTheStatementFails,
                            EveryCodePointRoundTripsThroughAParameter,
                            AppendEditPostAndDeleteWriteThroughThePrimaryKey,
                            EditFindsTheRowByPrimaryKeyThroughASchemaPrefix,
                            EditWithoutPrimaryKeyMatchesOriginalValues, TransactionsCommitAndRollBack,
                            DriverErrorsArriveAsOleExceptionsWithTheDriversText);

}  // namespace odbc_suite
