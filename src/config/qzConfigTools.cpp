// TqzConfigTools: the list of parts, paths and keys, and the operations on parts and attributes.
#include "qzConfigTools.h"

#include <unistd.h>

#include <algorithm>
#include <limits>
#include <new>
#include <stdexcept>

#include "CaseMap.h"
#include "CodePage.h"
#include "Exceptions.h"
#include "ProbeTable.h"
#include "qzFiles.h"
#include "qzToolsEvo2.h"

// --- TqzConfigList -------------------------------------------------------------------------------

namespace {

// Bytes of physical memory of the machine (0 when unknown).
uint64_t PhysicalMemory() {
  // sysconf returns -1 when a value is unknown, so either one failing gives 0, which SetLength
  // reads as no limit.
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long size = ::sysconf(_SC_PAGESIZE);
  return pages > 0 && size > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(size) : 0;
}

}  // namespace

// Negative counts are taken as 0. When growing, all three arrays are reserved before any is
// resized, so a refused or failed allocation returns false with the list unchanged.
bool TqzConfigList::SetLength(int count) {
  count = std::max(count, 0);
  if (count > Length()) {
    // Free entries take their full size at once: a length beyond the machine's memory would end
    // the process (or raise std::bad_alloc), so it is refused before anything changes.
    const uint64_t need = static_cast<uint64_t>(count) * sizeof(TqzConfigPart);
    const uint64_t memory = PhysicalMemory();
    // When the memory size is reported as 0, only max_size limits the count.
    if (count > static_cast<int64_t>(parts_.max_size()) || (memory > 0 && need > memory)) return false;
    try {
      parts_.reserve(static_cast<size_t>(count));
      next_.reserve(static_cast<size_t>(count));
      prev_.reserve(static_cast<size_t>(count));
    } catch (const std::bad_alloc&) {
      return false;
    } catch (const std::length_error&) {
      return false;
    }
  }
  // Entries cut off by a shrink are unindexed first, so no key slot or chain link keeps pointing
  // past the new end; active_ drops with each one.
  for (int i = count; i < Length(); ++i) {
    if (parts_[static_cast<size_t>(i)].Active) Unindex(i);
  }
  parts_.resize(static_cast<size_t>(count));
  // New entries start unlinked, with -1 in both chain arrays.
  next_.resize(static_cast<size_t>(count), -1);
  prev_.resize(static_cast<size_t>(count), -1);
  // Released indexes at or beyond the new length stay in released_ and are discarded later by
  // FirstFree.
  freeHint_ = std::min(freeHint_, count);
  return true;
}

// Drops every part, the whole key index and the free-slot bookkeeping at once, without unindexing
// parts one by one as SetLength does.
void TqzConfigList::Clear() {
  parts_.clear();
  slots_.clear();
  usedSlots_ = 0;
  next_.clear();
  prev_.clear();
  active_ = 0;
  freeHint_ = 0;
  released_ = {};
}

void TqzConfigList::Trim() {
  // Example: a length of 200 whose last active entry is 57 is cut to 58; with no active entry the
  // list becomes empty.
  int last = Length() - 1;
  while (last >= 0 && !parts_[static_cast<size_t>(last)].Active) --last;
  SetLength(last + 1);
}

// Does not take the slot: it stays free until Activate marks it active, after which the next call
// drops it from released_ as active again. A released index is kept only below freeHint_, since
// the hint scan reaches every free entry at or above it.
int TqzConfigList::FirstFree() const {
  while (!released_.empty()) {
    const int top = released_.top();
    if (top < Length() && top < freeHint_ && !parts_[static_cast<size_t>(top)].Active) break;
    released_.pop();  // active again, beyond the list, or found by the hint as well
  }
  // The hint only moves forward past active entries; Release below it records the index in
  // released_ instead of lowering it.
  int i = freeHint_;
  while (i < Length() && parts_[static_cast<size_t>(i)].Active) ++i;
  freeHint_ = i;
  // A released index, always below the hint's index, is preferred, so lower holes are refilled
  // first.
  if (!released_.empty()) return released_.top();
  return i < Length() ? i : -1;
}

