// Scalar conversions: integer and float texts, the storage text forms of floats (checked against
// Python's decimal module through tests/peers/conversion_oracle.py), the yes-words, and the
// OEM/ANSI conversions (checked against Python's codecs).
#include "qzConversion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "CodePage.h"
#include "Exceptions.h"
#include "FormatSettings.h"
#include "TestSupport.h"
#include "qzTypes.h"

namespace {

// Converts UTF-16 text to UTF-8 so that failure messages and oracle comparisons can use
// std::string.
std::string U8(std::u16string_view s) { return platform::WideToUtf8(s); }

// Sets the process format settings for one test and restores them afterwards.
class FormatSettingsScope {
 public:
  // The current settings are copied before the new ones are installed. This lets the destructor
  // put them back even when an ASSERT leaves the test early. Nested or sequential scopes restore
  // in reverse order of construction.
  explicit FormatSettingsScope(const platform::TFormatSettings& s) : saved_(platform::GetFormatSettings()) {
    platform::SetFormatSettings(s);
  }
  ~FormatSettingsScope() { platform::SetFormatSettings(saved_); }

 private:
  // Holds the settings that were in force when the scope was built. The destructor restores them
  // as they were, not as the invariant settings.
  platform::TFormatSettings saved_;
};

// ---------------------------------------------------------------------------------- integers

TEST(TqzConversionInt, StrToInt) {
  // The default 7 is returned whenever the text is not accepted. For example, "$1F", "0x1f" and
  // "X1f" all read as hex 31. Leading spaces are skipped, but a trailing space or a leading tab
  // gives 7. "2.0" and "1.234,00" give whole numbers, while "2.5" gives 7. "9223372036854775808",
  // one past INT64_MAX, gives 7. "-$8000000000000000" still reaches INT64_MIN.
  struct Case {
    const char16_t* text;
    int64_t expected;
  } cases[] = {
      {u"", 0},          {u"  42", 42},      {u"42 ", 7},       {u"$1F", 31},      {u"0x1f", 31},
      {u"X1f", 31},      {u"-$10", -16},     {u"+12", 12},      {u"1,5", 7},       {u"2.0", 2},
      {u"2.5", 7},       {u"a.b", 0},        {u"1.234,00", 1234}, {u"-3.0", -3},   {u"abc", 7},
      {u"$", 7},         {u"-", 7},          {u"0x", 7},        {u"1e3", 7},       {u"\t1", 7},
      {u"9223372036854775807", INT64_MAX}, {u"-9223372036854775808", INT64_MIN},
      {u"9223372036854775808", 7},         {u"$7FFFFFFFFFFFFFFF", INT64_MAX},
      {u"$8000000000000000", 7},           {u"-$8000000000000000", INT64_MIN},
      {u"1e300.0", 0},   {u"12345678901234567890.0", 7},
  };
  // The failing text is streamed after the check, so a mismatch names its input.
  for (const auto& c : cases) EXPECT_EQ(TqzConversion::StrToInt(c.text, 7), c.expected) << U8(c.text);
}

TEST(TqzConversionInt, HexToIntAndIntToStr) {
  struct Case {
    const char16_t* text;
    int64_t expected;
  } cases[] = {{u"", 0},     {u"ff", 255}, {u"FF", 255}, {u"zz", 5},  {u"1.5", 5},
               {u"-1", 5},   {u" ff", 5},  {u"0x1f", 5}, {u"7fffffffffffffff", INT64_MAX}};
  // HexToInt takes bare digits only. A sign, a space, a "0x" prefix or a point all give the
  // default 5. Upper and lower case digits both read, so "ff" and "FF" are 255.
  for (const auto& c : cases) EXPECT_EQ(TqzConversion::HexToInt(c.text, 5), c.expected) << U8(c.text);

  EXPECT_EQ(TqzConversion::IntToStr(0), "0");
  EXPECT_EQ(TqzConversion::IntToStr(-42), "-42");
  // INT64_MIN is written in full, with its sign and all 19 digits.
  EXPECT_EQ(TqzConversion::IntToStr(INT64_MIN), "-9223372036854775808");
}

// ---------------------------------------------------------------------------------- text to float

TEST(TqzConversionFloat, StrToReal) {
  struct Case {
    const char16_t* text;
    double expected;
  } cases[] = {
      {u"1.234.567,89", 1234567.89}, {u"1,234,567.89", 1234567.89}, {u"1,5", 1.5},
      {u"1.000", 1},                 {u"1,234,567", 9},             {u"", 9},
      {u"  -2.5e2", -250},           {u"abc", 9},                   {u"1.5 ", 9},
      {u"1,234.5", 1234.5},          {u",5", 0.5},
  };
  // The separators are worked out from the text itself. "1.234.567,89" has repeated dots, so they
  // group and the comma is the decimal separator. A lone dot, as in "1.000", is the decimal point
  // and gives 1. "1,234,567" has several commas and no dot and falls back to 9. ",5" reads as 0.5.
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(TqzConversion::StrToReal(c.text, false, 9), c.expected) << U8(c.text);

  EXPECT_EQ(TqzConversion::StrToReal(u"", true, 9), 9);  // empty is never an error
  // With the raise flag set, the message quotes the text with its commas turned to dots, so
  // "1,2,3" appears as "1.2.3".
  try {
    TqzConversion::StrToReal(u"1,2,3", true, 0);
    ADD_FAILURE() << "no exception";
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message, u"float string conversion exception for value \"1.2.3\"");
  }
}

