/*
 * Compares strings in four ways: by wildcard pattern, by edit-distance accuracy, by fixed text
 * around occurrences of a search string, and by regular expressions. A wildcard pattern becomes a
 * sequence of tokens, each a folded literal character or one of the two negative signs, read
 * either in place or from a vector. WildMatch walks text and tokens together with one backtrack
 * point. The template checks find every occurrence of the search text, overlapping ones included,
 * and test the characters around each. The regex helpers skip blank matches;
 * GetFromRegularExpressionEx uses GetAllRegExResults and FirstNonBlankMatch to cut the text around
 * one group out of each result.
 */
#include "qzStringsMatch.h"

#include <string_view>
#include <vector>

#include "CaseMap.h"
#include "CodePage.h"
#include "Regex.h"
#include "SysUtils.h"
#include "qzMath.h"
#include "qzStringsSearch.h"

namespace {

using View = std::u16string_view;

// Pattern tokens: a character code (0..0xFFFF), or one of the two signs.
constexpr int32_t kAnyRun = -1;
// Both signs are negative, so no character code 0..0xFFFF can be taken for one.
constexpr int32_t kOneChar = -2;

// Control characters and the blank count as trim characters.
bool IsTrimmed(char16_t c) { return c <= 32; }

View TrimView(View s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && IsTrimmed(s[b])) ++b;
  while (e > b && IsTrimmed(s[e - 1])) --e;
  return s.substr(b, e - b);
}

inline char16_t Fold(char16_t c, bool ignoreCase) {
  if (!ignoreCase) return c;
  // ASCII is folded directly and other characters go through UpperChar; both sides of every
  // comparison are folded the same way.
  if (c < 0x80) return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
  return platform::UpperChar(c);
}

inline bool IsHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
inline bool IsLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Length in units of the character at s[i] (2 for a surrogate pair).
inline size_t CharLen(View s, size_t i) {
  // A high surrogate at the end of the text, or one not followed by a low surrogate, counts as one
  // unit.
  return (IsHighSurrogate(s[i]) && i + 1 < s.size() && IsLowSurrogate(s[i + 1])) ? 2 : 1;
}

// Wildcard match of text against m tokens read through tok(i). Greedy, remembering only the
// last any-run sign: when a later piece fails, that run takes one more character and the rest is
// tried again. Earlier runs never need to grow, because whatever a later run could reach an
// earlier one can reach too, so this finds a match whenever one exists.
template <class Tok>
bool WildMatch(View text, size_t m, Tok&& tok, bool ignoreCase) {
  const size_t n = text.size();
  size_t s = 0;
  size_t p = 0;
  // No any-run seen yet; starS is where the text taken by the last any-run ends.
  size_t starP = static_cast<size_t>(-1);
  size_t starS = 0;
  while (s < n) {
    if (p < m) {
      const int32_t t = tok(p);
      if (t == kOneChar) {
        // A one-character sign takes a whole surrogate pair, while literal tokens compare single
        // units.
        s += CharLen(text, s);
        ++p;
        continue;
      }
      if (t == kAnyRun) {
        // The run first takes nothing, and starS remembers where to resume.
        starP = p++;
        starS = s;
        continue;
      }
      if (static_cast<char16_t>(t) == Fold(text[s], ignoreCase)) {
        ++s;
        ++p;
        continue;
      }
    }
    // On a mismatch, or when the pattern runs out before the text, the last run takes one more
    // character and matching restarts after it. Trace "abc" against "a*c": 'a' matches, '*'
    // records s=1, 'c' fails on 'b', the run grows to take "b", then 'c' matches and pattern and
    // text end together.
    if (starP == static_cast<size_t>(-1)) return false;
    starS += CharLen(text, starS);
    s = starS;
    p = starP + 1;
  }
  while (p < m && tok(p) == kAnyRun) ++p;
  return p == m;
}

bool MatchWithSigns(View text, View pattern, bool ignoreCase, View many, View one) {
  // The common case, signs of one character each, reads the pattern in place.
  if (many.size() <= 1 && one.size() <= 1) {
    // -10 stands for an absent sign, and no char16_t equals it.
    const int32_t m = many.empty() ? -10 : many[0];
    const int32_t o = one.empty() ? -10 : one[0];
    return WildMatch(
        text, pattern.size(),
        [&](size_t i) -> int32_t {
          const char16_t c = pattern[i];
          // The sign test comes before folding, so signs are matched exactly, and the any-run sign
          // wins when both signs are the same character.
          if (c == m) return kAnyRun;
          if (c == o) return kOneChar;
          return Fold(c, ignoreCase);
        },
        ignoreCase);
  }
  // For longer signs the pattern is cut into tokens once, testing the any-run sign first at each
  // position: "a%%b" with sign "%%" gives 'a', any-run, 'b'.
  std::vector<int32_t> tokens;
  tokens.reserve(pattern.size());
  for (size_t i = 0; i < pattern.size();) {
    if (!many.empty() && pattern.substr(i, many.size()) == many) {
      tokens.push_back(kAnyRun);
      i += many.size();
    } else if (!one.empty() && pattern.substr(i, one.size()) == one) {
      tokens.push_back(kOneChar);
      i += one.size();
    } else {
      tokens.push_back(Fold(pattern[i], ignoreCase));
      ++i;
    }
  }
  return WildMatch(text, tokens.size(), [&](size_t i) { return tokens[i]; }, ignoreCase);
}