// Returns a free index or, when none is left, grows the list and returns its first new entry.
// Example: a full list of 100 grows to 200 and returns 100; an empty one grows to 100 and returns
// 0.
int TqzConfigList::TakeFreeSlot() {
  int i = FirstFree();
  if (i >= 0) return i;
  i = Length();
  // The halving test keeps Length() * 2 from overflowing int; -1 means the list cannot grow.
  if (i > std::numeric_limits<int>::max() / 2 || !SetLength(parts_.empty() ? 100 : Length() * 2)) return -1;
  return i;
}

// Linear probing over slots_, whose size must be a power of two for the mask; a slot with Count 0
// ends the probe. Each slot stands for one key and is matched by hash, then by the key of its
// chain's first part. Example: with 8 slots and hash 13 the probe visits 5, 6, 7, then 0.
int TqzConfigList::FindSlot(const UnicodeString& key, size_t hash) const {
  if (slots_.empty()) return -1;
  const size_t mask = slots_.size() - 1;
  for (size_t p = hash & mask; slots_[p].Count != 0; p = (p + 1) & mask) {
    if (slots_[p].Hash == hash && parts_[static_cast<size_t>(slots_[p].First)].SORTL == key) return static_cast<int>(p);
  }
  return -1;
}

// The last part of a key frees its slot; any other is unlinked from the key's chain. active_ is
// lowered even when no slot is found.
void TqzConfigList::Unindex(int index) {
  const UnicodeString& key = parts_[static_cast<size_t>(index)].SORTL;
  const int found = FindSlot(key, std::hash<UnicodeString>()(key));
  if (found >= 0) {
    KeySlot& slot = slots_[static_cast<size_t>(found)];
    if (--slot.Count == 0) {
      platform::EraseProbeSlot(slots_, static_cast<size_t>(found));
      --usedSlots_;
    } else {
      platform::UnlinkItem(slot.First, slot.Last, next_, prev_, index);
    }
  }
  --active_;
}

void TqzConfigList::Activate(int index, UnicodeString param, UnicodeString key, Variant value, bool binary) {
  // at() throws for an index outside the list, before anything changes.
  TqzConfigPart& part = parts_.at(static_cast<size_t>(index));
  // Re-activating an active part moves it to the new key but keeps its attributes, so a replaced
  // value keeps them.
  if (part.Active) {
    Unindex(index);
  } else {
    part.Attributes.clear();  // a new part starts without attributes
  }
  part.Active = true;
  part.Param = std::move(param);
  part.SORTL = std::move(key);
  part.Value = std::move(value);
  part.Binary = binary;
  const size_t hash = std::hash<UnicodeString>()(part.SORTL);
  const int found = FindSlot(part.SORTL, hash);
  // A key not yet indexed gets a new slot whose chain is this part alone.
  if (found < 0) {
    platform::NewProbeSlot(slots_, usedSlots_, hash) = KeySlot{hash, index, index, 1};
    next_[static_cast<size_t>(index)] = prev_[static_cast<size_t>(index)] = -1;
  } else {
    // Into the key's ascending chain: mostly at its end.
    KeySlot& slot = slots_[static_cast<size_t>(found)];
    platform::LinkAscending(slot.First, slot.Last, next_, prev_, index, -1);
    ++slot.Count;
  }
  ++active_;
}

void TqzConfigList::Release(int index) {
  TqzConfigPart& part = parts_.at(static_cast<size_t>(index));
  if (part.Active) Unindex(index);
  // Resets the part to a default-constructed TqzConfigPart, attributes included.
  part = TqzConfigPart();
  // An index at or above freeHint_ needs no record: the hint scan will reach it.
  if (index < freeHint_) released_.push(index);
}

