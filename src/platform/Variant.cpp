/*
 * Holds a value of one of the variant type codes and converts between them, along with the number,
 * currency and date formatters the conversions use. Each factory stores the value in the
 * alternative of value_ that fits its kind and then sets type_. Integers of every width are stored
 * as int64 cut to that width, single, double and date values as double, currency as int64 scaled
 * by 10000, ANSI strings and byte arrays as std::string, and arrays as a shared vector. Each As*
 * method switches on type_, reads the matching alternative, and throws EVariantError through
 * CastError when no conversion applies. Strings are parsed with TryStrToInt64 or ParseLocaleFloat.
 */
#include "Variant.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "CaseMap.h"
#include "CodePage.h"
#include "Exceptions.h"
#include "FormatSettings.h"

namespace {

// CastError never returns, so a switch branch that ends in it needs no return value.
[[noreturn]] void CastError(uint16_t from, const char16_t* to) {
  throw EVariantError(u"Could not convert variant of type (" + VarTypeName(from) + u") into type (" + to + u")");
}

// The value wraps to the chosen width: 300 as varByte gives 44, and 40000 as varSmallint gives
// -25536. Every other code, varInt64 included, keeps v unchanged.
int64_t CutInteger(uint16_t intType, int64_t v) {
  switch (intType) {
    case varSmallint: return static_cast<int16_t>(v);
    case varInteger: return static_cast<int32_t>(v);
    case varShortInt: return static_cast<int8_t>(v);
    case varByte: return static_cast<uint8_t>(v);
    case varWord: return static_cast<uint16_t>(v);
    case varLongWord: return static_cast<uint32_t>(v);
    default: return v;
  }
}

// Reads a decimal number written with the process decimal separator (or "."), with optional
// thousands separators and blanks around; false when the text is no number.
bool ParseLocaleFloat(std::u16string_view text, double& out) {
  // The settings are fetched once for the whole parse.
  const auto fs = platform::GetFormatSettings();
  std::string ascii;
  const UnicodeString t = platform::Trim(text);
  if (t.empty()) return false;
  for (char16_t c : t) {
    // When the thousands separator is also '.', this test comes first, so '.' is always read as
    // the decimal point.
    if (c == fs.DecimalSeparator || c == u'.') {
      ascii.push_back('.');
    } else if ((c >= u'0' && c <= u'9') || c == u'+' || c == u'-' || c == u'e' || c == u'E') {
      // Signs and exponent letters are accepted anywhere, and strtod then decides whether their
      // order forms a number.
      ascii.push_back(static_cast<char>(c));
    } else if (c == fs.ThousandSeparator) {
      // Thousands separators are dropped wherever they stand: with ',' as the separator, "1,2,3"
      // reads as 123.
      continue;
    } else {
      return false;
    }
  }
  char* end = nullptr;
  out = std::strtod(ascii.c_str(), &end);
  // The whole text must be consumed and the result finite, so "1e999", which overflows to
  // infinity, is rejected.
  return end && *end == '\0' && std::isfinite(out);
}

}  // namespace

Variant Variant::Null() {
  Variant v;
  v.type_ = varNull;
  return v;
}

Variant Variant::FromAnsi(AnsiString s) {
  Variant v;
  v.type_ = varString;
  v.value_ = std::move(s);
  return v;
}

Variant Variant::FromOleStr(UnicodeString s) {
  Variant v(std::move(s));
  v.type_ = varOleStr;
  return v;
}

Variant Variant::FromDate(TDateTime d) {
  Variant v(d);
  v.type_ = varDate;
  return v;
}

Variant Variant::FromCurrency(double c) {
  // The amount is rounded to four decimals with halves away from zero. For example, 1.23456
  // becomes 12345.6, which rounds to 12346.
  return FromCurrencyScaled(static_cast<int64_t>(std::llround(c * 10000.0)));
}

Variant Variant::FromCurrencyScaled(int64_t scaled) {
  Variant v(scaled);
  v.type_ = varCurrency;
  return v;
}

