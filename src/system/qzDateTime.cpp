// Dates and times (see qzDateTime.h for the rules and the decisions taken).
#include "qzDateTime.h"

#include <unicode/uloc.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fmt/format.h>

#include "CaseMap.h"
#include "Clock.h"
#include "CodePage.h"
#include "Exceptions.h"
#include "qzConversion.h"

namespace {

using platform::ToU16;

// Used wherever days and milliseconds of the day are mixed in 64-bit arithmetic, for example in
// the ISO total and the time-stamp conversions. It is also the upper bound, exclusive, of a time
// stamp's Time.
constexpr int64_t kMsPerDay = 86400000;
constexpr int32_t kStampDelta = 693594;  // 1899-12-30 as a stamp day (0001-01-01 is day 1)
// The format-list readers and ISO parsing pass this to ScanDate. With a current year C, a
// two-digit year lands in the hundred years from C−70 to C+29. For C = 2030 the base is 1960, so
// 59 becomes 2059 and 61 becomes 1961.
constexpr int kCenturyWindow = 70;

// ---------------------------------------------------------------------------------------------
// Constant tables

// The language table: ISO 639-1, ISO 639-2/B, ISO 639-2/T, Windows code, LCID (hex).
// (The English names of the languages are not needed by any operation.)
struct LanguageRow {
  // Upper-case two-letter code; rows sharing one are told apart by their Windows code.
  const char16_t* Iso6391;
  // Empty in the rows that only add a further Windows code.
  const char16_t* Iso6392B;
  // Empty where the language has a single three-letter code.
  const char16_t* Iso6392T;
  // Empty when no Windows code is listed; ShortDateFormat compares it like the ISO codes.
  const char16_t* WinCode;
  // Hexadecimal LCID text read by HexToInt; rows with an empty value are skipped by the locale
  // lookup.
  const char16_t* Lcid;
};

// ShortDateFormat searches these rows in order and the first match wins, so a code present in
// several rows resolves to the earliest one with an LCID. The rows after the ISO block list
// further Windows codes, each with its own LCID, under ISO 639-1 codes already given.
const LanguageRow kLanguageTable[] = {
    {u"AA", u"AAR", u"", u"", u""}, {u"AB", u"ABK", u"", u"", u""}, {u"AF", u"AFR", u"", u"", u""},
    {u"SQ", u"ALB", u"SQI", u"SQI", u"041C"}, {u"AM", u"AMH", u"", u"", u""},
    {u"AR", u"ARA", u"", u"ARA", u"0401"}, {u"AN", u"ARG", u"", u"ARG", u"1401"},
    {u"HY", u"ARM", u"HYE", u"HYE", u"042B"}, {u"AS", u"ASM", u"", u"", u""},
    {u"AE", u"AVE", u"", u"", u""}, {u"AY", u"AYM", u"", u"", u""},
    {u"AZ", u"AZE", u"", u"AZE", u"042C"}, {u"BA", u"BAK", u"", u"", u""},
    {u"EU", u"BAQ", u"EUS", u"", u""}, {u"BE", u"BEL", u"", u"BEL", u"0423"},
    {u"BN", u"BEN", u"", u"", u""}, {u"BH", u"BIH", u"", u"", u""}, {u"BI", u"BIS", u"", u"", u""},
    {u"BS", u"BOS", u"", u"", u""}, {u"BR", u"BRE", u"", u"", u""}, {u"BG", u"BUL", u"", u"", u""},
    {u"MY", u"BUR", u"MYA", u"", u""}, {u"CA", u"CAT", u"", u"CAT", u"0403"},
    {u"CH", u"CHA", u"", u"", u""}, {u"CE", u"CHE", u"", u"", u""},
    {u"ZH", u"CHI", u"ZHO", u"", u""}, {u"CU", u"CHU", u"", u"", u""},
    {u"CV", u"CHV", u"", u"", u""}, {u"KW", u"COR", u"", u"", u""}, {u"CO", u"COS", u"", u"", u""},
    {u"CS", u"CZE", u"CES", u"", u""}, {u"DA", u"DAN", u"", u"DAN", u"0406"},
    {u"DV", u"DIV", u"", u"DIV", u"0465"}, {u"NL", u"DUT", u"NLD", u"NLD", u"0413"},
    {u"DZ", u"DZO", u"", u"", u""}, {u"EN", u"ENG", u"", u"ENG", u"0809"},
    {u"EO", u"EPO", u"", u"", u""}, {u"ET", u"EST", u"", u"", u""}, {u"FO", u"FAO", u"", u"", u""},
    {u"FJ", u"FIJ", u"", u"", u""}, {u"FI", u"FIN", u"", u"FIN", u"040B"},
    {u"FR", u"FRE", u"FRA", u"FRA", u"040C"}, {u"FY", u"FRY", u"", u"", u""},
    {u"KA", u"GEO", u"KAT", u"KAT", u"0437"}, {u"DE", u"GER", u"DEU", u"DEU", u"0407"},
    {u"GD", u"GLA", u"", u"", u""}, {u"GA", u"GLE", u"", u"", u""}, {u"GL", u"GLG", u"", u"", u""},
    {u"GV", u"GLV", u"", u"", u""}, {u"EL", u"GRE", u"ELL", u"ELL", u"0408"},
    {u"GN", u"GRN", u"", u"", u""}, {u"GU", u"GUJ", u"", u"GUJ", u"0447"},
    {u"HT", u"HAT", u"", u"", u""}, {u"HA", u"HAU", u"", u"", u""},
    {u"HE", u"HEB", u"", u"HEB", u"040D"}, {u"HZ", u"HER", u"", u"", u""},
    {u"HI", u"HIN", u"", u"HIN", u"0439"}, {u"HO", u"HMO", u"", u"", u""},
    {u"HU", u"HUN", u"", u"HUN", u"040E"}, {u"IS", u"ICE", u"ISL", u"ISL", u"040F"},
    {u"IO", u"IDO", u"", u"", u""}, {u"II", u"III", u"", u"", u""}, {u"IU", u"IKU", u"", u"", u""},
    {u"IE", u"ILE", u"", u"", u""}, {u"IA", u"INA", u"", u"", u""},
    {u"ID", u"IND", u"", u"IND", u"0421"}, {u"IK", u"IPK", u"", u"", u""},
    {u"IT", u"ITA", u"", u"ITA", u"0410"}, {u"JV", u"JAV", u"", u"", u""},
    {u"JA", u"JPN", u"", u"JPN", u"0411"}, {u"KL", u"KAL", u"", u"", u""},
    {u"KN", u"KAN", u"", u"KAN", u"044B"}, {u"KS", u"KAS", u"", u"", u""},
    {u"KK", u"KAZ", u"", u"", u""}, {u"KM", u"KHM", u"", u"", u""}, {u"KI", u"KIK", u"", u"", u""},
    {u"RW", u"KIN", u"", u"", u""}, {u"KY", u"KIR", u"", u"", u""}, {u"KV", u"KOM", u"", u"", u""},
    {u"KO", u"KOR", u"", u"KOR", u"0412"}, {u"KJ", u"KUA", u"", u"", u""},
    {u"KU", u"KUR", u"", u"", u""}, {u"LO", u"LAO", u"", u"", u""}, {u"LA", u"LAT", u"", u"", u""},
    {u"LV", u"LAV", u"", u"", u""}, {u"LI", u"LIM", u"", u"", u""}, {u"LN", u"LIN", u"", u"", u""},
    {u"LT", u"LIT", u"", u"", u""}, {u"LB", u"LTZ", u"", u"", u""},
    {u"MK", u"MAC", u"MKD", u"", u""}, {u"MH", u"MAH", u"", u"", u""},
    {u"ML", u"MAL", u"", u"", u""}, {u"MI", u"MAO", u"MRI", u"", u""},
    {u"MR", u"MAR", u"", u"MAR", u"044E"}, {u"MS", u"MAY", u"MSA", u"", u""},
    {u"MG", u"MLG", u"", u"", u""}, {u"MT", u"MLT", u"", u"", u""}, {u"MO", u"MOL", u"", u"", u""},
    {u"MN", u"MON", u"", u"MON", u"0450"}, {u"NA", u"NAU", u"", u"", u""},
    {u"NV", u"NAV", u"", u"", u""}, {u"NR", u"NBL", u"", u"", u""}, {u"ND", u"NDE", u"", u"", u""},
    {u"NG", u"NDO", u"", u"", u""}, {u"NE", u"NEP", u"", u"", u""}, {u"NN", u"NNO", u"", u"", u""},
    {u"NB", u"NOB", u"", u"", u""}, {u"NO", u"NOR", u"", u"NOR", u"0414"},
    {u"NY", u"NYA", u"", u"", u""}, {u"OC", u"OCI", u"", u"", u""}, {u"OR", u"ORI", u"", u"", u""},
    {u"OM", u"ORM", u"", u"", u""}, {u"OS", u"OSS", u"", u"", u""},
    {u"PA", u"PAN", u"", u"PAN", u"0446"}, {u"FA", u"PER", u"FAS", u"", u""},
    {u"PI", u"PLI", u"", u"", u""}, {u"PL", u"POL", u"", u"", u""}, {u"PT", u"POR", u"", u"", u""},
    {u"PS", u"PUS", u"", u"", u""}, {u"QU", u"QUE", u"", u"", u""}, {u"RM", u"ROH", u"", u"", u""},
    {u"RO", u"RUM", u"RON", u"", u""}, {u"RN", u"RUN", u"", u"", u""},
    {u"RU", u"RUS", u"", u"RUS", u"0419"}, {u"SG", u"SAG", u"", u"", u""},
    {u"SA", u"SAN", u"", u"SAN", u"044F"}, {u"SR", u"SCC", u"SRP", u"", u""},
    {u"HR", u"SCR", u"HRV", u"HRV", u"041A"}, {u"SI", u"SIN", u"", u"", u""},
    {u"SK", u"SLO", u"SLK", u"", u""}, {u"SL", u"SLV", u"", u"SLV", u"0424"},
    {u"SE", u"SME", u"", u"", u""}, {u"SM", u"SMO", u"", u"", u""}, {u"SN", u"SNA", u"", u"", u""},
    {u"SD", u"SND", u"", u"", u""}, {u"SO", u"SOM", u"", u"", u""}, {u"ST", u"SOT", u"", u"", u""},
    {u"ES", u"SPA", u"", u"", u""}, {u"SC", u"SRD", u"", u"", u""}, {u"SS", u"SSW", u"", u"", u""},
    {u"SU", u"SUN", u"", u"", u""}, {u"SW", u"SWA", u"", u"", u""}, {u"SV", u"SWE", u"", u"", u""},
    {u"TY", u"TAH", u"", u"", u""}, {u"TA", u"TAM", u"", u"TAM", u"0449"},
    {u"TT", u"TAT", u"", u"", u""}, {u"TE", u"TEL", u"", u"TEL", u"044A"},
    {u"TG", u"TGK", u"", u"", u""}, {u"TL", u"TGL", u"", u"", u""},
    {u"TH", u"THA", u"", u"THA", u"041E"}, {u"BO", u"TIB", u"BOD", u"", u""},
    {u"TI", u"TIR", u"", u"", u""}, {u"TO", u"TON", u"", u"", u""}, {u"TN", u"TSN", u"", u"", u""},
    {u"TS", u"TSO", u"", u"", u""}, {u"TK", u"TUK", u"", u"", u""}, {u"TR", u"TUR", u"", u"", u""},
    {u"TW", u"TWI", u"", u"", u""}, {u"UG", u"UIG", u"", u"", u""},
    {u"UK", u"UKR", u"", u"UKR", u"0422"}, {u"UR", u"URD", u"", u"URD", u"0420"},
    {u"UZ", u"UZB", u"", u"UZB", u"0443"}, {u"VI", u"VIE", u"", u"", u""},
    {u"VO", u"VOL", u"", u"", u""}, {u"CY", u"WEL", u"CYM", u"", u""},
    {u"WA", u"WLN", u"", u"", u""}, {u"WO", u"WOL", u"", u"", u""}, {u"XH", u"XHO", u"", u"", u""},
    {u"YI", u"YID", u"", u"", u""}, {u"YO", u"YOR", u"", u"", u""}, {u"ZA", u"ZHA", u"", u"", u""},
    {u"ZU", u"ZUL", u"", u"", u""}, {u"AF", u"", u"", u"AFK", u"0436"},
    {u"AR", u"", u"", u"ARH", u"3C01"}, {u"AR", u"", u"", u"ARE", u"0C01"},
    {u"AR", u"", u"", u"ARI", u"0801"}, {u"AR", u"", u"", u"ARJ", u"2C01"},
    {u"AR", u"", u"", u"ARK", u"3401"}, {u"AR", u"", u"", u"ARB", u"3001"},
    {u"AR", u"", u"", u"ARL", u"1001"}, {u"AR", u"", u"", u"ARO", u"2001"},
    {u"AR", u"", u"", u"ARQ", u"4001"}, {u"AR", u"", u"", u"ARS", u"2801"},
    {u"AR", u"", u"", u"ART", u"1C01"}, {u"AR", u"", u"", u"ARU", u"3801"},
    {u"AR", u"", u"", u"ARY", u"2401"}, {u"EU", u"", u"", u"EUQ", u"042D"},
    {u"BG", u"", u"", u"BGR", u"0402"}, {u"ZH", u"", u"", u"ZHH", u"0C04"},
    {u"ZH", u"", u"", u"ZHM", u"1404"}, {u"ZH", u"", u"", u"CHS", u"0804"},
    {u"ZH", u"", u"", u"ZHI", u"1004"}, {u"ZH", u"", u"", u"CHT", u"0404"},
    {u"CS", u"", u"", u"CSY", u"0405"}, {u"NL", u"", u"", u"NLB", u"0813"},
    {u"EN", u"", u"", u"ENA", u"0C09"}, {u"EN", u"", u"", u"ENL", u"2809"},
    {u"EN", u"", u"", u"ENC", u"1009"}, {u"EN", u"", u"", u"ENB", u"2409"},
    {u"EN", u"", u"", u"ENI", u"1809"}, {u"EN", u"", u"", u"ENJ", u"2009"},
    {u"EN", u"", u"", u"ENZ", u"1409"}, {u"EN", u"", u"", u"ENP", u"3409"},
    {u"EN", u"", u"", u"ENS", u"1C09"}, {u"EN", u"", u"", u"ENT", u"2C09"},
    {u"EN", u"", u"", u"ENU", u"0409"}, {u"EN", u"", u"", u"ENW", u"3009"},
    {u"ET", u"", u"", u"ETI", u"0425"}, {u"FO", u"FAO", u"", u"FOS", u"0438"},
    {u"FR", u"", u"", u"FRB", u"080C"}, {u"FR", u"", u"", u"FRC", u"0C0C"},
    {u"FR", u"", u"", u"FRL", u"140C"}, {u"FR", u"", u"", u"FRM", u"180C"},
    {u"FR", u"", u"", u"FRS", u"100C"}, {u"MK", u"MAC", u"MKD", u"MKI", u"042F"},
    {u"GL", u"", u"", u"GLC", u"0456"}, {u"DE", u"", u"", u"DEA", u"0C07"},
    {u"DE", u"", u"", u"DEC", u"1407"}, {u"DE", u"", u"", u"DEL", u"1007"},
    {u"DE", u"", u"", u"DES", u"0807"}, {u"IT", u"", u"", u"ITS", u"0810"},
    {u"KK", u"", u"", u"KKZ", u"043F"}, {u"KY", u"KIR", u"", u"KYR", u"0440"},
    {u"LV", u"", u"", u"LVI", u"0426"}, {u"LT", u"", u"", u"LTH", u"0427"},
    {u"ML", u"", u"", u"MSB", u"083E"}, {u"ML", u"", u"", u"MSL", u"043E"},
    {u"NN", u"", u"", u"NON", u"0814"}, {u"PL", u"", u"", u"PLK", u"0415"},
    {u"PT", u"", u"", u"PTB", u"0416"}, {u"PT", u"", u"", u"PTG", u"0816"},
    {u"RO", u"", u"", u"ROM", u"0418"}, {u"SR", u"", u"", u"SRB", u"0C1A"},
    {u"SR", u"", u"", u"SRL", u"081A"}, {u"SK", u"", u"", u"SKY", u"041B"},
    {u"ES", u"", u"", u"ESS", u"2C0A"}, {u"ES", u"", u"", u"ESB", u"400A"},
    {u"ES", u"", u"", u"ESL", u"340A"}, {u"ES", u"", u"", u"ESO", u"240A"},
    {u"ES", u"", u"", u"ESC", u"140A"}, {u"ES", u"", u"", u"ESD", u"1C0A"},
    {u"ES", u"", u"", u"ESF", u"300A"}, {u"ES", u"", u"", u"ESE", u"440A"},
    {u"ES", u"", u"", u"ESG", u"100A"}, {u"ES", u"", u"", u"ESH", u"480A"},
    {u"ES", u"", u"", u"ESM", u"080A"}, {u"ES", u"", u"", u"ESI", u"4C0A"},
    {u"ES", u"", u"", u"ESA", u"180A"}, {u"ES", u"", u"", u"ESZ", u"3C0A"},
    {u"ES", u"", u"", u"ESR", u"280A"}, {u"ES", u"", u"", u"ESU", u"500A"},
    {u"ES", u"", u"", u"ESN", u"0C0A"}, {u"ES", u"", u"", u"ESP", u"040A"},
    {u"ES", u"", u"", u"ESY", u"380A"}, {u"ES", u"", u"", u"ESV", u"200A"},
    {u"SW", u"", u"", u"SWK", u"0441"}, {u"SV", u"", u"", u"SVF", u"081D"},
    {u"SV", u"", u"", u"SVE", u"041D"}, {u"TT", u"", u"", u"TTT", u"0444"},
    {u"TR", u"", u"", u"TRK", u"041F"}, {u"VI", u"", u"", u"VIT", u"042A"}
};
// Adding or removing a row requires updating this count, so a row cannot be lost or duplicated by
// an edit unnoticed.
static_assert(std::size(kLanguageTable) == 261);

// Weekday names, Sunday first: English and German (the only columns read).
const char* const kWeekdayNames[7][2] = {
    {"Sunday", "Sonntag"},   {"Monday", "Montag"}, {"Tuesday", "Dienstag"}, {"Wednesday", "Mittwoch"},
    {"Thursday", "Donnerstag"}, {"Friday", "Freitag"}, {"Saturday", "Samstag"}};

// ---------------------------------------------------------------------------------------------
// Small helpers

bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }
// Only ASCII capitals change; any other character, including non-ASCII letters, is returned as it
// is.
char16_t LowerAsciiChar(char16_t c) { return (c >= u'A' && c <= u'Z') ? char16_t(c + 32) : c; }