int TqzConfigList::FindFirst(const UnicodeString& key) const {
  const int found = FindSlot(key, std::hash<UnicodeString>()(key));
  // The first part of the key's chain, or -1 when the key is not indexed.
  return found < 0 ? -1 : slots_[static_cast<size_t>(found)].First;
}

std::vector<int> TqzConfigList::FindAll(const UnicodeString& key) const {
  std::vector<int> ids;
  const int found = FindSlot(key, std::hash<UnicodeString>()(key));
  if (found < 0) return ids;
  // Follows next_ from the chain's first part to the -1 that ends it.
  for (int i = slots_[static_cast<size_t>(found)].First; i >= 0; i = next_[static_cast<size_t>(i)]) ids.push_back(i);
  return ids;
}

// --- Paths and keys ------------------------------------------------------------------------------

namespace {

bool IsTrimmedChar(char16_t c) {
  // C0 and C1 control characters, then the Unicode space characters, including the no-break ones
  // and U+2000 to U+200A.
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;  // control characters
  switch (c) {
    case 0x20: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Returns a view into the caller's text, so that text must outlive the result.
std::u16string_view TrimConfigChars(std::u16string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && IsTrimmedChar(s[b])) ++b;
  while (e > b && IsTrimmedChar(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// Joins the names from index from on with '/'; example: {"a","b","c"} from 1 gives "b/c".
UnicodeString JoinNames(const std::vector<UnicodeString>& names, size_t from) {
  UnicodeString out;
  for (size_t i = from; i < names.size(); ++i) {
    if (i > from) out += u'/';
    out += names[i];
  }
  return out;
}

// The text of a value for the emptiness tests: arrays and values that cannot be written as
// text count as not empty.
bool ValueTextEmpty(const Variant& v) {
  if (v.IsEmptyOrNull()) return true;
  try {
    return VarToStr(v).empty();
  } catch (const Exception&) {
    return false;
  }
}

}  // namespace

// Example: "  /a/b " becomes "a/b". Only one leading slash is dropped: "//a" becomes "/a".
UnicodeString TqzConfigTools::NormalizeConfigPath(std::u16string_view Path) {
  std::u16string_view s = TrimConfigChars(Path);
  if (!s.empty() && s.front() == u'/') s = TrimConfigChars(s.substr(1));
  return UnicodeString(s);
}

std::vector<UnicodeString> TqzConfigTools::SplitConfigPath(std::u16string_view Path) {
  const UnicodeString path = NormalizeConfigPath(Path);
  std::vector<UnicodeString> names;
  size_t start = 0;
  // Empty names are skipped: "a//b/" gives {"a","b"}, and an empty path gives no names. The loop
  // ends once start passes the end.
  while (start <= path.size()) {
    size_t slash = path.find(u'/', start);
    if (slash == UnicodeString::npos) slash = path.size();
    if (slash > start) names.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return names;
}

UnicodeString TqzConfigTools::ToXMLName(std::u16string_view Name) {
  UnicodeString name(Name);
  // A name starting with a digit or, in any case, with "XML" gets a leading underscore: "1a" gives
  // "_1a", "xmlData" gives "_xmlData".
  if (!name.empty() && name[0] >= u'0' && name[0] <= u'9') name.insert(name.begin(), u'_');
  if (name.size() >= 3 && UpperCaseStr(std::u16string_view(name).substr(0, 3)) == u"XML") {
    name.insert(name.begin(), u'_');
  }
  return name;
}

UnicodeString TqzConfigTools::ToXMLPath(std::u16string_view Path) {
  UnicodeString path = NormalizeConfigPath(Path);
  for (char16_t& c : path) {
    // Spaces and colons become underscores in every name.
    if (c == u' ' || c == u':') c = u'_';
  }
  if (path.empty()) return path;
  // A single name needs no split; otherwise the split drops empty names and each name is fixed on
  // its own.
  if (path.find(u'/') == UnicodeString::npos) return ToXMLName(path);
  std::vector<UnicodeString> names = SplitConfigPath(path);
  for (UnicodeString& n : names) n = ToXMLName(n);
  return JoinNames(names, 0);
}

// The XML path upper-cased. The common path (no empty name, no name that starts with a digit or
// "XML") is turned into its key in place in one pass; any other goes through ToXMLPath.
UnicodeString TqzConfigTools::ConfigKey(std::u16string_view Path) {
  // Example: "a b/Cd" becomes "A_B/CD" in the single pass.
  UnicodeString key = NormalizeConfigPath(Path);
  bool nameStart = true;
  const size_t n = key.size();
  for (size_t i = 0; i < n; ++i) {
    char16_t c = key[i];
    if (c == u'/') {
      // Two slashes in a row, or a slash still at the start after normalizing as in "//a", make an
      // empty name.
      if (nameStart) return UpperCaseStr(ToXMLPath(Path));  // an empty name
      nameStart = true;
      continue;
    }
    if (c == u' ' || c == u':') c = u'_';
    // ASCII letters are upper-cased by subtracting 32; other characters go through
    // platform::UpperChar.
    c = c < 0x80 ? static_cast<char16_t>(c - ((c >= u'a' && c <= u'z') ? 32 : 0)) : platform::UpperChar(c);
    if (nameStart) {
      if (c >= u'0' && c <= u'9') return UpperCaseStr(ToXMLPath(Path));
      // The next two characters are still as in the path, so they are upper-cased here for the
      // test.
      if (c == u'X' && i + 2 < n && platform::UpperChar(key[i + 1]) == u'M' && platform::UpperChar(key[i + 2]) == u'L') {
        return UpperCaseStr(ToXMLPath(Path));
      }
      nameStart = false;
    }
    key[i] = c;
  }
  // A trailing slash, as in "a/", leaves nameStart set; an empty key is returned as it is.
  if (nameStart && n > 0) return UpperCaseStr(ToXMLPath(Path));  // ends with an empty name
  return key;
}

// Each element is normalized and blank ones are skipped; example: {"a", " ", "/b"} gives "/a/b",
// or "a/b" when Prepare drops the leading slash.
UnicodeString TqzConfigTools::GetPathString(const TqzPathArray& Param, bool Prepare) {
  UnicodeString out;
  for (const UnicodeString& element : Param) {
    UnicodeString n = NormalizeConfigPath(element);
    if (n.empty()) continue;
    out += u'/';
    out += n;
  }
  return Prepare ? NormalizeConfigPath(out) : out;
}

// --- The list ------------------------------------------------------------------------------------

bool TqzConfigTools::ClearConfig() {
  ConfigList.Clear();
  return true;
}

bool TqzConfigTools::InitList(TqzConfigList& CfgList, int ItemCount) {
  // False when SetLength refuses the length; an ItemCount below the current length shrinks the
  // list.
  return CfgList.SetLength(ItemCount);
}

bool TqzConfigTools::InitList(int ItemCount) { return InitList(ConfigList, ItemCount); }

bool TqzConfigTools::ConfigParamExists(const UnicodeString& Param) const {
  return ConfigList.FindFirst(ConfigKey(Param)) >= 0;
}

bool TqzConfigTools::ConfigParamExists(const TqzPathArray& Param) const {
  return ConfigParamExists(GetPathString(Param, true));
}

int TqzConfigTools::GetEmptyConfigParam() const { return ConfigList.FirstFree(); }

Variant TqzConfigTools::GetConfigParam(const UnicodeString& Param) const {
  const int id = ConfigList.FindFirst(ConfigKey(Param));
  // A missing key gives an empty string, not an empty Variant.
  return id < 0 ? Variant(UnicodeString()) : ConfigList[id].Value;
}

Variant TqzConfigTools::GetConfigParam(const TqzConfigList& CfgList, const UnicodeString& Param,
                                       const Variant& Default) {
  // A missing key gives Default. A stored value with empty text gives Default only when Default
  // has a numeric, date or boolean type; example: stored "" with Default 5 gives 5, with Default
  // "x" gives "".
  const int id = CfgList.FindFirst(ConfigKey(Param));
  if (id < 0) return Default;
  const Variant& value = CfgList[id].Value;
  if (!ValueTextEmpty(value)) return value;
  switch (Default.VarType()) {
    case varSmallint: case varInteger: case varSingle: case varDouble: case varCurrency: case varDate:
    case varBoolean: case varByte: case varWord: case varLongWord: case varInt64:
      return Default;
    default:
      return value;
  }
}

Variant TqzConfigTools::GetConfigParam(const UnicodeString& Param, const Variant& Default) const {
  return GetConfigParam(ConfigList, Param, Default);
}

Variant TqzConfigTools::GetConfigParam(const TqzConfigList& CfgList, const TqzPathArray& Param,
                                       const Variant& Default) {
  return GetConfigParam(CfgList, GetPathString(Param, false), Default);
}

Variant TqzConfigTools::GetConfigParam(const TqzPathArray& Param, const Variant& Default) const {
  return GetConfigParam(ConfigList, GetPathString(Param, false), Default);
}

int TqzConfigTools::GetConfigParamListId(const UnicodeString& Param) const {
  return ConfigList.FindFirst(ConfigKey(Param));
}

bool TqzConfigTools::DeleteConfigParam(const UnicodeString& Param) {
  const UnicodeString key = ConfigKey(Param);
  // With single params only the first part with the key is released; the result tells whether one
  // was found.
  if (!AllowMultiParams) {
    const int id = ConfigList.FindFirst(key);
    if (id >= 0) ConfigList.Release(id);
    return id >= 0;
  }
  // Every part with the key, from the last: each leaves the end of the key's index entry.
  const std::vector<int> ids = ConfigList.FindAll(key);
  for (auto it = ids.rbegin(); it != ids.rend(); ++it) ConfigList.Release(*it);
  return !ids.empty();
}

bool TqzConfigTools::DeleteConfigParam(const TqzPathArray& Param) {
  return DeleteConfigParam(GetPathString(Param, true));
}

int TqzConfigTools::AddConfigParam(const UnicodeString& Param, const Variant& Value, bool Binary, bool Replace) {
  try {
    UnicodeString key = ConfigKey(Param);
    if (key.empty()) return -1;
    int id = -1;
    // In single-param mode, or with Replace, the first part already holding the key is reused,
    // keeping its attributes; otherwise a free slot is taken.
    if (!AllowMultiParams || Replace) id = ConfigList.FindFirst(key);
    if (id < 0) id = ConfigList.TakeFreeSlot();
    if (id < 0) return -1;
    // The part's Param is the normalized path, its key the upper-cased XML form.
    ConfigList.Activate(id, NormalizeConfigPath(Param), std::move(key), Value, Binary);
    return id;
  } catch (const Exception&) {
    return -1;
  }
}

int TqzConfigTools::AddConfigParam(const TqzPathArray& Param, const Variant& Value, bool Binary, bool Replace) {
  return AddConfigParam(GetPathString(Param, false), Value, Binary, Replace);
}

// Unlike the member overload, this always adds a new part, even when the key is already in
// CfgList.
int TqzConfigTools::AddConfigParam(TqzConfigList& CfgList, const UnicodeString& Param, const Variant& Value,
                                   bool Binary) {
  try {
    UnicodeString param = NormalizeConfigPath(Param);
    UnicodeString key = ConfigKey(param);
    if (param.empty() || key.empty()) return -1;
    const int id = CfgList.TakeFreeSlot();
    if (id < 0) return -1;
    CfgList.Activate(id, std::move(param), std::move(key), Value, Binary);
    return id;
  } catch (const Exception&) {
    return -1;
  }
}

bool TqzConfigTools::AddBlobConfigParam(const UnicodeString& Param, const AnsiString& FileName) {
  UnicodeString param = NormalizeConfigPath(Param);
  UnicodeString key = ConfigKey(param);
  if (param.empty() || key.empty()) return false;
  AnsiString bytes;
  // The whole file is read into memory before a slot is taken; a failed read leaves the list
  // unchanged.
  if (!TqzFiles::LoadFileToString(platform::AnsiToWide(FileName), bytes)) return false;
  const int id = ConfigList.TakeFreeSlot();
  if (id < 0) return false;
  ConfigList.Activate(id, std::move(param), std::move(key), Variant::FromAnsi(std::move(bytes)), true);
  return true;
}

bool TqzConfigTools::AddAttribute(TqzConfigList& CfgList, int ConfigId, const UnicodeString& Attribute,
                                  const Variant& Value) const {
  const UnicodeString upper = UpperCaseStr(Attribute);
  // NAME (unless AllowNameAttribute) and TYPE are refused in any case; an attribute already
  // present by exact name returns true and keeps its old value.
  if ((!AllowNameAttribute && upper == u"NAME") || upper == u"TYPE") return false;
  if (ConfigId < 0 || ConfigId >= CfgList.Length()) return false;
  TqzAttributes& attributes = CfgList.Attributes(ConfigId);
  for (const TqzAttribute& a : attributes) {
    if (a.Name == Attribute) return true;
  }
  attributes.push_back({Attribute, Value});
  return true;
}

bool TqzConfigTools::AddAttribute(int ConfigId, const UnicodeString& Attribute, const Variant& Value) {
  return AddAttribute(ConfigList, ConfigId, Attribute, Value);
}

Variant TqzConfigTools::GetAttribute(int ConfigId, const UnicodeString& Attribute, const Variant& Default,
                                     bool AcceptEmptyAttributeValue) const {
  if (ConfigId < 0 || ConfigId >= ConfigList.Length()) return Default;
  // A match with empty text is passed over unless AcceptEmptyAttributeValue, and the search goes
  // on to later attributes.
  for (const TqzAttribute& a : ConfigList[ConfigId].Attributes) {
    if (a.Name != Attribute) continue;
    if (AcceptEmptyAttributeValue || !ValueTextEmpty(a.Value)) return a.Value;
  }
  return Default;
}

Variant TqzConfigTools::GetAttribute(const UnicodeString& Param, const UnicodeString& Attribute,
                                     const Variant& Default, bool AcceptEmptyAttributeValue) const {
  return GetAttribute(GetConfigParamListId(Param), Attribute, Default, AcceptEmptyAttributeValue);
}

// Counts active parts, not the list's length with its free entries.
int TqzConfigTools::GetListSize() const { return ConfigList.ActiveCount(); }

namespace {

// Calls visit(part, names below the path) for every active part below Path, or for every active
// part with all its names when Path has none. Below means: the part's key begins with the key of
// Path followed by "/"; the names below are the part's names after as many names as Path has.
template <class Visit>
void ForEachBelow(const TqzConfigList& list, const UnicodeString& Path, Visit&& visit) {
  const UnicodeString key = TqzConfigTools::ConfigKey(Path);
  const size_t depth = TqzConfigTools::SplitConfigPath(Path).size();
  const UnicodeString prefix = key + u'/';
  for (const TqzConfigPart& part : list) {
    if (!part.Active) continue;
    // Example: for Path "a/b" the prefix is "A/B/", so the part "a/b/c/d" matches and is visited
    // with {"c","d"}, while "a/bc" does not match.
    if (!key.empty() && part.SORTL.compare(0, prefix.size(), prefix) != 0) continue;
    std::vector<UnicodeString> names = TqzConfigTools::SplitConfigPath(part.Param);
    // The part at Path itself has no names below it and is skipped.
    if (names.size() <= depth) continue;
    names.erase(names.begin(), names.begin() + static_cast<ptrdiff_t>(depth));
    visit(part, names);
  }
}

}  // namespace

bool TqzConfigTools::GetConfigList(const UnicodeString& Path, TqzConfigList& CfgList, bool KeepOrgPath) const {
  // CfgList is emptied first; with an empty Path every part is copied with its full path.
  CfgList.Clear();
  const bool whole = ConfigKey(Path).empty();
  ForEachBelow(ConfigList, Path, [&](const TqzConfigPart& part, const std::vector<UnicodeString>& names) {
    UnicodeString param = (whole || KeepOrgPath) ? part.Param : JoinNames(names, 0);
    UnicodeString key = ConfigKey(param);
    const int id = CfgList.TakeFreeSlot();
    if (id < 0) return;  // the copy cannot grow: it keeps the parts it could hold
    CfgList.Activate(id, std::move(param), std::move(key), part.Value, part.Binary);
    // Attributes are copied after Activate, which clears them on a new entry.
    CfgList.Attributes(id) = part.Attributes;
  });
  // Drops the free entries left over by TakeFreeSlot's doubling.
  CfgList.Trim();
  return true;
}

bool TqzConfigTools::GetConfigList(const TqzPathArray& Path, TqzConfigList& CfgList, bool KeepOrgPath) const {
  return GetConfigList(GetPathString(Path, false), CfgList, KeepOrgPath);
}

namespace {

// The name at `depth` of a path as SplitConfigPath splits it (trimmed, a leading "/" dropped,
// empty names skipped), without copying; false when the path has no more than `depth` names.
bool NameAtDepth(std::u16string_view path, size_t depth, std::u16string_view& name) {
  path = TrimConfigChars(path);
  if (!path.empty() && path.front() == u'/') path = TrimConfigChars(path.substr(1));
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find(u'/', start);
    if (slash == std::u16string_view::npos) slash = path.size();
    if (slash > start) {
      if (depth == 0) {
        name = path.substr(start, slash - start);
        return true;
      }
      --depth;
    }
    start = slash + 1;
  }
  return false;
}

}  // namespace

bool TqzConfigTools::GetNodeElements(const UnicodeString& Path, TStringList& List, bool GetFullPath) const {
  // List is made sorted and duplicate-ignoring but is not cleared, so names already in it stay.
  List.SetSorted(true);
  List.SetDuplicates(dupIgnore);
  const UnicodeString path = NormalizeConfigPath(Path);
  const UnicodeString key = ConfigKey(Path);
  const size_t depth = SplitConfigPath(Path).size();
  const UnicodeString prefix = key + u'/';
  // The names go in together, as adding each in turn to the sorted list would leave it (a name
  // equal to one listed before is ignored), with one sort instead of one insertion into the
  // middle of the list per child.
  std::vector<UnicodeString> names;
  for (const TqzConfigPart& part : ConfigList) {
    if (!part.Active) continue;
    if (!key.empty() && part.SORTL.compare(0, prefix.size(), prefix) != 0) continue;
    std::u16string_view child;
    // Example: for Path "a" and parts "a/b/c", "a/b/d" and "a/e", the children are b, b and e,
    // which end up as b and e, or "a/b" and "a/e" with GetFullPath.
    if (!NameAtDepth(part.Param, depth, child)) continue;
    names.push_back(GetFullPath && !path.empty() ? path + u'/' + UnicodeString(child) : UnicodeString(child));
  }
  // The last argument is the length of the "path/" prefix shared by every name, or 0 when there is
  // none.
  platform::AddManySorted(List, std::move(names), GetFullPath && !path.empty() ? path.size() + 1 : 0);
  return true;
}

bool TqzConfigTools::GetNodeElements(const TqzPathArray& Path, TStringList& List) const {
  // This overload always lists bare child names.
  return GetNodeElements(GetPathString(Path, true), List, false);
}

std::unique_ptr<TStringList> TqzConfigTools::GetNodeElements(const TqzPathArray& Path) const {
  // The caller owns the returned list.
  auto list = std::make_unique<TStringList>();
  GetNodeElements(Path, *list);
  return list;
}
