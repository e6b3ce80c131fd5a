#include "DatabaseOdbc.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>

#include "CaseMap.h"
#include "DatabaseText.h"
#include "Exceptions.h"
#include "SysUtils.h"

namespace platform {

namespace odbc {

// ---- diagnostics ---------------------------------------------------------------------------

std::vector<DiagRecord> Diagnostics(SQLSMALLINT type, SQLHANDLE handle) {
  std::vector<DiagRecord> out;
  if (handle == SQL_NULL_HANDLE) return out;
  for (SQLSMALLINT i = 1; i <= 20; ++i) {
    SQLWCHAR state[6] = {};
    SQLINTEGER native = 0;
    SQLSMALLINT len = 0;
    std::vector<SQLWCHAR> msg(1024);
    SQLRETURN r = SQLGetDiagRecW(type, handle, i, state, &native, msg.data(),
                                 static_cast<SQLSMALLINT>(msg.size()), &len);
    if (r == SQL_SUCCESS_WITH_INFO && len >= static_cast<SQLSMALLINT>(msg.size())) {
      msg.resize(static_cast<size_t>(len) + 1);
      r = SQLGetDiagRecW(type, handle, i, state, &native, msg.data(),
                         static_cast<SQLSMALLINT>(msg.size()), &len);
    }
    if (!SQL_SUCCEEDED(r)) break;
    DiagRecord d;
    for (int k = 0; k < 5; ++k) d.State.push_back(static_cast<char>(state[k] & 0x7F));
    d.Native = native;
    size_t n = std::min<size_t>(static_cast<size_t>(std::max<SQLSMALLINT>(len, 0)), msg.size() - 1);
    d.Text.assign(reinterpret_cast<const char16_t*>(msg.data()), n);
    out.push_back(std::move(d));
  }
  return out;
}

UnicodeString DiagText(const std::vector<DiagRecord>& records, const char16_t* fallback) {
  UnicodeString text;
  for (const auto& d : records) {
    if (d.State == "01004" || d.State == "01S07") continue;  // truncation notices
    if (!text.empty()) text += u"\n";
    text += d.Text;
  }
  return text.empty() ? UnicodeString(fallback) : text;
}

bool ContainsNoCase(const UnicodeString& text, std::u16string_view word) {
  return UpperW(text).find(UpperW(word)) != UnicodeString::npos;
}

// Errors that mean the link to the server is gone, so the connection must be opened anew.
bool IsLinkFailure(const std::vector<DiagRecord>& records) {
  for (const auto& d : records) {
    if (d.State == "08S01" || d.State == "08003" || d.State == "08007" || d.State == "08S02") {
      return true;
    }
    // MariaDB/MySQL client errors: server gone away, lost connection, connection killed,
    // client interaction timeout.
    if (d.Native == 2006 || d.Native == 2013 || d.Native == 2055 || d.Native == 1927 ||
        d.Native == 4031) {
      return true;
    }
    if (ContainsNoCase(d.Text, u"gone away") || ContainsNoCase(d.Text, u"lost connection") ||
        ContainsNoCase(d.Text, u"connection was killed") ||
        ContainsNoCase(d.Text, u"communication link failure")) {
      return true;
    }
  }
  return false;
}

// Errors that show that the statement never reached the server: the connection had already been
// killed (the server's notice is the answer), or the statement could not be sent at all. Such a
// statement may run again on a fresh connection, writes included.
bool NeverRan(const std::vector<DiagRecord>& records) {
  for (const auto& d : records)
    if (d.Native == 1927 || d.Native == 2006) return true;
  return false;
}

// ---- the ODBC environment, shared by every connection of the process -------------------------

SQLHENV Environment() {
  static SQLHENV env = [] {
    SQLHENV e = SQL_NULL_HENV;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &e))) {
      throw EOleException(u"The ODBC driver manager cannot be initialised");
    }
    SQLSetEnvAttr(e, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    return e;
  }();
  return env;
}

