#include "qzStringLists.h"

#include <optional>
#include <functional>
#include <unordered_map>
#include <vector>

#include "ProbeTable.h"
#include "SysUtils.h"
#include "qzStringsSearch.h"

namespace {

enum class Part { Name, Value, Whole };

Part PartOf(const UnicodeString& element) {
  if (element == u"NAMES") return Part::Name;
  if (element == u"VALUE") return Part::Value;
  return Part::Whole;
}

// The items that hold the separator, by their name under the list's own comparison: the list's
// IndexOfName in O(1) on average for the walks that read and write values by name. One flat hash
// table has a slot per name (hash of the name's ItemKey, first and last item, count); the items of
// one name form a chain in ascending order through two arrays, so an item leaves its name in O(1)
// and the names take a few bytes per item and no allocation each. A slot's name is read from its
// first item, so an item is taken out (Remove) while it still holds its old text and put back
// (Add) once it holds the new one; items marked deleted are taken out by the walk. Items join a
// chain at its end or, behind the last place one joined (the walks go forward), in the middle.
// The hash of each item's name is kept, so reading an item's value by its name hashes nothing,
// and a walk fetches the slot of an item some places ahead into the cache (Prefetch): the slots
// are reached in random order, and on long lists waiting for them would otherwise grow with the
// table's size.
class NameIndex {
 public:
  explicit NameIndex(const TStrings& list)
      : list_(list), items_(dynamic_cast<const TStringList*>(&list)), sep_(list.NameValueSeparator()) {
    const int n = list.Count();
    platform::SizeProbeTable(slots_, static_cast<size_t>(n));
    next_.assign(static_cast<size_t>(n), -1);
    prev_.assign(static_cast<size_t>(n), -1);
    hash_.assign(static_cast<size_t>(n), 0);
    emptyHash_ = Hash(std::u16string_view());
    // The names are hashed in one pass first, so that the slot of an item further on can be
    // fetched into the cache while the items before it are placed.
    std::u16string_view name;
    for (int i = 0; i < n; ++i)
      if (NameOf(i, name)) hash_[static_cast<size_t>(i)] = Hash(name);
    for (int i = 0; i < n; ++i) {
      Prefetch(i + kAhead);
      if (NameOf(i, name)) Place(i, name, hash_[static_cast<size_t>(i)]);
    }
  }
  // How many items ahead a walk asks for the slot of an item's name.
  static constexpr int kAhead = 16;
  // Starts loading the slot of item i's name (as hashed when the item was added), so that the
  // lookup for it a few items later does not wait for memory; a walk calls this ahead of itself.
  void Prefetch(int i) const {
    if (i < 0 || static_cast<size_t>(i) >= hash_.size()) return;
    __builtin_prefetch(&slots_[hash_[static_cast<size_t>(i)] & (slots_.size() - 1)]);
  }
  // The first item named `name`, -1 when none.
  int First(std::u16string_view name) const {
    const int slot = Find(name, Hash(name));
    return slot < 0 ? -1 : slots_[static_cast<size_t>(slot)].First;
  }
  // The value (the text after the separator) of the first item with the name of item i (an item
  // without a separator has the empty name); empty when there is none.
  UnicodeString ValueByNameOf(int i) const {
    std::u16string_view name;
    // Item i is in the index under the text it holds, so its name's hash is the one kept.
    const size_t hash = NameOf(i, name) ? hash_[static_cast<size_t>(i)] : emptyHash_;
    const int slot = Find(name, hash);
    if (slot < 0) return UnicodeString();
    const UnicodeString& item = ItemAt(slots_[static_cast<size_t>(slot)].First);
    return item.substr(item.find(sep_) + 1);
  }
  void Add(int i) {
    std::u16string_view name;
    if (!NameOf(i, name)) return;
    if (static_cast<size_t>(i) >= next_.size()) {
      next_.resize(static_cast<size_t>(i) + 1, -1);
      prev_.resize(static_cast<size_t>(i) + 1, -1);
      hash_.resize(static_cast<size_t>(i) + 1, 0);
    }
    const size_t hash = Hash(name);
    hash_[static_cast<size_t>(i)] = hash;
    Place(i, name, hash);
  }
  // Takes item i out while it still holds the text it was added with.
  void Remove(int i) {
    std::u16string_view name;
    if (!NameOf(i, name)) return;
    const int found = Find(name, hash_[static_cast<size_t>(i)]);
    if (found < 0) return;
    Slot& slot = slots_[static_cast<size_t>(found)];
    if (--slot.Count == 0) {
      platform::EraseProbeSlot(slots_, static_cast<size_t>(found));
      --used_;
      return;
    }
    const int before = prev_[static_cast<size_t>(i)];
    platform::UnlinkItem(slot.First, slot.Last, next_, prev_, i);
    if (slot.Finger == i) slot.Finger = before >= 0 ? before : slot.First;
  }

