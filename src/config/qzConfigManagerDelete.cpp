// TqzConfigManager: deleting a node with its whole subtree, and deleting a node's values; both
// write a backup file through the export first (unless BackupChanges is off).
#include <cstdio>

#include "Clock.h"
#include "CodePage.h"
#include "Exceptions.h"
#include "SysUtils.h"
#include "qzConfigManager.h"
#include "qzFiles.h"
#include "qzKesta.h"

UnicodeString TqzConfigManager::StampText(TDateTime Value) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, ms = 0;
  platform::DecodeDate(Value, year, month, day);
  platform::DecodeTime(Value, hour, minute, second, ms);
  char text[32];
  std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d%03d", year, month, day, hour, minute, second, ms);
  return platform::ToU16(text);
}

void TqzConfigManager::CollectSubtreeIds(const TIdType& nodeId, std::vector<TIdType>& ids, int level) {
  if (level > kMaxTreeLevels) throw Exception(u"the tree to delete has more than 256 levels");
  std::vector<TIdType> nodes;
  {
    TqzQuery q(*this, u"SELECT ID,PARENTID,DATATYPE,KEYNAME FROM " + Table() + u" WHERE PARENTID = :PARENTID",
               {{u"PARENTID", IdVariant(nodeId)}});
    platform::DbField& idField = q->FieldByName(u"ID");
    platform::DbField& typeField = q->FieldByName(u"DATATYPE");
    for (q->First(); !q->Eof(); q->Next()) {
      const TIdType id(platform::WideToAnsi(platform::Trim(idField.AsString())));
      ids.push_back(id);
      if (platform::Trim(typeField.AsString()) == u"TREE") nodes.push_back(id);
    }
  }
  for (const TIdType& node : nodes) CollectSubtreeIds(node, ids, level + 1);
}

bool TqzConfigManager::DeleteConfigTree(const UnicodeString& Key) {
  UnicodeString backupNote;  // what the backup could not hold as it is stored
  const bool deleted = Guarded(false, [&] {
    // The backup, the collection and the deletion are one step under the creation lock, which
    // every insert of a row takes: no row of another process lands below the subtree after the
    // backup was written (it would be deleted without being in the backup), nor between the
    // collection and the deletion (and its insert, which reads the node's row, finds the node gone
    // afterwards). Children go before their nodes and the node's own row last; one transaction, so
    // a failure leaves the whole tree.
    std::lock_guard<std::recursive_mutex> guard(DatabaseLock);
    bool result = false;
    WithCreationLock([&] {
      if (BackupChanges && NodeExists(Key, false)) {
        const UnicodeString file = TqzKesta::GetBackupPath() + u"n7backup_" + TqzFiles::ConvertToFileName(Key) + u"." +
                                   StampText(platform::Now()) + u".xml";
        bool written = false;
        try {
          written = Export(Key, file, true, false, u"", u"", u"", false, qzCE_UTF8, nullptr, nullptr, qzPDT_PlainText,
                           false, AnsiString(), false, u"", qzEFV_V1_5);
        } catch (const Exception& e) {
          Message = e.Message;
        }
        if (!written) throw Exception(u"backup failed (" + Message + u")!");
        if (!Message.empty()) backupNote = u"backup " + file + u": " + Message;
      }
      Checkpoint("delete");
      // The node's own entry is dropped first, so its id is read from the table.
      RemoveKeyFromCache(Key);
      const TIdType id = GetParentTreeId(Key, false, false);
      if (IsTIdStringEmpty(id)) return;
      RemoveKeyFromCache(Key);
      SetDatabaseChangeState();
      std::vector<TIdType> ids{id};
      CollectSubtreeIds(id, ids, 1);
      const UnicodeString sql = u"DELETE FROM " + Table() + u" WHERE ID = :ID";
      auto remove = [&] {
        for (auto it = ids.rbegin(); it != ids.rend(); ++it) ExecCommand(sql, {{u"ID", IdVariant(*it)}});
      };
      if (online_ && ADOConnection) {
        InOwnTransaction(*ADOConnection, true, remove);
      } else {
        remove();
      }
      result = true;
    });
    return result;
  });
  // Deleted, with a backup that restores some texts otherwise: the caller is told.
  if (deleted) Message = backupNote;
  return deleted;
}

bool TqzConfigManager::DeleteNodeProperties(const UnicodeString& Key) {
  Message.clear();
  UnicodeString backupNote;
  const bool deleted = Guarded(false, [&] {
    // The backup and the deletion are one step under the creation lock, as for a tree: no value
    // added after the backup is deleted without being in it.
    std::lock_guard<std::recursive_mutex> guard(DatabaseLock);
    bool result = false;
    WithCreationLock([&] {
      if (BackupChanges) {
        const UnicodeString file = TqzKesta::GetBackupPath() + u"n7backup." + StampText(platform::Now()) + u".xml";
        bool written = false;
        try {
          written = Export(Key, file, false, false, u"", u"", u"", false, qzCE_UTF8, nullptr, nullptr, qzPDT_PlainText,
                           false, AnsiString(), false, u"", qzEFV_V1_5);
        } catch (const Exception& e) {
          Message = e.Message;
        }
        // A written backup may carry the export's note on texts it changed; that is no failure.
        if (!written) throw Exception(u"backup failed!");
        if (!Message.empty()) backupNote = u"backup " + file + u": " + Message;
      }
      Checkpoint("delete");
      const TIdType id = GetParentTreeId(Key, true, false);
      if (IsTIdStringEmpty(id)) return;
      ExecCommand(u"DELETE FROM " + Table() + u" WHERE PARENTID = :PARENTID AND NOT(DATATYPE = :DATATYPE)",
                  {{u"PARENTID", IdVariant(id)}, {u"DATATYPE", Variant(u"TREE")}});
      result = true;
    });
    return result;
  });
  if (deleted) Message = backupNote;
  return deleted;
}