// The first word of a statement, upper-cased: reads may be repeated after a dropped link.
bool IsReadStatement(const UnicodeString& sql) {
  size_t i = 0;
  while (i < sql.size() && (sql[i] <= 32 || sql[i] == u'(')) ++i;
  size_t start = i;
  while (i < sql.size() && ((sql[i] >= u'a' && sql[i] <= u'z') || (sql[i] >= u'A' && sql[i] <= u'Z'))) ++i;
  UnicodeString word = UpperAscii(std::u16string_view(sql).substr(start, i - start));
  return word == u"SELECT" || word == u"WITH" || word == u"SHOW" || word == u"VALUES" ||
         word == u"DESCRIBE" || word == u"EXPLAIN" || word == u"PRAGMA";
}

}  // namespace odbc

using namespace odbc;

namespace {

// A statement that changes tables (CREATE, ALTER, DROP, RENAME): prepared statements and the
// known keys of the connection may describe tables as they were.
bool IsSchemaStatement(const UnicodeString& sql) {
  size_t i = 0;
  while (i < sql.size() && sql[i] <= 32) ++i;
  size_t start = i;
  while (i < sql.size() && ((sql[i] >= u'a' && sql[i] <= u'z') || (sql[i] >= u'A' && sql[i] <= u'Z'))) ++i;
  UnicodeString word = UpperAscii(std::u16string_view(sql).substr(start, i - start));
  return word == u"CREATE" || word == u"ALTER" || word == u"DROP" || word == u"RENAME";
}

UnicodeString Unquote(std::u16string_view part) {
  if (part.size() >= 2 && ((part.front() == u'"' && part.back() == u'"') ||
                           (part.front() == u'`' && part.back() == u'`') ||
                           (part.front() == u'[' && part.back() == u']'))) {
    return UnicodeString(part.substr(1, part.size() - 2));
  }
  return UnicodeString(part);
}

// Whether the connection hands character data over as UTF-8 when asked for SQL_C_CHAR: a text
// with a two- and a three-byte character must come back as exactly its UTF-8 bytes. A connection
// in another character set, or a database that does not take the statement, keeps UTF-16. The
// text goes in as a bound parameter: the SQLite driver narrows non-ASCII characters in statement
// text to single bytes, which would make the probe fail although its results are UTF-8. (The
// probe has no four-byte character: a connection whose character set has none replaces them on
// the server, the same for both ways of reading.)
bool DeliversUtf8(SQLHDBC dbc) {
  static constexpr char kExpected[] = "\xc3\xa9\xe2\x82\xac";
  StmtHandle st;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &st.h))) return false;
  SQLWCHAR text[] = {0x00e9, 0x20ac, 0};
  SQLLEN textLen = 2 * sizeof(SQLWCHAR);
  if (!SQL_SUCCEEDED(SQLBindParameter(st.h, 1, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WVARCHAR, 2, 0, text,
                                      sizeof text, &textLen)))
    return false;
  UnicodeString sql = u"SELECT ?";
  if (!SQL_SUCCEEDED(SQLExecDirectW(st.h, W(sql), SQL_NTS))) return false;
  if (!SQL_SUCCEEDED(SQLFetch(st.h))) return false;
  char got[64] = {};
  SQLLEN ind = 0;
  if (SQLGetData(st.h, 1, SQL_C_CHAR, got, sizeof got, &ind) != SQL_SUCCESS) return false;
  return ind == static_cast<SQLLEN>(sizeof kExpected - 1) && std::memcmp(got, kExpected, sizeof kExpected - 1) == 0;
}

// Whether a text holding U+0000 comes back whole through a parameter and a result, bound and read
// the way the connection's texts are (`utf8`: as UTF-8 bytes, else UTF-16). The SQLite driver
// stores such a text whole but gives back only what precedes the U+0000; on such a connection
// texts holding it are refused rather than cut.
bool KeepsNulInText(SQLHDBC dbc, bool utf8) {
  StmtHandle st;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &st.h))) return false;
  char bytes[] = {'a', 0, 'b'};
  SQLWCHAR units[] = {u'a', 0, u'b'};
  SQLLEN len = utf8 ? SQLLEN(sizeof bytes) : SQLLEN(sizeof units);
  SQLRETURN r = utf8 ? SQLBindParameter(st.h, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 3, 0, bytes, len, &len)
                     : SQLBindParameter(st.h, 1, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WVARCHAR, 3, 0, units, len, &len);
  if (!SQL_SUCCEEDED(r)) return false;
  UnicodeString sql = u"SELECT ?";
  if (!SQL_SUCCEEDED(SQLExecDirectW(st.h, W(sql), SQL_NTS))) return false;
  if (!SQL_SUCCEEDED(SQLFetch(st.h))) return false;
  SQLWCHAR got[16] = {};
  SQLLEN ind = 0;
  if (SQLGetData(st.h, 1, utf8 ? SQL_C_CHAR : SQL_C_WCHAR, got, sizeof got, &ind) != SQL_SUCCESS) return false;
  return utf8 ? ind == 3 && std::memcmp(got, bytes, 3) == 0
              : ind == SQLLEN(sizeof units) && std::memcmp(got, units, sizeof units) == 0;
}

}  // namespace

