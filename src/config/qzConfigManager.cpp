// TqzConfigManager: construction and destruction, the connection with its check thread, the
// layout probe, the error convention, the statement helpers and the change columns.
#include "qzConfigManager.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>

#include "CaseMap.h"
#include "Clock.h"
#include "CodePage.h"
#include "DatabaseText.h"
#include "Exceptions.h"
#include "NeverDestroyed.h"
#include "SysUtils.h"
#include "qzConversion.h"
#include "qzKesta.h"
#include "qzRegistry.h"
#include "qzTools.h"

namespace {

// The time hooks are never destroyed: threads that use the store may still read them while
// exit() runs.
std::mutex g_hookLock;
std::function<uint32_t()>& TickSourceHook() {
  static platform::NeverDestroyed<std::function<uint32_t()>> hook;
  return *hook;
}
std::function<void(uint32_t)>& PauseHook() {
  static platform::NeverDestroyed<std::function<void(uint32_t)>> hook;
  return *hook;
}

// An installation tuning value as an integer; the default when missing or unreadable.
int32_t TuningValue(const char16_t* name, int32_t def) {
  try {
    Variant v = TqzRegistry::GetValue(HKEY_LOCAL_MACHINE, TqzKesta::SystemKey, name, Variant(def), false);
    if (v.IsEmptyOrNull()) return def;
    return TqzTypes::VarToInteger(v);
  } catch (...) {
    return def;
  }
}

bool IsIdentifierChar(char16_t c) {
  return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') ||
         c == u'_' || c == u'$' || c == u'#' || c == u'.';
}

}  // namespace

// =============================================================================================
// Time sources

void TqzConfigManager::SetTickSource(std::function<uint32_t()> source) {
  std::lock_guard<std::mutex> guard(g_hookLock);
  TickSourceHook() = std::move(source);
}

void TqzConfigManager::SetPauseFunction(std::function<void(uint32_t)> pause) {
  std::lock_guard<std::mutex> guard(g_hookLock);
  PauseHook() = std::move(pause);
}

uint32_t TqzConfigManager::Ticks() {
  std::function<uint32_t()> source;
  {
    std::lock_guard<std::mutex> guard(g_hookLock);
    source = TickSourceHook();
  }
  return source ? source() : TqzTools::GetTickCount();
}

void TqzConfigManager::Pause(uint32_t ms) {
  std::function<void(uint32_t)> pause;
  {
    std::lock_guard<std::mutex> guard(g_hookLock);
    pause = PauseHook();
  }
  if (pause) {
    pause(ms);
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
}

// =============================================================================================
// The helper thread

THelperThread::THelperThread(uint32_t adoCheckInterval, TCheckCallBackProc callback)
    : CheckCallBackProc(std::move(callback)), AdoCheckInterval(adoCheckInterval) {}

THelperThread::~THelperThread() { Terminate(); }

void THelperThread::Start() {
  if (!thread_.joinable()) thread_ = std::thread([this] { Execute(); });
}

void THelperThread::Terminate() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    terminated_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void THelperThread::Execute() {
  // One step below normal priority, as a background checker should run.
  const pid_t tid = static_cast<pid_t>(::syscall(SYS_gettid));
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  if (errno == 0) ::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice + 1);

  std::unique_lock<std::mutex> lock(mutex_);
  while (!terminated_) {
    // Ten pauses of 100 ms, ended early by Terminate().
    wake_.wait_for(lock, std::chrono::milliseconds(1000), [this] { return terminated_; });
    if (terminated_) break;
    ++TimerTicks;
    if (TimerTicks >= AdoCheckInterval) {
      TimerTicks = 0;
      if (CheckCallBackProc) {
        lock.unlock();
        CheckCallBackProc();
        lock.lock();
      }
    }
  }
}

// =============================================================================================
// Construction and destruction