bool EqualsEx(View text, View pattern, bool trimBefore, bool ignoreCase, View many, View one) {
  if (trimBefore) {
    text = TrimView(text);
    pattern = TrimView(pattern);
  }
  // Without signs the strings must have equal length and equal units after folding.
  if (many.empty() && one.empty()) {
    if (text.size() != pattern.size()) return false;
    for (size_t i = 0; i < text.size(); ++i)
      if (Fold(text[i], ignoreCase) != Fold(pattern[i], ignoreCase)) return false;
    return true;
  }
  return MatchWithSigns(text, pattern, ignoreCase, many, one);
}

}  // namespace

bool TqzStringsMatch::EqualsExW(const UnicodeString& String1, const UnicodeString& StringWithReplacer,
                                bool TrimBefore, bool IgnoreCase,
                                const UnicodeString& MoreVariableCharSign,
                                const UnicodeString& OneVariableCharSign) {
  // A one-character sign equal to the any-run sign is dropped, so that text then means any run.
  const View one = OneVariableCharSign == MoreVariableCharSign ? View() : View(OneVariableCharSign);
  return EqualsEx(String1, StringWithReplacer, TrimBefore, IgnoreCase, MoreVariableCharSign, one);
}

bool TqzStringsMatch::EqualsExW(const UnicodeString& String1, const UnicodeString& StringWithReplacer,
                                bool TrimBefore, bool IgnoreCase, bool UseStar, bool UseUnderline) {
  // '*' means any run and '_' means one character, each only when enabled.
  return EqualsEx(String1, StringWithReplacer, TrimBefore, IgnoreCase, UseStar ? View(u"*") : View(),
                  UseUnderline ? View(u"_") : View());
}

bool TqzStringsMatch::EqualsExW(const UnicodeString& String1, const UnicodeString& StringWithReplacer,
                                bool TrimBefore, bool IgnoreCase, bool UseStar, bool UseUnderline,
                                int32_t& Percent) {
  const bool result = EqualsExW(String1, StringWithReplacer, TrimBefore, IgnoreCase, UseStar, UseUnderline);
  // Percent is all or nothing here: 100 on a match, 0 otherwise.
  Percent = result ? 100 : 0;
  return result;
}

bool TqzStringsMatch::EqualsWithDistanceW(const UnicodeString& String1, const UnicodeString& String2,
                                          bool TrimBefore, bool IgnoreCase, double MaxDistance,
                                          double& Percent) {
  UnicodeString a = TrimBefore ? platform::Trim(String1) : String1;
  UnicodeString b = TrimBefore ? platform::Trim(String2) : String2;
  if (IgnoreCase) {
    a = platform::UpperW(a);
    b = platform::UpperW(b);
  }
  // Percent is the accuracy GetDamerauLevenshteinAccuracy gives for the prepared strings; the
  // result is true when it reaches MaxDistance.
  Percent = TqzMath::GetDamerauLevenshteinAccuracy(a, b);
  return Percent >= MaxDistance;
}

// --- Search-string templates ------------------------------------------------------------------

namespace {

constexpr std::u16string_view kPlaceholder = u"%SEARCH_STRING%";

bool StandsAt(View content, size_t at, View piece) {
  // substr clamps at the end, so a piece running past the content never compares equal; a start
  // past the end is false.
  return at <= content.size() && content.substr(at, piece.size()) == piece;
}

// 0-based starts of the occurrences of search in content, overlapping ones included.
std::vector<size_t> Occurrences(View content, View search) {
  std::vector<size_t> out;
  if (search.empty()) return out;
  // Searching again from p + 1 keeps overlapping hits, so "aa" in "aaa" gives 0 and 1. An empty
  // search text yields none.
  for (size_t p = content.find(search); p != View::npos; p = content.find(search, p + 1)) out.push_back(p);
  return out;
}

}  // namespace

