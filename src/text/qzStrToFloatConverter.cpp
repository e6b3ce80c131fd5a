/*
 * Turns number texts of unknown notation into doubles and into 64-bit currency integers scaled by
 * 10000. NormalizeFloatString trims the text and takes off a sign at either end. When asked, it
 * swaps look-alike letters for digits. It then walks the separation list from GetSeparationArray
 * to choose the decimal sign and the thousands separator, and strips the latter. StrToFloat and
 * StrToCurrency run it first, then read the cleaned text with TryParseFloat, or with SplitCleaned
 * and exact integer arithmetic.
 */
#include "qzStrToFloatConverter.h"

#include <charconv>
#include <limits>
#include <string>

#include "Exceptions.h"
#include "SysUtils.h"

namespace {

bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

bool IsThousandSeparator(char16_t c) {
  // 0 stands for no thousands separator, so a text with at most one separator passes this check in
  // NormalizeFloatString.
  return c == 0 || c == u',' || c == u'.' || c == u' ' || c == u'\'' || c == u'\u2019';
}

UnicodeString RemoveAll(const UnicodeString& s, char16_t c) {
  UnicodeString out;
  out.reserve(s.size());
  for (char16_t ch : s)
    if (ch != c) out += ch;
  return out;
}

// The parts of a decimal number text: sign, digits before and after the decimal sign.
struct DecimalParts {
  bool negative = false;
  std::string whole;
  std::string fraction;
};

// Splits a cleaned number text (optional "-", digits, at most one decimal sign) into its parts.
bool SplitCleaned(const UnicodeString& text, char16_t decimalSeparator, DecimalParts& parts) {
  // A zero decimalSeparator admits no decimal sign, so any non-digit after the optional minus
  // fails; parts is only appended to, so it must come in empty.
  size_t i = 0;
  if (i < text.size() && text[i] == u'-') {
    parts.negative = true;
    ++i;
  }
  bool inFraction = false;
  for (; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (IsDigit(c)) {
      (inFraction ? parts.fraction : parts.whole) += static_cast<char>(c);
    } else if (decimalSeparator != 0 && c == decimalSeparator && !inFraction) {
      inFraction = true;
    } else {
      return false;
    }
  }
  // A text of only "-" or only a decimal sign holds no digit and is rejected.
  return !(parts.whole.empty() && parts.fraction.empty());
}

}  // namespace

bool TqzStrToFloatConverter::TryParseFloat(std::u16string_view Text, char16_t DecimalSeparator, double& Value,
                                           bool AllowLeadingBlanks) {
  size_t i = 0;
  const size_t n = Text.size();
  if (AllowLeadingBlanks)
    while (i < n && Text[i] == u' ') ++i;
  bool negative = false;
  if (i < n && (Text[i] == u'+' || Text[i] == u'-')) {
    negative = Text[i] == u'-';
    ++i;
  }
  std::string whole, fraction, exponent;
  while (i < n && IsDigit(Text[i])) whole += static_cast<char>(Text[i++]);
  if (i < n && Text[i] == DecimalSeparator && DecimalSeparator != 0) {
    ++i;
    while (i < n && IsDigit(Text[i])) fraction += static_cast<char>(Text[i++]);
  }
  // A lone sign or decimal sign with no digit around it is not a number.
  if (whole.empty() && fraction.empty()) return false;
  bool exponentNegative = false;
  if (i < n && (Text[i] == u'e' || Text[i] == u'E')) {
    ++i;
    if (i < n && (Text[i] == u'+' || Text[i] == u'-')) {
      exponentNegative = Text[i] == u'-';
      ++i;
    }
    while (i < n && IsDigit(Text[i])) exponent += static_cast<char>(Text[i++]);
    if (exponent.empty()) return false;
  }
  if (i != n) return false;

  // Empty parts become "0", so from_chars always gets digits, '.', digits whatever the caller's
  // decimal sign was: ".5" becomes "0.5" and "7" becomes "7.0".
  std::string ascii = (whole.empty() ? "0" : whole) + "." + (fraction.empty() ? "0" : fraction);
  if (!exponent.empty()) ascii += (exponentNegative ? "e-" : "e") + exponent;
  double v = 0;
  const auto [end, ec] = std::from_chars(ascii.data(), ascii.data() + ascii.size(), v);
  if (ec == std::errc::result_out_of_range) {
    // Overflow fails; underflow reads as zero. Decide by the decimal magnitude of the text.
    int64_t exp = 0;
    // Stopping once exp passes 100000000 keeps it far from int64 overflow on very long exponents,
    // while staying far beyond any double's range.
    for (char c : exponent) {
      exp = exp * 10 + (c - '0');
      if (exp > 100000000) break;
    }
    if (exponentNegative) exp = -exp;
    int64_t magnitude = 0;
    // magnitude is the power of ten of the leading nonzero digit: "12.5e400" gives 1 + 400 = 401
    // and fails, "0.003e-400" gives -3 - 400 = -403 and reads as zero.
    const size_t firstWhole = whole.find_first_not_of('0');
    if (firstWhole != std::string::npos) {
      magnitude = static_cast<int64_t>(whole.size() - 1 - firstWhole) + exp;
    } else {
      const size_t firstFraction = fraction.find_first_not_of('0');
      magnitude = (firstFraction == std::string::npos ? 0 : -static_cast<int64_t>(firstFraction + 1)) + exp;
    }
    if (magnitude > 0) return false;
    v = 0;
  } else if (ec != std::errc() || end != ascii.data() + ascii.size()) {
    return false;
  }
  Value = negative ? -v : v;
  return true;
}