TqzConfigManager::TqzConfigManager(bool n7Init, const UnicodeString& UserConStr,
                                   const UnicodeString& TableName) {
  LastDbChangeTicks = Ticks();
  CfgTabName = TableName;
  n7Mode = n7Init;
  try {
    Username = TqzTools::GetUserNameEx(8);
    MaxDbRetry = TuningValue(u"DbConReadRetries", 2);
    conTimeout_ = TuningValue(u"DbConTimeout", 120);
    conCmdTimeout_ = TuningValue(u"DbConCmdTimeout", 180);
    dataCmdTimeout_ = TuningValue(u"DbConCmdTimeout", 120);
    checkInterval_ = TuningValue(u"DbConCheckInterval", 1800);
    DatabaseType = TqzKesta::GetDatabaseType(true, qzDBT_MSSQL);
    databaseTypeSet_ = TqzRegistry::ValueExists(HKEY_LOCAL_MACHINE, TqzKesta::SystemKey, u"DatabaseType");
    ConnectionString = UserConStr.empty() ? TqzKesta::GetConnectionString(true) : UserConStr;
  } catch (const Exception& e) {
    Message = e.Message;
    RaiseException(Message);
    return;
  }

  try {
    OpenConnection(true);
  } catch (const Exception& e) {
    Message = u"ado connection exception (" + e.Message + u")";
  }
  try {
    ADODataSet = std::make_unique<TqzADODataSet>();
    ADODataSet->SetConnection(ADOConnection.get());
    ADODataSet->CommandTimeout = dataCmdTimeout_;
  } catch (...) {
  }
  try {
    ADOCommand = std::make_unique<platform::DbCommand>(ADOConnection.get());
    ADOCommand->CommandTimeout = 30;
  } catch (...) {
  }

  try {
    if (online_) ProbeDialect();
    TableStructureType = GetTableStructureType();
    if (n7Init) {
      InitClassNodeIds(false);
      const UnicodeString common = u"/kesta/Software/Basics/Common";
      auto number = [](const Variant& v) -> int64_t {
        try {
          return v.IsEmptyOrNull() ? 0 : v.AsInt64();
        } catch (...) {
          return 0;
        }
      };
      int64_t size = number(GetConfigValue(common, u"ConfigCacheSize", Variant::FromInteger(varWord, 1000), true));
      int64_t lease = number(GetConfigValue(common, u"ConfigCacheLeaseTime", Variant::FromInteger(varLongWord, 600000), true));
      int64_t check = number(GetConfigValue(common, u"ConfigCacheCheckTime", Variant::FromInteger(varWord, 5000), true));
      CacheSize = static_cast<int32_t>(std::clamp<int64_t>(size, 0, 100000));
      CacheLeaseTime = static_cast<uint32_t>(lease);
      CacheCheckTime = static_cast<uint32_t>(check);
    } else {
      CacheSize = 1000;
      CacheLeaseTime = 600000;
      CacheCheckTime = 5000;
    }
    {
      std::lock_guard<std::recursive_mutex> guard(CacheLock);
      ConfigCache.assign(static_cast<std::size_t>(std::max(CacheSize, 0)), TConfigCacheRecord{});
    }
    InitCache();
    HelperThread = std::make_unique<THelperThread>(static_cast<uint32_t>(checkInterval_),
                                                   [this] { WStringCheckCallBackProc(); });
    HelperThread->Start();
  } catch (const Exception& e) {
    Message = e.Message;
    RaiseException(Message);
  }
}

TqzConfigManager::~TqzConfigManager() {
  try {
    if (HelperThread) {
      HelperThread->Terminate();
      HelperThread.reset();
    }
    { std::lock_guard<std::recursive_mutex> guard(DatabaseLock); }
    { std::lock_guard<std::recursive_mutex> guard(CacheLock); }
    if (ADODataSet) ADODataSet->Close();
    ADODataSet.reset();
    ADOCommand.reset();
    if (ADOConnection) ADOConnection->Close();
    ADOConnection.reset();
    Message.clear();
  } catch (const Exception& e) {
    Message = e.Message;
  } catch (...) {
  }
}

// =============================================================================================
// Connection

void TqzConfigManager::OpenConnection(bool withLoop) {
  auto con = std::make_unique<platform::DbConnection>(ConnectionString);
  con->LoginTimeout = conTimeout_;
  con->CommandTimeout = conCmdTimeout_;
  con->IsolationLevel = platform::DbIsolationLevel::ReadCommitted;
  platform::DbConnection* raw = con.get();
  if (withLoop) {
    // The construction keeps the (unopened) connection when opening raises.
    ADOConnection = std::move(con);
    const uint32_t start = Ticks();
    for (;;) {
      raw->Open();
      if (raw->Connected()) break;
      Pause(5000);
      if ((Ticks() - start) / 1000 > static_cast<uint32_t>(conTimeout_)) break;
    }
    online_ = raw->Connected();
    return;
  }
  raw->Open();
  if (!raw->Connected()) return;
  ADOConnection = std::move(con);
  online_ = true;
}

