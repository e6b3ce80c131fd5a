// TqzConfigManager: reading, writing, testing and deleting single values; change ticks and
// per-flag signals.
#include <exception>

#include "CaseMap.h"
#include "Clock.h"
#include "CodePage.h"
#include "Exceptions.h"
#include "SysUtils.h"
#include "qzConfigManager.h"
#include "qzToolsEvo2.h"

namespace {

constexpr char16_t kStatusesKey[] = u"/kesta/Classes/Statuses";
// From this length (UTF-16 units) on, a new row's text handed over is written by its own
// statement (see InsertBelow); shorter ones go with the row.
constexpr size_t kHandedOverText = 1 << 16;

bool IsHexDigit(char16_t c) {
  return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F') || (c >= u'a' && c <= u'f');
}

Variant StoredValue(TqzADODataSet& data) {
  return TqzTypes::StrToVarExt(data.FieldByName(u"KEYVALUE").AsString(), data.FieldByName(u"DATATYPE").AsString());
}

}  // namespace

UnicodeString TqzConfigManager::EscapeLike(const UnicodeString& text) {
  UnicodeString result;
  for (char16_t c : text) {
    if (c == u'%' || c == u'_' || c == u'!') result += u'!';
    result += c;
  }
  return result;
}

bool TqzConfigManager::IsNodeIdText(const UnicodeString& Key) {
  return Key.size() == 32 && std::all_of(Key.begin(), Key.end(), IsHexDigit);
}

TIdType TqzConfigManager::NodeIdOfKey(const UnicodeString& Key, bool Create, bool AllowId) {
  if (AllowId && Key.find(u'/') == UnicodeString::npos) {
    const UnicodeString trimmed = platform::Trim(Key);
    if (IsNodeIdText(trimmed)) return TIdType(platform::WideToAnsi(trimmed));
  }
  return GetParentTreeId(Key, Create, false);
}

uint32_t TqzConfigManager::TicksOfValue(const Variant& v) {
  try {
    return v.IsEmptyOrNull() ? 0 : static_cast<uint32_t>(v.AsInt64());
  } catch (...) {
    return 0;
  }
}

// =============================================================================================
// Writing

bool TqzConfigManager::WriteValue(const UnicodeString& Key, const UnicodeString& VarName, const Variant& Value,
                                  const UnicodeString& typeName, const UnicodeString& compareType, bool compare,
                                  const std::function<void(TqzADODataSet&)>& extend, const UnicodeString* given,
                                  UnicodeString* taken, bool keepUser) {
  if (taken) given = taken;
  return Guarded(false, [&] {
    const UnicodeString name = platform::Trim(VarName);
    const UnicodeString converted = given ? UnicodeString() : TqzTypes::VarToStrExt(Value);
    const UnicodeString& text = given ? *given : converted;
    auto once = [&] {
      const TIdType node = GetParentTreeId(Key, true, false);
      if (IsTIdStringEmpty(node) || name.empty()) return;
      WriteValueRow(node, name, text, typeName, compareType, compare, extend, taken, keepUser);
    };
    for (int attempt = 1;; ++attempt) {
      try {
        // After a loss, the key is resolved and written under the creation lock, which deletions
        // take too: the node cannot go again in between.
        if (attempt == 1) {
          once();
        } else {
          std::lock_guard<std::recursive_mutex> guard(DatabaseLock);
          WithCreationLock(once);
        }
        return true;
      } catch (const ETargetGone&) {
        if (attempt >= kMaxWriteAttempts) throw;
      }
      // The node (or the row) was deleted by another process: resolve the key again.
      ForgetBranch(Key);
    }
  });
}