TEST(TqzConversionFloat, StrToFloat) {
  // With no further arguments, StrToFloat accepts an exponent with a dot, and a lone comma reads
  // as a decimal comma ("1,234" is 1.234). A comma combined with an exponent, or a trailing comma
  // as in "12,", is refused.
  EXPECT_EQ(TqzConversion::StrToFloat(u"1E3"), 1000);
  EXPECT_EQ(TqzConversion::StrToFloat(u"2.5e-1"), 0.25);
  EXPECT_EQ(TqzConversion::StrToFloat(u"1,5E3", false, 4), 4);
  EXPECT_DOUBLE_EQ(TqzConversion::StrToFloat(u"1.234.567,89"), 1234567.89);
  EXPECT_DOUBLE_EQ(TqzConversion::StrToFloat(u"1,234"), 1.234);
  EXPECT_EQ(TqzConversion::StrToFloat(u"12,", false, 3), 3);
  // The EConvertError handler comes first, so if the thrown object is of that class it is caught
  // there and reported. ClassName then pins the class to exactly "Exception".
  try {
    TqzConversion::StrToFloat(u"1,5E3", true);
    ADD_FAILURE() << "no exception";
  } catch (const EConvertError&) {
    ADD_FAILURE() << "exponent texts raise the base exception class";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.ClassName(), "Exception");
    EXPECT_EQ(e.Message, u"cannot convert 1,5E3 to float");
  }
  EXPECT_THROW(TqzConversion::StrToFloat(u"12,", true), EConvertError);
}

TEST(TqzConversionFloat, LocaleStrToFloat) {
  // The German settings start from the invariant ones and change only the two separators. The
  // inner block restores the original settings before the English scope is built.
  platform::TFormatSettings german = platform::InvariantFormatSettings();
  german.DecimalSeparator = u',';
  german.ThousandSeparator = u'.';
  {
    FormatSettingsScope scope(german);
    EXPECT_DOUBLE_EQ(TqzConversion::LocaleStrToFloat(u"1.234.567,89"), 1234567.89);
    EXPECT_DOUBLE_EQ(TqzConversion::LocaleStrToFloat(u"-0,5"), -0.5);
    EXPECT_EQ(TqzConversion::LocaleStrToFloat(u"1.5x", false, 8), 8);
    // The thousands separator goes before the parse: "1,234.5" reads as 1,2345.
    EXPECT_DOUBLE_EQ(TqzConversion::LocaleStrToFloat(u"1,234.5"), 1.2345);
    // The alternative reader works out apostrophe groups by itself.
    EXPECT_EQ(TqzConversion::LocaleStrToFloat(u"1'234,5", false, 8, false), 8);
    // The fourth argument picks the alternative reader. Only that reader accepts the apostrophe
    // grouping in "1'234,5" and gives 1234.5. The default reader returns the fallback 8.
    EXPECT_DOUBLE_EQ(TqzConversion::LocaleStrToFloat(u"1'234,5", false, 8, true), 1234.5);
    try {
      TqzConversion::LocaleStrToFloat(u"x", true, 0, false);
      ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message, u"cannot convert x to float");
    }
  }
  platform::TFormatSettings english = platform::InvariantFormatSettings();
  english.DecimalSeparator = u'.';
  english.ThousandSeparator = u',';
  FormatSettingsScope scope(english);
  EXPECT_DOUBLE_EQ(TqzConversion::LocaleStrToFloat(u"1,234,567.89"), 1234567.89);
  EXPECT_DOUBLE_EQ(TqzConversion::LocaleStrToFloat(u"1.5E2"), 150);
}

