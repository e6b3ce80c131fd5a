// List and text operations on growing inputs: each operation runs on n and on 2n items (or 1 MB
// and 2 MB), rounds interleaved, and prints the min and median of time(2n) / time(n); linear
// time gives about 2 (goal: at most 2.3). The hashed list's mixed loop ("if not Contains then
// Put") also runs next to std::unordered_map on the same keys (goal: within 3x), and
// PrepareOCRText prints its peak heap use per input byte (goal: at most 4).
//
//   lists_bench [--rounds N] [--only TEXT]   (TEXT: run only the operations whose label holds it)
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <new>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "BenchSupport.h"
#include "CodePage.h"
#include "qzConfigTools.h"
#include "qzSortableStringLists.h"
#include "qzStringLists.h"
#include "qzStringsOcr.h"
#include "qzStringsStemming.h"

// Heap bytes in use and their peak, for the memory figures.
namespace {
std::atomic<size_t> gInUse{0};
std::atomic<size_t> gPeak{0};
}  // namespace

void* operator new(size_t size) {
  void* p = std::malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  const size_t now = gInUse += malloc_usable_size(p);
  size_t peak = gPeak.load();
  while (now > peak && !gPeak.compare_exchange_weak(peak, now)) {
  }
  return p;
}
// GCC takes the free() of what this operator new got from malloc() for a mismatch, which it is not.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept {
  if (!p) return;
  gInUse -= malloc_usable_size(p);
  std::free(p);
}
#pragma GCC diagnostic pop
void operator delete(void* p, size_t) noexcept { operator delete(p); }

namespace {

using qzbench::Median;
using qzbench::Time;

std::vector<UnicodeString> Keys(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<UnicodeString> keys;
  keys.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    std::string k = "key_" + std::to_string(rng() % (n * 2)) + "_x";
    keys.push_back(platform::Utf8ToWide(k));
  }
  return keys;
}

void PrintRatios(const char* what, const std::vector<double>& ratios, double goal, const char* unit = "") {
  std::printf("  %-58s min %6.2f  median %6.2f%s  (goal <= %.1f)\n", what,
              *std::min_element(ratios.begin(), ratios.end()), Median(ratios), unit, goal);
  std::fflush(stdout);
}

// Only the operations whose label contains this text run (--only TEXT; empty: all).
std::string gOnly;

bool Selected(const char* what) { return gOnly.empty() || std::string(what).find(gOnly) != std::string::npos; }

// time(2n) / time(n) for an operation given a size; each timing prepares its input outside the
// timed part through `run(size)` returning seconds. With a reference (the same work done by a
// standard container), its own time(2n) / time(n) runs in the same rounds and is printed beside:
// what both show alike comes from the memory hierarchy, not from the operation.
void Doubling(const char* what, int rounds, size_t n, const std::function<double(size_t)>& run,
              const std::function<double(size_t)>& reference = nullptr) {
  if (!Selected(what)) return;
  run(n);  // warm
  if (reference) reference(n);
  std::vector<double> ratios, referenceRatios;
  double small = 0, large = 0;
  for (int r = 0; r < rounds; ++r) {
    small = run(n);
    large = run(2 * n);
    ratios.push_back(large / small);
    if (reference) {
      const double a = reference(n);
      referenceRatios.push_back(reference(2 * n) / a);
    }
  }
  char label[160];
  std::snprintf(label, sizeof label, "%s (n = %zu: %.1f ms)", what, n, small * 1e3);
  PrintRatios(label, ratios, 2.3);
  if (reference) {
    std::printf("  %-58s min %6.2f  median %6.2f\n", "  the same with std::unordered_map", 
                *std::min_element(referenceRatios.begin(), referenceRatios.end()), Median(referenceRatios));
    std::fflush(stdout);
  }
}

// The mixed loop on the hashed list and on std::unordered_map over the same keys.
void MixedLoop(int rounds, size_t n) {
  if (!Selected("hashed list mixed loop / unordered_map")) return;
  const std::vector<UnicodeString> keys = Keys(n, 1);
  auto ours = [&] {
    TqzObjectHashList list;
    return Time([&] {
      for (const UnicodeString& k : keys)
        if (!list.Contains(k)) list.Put(k, nullptr, true);
    });
  };
  auto reference = [&] {
    std::unordered_map<UnicodeString, TObject*> map;
    return Time([&] {
      for (const UnicodeString& k : keys)
        if (map.find(k) == map.end()) map.emplace(k, nullptr);
    });
  };
  ours();
  reference();
  std::vector<double> ratios;
  for (int r = 0; r < rounds; ++r) {
    const double a = ours();
    const double b = reference();
    ratios.push_back(a / b);
  }
  char label[160];
  std::snprintf(label, sizeof label, "hashed list mixed loop / unordered_map, %zu keys", n);
  PrintRatios(label, ratios, 3.0, "x");
}