Variant Variant::FromSingle(float f) {
  // The float is widened to double. AsString later rounds it back to 7 significant digits.
  Variant v(static_cast<double>(f));
  v.type_ = varSingle;
  return v;
}

Variant Variant::FromInteger(uint16_t intType, int64_t i) {
  // For example, FromInteger(varByte, 256) stores 0 with type varByte.
  Variant v(CutInteger(intType, i));
  v.type_ = intType;
  return v;
}

Variant Variant::FromBytes(std::string bytes) {
  Variant v;
  // A byte array is kept as a std::string, so AsAnsiString and AsBytes can return it without any
  // conversion.
  v.type_ = varArray | varByte;
  v.value_ = std::move(bytes);
  return v;
}

Variant Variant::FromArray(std::vector<Variant> items) {
  Variant v;
  v.type_ = varArray | varVariant;
  // The vector is shared and immutable, so copies of the Variant share one set of items.
  v.value_ = std::make_shared<const std::vector<Variant>>(std::move(items));
  return v;
}

bool Variant::IsString() const {
  return type_ == varOleStr || type_ == varStrArg || type_ == varUStrArg || type_ == varString || type_ == varUString;
}

bool Variant::IsInteger() const {
  switch (type_) {
    case varSmallint: case varInteger: case varShortInt: case varByte: case varWord:
    case varLongWord: case varInt64: case varUInt64:
      return true;
    default:
      return false;
  }
}

bool Variant::IsFloat() const { return type_ == varSingle || type_ == varDouble || type_ == varCurrency; }

bool Variant::IsNumeric() const { return IsInteger() || IsFloat(); }

UnicodeString Variant::AsString() const {
  switch (type_) {
    case varEmpty: return {};
    // Null cannot become text here, while Empty gives an empty string. VarToStr maps Null to empty
    // as well.
    case varNull: CastError(type_, u"UnicodeString");
    case varBoolean: return std::get<bool>(value_) ? u"True" : u"False";
    case varUInt64: return platform::ToU16(std::to_string(std::get<uint64_t>(value_)));
    case varCurrency: {
      // Every digit of the amount (up to 19), with the process decimal separator.
      UnicodeString text = platform::ToU16(platform::CurrencyToStr(std::get<int64_t>(value_)));
      const char16_t dec = platform::GetFormatSettings().DecimalSeparator;
      for (auto& c : text)
        if (c == u'.') c = dec;
      return text;
    }
    case varSingle: {
      // A single carries about 7 significant digits.
      char buf[64];
      // Rounding through "%.7g" hides widening noise. 0.1f is held as 0.100000001490116…, which
      // prints as "0.1" and is reparsed as 0.1.
      std::snprintf(buf, sizeof buf, "%.7g", std::get<double>(value_));
      return platform::FloatToStr(std::strtod(buf, nullptr));
    }
    case varDouble: return platform::FloatToStr(std::get<double>(value_));
    case varDate: return platform::FormatDateTime(u"", std::get<double>(value_));
    case varString: case varStrArg: return platform::AnsiToWide(std::get<std::string>(value_));
    case varOleStr: case varUString: case varUStrArg: return std::get<UnicodeString>(value_);
    default:
      // Every integer width except varUInt64 is stored as int64.
      if (IsInteger()) return platform::IntToStr(std::get<int64_t>(value_));
      CastError(type_, u"UnicodeString");
  }
}

AnsiString Variant::AsAnsiString() const {
  // ANSI strings and byte arrays return their stored bytes with no code-page conversion.
  if (type_ == varString || type_ == varStrArg || type_ == (varArray | varByte)) return std::get<std::string>(value_);
  return platform::WideToAnsi(AsString());
}