// =============================================================================================
// DbConnection

DbConnection::DbConnection() = default;

DbConnection::DbConnection(UnicodeString connectionString)
    : connectionString_(std::move(connectionString)) {}

DbConnection::~DbConnection() {
  try {
    Close();
  } catch (...) {
  }
}

bool DbConnection::Connected() const { return h_ && h_->dbc != SQL_NULL_HDBC; }

void DbConnection::RaiseDbcError(const char16_t* context) {
  UnicodeString text = DiagText(Diagnostics(SQL_HANDLE_DBC, h_ ? h_->dbc : SQL_NULL_HANDLE), context);
  throw EOleException(text);
}

void DbConnection::Open() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (Connected()) return;
  UnicodeString odbc = ResolveConnectionString(connectionString_);
  // The driver must never replace the link by itself (MariaDB's and MySQL's drivers do with
  // AUTO_RECONNECT, or its bit in OPTION, from the string or its DSN): the new session would run
  // the next statement without the old one's locks and state, unseen by this layer, which opens
  // a new link itself where that is safe. MariaDB's driver takes the last value given, over an
  // earlier AUTO_RECONNECT or OPTION and over the DSN's; other drivers ignore the key.
  if (!odbc.empty() && odbc.back() != u';') odbc += u';';
  odbc += u"AUTO_RECONNECT=0";
  auto h = std::make_unique<Handles>();
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, Environment(), &h->dbc))) {
    throw EOleException(u"A database connection handle cannot be allocated");
  }
  if (LoginTimeout >= 0) {
    SQLSetConnectAttr(h->dbc, SQL_ATTR_LOGIN_TIMEOUT,
                      reinterpret_cast<SQLPOINTER>(static_cast<intptr_t>(LoginTimeout)), 0);
  }
  SQLRETURN r = SQLDriverConnectW(h->dbc, nullptr, W(odbc), SQL_NTS, nullptr, 0, nullptr,
                                  SQL_DRIVER_NOPROMPT);
  if (!SQL_SUCCEEDED(r)) {
    UnicodeString text = DiagText(Diagnostics(SQL_HANDLE_DBC, h->dbc), u"The database connection failed");
    SQLFreeHandle(SQL_HANDLE_DBC, h->dbc);
    throw EOleException(text);
  }
  SQLINTEGER level = 0;
  switch (IsolationLevel) {
    case DbIsolationLevel::ReadUncommitted: level = SQL_TXN_READ_UNCOMMITTED; break;
    case DbIsolationLevel::ReadCommitted: level = SQL_TXN_READ_COMMITTED; break;
    case DbIsolationLevel::RepeatableRead: level = SQL_TXN_REPEATABLE_READ; break;
    case DbIsolationLevel::Serializable: level = SQL_TXN_SERIALIZABLE; break;
    case DbIsolationLevel::Unspecified: break;
  }
  if (level != 0) {
    // A level the database does not offer leaves its own default in force.
    SQLSetConnectAttr(h->dbc, SQL_ATTR_TXN_ISOLATION,
                      reinterpret_cast<SQLPOINTER>(static_cast<intptr_t>(level)), 0);
  }
  h_ = std::move(h);
  inTransaction_ = false;
  transactionLost_ = false;
  ++openCount_;
  static std::atomic<uint64_t> epochs{0};
  epoch_ = ++epochs;
  // MariaDB's and MySQL's drivers answer the dead-link question with a round trip to the server.
  SQLWCHAR name[128] = {};
  SQLSMALLINT len = 0;
  UnicodeString dbms;
  if (SQL_SUCCEEDED(SQLGetInfoW(h_->dbc, SQL_DBMS_NAME, name, sizeof name, &len)))
    dbms = UpperW(std::u16string_view(reinterpret_cast<const char16_t*>(name),
                                      std::min<size_t>(static_cast<size_t>(std::max<SQLSMALLINT>(len, 0)) / 2, 127)));
  checkPings_ = dbms.find(u"MYSQL") != UnicodeString::npos || dbms.find(u"MARIADB") != UnicodeString::npos;
  h_->utf8Text = DeliversUtf8(h_->dbc);
  h_->keepsNul = KeepsNulInText(h_->dbc, h_->utf8Text);
  lastUsed_ = std::chrono::steady_clock::now();
}

