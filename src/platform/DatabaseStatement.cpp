#include "DatabaseOdbc.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <memory>

#include "CodePage.h"
#include "DatabaseText.h"
#include "Exceptions.h"
#include "SysUtils.h"

namespace platform {

using namespace odbc;

namespace {

// ---- column types ---------------------------------------------------------------------------

uint16_t VarTypeOf(const DbConnection::Column& c) {
  switch (c.SqlType) {
    case SQL_TINYINT: return c.Unsigned ? varByte : varShortInt;
    case SQL_SMALLINT: return c.Unsigned ? varWord : varSmallint;
    case SQL_INTEGER: return c.Unsigned ? varLongWord : varInteger;
    case SQL_BIGINT: return c.Unsigned ? varUInt64 : varInt64;
    case SQL_BIT: return varBoolean;
    case SQL_REAL: return varSingle;
    case SQL_FLOAT: case SQL_DOUBLE: return varDouble;
    case SQL_DECIMAL: case SQL_NUMERIC:
      // Exact numerics are never rounded through a double: whole numbers as 64-bit integers
      // (values beyond 64 bits as their decimal text), up to four decimals as currency, more
      // decimals (or more digits) as the exact decimal text.
      if (c.Scale <= 0) return varInt64;
      if (c.Scale <= 4 && c.Size > 0 && c.Size <= 18) return varCurrency;
      return varOleStr;
    case SQL_TYPE_DATE: case SQL_TYPE_TIME: case SQL_TYPE_TIMESTAMP:
    case SQL_DATE: case SQL_TIME: case SQL_TIMESTAMP:
      return varDate;
    case SQL_BINARY: case SQL_VARBINARY: case SQL_LONGVARBINARY:
      return varArray | varByte;
    default:
      return varOleStr;
  }
}

bool FitsInteger(uint16_t type, int64_t v) {
  switch (type) {
    case varShortInt: return v >= -128 && v <= 127;
    case varByte: return v >= 0 && v <= 255;
    case varSmallint: return v >= -32768 && v <= 32767;
    case varWord: return v >= 0 && v <= 65535;
    case varInteger: return v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max();
    case varLongWord: return v >= 0 && v <= 0xFFFFFFFFLL;
    default: return true;
  }
}

// A statement's buffer for the first piece of every text or binary value: allocated once per
// statement and never zeroed (the driver writes it).
struct ReadBuffer {
  static constexpr SQLLEN kSize = SQLLEN(64) << 10;
  std::unique_ptr<char[]> data;
  char* Get() {
    if (!data) data = std::make_unique_for_overwrite<char[]>(static_cast<size_t>(kSize));
    return data.get();
  }
};

// Reads a value of C type `cType` (SQL_C_WCHAR into UTF-16 units, SQL_C_CHAR or SQL_C_BINARY
// into bytes). The first piece goes into the statement's buffer; a longer value is read straight
// into its result, sized once from the length the driver reports (else grown by doubling), so a
// long value costs one pass over its bytes.
template <class Out>
Out ReadLongValue(SQLHSTMT st, SQLUSMALLINT col, SQLSMALLINT cType, ReadBuffer& buffer, bool& isNull) {
  // The terminating zero the driver writes after text.
  const SQLLEN kTerm = cType == SQL_C_WCHAR ? 2 : cType == SQL_C_CHAR ? 1 : 0;
  constexpr size_t kUnit = sizeof(typename Out::value_type);
  isNull = false;
  Out out;
  SQLLEN ind = 0;
  SQLRETURN r = SQLGetData(st, col, cType, buffer.Get(), ReadBuffer::kSize, &ind);
  if (r == SQL_NO_DATA) return out;
  if (!SQL_SUCCEEDED(r)) ThrowStmt(st, u"Reading a column failed");
  if (ind == SQL_NULL_DATA) {
    isNull = true;
    return out;
  }
  SQLLEN room = ReadBuffer::kSize - kTerm;
  bool truncated = r == SQL_SUCCESS_WITH_INFO && (ind == SQL_NO_TOTAL || ind > room);
  size_t got = static_cast<size_t>(truncated ? room : std::max<SQLLEN>(ind, 0));
  // The whole value when the length is known, else twice the first piece; units, with the room
  // for the terminating zero that the string keeps anyway.
  size_t want = truncated && ind != SQL_NO_TOTAL ? static_cast<size_t>(ind) : 2 * got;
  out.reserve((truncated ? want : got) / kUnit);
  AdviseHugePages(out.data(), out.capacity() * kUnit);
  out.resize((truncated ? want : got) / kUnit);
  std::memcpy(out.data(), buffer.Get(), got);
  while (truncated) {
    if (out.size() * kUnit - got < 64) out.resize(out.size() * 2);
    room = static_cast<SQLLEN>(out.size() * kUnit - got);
    r = SQLGetData(st, col, cType, reinterpret_cast<char*>(out.data()) + got, room + kTerm, &ind);
    if (r == SQL_NO_DATA) break;
    if (!SQL_SUCCEEDED(r)) ThrowStmt(st, u"Reading a column failed");
    truncated = r == SQL_SUCCESS_WITH_INFO && (ind == SQL_NO_TOTAL || ind > room);
    got += static_cast<size_t>(truncated ? room : std::max<SQLLEN>(ind, 0));
    if (truncated && ind != SQL_NO_TOTAL && got + static_cast<size_t>(ind) - static_cast<size_t>(room) > out.size() * kUnit)
      out.resize((got + static_cast<size_t>(ind) - static_cast<size_t>(room)) / kUnit + 1);
  }
  out.resize(got / kUnit);
  return out;
}

// The number of bytes at the end of `piece` that begin a UTF-8 sequence the piece does not
// complete: they are kept for the next piece so that no character is split between two.
size_t IncompleteUtf8Tail(std::string_view piece) {
  const size_t n = piece.size();
  for (size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto b = static_cast<unsigned char>(piece[n - back]);
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    return len > back ? back : 0;
  }
  return 0;
}

// Reads a UTF-8 text value: the first piece goes into the statement's buffer; a longer value is
// decoded piece by piece from that buffer straight into its result, reserved once from the
// length the driver reports. No copy of the bytes is kept and the result is never zero-filled.
UnicodeString ReadUtf8Text(SQLHSTMT st, SQLUSMALLINT col, ReadBuffer& buffer, bool& isNull) {
  isNull = false;
  char* buf = buffer.Get();
  SQLLEN ind = 0;
  SQLRETURN r = SQLGetData(st, col, SQL_C_CHAR, buf, ReadBuffer::kSize, &ind);
  if (r == SQL_NO_DATA) return {};
  if (!SQL_SUCCEEDED(r)) ThrowStmt(st, u"Reading a column failed");
  if (ind == SQL_NULL_DATA) {
    isNull = true;
    return {};
  }
  SQLLEN room = ReadBuffer::kSize - 1;  // the driver ends each piece with a zero byte
  bool truncated = r == SQL_SUCCESS_WITH_INFO && (ind == SQL_NO_TOTAL || ind > room);
  if (!truncated) return Utf8ToWide(std::string_view(buf, static_cast<size_t>(std::max<SQLLEN>(ind, 0))));
  UnicodeString out;
  // A byte gives at most one UTF-16 unit.
  out.reserve(ind != SQL_NO_TOTAL ? static_cast<size_t>(ind) : 2 * static_cast<size_t>(room));
  AdviseHugePages(out.data(), out.capacity() * sizeof(char16_t));
  // Drivers measure the rest of a value on every call (SQLite's runs strlen over it), so fixed
  // pieces would make a long value cost time in the square of its length. A value of known
  // length beyond four first pieces is read in pieces of a quarter of its length: at most five
  // calls, and a buffer of a quarter of the value besides the result.
  std::unique_ptr<char[]> large;
  SQLLEN cap = ReadBuffer::kSize;
  if (ind != SQL_NO_TOTAL && ind / 4 > cap) {
    cap = ind / 4 + 4;
    large = std::make_unique_for_overwrite<char[]>(static_cast<size_t>(cap));
  }
  char* piece = buf;  // the piece being decoded
  size_t have = static_cast<size_t>(room);
  for (;;) {
    const size_t keep = truncated ? IncompleteUtf8Tail(std::string_view(piece, have)) : 0;
    AppendUtf8ToWide(out, std::string_view(piece, have - keep));
    if (!truncated) break;
    char* next = large ? large.get() : buf;
    std::memmove(next, piece + have - keep, keep);
    piece = next;
    r = SQLGetData(st, col, SQL_C_CHAR, piece + keep, cap - static_cast<SQLLEN>(keep), &ind);
    if (r == SQL_NO_DATA) {
      AppendUtf8ToWide(out, std::string_view(piece, keep));
      break;
    }
    if (!SQL_SUCCEEDED(r)) ThrowStmt(st, u"Reading a column failed");
    room = cap - static_cast<SQLLEN>(keep) - 1;
    truncated = r == SQL_SUCCESS_WITH_INFO && (ind == SQL_NO_TOTAL || ind > room);
    have = keep + static_cast<size_t>(truncated ? room : std::max<SQLLEN>(ind, 0));
  }
  return out;
}

// Reads a text value. Where the connection delivers character data as UTF-8 (found out when it
// opens), the bytes are read and decoded here: drivers convert to UTF-16 far more slowly (and
// MariaDB's several times more slowly) than they hand over their own bytes.
UnicodeString ReadText(SQLHSTMT st, SQLUSMALLINT col, bool utf8, ReadBuffer& buffer, bool& isNull) {
  if (!utf8) return ReadLongValue<UnicodeString>(st, col, SQL_C_WCHAR, buffer, isNull);
  return ReadUtf8Text(st, col, buffer, isNull);
}

TDateTime FromTimestamp(const SQL_TIMESTAMP_STRUCT& ts, bool& ok) {
  TDateTime date = 0, time = 0;
  ok = TryEncodeDate(ts.year, ts.month, ts.day, date) &&
       TryEncodeTime(ts.hour, ts.minute, ts.second, static_cast<int>(ts.fraction / 1000000), time);
  return date >= 0 ? date + time : date - time;
}

// The value of a decimal text scaled by 10^scale ("-123.45" with scale 4 gives -1234500); false
// when the text is no plain decimal number, has more decimals than `scale` or does not fit.
bool ScaledDecimal(std::string_view raw, int scale, int64_t& out) {
  const AnsiString trimmed = Trim(raw);
  std::string_view text = trimmed;
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return false;
  const uint64_t limit = negative ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
  uint64_t v = 0;
  auto push = [&](unsigned digit) {
    if (v > (limit - digit) / 10) return false;
    v = v * 10 + digit;
    return true;
  };
  int decimals = -1;  // -1: no decimal point yet
  for (char ch : text) {
    if (ch == '.' && decimals < 0) {
      decimals = 0;
      continue;
    }
    if (ch < '0' || ch > '9') return false;
    if (decimals >= 0 && decimals == scale) {
      if (ch != '0') return false;  // trailing zeros beyond the scale change nothing
      continue;
    }
    if (decimals >= 0) ++decimals;
    if (!push(static_cast<unsigned>(ch - '0'))) return false;
  }
  for (int i = decimals < 0 ? 0 : decimals; i < scale; ++i)
    if (!push(0)) return false;
  out = !negative ? static_cast<int64_t>(v) : v == uint64_t(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(v);
  return true;
}

// ---- values of a column's type, shared by the one-value and the block reads ----------------

bool IsExactNumeric(const DbConnection::Column& c) { return c.SqlType == SQL_DECIMAL || c.SqlType == SQL_NUMERIC; }
bool IsTimeColumn(const DbConnection::Column& c) { return c.SqlType == SQL_TYPE_TIME || c.SqlType == SQL_TIME; }

// An exact numeric read as the driver's decimal text: whole numbers that fit become Int64,
// values that fit four decimals Currency, everything else stays the exact text.
Variant DecimalValue(const DbConnection::Column& c, const UnicodeString& text) {
  const std::string ascii = WideToAnsi(text);
  int64_t v = 0;
  if (c.VarType == varInt64 && ScaledDecimal(ascii, 0, v)) return Variant(v);
  if (c.VarType == varCurrency && ScaledDecimal(ascii, 4, v)) return Variant::FromCurrencyScaled(v);
  return Variant::FromOleStr(UnicodeString(Trim(std::u16string_view(text))));
}

Variant IntegerValue(const DbConnection::Column& c, int64_t v) {
  return Variant::FromInteger(FitsInteger(c.VarType, v) ? c.VarType : static_cast<uint16_t>(varInt64), v);
}

Variant TimeValue(const SQL_TIME_STRUCT& t) {
  TDateTime v = 0;
  if (!TryEncodeTime(t.hour, t.minute, t.second, 0, v)) return Variant::Null();
  return Variant::FromDate(v);
}

Variant TimestampValue(const SQL_TIMESTAMP_STRUCT& ts) {
  bool ok = false;
  TDateTime v = FromTimestamp(ts, ok);
  // A zero date ("0000-00-00") has no day number: it reads as no date.
  return ok ? Variant::FromDate(v) : Variant::Null();
}

// Reads one fixed-size value with SQLGetData; false when it is NULL.
template <class T>
bool GetFixed(SQLHSTMT st, SQLUSMALLINT col, SQLSMALLINT cType, T& v) {
  SQLLEN ind = 0;
  SQLRETURN r = SQLGetData(st, col, cType, &v, sizeof v, &ind);
  if (!SQL_SUCCEEDED(r)) ThrowStmt(st, u"Reading a column failed");
  return ind != SQL_NULL_DATA;
}

Variant ReadValue(SQLHSTMT st, SQLUSMALLINT col, const DbConnection::Column& c, bool utf8, ReadBuffer& buffer) {
  bool isNull = false;
  if (IsExactNumeric(c)) {
    const UnicodeString text = ReadText(st, col, utf8, buffer, isNull);
    return isNull ? Variant::Null() : DecimalValue(c, text);
  }
  switch (c.VarType) {
    case varShortInt: case varByte: case varSmallint: case varWord: case varInteger:
    case varLongWord: case varInt64: {
      int64_t v = 0;
      return GetFixed(st, col, SQL_C_SBIGINT, v) ? IntegerValue(c, v) : Variant::Null();
    }
    case varUInt64: {
      uint64_t v = 0;
      return GetFixed(st, col, SQL_C_UBIGINT, v) ? Variant(v) : Variant::Null();
    }
    case varBoolean: {
      unsigned char v = 0;
      return GetFixed(st, col, SQL_C_BIT, v) ? Variant(v != 0) : Variant::Null();
    }
    case varSingle: case varDouble: {
      double v = 0;
      if (!GetFixed(st, col, SQL_C_DOUBLE, v)) return Variant::Null();
      return c.VarType == varSingle ? Variant::FromSingle(static_cast<float>(v)) : Variant(v);
    }
    case varDate: {
      if (IsTimeColumn(c)) {
        SQL_TIME_STRUCT t{};
        return GetFixed(st, col, SQL_C_TYPE_TIME, t) ? TimeValue(t) : Variant::Null();
      }
      SQL_TIMESTAMP_STRUCT ts{};
      return GetFixed(st, col, SQL_C_TYPE_TIMESTAMP, ts) ? TimestampValue(ts) : Variant::Null();
    }
    case varArray | varByte: {
      std::string bytes = ReadLongValue<std::string>(st, col, SQL_C_BINARY, buffer, isNull);
      return isNull ? Variant::Null() : Variant::FromBytes(std::move(bytes));
    }
    default: {
      UnicodeString text = ReadText(st, col, utf8, buffer, isNull);
      return isNull ? Variant::Null() : Variant::FromOleStr(std::move(text));
    }
  }
}

// ---- block reads -----------------------------------------------------------------------------

// A result whose columns all have a small fixed size is fetched many rows at a time into bound
// column arrays: one driver call per block instead of one per value. Text columns are bound
// with room for their declared length; a value longer than that (SQLite does not enforce
// declared lengths) ends the block read, and the statement is read again value by value.
class BlockReader {
 public:
  static constexpr SQLULEN kRows = 256;
  static constexpr uint64_t kMaxTextChars = 1024;

  // Whether every column can be bound with a fixed width.
  static bool Fits(const std::vector<DbConnection::Column>& columns) {
    for (const auto& c : columns) {
      if (Width(c, false) == 0) return false;
    }
    return !columns.empty();
  }

  BlockReader(SQLHSTMT st, const std::vector<DbConnection::Column>& columns, bool utf8)
      : st_(st), columns_(columns), utf8_(utf8), bound_(columns.size()) {}

  ~BlockReader() {
    SQLFreeStmt(st_, SQL_UNBIND);
    SQLSetStmtAttr(st_, SQL_ATTR_ROWS_FETCHED_PTR, nullptr, 0);
    SQLSetStmtAttr(st_, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(static_cast<intptr_t>(1)), 0);
  }

  enum class Outcome {
    Done,        // every row is in `rows`
    NotStarted,  // the driver does not take block reads; nothing was fetched
    TooLong,     // a text value did not fit its bound width; `rows` is incomplete
  };

  // Reads every row into `rows`.
  Outcome ReadAll(std::vector<std::vector<Variant>>& rows) {
    if (!SQL_SUCCEEDED(SQLSetStmtAttr(st_, SQL_ATTR_ROW_ARRAY_SIZE,
                                      reinterpret_cast<SQLPOINTER>(static_cast<intptr_t>(kRows)), 0)))
      return Outcome::NotStarted;
    SQLULEN rowsSet = 0;
    if (!SQL_SUCCEEDED(SQLGetStmtAttr(st_, SQL_ATTR_ROW_ARRAY_SIZE, &rowsSet, 0, nullptr)) || rowsSet != kRows)
      return Outcome::NotStarted;
    if (!SQL_SUCCEEDED(SQLSetStmtAttr(st_, SQL_ATTR_ROWS_FETCHED_PTR, &fetched_, 0))) return Outcome::NotStarted;
    for (size_t i = 0; i < columns_.size(); ++i) {
      Bound& b = bound_[i];
      b.width = Width(columns_[i], utf8_);
      b.cType = CType(columns_[i], utf8_);
      b.data = std::make_unique_for_overwrite<char[]>(static_cast<size_t>(b.width) * kRows);
      b.ind.resize(kRows);
      if (!SQL_SUCCEEDED(SQLBindCol(st_, static_cast<SQLUSMALLINT>(i + 1), b.cType, b.data.get(), b.width,
                                    b.ind.data())))
        return Outcome::NotStarted;
    }
    for (;;) {
      fetched_ = 0;
      SQLRETURN r = SQLFetch(st_);
      if (r == SQL_NO_DATA) return Outcome::Done;
      if (!SQL_SUCCEEDED(r)) ThrowStmt(st_, u"Fetching the result failed");
      for (SQLULEN row = 0; row < fetched_; ++row) {
        std::vector<Variant> values;
        values.reserve(columns_.size());
        for (size_t i = 0; i < columns_.size(); ++i) {
          bool fits = true;
          values.push_back(Value(columns_[i], bound_[i], row, fits));
          if (!fits) return Outcome::TooLong;
        }
        rows.push_back(std::move(values));
      }
    }
  }

 private:
  struct Bound {
    SQLSMALLINT cType = 0;
    SQLLEN width = 0;
    std::unique_ptr<char[]> data;
    std::vector<SQLLEN> ind;
  };

  static bool IsShortText(const DbConnection::Column& c) {
    switch (c.SqlType) {
      case SQL_CHAR: case SQL_VARCHAR: case SQL_WCHAR: case SQL_WVARCHAR:
        return c.Size > 0 && c.Size <= kMaxTextChars;
      default:
        return false;
    }
  }

  // Bytes per bound value; 0 when the column is not bound (long, binary or of unknown size).
  // A text column of n characters needs up to 4n bytes of UTF-8 or 2n UTF-16 units, plus the
  // terminating zero; a decimal text its digits, sign, point and a leading zero.
  static SQLLEN Width(const DbConnection::Column& c, bool utf8) {
    const SQLLEN term = utf8 ? 1 : 2;
    if (IsExactNumeric(c)) return c.Size > 0 && c.Size <= 64 ? static_cast<SQLLEN>(c.Size + 4) * (utf8 ? 1 : 2) + term : 0;
    switch (c.VarType) {
      case varShortInt: case varByte: case varSmallint: case varWord: case varInteger:
      case varLongWord: case varInt64: case varUInt64:
        return 8;
      case varBoolean: return 1;
      case varSingle: case varDouble: return sizeof(double);
      case varDate: return IsTimeColumn(c) ? sizeof(SQL_TIME_STRUCT) : sizeof(SQL_TIMESTAMP_STRUCT);
      case varOleStr: return IsShortText(c) ? static_cast<SQLLEN>(c.Size) * 4 + term : 0;
      default: return 0;
    }
  }

  static SQLSMALLINT CType(const DbConnection::Column& c, bool utf8) {
    if (IsExactNumeric(c)) return utf8 ? SQL_C_CHAR : SQL_C_WCHAR;
    switch (c.VarType) {
      case varUInt64: return SQL_C_UBIGINT;
      case varBoolean: return SQL_C_BIT;
      case varSingle: case varDouble: return SQL_C_DOUBLE;
      case varDate: return IsTimeColumn(c) ? SQL_C_TYPE_TIME : SQL_C_TYPE_TIMESTAMP;
      case varOleStr: return utf8 ? SQL_C_CHAR : SQL_C_WCHAR;
      default: return SQL_C_SBIGINT;
    }
  }

  Variant Value(const DbConnection::Column& c, const Bound& b, SQLULEN row, bool& fits) const {
    const SQLLEN ind = b.ind[row];
    if (ind == SQL_NULL_DATA) return Variant::Null();
    const char* p = b.data.get() + static_cast<size_t>(b.width) * row;
    if (b.cType == SQL_C_CHAR || b.cType == SQL_C_WCHAR) {
      const SQLLEN term = b.cType == SQL_C_CHAR ? 1 : 2;
      if (ind == SQL_NO_TOTAL || ind < 0 || ind > b.width - term) {
        fits = false;
        return Variant();
      }
      UnicodeString text = b.cType == SQL_C_CHAR
                               ? Utf8ToWide(std::string_view(p, static_cast<size_t>(ind)))
                               : UnicodeString(reinterpret_cast<const char16_t*>(p), static_cast<size_t>(ind) / 2);
      return IsExactNumeric(c) ? DecimalValue(c, text) : Variant::FromOleStr(std::move(text));
    }
    switch (b.cType) {
      case SQL_C_UBIGINT: return Variant(Load<uint64_t>(p));
      case SQL_C_BIT: return Variant(*p != 0);
      case SQL_C_DOUBLE: {
        const double v = Load<double>(p);
        return c.VarType == varSingle ? Variant::FromSingle(static_cast<float>(v)) : Variant(v);
      }
      case SQL_C_TYPE_TIME: return TimeValue(Load<SQL_TIME_STRUCT>(p));
      case SQL_C_TYPE_TIMESTAMP: return TimestampValue(Load<SQL_TIMESTAMP_STRUCT>(p));
      default: return IntegerValue(c, Load<int64_t>(p));
    }
  }

  template <class T>
  static T Load(const char* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }

  SQLHSTMT st_;
  const std::vector<DbConnection::Column>& columns_;
  bool utf8_;
  std::vector<Bound> bound_;
  SQLULEN fetched_ = 0;
};

// ---- parameter binding ------------------------------------------------------------------------

struct Bound {
  SQLSMALLINT cType = SQL_C_WCHAR;
  SQLSMALLINT sqlType = SQL_WVARCHAR;
  SQLULEN size = 1;
  SQLSMALLINT digits = 0;
  UnicodeString text;
  std::string bytes;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  SQL_TIMESTAMP_STRUCT ts{};
  SQLLEN ind = 0;
  void* ptr = nullptr;
  SQLLEN bufLen = 0;
};

// Binds one value. `utf8`: the connection takes character data as UTF-8 (see DeliversUtf8), so
// texts are handed over as their UTF-8 bytes with their length: drivers' own UTF-16 conversions
// are not to be trusted (MariaDB's misreads units whose low byte is 0xD8-0xDB as surrogates and
// stores bytes that were never given), and the bytes are what such a connection stores anyway.
// `keepsNul`: false where the connection would give back a text holding U+0000 cut short; such a
// text is refused.
// Binds the bytes held in `b.bytes` with their length; above 8000 bytes as the long type.
void BindBytes(Bound& b, SQLSMALLINT cType, SQLSMALLINT shortType, SQLSMALLINT longType) {
  b.cType = cType;
  b.sqlType = b.bytes.size() > 8000 ? longType : shortType;
  b.size = std::max<SQLULEN>(b.bytes.size(), 1);
  b.ind = static_cast<SQLLEN>(b.bytes.size());
  b.ptr = b.bytes.data();
  b.bufLen = b.ind;
}

void BindText(Bound& b, const std::string& bytes, const UnicodeString& text, bool utf8);

void BindDouble(Bound& b, double d) {
  b.cType = SQL_C_DOUBLE;
  b.sqlType = SQL_DOUBLE;
  b.d = d;
  b.ptr = &b.d;
  b.bufLen = sizeof b.d;
  b.size = 15;
}

// `currencyAsDouble`: the database keeps no exact decimals (SQLite: a number is a REAL or an
// INTEGER), so a currency goes in as the double nearest to it, the most such a column can hold; as
// a text it would stay a text where nothing gives it a numeric type (an expression, a column
// without one) and no longer compare equal to the number.
void Prepare(Bound& b, const Variant& v, int position, bool utf8, bool keepsNul, bool currencyAsDouble) {
  if (v.IsArray()) {
    if (v.VarType() != (varArray | varByte)) {
      throw EOleException(u"Parameter " + IntToStr(position) + u": values of type " +
                          VarTypeName(v.VarType()) + u" cannot be passed to the database");
    }
    b.bytes = v.AsBytes();
    BindBytes(b, SQL_C_BINARY, SQL_VARBINARY, SQL_LONGVARBINARY);
    return;
  }
  switch (v.BaseType()) {
    case varEmpty:
    case varNull:
      b.cType = SQL_C_WCHAR;
      b.sqlType = SQL_WVARCHAR;
      b.ind = SQL_NULL_DATA;
      b.ptr = nullptr;
      return;
    case varBoolean:
      b.cType = SQL_C_SBIGINT;
      b.sqlType = SQL_INTEGER;
      b.i = v.AsBool() ? 1 : 0;
      b.ptr = &b.i;
      b.bufLen = sizeof b.i;
      b.size = 10;
      return;
    case varShortInt: case varByte: case varSmallint: case varWord: case varInteger:
    case varLongWord: case varInt64:
      b.cType = SQL_C_SBIGINT;
      b.sqlType = SQL_BIGINT;
      b.i = v.AsInt64();
      b.ptr = &b.i;
      b.bufLen = sizeof b.i;
      b.size = 19;
      return;
    case varUInt64:
      b.cType = SQL_C_UBIGINT;
      b.sqlType = SQL_BIGINT;
      b.u = static_cast<uint64_t>(v.AsInt64());
      b.ptr = &b.u;
      b.bufLen = sizeof b.u;
      b.size = 20;
      return;
    case varCurrency:
      b.bytes = CurrencyToStr(v.AsCurrencyScaled());
      if (currencyAsDouble) {
        // The double nearest to the exact amount (read from its exact text: the amount divided
        // as a double rounds twice beyond 2^53 ten-thousandths and can land a step off).
        double d = 0;
        std::from_chars(b.bytes.data(), b.bytes.data() + b.bytes.size(), d);
        BindDouble(b, d);
        return;
      }
      // The exact decimal text, which the statement reads as a DECIMAL (see WithCurrencyCasts): a
      // double would keep only 15 to 17 of the amount's up to 19 digits.
      b.cType = SQL_C_CHAR;
      b.sqlType = SQL_DECIMAL;
      b.size = 19;
      b.digits = 4;
      b.ind = static_cast<SQLLEN>(b.bytes.size());
      b.ptr = b.bytes.data();
      b.bufLen = b.ind;
      return;
    case varSingle: case varDouble:
      BindDouble(b, v.AsDouble());
      return;
    case varDate: {
      int y, mo, da, h, mi, s, ms;
      TDateTime t = v.AsDateTime();
      DecodeDate(t, y, mo, da);
      DecodeTime(t, h, mi, s, ms);
      b.ts.year = static_cast<SQLSMALLINT>(y);
      b.ts.month = static_cast<SQLUSMALLINT>(mo);
      b.ts.day = static_cast<SQLUSMALLINT>(da);
      b.ts.hour = static_cast<SQLUSMALLINT>(h);
      b.ts.minute = static_cast<SQLUSMALLINT>(mi);
      b.ts.second = static_cast<SQLUSMALLINT>(s);
      b.ts.fraction = static_cast<SQLUINTEGER>(ms) * 1000000u;
      b.cType = SQL_C_TYPE_TIMESTAMP;
      b.sqlType = SQL_TYPE_TIMESTAMP;
      b.size = 23;
      b.digits = 3;
      b.ptr = &b.ts;
      b.bufLen = sizeof b.ts;
      return;
    }
    case varString:
      b.text = AnsiToWide(v.AsBytes());
      break;
    case varOleStr: case varUString: case varStrArg: case varUStrArg:
      b.text = v.AsString();
      break;
    default:
      throw EOleException(u"Parameter " + IntToStr(position) + u": values of type " +
                          VarTypeName(v.VarType()) + u" cannot be passed to the database");
  }
  FormParameterText(b.text, b.bytes, position, utf8, keepsNul);
  BindText(b, b.bytes, b.text, utf8);
}

// Binds a text made by FormParameterText, from where it is held (`bytes` or `text`).
void BindText(Bound& b, const std::string& bytes, const UnicodeString& text, bool utf8) {
  if (utf8) {
    b.cType = SQL_C_CHAR;
    b.sqlType = bytes.size() > 8000 ? SQL_LONGVARCHAR : SQL_VARCHAR;
    b.size = std::max<SQLULEN>(bytes.size(), 1);
    b.ind = static_cast<SQLLEN>(bytes.size());
    b.ptr = const_cast<char*>(bytes.data());
    b.bufLen = b.ind;
    return;
  }
  b.cType = SQL_C_WCHAR;
  b.sqlType = text.size() > 4000 ? SQL_WLONGVARCHAR : SQL_WVARCHAR;
  b.size = std::max<SQLULEN>(text.size(), 1);
  b.ind = static_cast<SQLLEN>(text.size() * sizeof(char16_t));
  b.ptr = const_cast<char16_t*>(text.data());
  b.bufLen = b.ind;
}

// Binds a text whose UTF-8 is handed over in pieces once the statement runs (see PutTaken).
void BindLater(Bound& b, const UnicodeString& text) {
  size_t bytes = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c < 0x80) {
      bytes += 1;
    } else if (c < 0x800) {
      bytes += 2;
    } else if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      bytes += 4;
      ++i;
    } else {
      bytes += 3;  // also an unpaired surrogate, as U+FFFD
    }
  }
  b.cType = SQL_C_CHAR;
  b.sqlType = bytes > 8000 ? SQL_LONGVARCHAR : SQL_VARCHAR;
  b.size = std::max<SQLULEN>(bytes, 1);
  b.ind = SQL_LEN_DATA_AT_EXEC(static_cast<SQLLEN>(bytes));
  b.ptr = &b;  // the token SQLParamData gives back
  b.bufLen = 0;
}