int64_t Variant::AsInt64() const {
  switch (type_) {
    case varEmpty: return 0;
    // True becomes -1, not 1, and AsDouble does the same.
    case varBoolean: return std::get<bool>(value_) ? -1 : 0;
    case varUInt64: return static_cast<int64_t>(std::get<uint64_t>(value_));
    case varCurrency: {
      // In integers, halves to the even neighbour: a double holds a scaled amount exactly only
      // up to about 9 * 10^11.
      const int64_t scaled = std::get<int64_t>(value_);
      // The division truncates toward zero, so rest has the sign of scaled and at most one of the
      // two adjustments below applies. For example, 25000 (2.5) gives 2, 35000 gives 4, and -35000
      // gives -4.
      int64_t whole = scaled / 10000;
      const int64_t rest = scaled % 10000;  // the sign of `scaled`
      if (rest > 5000 || (rest == 5000 && (whole & 1) != 0)) ++whole;
      if (rest < -5000 || (rest == -5000 && (whole & 1) != 0)) --whole;
      return whole;
    }
    case varSingle: case varDouble: case varDate: {
      // The limits are -2^63, inclusive, and 2^63, exclusive. NaN fails both comparisons and is
      // also refused.
      const double d = std::nearbyint(std::get<double>(value_));
      if (!(d >= -9.2233720368547758e18 && d < 9.2233720368547758e18)) CastError(type_, u"Int64");
      return static_cast<int64_t>(d);
    }
    default:
      if (IsInteger()) return std::get<int64_t>(value_);
      if (IsString()) {
        const UnicodeString s = AsString();
        int64_t r = 0;
        // Integer text is tried first, so long digit strings stay exact. Decimal text is then
        // rounded, for example "2,5" with a comma separator gives 2.
        if (platform::TryStrToInt64(s, r)) return r;
        double d = 0;
        if (ParseLocaleFloat(s, d) && d >= -9.2233720368547758e18 && d < 9.2233720368547758e18)
          return static_cast<int64_t>(std::nearbyint(d));
      }
      CastError(type_, u"Int64");
  }
}

int32_t Variant::AsInteger() const {
  const int64_t v = AsInt64();
  // AsInt64 converts first and the range check follows, so 3e9 as a double fails with "Integer" as
  // the target type.
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) CastError(type_, u"Integer");
  return static_cast<int32_t>(v);
}

double Variant::AsDouble() const {
  switch (type_) {
    case varEmpty: return 0;
    case varBoolean: return std::get<bool>(value_) ? -1 : 0;
    case varUInt64: return static_cast<double>(std::get<uint64_t>(value_));
    case varCurrency: return static_cast<double>(std::get<int64_t>(value_)) / 10000.0;
    case varSingle: case varDouble: case varDate: return std::get<double>(value_);
    default:
      if (IsInteger()) return static_cast<double>(std::get<int64_t>(value_));
      if (IsString()) {
        double d = 0;
        // Text that is no number falls through to CastError, as do all non-numeric kinds except
        // Empty and Boolean.
        if (ParseLocaleFloat(AsString(), d)) return d;
      }
      CastError(type_, u"Double");
  }
}

bool Variant::AsBool() const {
  if (type_ == varBoolean) return std::get<bool>(value_);
  if (type_ == varEmpty) return false;
  if (IsString()) {
    // "true" or "FALSE" in any case is accepted, numeric text is true when nonzero, and anything
    // else throws.
    const UnicodeString s = platform::Trim(AsString());
    if (platform::SameTextW(s, u"True")) return true;
    if (platform::SameTextW(s, u"False")) return false;
    double d = 0;
    if (ParseLocaleFloat(s, d)) return d != 0;
    CastError(type_, u"Boolean");
  }
  // Null and other non-numeric, non-string kinds reach the CastError below.
  if (IsNumeric()) return AsDouble() != 0;
  CastError(type_, u"Boolean");
}

TDateTime Variant::AsDateTime() const {
  if (type_ == varDate) return std::get<double>(value_);
  // Empty gives 0, and numbers and numeric text are taken as the date's serial value.
  if (type_ == varEmpty) return 0;
  if (IsNumeric()) return AsDouble();
  if (IsString()) {
    double d = 0;
    if (ParseLocaleFloat(AsString(), d)) return d;
  }
  CastError(type_, u"Date");
}

