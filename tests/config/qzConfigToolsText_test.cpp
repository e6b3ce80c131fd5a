// The XML configuration text: the example document, build then parse for every writer option,
// compressed values and the change-protection hash checked with python's zlib and md5sum, the
// format versions of the reader, failures, and files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CodePage.h"
#include "Exceptions.h"
#include "FormatSettings.h"
#include "SysUtils.h"
#include "TestSupport.h"
#include "qzConfigTools.h"

namespace {

// Converts a UnicodeString to UTF-8 so that messages and paths can be streamed into gtest failure
// output and compared with std::string.
std::string N(const UnicodeString& w) { return platform::WideToUtf8(w); }

// Each test runs with invariant format settings, so numbers and dates are written the same way
// whatever the machine's locale (for example "2.5" and not "2,5"). TearDown restores the settings.
// dir_ is a temporary directory that holds the files the external tools read.
class ConfigTextTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::SetFormatSettings(platform::InvariantFormatSettings()); }
  void TearDown() override { platform::ResetFormatSettings(); }
  qztest::TempDir dir_{"cfgtext"};

  // Writes the bytes to a file in the test's temporary directory and returns its path, so that
  // xmllint, python and LoadConfig can read the exact text.
  std::string Write(const std::string& name, const std::string& bytes) {
    const std::string path = dir_.Path() + "/" + name;
    qztest::WriteFile(path, bytes);
    return path;
  }
};

// Holds the 256 byte values 0..255 in order, including NUL and bytes that are invalid as UTF-8 on
// their own, so a binary value must come back byte for byte.
std::string AllBytes() {
  std::string s;
  for (int i = 0; i < 256; ++i) s.push_back(static_cast<char>(i));
  return s;
}

// One part of the round-trip list and what each kind of text gives back.
struct Row {
  // The path passed to AddConfigParam, with '/' separating enclosing elements.
  std::u16string param;
  // The value as it is handed to the writer.
  Variant value;
  // Marks the part as binary: it is written Base64 and compared exactly in every mode, which is
  // why binary rows leave typedBack and untypedText empty.
  bool binary;
  Variant typedBack;           // typed, uncompressed
  std::u16string untypedText;  // untyped, uncompressed (always a UTF-16 text)
};

// flatOnly is set when names go into attributes, because the writer refuses nested paths in that
// mode (see ExampleDocument). Otherwise the nested rows are added after the flat ones.
std::vector<Row> RoundTripRows(bool flatOnly) {
  // The time of day is (10*3600 + 20*60 + 30) / 86400 = 37230 / 86400 of a day, added to the
  // encoded date so the value has a fractional part.
  const TDateTime when = platform::EncodeDate(2026, 12, 11) + (10 * 3600 + 20 * 60 + 30) / 86400.0;
  // The text covers a surrogate pair, every XML special character, a non-ASCII letter, CRLF and a
  // tab. All of them must survive each writer mode.
  const std::u16string text = u"alpha \U0001F600 <&>\"' \u00e4\r\nline2\ttab";
  // "Big" is -(2^53 + 1), which a double cannot hold, so it only survives if the reader keeps it
  // as int64. "my key:1", "xmlThing" and "2nd" cannot stand as element names as written; "2nd" is
  // kept the way "1st" is in ExampleDocument.
  std::vector<Row> rows = {
      {u"Server", Variant(UnicodeString(text)), false, Variant(UnicodeString(text)), text},
      {u"Empty", Variant(UnicodeString()), false, Variant(UnicodeString()), u""},
      {u"Ansi", Variant::FromAnsi("caf\xE9"), false, Variant(UnicodeString(u"caf\u00e9")), u"caf\u00e9"},
      {u"Retries", Variant(3), false, Variant(int64_t(3)), u"3"},
      {u"Big", Variant(int64_t(-9007199254740993LL)), false, Variant(int64_t(-9007199254740993LL)),
       u"-9007199254740993"},
      {u"Ratio", Variant(2.5), false, Variant(2.5), u"2.5"},
      {u"Flag", Variant(true), false, Variant(true), u"true"},
      {u"When", Variant::FromDate(when), false, Variant::FromDate(when), VarToStr(Variant::FromDate(when))},
      {u"Logo", Variant::FromAnsi("abc"), true, Variant(), u""},
      {u"Blob", Variant::FromAnsi(AllBytes()), true, Variant(), u""},
      {u"NoBytes", Variant::FromAnsi(""), true, Variant(), u""},
      {u"my key:1", Variant(u"spaced"), false, Variant(u"spaced"), u"spaced"},
      {u"xmlThing", Variant(u"x"), false, Variant(u"x"), u"x"},
      {u"2nd", Variant(u"digit"), false, Variant(u"digit"), u"digit"},
      {u"Spaces", Variant(u" \t "), false, Variant(u" \t "), u" \t "},
  };
  // The nested rows include a value with a child below it ("hold", "ws"), the same path twice
  // ("dup/x"), and non-ASCII names in both the enclosing and the inner element.
  if (!flatOnly) {
    const std::vector<Row> nested = {
        {u"1st/Mode", Variant(true), false, Variant(true), u"true"},
        {u"a b/x", Variant(u"1"), false, Variant(u"1"), u"1"},
        {u"a_b/y", Variant(u"2"), false, Variant(u"2"), u"2"},
        {u"grp", Variant(u"g"), false, Variant(u"g"), u"g"},
        {u"grp/sub/deep", Variant(7), false, Variant(int64_t(7)), u"7"},
        {u"grp/sub/deep2", Variant::FromAnsi("\x01\x02"), true, Variant(), u""},
        {u"hold", Variant(UnicodeString()), false, Variant(UnicodeString()), u""},
        {u"hold/in", Variant(u"v"), false, Variant(u"v"), u"v"},
        {u"ws", Variant(u"  "), false, Variant(u"  "), u"  "},
        {u"ws/in", Variant(u"i"), false, Variant(u"i"), u"i"},
        {u"dup/x", Variant(u"first"), false, Variant(u"first"), u"first"},
        {u"dup/x", Variant(u"second"), false, Variant(u"second"), u"second"},
        {u"Stra\u00dfe/\u00c4rger \U0001F600", Variant(u"u"), false, Variant(u"u"), u"u"},
    };
    // The flat rows come first. The check compares parts by index, so the reader must return the
    // parts in the order the writer wrote them.
    rows.insert(rows.end(), nested.begin(), nested.end());
  }
  return rows;
}

}  // namespace

