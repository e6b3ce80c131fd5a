// Matching benchmarks, each side by side with a reference in one run, rounds interleaved:
//   EqualsExW           100,000 file names against a few masks, ignoring case, next to glibc
//                       fnmatch(3) with FNM_CASEFOLD on the same names (UTF-8). Goal: within 2x.
//   GetAllRegExResults  all matches over 1 MB of text, next to PCRE2 (16-bit) called in this
//                       process on the same text, collecting every match as a string, the
//                       pattern compiled once before the rounds on both sides. Goal: within 1.2x.
//                       Also prints the wrapper's matching alone (its matches kept in a vector
//                       like the reference's), which shows what the result list adds.
// Each prints the min and median ratio (ours / reference) over the rounds.
#define PCRE2_CODE_UNIT_WIDTH 16
#include <benchmark/benchmark.h>
#include <pcre2.h>
#include <fnmatch.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "CodePage.h"
#include "Regex.h"
#include "StringList.h"
#include "qzStrings.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

void Report(benchmark::State& state, const char* what, std::vector<double> ratios) {
  std::sort(ratios.begin(), ratios.end());
  const double min = ratios.front();
  const double median = ratios[ratios.size() / 2];
  state.counters["ratio_min"] = min;
  state.counters["ratio_median"] = median;
  std::printf("%s: ours/reference ratio min %.2f, median %.2f over %zu rounds\n", what, min, median, ratios.size());
}

std::vector<std::string> FileNames(size_t n) {
  const char* stems[] = {"Rechnung", "invoice", "scan", "Lieferschein", "report", "IMG", "Brief", "archiv"};
  const char* exts[] = {"pdf", "PDF", "tif", "tiff", "jpg", "txt", "docx", "pdf.bak", "xml"};
  std::mt19937 rng(7);
  std::vector<std::string> names;
  names.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    std::string name = stems[rng() % 8];
    name += "_" + std::to_string(rng() % 100000);
    if (rng() % 3 == 0) name += "-" + std::to_string(2000 + rng() % 30);
    name += ".";
    name += exts[rng() % 9];
    names.push_back(name);
  }
  return names;
}

void BM_EqualsExWVersusFnmatch(benchmark::State& state) {
  const std::vector<std::string> names = FileNames(100000);
  std::vector<UnicodeString> wide;
  for (const auto& n : names) wide.push_back(platform::Utf8ToWide(n));
  const std::vector<std::string> masks = {"*.pdf", "scan_*", "*_1?3*.t*", "*-20??.*", "r*t_*.xml"};
  std::vector<UnicodeString> wideMasks;
  for (const auto& m : masks) wideMasks.push_back(platform::Utf8ToWide(m));
  std::vector<double> ratios;
  for (auto _ : state) {
    for (int round = 0; round < 15; ++round) {
      size_t oursHits = 0, refHits = 0;
      const auto t0 = Clock::now();
      for (const auto& mask : wideMasks)
        for (const auto& name : wide) oursHits += TqzStrings::EqualsExW(name, mask, false, true, u"*", u"?");
      const auto t1 = Clock::now();
      for (const auto& mask : masks)
        for (const auto& name : names) refHits += ::fnmatch(mask.c_str(), name.c_str(), FNM_CASEFOLD) == 0;
      const auto t2 = Clock::now();
      if (oursHits != refHits) state.SkipWithError("the two disagree");
      ratios.push_back(Seconds(t0, t1) / Seconds(t1, t2));
    }
  }
  Report(state, "EqualsExW vs fnmatch (goal <= 2)", ratios);
}
BENCHMARK(BM_EqualsExWVersusFnmatch)->Iterations(1)->Unit(benchmark::kMillisecond);

std::string MakeText(size_t bytes) {
  const char* words[] = {"Rechnung", "Nr.", "4711", "vom", "12.03.2021", "Betrag", "99,50", "EUR", "Kunde",
                         "K-20931", "Seite", "3", "von", "12", "Lieferung", "am", "1.4.2022\n"};
  std::mt19937 rng(11);
  std::string text;
  text.reserve(bytes + 32);
  while (text.size() < bytes) {
    text += words[rng() % 17];
    text += ' ';
  }
  text.resize(bytes);
  return text;
}

// The pattern compiled with the options and JIT the wrapper uses. Both sides compile once, out
// of the timed part: the wrapper keeps its compiled patterns in a cache, warmed in round 0.
pcre2_code* Pcre2Compile(const UnicodeString& pattern) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   PCRE2_DOTALL | PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error,
                                   &offset, nullptr);
  if (code) pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  return code;
}

// Every match of the compiled pattern in `text` through PCRE2 directly, each kept as a string.
size_t Pcre2AllMatches(const pcre2_code* code, const UnicodeString& text, std::vector<UnicodeString>& out) {
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(code, nullptr);
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  PCRE2_SIZE start = 0;
  while (start <= text.size() && pcre2_match(code, subject, text.size(), start, 0, md, nullptr) > 0) {
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    out.emplace_back(text, ov[0], ov[1] - ov[0]);
    start = ov[1] > ov[0] ? ov[1] : ov[0] + 1;
  }
  pcre2_match_data_free(md);
  return out.size();
}

void BM_GetAllRegExResultsVersusPcre2(benchmark::State& state) {
  const std::string text = MakeText(1 << 20);
  const UnicodeString wide = platform::Utf8ToWide(text);
  const UnicodeString pattern = u"[0-9]+[.,][0-9]+";
  pcre2_code* code = Pcre2Compile(pattern);
  if (!code) {
    state.SkipWithError("the pattern does not compile");
    return;
  }
  std::vector<double> ratios;
  std::vector<double> wrapperRatios;
  for (auto _ : state) {
    for (int round = 0; round < 15; ++round) {
      TStringList results;
      std::vector<UnicodeString> reference;
      std::vector<UnicodeString> wrapperOnly;
      const auto t0 = Clock::now();
      TqzStrings::GetAllRegExResults(wide, pattern, results);
      const auto t1 = Clock::now();
      Pcre2AllMatches(code, wide, reference);
      const auto t2 = Clock::now();
      platform::Regex::Get(pattern)->ForEachMatch(wide, [&](const platform::RegexMatch& m) {
        wrapperOnly.emplace_back(m.Text());
        return true;
      });
      const auto t3 = Clock::now();
      if (round == 0) {  // round 0 warms both and checks that they found the same texts
        bool same = static_cast<size_t>(results.Count()) == reference.size();
        for (size_t i = 0; same && i < reference.size(); ++i) same = results[static_cast<int>(i)] == reference[i];
        if (!same) state.SkipWithError("the two disagree");
        continue;
      }
      ratios.push_back(Seconds(t0, t1) / Seconds(t1, t2));
      wrapperRatios.push_back(Seconds(t2, t3) / Seconds(t1, t2));
      if (round == 1)
        std::printf("GetAllRegExResults: %d matches, %.1f ms; PCRE2 %.1f ms\n", results.Count(), Seconds(t0, t1) * 1e3,
                    Seconds(t1, t2) * 1e3);
    }
  }
  pcre2_code_free(code);
  Report(state, "GetAllRegExResults vs PCRE2 in process (goal <= 1.2)", ratios);
  Report(state, "  the matching wrapper alone, matches kept in a vector, vs PCRE2", wrapperRatios);
}
BENCHMARK(BM_GetAllRegExResultsVersusPcre2)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
