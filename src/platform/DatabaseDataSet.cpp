/*
 * Turns statement text into executable SQL with bound parameter values, exposes the current row
 * through fields, and keeps a dataset whose query result is cached in memory. Sync parses the text
 * once per change and rebuilds the parameter list, carrying values over by name. Prepare then
 * supplies the SQL and one value per marker to Open, ExecSQL and Execute. Open loads every row,
 * and the cursor moves only over that cache. Edit and Append fill a buffer that fields read and
 * write until Post turns it into an INSERT or a checked UPDATE, or Cancel drops it.
 */
#include "DatabaseOdbc.h"

#include <algorithm>
#include <memory>

#include "CaseMap.h"
#include "CodePage.h"
#include "DatabaseText.h"
#include "Exceptions.h"
#include "SysUtils.h"

namespace platform {

// =============================================================================================
// Parameters and statements

DbParameter& DbParameters::Items(int index) {
  // Out-of-range indexes throw instead of reading outside items_, including any index on an empty
  // list.
  if (index < 0 || index >= Count()) {
    throw EOleException(u"Parameter index " + IntToStr(index) + u" is out of range");
  }
  return *items_[static_cast<size_t>(index)];
}

DbParameter* DbParameters::FindParam(const UnicodeString& name) {
  // Both sides are compared through NameKey, so the first parameter whose key equals the key of
  // the name asked for is returned.
  UnicodeString key = NameKey(name);
  for (auto& p : items_) {
    if (NameKey(p->Name) == key) return p.get();
  }
  return nullptr;
}

DbParameter& DbParameters::ParamByName(const UnicodeString& name) {
  DbParameter* p = FindParam(name);
  if (!p) throw EOleException(u"Parameter " + name + u" not found");
  return *p;
}

// The list is rebuilt in marker order with repeated names kept once. For example, names {X, Y, X}
// give two parameters, X then Y.
void DbParameters::Assign(const std::vector<UnicodeString>& names) {
  std::vector<std::unique_ptr<DbParameter>> next;
  for (const auto& name : names) {
    UnicodeString key = NameKey(name);
    bool seen = false;
    for (const auto& p : next) seen = seen || NameKey(p->Name) == key;
    if (seen) continue;
    auto param = std::make_unique<DbParameter>(name);
    // items_ is only replaced at the end, so this lookup still sees the old list and keeps a value
    // already given to a parameter of the same name.
    if (DbParameter* old = FindParam(name)) param->Value = old->Value;
    next.push_back(std::move(param));
  }
  items_ = std::move(next);
}

// Returns one value per marker in marker order, so a name used twice supplies its value twice.
// Only an Empty value is rejected; a Null value is passed on.
std::vector<Variant> DbParameters::ValuesFor(const std::vector<UnicodeString>& names) {
  std::vector<Variant> values;
  values.reserve(names.size());
  for (const auto& name : names) {
    DbParameter& p = ParamByName(name);
    if (p.Value.IsEmpty()) throw EOleException(u"No value given for parameter " + p.Name);
    values.push_back(p.Value);
  }
  return values;
}

// Syncing first means callers see the parameters of the current text, not of a text that was
// parsed earlier.
DbParameters& DbStatement::Parameters() {
  Sync();
  return params_;
}

void DbStatement::Sync() {
  UnicodeString text = StatementText();
  // The text is parsed again only when the text or ParamCheck has changed since the last parse.
  if (parsed_ && text == parsedText_ && ParamCheck == parsedCheck_) return;
  if (ParamCheck) {
    ParsedStatement p = ParseParameters(text);
    markerNames_ = std::move(p.ParamNames);
    parsedSql_ = std::move(p.Sql);
  } else {
    // With ParamCheck off, the text is sent unchanged and there are no parameters to bind.
    markerNames_.clear();
    parsedSql_ = text;
  }
  params_.Assign(markerNames_);
  parsedText_ = std::move(text);
  parsedCheck_ = ParamCheck;
  parsed_ = true;
}

void DbStatement::Prepare(const UnicodeString& /*text*/, UnicodeString& sql, std::vector<Variant>& values) {
  Sync();
  // Text made only of whitespace is treated as missing.
  if (Trim(parsedSql_).empty()) throw EOleException(u"No statement text given");
  sql = parsedSql_;
  values = params_.ValuesFor(markerNames_);
}

// =============================================================================================
// Fields

Variant DbField::Value() const { return owner_->CurrentValue(index_); }

// A Null or Empty value reads as 0. A failed conversion is thrown again as EConvertError, with the
// value and the field name in the message.
int64_t DbField::AsInteger() const {
  Variant v = Value();
  if (v.IsEmptyOrNull()) return 0;
  try {
    return v.AsInt64();
  } catch (const Exception&) {
    throw EConvertError(u"'" + VarToStr(v) + u"' is not a valid integer value (field " + FieldName() + u")");
  }
}

double DbField::AsFloat() const {
  Variant v = Value();
  if (v.IsEmptyOrNull()) return 0;
  try {
    return v.AsDouble();
  } catch (const Exception&) {
    throw EConvertError(u"'" + VarToStr(v) + u"' is not a valid floating point value (field " + FieldName() + u")");
  }
}

bool DbField::AsBoolean() const {
  Variant v = Value();
  return v.IsEmptyOrNull() ? false : v.AsBool();
}

TDateTime DbField::AsDateTime() const {
  Variant v = Value();
  return v.IsEmptyOrNull() ? 0 : v.AsDateTime();
}

// Byte arrays and varString values are returned as raw bytes. Any other value is converted to a
// string and then encoded as UTF-8.
std::string DbField::AsBytes() const {
  Variant v = Value();
  if (v.IsEmptyOrNull()) return {};
  if (v.VarType() == (varArray | varByte) || v.VarType() == varString) return v.AsBytes();
  return WideToUtf8(v.AsString());
}

void DbField::SetValue(const Variant& value) { owner_->SetCurrentValue(index_, value); }

// =============================================================================================
// DbDataSet

DbDataSet::DbDataSet() = default;
DbDataSet::DbDataSet(DbConnection* connection) : connection_(connection) {}
DbDataSet::~DbDataSet() = default;

void DbDataSet::SetConnection(DbConnection* connection) {
  connection_ = connection;
}

// Setting a different string drops the owned connection, so the next Conn() opens a new one.
// Setting the same string keeps it.
void DbDataSet::SetConnectionString(UnicodeString value) {
  if (value != connectionString_) ownConnection_.reset();
  connectionString_ = std::move(value);
}

// An assigned connection always takes precedence. The owned connection is only created on first
// use, from the connection string.
DbConnection& DbDataSet::Conn() {
  if (connection_) return *connection_;
  if (!ownConnection_) {
    if (Trim(connectionString_).empty()) {
      throw EOleException(u"The data set has neither a connection nor a connection string");
    }
    ownConnection_ = std::make_unique<DbConnection>(connectionString_);
  }
  return *ownConnection_;
}

void DbDataSet::CheckActive() const {
  if (state_ == DbDataSetState::Inactive) {
    throw EOleException(u"Cannot perform this operation on a closed dataset");
  }
}

void DbDataSet::Open() {
  // Open does nothing on an active dataset, so a new query needs Close first.
  if (Active()) return;
  DbConnection& conn = Conn();
  UnicodeString sql;
  std::vector<Variant> values;
  Prepare(StatementText(), sql, values);
  // A negative CommandTimeout means the connection's own timeout is used.
  int timeout = CommandTimeout >= 0 ? CommandTimeout : conn.CommandTimeout;
  DbConnection::Result r = conn.Run(sql, values, timeout, true, true);
  if (!r.HasResultSet) {
    throw EOleException(u"The statement returns no result set (run it with ExecSQL)");
  }
  columns_ = std::move(r.Columns);
  rows_ = std::move(r.Rows);
  queryText_ = sql;
  // Primary keys are cleared because the new query may read a different table. LocateRow fetches
  // them again when it first needs them.
  primaryKeys_.clear();
  primaryKeysKnown_ = false;
  state_ = DbDataSetState::Browse;
  InitFieldDefs();
  cursor_ = 0;
  bof_ = true;
  // For an empty result, both bof_ and eof_ are true and cursor_ stays 0.
  eof_ = rows_.empty();
}

void DbDataSet::InitFieldDefs() {
  fields_.clear();
  for (size_t i = 0; i < columns_.size(); ++i) {
    fields_.push_back(std::make_unique<DbField>(this, static_cast<int>(i), columns_[i]));
  }
}

void DbDataSet::Close() {
  // A pending edit or insert is discarded, not posted.
  state_ = DbDataSetState::Inactive;
  fields_.clear();
  columns_.clear();
  rows_.clear();
  buffer_.clear();
  modified_.clear();
  cursor_ = 0;
  eof_ = bof_ = true;
}

// Runs the statement without needing the dataset to be open and without touching the cached rows.
int64_t DbDataSet::ExecSQL() {
  DbConnection& conn = Conn();
  UnicodeString sql;
  std::vector<Variant> values;
  Prepare(StatementText(), sql, values);
  int timeout = CommandTimeout >= 0 ? CommandTimeout : conn.CommandTimeout;
  return conn.Run(sql, values, timeout, false, false).RowsAffected;
}

void DbDataSet::CheckBrowseMode() {
  CheckActive();
  // Every navigation call posts a pending edit first. If Post throws, the cursor does not move.
  if (state_ == DbDataSetState::Edit || state_ == DbDataSetState::Insert) Post();
}

void DbDataSet::First() {
  CheckBrowseMode();
  cursor_ = 0;
  bof_ = true;
  eof_ = rows_.empty();
}

void DbDataSet::Next() {
  CheckBrowseMode();
  // On the last row the cursor stays put and only eof_ becomes true. For example, with 3 rows and
  // cursor_ at 2, the cursor stays at 2 and eof_ becomes true.
  if (cursor_ + 1 < RecordCount()) {
    ++cursor_;
    bof_ = false;
    eof_ = false;
  } else {
    eof_ = true;
    bof_ = rows_.empty();
  }
}

void DbDataSet::Prior() {
  CheckBrowseMode();
  if (cursor_ > 0) {
    --cursor_;
    bof_ = false;
    eof_ = false;
  } else {
    bof_ = true;
    eof_ = rows_.empty();
  }
}

void DbDataSet::Last() {
  CheckBrowseMode();
  cursor_ = rows_.empty() ? 0 : RecordCount() - 1;
  // Unlike Next, Last sets eof_ at once, even when there is more than one row.
  eof_ = true;
  bof_ = rows_.empty();
}

void DbDataSet::SetRecNo(int recNo) {
  CheckBrowseMode();
  if (recNo < 1 || recNo > RecordCount()) {
    throw EOleException(u"Record number " + IntToStr(recNo) + u" is out of range");
  }
  // recNo counts from 1 and cursor_ from 0.
  cursor_ = recNo - 1;
  bof_ = eof_ = false;
}

DbField& DbDataSet::Fields(int index) {
  CheckActive();
  if (index < 0 || index >= FieldCount()) {
    throw EOleException(u"Field index " + IntToStr(index) + u" is out of range");
  }
  return *fields_[static_cast<size_t>(index)];
}

DbField* DbDataSet::FindField(const UnicodeString& name) {
  UnicodeString key = NameKey(name);
  for (auto& f : fields_) {
    if (NameKey(f->FieldName()) == key) return f.get();
  }
  return nullptr;
}

DbField& DbDataSet::FieldByName(const UnicodeString& name) {
  DbField* f = FindField(name);
  if (!f) throw EOleException(u"Field '" + name + u"' not found");
  return *f;
}

std::vector<UnicodeString> DbDataSet::FieldNames() const {
  std::vector<UnicodeString> names;
  for (const auto& f : fields_) names.push_back(f->FieldName());
  return names;
}

Variant DbDataSet::CurrentValue(int index) const {
  // While editing or inserting, fields read the buffer. A closed or empty dataset reads Null.
  if (state_ == DbDataSetState::Edit || state_ == DbDataSetState::Insert) {
    return buffer_[static_cast<size_t>(index)];
  }
  if (state_ == DbDataSetState::Inactive || rows_.empty()) return Variant::Null();
  return rows_[static_cast<size_t>(cursor_)][static_cast<size_t>(index)];
}

void DbDataSet::SetCurrentValue(int index, const Variant& value) {
  if (state_ != DbDataSetState::Edit && state_ != DbDataSetState::Insert) {
    throw EOleException(u"Dataset not in edit or insert mode");
  }
  // Empty is stored as Null. The column is marked modified even when the value is unchanged;
  // PostEdit later skips values equal to the original.
  buffer_[static_cast<size_t>(index)] = value.IsEmpty() ? Variant::Null() : value;
  modified_[static_cast<size_t>(index)] = true;
}

void DbDataSet::Append() {
  CheckBrowseMode();
  // No row is added to the cache here; PostInsert adds it only once the INSERT has run.
  buffer_.assign(columns_.size(), Variant::Null());
  modified_.assign(columns_.size(), false);
  savedCursor_ = cursor_;
  state_ = DbDataSetState::Insert;
}

void DbDataSet::Edit() {
  CheckActive();
  if (state_ == DbDataSetState::Edit || state_ == DbDataSetState::Insert) return;
  // Editing an empty dataset becomes an insert.
  if (rows_.empty()) {
    Append();
    return;
  }
  buffer_ = rows_[static_cast<size_t>(cursor_)];
  modified_.assign(columns_.size(), false);
  savedCursor_ = cursor_;
  state_ = DbDataSetState::Edit;
}

void DbDataSet::Cancel() {
  if (state_ == DbDataSetState::Edit || state_ == DbDataSetState::Insert) {
    // The cursor returns to where it was when Edit or Append began. In browse mode only the
    // buffers are cleared.
    cursor_ = savedCursor_;
    state_ = DbDataSetState::Browse;
  }
  buffer_.clear();
  modified_.clear();
}

UnicodeString DbDataSet::TargetTable() {
  // A non-blank UpdateTable overrides the table found from the query.
  UnicodeString table = Trim(UpdateTable);
  if (table.empty()) {
    // The query's table, found once per query text.
    if (targetOf_ != queryText_ || queryText_.empty()) {
      target_ = SingleTableOfQuery(queryText_);
      targetOf_ = queryText_;
    }
    table = target_;
  }
  if (table.empty()) {
    throw EOleException(u"The data set cannot be changed: its query does not read exactly one table");
  }
  return table;
}

namespace {

// Within the name, a single-character quote is doubled. With quote " the name a"b becomes "a""b".
// An empty quote returns the name unchanged.
UnicodeString QuoteName(const UnicodeString& name, const UnicodeString& quote) {
  if (quote.empty()) return name;
  UnicodeString out = quote;
  for (char16_t c : name) {
    out += c;
    if (quote.size() == 1 && c == quote[0]) out += c;
  }
  return out + quote;
}

bool IsMySqlFamily(DbConnection& conn) {
  // The DBMS name is upper-cased before the search, so any mix of case matches.
  UnicodeString name = UpperW(conn.DbmsName());
  return name.find(u"MYSQL") != UnicodeString::npos || name.find(u"MARIADB") != UnicodeString::npos;
}

}  // namespace

DbDataSet::Where DbDataSet::LocateRow(DbConnection& conn, const UnicodeString& table,
                                      const UnicodeString& quote, const std::vector<Variant>& original) {
  // Primary keys are fetched at most once per Open, even when the table has none.
  if (!primaryKeysKnown_) {
    primaryKeys_ = conn.PrimaryKeys(table);
    primaryKeysKnown_ = true;
  }
  // By primary key when the result holds every key column with a value.
  std::vector<int> keyColumns;
  // Key columns are used only if every key column is in the result and holds a value. One missing
  // or Null key column makes the WHERE clause use all columns.
  for (const auto& key : primaryKeys_) {
    DbField* f = FindField(key);
    if (!f || original[static_cast<size_t>(f->Index())].IsEmptyOrNull()) {
      keyColumns.clear();
      break;
    }
    keyColumns.push_back(f->Index());
  }
  if (primaryKeys_.empty()) keyColumns.clear();
  Where w;
  w.ByKey = !keyColumns.empty();
  if (keyColumns.empty()) {
    for (int i = 0; i < FieldCount(); ++i) keyColumns.push_back(i);
  }
  // A Null original becomes IS NULL with no bound value, so the markers and w.Values stay in step.
  // For example, key ID = 7 gives "ID = ?" with values {7} and ByKey set to true.
  for (int i : keyColumns) {
    if (!w.Sql.empty()) w.Sql += u" AND ";
    const Variant& v = original[static_cast<size_t>(i)];
    UnicodeString col = QuoteName(columns_[static_cast<size_t>(i)].Name, quote);
    if (v.IsEmptyOrNull()) {
      w.Sql += col + u" IS NULL";
    } else {
      w.Sql += col + u" = ?";
      w.Values.push_back(v);
    }
  }
  return w;
}

int64_t DbDataSet::RunChecked(DbConnection& conn, const UnicodeString& table, const Where& where,
                              const UnicodeString& sql, const std::vector<Variant>& values,
                              const UnicodeString& condition) {
  // The row to change, and the caller's condition on it: a row found that fails the condition
  // counts as one that already holds the values.
  const UnicodeString target = condition.empty() ? where.Sql : u"(" + where.Sql + u") AND (" + condition + u")";
  int timeout = CommandTimeout >= 0 ? CommandTimeout : conn.CommandTimeout;
  // The connection lock is held across the statement, the count and the transaction, so other
  // users of the connection cannot run statements in between.
  std::lock_guard<std::recursive_mutex> guard(conn.Lock());
  std::vector<Variant> all = values;
  // SET values come before WHERE values, matching the order of the markers in "sql WHERE target".
  all.insert(all.end(), where.Values.begin(), where.Values.end());
  auto countRows = [&] {
    DbConnection::Result count =
        conn.Run(u"SELECT COUNT(*) FROM " + table + u" WHERE " + where.Sql, where.Values, timeout, true, false);
    int64_t matches = 0;
    // A count that cannot be parsed stays 0 and is reported as a missing row.
    if (!count.Rows.empty() && !count.Rows[0].empty()) TryStrToInt64(VarToStr(count.Rows[0][0]), matches);
    return matches;
  };
  auto missing = [] {
    return EOleException(u"Row cannot be located for updating. Some values may have been changed "
                         u"since it was last read.");
  };
  auto notUnique = [&](int64_t matches) {
    return EOleException(u"The row to change is not unique in " + table + u": " + IntToStr(matches) +
                         u" rows have the same values; nothing was changed");
  };
  if (where.ByKey) {
    // One row at most: the statement alone, in the caller's transaction or in auto-commit.
    const int64_t changed = conn.Run(sql + u" WHERE " + target, all, timeout, false, false).RowsAffected;
    if (changed != 0) return changed;
    if (countRows() == 0) throw missing();
    return 0;  // the row already held these values
  }
  // Without a key, several identical rows may match. A transaction started here lets an UPDATE or
  // DELETE that hit more than one row be rolled back.
  bool own = !conn.InTransaction();
  if (own) conn.BeginTrans();
  try {
    int64_t changed = conn.Run(sql + u" WHERE " + target, all, timeout, false, false).RowsAffected;
    // For example, two identical rows give changed = 2, notUnique is thrown, and the catch below
    // rolls the change back.
    if (changed > 1) throw notUnique(changed);
    if (changed <= 0) {
      const int64_t matches = countRows();
      if (matches == 0) throw missing();
      if (matches > 1) throw notUnique(matches);
      changed = 0;
    }
    if (own) conn.CommitTrans();
    return changed;
  } catch (...) {
    // Only a transaction started here is rolled back. An error from the rollback is swallowed so
    // that the original exception is the one that propagates.
    if (own && conn.InTransaction()) {
      try {
        conn.RollbackTrans();
      } catch (...) {
      }
    }
    throw;
  }
}

void DbDataSet::PostInsert(DbConnection& conn) {
  UnicodeString table = TargetTable();
  UnicodeString quote = conn.IdentifierQuote();
  UnicodeString cols, marks;
  std::vector<Variant> values;
  for (size_t i = 0; i < columns_.size(); ++i) {
    // Only columns given a value are inserted, so the database fills the rest with its defaults.
    if (!modified_[i]) continue;
    if (!cols.empty()) {
      cols += u", ";
      marks += u", ";
    }
    cols += QuoteName(columns_[i].Name, quote);
    marks += u"?";
    values.push_back(buffer_[i]);
  }
  UnicodeString sql;
  if (values.empty()) {
    // With no columns to insert, MySQL and MariaDB use the empty-list form and other servers use
    // DEFAULT VALUES.
    sql = IsMySqlFamily(conn) ? u"INSERT INTO " + table + u" () VALUES ()"
                              : u"INSERT INTO " + table + u" DEFAULT VALUES";
  } else {
    sql = u"INSERT INTO " + table + u" (" + cols + u") VALUES (" + marks + u")";
  }
  int timeout = CommandTimeout >= 0 ? CommandTimeout : conn.CommandTimeout;
  conn.Run(sql, values, timeout, false, false);
  // The cache stores the buffer rather than reading the row back, so default or generated columns
  // show as Null. The new row always goes at the end, whatever the cursor was.
  rows_.push_back(buffer_);
  cursor_ = RecordCount() - 1;
  bof_ = false;
  eof_ = false;
}

void DbDataSet::ForgetRows() {
  // Posts a pending edit, then empties the cache while the dataset stays active with its fields.
  CheckBrowseMode();
  rows_.clear();
  cursor_ = 0;
  bof_ = true;
  eof_ = true;
}

void DbDataSet::PostEdit(DbConnection& conn) {
  const std::vector<Variant>& original = rows_[static_cast<size_t>(cursor_)];
  UnicodeString quote = conn.IdentifierQuote();
  UnicodeString set;
  std::vector<Variant> values;
  for (size_t i = 0; i < columns_.size(); ++i) {
    // A column is written only if it was set and differs from the original value.
    if (!modified_[i] || buffer_[i] == original[i]) continue;
    if (!set.empty()) set += u", ";
    set += QuoteName(columns_[i].Name, quote) + u" = ?";
    values.push_back(buffer_[i]);
  }
  // LastChanged stays -1 when nothing needs writing. Otherwise it is the count RunChecked returns,
  // which is 0 when the row already held the values or failed EditCondition.
  LastChanged = -1;
  if (values.empty()) return;  // nothing changed: nothing to write
  UnicodeString table = TargetTable();
  Where where = LocateRow(conn, table, quote, original);
  LastChanged = RunChecked(conn, table, where, u"UPDATE " + table + u" SET " + set, values, EditCondition);
  // The cache is updated only after a successful write. On an exception, Post leaves the dataset
  // in Edit with its buffer intact.
  rows_[static_cast<size_t>(cursor_)] = buffer_;
}

void DbDataSet::Post() {
  CheckActive();
  if (state_ == DbDataSetState::Insert) {
    PostInsert(Conn());
  } else if (state_ == DbDataSetState::Edit) {
    PostEdit(Conn());
  } else {
    // In browse mode Post does nothing.
    return;
  }
  state_ = DbDataSetState::Browse;
  buffer_.clear();
  modified_.clear();
}

void DbDataSet::Delete() {
  CheckActive();
  // Deleting an unposted insert only discards it.
  if (state_ == DbDataSetState::Insert) {
    Cancel();
    return;
  }
  // Pending edits are discarded, and the row as cached is the one located and deleted.
  if (state_ == DbDataSetState::Edit) Cancel();
  if (rows_.empty()) throw EOleException(u"Cannot perform this operation on an empty dataset");
  DbConnection& conn = Conn();
  UnicodeString table = TargetTable();
  Where where = LocateRow(conn, table, conn.IdentifierQuote(), rows_[static_cast<size_t>(cursor_)]);
  // No condition is passed, so EditCondition does not restrict deletes.
  RunChecked(conn, table, where, u"DELETE FROM " + table, {});
  rows_.erase(rows_.begin() + cursor_);
  // For example, with 3 rows and cursor_ at 2, deleting leaves 2 rows and moves the cursor to 1.
  if (cursor_ >= RecordCount()) cursor_ = std::max(0, RecordCount() - 1);
  eof_ = rows_.empty();
  bof_ = rows_.empty();
}

// =============================================================================================
// DbCommand

DbCommand::~DbCommand() = default;

// Behaves like the dataset's version: only a different string drops the owned connection.
void DbCommand::SetConnectionString(UnicodeString value) {
  if (value != connectionString_) ownConnection_.reset();
  connectionString_ = std::move(value);
}

// An assigned connection takes precedence; otherwise one is created lazily from the string.
DbConnection& DbCommand::Conn() {
  if (connection_) return *connection_;
  if (!ownConnection_) {
    if (Trim(connectionString_).empty()) {
      throw EOleException(u"The command has neither a connection nor a connection string");
    }
    ownConnection_ = std::make_unique<DbConnection>(connectionString_);
  }
  return *ownConnection_;
}

int64_t DbCommand::Execute() {
  DbConnection& conn = Conn();
  UnicodeString sql;
  std::vector<Variant> values;
  Prepare(CommandText, sql, values);
  // A negative CommandTimeout falls back to the connection's timeout, as in the dataset.
  int timeout = CommandTimeout >= 0 ? CommandTimeout : conn.CommandTimeout;
  return conn.Run(sql, values, timeout, false, false).RowsAffected;
}

}  // namespace platform