// ---------------------------------------------------------------------------------- float to text

TEST(TqzConversionText, RealToStrAndFloatToStrTable) {
  // Halves round away from zero: 2.5 gives "3" and -2.5 gives "-3". A negative value that rounds
  // to zero loses its sign, so -0.001 at two decimals is "0.00".
  EXPECT_EQ(TqzConversion::RealToStr(2.5, 0), "3");
  EXPECT_EQ(TqzConversion::RealToStr(-2.5, 0), "-3");
  EXPECT_EQ(TqzConversion::RealToStr(0.125, 2), "0.13");
  EXPECT_EQ(TqzConversion::RealToStr(-0.001, 2), "0.00");
  // Decimals -1 selects the scientific form, which is always 23 characters wide. It has a sign
  // column (a space when positive), one digit, a point, 14 digits, then "E", the exponent sign and
  // four exponent digits. Infinity and NaN are padded on the left to the same width: 19+4 and
  // 20+3.
  EXPECT_EQ(TqzConversion::RealToStr(1.5, -1), " 1.50000000000000E+0000");
  EXPECT_EQ(TqzConversion::RealToStr(-1234.5, -1), "-1.23450000000000E+0003");
  EXPECT_EQ(TqzConversion::RealToStr(1e-300, -1), " 1.00000000000000E-0300");
  EXPECT_EQ(TqzConversion::RealToStr(std::numeric_limits<double>::infinity(), -1), std::string(19, ' ') + "+Inf");
  EXPECT_EQ(TqzConversion::RealToStr(std::nan(""), -1), std::string(20, ' ') + "Nan");

  // Here the second argument caps the decimals and the third sets a floor. Trailing zeros are cut
  // down to that floor, so 1.2304 stays "1.2304" while 2 becomes "2.00". A floor of 0 leaves a
  // bare point, as in "2.". A cap of 0 rounds 2.5 to 3 and then pads it to "3.00".
  EXPECT_EQ(TqzConversion::FloatToStr(2, 7, 2), "2.00");
  EXPECT_EQ(TqzConversion::FloatToStr(0.5, 7, 2), "0.50");
  EXPECT_EQ(TqzConversion::FloatToStr(1.2304, 7, 2), "1.2304");
  EXPECT_EQ(TqzConversion::FloatToStr(1.123456789, 9, 2), "1.1234568");
  EXPECT_EQ(TqzConversion::FloatToStr(2, 7, 0), "2.");
  EXPECT_EQ(TqzConversion::FloatToStr(2.5, 0, 2), "3.00");
  EXPECT_EQ(TqzConversion::FloatToStr(-0.00000001, 7, 2), "0.00");
  EXPECT_EQ(TqzConversion::FloatToStr(1234567.5, 7, 2), "1234567.50");
}

// Under German separators, the storage forms still write a dot and never group thousands.
TEST(TqzConversionText, StorageFormsIgnoreTheLocale) {
  platform::TFormatSettings german = platform::InvariantFormatSettings();
  german.DecimalSeparator = u',';
  german.ThousandSeparator = u'.';
  FormatSettingsScope scope(german);
  EXPECT_EQ(TqzConversion::FloatToStr(1234567.25, 7, 2), "1234567.25");
  EXPECT_EQ(TqzConversion::RealToStr(1234.5, 1), "1234.5");
  EXPECT_EQ(TqzConversion::RealToStr(1234.5, -1), " 1.23450000000000E+0003");
  EXPECT_EQ(TqzConversion::FloatToStr(Variant(1.0 / 3)), "0.3333333");
}

