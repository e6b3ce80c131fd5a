// TqzConfigManager: key path forms, node resolution (path -> id, id -> path) and the key cache.
#include <algorithm>

#include "CaseMap.h"
#include "Clock.h"
#include "CodePage.h"
#include "Exceptions.h"
#include "SysUtils.h"
#include "qzConfigManager.h"

namespace {

// Maps configuration keys, written as slash-separated paths, to the ids of TREE rows in a database
// table and back, with an in-memory key cache in front of the table. GetParentTreeId normalises a
// key with PrepareKey and tries the cache. On a miss, WalkPath descends one part at a time through
// FindOrCreateNode, which can create missing nodes under the creation lock. Each result is cached
// with the creation-lock hold it was read under. When a node turns out to be deleted, its
// top-level branch is dropped from the cache and the walk repeats under the creation lock; all
// retries together stop after kMaxResolveAttempts. Cache entries expire after CacheLeaseTime
// ticks, and removals compare keys at least as widely as the table's collation does.
constexpr int kMaxResolveAttempts = 10;

// Copies the text between non-overlapping matches and appends the replacement after each one, so
// "a/b" with "/" to "%2F" gives "a%2Fb".
UnicodeString ReplaceAll(const UnicodeString& text, std::u16string_view from, std::u16string_view to) {
  UnicodeString result;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t hit = text.find(from, pos);
    if (hit == UnicodeString::npos) break;
    result.append(text, pos, hit - pos);
    result += to;
    pos = hit + from.size();
  }
  result.append(text, pos, UnicodeString::npos);
  return result;
}

// The parts of a key in named relative form; an empty key has none.
std::vector<UnicodeString> KeyParts(const UnicodeString& key) {
  std::vector<UnicodeString> parts;
  const UnicodeString rel = TqzConfigManager::Convert2NamedRelKey(key);
  if (rel.empty()) return parts;
  // Empty parts are kept: "a//b" gives "a", "", "b".
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = rel.find(u'/', start);
    parts.push_back(rel.substr(start, slash == UnicodeString::npos ? UnicodeString::npos : slash - start));
    if (slash == UnicodeString::npos) break;
    start = slash + 1;
  }
  return parts;
}

}  // namespace

// =============================================================================================
// Key forms

UnicodeString TqzConfigManager::PrepareKey(const UnicodeString& Key) {
  // Gives the prepared form, with no leading slash and one trailing slash. The second Trim removes
  // blanks that dropping the slash exposes, so "/ a" becomes " a/" and then "a/".
  UnicodeString t = platform::Trim(Key);
  if (!t.empty() && t.front() == u'/') t.erase(0, 1);
  if (!t.empty() && t.back() != u'/') t += u'/';
  return platform::Trim(t);
}

// Gives the visible form: "a/b/" becomes "/a/b". A lone "/" gives an empty string, because the
// slash that was already there is then removed as the trailing one.
UnicodeString TqzConfigManager::Convert2VisKey(const UnicodeString& Key) {
  UnicodeString t = platform::Trim(Key);
  if (t.empty()) return t;
  if (t.front() != u'/') t.insert(t.begin(), u'/');
  if (t.back() == u'/') t.pop_back();
  return t;
}

// Gives the named relative form: "/a/b/" becomes "a/b", and "/" becomes empty.
UnicodeString TqzConfigManager::Convert2NamedRelKey(const UnicodeString& Key) {
  UnicodeString t = platform::Trim(Key);
  if (t.empty()) return t;
  if (t.front() == u'/') t.erase(0, 1);
  if (!t.empty() && t.back() == u'/') t.pop_back();
  return t;
}

// Escapes a slash inside a single name so that the name stays one part of a path; DecodeKeyPart
// turns "%2F" back into "/".
UnicodeString TqzConfigManager::EncodeKeyPart(const UnicodeString& KeyPart) { return ReplaceAll(KeyPart, u"/", u"%2F"); }

