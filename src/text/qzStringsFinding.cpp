/*
 * Finds dates, identification numbers, plain numbers and currency mentions in text, and turns
 * found dates into values that can be compared. For dates, the country id selects one or more
 * expressions, each an alternation of numeric forms and a month-name form. Each expression runs
 * over the lower-cased content, and every match is reported together with the month table it came
 * from; WithoutNames can then turn a named date into digits. A second stage reads the date texts
 * through ReadCleanDate into TDateTime and "YYYY-MM-DD", filters them against the current time,
 * then collects, sorts or picks the newest or oldest. IDs, numbers and currencies each take one
 * regex pass that appends to the caller's list.
 */
#include "qzStringsFinding.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "CaseMap.h"
#include "Clock.h"
#include "Regex.h"
#include "qzStringsMatch.h"
#include "qzStringsSearch.h"
#include "qzToolsEvo2.h"
#include "NeverDestroyed.h"

namespace {

using View = std::u16string_view;

// Month names and abbreviations (lower case, without points) as the C library's locales de_DE,
// fr_FR, en_US, it_IT and es_ES give them (mon and abmon).
struct MonthTable {
  // Indexed by month minus one; Tokens turns index m into month number m + 1.
  const char16_t* names[12];
  const char16_t* abbreviations[12];
};

// The tables must stay lower case, because FindDates lower-cases the content before matching, so
// an upper-case entry could never match.
constexpr MonthTable kGerman = {
    {u"januar", u"februar", u"märz", u"april", u"mai", u"juni", u"juli", u"august", u"september", u"oktober",
     u"november", u"dezember"},
    {u"jan", u"feb", u"mär", u"apr", u"mai", u"jun", u"jul", u"aug", u"sep", u"okt", u"nov", u"dez"}};
constexpr MonthTable kFrench = {
    {u"janvier", u"février", u"mars", u"avril", u"mai", u"juin", u"juillet", u"août", u"septembre", u"octobre",
     u"novembre", u"décembre"},
    {u"janv", u"févr", u"mars", u"avril", u"mai", u"juin", u"juil", u"août", u"sept", u"oct", u"nov", u"déc"}};
constexpr MonthTable kEnglish = {
    {u"january", u"february", u"march", u"april", u"may", u"june", u"july", u"august", u"september", u"october",
     u"november", u"december"},
    {u"jan", u"feb", u"mar", u"apr", u"may", u"jun", u"jul", u"aug", u"sep", u"oct", u"nov", u"dec"}};
constexpr MonthTable kItalian = {
    {u"gennaio", u"febbraio", u"marzo", u"aprile", u"maggio", u"giugno", u"luglio", u"agosto", u"settembre",
     u"ottobre", u"novembre", u"dicembre"},
    {u"gen", u"feb", u"mar", u"apr", u"mag", u"giu", u"lug", u"ago", u"set", u"ott", u"nov", u"dic"}};
constexpr MonthTable kSpanish = {
    {u"enero", u"febrero", u"marzo", u"abril", u"mayo", u"junio", u"julio", u"agosto", u"septiembre", u"octubre",
     u"noviembre", u"diciembre"},
    {u"ene", u"feb", u"mar", u"abr", u"may", u"jun", u"jul", u"ago", u"sep", u"oct", u"nov", u"dic"}};

// One searchable word and the month number 1..12 it stands for.
struct MonthToken {
  UnicodeString text;
  int month;
};

// Names and abbreviations of one table, longest first (so "january" wins over "jan").
std::vector<MonthToken> Tokens(const MonthTable& table) {
  std::vector<MonthToken> tokens;
  for (int m = 0; m < 12; ++m) {
    tokens.push_back({table.names[m], m + 1});
    // An abbreviation equal to its full name, such as German "mai" or French "mars", is added only
    // once.
    if (View(table.abbreviations[m]) != View(table.names[m])) tokens.push_back({table.abbreviations[m], m + 1});
  }
  // The sort is stable, so words of equal length keep table order. Longest first makes the regex
  // alternation try "january" before "jan", and makes WithoutNames replace the whole word.
  std::stable_sort(tokens.begin(), tokens.end(),
                   [](const MonthToken& a, const MonthToken& b) { return a.text.size() > b.text.size(); });
  return tokens;
}

// Joins the words with '|' for use inside a group; the table words hold no regex metacharacters,
// so they go in unescaped.
UnicodeString Alternatives(const std::vector<MonthToken>& tokens) {
  UnicodeString out;
  for (const auto& t : tokens) {
    if (!out.empty()) out += u'|';
    out += t.text;
  }
  return out;
}

// Day, month and a four-digit year starting with 1 or 2, each separator independently '.', '/' or
// '-', so "12/03-2021" also matches. The look-arounds keep a match from starting or ending inside
// a longer digit run.
constexpr const char16_t* kNumeric4 = u"(?<![0-9])[0-9]{1,2}[./\\-][0-9]{1,2}[./\\-][12][0-9]{3}(?![0-9])";
// The same with a two-digit year; the trailing look-ahead stops it from taking "12.03.20" out of
// "12.03.2021".
constexpr const char16_t* kNumeric2 = u"(?<![0-9])[0-9]{1,2}[./\\-][0-9]{1,2}[./\\-][0-9]{2}(?![0-9])";
// Year first, then two one- or two-digit fields; ReadCleanDate reads this order as year, month,
// day.
constexpr const char16_t* kYearFirst = u"(?<![0-9])[12][0-9]{3}[./\\-][0-9]{1,2}[./\\-][0-9]{1,2}(?![0-9])";

// A one- or two-digit day, up to two of '.', '/', '-' or blank, a month word not touching other
// letters, an optional point, up to two separators and a four-digit year. "12. märz 2021" matches
// as "12", ". ", "märz", " ", "2021".
UnicodeString NamedExpression(const std::vector<MonthToken>& tokens) {
  return UnicodeString(u"(?<![0-9])[0-9]{1,2}[./\\- ]{0,2}(?<!\\p{L})(?:") + Alternatives(tokens) +
         u")(?!\\p{L})\\.?[./\\- ]{0,2}[12][0-9]{3}(?![0-9])";
}

// One regex to run and the month table that WithoutNames needs for its matches.
struct DateExpression {
  UnicodeString pattern;
  const MonthTable* months;
};

std::vector<DateExpression> ExpressionsFor(const UnicodeString& countryId) {
  // The id is compared after trimming and ASCII lower-casing, so " DE " selects German.
  const UnicodeString id = platform::LowerAscii(View(platform::Trim(countryId)));
  auto set = [](std::initializer_list<const char16_t*> numeric, const MonthTable& table) {
    UnicodeString p;
    // Each numeric form is joined with '|' ahead of the named form, giving one alternation per
    // expression.
    for (const char16_t* n : numeric) p += UnicodeString(n) + u"|";
    return DateExpression{p + NamedExpression(Tokens(table)), &table};
  };
  if (id == u"de") return {set({kNumeric4, kNumeric2}, kGerman)};
  if (id == u"fr") return {set({kNumeric4, kNumeric2}, kFrench)};
  if (id == u"en") return {set({kNumeric4, kNumeric2}, kEnglish)};
  // Only "us" puts the year-first form in place of the four-digit day-first form.
  if (id == u"us") return {set({kYearFirst, kNumeric2}, kEnglish)};
  if (id == u"it") return {set({kNumeric4, kNumeric2}, kItalian)};
  if (id == u"es") return {set({kNumeric4, kNumeric2}, kSpanish)};
  // Any other id runs five expressions: German and English with numeric forms, and French, Italian
  // and Spanish with month names only. A numeric date is therefore reported once by each of the
  // first two, and a word shared by tables, such as "mar", can be reported by several.
  return {set({kNumeric4, kNumeric2}, kGerman), set({kNumeric4, kNumeric2}, kEnglish),
          {NamedExpression(Tokens(kFrench)), &kFrench},
          {NamedExpression(Tokens(kItalian)), &kItalian},
          {NamedExpression(Tokens(kSpanish)), &kSpanish}};
}

bool IsDateSeparator(char16_t c) { return c == u'.' || c == u'/' || c == u'-' || c == u'\\'; }

// The found text with blanks removed and its month name replaced by the month's number, day,
// month and year then separated by one point each: "12. märz 2021" gives "12.03.2021".
UnicodeString WithoutNames(const UnicodeString& found, const MonthTable& table) {
  // Only the first token found without a letter beside it is replaced; tokens run longest first,
  // so "märz" is tried before "mär".
  UnicodeString text = found;
  bool replaced = false;
  for (const MonthToken& t : Tokens(table)) {
    const size_t p = text.find(t.text);
    if (p == UnicodeString::npos) continue;
    const size_t end = p + t.text.size();
    // A character counts as a letter when its upper and lower case differ, so a hit inside a
    // longer word is skipped.
    const bool letterBefore = p > 0 && platform::UpperChar(text[p - 1]) != platform::LowerChar(text[p - 1]);
    const bool letterAfter = end < text.size() && platform::UpperChar(text[end]) != platform::LowerChar(text[end]);
    if (letterBefore || letterAfter) continue;
    // Month numbers get two digits, so 3 becomes "03".
    const UnicodeString number = t.month < 10 ? u"0" + platform::ToU16(std::to_string(t.month))
                                              : platform::ToU16(std::to_string(t.month));
    // Points on both sides split day and year from the month even when the text had only blanks
    // there.
    text = text.substr(0, p) + u"." + number + u"." + text.substr(end);
    replaced = true;
    break;
  }
  UnicodeString out;
  // Blanks are always dropped. When no name was replaced, the separators stay as found, so a
  // numeric "12/03/2021" comes back unchanged.
  for (char16_t c : text) {
    if (c == u' ') continue;
    // A separator adds a point only when the last kept character is not a point already. ". ."
    // around the inserted point collapses to one, and no point is added at the very start.
    if (replaced && IsDateSeparator(c)) {
      // Day, month and year are then separated by one point each.
      if (!out.empty() && out.back() != u'.') out += u'.';
      continue;
    }
    out += c;
  }
  return out;
}

template <class OnFound>
void FindDates(const UnicodeString& content, const UnicodeString& countryId, OnFound&& onFound) {
  // Matching runs on the lower-cased content, so the reported texts are lower case too, as the
  // month tables expect.
  const UnicodeString text = LowerCaseStr(content);
  for (const DateExpression& e : ExpressionsFor(countryId))
    platform::Regex::Get(e.pattern)->ForEachMatch(text, [&](const platform::RegexMatch& m) {
      // Returning true lets ForEachMatch go on to the next match.
      onFound(UnicodeString(m.Text()), *e.months);
      return true;
    });
}

// An empty part is not all digits, so "12..2021" fails in ReadCleanDate.
bool AllDigits(View s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char16_t c) { return c >= u'0' && c <= u'9'; });
}