void TqzConfigManager::WriteValueRow(const TIdType& node, const UnicodeString& name, const UnicodeString& text,
                                     const UnicodeString& typeName, const UnicodeString& compareType, bool compare,
                                     const std::function<void(TqzADODataSet&)>& extend, UnicodeString* taken,
                                     bool keepUser) {
  std::lock_guard<std::recursive_mutex> guard(DatabaseLock);
  const UnicodeString where = u"WHERE KEYNAME = :KEYNAME AND PARENTID = :PARENTID AND NOT DATATYPE = :TREEDATATYPE";
  // A found row is changed through the columns a write sets (and its key): the first read asks
  // for no more. A new row is added through the full row, read under the creation lock.
  const UnicodeString written = u"SELECT ID, KEYNAME, DATATYPE, KEYVALUE" +
                                UnicodeString(TableStructureType == TST_V2 ? u", CHANGEUSER, CHANGEDATE" : u"") +
                                u" FROM " + Table() + u" " + where;
  const UnicodeString sql = SelectFrom(where);
  const TqzParams params = {{u"KEYNAME", Variant(name)}, {u"PARENTID", IdVariant(node)}, {u"TREEDATATYPE", Variant(u"TREE")}};
  // The id of a found row whose change failed: the row may have gone with its node.
  UnicodeString failedRow;
  std::exception_ptr failure;
  auto write = [&](TqzQuery& q) {
    if (q.Found()) {
      if (compare && q->FieldByName(u"KEYVALUE").AsString() == text &&
          q->FieldByName(u"DATATYPE").AsString() == compareType) {
        return;  // unchanged
      }
      q->Edit();
    } else {
      q->Append();
      q->FieldByName(u"ID").SetValue(IdVariant(NewId()));
      q->FieldByName(u"PARENTID").SetValue(IdVariant(node));
    }
    q->FieldByName(u"KEYNAME").SetAsString(name);
    q->FieldByName(u"DATATYPE").SetAsString(typeName);
    // A new row's long text handed over goes to the insert alone, not into the row as well
    // (`text` is `*taken`: empty once written).
    const bool handOver =
        taken && taken->size() >= kHandedOverText && q->State() == platform::DbDataSetState::Insert;
    if (!handOver) q->FieldByName(u"KEYVALUE").SetAsString(text);
    extend(*q);
    if (q->State() != platform::DbDataSetState::Edit) {
      q.Post(handOver ? taken : nullptr);
      return;
    }
    const UnicodeString id = q->FieldByName(u"ID").AsString();
    // Over a value no user changed: the UPDATE itself tests that, so that a user's change made
    // after the row was read is kept (the statement then writes nothing).
    if (keepUser && TableStructureType == TST_V2) q->EditCondition = u"CHANGEUSER IS NULL OR TRIM(CHANGEUSER) = ''";
    try {
      q.Post();
    } catch (const Exception&) {
      failedRow = id;
      failure = std::current_exception();
    }
    q->EditCondition.clear();
  };
  auto settle = [&] {
    if (!failure) return;
    if (!RowExists(failedRow)) {
      throw ETargetGone(u"the value " + name + u" was deleted by another process while it was written");
    }
    std::rethrow_exception(failure);
  };
  // Whether a user changed the stored value (KeepUserContent), and the write, are one step: a
  // found row is changed by an UPDATE that tests CHANGEUSER itself (see write), and a new row is
  // inserted under the creation lock, which keeps out every other insert of it.
  auto byUser = [&](TqzQuery& q) {
    return keepUser && q.Found() && TableStructureType == TST_V2 &&
           !platform::Trim(q->FieldByName(u"CHANGEUSER").AsString()).empty();
  };
  bool found = false;
  {
    TqzQuery q(*this, written, params);
    // A row whose stored name is spelt otherwise (the collation joins them) is given the caller's
    // spelling, a change of its name: made under the creation lock like every other change of a
    // name, on the row that bears the name then.
    found = q.Found() && q->FieldByName(u"KEYNAME").AsString() == name;
    if (found && !byUser(q)) write(q);
  }
  if (found) {
    settle();
    return;
  }
  WithCreationLock([&] {
    {
      TqzQuery q(*this, sql, params);
      if (!byUser(q)) write(q);
    }
    settle();
  });
}

bool TqzConfigManager::SetConfigValue(const UnicodeString& Key, const UnicodeString& VarName, const Variant& Value) {
  const UnicodeString type = TqzTypes::GetVarTypeStr(Value.VarType()).substr(0, 8);
  return WriteValue(Key, VarName, Value, type, type, true, [this](TqzADODataSet& data) { ExtendRecord(data); });
}

