// XML configuration text benchmarks.
//
//   Build/Parse   a list of N parts (flat and nested names, texts, numbers, Booleans, one
//                 attribute on every tenth part), written typed, uncompressed and compressed;
//                 goals: 10,000 parts under 100 ms each way, time linear in N (fitted
//                 complexity; 100,000 parts give a text of several MB).
//   VsLibxml2     the text of 10,000 parts parsed by ParseConfigString and by libxml2 in this
//                 process (xmlReadMemory into a document tree and freeing it, the work of
//                 `xmllint --noout` without its start-up), rounds interleaved after one warm-up
//                 round each; prints the min and median ratio ours / libxml2; goal: at most 1.5.
//   EncodingCheck an XML declaration of 100 and 200 MB of blanks (valid XML) fed to the encoding
//                 check in pieces of 64 KiB, beside an ordinary document of 100 MB, rounds
//                 interleaved; prints the min and median of time(200 MB) / time(100 MB) (goal:
//                 linear, about 2) and of time(100 MB declaration) / time(100 MB document) (goal:
//                 at most 2).
#include <benchmark/benchmark.h>
#include <libxml/parser.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "XmlDocument.h"
#include "qzConfigTools.h"
#include "qzXmlEncodingCheck.h"


namespace {

// glibc hands large blocks back to the system on every free and its mmap threshold moves while
// the program runs, so the same work costs page faults at some sizes and not at others. Keeping
// freed memory makes the timings show the algorithms.
const bool kAllocatorKeepsMemory = [] {
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  return true;
}();

void FillList(TqzConfigTools& tools, int64_t parts) {
  char name[64];
  for (int64_t i = 0; i < parts; ++i) {
    std::snprintf(name, sizeof name, "Group %03lld/Item%05lld", static_cast<long long>(i / 100),
                  static_cast<long long>(i));
    const UnicodeString param(name, name + std::char_traits<char>::length(name));
    Variant value;
    switch (i % 4) {
      case 0: value = Variant(UnicodeString(u"value text \u00e4\u00f6\u00fc <&> number ") + param); break;
      case 1: value = Variant(static_cast<int64_t>(i * 7919)); break;
      case 2: value = Variant(static_cast<double>(i) / 8.0); break;
      default: value = Variant(i % 3 == 0); break;
    }
    const int id = tools.AddConfigParam(param, value, false, false);
    if (i % 10 == 0) tools.AddAttribute(id, u"Comment", Variant(u"set by the benchmark"));
  }
}

void BM_Build(benchmark::State& state) {
  TqzConfigTools tools;
  FillList(tools, state.range(0));
  const bool compress = state.range(1) != 0;
  size_t bytes = 0;
  for (auto _ : state) {
    const AnsiString text = tools.BuiltConfigString(u"qzConfig", compress, true, false);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["text_bytes"] = static_cast<double>(bytes);
  state.SetComplexityN(state.range(0));
}

void BM_Parse(benchmark::State& state) {
  TqzConfigTools tools;
  FillList(tools, state.range(0));
  const bool compress = state.range(1) != 0;
  const AnsiString text = tools.BuiltConfigString(u"qzConfig", compress, true, false);
  TqzConfigTools reader;
  for (auto _ : state) {
    if (!reader.ParseConfigString(text) || reader.GetListSize() != state.range(0)) {
      state.SkipWithError("unexpected parse result");
      break;
    }
  }
  state.counters["text_bytes"] = static_cast<double>(text.size());
  state.SetComplexityN(state.range(0));
}

// The document model alone on the same text, for comparison with BM_Parse.
void BM_LoadDocument(benchmark::State& state) {
  TqzConfigTools tools;
  FillList(tools, state.range(0));
  const AnsiString text = tools.BuiltConfigString(u"qzConfig", false, true, false);
  for (auto _ : state) {
    platform::XmlDocument doc;
    doc.LoadFromBytes(text);
    benchmark::DoNotOptimize(doc.DocumentElement());
  }
  state.SetComplexityN(state.range(0));
}

// Seconds libxml2 takes to read the text into a document tree and free it; negative on failure.
double TimeLibxml2(const AnsiString& text) {
  const auto start = std::chrono::steady_clock::now();
  xmlDocPtr doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), "config.xml", nullptr, XML_PARSE_NONET);
  if (doc == nullptr) return -1;
  xmlFreeDoc(doc);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_VsLibxml2(benchmark::State& state) {
  TqzConfigTools tools;
  FillList(tools, 10000);
  const bool compress = state.range(0) != 0;
  const AnsiString text = tools.BuiltConfigString(u"qzConfig", compress, true, false);
  constexpr int kRounds = 15;
  std::vector<double> ours, theirs, ratios;
  TqzConfigTools reader;
  reader.ParseConfigString(text);  // warm both
  TimeLibxml2(text);
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      const auto start = std::chrono::steady_clock::now();
      const bool ok = reader.ParseConfigString(text);
      const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      const double x = TimeLibxml2(text);
      if (!ok || x <= 0) {
        state.SkipWithError("parse failed");
        break;
      }
      ours.push_back(t);
      theirs.push_back(x);
      ratios.push_back(t / x);
    }
  }
  if (ratios.empty()) return;
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double minRatio = *std::min_element(ratios.begin(), ratios.end());
  const double medRatio = median(ratios);
  state.counters["ours_ms_median"] = median(ours) * 1000;
  state.counters["libxml2_ms_median"] = median(theirs) * 1000;
  state.counters["ratio_min"] = minRatio;
  state.counters["ratio_median"] = medRatio;
  std::fprintf(stderr, "ParseConfigString vs libxml2 in process, 10,000 parts%s (%zu bytes): ratio min %.2f, median %.2f (goal <= 1.5)\n",
               compress ? ", compressed" : "", text.size(), minRatio, medRatio);
}

