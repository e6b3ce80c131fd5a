// Stemming and stop words.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CodePage.h"
#include "TestSupport.h"
#include "qzStrings.h"
#include "qzStringsSearch.h"
#include "qzToolsEvo2.h"

namespace {

using S = TqzStrings;

// Converts UTF-8 literals to UnicodeString, so cases with umlauts or Cyrillic can be written as
// plain source text.
UnicodeString W(std::string_view utf8) { return platform::Utf8ToWide(utf8); }

// Copies a TStrings into a vector so gtest can compare whole lists at once and print both sides
// when they differ.
std::vector<std::u16string> Items(const TStrings& list) {
  std::vector<std::u16string> out;
  for (int i = 0; i < list.Count(); ++i) out.push_back(list.Get(i));
  return out;
}

// Directory of the shipped stop word lists, ending in a slash so file names such as
// u"stopList_de.txt" can be appended directly.
const UnicodeString kStopWords = W(std::string(QZ_SOURCE_DIR) + "/data/stopwords/");

// Stop words go at the start, middle and end, repeated or in other case ("DER"), but only as whole
// words: "dera" and the "der" inside "oder" stay.
TEST(DeleteStopWords, WordsGoWhereverTheyStand) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"a der b", "a b"},     {"a der der b", "a b"}, {"Der Hund", "Hund"}, {"a DER b", "a b"},
      {"Hund der", "Hund"},   {"der", ""},            {"dera b", "dera b"}, {"a\tder\tb", "a\tb"},
      {"oder der", "oder"},
  };
  // The list text is CR LF separated ("der\r\nDIE"); in "a\tder\tb" one separator survives, giving
  // "a\tb".
  for (const auto& c : cases)
    EXPECT_EQ(S::DeleteStopWords(W(c.text), u"de", u"der\r\nDIE", false, false, false), W(c.expected)) << c.text;
  // With both of the first two flags set, the leading and trailing blanks go along with "Die", and
  // the rest is lower-cased.
  EXPECT_EQ(S::DeleteStopWords(u"  Die Katze  ", u"de", u"der\r\nDIE", true, true, false), u"katze");
  // The second flag alone lower-cases the text even when no stop word matches.
  EXPECT_EQ(S::DeleteStopWords(u"Keine Treffer", u"de", u"der", false, true, false), u"keine treffer");
}

// The two-argument form reads the list from a file path; a changed file is read again.
TEST(DeleteStopWords, FromFilesReadOnceAndAgainWhenChanged) {
  EXPECT_EQ(S::DeleteStopWords(u"Die Rechnung und der Lieferschein", kStopWords + u"stopList_de.txt"),
            u"Rechnung Lieferschein");
  EXPECT_EQ(S::DeleteStopWords(u"что книги и тетради", kStopWords + u"stopList_ru.txt"), u"книги тетради");
  qztest::TempDir dir("qzstop");
  const std::string path = dir.Path() + "/stopList_xx.txt";
  // The file starts with a UTF-8 byte order mark; "alpha" is still removed, so the mark does not
  // stick to the first word.
  qztest::WriteFile(path, "\xEF\xBB\xBF" "alpha\nbeta\n");
  EXPECT_EQ(S::DeleteStopWords(u"alpha beta gamma", W(path)), u"gamma");
  qztest::WriteFile(path, "gamma\r\n");
  // Moves the modification time 5 seconds ahead, so the rewrite is seen as a change even when both
  // writes land in the same timestamp tick.
  std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) + std::chrono::seconds(5));
  EXPECT_EQ(S::DeleteStopWords(u"alpha beta gamma", W(path)), u"alpha beta");
  // A list file that does not exist raises an exception rather than removing nothing.
  EXPECT_ANY_THROW(S::DeleteStopWords(u"text", W(dir.Path() + "/missing.txt")));
}