bool TqzConfigManager::SetConfigValue(const UnicodeString& Key, const UnicodeString& VarName, const Variant& Value,
                                      bool KeepUserContent) {
  if (!KeepUserContent) return SetConfigValue(Key, VarName, Value);
  // The test for a user's change is made where the value is written, in one step with it.
  const UnicodeString type = TqzTypes::GetVarTypeStr(Value.VarType()).substr(0, 8);
  return WriteValue(
      Key, VarName, Value, type, type, true, [this](TqzADODataSet& data) { ExtendRecord(data); }, nullptr, nullptr,
      true);
}

bool TqzConfigManager::SetConfigValue(const UnicodeString& Key, const UnicodeString& VarName, const Variant& Value,
                                      const TDataTypeStr& DataType) {
  return SetConfigValue(Key, VarName, Value, DataType, Username, platform::Now(), false);
}

bool TqzConfigManager::SetConfigValue(const UnicodeString& Key, const UnicodeString& VarName, const Variant& Value,
                                      const TDataTypeStr& DataType, bool KeepUserContent) {
  return SetTypedValue(Key, VarName, Value, DataType, Username, platform::Now(), false, KeepUserContent);
}

bool TqzConfigManager::SetConfigText(const UnicodeString& Key, const UnicodeString& VarName, const UnicodeString& Text,
                                     const TDataTypeStr& DataType, const UnicodeString& User, TDateTime Date,
                                     bool KeepUser) {
  // As SetConfigValue below with a value of a string type (whose storage text is the text itself).
  const UnicodeString type = UpperCaseStr(DataType).substr(0, 8);
  return WriteValue(
      Key, VarName, Variant(), type, DataType, DataType != u"BINARY",
      [&](TqzADODataSet& data) { ExtendRecord(data, User, Date, true); }, &Text, nullptr, KeepUser);
}

bool TqzConfigManager::SetConfigText(const UnicodeString& Key, const UnicodeString& VarName, UnicodeString&& Text,
                                     const TDataTypeStr& DataType, const UnicodeString& User, TDateTime Date,
                                     bool KeepUser) {
  const UnicodeString type = UpperCaseStr(DataType).substr(0, 8);
  return WriteValue(
      Key, VarName, Variant(), type, DataType, DataType != u"BINARY",
      [&](TqzADODataSet& data) { ExtendRecord(data, User, Date, true); }, nullptr, &Text, KeepUser);
}

bool TqzConfigManager::SetConfigValue(const UnicodeString& Key, const UnicodeString& VarName, const Variant& Value,
                                      const TDataTypeStr& DataType, const UnicodeString& User, TDateTime Date,
                                      bool ForceTrackChanges) {
  return SetTypedValue(Key, VarName, Value, DataType, User, Date, ForceTrackChanges, false);
}

bool TqzConfigManager::SetTypedValue(const UnicodeString& Key, const UnicodeString& VarName, const Variant& Value,
                                     const TDataTypeStr& DataType, const UnicodeString& User, TDateTime Date,
                                     bool ForceTrackChanges, bool KeepUser) {
  UnicodeString type;
  if (DataType.empty()) {
    type = TqzTypes::GetVarTypeStr(Value.VarType());
  } else {
    type = UpperCaseStr(DataType);
    if (platform::Trim(type) == u"BOOL") type = u"BOOLEAN";
  }
  type = type.substr(0, 8);
  // A BINARY value is written without reading back its (possibly long) stored text; the stored
  // type is compared with the argument exactly as passed.
  const bool compare = DataType != u"BINARY";
  return WriteValue(
      Key, VarName, Value, type, DataType, compare,
      [&](TqzADODataSet& data) { ExtendRecord(data, User, Date, ForceTrackChanges); }, nullptr, nullptr, KeepUser);
}

// =============================================================================================
// Reading and testing