UnicodeString TqzConfigManager::ProviderName() const {
  try {
    for (const auto& item : platform::ParseConnectionString(platform::ResolveConnectionString(ConnectionString))) {
      if (platform::SameTextW(item.Key, u"Driver") || platform::SameTextW(item.Key, u"DSN")) return item.Value;
    }
  } catch (...) {
  }
  return u"ODBC";
}

UnicodeString TqzConfigManager::ConnectionStatus() {
  if (!online_ || !ADOConnection) return u"0";
  try {
    return ADOConnection->LinkAlive() ? u"1" : u"0";
  } catch (...) {
    return u"-1";
  }
}

bool TqzConfigManager::IsConnected() {
  std::lock_guard<std::recursive_mutex> guard(DatabaseLock);
  try {
    const UnicodeString status = ConnectionStatus();
    if (status == u"1") {
      Message = u"database connection is online";
      return true;
    }
    Message = u"database connection to " + ProviderName() + u" is offline (state = " + status + u")";
  } catch (const Exception& e) {
    Message = u"error during database connection check (" + e.Message + u")";
  }
  return false;
}

bool TqzConfigManager::CheckADOConnection() { return RunConnectionCheck(true); }

void TqzConfigManager::WStringCheckCallBackProc() { RunConnectionCheck(false); }

bool TqzConfigManager::RunConnectionCheck(bool setMessage, UnicodeString* textOut) {
  std::lock_guard<std::recursive_mutex> guard(DatabaseLock);
  bool result = true;
  ++ADOConCheckCount;
  UnicodeString text;
  try {
    const UnicodeString status = ConnectionStatus();
    if (status == u"1" && ADOConCheckCount % 5 != 0) return true;

    // Rebuild: drop the old connection, pause, open a new one once.
    UnicodeString closeError;
    try {
      if (ADODataSet) ADODataSet->Close();
      if (ADOConnection) ADOConnection->Close();
    } catch (const Exception& e) {
      closeError = e.Message.empty() ? UnicodeString(u"close failed") : e.Message;
    }
    online_ = false;
    if (ADODataSet) ADODataSet->SetConnection(nullptr);
    if (ADOCommand) ADOCommand->SetConnection(nullptr);
    ADOConnection.reset();
    Pause(1000);
    try {
      OpenConnection(false);
    } catch (const Exception&) {
    }
    if (online_) {
      if (ADODataSet) ADODataSet->SetConnection(ADOConnection.get());
      if (ADOCommand) ADOCommand->SetConnection(ADOConnection.get());
      text = u"database connection to " + ProviderName() + u" successful restored";
      if (!dialectKnown_) ProbeDialect();
      if (!layoutKnown_) TableStructureType = GetTableStructureType();
    } else {
      text = u"database connection to " + ProviderName() +
             u" is still offline - possible network or database problem";
      result = false;
    }
    if (!closeError.empty()) {
      text = u"error during database connection check (" + closeError + u")";
      result = false;
    }
  } catch (const Exception& e) {
    text = u"error during database connection check (" + e.Message + u")";
    result = false;
  }
  if (setMessage) Message = text;
  if (textOut) *textOut = text;
  return result;
}