UnicodeString TqzConfigManager::DecodeKeyPart(const UnicodeString& KeyPart) { return ReplaceAll(KeyPart, u"%2F", u"/"); }

// Returns the parent key in visible form: "/a/b/c" gives "/a/b". A key with a single part gives an
// empty string.
UnicodeString TqzConfigManager::GetNextLowerKey(const UnicodeString& Key) {
  const UnicodeString rel = Convert2NamedRelKey(Key);
  const std::size_t slash = rel.rfind(u'/');
  if (slash == UnicodeString::npos) return {};
  return Convert2VisKey(rel.substr(0, slash));
}

TqzKeyCompareResult TqzConfigManager::CompareKeys(const UnicodeString& Key1, const UnicodeString& Key2) {
  const std::vector<UnicodeString> pattern = KeyParts(Key1);
  const std::vector<UnicodeString> parts = KeyParts(Key2);
  if (parts.size() < pattern.size()) return qzKCR_NoMatch;
  std::size_t matches = 0;
  for (std::size_t i = 0; i < parts.size() && i < pattern.size(); ++i) {
    if (pattern[i] == u"*" || pattern[i] == parts[i]) ++matches;
  }
  if (matches == 0) return qzKCR_NoMatch;
  if (parts.size() == pattern.size() && matches == parts.size()) return qzKCR_Identical;
  if (parts.size() > pattern.size() && matches == pattern.size()) {
    return parts.size() == pattern.size() + 1 ? qzKCR_OneLevelLower : qzKCR_MoreThanOneLevelLower;
  }
  return qzKCR_NoMatch;
}

// =============================================================================================
// Node resolution

TIdType TqzConfigManager::GetParentTreeId(const UnicodeString& Key, bool Create, bool ForceLoad) {
  // An empty prepared key is the root and gives an empty id.
  const UnicodeString prepared = PrepareKey(Key);
  if (prepared.empty()) return {};  // the root has no row
  // WalkPath receives this flag by reference and switches it off on its first cache miss, so later
  // retries in this loop also skip the prefix cache.
  bool usePrefixCache = CacheEnabled;
  bool locked = false;  // walk under the creation lock, where no node can be deleted
  // A failure is counted toward MaxDbRetry only when the connection check fails afterwards, while
  // every attempt counts toward kMaxResolveAttempts. Ten query errors on a healthy connection
  // therefore throw on the tenth.
  int failures = 0;
  int attempts = 0;
  for (;;) {
    try {
      TIdType id;
      uint64_t hold = 0;
      // After a deleted node has been found, the cache is no longer consulted, so the retry reads
      // the table.
      if (!ForceLoad && !locked && GetCacheKeyId(prepared, id, true)) return id;
      if (locked) {
        WithCreationLock([&] { id = WalkPath(prepared, Create, usePrefixCache, hold); });
      } else {
        id = WalkPath(prepared, Create, usePrefixCache, hold);
      }
      // The hold is stored so that a later walk made under the same hold can trust this entry
      // without rereading the table.
      if (!IsTIdStringEmpty(id)) StoreCacheKeyId(prepared, id, hold);
      return id;
    } catch (const ETargetGone& e) {
      // A cached or just read node was deleted by another process: walk again from the table,
      // under the creation lock, which deletions take too.
      ++attempts;
      Message = e.Message;
      ForgetBranch(prepared);
      usePrefixCache = false;
      locked = true;
      if (attempts >= kMaxResolveAttempts) throw Exception(Message);
    } catch (const ELockLost&) {
      throw;  // nothing done under the lost lock can be made good by walking again
    } catch (const Exception& e) {
      ++failures;
      ++attempts;
      Message = e.Message;
      UnicodeString checkText;
      if (RunConnectionCheck(false, &checkText)) {
        --failures;
      } else {
        Message = checkText;
      }
      if (failures >= MaxDbRetry || attempts >= kMaxResolveAttempts) throw Exception(Message);
    }
  }
}

