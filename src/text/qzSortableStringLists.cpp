/*
 * Implements TqzObjectHashList, a list pairing text keys with object pointers. It offers lookup,
 * replacement and removal by key, a fuzzy lookup by edit-distance accuracy, and several sort
 * orders. Each Compare function takes the list and two indexes and returns -1, 0 or 1. SortW picks
 * one by TSORT_TYPE and hands it to CustomSort. Number and date orders turn keys into doubles
 * through ParseNumber or TqzDateTime::StrToDate, with NaN marking a key that did not parse, so
 * such keys sort last.
 */
#include "qzSortableStringLists.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "CaseMap.h"
#include "FormatSettings.h"
#include "SysUtils.h"
#include "qzDateTime.h"
#include "qzMath.h"

namespace {

// Folds any comparison result to -1, 0 or 1, so negating it gives an exact reverse order.
int Sign(int v) { return (v > 0) - (v < 0); }

// A number text under the process format settings (its decimal separator, no thousands
// separators, blanks around allowed); NaN when the text is no number.
double ParseNumber(const UnicodeString& text, char16_t decimalSeparator) {
  const UnicodeString t = platform::Trim(text);
  if (t.empty()) return std::nan("");
  std::string ascii;
  ascii.reserve(t.size());
  for (char16_t c : t) {
    // With ',' as separator, " 1,5 " reads as 1.5 and "1e3" as 1000. "1.000,5" gives NaN because
    // '.' is then not accepted, and so does any letter other than e or E.
    if (c == decimalSeparator)
      ascii += '.';
    else if ((c >= u'0' && c <= u'9') || c == u'+' || c == u'-' || c == u'e' || c == u'E')
      ascii += static_cast<char>(c);
    else
      return std::nan("");
  }
  char* end = nullptr;
  const double v = std::strtod(ascii.c_str(), &end);
  // Leftovers, as in "1-2" where strtod stops after the 1, and overflow such as "1e999" both count
  // as no number.
  if (end != ascii.c_str() + ascii.size() || !std::isfinite(v)) return std::nan("");
  return v;
}

// Values that did not parse (NaN) go after all others and compare equal among themselves.
int CompareParsed(double a, double b) {
  const bool na = std::isnan(a);
  const bool nb = std::isnan(b);
  // A NaN against a number gives 1 (sorts after), a number against a NaN gives -1, and two NaNs
  // give 0.
  if (na || nb) return static_cast<int>(na) - static_cast<int>(nb);
  return (a > b) - (a < b);
}

const UnicodeString& KeyAt(TStringList& list, int i) { return list[i]; }

UnicodeString TrimUpper(const UnicodeString& s, bool trim, bool upper) {
  UnicodeString out = trim ? platform::Trim(s) : s;
  return upper ? platform::UpperAscii(std::u16string_view(out)) : out;
}

}  // namespace

void TqzObjectHashList::Put(const UnicodeString& Key, TObject* Value, bool DestroyInstance) {
  // Without DestroyInstance every call appends, so a key can occur more than once. With it, the
  // entry IndexOf finds is deleted and the new pair is appended at the end.
  if (DestroyInstance) {
    const int i = IndexOf(Key);
    if (i >= 0) {
      // The same object stored again stays alive: take it out of the entry before deleting it.
      if (GetObject(i) == Value) PutObject(i, nullptr);
      // Key may be the very text of the entry deleted here (list[i]): added from a copy.
      const UnicodeString key(Key);
      Delete(i);
      AddObject(key, Value);
      return;
    }
  }
  AddObject(Key, Value);
}

TObject* TqzObjectHashList::Get(const UnicodeString& Key) const {
  const int i = IndexOf(Key);
  return i < 0 ? nullptr : GetObject(i);
}

TObject* TqzObjectHashList::Remove(const UnicodeString& Key) {
  const int i = IndexOf(Key);
  if (i < 0) return nullptr;
  TObject* obj = GetObject(i);
  Delete(i);  // frees obj when owned
  // Returning nullptr in the owning case keeps callers from receiving an object that Delete has
  // already freed.
  return OwnsObjects() ? nullptr : obj;
}

int32_t TqzObjectHashList::ClearEntries() {
  const int n = Count();
  BeginUpdate();
  // Deleting from the end keeps the remaining indexes unchanged. The count taken before clearing
  // is returned.
  for (int i = n - 1; i >= 0; --i) Delete(i);
  EndUpdate();
  return n;
}