// Hands the taken text to the driver, 256 Ki units at a time as UTF-8 (a pair of surrogates never
// cut), and releases it before the last call that runs the statement.
SQLRETURN PutTaken(SQLHSTMT st, UnicodeString& taken) {
  SQLPOINTER token = nullptr;
  SQLRETURN r = SQLParamData(st, &token);
  constexpr size_t kPiece = 256 << 10;
  while (r == SQL_NEED_DATA) {
    const UnicodeString& text = taken;
    std::string piece;
    size_t at = 0;
    do {
      size_t end = std::min(text.size(), at + kPiece);
      if (end < text.size() && text[end - 1] >= 0xD800 && text[end - 1] <= 0xDBFF) --end;
      piece = WideToUtf8(std::u16string_view(text).substr(at, end - at));
      r = SQLPutData(st, piece.data(), static_cast<SQLLEN>(piece.size()));
      if (!SQL_SUCCEEDED(r)) return r;
      at = end;
    } while (at < text.size());
    std::string().swap(piece);
    UnicodeString().swap(taken);
    r = SQLParamData(st, &token);
  }
  return r;
}

}  // namespace

void FormParameterText(UnicodeString& text, std::string& bytes, int position, bool utf8, bool keepsNul) {
  if (!keepsNul && text.find(u'\0') != UnicodeString::npos) {
    throw EOleException(u"Parameter " + IntToStr(position) +
                        u": the text holds the character U+0000, which this database connection cannot give back "
                        u"whole; the statement was not run");
  }
  // A surrogate without its partner is no character: the drivers store U+FFFD in its place, so
  // the text would come back changed. It is refused instead.
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c < 0xD800 || c > 0xDFFF) continue;
    if (c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      ++i;
      continue;
    }
    throw EOleException(u"Parameter " + IntToStr(position) + u": the text holds an unpaired surrogate (U+" +
                        IntToHex(c, 4) + u" at character " + IntToStr(static_cast<int64_t>(i) + 1) +
                        u"), which no database stores; the statement was not run");
  }
  if (!utf8) return;
  // Only the bytes stay while the statement runs: a long text is not held a second time.
  bytes = WideToUtf8(text);
  UnicodeString().swap(text);
  if (bytes.capacity() - bytes.size() > (64 << 10)) bytes.shrink_to_fit();
}

