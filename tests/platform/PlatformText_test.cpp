// Code pages, case mapping, trimming and date arithmetic of the platform layer, checked against
// python3's codecs and datetime where an independent answer exists.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <vector>

#include "CaseMap.h"
#include "Clock.h"
#include "CodePage.h"
#include "Exceptions.h"
#include "FormatSettings.h"
#include "SysUtils.h"
#include "TestSupport.h"
#include "Variant.h"

namespace {

// Python's decoding of all 256 bytes, as hex code points, one per line ("-" when undefined).
std::vector<int> PythonTable(const std::string& codec, const std::string& errors) {
  // The script prints one decimal code point per byte, or -1 when the decode raises under the
  // given error mode. With "strict", -1 marks a byte the codec leaves undefined.
  const std::string out = qztest::RunPython(
      "import codecs\n"
      "for b in range(256):\n"
      "  try: print(ord(bytes([b]).decode(\"" + codec + "\", \"" + errors + "\")))\n"
      "  except Exception: print(-1)\n");
  // The table is indexed by byte value, so entry b is Python's answer for byte b.
  std::vector<int> table;
  size_t pos = 0;
  // Python's print ends every line with a newline, so each step consumes exactly one line up to
  // and including its newline.
  while (pos < out.size()) {
    const size_t nl = out.find('\n', pos);
    table.push_back(std::stoi(out.substr(pos, nl - pos)));
    pos = nl + 1;
  }
  return table;
}

TEST(CodePage, Cp1252MatchesPythonWithWindowsUndefinedBytes) {
  // Under "strict", Python raises for the bytes cp1252 leaves undefined, and they come back as -1.
  const auto table = PythonTable("cp1252", "strict");
  ASSERT_EQ(table.size(), 256u);
  for (int b = 0; b < 256; ++b) {
    // A byte Python cannot decode is expected to widen to the code point with the same number. For
    // example, a -1 entry for byte b expects U+00b. So the platform mapping is total on all 256
    // bytes.
    const char16_t expected = table[b] < 0 ? static_cast<char16_t>(b) : static_cast<char16_t>(table[b]);
    const std::string byte(1, static_cast<char>(b));
    EXPECT_EQ(platform::AnsiToWide(byte), UnicodeString(1, expected)) << "byte " << b;
    // Narrowing the expected character must give back the same byte. Together with the line above,
    // this makes the cp1252 mapping a one-to-one round trip for every byte.
    EXPECT_EQ(platform::WideToAnsi(UnicodeString(1, expected)), byte) << "byte " << b;
  }
}

TEST(CodePage, Cp850MatchesPython) {
  // cp850 defines all 256 bytes, so there is no -1 case and table[b] is used directly.
  const auto table = PythonTable("cp850", "strict");
  ASSERT_EQ(table.size(), 256u);
  for (int b = 0; b < 256; ++b) {
    const std::string byte(1, static_cast<char>(b));
    EXPECT_EQ(platform::OemToWide(byte), UnicodeString(1, static_cast<char16_t>(table[b]))) << "byte " << b;
    // The reverse check proves that no two bytes widen to the same character.
    EXPECT_EQ(platform::WideToOem(UnicodeString(1, static_cast<char16_t>(table[b]))), byte) << "byte " << b;
  }
}

TEST(CodePage, UnmappableCharactersBecomeOneQuestionMark) {
  // Each unmappable character becomes a single '?'. This holds even for U+1F600, which is two
  // UTF-16 code units, so a surrogate pair must be narrowed as one character.
  EXPECT_EQ(platform::WideToAnsi(u"a\u4e2db\U0001F600c"), "a?b?c");
  // The euro sign exists in cp1252 but has no cp850 byte.
  EXPECT_EQ(platform::WideToOem(u"\u20ac"), "?");
}

TEST(CodePage, Utf8RoundTripAndInvalidInput) {
  const UnicodeString text = u"Gr\u00fc\u00dfe \u20ac \U0001F600";
  EXPECT_EQ(platform::WideToUtf8(text), "Gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac \xf0\x9f\x98\x80");
  EXPECT_EQ(platform::Utf8ToWide(platform::WideToUtf8(text)), text);
  // Only the bad byte is replaced; the ASCII on both sides survives.
  EXPECT_EQ(platform::Utf8ToWide("a\xff" "b"), u"a\ufffd" u"b");
  // Each byte of the truncated sequence gets its own U+FFFD: two bytes give two replacements.
  EXPECT_EQ(platform::Utf8ToWide("\xe2\x82"), u"\ufffd\ufffd");          // truncated sequence
  // An overlong encoding is rejected byte by byte, not decoded to '/'.
  EXPECT_EQ(platform::Utf8ToWide("\xc0\xaf"), u"\ufffd\ufffd");          // overlong form
  // A lone surrogate cannot be encoded, so the output is the three UTF-8 bytes of U+FFFD.
  EXPECT_EQ(platform::WideToUtf8(UnicodeString(1, char16_t(0xD800))), "\xef\xbf\xbd");  // lone surrogate
  // These bytes would encode the surrogate U+D800, which UTF-8 forbids.
  EXPECT_FALSE(platform::IsValidUtf8("\xed\xa0\x80"));
}

// ASCII is widened sixteen bytes at a time: runs of every length around that step, between and
// after multi-byte characters, decode as python decodes them, whole and appended piece by piece.
TEST(CodePage, Utf8AsciiRunsAroundTheWideStepMatchPython) {
  std::string utf8;
  // The run lengths sit at 0, 1 and the edges of one, two and three 16-byte steps, plus one long
  // run of 100.
  for (size_t run : {0, 1, 15, 16, 17, 31, 32, 33, 47, 100}) {
    // Letters are offset by the run length, so neighbouring runs differ and a misplaced copy
    // shows.
    for (size_t k = 0; k < run; ++k) utf8.push_back(static_cast<char>('a' + (k + run) % 26));
    // Odd runs end in a two-byte character. Even runs end in a four-byte character followed by a
    // three-byte one, which covers every UTF-8 length.
    utf8 += run % 2 ? "\xc3\xa4" : "\xf0\x9f\x98\x80\xe2\x82\xac";
  }
  // The trailing 37 bytes are two full steps plus a 5-byte tail with no multi-byte character after
  // them.
  utf8 += std::string(37, 'z');
  std::string hex;
  // The bytes go to Python as hex, so no byte needs escaping inside the Python string literal.
  for (unsigned char c : utf8) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", c);
    hex += b;
  }
  // Python returns the UTF-16 little-endian bytes as hex, low byte first per unit, with U+1F600 as
  // a surrogate pair.
  const std::string expected =
      qztest::RunPython("import sys\nsys.stdout.write(bytes.fromhex('" + hex + "').decode('utf-8').encode('utf-16-le').hex())");
  // Writes each code unit low byte first to match utf-16-le. For example, U+20AC becomes "ac20".
  auto unitsHex = [](const UnicodeString& w) {
    std::string out;
    for (char16_t u : w) {
      char b[5];
      std::snprintf(b, sizeof b, "%02x%02x", u & 0xFF, u >> 8);
      out += b;
    }
    return out;
  };
  // Decoding the whole buffer at once is the first of several paths that must agree with Python.
  EXPECT_EQ(unitsHex(platform::Utf8ToWide(utf8)), expected);
  // A cut of 1 gives one character per piece; 16 and 17 land on and just past a step; size/2
  // splits the text roughly in two.
  for (size_t cut : {size_t(1), size_t(16), size_t(17), utf8.size() / 2}) {
    UnicodeString pieces;
    size_t at = 0;
    while (at < utf8.size()) {
      // Pieces end on character boundaries, as the database layer hands them over.
      size_t end = std::min(utf8.size(), at + cut);
      while (end < utf8.size() && (static_cast<unsigned char>(utf8[end]) & 0xC0) == 0x80) ++end;
      // Each piece is appended to what earlier pieces already produced, so the result must equal
      // the one-shot decode.
      platform::AppendUtf8ToWide(pieces, std::string_view(utf8).substr(at, end - at));
      at = end;
    }
    EXPECT_EQ(unitsHex(pieces), expected) << "pieces of " << cut;
  }
  // A malformed byte anywhere in a long ASCII run becomes U+FFFD in its place.
  for (size_t pos = 0; pos < 40; ++pos) {
    std::string bytes(40, 'q');
    bytes[pos] = '\xff';
    UnicodeString want(40, u'q');
    want[pos] = u'\ufffd';
    EXPECT_EQ(platform::Utf8ToWide(bytes), want) << pos;
  }
}

