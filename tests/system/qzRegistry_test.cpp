// TqzRegistry over the file-backed hives: the GetValue type matrix, SetValue's stored forms and
// verification, deletion, renaming and listing.
#include "qzRegistry.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <thread>
#include <filesystem>

#include "Clock.h"
#include "Registry.h"
#include "FormatSettings.h"
#include "SysUtils.h"
#include "TestSupport.h"

using namespace platform;

namespace {

// Every test's default key. The trailing backslash names the same key as the form without it: the
// case-insensitive lookup in the type-matrix test finds values stored under this path without that
// separator.
const UnicodeString kKey = u"SOFTWARE\\kesta\\System\\";

// Each test gets a private temporary directory, exported as KESTA_REGISTRY_DIR, so the hives it
// reads and writes are files that start empty and vanish with the test.
class TqzRegistryTest : public ::testing::Test {
 protected:
  // Pins the short date format to day/month/year so that "06/05/2023" reads as 6 May. TearDown
  // resets to the invariant settings, because the locale test switches them per row.
  void SetUp() override {
    auto fs = InvariantFormatSettings();
    fs.ShortDateFormat = u"dd/mm/yyyy";
    fs.DateSeparator = u'/';
    SetFormatSettings(fs);
  }
  void TearDown() override { SetFormatSettings(InvariantFormatSettings()); }
  // Stores a raw value as another program would.
  static void Raw(const UnicodeString& name, uint32_t type, RegBytes data, HKEY root = HKEY_LOCAL_MACHINE) {
    // Goes through the lower Registry layer rather than TqzRegistry, so type and bytes land
    // exactly as given. This includes forms SetValue never writes, such as a two-byte REG_DWORD or
    // a big-endian DWORD.
    Registry::Modify(root, [&](RegKey& r) {
      Registry::Create(r, kKey).SetValue({name, type, data});
      return true;
    });
  }
  static const RegValue* Stored(const UnicodeString& key, const UnicodeString& name, HKEY root = HKEY_LOCAL_MACHINE) {
    // The static snapshot keeps the hive alive after return, so the returned pointer stays valid
    // only until the next Stored call replaces it. Callers re-call Stored rather than holding a
    // pointer across calls.
    static std::shared_ptr<const RegKey> keep;
    keep = Registry::Read(root);
    const RegKey* k = Registry::Find(*keep, key);
    return k ? k->FindValue(name) : nullptr;
  }
  // Declaration order is construction order: tmp_ must exist before dir_ copies its path, and dir_
  // before registryDir_ exports it.
  qztest::TempDir tmp_{"qzregistry"};
  const std::string dir_ = tmp_.Path();
  qztest::ScopedEnv registryDir_{"KESTA_REGISTRY_DIR", dir_};
};

// The third date format is the short date format with its "/" read as the locale's date
// separator: a date written under nl_NL ("06-05-2023") reads as a date.
TEST_F(TqzRegistryTest, DatesInTheLocaleShortDateFormat) {
  // Each row overwrites the same value under a different locale. The expected date is the same 6
  // May each time: en_US puts the month first ("5/6/2023"), the others the day.
  const TDateTime may6 = EncodeDate(2023, 5, 6);
  const struct {
    const char* locale;
    const char16_t* text;
  } rows[] = {{"nl_NL", u"06-05-2023"}, {"de_DE", u"06.05.2023"}, {"en_US", u"5/6/2023"}};
  for (const auto& row : rows) {
    SetFormatSettings(FormatSettingsForLocale(row.locale));
    Raw(u"LocaleDate", REG_SZ, RegSzBytes(row.text));
    EXPECT_EQ(TqzRegistry::GetValue(HKEY_LOCAL_MACHINE, kKey, u"LocaleDate", Variant::FromDate(1), false),
              Variant::FromDate(may6))
        << row.locale;
  }
}

// For strings, the default's type chooses the conversion: a date default parses dates, a float or
// currency default parses reals, and others return the text. Unparsable text gives date 0 for a
// date default but the default itself for a real. Binary types take their type from the stored
// kind.
TEST_F(TqzRegistryTest, GetValueTypesTheResultByValueAndDefault) {
  Raw(u"IsoDate", REG_SZ, RegSzBytes(u"2023-05-06"));
  Raw(u"GermanDate", REG_SZ, RegSzBytes(u"06.05.2023"));
  Raw(u"LocaleDate", REG_SZ, RegSzBytes(u"06/05/2023"));
  Raw(u"DateTime", REG_SZ, RegSzBytes(u"2023-05-06 13:14:15"));
  Raw(u"NoDate", REG_SZ, RegSzBytes(u"tomorrow"));
  // The form SetValue writes for doubles: leading space, fifteen decimals, four-digit exponent.
  Raw(u"Real", REG_SZ, RegSzBytes(u" 1.50000000000000E+0000"));
  Raw(u"CommaReal", REG_SZ, RegSzBytes(u"2,25"));
  Raw(u"NoReal", REG_SZ, RegSzBytes(u"abc"));
  Raw(u"One", REG_SZ, RegSzBytes(u"1"));
  Raw(u"Expand", REG_EXPAND_SZ, RegSzBytes(u"%TEMP%\\x"));
  Raw(u"Dword1", REG_DWORD, RegDwordBytes(1));
  // Read back as a signed 32-bit integer: 0xFFFFFFFE gives -2.
  Raw(u"DwordNeg", REG_DWORD, RegDwordBytes(0xFFFFFFFEu));
  // Bytes 00 00 01 00 read most significant first give 0x00000100 = 256.
  Raw(u"BigEndian", REG_DWORD_BIG_ENDIAN, RegBytes{0, 0, 1, 0});
  // Returned byte for byte as an ANSI string of five bytes, embedded NULs and 0xFF included.
  Raw(u"Binary", REG_BINARY, RegBytes{'a', 0, 'b', 0, 0xFF});
  Raw(u"Multi", REG_MULTI_SZ, RegMultiSzBytes({u"a", u"b"}));
  // A lone terminator yields an empty string, whereas no data at all (next line) yields the
  // default.
  Raw(u"MultiEmpty", REG_MULTI_SZ, RegBytes{0, 0});
  Raw(u"MultiNoData", REG_MULTI_SZ, RegBytes{});
  Raw(u"Qword", REG_QWORD, RegQwordBytes(1ull << 40));
  // Two bytes cannot hold a DWORD, so GetValue falls back to the default of 9.
  Raw(u"ShortDword", REG_DWORD, RegBytes{1, 2});

  const TDateTime may6 = EncodeDate(2023, 5, 6);
  struct Case {
    const char16_t* name;
    Variant def;
    Variant expected;
  };
  const Case cases[] = {
      {u"IsoDate", Variant::FromDate(1), Variant::FromDate(may6)},
      {u"GermanDate", Variant::FromDate(1), Variant::FromDate(may6)},
      {u"LocaleDate", Variant::FromDate(1), Variant::FromDate(may6)},
      {u"DateTime", Variant::FromDate(1), Variant::FromDate(may6 + EncodeTime(13, 14, 15, 0))},
      {u"NoDate", Variant::FromDate(1), Variant::FromDate(0)},
      {u"IsoDate", Variant(u"x"), Variant(u"2023-05-06")},
      {u"Real", Variant(0.0), Variant(1.5)},
      {u"Real", Variant::FromSingle(0), Variant(1.5)},
      {u"CommaReal", Variant::FromCurrency(0), Variant(2.25)},
      {u"NoReal", Variant(7.5), Variant(7.5)},
      {u"One", Variant(false), Variant(u"1")},
      {u"One", Variant(int32_t(5)), Variant(u"1")},
      {u"Expand", Variant(u""), Variant(u"%TEMP%\\x")},
      {u"Dword1", Variant(false), Variant(true)},
      {u"Dword1", Variant(u"x"), Variant(int32_t(1))},
      {u"DwordNeg", Variant(int32_t(0)), Variant(int32_t(-2))},
      {u"BigEndian", Variant(int32_t(0)), Variant(int32_t(256))},
      {u"Binary", Variant(u""), Variant::FromAnsi(std::string("a\0b\0\xFF", 5))},
      {u"Multi", Variant(u"d"), Variant(u"a\r\nb\r\n")},
      {u"MultiEmpty", Variant(u"d"), Variant(u"")},
      {u"MultiNoData", Variant(u"d"), Variant(u"d")},
      {u"Qword", Variant(int32_t(0)), Variant(int64_t(1) << 40)},
      {u"ShortDword", Variant(int32_t(9)), Variant(int32_t(9))},  // unreadable as its type
      {u"Missing", Variant(int32_t(9)), Variant(int32_t(9))},
  };
  // The name is narrowed unit by unit for the trace message, which suffices for these ASCII names.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name)) + " default type " +
                 std::to_string(c.def.VarType()));
    Variant got = TqzRegistry::GetValue(HKEY_LOCAL_MACHINE, kKey, c.name, c.def, false);
    // The type is checked separately from the value, so a result of the wrong type fails here on
    // its own.
    EXPECT_EQ(got.VarType(), c.expected.VarType());
    EXPECT_EQ(got, c.expected) << WideToUtf8(VarToStr(got));
  }
  // Names ignore case; only "\\" separates names in a path ("/" belongs to a name).
  EXPECT_EQ(TqzRegistry::GetValue(HKEY_LOCAL_MACHINE, u"software\\KESTA\\system", u"dword1", Variant(int32_t(0)), false),
            Variant(int32_t(1)));
  // "/" is part of a name, so this path names a key that does not exist, and the default 0 comes
  // back.
  EXPECT_EQ(TqzRegistry::GetValue(HKEY_LOCAL_MACHINE, u"software/KESTA/system", u"dword1", Variant(int32_t(0)), false),
            Variant(int32_t(0)));
}