// Each part is looked up below the id of the part before it, and an empty part becomes "Unnamed",
// so "a//b/" walks a, Unnamed, b. Cache keys use the encoded parts, while FindOrCreateNode gets
// the decoded name.
TIdType TqzConfigManager::WalkPath(const UnicodeString& prepared, bool Create, bool& usePrefixCache, uint64_t& hold) {
  std::lock_guard<std::recursive_mutex> guard(DatabaseLock);
  hold = CurrentHold();
  TIdType id;
  UnicodeString prefix;
  // The last prefix the cache gave, and whether it was read under this very hold of the creation
  // lock (which every rename and deletion takes: it still lies at that path).
  bool fromCache = false;
  bool sure = false;
  std::size_t start = 0;
  while (start < prepared.size()) {
    std::size_t slash = prepared.find(u'/', start);
    if (slash == UnicodeString::npos) slash = prepared.size();
    UnicodeString part = prepared.substr(start, slash - start);
    const std::size_t next = slash + 1;
    if (part.empty()) part = u"Unnamed";
    const UnicodeString longer = prefix + part + u'/';
    if (usePrefixCache) {
      TIdType hit;
      uint64_t hitHold = 0;
      if (LookupCacheEntry(longer, hit, hitHold)) {
        id = hit;
        prefix = longer;
        start = next;
        fromCache = true;
        // An entry counts as sure only if it was stored under the same non-zero hold that this
        // walk runs under.
        sure = hitHold != 0 && hitHold == hold;
        continue;
      }
      usePrefixCache = false;
      // A path this process has not resolved goes on below a cached one. Another process may
      // have renamed (or moved away by renaming one above it) the cached node since: the new path
      // would then land in the renamed node. So the cached node must still lie at its path, or the
      // walk starts again at the top.
      if (fromCache && !sure && !NodeLiesAt(id, prefix)) {
        RemoveKeyFromCache(prefix);
        id = TIdType();
        prefix.clear();
        start = 0;
        continue;
      }
    }
    prefix = longer;
    start = next;
    id = FindOrCreateNode(DecodeKeyPart(part), id, Create);
    // With Create false, a missing part ends the walk with an empty id.
    if (IsTIdStringEmpty(id)) return {};
  }
  return id;
}

// Rebuilds the expected names from the top down, decoded and with "Unnamed" for empty parts. It
// then checks them against the node's ancestor rows, read from the node upward.
bool TqzConfigManager::NodeLiesAt(const TIdType& id, const UnicodeString& prepared) {
  std::vector<UnicodeString> parts;
  std::size_t start = 0;
  while (start < prepared.size()) {
    std::size_t slash = prepared.find(u'/', start);
    if (slash == UnicodeString::npos) slash = prepared.size();
    const UnicodeString part = prepared.substr(start, slash - start);
    parts.push_back(part.empty() ? UnicodeString(u"Unnamed") : DecodeKeyPart(part));
    start = slash + 1;
  }
  // The node and the nodes above it, the node first, in one statement.
  const UnicodeString t = Table();
  TqzQuery q(*this,
             u"WITH RECURSIVE UP (ID, PARENTID, KEYNAME, DATATYPE, LVL) AS (SELECT ID, PARENTID, KEYNAME, DATATYPE, 0 "
             u"FROM " + t + u" WHERE ID = :ID UNION ALL SELECT N.ID, N.PARENTID, N.KEYNAME, N.DATATYPE, UP.LVL + 1 FROM " +
                 t + u" N JOIN UP ON N.ID = UP.PARENTID WHERE UP.LVL < " + platform::ToU16(std::to_string(kMaxTreeLevels)) +
                 u") SELECT KEYNAME, DATATYPE, PARENTID FROM UP ORDER BY LVL",
             {{u"ID", IdVariant(id)}});
  platform::DbField& nameField = q->FieldByName(u"KEYNAME");
  platform::DbField& typeField = q->FieldByName(u"DATATYPE");
  platform::DbField& parentField = q->FieldByName(u"PARENTID");
  std::size_t level = 0;
  bool top = false;
  // Row n is compared with part n counted from the end. For the id of b and "a/b/": b matches "b",
  // then a matches "a" and has no parent, so level reaches 2 and the result is true. A deleted
  // node returns no rows, which leaves top false.
  for (q->First(); !q->Eof(); q->Next(), ++level) {
    // A row beyond the expected depth, or one read after a parentless row, means the node lies
    // elsewhere.
    if (level >= parts.size() || top) return false;
    if (platform::Trim(typeField.AsString()) != u"TREE") return false;
    if (nameField.AsString() != parts[parts.size() - 1 - level]) return false;
    top = platform::Trim(parentField.AsString()).empty();
  }
  return top && level == parts.size();
}