int ToInt(View s) {
  int v = 0;
  // Callers pass at most four digits, so the value stays at most 9999.
  for (char16_t c : s) v = v * 10 + (c - u'0');
  return v;
}

// The date of a found date text; false when it is none.
bool ReadCleanDate(const UnicodeString& text, TDateTime& date, UnicodeString& ymd) {
  // The first of '.', '/', '\\', '-' present in the text is the only separator split on. A text
  // mixing separators, such as "12.03-2021", splits into two parts and is rejected.
  char16_t sep = 0;
  for (char16_t s : {u'.', u'/', u'\\', u'-'})
    if (text.find(s) != UnicodeString::npos) {
      sep = s;
      break;
    }
  if (sep == 0) return false;
  std::vector<View> parts;
  const View t = text;
  size_t start = 0;
  for (size_t p = t.find(sep); p != View::npos; p = t.find(sep, start)) {
    parts.push_back(t.substr(start, p - start));
    start = p + 1;
  }
  parts.push_back(t.substr(start));
  if (parts.size() != 3) return false;
  for (View p : parts)
    if (!AllDigits(p) || p.size() > 4) return false;
  int year, month, day;
  // A four-digit first part means year, month, day; otherwise the order is day, month, year.
  if (parts[0].size() == 4) {
    year = ToInt(parts[0]);
    month = ToInt(parts[1]);
    day = ToInt(parts[2]);
    if (parts[1].size() > 2 || parts[2].size() > 2) return false;
  } else {
    if (parts[0].size() > 2 || parts[1].size() > 2) return false;
    day = ToInt(parts[0]);
    month = ToInt(parts[1]);
    // Two-digit years up to 70 go to the 2000s and the rest to the 1900s: "05" gives 2005, "71"
    // gives 1971.
    if (parts[2].size() == 2)
      year = ToInt(parts[2]) + (ToInt(parts[2]) <= 70 ? 2000 : 1900);
    else if (parts[2].size() == 4)
      year = ToInt(parts[2]);
    else
      return false;
  }
  // TryEncodeDate rejects impossible dates such as month 13. Only after that is the zero-padded
  // "YYYY-MM-DD" form written, which sorts as strings in the same order as the dates.
  if (!platform::TryEncodeDate(year, month, day, date)) return false;
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d", year, month, day);
  ymd = platform::ToU16(buffer);
  return true;
}

