// The number-text analyser: separator rules, rejection messages, and amounts written in many
// national styles by the independent generator tests/peers/conversion_oracle.py.
#include "qzStrToFloatConverter.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "CodePage.h"
#include "Exceptions.h"
#include "TestSupport.h"
#include "Variant.h"

namespace {

std::string U8(const UnicodeString& s) { return platform::WideToUtf8(s); }

using Conv = TqzStrToFloatConverter;

// Each text must pass the check and parse to its value. With the third argument true, a refused
// text throws instead of returning -999, so a fallback cannot slip through. The table shows how
// separators are read. A lone "." or "," before three digits is decimal ("1.234" gives 1.234),
// while two equal separators are thousands ("1.234.567"). In "1,234.567.890" the repeated "."
// makes the "," decimal, giving 1.23456789.
TEST(TqzStrToFloatConverter, AcceptedTexts) {
  struct Case {
    const char16_t* text;
    double value;
  } cases[] = {
      {u"1.234.567,89", 1234567.89}, {u"1,234,567.89", 1234567.89}, {u"1 234 567,89", 1234567.89},
      {u"1.234.567", 1234567},       {u"1,234,567", 1234567},       {u"1'234'567", 1234567},
      {u"1\u2019234\u2019567", 1234567},
      {u"1.234", 1.234},             {u"1,234", 1.234},             {u"12,5", 12.5},
      {u"12.5", 12.5},               {u"1.234.5", 1234.5},          {u",5", 0.5},
      {u"5-", -5},                   {u"-5", -5},                   {u"+5", 5},
      {u"5+", 5},                    {u"  - 7 ", -7},               {u"-,5", -0.5},
      {u"1,234.567.890", 1.23456789}, {u"42", 42},                  {u"1.234.567.890", 1234567890},
      {u"1 234,5", 1234.5},          {u"0", 0},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(Conv::CheckFloatString(c.text)) << U8(c.text);
    EXPECT_DOUBLE_EQ(Conv::StrToFloat(c.text, -999, true), c.value) << U8(c.text);
  }
}

// Each text must fail the check. Without the third argument, StrToFloat returns the default 9.5;
// with it true, it throws EConvertError. The message is compared character for character,
// including the offending separator, as in "1 234", whose message carries a space.
TEST(TqzStrToFloatConverter, RejectedTextsWithTheirMessages) {
  struct Case {
    const char16_t* text;
    const char16_t* message;
  } cases[] = {
      {u"", u"FloatStr is empty"},
      {u"   ", u"FloatStr is empty"},
      {u"12,", u"Separation char is on the far right"},
      {u"1,23.456", u"Distance between separators invalid"},
      {u"1.234,567.8", u"Thousand separator differs from previous thousand separator"},
      {u"1.234,567,890.12", u"Thousand separator differs from previous thousand separator"},
      {u"1 234", u"Invalid decimal separator:   in FloatStr"},
      {u"1e5", u"Invalid decimal separator: e in FloatStr"},
      {u"1;234,5", u"Invalid thousand separator: ; in FloatStr"},
      {u",234.5", u"Separation char is on the far left"},
      {u"1.5.5", u"Distance between separators invalid"},
      {u"12a", u"Separation char is on the far right"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(Conv::CheckFloatString(c.text)) << U8(c.text);
    EXPECT_EQ(Conv::StrToFloat(c.text, 9.5), 9.5) << U8(c.text);
    // ADD_FAILURE is reached only when StrToFloat returns instead of throwing.
    try {
      Conv::StrToFloat(c.text, 0, true);
      ADD_FAILURE() << "no exception for " << U8(c.text);
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.Message, UnicodeString(c.message)) << U8(c.text);
    }
  }
}

// The separator and cleaned-text outputs are tested on their own. A 0 separator means none was
// found. ",5" becomes "0,5" with decimal ',' and no thousands separator, and "5-" becomes "-5"
// with neither.
TEST(TqzStrToFloatConverter, NormalizeReportsSeparatorsAndCleanedText) {
  struct Case {
    const char16_t* text;
    const char16_t* cleaned;
    char16_t decimal;
    char16_t thousands;
  } cases[] = {
      {u"1.234.567,89", u"1234567,89", u',', u'.'},
      {u"1.234.567", u"1234567", 0, u'.'},
      {u"1.234.5", u"1234.5", u'.', u'.'},
      {u",5", u"0,5", u',', 0},
      {u"5-", u"-5", 0, 0},
      {u"1,234.567.890", u"1,234567890", u',', u'.'},
  };
  for (const auto& c : cases) {
    UnicodeString text = c.text, message;
    // Both start at 1, which no case expects, so each case proves that both outputs were written.
    char16_t d = 1, t = 1;
    ASSERT_TRUE(Conv::NormalizeFloatString(text, false, d, t, message)) << U8(c.text) << ": " << U8(message);
    EXPECT_EQ(text, UnicodeString(c.cleaned)) << U8(c.text);
    EXPECT_EQ(d, c.decimal) << U8(c.text);
    EXPECT_EQ(t, c.thousands) << U8(c.text);
  }
}

// With the fourth argument true, letters and marks that resemble digits are read as digits: "I2,S"
// gives 12.5 and "|o!,oS" gives 101.05. The second argument of CheckFloatString turns on the same
// reading for "1.OOO.OOO".
TEST(TqzStrToFloatConverter, LookAlikeCharacters) {
  EXPECT_DOUBLE_EQ(Conv::StrToFloat(u"I2,S", 0, true, true), 12.5);
  EXPECT_DOUBLE_EQ(Conv::StrToFloat(u"|o!,oS", 0, true, true), 101.05);
  EXPECT_EQ(Conv::StrToFloat(u"I2,S", 7, false, false), 7);  // not replaced unless asked
  EXPECT_TRUE(Conv::CheckFloatString(u"1.OOO.OOO", true));
  EXPECT_FALSE(Conv::CheckFloatString(u"1.OOO.OOO", false));
}

TEST(TqzStrToFloatConverter, Currency) {
  // A currency value is held scaled by 10000, so 1234.56 comes back as 12345600. A fifth decimal
  // rounds the fourth, so -0,00005 gives -1 and 0,00004 gives 0.
  EXPECT_EQ(Conv::StrToCurrency(u"1.234,56"), 12345600);
  EXPECT_EQ(Conv::StrToCurrency(u"-0,00005"), -1);       // fifth decimal rounds half away from zero
  EXPECT_EQ(Conv::StrToCurrency(u"0,00004"), 0);
  // The ends of the 64-bit range, in both notations, as rounded from a fifth decimal too.
  struct End {
    const char16_t* text;
    int64_t expected;  // 3 is the default: refused
  } ends[] = {
      {u"922337203685477,5807", INT64_MAX},     {u"922337203685477.5807", INT64_MAX},
      {u"922337203685477,58074", INT64_MAX},    {u"922337203685477,5808", 3},
      {u"922337203685477,58075", 3},            {u"-922337203685477,5808", INT64_MIN},
      {u"-922337203685477.5808", INT64_MIN},    {u"922.337.203.685.477,5808-", INT64_MIN},
      {u"-922337203685477,58084", INT64_MIN},   {u"-922337203685477,58085", 3},
      {u"-922337203685477,5809", 3},            {u"-922337203685477,5807", INT64_MIN + 1},
      {u"-922337203685478", 3},                 {u"-9223372036854775808", 3},
  };
  // Each end is parsed with the default 3. The largest and smallest values are reached with ',' or
  // '.' as decimal and with a trailing minus. A value one unit past either end, or a twenty-digit
  // whole number with no decimals, returns 3.
  for (const auto& e : ends) EXPECT_EQ(Conv::StrToCurrency(e.text, 3), e.expected) << platform::WideToUtf8(e.text);
  // With the raise flag on, the smallest value comes back unchanged through CurrencyToStr.
  EXPECT_EQ(platform::CurrencyToStr(Conv::StrToCurrency(u"-922337203685477,5808", 0, true)), "-922337203685477.5808");
  // "12," is refused by the analysis (separator on the far right), so the default 4 comes back.
  EXPECT_EQ(Conv::StrToCurrency(u"12,", 4), 4);
  // Twenty nines pass the analysis but exceed the 64-bit range, so the raise flag produces the
  // currency conversion message.
  try {
    Conv::StrToCurrency(u"99999999999999999999", 0, true);
    ADD_FAILURE() << "no exception";
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message, u"Failed to convert String To Currency");
  }
}