void DbConnection::Close() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (!h_) return;
  h_->FreePrepared();
  if (h_->dbc != SQL_NULL_HDBC) {
    if (inTransaction_) SQLEndTran(SQL_HANDLE_DBC, h_->dbc, SQL_ROLLBACK);
    SQLDisconnect(h_->dbc);
    SQLFreeHandle(SQL_HANDLE_DBC, h_->dbc);
  }
  h_.reset();
  inTransaction_ = false;
  transactionLost_ = false;
  sessionHolds_ = 0;
  sessionLost_ = false;
}

void DbConnection::MarkDead() {
  // The link is gone: drop the handle without waiting for the server. An open transaction and a
  // held session stay marked lost, so that nothing runs on a new link in their place.
  const bool inTransaction = inTransaction_;
  const int holds = sessionHolds_;
  Close();
  inTransaction_ = inTransaction;
  transactionLost_ = inTransaction;
  sessionHolds_ = holds;
  sessionLost_ = holds > 0;
}

void DbConnection::DropLink() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (h_) MarkDead();
}

void DbConnection::RaiseLost(const UnicodeString& cause) {
  UnicodeString text = cause;
  if (!text.empty()) text += u"\n";
  text += transactionLost_ ? u"(the connection was lost; the open transaction was rolled back)"
                           : u"(the connection was lost, and with it the session's locks and state; nothing was run "
                             u"on a new connection)";
  throw EOleException(text);
}

void DbConnection::HoldSession() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  ++sessionHolds_;
}

void DbConnection::ReleaseSession() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (sessionHolds_ > 0 && --sessionHolds_ == 0) sessionLost_ = false;
}

bool DbConnection::LinkCheckDue() const {
  // Drivers that answer from their own state are asked every time; drivers that ask the server
  // (a ping) only once the connection has been idle for a while.
  if (!checkPings_) return true;
  const auto idle = std::chrono::steady_clock::now() - lastUsed_;
  return idle >= std::chrono::milliseconds(LinkCheckIdleMs);
}

bool DbConnection::LinkIsDead() {
  SQLUINTEGER dead = SQL_CD_FALSE;
  SQLRETURN r = SQLGetConnectAttr(h_->dbc, SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr);
  return SQL_SUCCEEDED(r) && dead == SQL_CD_TRUE;
}

bool DbConnection::LinkAlive() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (!Connected()) return false;
  if (LinkIsDead()) {
    MarkDead();
    return false;
  }
  return true;
}

void DbConnection::EnsureOpen() {
  if (SessionLost()) RaiseLost(u"");
  if (!Connected()) {
    Open();
    return;
  }
  if (!inTransaction_ && LinkCheckDue() && LinkIsDead()) {
    MarkDead();
    if (SessionLost()) RaiseLost(u"");
    Open();
  }
}

void DbConnection::BeginTrans() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  EnsureOpen();
  if (inTransaction_) throw EOleException(u"A transaction is already open on this connection");
  if (!SQL_SUCCEEDED(SQLSetConnectAttr(h_->dbc, SQL_ATTR_AUTOCOMMIT,
                                       reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0))) {
    RaiseDbcError(u"The transaction cannot be started");
  }
  inTransaction_ = true;
}

