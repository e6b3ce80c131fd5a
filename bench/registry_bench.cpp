// Registry hive benchmarks: reading a .reg file and writing one changed value back into it.
//
//   Parse     a regedit export (UTF-16LE, CR LF) of N keys with four values each, hex values
//             continued over lines; fitted complexity (N up to about 2 MB of file).
//   Rewrite   the same file after one value changed: only that line is rewritten, the file's
//             other lines are kept; fitted complexity.
//   Scaling   1 MB against 2 MB files, parse and rewrite, rounds interleaved; prints the min and
//             median ratio time(2 MB) / time(1 MB). Goal: linear time, a ratio of about 2 (at
//             most 2.5).
//   ManyValues one key of n = 50,000 values against one of 2n: reading the file, and writing every
//             value of the key anew (a lookup by name each) and the file's text; rounds
//             interleaved; prints min and median ratio time(2n) / time(n). Goal: at most 2.3.
//   SparsePe  the version of an executable whose headers declare a 2 GB (and a 4 GB) resource in
//             a file of 4 KB of data: the reader's peak memory, in a child process under an
//             address-space limit. Goal: a few MB.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "../tests/support/SparsePe.h"
#include "CodePage.h"
#include "Registry.h"
#include "TextFile.h"
#include "qzVersionTools.h"

using namespace platform;