// The database product decides the creation lock and how KEYNAME compares.
void TqzConfigManager::ProbeDialect() {
  std::lock_guard<std::recursive_mutex> guard(DatabaseLock);
  try {
    const UnicodeString product = platform::UpperW(ADOConnection->DbmsName());
    mariaDb_ = product.find(u"MARIADB") != UnicodeString::npos || product.find(u"MYSQL") != UnicodeString::npos;
    sqlite_ = product.find(u"SQLITE") != UnicodeString::npos;
    UnicodeString table = Table();
    const std::size_t dot = table.rfind(u'.');
    if (dot != UnicodeString::npos) table.erase(0, dot + 1);
    uint32_t letters = 0;
    Decides decides = Decides::None;
    if (sqlite_) {
      decides = Decides::All;  // BINARY compares exactly, NOCASE folds ASCII letters only
      TqzQuery q(*this, u"SELECT sql FROM sqlite_master WHERE type = 'table' AND name = :TABLENAME COLLATE NOCASE",
                 {{u"TABLENAME", Variant(table)}});
      if (q.Found()) {
        // The KEYNAME column's definition, up to the next comma.
        const UnicodeString ddl = platform::UpperAscii(UnicodeString(q->Fields(0).AsString()));
        std::size_t at = ddl.find(u"KEYNAME");
        if (at != UnicodeString::npos) {
          const std::size_t end = ddl.find(u',', at);
          if (ddl.substr(at, end == UnicodeString::npos ? UnicodeString::npos : end - at).find(u"NOCASE") !=
              UnicodeString::npos) {
            letters = (1u << 26) - 1;
          }
        }
      }
    } else if (mariaDb_) {
      decides = Decides::Plain;
      UnicodeString collation, charset;
      {
        TqzQuery q(*this,
                   u"SELECT COLLATION_NAME, CHARACTER_SET_NAME FROM information_schema.COLUMNS WHERE "
                   u"TABLE_SCHEMA = DATABASE() AND TABLE_NAME = :TABLENAME AND COLUMN_NAME = 'KEYNAME'",
                   {{u"TABLENAME", Variant(table)}});
        if (q.Found()) {
          collation = q->Fields(0).AsString();
          charset = q->Fields(1).AsString();
        }
      }
      // Which letters the collation joins, as the server itself compares them (a Turkish
      // collation keeps "i" and "I" apart, a binary one every pair).
      auto plainName = [](const UnicodeString& name) {
        return !name.empty() && std::all_of(name.begin(), name.end(), [](char16_t c) {
          return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_';
        });
      };
      if (plainName(collation) && plainName(charset)) {
        UnicodeString sql = u"SELECT ";
        for (char16_t c = u'a'; c <= u'z'; ++c) {
          if (c != u'a') sql += u", ";
          sql += u"CONVERT('" + UnicodeString(1, c) + u"' USING " + charset + u") COLLATE " + collation +
                 u" = CONVERT('" + UnicodeString(1, char16_t(c - 32)) + u"' USING " + charset + u")";
        }
        TqzQuery q(*this, sql, {});
        for (int i = 0; i < 26; ++i) {
          if (q->Fields(i).AsInteger() == 1) letters |= 1u << i;
        }
      }
    }
    if (letters != foldLetters_ || decides != decides_) {
      foldLetters_ = letters;
      decides_ = decides;
      InitCache();
    }
    dialectKnown_ = true;
  } catch (const Exception&) {
    // Decided after the next successful rebuild.
  }
}

TTableStructureType TqzConfigManager::GetTableStructureType() {
  std::lock_guard<std::recursive_mutex> guard(DatabaseLock);
  try {
    TqzQuery q(*this, SelectFrom(u"WHERE ID = :FAKEID"), {{u"FAKEID", Variant(u"NIL")}});
    bool all = true;
    for (const char16_t* column : {u"ID", u"PARENTID", u"KEYNAME", u"DIMENSION", u"DATATYPE", u"KEYVALUE",
                                   u"CHANGEUSER", u"CHANGEDATE"}) {
      if (!q->FindField(column)) all = false;
    }
    layoutKnown_ = true;
    return all ? TST_V2 : TST_V1;
  } catch (const Exception&) {
    layoutKnown_ = false;
    return TST_V1;
  }
}

// =============================================================================================
// Errors

void TqzConfigManager::RaiseException(const UnicodeString& MyMessage) {
  if (RaiseExceptions) throw Exception(MyMessage);
}

void TqzConfigManager::HandleError(const UnicodeString& text) {
  Message = text;
  UnicodeString checkText;
  if (!RunConnectionCheck(false, &checkText)) Message = checkText;
  RaiseException(Message);
}

bool TqzConfigManager::IsTIdStringEmpty(const TIdType& Id) {
  return platform::Trim(std::string_view(Id.str())).empty();
}

UnicodeString TqzConfigManager::N7PathToWindowsPath(const UnicodeString& Path) {
  UnicodeString result = Path;
  std::replace(result.begin(), result.end(), u'/', u'\\');
  return result;
}

TIdType TqzConfigManager::NewId() const { return TqzTools::CreateId(); }

// =============================================================================================
// Statement helpers

const UnicodeString& TqzConfigManager::Table() const {
  if (CfgTabName.empty() || !std::all_of(CfgTabName.begin(), CfgTabName.end(), IsIdentifierChar)) {
    throw Exception(u"invalid table name \"" + CfgTabName + u"\"");
  }
  return CfgTabName;
}

Variant TqzConfigManager::IdVariant(const TIdType& id) { return Variant(platform::AnsiToWide(id.str())); }

TIdType TqzConfigManager::IdOfText(const UnicodeString& text) {
  return TIdType(platform::WideToAnsi(platform::Trim(text)));
}

bool TqzConfigManager::ValueIsTrue(const Variant& v) {
  if (v.VarType() == varBoolean) return v.AsBool();
  return TqzConversion::StrToBool(TqzTypes::VarToStrExt(v));
}