void DbConnection::CommitTrans() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (inTransaction_ && transactionLost_) {
    inTransaction_ = false;
    transactionLost_ = false;
    throw EOleException(u"The transaction cannot be committed\n(the connection was lost; the transaction did not complete)");
  }
  if (!inTransaction_ || !Connected()) throw EOleException(u"No transaction is open on this connection");
  SQLRETURN r = SQLEndTran(SQL_HANDLE_DBC, h_->dbc, SQL_COMMIT);
  if (!SQL_SUCCEEDED(r)) {
    auto records = Diagnostics(SQL_HANDLE_DBC, h_->dbc);
    UnicodeString text = DiagText(records, u"The transaction cannot be committed");
    if (IsLinkFailure(records)) {
      MarkDead();
      inTransaction_ = false;  // ended here, by the failure
      transactionLost_ = false;
      throw EOleException(text + u"\n(the connection was lost; the transaction did not complete)");
    }
    throw EOleException(text);
  }
  SQLSetConnectAttr(h_->dbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), 0);
  inTransaction_ = false;
}

void DbConnection::RollbackTrans() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (inTransaction_ && transactionLost_) {
    // The server rolled it back when the link went.
    inTransaction_ = false;
    transactionLost_ = false;
    return;
  }
  if (!inTransaction_ || !Connected()) throw EOleException(u"No transaction is open on this connection");
  SQLRETURN r = SQLEndTran(SQL_HANDLE_DBC, h_->dbc, SQL_ROLLBACK);
  if (!SQL_SUCCEEDED(r)) {
    auto records = Diagnostics(SQL_HANDLE_DBC, h_->dbc);
    UnicodeString text = DiagText(records, u"The transaction cannot be rolled back");
    // Either way the work is not committed; a dead link leaves nothing to roll back.
    MarkDead();
    inTransaction_ = false;
    transactionLost_ = false;
    throw EOleException(text);
  }
  SQLSetConnectAttr(h_->dbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), 0);
  inTransaction_ = false;
}

int64_t DbConnection::Execute(const UnicodeString& sql, int commandTimeout) {
  return Run(sql, {}, commandTimeout, false, false).RowsAffected;
}

UnicodeString DbConnection::InfoText(uint16_t infoType) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  EnsureOpen();
  SQLWCHAR buf[512] = {};
  SQLSMALLINT len = 0;
  SQLRETURN r = SQLGetInfoW(h_->dbc, infoType, buf, sizeof buf, &len);
  if (!SQL_SUCCEEDED(r)) return {};
  size_t n = std::min<size_t>(static_cast<size_t>(std::max<SQLSMALLINT>(len, 0)) / 2, 511);
  return UnicodeString(reinterpret_cast<const char16_t*>(buf), n);
}

UnicodeString DbConnection::DbmsName() { return InfoText(SQL_DBMS_NAME); }
UnicodeString DbConnection::DbmsVersion() { return InfoText(SQL_DBMS_VER); }
UnicodeString DbConnection::DriverName() { return InfoText(SQL_DRIVER_NAME); }

UnicodeString DbConnection::IdentifierQuote() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  EnsureOpen();
  if (!h_->quoteKnown) {
    UnicodeString q = Trim(InfoText(SQL_IDENTIFIER_QUOTE_CHAR));
    h_->quote = q;
    h_->quoteKnown = true;
  }
  return h_->quote;
}

DbConnection::Result DbConnection::Run(const UnicodeString& sql, const std::vector<Variant>& values,
                                       int commandTimeout, bool fetch, bool retryOnDeadLink) {
  return RunWith(sql, values, commandTimeout, fetch, retryOnDeadLink, nullptr);
}

DbConnection::Result DbConnection::RunTakingText(const UnicodeString& sql, const std::vector<Variant>& values,
                                                 size_t textIndex, UnicodeString& text, int commandTimeout) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  EnsureOpen();
  TakenText taken;
  taken.index = textIndex;
  taken.utf8 = h_->utf8Text;
  std::string unused;
  // Checked only here (U+0000 on a connection that cannot give it back); its UTF-8 is made in pieces.
  FormParameterText(text, unused, static_cast<int>(textIndex) + 1, false, h_->keepsNul);
  taken.text = std::move(text);
  UnicodeString().swap(text);
  try {
    return RunWith(sql, values, commandTimeout, false, false, &taken);
  } catch (...) {
    text = std::move(taken.text);  // empty once the driver held it
    throw;
  }
}