// The encoding check over a document fed in pieces of 64 KiB, as an import reads a file.
double CheckSeconds(const std::string& document) {
  const auto t0 = std::chrono::steady_clock::now();
  TqzXmlEncodingCheck check;
  size_t handed = 0;
  const TqzXmlEncodingCheck::Sink sink = [&](std::string_view bytes) { handed += bytes.size(); };
  for (size_t at = 0; at < document.size(); at += 65536) check.Feed(std::string_view(document).substr(at, 65536), sink);
  check.Finish(sink);
  if (handed != document.size()) std::abort();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_EncodingCheck(benchmark::State& state) {
  auto declaration = [](size_t blanks) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"" + std::string(blanks, ' ') + "?>\n<a>x</a>";
  };
  const size_t mb = 1000 * 1000;
  std::string ordinary = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<a>";
  while (ordinary.size() < 100 * mb) ordinary += "<b n=\"\xC3\xA4pfel\">text \xE2\x82\xAC 12345</b>\n";
  ordinary += "</a>";
  std::vector<double> linear, vsOrdinary;
  for (auto _ : state) {
    for (int round = 0; round < 3; ++round) {
      const double d100 = CheckSeconds(declaration(100 * mb));
      const double d200 = CheckSeconds(declaration(200 * mb));
      const double doc = CheckSeconds(ordinary);
      linear.push_back(d200 / d100);
      vsOrdinary.push_back(d100 / doc);
      std::fprintf(stderr, "encoding check: declaration 100 MB %.3f s, 200 MB %.3f s, document 100 MB %.3f s\n", d100,
                   d200, doc);
    }
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::fprintf(stderr,
               "encoding check: 200 MB / 100 MB declaration min %.2f, median %.2f (goal: about 2); 100 MB declaration / "
               "100 MB document min %.2f, median %.2f (goal <= 2)\n",
               *std::min_element(linear.begin(), linear.end()), median(linear),
               *std::min_element(vsOrdinary.begin(), vsOrdinary.end()), median(vsOrdinary));
  state.counters["linear_median"] = median(linear);
}

}  // namespace

BENCHMARK(BM_EncodingCheck)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Build)
    ->ArgsProduct({{2500, 10000, 40000, 100000, 200000}, {0, 1}})
    ->ArgNames({"parts", "compressed"})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Parse)
    ->ArgsProduct({{2500, 10000, 40000, 100000, 200000}, {0, 1}})
    ->ArgNames({"parts", "compressed"})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadDocument)->Arg(10000)->Arg(100000)->Arg(200000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VsLibxml2)->Arg(0)->Arg(1)->ArgName("compressed")->Iterations(1)->Unit(benchmark::kMillisecond);