// The year of the local clock, read for every two-digit or missing year, so results depend on when
// a text is read.
int CurrentYear() {
  int y = 0, m = 0, d = 0;
  platform::DecodeDate(platform::Now(), y, m, d);
  return y;
}

// Every conversion failure in this file is raised through here as EConvertError carrying the UTF-8
// message.
[[noreturn]] void ThrowConvert(const std::string& utf8) { throw EConvertError(utf8.c_str()); }

// 0001-01-01 and 9999-12-31 as day numbers.
constexpr int64_t kFirstCalendarDay = -693593, kLastCalendarDay = 2958465;

// The platform's strict integer conversion: raises EConvertError for a text that is no integer.
int32_t StrictToInt(const UnicodeString& text) {
  // The text is read as a 64-bit integer and then range-checked. "3000000000" therefore parses but
  // is still refused, because it lies outside int32.
  int64_t v = 0;
  if (!platform::TryStrToInt64(text, v) || v < INT32_MIN || v > INT32_MAX)
    ThrowConvert(fmt::format("'{}' is not a valid integer value", platform::WideToUtf8(text)));
  // The cast is exact because the range was checked just above.
  return static_cast<int32_t>(v);
}

// Copy(s, from1, count) with 1-based start, clipped like the platform's copy.
UnicodeString Copy(const UnicodeString& s, size_t from1, size_t count) {
  // A start of 0 or beyond the end yields an empty text; a count running past the end is clipped
  // by substr, so Copy("abcd", 3, 5) is "cd".
  if (from1 < 1 || from1 > s.size()) return {};
  return s.substr(from1 - 1, count);
}

