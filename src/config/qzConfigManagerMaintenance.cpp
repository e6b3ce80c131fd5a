// TqzConfigManager: renaming a node (by id or key) with the sibling check, a free-text search
// over value names and texts with short snippets, in-store backups below "/kesta/Classes/Backups"
// with pruning, and the locale settings kept in "/kesta/Classes/Behaviour/Local".
#include <algorithm>
#include <utility>
#include <vector>

#include "CaseMap.h"
#include "Clock.h"
#include "CodePage.h"
#include "Exceptions.h"
#include "SysUtils.h"
#include "qzConfigManager.h"
#include "qzConversion.h"
#include "qzTools.h"
#include "qzToolsEvo2.h"

namespace {

constexpr std::size_t kSnippetLength = 50;

// The row's text around the first hit of the search text: up to 50 characters.
UnicodeString Snippet(const UnicodeString& text, const UnicodeString& plain) {
  const std::size_t hit = plain.empty() ? UnicodeString::npos : UpperCaseStr(text).find(UpperCaseStr(plain));
  const std::size_t position = hit == UnicodeString::npos ? 0 : hit + 1;  // 1-based, 0 when absent
  if (position < 51) return text.size() <= kSnippetLength ? text : text.substr(0, kSnippetLength) + u"...";
  return u"..." + text.substr(position - 21, kSnippetLength) + u"...";
}

// A backup's node name: "Backup_" and the 17 digits of its stamp.
bool IsBackupName(const UnicodeString& name) {
  constexpr std::u16string_view prefix = u"Backup_";
  constexpr std::size_t kStampDigits = 17;
  if (name.size() != prefix.size() + kStampDigits || std::u16string_view(name).substr(0, prefix.size()) != prefix) {
    return false;
  }
  return std::all_of(name.begin() + prefix.size(), name.end(), [](char16_t c) { return c >= u'0' && c <= u'9'; });
}

}  // namespace

// =============================================================================================
// Rename