// For an empty parent, the query matches a top-level row whether its PARENTID equals the
// parameter's value or is NULL.
UnicodeString TqzConfigManager::NodeLookupSql(const TIdType& parent) const {
  return IsTIdStringEmpty(parent)
             ? SelectFrom(u"WHERE KEYNAME = :KEYNAME AND (PARENTID = :PARENTID OR PARENTID IS NULL) AND DATATYPE = :DATATYPE")
             : SelectFrom(u"WHERE KEYNAME = :KEYNAME AND PARENTID = :PARENTID AND DATATYPE = :DATATYPE");
}

// Returns the id of the TREE row with this name below the parent, or an empty id when none exists
// and Create is false. A non-empty newId becomes the id of a created row; otherwise NewId supplies
// one.
TIdType TqzConfigManager::FindOrCreateNode(const UnicodeString& name, const TIdType& parent, bool Create,
                                           const TIdType& newId) {
  const UnicodeString sql = NodeLookupSql(parent);
  const TqzParams params = {{u"KEYNAME", Variant(name)}, {u"PARENTID", IdVariant(parent)}, {u"DATATYPE", Variant(u"TREE")}};
  {
    TqzQuery q(*this, sql, params);
    if (q.Found()) return IdOfText(q->FieldByName(u"ID").AsString());
  }
  if (!Create) return {};
  TIdType result;
  WithCreationLock([&] {
    // Without this second read, two creators could both miss the first lookup and insert the same
    // name twice.
    TqzQuery q(*this, sql, params);  // again, under the lock: another process may have made it
    if (q.Found()) {
      result = IdOfText(q->FieldByName(u"ID").AsString());
      return;
    }
    const TIdType id = IsTIdStringEmpty(newId) ? NewId() : newId;
    q->Append();
    q->FieldByName(u"ID").SetValue(IdVariant(id));
    q->FieldByName(u"PARENTID").SetValue(IdVariant(parent));
    q->FieldByName(u"KEYNAME").SetAsString(name);
    q->FieldByName(u"DATATYPE").SetAsString(u"TREE");
    q->FieldByName(u"KEYVALUE").SetAsString(u"");
    // Fills further columns of the new row before it is posted.
    ExtendRecord(*q);
    q.Post();
    result = id;
  });
  return result;
}