// Zero-fills to at least `width` characters without cutting wider values; a negative number keeps
// its sign in front, so −5 at width 3 is "-05".
UnicodeString Pad(int64_t value, int width) {
  return ToU16(fmt::format("{:0{}}", value, width));
}

// "yyyy-mm-dd" of a whole day number.
UnicodeString FormatDate(int64_t days, char16_t sep) {
  int y = 0, m = 0, d = 0;
  // The whole day number goes through the platform's double-based decoder, so it must be a valid
  // calendar day.
  platform::DecodeDate(static_cast<double>(days), y, m, d);
  // The year is padded to four digits, giving "0001" rather than "1" for the first year.
  return Pad(y, 4) + sep + Pad(m, 2) + sep + Pad(d, 2);
}

// "hh:nn:ss" of a millisecond of the day.
UnicodeString FormatTime(int32_t ms, char16_t sep) {
  // Milliseconds of the second are dropped here: 45296789 ms gives 12, then 2096789 ms remain and
  // give 34 minutes, and 56789 ms give 56 seconds, "12:34:56".
  return Pad(ms / 3600000, 2) + sep + Pad((ms / 60000) % 60, 2) + sep + Pad((ms / 1000) % 60, 2);
}

// ---------------------------------------------------------------------------------------------
// Scanners

enum class DateOrder { DMY, MDY, YMD };

// The first of the letters d, m, y or e decides the order. "dd.mm.yyyy" gives DMY, "yyyy-mm-dd"
// YMD and "mm/dd/yy" MDY; a format without any of these letters is read as MDY.
DateOrder OrderOf(std::u16string_view format) {
  for (char16_t c : format) {
    switch (LowerAsciiChar(c)) {
      case u'd': return DateOrder::DMY;
      case u'm': return DateOrder::MDY;
      case u'y':
      case u'e': return DateOrder::YMD;
      default: break;
    }
  }
  return DateOrder::MDY;
}

// The first character of the lower-cased format that is none of `letters`, else `fallback`.
char16_t SeparatorOf(std::u16string_view format, std::u16string_view letters, char16_t fallback) {
  // The returned separator is the lower-cased character, which only matters for ASCII letters
  // outside `letters`.
  for (char16_t c : format) {
    const char16_t l = LowerAsciiChar(c);
    // For "dd.mm.yyyy" with letters "dmy" this is '.'. For "hh:nn:ss.zzz" with "hnsz" it is ':'.
    // For "yyyymmdd" no character qualifies and the fallback is returned.
    if (letters.find(l) == std::u16string_view::npos) return l;
  }
  return fallback;
}

// The date separator of a lower-cased date format: a "/" stands for the date separator of the
// format settings, as it does when dates are written.
char16_t DateSeparatorOf(std::u16string_view format, char16_t fallback) {
  const char16_t sep = SeparatorOf(format, u"dmy", fallback);
  // "dd/mm/yyyy" thus gives '.' under settings whose date separator is '.'.
  return sep == u'/' ? platform::GetFormatSettings().DateSeparator : sep;
}

// A position over a string view. The viewed UnicodeString must outlive the cursor, which holds for
// every local text it is built on here.
struct Cursor {
  std::u16string_view s;
  size_t pos = 0;

  bool AtEnd() const { return pos >= s.size(); }
  // Only U+0020 counts as a blank; the count returned lets Char tell whether a blank separator was
  // present.
  size_t SkipBlanks() {
    const size_t start = pos;
    while (pos < s.size() && s[pos] == u' ') ++pos;
    return pos - start;
  }
  // A decimal number; reading stops before a digit once the value exceeds 999.
  bool Number(int& value, int& digits) {
    // Leading blanks are skipped even when no digit follows, so a failed call can still move the
    // cursor.
    SkipBlanks();
    const size_t start = pos;
    int v = 0;
    while (pos < s.size() && IsDigit(s[pos]) && v < 1000) v = v * 10 + (s[pos++] - u'0');
    // The digit count includes leading zeros; ScanDate uses it to tell a two-digit year such as
    // "05" from "2005".
    digits = static_cast<int>(pos - start);
    if (digits == 0) return false;
    value = v;
    return true;
  }
  // For fields whose digit count plays no role.
  bool Number(int& value) {
    int digits = 0;
    return Number(value, digits);
  }
  // A separator; a blank separator is matched by one or more blanks.
  bool Char(char16_t ch) {
    // With a blank separator at least one blank is required; any other separator may be preceded
    // by blanks, so "06 .05" matches '.'.
    if (ch == u' ') return SkipBlanks() > 0;
    SkipBlanks();
    if (pos < s.size() && s[pos] == ch) {
      ++pos;
      return true;
    }
    return false;
  }
  // "AM" (1) or "PM" (2) in any case at the cursor after blanks, 0 when neither (cursor kept).
  int Marker() {
    // Saved so that a failed match also gives back the blanks skipped before it.
    const size_t save = pos;
    SkipBlanks();
    // The second character is checked first and the first must be a or p, in either case;
    // characters after the two letters are not examined.
    if (pos + 1 < s.size() && LowerAsciiChar(s[pos + 1]) == u'm') {
      const char16_t a = LowerAsciiChar(s[pos]);
      if (a == u'a' || a == u'p') {
        pos += 2;
        // Blanks after the marker are consumed so a following number reads directly.
        SkipBlanks();
        return a == u'a' ? 1 : 2;
      }
    }
    pos = save;
    return 0;
  }
};

// Reads "n1 sep n2" with an optional "sep n3". It writes `out` only through TryEncodeDate, and
// returns false for a text not starting with two numbers joined by the separator.
bool ScanDate(Cursor& c, char16_t sep, DateOrder order, int window, TDateTime& out) {
  int n1 = 0, n2 = 0, n3 = 0, l1 = 0, l3 = 0;
  // A single number such as "12" is never a date.
  if (!c.Number(n1, l1) || !c.Char(sep) || !c.Number(n2)) return false;
  int y = 0, m = 0, d = 0;
  // A failed Char may already have skipped blanks; going back here keeps those blanks for whatever
  // follows the date.
  const size_t afterSecond = c.pos;
  bool three = false;
  if (c.Char(sep)) {
    const size_t afterSep = c.pos;
    // The digit count of the third number is kept for the two-digit-year test when the year comes
    // last.
    three = c.Number(n3, l3);
    // A separator without a third number closes a day-and-month date ("06.05.").
    c.pos = three ? c.pos : afterSep;
  } else {
    // Restores the position after the second number when no separator follows.
    c.pos = afterSecond;
  }
  if (three) {
    switch (order) {
      case DateOrder::DMY: d = n1; m = n2; y = n3; break;
      case DateOrder::MDY: m = n1; d = n2; y = n3; break;
      case DateOrder::YMD: y = n1; m = n2; d = n3; break;
    }
    // The year is the first number in YMD order and the last otherwise; only its own digit count
    // decides the century rule.
    const int yDigits = order == DateOrder::YMD ? l1 : l3;
    // One- or two-digit years get a century; years of three or more digits are taken as written.
    if (yDigits <= 2) {
      const int current = CurrentYear();
      const int base = current - window;
      y += (base / 100) * 100;
      // With window 0, as settings may give, the year stays in the current century: for a current
      // year of 2030, 45 becomes 2045 and 99 becomes 2099.
      if (window > 0 && y < base) y += 100;
    }
  } else {
    // A day-and-month text takes the current year. YMD order reads its two numbers as month then
    // day, like MDY.
    y = CurrentYear();
    if (order == DateOrder::DMY) {
      d = n1;
      m = n2;
    } else {
      m = n1;
      d = n2;
    }
  }
  // A separator directly after the year is consumed, so a trailing separator after a full date
  // still lets the text end there.
  if (three) c.Char(sep);
  c.SkipBlanks();
  // Ranges are left to TryEncodeDate: month 13 or day 31 in a 30-day month makes the scan fail.
  return platform::TryEncodeDate(y, m, d, out);
}

// `presetMarker`: an AM/PM marker already read before the time (0 = none).
bool ScanTime(Cursor& c, char16_t sep, TDateTime& out, int presetMarker = 0) {
  // When '.' separates the time fields it cannot also introduce milliseconds, so no millisecond
  // field is read then.
  const char16_t msSep = sep == u'.' ? 0 : u'.';
  // A marker read by the caller takes precedence; otherwise a marker in front of the hour, as in
  // "PM 3:15", is looked for here.
  int marker = presetMarker ? presetMarker : c.Marker();
  const bool leading = marker != 0;
  int h = 0, n = 0, s = 0, ms = 0;
  // An hour alone is a time; minutes and seconds are optional in that order.
  if (!c.Number(h)) return false;
  if (c.Char(sep)) {
    if (!c.Number(n)) return false;
    if (c.Char(sep)) {
      if (!c.Number(s)) return false;
      // The digits after the dot are read as a whole count of milliseconds, so ".250" gives 250.
      if (msSep && c.Char(msSep) && !c.Number(ms)) return false;
    }
  }
  // A trailing marker is only looked for when none came before the number, so one text cannot
  // carry two.
  if (!leading) marker = c.Marker();
  if (marker) {
    // With a marker the hour must be 1 to 12. Then 12 AM becomes 0, 12 PM stays 12, and 3 PM
    // becomes 15.
    if (h < 1 || h > 12) return false;
    if (h == 12) h = 0;
    if (marker == 2) h += 12;
  }
  c.SkipBlanks();
  // Field ranges such as minute 75 are refused by TryEncodeTime, not by the scan.
  return platform::TryEncodeTime(h, n, s, ms, out);
}