int64_t Variant::AsCurrencyScaled() const {
  if (type_ == varCurrency) return std::get<int64_t>(value_);
  // Other kinds go through AsDouble and then llround. For example, 1.23456 becomes 12346 after the
  // range check.
  const double d = AsDouble() * 10000.0;
  if (!(d >= -9.2233720368547758e18 && d < 9.2233720368547758e18)) CastError(type_, u"Currency");
  return static_cast<int64_t>(std::llround(d));
}

const std::string& Variant::AsBytes() const {
  // Any value stored as std::string qualifies, which covers ANSI strings and byte arrays but not
  // the Unicode string kinds.
  if (const auto* s = std::get_if<std::string>(&value_)) return *s;
  CastError(type_, u"Bytes");
}

const std::vector<Variant>& Variant::AsArray() const {
  // An Items alternative holding a null pointer counts as no array.
  if (const auto* a = std::get_if<Items>(&value_); a && *a) return **a;
  CastError(type_, u"Array");
}

bool Variant::operator==(const Variant& other) const {
  // Type codes must match exactly, so Integer 1 and Int64 1 compare unequal.
  if (type_ != other.type_) return false;
  if (const auto* a = std::get_if<Items>(&value_)) {
    const auto* b = std::get_if<Items>(&other.value_);
    if (!b || !*a || !*b) return a == b;
    // Two arrays with items compare element by element.
    return **a == **b;
  }
  // All other kinds compare through std::variant equality, which checks the stored alternative and
  // the value.
  return value_ == other.value_;
}

// Both Empty and Null give an empty string, so Null never reaches AsString's error.
UnicodeString VarToStr(const Variant& v) { return v.IsEmptyOrNull() ? UnicodeString() : v.AsString(); }

UnicodeString VarTypeName(uint16_t type) {
  // The array flag adds "Array " and recurses on the element type, for example varArray|varByte
  // gives "Array Byte".
  if (type & varArray) return u"Array " + VarTypeName(type & varTypeMask);
  switch (type) {
    case varEmpty: return u"Empty";
    case varNull: return u"Null";
    case varSmallint: return u"Smallint";
    case varInteger: return u"Integer";
    case varSingle: return u"Single";
    case varDouble: return u"Double";
    case varCurrency: return u"Currency";
    case varDate: return u"Date";
    case varOleStr: return u"OleStr";
    case varDispatch: return u"Dispatch";
    case varError: return u"Error";
    case varBoolean: return u"Boolean";
    case varVariant: return u"Variant";
    case varUnknown: return u"Unknown";
    case varShortInt: return u"ShortInt";
    case varByte: return u"Byte";
    case varWord: return u"Word";
    case varLongWord: return u"LongWord";
    case varInt64: return u"Int64";
    case varUInt64: return u"UInt64";
    case varString: return u"String";
    case varAny: return u"Any";
    case varUString: return u"UnicodeString";
    default: {
      // Unknown codes print as '$' and four hex digits, for example 258 gives "$0102".
      UnicodeString name = platform::IntToHex(type, 4);
      name.insert(name.begin(), u'$');
      return name;
    }
  }
}