// Walks from the table without the cache, taking DatabaseLock anew for each part. If DefKeyId is
// set and Create is true, the last node is made to carry that id: it is created with it, or an
// existing node with another id is re-keyed. Unlike WalkPath, empty parts are looked up as they
// are.
TIdType TqzConfigManager::GetParentTreeId(const UnicodeString& Key, const TIdType& DefKeyId, bool Create) {
  try {
    const UnicodeString prepared = PrepareKey(Key);
    TIdType id;
    std::size_t start = 0;
    while (start < prepared.size()) {
      std::size_t slash = prepared.find(u'/', start);
      if (slash == UnicodeString::npos) slash = prepared.size();
      const UnicodeString name = DecodeKeyPart(prepared.substr(start, slash - start));
      start = slash + 1;
      const bool last = start >= prepared.size();
      std::lock_guard<std::recursive_mutex> guard(DatabaseLock);
      const TIdType found = FindOrCreateNode(name, id, false);
      if (!IsTIdStringEmpty(found)) {
        const TIdType parent = id;
        id = found;
        if (Create && last && !IsTIdStringEmpty(DefKeyId) && DefKeyId != found) id = Rekey(name, parent, found, DefKeyId);
        continue;
      }
      if (!Create) return {};
      id = FindOrCreateNode(name, id, true, last ? DefKeyId : TIdType());
    }
    return id;
  } catch (const Exception& e) {
    Message = e.Message;
    UnicodeString checkText;
    if (!RunConnectionCheck(false, &checkText)) Message = checkText;
    throw Exception(Message);
  }
}

TIdType TqzConfigManager::Rekey(const UnicodeString& name, const TIdType& parent, const TIdType& found,
                                const TIdType& newId) {
  // The node is found again and given its new id under the creation lock, which inserts, renames
  // and deletions hold too: no row lands below the old id between the changes (its insert reads
  // the node's row under that lock), and the node re-keyed is the one that bears the name then.
  // Its id and its rows' parent change in one transaction. A failure leaves the node as it was
  // and its id is the answer, as before the attempt.
  TIdType result = found;
  try {
    std::lock_guard<std::recursive_mutex> guard(DatabaseLock);
    WithCreationLock([&] {
      const TIdType current = FindOrCreateNode(name, parent, false);
      if (IsTIdStringEmpty(current)) {
        // Deleted since it was found: made again, with the id asked for.
        result = FindOrCreateNode(name, parent, true, newId);
        return;
      }
      result = current;
      if (current == newId) return;
      Checkpoint("rekey");
      InOwnTransaction(*ADOConnection, true, [&] {
        if (ExecCommand(u"UPDATE " + Table() + u" SET ID = :NEWID WHERE ID = :OLDID",
                        {{u"NEWID", IdVariant(newId)}, {u"OLDID", IdVariant(current)}}) != 1) {
          throw Exception(u"configuration node " + platform::AnsiToWide(current.str()) + u" could not be re-keyed");
        }
        // The change columns are updated only for the TST_V2 table layout with TrackChanges on.
        if (TableStructureType == TST_V2 && TrackChanges) {
          ExecCommand(u"UPDATE " + Table() + u" SET CHANGEUSER = :CHANGEUSER, CHANGEDATE = :CHANGEDATE WHERE ID = :NEWID",
                      {{u"CHANGEUSER", Variant(Username)},
                       {u"CHANGEDATE", Variant::FromDate(platform::Now())},
                       {u"NEWID", IdVariant(newId)}});
        }
        ExecCommand(u"UPDATE " + Table() + u" SET PARENTID = :NEWID WHERE PARENTID = :OLDID",
                    {{u"NEWID", IdVariant(newId)}, {u"OLDID", IdVariant(current)}});
      });
      // This line is reached only after the transaction completes; any exception before it makes
      // the catch below return found.
      result = newId;
    });
  } catch (const Exception&) {
    return found;
  }
  // This also covers a node deleted and then recreated with newId. Cache entries under the old id
  // are dropped so that no path resolves to it any more.
  if (result == newId && result != found) {
    RemoveKeyIdFromCache(found);
    SetDatabaseChangeState();
  }
  return result;
}