namespace {

// What the reading of a statement depends on beyond its text: the session's sql_mode and the
// server's version.
struct StatementReading {
  bool backslashEscapes = true;  // a backslash escapes the next character in quotes (no NO_BACKSLASH_ESCAPES)
  bool ansiQuotes = false;       // "..." is a name (ANSI_QUOTES, also part of ORACLE): no backslash escapes there
  bool mariaDb = false;          // the server is MariaDB
  uint32_t version = 0;          // its version as major * 10000 + minor * 100 + patch; 0: not known
};

// The statement with the placeholder of each currency parameter read as `CAST(? AS DECIMAL(19,s))`,
// where s is the number of decimals of the amount's exact text (the text the parameter is bound
// as). A bound text alone stays a text on the server: two amounts would compare as strings (-1
// below -2), and a text column would be compared with it as a string ('12.50' not equal to 12.5).
// As a DECIMAL it compares as a number with numbers, and as a double with texts, and a text
// column written from it holds the same text. Placeholders are found as MariaDB reads the
// statement: not in quotes (where a backslash escapes the next character, but not with
// NO_BACKSLASH_ESCAPES, nor in a name in backquotes or, with ANSI_QUOTES, in double quotes), not in
// comments ("#" to the line's end, "--" to the line's end where a blank or control character
// follows it, "/* */"), but in an executable comment, whose content is code: "/*!" without a
// version; with one (five digits, or six), "/*!" or "/*M!" whose version the server has reached,
// "/*!" only outside 50700-99999 (MySQL's own versions, which MariaDB skips); every other
// versioned comment is skipped, and ends where the server ends it (past one comment inside it). Where that cannot be told for sure (a versioned comment on a
// server other than MariaDB or of a version not known, a comment inside an executable one), or
// the count is not the number of values, the statement is refused: bound as it stands, a currency
// would be compared as a text without a word, and rewritten at a place the server reads as text
// it would change a caller's literal.
UnicodeString WithCurrencyCasts(const UnicodeString& sql, const std::vector<Variant>& values,
                                const StatementReading& reading) {
  UnicodeString out;
  out.reserve(sql.size() + 32);
  size_t param = 0, i = 0;
  const size_t n = sql.size();
  bool inCode = false;  // inside an executable comment
  auto lineEnd = [&](size_t from) {
    const size_t e = sql.find(u'\n', from);
    return e == UnicodeString::npos ? n : e;
  };
  auto digit = [&](size_t at) { return at < n && sql[at] >= u'0' && sql[at] <= u'9'; };
  auto refuse = [&](const UnicodeString& why) {
    return StatementError{{}, u"The statement holds " + why +
                                  u", which this database layer cannot read for sure as the server does; a currency "
                                  u"value is bound only where its placeholder is found for sure, so the statement "
                                  u"was not run"};
  };
  while (i < n) {
    const char16_t c = sql[i];
    size_t end = i + 1;
    if (c == u'\'' || c == u'"' || c == u'`') {
      const bool escapes = reading.backslashEscapes && c != u'`' && !(c == u'"' && reading.ansiQuotes);
      while (end < n) {
        if (sql[end] == u'\\' && escapes) {
          end += 2;
          continue;
        }
        if (sql[end] == c) {
          if (end + 1 < n && sql[end + 1] == c) {
            end += 2;
            continue;
          }
          ++end;
          break;
        }
        ++end;
      }
      end = std::min(end, n);
    } else if (c == u'-' && i + 1 < n && sql[i + 1] == u'-' && (i + 2 >= n || sql[i + 2] <= u' ' || sql[i + 2] == 0x7f)) {
      end = lineEnd(i);
    } else if (c == u'#') {
      end = lineEnd(i);
    } else if (inCode && c == u'*' && i + 1 < n && sql[i + 1] == u'/') {
      end = i + 2;
      inCode = false;
    } else if (c == u'/' && i + 1 < n && sql[i + 1] == u'*') {
      if (inCode) throw refuse(u"a comment inside an executable comment");
      const bool maria = i + 3 < n && sql[i + 2] == u'M' && sql[i + 3] == u'!';
      const size_t mark = maria ? i + 4 : i + 2 < n && sql[i + 2] == u'!' ? i + 3 : 0;
      bool code = mark != 0;
      size_t content = mark;
      if (code && digit(mark) && digit(mark + 1) && digit(mark + 2) && digit(mark + 3) && digit(mark + 4)) {
        // A version: the comment's content is code only on a server that has reached it.
        const size_t length = digit(mark + 5) ? 6 : 5;
        if (!reading.mariaDb || reading.version == 0) throw refuse(u"a versioned comment (" + sql.substr(i, mark + length - i) + u")");
        const uint32_t version = static_cast<uint32_t>(std::stoul(WideToUtf8(sql.substr(mark, length))));
        code = version <= reading.version && (version < 50700 || version > 99999 || maria);
        content = mark + length;
      } else if (code && maria && !reading.mariaDb) {
        throw refuse(u"a comment for MariaDB alone (/*M!)");
      }
      if (code) {
        end = content;
        inCode = true;
      } else if (mark != 0) {
        // A versioned comment the server skips: it passes over one comment inside it whole, so
        // the first "*/" after a "/*" in it ends that inner comment, not this one.
        end = n;
        for (size_t at = content; at + 1 < n;) {
          if (sql[at] == u'/' && sql[at + 1] == u'*') {
            const size_t inner = sql.find(u"*/", at + 2);
            if (inner == UnicodeString::npos) break;
            at = inner + 2;
          } else if (sql[at] == u'*' && sql[at + 1] == u'/') {
            end = at + 2;
            break;
          } else {
            ++at;
          }
        }
      } else {
        end = sql.find(u"*/", i + 2);
        end = end == UnicodeString::npos ? n : end + 2;
      }
    } else if (c == u'?') {
      const Variant* v = param < values.size() ? &values[param] : nullptr;
      ++param;
      if (v && !v->IsArray() && v->BaseType() == varCurrency) {
        const std::string text = CurrencyToStr(v->AsCurrencyScaled());
        const size_t point = text.find('.');
        const size_t decimals = point == std::string::npos ? 0 : text.size() - point - 1;
        out += u"CAST(? AS DECIMAL(19," + IntToStr(static_cast<int64_t>(decimals)) + u"))";
        i = end;
        continue;
      }
    }
    out.append(sql, i, end - i);
    i = end;
  }
  if (param != values.size()) {
    throw StatementError{{},
                         u"The statement's placeholders (" + IntToStr(static_cast<int64_t>(param)) +
                             u") are not as many as its values (" + IntToStr(static_cast<int64_t>(values.size())) +
                             u"); a currency value is bound only where its placeholder is found, so the "
                             u"statement was not run"};
  }
  return out;
}

// The session's sql_mode as it bears on the reading of quotes: whether a backslash escapes
// (no NO_BACKSLASH_ESCAPES; MariaDB and MySQL) and whether double quotes hold a name (ANSI_QUOTES,
// which ORACLE holds too). A failed question leaves the answers as before (escapes, no ANSI_QUOTES).
void ReadSessionQuoting(SQLHDBC dbc, StatementReading& reading) {
  StmtHandle st;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &st.h))) return;
  UnicodeString sql = u"SELECT INSTR(@@SESSION.sql_mode, 'NO_BACKSLASH_ESCAPES') > 0, INSTR(@@SESSION.sql_mode, "
                      u"'ANSI_QUOTES') > 0";
  if (!SQL_SUCCEEDED(SQLExecDirectW(st.h, W(sql), SQL_NTS))) return;
  if (!SQL_SUCCEEDED(SQLFetch(st.h))) return;
  SQLINTEGER noEscapes = 0, ansi = 0;
  SQLLEN ind = 0, ansiInd = 0;
  if (!SQL_SUCCEEDED(SQLGetData(st.h, 1, SQL_C_SLONG, &noEscapes, sizeof noEscapes, &ind)) || ind == SQL_NULL_DATA) return;
  if (!SQL_SUCCEEDED(SQLGetData(st.h, 2, SQL_C_SLONG, &ansi, sizeof ansi, &ansiInd)) || ansiInd == SQL_NULL_DATA) return;
  reading.backslashEscapes = noEscapes == 0;
  reading.ansiQuotes = ansi != 0;
}