// Put(Key, true) of a key before the end takes the entry out of the middle of the list's array
// and adds it at the end. The same change made on a plain list by Delete and Add at the same
// place runs in the same rounds: both move every later item, so the ratio shows what the hashed
// list's lookup tables add to that.
void MiddleReplace(int rounds, size_t n) {
  const char* what = "hashed list Put(replace) of a middle key / plain list Delete + Add";
  if (!Selected(what)) return;
  std::vector<UnicodeString> keys;
  for (size_t i = 0; i < n; ++i) keys.push_back(u"k" + platform::Utf8ToWide(std::to_string(i)));
  const size_t calls = 2000;
  auto ours = [&] {
    TqzObjectHashList list;
    for (const UnicodeString& k : keys) list.Put(k, nullptr, false);
    list.Contains(keys[0]);  // the lookup table stands before the timing
    return Time([&] {
      for (size_t c = 0; c < calls; ++c) {
        const UnicodeString k = list[static_cast<int>(n / 2)];
        list.Put(k, nullptr, true);
      }
    });
  };
  auto plain = [&] {
    TStringList list;
    for (const UnicodeString& k : keys) list.Add(k);
    return Time([&] {
      for (size_t c = 0; c < calls; ++c) {
        const UnicodeString k = list[static_cast<int>(n / 2)];
        list.Delete(static_cast<int>(n / 2));
        list.AddObject(k, nullptr);
      }
    });
  };
  ours();
  plain();
  std::vector<double> ratios;
  double perCall = 0;
  for (int r = 0; r < rounds; ++r) {
    const double a = ours();
    ratios.push_back(a / plain());
    perCall = a / static_cast<double>(calls);
  }
  char label[160];
  std::snprintf(label, sizeof label, "%s, %zu keys (%.1f us per call)", what, n, perCall * 1e6);
  std::printf("  %-58s min %6.2f  median %6.2fx\n", label, *std::min_element(ratios.begin(), ratios.end()),
              Median(ratios));
  std::fflush(stdout);
}

std::vector<std::u16string> NameValueItems(size_t n) {
  std::mt19937 rng(3);
  std::vector<std::u16string> items;
  items.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    switch (rng() % 6) {
      case 0: items.push_back(u""); break;
      case 1: items.push_back(u"   "); break;
      default:
        items.push_back(platform::Utf8ToWide("name" + std::to_string(i) + "=value " + std::to_string(rng() % 100)));
    }
  }
  return items;
}

double OnList(size_t n, const std::function<void(TStringList&)>& op) {
  const std::vector<std::u16string> items = NameValueItems(n);
  TStringList list;
  for (const auto& s : items) list.Add(s);
  return Time([&] { op(list); });
}