// Climbs one query per level from the node to a row without a parent, putting "/" and the encoded
// name in front for each TREE row. Non-TREE rows add nothing, so a value's id gives the path of
// its tree. For b below a, the path grows "/b", then "/a/b". An unknown id gives an empty path.
UnicodeString TqzConfigManager::GetKeyNameByNodeId(const TIdType& NodeId) {
  return Guarded(UnicodeString(), [&]() -> UnicodeString {
    UnicodeString cached;
    if (GetCacheKeyById(NodeId, cached)) return cached;
    UnicodeString path;
    bool isNode = false;
    {
      std::lock_guard<std::recursive_mutex> guard(DatabaseLock);
      TIdType current = NodeId;
      for (int level = 0;; ++level) {
        if (level >= kMaxTreeLevels) {
          throw Exception(u"the path of node " + platform::AnsiToWide(NodeId.str()) + u" has more than 256 levels");
        }
        TIdType parent;
        {
          TqzQuery q(*this, u"SELECT ID,PARENTID,KEYNAME,DATATYPE FROM " + Table() + u" WHERE ID = :NODEID",
                     {{u"NODEID", IdVariant(current)}});
          if (!q.Found()) break;
          const bool tree = platform::Trim(q->FieldByName(u"DATATYPE").AsString()) == u"TREE";
          if (level == 0) isNode = tree;
          if (tree) path = u"/" + EncodeKeyPart(q->FieldByName(u"KEYNAME").AsString()) + path;
          parent = IdOfText(q->FieldByName(u"PARENTID").AsString());
        }
        if (IsTIdStringEmpty(parent)) break;
        current = parent;
      }
    }
    // Only a starting row of type TREE is cached. The path is stored in prepared form with hold 0,
    // so it is never taken as sure.
    if (isNode) SetCacheKeyId(path, NodeId);
    return path;
  });
}

// =============================================================================================
// Key cache

UnicodeString TqzConfigManager::CacheFold(const UnicodeString& preparedKey) const {
  // Bit i of foldLetters_ makes the lowercase letter 'a'+i upper-case in the index key. With bits
  // 0 and 1 set, "ab/c" becomes "AB/c". A zero mask keeps keys exact, and only ASCII letters are
  // folded.
  const uint32_t letters = foldLetters_.load();
  if (letters == 0) return preparedKey;
  UnicodeString folded = preparedKey;
  for (char16_t& c : folded) {
    if (c >= u'a' && c <= u'z' && (letters >> (c - u'a') & 1u)) c = static_cast<char16_t>(c - 32);
  }
  return folded;
}

// Compares with the same fold as CacheFold, one character at a time, without building the folded
// strings.
bool TqzConfigManager::SameFolded(std::u16string_view a, std::u16string_view b) const {
  if (a.size() != b.size()) return false;
  const uint32_t letters = foldLetters_.load();
  auto fold = [letters](char16_t c) {
    return c >= u'a' && c <= u'z' && (letters >> (c - u'a') & 1u) ? static_cast<char16_t>(c - 32) : c;
  };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

bool TqzConfigManager::FoldDecides(std::u16string_view text) const {
  // decides_ tells whether equality of folded parts settles equality in the table: always with
  // All, never with None, and with Plain only for the text checked below.
  switch (decides_.load()) {
    case Decides::All: return true;
    case Decides::None: return false;
    case Decides::Plain: break;
  }
  // Printable ASCII, no blank at the end of a name: MariaDB's collations compare these by their
  // letters alone (controls are ignorable, blanks at the end are padded away, other characters
  // meet their accented, expanded or wide forms).
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c < 0x20 || c > 0x7E) return false;
    // A blank counts as trailing before a slash too, so multi-part text is handled part by part.
    if (c == u' ' && (i + 1 == text.size() || text[i + 1] == u'/')) return false;
  }
  return true;
}