bool TqzConfigManager::RenameKeyById(const TIdType& KeyId, const UnicodeString& NewName) {
  try {
    if (platform::Trim(NewName).empty()) throw Exception(u"empty node names not allowed here!");
    const UnicodeString name = DecodeKeyPart(NewName);
    // The old path and every path below it leave this process's cache.
    const UnicodeString oldKey = GetKeyNameByNodeId(KeyId);
    if (!oldKey.empty()) RemoveKeyFromCache(oldKey);
    RemoveKeyIdFromCache(KeyId);
    SetDatabaseChangeState();
    std::lock_guard<std::recursive_mutex> guard(DatabaseLock);
    // The test for a sibling of that name and the new name are one step: both run under the
    // creation lock, which every insert of a row (a node, a value, an import's batch) and every
    // other rename holds while it tests and writes. So no row of that name can come between the
    // test and the write, and a row an import has written in a batch it has not yet given back is
    // seen: the rename waits for the batch.
    bool renamed = false;
    UnicodeString refusal;
    const UnicodeString t = Table();
    const UnicodeString atRoot = u"TRIM(COALESCE(" + t + u".PARENTID, '')) = ''";
    // Whether a sibling of the node bears the new name, as node creation finds siblings: at the
    // top level an empty and a missing parent are the same root. Rows of any kind count (the node
    // itself too, so a name the table takes for the node's own is refused as before), but for
    // `other`.
    auto taken = [&](const UnicodeString& other) {
      return u"EXISTS (SELECT 1 FROM " + t + u" s WHERE s.PARENTID = CASE WHEN " + atRoot + u" THEN '' ELSE " + t +
             u".PARENTID END AND s.KEYNAME = :KEYNAME" + other + u") OR (" + atRoot + u" AND EXISTS (SELECT 1 FROM " +
             t + u" s WHERE s.PARENTID IS NULL AND s.KEYNAME = :KEYNAME" + other + u"))";
    };
    const TqzParams params = {{u"KEYNAME", Variant(name)}, {u"ID", IdVariant(KeyId)}};
    // SQLite: the write transaction that is the lock is begun by the new name itself, written
    // where the node's name is another; the test follows in the same transaction, and a refusal
    // rolls the name back. -1: not written so (MariaDB, or a transaction open already).
    int64_t written = -1;
    struct Refused {};
    try {
      WithCreationLock(
          [&] {
            Checkpoint("rename");
            if (written == 1) {
              TqzQuery q(*this, u"SELECT 1 FROM " + t + u" WHERE ID = :ID AND (" + taken(u" AND s.ID <> :ID") + u")",
                         params);
              if (q.Found()) {
                refusal = u"configuration node with name " + name + u" already exists!";
                throw Refused();
              }
              renamed = true;
              return;
            }
            if (sqlite_ && ADOConnection && ADOConnection->InTransaction()) {
              // Inside a transaction on SQLite (which keeps it serializable; under the lock every
              // writer of any process waits for it): the test, a read the connection keeps
              // prepared, and a plain write are one step as well. The driver prepares a writing
              // statement again at every run, which costs one with subqueries several times more.
              TqzQuery q(*this, u"SELECT " + taken(u"") + u" AS TAKEN FROM " + t + u" WHERE ID = :ID", params);
              if (!q.Found()) {
                refusal = u"configuration node " + platform::AnsiToWide(KeyId.str()) + u" does not exist!";
              } else if (q->Fields(0).AsInteger() != 0) {
                refusal = u"configuration node with name " + name + u" already exists!";
              } else if (ExecCommand(u"UPDATE " + t + u" SET KEYNAME = :KEYNAME WHERE ID = :ID", params) == 1) {
                renamed = true;
              } else {
                refusal = u"configuration node " + platform::AnsiToWide(KeyId.str()) + u" does not exist!";
              }
              return;
            }
            // The test and the write in one statement: the new name is written only where no
            // sibling bears it.
            if (ExecCommand(u"UPDATE " + t + u" SET KEYNAME = :KEYNAME WHERE ID = :ID AND NOT EXISTS (SELECT 1 FROM " + t +
                                u" s WHERE s.PARENTID = CASE WHEN " + atRoot + u" THEN '' ELSE " + t +
                                u".PARENTID END AND s.KEYNAME = :KEYNAME) AND NOT (" + atRoot +
                                u" AND EXISTS (SELECT 1 FROM " + t + u" s WHERE s.PARENTID IS NULL AND s.KEYNAME = :KEYNAME))",
                            params) == 1) {
              renamed = true;
              return;
            }
            // Nothing written: why, read under the same lock.
            TqzQuery q(*this, u"SELECT ID FROM " + t + u" WHERE ID = :ID", {{u"ID", IdVariant(KeyId)}});
            if (!q.Found()) {
              refusal = u"configuration node " + platform::AnsiToWide(KeyId.str()) + u" does not exist!";
            } else {
              refusal = u"configuration node with name " + name + u" already exists!";
            }
          },
          [&] {
            // Another name (in the column's collation) written: the node did not count itself.
            written = ExecCommand(u"UPDATE " + t + u" SET KEYNAME = :KEYNAME WHERE ID = :ID AND KEYNAME <> :KEYNAME",
                                  params);
          });
    } catch (const Refused&) {
      // The lock's transaction, and the name with it, rolled back.
    }
    if (!renamed) {
      Message = refusal;
      return false;
    }
    // Paths this process resolved meanwhile (before the lock) under the old name leave the cache
    // again, and other processes are told once more, now that the new name is written.
    if (!oldKey.empty()) RemoveKeyFromCache(oldKey);
    RemoveKeyIdFromCache(KeyId);
    SetDatabaseChangeState();
    // The node's new path, which this process has just written, goes into the cache: the next
    // call on it (such as a rename back) starts there.
    if (!oldKey.empty()) SetCacheKeyId(GetNextLowerKey(oldKey) + u"/" + EncodeKeyPart(name), KeyId);
    Message.clear();
    return true;
  } catch (const Exception& e) {
    HandleError(e.Message);
    return false;
  }
}

bool TqzConfigManager::RenameKey(const UnicodeString& Key, const UnicodeString& NewName) {
  TIdType id;
  try {
    id = GetParentTreeId(Key, false, false);
  } catch (const Exception& e) {
    Message = e.Message;
    RaiseException(Message);
    return false;
  }
  if (IsTIdStringEmpty(id)) {
    Message.clear();
    return false;
  }
  return RenameKeyById(id, NewName);
}

// =============================================================================================
// Search