// Reads a date followed by an optional time, or a time alone. Unlike ScanDate's callers, it does
// not require the whole text to be consumed after a date.
bool ScanDateTime(std::u16string_view text, char16_t dateSep, DateOrder order, char16_t timeSep,
                  bool skipLeading, int window, TDateTime& out) {
  Cursor c{text, 0};
  // Non-digits before the date are skipped, so a leading word such as a weekday name is ignored.
  if (skipLeading)
    while (!c.AtEnd() && !IsDigit(text[c.pos])) ++c.pos;
  TDateTime date = 0;
  if (!ScanDate(c, dateSep, order, window, date)) {
    // A time alone is scanned from the very start, ignoring the skipped prefix, and must use up
    // the whole text.
    Cursor whole{text, 0};
    TDateTime time = 0;
    if (ScanTime(whole, timeSep, time) && whole.AtEnd()) {
      out = time;
      return true;
    }
    return false;
  }
  // The time starts at the next digit after the date; whatever non-digits lie between are passed
  // over.
  size_t digit = c.pos;
  while (digit < text.size() && !IsDigit(text[digit])) ++digit;
  // A time is read only when at least two characters remain from that digit on. Otherwise the date
  // alone is the result, whatever follows it.
  if (digit < text.size() && digit + 1 < text.size()) {
    // An AM/PM marker standing alone between the date and the time is the time's marker.
    int marker = 0;
    // Only the text between the date and the time is examined, trimmed of blanks.
    std::u16string_view between = text.substr(c.pos, digit - c.pos);
    while (!between.empty() && between.front() == u' ') between.remove_prefix(1);
    while (!between.empty() && between.back() == u' ') between.remove_suffix(1);
    // Exactly two characters ending in m after a or p, as in "06.05.2024 PM 3:15"; anything longer
    // leaves the marker to ScanTime.
    if (between.size() == 2 && LowerAsciiChar(between[1]) == u'm') {
      const char16_t a = LowerAsciiChar(between[0]);
      marker = a == u'a' ? 1 : (a == u'p' ? 2 : 0);
    }
    Cursor t{text, digit};
    TDateTime time = 0;
    // Once a time is started, a malformed time fails the whole text instead of falling back to the
    // date.
    if (!ScanTime(t, timeSep, time, marker)) return false;
    // Before day 0 the fraction counts away from zero, so the time is subtracted: day −1 at 06:00
    // is −1.25.
    out = date >= 0 ? date + time : date - time;
    return true;
  }
  out = date;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Format-list readers

TDateTime DateExt(const UnicodeString& str, const std::vector<UnicodeString>& formats, TDateTime def,
                  bool internal) {
  // Trimmed once for all formats; ScanDate itself only skips blanks within the text.
  UnicodeString text = platform::Trim(str);
  for (const UnicodeString& f : formats) {
    const UnicodeString lower = platform::LowerAscii(f);
    // A zero here means the format is made of date letters only.
    char16_t sep = DateSeparatorOf(lower, 0);
    UnicodeString format = f;
    if (sep == 0) {
      sep = u'.';
      // In the non-internal readers only, an eight-character text is rewritten with dots to match
      // the compact "yyyymmdd" format. The rewritten text stays in use for the formats after this
      // one.
      if (!internal && f == u"yyyymmdd" && text.size() == 8) {
        format = u"yyyy.mm.dd";
        text = text.substr(0, 4) + u'.' + text.substr(4, 2) + u'.' + text.substr(6);
      }
    }
    // A format whose separator does not occur in the text is skipped without scanning.
    if (text.find(sep) == UnicodeString::npos) continue;
    Cursor c{text, 0};
    TDateTime d = 0;
    // The whole text must be consumed. The century window is the fixed one here, not the one from
    // the format settings.
    if (ScanDate(c, sep, OrderOf(format), kCenturyWindow, d) && c.AtEnd()) return d;
  }
  // Also returned for an empty format list.
  return def;
}

TDateTime TimeExt(const UnicodeString& str, const std::vector<UnicodeString>& formats, TDateTime def,
                  bool internal) {
  UnicodeString text = platform::Trim(str);
  for (const UnicodeString& f : formats) {
    const UnicodeString lower = platform::LowerAscii(f);
    // 'z' counts as a time letter here, so a millisecond part in the format does not become the
    // separator.
    char16_t sep = SeparatorOf(lower, u"hnsz", 0);
    if (sep == 0) {
      sep = u':';
      // As with dates, only the non-internal readers rewrite a six-character text for "hhnnss",
      // and the rewrite carries into later formats.
      if (!internal && f == u"hhnnss" && text.size() == 6)
        text = text.substr(0, 2) + u':' + text.substr(2, 2) + u':' + text.substr(4);
    }
    if (text.find(sep) == UnicodeString::npos) continue;
    Cursor c{text, 0};
    TDateTime t = 0;
    // The whole text must be consumed, so trailing words make this format fail.
    if (ScanTime(c, sep, t) && c.AtEnd()) return t;
  }
  return def;
}

// Every date format is tried with every time format, in list order, and the first pair that scans
// wins.
TDateTime DateTimeExt(const UnicodeString& str, const std::vector<UnicodeString>& dateFormats,
                      const std::vector<UnicodeString>& timeFormats, TDateTime def) {
  const UnicodeString text = platform::Trim(str);
  for (const UnicodeString& df : dateFormats) {
    const UnicodeString ldf = platform::LowerAscii(df);
    // A date format without separator letters falls back to '.'.
    const char16_t dateSep = DateSeparatorOf(ldf, u'.');
    for (const UnicodeString& tf : timeFormats) {
      // The letters omit 'z', so a time format such as "hh:nn:ss.zzz" still yields ':'.
      const char16_t timeSep = SeparatorOf(platform::LowerAscii(tf), u"hns", u':');
      // A pair is skipped only when the text contains neither separator.
      if (text.find(dateSep) == UnicodeString::npos && text.find(timeSep) == UnicodeString::npos) continue;
      TDateTime r = 0;
      // Leading non-digits are skipped unless the lower-cased date format begins with 'g'.
      const bool skipLeading = ldf.empty() || ldf[0] != u'g';
      if (ScanDateTime(text, dateSep, OrderOf(df), timeSep, skipLeading, kCenturyWindow, r)) return r;
    }
  }
  return def;
}

// Lets the AnsiString overloads share the UnicodeString readers; each entry is converted with
// AnsiToWide.
std::vector<UnicodeString> Widen(const std::vector<AnsiString>& list) {
  std::vector<UnicodeString> r;
  r.reserve(list.size());
  for (const auto& s : list) r.push_back(platform::AnsiToWide(s));
  return r;
}

// ---------------------------------------------------------------------------------------------
// Time stamps

// Hexadecimal reading as the platform's "$" integer conversion: 1 or more hex digits, at most a
// 32-bit value (wrapping into the signed range).
bool HexToInt(std::u16string_view s, int32_t& out) {
  // An empty field is refused, so a missing date or time part fails the stamp.
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char16_t c : s) {
    const int d = platform::HexDigitValue(c);
    if (d < 0) return false;
    v = v * 16 + static_cast<uint64_t>(d);
    // Checked after every digit, so v never grows past 32 bits plus one digit and cannot overflow.
    // Leading zeros add no value, so "00000000FF" is accepted.
    if (v > 0xFFFFFFFFull) return false;
  }
  // Values above INT32_MAX wrap: "FFFFFFFF" gives −1, matching the unsigned hex that
  // TimeStampToStr writes for negative fields.
  out = static_cast<int32_t>(static_cast<uint32_t>(v));
  return true;
}

bool DecToInt(std::u16string_view s, int32_t& out) {
  int64_t v = 0;
  // The empty text is refused explicitly, and values outside int32 fail instead of wrapping.
  if (s.empty() || !platform::TryStrToInt64(s, v) || v < INT32_MIN || v > INT32_MAX) return false;
  out = static_cast<int32_t>(v);
  return true;
}

// Nesting of the time-stamp fallback (time-stamp text -> date reading -> shorter time-stamp
// text ...). Each level reads a strictly shorter text, so the recursion ends; the bound keeps
// the stack small for texts with many "h" or "#" characters.
constexpr int kMaxStampNesting = 8;
// Per thread, so concurrent readings do not share or exhaust one depth count.
thread_local int stampNesting = 0;

// Increments on entry and decrements on every exit, including an exception, so the depth stays
// balanced.
struct NestingGuard {
  NestingGuard() { ++stampNesting; }
  ~NestingGuard() { --stampNesting; }
};

// Reads a stamp in one of two forms, hexadecimal "DATEhTIMEh" or decimal "#DATE#TIME", and
// otherwise falls back to reading the remaining text as a date. On failure it leaves `ts` zeroed.
bool StrToTimeStampImpl(const UnicodeString& stampStr, TTimeStamp& ts) {
  UnicodeString s = platform::Trim(stampStr);
  int32_t date = 0, time = 0;
  bool ok = false;
  if (s.find(u'#') == UnicodeString::npos) {
    // In the hex form the date is the text before the first 'h'; without any 'h' the date stays
    // empty and the hex reading fails.
    const size_t h1 = s.find(u'h');
    const UnicodeString d = h1 == UnicodeString::npos ? UnicodeString() : s.substr(0, h1);
    if (h1 != UnicodeString::npos) s.erase(0, h1 + 1);
    // The time ends at the second 'h', and anything after it is ignored; without a second 'h' the
    // time is empty and the reading fails.
    const size_t h2 = s.find(u'h');
    const UnicodeString t = h2 == UnicodeString::npos ? UnicodeString() : s.substr(0, h2);
    // For "000A955Ah00000000h" this gives Date 693594 and Time 0.
    ok = HexToInt(t, time) && HexToInt(d, date);
  } else {
    // Anything before the first '#' is dropped, the date runs to the second '#', and the time is
    // all that follows.
    s.erase(0, s.find(u'#') + 1);
    const size_t p = s.find(u'#');
    const UnicodeString d = p == UnicodeString::npos ? UnicodeString() : s.substr(0, p);
    if (p != UnicodeString::npos) s.erase(0, p + 1);
    const UnicodeString t = s;
    // With no second '#' the date is empty and DecToInt refuses it.
    ok = DecToInt(t, time) && DecToInt(d, date);
  }
  if (ok) {
    // Written only when both fields read, so a half-read stamp never reaches `ts`.
    ts.Date = date;
    ts.Time = time;
    return true;
  }
  try {
    // The fallback reads `s` as it stands after the cuts above, which is shorter than the text
    // received; this keeps each nesting level on a strictly shorter text.
    ts = TqzDateTime::DateTimeToTimeStamp(qzDateTimeDetail::ReadTypedDateText(s));
    return true;
  } catch (...) {
    // Any failure of the fallback, of whatever kind, leaves a zeroed stamp and the result false.
    ts = TTimeStamp{};
    return false;
  }
}