// CanCreate only adds the missing value to a key that already exists. It never creates the key
// itself.
TEST_F(TqzRegistryTest, GetValueCreatesOnlyTheMissingValueOfAnExistingKey) {
  // Missing key: default, nothing created even with CanCreate.
  EXPECT_EQ(TqzRegistry::GetValue(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Nowhere", u"X", Variant(int32_t(3)), true),
            Variant(int32_t(3)));
  EXPECT_FALSE(TqzRegistry::KeyExists(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Nowhere"));

  // Creates kKey so the next GetValue finds an existing key lacking "Port".
  Raw(u"Other", REG_SZ, RegSzBytes(u"x"));
  EXPECT_EQ(TqzRegistry::GetValue(HKEY_LOCAL_MACHINE, kKey, u"Port", Variant(int32_t(4040)), true),
            Variant(int32_t(4040)));
  ASSERT_NE(Stored(kKey, u"Port"), nullptr);
  // An int32 default is written as REG_DWORD holding 4040.
  EXPECT_EQ(Stored(kKey, u"Port")->Type, REG_DWORD);
  EXPECT_EQ(Stored(kKey, u"Port")->Data, RegDwordBytes(4040));

  EXPECT_EQ(TqzRegistry::GetValue(HKEY_LOCAL_MACHINE, kKey, u"Since", Variant::FromDate(EncodeDate(2024, 2, 29)), true),
            Variant::FromDate(EncodeDate(2024, 2, 29)));
  // A date default is written as ISO text. A leap day is used to check the day survives
  // formatting.
  EXPECT_EQ(Stored(kKey, u"Since")->Data, RegSzBytes(u"2024-02-29"));

  // Without CanCreate nothing is written.
  TqzRegistry::GetValue(HKEY_LOCAL_MACHINE, kKey, u"NotMe", Variant(u"d"), false);
  EXPECT_EQ(Stored(kKey, u"NotMe"), nullptr);
}

// Each case gives the stored type and bytes SetValue must write, then reads back with a default of
// the original kind to check the round trip.
TEST_F(TqzRegistryTest, SetValueStoresEachKindAndVerifies) {
  const TDateTime withTime = EncodeDate(2023, 5, 6) + EncodeTime(7, 8, 9, 0);
  const TDateTime withMs = EncodeDate(2023, 5, 6) + EncodeTime(7, 8, 9, 250);
  struct Case {
    const char16_t* name;
    Variant value;
    uint32_t type;
    RegBytes data;
    Variant readDefault;  // reading back with this default gives `value` again
  };
  const Case cases[] = {
      {u"Int", Variant(int32_t(-5)), REG_DWORD, RegDwordBytes(0xFFFFFFFBu), Variant(int32_t(0))},
      {u"Int64", Variant(int64_t(2147483647)), REG_DWORD, RegDwordBytes(0x7FFFFFFF), Variant(int32_t(0))},
      {u"Byte", Variant::FromInteger(varByte, 200), REG_DWORD, RegDwordBytes(200), Variant(int32_t(0))},
      {u"Double", Variant(1.5), REG_SZ, RegSzBytes(u" 1.50000000000000E+0000"), Variant(0.0)},
      {u"Bool", Variant(true), REG_DWORD, RegDwordBytes(1), Variant(false)},
      {u"False", Variant(false), REG_DWORD, RegDwordBytes(0), Variant(true)},
      {u"Date", Variant::FromDate(EncodeDate(2023, 5, 6)), REG_SZ, RegSzBytes(u"2023-05-06"), Variant::FromDate(0)},
      {u"DateTime", Variant::FromDate(withTime), REG_SZ, RegSzBytes(u"2023-05-06 07:08:09"), Variant::FromDate(0)},
      {u"DateMs", Variant::FromDate(withMs), REG_SZ, RegSzBytes(u"2023-05-06 07:08:09.250"), Variant::FromDate(0)},
      {u"Text", Variant(u"Grüße \"x\""), REG_SZ, RegSzBytes(u"Grüße \"x\""), Variant(u"")},
      {u"Ansi", Variant::FromAnsi("caf\xE9"), REG_SZ, RegSzBytes(u"café"), Variant(u"")},
      {u"Empty", Variant(), REG_SZ, RegSzBytes(u""), Variant(u"")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name)));
    ASSERT_TRUE(TqzRegistry::SetValue(HKEY_CURRENT_USER, kKey, c.name, c.value, true));
    const RegValue* v = Stored(kKey, c.name, HKEY_CURRENT_USER);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->Type, c.type);
    EXPECT_EQ(v->Data, c.data);
    Variant back = TqzRegistry::GetValue(HKEY_CURRENT_USER, kKey, c.name, c.readDefault, false);
    // Dates compare within 1e-9 days (under a tenth of a millisecond), numbers and booleans as
    // doubles, and everything else as text.
    if (c.value.VarType() == varDate) {
      EXPECT_EQ(back.VarType(), varDate);
      EXPECT_NEAR(back.AsDateTime(), c.value.AsDateTime(), 1e-9);  // the time of day is kept
    } else if (c.value.IsInteger() || c.value.VarType() == varBoolean || c.value.VarType() == varDouble) {
      EXPECT_EQ(back.AsDouble(), c.value.AsDouble());
    } else {
      EXPECT_EQ(VarToStr(back), VarToStr(c.value));
    }
  }
}

