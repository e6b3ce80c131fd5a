// TqzConsoleTools: the document log. One row per event in "qz_log", the document's metadata in
// "qz_meta", settings from the configuration store node "/kesta/Software/Basics/Common".
//
// Calls of one object are serialised (the settings, the META_ column list and the object's one
// database connection are shared by them); a failed connection is reopened by the next call. The
// metadata of one document is replaced in one transaction, so an insert that fails leaves the
// metadata as it was.
#include <algorithm>

#include "CodePage.h"
#include "Database.h"
#include "Exceptions.h"
#include "qzADO.h"
#include "qzConfigManager.h"
#include "qzConsoleTools.h"
#include "qzToolsEvo2.h"

namespace {

constexpr const char16_t* kSettingsNode = u"/kesta/Software/Basics/Common";

UnicodeString IdText(const TIdType& id) { return platform::AnsiToWide(id.str()); }

}  // namespace

std::vector<UnicodeString> TqzConsoleTools::DocLogMetaFields() const {
  std::lock_guard lock(docLogLock_);
  return docLogMetaFields_;
}

void TqzConsoleTools::SetDocLogConnectionString(const UnicodeString& Value) {
  std::lock_guard lock(docLogLock_);
  ConnectionString = Value;
  docLogConnection_.reset();
}

platform::DbConnection& TqzConsoleTools::DocLogConnection() {
  if (!docLogConnection_) docLogConnection_ = std::make_unique<platform::DbConnection>(ConnectionString);
  if (!docLogConnection_->Connected()) docLogConnection_->Open();
  return *docLogConnection_;
}

// Reads the four settings (storing missing ones with their defaults): before the first row while
// the document log is on, and before every call while the metadata table is on.
// The store is opened once and kept (its connection, node ids and caches), so a call reads the
// four values without connecting again; a store that failed is opened anew by the next call.
void TqzConsoleTools::LoadDocLogSettings() {
  if (!((DocLogCount.load() == 0 && WriteDocLogDatabase.load()) || WriteDocMetaDatabase.load())) return;
  try {
    if (!docLogStore_) {
      auto store = std::make_unique<TqzConfigManager>(false, u"", u"qz_configuration");
      store->RaiseExceptions = true;
      if (!store->IsConnected())
        throw Exception(store->Message.empty() ? UnicodeString(u"configuration store not connected") : store->Message);
      docLogStore_ = std::move(store);
    }
    TqzConfigManager& store = *docLogStore_;
    // The node's "Doc..." values in one statement; only when one of the four is missing does the
    // store read them one by one (creating the missing ones with their defaults).
    TProperties values;
    if (store.GetNodeProperties(kSettingsNode, values, true, false, false, u"Doc", "", false, false, false)) {
      const int32_t create = TqzConfigManager::GetPropertyIdByName(u"DocLogCreate", values);
      const int32_t meta = TqzConfigManager::GetPropertyIdByName(u"DocMetaCreate", values);
      const int32_t retention = TqzConfigManager::GetPropertyIdByName(u"DocLogRetention", values);
      const int32_t level = TqzConfigManager::GetPropertyIdByName(u"DocLogLevel", values);
      if (create >= 0 && meta >= 0 && retention >= 0 && level >= 0) {
        WriteDocLogDatabase = values[static_cast<std::size_t>(create)].Value.AsBool();
        WriteDocMetaDatabase = values[static_cast<std::size_t>(meta)].Value.AsBool();
        DocLogRetention = values[static_cast<std::size_t>(retention)].Value.AsInteger();
        DocLogLevel = values[static_cast<std::size_t>(level)].Value.AsInteger();
        return;
      }
    }
    WriteDocLogDatabase = store.GetConfigValue(kSettingsNode, u"DocLogCreate", Variant(true), true).AsBool();
    WriteDocMetaDatabase = store.GetConfigValue(kSettingsNode, u"DocMetaCreate", Variant(false), true).AsBool();
    DocLogRetention = store.GetConfigValue(kSettingsNode, u"DocLogRetention", Variant(30), true).AsInteger();
    DocLogLevel = store.GetConfigValue(kSettingsNode, u"DocLogLevel", Variant(4), true).AsInteger();
  } catch (...) {
    docLogStore_.reset();
    throw;
  }
}