TEST(TqzStrToFloatConverter, ParseFailureAfterAcceptance) {
  // Accepted by the analysis (only digits and a sign), but no number is left to parse.
  EXPECT_TRUE(Conv::CheckFloatString(u"-"));
  try {
    Conv::StrToFloat(u"-", 0, true);
    ADD_FAILURE() << "no exception";
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message, u"Failed to convert String To Extended");
  }
  // A 1 followed by 400 zeros is all digits, so it passes the analysis, but it exceeds the double
  // range; without the raise flag the default 6 comes back.
  EXPECT_EQ(Conv::StrToFloat(u"1" + UnicodeString(400, u'0'), 6), 6);  // beyond the float range
}

TEST(TqzStrToFloatConverter, AmountsInNationalStyles) {
  // RunOracle runs the generator with "amounts" and returns its JSON rows. Requiring more than
  // 1000 rows keeps a broken generator from passing with few or no rows.
  const auto rows = qztest::RunOracle("conversion_oracle.py", {"amounts"});
  ASSERT_GT(rows.size(), 1000u);
  for (const auto& r : rows) {
    const UnicodeString text = platform::Utf8ToWide(r["text"].get<std::string>());
    // The expected value is carried as decimal text and read with strtod, so the comparison with
    // StrToFloat is exact rather than within a tolerance.
    const double expected = std::strtod(r["value"].get<std::string>().c_str(), nullptr);
    // The unusual defaults, with the raise flag off, make any refused text show up as a value
    // mismatch that prints the whole row.
    EXPECT_EQ(Conv::StrToFloat(text, -1e300, false), expected) << r.dump();
    EXPECT_EQ(Conv::StrToCurrency(text, INT64_MIN, false), r["currency"].get<int64_t>()) << r.dump();
  }
}