TEST(CaseMap, SimpleMappingKeepsLengthAndMatchesPythonPerCharacter) {
  // Every BMP character whose Python upper case is one character must map to it. Characters whose
  // full upper case is longer (ß, ŉ, Greek with iota subscript) have no one-character oracle here.
  const std::string out = qztest::RunPython(
      "import sys\n"
      "for c in range(0x80, 0x2000):\n"
      "  if 0xD800 <= c <= 0xDFFF: continue\n"
      "  u = chr(c).upper()\n"
      "  if len(u) == 1: print(c, ord(u))\n");
  // Each line is "code upper" in decimal, separated by one space.
  size_t pos = 0;
  int checked = 0;
  while (pos < out.size()) {
    const size_t nl = out.find('\n', pos);
    const std::string line = out.substr(pos, nl - pos);
    pos = nl + 1;
    const auto sp = line.find(' ');
    const int c = std::stoi(line.substr(0, sp));
    const int u = std::stoi(line.substr(sp + 1));
    EXPECT_EQ(static_cast<int>(platform::UpperChar(static_cast<char16_t>(c))), u) << "U+" << std::hex << c;
    ++checked;
  }
  // Guards against an empty Python output passing with no checks at all.
  EXPECT_GT(checked, 1000);
  // The simple mapping keeps ß even though Python's full mapping gives "SS", so the length stays
  // the same.
  EXPECT_EQ(platform::UpperW(u"stra\u00dfe"), u"STRA\u00dfE");
  EXPECT_EQ(platform::UpperAnsi("\xe4\xfc\xdf\x9a"), "\xc4\xdc\xdf\x8a");  // äüß š -> ÄÜß Š
  // UpperAscii changes only a–z and leaves the non-ASCII byte 0xE4 as it is.
  EXPECT_EQ(platform::UpperAscii(std::string("\xe4" "abc")), "\xe4" "ABC");
}

