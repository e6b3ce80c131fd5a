// Repairing and reading recognised text.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "CodePage.h"
#include "qzStrings.h"

namespace {

using S = TqzStrings;

// W turns a UTF-8 literal into a wide string, and A takes it on to the ANSI code page, so umlauts
// become the single bytes that the ANSI overloads of PrepareOCRText work on.
UnicodeString W(std::string_view utf8) { return platform::Utf8ToWide(utf8); }
AnsiString A(std::string_view utf8) { return platform::WideToAnsi(W(utf8)); }

// Copies the list into a vector so that gtest can compare and print a whole result list in one
// expectation, order included.
std::vector<std::u16string> Items(const TStrings& list) {
  std::vector<std::u16string> out;
  for (int i = 0; i < list.Count(); ++i) out.push_back(list.Get(i));
  return out;
}

// The cleaning written step by step as a series of replace-all passes, to check the one-pass
// version against.
std::string ReplaceAll(const std::string& text, const std::string& from, const std::string& to) {
  std::string out;
  size_t start = 0;
  // Each search resumes after the end of the last match, so matches never overlap and inserted
  // text is never searched again; for example "aaaa" with "aa" to "a" gives "aa", not "a".
  for (size_t p = text.find(from); p != std::string::npos; p = text.find(from, start)) {
    out.append(text, start, p - start);
    out += to;
    start = p + from.size();
  }
  // Whatever follows the last match, or the whole text when nothing matched, is copied unchanged.
  out.append(text, start, std::string::npos);
  return out;
}

// Steps: every byte below 32 or outside the allowed set becomes a blank; runs of four equal
// non-digit bytes shrink to one; the text is padded with blanks; every single character standing
// between two blanks is dropped; blank runs collapse to one blank; the ends are trimmed.
std::string ReferencePrepare(std::string s) {
  // The allowed set goes through A as well, so its umlauts are the same ANSI bytes as those in the
  // input.
  const std::string allowed = A("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789äöüÄÖÜß ");
  for (char& c : s)
    if (static_cast<unsigned char>(c) < 32 || allowed.find(c) == std::string::npos) c = ' ';
  // Code 32 is the blank, so four blanks also shrink to one here. Because matches do not overlap,
  // five equal letters give two: "Suuuuumme" becomes "Suumme".
  for (int code = 32; code <= 255; ++code) {
    if (code >= '0' && code <= '9') continue;  // runs of digits stay
    const std::string one(1, static_cast<char>(code));
    s = ReplaceAll(s, std::string(4, static_cast<char>(code)), one);
  }
  // The padding gives a lone character at the very start or end a blank on both sides, so the next
  // loop drops it too.
  s = " " + s + " ";
  // Neighbouring matches share a blank, so they are not all caught by one search. " a a a Wort "
  // matches at 0, resumes at 3, matches at 4 and resumes at 7, which leaves " a Wort ".
  for (int code = 32; code <= 255; ++code) s = ReplaceAll(s, " " + std::string(1, static_cast<char>(code)) + " ", " ");
  while (s.find("  ") != std::string::npos) s = ReplaceAll(s, "  ", " ");
  const size_t b = s.find_first_not_of(' ');
  // An empty text or one made only of blanks gives an empty result.
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

TEST(PrepareOCRText, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"Rechnung  Nr: 4711 /", "Rechnung Nr 4711"},
      {"Suuuumme", "Summe"},
      {"Suuuuumme", "Suumme"},
      {"x Test", "Test"},
      {"Wort\tund\r\nZeile", "Wort und Zeile"},
      {"Betrag 10000 EUR", "Betrag 10000 EUR"},  // digits keep their runs
      {"Größe: 12 €", "Größe 12"},
      {"a a a Wort", "a Wort"},
      {"", ""},
      {"   ", ""},
  };
  // Both sides go through A, so the comparison is made in ANSI bytes.
  for (const auto& [in, out] : cases) EXPECT_EQ(S::PrepareOCRText(A(in)), A(out)) << in;
}

TEST(PrepareOCRText, AgreesWithTheStepByStepPasses) {
  // The fixed seed makes every run produce the same inputs, so a failing string can be reproduced.
  std::mt19937 rng(5);
  // Mostly lone letters of several codes between one or more blanks, and longer words among them.
  const std::pair<std::string, int> alphabets[] = {{A("aab b  c1ä-:\t"), 24}, {A("abcab  ZzÄ9   x"), 64}};
  for (const auto& [alphabet, maxLength] : alphabets) {
    for (int round = 0; round < 3000; ++round) {
      std::string s;
      // Lengths run from 0 to maxLength - 1, so the empty string is among the inputs.
      const int len = static_cast<int>(rng() % static_cast<unsigned>(maxLength));
      for (int i = 0; i < len; ++i) s += alphabet[rng() % alphabet.size()];
      // The input is printed between quotes so that leading and trailing blanks stay visible in a
      // failure.
      ASSERT_EQ(S::PrepareOCRText(s), ReferencePrepare(s)) << "'" << s << "'";
    }
  }
}