UnicodeString TqzConfigManager::SelectFrom(const UnicodeString& tail) const {
  return u"SELECT * FROM " + Table() + u" " + tail;
}

TqzConfigManager::TqzQuery::TqzQuery(TqzConfigManager& store, const UnicodeString& sql, const TqzParams& params)
    : store_(store), lock_(store.DatabaseLock) {
  if (!store.online_ || !store.ADODataSet || !store.ADOConnection) throw Exception(u"not connected");
  store.CheckLockSession();
  data_ = store.ADODataSet.get();
  data_->Close();
  data_->SetCommandText(sql);
  for (const auto& [name, value] : params) data_->ParamByName(name).Value = value;
  ++store.statements_;
  store.ReportingLostLock([&] { data_->Open(); });
}

TqzConfigManager::TqzQuery::~TqzQuery() {
  try {
    data_->Close();
  } catch (...) {
  }
}

void TqzConfigManager::TqzQuery::Post(UnicodeString* value) {
  ++store_.statements_;
  ++store_.writes_;
  const UnicodeString guard = store_.LockGuard();
  if (data_->State() == platform::DbDataSetState::Insert) {
    platform::DbField* parent = data_->FindField(u"PARENTID");
    const UnicodeString parentId = parent ? platform::Trim(parent->AsString()) : UnicodeString();
    // A top-level row under the lock is inserted there too, for the lock's condition.
    if (!parentId.empty() || !guard.empty()) {
      store_.InsertBelow(*data_, parentId, value);
      return;
    }
  }
  if (value) data_->FieldByName(u"KEYVALUE").SetAsString(*value);
  if (guard.empty() || data_->State() != platform::DbDataSetState::Edit) {
    data_->Post();
    return;
  }
  // An edited row under the lock: the UPDATE holds the lock's condition besides the caller's.
  const UnicodeString condition = data_->EditCondition;
  data_->EditCondition = condition.empty() ? guard : u"(" + condition + u") AND " + guard;
  try {
    store_.ReportingLostLock([&] { data_->Post(); });
  } catch (...) {
    data_->EditCondition = condition;
    throw;
  }
  data_->EditCondition = condition;
  if (data_->LastChanged == 0) store_.ConfirmLockHeld();
}

void TqzConfigManager::InsertBelow(TqzADODataSet& data, const UnicodeString& parentId, UnicodeString* value) {
  // The fields given a value, as the data set's own insert would write them; the row exists only
  // when the SELECT finds the node's row in the same statement.
  UnicodeString columns, marks;
  std::vector<Variant> values;
  for (int i = 0; i < data.FieldCount(); ++i) {
    Variant v = data.Fields(i).Value();
    if (v.IsEmptyOrNull()) continue;
    if (!values.empty()) {
      columns += u", ";
      marks += u", ";
    }
    columns += data.Fields(i).FieldName();
    marks += u"?";
    values.push_back(std::move(v));
  }
  const Variant id = value ? data.FieldByName(u"ID").Value() : Variant();
  // The row's values are held once, here, while the statement runs (a long value is not kept
  // twice).
  data.Cancel();
  values.push_back(Variant(parentId));
  values.push_back(Variant(u"TREE"));
  // Under the lock on MariaDB the row is written only while this session holds it; a top-level
  // row (no parent) is inserted here only then.
  const UnicodeString guard = LockGuard();
  UnicodeString sql = u"INSERT INTO " + Table() + u" (" + columns + u") SELECT " + marks;
  if (parentId.empty()) {
    values.resize(values.size() - 2);
    sql += u" FROM DUAL WHERE " + guard;
  } else {
    sql += u" FROM " + Table() + u" WHERE ID = ? AND DATATYPE = ?";
    if (!guard.empty()) sql += u" AND " + guard;
  }
  CheckLockSession();
  auto gone = [&] {
    ConfirmLockHeld();
    return ETargetGone(u"the node " + parentId + u" was deleted by another process; nothing was written below it");
  };
  auto insert = [&] { return ReportingLostLock([&] { return ADOConnection->Run(sql, values, conCmdTimeout_, false, false); }); };
  if (!value) {
    if (insert().RowsAffected != 1) throw gone();
    return;
  }
  // A value handed over: the row is inserted without it and then given it by its id, in one
  // transaction (no one sees the row without its value). An insert that reads the table it writes
  // runs through a temporary copy of its rows on SQLite and MariaDB, which would hold a long text
  // twice more; the update by id holds it once, in the form the connection binds (the text itself
  // released before it runs).
  // On failure nothing was written. The value is the caller's again unless the driver had taken it
  // (a lost node is found before: a retry has it).
  platform::DbConnection& conn = *ADOConnection;
  InOwnTransaction(conn, true, [&] {
    if (insert().RowsAffected != 1) throw gone();
    const int64_t set = ReportingLostLock([&] {
                          return conn.RunTakingText(u"UPDATE " + Table() + u" SET KEYVALUE = ? WHERE ID = ?" +
                                                        (guard.empty() ? UnicodeString() : u" AND " + guard),
                                                    {Variant(), id}, 0, *value, conCmdTimeout_);
                        }).RowsAffected;
    if (set != 1) ConfirmLockHeld();
    if (set != 1) throw Exception(u"the new row " + VarToStr(id) + u" could not be given its value");
  });
}