TEST(CaseMap, ComparisonsAreConsistentOrderings) {
  const std::vector<UnicodeString> words = {u"apple", u"Apple", u"APPLE", u"\u00c4pfel", u"zebra", u"", u"a\u0001", u"a"};
  for (const auto& a : words) {
    for (const auto& b : words) {
      // This requires exact negation, not just opposite signs, so both functions must return
      // symmetric values.
      EXPECT_EQ(platform::CompareStrW(a, b), -platform::CompareStrW(b, a));
      EXPECT_EQ(platform::CompareTextW(a, b), -platform::CompareTextW(b, a));
      // A case-sensitive comparison is zero only for identical texts.
      EXPECT_EQ(platform::CompareStrW(a, b) == 0, a == b);
      // A case-insensitive comparison is zero exactly when the simple upper cases match.
      EXPECT_EQ(platform::CompareTextW(a, b) == 0, platform::UpperW(a) == platform::UpperW(b));
      for (const auto& c : words) {
        // Transitivity is checked over all 8×8×8 triples.
        if (platform::CompareStrW(a, b) < 0 && platform::CompareStrW(b, c) < 0) {
          EXPECT_LT(platform::CompareStrW(a, c), 0);
        }
        if (platform::CompareTextW(a, b) < 0 && platform::CompareTextW(b, c) < 0) {
          EXPECT_LT(platform::CompareTextW(a, c), 0);
        }
      }
    }
  }
}