 private:
  struct Slot {
    size_t Hash = 0;
    int First = -1;   // first item with the name
    int Last = -1;    // last item with the name
    int Finger = -1;  // an item of the chain: the last one that joined it, or one before it
    int Count = 0;    // items with the name; 0 marks a free slot
  };

  // Puts item i, named `name` with that hash, into the table.
  void Place(int i, std::u16string_view name, size_t hash) {
    const int found = Find(name, hash);
    if (found >= 0) {
      // Into the name's ascending chain, searched from the last item that joined it (the walks
      // go forward).
      Slot& slot = slots_[static_cast<size_t>(found)];
      platform::LinkAscending(slot.First, slot.Last, next_, prev_, i, slot.Finger);
      slot.Finger = i;
      ++slot.Count;
      return;
    }
    platform::NewProbeSlot(slots_, used_, hash) = Slot{hash, i, i, i, 1};
    next_[static_cast<size_t>(i)] = prev_[static_cast<size_t>(i)] = -1;
  }
  // The text of item i (a reference into the list where it has one).
  const UnicodeString& ItemAt(int i) const {
    if (items_) return (*items_)[i];
    buffer_ = list_.Get(i);
    return buffer_;
  }
  bool NameOf(int i, std::u16string_view& name) const {
    const UnicodeString& item = ItemAt(i);
    const auto p = item.find(sep_);
    if (p == UnicodeString::npos) return false;
    name = std::u16string_view(item).substr(0, p);
    return true;
  }
  size_t Hash(std::u16string_view name) const {
    key_.assign(name);
    return std::hash<UnicodeString>()(list_.ItemKey(key_));
  }
  int Find(std::u16string_view name, size_t hash) const {
    wanted_.assign(name);  // a copy first: the name may lie in the buffer that NameOf reuses
    const size_t mask = slots_.size() - 1;
    for (size_t p = hash & mask; slots_[p].Count != 0; p = (p + 1) & mask) {
      if (slots_[p].Hash != hash) continue;
      std::u16string_view other;
      NameOf(slots_[p].First, other);
      key_.assign(other);
      if (list_.ItemsEqual(key_, wanted_)) return static_cast<int>(p);
    }
    return -1;
  }
  const TStrings& list_;
  const TStringList* items_;  // the list itself when it is a TStringList, else null
  const char16_t sep_;
  std::vector<Slot> slots_;
  size_t used_ = 0;
  std::vector<int> next_, prev_;  // per item: the next and previous item with its name
  std::vector<size_t> hash_;      // per item in the index: the hash of its name
  size_t emptyHash_ = 0;          // the hash of the empty name
  mutable UnicodeString buffer_, key_, wanted_;
};

// The value of item i: by index, or the value of the first item with its name.
UnicodeString ReadValue(const TStrings& list, int i, const NameIndex* names) {
  return names ? names->ValueByNameOf(i) : list.ValueFromIndex(i);
}

UnicodeString ExaminedPart(const TStrings& list, int i, Part part, const NameIndex* names) {
  switch (part) {
    case Part::Name:
      return list.Names(i);
    case Part::Value:
      return ReadValue(list, i, names);
    case Part::Whole:
      break;
  }
  return list.Get(i);
}

bool PartMatches(const UnicodeString& part, const UnicodeString& search, bool ignoreCase, bool wholeWord) {
  if (wholeWord && TqzStringsSearch::EqualsW(part, search, false, ignoreCase)) return true;
  return TqzStringsSearch::Contains(part, search, ignoreCase);
}

// The replace walk. It has the effect of rewriting the items one by one with Put, SetValue and
// SetValueFromIndex, where writing an empty value deletes an item at once, but an item to delete
// is only marked during the walk and all marked items go in one pass at the end (also when a write
// raises), so the walk stays linear. Until then indexes of the list and of the walk agree; the
// walk skips marked items and the name index leaves them out.
// No update bracket: each write is a change of its own with its own OnChanging / OnChange (a walk
// that changes nothing fires nothing), and each deleted item fires its pair in the final pass,
// after the writes rather than between them.
class ReplaceWalk {
 public:
  ReplaceWalk(TStrings& list, Part part, bool byName)
      : list_(list), part_(part), deleted_(static_cast<size_t>(list.Count())), live_(list.Count()) {
    if (byName && part != Part::Whole) names_.emplace(list);
    byName_ = byName;
  }