void TqzConfigManager::InOwnTransaction(platform::DbConnection& conn, bool wanted,
                                        const std::function<void()>& body) {
  const bool own = wanted && !conn.InTransaction();
  if (own) conn.BeginTrans();
  try {
    body();
    if (own) conn.CommitTrans();
  } catch (...) {
    if (own && conn.InTransaction()) {
      try {
        conn.RollbackTrans();
      } catch (...) {
      }
    }
    throw;
  }
}

bool TqzConfigManager::RowExists(const UnicodeString& id) {
  TqzQuery q(*this, u"SELECT ID FROM " + Table() + u" WHERE ID = :ID", {{u"ID", Variant(id)}});
  return q.Found();
}

int64_t TqzConfigManager::ExecCommand(const UnicodeString& sql, const TqzParams& params) {
  std::lock_guard<std::recursive_mutex> guard(DatabaseLock);
  if (!online_ || !ADOCommand || !ADOConnection) throw Exception(u"not connected");
  CheckLockSession();
  // Every statement run here is an UPDATE or DELETE whose condition is a conjunction: under the
  // lock on MariaDB it holds the lock's condition too, and a statement that then changed nothing
  // asks whether the lock is still this session's.
  const UnicodeString lockGuard = LockGuard();
  ADOCommand->CommandText = lockGuard.empty() ? sql : sql + u" AND " + lockGuard;
  for (const auto& [name, value] : params) ADOCommand->ParamByName(name).Value = value;
  ++statements_;
  ++writes_;
  const int64_t changed = ReportingLostLock([&] { return ADOCommand->Execute(); });
  if (changed == 0 && !lockGuard.empty()) ConfirmLockHeld();
  return changed;
}

UnicodeString TqzConfigManager::LockGuard() const {
  if (!mariaDb_ || creationDepth_ == 0) return UnicodeString();
  // The lock's name as GET_LOCK was given it; the table name holds no quote (Table checks it).
  return u"IS_USED_LOCK(CONCAT(DATABASE(), '.qzcfg." + Table() + u"')) = CONNECTION_ID()";
}

void TqzConfigManager::ConfirmLockHeld() {
  const UnicodeString guard = LockGuard();
  if (guard.empty()) return;
  bool held = false;
  try {
    if (!ADOConnection) throw ELockLost(kCreationLockLost);
    ++statements_;
    const auto r = ADOConnection->Run(u"SELECT " + guard, {}, conCmdTimeout_, true, false);
    held = !r.Rows.empty() && !r.Rows[0].empty() && !r.Rows[0][0].IsEmptyOrNull() &&
           VarToStr(r.Rows[0][0]) == u"1";
  } catch (...) {
  }
  if (held) return;
  // The link is dropped: a driver that reconnected by itself would otherwise go on with a session
  // that holds no lock (or a link left out of step by the failed statement). Until the lock is
  // let go, every statement fails as lost; releasing it then runs nothing, and the next call opens
  // a new link.
  if (ADOConnection) ADOConnection->DropLink();
  throw ELockLost(kCreationLockLost);
}

void TqzConfigManager::WithCreationLock(const std::function<void()>& body,
                                        const std::function<void()>& sqliteLockWrite) {
  std::lock_guard<std::recursive_mutex> guard(DatabaseLock);
  // Held already by an enclosing body (a bulk write such as an import's batch): run inside it.
  if (creationDepth_ > 0) {
    // The lock lives with its connection: a rebuilt one would not hold it.
    if (!online_ || !ADOConnection) throw Exception(u"not connected");
    CheckLockSession();
    body();
    return;
  }
  const bool held = AcquireCreationLock(sqliteLockWrite);
  try {
    body();
  } catch (...) {
    ReleaseCreationLock(held, false);
    throw;
  }
  ReleaseCreationLock(held, true);
}