// OLD_AND_FUTURE keeps every date, and a date equal to now counts as not in the future.
bool Passes(TFUTURE_TYPE type, TDateTime date, TDateTime now) {
  switch (type) {
    case NOT_IN_FUTURE:
      return date <= now;
    case IN_FUTURE:
      return date > now;
    case OLD_AND_FUTURE:
      break;
  }
  return true;
}

// Calls onDate(index, date, ymd) for every entry whose date text reads and passes the filter.
template <class OnDate>
void CleanScan(TFUTURE_TYPE type, const TStringList& list, bool byValue, OnDate&& onDate) {
  // Taken once, so every entry is compared with the same instant.
  const TDateTime now = platform::Now();
  for (int i = 0; i < list.Count(); ++i) {
    // For name=value lists the value is read, which is the converted text that the hashed
    // GetAllDatesW stores after '='.
    const UnicodeString text = byValue ? list.Values(list.Names(i)) : list[i];
    TDateTime date = 0;
    UnicodeString ymd;
    if (ReadCleanDate(text, date, ymd) && Passes(type, date, now)) onDate(i, date, ymd);
  }
}

// Accepts only exactly "YYYY-MM-DD" after trimming, the form ReadCleanDate writes.
bool ReadYmd(const UnicodeString& text, TDateTime& date) {
  const UnicodeString t = platform::Trim(text);
  if (t.size() != 10 || t[4] != u'-' || t[7] != u'-') return false;
  const View v = t;
  if (!AllDigits(v.substr(0, 4)) || !AllDigits(v.substr(5, 2)) || !AllDigits(v.substr(8, 2))) return false;
  return platform::TryEncodeDate(ToInt(v.substr(0, 4)), ToInt(v.substr(5, 2)), ToInt(v.substr(8, 2)), date);
}

}  // namespace