TEST(TqzConversionText, FloatToStrOfVariants) {
  // FromCurrencyScaled takes the amount times 10^4, so -123456789 is -12345.6789. At INT64_MIN
  // every one of the 19 digits is kept, rather than the value passing through a double.
  EXPECT_EQ(TqzConversion::FloatToStr(Variant::FromCurrency(12.5)), "12.50");
  EXPECT_EQ(TqzConversion::FloatToStr(Variant::FromCurrencyScaled(-123456789)), "-12345.6789");
  EXPECT_EQ(TqzConversion::FloatToStr(Variant::FromCurrencyScaled(INT64_MIN)), "-922337203685477.5808");
  EXPECT_EQ(TqzConversion::FloatToStr(Variant(int32_t{42})), "42");
  EXPECT_EQ(TqzConversion::FloatToStr(Variant::FromInteger(varByte, 200)), "200");
  EXPECT_EQ(TqzConversion::FloatToStr(Variant(int64_t{-9000000000})), "-9000000000");
  EXPECT_EQ(TqzConversion::FloatToStr(Variant(1.0 / 3)), "0.3333333");
  EXPECT_EQ(TqzConversion::FloatToStr(Variant::FromSingle(0.5f)), "0.50");
  // A Null variant has no numeric value, and FloatToStr raises EVariantError for it.
  EXPECT_THROW(TqzConversion::FloatToStr(Variant::Null()), EVariantError);
}

// A currency amount holds up to 19 digits; every text of it keeps them all (a DECIMAL(18,4)
// column is read as currency, and its field text is the Variant's text).
TEST(TqzConversionText, CurrencyTextsKeepEveryDigit) {
  // The oracle's output rows are read as JSON objects keyed by field name. The size check stops an
  // empty or broken oracle run from passing with no comparisons.
  const auto rows = qztest::RunOracle("conversion_oracle.py", {"currency"});
  ASSERT_GE(rows.size(), 3000u);
  platform::TFormatSettings german = platform::InvariantFormatSettings();
  german.DecimalSeparator = u',';
  german.ThousandSeparator = u'.';
  for (const auto& r : rows) {
    const int64_t scaled = r["scaled"].get<int64_t>();
    const Variant v = Variant::FromCurrencyScaled(scaled);
    const std::string text = r["text"].get<std::string>();
    const std::string storage = r["storage"].get<std::string>();
    {
      FormatSettingsScope scope(platform::InvariantFormatSettings());
      EXPECT_EQ(U8(VarToStr(v)), text) << scaled;
      EXPECT_EQ(U8(v.AsString()), text) << scaled;
    }
    FormatSettingsScope scope(german);  // the storage forms ignore the locale, the display text does not
    // The expected German display text only swaps '.' for ','. No thousands grouping is expected
    // in VarToStr.
    std::string germanText = text;
    for (auto& c : germanText)
      if (c == '.') c = ',';
    EXPECT_EQ(U8(VarToStr(v)), germanText) << scaled;
    EXPECT_EQ(TqzConversion::FloatToStr(v), storage) << scaled;
    EXPECT_EQ(U8(TqzTypes::VarToStrExt(v)), storage) << scaled;
  }
  FormatSettingsScope scope(platform::InvariantFormatSettings());
  // 123456789012345678 has 18 digits. At four implied decimals it must come out as
  // 12345678901234.5678, with no digit lost.
  EXPECT_EQ(U8(VarToStr(Variant::FromCurrencyScaled(123456789012345678))), "12345678901234.5678");
  EXPECT_EQ(U8(VarToStr(Variant::FromCurrencyScaled(INT64_MIN))), "-922337203685477.5808");
}

TEST(TqzConversionText, TextFormsMatchDecimalReference) {
  const auto rows = qztest::RunOracle("conversion_oracle.py", {"texts"});
  ASSERT_GT(rows.size(), 200u);
  for (const auto& r : rows) {
    // x is parsed from the oracle's own decimal text, so both sides start from the same double.
    const double x = std::strtod(r["x"].get<std::string>().c_str(), nullptr);
    EXPECT_EQ(TqzConversion::RealToStr(x, -1), r["scientific"].get<std::string>()) << r["x"];
    for (int d : {0, 2, 4}) {
      const std::string key = "fixed" + std::to_string(d);
      // Not every row carries the fixed forms. trim42 is only read from rows that also have
      // trim72.
      if (r.contains(key)) {
        EXPECT_EQ(TqzConversion::RealToStr(x, static_cast<TRoundToRange>(d)), r[key].get<std::string>()) << r["x"];
      }
    }
    if (r.contains("trim72")) {
      EXPECT_EQ(TqzConversion::FloatToStr(x, 7, 2), r["trim72"].get<std::string>()) << r["x"];
      EXPECT_EQ(TqzConversion::FloatToStr(x, 4, 2), r["trim42"].get<std::string>()) << r["x"];
    }
  }
}