// TqzStopwordCache is a process-wide singleton, so lists set here are visible to every later test
// until removed.
TEST(TqzStopwordCache, OneListPerLanguage) {
  TqzStopwordCache* cache = TqzStopwordCache::GetInstance();
  EXPECT_EQ(cache, TqzStopwordCache::GetInstance());
  // Cleared first so lists left by earlier runs or tests cannot affect the checks below.
  cache->RemoveListForLanguage(u"tt");
  EXPECT_FALSE(cache->IsInCache(u"tt"));
  EXPECT_EQ(cache->GetListForLanguage(u"tt"), nullptr);
  // A list made only of blanks and line breaks is refused and not stored.
  EXPECT_FALSE(cache->SetListForLanguage(u"  \r\n ", u"tt"));
  EXPECT_TRUE(cache->SetListForLanguage(u"und\r\noder", u"tt"));
  EXPECT_FALSE(cache->SetListForLanguage(u"nur", u"TT"));  // ids ignore case; the first list stays
  ASSERT_NE(cache->GetListForLanguage(u"tt"), nullptr);
  // The stored text ends each entry with CR LF, including the last.
  EXPECT_EQ(cache->GetListForLanguage(u"tt")->Text(), u"und\r\noder\r\n");
  // With the last flag set, the list comes from the cache under the language id, so the empty list
  // text still removes "und"; the id "none" has no list, so nothing is removed.
  EXPECT_EQ(S::DeleteStopWords(u"Hund und Katze", u"tt", u"", false, false, true), u"Hund Katze");
  EXPECT_EQ(S::DeleteStopWords(u"Hund und Katze", u"none", u"", false, false, true), u"Hund und Katze");
  // Removing reports true both times, so true here does not mean a list was present.
  EXPECT_TRUE(cache->RemoveListForLanguage(u"tt"));
  EXPECT_TRUE(cache->RemoveListForLanguage(u"tt"));
  // After removal the id is free again, and a new list is accepted.
  EXPECT_TRUE(cache->SetListForLanguage(u"nur", u"tt"));
  EXPECT_TRUE(cache->RemoveListForLanguage(u"tt"));
}

// GetEachFragment splits on blanks and on every ignore item given as comma text.
TEST(GetEachFragment, IgnoreListsAndBlanks) {
  struct Case {
    const char* text;
    bool lower;
    const char* ignore;
    std::vector<std::u16string> expected;
  };
  const Case cases[] = {
      {"a-b  c", false, "-", {u"a", u"b", u"c"}},
      {"a,b c", false, ",", {u"a,b", u"c"}},
      {"A'B", true, "\r,\n,', ", {u"a", u"b"}},
      {" a ", false, "", {u"", u"a", u""}},
  };
  for (const auto& c : cases) {
    TStringList words;
    // The second argument lower-cases the fragments ("A'B" gives "a", "b").
    S::GetEachFragment(W(c.text), c.lower, W(c.ignore), words);
    // In the "a,b c" case the ignore text "," is only a comma-text separator, so it names no
    // character and "a,b" stays whole. The " a " case shows blanks are not trimmed: leading and
    // trailing blanks give empty fragments.
    EXPECT_EQ(Items(words), c.expected) << c.text;
  }
}

// The ignore items replace in item order, longer items after what the items before them did:
// random item lists (one and more characters, blanks, quotes) against replacing each in turn.
TEST(GetEachFragment, IgnoreItemsReplaceInItemOrder) {
  // Fixed seed, so a failing round number reproduces the same items and text.
  std::mt19937 rng(11);
  // Hyphens, quotes and blanks force CommaText to quote items, so the ignore list parsing is
  // exercised along with the splitting.
  const std::u16string letters = u"abAB-' ";
  // Produces 1 to maxLength characters drawn from the letter set.
  auto pick = [&](int maxLength) {
    std::u16string t;
    for (int k = static_cast<int>(rng() % static_cast<unsigned>(maxLength)) + 1; k > 0; --k)
      t += letters[rng() % letters.size()];
    return t;
  };
  for (int round = 0; round < 2000; ++round) {
    TStringList items;
    // Up to five items, about a third of them up to three characters long.
    for (int k = static_cast<int>(rng() % 6); k > 0; --k) items.Add(pick(rng() % 3 == 0 ? 3 : 1));
    // The comma text is written by TStringList, so its quoting is the same as what GetEachFragment
    // parses.
    const UnicodeString comma = items.CommaText();
    TStringList parsed;
    // Parsed back to get the items as GetEachFragment will see them after unquoting.
    parsed.SetCommaText(comma);
    UnicodeString text = pick(30);
    const UnicodeString original = text;
    // Reference: each non-empty item in turn becomes a blank, so an earlier item can consume what
    // a later one would match. With items "a", "ab", the text "ab" becomes " b" and "ab" no longer
    // matches.
    for (int k = 0; k < parsed.Count(); ++k)
      if (!parsed[k].empty()) text = TqzStringsSearch::ReplaceW(text, parsed[k], u" ");
    // Runs of blanks are collapsed, as GetEachFragment does ("a-b  c" gave three fragments).
    text = TqzStringsSearch::RemoveMoreThenOneBlanks(text);
    TStringList want;
    size_t start = 0;
    // Splits on single blanks; a leading blank yields an empty first piece, matching the " a "
    // case.
    for (size_t p = text.find(u' '); p != UnicodeString::npos; p = text.find(u' ', start)) {
      want.Add(text.substr(start, p - start));
      start = p + 1;
    }
    // For "a " the loop adds "a" and the tail adds "", so a trailing blank also gives an empty
    // piece; empty text gives no pieces.
    if (!text.empty()) want.Add(text.substr(start));
    TStringList got;
    S::GetEachFragment(original, false, comma, got);
    // ASSERT stops at the first wrong round so the output names one reproducible case.
    ASSERT_EQ(Items(got), Items(want)) << "round " << round;
  }
}

