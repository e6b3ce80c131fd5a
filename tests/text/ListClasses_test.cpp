// Every list class (the UTF-16 and 8-bit lists, their hashed forms and the object hash list): a
// list handed one of its own items while it grows, and the inherited public interface read
// through each class.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "StringList.h"
#include "qzAnsiStringList.h"
#include "qzSortableStringLists.h"

namespace {

template <class L>
class ListClasses : public ::testing::Test {};
using Classes = ::testing::Types<TStringList, THashedStringList, TqzObjectHashList, TAnsiStringList,
                                 THashedStringListT<AnsiString>>;
TYPED_TEST_SUITE(ListClasses, Classes);

template <class L>
using TextOf = typename L::string_type;

template <class S>
S T(std::string_view ascii) {
  return S(ascii.begin(), ascii.end());
}

template <class L>
std::vector<std::string> Items(const L& list) {
  std::vector<std::string> out;
  for (int i = 0; i < list.Count(); ++i) {
    const auto item = list.Get(i);
    out.emplace_back(item.begin(), item.end());
  }
  return out;
}

struct Tag : TObject {};

// A list with as many items as it has room for: the next item grows the array, which moves the
// items. An item of the list handed back to it (as a reference from operator[]) must be read
// before that, or the list reads freed memory (AddressSanitizer reports it; without it the copy
// reads garbage). The names are unique and none of them is an item's whole text.
TYPED_TEST(ListClasses, OwnItemsHandedBackAtTheGrowthBoundary) {
  using L = TypeParam;
  using S = TextOf<L>;
  Tag tag;
  struct Case {
    const char* what;
    std::function<void(L&)> op;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"Add", [](L& l) { l.Add(l[0]); }, {"a=1", "b=2", "c=3", "d=4", "a=1"}},
      {"Append", [](L& l) { l.Append(l[3]); }, {"a=1", "b=2", "c=3", "d=4", "d=4"}},
      {"AddObject", [&](L& l) { l.AddObject(l[1], &tag); }, {"a=1", "b=2", "c=3", "d=4", "b=2"}},
      {"Insert at the front", [](L& l) { l.Insert(0, l[3]); }, {"d=4", "a=1", "b=2", "c=3", "d=4"}},
      {"Insert in the middle", [](L& l) { l.Insert(2, l[0]); }, {"a=1", "b=2", "a=1", "c=3", "d=4"}},
      {"Insert at the end", [](L& l) { l.Insert(4, l[2]); }, {"a=1", "b=2", "c=3", "d=4", "c=3"}},
      {"InsertObject", [&](L& l) { l.InsertObject(1, l[2], &tag); }, {"a=1", "c=3", "b=2", "c=3", "d=4"}},
      {"Put", [](L& l) { l.Put(0, l[3]); }, {"d=4", "b=2", "c=3", "d=4"}},
      {"Put of the item itself", [](L& l) { l.Put(1, l[1]); }, {"a=1", "b=2", "c=3", "d=4"}},
      // A name no item has: the value is added as a new item, with name and value from the list.
      {"SetValue of a new name", [](L& l) { l.SetValue(l[0], l[1]); }, {"a=1", "b=2", "c=3", "d=4", "a=1=b=2"}},
      {"SetValue of a present name", [](L& l) { l.SetValue(l.Names(2), l[0]); }, {"a=1", "b=2", "c=a=1", "d=4"}},
      {"SetValueFromIndex of a new item", [](L& l) { l.SetValueFromIndex(-1, l[2]); },
       {"a=1", "b=2", "c=3", "d=4", "=c=3"}},
      {"SetValueFromIndex", [](L& l) { l.SetValueFromIndex(3, l[3]); }, {"a=1", "b=2", "c=3", "d=d=4"}},
      {"AddStrings of itself", [](L& l) { l.AddStrings(l); }, {"a=1", "b=2", "c=3", "d=4", "a=1", "b=2", "c=3", "d=4"}},
      // Writing a text form clears the list first, which frees the item it is read from.
      {"SetText", [](L& l) { l.SetText(l[1]); }, {"b=2"}},
      {"SetCommaText", [](L& l) { l.SetCommaText(l[2]); }, {"c=3"}},
      {"SetDelimitedText", [](L& l) { l.SetDelimitedText(l[0]); }, {"a=1"}},
      {"Add to a sorted list", [](L& l) {
         l.SetDuplicates(dupAccept);
         l.SetSorted(true);
         l.Add(l[2]);
       },
       {"a=1", "b=2", "c=3", "c=3", "d=4"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    L list;
    for (const char* item : {"a=1", "b=2", "c=3", "d=4"}) list.Add(T<S>(item));
    ASSERT_EQ(list.Capacity(), list.Count());
    c.op(list);
    EXPECT_EQ(Items(list), c.want);
  }
}

// The object hash list's own Put, with its key taken from the list, at the growth boundary and
// when it replaces the very entry the key is read from.
TEST(ObjectHashListOwnKeys, PutAtTheGrowthBoundaryAndOverTheKeysEntry) {
  Tag one, two;
  TqzObjectHashList list;
  for (const char16_t* key : {u"a", u"b", u"c", u"d"}) list.Add(key);
  ASSERT_EQ(list.Capacity(), list.Count());
  list.Put(list[1], &one, false);
  list.Put(list[2], &two, true);
  EXPECT_EQ(Items(list), (std::vector<std::string>{"a", "b", "d", "b", "c"}));
  EXPECT_EQ(list.Get(u"B"), nullptr);  // the first "b" keeps its (no) object
  EXPECT_EQ(list.Get(u"C"), &two);
  EXPECT_EQ(list.GetObject(3), &one);
}

// The public members every list inherits, read through each class: a member of a derived class
// with the same name (a type alias, a helper) hides them, and this no longer compiles.
TYPED_TEST(ListClasses, InheritedInterfaceIsReachable) {
  using L = TypeParam;
  using S = TextOf<L>;
  Tag tag;
  L list;
  list.Add(T<S>("b=2"));
  list.AddObject(T<S>("a=1"), &tag);
  list.Insert(2, T<S>("c d"));
  EXPECT_EQ(list.Text(), T<S>("b=2\r\na=1\r\nc d\r\n"));
  EXPECT_EQ(list.CommaText(), T<S>("b=2,a=1,\"c d\""));
  EXPECT_EQ(list.DelimitedText(), T<S>("b=2,a=1,\"c d\""));
  EXPECT_EQ(list.IndexOf(T<S>("A=1")), 1);
  EXPECT_EQ(list.IndexOfName(T<S>("a")), 1);
  EXPECT_EQ(list.IndexOfObject(&tag), 1);
  EXPECT_EQ(list.Values(T<S>("B")), T<S>("2"));
  EXPECT_EQ(list.Names(1), T<S>("a"));
  EXPECT_EQ(list.ValueFromIndex(0), T<S>("2"));
  EXPECT_EQ(list.Strings(2), T<S>("c d"));
  EXPECT_EQ(list.Get(2), T<S>("c d"));
  EXPECT_EQ(list[1], T<S>("a=1"));
  EXPECT_EQ(list.Objects(1), &tag);
  EXPECT_EQ(list.GetObject(0), nullptr);
  EXPECT_EQ(list.GetText()[0], typename L::Char('b'));
  EXPECT_TRUE(list.Equals(list));
  EXPECT_EQ(list.Count(), 3);
  EXPECT_GE(list.Capacity(), 3);
  EXPECT_FALSE(list.Sorted());
  EXPECT_FALSE(list.CaseSensitive());
  EXPECT_EQ(list.Duplicates(), dupIgnore);
  EXPECT_EQ(list.NameValueSeparator(), typename L::Char('='));
  int index = -1;
  EXPECT_FALSE(list.Find(T<S>("zzz"), index));
  list.Sort();
  EXPECT_EQ(list.Text(), T<S>("a=1\r\nb=2\r\nc d\r\n"));
  list.SetSorted(true);
  EXPECT_TRUE(list.Find(T<S>("B=2"), index));
  EXPECT_EQ(index, 1);
  list.SetSorted(false);
  list.Put(2, T<S>("c=3"));
  list.PutObject(2, &tag);
  list.SetValue(T<S>("d"), T<S>("4"));
  list.SetValueFromIndex(0, T<S>("9"));
  list.Exchange(0, 1);
  list.Move(3, 0);
  list.Delete(1);
  EXPECT_EQ(list.Text(), T<S>("d=4\r\na=9\r\nc=3\r\n"));
  list.SetText(T<S>("x\r\ny"));
  list.SetCommaText(T<S>("p,q"));
  list.SetDelimitedText(T<S>("r"));
  list.SetTextStr(list.GetTextStr());
  int events = 0;
  list.OnChanging = [&](TObject*) { ++events; };
  list.OnChange = [&](TObject*) { ++events; };
  list.BeginUpdate();
  list.Append(T<S>("s"));
  list.EndUpdate();
  EXPECT_EQ(events, 2);
  EXPECT_EQ(list.UpdateCount(), 0);
  L copy;
  copy.Assign(list);
  copy.AddStrings(list);
  EXPECT_EQ(copy.Text(), T<S>("r\r\ns\r\nr\r\ns\r\n"));
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
}

}  // namespace