// Appends each found date, converted by WithoutNames when GetWithOutNames is set; the list is
// neither cleared nor de-duplicated here.
TStringList& TqzStringsFinding::GetAllDatesW(const UnicodeString& Content, const UnicodeString& CountryId,
                                             bool GetWithOutNames, TStringList& AllDatesList) {
  FindDates(Content, CountryId, [&](const UnicodeString& found, const MonthTable& months) {
    AllDatesList.Add(GetWithOutNames ? WithoutNames(found, months) : found);
  });
  return AllDatesList;
}

// Stores each date as "found=converted", so the original match stays as the name and later steps
// read the value.
THashedStringList& TqzStringsFinding::GetAllDatesW(const UnicodeString& Content, const UnicodeString& CountryId,
                                                   bool GetWithOutNames, THashedStringList& AllDatesList) {
  FindDates(Content, CountryId, [&](const UnicodeString& found, const MonthTable& months) {
    AllDatesList.Add(found + u"=" + (GetWithOutNames ? WithoutNames(found, months) : found));
  });
  return AllDatesList;
}

// Returns the dates that read and pass the filter, in list order; unreadable entries are skipped.
TDateTimes TqzStringsFinding::GetCleanDates(TFUTURE_TYPE FutureType, const TStringList& AllDatesList) {
  TDateTimes dates;
  CleanScan(FutureType, AllDatesList, false, [&](int, TDateTime date, const UnicodeString&) { dates.push_back(date); });
  return dates;
}

TStringList& TqzStringsFinding::GetCleanDateWideStringList(TFUTURE_TYPE FutureType, const TStringList& AllDatesList,
                                                           TStringList& ResultWideStringList) {
  // These are set before adding, so entries go in sorted and repeated dates are dropped;
  // zero-padded "YYYY-MM-DD" strings sort in date order.
  ResultWideStringList.SetDuplicates(dupIgnore);
  ResultWideStringList.SetSorted(true);
  CleanScan(FutureType, AllDatesList, false,
            [&](int, TDateTime, const UnicodeString& ymd) { ResultWideStringList.Add(ymd); });
  return ResultWideStringList;
}