// Stems of a word list per language, checked against libstemmer's own stemwords tool.
TEST(StemStringW, AgreesWithStemwords) {
  // id is the language code StemStringW takes, which is not always the ISO code ("po", "sp",
  // "sw"); algorithm is the stemwords -l name.
  struct Language {
    const char* id;
    const char* algorithm;
    std::vector<std::string> words;
  };
  const Language languages[] = {
      {"de", "german", {"häuser", "straße", "rechnungen", "lieferscheine", "größte", "übergabe"}},
      {"en", "english", {"running", "invoices", "delivered", "happiness", "generously"}},
      {"po", "porter", {"running", "invoices", "generalization", "relational"}},
      {"fr", "french", {"factures", "élégantes", "livraison", "château"}},
      {"sp", "spanish", {"facturas", "canciones", "niños", "rápidamente"}},
      {"it", "italian", {"fatture", "città", "consegnate"}},
      {"ru", "russian", {"книги", "счетами", "доставка"}},
      {"sw", "swedish", {"fakturor", "leveransen", "köparna"}},
      {"pt", "portuguese", {"faturas", "entregues", "ações"}},
      {"da", "danish", {"fakturaer", "leveringen"}},
      {"no", "norwegian", {"fakturaene", "leveransen"}},
      {"fi", "finnish", {"laskuja", "toimitukset"}},
      {"hu", "hungarian", {"számlák", "szállítás"}},
      {"ro", "romanian", {"facturile", "livrările"}},
  };
  for (const auto& l : languages) {
    std::string input;
    for (const auto& w : l.words) input += w + "\n";
    // stemwords reads one word per line on stdin and writes one stem per line.
    const auto r = qztest::RunProcess({"stemwords", "-l", l.algorithm}, input);
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    std::vector<std::u16string> expected;
    size_t start = 0;
    // Every stem line ends in a newline, so the loop collects all of them.
    for (size_t p = r.Out.find('\n'); p != std::string::npos; p = r.Out.find('\n', start)) {
      expected.push_back(W(r.Out.substr(start, p - start)));
      start = p + 1;
    }
    // One stem per input word, or the comparisons below would misalign.
    ASSERT_EQ(expected.size(), l.words.size());
    TStringList stems;
    std::string text;
    // Words joined by ", " so commas and blanks both act as separators in the list form.
    for (const auto& w : l.words) text += w + ", ";
    // List form with an empty stop word directory, no length limit and stop words off; the stems
    // must come out in word order.
    S::StemStringW(W(text), u"", W(l.id), true, false, 0, stems, false);
    EXPECT_EQ(Items(stems), expected) << l.id;
    for (size_t i = 0; i < l.words.size(); ++i)
      EXPECT_EQ(S::StemStringW(W(l.words[i]), W(l.id), true, false, 0), expected[i]) << l.id << " " << l.words[i];
  }
}