DbConnection::Result DbConnection::RunWith(const UnicodeString& sql, const std::vector<Variant>& values,
                                           int commandTimeout, bool fetch, bool retryOnDeadLink,
                                           TakenText* taken) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (commandTimeout < 0) commandTimeout = CommandTimeout;
  for (int attempt = 0;; ++attempt) {
    EnsureOpen();
    bool wasInTransaction = inTransaction_;
    bool dead = false;
    struct Used {
      DbConnection& c;
      ~Used() { c.lastUsed_ = std::chrono::steady_clock::now(); }
    } used{*this};
    try {
      Result result = RunOnce(sql, values, commandTimeout, fetch, dead, taken);
      if (IsSchemaStatement(sql) && h_) {
        // Statements prepared before see the tables as they were (their result columns are
        // kept), and so may the known keys: both are asked for again.
        h_->FreePrepared();
        h_->primaryKeys.clear();
      }
      return result;
    } catch (const StatementError& e) {
      UnicodeString text = DiagText(e.Records, e.Fallback.c_str());
      if (dead) {
        MarkDead();
        // Never again on a new link when the statement relied on the old one's session: an open
        // transaction, or state a holder keeps there (a named lock).
        if (wasInTransaction || SessionLost()) RaiseLost(text);
        if (attempt == 0 && ((retryOnDeadLink && IsReadStatement(sql)) || NeverRan(e.Records))) continue;
      }
      throw EOleException(text);
    }
  }
}

std::vector<UnicodeString> DbConnection::PrimaryKeys(const UnicodeString& table) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  EnsureOpen();
  auto known = h_->primaryKeys.find(table);
  if (known != h_->primaryKeys.end()) return known->second;
  if (h_->dbmsName.empty()) h_->dbmsName = UpperW(InfoText(SQL_DBMS_NAME));
  UnicodeString prefix, name = table;
  size_t dot = table.rfind(u'.');
  if (dot != UnicodeString::npos) {
    prefix = Unquote(std::u16string_view(table).substr(0, dot));
    name = table.substr(dot + 1);
  }
  name = Unquote(name);
  // MySQL and MariaDB call a database a catalog; others put the prefix in the schema.
  bool catalogPrefix = h_->dbmsName.find(u"MYSQL") != UnicodeString::npos ||
                       h_->dbmsName.find(u"MARIADB") != UnicodeString::npos;

  auto query = [&](const UnicodeString& tableName) {
    std::vector<std::pair<int, UnicodeString>> keys;
    StmtHandle st;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, h_->dbc, &st.h))) return keys;
    SQLWCHAR* cat = nullptr;
    SQLWCHAR* sch = nullptr;
    SQLSMALLINT catLen = 0, schLen = 0;
    if (!prefix.empty()) {
      (catalogPrefix ? cat : sch) = W(prefix);
      (catalogPrefix ? catLen : schLen) = SQL_NTS;
    }
    SQLRETURN r = SQLPrimaryKeysW(st.h, cat, catLen, sch, schLen, W(tableName), SQL_NTS);
    if (!SQL_SUCCEEDED(r)) return keys;
    while (SQL_SUCCEEDED(SQLFetch(st.h))) {
      SQLWCHAR col[256] = {};
      SQLLEN ind = 0;
      SQLSMALLINT seq = 0;
      SQLLEN seqInd = 0;
      if (!SQL_SUCCEEDED(SQLGetData(st.h, 4, SQL_C_WCHAR, col, sizeof col, &ind)) || ind <= 0) continue;
      SQLGetData(st.h, 5, SQL_C_SSHORT, &seq, sizeof seq, &seqInd);
      keys.emplace_back(seq, UnicodeString(reinterpret_cast<const char16_t*>(col),
                                           std::min<size_t>(static_cast<size_t>(ind) / 2, 255)));
    }
    return keys;
  };
  auto keys = query(name);
  if (keys.empty() && LowerW(name) != name) keys = query(LowerW(name));
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<UnicodeString> out;
  for (auto& k : keys) out.push_back(std::move(k.second));
  h_->primaryKeys[table] = out;
  return out;
}

}  // namespace platform