// Both arguments are in prepared form. The entry must have at least as many parts as removed;
// removed "a/" with the letter a folded accepts entry "A/x/". With Decides::None, every entry that
// is long enough is accepted.
bool TqzConfigManager::MayLieBelow(const UnicodeString& entry, const UnicodeString& removed) const {
  // Part by part: parts the fold decides must fold alike; any other pair may be equal.
  std::size_t e = 0, r = 0;
  while (r < removed.size()) {
    // The entry has fewer parts than removed, so it cannot lie at or below it.
    if (e >= entry.size()) return false;
    const std::size_t rEnd = std::min(removed.find(u'/', r), removed.size());
    const std::size_t eEnd = std::min(entry.find(u'/', e), entry.size());
    const std::u16string_view rPart(removed.data() + r, rEnd - r);
    const std::u16string_view ePart(entry.data() + e, eEnd - e);
    if (FoldDecides(rPart) && FoldDecides(ePart) && !SameFolded(rPart, ePart)) return false;
    r = rEnd + 1;
    e = eEnd + 1;
  }
  return true;
}

// Empties every slot and both indexes, and marks every slot as free.
bool TqzConfigManager::InitCache() {
  std::lock_guard<std::recursive_mutex> guard(CacheLock);
  for (auto& entry : ConfigCache) entry = TConfigCacheRecord{};
  keyIndex_.clear();
  idIndex_.clear();
  slotFold_.assign(ConfigCache.size(), UnicodeString());
  freeSlots_.clear();
  for (std::size_t i = 0; i < ConfigCache.size(); ++i) freeSlots_.insert(freeSlots_.end(), i);
  return true;
}

bool TqzConfigManager::ResetCache() {
  InitCache();
  InitClassNodeIds(false);
  return true;
}

// Freeing an inactive slot does nothing. The key index is erased only while it still points at
// this slot. Several slots may share one id, so only this slot's pair is removed from idIndex_.
void TqzConfigManager::FreeCacheSlot(std::size_t slot) {
  TConfigCacheRecord& entry = ConfigCache[slot];
  if (!entry.Active) return;
  entry.Active = false;
  auto key = keyIndex_.find(slotFold_[slot]);
  if (key != keyIndex_.end() && key->second == slot) keyIndex_.erase(key);
  auto range = idIndex_.equal_range(entry.KeyId.str());
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second == slot) {
      idIndex_.erase(it);
      break;
    }
  }
  freeSlots_.insert(slot);
}

bool TqzConfigManager::LookupCacheEntry(const UnicodeString& preparedKey, TIdType& KeyId, uint64_t& hold) {
  if (!CacheEnabled) return false;
  KeyId = TIdType();
  return LookupCache(preparedKey, KeyId, &hold);
}

bool TqzConfigManager::LookupCache(const UnicodeString& preparedKey, TIdType& KeyId, uint64_t* hold) {
  std::lock_guard<std::recursive_mutex> guard(CacheLock);
  auto it = keyIndex_.find(CacheFold(preparedKey));
  if (it == keyIndex_.end()) return false;
  const std::size_t slot = it->second;
  // The unsigned tick difference stays right when the counter wraps. An entry older than the lease
  // is freed and reported as a miss.
  if (Ticks() - ConfigCache[slot].Ticks >= CacheLeaseTime) {
    FreeCacheSlot(slot);
    return false;
  }
  KeyId = ConfigCache[slot].KeyId;
  if (hold) *hold = ConfigCache[slot].Hold;
  return true;
}

bool TqzConfigManager::GetCacheKeyId(const UnicodeString& Key, TIdType& KeyId, bool CheckState) {
  if (!CacheEnabled) return false;
  if (CheckState) CheckDatabaseChangeState();
  KeyId = TIdType();
  return LookupCache(Key, KeyId);
}