  void Run(const UnicodeString& search, const UnicodeString& replacement, bool ignoreCase, bool wholeWord) {
    try {
      Walk(search, replacement, ignoreCase, wholeWord);
    } catch (...) {
      list_.DeleteMarked(deleted_);
      throw;
    }
    list_.DeleteMarked(deleted_);
  }

 private:
  // Items appended by a write (a value written by a name that no item has) are not walked. After
  // an item was deleted, the walk's index stays, so it next examines the item that moved there
  // (or, when the deleted item lay behind it, the same item again), and the end moves down by one.
  void Walk(const UnicodeString& search, const UnicodeString& replacement, bool ignoreCase, bool wholeWord) {
    int end = list_.Count();
    int i = 0;  // the walk's index among the items not deleted
    int s = 0;  // the list index of that item
    while (i < end && i < live_) {
      while (deleted_[static_cast<size_t>(s)]) ++s;
      if (names_) names_->Prefetch(s + NameIndex::kAhead);
      lastDeleted_ = -1;
      const NameIndex* names = names_ ? &*names_ : nullptr;
      const UnicodeString current = ExaminedPart(list_, s, part_, names);
      if (wholeWord && TqzStringsSearch::EqualsW(current, search, false, ignoreCase)) {
        WritePart(s, replacement);
      } else {
        const UnicodeString replaced = TqzStringsSearch::ReplaceW(current, search, replacement, ignoreCase);
        if (replaced != current) WritePart(s, replaced);
      }
      if (lastDeleted_ < 0) {
        ++i;
        ++s;
      } else {
        --end;
        if (lastDeleted_ <= s) ++s;
      }
    }
  }

  void WritePart(int s, const UnicodeString& text) {
    switch (part_) {
      case Part::Name:
        Put(s, text + u"=" + ReadValue(list_, s, names_ ? &*names_ : nullptr));
        return;
      case Part::Value:
        WriteValue(s, text);
        return;
      case Part::Whole:
        Put(s, text);
        return;
    }
  }

  void WriteValue(int s, const UnicodeString& value) {
    const char16_t sep = list_.NameValueSeparator();
    if (!byName_) {
      if (!value.empty())
        Put(s, list_.Names(s) + sep + value);
      else
        MarkDeleted(s);
      return;
    }
    const UnicodeString name = list_.Names(s);
    int j = names_->First(name);
    if (value.empty()) {
      if (j >= 0) MarkDeleted(j);
      return;
    }
    if (j < 0) {
      // A sorted list refuses a value at a chosen place before anything changes.
      if (const auto* sl = dynamic_cast<const TStringList*>(&list_); sl && sl->Sorted())
        platform::RaiseListError(platform::SSortedListError, 0);
      j = list_.Add(UnicodeString());
      deleted_.resize(static_cast<size_t>(list_.Count()));
      ++live_;
    }
    Put(j, name + sep + value);
  }

  void Put(int j, const UnicodeString& text) {
    if (!names_ || SameName(list_.Get(j), text)) {
      list_.Put(j, text);
      return;
    }
    names_->Remove(j);
    list_.Put(j, text);
    names_->Add(j);
  }

  // Whether both texts hold the separator and their names compare equal (the index stays).
  bool SameName(const UnicodeString& a, const UnicodeString& b) const {
    const char16_t sep = list_.NameValueSeparator();
    const auto p = a.find(sep);
    const auto q = b.find(sep);
    return p != UnicodeString::npos && q != UnicodeString::npos &&
           list_.ItemsEqual(a.substr(0, p), b.substr(0, q));
  }

  void MarkDeleted(int j) {
    if (names_) names_->Remove(j);
    deleted_[static_cast<size_t>(j)] = 1;
    --live_;
    lastDeleted_ = j;
  }

  TStrings& list_;
  const Part part_;
  bool byName_ = false;
  std::optional<NameIndex> names_;
  std::vector<char> deleted_;
  int live_;
  int lastDeleted_ = -1;
};

TStrings& Replace(TStrings& list, const UnicodeString& search, const UnicodeString& replacement, bool ignoreCase,
                  bool wholeWord, const UnicodeString& element, bool byName) {
  ReplaceWalk(list, PartOf(element), byName).Run(search, replacement, ignoreCase, wholeWord);
  return list;
}

TStrings& DeleteMatching(TStrings& list, const UnicodeString& search, bool ignoreCase, bool wholeWord,
                         const UnicodeString& element, bool byName) {
  const Part part = PartOf(element);
  std::optional<NameIndex> names;
  if (byName && part == Part::Value) names.emplace(list);
  const int n = list.Count();
  std::vector<char> hit(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    if (names) names->Prefetch(i + NameIndex::kAhead);
    hit[static_cast<size_t>(i)] =
        PartMatches(ExaminedPart(list, i, part, names ? &*names : nullptr), search, ignoreCase, wholeWord);
  }
  list.DeleteMarked(hit);
  return list;
}

}  // namespace

