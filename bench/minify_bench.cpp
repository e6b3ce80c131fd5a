// The style-sheet and script minifiers on texts of 1 Mi and 2 Mi characters (2 and 4 MB of
// UTF-16): ordinary text, statements and classes with regular expressions at line starts,
// hostile text (unclosed "/[", templates and strings, closers without openers, brackets never
// closed, strings left open), and style sheets whose escapes stand right before comments.
// Interleaved rounds, min and median ratio:
//
//   minify_bench [--rounds N]
//       each text at 2 Mi characters against twice the time of 1 Mi (linear time; goal at most 1.3).
//   minify_bench --versus OTHER [--rounds N]
//       each text at 2 Mi characters, this program's minifiers against OTHER's: OTHER is this
//       program built against another version of the minifiers (for instance the one before a
//       change: build bench/minify_bench.cpp with that version of src/framework/qzNetMinify.cpp).
//       Both run as child processes on the same text, one after the other, each timing only the
//       minifier's calls (goal: at most 1.3 times OTHER's time).
//   minify_bench --one CASE CHARACTERS REPEAT
//       the child's part: builds the text, minifies it once, then prints the seconds REPEAT more
//       calls take.
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "qzNetMinify.h"

namespace {

struct Case {
  const char* name;
  const char16_t* unit;  // repeated up to the size
  bool script;
};

const Case kCases[] = {
    {"script, ordinary", u"var x = a / b; // c\r\nif (/ab+c/.test(s)) { f('/* no */'); } /* x */\r\n", true},
    {"script, statements and classes",
     u"function f(a, b) {\n  if (a) { return a / b }\n  return /x\\/y/.test(b)\n}\n/a\\/\\//.test(s) && g()\n"
     u"const o = { k: [1, 2], m() { return this.k } }\nclass C extends B {\n  x\n  [k] = 1\n"
     u"  static y = () => {}\n}\nlet v\n/re/g.exec(s)\nfor (const i of o.k) { if (i) continue\n}\n"
     u"do n++; while (n < 3)\n/\\/\\*/.test(s)\nx = p.catch(f) / 2 // c\n",
     true},
    {"script, unclosed \"/[\" on one line", u"x = /[ a /[ b ", true},
    {"script, templates and strings", u"`${'/*'+`${\"a\\\"\"}`}` / 2 // c\n", true},
    {"script, closers without openers", u"} /a/g // c\n) / 2 /* d */\n", true},
    {"script, brackets never closed", u"f(function () { [ x / 2, /y/, {\n", true},
    {"style sheet, ordinary", u"a.b > c { color: red; /* note */ margin: 0 }\r\n/*! keep */\r\n", false},
    {"style sheet, comment marks in strings", u"a{content:\"/*\"} b{x:'*/'} /* c */\n", false},
    {"style sheet, open strings, comments between names", u"a{content:\"open\n} ul/* c */li{x:y} p{m:1px/**/2px}\n",
     false},
    {"style sheet, escapes before comments", u".icon-\\e900/* sep */ span{x:\\31/**/ 2} .a\\31\n/**/b{c:d} q\\ /**/r{}\n",
     false},
};

UnicodeString Build(const Case& c, size_t characters) {
  UnicodeString text;
  text.reserve(characters + 200);
  while (text.size() < characters) text += c.unit;
  return text;
}

size_t Minify(const Case& c, const UnicodeString& text) {
  return (c.script ? TqzNetWebText::CompressJavaScript(text) : TqzNetWebText::CompressCSS(text)).size();
}

size_t sink = 0;

// Seconds `repeat` calls take on the text.
double Calls(const Case& c, const UnicodeString& text, int repeat) {
  return qzbench::Time([&] {
    for (int i = 0; i < repeat; ++i) sink += Minify(c, text);
  });
}

// Runs `program --one CASE CHARACTERS REPEAT` and reads the seconds it prints.
double Child(const std::string& program, size_t index, size_t characters, int repeat) {
  const std::string command = "'" + program + "' --one " + std::to_string(index) + " " + std::to_string(characters) +
                              " " + std::to_string(repeat);
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) throw std::runtime_error("cannot start " + program);
  char line[128] = {};
  const bool read = std::fgets(line, sizeof line, p) != nullptr;
  if (::pclose(p) != 0 || !read) throw std::runtime_error(program + " failed: " + command);
  return std::strtod(line, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  constexpr size_t kOne = size_t{1} << 20, kTwo = size_t{2} << 20;
  // glibc hands large blocks back to the system on every free and its mmap threshold moves while
  // the program runs, so the same work costs page faults at some sizes and not at others. Keeping
  // freed memory makes the timings show the algorithms, as in the other text benchmarks.
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  if (argc == 5 && std::string(argv[1]) == "--one") {
    const Case& c = kCases[std::strtoul(argv[2], nullptr, 10)];
    const UnicodeString text = Build(c, std::strtoul(argv[3], nullptr, 10));
    sink += Minify(c, text);
    std::printf("%.6f\n", Calls(c, text, std::atoi(argv[4])));
    return sink == 0;
  }
  const int rounds = qzbench::IntOption(argc, argv, "--rounds", 7);
  std::string versus;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--versus") versus = argv[i + 1];
  for (size_t index = 0; index < std::size(kCases); ++index) {
    const Case& c = kCases[index];
    const UnicodeString one = Build(c, kOne), two = Build(c, kTwo);
    // Each timing repeats the calls enough times to last a tenth of a second or more.
    const int repeat = std::max(1, static_cast<int>(0.1 / std::max(1e-6, Calls(c, one, 1))) + 1);
    if (versus.empty()) {
      qzbench::Compare(std::string(c.name) + ": 2 Mi characters against twice 1 Mi (linear time), " +
                           std::to_string(repeat) + " calls a timing",
                       rounds, [&] { return Calls(c, two, repeat); }, [&] { return 2 * Calls(c, one, repeat); }, 1.3);
    } else {
      const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
      qzbench::Compare(std::string(c.name) + ": 2 Mi characters, this build against " + versus + ", " +
                           std::to_string(repeat) + " calls a timing",
                       rounds, [&] { return Child(self, index, kTwo, repeat); },
                       [&] { return Child(versus, index, kTwo, repeat); }, 1.3);
    }
  }
  std::printf("(%zu)\n", sink);
  return 0;
}
