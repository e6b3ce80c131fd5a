// Configuration lists: keys, adding with the multi and replace rules, lookups with typed
// defaults, deletion, attributes, sublists and child names.
#include <gtest/gtest.h>

#include <climits>
#include <random>
#include <string>
#include <vector>

#include "CodePage.h"
#include "TestSupport.h"
#include "qzConfigTools.h"
#include "qzToolsEvo2.h"

namespace {

std::string N(const UnicodeString& w) { return platform::WideToUtf8(w); }

std::vector<std::string> Params(const TqzConfigList& list) {
  std::vector<std::string> out;
  for (const TqzConfigPart& p : list) {
    if (p.Active) out.push_back(N(p.Param));
  }
  return out;
}

std::vector<std::string> Items(const TStrings& list) {
  std::vector<std::string> v;
  for (int i = 0; i < list.Count(); ++i) v.push_back(N(list[i]));
  return v;
}

using Strs = std::vector<std::string>;

}  // namespace

// How a path becomes the part's Param and key.
TEST(ConfigListTests, PathsAndKeys) {
  struct Case {
    std::u16string path;
    std::u16string param;
    std::u16string key;
  };
  // Outer blanks of any kind (tab, no-break space, ideographic space) and one leading slash are
  // trimmed from Param, so "//a" keeps "/a". The key also upper-cases, turns blanks and colons
  // into underscores, drops empty segments ("a//b/" gives "A/B") and prefixes "_" to a segment
  // starting with a digit or "xml". For example, " /My Server:1/2nd " becomes "MY_SERVER_1/_2ND".
  // ß stays as it is while ä becomes Ä.
  const Case cases[] = {
      {u" /My Server:1/2nd ", u"My Server:1/2nd", u"MY_SERVER_1/_2ND"},
      {u"/x", u"x", u"X"},
      {u"\t\u00A0/ a\u3000", u"a", u"A"},
      {u"xmlData", u"xmlData", u"_XMLDATA"},
      {u"1a", u"1a", u"_1A"},
      {u"a//b/", u"a//b/", u"A/B"},
      {u"//a", u"/a", u"A"},
      {u"Stra\u00dfe/\u00e4", u"Stra\u00dfe/\u00e4", u"STRA\u00dfE/\u00c4"},
      {u"\U0001F600 x", u"\U0001F600 x", u"\U0001F600_X"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(N(c.path));
    TqzConfigTools tools;
    // Each case uses a fresh object, so its only part lands in slot 0. The key is read both from
    // SORTL and from the static ConfigKey, so the stored and the computed key must agree.
    const int id = tools.AddConfigParam(c.path, Variant(1), false, false);
    ASSERT_EQ(id, 0);
    EXPECT_EQ(tools.ConfigList[id].Param, c.param);
    EXPECT_EQ(tools.ConfigList[id].SORTL, c.key);
    EXPECT_EQ(TqzConfigTools::ConfigKey(c.path), c.key);
  }
  // Paths that name the same part.
  TqzConfigTools tools;
  tools.AddConfigParam(u"my key", Variant(1), false, false);
  // Lookups go by key, so all four spellings reduce to MY_KEY. "mykey" has no blank to become an
  // underscore, so its key is MYKEY and it finds nothing.
  for (const char16_t* same : {u"MY_KEY", u"My:Key", u"/my key ", u"my_KEY"}) {
    EXPECT_TRUE(tools.ConfigParamExists(UnicodeString(same))) << N(same);
  }
  EXPECT_FALSE(tools.ConfigParamExists(UnicodeString(u"mykey")));
  tools.AddConfigParam(u"xmlA", Variant(2), false, false);
  // "xmlA" gets a leading underscore in its key, as "xmlData" does above, so "_xmlA" reaches the
  // same part in slot 1.
  EXPECT_EQ(tools.GetConfigParamListId(u"_xmlA"), 1);
  // The array form joins its elements as separate segments, so this names MY/KEY rather than
  // MY_KEY.
  EXPECT_TRUE(tools.ConfigParamExists(TqzPathArray{u"my", u"", u" key"}) == false);
  // Empty elements are dropped and each element is trimmed. The flag decides only whether the
  // result starts with "/".
  EXPECT_EQ(TqzConfigTools::GetPathString({u"a", u"", u" b "}, false), u"/a/b");
  EXPECT_EQ(TqzConfigTools::GetPathString({u"a", u"", u" b "}, true), u"a/b");
  // These paths leave no name once blanks and the leading slash are trimmed, so AddConfigParam
  // refuses them with -1.
  for (const char16_t* bad : {u"", u" ", u"/", u"\t/ "}) {
    EXPECT_EQ(tools.AddConfigParam(bad, Variant(1), false, false), -1) << N(bad);
  }
}

// The key of a common path is built in one pass; it is the XML path upper-cased, as every path's
// is (paths at the edges of that pass: empty names, leading digits and "XML" in any case, blanks
// and colons, letters outside ASCII, surrogates).
TEST(ConfigListTests, KeysAreTheUpperCasedXmlPath) {
  const char16_t* paths[] = {
      u"", u"a", u"a/b/c", u" /My Server:1/2nd ", u"a//b", u"a/", u"/", u"//a", u"1st", u"x/9", u"xml",
      u"XmLy", u"x/xMl", u"xm", u"x/xm", u"a:b c", u"Stra\u00dfe/\u00e4", u"\U0001F600 x", u"\u0131x/\u03c9",
      u"x/ 2nd", u"q/\u00a0/r", u"_1", u"\uff58ml", u"x\u00b5l/y",
  };
  for (const char16_t* p : paths) {
    EXPECT_EQ(TqzConfigTools::ConfigKey(p), UpperCaseStr(TqzConfigTools::ToXMLPath(p))) << N(p);
  }
}

// Adding twice: a second part with AllowMultiParams; the first part replaced otherwise.
TEST(ConfigListTests, AddWithMultiAndReplaceRules) {
  struct Case {
    bool multi;
    bool replace;
    int secondId;
    int parts;
  };
  // Only multi without replace keeps two parts. Replace wins over multi, and without multi the
  // second add lands on slot 0 again.
  const Case cases[] = {{true, false, 1, 2}, {false, false, 0, 1}, {true, true, 0, 1}, {false, true, 0, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.multi << c.replace);
    TqzConfigTools tools;
    tools.AllowMultiParams = c.multi;
    ASSERT_EQ(tools.AddConfigParam(u"a", Variant(1), false, c.replace), 0);
    // The attribute survives a replacement: "kept" still reads "yes" afterwards. A replacement
    // therefore changes the value and leaves the part's attributes in place.
    ASSERT_TRUE(tools.AddAttribute(0, u"kept", Variant(u"yes")));
    EXPECT_EQ(tools.AddConfigParam(u"A", Variant(2), false, c.replace), c.secondId);
    EXPECT_EQ(tools.GetListSize(), c.parts);
    // With two parts, the lookup yields slot 0's value, 1.
    EXPECT_EQ(tools.GetConfigParam(u"a"), Variant(c.parts == 1 ? 2 : 1));
    EXPECT_EQ(tools.GetAttribute(u"a", u"kept", Variant(u"no"), false), Variant(u"yes"));
  }
  TqzConfigTools tools;
  tools.AddConfigParam(u"first", Variant(1), false, false);
  // The first add into an empty list makes 100 slots. GetListSize counts only active parts.
  EXPECT_EQ(tools.ConfigList.Length(), 100);
  EXPECT_EQ(tools.GetListSize(), 1);
  // The open-array form and the caller's-list form.
  EXPECT_EQ(tools.AddConfigParam(TqzPathArray{u"grp", u" x "}, Variant(3), false, false), 1);
  EXPECT_EQ(tools.ConfigList[1].Param, u"grp/x");
  TqzConfigList own;
  // This form writes to the caller's own list rather than ConfigList.
  EXPECT_EQ(tools.AddConfigParam(own, u"a", Variant(1), false), 0);
  EXPECT_EQ(tools.AddConfigParam(own, u"a", Variant(2), false), 1);  // never replaces
  EXPECT_EQ(tools.AddConfigParam(own, u" ", Variant(2), false), -1);
  // The static lookup on the caller's list returns the first added "a".
  EXPECT_EQ(TqzConfigTools::GetConfigParam(own, TqzPathArray{u"a"}, Variant()), Variant(1));
}

// Empty values against typed defaults.
TEST(ConfigListTests, GetConfigParamDefaults) {
  TqzConfigTools tools;
  // "n" holds an empty string, "v" a non-empty one, and "e" an unassigned Variant.
  tools.AddConfigParam(u"n", Variant(u""), false, false);
  tools.AddConfigParam(u"v", Variant(u"7"), false, false);
  tools.AddConfigParam(u"e", Variant(), false, false);
  struct Case {
    const char16_t* param;
    Variant def;
    Variant expected;
  };
  // An empty string gives way to an integer, double, boolean, date or byte default. It stays an
  // empty string against a string or short-int default. An unassigned value comes back as it is,
  // even with a default. A non-empty value is never converted: "7" stays a string against the
  // integer default 5.
  const Case cases[] = {
      {u"n", Variant(5), Variant(5)},
      {u"n", Variant(2.5), Variant(2.5)},
      {u"n", Variant(true), Variant(true)},
      {u"n", Variant::FromDate(45000.0), Variant::FromDate(45000.0)},
      {u"n", Variant::FromInteger(varByte, 9), Variant::FromInteger(varByte, 9)},
      {u"n", Variant(u"text"), Variant(u"")},
      {u"n", Variant::FromInteger(varShortInt, 4), Variant(u"")},
      {u"e", Variant(u"text"), Variant()},
      {u"v", Variant(5), Variant(u"7")},
      {u"missing", Variant(u"d"), Variant(u"d")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(N(c.param) + " " + std::to_string(c.def.VarType()));
    EXPECT_EQ(tools.GetConfigParam(c.param, c.def), c.expected);
  }
  // Without a default, a missing part reads as an empty UnicodeString, not as an unassigned
  // Variant.
  EXPECT_EQ(tools.GetConfigParam(u"missing"), Variant(UnicodeString()));
  EXPECT_EQ(tools.GetConfigParam(TqzPathArray{u"v"}, Variant(0)), Variant(u"7"));
}

// Deleting every part of a key or only the first; freed slots are reused, clean.
TEST(ConfigListTests, DeleteAndReuseSlots) {
  for (bool multi : {true, false}) {
    SCOPED_TRACE(multi);
    TqzConfigTools tools;
    // Slots 0 to 2 hold "k", as the AddAttribute(i, ...) calls rely on, and "other" takes slot 3.
    // AllowMultiParams is set only afterwards, so it governs the delete alone.
    for (int i = 0; i < 3; ++i) {
      tools.AddConfigParam(u"k", Variant(i), false, false);
      tools.AddAttribute(i, u"A", Variant(i));
    }
    tools.AddConfigParam(u"other", Variant(9), false, false);
    tools.AllowMultiParams = multi;
    EXPECT_TRUE(tools.DeleteConfigParam(u"K"));
    // With multi, every "k" part goes and only "other" is left. Without it only slot 0 goes, and
    // slot 1 becomes the first match.
    EXPECT_EQ(tools.GetListSize(), multi ? 1 : 3);
    EXPECT_EQ(tools.GetEmptyConfigParam(), 0);
    EXPECT_EQ(tools.GetConfigParamListId(u"k"), multi ? -1 : 1);
    const int id = tools.AddConfigParam(u"new", Variant(1), false, false);
    EXPECT_EQ(id, 0);
    // The reused slot keeps none of the deleted part's attributes.
    EXPECT_TRUE(tools.ConfigList[id].Attributes.empty());
    EXPECT_FALSE(tools.DeleteConfigParam(TqzPathArray{u"absent"}));
  }
  // InitList keeps entries and adds free ones; ClearConfig empties.
  TqzConfigTools tools;
  tools.AddConfigParam(u"a", Variant(1), false, false);
  // InitList sets the length exactly, here shrinking 100 slots to 3, and the part in slot 0 stays
  // readable. InitList(0) then drops every slot, so the next add starts again at slot 0.
  tools.InitList(3);
  EXPECT_EQ(tools.ConfigList.Length(), 3);
  EXPECT_EQ(tools.GetConfigParam(u"a"), Variant(1));
  tools.InitList(0);
  EXPECT_FALSE(tools.ConfigParamExists(UnicodeString(u"a")));
  EXPECT_EQ(tools.AddConfigParam(u"b", Variant(1), false, false), 0);
  EXPECT_TRUE(tools.ClearConfig());
  EXPECT_EQ(tools.ConfigList.Length(), 0);
}

TEST(ConfigListTests, Attributes) {
  TqzConfigTools tools;
  const int id = tools.AddConfigParam(u"p", Variant(1), false, false);
  // "Name" and "Type" are refused in any case. AllowNameAttribute lifts the ban on "Name" only.
  EXPECT_FALSE(tools.AddAttribute(id, u"name", Variant(u"x")));
  EXPECT_FALSE(tools.AddAttribute(id, u"Type", Variant(u"x")));
  tools.AllowNameAttribute = true;
  EXPECT_TRUE(tools.AddAttribute(id, u"Name", Variant(u"x")));
  EXPECT_FALSE(tools.AddAttribute(id, u"TYPE", Variant(u"x")));
  EXPECT_TRUE(tools.AddAttribute(id, u"A", Variant(u"")));
  EXPECT_TRUE(tools.AddAttribute(id, u"A", Variant(u"second")));  // kept as it was
  // The two attributes are "Name" and the first "A"; the second AddAttribute of "A" added nothing.
  EXPECT_EQ(tools.ConfigList[id].Attributes.size(), 2u);
  // A second "A" is pushed straight into the vector, past AddAttribute's duplicate rule. This
  // shows which of two equal names GetAttribute yields under each flag.
  tools.ConfigList.Attributes(id).push_back({u"A", Variant(u"x")});
  EXPECT_EQ(tools.GetAttribute(id, u"A", Variant(u"d"), false), Variant(u"x"));
  EXPECT_EQ(tools.GetAttribute(id, u"A", Variant(u"d"), true), Variant(u""));
  EXPECT_EQ(tools.GetAttribute(id, u"a", Variant(u"d"), true), Variant(u"d"));
  EXPECT_EQ(tools.GetAttribute(u"absent", u"A", Variant(u"d"), true), Variant(u"d"));
  // A free slot may be given attributes; a part later added there starts without them.
  TqzConfigTools slots;
  slots.InitList(2);
  EXPECT_TRUE(slots.AddAttribute(0, u"A", Variant(1)));
  EXPECT_EQ(slots.AddConfigParam(u"p", Variant(1), false, false), 0);
  EXPECT_TRUE(slots.ConfigList[0].Attributes.empty());
  // Indexes outside the list are refused, never written.
  for (int bad : {-1, tools.ConfigList.Length(), 1 << 20}) {
    EXPECT_FALSE(tools.AddAttribute(bad, u"B", Variant(1))) << bad;
    EXPECT_EQ(tools.GetAttribute(bad, u"A", Variant(u"d"), true), Variant(u"d"));
  }
}

// Sublists and child names select whole names below the path.
TEST(ConfigListTests, SublistsAndChildNames) {
  TqzConfigTools tools;
  for (const char16_t* p : {u"a/x", u"a/y/z", u"b", u"a/y/w", u"ab/q", u"a", u"_1a/k"}) {
    // A part's value and its "src" attribute are both its own path. A faithful copy therefore has
    // Value equal to its first attribute.
    const int id = tools.AddConfigParam(p, Variant(UnicodeString(p)), false, false);
    tools.AddAttribute(id, u"src", Variant(UnicodeString(p)));
  }
  struct Case {
    std::u16string path;
    bool keep;
    Strs params;
  };
  // Only whole segments match, so "ab/q" is not below "a", and "a" itself is not its own child.
  // With keep false the prefix is stripped ("a/y/z" gives "y/z"), and with keep true the full
  // Param stays. "A/Y" and "1a" match by key; "1a" and "_1a" both give "_1A". An empty path copies
  // every part. A leaf or an unknown path gives an empty sublist, yet the call still returns true.
  const Case cases[] = {
      {u"a", false, {"x", "y/z", "y/w"}},
      {u"a", true, {"a/x", "a/y/z", "a/y/w"}},
      {u"A/Y", false, {"z", "w"}},
      {u"1a", false, {"k"}},
      {u"", false, {"a/x", "a/y/z", "b", "a/y/w", "ab/q", "a", "_1a/k"}},
      {u"a/x", false, {}},
      {u"none", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(N(c.path));
    TqzConfigList sub;
    EXPECT_TRUE(tools.GetConfigList(c.path, sub, c.keep));
    EXPECT_EQ(Params(sub), c.params);
    for (const TqzConfigPart& part : sub) {
      // Copied parts get a key computed from their new Param, so "y/z" carries "Y/Z".
      EXPECT_EQ(part.SORTL, TqzConfigTools::ConfigKey(part.Param));
      EXPECT_EQ(part.Value, part.Attributes.at(0).Value);  // value and attributes copied
    }
  }
  TStringList names;
  // "y/z" and "y/w" yield one "y". With the flag true each name keeps the "a/" prefix, and "/a "
  // is trimmed to "a".
  tools.GetNodeElements(u"a", names, false);
  EXPECT_EQ(Items(names), (Strs{"x", "y"}));
  TStringList full;
  tools.GetNodeElements(u"/a ", full, true);
  EXPECT_EQ(Items(full), (Strs{"a/x", "a/y"}));
  // The empty array lists the top-level names, each once, although "a" heads three parts.
  EXPECT_EQ(Items(*tools.GetNodeElements(TqzPathArray{})), (Strs{"a", "ab", "b", "_1a"}));
  TStringList viaArray;
  tools.GetNodeElements(TqzPathArray{u"a", u"y"}, viaArray);
  // "w" comes before "z" although it was added later, so the names are sorted rather than kept in
  // list order.
  EXPECT_EQ(Items(viaArray), (Strs{"w", "z"}));
}

// A file's bytes become a new binary part; nothing changes when the file cannot be read.
TEST(ConfigListTests, AddBlobConfigParam) {
  qztest::TempDir dir("cfgblob");
  std::string bytes;
  // Since 7 is odd, i*7 mod 256 runs through all 256 byte values, so the 512 bytes hold each value
  // twice, zero and high bytes included.
  for (int i = 0; i < 512; ++i) bytes.push_back(static_cast<char>(i * 7));
  const std::string path = dir.Path() + "/logo.bin";
  qztest::WriteFile(path, bytes);
  TqzConfigTools tools;
  // Without multi, a plain add of "Logo" would replace "logo"; the blob add still takes slot 1.
  tools.AllowMultiParams = false;
  tools.AddConfigParam(u"logo", Variant(u"old"), false, false);
  EXPECT_TRUE(tools.AddBlobConfigParam(u" /Logo", path));  // a new part, never a replacement
  EXPECT_EQ(tools.GetListSize(), 2);
  const TqzConfigPart& part = tools.ConfigList[1];
  EXPECT_EQ(part.Param, u"Logo");
  EXPECT_TRUE(part.Binary);
  // The file's raw bytes become the value, compared as an ANSI string.
  EXPECT_EQ(part.Value, Variant::FromAnsi(bytes));
  EXPECT_FALSE(tools.AddBlobConfigParam(u"other", dir.Path() + "/missing.bin"));
  EXPECT_FALSE(tools.AddBlobConfigParam(u" / ", path));
  EXPECT_EQ(tools.GetListSize(), 2);
}

// Free slots are reused lowest first, whatever the order of additions and deletions, and the list
// doubles only when none is free: checked against a plain model of the slots.
TEST(ConfigListTests, FreeSlotsAreTakenLowestFirstThroughMixedChanges) {
  // The fixed seed makes the sequence of adds and deletes the same on every run.
  std::mt19937 rng(3);
  TqzConfigTools tools;
  tools.AllowMultiParams = true;
  std::vector<bool> model;  // active entries
  std::vector<std::u16string> keyAt;
  int next = 0;
  for (int step = 0; step < 4000; ++step) {
    // Three steps in five add. An empty list forces an add, so a delete always has an active part
    // to remove.
    const bool add = rng() % 5 < 3 || tools.GetListSize() == 0;
    if (add) {
      // Every key is unique (k0, k1, ...), so each delete removes exactly one part, even with
      // multi on.
      const std::u16string key = u"k" + platform::Utf8ToWide(std::to_string(next++));
      int want = -1;
      // The model takes the lowest free slot. Failing that, it grows to 100 slots and then
      // doubles, with the new part at the old size: when all 100 slots are taken, the next add
      // gets slot 100 and a length of 200.
      for (size_t i = 0; i < model.size() && want < 0; ++i)
        if (!model[i]) want = static_cast<int>(i);
      if (want < 0) {
        want = static_cast<int>(model.size());
        model.resize(model.empty() ? 100 : model.size() * 2, false);
        keyAt.resize(model.size());
      }
      ASSERT_EQ(tools.AddConfigParam(key, Variant(1), false, false), want) << "step " << step;
      model[static_cast<size_t>(want)] = true;
      keyAt[static_cast<size_t>(want)] = key;
    } else {
      // The walk starts at a random slot and moves forward, wrapping at the end, until it reaches
      // an active slot.
      int victim = static_cast<int>(rng() % model.size());
      while (!model[static_cast<size_t>(victim)]) victim = (victim + 1) % static_cast<int>(model.size());
      ASSERT_TRUE(tools.DeleteConfigParam(keyAt[static_cast<size_t>(victim)]));
      model[static_cast<size_t>(victim)] = false;
    }
    // Deleting never shrinks the list, so its length always equals the model's size.
    ASSERT_EQ(tools.ConfigList.Length(), static_cast<int>(model.size()));
    int firstFree = -1;
    for (size_t i = 0; i < model.size() && firstFree < 0; ++i)
      if (!model[i]) firstFree = static_cast<int>(i);
    ASSERT_EQ(tools.GetEmptyConfigParam(), firstFree) << "step " << step;
  }
}

// A length the process cannot hold is refused with false; nothing raises and the list stays usable.
TEST(ConfigListTests, InitListRefusesLengthsBeyondMemory) {
  TqzConfigTools tools;
  tools.AddConfigParam(u"a", Variant(1), false, false);
  // For each size, the member form returns false, and the static form also leaves the caller's
  // list with no slots.
  for (int count : {INT_MAX, INT_MAX / 2, 1 << 30}) {
    SCOPED_TRACE(count);
    EXPECT_FALSE(tools.InitList(count));
    TqzConfigList other;
    EXPECT_FALSE(TqzConfigTools::InitList(other, count));
    EXPECT_EQ(other.Length(), 0);
  }
  // After the refusals the list keeps its 100 slots and "a". Once InitList(1000) succeeds, "b"
  // goes to slot 1 because "a" still holds slot 0.
  EXPECT_EQ(tools.ConfigList.Length(), 100);
  EXPECT_EQ(tools.GetConfigParam(u"a"), Variant(1));
  EXPECT_TRUE(tools.InitList(1000));
  EXPECT_EQ(tools.ConfigList.Length(), 1000);
  EXPECT_EQ(tools.AddConfigParam(u"b", Variant(2), false, false), 1);
}

// The child names equal what adding each of them to the sorted list without duplicates gives,
// also when the list already holds items and names differ only in case.
TEST(ConfigListTests, ChildNamesMatchAddingEachToTheSortedList) {
  TqzConfigTools tools;
  std::vector<std::u16string> children;
  std::mt19937 rng(5);
  const std::u16string letters = u"aAbBcC\u00e4\u00c4";
  for (int i = 0; i < 300; ++i) {
    std::u16string name;
    // Names of 1 to 3 letters from this set differ often only in case. Every odd i adds a "/leaf"
    // below the name, so a name heads both plain parts and nodes.
    for (int k = static_cast<int>(rng() % 3) + 1; k > 0; --k) name += letters[rng() % letters.size()];
    children.push_back(name);
    tools.AddConfigParam(u"root/" + name + (i % 2 ? u"/leaf" : u""), Variant(i), false, false);
  }
  for (const bool caseSensitive : {false, true}) {
    for (const bool full : {false, true}) {
      SCOPED_TRACE(std::to_string(caseSensitive) + std::to_string(full));
      TStringList got;
      got.SetCaseSensitive(caseSensitive);
      // "got" starts unsorted with two items. "want" starts the same, is then sorted and ignores
      // duplicates, so each later Add lands in order and drops a name equal under the list's case
      // rule.
      got.Add(u"b");
      got.Add(full ? u"root/a" : u"A");
      TStringList want;
      want.SetCaseSensitive(caseSensitive);
      want.Add(u"b");
      want.Add(full ? u"root/a" : u"A");
      want.SetSorted(true);
      want.SetDuplicates(dupIgnore);
      for (int i = 0; i < tools.ConfigList.Length(); ++i) {
        const TqzConfigPart& p = tools.ConfigList[i];
        if (!p.Active) continue;
        // "root/" is 5 characters, and the child runs to the next slash. When there is none, find
        // gives npos and substr clamps to the end. For example, "root/aB/leaf" yields "aB".
        const UnicodeString child = p.Param.substr(5, p.Param.find(u'/', 5) - 5);
        want.Add(full ? u"root/" + child : child);
      }
      ASSERT_TRUE(tools.GetNodeElements(u"root", got, full));
      EXPECT_EQ(Items(got), Items(want));
      // The result must also leave "got" marked as sorted, which means its two starting items were
      // merged into the order.
      EXPECT_TRUE(got.Sorted());
    }
  }
}