// The example list written typed and uncompressed: well-formed for xmllint, laid out as
// documented, and its values read back by python's own parser and by ours.
TEST_F(ConfigTextTest, ExampleDocument) {
  TqzConfigTools tools;
  // The four parts are a string, an integer, a bool under the enclosing path "1st", and a binary
  // value.
  tools.AddConfigParam(u"Server", Variant(u"alpha"), false, false);
  tools.AddConfigParam(u"Retries", Variant(3), false, false);
  tools.AddConfigParam(u"1st/Mode", Variant(true), false, false);
  tools.AddConfigParam(u"Logo", Variant::FromAnsi("abc"), true, false);
  // The call passes the root name, then compress = false, typed = true and names-in-attributes =
  // false; the same argument order is used throughout the file.
  const AnsiString text = tools.BuiltConfigString(u"Settings", false, true, false);
  // "1st" cannot begin an element name, so it is written as "_1st" with the real name in its Name
  // attribute. The typed bool is written "True", and "abc" is written as its Base64 form "YWJj".
  EXPECT_EQ(text,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<Settings FormatVersion=\"2.0\" Compressed=\"false\" Encoding=\"none\">"
            "<Server Type=\"UCS4STR\">alpha</Server><Retries Type=\"INT\">3</Retries>"
            "<_1st Name=\"1st\"><Mode Type=\"BOOLEAN\">True</Mode></_1st>"
            "<Logo Type=\"BINARY\">YWJj</Logo></Settings>");
  const std::string path = Write("example.xml", text);
  // xmllint --noout prints nothing and exits 0 only for a well-formed document. Its error text is
  // shown if it fails.
  const auto lint = qztest::RunProcess({"xmllint", "--noout", path});
  EXPECT_EQ(lint.ExitCode, 0) << lint.Err;
  // Python walks every element below the root and prints its tag, Name, Type and text, decoding
  // Base64 for BINARY. This checks the layout with a parser independent of ours.
  const std::string py = qztest::RunPython(
      "import sys, base64, xml.etree.ElementTree as ET\n"
      "r = ET.parse(sys.argv[1]).getroot()\n"
      "print(r.tag, r.get('FormatVersion'), r.get('Compressed'), r.get('Encoding'))\n"
      "for e in r.iter():\n"
      "    if e is r: continue\n"
      "    t = e.text or ''\n"
      "    if e.get('Type') == 'BINARY': t = base64.b64decode(t).decode()\n"
      "    print(e.tag, e.get('Name'), e.get('Type'), t)\n",
      {path});
  // The enclosing _1st element has no Type and no text, so python prints None and an empty string
  // for it.
  EXPECT_EQ(py,
            "Settings 2.0 false none\n"
            "Server None UCS4STR alpha\n"
            "Retries None INT 3\n"
            "_1st 1st None \n"
            "Mode None BOOLEAN True\n"
            "Logo None BINARY abc\n");

  TqzConfigTools back;
  UnicodeString root;
  // The third argument asks for an exception on failure instead of a false return. root receives
  // the root element's name.
  ASSERT_TRUE(back.ParseConfigString(text, root, true)) << N(back.Message);
  back.RootNodeName = root;
  EXPECT_EQ(root, u"Settings");
  ASSERT_EQ(back.GetListSize(), 4);  // the enclosing '1st' makes no part
  // The part is found as "server" although it was written "Server": the lookup ignores case here,
  // as it does in SaveAndLoadFiles.
  EXPECT_EQ(back.GetConfigParam(u"server"), Variant(u"alpha"));
  // A Type="INT" value comes back as int64, not as the int it was written from.
  EXPECT_EQ(back.GetConfigParam(u"Retries"), Variant(int64_t(3)));
  EXPECT_EQ(back.GetConfigParam(u"1st/Mode"), Variant(true));
  EXPECT_EQ(back.GetConfigParam(u"Logo"), Variant::FromAnsi("abc"));
  // GetConfigParamListId gives the part's index in ConfigList. The Binary flag is restored from
  // Type="BINARY".
  EXPECT_TRUE(back.ConfigList[back.GetConfigParamListId(u"Logo")].Binary);

  // Names in attributes: the nested part is refused, the flat ones become "Field" elements.
  EXPECT_THROW(tools.BuiltConfigString(u"Settings", false, true, true), Exception);
  EXPECT_EQ(tools.Message, u"node paths and nodenamebyattribute is not supported");
  // Once the nested part is removed, the same writer mode succeeds and clears Message. Binary
  // parts still carry Type="BINARY" even though the text is untyped.
  tools.DeleteConfigParam(u"1st/Mode");
  const AnsiString byAttr = tools.BuiltConfigString(u"Settings", false, false, true);
  EXPECT_TRUE(tools.Message.empty());
  EXPECT_NE(byAttr.find("<Field Name=\"Server\">alpha</Field><Field Name=\"Retries\">3</Field>"
                        "<Field Name=\"Logo\" Type=\"BINARY\">YWJj</Field>"),
            std::string::npos)
      << byAttr;
}

