// The ODBC layer's own shared pieces: handles, diagnostics and the connection's handle record,
// used by the connection, the statement runner and the data set. Not part of the public
// interface (Database.h).
#pragma once

#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <list>
#include <map>
#include <string>
#include <vector>

#include "Database.h"

static_assert(sizeof(SQLWCHAR) == sizeof(char16_t), "unixODBC's SQLWCHAR must be 16-bit");

namespace platform {
namespace odbc {

inline SQLWCHAR* W(const UnicodeString& s) {
  return reinterpret_cast<SQLWCHAR*>(const_cast<char16_t*>(s.c_str()));
}

struct DiagRecord {
  std::string State;  // five ASCII characters
  SQLINTEGER Native = 0;
  UnicodeString Text;
};

std::vector<DiagRecord> Diagnostics(SQLSMALLINT type, SQLHANDLE handle);
UnicodeString DiagText(const std::vector<DiagRecord>& records, const char16_t* fallback);
// Errors that mean the link to the server is gone, so the connection must be opened anew.
bool IsLinkFailure(const std::vector<DiagRecord>& records);
// Errors that show that the statement never reached the server (see the definition).
bool NeverRan(const std::vector<DiagRecord>& records);
// The ODBC environment, shared by every connection of the process.
SQLHENV Environment();
// Whether a statement only reads: a read may be repeated after a dropped link.
bool IsReadStatement(const UnicodeString& sql);

struct StmtHandle {
  SQLHSTMT h = SQL_NULL_HSTMT;
  ~StmtHandle() {
    if (h != SQL_NULL_HSTMT) {
      SQLFreeStmt(h, SQL_CLOSE);
      SQLFreeHandle(SQL_HANDLE_STMT, h);
    }
  }
};

class StatementError {
 public:
  std::vector<DiagRecord> Records;
  UnicodeString Fallback;
};

[[noreturn]] inline void ThrowStmt(SQLHSTMT st, const char16_t* fallback) {
  throw StatementError{Diagnostics(SQL_HANDLE_STMT, st), fallback};
}

}  // namespace odbc

struct DbConnection::Handles {
  SQLHDBC dbc = SQL_NULL_HDBC;
  UnicodeString dbmsName;
  uint32_t serverVersion = 0;  // the server's version number (see VersionNumber); 0: not known
  bool serverVersionKnown = false;
  UnicodeString quote;
  bool quoteKnown = false;
  bool utf8Text = false;  // character data is read and bound as UTF-8 bytes (see DeliversUtf8)
  bool keepsNul = true;   // a text holding U+0000 comes back whole (see KeepsNulInText)
  // Primary-key columns by table name as the data sets give it, asked once per connection.
  std::map<UnicodeString, std::vector<UnicodeString>> primaryKeys;
  // Statements with parameters, prepared once and run again with new values: the most recently
  // used first, at most kPreparedStatements. On MariaDB a prepared statement costs a round trip
  // to prepare and one to close, besides each execution.
  struct Prepared {
    UnicodeString sql;
    SQLHSTMT h = SQL_NULL_HSTMT;
    int timeout = 0;  // the query time-out set on the handle
    // The result columns as described after the first run: later runs of the same text give the
    // same columns (checked by their count), so the driver is not asked again. A schema change
    // run on the connection drops every prepared statement; one made by another connection while
    // this one is open shows in the column count only.
    std::vector<DbConnection::Column> columns;
  };
  static constexpr size_t kPreparedStatements = 32;
  std::list<Prepared> prepared;

  void FreePrepared() {
    for (auto& p : prepared) SQLFreeHandle(SQL_HANDLE_STMT, p.h);
    prepared.clear();
  }
  void DropPrepared(SQLHSTMT h) {
    for (auto it = prepared.begin(); it != prepared.end(); ++it) {
      if (it->h == h) {
        SQLFreeHandle(SQL_HANDLE_STMT, h);
        prepared.erase(it);
        return;
      }
    }
  }
};

struct DbConnection::TakenText {
  size_t index = 0;    // the parameter's place in the statement's values
  bool utf8 = false;   // handed to the driver in pieces as UTF-8 (else bound where it is)
  UnicodeString text;  // released once the driver holds it all
};

// Checks a text for a parameter of the connection and turns it into the form the connection
// binds: on a connection taking UTF-8, its UTF-8 bytes (into `bytes`, `text` released); else
// `text` stays as it is. A text holding U+0000 where the connection cannot give it back whole is
// refused (EOleException naming parameter `position`), `text` then unchanged.
void FormParameterText(UnicodeString& text, std::string& bytes, int position, bool utf8, bool keepsNul);

}  // namespace platform
