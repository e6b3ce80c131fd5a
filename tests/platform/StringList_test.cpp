// The platform string list over both text types: text forms, name/value access, sorting with
// duplicates, moves, ownership of objects, events, the hashed lookup and files.
#include "StringList.h"

#include <gtest/gtest.h>
#include <unicode/locid.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>

#include <unistd.h>

namespace {

// Collation depends on the locale: pin it before the first comparison of this process.
const bool kLocaleSet = [] {
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale::setDefault(icu::Locale("de_DE"), status);
  return U_SUCCESS(status);
}();

// Converts an ASCII literal into the list's text type, so each typed test writes its expected
// items once for both UnicodeString and AnsiString.
template <class S>
S T(std::string_view ascii) {
  if constexpr (std::is_same_v<S, UnicodeString>)
    return platform::ToU16(ascii);
  else
    return AnsiString(ascii);
}

// Copies every item through Get in index order, so gtest can compare whole lists at once and print
// both sides on a mismatch.
template <class S>
std::vector<S> Items(const TStringsT<S>& list) {
  std::vector<S> out;
  for (int i = 0; i < list.Count(); ++i) out.push_back(list.Get(i));
  return out;
}

// Builds an expected vector in the text type under test from narrow literals, using the same
// conversion as T.
template <class S>
std::vector<S> Vec(std::initializer_list<const char*> items) {
  std::vector<S> out;
  for (const char* s : items) out.push_back(T<S>(s));
  return out;
}

// Goes through Add, so a sorted list applies its duplicates rule and ordering exactly as it would
// for any caller.
template <class S>
void Fill(TStringsT<S>& list, std::initializer_list<const char*> items) {
  for (const char* s : items) list.Add(T<S>(s));
}

// Converts to UTF-8 so that failed comparisons of UnicodeString messages print as readable text.
std::string Utf8(const UnicodeString& s) { return platform::WideToUtf8(s); }

// Counts live instances so tests can see what an owning list freed.
struct Counted : TObject {
  // Shared by every instance in every test; tests either reset it to zero or compare against a
  // value taken at their start.
  static inline int live = 0;
  // Lets a test check which object ended up paired with which string after sorts and moves.
  int id;
  explicit Counted(int i = 0) : id(i) { ++live; }
  ~Counted() override { --live; }
};

// An empty fixture; each TYPED_TEST below runs once for each type in TextTypes.
template <class S>
class StringListTyped : public ::testing::Test {};
using TextTypes = ::testing::Types<UnicodeString, AnsiString>;
TYPED_TEST_SUITE(StringListTyped, TextTypes);

// ---------------------------------------------------------------------------------------------
// Text forms

TYPED_TEST(StringListTyped, TextWriteSplitsAtEveryKindOfLineBreak) {
  using S = TypeParam;
  // Inputs and expected items are narrow strings, widened byte by byte into the type under test.
  struct Case {
    std::string text;
    std::vector<std::string> items;
  };
  // A trailing break ends the last item rather than opening an empty one, so "\r\n" alone yields
  // one empty item and "a\r\r\n" yields "a" (ended by CR) and "" (ended by CR LF).
  const std::vector<Case> cases = {
      {"", {}},
      {"a\r\nb", {"a", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\nb\rc", {"a", "b", "c"}},
      {"a\n\rb", {"a", "", "b"}},  // LF then CR: two breaks
      {"a\r\n\r\nb", {"a", "", "b"}},
      {"\r\n", {""}},
      {"a\r\r\n", {"a", ""}},
      {std::string("x\0y\nz", 5), {std::string("x\0y", 3), "z"}},  // a zero character is data
  };
  for (const Case& c : cases) {
    // The list already holds "old", so each case also checks that SetText replaces the contents
    // instead of appending to them.
    TStringListT<S> list;
    list.Add(T<S>("old"));
    // Building from the iterator range keeps the embedded zero character and widens each byte to
    // one code unit.
    list.SetText(S(c.text.begin(), c.text.end()));
    std::vector<S> expected;
    for (const auto& s : c.items) expected.push_back(S(s.begin(), s.end()));
    EXPECT_EQ(Items(list), expected) << "text: " << c.text;
  }
}

// Reads the text forms back and checks that they agree with each other.
TYPED_TEST(StringListTyped, TextReadEndsEveryItemWithCrLf) {
  using S = TypeParam;
  TStringListT<S> list;
  // An empty list gives empty text, not a lone line break.
  EXPECT_EQ(list.Text(), S());
  Fill(list, {"a", "", "b"});
  // Every item is followed by CR LF, the last one included, so three items give three breaks.
  EXPECT_EQ(list.Text(), T<S>("a\r\n\r\nb\r\n"));
  // The zero-terminated forms agree with the property.
  auto copy = list.GetText();
  // S(copy.get()) reads up to the first zero, so this agreement relies on no item holding a zero
  // character.
  EXPECT_EQ(S(copy.get()), list.Text());
  TStringListT<S> other;
  // The pointer overload of SetText must split the buffer the same way the string overload does.
  other.SetText(copy.get());
  EXPECT_EQ(Items(other), Items(list));
}

TYPED_TEST(StringListTyped, CommaTextReadsItemsAsThePlatformDoes) {
  using S = TypeParam;
  struct Case {
    const char* text;
    std::vector<std::string> items;
  };
  // Quoted items end at the closing quote even without a delimiter, so "\"a\"b,c" gives three
  // items; "\x01" and "c" are separate literals because "\x01c" would be read as a single hex
  // escape.
  const std::vector<Case> cases = {
      {"", {}},
      {"a b,c", {"a", "b", "c"}},          // a blank ends an unquoted item
      {"a,", {"a", ""}},                   // a delimiter at the end adds an empty item
      {",a", {"", "a"}},
      {",", {"", ""}},
      {"\"\"", {""}},
      {"\"a \"\"q\"\" b\",c", {"a \"q\" b", "c"}},
      {"  a ,  b  ", {"a", "b"}},          // blanks around items are skipped
      {"a,,b", {"a", "", "b"}},
      {"\"a,b\"", {"a,b"}},
      {"\"unclosed \"\"x", {"unclosed \"x"}},  // an unclosed quoted item takes the rest
      {"\"a\"b,c", {"a", "b", "c"}},
      {"a\tb\x01" "c", {"a", "b", "c"}},   // control characters separate like blanks
  };
  for (const Case& c : cases) {
    TStringListT<S> list;
    // CommaText reading always uses comma and double quote with non-strict rules, whatever the
    // list is set to.
    list.SetCommaText(T<S>(c.text));
    std::vector<S> expected;
    for (const auto& s : c.items) expected.push_back(S(s.begin(), s.end()));
    EXPECT_EQ(Items(list), expected) << "text: " << c.text;
  }
}

TYPED_TEST(StringListTyped, DelimitedTextQuotesOnlyWhatNeedsIt) {
  using S = TypeParam;
  struct Case {
    std::vector<std::string> items;
    // Narrow characters here are widened through value_type when they are applied to the list.
    char delimiter, quote;
    bool strict;
    std::string text;
  };
  // A single empty item is written as a quoted pair because an empty text would read back as no
  // items, while two empty items need only the delimiter between them; without strictness, the tab
  // is quoted because control characters separate items.
  const std::vector<Case> cases = {
      {{}, ',', '"', false, ""},
      {{""}, ',', '"', false, "\"\""},
      {{"", ""}, ',', '"', false, ","},
      {{"a", "b c", "d"}, ',', '"', false, "a,\"b c\",d"},
      {{"x\"y", "p,q"}, ',', '"', false, "\"x\"\"y\",\"p,q\""},
      {{"a;b", "c d"}, ';', '\'', false, "'a;b';'c d'"},
      {{"it's"}, ';', '\'', false, "'it''s'"},
      {{"b c", "x;y"}, ';', '"', true, "b c;\"x;y\""},  // strict: blanks need no quotes
      {{"tab\there"}, ',', '"', false, "\"tab\there\""},
  };
  for (const Case& c : cases) {
    TStringListT<S> list;
    // Delimiter and quote are set before items are added, but they only matter when DelimitedText
    // is read.
    list.SetDelimiter(typename S::value_type(c.delimiter));
    list.SetQuoteChar(typename S::value_type(c.quote));
    list.SetStrictDelimiter(c.strict);
    for (const auto& s : c.items) list.Add(S(s.begin(), s.end()));
    EXPECT_EQ(list.DelimitedText(), S(c.text.begin(), c.text.end())) << c.text;
  }
}

TYPED_TEST(StringListTyped, StrictDelimiterSeparatesOnlyAtTheDelimiter) {
  using S = TypeParam;
  TStringListT<S> list;
  list.SetDelimiter(typename S::value_type(';'));
  list.SetStrictDelimiter(true);
  // With strict reading, blanks stay part of the items and only ';' splits, yet the quoted "c;d"
  // is still taken as one item.
  list.SetDelimitedText(T<S>(" a b ;\"c;d\"; e"));
  EXPECT_EQ(Items(list), Vec<S>({" a b ", "c;d", " e"}));
  // CommaText is never strict and leaves the list's delimiter settings as they were.
  EXPECT_EQ(list.CommaText(), T<S>("\" a b \",c;d,\" e\""));
  EXPECT_EQ(list.Delimiter(), typename S::value_type(';'));
  EXPECT_TRUE(list.StrictDelimiter());
}

// Random items from characters that matter to the delimited forms survive a write and a read.
TYPED_TEST(StringListTyped, DelimitedFormsRoundTripRandomItems) {
  using S = TypeParam;
  using C = typename S::value_type;
  // These are characters that the delimited forms treat specially: both quotes, both delimiters,
  // blanks, CR, LF, zero, a control character, '=' and one code unit above 0x7F.
  const std::vector<C> alphabet = {C('a'), C('Z'), C(' '), C('"'), C('\''), C(','), C(';'),
                                   C('\t'), C('\r'), C('\n'), C(0), C(1), C('='), C(0xE4)};
  // The fixed seed makes every failing round reproducible.
  std::mt19937 rng(12345);
  struct Setting {
    C delimiter, quote;
    // When comma is true, the round writes and reads CommaText, which ignores the delimiter, quote
    // and strict settings.
    bool strict, comma;
  };
  const std::vector<Setting> settings = {
      {C(','), C('"'), false, true}, {C(';'), C('\''), false, false}, {C(';'), C('"'), true, false},
      {C('|'), C('"'), false, false}};
  for (const Setting& st : settings) {
    for (int round = 0; round < 300; ++round) {
      TStringListT<S> list;
      list.SetDelimiter(st.delimiter);
      list.SetQuoteChar(st.quote);
      list.SetStrictDelimiter(st.strict);
      // rng() % 5 gives 0 to 4 items, so empty lists and lists of one empty item both occur often.
      const int n = static_cast<int>(rng() % 5);
      for (int i = 0; i < n; ++i) {
        S item;
        const int len = static_cast<int>(rng() % 6);
        for (int k = 0; k < len; ++k) item += alphabet[rng() % alphabet.size()];
        list.Add(item);
      }
      // Without strictness a text cannot say whether the whole list is one empty item or
      // nothing; the platform writes "" for the one empty item, which reads back as one.
      TStringListT<S> back;
      // The reading list gets the same settings as the writer, so DelimitedText is read back under
      // the rules it was written with.
      back.SetDelimiter(st.delimiter);
      back.SetQuoteChar(st.quote);
      back.SetStrictDelimiter(st.strict);
      if (st.comma)
        back.SetCommaText(list.CommaText());
      else
        back.SetDelimitedText(list.DelimitedText());
      if (st.strict) {
        // Strict reading keeps blanks, so only the empty list is ambiguous (it reads as none).
        if (list.Count() == 0) {
          EXPECT_EQ(back.Count(), 0);
          continue;
        }
      }
      EXPECT_EQ(Items(back), Items(list)) << "round " << round;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Names and values

TYPED_TEST(StringListTyped, NamesValuesAndValueFromIndex) {
  using S = TypeParam;
  TStringListT<S> list;
  // "abc" has no separator, "=empty name" has an empty name, "x==y" splits only at the first '=',
  // and "n=" has an empty value.
  Fill(list, {"key=1", "abc", "=empty name", "x==y", "Key=2", "n="});
  struct Case {
    int index;
    const char* name;
    const char* valueFromIndex;
  };
  // Each case gives the index, the expected name and the expected value from that index; an item
  // with no separator has an empty name and an empty value.
  const std::vector<Case> cases = {
      {0, "key", "1"}, {1, "", ""}, {2, "", "empty name"}, {3, "x", "=y"}, {4, "Key", "2"}, {5, "n", ""}};
  for (const Case& c : cases) {
    EXPECT_EQ(list.Names(c.index), T<S>(c.name)) << c.index;
    EXPECT_EQ(list.ValueFromIndex(c.index), T<S>(c.valueFromIndex)) << c.index;
  }
  // An index of -1 yields an empty value instead of raising the index error that Get raises.
  EXPECT_EQ(list.ValueFromIndex(-1), S());
  // The first item with the name wins; names ignore case by default.
  EXPECT_EQ(list.Values(T<S>("KEY")), T<S>("1"));
  EXPECT_EQ(list.IndexOfName(T<S>("KEY")), 0);
  EXPECT_EQ(list.Values(T<S>("x")), T<S>("=y"));
  EXPECT_EQ(list.Values(T<S>("abc")), S());  // an item without separator has no name
  EXPECT_EQ(list.IndexOfName(T<S>("abc")), -1);
  EXPECT_EQ(list.Values(T<S>("missing")), S());
  // Once lookups are case-sensitive, "Key" matches only index 4 and "KEY" matches nothing.
  list.SetCaseSensitive(true);
  EXPECT_EQ(list.Values(T<S>("Key")), T<S>("2"));
  EXPECT_EQ(list.IndexOfName(T<S>("KEY")), -1);
}

TYPED_TEST(StringListTyped, SettingValuesReplacesAppendsAndDeletes) {
  using S = TypeParam;
  TStringListT<S> list;
  Fill(list, {"a=1", "b=2"});
  // "A" matches "a=1" without regard to case, and the item is rewritten as "A=9".
  list.SetValue(T<S>("A"), T<S>("9"));  // replaced in place, written with the given name
  list.SetValue(T<S>("c"), T<S>("3"));  // appended
  // An empty value deletes the item that has that name.
  list.SetValue(T<S>("b"), S());        // deleted
  list.SetValue(T<S>("zz"), S());       // nothing to delete
  EXPECT_EQ(Items(list), Vec<S>({"A=9", "c=3"}));
  // SetValueFromIndex keeps the item's name and replaces only its value.
  list.SetValueFromIndex(0, T<S>("x"));
  // Index -1 appends a new item with an empty name.
  list.SetValueFromIndex(-1, T<S>("new"));
  EXPECT_EQ(Items(list), Vec<S>({"A=x", "c=3", "=new"}));
  // An empty value at an index deletes that item, here "c=3".
  list.SetValueFromIndex(1, S());
  EXPECT_EQ(Items(list), Vec<S>({"A=x", "=new"}));
  // From here on only ':' splits name from value, so in "k:v=w" the '=' becomes part of the value.
  list.SetNameValueSeparator(typename S::value_type(':'));
  list.Add(T<S>("k:v=w"));
  EXPECT_EQ(list.Values(T<S>("k")), T<S>("v=w"));
}

TYPED_TEST(StringListTyped, SettingAValueOnASortedListChangesNothingAndRaises) {
  using S = TypeParam;
  TStringListT<S> list;
  list.SetSorted(true);
  // The sorted list places "a=1" before "b=2" whatever order they are added in.
  Fill(list, {"b=2", "a=1"});
  // Replacing and appending on a sorted list both raise; the check that follows shows that no item
  // changed before the error.
  EXPECT_THROW(list.SetValue(T<S>("c"), T<S>("3")), EStringListError);
  EXPECT_THROW(list.SetValue(T<S>("a"), T<S>("3")), EStringListError);
  EXPECT_THROW(list.SetValueFromIndex(-1, T<S>("3")), EStringListError);
  EXPECT_EQ(Items(list), Vec<S>({"a=1", "b=2"}));
  // Deleting needs no position, so the sorted list allows it.
  list.SetValue(T<S>("a"), S());  // deleting is allowed
  EXPECT_EQ(Items(list), Vec<S>({"b=2"}));
}

// ---------------------------------------------------------------------------------------------
// Sorting, duplicates and searching

TYPED_TEST(StringListTyped, SortedAddFollowsTheDuplicatesRule) {
  using S = TypeParam;
  struct Case {
    TDuplicates dup;
    std::vector<std::string> items;  // after adding b, a, c, then "B" with object
    // A result of -1 marks the case where AddObject must raise instead of returning an index.
    int result;                      // index AddObject("B") returns; -1 = raises
    bool objectStored;
  };
  // Under dupIgnore, AddObject returns the index of the existing equal "b" (1) and drops the
  // object; under dupAccept, "B" is inserted at 1, ahead of the "b" it equals without regard to
  // case.
  const std::vector<Case> cases = {
      {dupIgnore, {"a", "b", "c"}, 1, false},
      {dupAccept, {"a", "B", "b", "c"}, 1, true},  // goes before the equal ones
      {dupError, {"a", "b", "c"}, -1, false},
  };
  for (const Case& c : cases) {
    TStringListT<S> list;
    list.SetSorted(true);
    list.SetDuplicates(c.dup);
    Fill(list, {"b", "a", "c"});
    // The object lives on the stack and the list does not own it, so nothing in the list frees it.
    Counted obj;
    if (c.result < 0) {
      try {
        list.AddObject(T<S>("B"), &obj);
        ADD_FAILURE() << "no error";
      } catch (const EStringListError& e) {
        // The whole message text is compared, not just the exception type.
        EXPECT_EQ(e.Message, u"In der Stringliste sind Duplikate nicht erlaubt");
      }
    } else {
      EXPECT_EQ(list.AddObject(T<S>("B"), &obj), c.result);
    }
    std::vector<S> expected;
    for (const auto& s : c.items) expected.push_back(S(s.begin(), s.end()));
    EXPECT_EQ(Items(list), expected);
    // IndexOfObject finds the object only in the cases where the list stored it.
    EXPECT_EQ(list.IndexOfObject(&obj) >= 0, c.objectStored);
  }
}

TYPED_TEST(StringListTyped, FindGivesPositionOrInsertionPoint) {
  using S = TypeParam;
  TStringListT<S> list;
  list.SetSorted(true);
  list.SetDuplicates(dupAccept);
  // Ignoring case, "d", "d", "D" and "d" are equal, so they occupy indexes 1 to 4, with "b" at 0
  // and "f" at 5.
  Fill(list, {"b", "d", "d", "D", "d", "f"});
  struct Case {
    const char* value;
    bool found;
    int index;
  };
  // A miss reports the insertion point, for example "e" gives 5, just before "f"; a hit reports
  // the first of an equal run, so "D" gives 1.
  const std::vector<Case> cases = {{"a", false, 0}, {"b", true, 0}, {"c", false, 1}, {"D", true, 1},
                                   {"e", false, 5}, {"f", true, 5}, {"g", false, 6}};
  for (const Case& c : cases) {
    // The index starts at -7 so the test can see that Find also writes it on a miss.
    int index = -7;
    EXPECT_EQ(list.Find(T<S>(c.value), index), c.found) << c.value;
    EXPECT_EQ(index, c.index) << c.value;
  }
  EXPECT_EQ(list.IndexOf(T<S>("d")), 1);  // the first of the equal run
  EXPECT_EQ(list.IndexOf(T<S>("x")), -1);
}

TYPED_TEST(StringListTyped, SortedFlagSortsOnceAndCaseSensitivityResorts) {
  using S = TypeParam;
  TStringListT<S> list;
  Fill(list, {"b", "B", "a", "C", "c", "A"});
  int changes = 0;
  list.OnChange = [&](TObject*) { ++changes; };
  // Turning sorting on sorts the existing items in one step, which fires a single change.
  list.SetSorted(true);
  EXPECT_EQ(changes, 1);
  // Equal strings keep their order (the sort is stable).
  EXPECT_EQ(Items(list), Vec<S>({"a", "A", "b", "B", "C", "c"}));
  list.Sort();  // a sorted list is not sorted again
  EXPECT_EQ(changes, 1);
  // Switching to case-sensitive comparison re-sorts the list, which counts as a second change;
  // after it, no two neighbours compare equal.
  list.SetCaseSensitive(true);
  EXPECT_EQ(changes, 2);
  for (int i = 1; i < list.Count(); ++i) EXPECT_LT(list.CompareItems(list[i - 1], list[i]), 0);
  int index = -1;
  EXPECT_TRUE(list.Find(T<S>("B"), index));
  EXPECT_EQ(list[index], T<S>("B"));
  // Once the list is unsorted, Add appends at the end even though "0" would sort first.
  list.SetSorted(false);
  list.Add(T<S>("0"));
  EXPECT_EQ(list[list.Count() - 1], T<S>("0"));
}

TYPED_TEST(StringListTyped, SortMatchesStableSortWithTheComparison) {
  using S = TypeParam;
  using C = typename S::value_type;
  // Mixed cases, digits, punctuation and code units above 0x7F make the order depend on the
  // collation rather than on raw code values.
  const std::vector<C> alphabet = {C('a'), C('A'), C('b'), C('B'), C('1'), C(' '), C('-'),
                                   C(0xE4), C(0xC4), C(0xDF), C('s'), C('z')};
  std::mt19937 rng(777);
  for (bool caseSensitive : {false, true}) {
    for (int round = 0; round < 60; ++round) {
      TStringListT<S> list;
      list.SetCaseSensitive(caseSensitive);
      const int n = static_cast<int>(rng() % 40);
      std::vector<std::pair<S, int>> expected;
      for (int i = 0; i < n; ++i) {
        S item;
        const int len = static_cast<int>(rng() % 4);
        for (int k = 0; k < len; ++k) item += alphabet[rng() % alphabet.size()];
        // The object slot holds the insertion number (i + 1, never null) cast to a pointer, and it
        // is never dereferenced; it shows that the order among equals is stable and that objects
        // move with their strings.
        list.AddObject(item, reinterpret_cast<TObject*>(static_cast<intptr_t>(i + 1)));
        expected.emplace_back(item, i + 1);
      }
      // The reference order is built with the list's own CompareItems, so the reference and the
      // list agree on the collation.
      std::stable_sort(expected.begin(), expected.end(), [&](const auto& x, const auto& y) {
        return list.CompareItems(x.first, y.first) < 0;
      });
      list.Sort();
      ASSERT_EQ(list.Count(), n);
      for (int i = 0; i < n; ++i) {
        EXPECT_EQ(list[i], expected[static_cast<size_t>(i)].first);
        EXPECT_EQ(reinterpret_cast<intptr_t>(list.Objects(i)), expected[static_cast<size_t>(i)].second);
      }
    }
  }
}

TYPED_TEST(StringListTyped, SortOfPartlyOrderedListsMatchesStableSort) {
  using S = TypeParam;
  using C = typename S::value_type;
  const std::vector<C> alphabet = {C('a'), C('A'), C('b'), C('B'), C('1'), C('-'), C(0xE4), C(0xC4)};
  std::mt19937 rng(99);
  // Produces n items of one to three characters each, drawn from the shared generator.
  const auto randomItems = [&](int n) {
    std::vector<S> items(static_cast<size_t>(n));
    for (S& item : items)
      for (int len = 1 + static_cast<int>(rng() % 3); len > 0; --len) item += alphabet[rng() % alphabet.size()];
    return items;
  };
  // Shapes that a list is often in before it is sorted: in order, in order but for one item,
  // reversed, two ordered parts one after the other, a rotated order.
  using Shape = std::function<void(std::vector<S>&, const std::function<bool(const S&, const S&)>&)>;
  const std::vector<std::pair<const char*, Shape>> shapes = {
      {"sorted", [](auto& v, const auto& less) { std::stable_sort(v.begin(), v.end(), less); }},
      {"one out of place",
       [](auto& v, const auto& less) {
         std::stable_sort(v.begin(), v.end(), less);
         // Moves the element at index 3 to just before the last five elements; n of at least 17
         // keeps these iterators in range.
         std::rotate(v.begin() + 3, v.begin() + 4, v.end() - 5);
       }},
      {"reversed",
       [](auto& v, const auto& less) {
         std::stable_sort(v.begin(), v.end(), less);
         std::reverse(v.begin(), v.end());
       }},
      {"two ordered parts",
       [](auto& v, const auto& less) {
         // The first third and the rest are each ordered on their own, giving two ordered runs one
         // after the other.
         const auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 3);
         std::stable_sort(v.begin(), mid, less);
         std::stable_sort(mid, v.end(), less);
       }},
      {"rotated",
       [](auto& v, const auto& less) {
         std::stable_sort(v.begin(), v.end(), less);
         // For n = 17 this moves items 9 to 16 to the front, ahead of items 0 to 8.
         std::rotate(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2 + 1), v.end());
       }},
  };
  for (const bool caseSensitive : {false, true}) {
    for (const auto& [name, shape] : shapes) {
      for (const int n : {17, 64, 301}) {
        // Labels any failure with the shape, the size and the case mode.
        SCOPED_TRACE(std::string(name) + ", " + std::to_string(n) + (caseSensitive ? ", case-sensitive" : ""));
        TStringListT<S> list;
        list.SetCaseSensitive(caseSensitive);
        std::vector<S> items = randomItems(n);
        // Each shape orders the items with the same comparison the list will use.
        shape(items, [&](const S& x, const S& y) { return list.CompareItems(x, y) < 0; });
        std::vector<std::pair<S, int>> expected;
        for (int i = 0; i < n; ++i) {
          list.AddObject(items[static_cast<size_t>(i)], reinterpret_cast<TObject*>(static_cast<intptr_t>(i + 1)));
          expected.emplace_back(items[static_cast<size_t>(i)], i + 1);
        }
        std::stable_sort(expected.begin(), expected.end(),
                         [&](const auto& x, const auto& y) { return list.CompareItems(x.first, y.first) < 0; });
        list.Sort();
        ASSERT_EQ(list.Count(), n);
        for (int i = 0; i < n; ++i) {
          EXPECT_EQ(list[i], expected[static_cast<size_t>(i)].first);
          EXPECT_EQ(reinterpret_cast<intptr_t>(list.Objects(i)), expected[static_cast<size_t>(i)].second);
        }
      }
    }
  }
  // A list already in order is checked rather than sorted again: fewer comparisons than items.
  TStringListT<S> ordered;
  std::vector<S> items = randomItems(1000);
  // The comparison comes from the still-empty list, which uses the same default case rules as when
  // it is filled.
  std::stable_sort(items.begin(), items.end(), [&](const S& x, const S& y) { return ordered.CompareItems(x, y) < 0; });
  for (const S& item : items) ordered.Add(item);
  int comparisons = 0;
  // CustomSort passes the list and two indexes; the counter records how many comparisons the sort
  // asks for.
  ordered.CustomSort([&](TStringListT<S>& l, int a, int b) {
    ++comparisons;
    return l.CompareItems(l[a], l[b]);
  });
  // Checking 1000 ordered items takes at most 999 comparisons, so any further sorting pass would
  // exceed this bound.
  EXPECT_LT(comparisons, 1000);
  EXPECT_EQ(Items(ordered), items);
}

TYPED_TEST(StringListTyped, CustomSortWithAnInconsistentComparisonKeepsEveryItem) {
  using S = TypeParam;
  std::mt19937 rng(4242);
  // The owning list frees its objects, so every object must come out of the sort exactly once.
  TStringListT<S> list(true);  // owning: a lost or doubled item would leak or double free
  for (int i = 0; i < 200; ++i) list.AddObject(T<S>(std::to_string(i)), new Counted(i));
  // The comparison returns -1, 0 or 1 at random, which makes it inconsistent from one call to the
  // next.
  list.CustomSort([&](TStringListT<S>&, int, int) { return static_cast<int>(rng() % 3) - 1; });
  std::vector<int> ids;
  for (int i = 0; i < list.Count(); ++i) {
    const auto* obj = static_cast<const Counted*>(list.Objects(i));
    EXPECT_EQ(list[i], T<S>(std::to_string(obj->id)));  // strings and objects stay paired
    ids.push_back(obj->id);
  }
  // The sorted ids match 0 to 199 only if no object was lost or duplicated.
  std::sort(ids.begin(), ids.end());
  for (int i = 0; i < 200; ++i) EXPECT_EQ(ids[static_cast<size_t>(i)], i);
  // A comparison by index sees the list as it was before the sort.
  TStringListT<S> byLength;
  Fill(byLength, {"ccc", "a", "bb", "dddd", ""});
  byLength.CustomSort([](TStringListT<S>& l, int a, int b) {
    return static_cast<int>(l[a].size()) - static_cast<int>(l[b].size());
  });
  // The lengths are all different, so exactly one order is correct.
  EXPECT_EQ(Items(byLength), Vec<S>({"", "a", "bb", "ccc", "dddd"}));
}

// ---------------------------------------------------------------------------------------------
// Moving, exchanging and errors

TYPED_TEST(StringListTyped, MoveAndExchangeCarryTheObjects) {
  using S = TypeParam;
  TStringListT<S> list;
  // These objects live on the stack and the list does not own them.
  Counted o0, o1, o2, o3;
  list.AddObject(T<S>("0"), &o0);
  list.AddObject(T<S>("1"), &o1);
  list.AddObject(T<S>("2"), &o2);
  list.AddObject(T<S>("3"), &o3);
  // Move(0, 2) takes out item 0 and reinserts it at index 2, so 0,1,2,3 becomes 1,2,0,3.
  list.Move(0, 2);
  EXPECT_EQ(Items(list), Vec<S>({"1", "2", "0", "3"}));
  EXPECT_EQ(list.Objects(2), &o0);
  // Move(3, 0) brings the last item to the front.
  list.Move(3, 0);
  EXPECT_EQ(Items(list), Vec<S>({"3", "1", "2", "0"}));
  EXPECT_EQ(list.Objects(0), &o3);
  list.Exchange(0, 3);
  EXPECT_EQ(Items(list), Vec<S>({"0", "1", "2", "3"}));
  EXPECT_EQ(list.Objects(0), &o0);
  EXPECT_EQ(list.Objects(3), &o3);
}

TYPED_TEST(StringListTyped, MoveOnASortedListLosesNothing) {
  using S = TypeParam;
  // Taken as a starting point because the live count is shared with other tests.
  const int before = Counted::live;
  TStringListT<S> list(true);
  list.SetSorted(true);
  list.AddObject(T<S>("a"), new Counted);
  list.AddObject(T<S>("b"), new Counted);
  list.AddObject(T<S>("c"), new Counted);
  // Move is refused on a sorted list, and the refusal happens before anything moves, so no item or
  // object is lost.
  EXPECT_THROW(list.Move(0, 2), EStringListError);
  EXPECT_EQ(Items(list), Vec<S>({"a", "b", "c"}));
  EXPECT_EQ(Counted::live, before + 3);
  // Exchange is allowed and may break the order.
  list.Exchange(0, 2);
  EXPECT_EQ(Items(list), Vec<S>({"c", "b", "a"}));
  EXPECT_EQ(Counted::live, before + 3);
}

TYPED_TEST(StringListTyped, ErrorsCarryThePlatformTexts) {
  using S = TypeParam;
  TStringListT<S> list;
  Fill(list, {"a", "b", "c"});
  TStringListT<S> sorted;
  sorted.SetSorted(true);
  Fill(sorted, {"a"});
  // Each index message is this prefix followed by the offending index and ")".
  const char16_t* kIndex = u"Listenindex \u00fcberschreitet das Maximum (";
  const UnicodeString kSorted = u"Operation f\u00fcr sortierte Listen nicht zul\u00e4ssig";
  struct Case {
    const char* what;
    std::function<void()> op;
    UnicodeString message;
  };
  // Exchange names whichever of its two indexes is bad first; a capacity below Count reports the
  // requested value; Insert accepts Count but not more; on a sorted list, Insert fails for being
  // sorted even when its index is also bad.
  const std::vector<Case> cases = {
      {"Get", [&] { list.Get(3); }, UnicodeString(kIndex) + u"3)"},
      {"Get negative", [&] { list.Get(-1); }, UnicodeString(kIndex) + u"-1)"},
      {"GetObject", [&] { list.GetObject(5); }, UnicodeString(kIndex) + u"5)"},
      {"Put", [&] { list.Put(3, S()); }, UnicodeString(kIndex) + u"3)"},
      {"PutObject", [&] { list.PutObject(-2, nullptr); }, UnicodeString(kIndex) + u"-2)"},
      {"Delete", [&] { list.Delete(3); }, UnicodeString(kIndex) + u"3)"},
      {"Exchange first", [&] { list.Exchange(7, 9); }, UnicodeString(kIndex) + u"7)"},
      {"Exchange second", [&] { list.Exchange(0, 9); }, UnicodeString(kIndex) + u"9)"},
      {"Insert", [&] { list.Insert(4, S()); }, UnicodeString(kIndex) + u"4)"},
      {"Move", [&] { list.Move(0, 3); }, UnicodeString(kIndex) + u"3)"},
      {"Capacity", [&] { list.SetCapacity(2); }, UnicodeString(kIndex) + u"2)"},
      {"sorted Insert", [&] { sorted.Insert(0, S()); }, kSorted},
      {"sorted Insert bad index", [&] { sorted.Insert(9, S()); }, kSorted},  // checked first
      {"sorted Put", [&] { sorted.Put(0, S()); }, kSorted},
  };
  for (const Case& c : cases) {
    try {
      // Only EStringListError is caught, so any other exception type escapes and fails the test.
      c.op();
      ADD_FAILURE() << c.what << ": no error";
    } catch (const EStringListError& e) {
      // Compared as UTF-8 so that a mismatch prints readably.
      EXPECT_EQ(Utf8(e.Message), Utf8(c.message)) << c.what;
      EXPECT_STREQ(e.ClassName(), "EStringListError");
    }
  }
  // None of the failed operations changed either list.
  EXPECT_EQ(Items(list), Vec<S>({"a", "b", "c"}));
  EXPECT_EQ(Items(sorted), Vec<S>({"a"}));
  list.Insert(3, T<S>("d"));  // Count itself is a valid insertion point
  EXPECT_EQ(list[3], T<S>("d"));
}

// ---------------------------------------------------------------------------------------------
// Objects, events, capacity, assignment

TYPED_TEST(StringListTyped, AnOwningListFreesExactlyTheObjectsItDrops) {
  using S = TypeParam;
  // Reset so that the counts below are absolute; the stack objects from earlier tests are already
  // gone.
  Counted::live = 0;
  {
    TStringListT<S> list(true);
    for (int i = 0; i < 6; ++i) list.AddObject(T<S>(std::to_string(i)), new Counted(i));
    // Deleting from an owning list frees the deleted item's object, leaving five.
    list.Delete(0);
    EXPECT_EQ(Counted::live, 5);
    list.Put(0, T<S>("x"));  // replacing the string keeps the object
    EXPECT_EQ(Counted::live, 5);
    // The pointer is kept here because clearing the slot hands the object back to the test.
    auto* taken = static_cast<Counted*>(list.Objects(0));
    list.PutObject(0, nullptr);  // taking an object back out does not free it
    list.Delete(0);
    EXPECT_EQ(Counted::live, 5);
    delete taken;
    EXPECT_EQ(Counted::live, 4);
    // Move, Exchange and turning on sorting rearrange the items without freeing anything.
    list.Move(0, 2);
    list.Exchange(0, 1);
    list.SetSorted(true);
    EXPECT_EQ(Counted::live, 4);
    Counted* extra = new Counted(99);
    list.SetDuplicates(dupIgnore);
    // Under dupIgnore on a sorted list, an equal string is not added and the object is not taken
    // over.
    list.AddObject(list[0], extra);  // not stored: stays the caller's
    EXPECT_EQ(list.IndexOfObject(extra), -1);
    delete extra;
    // Clear frees the four objects that remain.
    list.Clear();
    EXPECT_EQ(Counted::live, 0);
    // This object is left for the destructor to free.
    list.AddObject(T<S>("z"), new Counted);
  }
  EXPECT_EQ(Counted::live, 0);  // the destructor freed the rest
  {
    TStringListT<S> notOwning;
    Counted kept;
    notOwning.AddObject(T<S>("k"), &kept);
    notOwning.Clear();
    // Clear on a non-owning list frees nothing, so the one live object is kept.
    EXPECT_EQ(Counted::live, 1);
  }
}

TYPED_TEST(StringListTyped, EventsFireAroundChangesAndOncePerBracket) {
  using S = TypeParam;
  TStringListT<S> list;
  std::string log;
  // Each change writes '(' before it and ')' after it, so the log shows the bracket around every
  // change.
  list.OnChanging = [&](TObject* sender) {
    EXPECT_EQ(sender, &list);
    log += '(';
  };
  list.OnChange = [&](TObject*) { log += ')'; };
  list.Clear();
  // Clearing a list that is already empty fires neither event.
  EXPECT_EQ(log, "");  // an empty list does not change
  list.Add(T<S>("a"));
  list.Delete(0);
  EXPECT_EQ(log, "()()");
  log.clear();
  // During nested updates, the three adds log a single '(' and the inner EndUpdate logs nothing;
  // ')' waits for the outermost EndUpdate.
  list.BeginUpdate();
  list.BeginUpdate();
  Fill(list, {"x", "y", "z"});
  list.EndUpdate();
  EXPECT_EQ(log, "(");
  list.EndUpdate();
  EXPECT_EQ(log, "()");
  log.clear();
  // SetText and SetCommaText each produce one bracket, however many items they add.
  list.SetText(T<S>("p\r\nq"));
  list.SetCommaText(T<S>("1,2,3"));
  EXPECT_EQ(log, "()()");
  log.clear();
  {
    // This list holds an item and has both events set, yet deleting it logs nothing.
    auto* doomed = new TStringListT<S>;
    doomed->Add(T<S>("a"));
    doomed->OnChanging = [&](TObject*) { log += '('; };
    doomed->OnChange = [&](TObject*) { log += ')'; };
    delete doomed;  // destruction fires nothing
  }
  EXPECT_EQ(log, "");
}

TYPED_TEST(StringListTyped, CapacityGrowsByTheClassicSteps) {
  using S = TypeParam;
  TStringListT<S> list;
  std::vector<int> seen;
  for (int i = 0; i < 120; ++i) {
    list.Add(S());
    // Records the capacity only when it changes, so the vector lists each growth step.
    if (seen.empty() || seen.back() != list.Capacity()) seen.push_back(list.Capacity());
  }
  // The growth adds 4 while the capacity is at most 8, then 16 while it is at most 64, then a
  // quarter of the current capacity, for example 95 + 95 / 4 = 118.
  EXPECT_EQ(seen, (std::vector<int>{4, 8, 12, 28, 44, 60, 76, 95, 118, 147}));
  // Deleting an item does not shrink the capacity.
  list.Delete(0);
  EXPECT_EQ(list.Capacity(), 147);
  list.SetCapacity(500);
  EXPECT_EQ(list.Capacity(), 500);
  EXPECT_EQ(list.Count(), 119);
  // Clear releases the storage, so the capacity drops to zero.
  list.Clear();
  EXPECT_EQ(list.Capacity(), 0);
}

TYPED_TEST(StringListTyped, AssignCopiesItemsAndSeparatorsButNotSorting) {
  using S = TypeParam;
  using C = typename S::value_type;
  TStringListT<S> source;
  source.SetSorted(true);
  source.SetDelimiter(C(';'));
  source.SetQuoteChar(C('\''));
  source.SetNameValueSeparator(C(':'));
  Counted obj;
  // Although "b:2" is added first, the sorted source keeps "a:1" ahead of it.
  source.AddObject(T<S>("b:2"), &obj);
  source.Add(T<S>("a:1"));
  TStringListT<S> target;
  Fill(target, {"old"});
  // Assign replaces "old" and copies the objects as pointers, so the target holds the same obj.
  target.Assign(source);
  EXPECT_EQ(Items(target), Vec<S>({"a:1", "b:2"}));
  EXPECT_EQ(target.Objects(1), &obj);
  // Sorting is not copied, while the delimiter, the quote and the name-value separator are.
  EXPECT_FALSE(target.Sorted());
  EXPECT_EQ(target.Delimiter(), C(';'));
  EXPECT_EQ(target.QuoteChar(), C('\''));
  // The copied ':' separator lets the target find "b:2" by the name "b".
  EXPECT_EQ(target.Values(T<S>("b")), T<S>("2"));
  EXPECT_TRUE(target.Equals(source));
  target.Assign(target);  // assigning a list to itself keeps it
  EXPECT_EQ(target.Count(), 2);
  // Appending a list to itself doubles its items in their order.
  target.AddStrings(target);
  EXPECT_EQ(Items(target), Vec<S>({"a:1", "b:2", "a:1", "b:2"}));
  EXPECT_FALSE(target.Equals(source));
  TStringListT<S> upper;
  Fill(upper, {"A:1", "B:2"});
  // Equals compares each item as it is, so a difference in case alone makes the lists differ.
  EXPECT_FALSE(upper.Equals(source));  // byte for byte, case counts
}

// ---------------------------------------------------------------------------------------------
// Hashed lookup

TYPED_TEST(StringListTyped, HashedLookupAgreesWithTheLinearListThroughChanges) {
  using S = TypeParam;
  using C = typename S::value_type;
  // '=' and ':' are both included, so toggling the separator changes which items have names.
  const std::vector<C> alphabet = {C('a'), C('A'), C('b'), C('='), C(0xE4), C(0xC4), C(':')};
  std::mt19937 rng(99);
  // The plain list is the reference, and every step applies the same change to both lists.
  THashedStringListT<S> hashed;
  TStringListT<S> plain;
  auto randomText = [&] {
    S s;
    const int len = static_cast<int>(rng() % 4);
    for (int k = 0; k < len; ++k) s += alphabet[rng() % alphabet.size()];
    return s;
  };
  // A lookup from inside OnChange sees the list as it is after the change.
  int eventChecks = 0;
  hashed.OnChange = [&](TObject*) {
    if (hashed.Count() == 0) return;
    // The loop always stops, at the last item itself if nothing earlier matches, and finds the
    // first item equal to it under the list's case rule.
    const S last = hashed[hashed.Count() - 1];
    int first = 0;
    while (!hashed.ItemsEqual(hashed[first], last)) ++first;
    // ASSERT_EQ inside the lambda only returns from the lambda; the count below shows that the
    // checks really ran.
    ASSERT_EQ(hashed.IndexOf(last), first);
    ++eventChecks;
  };
  for (int step = 0; step < 6000; ++step) {
    // Lookups early and late in a series of changes (the tables are built on the first lookup
    // and then kept up to date).
    const bool lookNow = step % 7 != 3;
    // Values 0 to 3 add an item, so lists grow; ops 7, 8, 9 and 12 are further thinned by an extra
    // draw so that rare changes stay rare.
    const int op = static_cast<int>(rng() % 14);
    const int n = plain.Count();
    // An empty list always adds, so the index draws below never take a remainder by zero.
    if (op < 4 || n == 0) {
      const S s = randomText();
      hashed.Add(s);
      plain.Add(s);
    } else if (op == 4) {
      const int i = static_cast<int>(rng() % static_cast<unsigned>(n));
      hashed.Delete(i);
      plain.Delete(i);
    } else if (op == 5) {
      const int i = static_cast<int>(rng() % static_cast<unsigned>(n));
      const S s = randomText();
      hashed.Put(i, s);
      plain.Put(i, s);
    } else if (op == 6) {
      const int i = static_cast<int>(rng() % static_cast<unsigned>(n));
      const int j = static_cast<int>(rng() % static_cast<unsigned>(n));
      hashed.Exchange(i, j);
      plain.Exchange(i, j);
    } else if (op == 7 && rng() % 20 == 0) {
      const bool cs = !plain.CaseSensitive();
      hashed.SetCaseSensitive(cs);
      plain.SetCaseSensitive(cs);
    } else if (op == 8 && rng() % 20 == 0) {
      const C sep = plain.NameValueSeparator() == C('=') ? C(':') : C('=');
      hashed.SetNameValueSeparator(sep);
      plain.SetNameValueSeparator(sep);
    } else if (op == 9 && rng() % 50 == 0) {
      hashed.Clear();
      plain.Clear();
    } else if (op == 10) {
      // Drawing from n + 1 allows an insert at the end.
      const int i = static_cast<int>(rng() % static_cast<unsigned>(n + 1));
      const S s = randomText();
      hashed.Insert(i, s);
      plain.Insert(i, s);
    } else if (op == 11) {
      const int i = static_cast<int>(rng() % static_cast<unsigned>(n));
      const int j = static_cast<int>(rng() % static_cast<unsigned>(n));
      hashed.Move(i, j);
      plain.Move(i, j);
    } else if (op == 12 && rng() % 10 == 0) {
      std::vector<char> marks(static_cast<size_t>(n));
      // About a third of the items are marked for deletion in one call.
      for (char& m : marks) m = rng() % 3 == 0;
      hashed.DeleteMarked(marks);
      plain.DeleteMarked(marks);
    } else if (op == 13) {
      // The same item in another case: the key stays or changes with the case rule.
      const int i = static_cast<int>(rng() % static_cast<unsigned>(n));
      S s = plain.Get(i);
      for (C& c : s)
        if (c == C('a')) c = C('A');
      hashed.Put(i, s);
      plain.Put(i, s);
    }
    // The contents must match after every step, before any lookup is tried.
    ASSERT_EQ(Items(hashed), Items(plain)) << "step " << step;
    // Steps where step % 7 == 3 skip the lookups, so several changes pile up between lookups.
    if (!lookNow) continue;
    for (int k = 0; k < 3; ++k) {
      // The first probe is an existing item, so it should be found; the others are random text
      // that usually misses.
      const S probe = k == 0 && plain.Count() > 0 ? plain.Get(static_cast<int>(rng() % static_cast<unsigned>(plain.Count())))
                                                  : randomText();
      ASSERT_EQ(hashed.IndexOf(probe), plain.IndexOf(probe)) << "step " << step;
      ASSERT_EQ(hashed.IndexOfName(probe), plain.IndexOfName(probe)) << "step " << step;
    }
  }
  // Over 100 checks shows that the OnChange lookup ran throughout and not only in a few steps.
  EXPECT_GT(eventChecks, 100);
}

// ---------------------------------------------------------------------------------------------
// Files and streams

class StringListFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory name includes the process id and the test name, so concurrent runs and
    // separate tests never share files.
    dir_ = std::filesystem::temp_directory_path() /
           ("qz_stringlist_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  // Removes the directory with all the files the test wrote.
  void TearDown() override { std::filesystem::remove_all(dir_); }
  UnicodeString Path(const char* name) const { return platform::Utf8ToWide((dir_ / name).string()); }
  // Binary mode writes the bytes exactly, with no line-end translation.
  static void WriteBytes(const UnicodeString& path, const std::string& bytes) {
    std::ofstream(platform::WideToUtf8(path), std::ios::binary) << bytes;
  }
  static std::string ReadBytes(const UnicodeString& path) {
    std::ifstream in(platform::WideToUtf8(path), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::filesystem::path dir_;
};

TEST_F(StringListFiles, UnicodeListReadsByteOrderMarksAndOtherwiseWindows1252) {
  // "Grüße €" in each encoding (bytes written out by hand from the code charts).
  struct Case {
    std::string bytes;
    TTextEncoding encoding;
  };
  // Lengths are given explicitly for the UTF-16 cases because their bytes contain zeros.
  const std::vector<Case> cases = {
      {"\xEF\xBB\xBFGr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC\r\nx", TTextEncoding::Utf8},
      {std::string("\xFF\xFEG\0r\0\xFC\0\xDF\0e\0 \0\xAC\x20\r\0\n\0x\0", 22), TTextEncoding::Utf16LE},
      {std::string("\xFE\xFF\0G\0r\0\xFC\0\xDF\0e\0 \x20\xAC\0\r\0\n\0x", 22), TTextEncoding::Utf16BE},
      {"Gr\xFC\xDF" "e \x80\r\nx", TTextEncoding::Ansi},
  };
  for (const Case& c : cases) {
    // Every case rewrites the same file name inside the per-test directory.
    const UnicodeString file = Path("in.txt");
    WriteBytes(file, c.bytes);
    TStringList list;
    list.LoadFromFile(file);
    ASSERT_EQ(list.Count(), 2);
    EXPECT_EQ(list[0], u"Gr\u00fc\u00dfe \u20ac");
    EXPECT_EQ(list[1], u"x");
    // The list reports the encoding it detected while loading.
    EXPECT_EQ(list.Encoding(), c.encoding);
    // Saving again writes the encoding it read, with its mark, each line ended by CR LF.
    const UnicodeString out = Path("out.txt");
    // With no encoding given, saving uses the encoding found at load time.
    list.SaveToFile(out);
    // The output equals the input plus a line end in the same encoding, because the last line "x"
    // now also ends with CR LF.
    std::string expected = c.bytes;
    if (c.encoding == TTextEncoding::Utf16LE)
      expected += std::string("\r\0\n\0", 4);
    else if (c.encoding == TTextEncoding::Utf16BE)
      expected += std::string("\0\r\0\n", 4);
    else
      expected += "\r\n";
    EXPECT_EQ(ReadBytes(out), expected);
  }
}

TEST_F(StringListFiles, ExplicitEncodingsAndMissingFiles) {
  TStringList list;
  list.Add(u"\u20ac\u4e2d");
  std::ostringstream utf8;
  // Asking for UTF-8 writes a byte order mark before the text.
  list.SaveToStream(utf8, TTextEncoding::Utf8);
  EXPECT_EQ(utf8.str(), "\xEF\xBB\xBF\xE2\x82\xAC\xE4\xB8\xAD\r\n");
  std::ostringstream ansi;
  // A list that was never loaded saves as ANSI by default, so the euro sign fits and the other
  // character does not.
  list.SaveToStream(ansi);  // Windows-1252: what it cannot hold becomes "?"
  EXPECT_EQ(ansi.str(), "\x80?\r\n");
  try {
    list.LoadFromFile(Path("missing.txt"));
    ADD_FAILURE() << "no error";
  } catch (const EInOutError& e) {
    // The error message names the file that could not be opened.
    EXPECT_NE(Utf8(e.Message).find("missing.txt"), std::string::npos);
  }
  EXPECT_EQ(list.Count(), 1);  // a failed load leaves the list as it was
  // Saving into a directory that does not exist raises EInOutError instead of creating the
  // directory.
  EXPECT_THROW(list.SaveToFile(Path("no/such/dir/x.txt")), EInOutError);
}

}  // namespace