int32_t TqzStringsMatch::CheckSearchStringWithStringTemplates(const UnicodeString& Content,
                                                              const UnicodeString& SearchText,
                                                              const TStrings& TemplateList) {
  // The filled templates and the offset of the placeholder in each; a template without the
  // placeholder says nothing about where the search text stands, so it covers nothing.
  struct Filled {
    UnicodeString text;
    size_t offset;
  };
  std::vector<Filled> templates;
  for (int k = 0; k < TemplateList.Count(); ++k) {
    const UnicodeString t = TemplateList.Get(k);
    // offset is the position of the first placeholder, where the search text will stand inside the
    // filled template.
    const size_t off = t.find(kPlaceholder);
    if (off == UnicodeString::npos) continue;
    templates.push_back({TqzStringsSearch::ReplaceW(t, UnicodeString(kPlaceholder), SearchText), off});
  }
  const std::vector<size_t> found = Occurrences(Content, SearchText);
  // Returns the 1-based number of the first occurrence no template covers, or 0 when every one is
  // covered or the text does not occur. With template "Mr. %SEARCH_STRING%", search "Smith" and
  // content "Mr. Smith and Smith", the hit at 4 is covered from 0, the hit at 14 is not, so the
  // result is 2.
  for (size_t i = 0; i < found.size(); ++i) {
    bool covered = false;
    for (const Filled& f : templates) {
      // An occurrence closer to the start than the offset cannot sit inside that template;
      // skipping it also keeps the subtraction from wrapping.
      if (found[i] < f.offset) continue;
      if (StandsAt(Content, found[i] - f.offset, f.text)) {
        covered = true;
        break;
      }
    }
    if (!covered) return static_cast<int32_t>(i + 1);
  }
  return 0;
}

bool TqzStringsMatch::CheckStringTemplate(const UnicodeString& Content, const UnicodeString& Pre,
                                          const UnicodeString& SearchText, const UnicodeString& Post,
                                          TSEARCH_TYPE SearchType) {
  const std::vector<size_t> found = Occurrences(Content, SearchText);
  // With no occurrence there is nothing to break the template, so the answer is true.
  if (found.empty()) return true;
  auto inside = [&](size_t at) {
    // Pre must end right before the hit and Post must start right after it; an empty Pre or Post
    // always fits.
    return at >= Pre.size() && StandsAt(Content, at - Pre.size(), Pre) &&
           StandsAt(Content, at + SearchText.size(), Post);
  };
  switch (SearchType) {
    case FIRST_POS:
      return inside(found.front());
    case LAST_POS:
      return inside(found.back());
    case EACH_POS:
      // EACH_POS, and any other value, needs every occurrence to fit.
      break;
  }
  for (size_t at : found)
    if (!inside(at)) return false;
  return true;
}

// --- Regular expressions ----------------------------------------------------------------------

namespace {

bool IsBlank(View s) {
  // Units up to 32 are blank, and an empty string counts as blank.
  for (char16_t c : s)
    if (c > 32) return false;
  return true;
}

// The first match of the expression in content that is not blank; empty when none.
UnicodeString FirstNonBlankMatch(View expression, View content) {
  UnicodeString out;
  platform::Regex::Get(expression)->ForEachMatch(content, [&](const platform::RegexMatch& m) {
    // Blank matches are passed over. Returning false stops at the first other match, which cannot
    // be empty, so an empty result means none was found.
    if (IsBlank(m.Text())) return true;
    out = UnicodeString(m.Text());
    return false;
  });
  return out;
}

// Adds every match of the expression in content that is not blank to the list, converted by
// toItem, in order. The spans are gathered first so that the list takes its room once instead of
// growing step by step; should the engine fail part way, the matches found before still reach
// the list before the error passes on.
template <class List, class ToItem>
void AddNonBlankMatches(View expression, View content, List& list, ToItem&& toItem) {
  std::vector<std::pair<size_t, size_t>> spans;
  auto flush = [&] {
    const int needed = list.Count() + static_cast<int>(spans.size());
    if (list.Capacity() < needed) list.SetCapacity(needed);
    // Each span is cut from content, so toItem sees the matched text itself.
    for (const auto& [start, length] : spans) list.Add(toItem(content.substr(start, length)));
  };
  try {
    platform::Regex::Get(expression)->ForEachMatch(content, [&](const platform::RegexMatch& m) {
      if (!IsBlank(m.Text())) spans.emplace_back(m.Start(), m.Length());
      return true;
    });
  } catch (...) {
    flush();
    throw;
  }
  flush();
}

}  // namespace

bool TqzStringsMatch::CheckRegularExpressionOnStr(const UnicodeString& Pattern, const UnicodeString& Content) {
  // True when the expression has a match that is not only blanks.
  return !FirstNonBlankMatch(Pattern, Content).empty();
}