bool TqzConfigManager::Search(const UnicodeString& Value, int32_t MaxHits, TSearchResults& Results) {
  try {
    {
      std::lock_guard<std::recursive_mutex> guard(DatabaseLock);
      UnicodeString pattern;   // "*" and "%" are wildcards, everything else literal
      UnicodeString plain;     // the text without wildcards
      bool wildcard = false;
      for (char16_t c : Value) {
        if (c == u'*' || c == u'%') {
          pattern += u'%';
          wildcard = true;
          continue;
        }
        if (c == u'_' || c == u'!') pattern += u'!';
        pattern += c;
        plain += c;
      }
      if (Value.empty()) {
        pattern = u"%";
      } else if (!wildcard) {
        pattern = u"%" + pattern + u"%";
      }
      Results.clear();
      TqzQuery q(*this,
                 u"SELECT ID,KEYNAME,KEYVALUE,DATATYPE FROM " + Table() +
                     u" WHERE (KEYNAME LIKE :QUERYVAL1 ESCAPE '!' OR KEYVALUE LIKE :QUERYVAL2 ESCAPE '!') AND "
                     u"(DATATYPE <> :DATATYPEVAL) ORDER BY KEYNAME",
                 {{u"QUERYVAL1", Variant(pattern)}, {u"QUERYVAL2", Variant(pattern)}, {u"DATATYPEVAL", Variant(u"BINARY")}});
      platform::DbField& idField = q->FieldByName(u"ID");
      platform::DbField& nameField = q->FieldByName(u"KEYNAME");
      platform::DbField& valueField = q->FieldByName(u"KEYVALUE");
      platform::DbField& typeField = q->FieldByName(u"DATATYPE");
      for (q->First(); !q->Eof(); q->Next()) {
        TSearchResult hit;
        hit.Id = TIdType(platform::WideToAnsi(idField.AsString()));
        if (platform::Trim(typeField.AsString()) != u"TREE") hit.Name = nameField.AsString();
        hit.Value = Snippet(valueField.AsString(), plain);
        Results.push_back(std::move(hit));
        if (MaxHits > 0 && static_cast<int32_t>(Results.size()) >= MaxHits) break;
      }
    }
    for (TSearchResult& hit : Results) hit.Key = Convert2VisKey(GetKeyNameByNodeId(hit.Id));
    Message.clear();
    return true;
  } catch (const Exception& e) {
    HandleError(e.Message);
    return false;
  }
}

// =============================================================================================
// In-store backups