Variant TqzConfigManager::GetConfigValue(const UnicodeString& Key, const UnicodeString& VarName, const Variant& Default,
                                         bool Create) {
  return Guarded(Variant(), [&]() -> Variant {
    const UnicodeString name = platform::Trim(VarName);
    auto once = [&]() -> Variant {
      const TIdType node = NodeIdOfKey(Key, Create, true);
      if (IsTIdStringEmpty(node)) return Default;
      std::lock_guard<std::recursive_mutex> guard(DatabaseLock);
      const UnicodeString sql = SelectFrom(u"WHERE KEYNAME = :KEYNAME AND PARENTID = :PARENTID AND NOT DATATYPE = :TREEDATATYPE");
      const TqzParams params = {{u"KEYNAME", Variant(name)}, {u"PARENTID", IdVariant(node)}, {u"TREEDATATYPE", Variant(u"TREE")}};
      {
        TqzQuery q(*this, sql, params);
        if (q.Found()) return StoredValue(*q);
      }
      if (!Create) return Default;
      Variant result = Default;
      WithCreationLock([&] {
        TqzQuery q(*this, sql, params);
        if (q.Found()) {
          result = StoredValue(*q);
          return;
        }
        q->Append();
        q->FieldByName(u"ID").SetValue(IdVariant(NewId()));
        q->FieldByName(u"PARENTID").SetValue(IdVariant(node));
        q->FieldByName(u"KEYNAME").SetAsString(name);
        q->FieldByName(u"DATATYPE").SetAsString(TqzTypes::GetVarTypeStr(Default.VarType()).substr(0, 8));
        q->FieldByName(u"KEYVALUE").SetAsString(TqzTypes::VarToStrExt(Default));
        ExtendRecord(*q);
        q.Post();
      });
      return result;
    };
    for (int attempt = 1;; ++attempt) {
      try {
        if (attempt == 1) return once();
        // After a loss the key is resolved and written under the creation lock (see WriteValue).
        std::lock_guard<std::recursive_mutex> guard(DatabaseLock);
        Variant result;
        WithCreationLock([&] { result = once(); });
        return result;
      } catch (const ETargetGone&) {
        // A node named by its id cannot be resolved again.
        if (attempt >= kMaxWriteAttempts || (Key.find(u'/') == UnicodeString::npos && IsNodeIdText(platform::Trim(Key))))
          throw;
      }
      ForgetBranch(Key);
    }
  });
}

Variant TqzConfigManager::GetConfigValueById(const TIdType& Id, const Variant& Default, bool Raw) {
  return Guarded(Variant(), [&]() -> Variant {
    TqzQuery q(*this, SelectFrom(u"WHERE ID = :ID"), {{u"ID", IdVariant(Id)}});
    if (!q.Found()) return Default;
    if (Raw) return Variant(q->FieldByName(u"KEYVALUE").AsString());
    return StoredValue(*q);
  });
}

bool TqzConfigManager::ConfigValueExists(const UnicodeString& Key, const UnicodeString& VarName) {
  return Guarded(false, [&] {
    const TIdType node = NodeIdOfKey(Key, false, true);
    if (IsTIdStringEmpty(node)) return false;
    TqzQuery q(*this, SelectFrom(u"WHERE KEYNAME = :KEYNAME AND PARENTID = :PARENTID AND NOT DATATYPE = :TREEDATATYPE"),
               {{u"KEYNAME", Variant(platform::Trim(VarName))},
                {u"PARENTID", IdVariant(node)},
                {u"TREEDATATYPE", Variant(u"TREE")}});
    return q.Found();
  });
}

bool TqzConfigManager::ConfigValueChangedByUser(const UnicodeString& Key, const UnicodeString& VarName) {
  if (TableStructureType != TST_V2) return false;
  return Guarded(false, [&] {
    const TIdType node = NodeIdOfKey(Key, false, true);
    if (IsTIdStringEmpty(node)) return false;
    TqzQuery q(*this,
               u"SELECT CHANGEUSER FROM " + Table() +
                   u" WHERE KEYNAME = :KEYNAME AND PARENTID = :PARENTID AND NOT DATATYPE = :TREEDATATYPE",
               {{u"KEYNAME", Variant(platform::Trim(VarName))},
                {u"PARENTID", IdVariant(node)},
                {u"TREEDATATYPE", Variant(u"TREE")}});
    return q.Found() && !q->Fields(0).AsString().empty();
  });
}

// =============================================================================================
// Deleting