bool TqzStringsMatch::EqualsRegExW(const UnicodeString& String1, const UnicodeString& StringWithPattern,
                                   int32_t& Percent) {
  Percent = 0;
  platform::RegexMatch m;
  // A match of length zero counts as no match.
  if (!platform::Regex::Get(StringWithPattern)->FirstMatch(String1, m) || m.Length() == 0) return false;
  Percent = 100;
  return true;
}

TAnsiStrings& TqzStringsMatch::GetAllRegExResults(const AnsiString& Content, const AnsiString& RegEx,
                                                  TAnsiStrings& Results) {
  // Content and expression are widened and matched, and each match is narrowed back to Ansi.
  const UnicodeString content = platform::AnsiToWide(Content);
  AddNonBlankMatches(platform::AnsiToWide(RegEx), content, Results,
                     [](View match) { return platform::WideToAnsi(match); });
  return Results;
}

TStrings& TqzStringsMatch::GetAllRegExResults(const UnicodeString& Content, const UnicodeString& RegEx,
                                              TStrings& Results) {
  AddNonBlankMatches(RegEx, Content, Results, [](View match) { return UnicodeString(match); });
  return Results;
}

UnicodeString TqzStringsMatch::GetFirstRegExResultAndIndexFromList(const UnicodeString& Content,
                                                                   const TStrings& RegExPhases, int32_t StartIndex,
                                                                   int32_t& FoundIndex) {
  FoundIndex = -1;
  // A negative StartIndex starts at 0, and blank expressions are skipped. The first expression in
  // list order with a non-blank match wins, and its index goes to FoundIndex. Without one,
  // FoundIndex stays -1 and the result is empty.
  for (int i = StartIndex < 0 ? 0 : StartIndex; i < RegExPhases.Count(); ++i) {
    const UnicodeString expression = RegExPhases.Get(i);
    if (IsBlank(expression)) continue;
    UnicodeString found = FirstNonBlankMatch(expression, Content);
    if (!found.empty()) {
      FoundIndex = i;
      return found;
    }
  }
  return UnicodeString();
}

UnicodeString TqzStringsMatch::GetFirstRegExResultAndIndexFromList(const UnicodeString& Content,
                                                                   const TStrings& RegExPhases, int32_t& FoundIndex) {
  return GetFirstRegExResultAndIndexFromList(Content, RegExPhases, 0, FoundIndex);
}

TStrings& TqzStringsMatch::GetFromRegularExpressionEx(const UnicodeString& SearchFragment,
                                                      const UnicodeString& Content, int32_t ElementNo,
                                                      int32_t /*FromCharNumber*/, int32_t /*ToCharNumber*/,
                                                      TStrings& Results) {
  TStringList groups;
  // Collects the parenthesised pieces of the fragment, each up to 50 characters with no '('
  // inside; ElementNo counts them from 1.
  GetAllRegExResults(SearchFragment, u"[(]{1,1}[^(]{1,50}[)]{1,1}", groups);
  if (ElementNo > groups.Count()) throw Exception("elementNo not found...");
  UnicodeString before;
  UnicodeString after;
  // Pieces before the chosen one are joined into before and pieces after it into after; with
  // ElementNo 0 every piece goes to after. For "(Nr\.)([0-9]+)(EUR)" and ElementNo 2, before is
  // "(Nr\.)" and after is "(EUR)".
  for (int g = 0; g < groups.Count(); ++g) {
    if (g + 1 < ElementNo) before += groups[g];
    if (g + 1 > ElementNo) after += groups[g];
  }
  // Results gains every non-blank match of the whole fragment in Content before the trimming
  // below.
  GetAllRegExResults(Content, SearchFragment, Results);
  // A group at either end has nothing before or after it: that side is left alone.
  for (int i = 0; i < Results.Count(); ++i) {
    // The first non-blank match of before in the entry goes to DeleteFlagWhenBeginOrEnd with
    // FIRST_POS, and that of after with LAST_POS.
    UnicodeString entry = Results.Get(i);
    if (!before.empty())
      entry = TqzStringsPadding::DeleteFlagWhenBeginOrEnd(entry, FirstNonBlankMatch(before, entry), FIRST_POS);
    if (!after.empty())
      entry = TqzStringsPadding::DeleteFlagWhenBeginOrEnd(entry, FirstNonBlankMatch(after, entry), LAST_POS);
    Results.Put(i, entry);
  }
  return Results;
}

TStrings& TqzStringsMatch::GetFromRegularExpressionEx(const AnsiString& SearchFragment, const AnsiString& Content,
                                                      int32_t ElementNo, int32_t FromCharNumber,
                                                      int32_t ToCharNumber, TStrings& Results) {
  // Widens both texts and hands on; the character bounds are passed through unchanged.
  return GetFromRegularExpressionEx(platform::AnsiToWide(SearchFragment), platform::AnsiToWide(Content), ElementNo,
                                    FromCharNumber, ToCharNumber, Results);
}