TEST(CaseMap, CollationKeysOrderAsTheComparisons) {
  // Case, accents (precomposed and combining, also leading), punctuation the collator weighs
  // little, digits, prefixes, ß, wide letters, a character beyond the BMP, control characters
  // and the empty text.
  std::vector<UnicodeString> words = {u"",          u"a",           u"A",           u"ab",         u"aB",
                                      u"a b",       u"a-b",         u"a_b",         u"ab-",        u"\u00e1",
                                      u"a\u0301",   u"\u0301a",     u"\u00c1",      u"\u00e4rger", u"Arger",
                                      u"stra\u00dfe", u"STRASSE",   u"strasse",     u"10",         u"9",
                                      u"010",       u"\U0001F600",  u"\U0001F600a", u"a\u0001",    u"\u0001a",
                                      u"\uff41",    u"Report_0000001.pdf", u"report-0000001.pdf", u"Scan_0000002.pdf",
                                      // characters the collator ignores: only the code units tell these apart
                                      u"a\u200b", u"a\u00ad", u"a\ufeff", u"\u200ba"};
  // And random texts over a small alphabet, so that many pairs share a prefix.
  const std::vector<char16_t> alphabet = {u'a', u'A', u'b', u'\u00e4', u'\u00c4', u'_', u'-', u' ', u'1', u'\u0301', u'\u200b'};
  // A fixed seed keeps the random words the same on every run, so a failure can be reproduced.
  std::mt19937 rng(2024);
  for (int i = 0; i < 150; ++i) {
    UnicodeString w;
    // Lengths are 0 to 5, so empty words and duplicates are likely, and duplicates must give equal
    // keys.
    for (size_t len = rng() % 6; len > 0; --len) w += alphabet[rng() % alphabet.size()];
    words.push_back(w);
  }
  // Only the sign matters, because std::string::compare and the comparison functions may return
  // any magnitude.
  const auto sign = [](int v) { return (v > 0) - (v < 0); };
  for (const bool ignoreCase : {true, false}) {
    std::vector<std::string> keys;
    // Keys are compared as std::string, whose compare orders bytes as unsigned char, like memcmp.
    // So the key bytes alone must reproduce the comparison's order.
    for (const auto& w : words) keys.push_back(platform::CollationKeyW(w, ignoreCase));
    for (size_t i = 0; i < words.size(); ++i) {
      for (size_t j = 0; j < words.size(); ++j) {
        const int want = ignoreCase ? platform::CompareTextW(words[i], words[j]) : platform::CompareStrW(words[i], words[j]);
        // ASSERT stops at the first mismatch instead of reporting thousands of pairs out of about
        // 183 × 183.
        ASSERT_EQ(sign(keys[i].compare(keys[j])), sign(want))
            << (ignoreCase ? "ignoring case: " : "case-sensitive: ") << platform::WideToUtf8(words[i]) << " / "
            << platform::WideToUtf8(words[j]);
      }
    }
  }
}

TEST(SysUtils, TrimAndIntegers) {
  // Every character up to and including the space is trimmed, controls such as \x01 included.
  EXPECT_EQ(platform::Trim(u"\t\r\n x y \x01"), u"x y");
  EXPECT_EQ(platform::Trim(std::string_view(" \x1f")), "");
  int64_t v = 0;
  // The most negative value is accepted despite having no positive counterpart, and surrounding
  // spaces are allowed.
  EXPECT_TRUE(platform::TryStrToInt64(u" -9223372036854775808 ", v));
  EXPECT_EQ(v, INT64_MIN);
  // One past INT64_MAX must be reported as failure, not wrap around.
  EXPECT_FALSE(platform::TryStrToInt64(u"9223372036854775808", v));
  EXPECT_FALSE(platform::TryStrToInt64(u"12a", v));
  EXPECT_FALSE(platform::TryStrToInt64(u"-", v));
  // The number is padded with zeros to the requested width and written in upper-case hex digits.
  EXPECT_EQ(platform::IntToHex(0xABC, 8), u"00000ABC");
}

TEST(SysUtils, DayNumbersMatchPythonOrdinals) {
  // python: (date(y,m,d) - date(1899,12,30)).days
  const std::string out = qztest::RunPython(
      "from datetime import date\n"
      "for (y,m,d) in [(1,1,1),(1899,12,30),(1900,2,28),(1900,3,1),(2000,2,29),(2024,12,31),(9999,12,31),(1600,3,1)]:\n"
      "  print(y, m, d, (date(y,m,d)-date(1899,12,30)).days, date(y,m,d).isoweekday() % 7 + 1)\n");
  // Each line gives year, month, day, the day count from 1899-12-30, and the weekday.
  std::istringstream in(out);
  int y, m, d, days, dow, rows = 0;
  // isoweekday() % 7 + 1 maps Sunday to 1 (7 % 7 + 1) and Monday to 2. In Python's calendar,
  // 1900-02-28 and 1900-03-01 are days 60 and 61, and 0001-01-01 is negative.
  while (in >> y >> m >> d >> days >> dow) {
    ++rows;
    const TDateTime t = platform::EncodeDate(y, m, d);
    EXPECT_EQ(t, days) << y << "-" << m << "-" << d;
    int yy, mm, dd;
    // 64800000 ms is 18:00. Decoding the date must ignore that time part, including for day
    // numbers before day zero.
    platform::DecodeDate(platform::CombineDateTime(static_cast<int64_t>(t), 64800000), yy, mm, dd);
    EXPECT_EQ(std::make_tuple(yy, mm, dd), std::make_tuple(y, m, d));
    EXPECT_EQ(platform::DayOfWeek(t), dow);
  }
  // Confirms that Python printed all eight dates.
  EXPECT_EQ(rows, 8);
  TDateTime r;
  // 1900 is not a leap year here, and year 10000 is out of range.
  EXPECT_FALSE(platform::TryEncodeDate(1900, 2, 29, r));
  EXPECT_FALSE(platform::TryEncodeDate(10000, 1, 1, r));
  // EncodeDate throws where TryEncodeDate would return false.
  EXPECT_THROW(platform::EncodeDate(2023, 2, 29), EConvertError);
}