TEST(StandardizeMinusInNumeric, Table) {
  struct Case {
    const char* in;
    TSEARCH_TYPE pos;
    const char* out;
    bool result;
  };
  // FIRST_POS moves a trailing minus to the front and LAST_POS moves a leading one to the back. A
  // minus at both ends keeps only the front one. EACH_POS leaves "12,50-" as it is. " 1-2 "
  // returns false yet comes back trimmed.
  const Case cases[] = {
      {"12,50-", FIRST_POS, "-12,50", true}, {"-12,50", LAST_POS, "12,50-", true},
      {"-12-", FIRST_POS, "-12", true},      {" 1-2 ", FIRST_POS, "1-2", false},
      {"12,50", FIRST_POS, "12,50", true},   {"12,50-", EACH_POS, "12,50-", true},
      {"", LAST_POS, "", true},
  };
  for (const auto& c : cases) {
    UnicodeString content = W(c.in);
    // The content is changed in place through the reference, so the return value and the new text
    // are checked separately.
    EXPECT_EQ(S::StandardizeMinusInNumeric(content, c.pos), c.result) << c.in;
    EXPECT_EQ(content, W(c.out)) << c.in;
  }
}

TEST(GetDezimalSign, Table) {
  struct Case {
    const char* text;
    bool o, l;
    const char* sign;
  };
  // With no number in the text, including the empty text, the result is ",". The first flag is
  // paired with texts holding "O", the second with texts holding "l". The last two rows differ
  // only by a comma after "1.5", and that comma switches the answer from "." to ",".
  const Case cases[] = {
      {"Summe 12.50", false, false, "."}, {"1,234", false, false, ","},   {"1.234,56", false, false, ","},
      {"keine Zahl", false, false, ","},  {"12,5O", true, false, ","},    {"12.5O und 3.4O", true, false, "."},
      {"l2.5O 7.l0", true, true, "."},    {"1.5 und 2.25 und 3,75", false, false, "."},
      {"1.5, 2.25 und 3,75", false, false, ","},
      {"", false, false, ","},
  };
  // The fourth argument is fixed at false in every case.
  for (const auto& c : cases) EXPECT_EQ(S::GetDezimalSign(W(c.text), c.o, c.l, false), W(c.sign)) << c.text;
}

TEST(FindSpacedWritingWords, Table) {
  struct Case {
    const char* text;
    std::vector<std::u16string> search;
    bool withList;
    std::vector<std::u16string> expected;
  };
  // With a list, only list words are reported, and a run may differ from one in a letter ("R E C H
  // N U N X" still gives RECHNUNG). Without a list, any run long enough is reported with its
  // blanks removed. A run of two letters gives nothing.
  const Case cases[] = {
      {"Bitte R E C H N U N G beachten", {u"RECHNUNG"}, true, {u"RECHNUNG"}},
      {"Bitte R E C H N U N G beachten", {}, false, {u"RECHNUNG"}},
      {"Bitte R E C H N U N G", {u"RECHNUNG"}, true, {u"RECHNUNG"}},  // a run at the end counts
      {"A B schnell", {}, false, {}},
      {"R E C H N U N X beachten", {u"RECHNUNG"}, true, {u"RECHNUNG"}},
      {"X Y Z beachten", {u"ABC"}, true, {}},  // three letters do not match every run
      {"A B D beachten", {u"ABC"}, true, {u"ABC"}},
      {"X Y Z beachten", {u"", u"XYZ"}, true, {u"XYZ"}},  // an empty search word is skipped
      {"T O T A L  S U M", {}, false, {u"TOTALSUM"}},  // blank runs are one blank first
  };
  for (const auto& c : cases) {
    TStringList search;
    for (const auto& w : c.search) search.Add(w);
    TStringList found;
    // Passing nullptr instead of the list selects the mode that needs no search words.
    S::FindSpacedWritingWords(W(c.text), c.withList ? &search : nullptr, found);
    EXPECT_EQ(Items(found), c.expected) << c.text;
  }
}

TEST(GetAbbreviationList, Table) {
  struct Case {
    const char* word;
    int min;
    bool point;
    std::vector<std::u16string> expected;
  };
  // Lists are compared in exact order. An umlaut gives both a spelled-out form ("Muell") and one
  // that keeps it ("Mülle"). A one-letter word, the empty word and a word of vowels only give no
  // entries.
  const Case cases[] = {
      {"Abteilung", 3, true, {u"Abteilun.", u"Abteilu.", u"Abteil.", u"Abtlng.", u"Abtei.", u"Abte.", u"Abt."}},
      {"Müller", 2, false, {u"Muell", u"Mülle", u"Muel", u"Müll", u"Mllr", u"Mue", u"Mül", u"Mu", u"Mü"}},
      {"B", 1, false, {}},
      {"", 1, false, {}},
      {"aeiou", 1, false, {}},
      {"Crème", 4, false, {u"Crem", u"Crèm"}},
      {"Þing", 2, false, {u"thi", u"Þin", u"Þng", u"th", u"Þi"}},
      {"Bär", 1, false, {u"Ba", u"Bä", u"Br", u"B"}},
  };
  for (const auto& c : cases) {
    TStringList list;
    S::GetAbbreviationList(W(c.word), c.min, c.point, list);
    EXPECT_EQ(Items(list), c.expected) << c.word;
  }
}

}  // namespace