// Reads each value and adds "name=YYYY-MM-DD". Duplicates are judged on the whole line, so the
// same date under two names stays twice.
THashedStringList& TqzStringsFinding::GetCleanDateHashedStringList(TFUTURE_TYPE FutureType,
                                                                   const THashedStringList& AllDatesList,
                                                                   THashedStringList& ResultWideStringList) {
  ResultWideStringList.SetDuplicates(dupIgnore);
  ResultWideStringList.SetSorted(true);
  CleanScan(FutureType, AllDatesList, true, [&](int i, TDateTime, const UnicodeString& ymd) {
    ResultWideStringList.Add(AllDatesList.Names(i) + u"=" + ymd);
  });
  return ResultWideStringList;
}

TDateTime TqzStringsFinding::GetNewestDate(TFUTURE_TYPE FutureType, const TStringList& AllDatesList) {
  const TDateTimes dates = GetCleanDates(FutureType, AllDatesList);
  // Returns 0 when no entry reads and passes the filter.
  return dates.empty() ? 0 : *std::max_element(dates.begin(), dates.end());
}

TDateTime TqzStringsFinding::GetOldestDate(TFUTURE_TYPE FutureType, const TStringList& AllDatesList) {
  const TDateTimes dates = GetCleanDates(FutureType, AllDatesList);
  return dates.empty() ? 0 : *std::min_element(dates.begin(), dates.end());
}

TDateTime TqzStringsFinding::GetNewestDate(TFUTURE_TYPE FutureType, bool IsCleanlist,
                                           const THashedStringList& AllDatesList) {
  // best starts at 0, so only dates above 0 can be returned.
  TDateTime best = 0;
  // A clean list already holds "YYYY-MM-DD" values, which ReadYmd reads; other lists go through
  // the full date reading in CleanScan.
  if (IsCleanlist) {
    const TDateTime now = platform::Now();
    for (int i = 0; i < AllDatesList.Count(); ++i) {
      TDateTime d = 0;
      if (!ReadYmd(AllDatesList.ValueFromIndex(i), d)) continue;
      if (FutureType == NOT_IN_FUTURE && d > now) continue;
      if (d > best) best = d;
    }
    return best;
  }
  CleanScan(FutureType, AllDatesList, true, [&](int, TDateTime date, const UnicodeString&) {
    if (date > best) best = date;
  });
  return best;
}

TStrings& TqzStringsFinding::GetAllIDs(const UnicodeString& Content, const UnicodeString& BeginWith,
                                       const UnicodeString& EndWith, const UnicodeString& IgnoreCharsCommaList,
                                       int32_t MinLength, int32_t MaxLength, TStrings& AllIDs) {
  // Commas in the list are dropped, and the remaining characters go straight into a regex
  // character class next to the digits: "-, " gives "[0-9- ]".
  const UnicodeString ignore = TqzStringsSearch::ReplaceW(IgnoreCharsCommaList, u",", u"");
  // BeginWith and EndWith are regex text. The run may be 20 longer than MaxLength to leave room
  // for ignored characters. The bound is computed in 64 bits, so a MaxLength near the int32 limit
  // does not overflow.
  const UnicodeString pattern = u"(" + BeginWith + u")([0-9" + ignore + u"]{1," +
                                platform::ToU16(std::to_string(static_cast<int64_t>(MaxLength) + 20)) + u"})" + EndWith;
  platform::Regex::Get(pattern)->ForEachMatch(Content, [&](const platform::RegexMatch& m) {
    // The whole match, BeginWith and EndWith text included, is cleaned and measured: with
    // BeginWith "ID" and ignore "-", "ID12-34" becomes "ID1234", length 6.
    UnicodeString id(m.Text());
    for (char16_t c : ignore) id.erase(std::remove(id.begin(), id.end(), c), id.end());
    const int64_t len = static_cast<int64_t>(id.size());
    if (len >= MinLength && len <= MaxLength) AllIDs.Add(id);
    return true;
  });
  return AllIDs;
}