TEST(SysUtils, TimeOfDayRoundsToMilliseconds) {
  // 23:59:59.999 must not round up into the next day.
  const TDateTime t = platform::EncodeDate(2026, 12, 10) + platform::EncodeTime(23, 59, 59, 999);
  int h, n, s, z;
  platform::DecodeTime(t, h, n, s, z);
  EXPECT_EQ(std::make_tuple(h, n, s, z), std::make_tuple(23, 59, 59, 999));
  // A negative date-time counts its fraction away from day zero.
  platform::DecodeTime(-1.25, h, n, s, z);
  // -1.25 is day -1 with fraction 0.25, and 0.25 × 24 = 6 hours.
  EXPECT_EQ(h, 6);
}

TEST(FormatDateTime, LettersAndSettings) {
  platform::TFormatSettings fs = platform::FormatSettingsForLocale("de_DE");
  // The formatting below reads the process-wide settings, so they are set first.
  platform::SetFormatSettings(fs);
  const TDateTime t = platform::EncodeDate(2026, 3, 7) + platform::EncodeTime(14, 5, 9, 42);
  EXPECT_EQ(platform::FormatDateTime(u"yyyy-mm-dd hh:nn:ss.zzz", t), u"2026-03-07 14:05:09.042");
  // '/' in the format stands for the DateSeparator, here '.', and "yy" gives the last two digits
  // of the year.
  EXPECT_EQ(platform::FormatDateTime(u"dd/mm/yy", t), u"07.03.26");
  EXPECT_EQ(platform::FormatDateTime(u"hh:mm", t), u"14:05");  // m after h is minutes
  // "dddd" and "mmmm" take the long day and month names from the German settings.
  EXPECT_EQ(platform::FormatDateTime(u"dddd, d. mmmm yyyy", t), u"Samstag, 7. M\u00e4rz 2026");
  // The quoted text is copied literally, and "am/pm" switches to 12-hour time, so 14 becomes 2.
  EXPECT_EQ(platform::FormatDateTime(u"\"at\" h am/pm", t), u"at 2 pm");
  EXPECT_EQ(fs.DecimalSeparator, u',');
  // FloatToStr uses the process-wide decimal separator, here ','.
  EXPECT_EQ(platform::FloatToStr(1.5), u"1,5");
  platform::SetFormatSettings(platform::InvariantFormatSettings());
  // An empty format falls back to the short date format, and the time is added only when the value
  // has a nonzero time part.
  EXPECT_EQ(platform::FormatDateTime(u"", platform::EncodeDate(2026, 3, 7)), u"03/07/2026");
  EXPECT_EQ(platform::FormatDateTime(u"", t), u"03/07/2026 14:05:09");
  EXPECT_EQ(platform::FloatToStr(1.5e20), u"1.5E20");
  // 0.1 + 0.2 is 0.30000000000000004 as a double, so fewer digits than a round trip needs are
  // printed.
  EXPECT_EQ(platform::FloatToStr(0.1 + 0.2), u"0.3");
  // The exponent is written without a plus sign or leading zeros.
  EXPECT_EQ(platform::FloatToStr(-1e-5), u"-1E-5");
}