void TqzConfigManager::EnsureOnline() {
  // A store left offline by a failed rebuild checks the connection again before it gives up, so
  // the first operation after an outage does not fail for the outage alone.
  if (!online_ || !ADOConnection) RunConnectionCheck(false);
  if (!online_ || !ADOConnection) throw Exception(u"not connected");
}

void TqzConfigManager::CheckLockSession() {
  if (creationDepth_ > 0 && (!ADOConnection || ADOConnection->Epoch() != lockEpoch_ || ADOConnection->SessionLost())) {
    throw ELockLost(kCreationLockLost);
  }
}

bool TqzConfigManager::AcquireCreationLock(const std::function<void()>& sqliteLockWrite) {
  std::lock_guard<std::recursive_mutex> guard(DatabaseLock);
  EnsureOnline();
  Checkpoint("lock");
  if (mariaDb_) {
    TqzQuery q(*this, u"SELECT GET_LOCK(CONCAT(DATABASE(), '.', :LOCKNAME), :LOCKWAIT) AS GRANTED",
               {{u"LOCKNAME", Variant(UnicodeString(u"qzcfg.") + Table())},
                {u"LOCKWAIT", Variant(std::max(conCmdTimeout_, 1))}});
    if (q->Fields(0).AsInteger() != 1) throw Exception(u"the configuration store's creation lock was not granted");
    // The lock lives as long as this link: the connection must not replace it silently.
    ADOConnection->HoldSession();
  } else if (sqlite_ && !ADOConnection->InTransaction()) {
    // A write statement first: it takes the database's write lock (other writers wait), so the
    // reads that follow see every committed row. The caller's own write takes it where the caller
    // has one: SQLite's driver prepares a writing statement again at every run, so a statement
    // that writes nothing would cost a prepare of its own.
    ADOConnection->BeginTrans();
    try {
      if (sqliteLockWrite) {
        sqliteLockWrite();
      } else {
        ++statements_;
        ADOConnection->Run(u"DELETE FROM " + Table() + u" WHERE ID = ? AND 1 = 0", {Variant(u"")}, conCmdTimeout_,
                           false, false);
      }
    } catch (...) {
      try {
        if (ADOConnection && ADOConnection->InTransaction()) ADOConnection->RollbackTrans();
      } catch (...) {
      }
      throw;
    }
  } else {
    return false;  // no store-wide lock on this database (or inside a caller's transaction)
  }
  lockEpoch_ = ADOConnection->Epoch();
  ++lockHolds_;
  ++creationDepth_;
  return true;
}

void TqzConfigManager::ReleaseCreationLock(bool held, bool commit) {
  std::lock_guard<std::recursive_mutex> guard(DatabaseLock);
  if (!held) return;
  --creationDepth_;
  if (mariaDb_) {
    // The link the lock was taken on, if it is still this connection's: its hold ends here.
    platform::DbConnection* link =
        ADOConnection && ADOConnection->Epoch() == lockEpoch_ ? ADOConnection.get() : nullptr;
    try {
      if (!link || link->SessionLost()) throw ELockLost(kCreationLockLost);
      TqzQuery q(*this, u"SELECT RELEASE_LOCK(CONCAT(DATABASE(), '.', :LOCKNAME)) AS RELEASED",
                 {{u"LOCKNAME", Variant(UnicodeString(u"qzcfg.") + Table())}});
      // 1: it was ours until now. Anything else: it went with an earlier link of this session.
      if (q->Fields(0).AsInteger() != 1) throw ELockLost(kCreationLockLost);
    } catch (const ELockLost&) {
      // Found lost before (its link dropped) or now: nothing to release, the loss is the error.
      if (link) link->ReleaseSession();
      if (commit) throw;
      return;
    } catch (...) {
      // The release itself failed: the link is dropped, which ends the lock with its session, so
      // that the next call starts on a new link. Work done under it is reported failed, as under
      // a lost lock: a release fails where the session went (a driver that reconnected by itself
      // runs it on a new session, which knows neither the lock nor the prepared statement).
      if (link) {
        link->DropLink();
        link->ReleaseSession();
      }
      if (commit) throw ELockLost(kCreationLockLost);
      return;
    }
    link->ReleaseSession();
    return;
  }
  if (commit) {
    try {
      ADOConnection->CommitTrans();
      return;
    } catch (...) {
      try {
        if (ADOConnection && ADOConnection->InTransaction()) ADOConnection->RollbackTrans();
      } catch (...) {
      }
      ForgetUncommitted();
      throw;
    }
  }
  try {
    if (ADOConnection && ADOConnection->InTransaction()) ADOConnection->RollbackTrans();
  } catch (...) {
  }
  ForgetUncommitted();
}