TqzStrToFloatConverter::TqzSeparationArray TqzStrToFloatConverter::GetSeparationArray(std::u16string_view Text) {
  TqzSeparationArray list;
  const size_t n = Text.size();
  // Walking from the right makes the first entry the rightmost non-digit; for "1.234,5" the list
  // is (',', 1), ('.', 5).
  for (size_t k = n; k-- > 0;)
    if (!IsDigit(Text[k])) list.push_back({Text[k], static_cast<int32_t>(n - 1 - k)});
  return list;
}

UnicodeString TqzStrToFloatConverter::ReplaceImprecisionChars(std::u16string_view Text) {
  UnicodeString out(Text);
  for (char16_t& c : out) {
    switch (c) {
      case u'|': case u'!': case u'i': case u'I': c = u'1'; break;
      case u'o': case u'O': c = u'0'; break;
      case u's': case u'S': c = u'5'; break;
      default: break;
    }
  }
  return out;
}

bool TqzStrToFloatConverter::NormalizeFloatString(UnicodeString& FloatStr, bool ReplaceImprecisions,
                                                  char16_t& DecimalSeparator, char16_t& ThousandSeparator,
                                                  UnicodeString& Message) {
  // The outputs are reset first, so a rejected text leaves both separators at 0.
  DecimalSeparator = 0;
  ThousandSeparator = 0;
  Message.clear();
  UnicodeString text = platform::Trim(FloatStr);
  bool negative = false;
  // Every exit puts a removed minus sign back in front.
  auto finish = [&](bool accepted, std::u16string_view message) {
    // On rejection FloatStr still receives the text as processed so far, with its minus restored.
    FloatStr = negative ? u"-" + text : text;
    if (!accepted) Message = UnicodeString(message);
    return accepted;
  };
  if (text.empty()) return finish(false, u"FloatStr is empty");

  // Only one sign is taken off, front before back, so "-5-" keeps a trailing minus and then fails
  // as a separator on the far right.
  if (text.front() == u'-') {
    negative = true;
    text.erase(0, 1);
  } else if (text.back() == u'-') {
    negative = true;
    text.pop_back();
  } else if (text.front() == u'+') {
    text.erase(0, 1);
  } else if (text.back() == u'+') {
    text.pop_back();
  }
  // Trimmed again so a blank between sign and digits, as in "- 5", is not taken for a separator.
  text = platform::Trim(text);

  if (ReplaceImprecisions) text = ReplaceImprecisionChars(text);

  // L is taken before any '0' is inserted, and distances count from the right, so the insertions
  // shift no distance.
  const int32_t L = static_cast<int32_t>(text.size());
  const TqzSeparationArray list = GetSeparationArray(text);
  char16_t D = 0, T = 0;
  if (!list.empty()) {
    int32_t d0 = 0;
    bool same = false, keep = false;
    // s gathers evidence for a whole number with alike separators: 1 when three digits follow the
    // rightmost separator, 2 when the next one is the same character, 3 when the leftmost one is
    // also the same.
    int s = 0;
    const size_t last = list.size() - 1;
    for (size_t i = 0; i < list.size(); ++i) {
      const char16_t c = list[i].Char;
      const int32_t d = list[i].Distance;
      if (i == 0) {
        if (d == 0) return finish(false, u"Separation char is on the far right");
        d0 = d;
        D = c;
        if (d == 3) s = 1;
        // A single separator at the very start is the decimal sign, so ",5" gets a leading zero.
        if (d == L - 1) text.insert(0, 1, u'0');
      } else {
        if (i == 1) {
          T = c;
          if (c == D) {
            same = true;
            if (s == 1) s = 2;
          }
        } else if (i != last && c != T) {
          return finish(false, u"Thousand separator differs from previous thousand separator");
        }
        // With exactly two separators the second one is both T and the last one, so both branches
        // run for it.
        if (i == last) {
          if (c != T) {
            if (same)
              D = c;
            else
              return finish(false, u"Thousand separator differs from previous thousand separator");
          } else if (same) {
            if (s >= 2)
              s = 3;
            else
              keep = true;
          }
          if (d == L - 1) {
            if (same)
              text.insert(0, 1, u'0');
            else
              return finish(false, u"Separation char is on the far left");
          }
        }
      }
      // Each group is three digits plus its separator, so distances from the rightmost separator
      // step by 4: "1.234.567" has 3 and 7.
      if (!(d < L) || (d - d0) % 4 != 0) return finish(false, u"Distance between separators invalid");
    }

    if (s == 3) {
      // Alike separators with three digits after the last one: a whole number.
      text = RemoveAll(text, T);
      // DecimalSeparator 0 tells the callers the text is a whole number.
      D = 0;
    } else if (keep) {
      // Alike separators, the last one closer than three digits to the end: the decimal sign.
      const size_t lastPos = text.rfind(T);
      // Only the occurrences before the last one are stripped, so "1.234.5" becomes "1234.5" with
      // D already '.'.
      text = RemoveAll(text.substr(0, lastPos), T) + text.substr(lastPos);
    } else if (T != 0) {
      // T is stripped and D stays, so "1.234,5" becomes "1234,5".
      text = RemoveAll(text, T);
    }
  }

  // D is checked apart from T because only ',' and '.' may be decimal signs; this rejects a letter
  // such as "e" left as the rightmost non-digit.
  if (!IsThousandSeparator(T))
    return finish(false, u"Invalid thousand separator: " + UnicodeString(1, T) + u" in FloatStr");
  if (D != 0 && D != u',' && D != u'.')
    return finish(false, u"Invalid decimal separator: " + UnicodeString(1, D) + u" in FloatStr");
  DecimalSeparator = D;
  ThousandSeparator = T;
  return finish(true, u"");
}