TEST(Clock, InjectedClockDrivesNow) {
  // In June, Berlin is two hours ahead of UTC, which makes local and UTC times tell apart.
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  platform::SetClock([] { return std::chrono::system_clock::from_time_t(1781186400); });  // 2026-06-11 14:00:00 UTC
  EXPECT_EQ(platform::FormatDateTime(u"yyyy-mm-dd hh:nn:ss", platform::NowUTC()), u"2026-06-11 14:00:00");
  EXPECT_EQ(platform::FormatDateTime(u"yyyy-mm-dd hh:nn:ss", platform::Now()), u"2026-06-11 16:00:00");
  // Both conversions back to a time point must be exact, and whole seconds leave nothing to round.
  EXPECT_EQ(platform::FromLocalDateTime(platform::Now()), platform::ClockNow());
  EXPECT_EQ(platform::FromUtcDateTime(platform::NowUTC()), platform::ClockNow());
  // Restores the system clock and the time zone so that later tests are not affected.
  platform::ResetClock();
  unsetenv("TZ");
  tzset();
}

// The process-wide settings come from the process locale (C gives the invariant English ones),
// and what a program sets is what every thread reads.
TEST(FormatSettings, ProcessLocaleAndProcessWideSettings) {
  // LC_ALL is saved and restored at the end so that the rest of the process keeps its locale.
  const char* saved = std::getenv("LC_ALL");
  const std::string savedValue = saved ? saved : "";
  setenv("LC_ALL", "C", 1);
  // The settings are re-read from the locale only on reset, so each setenv is followed by a reset.
  platform::ResetFormatSettings();
  platform::TFormatSettings fs = platform::GetFormatSettings();
  EXPECT_EQ(fs.DecimalSeparator, u'.');
  EXPECT_EQ(fs.ThousandSeparator, u',');
  EXPECT_EQ(fs.ShortDateFormat, u"mm/dd/yyyy");
  // Name arrays are indexed from 0, so 0 is January and index 2 is March.
  EXPECT_EQ(fs.LongMonthNames[0], u"January");
  EXPECT_EQ(fs.ShortDayNames[0], u"Sun");  // Sunday first

  setenv("LC_ALL", "de_DE.UTF-8", 1);
  platform::ResetFormatSettings();
  fs = platform::GetFormatSettings();
  EXPECT_EQ(fs.DecimalSeparator, u',');
  EXPECT_EQ(fs.ThousandSeparator, u'.');
  EXPECT_EQ(fs.DateSeparator, u'.');
  EXPECT_EQ(fs.TimeSeparator, u':');
  EXPECT_EQ(fs.LongDayNames[0], u"Sonntag");
  EXPECT_EQ(fs.LongMonthNames[2], u"M\u00e4rz");
  // The short date format keeps '/' as a placeholder that is written out as the DateSeparator.
  EXPECT_EQ(fs.ShortDateFormat.substr(0, 6), u"dd/mm/");

  platform::TFormatSettings custom = platform::InvariantFormatSettings();
  custom.DecimalSeparator = u';';
  platform::SetFormatSettings(custom);
  char16_t seenByOtherThread = 0;
  // join() orders the thread's write before the read below.
  std::thread([&] { seenByOtherThread = platform::GetFormatSettings().DecimalSeparator; }).join();
  EXPECT_EQ(seenByOtherThread, u';');

  if (saved)
    setenv("LC_ALL", savedValue.c_str(), 1);
  else
    unsetenv("LC_ALL");
  // Leaves the invariant settings in place for the tests that follow.
  platform::SetFormatSettings(platform::InvariantFormatSettings());
}

TEST(Clock, ResetReturnsToTheSystemClock) {
  platform::SetClock([] { return std::chrono::system_clock::time_point(std::chrono::seconds(0)); });
  // 25569 is the day number of the Unix epoch counted from 1899-12-30.
  EXPECT_EQ(platform::NowUTC(), 25569.0);  // 1970-01-01
  platform::ResetClock();
  const auto drift = platform::ClockNow() - std::chrono::system_clock::now();
  // After the reset, the clock must follow real time within a minute.
  EXPECT_LT(std::chrono::abs(drift), std::chrono::minutes(1));
}