void TqzConfigManager::ForgetUncommitted() {
  // The nodes the transaction made are gone with it, but their keys went into the cache as they
  // were made (and the class-node ids, when they were made there): a later write would take such
  // a key for an existing node, and "make sure the node exists" would find it without a row.
  InitCache();
  for (TIdType* id : {&KId_ClassesStyleIcons, &KId_ClassesContextHelpSys, &KId_ClassesContextHelpCus,
                      &KId_ClassesStatus, &KId_ClassesLocale}) {
    *id = TIdType();
  }
}

TqzConfigManager::TqzWriteBatches::~TqzWriteBatches() {
  if (!open_) return;
  open_ = false;
  try {
    store_.ReleaseCreationLock(held_, false);
  } catch (...) {
  }
}

void TqzConfigManager::TqzWriteBatches::Begin() {
  lock_.lock();
  try {
    held_ = store_.AcquireCreationLock();
  } catch (...) {
    lock_.unlock();
    throw;
  }
  open_ = true;
  ++generation_;
  since_ = std::chrono::steady_clock::now();
}

void TqzConfigManager::TqzWriteBatches::Commit() {
  if (!open_) return;
  open_ = false;
  try {
    store_.ReleaseCreationLock(held_, true);
  } catch (...) {
    lock_.unlock();
    throw;
  }
  lock_.unlock();
}

void TqzConfigManager::TqzWriteBatches::Due() {
  if (!open_ || std::chrono::steady_clock::now() - since_ < std::chrono::milliseconds(store_.ImportBatchHoldMs)) return;
  Commit();
  // A writer waiting on MariaDB's named lock is granted it at the release; one waiting on
  // SQLite's write lock looks again every 10 ms or so, and needs the database free that long.
  std::this_thread::sleep_for(std::chrono::milliseconds(store_.sqlite_ ? 20 : 1));
  Begin();
}

// =============================================================================================
// Change columns

bool TqzConfigManager::ExtendRecord(TqzADODataSet& ADODataSet) {
  if (TableStructureType == TST_V2 && TrackChanges) {
    ADODataSet.FieldByName(u"CHANGEUSER").SetAsString(Username);
    ADODataSet.FieldByName(u"CHANGEDATE").SetValue(Variant::FromDate(platform::Now()));
  }
  return true;
}

bool TqzConfigManager::ExtendRecord(TqzADODataSet& ADODataSet, const UnicodeString& Username, TDateTime Date,
                                    bool ForceTrackChanges) {
  if (TableStructureType == TST_V2 && (TrackChanges || ForceTrackChanges) && !Username.empty()) {
    ADODataSet.FieldByName(u"CHANGEUSER").SetAsString(Username);
    ADODataSet.FieldByName(u"CHANGEDATE").SetValue(Variant::FromDate(Date));
  }
  return true;
}

// =============================================================================================
// Class nodes

void TqzConfigManager::InitClassNodeIds(bool Force) {
  std::lock_guard<std::recursive_mutex> guard(DatabaseLock);
  if (!Force && !IsTIdStringEmpty(KId_ClassesStyleIcons) && !IsTIdStringEmpty(KId_ClassesContextHelpSys) &&
      !IsTIdStringEmpty(KId_ClassesContextHelpCus) && !IsTIdStringEmpty(KId_ClassesStatus) &&
      !IsTIdStringEmpty(KId_ClassesLocale)) {
    return;
  }
  KId_ClassesStyleIcons = GetParentTreeId(u"/kesta/Classes/Style/Icons", true, true);
  KId_ClassesContextHelpSys = GetParentTreeId(u"/kesta/Classes/Help/Context/System", true, true);
  KId_ClassesContextHelpCus = GetParentTreeId(u"/kesta/Classes/Help/Context/Customer", true, true);
  KId_ClassesStatus = GetParentTreeId(u"/kesta/Classes/Statuses", true, true);
  KId_ClassesLocale = GetParentTreeId(u"/kesta/Classes/Behaviour/Local", true, true);
}