// ---------------------------------------------------------------------------------------------
// ISO 8601 with "T"

bool Digits(std::u16string_view s, size_t from, size_t count, int& value) {
  // Reads exactly `count` digits with no sign or blank, and fails when the text is too short.
  if (from + count > s.size()) return false;
  int v = 0;
  for (size_t i = from; i < from + count; ++i) {
    if (!IsDigit(s[i])) return false;
    v = v * 10 + (s[i] - u'0');
  }
  value = v;
  return true;
}

// Calendar date "T" time of day with optional zone; the result is the written time less its
// offset. Hour 24, second 60 and millisecond 1000 carry into the next unit.
bool ParseIsoWithT(std::u16string_view text, TDateTime& out) {
  // Callers only come here when a 'T' is present, so `t` is a real position.
  const size_t t = text.find(u'T');
  const std::u16string_view datePart = text.substr(0, t);
  std::u16string_view rest = text.substr(t + 1);
  int y = 0, mo = 0, d = 0;
  // The date must be the extended "yyyy-mm-dd" or the basic "yyyymmdd" form; week and ordinal
  // dates are refused.
  if (datePart.size() == 10 && datePart[4] == u'-' && datePart[7] == u'-') {
    if (!Digits(datePart, 0, 4, y) || !Digits(datePart, 5, 2, mo) || !Digits(datePart, 8, 2, d)) return false;
  } else if (datePart.size() == 8) {
    if (!Digits(datePart, 0, 4, y) || !Digits(datePart, 4, 2, mo) || !Digits(datePart, 6, 2, d)) return false;
  } else {
    return false;
  }
  TDateTime date = 0;
  if (!platform::TryEncodeDate(y, mo, d, date)) return false;

  // The zone begins at the first Z, z, '+' or '-' after the 'T'; a '-' in the time part would
  // therefore start the zone.
  const size_t z = rest.find_first_of(u"Zz+-");
  const std::u16string_view timePart = rest.substr(0, z);
  const std::u16string_view zonePart = z == std::u16string_view::npos ? std::u16string_view() : rest.substr(z);

  int h = 0, n = 0, s = 0;
  size_t p = 0;
  // Hours, minutes and seconds are all required, either "hh:mm:ss" or "hhmmss"; "hh:mm" alone
  // fails.
  if (timePart.size() >= 8 && timePart[2] == u':' && timePart[5] == u':') {
    if (!Digits(timePart, 0, 2, h) || !Digits(timePart, 3, 2, n) || !Digits(timePart, 6, 2, s)) return false;
    p = 8;
  } else if (timePart.size() >= 6) {
    if (!Digits(timePart, 0, 2, h) || !Digits(timePart, 2, 2, n) || !Digits(timePart, 4, 2, s)) return false;
    p = 6;
  } else {
    return false;
  }
  int64_t ms = 0;
  if (p < timePart.size()) {
    // A fraction may follow the seconds after '.' or ','; anything else after them fails.
    if (timePart[p] != u'.' && timePart[p] != u',') return false;
    ++p;
    if (p >= timePart.size()) return false;
    double frac = 0, scale = 0.1;
    for (; p < timePart.size(); ++p) {
      if (!IsDigit(timePart[p])) return false;
      frac += (timePart[p] - u'0') * scale;
      scale /= 10;
    }
    // ".9996" gives 999.6, rounded to 1000 ms, which the day arithmetic below carries into the
    // next second.
    ms = std::llround(frac * 1000.0);  // may be 1000 and carry
  }
  // Hour 24 and second 60 are accepted and carry through the total, so "24:00:00" becomes 00:00 of
  // the next day.
  if (h > 24 || n > 59 || s > 60) return false;

  int64_t offsetMin = 0;
  if (!zonePart.empty() && zonePart != u"Z" && zonePart != u"z") {
    // A zone that is neither Z nor a signed offset, such as "Zx", is refused on the next line.
    const int sign = zonePart[0] == u'-' ? -1 : 1;
    if (zonePart[0] != u'+' && zonePart[0] != u'-') return false;
    int oh = 0, om = 0;
    const std::u16string_view zz = zonePart.substr(1);
    // Offsets may be "±hh", "±hhmm" or "±hh:mm".
    if (zz.size() == 2) {
      if (!Digits(zz, 0, 2, oh)) return false;
    } else if (zz.size() == 4) {
      if (!Digits(zz, 0, 2, oh) || !Digits(zz, 2, 2, om)) return false;
    } else if (zz.size() == 5 && zz[2] == u':') {
      if (!Digits(zz, 0, 2, oh) || !Digits(zz, 3, 2, om)) return false;
    } else {
      return false;
    }
    if (oh > 23 || om > 59) return false;
    // The offset is subtracted below, so 12:00+02:00 gives 10:00 and 12:00−05:00 gives 17:00.
    offsetMin = sign * (oh * 60 + om);
  }
  int64_t days = 0;
  int32_t unused = 0;
  // Only the day count is needed; the date was encoded without a time, so the millisecond part is
  // zero.
  platform::SplitDateTime(date, days, unused);
  // One millisecond total, in 64 bits, so the offset can move the result across a day boundary.
  const int64_t total = days * kMsPerDay + h * 3600000LL + n * 60000LL + s * 1000LL + ms - offsetMin * 60000;
  // C++ division truncates toward zero, so a negative total is corrected to floor division: −1 ms
  // becomes day −1 at 86399999 ms.
  int64_t outDays = total / kMsPerDay;
  int64_t rem = total % kMsPerDay;
  if (rem < 0) {
    rem += kMsPerDay;
    --outDays;
  }
  // CombineDateTime turns the normalized day and millisecond back into a TDateTime.
  out = platform::CombineDateTime(outDays, static_cast<int32_t>(rem));
  return true;
}

// A text with a dash, or one without a colon, is read as a date, with or without a time. Only a
// colon-bearing text without any dash is taken as a time alone.
bool ParseIso(const UnicodeString& text, TDateTime& out) {
  const bool hasColon = text.find(u':') != UnicodeString::npos;
  const bool hasDash = text.find(u'-') != UnicodeString::npos;
  if (!hasColon || hasDash) {
    if (text.find(u'T') != UnicodeString::npos) return ParseIsoWithT(text, out);
    // Without a 'T', the date is read in year-month-day order with '-' and an optional
    // blank-separated time, skipping any leading non-digits.
    return ScanDateTime(text, u'-', DateOrder::YMD, u':', true, kCenturyWindow, out);
  }
  // A time alone, with an optional fraction of a second.
  UnicodeString rest = text;
  int64_t ms = 0;
  // The fraction starts at the first '.', and every character after it must be a digit.
  const size_t dot = text.find(u'.');
  if (dot != UnicodeString::npos) {
    const UnicodeString frac = text.substr(dot + 1);
    if (frac.empty()) return false;
    double f = 0, scale = 0.1;
    for (char16_t c : frac) {
      if (!IsDigit(c)) return false;
      f += (c - u'0') * scale;
      scale /= 10;
    }
    // A proper decimal fraction, unlike ScanTime's millisecond count: ".5" gives 500 ms.
    ms = std::llround(f * 1000.0);
    rest = text.substr(0, dot);
  }
  Cursor c{rest, 0};
  TDateTime t = 0;
  // The rest, without the fraction, must be a complete time, optionally with AM/PM.
  if (!ScanTime(c, u':', t) || !c.AtEnd()) return false;
  // The milliseconds are added as a fraction of a day after the time is encoded; 1000 ms from
  // rounding thus adds one second.
  out = t + static_cast<double>(ms) / kMsPerDay;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Locale formats

UnicodeString ShortDateFormatOf(const platform::TFormatSettings& fs) {
  // "dd/mm/yyyy" becomes "dd.mm.yyyy" under settings whose date separator is '.'.
  UnicodeString f = fs.ShortDateFormat;
  for (auto& c : f)
    if (c == u'/') c = fs.DateSeparator;
  return f;
}

UnicodeString LongTimeFormatOf(const platform::TFormatSettings& fs) {
  // The ':' placeholder becomes the settings' time separator, as '/' does for dates.
  UnicodeString f = fs.LongTimeFormat;
  for (auto& c : f)
    if (c == u':') c = fs.TimeSeparator;
  return f;
}

platform::TFormatSettings SettingsForLcid(const UnicodeString& lcidHex) {
  int32_t lcid = 0;
  // The table's hex text becomes the numeric LCID for ICU.
  HexToInt(lcidHex, lcid);
  char name[ULOC_FULLNAME_CAPACITY] = {};
  UErrorCode status = U_ZERO_ERROR;
  // ICU maps the LCID to a locale name; its error status and the output buffer are checked on the
  // next line.
  uloc_getLocaleForLCID(static_cast<uint32_t>(lcid), name, sizeof name, &status);
  // An LCID ICU cannot map gives the invariant settings rather than an error.
  if (U_FAILURE(status) || name[0] == 0) return platform::InvariantFormatSettings();
  return platform::FormatSettingsForLocale(name);
}

// ---------------------------------------------------------------------------------------------
// ISO weeks

// ISO 8601 week number and week-based year of a day number.
void IsoWeek(TDateTime date, int& week, int& weekYear) {
  // Thursday of the same ISO week decides the year.
  const int dow = platform::DayOfWeek(date);            // 1 = Sunday
  // For a Sunday, isoDow is 7 and the Thursday lies three days before it.
  const int isoDow = dow == 1 ? 7 : dow - 1;             // 1 = Monday .. 7 = Sunday
  // The time of day is dropped first, so the Thursday is a whole day.
  const TDateTime thursday = std::floor(date) - isoDow + 4;
  int y = 0, m = 0, d = 0;
  platform::DecodeDate(thursday, y, m, d);
  // The week year can differ from the calendar year near 1 January, because it is the year of that
  // Thursday.
  weekYear = y;
  const TDateTime jan1 = platform::EncodeDate(y, 1, 1);
  // The Thursday is never before 1 January of its own year, so the truncating cast counts whole
  // weeks: a Thursday on 1 to 7 January is week 1.
  week = static_cast<int>((thursday - jan1) / 7) + 1;
}

// ---------------------------------------------------------------------------------------------
// Shared implementations of the operations that both classes offer.

TDateTime YYYYMMDDHHNNSS(const UnicodeString& str, bool strict) {
  // Each fixed-position field is cut with the 1-based Copy, so a short text yields empty fields.
  auto field = [&](size_t from, size_t count) -> int {
    const UnicodeString part = Copy(str, from, count);
    if (strict) return StrictToInt(part);
    const int64_t v = TqzConversion::StrToInt(part, 0);
    // In the lenient form, an unreadable field or one outside int32 counts as 0.
    return (v < INT32_MIN || v > INT32_MAX) ? 0 : static_cast<int>(v);
  };
  const int y = field(1, 4), mo = field(5, 2), d = field(7, 2);
  const int h = field(9, 2), n = field(11, 2), s = field(13, 2);
  // The result is the encoded date plus the encoded time of the read fields.
  return platform::EncodeDate(y, mo, d) + platform::EncodeTime(h, n, s, 0);
}

// Seventeen digits: year 4, month, day, hour, minute and second 2 each, milliseconds 3, with no
// separators.
UnicodeString StampNow(TDateTime now) {
  int64_t days = 0;
  int32_t ms = 0;
  // Splitting first gives a rounded whole millisecond of the day.
  platform::SplitDateTime(now, days, ms);
  int y = 0, m = 0, d = 0;
  platform::DecodeDate(static_cast<double>(days), y, m, d);
  return Pad(y, 4) + Pad(m, 2) + Pad(d, 2) + Pad(ms / 3600000, 2) + Pad((ms / 60000) % 60, 2) +
         Pad((ms / 1000) % 60, 2) + Pad(ms % 1000, 3);
}

}  // namespace

