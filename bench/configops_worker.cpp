// One loop of one configuration-store operation, timed inside the process: the worker that
// configops_bench runs, built from this tree and (by configops-ref-worker.sh) from a reference
// tree, so that both run the very same loop through their own store.
//
//   configops_worker OP CONNECTION-STRING FOLDER
//
// Prepares its rows (untimed) in the empty table, runs the loop and prints the loop's seconds.
// OP is one of:
//   write            2,000 SetConfigValue calls, each changing a stored value (100 nodes)
//   keepuser-write   the same with KeepUserContent (no value changed by a user)
//   create           2,000 SetConfigValue calls, each adding a value
//   read             10,000 GetConfigValue calls (cache on)
//   rename           1,000 RenameKey calls (100 nodes renamed back and forth)
//   import           4 imports with Overwrite of 200 nodes x 10 values, each changing every value
//   keepuser-import  the same with KeepUserContent
//   delete           DeleteConfigTree of 4 subtrees of 200 nodes x 10 values (no backup file)
//   declaration-import  one import of a small package whose XML declaration holds 200 MB of
//                    blanks (valid XML: the encoding check and the reader must stay linear)
#include <chrono>
#include <cstdlib>
#include <functional>
#include <cstdio>
#include <fstream>
#include <string>

#include "CodePage.h"
#include "qzConfigManager.h"

namespace {

UnicodeString U(const std::string& s) { return platform::Utf8ToWide(s); }

[[noreturn]] void Fail(const char* what, TqzConfigManager& store) {
  std::fprintf(stderr, "%s failed: %s\n", what, platform::WideToUtf8(store.Message).c_str());
  std::exit(1);
}

void WriteDocument(const std::string& file, const std::string& root, int version) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<n7Document FormatVersion=\"1.5\" Type=\"Default\">"
      << "<Content RootNode=\"" << root << "\">";
  for (int n = 0; n < 200; ++n) {
    out << "<Node Name=\"n" << n << "\">";
    for (int v = 0; v < 10; ++v)
      out << "<Property Name=\"V" << v << "\" DataType=\"INT\">" << (version * 100000 + n * 10 + v) << "</Property>";
    out << "</Node>";
  }
  out << "</Content></n7Document>";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: configops_worker OP CONNECTION-STRING FOLDER\n");
    return 2;
  }
  const std::string op = argv[1];
  const std::string folder = argv[3];
  TqzConfigManager store(false, U(argv[2]), u"qz_configuration");
  store.BackupChanges = false;
  auto node = [](int i) { return U("/ops/n" + std::to_string(i % 100)); };
  std::function<void()> loop;
  if (op == "write" || op == "keepuser-write" || op == "read") {
    for (int i = 0; i < 100; ++i)
      if (!store.SetConfigValue(node(i), u"V", Variant(int32_t{-1}))) Fail("prepare", store);
    const bool keep = op == "keepuser-write";
    if (op == "read") {
      loop = [&] {
        for (int i = 0; i < 10000; ++i) store.GetConfigValue(node(i), u"V", Variant(), false);
      };
    } else {
      loop = [&, keep] {
        for (int i = 0; i < 2000; ++i)
          if (!store.SetConfigValue(node(i), u"V", Variant(int32_t{i}), keep)) Fail("write", store);
      };
    }
  } else if (op == "create") {
    for (int i = 0; i < 100; ++i)
      if (!store.SetConfigValue(node(i), u"V", Variant(int32_t{-1}))) Fail("prepare", store);
    loop = [&] {
      for (int i = 0; i < 2000; ++i)
        if (!store.SetConfigValue(node(i), U("C" + std::to_string(i)), Variant(int32_t{i}))) Fail("create", store);
    };
  } else if (op == "rename") {
    for (int i = 0; i < 100; ++i)
      if (!store.SetConfigValue(U("/ops/a" + std::to_string(i)), u"V", Variant(int32_t{i}))) Fail("prepare", store);
    loop = [&] {
      for (int i = 0; i < 1000; ++i) {
        const int k = i % 100;
        const bool forth = (i / 100) % 2 == 0;
        const std::string from = (forth ? "/ops/a" : "/ops/b") + std::to_string(k);
        if (!store.RenameKey(U(from), U((forth ? "b" : "a") + std::to_string(k)))) Fail("rename", store);
      }
    };
  } else if (op == "import" || op == "keepuser-import") {
    const std::string a = folder + "/ops-a.xml", b = folder + "/ops-b.xml";
    WriteDocument(a, "/ops", 1);
    WriteDocument(b, "/ops", 2);
    UnicodeString info;
    if (!store.Import(u"", U(a), info, nullptr, true, false, false, false, false)) Fail("prepare", store);
    const bool keep = op == "keepuser-import";
    loop = [&store, a, b, keep] {
      for (int i = 0; i < 4; ++i) {
        UnicodeString text;
        if (!store.Import(u"", U(i % 2 ? a : b), text, nullptr, true, false, false, keep, false)) Fail("import", store);
      }
    };
  } else if (op == "declaration-import") {
    const std::string file = folder + "/ops-decl.xml";
    {
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out << "<?xml version=\"1.0\" encoding=\"UTF-8\"";
      const std::string blanks(1 << 20, ' ');
      for (int i = 0; i < 200; ++i) out << blanks;
      out << "?>\n<n7Document FormatVersion=\"1.5\" Type=\"Default\"><Content RootNode=\"/decl\">"
          << "<Property Name=\"V\" DataType=\"INT\">1</Property></Content></n7Document>";
    }
    loop = [&store, file] {
      UnicodeString info;
      if (!store.Import(u"", U(file), info, nullptr, true, false, false, false, false)) Fail("import", store);
    };
  } else if (op == "delete") {
    // Each loop run deletes what this preparation imported.
    for (int i = 0; i < 4; ++i) {
      const std::string file = folder + "/ops-d" + std::to_string(i) + ".xml";
      WriteDocument(file, "/del" + std::to_string(i), 1);
      UnicodeString info;
      if (!store.Import(u"", U(file), info, nullptr, true, false, false, false, false)) Fail("prepare", store);
    }
    loop = [&] {
      for (int i = 0; i < 4; ++i)
        if (!store.DeleteConfigTree(U("/del" + std::to_string(i)))) Fail("delete", store);
    };
  } else {
    std::fprintf(stderr, "unknown operation %s\n", op.c_str());
    return 2;
  }
  const auto t0 = std::chrono::steady_clock::now();
  loop();
  std::printf("%.6f\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  return 0;
}