bool TqzConsoleTools::DocLog(TqzLogInfoType LogType, const UnicodeString& Msg, TIdType& DocId, TIdType& StackId,
                             const UnicodeString& Address, const UnicodeString& User,
                             const UnicodeString& Application, const TqzMetaData& MetaData) {
  std::lock_guard lock(docLogLock_);
  try {
    LoadDocLogSettings();
  } catch (const std::exception&) {
    return false;
  }
  if (!IsLogTypeEnabled(DocLogLevel.load(), LogType)) return true;
  return DocLogWrite(GetLogTypeText(LogType), Msg, DocId, StackId, Address, User, Application, MetaData, LogType);
}

bool TqzConsoleTools::DocLog(const UnicodeString& LogTypeStr, const UnicodeString& Msg, TIdType& DocId,
                             TIdType& StackId, const UnicodeString& Address, const UnicodeString& User,
                             const UnicodeString& Application, const TqzMetaData& MetaData, TqzLogInfoType LogType) {
  std::lock_guard lock(docLogLock_);
  try {
    LoadDocLogSettings();
  } catch (const std::exception&) {
    return false;
  }
  return DocLogWrite(LogTypeStr, Msg, DocId, StackId, Address, User, Application, MetaData, LogType);
}

// Holding docLogLock_, the settings read.
bool TqzConsoleTools::DocLogWrite(const UnicodeString& LogTypeStr, const UnicodeString& Msg, const TIdType& DocId,
                                  const TIdType& StackId, const UnicodeString& Address, const UnicodeString& User,
                                  const UnicodeString& Application, const TqzMetaData& MetaData,
                                  TqzLogInfoType LogType) {
  bool result = false;
  try {
    if (WriteDocLogDatabase.load()) {
      platform::DbConnection& con = DocLogConnection();
      // A data set with the table's columns and, in practice, no rows.
      auto open = [](TqzADODataSet& data) {
        data.CommandTimeout = 0;
        data.SetCommandText(u"SELECT * FROM qz_log WHERE DOCID IS NULL");
        data.Open();
      };
      TqzADODataSet ds(&con);
      open(ds);
      docLogMetaFields_.clear();
      for (const UnicodeString& name : ds.FieldNames()) {
        const UnicodeString upper = UpperCaseStr(name);
        if (upper.rfind(u"META_", 0) == 0) docLogMetaFields_.push_back(upper);
      }
      // The META_ columns this row fills, in the order of the metadata.
      std::vector<std::pair<UnicodeString, const Variant*>> meta;
      for (const TqzMetaField& field : MetaData) {
        const UnicodeString column = u"META_" + UpperCaseStr(field.ExtField);
        if (std::find(docLogMetaFields_.begin(), docLogMetaFields_.end(), column) != docLogMetaFields_.end())
          meta.emplace_back(column, &field.VarValue);
      }
      const TDateTime now = CurrentTime();
      auto post = [&](TqzADODataSet& data, const std::vector<std::pair<UnicodeString, const Variant*>>& columns) {
        data.Append();
        data.FieldByName(u"DOCID").SetValue(IdText(DocId));
        data.FieldByName(u"STACKID").SetValue(IdText(StackId));
        data.FieldByName(u"CREATIONDATE").SetValue(Variant::FromDate(now));
        data.FieldByName(u"USERNAME").SetValue(LowerCaseStr(User.empty() ? UnicodeString(u"SYSTEM") : User));
        data.FieldByName(u"SERVICE").SetValue(LowerCaseStr(ServerTechName.Get()));
        data.FieldByName(u"APPLICATION").SetValue(LowerCaseStr(Application));
        data.FieldByName(u"HOST").SetValue(LowerCaseStr(Address.empty() ? UnicodeString(u"localhost") : Address));
        data.FieldByName(u"LOGTYPE").SetValue(LowerCaseStr(LogTypeStr));
        data.FieldByName(u"LOGTEXT").SetValue(Msg);
        for (const auto& [column, value] : columns) {
          try {
            data.FieldByName(column).SetValue(*value);
          } catch (const std::exception&) {
            // a value the column does not take is left out; the other columns go on
          }
        }
        data.Post();
      };
      try {
        post(ds, meta);
      } catch (const std::exception& refused) {
        if (meta.empty()) throw;
        // A database in strict mode refuses the whole row for one value its column does not
        // take (too long, no number). Each META_ value is tried alone with the row, in a
        // transaction that is rolled back; the row is then posted with the values the table
        // takes, and the ones left out are logged.
        std::vector<std::pair<UnicodeString, const Variant*>> taken;
        UnicodeString leftOut;
        for (const auto& column : meta) {
          con.BeginTrans();
          try {
            TqzADODataSet trial(&con);
            open(trial);
            post(trial, {column});
            taken.push_back(column);
          } catch (const std::exception& e) {
            leftOut += (leftOut.empty() ? u"" : u"; ") + column.first + u" (" + platform::Utf8ToWide(e.what()) + u")";
          }
          if (con.InTransaction()) con.RollbackTrans();
        }
        if (leftOut.empty()) throw;  // no single value is to blame
        TqzADODataSet row(&con);
        open(row);
        post(row, taken);
        Log(qzLog_Warning, u"document log: values left out of the qz_log row of " + IdText(DocId) + u": " + leftOut);
      }
      const uint64_t count = ++DocLogCount;
      result = true;
      const int32_t retention = DocLogRetention.load();
      if (retention > 0 && (count == 1 || count % 1000 == 0)) {
        platform::DbCommand del(&con);
        del.CommandTimeout = 0;
        del.CommandText = u"DELETE FROM qz_log WHERE CREATIONDATE < :KILLDATE";
        del.ParamByName(u"KILLDATE").SetValue(Variant::FromDate(CurrentTime() - retention));
        del.Execute();
      }
    }
    if (WriteDocMetaDatabase.load()) WriteDocMeta(IdText(DocId), MetaData, LogType);
    return result;
  } catch (const std::exception&) {
    return false;
  }
}

