// Name/value list operations (TqzStringLists).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "CodePage.h"
#include "StringList.h"
#include "Exceptions.h"
#include "qzStringLists.h"
#include "qzStringsSearch.h"

namespace {

using L = TqzStringLists;

// Fill clears the list, then adds each item in turn; on a sorted list the stored order follows the
// sort, not the vector.
void Fill(TStrings& list, const std::vector<std::u16string>& items) {
  list.Clear();
  for (const auto& item : items) list.Add(item);
}

// Items copies every item's full text so a list can be compared with a vector.
std::vector<std::u16string> Items(const TStrings& list) {
  std::vector<std::u16string> out;
  for (int i = 0; i < list.Count(); ++i) out.push_back(list.Get(i));
  return out;
}

// One replace scenario; element picks the examined part, and the cases use "NAMES", "VALUE" and
// "NAMES_AND_VALUES".
struct ReplaceCase {
  std::vector<std::u16string> items;
  std::u16string search, replace;
  bool ignoreCase, wholeWord;
  std::u16string element;
  std::vector<std::u16string> expected;
};

// Every case runs by index (ReplaceInStringList) and by name (ReplaceInWideStringList) on a fresh
// list, and both must give the same items. Without wholeWord each occurrence is replaced ("b=12"
// becomes "b=X2"). With wholeWord an equal part is replaced whole, and a part that is not equal
// still gets its occurrences replaced, as "other=old value" shows. Case matters only when
// ignoreCase is false: "a" leaves "A=x" alone.
TEST(TqzStringLists, ReplaceByIndexAndByName) {
  const ReplaceCase cases[] = {
      {{u"a=1", u"b=12"}, u"1", u"X", false, false, u"VALUE", {u"a=X", u"b=X2"}},
      {{u"a=1", u"b=12"}, u"a", u"z", false, false, u"NAMES", {u"z=1", u"b=12"}},
      {{u"a=1", u"b=12"}, u"1", u"X", false, true, u"VALUE", {u"a=X", u"b=X2"}},
      {{u"A=x", u"b=AA"}, u"a", u"c", true, false, u"NAMES_AND_VALUES", {u"c=x", u"b=cc"}},
      {{u"A=x", u"b=AA"}, u"a", u"c", false, false, u"NAMES_AND_VALUES", {u"A=x", u"b=AA"}},
      {{u"key=old", u"other=old value"}, u"old", u"new", false, true, u"VALUE", {u"key=new", u"other=new value"}},
      {{u"a=b"}, u"a=b", u"c", false, true, u"NAMES_AND_VALUES", {u"c"}},
      // A whole value replaced by the empty text deletes the item; the item after it is still
      // examined and the walk ends at the end of the list.
      {{u"a=1", u"b=1", u"c=2", u"d=1"}, u"1", u"", false, true, u"VALUE", {u"c=2"}},
      // Items without "=" or with empty values are left alone when nothing matches.
      {{u"plain", u"e=", u"a=1"}, u"1", u"2", false, false, u"VALUE", {u"plain", u"e=", u"a=2"}},
  };
  for (const auto& c : cases) {
    for (bool byName : {false, true}) {
      TStringList list;
      Fill(list, c.items);
      TStrings& result = byName ? L::ReplaceInWideStringList(list, c.search, c.replace, c.ignoreCase, c.wholeWord, c.element)
                                : L::ReplaceInStringList(list, c.search, c.replace, c.ignoreCase, c.wholeWord, c.element);
      // The function returns the list it was given, checked by address.
      EXPECT_EQ(&result, &list);
      EXPECT_EQ(Items(list), c.expected) << platform::WideToUtf8(c.search) << " by name " << byName;
    }
  }
}

TEST(TqzStringLists, ByNameReadsTheFirstItemOfThatName) {
  TStringList list;
  Fill(list, {u"k=1", u"k=2"});
  // By index each item's own value is read; by name both read (and write) the first one.
  L::ReplaceInStringList(list, u"2", u"X", false, false, u"VALUE");
  EXPECT_EQ(Items(list), (std::vector<std::u16string>{u"k=1", u"k=X"}));
  Fill(list, {u"k=1", u"k=2"});
  L::ReplaceInWideStringList(list, u"1", u"X", false, false, u"VALUE");
  EXPECT_EQ(Items(list), (std::vector<std::u16string>{u"k=X", u"k=2"}));
}

struct DeleteCase {
  std::vector<std::u16string> items;
  std::u16string search;
  bool ignoreCase, wholeWord;
  std::u16string element;
  std::vector<std::u16string> expected;
};

// An item goes when its chosen part contains the search text, or equals it under wholeWord. "x" in
// NAMES removes "x1=a" and "x=b". An empty search deletes nothing by containment; only the
// wholeWord equality lets it take the empty value of "a=". Each case runs by index, then again by
// name on a refilled list.
TEST(TqzStringLists, DeleteWhenEqualsRemovesTheItemsThatMatched) {
  const DeleteCase cases[] = {
      {{u"x1=a", u"y=x", u"x=b"}, u"x", false, false, u"NAMES", {u"y=x"}},
      {{u"x1=a", u"y=x", u"x=b"}, u"x", false, false, u"VALUE", {u"x1=a", u"x=b"}},
      {{u"A=1", u"b=2"}, u"a", true, false, u"NAMES", {u"b=2"}},
      {{u"A=1", u"b=2"}, u"a", false, false, u"NAMES", {u"A=1", u"b=2"}},
      {{u"a=", u"b=1"}, u"", false, true, u"VALUE", {u"b=1"}},  // WholeWord adds the empty value
      {{u"a=", u"b=1"}, u"", false, false, u"VALUE", {u"a=", u"b=1"}},
      // The item that matched goes, not an earlier item equal to it ignoring case.
      {{u"K=v", u"k=V"}, u"k=V", false, true, u"NAMES_AND_VALUES", {u"K=v"}},
      {{u"a", u"abc", u"b"}, u"a", false, false, u"NAMES_AND_VALUES", {u"b"}},
  };
  for (const auto& c : cases) {
    TStringList list;
    Fill(list, c.items);
    L::DeleteWhenEqualsInStringList(list, c.search, c.ignoreCase, c.wholeWord, c.element);
    EXPECT_EQ(Items(list), c.expected) << platform::WideToUtf8(c.search);
    Fill(list, c.items);
    L::DeleteWhenEqualsInWideStringList(list, c.search, c.ignoreCase, c.wholeWord, c.element);
    EXPECT_EQ(Items(list), c.expected) << platform::WideToUtf8(c.search) << " (by name)";
  }
}

// The search is comma text split into several search texts, and an item stays when its part
// contains any one of them. An empty search gives no search texts, so every item goes. The quoted
// "\"tw\",o" splits into "tw" and "o", which both names contain.
TEST(TqzStringLists, DeleteWhenNotEqualsKeepsTheItemsThatMatchOneSearchText) {
  const DeleteCase cases[] = {
      {{u"x=apple", u"y=berry", u"z=cherry", u"w=fig"}, u"a,b", false, false, u"VALUE", {u"x=apple", u"y=berry"}},
      {{u"x=apple", u"y=berry"}, u"", false, false, u"VALUE", {}},
      {{u"x=Apple", u"y=berry", u"z=fig"}, u"a,B", true, false, u"VALUE", {u"x=Apple", u"y=berry"}},
      {{u"x=Apple", u"X=apple"}, u"A", false, false, u"VALUE", {u"x=Apple"}},
      {{u"one=1", u"two=2"}, u"\"tw\",o", false, false, u"NAMES", {u"one=1", u"two=2"}},
  };
  for (const auto& c : cases) {
    TStringList list;
    Fill(list, c.items);
    L::DeleteWhenNotEqualsInStringList(list, c.search, c.ignoreCase, c.wholeWord, c.element);
    EXPECT_EQ(Items(list), c.expected) << platform::WideToUtf8(c.search);
  }
}

// The third argument lets " 2 " match the value "2", and the fifth returns the last match (index
// 2) instead of the first (index 0). -1 means none; "plain" has no "=", so its value is empty and
// an empty search finds it at 3.
TEST(TqzStringLists, LookupsJoiningAndEmptyLines) {
  TStringList list;
  Fill(list, {u"a=1", u"b=2", u"c=1", u"plain"});
  EXPECT_EQ(L::FindValueInStringList(u"1", list, false, false, false), 0);
  EXPECT_EQ(L::FindValueInStringList(u"1", list, false, false, true), 2);
  EXPECT_EQ(L::FindValueInStringList(u"", list, false, false, false), 3);  // no "=": empty value
  EXPECT_EQ(L::FindValueInStringList(u" 2 ", list, true, false, false), 1);
  EXPECT_EQ(L::FindValueInStringList(u"9", list, false, false, false), -1);

  Fill(list, {u"x", u"y", u"z"});
  // AddValues joins items from the first to the second index inclusive, with CRLF between them
  // when the flag is true. An end past the last item is clipped ("z"), a start above the end gives
  // empty text, and a negative start is clipped to 0 ("x").
  EXPECT_EQ(L::AddValues(list, 0, 1, true), u"x\r\ny");
  EXPECT_EQ(L::AddValues(list, 0, 1, false), u"xy");
  EXPECT_EQ(L::AddValues(list, 2, 5, true), u"z");
  EXPECT_EQ(L::AddValues(list, 2, 1, true), u"");
  EXPECT_EQ(L::AddValues(list, -3, 0, true), u"x");
  EXPECT_EQ(L::GetCompleteContentWithoutCRLFAtEnd(list), u"xyz");

  // Blanks, tabs and the control char \x01 all count as empty, so only "a" and "b" remain.
  Fill(list, {u"", u"a", u" \t", u"\x01", u"b", u"  "});
  L::RemoveEmptyLines(list);
  EXPECT_EQ(Items(list), (std::vector<std::u16string>{u"a", u"b"}));

  TStringList objects;
  TObject one, two;
  objects.AddObject(u"key", &one);
  objects.AddObject(u"key=1", &two);
  // The lookup matches an item's whole text ignoring case: "KEY" finds "key", and "key=1" finds
  // the second item by its full text.
  EXPECT_EQ(L::GetObjectByNameFromStringList(u"KEY", objects), &one);
  EXPECT_EQ(L::GetObjectByNameFromStringList(u"key=1", objects), &two);
  EXPECT_EQ(L::GetObjectByNameFromStringList(u"other", objects), nullptr);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The one-pass rewrites against the item-by-item walk they replace: every write goes through the
// list's own Put / SetValue / SetValueFromIndex / Delete at once, values by name are read with
// the list's own Values. Same items, same objects with them, same objects freed.

namespace {
namespace reference {

// Which part of an item a reference walk examines and writes.
enum class Part { Name, Value, Whole };
// Any element other than "NAMES" or "VALUE" selects the whole item, so "NAMES_AND_VALUES" means
// the full text.
Part PartOf(const UnicodeString& e) { return e == u"NAMES" ? Part::Name : e == u"VALUE" ? Part::Value : Part::Whole; }
// By name, the value is looked up through Values, which reads the first item carrying that name.
// So with repeated names, item i may report another item's value ("k=1", "k=2" both read "1").
UnicodeString ReadValue(const TStrings& l, int i, bool byName) { return byName ? l.Values(l.Names(i)) : l.ValueFromIndex(i); }
UnicodeString Examined(const TStrings& l, int i, Part p, bool byName) {
  return p == Part::Name ? l.Names(i) : p == Part::Value ? ReadValue(l, i, byName) : l.Get(i);
}
// A name is written by rebuilding the item as text, "=" and its value, with the value read the
// same way it was examined. A value written by name goes through SetValue, which targets the first
// item of that name rather than item i.
void WritePart(TStrings& l, int i, Part p, bool byName, const UnicodeString& text) {
  if (p == Part::Name)
    l.Put(i, text + u"=" + ReadValue(l, i, byName));
  else if (p == Part::Value)
    byName ? l.SetValue(l.Names(i), text) : l.SetValueFromIndex(i, text);
  else
    l.Put(i, text);
}
// The walk examines each original item once, in order. When a write shrinks the list, i stays put
// because the next item slid into place, and end drops by the number lost. For example, in
// {"a=1","b=1","c=2","d=1"} whole-value "1" to "": a goes (end 3), b goes (end 2), c is kept (i
// becomes 1), d goes (end 1), leaving "c=2".
void Replace(TStrings& l, const UnicodeString& search, const UnicodeString& repl, bool ic, bool ww,
             const UnicodeString& element, bool byName) {
  const Part p = PartOf(element);
  int end = l.Count();
  int i = 0;
  while (i < end && i < l.Count()) {
    const int before = l.Count();
    const UnicodeString cur = Examined(l, i, p, byName);
    // An equal part under wholeWord is replaced whole; otherwise substrings are replaced, and the
    // item is written only if its text changed, so untouched items fire no change events.
    if (ww && TqzStringsSearch::EqualsW(cur, search, false, ic)) {
      WritePart(l, i, p, byName, repl);
    } else {
      const UnicodeString r = TqzStringsSearch::ReplaceW(cur, search, repl, ic);
      if (r != cur) WritePart(l, i, p, byName, r);
    }
    if (l.Count() < before)
      end -= before - l.Count();
    else
      ++i;
  }
}
// The equality test is what lets an empty search match an empty part, since containment of empty
// text does not match.
bool Matches(const UnicodeString& part, const UnicodeString& s, bool ic, bool ww) {
  return (ww && TqzStringsSearch::EqualsW(part, s, false, ic)) || TqzStringsSearch::Contains(part, s, ic);
}
// Every item is judged before any is deleted, so by-name reads see the unchanged list. Deleting
// from the back then keeps the remaining indices valid.
void DeleteMatching(TStrings& l, const UnicodeString& s, bool ic, bool ww, const UnicodeString& e, bool byName) {
  std::vector<char> hit;
  for (int i = 0; i < l.Count(); ++i) hit.push_back(Matches(Examined(l, i, PartOf(e), byName), s, ic, ww));
  for (int i = l.Count() - 1; i >= 0; --i)
    if (hit[static_cast<size_t>(i)]) l.Delete(i);
}
// This walk always reads values by index. The comma text becomes the search texts, and an item is
// kept if any of them matches; deletion again runs from the back.
void DeleteNotMatching(TStrings& l, const UnicodeString& comma, bool ic, bool ww, const UnicodeString& e) {
  TStringList searches;
  searches.SetCommaText(comma);
  std::vector<char> keep;
  for (int i = 0; i < l.Count(); ++i) {
    bool k = false;
    for (int j = 0; j < searches.Count() && !k; ++j) k = Matches(Examined(l, i, PartOf(e), false), searches[j], ic, ww);
    keep.push_back(k);
  }
  for (int i = l.Count() - 1; i >= 0; --i)
    if (!keep[static_cast<size_t>(i)]) l.Delete(i);
}
void RemoveEmptyLines(TStrings& l) {
  for (int i = l.Count() - 1; i >= 0; --i)
    if (TqzStringsSearch::IsEmptyW(l.Get(i), true)) l.Delete(i);
}

}  // namespace reference

// An object that knows its item's original text and reports when it is freed.
struct Tag : TObject {
  // A Tag records its own text in the shared freed vector when destroyed, so that vector must
  // outlive every tag.
  Tag(std::u16string t, std::vector<std::u16string>* f) : text(std::move(t)), freed(f) {}
  ~Tag() override { freed->push_back(text); }
  std::u16string text;
  std::vector<std::u16string>* freed;
};

// Everything a walk can change, compared as a whole through the defaulted ==.
struct Outcome {
  std::vector<std::u16string> items;
  std::vector<std::u16string> objects;  // the original text of each item's object ("-" for none)
  std::vector<std::u16string> freed;
  std::string error;
  std::string events;  // "(" for each OnChanging, ")" for each OnChange
  bool operator==(const Outcome&) const = default;
};

// GoogleTest uses PrintTo to show an Outcome in failure messages, with each text in UTF-8.
void PrintTo(const Outcome& o, std::ostream* os) {
  auto list = [os](const char* what, const std::vector<std::u16string>& v) {
    *os << what << " [";
    for (const auto& s : v) *os << "'" << platform::WideToUtf8(s) << "' ";
    *os << "] ";
  };
  list("items", o.items);
  list("objects", o.objects);
  list("freed", o.freed);
  *os << "error '" << o.error << "' events '" << o.events << "'";
}

struct ListKind {
  const char* name;
  bool hashed, sorted, caseSensitive, owns;
};

// dupAccept keeps the duplicate items of the tables. With sorted set, items are stored in sort
// order, so both walks start from the same sorted list.
std::unique_ptr<TStringList> MakeList(const ListKind& k) {
  std::unique_ptr<TStringList> l = k.hashed ? std::make_unique<THashedStringList>() : std::make_unique<TStringList>();
  l->SetCaseSensitive(k.caseSensitive);
  l->SetDuplicates(dupAccept);
  l->SetSorted(k.sorted);
  l->SetOwnsObjects(k.owns);
  return l;
}

// RunOn builds a fresh list holding one Tag per item, runs op, and records the items, the objects
// still attached, the freed tags, any exception message and the change events. Handlers are
// attached after filling, so only op's changes are counted.
template <class Op>
Outcome RunOn(const ListKind& kind, const std::vector<std::u16string>& items, Op op) {
  Outcome out;
  std::vector<std::unique_ptr<Tag>> ours;  // the objects of a list that does not own them
  {
    auto list = MakeList(kind);
    for (const auto& it : items) {
      auto tag = std::make_unique<Tag>(it, &out.freed);
      // An owning list takes the raw pointer; otherwise ours keeps ownership and the list gets a
      // plain pointer.
      list->AddObject(it, kind.owns ? tag.release() : ours.emplace_back(std::move(tag)).get());
    }
    list->OnChanging = [&](TObject*) { out.events += '('; };
    list->OnChange = [&](TObject*) { out.events += ')'; };
    try {
      op(*list);
    } catch (const Exception& e) {
      out.error = platform::WideToUtf8(e.Message);
    }
    // The items are read while the list is alive; leaving the scope destroys it, which frees the
    // remaining tags of an owning list.
    for (int i = 0; i < list->Count(); ++i) {
      out.items.push_back(list->Get(i));
      // The cast holds because every object put in is a Tag, or null where the list kept none.
      const auto* t = static_cast<const Tag*>(list->GetObject(i));
      out.objects.push_back(t ? t->text : u"-");
    }
  }
  // For a list that does not own its tags, a marker records whether any tag had been freed while
  // the list existed, which must not happen.
  if (!kind.owns) out.freed.push_back(u"(none while listed: " + std::u16string(out.freed.empty() ? u"ok" : u"freed") + u")");
  std::sort(out.freed.begin(), out.freed.end());  // which objects, not in which order
  return out;
}

// Every list kind, table, query and by-index or by-name choice is run through the library and the
// reference walk, for replace and delete. Keep-matching uses the search and the replacement as its
// two search texts, and empty-line removal runs once per table.
TEST(TqzStringLists, OnePassRewritesAgreeWithTheItemByItemWalk) {
  const ListKind kinds[] = {
      {"plain", false, false, false, true},          {"plain case-sensitive", false, false, true, true},
      {"sorted", false, true, false, true},          {"hashed", true, false, false, true},
      {"hashed case-sensitive", true, false, true, false}, {"not owning", false, false, false, false},
  };
  // Duplicates in both cases, items without "=", empty names and values, blank lines at both ends.
  const std::vector<std::vector<std::u16string>> tables = {
      {u"", u"a=1", u"A=11", u"b=1", u"a=2", u"=1", u"x", u" ", u"c=", u"\t"},
      {u" ", u"", u"k=v", u"K=v", u"k=", u"=", u"==", u"v=k", u"", u"  "},
      {u"a=a", u"a=aa", u"aa=a", u"b", u"B", u"b=a", u"=a", u"a", u"A=A"},
  };
  struct Query {
    std::u16string search, repl;
    bool ic, ww;
    std::u16string element;
  };
  const Query queries[] = {
      {u"1", u"X", false, false, u"VALUE"}, {u"1", u"", false, false, u"VALUE"},   {u"a", u"", true, true, u"VALUE"},
      {u"a", u"Z", true, false, u"NAMES"},  {u"", u"E", false, true, u"VALUE"},    {u"", u"E", false, true, u"NAMES"},
      {u"k", u"", false, true, u"NAMES_AND_VALUES"}, {u"A", u"b", false, false, u"NAMES_AND_VALUES"},
      {u"v", u"", true, false, u"VALUE"},   {u"a", u"aa", true, false, u"VALUE"},
  };
    // For each list kind and table, all queries are run.
    for (const auto& kind : kinds) {
    for (const auto& items : tables) {
      const auto where = [&](const char* op, const Query& q) {
        return std::string(op) + " on a " + kind.name + " list, search '" + platform::WideToUtf8(q.search) + "' by '" +
               platform::WideToUtf8(q.repl) + "' in " + platform::WideToUtf8(q.element) + (q.ic ? " ic" : "") +
               (q.ww ? " ww" : "");
      };
      for (const auto& q : queries) {
        for (const bool byName : {true, false}) {
          const Outcome want = RunOn(kind, items, [&](TStrings& l) {
            reference::Replace(l, q.search, q.repl, q.ic, q.ww, q.element, byName);
          });
          const Outcome got = RunOn(kind, items, [&](TStrings& l) {
            if (byName)
              L::ReplaceInWideStringList(l, q.search, q.repl, q.ic, q.ww, q.element);
            else
              L::ReplaceInStringList(l, q.search, q.repl, q.ic, q.ww, q.element);
          });
          EXPECT_EQ(got, want) << where(byName ? "replace by name" : "replace by index", q);
          const Outcome wantDel = RunOn(kind, items, [&](TStrings& l) {
            reference::DeleteMatching(l, q.search, q.ic, q.ww, q.element, byName);
          });
          const Outcome gotDel = RunOn(kind, items, [&](TStrings& l) {
            if (byName)
              L::DeleteWhenEqualsInWideStringList(l, q.search, q.ic, q.ww, q.element);
            else
              L::DeleteWhenEqualsInStringList(l, q.search, q.ic, q.ww, q.element);
          });
          EXPECT_EQ(gotDel, wantDel) << where(byName ? "delete by name" : "delete by index", q);
        }
        // The search and the replacement become a two-entry comma text, the search texts for the
        // keep-matching check.
        const std::u16string comma = q.search + u"," + q.repl;
        EXPECT_EQ(RunOn(kind, items, [&](TStrings& l) { L::DeleteWhenNotEqualsInStringList(l, comma, q.ic, q.ww, q.element); }),
                  RunOn(kind, items, [&](TStrings& l) { reference::DeleteNotMatching(l, comma, q.ic, q.ww, q.element); }))
            << where("keep matching", q);
      }
      EXPECT_EQ(RunOn(kind, items, [](TStrings& l) { L::RemoveEmptyLines(l); }),
                RunOn(kind, items, [](TStrings& l) { reference::RemoveEmptyLines(l); }))
          << "empty lines, " << kind.name;
    }
  }
  // The walks must have done something: some outcome differs from the untouched list.
  const ListKind plain = kinds[0];
  // This guard shows that at least one walk changed something, so agreement cannot come from both
  // doing nothing.
  EXPECT_NE(RunOn(plain, tables[0], [](TStrings& l) { L::ReplaceInWideStringList(l, u"1", u"", false, false, u"VALUE"); }).items,
            tables[0]);
}

// Without an update bracket each change is one of its own: every rewritten or deleted item fires
// one OnChanging and one OnChange, as the item-by-item walk does, and a walk that changes nothing
// fires nothing. A rewrite is seen in place: each OnChange of a rewrite sees the list the walk
// has made so far. Deleted items go in one pass at the end, their events with them.
TEST(TqzStringLists, ChangeEventsOncePerChangedItem) {
  using Op = std::function<void(TStrings&)>;
  // The expected event string is checked against both walks. sameLists is false where deletions
  // are grouped at the end, so intermediate lists differ.
  struct Case {
    const char* what;
    std::vector<std::u16string> items;
    Op ours, reference;
    std::string events;
    bool sameLists;  // every OnChange sees the same list as in the item-by-item walk
  };
  const std::vector<std::u16string> values = {u"a=1", u"b=21", u"c=3", u"d=14"};
  const std::vector<std::u16string> blanks = {u"a", u" ", u"b", u"\t", u"c"};
  // Replacing "=" in names finds nothing, since no name holds "=", hence no events.
  const std::vector<Case> cases = {
      {"replace, nothing found", values, [](TStrings& l) { L::ReplaceInStringList(l, u"9", u"X", false, false, u"VALUE"); },
       [](TStrings& l) { reference::Replace(l, u"9", u"X", false, false, u"VALUE", false); }, "", true},
      {"replace by name, nothing found", values,
       [](TStrings& l) { L::ReplaceInWideStringList(l, u"9", u"X", false, false, u"NAMES_AND_VALUES"); },
       [](TStrings& l) { reference::Replace(l, u"9", u"X", false, false, u"NAMES_AND_VALUES", true); }, "", true},
      {"replace, one item", values, [](TStrings& l) { L::ReplaceInStringList(l, u"3", u"X", false, false, u"VALUE"); },
       [](TStrings& l) { reference::Replace(l, u"3", u"X", false, false, u"VALUE", false); }, "()", true},
      {"replace by name, three items", values,
       [](TStrings& l) { L::ReplaceInWideStringList(l, u"1", u"X", false, false, u"VALUE"); },
       [](TStrings& l) { reference::Replace(l, u"1", u"X", false, false, u"VALUE", true); }, "()()()", true},
      {"replace names, three items", values,
       [](TStrings& l) { L::ReplaceInStringList(l, u"=", u"", false, false, u"NAMES"); },
       [](TStrings& l) { reference::Replace(l, u"=", u"", false, false, u"NAMES", false); }, "", true},
      {"replace whole items, three items", values,
       [](TStrings& l) { L::ReplaceInStringList(l, u"1", u"one", false, false, u"NAMES_AND_VALUES"); },
       [](TStrings& l) { reference::Replace(l, u"1", u"one", false, false, u"NAMES_AND_VALUES", false); }, "()()()", true},
      {"replace, two rewritten and one deleted", values,
       [](TStrings& l) { L::ReplaceInStringList(l, u"1", u"", false, true, u"VALUE"); },
       [](TStrings& l) { reference::Replace(l, u"1", u"", false, true, u"VALUE", false); }, "()()()", false},
      {"delete, nothing found", values, [](TStrings& l) { L::DeleteWhenEqualsInStringList(l, u"9", false, false, u"VALUE"); },
       [](TStrings& l) { reference::DeleteMatching(l, u"9", false, false, u"VALUE", false); }, "", true},
      {"delete, two items", values,
       [](TStrings& l) { L::DeleteWhenEqualsInStringList(l, u"=1", false, false, u"NAMES_AND_VALUES"); },
       [](TStrings& l) { reference::DeleteMatching(l, u"=1", false, false, u"NAMES_AND_VALUES", false); }, "()()", false},
      {"delete by name, three items", values,
       [](TStrings& l) { L::DeleteWhenEqualsInWideStringList(l, u"1", false, false, u"VALUE"); },
       [](TStrings& l) { reference::DeleteMatching(l, u"1", false, false, u"VALUE", true); }, "()()()", false},
      {"keep matching, two deleted", values,
       [](TStrings& l) { L::DeleteWhenNotEqualsInStringList(l, u"2,3", false, false, u"VALUE"); },
       [](TStrings& l) { reference::DeleteNotMatching(l, u"2,3", false, false, u"VALUE"); }, "()()", false},
      {"empty lines, none", values, [](TStrings& l) { L::RemoveEmptyLines(l); },
       [](TStrings& l) { reference::RemoveEmptyLines(l); }, "", true},
      {"empty lines, two", blanks, [](TStrings& l) { L::RemoveEmptyLines(l); },
       [](TStrings& l) { reference::RemoveEmptyLines(l); }, "()()", false},
  };
  struct Seen {
    std::string events;
    std::vector<std::u16string> lists;  // the list's text at each OnChange
  };
  // Each OnChange records the list's comma text through the sender, so the list seen at each
  // change can be compared.
  const auto run = [](bool hashed, const std::vector<std::u16string>& items, const Op& op) {
    Seen seen;
    std::unique_ptr<TStringList> list = hashed ? std::make_unique<THashedStringList>() : std::make_unique<TStringList>();
    Fill(*list, items);
    list->OnChanging = [&](TObject*) { seen.events += '('; };
    list->OnChange = [&](TObject* sender) {
      seen.events += ')';
      seen.lists.push_back(static_cast<TStrings*>(sender)->CommaText());
    };
    op(*list);
    return seen;
  };
  for (const Case& c : cases) {
    for (const bool hashed : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (hashed ? ", hashed list" : ""));
      const Seen got = run(hashed, c.items, c.ours);
      const Seen want = run(hashed, c.items, c.reference);
      EXPECT_EQ(got.events, c.events);
      EXPECT_EQ(got.events, want.events);
      // The reference fires at least one OnChange exactly when events are expected, so an empty
      // expectation cannot hide a change.
      ASSERT_EQ(want.lists.empty(), c.events.empty());
      if (c.events.empty()) continue;
      if (c.sameLists) {
        EXPECT_EQ(got.lists, want.lists);
      }
      // Even when deletions are grouped, the final list after the last OnChange must match.
      EXPECT_EQ(got.lists.back(), want.lists.back());  // the last OnChange sees the final list
    }
  }
}

TEST(TqzStringLists, OnePassRewritesAgreeWithTheItemByItemWalkOnRandomLists) {
  // A fixed seed makes the 400 rounds the same on every run, so a reported round number reproduces
  // its failure.
  std::mt19937 rng(7);
  const std::u16string alphabet = u"aAb=1 ";
  const char16_t* elements[] = {u"NAMES", u"VALUE", u"NAMES_AND_VALUES"};
  const ListKind kinds[] = {{"plain", false, false, false, true}, {"hashed", true, false, true, true}};
  for (int round = 0; round < 400; ++round) {
    // Every fourth list is long enough for many distinct names (the name lookups grow their
    // tables) and long runs of items with one name.
    std::vector<std::u16string> items(rng() % (round % 4 == 0 ? 90 : 12));
    const int maxLength = round % 4 == 0 ? 8 : 5;
    for (auto& it : items)
      for (int k = static_cast<int>(rng() % static_cast<unsigned>(maxLength)); k > 0; --k)
        it += alphabet[rng() % alphabet.size()];
    std::u16string search, repl;
    // The search text uses only the first three alphabet chars, and the replacement only the first
    // four. Either may be empty.
    for (int k = static_cast<int>(rng() % 3); k > 0; --k) search += alphabet[rng() % 3];
    for (int k = static_cast<int>(rng() % 3); k > 0; --k) repl += alphabet[rng() % 4];
    const bool ic = rng() % 2, ww = rng() % 2, byName = rng() % 2;
    const std::u16string element = elements[rng() % 3];
    const ListKind& kind = kinds[rng() % 2];
    const Outcome want = RunOn(kind, items, [&](TStrings& l) { reference::Replace(l, search, repl, ic, ww, element, byName); });
    const Outcome got = RunOn(kind, items, [&](TStrings& l) {
      byName ? L::ReplaceInWideStringList(l, search, repl, ic, ww, element)
             : L::ReplaceInStringList(l, search, repl, ic, ww, element);
    });
    // ASSERT stops at the first round that disagrees, since later rounds add nothing to its
    // diagnosis.
    ASSERT_EQ(got, want) << "round " << round;
    const Outcome wantDel = RunOn(kind, items, [&](TStrings& l) { reference::DeleteMatching(l, search, ic, ww, element, byName); });
    const Outcome gotDel = RunOn(kind, items, [&](TStrings& l) {
      byName ? L::DeleteWhenEqualsInWideStringList(l, search, ic, ww, element)
             : L::DeleteWhenEqualsInStringList(l, search, ic, ww, element);
    });
    ASSERT_EQ(gotDel, wantDel) << "round " << round;
  }
}

}  // namespace