TEST(StemStringW, LanguagesLengthsNumbersAndStopWords) {
  TStringList list;
  // The stop word flag is set, yet "der" is kept.
  S::StemStringW(u"Der Hund", u"", u"xx", true, false, 5, list, true);
  EXPECT_EQ(Items(list), (std::vector<std::u16string>{u"der", u"hund"}));  // no stemmer, no length limit
  list.Clear();
  S::StemStringW(u"Café Straße", u"", u"es", true, false, 0, list, false);  // "es" names no stemmer here
  EXPECT_EQ(Items(list), (std::vector<std::u16string>{u"café", u"straße"}));
  list.Clear();
  // The numbers flag drops "2021"; without it (next call) the number stays as a word.
  S::StemStringW(u"Rechnung 2021", u"", u"de", true, true, 0, list, false);
  EXPECT_EQ(Items(list), (std::vector<std::u16string>{u"rechnung"}));
  list.Clear();
  S::StemStringW(u"Rechnung 2021", u"", u"de", true, false, 0, list, false);
  EXPECT_EQ(Items(list), (std::vector<std::u16string>{u"rechnung", u"2021"}));
  list.Clear();
  // " DE " with blanks and capitals still selects the German stemmer; "Die", "der", "und", "die"
  // go as stop words, punctuation splits, and "Straßen" stems to "strass".
  S::StemStringW(u"Die Häuser, der Gärten und die Straßen.", kStopWords, u" DE ", false, false, 4, list, true);
  EXPECT_EQ(Items(list), (std::vector<std::u16string>{u"haus", u"gart", u"strass"}));
  list.Clear();
  // A directory without a German list raises no error here; only "ab" goes, for being shorter than
  // 3.
  S::StemStringW(u"ab Häuser", kStopWords + u"missing/", u"de", false, false, 3, list, true);
  EXPECT_EQ(Items(list), (std::vector<std::u16string>{u"haus"}));  // "ab" is shorter than 3
  // Without a stemmer, the single-word form joins the fragments with CR LF.
  EXPECT_EQ(S::StemStringW(u"foo-bar", u"xx", false, false, 0), u"foo\r\nbar");
  // The limit counts the word before stemming: "Häuser" has 6 letters, so 7 drops it and 6 keeps
  // it, stemmed to "haus".
  EXPECT_EQ(S::StemStringW(u"Häuser", u"de", true, false, 7), u"");
  EXPECT_EQ(S::StemStringW(u"Häuser", u"de", true, false, 6), u"haus");
}