TEST_F(TqzRegistryTest, SetValueRefusesWhatItCannotStoreAndWritesNothing) {
  // One past each end of int32, a Null, and a LongWord 4294967295 that fits 32 unsigned bits but
  // not int32 are all refused.
  const Variant refused[] = {Variant(int64_t(1) << 31), Variant(int64_t(-2147483649LL)), Variant::Null(),
                             Variant::FromInteger(varLongWord, 4294967295LL)};
  for (const Variant& v : refused) {
    SCOPED_TRACE(v.VarType());
    EXPECT_FALSE(TqzRegistry::SetValue(HKEY_LOCAL_MACHINE, kKey, u"Bad", v, false));
    // Refusal writes nothing: no value named "Bad" appears after any case.
    EXPECT_FALSE(TqzRegistry::ValueExists(HKEY_LOCAL_MACHINE, kKey, u"Bad"));
  }
  // A hive that cannot be written: False, not an exception.
  qztest::ScopedEnv unwritable("KESTA_REGISTRY_DIR", "/proc/no-such-dir");
  // The failing write is reported as false; the test would abort if it threw.
  EXPECT_FALSE(TqzRegistry::SetValue(HKEY_LOCAL_MACHINE, kKey, u"X", Variant(u"y"), false));
}

TEST_F(TqzRegistryTest, DeleteValueAndDeleteKey) {
  Raw(u"A", REG_SZ, RegSzBytes(u"1"));
  // A missing key counts as success. A missing value in an existing key fails unless the fourth
  // argument is true.
  EXPECT_TRUE(TqzRegistry::DeleteValue(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Missing", u"A", false));  // no key: True
  EXPECT_FALSE(TqzRegistry::DeleteValue(HKEY_LOCAL_MACHINE, kKey, u"Nope", false));
  EXPECT_TRUE(TqzRegistry::DeleteValue(HKEY_LOCAL_MACHINE, kKey, u"Nope", true));  // gone is gone
  // Value names ignore case: "a" removes "A".
  EXPECT_TRUE(TqzRegistry::DeleteValue(HKEY_LOCAL_MACHINE, kKey, u"a", false));
  EXPECT_FALSE(TqzRegistry::ValueExists(HKEY_LOCAL_MACHINE, kKey, u"A"));

  ASSERT_TRUE(TqzRegistry::SetValue(HKEY_LOCAL_MACHINE, u"SOFTWARE\\kesta\\Tree\\Deep\\Deeper", u"v", Variant(u"1"), false));
  // DeleteKey removes the whole subtree below the key but keeps its parent.
  EXPECT_TRUE(TqzRegistry::DeleteKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\kesta\\Tree"));
  EXPECT_FALSE(TqzRegistry::KeyExists(HKEY_LOCAL_MACHINE, u"SOFTWARE\\kesta\\Tree\\Deep"));
  EXPECT_TRUE(TqzRegistry::KeyExists(HKEY_LOCAL_MACHINE, u"SOFTWARE\\kesta"));
  // A second delete of the same key, or of the empty path, reports false.
  EXPECT_FALSE(TqzRegistry::DeleteKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\kesta\\Tree"));
  EXPECT_FALSE(TqzRegistry::DeleteKey(HKEY_LOCAL_MACHINE, u""));
}

TEST_F(TqzRegistryTest, RenameKeyMovesTheSubtreeAndReportsWhenNothingHappened) {
  ASSERT_TRUE(TqzRegistry::SetValue(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Old", u"top", Variant(int32_t(1)), false));
  ASSERT_TRUE(TqzRegistry::SetValue(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Old\\Sub", u"inner", Variant(u"x"), false));
  ASSERT_TRUE(TqzRegistry::SetValue(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Taken", u"keep", Variant(u"me"), false));

  // The target exists under another case, so nothing moves: the source keeps its subtree and the
  // target keeps its value.
  EXPECT_FALSE(TqzRegistry::RenameKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Old", u"SOFTWARE\\taken"));  // exists
  EXPECT_TRUE(TqzRegistry::KeyExists(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Old\\Sub"));
  EXPECT_EQ(TqzRegistry::GetValue(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Taken", u"keep", Variant(u""), false), Variant(u"me"));
  EXPECT_FALSE(TqzRegistry::RenameKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Absent", u"SOFTWARE\\New"));
  EXPECT_FALSE(TqzRegistry::KeyExists(HKEY_LOCAL_MACHINE, u"SOFTWARE\\New"));
  // A key cannot be moved into its own subtree, so the source stays in place.
  EXPECT_FALSE(TqzRegistry::RenameKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Old", u"SOFTWARE\\Old\\Sub\\Inside"));
  EXPECT_TRUE(TqzRegistry::KeyExists(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Old"));

  // Missing parents of the target ("Moved") are created, and values and subkeys travel with the
  // key.
  EXPECT_TRUE(TqzRegistry::RenameKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Old", u"SOFTWARE\\Moved\\Here"));
  EXPECT_FALSE(TqzRegistry::KeyExists(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Old"));
  EXPECT_EQ(TqzRegistry::GetValue(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Moved\\Here", u"top", Variant(int32_t(0)), false),
            Variant(int32_t(1)));
  EXPECT_EQ(TqzRegistry::GetValue(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Moved\\Here\\Sub", u"inner", Variant(u""), false),
            Variant(u"x"));
  TStringList names;
  ASSERT_TRUE(TqzRegistry::GetSubKeys(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Moved", names, false));
  ASSERT_EQ(names.Count(), 1);
  EXPECT_EQ(names[0], u"Here");  // the new name's case
}

TEST_F(TqzRegistryTest, ListingFillsOnlyForExistingKeys) {
  // Setting the unnamed value creates each subkey. "Alpha" is capitalised so the listing order
  // shows sorting ignores case.
  for (const char16_t* n : {u"beta", u"Alpha", u"gamma"})
    ASSERT_TRUE(TqzRegistry::SetValue(HKEY_LOCAL_MACHINE, UnicodeString(u"SOFTWARE\\L\\") + n, u"", Variant(u""), false));
  ASSERT_TRUE(TqzRegistry::SetValue(HKEY_LOCAL_MACHINE, u"SOFTWARE\\L", u"z", Variant(u"1"), false));
  ASSERT_TRUE(TqzRegistry::SetValue(HKEY_LOCAL_MACHINE, u"SOFTWARE\\L", u"a", Variant(u"2"), false));

  TStringList list;
  list.Add(u"old");
  ASSERT_TRUE(TqzRegistry::GetSubKeys(HKEY_LOCAL_MACHINE, u"SOFTWARE\\L", list, false));
  // Subkeys are sorted ignoring case, and the list's earlier "old" entry is replaced.
  EXPECT_EQ(list.Text(), u"Alpha\r\nbeta\r\ngamma\r\n");  // alphabetical, contents replaced
  ASSERT_TRUE(TqzRegistry::GetAttributes(HKEY_LOCAL_MACHINE, u"SOFTWARE\\L", list, false));
  // Value names keep creation order ("z" before "a"), not sorted order.
  EXPECT_EQ(list.Text(), u"z\r\na\r\n");  // creation order

  // A missing key: without CanCreate nothing happens and the answer says so; with it the key is
  // created and the list left alone.
  for (bool values : {false, true}) {
    SCOPED_TRACE(values);
    UnicodeString key = values ? u"SOFTWARE\\NewA" : u"SOFTWARE\\NewS";
    TStringList l;
    l.Add(u"keep");
    auto call = [&](bool canCreate) {
      return values ? TqzRegistry::GetAttributes(HKEY_LOCAL_MACHINE, key, l, canCreate)
                    : TqzRegistry::GetSubKeys(HKEY_LOCAL_MACHINE, key, l, canCreate);
    };
    // Without CanCreate the call fails and creates nothing. With it the key appears and the call
    // succeeds, but the list keeps "keep" rather than being emptied.
    EXPECT_FALSE(call(false));
    EXPECT_FALSE(TqzRegistry::KeyExists(HKEY_LOCAL_MACHINE, key));
    EXPECT_TRUE(call(true));
    EXPECT_TRUE(TqzRegistry::KeyExists(HKEY_LOCAL_MACHINE, key));
    ASSERT_EQ(l.Count(), 1);
    EXPECT_EQ(l[0], u"keep");
  }
}

TEST_F(TqzRegistryTest, ClassIDAvailableLooksUnderClassesRoot) {
  TGUID g{0x00020906, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
  // Nothing is registered yet, so the lookup fails.
  EXPECT_FALSE(TqzRegistry::ClassIDAvailable(g));
  // The id is stored as CLSID\{...} under HKEY_CLASSES_ROOT. That is where ClassIDAvailable looks,
  // whether given a TGUID or its text.
  ASSERT_TRUE(TqzRegistry::SetValue(HKEY_CLASSES_ROOT, u"CLSID\\{00020906-0000-0000-C000-000000000046}", u"",
                                    Variant(u"Word.Document"), false));
  EXPECT_TRUE(TqzRegistry::ClassIDAvailable(g));
  // Lowercase hex finds the uppercase key, as key names ignore case.
  EXPECT_TRUE(TqzRegistry::ClassIDAvailable(AnsiString("{00020906-0000-0000-c000-000000000046}")));
  EXPECT_FALSE(TqzRegistry::ClassIDAvailable(AnsiString("{00000000-0000-0000-0000-000000000000}")));
}


// exit() in one thread while others read and write the registry: the cache is never freed under
// them, so every such process ends with its exit code, never a crash (a hundred processes).
TEST_F(TqzRegistryTest, ExitWhileOtherThreadsUseTheRegistry) {
  // Gives the children's readers an existing value under SOFTWARE\kesta.
  ASSERT_TRUE(TqzRegistry::SetValue(HKEY_LOCAL_MACHINE, u"SOFTWARE\\kesta", u"Port", Variant(4711), false));
  int crashed = 0;
  for (int run = 0; run < 100; ++run) {
    // Each run forks a child, so an exit that crashes ends only that child. The parent counts it
    // through the wait status.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::atomic<int> started{0};
      for (int t = 0; t < 4; ++t) {
        // Detached threads loop forever, clearing the cache, reading, and on thread 0 writing
        // every sixteenth pass, so static teardown during exit races with live registry use.
        std::thread([&started, t] {
          ++started;
          for (int i = 0;; ++i) {
            platform::Registry::ClearCache();
            TqzRegistry::GetValue(HKEY_LOCAL_MACHINE, u"SOFTWARE\\kesta", u"Port", Variant(0), false);
            if (t == 0 && i % 16 == 0) TqzRegistry::SetValue(HKEY_LOCAL_MACHINE, u"SOFTWARE\\kesta", u"N", Variant(i), false);
          }
        }).detach();
      }
      while (started.load() < 4) std::this_thread::yield();
      std::exit(7);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Any end other than a normal exit with code 7, such as a signal, counts as a crash.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 7) ++crashed;
  }
  EXPECT_EQ(crashed, 0) << "of 100 processes";
}
}  // namespace