AnsiString OcrText(size_t bytes) {
  const char* words[] = {"Rechnung", "Nr:", "4711", "a", "b", "x", "Suuuumme", "  ", "€", "Größe", "1", "c d e"};
  std::mt19937 rng(9);
  AnsiString text;
  while (text.size() < bytes) {
    text += platform::WideToAnsi(platform::Utf8ToWide(words[rng() % 12]));
    text += ' ';
  }
  text.resize(bytes);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = qzbench::IntOption(argc, argv, "--rounds", 5);
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--only") gOnly = argv[i + 1];
  std::printf("Hashed string list\n");
  MixedLoop(rounds, 16000);
  MixedLoop(rounds, 1000000);
  // The mixed loop doubles at three sizes: both containers reach their keys in random order, so
  // each key costs more as the tables outgrow the caches, and where that step lies shows in
  // std::unordered_map's ratio beside ours.
  for (size_t n : {62500, 250000, 500000}) {
    Doubling(
        "hashed list mixed loop", rounds, n,
        [](size_t size) {
          const std::vector<UnicodeString> keys = Keys(size, 1);
          TqzObjectHashList list;
          return Time([&] {
            for (const UnicodeString& k : keys)
              if (!list.Contains(k)) list.Put(k, nullptr, true);
          });
        },
        [](size_t size) {
          const std::vector<UnicodeString> keys = Keys(size, 1);
          std::unordered_map<UnicodeString, TObject*> map;
          return Time([&] {
            for (const UnicodeString& k : keys)
              if (map.find(k) == map.end()) map.emplace(k, nullptr);
          });
        });
  }
  Doubling(
      "hashed list Put(replace) of the last key", rounds, 200000,
      [](size_t n) {
        std::vector<UnicodeString> keys;
        for (size_t i = 0; i < n; ++i) keys.push_back(u"k" + platform::Utf8ToWide(std::to_string(i)));
        TqzObjectHashList list;
        return Time([&] {
          for (const UnicodeString& k : keys) {
            list.Put(k, nullptr, true);
            list.Put(k, nullptr, true);  // replaces the entry just added
          }
        });
      },
      [](size_t n) {
        std::vector<UnicodeString> keys;
        for (size_t i = 0; i < n; ++i) keys.push_back(u"k" + platform::Utf8ToWide(std::to_string(i)));
        std::unordered_map<UnicodeString, TObject*> map;
        return Time([&] {
          for (const UnicodeString& k : keys) {
            map.erase(k);
            map.emplace(k, nullptr);
            map.erase(k);
            map.emplace(k, nullptr);
          }
        });
      });

  for (size_t n : {16000, 256000}) MiddleReplace(rounds, n);

  std::printf("Name/value list operations\n");
  const size_t items = 160000;
  Doubling("ReplaceInWideStringList VALUE", rounds, items, [](size_t n) {
    return OnList(n, [](TStringList& l) { TqzStringLists::ReplaceInWideStringList(l, u"1", u"", false, true, u"VALUE"); });
  });
  Doubling("ReplaceInStringList VALUE", rounds, items, [](size_t n) {
    return OnList(n, [](TStringList& l) { TqzStringLists::ReplaceInStringList(l, u"value 1", u"", false, false, u"VALUE"); });
  });
  Doubling("DeleteWhenEqualsInWideStringList VALUE", rounds, items, [](size_t n) {
    return OnList(n, [](TStringList& l) { TqzStringLists::DeleteWhenEqualsInWideStringList(l, u"value 1", false, false, u"VALUE"); });
  });
  Doubling("DeleteWhenEqualsInStringList NAMES_AND_VALUES", rounds, items, [](size_t n) {
    return OnList(n, [](TStringList& l) { TqzStringLists::DeleteWhenEqualsInStringList(l, u"7", false, false, u"NAMES_AND_VALUES"); });
  });
  Doubling("DeleteWhenNotEqualsInStringList VALUE", rounds, items, [](size_t n) {
    return OnList(n, [](TStringList& l) { TqzStringLists::DeleteWhenNotEqualsInStringList(l, u"1,2", false, false, u"VALUE"); });
  });
  Doubling("RemoveEmptyLines", rounds, 327680, [](size_t n) {
    return OnList(n, [](TStringList& l) { TqzStringLists::RemoveEmptyLines(l); });
  });

  std::printf("Configuration lists\n");
  Doubling("GetNodeElements, n children", rounds, 64000, [](size_t n) {
    TqzConfigTools tools;
    for (size_t i = 0; i < n; ++i)
      tools.AddConfigParam(u"root/child" + platform::Utf8ToWide(std::to_string(i)) + u"/v", Variant(1), false, false);
    TStringList names;
    return Time([&] { tools.GetNodeElements(u"root", names, false); });
  });
  Doubling("alternating add and delete (oldest first), n parts", rounds, 64000, [](size_t n) {
    TqzConfigTools tools;
    tools.AllowMultiParams = true;
    std::vector<UnicodeString> keys;
    for (size_t i = 0; i < 2 * n; ++i) keys.push_back(u"p" + platform::Utf8ToWide(std::to_string(i)));
    for (size_t i = 0; i < n; ++i) tools.AddConfigParam(keys[i], Variant(1), false, false);
    return Time([&] {
      for (size_t i = 0; i < n; ++i) {
        tools.DeleteConfigParam(keys[i]);
        tools.AddConfigParam(keys[n + i], Variant(2), false, false);
        tools.AddConfigParam(keys[i], Variant(3), false, false);
        tools.DeleteConfigParam(keys[i]);
      }
    });
  });
  if (Selected("InitList")) {
    TqzConfigTools tools;
    std::printf("  InitList(INT_MAX): %s\n", tools.InitList(INT_MAX) ? "true (unexpected)" : "false, list unchanged");
  }

  std::printf("Text\n");
  Doubling("PrepareOCRText, 1 MB / 2 MB", rounds, size_t(1) << 20, [](size_t n) {
    const AnsiString text = OcrText(n);
    return Time([&] { volatile size_t k = TqzStringsOcr::PrepareOCRText(text).size(); (void)k; });
  });
  for (size_t mb : {1, 16, 64}) {
    if (!Selected("PrepareOCRText")) break;
    const AnsiString text = OcrText(mb << 20);
    const size_t base = gInUse.load();
    gPeak = base;
    double seconds = Time([&] { volatile size_t k = TqzStringsOcr::PrepareOCRText(text).size(); (void)k; });
    std::printf("  PrepareOCRText %2zu MB: peak heap %.2f bytes per input byte (goal <= 4), %.1f ns per byte\n", mb,
                static_cast<double>(gPeak.load() - base) / static_cast<double>(text.size()), seconds * 1e9 / static_cast<double>(text.size()));
  }
  std::string ignore;
  for (int i = 0; i < 5000; ++i) {
    if (i) ignore += ',';
    ignore += platform::WideToUtf8(std::u16string(1, static_cast<char16_t>(0x4E00 + i)));
  }
  const UnicodeString ignoreList = platform::Utf8ToWide(ignore);
  Doubling("GetEachFragment, 5,000 ignore items, 256 Ki / 512 Ki chars", rounds, 256 * 1024, [&](size_t n) {
    std::mt19937 rng(4);
    UnicodeString text;
    while (text.size() < n) text += rng() % 5 ? char16_t(u'a' + rng() % 26) : char16_t(rng() % 2 ? u' ' : 0x4E00 + rng() % 6000);
    TStringList words;
    return Time([&] { TqzStringsStemming::GetEachFragment(text, true, ignoreList, words); });
  });
  return 0;
}