// =============================================================================================

int32_t GetTimeZoneBias() {
  // The bias is computed for the current moment, so it follows whatever daylight-saving state
  // applies now.
  const auto now = platform::ClockNow();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  // A failing localtime_r raises EOSError with errno's code and text.
  if (!localtime_r(&t, &tm)) {
    const int err = errno;
    throw EOSError(fmt::format("System error. Code: {}. {}", err, std::strerror(err)).c_str());
  }
  // tm_gmtoff counts seconds east of UTC; the bias is minutes west, so UTC+2 gives −120.
  return static_cast<int32_t>(-tm.tm_gmtoff / 60);
}

namespace qzDateTimeDetail {

// Reads a text first as a time stamp, when it contains '#' or 'h' and the nesting depth allows,
// and otherwise through the format lists. A result of 0 from the stamp reading also falls back to
// the lists.
TDateTime ReadTypedDateText(const UnicodeString& Text) {
  TDateTime value = 0;
  if ((Text.find(u'#') != UnicodeString::npos || Text.find(u'h') != UnicodeString::npos) &&
      stampNesting < kMaxStampNesting) {
    NestingGuard guard;
    // TimeStampStrToDateTime raises EConvertError for a text that reads as no stamp, and that
    // exception passes through here.
    value = TqzDateTime::TimeStampStrToDateTime(Text);
  }
  if (value == 0) {
    const auto fs = platform::GetFormatSettings();
    // Dates are tried as ISO first, then the locale's short format, then "dd.mm.yyyy"; times as
    // "hh:nn:ss", then the locale's long format. Failure gives 0.
    value = TqzDateTime::StrToDateTimeExt(Text, std::vector<UnicodeString>{u"yyyy-mm-dd", ShortDateFormatOf(fs), u"dd.mm.yyyy"},
                                          std::vector<UnicodeString>{u"hh:nn:ss", LongTimeFormatOf(fs)}, 0);
  }
  return value;
}

void SplitCalendarDateTime(TDateTime Value, int64_t& Days, int32_t& MsOfDay) {
  // A time of day may not round past the last day.
  if (std::isfinite(Value) && Value > kFirstCalendarDay - 1 && Value < kLastCalendarDay + 1) {
    // The day and millisecond come from the platform split, which rounds to a whole millisecond.
    platform::SplitDateTime(Value, Days, MsOfDay);
    // Checked again after the split because rounding can move the day across either end.
    if (Days >= kFirstCalendarDay && Days <= kLastCalendarDay) return;
  }
  // NaN, infinities and values outside years 1 to 9999 all raise here.
  ThrowConvert(fmt::format("'{}' is not a valid date and time", Value));
}

}  // namespace qzDateTimeDetail

// --- Parsing ---

TDateTime TqzDateTime::StrToDate(const UnicodeString& Str, TDateTime Default) {
  // Unlike the format-list readers, this uses the settings' separator, order and century window,
  // and does not trim the text.
  const auto fs = platform::GetFormatSettings();
  Cursor c{Str, 0};
  TDateTime d = 0;
  // The whole text must be consumed; trailing blanks are accepted because ScanDate skips them.
  if (ScanDate(c, fs.DateSeparator, OrderOf(fs.ShortDateFormat), fs.TwoDigitYearCenturyWindow, d) && c.AtEnd())
    return d;
  return Default;
}

TDateTime TqzDateTime::StrToDateExt(const UnicodeString& Str, const std::vector<UnicodeString>& Formats,
                                    TDateTime Default) {
  // The public reader: compact "yyyymmdd" texts are rewritten before scanning.
  return DateExt(Str, Formats, Default, false);
}

TDateTime TqzDateTime::StrToDateExt(const UnicodeString& Str, const std::vector<AnsiString>& Formats,
                                    TDateTime Default) {
  // Identical to the UnicodeString form after widening the formats.
  return DateExt(Str, Widen(Formats), Default, false);
}

TDateTime TqzDateTime::StrToTimeExt(const UnicodeString& Str, const std::vector<UnicodeString>& Formats,
                                    TDateTime Default) {
  // Compact "hhnnss" texts are rewritten in this public form.
  return TimeExt(Str, Formats, Default, false);
}

TDateTime TqzDateTime::StrToDateTimeExt(const UnicodeString& Str, const std::vector<UnicodeString>& DateFormats,
                                        const std::vector<UnicodeString>& TimeFormats, TDateTime Default) {
  // Shared with the internal class, whose overloads delegate here.
  return DateTimeExt(Str, DateFormats, TimeFormats, Default);
}

TDateTime TqzDateTime::StrToDateTimeExt(const UnicodeString& Str, const std::vector<AnsiString>& DateFormats,
                                        const std::vector<AnsiString>& TimeFormats, TDateTime Default) {
  // The format lists are widened first and then read as in the UnicodeString form.
  return DateTimeExt(Str, Widen(DateFormats), Widen(TimeFormats), Default);
}

// --- Time stamps ---

TTimeStamp TqzDateTime::DateTimeToTimeStamp(TDateTime Value) {
  // Milliseconds since day 0, as a double.
  const double scaled = Value * static_cast<double>(kMsPerDay);
  // The 2.0e9-day bound keeps the scaled value well inside int64: 2.0e9 × 86400000 is about
  // 1.7e17.
  if (!std::isfinite(scaled) || std::fabs(Value) > 2.0e9)
    ThrowConvert(fmt::format("'{}' is not a valid date and time", Value));
  const int64_t m = static_cast<int64_t>(std::nearbyint(scaled));  // ties to even
  // Truncating division makes the day count toward zero, matching the away-from-zero fraction. For
  // −1.25, m is −108000000, giving Date 693593 and Time 21600000.
  const int64_t date = kStampDelta + m / kMsPerDay;
  if (date < INT32_MIN || date > INT32_MAX) ThrowConvert(fmt::format("'{}' is not a valid date and time", Value));
  TTimeStamp ts;
  ts.Date = static_cast<int32_t>(date);
  // The time field is the magnitude of the fraction, always 0 to 86399999.
  ts.Time = static_cast<int32_t>((m < 0 ? -m : m) % kMsPerDay);
  return ts;
}

TDateTime TqzDateTime::TimeStampToDateTime(const TTimeStamp& Stamp) {
  // A Date below 1, including a zeroed stamp, and a Time outside one day both raise EConvertError,
  // with the message in German.
  if (Stamp.Time < 0 || Stamp.Time >= kMsPerDay || Stamp.Date < 1)
    ThrowConvert(fmt::format("'{}.{}' ist kein gültiger Zeitstempel", Stamp.Date, Stamp.Time));
  // Inverse of DateTimeToTimeStamp: Date 693593 with Time 21600000 gives −86400000 − 21600000 =
  // −108000000 ms, i.e. −1.25.
  const int64_t first = (static_cast<int64_t>(Stamp.Date) - kStampDelta) * kMsPerDay;
  // At Date kStampDelta, `first` is 0 and the time is added, so day 0 always carries a positive
  // fraction.
  const int64_t m = first < 0 ? first - Stamp.Time : first + Stamp.Time;
  return static_cast<double>(m) / static_cast<double>(kMsPerDay);
}