// A currency amount written into the untyped document keeps every digit (up to 19): each element's
// text, read by python's XML parser, equals the amount by python's decimal arithmetic, and also as
// an attribute.
TEST_F(ConfigTextTest, CurrencyValuesKeepEveryDigit) {
  // The amounts are currency values scaled by 10^4. INT64_MAX, 9223372036854775807, must read
  // 922337203685477.5807, and 1234567890123450000 must read 123456789012345 once the four zero
  // decimals are dropped.
  const std::vector<int64_t> amounts = {INT64_MAX, INT64_MIN, 123456789012345678, 1234567890123450000, 1, -100, 0};
  TqzConfigTools tools;
  for (size_t i = 0; i < amounts.size(); ++i) {
    // The id returned by AddConfigParam is used to attach the same amount as the attribute "same",
    // so the attribute path is checked as well.
    const int id = tools.AddConfigParam(u"A" + platform::IntToStr(static_cast<int>(i)),
                                        Variant::FromCurrencyScaled(amounts[i]), false, false);
    tools.AddAttribute(id, u"same", Variant::FromCurrencyScaled(amounts[i]));
  }
  const std::string path = Write("amounts.xml", tools.BuiltConfigString(u"Settings", false, false, false));
  std::vector<std::string> args = {path};
  // The raw scaled integers are passed as arguments, so python computes the expected amount with
  // exact decimal arithmetic (scaleb(-4)) and no floating point.
  for (int64_t a : amounts) args.push_back(std::to_string(a));
  const std::string py = qztest::RunPython(
      "import sys, decimal, xml.etree.ElementTree as ET\n"
      "r = ET.parse(sys.argv[1]).getroot()\n"
      "for e, scaled in zip(r, sys.argv[2:]):\n"
      "    want = decimal.Decimal(scaled).scaleb(-4)\n"
      "    print(e.text, decimal.Decimal(e.text) == want, decimal.Decimal(e.get('same')) == want)\n",
      args);
  EXPECT_EQ(py,
            "922337203685477.5807 True True\n"
            "-922337203685477.5808 True True\n"
            "12345678901234.5678 True True\n"
            "123456789012345 True True\n"
            "0.0001 True True\n"
            "-0.01 True True\n"
            "0 True True\n");
}

// Build then parse gives the list back for every combination of the writer's options.
TEST_F(ConfigTextTest, RoundTripEveryOption) {
  // The four bits of mask choose compress, typed, names-in-attributes and change protection,
  // giving all 16 combinations.
  for (int mask = 0; mask < 16; ++mask) {
    const bool compress = mask & 1, typed = mask & 2, byAttr = mask & 4, protect = mask & 8;
    SCOPED_TRACE(::testing::Message() << "compress " << compress << " typed " << typed << " byAttr " << byAttr
                                      << " protect " << protect);
    const std::vector<Row> rows = RoundTripRows(byAttr);
    TqzConfigTools tools;
    // With protection on, the writer adds a hash, and the reader below has protection on too, so
    // it checks that hash.
    tools.ChangeProtection = protect;
    for (const Row& r : rows) {
      const int id = tools.AddConfigParam(r.param, r.value, r.binary, false);
      ASSERT_GE(id, 0);
      // The attributes go on one flat part and one nested part that also has a child below it.
      // Their text holds XML special characters and a surrogate pair.
      if (r.param == u"Server" || r.param == u"hold") {
        tools.AddAttribute(id, u"unit", Variant(u"m<s>&\"' \U0001F600"));
        tools.AddAttribute(id, u"count", Variant(5));
        tools.AddAttribute(id, u"on", Variant(false));
      }
    }
    const AnsiString text = tools.BuiltConfigString(u"qzConfig", compress, typed, byAttr);
    // "-" makes xmllint read the document from stdin.
    const auto lint = qztest::RunProcess({"xmllint", "--noout", "-"}, text);
    EXPECT_EQ(lint.ExitCode, 0) << lint.Err;

    TqzConfigTools back;
    back.ChangeProtection = protect;
    UnicodeString root;
    // With false as the third argument, a failure returns false instead of throwing. The message
    // and the whole text are printed.
    ASSERT_TRUE(back.ParseConfigString(text, root, false)) << N(back.Message) << "\n" << text;
    EXPECT_EQ(root, u"qzConfig");
    // One part per row: both "dup/x" entries are kept, and so are values that have children.
    ASSERT_EQ(back.GetListSize(), static_cast<int>(rows.size())) << text;
    for (size_t i = 0; i < rows.size(); ++i) {
      const Row& r = rows[i];
      const TqzConfigPart& p = back.ConfigList[static_cast<int>(i)];
      SCOPED_TRACE(N(r.param));
      EXPECT_EQ(p.Param, r.param);
      // SORTL must equal the key ConfigKey derives from the path, so lookups by key work after a
      // parse.
      EXPECT_EQ(p.SORTL, TqzConfigTools::ConfigKey(r.param));
      EXPECT_EQ(p.Binary, r.binary);
      if (r.binary) {
        EXPECT_EQ(p.Value, r.value);
      } else if (compress) {
        EXPECT_EQ(p.Value, Variant::FromOleStr(VarToStr(r.value)));
      } else if (typed) {
        // Typed and uncompressed values return their typed form: ints as int64, and the ANSI
        // "caf\xE9" as a UnicodeString holding U+00E9.
        EXPECT_EQ(p.Value, r.typedBack);
      } else {
        // Untyped values are always strings, holding the text the value was written as.
        EXPECT_TRUE(p.Value.IsString());
        EXPECT_EQ(VarToStr(p.Value), r.untypedText);
      }
      if (r.param == u"Server" || r.param == u"hold") {
        // Attributes come back in the order they were added, and always as text: 5 becomes "5" and
        // false becomes "false".
        ASSERT_EQ(p.Attributes.size(), 3u);
        EXPECT_EQ(p.Attributes[0].Name, u"unit");
        EXPECT_EQ(p.Attributes[0].Value, Variant(u"m<s>&\"' \U0001F600"));
        EXPECT_EQ(p.Attributes[1].Value, Variant(u"5"));
        EXPECT_EQ(p.Attributes[2].Value, Variant(u"false"));
      } else {
        EXPECT_TRUE(p.Attributes.empty());
      }
    }
  }
}