// Guards report the class name and message of whatever was thrown.
TEST(Exceptions, DescribeNamesEveryKindOfException) {
  struct Case {
    std::exception_ptr error;
    std::string className;
    UnicodeString message;
  };
  // The narrow message of EOleException is decoded as UTF-8: c3 a4 becomes ä. Non-library
  // exceptions, including a thrown int, fall back to "Exception".
  const Case cases[] = {
      {std::make_exception_ptr(EStringListError(u"Listenindex")), "EStringListError", u"Listenindex"},
      {std::make_exception_ptr(EOleException("db \xc3\xa4")), "EOleException", u"db \u00e4"},
      {std::make_exception_ptr(Exception(u"plain")), "Exception", u"plain"},
      {std::make_exception_ptr(std::bad_alloc()), "EOutOfMemory", u"Out of memory"},
      {std::make_exception_ptr(std::runtime_error("std text")), "Exception", u"std text"},
      {std::make_exception_ptr(42), "Exception", u"Unknown exception"},
  };
  for (const Case& c : cases) {
    // The single function handles every kind of thrown value, including ones not derived from
    // std::exception.
    const ExceptionInfo info = DescribeException(c.error);
    EXPECT_EQ(info.className, c.className);
    EXPECT_EQ(info.message, c.message) << c.className;
  }
  // Derived classes are caught as the base and keep their own name.
  try {
    throw EConvertError(u"x");
  } catch (const Exception& e) {
    // ClassName reports the dynamic type, not the type in the catch clause.
    EXPECT_STREQ(e.ClassName(), "EConvertError");
  }
}

TEST(Variant, TypeCodesAndConversions) {
  platform::SetFormatSettings(platform::InvariantFormatSettings());
  EXPECT_EQ(Variant().VarType(), varEmpty);
  EXPECT_EQ(Variant::Null().VarType(), varNull);
  EXPECT_EQ(Variant(int32_t{5}).VarType(), varInteger);
  EXPECT_EQ(Variant::FromAnsi("x").VarType(), varString);
  EXPECT_EQ(Variant(u"x").VarType(), varUString);
  // A byte keeps only the low 8 bits: 300 − 256 = 44.
  EXPECT_EQ(Variant::FromInteger(varByte, 300).AsInt64(), 44);
  EXPECT_EQ(Variant(true).AsString(), u"True");
  EXPECT_EQ(Variant(u"42").AsInt64(), 42);
  EXPECT_EQ(Variant(u"1.5").AsDouble(), 1.5);
  // A currency holds four decimal places, so 12.34567 rounds to 12.3457.
  EXPECT_EQ(Variant::FromCurrency(12.34567).AsString(), u"12.3457");
  // A currency's whole number, halves to the even neighbour, exact beyond a double's digits.
  const struct {
    // "scaled" is the currency times 10000. For example, 25000 is 2.5 and goes to 2, and 35000 is
    // 3.5 and goes to 4.
    int64_t scaled, whole;
  } kCurrencyWholes[] = {{25000, 2},          {35000, 4},          {-25000, -2},
                         {-35000, -4},        {25001, 3},          {-24999, -2},
                         {INT64_MAX, 922337203685478}, {INT64_MIN, -922337203685478},
                         {900719925474099LL * 10000 + 4999, 900719925474099LL}};
  // INT64_MAX is 922337203685477.5807 and rounds up. The last case has more digits than a double
  // holds exactly, so the rounding must be done in integers.
  for (const auto& c : kCurrencyWholes) EXPECT_EQ(Variant::FromCurrencyScaled(c.scaled).AsInt64(), c.whole) << c.scaled;
  // An ANSI string is widened through the ANSI code page: byte 0xE4 becomes ä.
  EXPECT_EQ(Variant::FromAnsi("\xe4").AsString(), u"\u00e4");
  EXPECT_THROW(Variant::Null().AsString(), EVariantError);
  EXPECT_THROW(Variant(u"abc").AsInt64(), EVariantError);
  EXPECT_EQ(VarToStr(Variant::Null()), u"");
  EXPECT_NE(Variant(int32_t{1}), Variant(int64_t{1}));  // the type code is part of the value
  // Arrays compare equal element by element.
  EXPECT_EQ(Variant::FromArray({Variant(1), Variant(u"a")}), Variant::FromArray({Variant(1), Variant(u"a")}));
  try {
    throw EConvertError(u"bad");
  } catch (const Exception& e) {
    EXPECT_STREQ(e.ClassName(), "EConvertError");
    // what() returns the message as narrow text.
    EXPECT_STREQ(e.what(), "bad");
  }
}

}  // namespace