bool TqzConfigManager::GetCacheKeyById(const TIdType& KeyId, UnicodeString& Key) {
  if (!CacheEnabled) return false;
  CheckDatabaseChangeState();
  Key.clear();
  std::lock_guard<std::recursive_mutex> guard(CacheLock);
  std::vector<std::size_t> slots;
  auto range = idIndex_.equal_range(KeyId.str());
  for (auto it = range.first; it != range.second; ++it) slots.push_back(it->second);
  // The slots are copied first because FreeCacheSlot erases from idIndex_. They are sorted so the
  // lowest-numbered live slot answers, whatever the multimap order.
  std::sort(slots.begin(), slots.end());
  const uint32_t now = Ticks();
  for (std::size_t slot : slots) {
    if (now - ConfigCache[slot].Ticks >= CacheLeaseTime) {
      FreeCacheSlot(slot);
      continue;
    }
    Key = ConfigCache[slot].Key;
    return true;
  }
  return false;
}

// Hold 0 marks the entry as never sure in WalkPath.
bool TqzConfigManager::SetCacheKeyId(const UnicodeString& Key, const TIdType& KeyId) {
  return StoreCacheKeyId(Key, KeyId, 0);
}

bool TqzConfigManager::StoreCacheKeyId(const UnicodeString& Key, const TIdType& KeyId, uint64_t hold) {
  if (!CacheEnabled || Key.empty()) return false;
  const UnicodeString prepared = PrepareKey(Key);
  if (IsTIdStringEmpty(KeyId)) return false;
  std::lock_guard<std::recursive_mutex> guard(CacheLock);
  TIdType existing;
  // A live entry already stored under the same folded key is kept, and the new one is refused. A
  // full cache refuses too, without evicting anything.
  if (LookupCache(prepared, existing)) return false;
  if (freeSlots_.empty()) return false;
  const std::size_t slot = *freeSlots_.begin();
  freeSlots_.erase(freeSlots_.begin());
  TConfigCacheRecord& entry = ConfigCache[slot];
  entry.Key = prepared;
  entry.KeyId = KeyId;
  entry.Ticks = Ticks();
  entry.Active = true;
  entry.Hold = hold;
  slotFold_[slot] = CacheFold(prepared);
  keyIndex_[slotFold_[slot]] = slot;
  idIndex_.emplace(KeyId.str(), slot);
  return true;
}

bool TqzConfigManager::RemoveKeyFromCache(const UnicodeString& Key) {
  const UnicodeString prepared = PrepareKey(Key);
  // An empty key removes nothing.
  if (prepared.empty()) return true;
  std::lock_guard<std::recursive_mutex> guard(CacheLock);
  // Every entry the table may take for the key or a key below it: the removal compares at least
  // as widely as the table, where a lookup compares at most as widely.
  const UnicodeString folded = CacheFold(prepared);
  // Because prepared keys end in a slash, the prefix test takes the key and the keys below it:
  // "a/" takes "a/b/" but not "ab/". MayLieBelow adds entries that the collation may equate with
  // these.
  for (std::size_t slot = 0; slot < ConfigCache.size(); ++slot) {
    if (!ConfigCache[slot].Active) continue;
    if (slotFold_[slot].starts_with(folded) || MayLieBelow(ConfigCache[slot].Key, prepared)) FreeCacheSlot(slot);
  }
  return true;
}

// Drops the whole top-level branch, so "a/b/c/" clears everything under "a/".
void TqzConfigManager::ForgetBranch(const UnicodeString& Key) {
  const UnicodeString prepared = PrepareKey(Key);
  const std::size_t slash = prepared.find(u'/');
  RemoveKeyFromCache(slash == UnicodeString::npos ? prepared : prepared.substr(0, slash + 1));
}

bool TqzConfigManager::RemoveKeyIdFromCache(const TIdType& KeyId) {
  std::lock_guard<std::recursive_mutex> guard(CacheLock);
  std::vector<std::size_t> slots;
  auto range = idIndex_.equal_range(KeyId.str());
  // The slots are copied before they are freed, because FreeCacheSlot erases the entries being
  // iterated.
  for (auto it = range.first; it != range.second; ++it) slots.push_back(it->second);
  for (std::size_t slot : slots) FreeCacheSlot(slot);
  return true;
}