// A compressed text decoded independently: every element's text is Base64 of a zlib stream of a
// 4-byte little-endian count and the bytes.
TEST_F(ConfigTextTest, CompressedValuesDecodeWithPython) {
  TqzConfigTools tools;
  tools.AddConfigParam(u"Server", Variant(u"alpha \U0001F600"), false, false);
  tools.AddConfigParam(u"Retries", Variant(3), false, false);
  tools.AddConfigParam(u"Blob", Variant::FromAnsi(AllBytes() + AllBytes()), true, false);
  const AnsiString text = tools.BuiltConfigString(u"Settings", true, true, false);
  // The root declares compression and the Base64 encoding of the values.
  EXPECT_NE(text.find("Compressed=\"true\" Encoding=\"Base64\""), std::string::npos);
  // For each element, python decodes Base64, inflates the zlib stream, reads a little-endian int32
  // count, and checks that exactly that many bytes follow. It also checks that no Base64 line is
  // longer than 76 characters, then prints the payload as hex.
  const std::string out = qztest::RunPython(
      "import sys, zlib, base64, struct, xml.etree.ElementTree as ET\n"
      "r = ET.fromstring(sys.stdin.buffer.read())\n"
      "for e in r:\n"
      "    raw = zlib.decompress(base64.b64decode(e.text))\n"
      "    n = struct.unpack('<i', raw[:4])[0]\n"
      "    assert len(raw) == 4 + n\n"
      "    lines = e.text.replace('\\r', '').split('\\n')\n"
      "    assert all(len(l) <= 76 for l in lines)\n"
      "    print(e.tag, e.get('Type'), raw[4:].hex())\n",
      {}, text);
  // The blob is AllBytes twice, so the expected payload is 512 bytes, written as 1024 hex digits.
  const std::string blobHex = [] {
    std::string h;
    for (int k = 0; k < 2; ++k)
      for (int i = 0; i < 256; ++i) {
        char b[3];
        snprintf(b, sizeof b, "%02x", i);
        h += b;
      }
    return h;
  }();
  // "alpha" and a space are 616c70686120 and the emoji is f09f9880 in UTF-8. The integer 3 is
  // compressed as its text "3", which is 0x33.
  EXPECT_EQ(out, "Server UCS4STR 616c70686120f09f9880\nRetries INT 33\nBlob BINARY " + blobHex + "\n");

  // A value that declares more bytes than allowed is refused before anything is allocated.
  const std::string bomb = qztest::RunPython(
      "import sys, zlib, base64, struct\n"
      "sys.stdout.write(base64.b64encode(zlib.compress(struct.pack('<i', 5000) + b'x' * 5000)).decode())\n");
  TqzConfigTools back;
  back.MaxValueSize = 4096;
  // "yes" counts as compressed. The element has no Type, so its value is read as text.
  const std::string doc = "<R Compressed=\"yes\"><v>" + bomb + "</v></R>";
  // The declared count of 5000 exceeds the 4096 limit, so the parse fails with a message.
  EXPECT_FALSE(back.ParseConfigString(doc));
  EXPECT_FALSE(back.Message.empty());
  // A count equal to MaxValueSize is accepted: 5000 <= 5000.
  back.MaxValueSize = 5000;
  ASSERT_TRUE(back.ParseConfigString(doc)) << N(back.Message);
  EXPECT_EQ(VarToStr(back.GetConfigParam(u"v")), UnicodeString(5000, u'x'));
}