TObject* TqzObjectHashList::GetFirstAboutDistance(const UnicodeString& Key, bool TrimBefore, bool IgnoreCase,
                                                  double MaxDistance, double& RealDistance) const {
  // The threshold is an accuracy from 0 to 100, not a distance. The first entry in list order
  // whose accuracy reaches MaxDistance wins. RealDistance keeps the last accuracy computed and is
  // left untouched on an empty list.
  const UnicodeString key = TrimUpper(Key, TrimBefore, IgnoreCase);
  const int n = Count();
  for (int i = 0; i < n; ++i) {
    RealDistance = TqzMath::GetDamerauLevenshteinAccuracy(key, TrimUpper((*this)[i], TrimBefore, IgnoreCase));
    if (RealDistance >= MaxDistance) return GetObject(i);
  }
  return nullptr;
}

bool TqzObjectHashList::SortW(TSORT_TYPE SortType) {
  int (*compare)(TStringList&, int, int) = nullptr;
  switch (SortType) {
    case NUMBER: compare = CompareNumber; break;
    case ALPHA_NUM: compare = CompareAlphaNum; break;
    case ALPHA_NUM_TRIM: compare = CompareAlphaNumTrim; break;
    case ALPHA_NUM_UPPER: compare = CompareAlphaNumUpper; break;
    case ALPHA_NUM_DESC: compare = CompareAlphaNumDesc; break;
    case ALPHA_NUM_TRIM_UPPER_DESC: compare = CompareAlphaNumTrimUpperDesc; break;
    case DATE: compare = CompareDate; break;
  }
  // Any sort type without a comparer here leaves the list unchanged and returns false.
  if (compare == nullptr) return false;
  if (SortType == NUMBER || SortType == DATE) {
    // Parse each key once rather than once per comparison.
    const int n = Count();
    std::vector<double> values(static_cast<size_t>(n));
    // The separator is fetched once for all keys, whereas CompareNumber fetches it on every call.
    const char16_t decimal = platform::GetFormatSettings().DecimalSeparator;
    for (int i = 0; i < n; ++i) {
      const UnicodeString& k = (*this)[i];
      values[static_cast<size_t>(i)] =
          SortType == NUMBER ? ParseNumber(k, decimal) : TqzDateTime::StrToDate(k, std::nan(""));
    }
    CustomSort([&values](TStringList&, int a, int b) {
      return CompareParsed(values[static_cast<size_t>(a)], values[static_cast<size_t>(b)]);
    });
    return true;
  }
  CustomSort(compare);
  return true;
}

int TqzObjectHashList::CompareNumber(TStringList& List, int Index1, int Index2) {
  const char16_t decimal = platform::GetFormatSettings().DecimalSeparator;
  return CompareParsed(ParseNumber(KeyAt(List, Index1), decimal), ParseNumber(KeyAt(List, Index2), decimal));
}

int TqzObjectHashList::CompareAlphaNum(TStringList& List, int Index1, int Index2) {
  return Sign(platform::CompareOrdinalW(KeyAt(List, Index1), KeyAt(List, Index2)));
}

int TqzObjectHashList::CompareAlphaNumTrim(TStringList& List, int Index1, int Index2) {
  return Sign(platform::CompareOrdinalW(TrimUpper(KeyAt(List, Index1), true, false),
                                        TrimUpper(KeyAt(List, Index2), true, false)));
}

int TqzObjectHashList::CompareAlphaNumUpper(TStringList& List, int Index1, int Index2) {
  return Sign(platform::CompareOrdinalW(TrimUpper(KeyAt(List, Index1), false, true),
                                        TrimUpper(KeyAt(List, Index2), false, true)));
}

int TqzObjectHashList::CompareAlphaNumDesc(TStringList& List, int Index1, int Index2) {
  // Reverses the order by negating the ascending result, which Sign keeps at exactly -1, 0 or 1.
  return -CompareAlphaNum(List, Index1, Index2);
}

int TqzObjectHashList::CompareAlphaNumTrimUpperDesc(TStringList& List, int Index1, int Index2) {
  return -Sign(platform::CompareOrdinalW(TrimUpper(KeyAt(List, Index1), true, true),
                                         TrimUpper(KeyAt(List, Index2), true, true)));
}

// Keys that StrToDate cannot read take the NaN default and sort after all dates.
int TqzObjectHashList::CompareDate(TStringList& List, int Index1, int Index2) {
  return CompareParsed(TqzDateTime::StrToDate(KeyAt(List, Index1), std::nan("")),
                       TqzDateTime::StrToDate(KeyAt(List, Index2), std::nan("")));
}