bool TqzConfigManager::CreateBackup(const UnicodeString& Key, const TStrings& Properties, const UnicodeString& Comment,
                                    int32_t MaxBackups, bool Persistent) {
  const UnicodeString root = u"/kesta/Classes/Backups" + Convert2VisKey(Key);
  if (MaxBackups >= 0) {
    // The backups are listed, tested and deleted in one step under the creation lock. The backup
    // root of a key also holds the backup roots of the keys below it: only a node of a backup's
    // name ("Backup_" and its 17-digit stamp) with no nodes below it is a backup and may go. A
    // backup is whole once it has its "CreationDate", written last; one without it was left half
    // made (its maker killed, its link lost, or pruned between two of its batches, which makes
    // that maker begin again) and goes, unless it is marked "Persistent" (an earlier version
    // wrote that mark first). Of the whole ones the oldest that are not "Persistent" go, down to
    // MaxBackups. A persistent backup is never removed.
    Checkpoint("prune");
    try {
      std::lock_guard<std::recursive_mutex> guard(DatabaseLock);
      WithCreationLock([&] {
        TConfigNodes backups;
        GetChildNodes(root, backups, false);
        std::vector<UnicodeString> whole;
        for (const TConfigNode& backup : backups) {
          if (!IsBackupName(backup.Name)) continue;
          const UnicodeString key = Convert2VisKey(backup.Key);
          TConfigNodes below;
          GetChildNodes(key, below, false);
          if (!below.empty()) continue;
          if (ConfigValueExists(key, u"CreationDate")) {
            whole.push_back(key);
          } else if (!ValueIsTrue(GetConfigValue(key, u"Persistent", Variant(false), false)) &&
                     !DeleteConfigTree(backup.Key)) {
            throw Exception(Message);
          }
        }
        int64_t excess = static_cast<int64_t>(whole.size()) - MaxBackups;
        for (const UnicodeString& backup : whole) {
          if (excess <= 0) break;
          if (ValueIsTrue(GetConfigValue(backup, u"Persistent", Variant(false), false))) continue;
          if (!DeleteConfigTree(backup)) throw Exception(Message);
          --excess;
        }
      });
    } catch (const Exception& e) {
      // The lock could not be had, or a deletion failed: the backups stay as they are, by the
      // store's error convention, and the new one is made.
      HandleError(e.Message);
    }
  }
  // The backup is written in batches under the creation lock, as an import writes: the lock (and
  // DatabaseLock) is given back once a batch has been held for ImportBatchHoldMs, so no other
  // writer of this or another process waits for the whole copy. Pruning, which holds the lock
  // while it tests and deletes a backup, cannot come into a batch; between two it may take the
  // half-made backup (it has no CreationDate yet). So each batch first makes sure the backup's
  // node is still there: one pruned so is begun again, a bounded number of times. A lock lost on
  // the way (its connection gone) fails the backup, as a failed write does.
  constexpr int kMaxBackupAttempts = 3;
  try {
    for (int attempt = 1; attempt <= kMaxBackupAttempts; ++attempt) {
      TqzWriteBatches batches(*this);
      batches.Begin();
      const TDateTime now = platform::Now();
      const UnicodeString target = root + u"/Backup_" + StampText(now);
      const TIdType node = GetParentTreeId(target, true, false);
      if (IsTIdStringEmpty(node)) throw Exception(Message);
      uint64_t generation = batches.Generation();
      bool written = true;
      bool pruned = false;
      // A new batch once the last is due, in which the backup must still be there; then one write
      // (a copied value as its source's, without KeepUserContent).
      auto write = [&](const UnicodeString& name, const Variant& value, bool copied) {
        if (!written || pruned) return;
        batches.Due();
        if (batches.Generation() != generation) {
          generation = batches.Generation();
          pruned = !RowExists(platform::AnsiToWide(node.str()));
          if (pruned) return;
        }
        written = copied ? SetConfigValue(target, name, value, false) : SetConfigValue(target, name, value);
      };
      // Every source value is read in the first batch, before anything is written: where a batch
      // is one transaction (SQLite) the backup is one state of the key, as a copy made in a single
      // transaction was, although writers may come in between the later batches.
      std::vector<std::pair<UnicodeString, Variant>> values;
      for (int i = 0; i < Properties.Count(); ++i) {
        const UnicodeString name = Properties[i];
        // A backup is whole once it has a "CreationDate", and the mark written last overwrites a
        // copied value of that name anyway: a source value of that name (names are compared
        // without regard to case) is not copied, so a half-made backup never carries one.
        if (platform::SameTextW(name, u"CreationDate")) continue;
        if (!ConfigValueExists(Key, name)) continue;
        values.emplace_back(name, GetConfigValue(Key, name, Variant::Null(), false));
      }
      Variant changed = GetConfigValue(Key, u"ChangeDate", Variant::Null(), false);
      if (changed.IsEmptyOrNull()) changed = Variant::FromDate(now);
      for (const auto& [name, value] : values) {
        if (!written || pruned) break;
        write(name, value, true);
        Checkpoint("backup");
      }
      write(u"User", Variant(TqzTools::GetUserNameEx(8)), false);
      write(u"Date", changed, false);
      // After the copies: a copied value of that name does not undo the mark.
      if (Persistent) write(u"Persistent", Variant(true), false);
      if (!Comment.empty()) write(u"Comment", Variant(Comment), false);
      // Last: the mark that the backup is whole.
      write(u"CreationDate", Variant::FromDate(now), false);
      if (pruned) continue;
      batches.Commit();
      return written;
    }
    throw Exception(u"the backup of " + Convert2VisKey(Key) + u" was pruned by another process while it was made");
  } catch (const Exception& e) {
    HandleError(e.Message);
    return false;
  }
}

// =============================================================================================
// Locale settings

platform::TFormatSettings TqzConfigManager::GetN7FormatSettings() {
  InitClassNodeIds(false);
  platform::TFormatSettings settings = platform::GetFormatSettings();
  const UnicodeString node = platform::AnsiToWide(KId_ClassesLocale.str());
  auto text = [&](const char16_t* name, const UnicodeString& def) {
    const Variant stored = GetConfigValue(node, name, Variant(def), true);
    return platform::AnsiToWide(platform::WideToAnsi(TqzTypes::VarToStrExt(stored)));
  };
  settings.ShortDateFormat = text(u"ShortDateFormat", settings.ShortDateFormat);
  settings.LongDateFormat = text(u"LongDateFormat", settings.LongDateFormat);
  settings.ShortTimeFormat = text(u"ShortTimeFormat", settings.ShortTimeFormat);
  settings.LongTimeFormat = text(u"LongTimeFormat", settings.LongTimeFormat);
  auto separator = [&](const char16_t* name, char16_t& field) {
    const UnicodeString value = text(name, UnicodeString(1, field));
    if (!value.empty()) field = value[0];
  };
  separator(u"DecimalSeparator", settings.DecimalSeparator);
  separator(u"ThousandSeparator", settings.ThousandSeparator);
  separator(u"DateSeparator", settings.DateSeparator);
  separator(u"TimeSeparator", settings.TimeSeparator);
  return settings;
}