// The hash: MD5 over each part's path, value text and attributes, then the salt, recomputed
// with md5sum; any change to the text fails the check.
TEST_F(ConfigTextTest, ChangeProtection) {
  TqzConfigTools tools;
  tools.ChangeProtection = true;
  // The hash input covers the path "a", the value "xä" in UTF-8, the attribute name "k" and its
  // value "v", then "n" and "12", with no separators between them.
  tools.AddConfigParam(u"a", Variant(u"x\u00e4"), false, false);
  tools.AddAttribute(0, u"k", Variant(u"v"));
  tools.AddConfigParam(u"n", Variant(12), false, false);
  const AnsiString text = tools.BuiltConfigString(u"Cfg", false, true, false);
  // The salt is appended after every part's text.
  const std::string salt = "7919" "104729" "31" "65537" "2147483647" "97" "2026" "1299709" "8191";
  // md5sum hashes stdin. The value bytes C3 A4 are "ä" in UTF-8.
  const auto md5 = qztest::RunProcess({"md5sum"}, "ax\xC3\xA4kv" "n12" + salt);
  ASSERT_EQ(md5.ExitCode, 0);
  // md5sum prints 32 lower-case hex digits followed by a file name. The writer writes the hash in
  // upper case, so the digits are upper-cased to compare.
  std::string expected = md5.Out.substr(0, 32);
  for (char& c : expected) c = static_cast<char>(toupper(c));
  EXPECT_NE(text.find(" Hash=\"" + expected + "\""), std::string::npos) << text;

  // Replaces only the first occurrence of from, so each case changes exactly one spot in the text.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string t = text;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  std::string lower = expected;
  for (char& c : lower) c = static_cast<char>(tolower(c));
  struct Case {
    std::string name;
    std::string text;
    bool ok;
  };
  // A hash longer than 32 characters still passes, as the expected results show. Lower case, a
  // leading blank and a missing hash all fail: the compare is exact and case-sensitive.
  const std::vector<Case> cases = {
      {"as written", text, true},
      {"hash longer than 32 characters", replaced(expected, expected + "ZZ"), true},
      {"value changed", replaced(">12<", ">13<"), false},
      {"attribute changed", replaced("k=\"v\"", "k=\"w\""), false},
      {"hash dropped", replaced(" Hash=\"" + expected + "\"", ""), false},
      {"hash in lower case", replaced(expected, lower), false},
      {"hash with a blank", replaced(expected, " " + expected), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TqzConfigTools back;
    back.ChangeProtection = true;
    EXPECT_EQ(back.ParseConfigString(c.text), c.ok);
    if (!c.ok) {
      EXPECT_EQ(back.Message, u"change protection hash mismatch");
      // After a mismatch, both parts that were read stay in the list, although the parse returns
      // false.
      EXPECT_EQ(back.GetListSize(), 2);  // the parts read are kept
      UnicodeString root;
      // With the throw flag set, the same mismatch raises an Exception.
      EXPECT_THROW(back.ParseConfigString(c.text, root, true), Exception);
    }
    TqzConfigTools unprotected;
    // A reader without ChangeProtection ignores the hash, so every case parses, the tampered ones
    // included.
    EXPECT_TRUE(unprotected.ParseConfigString(c.text));
  }
}

// The part names, attributes and compression the reader takes from each format version.
TEST_F(ConfigTextTest, FormatVersions) {
  struct Case {
    // params is the list of part paths expected in order. extras tells whether the unknown
    // attribute extra="e" is kept on the part.
    std::string version;  // empty: no FormatVersion attribute
    std::vector<std::string> params;
    bool extras;
  };
  // Before 1.4 the Name attribute is ignored, so the tag "item" is the path. In 1.4 and 1.5 the
  // Name is used but the enclosing element adds nothing. From 1.6 on, and for unknown or missing
  // versions, the path becomes "Group/Item". Extra attributes are kept from 1.3 on.
  const Case cases[] = {
      {"1.0", {"item", "plain"}, false},        {"1.2", {"item", "plain"}, false},
      {"1.3", {"item", "plain"}, true},         {"1.4", {"Item", "plain"}, true},
      {"1.5", {"Item", "plain"}, true},         {"1.6", {"Group/Item", "plain"}, true},
      {"2.0", {"Group/Item", "plain"}, true},   {"2.1", {"Group/Item", "plain"}, true},
      {"9.9", {"Group/Item", "plain"}, true},   {"", {"Group/Item", "plain"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    const std::string attr = c.version.empty() ? "" : " FormatVersion=\"" + c.version + "\"";
    // The text also has a comment, loose text between elements and a processing instruction inside
    // plain. None of them may add a part or change plain's value "p".
    const std::string text = "<?xml version=\"1.0\"?>\n<R" + attr +
                             "><!-- note --><grp Name=\"Group\"><item Name=\"Item\" Type=\"INT\" extra=\"e\">5</item>"
                             "</grp>text<plain>p<?pi x?></plain></R>";
    TqzConfigTools tools;
    ASSERT_TRUE(tools.ParseConfigString(text)) << N(tools.Message);
    std::vector<std::string> params;
    for (const TqzConfigPart& p : tools.ConfigList) params.push_back(N(p.Param));
    EXPECT_EQ(params, c.params);
    // Type="INT" is honoured in every version, so the value is int64 5.
    EXPECT_EQ(tools.ConfigList[0].Value, Variant(int64_t(5)));
    // Name and Type are not counted among the part's attributes; only extra="e" is.
    EXPECT_EQ(tools.ConfigList[0].Attributes.size(), c.extras ? 1u : 0u);
    EXPECT_EQ(tools.ConfigList[1].Value, Variant(u"p"));
  }
  EXPECT_EQ(TqzConfigTools::GetConfigFormatVersion(u"1.8"), qzFV_18);
  // The trailing blank makes "2.0 " unknown: the version string must match exactly.
  EXPECT_EQ(TqzConfigTools::GetConfigFormatVersion(u"2.0 "), qzFV_Unknown);

  // "Compressed" is a yes-word.
  const std::string packed = qztest::RunPython(
      "import sys, zlib, base64, struct\n"
      "sys.stdout.write(base64.b64encode(zlib.compress(struct.pack('<i', 2) + b'ok')).decode())\n");
  // These words, "TRUE" included, switch on decompression, so the value comes back as the OLE
  // string "ok".
  for (const char* word : {"true", "yes", "1", "TRUE"}) {
    TqzConfigTools tools;
    ASSERT_TRUE(tools.ParseConfigString("<R Compressed=\"" + std::string(word) + "\"><v>" + packed + "</v></R>"))
        << word << N(tools.Message);
    EXPECT_EQ(tools.GetConfigParam(u"v"), Variant::FromOleStr(u"ok")) << word;
  }
  // Any other word, the empty one included, leaves the Base64 text as the value, unchanged.
  for (const char* word : {"false", "no", "0", ""}) {
    TqzConfigTools tools;
    ASSERT_TRUE(tools.ParseConfigString("<R Compressed=\"" + std::string(word) + "\"><v>" + packed + "</v></R>"));
    EXPECT_EQ(tools.GetConfigParam(u"v"), Variant(platform::Utf8ToWide(packed))) << word;
  }
}

// Texts the reader refuses or takes as empty, and lists the writer refuses.
TEST_F(ConfigTextTest, Failures) {
  TqzConfigTools tools;
  UnicodeString root = u"kept";
  // A text that is empty or only whitespace parses as success and empties the list. root keeps its
  // old value, since no root element was read.
  for (const char* blank : {"", "  \r\n\t "}) {
    // "old" is added before each parse so that emptying the list can be seen.
    tools.AddConfigParam(u"old", Variant(1), false, false);
    EXPECT_TRUE(tools.ParseConfigString(tools.ConfigList, blank, root, true));
    EXPECT_EQ(tools.GetListSize(), 0);
    EXPECT_EQ(root, u"kept");
  }
  struct Bad {
    std::string text;
    std::string messagePart;
  };
  // The cases are an element left open (the message names the line), text that is not Base64 zlib,
  // and a zlib stream with no count in front of it.
  const Bad bad[] = {
      {"<R><a></R>", "line 1"},
      {"<R Compressed=\"true\"><a>!!notbase64zlib!!</a></R>", ""},
      {"<R Compressed=\"true\"><a>eJwLycgsVgCi3MSiVIWS1OISAGJ3B6c=</a></R>", ""},  // zlib without the count
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.text);
    // Each bad text returns false with a message, and the same text with the throw flag raises an
    // Exception.
    EXPECT_FALSE(tools.ParseConfigString(b.text));
    EXPECT_NE(N(tools.Message).find(b.messagePart), std::string::npos) << N(tools.Message);
    EXPECT_FALSE(tools.Message.empty());
    UnicodeString r;
    EXPECT_THROW(tools.ParseConfigString(tools.ConfigList, b.text, r, true), Exception);
  }

  // A small text cannot expand without bound: long enclosing names repeated in every path, or
  // many compressed values, stop at MaxParsedSize.
  {
    // 300 empty elements under a 2000-character enclosing name give 300 paths of 2002 characters
    // each. This is refused at 1<<20 = 1,048,576 and accepted at 4<<20.
    std::string longName(2000, 'n');
    std::string text = "<R><g Name=\"" + longName + "\">";
    for (int i = 0; i < 300; ++i) text += "<v/>";
    text += "</g></R>";
    TqzConfigTools t;
    t.MaxParsedSize = 1 << 20;
    EXPECT_FALSE(t.ParseConfigString(text));
    EXPECT_NE(N(t.Message).find("expands beyond"), std::string::npos) << N(t.Message);
    t.MaxParsedSize = 4 << 20;
    EXPECT_TRUE(t.ParseConfigString(text)) << N(t.Message);
    EXPECT_EQ(t.GetListSize(), 300);

    // Each compressed value declares and holds 100,000 bytes, so 20 of them expand to 2,000,000.
    // That is refused at 1,000,000 and accepted at 3,000,000.
    const std::string packed = qztest::RunPython(
        "import sys, zlib, base64, struct\n"
        "sys.stdout.write(base64.b64encode(zlib.compress(struct.pack('<i', 100000) + b'z' * 100000)).decode())\n");
    std::string many = "<R Compressed=\"true\">";
    for (int i = 0; i < 20; ++i) many += "<v>" + packed + "</v>";
    many += "</R>";
    t.MaxParsedSize = 1000000;
    EXPECT_FALSE(t.ParseConfigString(many));
    t.MaxParsedSize = 3000000;
    EXPECT_TRUE(t.ParseConfigString(many)) << N(t.Message);
  }

  struct BuildCase {
    std::vector<std::u16string> params;
    std::string messagePart;
  };
  // "a?b" is not a legal element name. "x/a" added after "x/a/b" would need text inside an element
  // that already has a child.
  const BuildCase builds[] = {
      {{u"a?b"}, "not a valid element name"},
      {{u"x/a/b", u"x/a"}, "single text node"},
  };
  for (const BuildCase& c : builds) {
    TqzConfigTools t;
    for (const auto& p : c.params) t.AddConfigParam(p, Variant(u"v"), false, false);
    // Both build failures throw EXmlError and leave the reason in Message.
    EXPECT_THROW(t.BuiltConfigString(u"R", false, false, false), EXmlError);
    EXPECT_NE(N(t.Message).find(c.messagePart), std::string::npos) << N(t.Message);
  }
  {
    // Paths nested deeper than the reader accepts are not written.
    TqzConfigTools t;
    UnicodeString deep;
    // The path has 300 nested levels, "n/" repeated, before the leaf.
    for (int i = 0; i < 300; ++i) deep += u"n/";
    t.AddConfigParam(deep + u"leaf", Variant(u"v"), false, false);
    EXPECT_THROW(t.BuiltConfigString(u"R", false, false, false), EXmlError);
    // An element named by blanks alone makes no part.
    EXPECT_TRUE(t.ParseConfigString("<R><x Name=\" \">1</x><y>2</y></R>"));
    EXPECT_EQ(t.GetListSize(), 1);
    EXPECT_EQ(t.GetConfigParam(u"y"), Variant(u"2"));
  }
  // The other order builds: the value first, then the element below it.
  TqzConfigTools ok;
  // Adding the value first and then the child builds, because the value's text is written before
  // the child element.
  ok.AddConfigParam(u"x/a", Variant(u"v"), false, false);
  ok.AddConfigParam(u"x/a/b", Variant(u"w"), false, false);
  EXPECT_NO_THROW(ok.BuiltConfigString(u"R", false, false, false));

  // Line ends and characters XML cannot hold.
  TqzConfigTools t;
  t.AddConfigParam(u"lf", Variant(u"a\nb"), false, false);
  t.AddConfigParam(u"ctl", Variant(u"a\u0001b"), false, false);
  t.AddConfigParam(u"empty", Variant(), false, false);
  TqzConfigTools back;
  ASSERT_TRUE(back.ParseConfigString(t.BuiltConfigString(u"R", false, false, false)));
  // The reader gives a lone LF back as CRLF.
  EXPECT_EQ(back.GetConfigParam(u"lf"), Variant(u"a\r\nb"));
  // U+0001 cannot appear in XML 1.0, so it comes back as a space.
  EXPECT_EQ(back.GetConfigParam(u"ctl"), Variant(u"a b"));
  // An empty Variant is written and read back as empty text.
  EXPECT_EQ(VarToStr(back.GetConfigParam(u"empty")), u"");
  // An empty list gives the root with its three attributes and reads back empty.
  TqzConfigTools none;
  const AnsiString empty = none.BuiltConfigString(u"X", false, false, false);
  // substr skips the XML declaration line, so only the root element is compared. It closes itself
  // because it has no children.
  EXPECT_EQ(empty.substr(empty.find('\n') + 1), "<X FormatVersion=\"2.0\" Compressed=\"false\" Encoding=\"none\"/>");
  UnicodeString r;
  EXPECT_TRUE(none.ParseConfigString(empty, r, false));
  EXPECT_EQ(r, u"X");
  // The list stays empty after the parse, and the root name is still read.
  EXPECT_EQ(none.ConfigList.Length(), 0);
}

// A text whose bytes are not UTF-8 is refused with the place of the first bad sequence (as
// Python's decoder finds it: byte offset, line, column in characters), where the document would
// take U+FFFD for it; a text that declares Windows-1252 takes every byte.
TEST_F(ConfigTextTest, BytesThatAreNotUtf8AreRefused) {
  struct Case {
    std::string text;
    std::string reason;
  };
  // The cases are a byte that never occurs in UTF-8, a three-byte sequence cut short, and an
  // over-long two-byte form.
  const Case cases[] = {
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<R>\n<a>\xC3\xA4\xFF</a></R>",
       "Invalid UTF-8, a byte that never occurs in UTF-8 (0xFF)"},
      {"<R><a>x\xE2\x82</a></R>", "Invalid UTF-8, a sequence cut short (0xE2 0x82)"},
      {"<R>\n\n<a b=\"\xC1\xBF\"/></R>", "Invalid UTF-8, an over-long form (0xC1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    const std::string file = Write("bad.xml", c.text);
    const std::string place = qztest::RunPython(
        "import sys\n"
        "data = open(sys.argv[1], 'rb').read()\n"
        "try:\n"
        "    data.decode('utf-8')\n"
        "except UnicodeDecodeError as e:\n"
        "    b = data[:e.start].decode('utf-8')\n"
        "    sys.stdout.write('at line %d, column %d (byte offset %d)' % (b.count('\\n') + 1, len(b) - b.rfind('\\n'), "
        "e.start))\n",
        {file});
    TqzConfigTools tools;
    tools.AddConfigParam(u"old", Variant(1), false, false);
    EXPECT_FALSE(tools.ParseConfigString(c.text));
    // The message is the reason, then a space, then python's place text, word for word.
    EXPECT_EQ(N(tools.Message), c.reason + " " + place);
    // The failed parse still empties the list, so "old" is gone.
    EXPECT_EQ(tools.GetListSize(), 0);
    // LoadConfig refuses the same bytes when they are read from the file.
    EXPECT_FALSE(tools.LoadConfig(platform::Utf8ToWide(file)));
  }
  TqzConfigTools latin;
  // With windows-1252 declared, the byte 0xFF reads as U+00FF and is not refused.
  ASSERT_TRUE(latin.ParseConfigString("<?xml version=\"1.0\" encoding=\"windows-1252\"?><R><a>\xFF</a></R>"))
      << N(latin.Message);
  EXPECT_EQ(latin.GetConfigParam(u"a"), Variant(u"\u00FF"));
}

// Saving and loading through files, a UTF-16 text converted by iconv included.
TEST_F(ConfigTextTest, SaveAndLoadFiles) {
  TqzConfigTools tools;
  tools.AddConfigParam(u"grp/Name", Variant(u"\u00e4 \U0001F600"), false, false);
  tools.AddConfigParam(u"Count", Variant(42), false, false);
  const std::string path = dir_.Path() + "/config.xml";
  // The arguments after the root name are compress = true and typed = true, which is why the
  // values below come back as OLE strings.
  ASSERT_TRUE(tools.SaveConfig(platform::Utf8ToWide(path), u"qzNodes", true, true));
  const auto lint = qztest::RunProcess({"xmllint", "--noout", path});
  EXPECT_EQ(lint.ExitCode, 0) << lint.Err;

  TqzConfigTools back;
  ASSERT_TRUE(back.LoadConfig(platform::Utf8ToWide(path))) << N(back.Message);
  // LoadConfig sets RootNodeName from the file's root element.
  EXPECT_EQ(back.RootNodeName, u"qzNodes");
  EXPECT_EQ(back.GetConfigParam(u"grp/name"), Variant::FromOleStr(u"\u00e4 \U0001F600"));
  EXPECT_EQ(back.GetConfigParam(u"count"), Variant::FromOleStr(u"42"));

  // The same text as UTF-16 with a byte-order mark.
  tools.SaveConfig(platform::Utf8ToWide(path), u"qzNodes", false, true);
  std::string utf8 = qztest::ReadFile(path);
  // The declared encoding is changed before the conversion so that it matches the UTF-16 bytes
  // iconv will write.
  utf8.replace(utf8.find("UTF-8"), 5, "UTF-16");
  const auto conv = qztest::RunProcess({"iconv", "-f", "UTF-8", "-t", "UTF-16"}, utf8);
  ASSERT_EQ(conv.ExitCode, 0);
  const std::string path16 = Write("config16.xml", conv.Out);
  const auto lint16 = qztest::RunProcess({"xmllint", "--noout", path16});
  EXPECT_EQ(lint16.ExitCode, 0) << lint16.Err;
  ASSERT_TRUE(back.LoadConfig(platform::Utf8ToWide(path16))) << N(back.Message);
  EXPECT_EQ(back.GetConfigParam(u"grp/name"), Variant(u"\u00e4 \U0001F600"));
  // From the typed, uncompressed text the count comes back as int64 42.
  EXPECT_EQ(back.GetConfigParam(u"count"), Variant(int64_t(42)));

  EXPECT_FALSE(back.LoadConfig(platform::Utf8ToWide(dir_.Path() + "/missing.xml")));
  // The save fails because the directory does not exist.
  EXPECT_FALSE(tools.SaveConfig(platform::Utf8ToWide(dir_.Path() + "/no/such/dir/c.xml"), u"R", false, false));
  EXPECT_EQ(qztest::ReadFile(path), utf8.replace(utf8.find("UTF-16"), 6, "UTF-8"));  // untouched
}

// Awkward names in "Name" attributes, flat and below an enclosing element: each part keeps its
// path as written and is found by it, and its key is the list's own key of that path.
TEST_F(ConfigTextTest, PartNamesAndKeys) {
  struct Case {
    std::string attr;           // the Name attribute as written in the text
    std::u16string param;       // the part's path, flat
  };
  // The names use leading and trailing blanks, tabs and non-breaking spaces from character
  // references, slashes in every position, names starting with a digit or "xml" in any case,
  // colons, and non-ASCII letters up to a surrogate pair. Each is kept verbatim as the path.
  const Case cases[] = {
      {" lead", u" lead"},           {"trail&#9;", u"trail\t"},       {"&#160;nbsp", u"\u00a0nbsp"},
      {"/slash", u"/slash"},         {"//two", u"//two"},             {"/&#9;x", u"/\tx"},
      {"//&#9;y", u"//\ty"},         {"a//b", u"a//b"},               {"a/", u"a/"},
      {"a/b/c", u"a/b/c"},           {"1st", u"1st"},                 {"xml", u"xml"},
      {"XmLy", u"XmLy"},             {"xm", u"xm"},                   {"a:b c", u"a:b c"},
      {"stra\xC3\x9F" "e-\xC3\xA4", u"stra\u00dfe-\u00e4"},           {"\xF0\x9F\x98\x80", u"\U0001F600"},
      {"\xCE\xA9/1", u"\u03a9/1"},   {"x/ 2nd", u"x/ 2nd"},           {"x/xmlz", u"x/xmlz"},
      {"_1", u"_1"},                 {"x /y", u"x /y"},               {"q/&#160;/r", u"q/\u00a0/r"},
      {"\xC4\xB1x", u"\u0131x"},     {"9/xMl", u"9/xMl"},             {"a/b:c/ d", u"a/b:c/ d"},
  };
  for (const bool nested : {false, true}) {
    std::string text = "<R>";
    if (nested) text += "<g Name=\"g r\">";
    for (size_t i = 0; i < std::size(cases); ++i) {
      // Every value is its index, so a part that lands in the wrong place would show up.
      text += "<f Name=\"" + cases[i].attr + "\">" + std::to_string(i) + "</f>";
    }
    text += "<f Name=\"  \">blank</f>";  // a name of blanks alone makes no part
    if (nested) text += "</g>";
    text += "</R>";
    TqzConfigTools tools;
    ASSERT_TRUE(tools.ParseConfigString(text)) << N(tools.Message);
    // Only the nested run adds a part, from the blank name: it falls to the enclosing path.
    ASSERT_EQ(tools.GetListSize(), static_cast<int>(std::size(cases)) + (nested ? 1 : 0));
    for (size_t i = 0; i < std::size(cases); ++i) {
      // Below the enclosing element, every path gains the prefix "g r/", which keeps its blank.
      const std::u16string param = nested ? u"g r/" + cases[i].param : cases[i].param;
      SCOPED_TRACE(N(param));
      const TqzConfigPart& p = tools.ConfigList[static_cast<int>(i)];
      EXPECT_EQ(p.Param, param);
      EXPECT_EQ(p.SORTL, TqzConfigTools::ConfigKey(param));
      // A lookup by the exact path finds the part at its own index, even for paths with '/' that
      // were written as a flat name.
      EXPECT_EQ(tools.GetConfigParamListId(param), static_cast<int>(i));
    }
    if (nested) {
      // The blank name below "g r" leaves the enclosing path, which is a part of its own.
      const TqzConfigPart& p = tools.ConfigList[static_cast<int>(std::size(cases))];
      EXPECT_EQ(p.Param, u"g r/  ");
      // Per this check, the key of "g r/  " is "G_R".
      EXPECT_EQ(p.SORTL, u"G_R");
      EXPECT_EQ(p.Value, Variant(u"blank"));
    }
  }
}

// What the reader makes of each element's content and "Type" attribute.
TEST_F(ConfigTextTest, ValuesByTypeAndContent) {
  struct Case {
    std::string element;  // one element below the root, named "v"
    Variant value;
    bool binary;
  };
  // INT is found in any case and with blanks around it, but a " Binary " Type with blanks is not
  // binary. "x" under INT gives -1, and "1,25" reads as 1.25. Unknown or empty types keep the
  // text, and NULL gives Null. Text stops at the first comment, while CDATA is taken as it is. For
  // BINARY, comments are skipped, CDATA pieces are joined, and non-Base64 characters such as "ä"
  // are dropped.
  const Case cases[] = {
      {"<v Type=\"INT\">42</v>", Variant(int64_t(42)), false},
      {"<v Type=\" int \">-7</v>", Variant(int64_t(-7)), false},
      {"<v Type=\"Int64\">9007199254740993</v>", Variant(int64_t(9007199254740993LL)), false},
      {"<v Type=\"INT\">x</v>", Variant(int64_t(-1)), false},
      {"<v Type=\"bool\">True</v>", Variant(true), false},
      {"<v Type=\"BOOLEAN\">no</v>", Variant(false), false},
      {"<v Type=\"float\">2.5</v>", Variant(2.5), false},
      {"<v Type=\"DOUBLE\">1,25</v>", Variant(1.25), false},
      {"<v Type=\"ucs4str\">text</v>", Variant(u"text"), false},
      {"<v Type=\"nonsense\">12</v>", Variant(u"12"), false},
      {"<v Type=\"\">12</v>", Variant(u"12"), false},
      {"<v Type=\"NULL\"></v>", Variant::Null(), false},
      {"<v Type=\"EMPTY\">e</v>", Variant(u"e"), false},
      {"<v>a&#10;b</v>", Variant(u"a\r\nb"), false},
      {"<v>a&#13;&#10;b&#10;c</v>", Variant(u"a\r\nb\nc"), false},
      {"<v>a\r\nb\rc</v>", Variant(u"a\r\nb\r\nc"), false},
      {"<v><![CDATA[<raw> & ]]></v>", Variant(u"<raw> & "), false},
      {"<v>one<!-- c -->two</v>", Variant(u"one"), false},
      {"<v><!-- c -->two</v>", Variant(u""), false},
      {"<v/>", Variant(u""), false},
      {"<v>caf\xC3\xA9 \xF0\x9F\x98\x80 &lt;&amp;&gt;</v>", Variant(u"caf\u00e9 \U0001F600 <&>"), false},
      {"<v Type=\"BINARY\">YWJj</v>", Variant::FromAnsi("abc"), true},
      {"<v Type=\"binary\">YW<!-- c -->Jj<![CDATA[ZA==]]></v>", Variant::FromAnsi("abcd"), true},
      {"<v Type=\" Binary \">YWJj</v>", Variant(u"YWJj"), false},
      {"<v Type=\"BINARY\"/>", Variant::FromAnsi(""), true},
      {"<v Type=\"BINARY\">YW\xC3\xA4Jj</v>", Variant::FromAnsi("abc"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.element);
    TqzConfigTools tools;
    ASSERT_TRUE(tools.ParseConfigString("<R>" + c.element + "</R>")) << N(tools.Message);
    ASSERT_EQ(tools.GetListSize(), 1);
    const TqzConfigPart& p = tools.ConfigList[0];
    // The VarType is compared as well, so an int64 result cannot pass as an int or as a string.
    EXPECT_EQ(p.Value.VarType(), c.value.VarType());
    EXPECT_EQ(p.Value, c.value);
    EXPECT_EQ(p.Binary, c.binary);
  }
}