namespace {

std::string HiveText(size_t bytesWanted) {
  std::u16string text = u"Windows Registry Editor Version 5.00\r\n\r\n; exported\r\n";
  for (size_t i = 0; text.size() * 2 < bytesWanted; ++i) {
    const std::u16string n = ToU16(std::to_string(i));
    text += u"[HKEY_LOCAL_MACHINE\\SOFTWARE\\kesta\\Group" + ToU16(std::to_string(i / 100)) + u"\\Key" + n + u"]\r\n";
    text += u"@=\"default " + n + u"\"\r\n\"Path\"=\"C:\\\\kesta\\\\" + n + u"\"\r\n\"Count\"=dword:0000002a\r\n";
    text += u"\"Blob\"=hex:01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,16,17,\\\r\n  18,19\r\n\r\n";
  }
  return "\xFF\xFE" + WideToUtf16Bytes(text, false);
}

struct Parsed {
  RegKey Tree{u"HKEY_LOCAL_MACHINE"};
  RegFileLayout Layout;
};

void ParseInto(const std::string& bytes, Parsed& p) {
  ParseRegFile(bytes, RootKey::LocalMachine, p.Tree, "bench.reg", &p.Layout);
}

std::string RewriteOne(const Parsed& p) {
  RegKey changed(p.Tree);
  Registry::Find(changed, u"SOFTWARE\\kesta\\Group0\\Key0")->SetValue({u"Count", REG_DWORD, RegDwordBytes(7)});
  return RewriteRegFile(p.Layout, p.Tree, changed, RootKey::LocalMachine);
}

void BM_Parse(benchmark::State& state) {
  const std::string bytes = HiveText(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    Parsed p;
    ParseInto(bytes, p);
    benchmark::DoNotOptimize(p.Tree.SubKeys.size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
  state.SetComplexityN(state.range(0));
}

void BM_Rewrite(benchmark::State& state) {
  const std::string bytes = HiveText(static_cast<size_t>(state.range(0)));
  Parsed p;
  ParseInto(bytes, p);
  for (auto _ : state) benchmark::DoNotOptimize(RewriteOne(p).size());
  state.SetComplexityN(state.range(0));
}

BENCHMARK(BM_Parse)->RangeMultiplier(2)->Range(256 << 10, 2 << 20)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
BENCHMARK(BM_Rewrite)->RangeMultiplier(2)->Range(256 << 10, 2 << 20)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

double qzbenchNow() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

template <class F>
double Seconds(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_Scaling(benchmark::State& state) {
  const std::string small = HiveText(1 << 20), large = HiveText(2 << 20);
  Parsed ps, pl;
  ParseInto(small, ps);
  ParseInto(large, pl);
  std::vector<double> parse, rewrite;
  for (auto _ : state) {
    for (int round = 0; round < 5; ++round) {
      const double a = Seconds([&] { Parsed p; ParseInto(small, p); });
      const double b = Seconds([&] { Parsed p; ParseInto(large, p); });
      parse.push_back(b / a);
      const double c = Seconds([&] { benchmark::DoNotOptimize(RewriteOne(ps).size()); });
      const double d = Seconds([&] { benchmark::DoNotOptimize(RewriteOne(pl).size()); });
      rewrite.push_back(d / c);
    }
  }
  auto report = [](const char* what, std::vector<double> r) {
    std::sort(r.begin(), r.end());
    std::printf("%s 2 MB / 1 MB: min %.2f median %.2f (goal about 2, at most 2.5)\n", what, r.front(), r[r.size() / 2]);
  };
  report("parse", parse);
  report("rewrite", rewrite);
}
BENCHMARK(BM_Scaling)->Iterations(1)->Unit(benchmark::kMillisecond);

// One key of `n` values, as a version 5.00 file.
std::string ManyValuesText(size_t n) {
  std::string text = "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Many]\n";
  for (size_t i = 0; i < n; ++i) text += "\"Value" + std::to_string(i) + "\"=dword:0000002a\n";
  return text;
}

// Every value of the key set anew by name (in another case), then the file's text rewritten.
size_t WriteEveryValue(const Parsed& p, size_t n) {
  RegKey changed(p.Tree);
  RegKey* key = Registry::Find(changed, u"SOFTWARE\\Many");
  for (size_t i = 0; i < n; ++i) key->SetValue({u"VALUE" + ToU16(std::to_string(i)), REG_DWORD, RegDwordBytes(7)});
  return RewriteRegFile(p.Layout, p.Tree, changed, RootKey::LocalMachine).size();
}

void BM_ManyValues(benchmark::State& state) {
  constexpr size_t n = 50000;
  const std::string small = ManyValuesText(n), large = ManyValuesText(2 * n);
  Parsed ps, pl;
  ParseInto(small, ps);
  ParseInto(large, pl);
  std::vector<double> read, write;
  for (auto _ : state) {
    for (int round = 0; round < 7; ++round) {
      const double a = Seconds([&] { Parsed p; ParseInto(small, p); });
      const double b = Seconds([&] { Parsed p; ParseInto(large, p); });
      read.push_back(b / a);
      const double c = Seconds([&] { benchmark::DoNotOptimize(WriteEveryValue(ps, n)); });
      const double d = Seconds([&] { benchmark::DoNotOptimize(WriteEveryValue(pl, 2 * n)); });
      write.push_back(d / c);
      std::printf("round %d: read %.1f / %.1f ms, write %.1f / %.1f ms\n", round, a * 1e3, b * 1e3, c * 1e3, d * 1e3);
    }
  }
  auto report = [](const char* what, std::vector<double> r) {
    std::sort(r.begin(), r.end());
    std::printf("%s a key of 100,000 / 50,000 values: min %.2f median %.2f (goal at most 2.3)\n", what, r.front(),
                r[r.size() / 2]);
  };
  report("read", read);
  report("write", write);
}
BENCHMARK(BM_ManyValues)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_SparsePe(benchmark::State& state) {
  char dir[] = "/tmp/qzsparsepe-XXXXXX";
  if (!::mkdtemp(dir)) {
    state.SkipWithError("mkdtemp");
    return;
  }
  const std::string file = std::string(dir) + "/sparse.dll";
  for (auto _ : state) {
    for (uint32_t declared : {0x80000000u, 0xFFFFF000u}) {
      if (!qztest::WriteSparsePe(file, declared, false)) {
        state.SkipWithError("cannot write the sparse file");
        break;
      }
      const double start = qzbenchNow();
      const qztest::ChildReading r = qztest::ReadInLimitedChild(
          [&] { return TqzVersionTools::GetInternalFileVersionStr(Utf8ToWide(file)); }, size_t(512) << 20);
      std::printf("version of a file declaring a %.0f GB resource: \"%s\" (%s), peak growth %ld KiB, %.1f ms "
                  "(goal: a few MB)\n",
                  declared / 1073741824.0, r.Text.c_str(), r.Completed ? "completed" : "FAILED", r.PeakGrowthKb,
                  (qzbenchNow() - start) * 1e3);
    }
  }
  ::unlink(file.c_str());
  ::rmdir(dir);
}
BENCHMARK(BM_SparsePe)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