AnsiString TqzDateTime::TimeStampToStr(const TTimeStamp& Stamp, bool CompMode) {
  // Decimal "#date#time"; StrToTimeStamp reads both forms back.
  if (CompMode) return fmt::format("#{}#{}", Stamp.Date, Stamp.Time);
  // Eight upper-case hex digits per field, each followed by 'h'. Negative fields appear in two's
  // complement: Date 693594 with Time 0 gives "000A955Ah00000000h".
  return fmt::format("{:08X}h{:08X}h", static_cast<uint32_t>(Stamp.Date), static_cast<uint32_t>(Stamp.Time));
}

bool TqzDateTime::StrToTimeStamp(const UnicodeString& StampStr, TTimeStamp& TimeStamp) {
  // The boolean result tells whether a stamp or fallback date was read; on false the stamp is
  // zeroed.
  return StrToTimeStampImpl(StampStr, TimeStamp);
}

TDateTime TqzDateTime::TimeStampStrToDateTime(const UnicodeString& StampStr) {
  TTimeStamp ts;
  // The returned flag is not used; a failed reading leaves a zeroed stamp, which the next line
  // refuses.
  StrToTimeStamp(platform::Trim(StampStr), ts);
  return TimeStampToDateTime(ts);
}

AnsiString TqzDateTime::DateTimeToTimeStampStr(TDateTime MyDateTime, bool CompMode) {
  // The range checks of DateTimeToTimeStamp apply, so an out-of-range value raises before
  // formatting.
  return TimeStampToStr(DateTimeToTimeStamp(MyDateTime), CompMode);
}

// --- ISO 8601 ---

UnicodeString TqzDateTime::DateTimeToISO8601Str(TDateTime MyDateTime) {
  int64_t days = 0;
  int32_t ms = 0;
  // Raises EConvertError for values outside years 1 to 9999.
  qzDateTimeDetail::SplitCalendarDateTime(MyDateTime, days, ms);
  // Midnight gives the date alone.
  if (ms == 0) return FormatDate(days, u'-');
  // A value on day 0 with a time gives the time alone, without milliseconds or zone.
  if (days == 0) return FormatTime(ms, u':');
  // Any other value is written with a 'Z'; the value is not converted to UTC here.
  return FormatDate(days, u'-') + u'T' + FormatTime(ms, u':') + u'.' + Pad(ms % 1000, 3) + u'Z';
}

TDateTime TqzDateTime::ISO8601ToDateTime(const UnicodeString& ADateTime, bool ARaiseExceptions) {
  TDateTime r = 0;
  // ParseIso leaves `r` at 0 when it fails.
  if (ParseIso(ADateTime, r)) return r;
  // Without exceptions a failure returns 0, which cannot be told apart from a successful reading
  // of day 0.
  if (ARaiseExceptions)
    ThrowConvert(fmt::format("'{}' is not a valid ISO 8601 date and time", platform::WideToUtf8(ADateTime)));
  return 0;
}

// --- Short date format ---

UnicodeString TqzDateTime::ShortDateFormat() { return ShortDateFormatOf(platform::GetFormatSettings()); }

UnicodeString TqzDateTime::ShortDateFormat(const platform::TFormatSettings& LocaleFormat) {
  // Only the '/' substitution is applied; the passed settings are not otherwise changed.
  return ShortDateFormatOf(LocaleFormat);
}

UnicodeString TqzDateTime::ShortDateFormat(const UnicodeString& Locale) {
  // Blanks around the code are ignored. Codes of two or three characters are looked up in the
  // table, and anything longer is passed to the locale lookup.
  const UnicodeString code = platform::Trim(Locale);
  if (code.size() == 2 || code.size() == 3) {
    // Matching is on the upper-cased code against every code column of each row.
    const UnicodeString key = platform::UpperW(code);
    for (const LanguageRow& row : kLanguageTable) {
      // Rows without an LCID cannot give settings, so a code found only in such rows ends in the
      // exception below.
      if (row.Lcid[0] == 0) continue;
      // "EN" stops at the first English row (LCID 0809), while "ENU" reaches the later row with
      // 0409.
      if (key == row.Iso6391 || key == row.Iso6392B || key == row.Iso6392T || key == row.WinCode)
        return ShortDateFormatOf(SettingsForLcid(row.Lcid));
    }
    // An unknown two- or three-letter code raises Exception, not EConvertError.
    throw Exception(u"LCID for locale " + key + u" not found!");
  }
  std::string name = platform::ToAscii(code);
  // "de-DE" becomes "de_DE", the underscore form passed to FormatSettingsForLocale.
  for (auto& c : name)
    if (c == '-') c = '_';
  return ShortDateFormatOf(platform::FormatSettingsForLocale(name));
}

// --- Fixed forms ---

TDateTime TqzDateTime::StrToDateTime_YYYYMMDDHHNNSS(const UnicodeString& Str) { return YYYYMMDDHHNNSS(Str, false); }

TDateTime TqzDateTime::StrToDateTime_YYYYMMDD(const UnicodeString& Str) {
  // Strict throughout: a non-numeric field raises EConvertError before the date is encoded.
  return platform::EncodeDate(StrictToInt(Copy(Str, 1, 4)), StrictToInt(Copy(Str, 5, 2)), StrictToInt(Copy(Str, 7, 2)));
}

TDateTime TqzDateTime::StrToDate_ISO(const UnicodeString& Str) {
  // Non-internal, so an eight-character "yyyymmdd" text also reads; failure gives 0.
  return StrToDateExt(Str, std::vector<UnicodeString>{u"yyyy-mm-dd"}, 0);
}

TDateTime TqzDateTime::StrToDateTime_ISO(const UnicodeString& Str) {
  // A single format pair; failure gives 0.
  return StrToDateTimeExt(Str, std::vector<UnicodeString>{u"yyyy-mm-dd"}, std::vector<UnicodeString>{u"hh:nn:ss"}, 0);
}

// --- Durations, weekdays, quarters, time zones ---

UnicodeString TqzDateTime::CreateTimeStampStr() { return StampNow(platform::Now()); }

// The same 17-digit layout as CreateTimeStampStr, from the UTC clock.
UnicodeString TqzDateTime::CreateGMTTimeStampStr() { return StampNow(GMTNow()); }

UnicodeString TqzDateTime::DateTimeToISOStr(TDateTime MyDateTime) {
  int64_t days = 0;
  int32_t ms = 0;
  qzDateTimeDetail::SplitCalendarDateTime(MyDateTime, days, ms);
  // Always both parts without milliseconds, even at midnight, unlike DateTimeToISO8601Str.
  return FormatDate(days, u'-') + u' ' + FormatTime(ms, u':');
}

int32_t TqzDateTime::GetQuarter() {
  int y = 0, m = 0, d = 0;
  platform::DecodeDate(platform::Now(), y, m, d);
  // Months 1–3 give 1, 4–6 give 2, 7–9 give 3 and 10–12 give 4.
  return (m - 1) / 3 + 1;
}

AnsiString TqzDateTime::SecToTimeExt(int32_t S) {
  // 90061 seconds give day 1, hour 25 − 24 = 1, minute 1501 − 1500 = 1 and second 1, "1 day
  // 01:01:01".
  const int32_t days = S / 86400;
  const int32_t hours = S / 3600 - days * 24;
  const int32_t minutes = S / 60 - (S / 3600) * 60;
  const int32_t seconds = S % 60;
  auto two = [](int32_t v) {
    std::string t = std::to_string(v);
    // Pads single digits with a leading zero; longer texts are kept.
    if (t.size() < 2) t.insert(0, 2 - t.size(), '0');
    return t;
  };
  const std::string clock = two(hours) + ":" + two(minutes) + ":" + two(seconds);
  // A duration below one day gives the clock part alone.
  if (days <= 0) return clock;
  if (days == 1) return "1 day " + clock;
  return std::to_string(days) + " days " + clock;
}

AnsiString TqzDateTime::SecToLangTime(uint32_t S) {
  // Each unit is taken modulo the next larger one; days are not capped.
  const uint32_t parts[4] = {S / 86400, (S / 3600) % 24, (S / 60) % 60, S % 60};
  const char* const words[4] = {"day", "hour", "minute", "second"};
  std::vector<std::string> items;
  for (int i = 0; i < 4; ++i)
    if (parts[i] != 0) items.push_back(std::to_string(parts[i]) + " " + words[i] + (parts[i] == 1 ? "" : "s"));
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    // The last two items are joined with " and " and earlier ones with ", ": 3661 gives "1 hour, 1
    // minute and 1 second". Zero seconds give an empty text.
    if (i > 0) out += (i + 1 == items.size()) ? " and " : ", ";
    out += items[i];
  }
  return out;
}

int32_t TqzDateTime::GetDayNumberFromStr(const AnsiString& DayName) {
  if (DayName.empty()) return 0;
  // Case-insensitive for ASCII only, because both sides are upper-cased with UpperAscii.
  const std::string key = platform::UpperAscii(DayName);
  for (int row = 0; row < 7; ++row)
    for (int col = 0; col < 2; ++col) {
      const std::string name = platform::UpperAscii(kWeekdayNames[row][col]);
      // Any prefix of an English or German name matches and the first row wins: "S" gives Sunday
      // (1), "DO" gives Donnerstag (5).
      if (name.compare(0, key.size(), key) == 0 && key.size() <= name.size()) return row + 1;
    }
  return 0;
}

bool TqzDateTime::StrIsToday(const AnsiString& DayName) {
  // DayOfWeek counts Sunday as 1, as the table rows do, and an unknown name gives 0, which never
  // matches.
  return platform::DayOfWeek(platform::Now()) == GetDayNumberFromStr(DayName);
}