// Random texts of words and separators (punctuation, control characters, a symbol and a letter
// number outside the BMP and inside it): the text form gives what the separate steps give one
// after another, the words lower-cased and joined by blanks, the stop words of the shipped list
// removed with DeleteStopWords, split with GetEachFragment (digits as ignore items when numbers
// go), words shorter than the limit dropped, and the rest stemmed by libstemmer's stemwords tool.
TEST(StemStringW, TextFormIsStopWordsThenFragmentsThenStems) {
  // Words mix case, digits, non-ASCII letters and a combining sequence, to test lower-casing and
  // splitting beyond ASCII.
  const char* words[] = {"Häuser", "STRASSE", "straße", "der", "Die", "UND", "über", "Rechnungen2021", "2021",
                         "ab12cd", "x", "_a_", "Lieferschein", "Gärten", "a\xCC\x81" "b", "КНИГИ",
                         "\xF0\x9D\x90\x80" "bc", "\xD9\xA3" "3", "für", "Für2"};
  const char* separators[] = {" ", ",", ". ", "-", "'", "\t", "\r\n", "\xF0\x9F\x98\x80", "\xE2\x85\xAB", "!?"};
  std::mt19937 rng(5);
  struct Sample {
    UnicodeString text;
    UnicodeString lowered;  // the words, lower-cased, joined by blanks
  };
  std::vector<Sample> samples;
  for (int t = 0; t < 60; ++t) {
    // Half the texts start with a separator, so leading separators are covered.
    std::string text = rng() % 2 ? separators[rng() % 10] : "";
    std::string joined;
    // 1 to 12 words, each followed by one or two separators.
    for (int k = static_cast<int>(rng() % 12); k >= 0; --k) {
      const char* w = words[rng() % std::size(words)];
      text += w;
      for (int r = static_cast<int>(rng() % 2); r >= 0; --r) text += separators[rng() % 10];
      joined += std::string(joined.empty() ? "" : " ") + w;
    }
    // The reference is built from the words alone, so the test claims every separator acts like a
    // blank.
    samples.push_back({W(text), LowerCaseStr(W(joined))});
  }
  // The steps before stemming, for one sample and one set of options.
  auto fragments = [&](const Sample& sample, bool stopWords, bool numbers) {
    // Stop words are removed from the lowered words with the German list file.
    const UnicodeString kept =
        stopWords ? S::DeleteStopWords(sample.lowered, kStopWords + u"stopList_de.txt") : sample.lowered;
    TStringList pieces;
    // When numbers go, each digit is an ignore item: "rechnungen2021" splits and its digits
    // vanish.
    S::GetEachFragment(kept, true, numbers ? u"1,2,3,4,5,6,7,8,9,0" : u"", pieces);
    std::vector<std::u16string> out;
    for (int i = 0; i < pieces.Count(); ++i)
      if (!pieces[i].empty()) out.push_back(pieces[i]);
    return out;
  };
  // Every piece stemmed once by the tool.
  std::vector<std::u16string> all;
  // Stop word removal only drops whole words, so pieces with stop words are a subset of these; one
  // tool run covers every option set.
  for (const auto& sample : samples)
    for (bool numbers : {false, true})
      for (const auto& piece : fragments(sample, false, numbers)) all.push_back(piece);
  std::string input;
  for (const auto& piece : all) input += platform::WideToUtf8(piece) + "\n";
  const auto r = qztest::RunProcess({"stemwords", "-l", "german"}, input);
  ASSERT_EQ(r.ExitCode, 0) << r.Err;
  // Duplicate pieces overwrite with the same stem.
  std::map<std::u16string, std::u16string> stemOf;
  std::istringstream lines(r.Out);
  for (const auto& piece : all) {
    std::string line;
    // The tool must give a line for every piece, or the pairing with `all` would break.
    ASSERT_TRUE(std::getline(lines, line));
    stemOf[piece] = W(line);
  }
  for (const auto& sample : samples) {
    for (bool stopWords : {false, true}) {
      for (bool numbers : {false, true}) {
        const std::vector<std::u16string> pieces = fragments(sample, stopWords, numbers);
        // The length limit is checked on the unstemmed piece, in UTF-16 units.
        for (int minSize : {0, 4}) {
          std::vector<std::u16string> expected;
          for (const auto& piece : pieces)
            if (static_cast<int>(piece.size()) >= minSize) expected.push_back(stemOf.at(piece));
          TStringList list;
          S::StemStringW(sample.text, kStopWords, u"de", false, numbers, minSize, list, stopWords);
          EXPECT_EQ(Items(list), expected) << platform::WideToUtf8(sample.text) << " " << stopWords << numbers << minSize;
        }
        // Without a stemmer the words come as they are, whatever their length, and no stop words go.
        TStringList plain;
        // "xx" has no stemmer, so the limit 4 and the stop word flag have no effect.
        S::StemStringW(sample.text, kStopWords, u"xx", true, numbers, 4, plain, stopWords);
        EXPECT_EQ(Items(plain), fragments(sample, false, numbers)) << platform::WideToUtf8(sample.text);
        // The single-word form joins the words by CR LF; one word is stemmed.
        UnicodeString joined;
        for (const auto& piece : fragments(sample, false, numbers)) joined += (joined.empty() ? u"" : u"\r\n") + piece;
        // The single-word form without a stemmer joins all fragments by CR LF.
        EXPECT_EQ(S::StemStringW(sample.text, u"xx", false, numbers, 0), joined);
        // Only one-piece samples are compared, and only without stop words, since this form takes
        // no stop word argument.
        if (pieces.size() == 1 && !stopWords) {
          EXPECT_EQ(S::StemStringW(sample.text, u"de", false, numbers, 0), stemOf.at(pieces[0]));
        }
      }
    }
  }
}

// The cache id "sv" and the stemmer id "sw" differ.
TEST(StemStringUseCacheW, StopWordsFromTheCache) {
  TqzStopwordCache* cache = TqzStopwordCache::GetInstance();
  // Cleared first so an earlier list under "sv" cannot make the set below fail.
  cache->RemoveListForLanguage(u"sv");
  cache->SetListForLanguage(u"och\r\natt", u"sv");
  TStringList list;
  // "sv" takes the cached list, removing "och", and stems the rest the same way StemStringW stems
  // under "sw".
  S::StemStringUseCacheW(u"Fakturor och leveransen", u"sv", true, false, 0, list, true);
  EXPECT_EQ(list.Count(), 2);
  EXPECT_EQ(list[0], S::StemStringW(u"fakturor", u"sw", true, false, 0));
  list.Clear();
  S::StemStringUseCacheW(u"Häuser", u"de", true, false, 0, list, true);  // German, not Swedish
  EXPECT_EQ(Items(list), (std::vector<std::u16string>{u"haus"}));
  list.Clear();
  // The cache has no list under "sw", so "och" stays.
  S::StemStringUseCacheW(u"Fakturor och", u"sw", true, false, 0, list, true);  // "sw" names no stemmer here
  EXPECT_EQ(Items(list), (std::vector<std::u16string>{u"fakturor", u"och"}));
  // Removed again so the singleton holds no "sv" list for other tests.
  cache->RemoveListForLanguage(u"sv");
}

}  // namespace