TStrings& TqzStringsFinding::GetAllNumbers(const UnicodeString& Content, bool WithPoint, bool WithComma,
                                           TStrings& NumberList) {
  UnicodeString set = u"0-9";
  if (WithPoint) set += u".";
  if (WithComma) set += u",";
  // A number starts with a digit and greedily takes up to 200 more digits or allowed signs.
  platform::Regex::Get(u"[0-9]{1,1}[" + set + u"]{0,200}")->ForEachMatch(Content, [&](const platform::RegexMatch& m) {
    UnicodeString number(m.Text());
    // One trailing point or comma, as at a sentence end, is removed: "3,5." gives "3,5".
    if (!number.empty() && (number.back() == u'.' || number.back() == u',')) number.pop_back();
    NumberList.Add(number);
    return true;
  });
  return NumberList;
}

namespace {

// One currency: the code written to the result, and the upper-case words that name it.
struct Currency {
  const char16_t* code;
  std::vector<UnicodeString> names;  // upper case; a blank stands for any run of blanks, "." or "-"
};

const std::vector<Currency>& Currencies() {
  // Read while exit() runs.
  static platform::NeverDestroyed<const std::vector<Currency>> table(std::vector<Currency>{
      {u"EUR", {u"EUR", u"EURO", u"EUROS", u"€"}},
      {u"USD", {u"USD", u"DOLLAR", u"DOLLARS", u"AMERIKANISCHE DOLLAR", u"AMERIKANISCHER DOLLAR", u"US$", u"$"}},
      {u"CHF", {u"CHF", u"SFR", u"FRANKEN", u"SCHWEIZER FRANKEN"}},
      {u"RUB", {u"RUB", u"RUBEL", u"RUSSISCHER RUBEL"}},
      {u"JPY", {u"JPY", u"YEN", u"JAPANISCHER YEN"}},
      {u"CNY", {u"CNY", u"YUAN", u"CHINESISCHER YUAN"}},
  });
  return *table;
}

// Letters are characters whose upper and lower case differ; signs such as "$" and "€" are not.
bool IsLetter(char16_t c) { return platform::UpperChar(c) != platform::LowerChar(c); }

// One expression per currency: its names longest first, each a whole word.
UnicodeString CurrencyExpression(const Currency& currency) {
  // Longest first, so "SCHWEIZER FRANKEN" is tried before "FRANKEN" and counts once.
  std::vector<UnicodeString> names = currency.names;
  std::stable_sort(names.begin(), names.end(),
                   [](const UnicodeString& a, const UnicodeString& b) { return a.size() > b.size(); });
  UnicodeString out;
  for (const UnicodeString& name : names) {
    if (!out.empty()) out += u'|';
    // Word guards go only on letter ends: "$" and "€" match anywhere, while "US$" needs no letter
    // before it.
    if (IsLetter(name.front())) out += u"(?<!\\p{L})";
    // '$' and '.' are the only regex metacharacters in the table, so only they are escaped.
    for (char16_t c : name) {
      if (c == u' ')
        out += u"[\\s.\\-]+";
      else if (c == u'$' || c == u'.')
        out += UnicodeString(u"\\") + c;
      else
        out += c;
    }
    if (IsLetter(name.back())) out += u"(?!\\p{L})";
  }
  return out;
}

}  // namespace

TStrings& TqzStringsFinding::GetAllCurrencies(const UnicodeString& Content, TStrings& AllCurrencies) {
  // Entries already in the list that name a currency become its code.
  for (int i = 0; i < AllCurrencies.Count(); ++i) {
    // Entries are trimmed and upper-cased before the test. A match must cover the whole entry, so
    // " dollars " becomes "USD" but "100 dollars" stays.
    const UnicodeString entry = UpperCaseStr(platform::Trim(AllCurrencies.Get(i)));
    for (const Currency& c : Currencies()) {
      platform::RegexMatch m;
      if (platform::Regex::Get(CurrencyExpression(c))->FirstMatch(entry, m) && m.Length() == entry.size()) {
        AllCurrencies.Put(i, c.code);
        break;
      }
    }
  }
  // Each currency's expression then runs over the upper-cased content, adding one code per match.
  // Codes come grouped in table order, not text order, and repeats are kept. In "100 US$" the
  // alternation takes "US$" at 'U', so the "$" inside it is not counted again.
  const UnicodeString text = UpperCaseStr(Content);
  for (const Currency& c : Currencies())
    platform::Regex::Get(CurrencyExpression(c))->ForEachMatch(text, [&](const platform::RegexMatch&) {
      AllCurrencies.Add(c.code);
      return true;
    });
  return AllCurrencies;
}