// Through 64-bit Unix milliseconds, never the clock's nanosecond time points, so that every year
// from 1 to 9999 converts.
TDateTime TqzDateTime::LocaleDateTimeToGMT(TDateTime AValue) {
  // Only the exception matters; the bias itself is not used here.
  GetTimeZoneBias();  // raises when the system cannot tell its zone
  int64_t days = 0;
  int32_t msOfDay = 0;
  // Validates that AValue is a date of the years 1 to 9999; the split parts are not used further.
  qzDateTimeDetail::SplitCalendarDateTime(AValue, days, msOfDay);
  // The platform's local-to-Unix conversion supplies the offset for that moment.
  const int64_t ms = platform::LocalDateTimeToUnixMs(AValue);
  // The GMT date must be a date of the years 1 to 9999 as well: near either end the offset can
  // carry it out of them (a local time early on 0001-01-01 east of Greenwich lies before it).
  constexpr int64_t kUnixEpochDay = 25569;
  // Floor division of the milliseconds to days: −1 ms gives −((86399999 + 1) / 86400000) = −1, the
  // day before the epoch.
  const int64_t gmtDay = (ms >= 0 ? ms / kMsPerDay : -((kMsPerDay - 1 - ms) / kMsPerDay)) + kUnixEpochDay;
  if (gmtDay < kFirstCalendarDay || gmtDay > kLastCalendarDay)
    ThrowConvert(fmt::format("'{}' has no GMT date within the years 1 to 9999", AValue));
  // Converted only once the day is known to lie in years 1 to 9999.
  return platform::UnixMsToUtcDateTime(ms);
}

TDateTime TqzDateTime::GMTToLocaleDateTime(TDateTime AValue) {
  // Raises when the system cannot tell its zone, as in the other direction.
  GetTimeZoneBias();
  int64_t days = 0;
  int32_t msOfDay = 0;
  // Refuses values outside years 1 to 9999 before any conversion.
  qzDateTimeDetail::SplitCalendarDateTime(AValue, days, msOfDay);
  const int64_t ms = platform::UtcDateTimeToUnixMs(AValue);
  // The local date must be a date of the years 1 to 9999 as well: near either end the offset
  // can carry it out of them, and such a day has no date-time to give.
  const std::time_t second = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : -((999 - ms) / 1000));
  std::tm tm{};
  // The local year comes from localtime_r for that second; a failure or a year outside 1 to 9999
  // raises.
  if (!localtime_r(&second, &tm) || tm.tm_year + 1900 < 1 || tm.tm_year + 1900 > 9999)
    ThrowConvert(fmt::format("'{}' has no local date within the years 1 to 9999", AValue));
  return platform::UnixMsToLocalDateTime(ms);
}

TDateTime TqzDateTime::GMTNow() {
  // The bias itself is not used; only its exception matters.
  GetTimeZoneBias();  // raises when the system cannot tell its zone
  // The clock's instant in UTC, not local now plus the zone's bias: under a leap-second zone
  // local time has the leap seconds taken off as well, which the bias leaves out.
  return platform::NowUTC();
}

TDateTime TqzDateTime::WeekToDate(int32_t Week, int32_t Year) {
  // A year outside 1 to 9999 raises before any date is encoded.
  if (Year < 1 || Year > 9999) ThrowConvert(fmt::format("'{}' is not a valid year", Year));
  const TDateTime jan1 = platform::EncodeDate(Year, 1, 1);
  const int dow = platform::DayOfWeek(jan1);
  const int isoDow = dow == 1 ? 7 : dow - 1;
  // The Monday of the week holding 1 January, which may lie in the previous year.
  const TDateTime start = jan1 - (isoDow - 1);
  // A week number outside 1 to 53 returns that Monday without an error.
  if (Week < 1 || Week > 53) return start;
  // Week 1 is the week that holds 4 January; its Monday is the start when 1 January falls on
  // Monday to Thursday, else the Monday after it. 28 December always lies in the last week, so it
  // tells whether the year has 52 or 53 weeks. A week the year does not have is refused rather
  // than answered with a Monday of another year.
  const TDateTime week1 = isoDow <= 4 ? start : start + 7;
  int weeks = 0, weekYear = 0;
  // IsoWeek of 28 December gives the number of the year's last week, 52 or 53.
  IsoWeek(platform::EncodeDate(Year, 12, 28), weeks, weekYear);
  // Week 53 in a 52-week year raises EConvertError.
  if (Week > weeks) ThrowConvert(fmt::format("week {} does not exist in the year {}", Week, Year));
  // For a year whose 1 January falls on a Friday, week1 is the Monday after it, and week 2 is
  // seven days later.
  return week1 + 7.0 * (Week - 1);
}

TDateTime TqzDateTime::UnixTimeToDateTime(int64_t UnixTime) {
  // Values above 999999999999 are taken as milliseconds, smaller ones as seconds, so 86400 gives
  // 25570 and 86400000000000 also gives day 1025569.
  if (UnixTime > 999999999999LL) return static_cast<double>(UnixTime) / 86400000.0 + 25569.0;
  // 25569 is added as the day number of the Unix epoch, as in LocaleDateTimeToGMT.
  return static_cast<double>(UnixTime) / 86400.0 + 25569.0;
}

// =============================================================================================
// The cipher unit's copy: the same code, three readers without the special forms.

namespace qzInternal {

using Main = ::TqzDateTime;

// Same reading as the main class, with the format settings' separator and window.
TDateTime TqzDateTime::StrToDate(const UnicodeString& Str, TDateTime Default) { return Main::StrToDate(Str, Default); }
TDateTime TqzDateTime::StrToDateExt(const UnicodeString& Str, const std::vector<UnicodeString>& Formats,
                                    TDateTime Default) {
  // Internal: the compact "yyyymmdd" rewrite is never applied, so an eight-digit text without
  // separators fails and gives the default.
  return DateExt(Str, Formats, Default, true);
}
TDateTime TqzDateTime::StrToDateExt(const UnicodeString& Str, const std::vector<AnsiString>& Formats,
                                    TDateTime Default) {
  // Internal like the UnicodeString overload: the formats are widened, and no compact rewrite is
  // applied.
  return DateExt(Str, Widen(Formats), Default, true);
}
TDateTime TqzDateTime::StrToTimeExt(const UnicodeString& Str, const std::vector<UnicodeString>& Formats,
                                    TDateTime Default) {
  // Internal: no "hhnnss" rewrite; a six-digit time without separators gives the default.
  return TimeExt(Str, Formats, Default, true);
}
TDateTime TqzDateTime::StrToDateTimeExt(const UnicodeString& Str, const std::vector<UnicodeString>& DateFormats,
                                        const std::vector<UnicodeString>& TimeFormats, TDateTime Default) {
  // Date-time reading has no special forms, so the main implementation serves both classes.
  return Main::StrToDateTimeExt(Str, DateFormats, TimeFormats, Default);
}
TDateTime TqzDateTime::StrToDateTimeExt(const UnicodeString& Str, const std::vector<AnsiString>& DateFormats,
                                        const std::vector<AnsiString>& TimeFormats, TDateTime Default) {
  // Delegates to the AnsiString overload of the main class, which widens the formats.
  return Main::StrToDateTimeExt(Str, DateFormats, TimeFormats, Default);
}
// Time stamps have the same form in both classes.
AnsiString TqzDateTime::TimeStampToStr(const TTimeStamp& Stamp, bool CompMode) { return Main::TimeStampToStr(Stamp, CompMode); }
bool TqzDateTime::StrToTimeStamp(const UnicodeString& StampStr, TTimeStamp& TimeStamp) {
  // Also reaches the main class's date fallback, which uses the non-internal format lists.
  return Main::StrToTimeStamp(StampStr, TimeStamp);
}
TDateTime TqzDateTime::TimeStampStrToDateTime(const UnicodeString& StampStr) { return Main::TimeStampStrToDateTime(StampStr); }
AnsiString TqzDateTime::DateTimeToTimeStampStr(TDateTime MyDateTime, bool CompMode) {
  return Main::DateTimeToTimeStampStr(MyDateTime, CompMode);
}
UnicodeString TqzDateTime::ShortDateFormat() { return Main::ShortDateFormat(); }
UnicodeString TqzDateTime::ShortDateFormat(const platform::TFormatSettings& LocaleFormat) {
  return Main::ShortDateFormat(LocaleFormat);
}
UnicodeString TqzDateTime::ShortDateFormat(const UnicodeString& Locale) { return Main::ShortDateFormat(Locale); }
// Strict: a non-numeric field raises EConvertError here instead of counting as 0 as in the main
// class.
TDateTime TqzDateTime::StrToDateTime_YYYYMMDDHHNNSS(const UnicodeString& Str) { return YYYYMMDDHHNNSS(Str, true); }
// The main class's form is already strict, so both classes behave the same.
TDateTime TqzDateTime::StrToDateTime_YYYYMMDD(const UnicodeString& Str) { return Main::StrToDateTime_YYYYMMDD(Str); }
// Delegates to the main class, so eight-digit texts are rewritten here as well.
TDateTime TqzDateTime::StrToDate_ISO(const UnicodeString& Str) { return Main::StrToDate_ISO(Str); }
UnicodeString TqzDateTime::CreateTimeStampStr() { return Main::CreateTimeStampStr(); }
UnicodeString TqzDateTime::CreateGMTTimeStampStr() { return Main::CreateGMTTimeStampStr(); }
UnicodeString TqzDateTime::DateTimeToISOStr(TDateTime MyDateTime) { return Main::DateTimeToISOStr(MyDateTime); }
int32_t TqzDateTime::GetQuarter() { return Main::GetQuarter(); }
AnsiString TqzDateTime::SecToTimeExt(int32_t S) { return Main::SecToTimeExt(S); }
AnsiString TqzDateTime::SecToLangTime(uint32_t S) { return Main::SecToLangTime(S); }
// Same English and German prefix matching.
int32_t TqzDateTime::GetDayNumberFromStr(const AnsiString& DayName) { return Main::GetDayNumberFromStr(DayName); }
bool TqzDateTime::StrIsToday(const AnsiString& DayName) { return Main::StrIsToday(DayName); }
// The same zone checks and range errors as the main class.
TDateTime TqzDateTime::LocaleDateTimeToGMT(TDateTime AValue) { return Main::LocaleDateTimeToGMT(AValue); }
TDateTime TqzDateTime::GMTToLocaleDateTime(TDateTime AValue) { return Main::GMTToLocaleDateTime(AValue); }
// The same UTC clock reading and zone check.
TDateTime TqzDateTime::GMTNow() { return Main::GMTNow(); }

}  // namespace qzInternal