// Values whose ulp is wider than the last decimal asked for: the cut digit is exactly 5 (or one
// ulp either side of it), so any nudge of the value before writing shows in the digits.
TEST(TqzConversionText, WideValuesRoundExactHalvesAwayFromZero) {
  // Take 1073741824.00390625 at 7 decimals: the kept digits are .0039062 and the next one is
  // exactly 5. Rounding away from zero then gives .0039063 in both writers.
  struct Case {
    double x;
    int decimals;
    const char* floatText;  // FloatToStr(x, decimals, 2)
    const char* realText;   // RealToStr(x, decimals)
  } cases[] = {
      {1073741824.00390625, 7, "1073741824.0039063", "1073741824.0039063"},
      {-1073741824.00390625, 7, "-1073741824.0039063", "-1073741824.0039063"},
      {70368744177664.125, 2, "70368744177664.13", "70368744177664.13"},
      {-3446397120333.17578125, 7, "-3446397120333.1757813", "-3446397120333.1757813"},
      {1099511627776.03125, 4, "1099511627776.0313", "1099511627776.0313"},
      {0.5, 0, "1.00", "1"},
      {999999.99999995, 7, "1000000.00", "1000000.0000000"},  // the carry runs through every digit
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TqzConversion::FloatToStr(c.x, c.decimals, 2), c.floatText) << c.x;
    EXPECT_EQ(TqzConversion::RealToStr(c.x, static_cast<TRoundToRange>(c.decimals)), c.realText) << c.x;
  }
}

TEST(TqzConversionText, HalvesOfWideValuesMatchDecimalReference) {
  const auto rows = qztest::RunOracle("conversion_oracle.py", {"halves"});
  ASSERT_GE(rows.size(), 3000u);
  for (const auto& r : rows) {
    const std::string label = r["x"].get<std::string>();
    const double x = std::strtod(label.c_str(), nullptr);
    EXPECT_EQ(TqzConversion::RealToStr(x, -1), r["scientific"].get<std::string>()) << label;
    // For each d, the keys fixed<d> and trim<d>2 are built, for example "fixed7" and "trim72". The
    // oracle must supply all six.
    for (int d : {7, 4, 2}) {
      EXPECT_EQ(TqzConversion::RealToStr(x, static_cast<TRoundToRange>(d)), r["fixed" + std::to_string(d)].get<std::string>())
          << label << " with " << d;
      EXPECT_EQ(TqzConversion::FloatToStr(x, d, 2), r["trim" + std::to_string(d) + "2"].get<std::string>())
          << label << " with " << d;
    }
    // The storage text of a double is its 7-decimal form; from 2^30 on it names the double itself.
    const UnicodeString stored = TqzTypes::VarToStrExt(Variant(x));
    EXPECT_EQ(U8(stored), r["trim72"].get<std::string>()) << label;
    // 1073741824.0 is 2^30. Below it the 7-decimal text is not required to read back to the same
    // double, so exact equality is only tested from there on.
    if (std::fabs(x) >= 1073741824.0) {
      const double back = TqzTypes::StrToVarExt(stored, varDouble).AsDouble();
      EXPECT_EQ(back, x) << label << " stored as " << U8(stored);
    }
  }
}