namespace platform {

UnicodeString FloatToStr(double value) {
  if (std::isnan(value)) return u"NAN";
  if (std::isinf(value)) return value > 0 ? u"INF" : u"-INF";
  char buf[64];
  // "%g" keeps 15 significant digits and drops trailing zeros, and a negative zero is printed as
  // "0".
  std::snprintf(buf, sizeof buf, "%.15g", value);
  std::string s(buf);
  if (s == "-0") s = "0";
  // "1.5e+20" -> "1.5E20", "1e-05" -> "1E-5"
  const auto e = s.find('e');
  if (e != std::string::npos) {
    std::string mant = s.substr(0, e);
    std::string ex = s.substr(e + 1);
    const bool neg = !ex.empty() && ex[0] == '-';
    // Example: "1e-05" splits into "1" and "-05", the sign is removed, leading zeros are stripped,
    // and the result is "1E-5".
    if (!ex.empty() && (ex[0] == '+' || ex[0] == '-')) ex.erase(0, 1);
    while (ex.size() > 1 && ex[0] == '0') ex.erase(0, 1);
    s = mant + "E" + (neg ? "-" : "") + ex;
  }
  const char16_t dec = GetFormatSettings().DecimalSeparator;
  UnicodeString out = ToU16(s);
  // The decimal point is swapped only after the exponent is rewritten, so the separator never
  // lands inside the exponent.
  for (auto& c : out) if (c == u'.') c = dec;
  return out;
}

std::string CurrencyToStr(int64_t scaled) {
  // The magnitude is negated as unsigned, so INT64_MIN keeps its full value without overflowing.
  const uint64_t magnitude = scaled < 0 ? 0 - static_cast<uint64_t>(scaled) : static_cast<uint64_t>(scaled);
  std::string text = (scaled < 0 ? "-" : "") + std::to_string(magnitude / 10000);
  uint64_t fraction = magnitude % 10000;
  if (fraction != 0) {
    int places = 4;
    // Trailing zeros are dropped while places counts down. For example, scaled 12050 gives
    // "1.205", and 10005 keeps 4 places, padding "5" to "1.0005".
    while (fraction % 10 == 0) {
      fraction /= 10;
      --places;
    }
    const std::string digits = std::to_string(fraction);
    text += '.';
    text.append(static_cast<size_t>(places) - digits.size(), '0');
    text += digits;
  }
  return text;
}

namespace {

void AppendNumber(UnicodeString& out, int value, int digits) {
  // The number is padded with leading zeros up to digits.
  UnicodeString n = IntToStr(value);
  while (static_cast<int>(n.size()) < digits) n.insert(n.begin(), u'0');
  out += n;
}

bool StartsWithNoCase(std::u16string_view s, size_t i, std::u16string_view what) {
  // The length check comes first, so the character compare never reads past the end.
  if (i + what.size() > s.size()) return false;
  for (size_t k = 0; k < what.size(); ++k) {
    if (UpperChar(s[i + k]) != UpperChar(what[k])) return false;
  }
  return true;
}

void FormatInto(UnicodeString& out, std::u16string_view fmt, TDateTime value, const TFormatSettings& fs, int depth) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, sec = 0, msec = 0;
  // The value is decoded once, and every element below reads these fields.
  DecodeDate(value, year, month, day);
  DecodeTime(value, hour, minute, sec, msec);
  // Whether the format holds an am/pm marker: then hours are 12-hour.
  bool twelve = false;
  // The scan covers the whole format, quoted text included, and one marker anywhere makes every
  // hour in it 12-hour.
  for (size_t k = 0; k < fmt.size(); ++k) {
    if (StartsWithNoCase(fmt, k, u"am/pm") || StartsWithNoCase(fmt, k, u"a/p") || StartsWithNoCase(fmt, k, u"ampm")) {
      twelve = true;
      break;
    }
  }
  bool lastWasHour = false;
  size_t i = 0;
  while (i < fmt.size()) {
    const char16_t c = fmt[i];
    const char16_t u = UpperChar(c);
    // run counts repeats of the same letter in either case, so "yyyy" gives 4.
    size_t run = 1;
    while (i + run < fmt.size() && UpperChar(fmt[i + run]) == u) ++run;
    switch (u) {
      case u'"': case u'\'': {
        // Quoted text is copied up to the matching quote. An unclosed quote copies to the end, and
        // i then passes the end, which ends the loop.
        size_t j = i + 1;
        while (j < fmt.size() && fmt[j] != c) out.push_back(fmt[j++]);
        i = j + 1;
        continue;
      }
      case u'Y':
        // "y" and "yy" give two digits, and three or more give four.
        if (run <= 2) AppendNumber(out, year % 100, 2); else AppendNumber(out, year, 4);
        break;
      case u'M': {
        // "m" right after an hour means minutes.
        if (lastWasHour && run <= 2) {
          // lastWasHour survives ':' and other non-letters, so in "hh:mm" the "mm" means minutes.
          AppendNumber(out, minute, run == 2 ? 2 : 1);
        } else if (run == 1 || run == 2) {
          AppendNumber(out, month, static_cast<int>(run));
        } else if (run == 3) {
          // "mmm" gives the short month name and four or more give the long one. month is 1-based.
          if (month >= 1) out += fs.ShortMonthNames[month - 1];
        } else {
          if (month >= 1) out += fs.LongMonthNames[month - 1];
        }
        break;
      }
      case u'D':
        if (run <= 2) {
          AppendNumber(out, day, static_cast<int>(run));
        } else if (run == 3) {
          // DayOfWeek is 1-based, hence the minus one for the name tables.
          out += fs.ShortDayNames[DayOfWeek(value) - 1];
        } else if (run == 4) {
          out += fs.LongDayNames[DayOfWeek(value) - 1];
        } else if (run == 5) {
          // Nested formats go at most two levels deep, so a settings format that refers to itself
          // cannot recurse without end.
          if (depth < 2) FormatInto(out, fs.ShortDateFormat, value, fs, depth + 1);
        } else {
          if (depth < 2) FormatInto(out, fs.LongDateFormat, value, fs, depth + 1);
        }
        break;
      case u'H': {
        int h = hour;
        if (twelve) {
          h = hour % 12;
          // Noon and midnight show as 12 in 12-hour mode.
          if (h == 0) h = 12;
        }
        AppendNumber(out, h, run >= 2 ? 2 : 1);
        // The hour case moves i and continues by itself, skipping the reset at the loop's end, so
        // lastWasHour stays set.
        i += run;
        lastWasHour = true;
        continue;
      }
      case u'N': AppendNumber(out, minute, run >= 2 ? 2 : 1); break;
      case u'S': AppendNumber(out, sec, run >= 2 ? 2 : 1); break;
      // "zzz" or longer gives three digits, and shorter runs give the number unpadded.
      case u'Z': AppendNumber(out, msec, run >= 3 ? 3 : 1); break;
      case u'T':
        if (depth < 2) FormatInto(out, run >= 2 ? fs.LongTimeFormat : fs.ShortTimeFormat, value, fs, depth + 1);
        break;
      case u'C':
        if (depth < 2) {
          FormatInto(out, fs.ShortDateFormat, value, fs, depth + 1);
          // The time follows the date only when it is not midnight, so a plain date prints without
          // a time.
          if (hour || minute || sec || msec) {
            out.push_back(u' ');
            FormatInto(out, fs.LongTimeFormat, value, fs, depth + 1);
          }
        }
        break;
      case u'A':
        if (StartsWithNoCase(fmt, i, u"am/pm")) {
          // Only the case of the first letter decides between "AM" and "am".
          if (fmt[i] == u'A') {
            out += hour < 12 ? u"AM" : u"PM";
          } else {
            out += hour < 12 ? u"am" : u"pm";
          }
          i += 5;
          continue;
        }
        if (StartsWithNoCase(fmt, i, u"a/p")) {
          out.push_back(hour < 12 ? (fmt[i] == u'A' ? u'A' : u'a') : (fmt[i] == u'A' ? u'P' : u'p'));
          i += 3;
          continue;
        }
        if (StartsWithNoCase(fmt, i, u"ampm")) {
          out += hour < 12 ? fs.TimeAMString : fs.TimePMString;
          i += 4;
          continue;
        }
        // Any other run of 'a' is copied literally.
        out.append(run, c);
        break;
      case u'/':
        // '/' and ':' are replaced by the settings' separators, one for each character of the run.
        out.append(run, fs.DateSeparator);
        break;
      case u':':
        out.append(run, fs.TimeSeparator);
        break;
      default:
        // Characters that are not format letters are copied as they stand.
        out.append(fmt.substr(i, run));
        break;
    }
    // Only another date or time element ends the "minutes after hour" reading of "m".
    if (u >= u'A' && u <= u'Z') lastWasHour = false;
    i += run;
  }
}

}  // namespace

UnicodeString FormatDateTime(std::u16string_view format, TDateTime value) {
  const TFormatSettings fs = GetFormatSettings();
  UnicodeString out;
  // An empty format means "c": the short date, followed by the long time when the time is not
  // midnight.
  FormatInto(out, format.empty() ? std::u16string_view(u"c") : format, value, fs, 0);
  return out;
}

}  // namespace platform