bool TqzConfigManager::DeleteConfigValue(const UnicodeString& Key, const UnicodeString& VarName, bool DeleteAlike) {
  return Guarded(false, [&] {
    const UnicodeString name = platform::Trim(VarName);
    const TIdType node = GetParentTreeId(Key, false, false);
    if (IsTIdStringEmpty(node)) return false;
    if (DeleteAlike) {
      ExecCommand(u"DELETE FROM " + Table() +
                      u" WHERE KEYNAME LIKE :KEYNAME ESCAPE '!' AND PARENTID = :PARENTID AND NOT DATATYPE = :TREEDATATYPE",
                  {{u"KEYNAME", Variant(EscapeLike(name) + u"%")},
                   {u"PARENTID", IdVariant(node)},
                   {u"TREEDATATYPE", Variant(u"TREE")}});
    } else {
      ExecCommand(u"DELETE FROM " + Table() +
                      u" WHERE KEYNAME = :KEYNAME AND PARENTID = :PARENTID AND NOT DATATYPE = :TREEDATATYPE",
                  {{u"KEYNAME", Variant(name)}, {u"PARENTID", IdVariant(node)}, {u"TREEDATATYPE", Variant(u"TREE")}});
    }
    return true;
  });
}

bool TqzConfigManager::DeleteConfigValueById(const TIdType& PropertyId) {
  return Guarded(false, [&] {
    ExecCommand(u"DELETE FROM " + Table() + u" WHERE ID = :ID AND NOT DATATYPE = :TREEDATATYPE",
                {{u"ID", IdVariant(PropertyId)}, {u"TREEDATATYPE", Variant(u"TREE")}});
    return true;
  });
}

// =============================================================================================
// Change ticks

bool TqzConfigManager::SetDatabaseChangeState() {
  if (!n7Mode) return true;
  const uint32_t now = Ticks();
  const bool result = SetConfigValue(kStatusesKey, u"DatabaseChangeTicks", Variant::FromInteger(varLongWord, now));
  std::lock_guard<std::recursive_mutex> guard(DatabaseLock);
  LastDbChangeTicks = now;
  return result;
}

bool TqzConfigManager::CheckDatabaseChangeState() {
  return Guarded(false, [&] {
    std::lock_guard<std::recursive_mutex> guard(DatabaseLock);
    InitClassNodeIds(false);
    const uint32_t now = Ticks();
    if (now - LastDbChangeTicksTest <= CacheCheckTime) return true;
    LastDbChangeTicksTest = now;
    const Variant stored = GetConfigValue(platform::AnsiToWide(KId_ClassesStatus.str()), u"DatabaseChangeTicks",
                                          Variant::FromInteger(varLongWord, LastDbChangeTicks), true);
    const uint32_t read = TicksOfValue(stored);
    if (read == LastDbChangeTicks) return true;
    LastDbChangeTicks = read;
    ResetCache();
    return false;
  });
}

bool TqzConfigManager::SetSpecificDatabaseChangeState(const UnicodeString& Flag) {
  return SetConfigValue(kStatusesKey, Flag, Variant::FromInteger(varLongWord, Ticks()));
}

bool TqzConfigManager::CheckSpecificDatabaseChangeState(const UnicodeString& Flag) {
  return Guarded(false, [&] {
    std::lock_guard<std::recursive_mutex> guard(DatabaseLock);
    std::size_t index = 0;
    while (index < DbChangeFlags.size() && DbChangeFlags[index].Flag != Flag) ++index;
    if (index == DbChangeFlags.size()) DbChangeFlags.push_back(TDbChangeFlag{Flag, 0, 0, false});
    const uint32_t now = Ticks();
    if (DbChangeFlags[index].Read && now - DbChangeFlags[index].ReadTicks <= CacheCheckTime) return true;
    InitClassNodeIds(false);
    const Variant stored =
        GetConfigValue(platform::AnsiToWide(KId_ClassesStatus.str()), Flag, Variant::FromInteger(varShortInt, -1), true);
    TDbChangeFlag& entry = DbChangeFlags[index];
    entry.Read = true;
    entry.ReadTicks = now;
    const uint32_t read = TicksOfValue(stored);
    if (read == entry.Ticks) return true;
    entry.Ticks = read;
    return false;
  });
}