// RealToStr with 0 or more decimals: below 2^50 (|x| * 10^decimals) the rounding formula
// trunc(x * f +- 0.5) / f in doubles decides, so typed halves go away from zero; from 2^50 on
// the exact binary value is rounded half away from zero. The typed rows come with the formula
// computed in Python floats, the wide rows with the exact value rounded by Python's decimal.
TEST(TqzConversionText, RealToStrFollowsTheFormulaBelowTwoPow50AndTheExactValueAbove) {
  struct Case {
    double x;
    int decimals;
    const char* text;
  } cases[] = {
      {0.15, 1, "0.2"},   {2.675, 2, "2.68"}, {1.15, 1, "1.2"},  {8.345, 2, "8.35"},
      {0.285, 2, "0.28"},  // the product 28.499999999999996 lies below the half
      {-2.675, 2, "-2.68"}, {2.5, 0, "3"},
      {5614534659163835.0, 0, "5614534659163835"},          // the formula's x + 0.5 would round up to ...836
      {138347716620120.84375, 1, "138347716620120.8"},      // the formula's product would round to a half
      {1125899906842624.5, 0, "1125899906842625"},          // 2^50 + 0.5: an exact half, away from zero
      {-1125899906842624.5, 0, "-1125899906842625"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TqzConversion::RealToStr(c.x, static_cast<TRoundToRange>(c.decimals)), c.text) << c.x << " with " << c.decimals;

  // Both modes must each deliver at least 6000 rows. Each mode's mismatch count starts again from
  // zero.
  for (const char* mode : {"typed", "wide"}) {
    const auto rows = qztest::RunOracle("conversion_oracle.py", {mode});
    ASSERT_GE(rows.size(), 6000u) << mode;
    // Every mismatch is counted, but only the first 20 are reported, which keeps a systematic
    // failure readable. The final EXPECT still fails on any mismatch.
    size_t wrong = 0;
    for (const auto& r : rows) {
      const std::string label = r["x"].get<std::string>();
      const double x = std::strtod(label.c_str(), nullptr);
      const int decimals = r["decimals"].get<int>();
      const AnsiString text = TqzConversion::RealToStr(x, static_cast<TRoundToRange>(decimals));
      // Because of short-circuit evaluation, wrong is only incremented when the text differs.
      if (text != r["text"].get<std::string>() && ++wrong <= 20)
        ADD_FAILURE() << mode << ": " << label << " with " << decimals << " gives " << text << ", expected "
                      << r["text"].get<std::string>();
    }
    EXPECT_EQ(wrong, 0u) << mode;
  }
}

TEST(TqzConversionText, ScientificFormReadsBack) {
  // The stored form must read back through the library's own reader to 15 significant digits.
  for (double x : {1.5, -1234.5678, 6.02214076e23, 1.0 / 3, 9.999999999999999e99}) {
    // The text is converted to wide form because StrToFloat reads UTF-16. The tolerance is
    // relative: for 1.5 it is 1.5e-14, just above what 15 significant digits can lose.
    const AnsiString text = TqzConversion::RealToStr(x, -1);
    const double back = TqzConversion::StrToFloat(platform::AnsiToWide(text), true);
    EXPECT_NEAR(back, x, std::fabs(x) * 1e-14) << text;
  }
}

// ---------------------------------------------------------------------------------- Booleans

TEST(TqzConversionBool, YesWords) {
  // Each yes-word must be accepted as listed, and also in lower case surrounded by tabs, spaces
  // and CR LF. This shows that StrToBool trims whitespace and ignores case.
  for (auto word : TqzConversion::YesWords()) {
    EXPECT_TRUE(TqzConversion::StrToBool(word)) << U8(word);
    UnicodeString lower(word);
    for (auto& c : lower)
      if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
    EXPECT_TRUE(TqzConversion::StrToBool(u"\t " + lower + u" \r\n")) << U8(lower);
  }
  // Inner spaces are not collapsed, so "JA JA" and "Y E S" fail. Neither "0" nor the empty text
  // counts as yes.
  for (const char16_t* no : {u"", u"N", u"2", u"NEIN", u"FALSE", u"0", u"JA JA", u"Y E S", u"\u00ffes"})
    EXPECT_FALSE(TqzConversion::StrToBool(no)) << U8(no);
  // Only a-z are upper-cased: a dotless or accented look-alike is no yes-word.
  EXPECT_FALSE(TqzConversion::StrToBool(u"wahr\u00e9"));
  // The count and both ends pin the list's size and its order.
  EXPECT_EQ(TqzConversion::YesWords().size(), 21u);
  EXPECT_EQ(TqzConversion::YesWords().front(), u"JA");
  EXPECT_EQ(TqzConversion::YesWords().back(), u"Y");
}

TEST(TqzConversionBool, StrToBoolExt) {
  struct Case {
    const char16_t* text;
    const char16_t* trueStr;
    const char16_t* falseStr;
    bool expected;
  } cases[] = {
      {u"on", u"ON", u"OFF", true},      {u"off", u"ON", u"OFF", false},   {u"ja", u"ON", u"OFF", false},
      {u"ja", u"", u"", true},           {u" On ", u"on", u"off", true},   {u"nein", u"x", u" X ", false},
      {u"yes", u"x", u" X ", true},      {u"\u00e4", u"\u00c4", u"n", true},
  };
  // When true and false words are given, matching trims them and ignores case, so " On " matches
  // "on". Unlike StrToBool, "ä" matches "Ä". With both words empty, "ja" is true.
  for (const auto& c : cases)
    EXPECT_EQ(TqzConversion::StrToBoolExt(c.text, c.trueStr, c.falseStr), c.expected) << U8(c.text);
}

TEST(TqzConversionBool, WrittenForms) {
  EXPECT_EQ(TqzConversion::BoolToStr(true), u"True");
  EXPECT_EQ(TqzConversion::BoolToStr(false), u"False");
  EXPECT_EQ(TqzConversion::BoolToStrExt(true, u"an", u"aus"), u"an");
  EXPECT_EQ(TqzConversion::BoolToStrExt(false, u"an", u"aus"), u"aus");
  EXPECT_EQ(TqzConversion::BoolToSingleByteStr(true), "1");
  EXPECT_EQ(TqzConversion::BoolToSingleByteStr(false), "0");
  // The X form writes nothing for false, not a "0" or a space.
  EXPECT_EQ(TqzConversion::BoolToSingleByteStrX(true), "X");
  EXPECT_EQ(TqzConversion::BoolToSingleByteStrX(false), "");
  EXPECT_EQ(TqzConversion::BoolToInt(true), 1);
  EXPECT_EQ(TqzConversion::BoolToInt(false), 0);
  EXPECT_TRUE(TqzConversion::IntToBool(-5));
  EXPECT_FALSE(TqzConversion::IntToBool(0));
  EXPECT_EQ(TqzConversion::IntBoolToStr(2), u"True");
  EXPECT_EQ(TqzConversion::IntBoolToStr(0), u"False");
  for (const char16_t* yes : {u"1", u"X", u"x"}) EXPECT_TRUE(TqzConversion::SingleByteStrToBool(yes));
  // SingleByteStrToBool matches the whole text exactly. Any padding, a longer word, or the empty
  // text is false.
  for (const char16_t* no : {u"1 ", u"TRUE", u"", u"0", u" x"}) EXPECT_FALSE(TqzConversion::SingleByteStrToBool(no));
}

// ---------------------------------------------------------------------------------- code pages

TEST(TqzConversionCodePage, OemAnsiAgainstPythonCodecs) {
  // Every OEM byte 1..255, converted by Python's cp850 and cp1252 codecs ("?" where cp1252 has
  // no such character).
  const std::string script =
      "import sys\n"
      "oem = bytes(range(1, 256))\n"
      "sys.stdout.buffer.write(oem.decode('cp850').encode('cp1252', errors='replace'))\n";
  // The Python script's raw stdout is the expected output. errors='replace' puts one '?' for each
  // unmappable character, so the output stays 255 bytes, one per input byte. Byte 0 is left out
  // because conversion stops at the first zero byte.
  const std::string expected = qztest::RunPython(script);
  ASSERT_EQ(expected.size(), 255u);
  std::string oem;
  for (int b = 1; b < 256; ++b) oem.push_back(static_cast<char>(b));
  EXPECT_EQ(TqzConversion::AsciiToAnsi(oem), expected);

  // ANSI letters that code page 850 has come back unchanged through OEM.
  const std::string ansi = "\xC4\xD6\xDC\xE4\xF6\xFC\xDF\xE9\xA3 ABC";
  // These ANSI letters exist in code page 850, so converting to OEM and back must return the same
  // bytes.
  EXPECT_EQ(TqzConversion::AsciiToAnsi(TqzConversion::AnsiToAscii(ansi)), ansi);
  EXPECT_EQ(TqzConversion::AnsiToAscii("\xE4"), "\x84");  // ä is 0x84 in code page 850
}

TEST(TqzConversionCodePage, TextEndsAtFirstZeroByte) {
  // The length-taking constructor keeps the embedded zero. The result ends just before it, so a
  // leading zero gives an empty text.
  EXPECT_EQ(TqzConversion::AsciiToAnsi(std::string("ab\0cd", 5)), "ab");
  EXPECT_EQ(TqzConversion::AnsiToAscii(std::string("\0x", 2)), "");
}

}  // namespace
