/*
 * Builds date, time and number format settings for a locale from ICU's decimal symbols, date and
 * time patterns and month and day names. It starts from English defaults and overwrites each part
 * that ICU supplies. The process-wide settings live in one slot guarded by a mutex.
 * GetFormatSettings fills that slot lazily from the first non-empty of LC_ALL, LC_TIME or LANG,
 * and SetFormatSettings and ResetFormatSettings replace it. Every writer also stores the time
 * separator in an atomic cache, so CurrentTimeSeparator can answer without the lock once settings
 * exist.
 */
#include "FormatSettings.h"
#include "NeverDestroyed.h"

#include <unicode/datefmt.h>
#include <unicode/dcfmtsym.h>
#include <unicode/dtfmtsym.h>
#include <unicode/smpdtfmt.h>

#include <pthread.h>

#include <cstdlib>
#include <memory>
#include <atomic>
#include <mutex>
#include <type_traits>

namespace platform {
namespace {

// The UTF-16 code units are copied as they are; only the element type of the buffer is
// reinterpreted, with no change of encoding.
UnicodeString FromIcu(const icu::UnicodeString& s) {
  return UnicodeString(reinterpret_cast<const char16_t*>(s.getBuffer()), static_cast<size_t>(s.length()));
}

// Turns an ICU date/time pattern into the platform's format letters, with "/" for the date
// separator and ":" for the time separator. `dateSep`/`timeSep` receive the separators found.
UnicodeString ConvertPattern(const UnicodeString& pattern, char16_t& dateSep, char16_t& timeSep, bool isDate) {
  UnicodeString out;
  size_t i = 0;
  while (i < pattern.size()) {
    const char16_t c = pattern[i];
    // Each pass consumes a whole run of one character, and the run length picks the output width:
    // "MMM" gives run 3 and becomes "mmm", while "MMMMM" falls under run >= 4 and becomes "mmmm".
    size_t run = 1;
    while (i + run < pattern.size() && pattern[i + run] == c) ++run;
    switch (c) {
      // Any run of year letters becomes four digits, so "yy" also yields "yyyy".
      case u'y': out += u"yyyy"; break;
      case u'M': case u'L': out += run >= 4 ? u"mmmm" : (run == 3 ? u"mmm" : (run == 2 ? u"mm" : u"m")); break;
      case u'd': out += run >= 2 ? u"dd" : u"d"; break;
      case u'E': case u'c': out += run >= 4 ? u"dddd" : u"ddd"; break;
      case u'H': case u'h': case u'k': case u'K': out += run >= 2 ? u"hh" : u"h"; break;
      case u'm': out += run >= 2 ? u"nn" : u"n"; break;
      case u's': out += run >= 2 ? u"ss" : u"s"; break;
      case u'a': out += u"ampm"; break;
      case u'\'': {
        // Quoted literal text.
        size_t j = i + 1;
        UnicodeString lit;
        while (j < pattern.size() && pattern[j] != u'\'') lit.push_back(pattern[j++]);
        out += u'"' + lit + u'"';
        // The run is widened to span both quotes so that i += run skips the literal: for "'de'" at
        // i = 0, j stops at 3 and run is 4. Without a closing quote, i moves past the end and the
        // loop stops.
        run = j - i + 1;
        break;
      }
      default:
        // The whole run of an unmapped letter is skipped, because i still advances by run.
        if ((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z')) {
          // Pattern letters without a platform counterpart (era, zone) are dropped.
        } else if (isDate && (c == u'.' || c == u'/' || c == u'-')) {
          // Each separator overwrites the previous one, so the last one in the pattern is
          // reported.
          dateSep = c;
          out += u'/';
        } else if (!isDate && (c == u':' || c == u'.')) {
          timeSep = c;
          out += u':';
        } else {
          // Any other punctuation or space is copied as often as it repeated.
          out.append(run, c);
        }
        break;
    }
    i += run;
  }
  return out;
}

void FillEnglishNames(TFormatSettings& s) {
  static const char* kShortMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  static const char* kLongMonths[] = {"January", "February", "March", "April", "May", "June", "July",
                                      "August", "September", "October", "November", "December"};
  static const char* kShortDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* kLongDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
  for (int i = 0; i < 12; ++i) {
    s.ShortMonthNames[i] = ToU16(kShortMonths[i]);
    s.LongMonthNames[i] = ToU16(kLongMonths[i]);
  }
  for (int i = 0; i < 7; ++i) {
    s.ShortDayNames[i] = ToU16(kShortDays[i]);
    s.LongDayNames[i] = ToU16(kLongDays[i]);
  }
}

std::string ProcessLocaleName() {
  for (const char* var : {"LC_ALL", "LC_TIME", "LANG"}) {
    const char* v = std::getenv(var);
    // An empty value counts as unset, so LANG="" falls through to "C", which
    // FormatSettingsForLocale maps to the invariant settings.
    if (v && *v) return v;
  }
  return "C";
}

// Held across fork() by the forking thread, so that a child never finds it taken by a thread it
// does not have (a child that formats a date would wait for ever).
std::mutex& SettingsMutex() {
  // A static, not a heap object: a library that is unloaded (the plug-in) must not leave it
  // behind, and libstdc++'s mutex has no destructor, so exit handlers may still take it.
  static_assert(std::is_trivially_destructible_v<std::mutex>);
  static std::mutex m;
  // The lambda runs once, on the first call, so the handlers are registered once. The prepare
  // handler locks before fork, and both the parent and the child unlock afterwards.
  [[maybe_unused]] static const bool heldAcrossFork = [] {
    ::pthread_atfork([] { SettingsMutex().lock(); }, [] { SettingsMutex().unlock(); }, [] { SettingsMutex().unlock(); });
    return true;
  }();
  return m;
}

std::unique_ptr<TFormatSettings>& SettingsSlot() {
  // Read while exit() runs (the log formats dates in exit handlers).
  static NeverDestroyed<std::unique_ptr<TFormatSettings>> slot;
  return *slot;
}

// The time separator of the settings in force; 0 until they are first built.
std::atomic<char16_t>& TimeSeparatorCache() {
  static std::atomic<char16_t> separator{0};
  return separator;
}

}  // namespace

TFormatSettings InvariantFormatSettings() {
  TFormatSettings s;
  // Only the names are filled; every other field keeps the defaults of TFormatSettings.
  FillEnglishNames(s);
  return s;
}

TFormatSettings FormatSettingsForLocale(const std::string& localeName) {
  std::string name = localeName;
  // Codeset and modifier are dropped: "de_DE.UTF-8" becomes "de_DE" and "sr_RS@latin" becomes
  // "sr_RS".
  const auto dot = name.find_first_of(".@");
  if (dot != std::string::npos) name.resize(dot);
  if (name.empty() || name == "C" || name == "POSIX") return InvariantFormatSettings();

  TFormatSettings s = InvariantFormatSettings();
  const icu::Locale locale(name.c_str());
  UErrorCode status = U_ZERO_ERROR;
  icu::DecimalFormatSymbols symbols(locale, status);
  if (U_SUCCESS(status)) {
    const auto dec = symbols.getSymbol(icu::DecimalFormatSymbols::kDecimalSeparatorSymbol);
    const auto grp = symbols.getSymbol(icu::DecimalFormatSymbols::kGroupingSeparatorSymbol);
    // Only a symbol of one code unit fits the char16_t field; a longer one leaves the default in
    // place.
    if (dec.length() == 1) s.DecimalSeparator = dec.charAt(0);
    if (grp.length() == 1) s.ThousandSeparator = grp.charAt(0);
  }

  auto patternOf = [&](icu::DateFormat* fmt) -> UnicodeString {
    // Owns the formatter that ICU returns, so it is deleted on every path. A null or non-simple
    // formatter yields an empty pattern, and the default format stays.
    std::unique_ptr<icu::DateFormat> owner(fmt);
    auto* simple = dynamic_cast<icu::SimpleDateFormat*>(fmt);
    if (!simple) return {};
    icu::UnicodeString p;
    simple->toPattern(p);
    return FromIcu(p);
  };
  char16_t dateSep = s.DateSeparator, timeSep = s.TimeSeparator;
  const UnicodeString shortDate = patternOf(icu::DateFormat::createDateInstance(icu::DateFormat::kShort, locale));
  const UnicodeString longDate = patternOf(icu::DateFormat::createDateInstance(icu::DateFormat::kFull, locale));
  const UnicodeString shortTime = patternOf(icu::DateFormat::createTimeInstance(icu::DateFormat::kShort, locale));
  const UnicodeString longTime = patternOf(icu::DateFormat::createTimeInstance(icu::DateFormat::kMedium, locale));
  if (!shortDate.empty()) s.ShortDateFormat = ConvertPattern(shortDate, dateSep, timeSep, true);
  if (!longDate.empty()) {
    // The full date pattern may use other punctuation, so its separator is thrown away and the
    // short date's separator stands.
    char16_t ignored = dateSep;
    s.LongDateFormat = ConvertPattern(longDate, ignored, timeSep, true);
  }
  // Passing dateSep here is harmless, because a time conversion never writes it.
  if (!shortTime.empty()) s.ShortTimeFormat = ConvertPattern(shortTime, dateSep, timeSep, false);
  if (!longTime.empty()) s.LongTimeFormat = ConvertPattern(longTime, dateSep, timeSep, false);
  s.DateSeparator = dateSep;
  s.TimeSeparator = timeSep;

  status = U_ZERO_ERROR;
  icu::DateFormatSymbols names(locale, status);
  if (U_SUCCESS(status)) {
    int32_t n = 0;
    const icu::UnicodeString* v = names.getMonths(n, icu::DateFormatSymbols::FORMAT, icu::DateFormatSymbols::WIDE);
    // The bound on n guards against short arrays; any missing entries keep their English names.
    for (int i = 0; i < 12 && i < n; ++i) s.LongMonthNames[i] = FromIcu(v[i]);
    v = names.getMonths(n, icu::DateFormatSymbols::FORMAT, icu::DateFormatSymbols::ABBREVIATED);
    for (int i = 0; i < 12 && i < n; ++i) s.ShortMonthNames[i] = FromIcu(v[i]);
    // ICU's weekday arrays start with an empty entry at index 0; Sunday is 1.
    v = names.getWeekdays(n, icu::DateFormatSymbols::FORMAT, icu::DateFormatSymbols::WIDE);
    for (int i = 0; i < 7 && i + 1 < n; ++i) s.LongDayNames[i] = FromIcu(v[i + 1]);
    v = names.getWeekdays(n, icu::DateFormatSymbols::FORMAT, icu::DateFormatSymbols::ABBREVIATED);
    for (int i = 0; i < 7 && i + 1 < n; ++i) s.ShortDayNames[i] = FromIcu(v[i + 1]);
    const icu::UnicodeString* ampm = names.getAmPmStrings(n);
    // AM and PM are replaced only as a pair.
    if (n >= 2) {
      s.TimeAMString = FromIcu(ampm[0]);
      s.TimePMString = FromIcu(ampm[1]);
    }
  }
  return s;
}

TFormatSettings GetFormatSettings() {
  // The lock is held while the settings are built, so concurrent first callers build them only
  // once.
  std::lock_guard<std::mutex> lock(SettingsMutex());
  auto& slot = SettingsSlot();
  if (!slot) {
    slot = std::make_unique<TFormatSettings>(FormatSettingsForLocale(ProcessLocaleName()));
    TimeSeparatorCache() = slot->TimeSeparator;
  }
  // Returns a copy, so no caller holds a reference into a slot that SetFormatSettings may replace.
  return *slot;
}

void SetFormatSettings(const TFormatSettings& settings) {
  std::lock_guard<std::mutex> lock(SettingsMutex());
  SettingsSlot() = std::make_unique<TFormatSettings>(settings);
  TimeSeparatorCache() = settings.TimeSeparator;
}

void ResetFormatSettings() {
  std::lock_guard<std::mutex> lock(SettingsMutex());
  // The environment is read again here, so a changed LANG or LC_TIME takes effect.
  SettingsSlot() = std::make_unique<TFormatSettings>(FormatSettingsForLocale(ProcessLocaleName()));
  TimeSeparatorCache() = SettingsSlot()->TimeSeparator;
}

char16_t CurrentTimeSeparator() {
  const char16_t cached = TimeSeparatorCache().load();
  // Before the first build the cache holds 0, so this falls through to GetFormatSettings, which
  // builds the settings and fills the cache.
  return cached != 0 ? cached : GetFormatSettings().TimeSeparator;
}

}  // namespace platform