// A server version text ("10.11.6-MariaDB-...", possibly behind the "5.5.5-" an old protocol
// puts first) as major * 10000 + minor * 100 + patch; 0 where it is not of that form.
uint32_t VersionNumber(UnicodeString text) {
  if (text.rfind(u"5.5.5-", 0) == 0) text.erase(0, 6);
  uint32_t parts[3] = {0, 0, 0};
  size_t at = 0;
  for (int k = 0; k < 3; ++k) {
    const size_t from = at;
    while (at < text.size() && text[at] >= u'0' && text[at] <= u'9' && at - from < 6) parts[k] = parts[k] * 10 + (text[at++] - u'0');
    if (at == from || (k < 2 && (at >= text.size() || text[at] != u'.'))) return 0;
    if (k < 2) ++at;
  }
  if (parts[1] > 99 || parts[2] > 99) return 0;
  return parts[0] * 10000 + parts[1] * 100 + parts[2];
}

}  // namespace

// =============================================================================================
// Running a statement: binding its parameters and reading its result

DbConnection::Result DbConnection::RunOnce(const UnicodeString& statement, const std::vector<Variant>& values,
                                           int commandTimeout, bool fetch, bool& deadLink, TakenText* taken) {
  Result result;
  const bool anyCurrency = std::any_of(values.begin(), values.end(), [](const Variant& v) {
    return !v.IsArray() && v.BaseType() == varCurrency;
  });
  if (anyCurrency && h_->dbmsName.empty()) h_->dbmsName = UpperW(InfoText(SQL_DBMS_NAME));
  const bool currencyAsDouble = anyCurrency && h_->dbmsName.find(u"SQLITE") != UnicodeString::npos;
  UnicodeString cast;
  if (anyCurrency && !currencyAsDouble) {
    // The session's sql_mode matters only where a backslash stands in the statement; it is asked
    // for then (a session may change it at any time).
    const bool mySqlFamily =
        h_->dbmsName.find(u"MYSQL") != UnicodeString::npos || h_->dbmsName.find(u"MARIADB") != UnicodeString::npos;
    StatementReading reading;
    if (mySqlFamily && statement.find(u'\\') != UnicodeString::npos) ReadSessionQuoting(h_->dbc, reading);
    reading.mariaDb = h_->dbmsName.find(u"MARIADB") != UnicodeString::npos;
    // The server's version matters only where a comment may be versioned.
    if (reading.mariaDb && statement.find(u"/*") != UnicodeString::npos) {
      if (!h_->serverVersionKnown) {
        h_->serverVersion = VersionNumber(InfoText(SQL_DBMS_VER));
        h_->serverVersionKnown = true;
      }
      reading.version = h_->serverVersion;
    }
    cast = WithCurrencyCasts(statement, values, reading);
  }
  const UnicodeString& sql = cast.empty() ? statement : cast;
  // A statement without parameters runs once on a handle of its own; one with parameters runs on
  // the connection's prepared handle for its text (kept for the next run, dropped on an error).
  StmtHandle own;
  Handles::Prepared* cached = nullptr;
  const bool reuse = !values.empty();
  auto allocate = [&](SQLHSTMT& h) {
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, h_->dbc, &h))) {
      auto records = Diagnostics(SQL_HANDLE_DBC, h_->dbc);
      deadLink = IsLinkFailure(records);
      throw StatementError{records, u"A statement handle cannot be allocated"};
    }
  };
  if (reuse) {
    for (auto it = h_->prepared.begin(); it != h_->prepared.end(); ++it) {
      if (it->sql == sql) {
        h_->prepared.splice(h_->prepared.begin(), h_->prepared, it);
        cached = &h_->prepared.front();
        break;
      }
    }
  }
  bool fresh = cached == nullptr;
  if (fresh) allocate(own.h);
  SQLHSTMT st = cached ? cached->h : own.h;
  struct Release {
    SQLHSTMT st;
    bool cached;
    ~Release() {
      if (!cached) return;
      SQLFreeStmt(st, SQL_CLOSE);
      SQLFreeStmt(st, SQL_RESET_PARAMS);
    }
  };
  try {
    if (commandTimeout > 0 && (!cached || cached->timeout != commandTimeout)) {
      SQLSetStmtAttr(st, SQL_ATTR_QUERY_TIMEOUT,
                     reinterpret_cast<SQLPOINTER>(static_cast<intptr_t>(commandTimeout)), 0);
      if (cached) cached->timeout = commandTimeout;
    }
    SQLRETURN r;
    std::vector<Bound> bound(values.size());
    if (values.empty()) {
      r = SQLExecDirectW(st, W(sql), SQL_NTS);
    } else {
      if (fresh) {
        r = SQLPrepareW(st, W(sql), SQL_NTS);
        if (!SQL_SUCCEEDED(r)) ThrowStmt(st, u"The statement cannot be prepared");
        // The prepared handle now belongs to the connection's list.
        if (h_->prepared.size() >= Handles::kPreparedStatements) {
          SQLFreeHandle(SQL_HANDLE_STMT, h_->prepared.back().h);
          h_->prepared.pop_back();
        }
        h_->prepared.push_front(Handles::Prepared{sql, own.h, commandTimeout > 0 ? commandTimeout : 0, {}});
        own.h = SQL_NULL_HSTMT;
        cached = &h_->prepared.front();
      }
      for (size_t i = 0; i < values.size(); ++i) {
        Bound& b = bound[i];
        if (taken && taken->index == i && taken->utf8) {
          BindLater(b, taken->text);
        } else if (taken && taken->index == i) {
          BindText(b, b.bytes, taken->text, false);
        } else {
          Prepare(b, values[i], static_cast<int>(i) + 1, h_->utf8Text, h_->keepsNul, currencyAsDouble);
        }
        r = SQLBindParameter(st, static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT, b.cType,
                             b.sqlType, b.size, b.digits, b.ptr, b.bufLen, &b.ind);
        if (!SQL_SUCCEEDED(r)) ThrowStmt(st, u"A parameter cannot be bound");
      }
      r = SQLExecute(st);
      if (r == SQL_NEED_DATA && taken) r = PutTaken(st, taken->text);
    }
    Release release{st, cached != nullptr};
    if (!SQL_SUCCEEDED(r) && r != SQL_NO_DATA) ThrowStmt(st, u"The statement failed");

    SQLSMALLINT ncols = 0;
    SQLLEN rows = -1;
    SQLRowCount(st, &rows);
    result.RowsAffected = rows;
    SQLNumResultCols(st, &ncols);
    const bool firstResult = ncols > 0;
    // A batch whose first part returns no rows: look for a later result set.
    while (ncols == 0 && fetch) {
      SQLRETURN m = SQLMoreResults(st);
      if (m == SQL_NO_DATA) break;
      if (!SQL_SUCCEEDED(m)) ThrowStmt(st, u"The statement failed");
      SQLNumResultCols(st, &ncols);
    }
    if (ncols > 0 && fetch) {
      result.HasResultSet = true;
      const bool described = firstResult && cached && cached->columns.size() == static_cast<size_t>(ncols);
      if (described) result.Columns = cached->columns;
      for (SQLUSMALLINT c = 1; !described && c <= static_cast<SQLUSMALLINT>(ncols); ++c) {
        SQLWCHAR name[512] = {};
        SQLSMALLINT nameLen = 0, type = 0, scale = 0, nullable = SQL_NULLABLE_UNKNOWN;
        SQLULEN size = 0;
        r = SQLDescribeColW(st, c, name, 512, &nameLen, &type, &size, &scale, &nullable);
        if (!SQL_SUCCEEDED(r)) ThrowStmt(st, u"The result columns cannot be read");
        Column col;
        col.Name.assign(reinterpret_cast<const char16_t*>(name),
                        std::min<size_t>(static_cast<size_t>(std::max<SQLSMALLINT>(nameLen, 0)), 511));
        col.SqlType = type;
        col.Size = size;
        col.Scale = scale;
        col.Nullable = nullable != SQL_NO_NULLS;
        SQLLEN isUnsigned = SQL_FALSE;
        if (SQL_SUCCEEDED(SQLColAttributeW(st, c, SQL_DESC_UNSIGNED, nullptr, 0, nullptr, &isUnsigned))) {
          // Only integer types carry a sign that matters here.
          col.Unsigned = isUnsigned == SQL_TRUE && (type == SQL_TINYINT || type == SQL_SMALLINT ||
                                                    type == SQL_INTEGER || type == SQL_BIGINT);
        }
        col.VarType = VarTypeOf(col);
        result.Columns.push_back(std::move(col));
      }
      if (!described && firstResult && cached) cached->columns = result.Columns;
      bool read = false;
      if (firstResult && BlockReader::Fits(result.Columns) && IsReadStatement(sql)) {
        BlockReader::Outcome outcome;
        {
          BlockReader reader(st, result.Columns, h_->utf8Text);
          outcome = reader.ReadAll(result.Rows);
        }
        read = outcome == BlockReader::Outcome::Done;
        if (outcome == BlockReader::Outcome::TooLong) {
          // Read the result again value by value (a read statement runs again without harm).
          result.Rows.clear();
          SQLFreeStmt(st, SQL_CLOSE);
          r = values.empty() ? SQLExecDirectW(st, W(sql), SQL_NTS) : SQLExecute(st);
          if (!SQL_SUCCEEDED(r) && r != SQL_NO_DATA) ThrowStmt(st, u"The statement failed");
        }
      }
      ReadBuffer buffer;  // one per statement, for the first piece of every text value
      for (; !read;) {
        r = SQLFetch(st);
        if (r == SQL_NO_DATA) break;
        if (!SQL_SUCCEEDED(r)) ThrowStmt(st, u"Fetching the result failed");
        std::vector<Variant> row;
        row.reserve(result.Columns.size());
        for (SQLUSMALLINT c = 1; c <= static_cast<SQLUSMALLINT>(ncols); ++c) {
          row.push_back(ReadValue(st, c, result.Columns[c - 1], h_->utf8Text, buffer));
        }
        result.Rows.push_back(std::move(row));
      }
    }
  } catch (StatementError& e) {
    deadLink = IsLinkFailure(e.Records);
    if (cached) h_->DropPrepared(st);
    throw;
  } catch (...) {
    if (cached) h_->DropPrepared(st);
    throw;
  }
  return result;
}

}  // namespace platform