// create: the fields are added; modify: the document's fields are replaced; delete: removed.
// One transaction, so a failure leaves the old rows.
void TqzConsoleTools::WriteDocMeta(const UnicodeString& DocId, const TqzMetaData& MetaData, TqzLogInfoType LogType) {
  const bool remove = LogType == qzLog_Modify || LogType == qzLog_Delete;
  const bool insert = LogType == qzLog_Create || LogType == qzLog_Modify;
  if (!remove && !insert) return;
  platform::DbConnection& con = DocLogConnection();
  con.BeginTrans();
  try {
    if (remove) {
      platform::DbCommand del(&con);
      del.CommandText = u"DELETE FROM qz_meta WHERE DOCID = :DOCID";
      del.ParamByName(u"DOCID").SetValue(DocId);
      del.Execute();
    }
    if (insert && !MetaData.empty()) {
      TqzADODataSet ds(&con);
      ds.SetCommandText(u"SELECT * FROM qz_meta WHERE DOCID IS NULL");
      ds.Open();
      for (const TqzMetaField& field : MetaData) {
        ds.Append();
        ds.FieldByName(u"DOCID").SetValue(DocId);
        ds.FieldByName(u"FIELDNAME").SetValue(field.IntField);
        ds.FieldByName(u"FIELDVALUE").SetValue(field.Value);
        ds.Post();
      }
    }
    con.CommitTrans();
  } catch (...) {
    try {
      if (con.InTransaction()) con.RollbackTrans();
    } catch (...) {
    }
    throw;
  }
}