// The strict grammar takes optional leading spaces, a sign, digits with the given decimal char and
// an optional exponent. Trailing spaces, hex, "inf", a bare "." and an exponent without digits are
// refused. "1e-400" underflows to 0 and is accepted, while "1e400" is refused. The value is
// checked only on success.
TEST(TqzStrToFloatConverter, TryParseFloatGrammar) {
  struct Case {
    const char16_t* text;
    char16_t decimal;
    bool ok;
    double value;
  } cases[] = {
      {u"1.5", u'.', true, 1.5},   {u"  -1.5e3", u'.', true, -1500}, {u"+.5", u'.', true, 0.5},
      {u"5.", u'.', true, 5},      {u"1,5", u',', true, 1.5},        {u"1.5", u',', false, 0},
      {u"1.5 ", u'.', false, 0},   {u".", u'.', false, 0},           {u"1e", u'.', false, 0},
      {u"1e-400", u'.', true, 0},  {u"1e400", u'.', false, 0},       {u"", u'.', false, 0},
      {u"0x10", u'.', false, 0},   {u"inf", u'.', false, 0},         {u"1E+2", u'.', true, 100},
  };
  for (const auto& c : cases) {
    double v = -1;
    EXPECT_EQ(Conv::TryParseFloat(c.text, c.decimal, v), c.ok) << U8(c.text);
    if (c.ok) {
      EXPECT_EQ(v, c.value) << U8(c.text);
    }
  }
}

}  // namespace