TObject* TqzStringLists::GetObjectByNameFromStringList(const UnicodeString& Key, const TStrings& StringList) {
  const int i = StringList.IndexOf(Key);
  return i < 0 ? nullptr : StringList.GetObject(i);
}

int32_t TqzStringLists::FindValueInStringList(const UnicodeString& SearchString, const TStrings& StringList,
                                              bool TrimBefore, bool IgnoreCase, bool Inverse) {
  const int n = StringList.Count();
  for (int k = 0; k < n; ++k) {
    const int i = Inverse ? n - 1 - k : k;
    if (TqzStringsSearch::EqualsW(SearchString, StringList.ValueFromIndex(i), TrimBefore, IgnoreCase)) return i;
  }
  return -1;
}

TStrings& TqzStringLists::ReplaceInWideStringList(TStrings& StringList, const UnicodeString& SearchFlag,
                                                  const UnicodeString& ReplaceFlag, bool IgnoreCase, bool WholeWord,
                                                  const UnicodeString& StringListElement) {
  return Replace(StringList, SearchFlag, ReplaceFlag, IgnoreCase, WholeWord, StringListElement, true);
}

TStrings& TqzStringLists::ReplaceInStringList(TStrings& StringList, const UnicodeString& SearchFlag,
                                              const UnicodeString& ReplaceFlag, bool IgnoreCase, bool WholeWord,
                                              const UnicodeString& StringListElement) {
  return Replace(StringList, SearchFlag, ReplaceFlag, IgnoreCase, WholeWord, StringListElement, false);
}

TStrings& TqzStringLists::DeleteWhenEqualsInStringList(TStrings& StringList, const UnicodeString& SearchFlag,
                                                       bool IgnoreCase, bool WholeWord,
                                                       const UnicodeString& StringListElement) {
  return DeleteMatching(StringList, SearchFlag, IgnoreCase, WholeWord, StringListElement, false);
}

TStrings& TqzStringLists::DeleteWhenEqualsInWideStringList(TStrings& StringList, const UnicodeString& SearchFlag,
                                                           bool IgnoreCase, bool WholeWord,
                                                           const UnicodeString& StringListElement) {
  return DeleteMatching(StringList, SearchFlag, IgnoreCase, WholeWord, StringListElement, true);
}

TStrings& TqzStringLists::DeleteWhenNotEqualsInStringList(TStrings& StringList,
                                                          const UnicodeString& SearchFlagCommaSeparated,
                                                          bool IgnoreCase, bool WholeWord,
                                                          const UnicodeString& StringListElement) {
  TStringList searches;
  searches.SetCommaText(SearchFlagCommaSeparated);
  const Part part = PartOf(StringListElement);
  const int n = StringList.Count();
  std::vector<char> keep(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    const UnicodeString current = ExaminedPart(StringList, i, part, nullptr);
    for (int k = 0; k < searches.Count() && !keep[static_cast<size_t>(i)]; ++k)
      keep[static_cast<size_t>(i)] = PartMatches(current, searches[k], IgnoreCase, WholeWord);
  }
  for (char& k : keep) k = !k;
  StringList.DeleteMarked(keep);
  return StringList;
}

UnicodeString TqzStringLists::AddValues(const TStrings& List, int32_t BeginIndex, int32_t EndIndex, bool WithCRLF) {
  const int first = BeginIndex < 0 ? 0 : BeginIndex;
  const int last = EndIndex >= List.Count() ? List.Count() - 1 : EndIndex;
  UnicodeString out;
  for (int i = first; i <= last; ++i) {
    if (WithCRLF && i > first) out += u"\r\n";
    out += List.Get(i);
  }
  return out;
}

UnicodeString TqzStringLists::GetCompleteContentWithoutCRLFAtEnd(const TStrings& StringList) {
  return AddValues(StringList, 0, StringList.Count() - 1, false);
}

void TqzStringLists::RemoveEmptyLines(TStrings& Strings) {
  const int n = Strings.Count();
  std::vector<char> empty(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) empty[static_cast<size_t>(i)] = TqzStringsSearch::IsEmptyW(Strings.Get(i), true);
  Strings.DeleteMarked(empty);
}
