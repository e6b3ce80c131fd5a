// Text-analytics benchmarks over 1 MB inputs, rounds interleaved where a reference exists:
//   GetAllDatesW    every date of 1 MB of invoice-like text, German set with month names
//                   converted. Goal: under 100 ms.
//   PrepareOCRText  1 MB of noisy recognised text. Goal: under 50 ms (one pass).
//   StemStringW     1,000 calls over 2 KB texts (German, stop words from the shipped list), next
//                   to libstemmer's German stemmer called in this process on the same words of
//                   the same texts (stop words passed over), rounds interleaved after a warm-up.
//                   Prints the min and median ratio; goal: at most 1.5. Also prints the share of
//                   finding the words alone, and the single-word form against one stemmer call
//                   per word.
#include <benchmark/benchmark.h>
#include <libstemmer.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "CodePage.h"
#include "CaseMap.h"
#include "StringList.h"
#include "qzStrings.h"

namespace {

using Clock = std::chrono::steady_clock;
double Ms(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

void Report(benchmark::State& state, const char* what, std::vector<double> values, const char* unit) {
  std::sort(values.begin(), values.end());
  state.counters["min"] = values.front();
  state.counters["median"] = values[values.size() / 2];
  std::printf("%s: min %.2f, median %.2f %s over %zu rounds\n", what, values.front(), values[values.size() / 2], unit,
              values.size());
}

UnicodeString InvoiceText(size_t units) {
  const char16_t* words[] = {u"Rechnung", u"vom", u"12.03.2021", u"Betrag", u"1.234,50", u"EUR", u"fällig",
                             u"am", u"3. März 2022", u"Lieferung", u"Kunde", u"K-4711", u"Seite", u"2",
                             u"Datum:", u"1.1.99", u"Bestellung", u"vom 14. Okt. 2020\n"};
  std::mt19937 rng(3);
  UnicodeString text;
  text.reserve(units + 32);
  while (text.size() < units) {
    text += words[rng() % 18];
    text += u' ';
  }
  text.resize(units);
  return text;
}

void BM_GetAllDatesW1MB(benchmark::State& state) {
  const UnicodeString text = InvoiceText(1 << 19);  // 512 Ki UTF-16 units = 1 MiB
  std::vector<double> ms;
  for (auto _ : state) {
    for (int round = 0; round < 7; ++round) {
      TStringList dates;
      const auto t0 = Clock::now();
      TqzStrings::GetAllDatesW(text, u"de", true, dates);
      ms.push_back(Ms(t0, Clock::now()));
      if (dates.Count() == 0) state.SkipWithError("no dates found");
    }
  }
  Report(state, "GetAllDatesW over 1 MiB (goal < 100 ms)", ms, "ms");
}
BENCHMARK(BM_GetAllDatesW1MB)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_PrepareOCRText1MB(benchmark::State& state) {
  std::mt19937 rng(9);
  const std::string pieces[] = {"Rechnung", "  Nr:", " 4711", " /", " x", " Suuuumme", "\t", " 10000", " ||", " a a a",
                                " Gr\xF6\xDF" "e", " ...", " I", " l0O"};
  std::string text;
  while (text.size() < (1u << 20)) text += pieces[rng() % 14];
  text.resize(1u << 20);
  std::vector<double> ms;
  for (auto _ : state) {
    for (int round = 0; round < 9; ++round) {
      const auto t0 = Clock::now();
      const AnsiString out = TqzStrings::PrepareOCRText(text);
      ms.push_back(Ms(t0, Clock::now()));
      benchmark::DoNotOptimize(out);
    }
  }
  Report(state, "PrepareOCRText over 1 MiB (goal < 50 ms)", ms, "ms");
}
BENCHMARK(BM_PrepareOCRText1MB)->Iterations(1)->Unit(benchmark::kMillisecond);

// The length in UTF-16 units of well-formed UTF-8: one per lead byte, two for a four-byte one.
size_t Utf16Length(std::string_view utf8) {
  size_t n = 0;
  for (const char c : utf8) {
    const auto b = static_cast<unsigned char>(c);
    n += (b & 0xC0) != 0x80;
    n += b >= 0xF0;
  }
  return n;
}

void BM_StemStringWVersusLibstemmer(benchmark::State& state) {
  const char* words[] = {"rechnungen", "lieferscheine", "häuser", "straßen", "bestellungen", "kunden", "zahlungen",
                         "der", "die", "und", "gärten", "verträge", "leistungen", "abteilungen", "mitarbeiter"};
  std::mt19937 rng(4);
  std::vector<UnicodeString> texts;
  for (int t = 0; t < 1000; ++t) {
    std::string text;
    while (text.size() < 2000) {
      const char* w = words[rng() % 15];
      text += w;
      text += ' ';
    }
    texts.push_back(platform::Utf8ToWide(text));
  }
  const UnicodeString folder = platform::Utf8ToWide(QZ_STOPWORD_DIR);
  constexpr int kMinSize = 3;
  // The reference does the same job with libstemmer's German stemmer in this process: the same
  // texts (UTF-8, as the stemmer takes them), split at the blanks, the words of the same stop
  // list passed over (a hash set), words shorter than the limit dropped, every other word stemmed
  // and kept as a string. What it leaves out is what only ours does: classifying every character
  // (any script) to find the words, lower-casing, and converting between UTF-16 and UTF-8; that
  // part is timed on its own below.
  std::vector<std::string> utf8Texts;
  for (const auto& text : texts) utf8Texts.push_back(platform::WideToUtf8(text));
  TStringList stopList;
  stopList.LoadFromFile(folder + u"stopList_de.txt");
  std::vector<std::string> stopWords;
  for (int i = 0; i < stopList.Count(); ++i) stopWords.push_back(platform::WideToUtf8(platform::LowerW(stopList[i])));
  const std::unordered_set<std::string_view> stopSet(stopWords.begin(), stopWords.end());
  sb_stemmer* stemmer = sb_stemmer_new("german", "UTF_8");
  auto stemText = [&](const std::string& text, std::vector<std::string>& out) {
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find(' ', start);
      if (end == std::string::npos) end = text.size();
      const std::string_view word(text.data() + start, end - start);
      start = end + 1;
      if (word.empty() || stopSet.count(word) != 0) continue;
      if (Utf16Length(word) < static_cast<size_t>(kMinSize)) continue;
      const sb_symbol* stem = sb_stemmer_stem(stemmer, reinterpret_cast<const sb_symbol*>(word.data()),
                                              static_cast<int>(word.size()));
      out.emplace_back(reinterpret_cast<const char*>(stem), static_cast<size_t>(sb_stemmer_length(stemmer)));
    }
  };
  auto reference = [&] {
    size_t stems = 0;
    for (const std::string& text : utf8Texts) {
      std::vector<std::string> out;
      stemText(text, out);
      stems += out.size();
    }
    return stems;
  };
  // Ours over every text; the language "xx" has no stemmer, which leaves finding, lower-casing
  // and listing the words only.
  auto oursWith = [&](const char16_t* language) {
    size_t stems = 0;
    for (const auto& text : texts) {
      TStringList list;
      TqzStrings::StemStringW(text, folder, language, true, false, kMinSize, list, true);
      stems += static_cast<size_t>(list.Count());
    }
    return stems;
  };
  auto ours = [&] { return oursWith(u"de"); };
  auto oursWordsOnly = [&] { return oursWith(u"xx"); };
  // The two agree on every stem of the first texts (and so on the work they do).
  for (size_t t = 0; t < 20; ++t) {
    TStringList list;
    TqzStrings::StemStringW(texts[t], folder, u"de", true, false, kMinSize, list, true);
    std::vector<std::string> theirs;
    stemText(utf8Texts[t], theirs);
    bool same = static_cast<size_t>(list.Count()) == theirs.size();
    for (size_t i = 0; same && i < theirs.size(); ++i) same = platform::WideToUtf8(list[static_cast<int>(i)]) == theirs[i];
    if (!same) state.SkipWithError("the two disagree");
  }
  ours();  // warm all three
  reference();
  oursWordsOnly();
  std::vector<double> ratios;
  std::vector<double> wordsShare;
  for (auto _ : state) {
    for (int round = 0; round < 9; ++round) {
      const auto t0 = Clock::now();
      const size_t stems = ours();
      const auto t1 = Clock::now();
      const size_t theirs = reference();
      const auto t2 = Clock::now();
      const size_t found = oursWordsOnly();
      const auto t3 = Clock::now();
      ratios.push_back(Ms(t0, t1) / Ms(t1, t2));
      wordsShare.push_back(Ms(t2, t3) / Ms(t1, t2));
      if (round == 0)
        std::printf("StemStringW: 1,000 texts, %zu stems, %.1f ms; libstemmer %zu stems, %.1f ms; "
                    "ours without stemming %zu words, %.1f ms\n",
                    stems, Ms(t0, t1), theirs, Ms(t1, t2), found, Ms(t2, t3));
    }
  }
  Report(state, "StemStringW vs libstemmer in process (ours / reference, goal <= 1.5)", ratios, "x");
  Report(state, "  of which finding the words without stemming (ours, no stemmer / reference)", wordsShare, "x");

  // One word per call: the single-word form against one sb_stemmer_stem call per word.
  std::vector<UnicodeString> single;
  std::vector<std::string> singleUtf8;
  for (int i = 0; i < 200000; ++i) {
    singleUtf8.push_back(words[rng() % 15]);
    single.push_back(platform::Utf8ToWide(singleUtf8.back()));
  }
  auto oursSingle = [&] {
    size_t length = 0;
    for (const auto& w : single) length += TqzStrings::StemStringW(w, u"de", true, false, 0).size();
    return length;
  };
  auto referenceSingle = [&] {
    size_t length = 0;
    for (const auto& w : singleUtf8) {
      const sb_symbol* stem =
          sb_stemmer_stem(stemmer, reinterpret_cast<const sb_symbol*>(w.data()), static_cast<int>(w.size()));
      length += std::string(reinterpret_cast<const char*>(stem), static_cast<size_t>(sb_stemmer_length(stemmer))).size();
    }
    return length;
  };
  oursSingle();
  referenceSingle();
  std::vector<double> singleRatios;
  for (int round = 0; round < 9; ++round) {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(oursSingle());
    const auto t1 = Clock::now();
    benchmark::DoNotOptimize(referenceSingle());
    const auto t2 = Clock::now();
    singleRatios.push_back(Ms(t0, t1) / Ms(t1, t2));
  }
  sb_stemmer_delete(stemmer);
  Report(state, "StemStringW one word per call vs one sb_stemmer_stem call (ours / reference)", singleRatios, "x");
}
BENCHMARK(BM_StemStringWVersusLibstemmer)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
