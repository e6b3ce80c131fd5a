// Small reads of files that may be written in place, side by side with a reference build of this
// same program (another version of the library), rounds interleaved:
//   hive-plain     GetValue on a plain 234-byte hive
//   hive-linked    GetValue on a 2.7 MB hive with a second hard link
//   load-1k        LoadFileToString of a 1.4 KB file
//   udl            reading a .udl data-link file
//   list-1k        TStringList.LoadFromFile of a 1.4 KB list
// Each round runs `--calls` calls in a child process of each build and times the whole child.
//
//   smallreads_bench --reference /path/to/reference/smallreads_bench [--rounds 7] [--calls 100000]
//   smallreads_bench --worker <case> <calls> <folder>     (what each round runs)
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "CodePage.h"
#include "StringList.h"
#include "Udl.h"
#include "qzFiles.h"
#include "qzRegistry.h"

namespace {

void Write(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// The files each case reads, made once in `dir`.
void Prepare(const std::string& dir) {
  std::filesystem::create_directories(dir + "/plain");
  std::filesystem::create_directories(dir + "/linked");
  // 234 bytes.
  std::string small =
      "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\kesta\\System]\n"
      "\"Path\"=\"/opt/kesta\"\n\"Port\"=dword:00001267\n\"Name\"=\"kesta export service\"\n"
      "\"Mode\"=\"batch\"\n\"Level\"=dword:00000003\n";
  small.resize(234, '\n');
  Write(dir + "/plain/HKLM.reg", small);
  // 2.7 MB: many keys of a few values each, and a second hard link (a backup made with cp -al).
  std::string big = "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\kesta\\System]\n\"Port\"=dword:00001267\n";
  for (int k = 0; big.size() < 2700000; ++k)
    big += "\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\kesta\\Group" + std::to_string(k) +
           "]\n\"Text\"=\"a value of some length for this key, as settings have\"\n\"Count\"=dword:0000002a\n";
  // Written by this program's registry, as a hive is once it was written here (by this build:
  // the reference reads the same file).
  Write(dir + "/linked/HKLM.reg", big);
  ::setenv("KESTA_REGISTRY_DIR", (dir + "/linked").c_str(), 1);
  TqzRegistry::SetValue(HKEY_LOCAL_MACHINE, u"SOFTWARE\\kesta\\System", u"Port", Variant(4711), false);
  ::unlink((dir + "/linked/backup.reg").c_str());
  if (::link((dir + "/linked/HKLM.reg").c_str(), (dir + "/linked/backup.reg").c_str()) != 0) std::perror("link");
  std::string text;
  for (int i = 0; text.size() < 1400; ++i) text += "line " + std::to_string(i) + " of a small settings text\r\n";
  text.resize(1400);
  Write(dir + "/small.txt", text);
  Write(dir + "/list.txt", text);
  auto utf16 = [](const std::string& ascii) {
    std::string out = "\xFF\xFE";
    for (char c : ascii) {
      out.push_back(c);
      out.push_back('\0');
    }
    return out;
  };
  Write(dir + "/db.udl", utf16("[oledb]\r\n; Everything after this line is an OLE DB initstring\r\n"
                               "Provider=MSDASQL;DSN=kqf;DATABASE=kqf\r\n"));
}

int Worker(const std::string& which, long calls, const std::string& dir) {
  long bad = 0;
  if (which == "hive-plain" || which == "hive-linked") {
    ::setenv("KESTA_REGISTRY_DIR", (dir + (which == "hive-plain" ? "/plain" : "/linked")).c_str(), 1);
    for (long i = 0; i < calls; ++i) {
      const Variant v = TqzRegistry::GetValue(HKEY_LOCAL_MACHINE, u"SOFTWARE\\kesta\\System", u"Port", Variant(0), false);
      if (VarToStr(v) != u"4711") ++bad;
    }
  } else if (which == "load-1k") {
    const UnicodeString file = platform::Utf8ToWide(dir + "/small.txt");
    for (long i = 0; i < calls; ++i) {
      AnsiString data;
      if (!TqzFiles::LoadFileToString(file, data) || data.size() != 1400) ++bad;
    }
  } else if (which == "udl") {
    for (long i = 0; i < calls; ++i)
      if (platform::ReadUdlConnectionString(dir + "/db.udl").empty()) ++bad;
  } else if (which == "list-1k") {
    const UnicodeString file = platform::Utf8ToWide(dir + "/list.txt");
    for (long i = 0; i < calls; ++i) {
      TStringList list;
      list.LoadFromFile(file);
      if (list.Count() < 10) ++bad;
    }
  } else {
    std::fprintf(stderr, "unknown case %s\n", which.c_str());
    return 2;
  }
  if (bad) std::fprintf(stderr, "%s: %ld wrong results\n", which.c_str(), bad);
  return bad ? 1 : 0;
}

std::string Option(int argc, char** argv, const std::string& name, const std::string& fallback) {
  for (int i = 1; i + 1 < argc; ++i)
    if (argv[i] == name) return argv[i + 1];
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--worker") return Worker(argv[2], std::atol(argv[3]), argv[4]);
  const std::string reference = Option(argc, argv, "--reference", "");
  if (reference.empty()) {
    std::fprintf(stderr, "usage: %s --reference <this program built against the reference library> [--rounds N] [--calls N]\n", argv[0]);
    return 2;
  }
  const int rounds = std::atoi(Option(argc, argv, "--rounds", "7").c_str());
  const long calls = std::atol(Option(argc, argv, "--calls", "100000").c_str());
  const std::string self = std::filesystem::canonical("/proc/self/exe").string();
  const std::string dir = std::filesystem::temp_directory_path().string() + "/qz-smallreads-" + std::to_string(::getpid());
  Prepare(dir);
  struct Case {
    const char* name;
    long calls;
  };
  const Case cases[] = {{"hive-plain", calls}, {"hive-linked", calls}, {"load-1k", calls}, {"udl", calls}, {"list-1k", calls}};
  for (const Case& c : cases) {
    const std::string n = std::to_string(c.calls);
    auto run = [&](const std::string& program) {
      const auto r = qzbench::RunChild({program, "--worker", c.name, n, dir});
      if (r.exitCode != 0) throw std::runtime_error(std::string(c.name) + " failed in " + program);
      return r.seconds;
    };
    qzbench::Compare(std::string(c.name) + " x" + n, rounds, [&] { return run(self); }, [&] { return run(reference); }, 1.3);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