bool TqzStrToFloatConverter::CheckFloatString(std::u16string_view FloatStr, bool ReplaceImprecisions) {
  UnicodeString text(FloatStr), message;
  char16_t d = 0, t = 0;
  // The cleaned text and the separators are discarded; only the verdict counts.
  return NormalizeFloatString(text, ReplaceImprecisions, d, t, message);
}

double TqzStrToFloatConverter::StrToFloat(std::u16string_view FloatStr, double Default, bool RaiseException,
                                          bool ReplaceImprecisions) {
  UnicodeString text(FloatStr), message;
  char16_t d = 0, t = 0;
  if (!NormalizeFloatString(text, ReplaceImprecisions, d, t, message)) {
    if (RaiseException) throw EConvertError(message);
    return Default;
  }
  double value = 0;
  // A whole number has no decimal sign left in the text, so the '.' handed over for d = 0 is never
  // met; blanks were trimmed already.
  if (!TryParseFloat(text, d == 0 ? u'.' : d, value, false)) {
    if (RaiseException) throw EConvertError(u"Failed to convert String To Extended");
    return Default;
  }
  return value;
}

int64_t TqzStrToFloatConverter::StrToCurrency(std::u16string_view CurrencyStr, int64_t Default, bool RaiseException,
                                              bool ReplaceImprecisions) {
  UnicodeString text(CurrencyStr), message;
  char16_t d = 0, t = 0;
  if (!NormalizeFloatString(text, ReplaceImprecisions, d, t, message)) {
    if (RaiseException) throw EConvertError(message);
    return Default;
  }
  auto fail = [&]() -> int64_t {
    if (RaiseException) throw EConvertError(u"Failed to convert String To Currency");
    return Default;
  };
  DecimalParts parts;
  // With d = 0 any non-digit fails, and a cleaned whole number holds none.
  if (!SplitCleaned(text, d, parts)) return fail();
  // Whole part times 10000 plus four decimals, the fifth decimal rounding half away from zero.
  // The magnitude may reach 2^63 for a negative amount (-922337203685477.5808).
  const uint64_t limit = parts.negative ? uint64_t{1} << 63 : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t scaled = 0;
  for (char c : parts.whole) {
    // The rearranged form of scaled * 10 + digit > limit, which cannot wrap around.
    if (scaled > (limit - static_cast<uint64_t>(c - '0')) / 10) return fail();
    scaled = scaled * 10 + static_cast<uint64_t>(c - '0');
  }
  std::string fraction = parts.fraction;
  // Padding to five digits makes "12,5" scale to 125000; digits past the fifth are ignored, so
  // only the fifth decides the rounding: "0.00005" gives 1, "0.000049" gives 0.
  fraction.resize(std::max<size_t>(fraction.size(), 5), '0');
  for (int k = 0; k < 4; ++k) {
    if (scaled > (limit - static_cast<uint64_t>(fraction[k] - '0')) / 10) return fail();
    scaled = scaled * 10 + static_cast<uint64_t>(fraction[k] - '0');
  }
  if (fraction[4] >= '5') {
    // scaled is at most limit here, so only the exact limit cannot take the round-up.
    if (scaled == limit) return fail();
    ++scaled;
  }
  // The sign is applied after rounding the magnitude, which makes the rounding symmetric; negating
  // in unsigned arithmetic lets a magnitude of 2^63 come out as the smallest int64.
  return parts.negative ? static_cast<int64_t>(0 - scaled) : static_cast<int64_t>(scaled);
}
