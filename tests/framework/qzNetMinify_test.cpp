// The style-sheet and script minifiers (scripts checked by running them with node) and the XSS
// guard.
#include "qzNetMinify.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "CodePage.h"
#include "Exceptions.h"
#include "TestSupport.h"

namespace {

using W = TqzNetWebText;

std::string U8(const UnicodeString& s) { return platform::WideToUtf8(s); }

// Each script, as written and minified: node accepts the minified one, both exit cleanly and
// print the same, and the minified one is shorter.
void RunBeforeAndAfter(const qztest::TempDir& dir, const std::vector<const char*>& corpus) {
  int index = 0;
  for (const char* script : corpus) {
    const std::string original = dir.Path() + "/o" + std::to_string(index) + ".js";
    const std::string minified = dir.Path() + "/m" + std::to_string(index) + ".js";
    ++index;
    qztest::WriteFile(original, script);
    const std::string small = U8(W::CompressJavaScript(platform::Utf8ToWide(script)));
    qztest::WriteFile(minified, small);
    EXPECT_LT(small.size(), std::string(script).size());
    const auto check = qztest::RunProcess({"node", "--check", minified});
    EXPECT_EQ(check.ExitCode, 0) << check.Err << "\n" << small;
    const auto a = qztest::RunProcess({"node", original});
    const auto b = qztest::RunProcess({"node", minified});
    ASSERT_EQ(a.ExitCode, 0) << a.Err;
    EXPECT_EQ(b.ExitCode, 0) << b.Err;
    EXPECT_EQ(a.Out, b.Out) << small;
  }
}

TEST(CompressCSS, DropsCommentsAndLineBreaksKeepsBangComments) {
  struct Case {
    UnicodeString in, out;
  } cases[] = {
      {u"a {\r\n  color: red; /* note */\r\n}\r\n", u"a { color: red;  } "},
      {u"a{}\n/*! (c) x */\nb{}", u"a{} \r\n/*! (c) x */\r\n b{} "},
      {u"/* one\r\n two\r\n three */x{}", u"x{} "},
      {u"a/*/b", u"a/*/b "},              // "/*/" opens a block its "/" does not close
      {u"a/*/b*/c", u"a/**/c "},
      {u"a/*x b", u"a/*x b "},            // a block that is never closed stays
      // A kept comment or a string the sheet leaves open keeps its text to the end.
      {u"a{}\n/*! open\r\n  licence  ", u"a{} \r\n/*! open\r\n  licence  "},
      {u"a{}\n/*! kept */ b{}\n/*! open *", u"a{} \r\n/*! kept */\r\n b{} \r\n/*! open *"},
      {u"a{content:\"open  ", u"a{content:\"open  "},
      {u"a{content:'x\\31  ", u"a{content:'x\\31  "},
      {u"a//**/*b*/c", u"a//**/*b*/c "},  // a "/" and a "*" around a removed block stay apart
      {u"", u""},
      {u"\r\n\r\n", u"  "},
      {u"x{}\r/*! a */\r/*! b */", u"x{} \r\n/*! a */\r\n \r\n/*! b */\r\n "},
      // Marks inside strings are text.
      {u"a::before { content: \"/*\"; }\r\nb { color: red; }", u"a::before { content: \"/*\"; } b { color: red; } "},
      {u"a { content: '*/ /*'; } /* c */ b{}", u"a { content: '*/ /*'; }  b{} "},
      {u"a { content: \"\\\" /*\"; }\nb{}", u"a { content: \"\\\" /*\"; } b{} "},
      {u"q { quotes: \"/*!\" \"*/\"; }", u"q { quotes: \"/*!\" \"*/\"; } "},
      {u"u { background: url(\"a/*b.png\"); } /* x */", u"u { background: url(\"a/*b.png\"); }  "},
      // An unquoted url is one token: its "/*" opens no comment.
      {u"a{background:url(/img/*.png)} q{color:blue} /* c */", u"a{background:url(/img/*.png)} q{color:blue}  "},
      {u"a{b:URL( x/*y.png )}/*c*/", u"a{b:URL( x/*y.png )} "},
      {u"a{b:url(x\\)/*y)}/*c*/", u"a{b:url(x\\)/*y)} "},
      {u"a{b:myurl(/*c*/x)}", u"a{b:myurl(x)} "},  // a function of another name
      {u"a{b:url(x/*c*/", u"a{b:url(x/*c*/ "},    // a url that is not closed runs to the end
      {u"a/*c*/\\", u"a/**/\\"},  // no blank for the final backslash to escape
      // Between two tokens that would run together a comment leaves an empty one (a blank would be a
      // token of its own: a descendant combinator between two names); elsewhere it goes.
      {u"p{margin:1px/**/2px}", u"p{margin:1px/**/2px} "},
      {u"p{margin:1px/**//* two */2px}", u"p{margin:1px/**/2px} "},
      {u"@media/**/screen{}", u"@media/**/screen{} "},
      {u"p{x:1px+/**/2px;y:1/**/%;z:1/**/.5;w:-/**/.5}", u"p{x:1px+/**/2px;y:1/**/%;z:1/**/.5;w:-/**/.5} "},
      {u"div/**/.x/**/:hover/**/>/**/a{}", u"div.x:hover>a{} "},
      {u"a/**/b{x:y} ul/* list */li{x:y} ul /* list */li{}", u"a/**/b{x:y} ul/**/li{x:y} ul li{} "},
      {u"a.b\\/*c*/d{}", u"a.b\\/*c*/d{} "},  // an escaped "/" is part of the name
      // In a string a backslash before a line break (LF, CR LF or CR) continues the string: the
      // backslash, the line break and the next line's leading blanks are the string's text.
      {u"a{background:url(\"data:image/svg+xml,\\\n  <svg>\")}", u"a{background:url(\"data:image/svg+xml,\\\n  <svg>\")} "},
      {u"a{content:\"x \\\r\n  y\"}\r\nb{}", u"a{content:\"x \\\r\n  y\"} b{} "},
      {u"a{content:'x\\\r y'}\rb{}", u"a{content:'x\\\r y'} b{} "},
      {u"  p { content: \"a\\\n\tb \\\r\n\\\rc\" ;  }  ", u"p { content: \"a\\\n\tb \\\r\n\\\rc\" ;  } "},
      {u"a{content:\"say \\\"hi\\\n  there\\\"\"}", u"a{content:\"say \\\"hi\\\n  there\\\"\"} "},
      {u"p{content:\"a\\\n", u"p{content:\"a\\\n"},  // continued up to the end of the text
      {u"p{content:\"a", u"p{content:\"a"},  // no blank joins a string open at the end
      // Elsewhere the backslash stands for itself and its line break stays (a blank after it would
      // be an escaped blank); the next line is trimmed as any other.
      {u"a{b:c \\\n  d}", u"a{b:c \\\nd} "},
      {u".a\\\r\n  .b{}", u".a\\\r\n.b{} "},
      {u"x{a:b\\\\\n  c}", u"x{a:b\\\\ c} "},  // an escaped backslash escapes no line break
      // A line break ends a string that is still open and stays, with the string's blanks before it.
      {u"a{content:\"x\n  b:c\\\n  d}", u"a{content:\"x\nb:c\\\nd} "},
      {u"a{content:\"x  \r\n}\r\nb{color:red}", u"a{content:\"x  \r\n} b{color:red} "},
      {u"a{content:'x\r}\rb{}", u"a{content:'x\r} b{} "},
      {u"a{content:\"x\fy\"}b{}", u"a{content:\"x\fy\"}b{}"},  // a form feed ends it too
      {u"a{content:\"x \f  \n}b{}", u"a{content:\"x \f }b{} "},
      // A blank that a backslash escapes at the end of a line is a character of the name.
      {u".a\\ \n.b{}", u".a\\  .b{} "},
      {u".a\\\t\n.b{}", u".a\\\t .b{} "},
      // Quotes in comments and unquoted urls open no string; a "/*" in such a url opens no comment.
      {u"/* say \"hi */ p{x:y\\\n  z}", u" p{x:y\\\nz} "},
      {u"/* it's */a{content:\"x\\\n  y\"}", u"a{content:\"x\\\n  y\"} "},
      {u"a{background:url(/i/*.png);content:\"x\\\n  y\"}/* c */", u"a{background:url(/i/*.png);content:\"x\\\n  y\"} "},
      {u"q{b:url(a\"b) \\\n  c}", u"q{b:url(a\"b) \\\nc} "},
      // An ordinary comment ends at its own "*/", also when it holds "/*!"; a quote in a comment
      // hides no kept comment; the text of the sheet is never taken for anything else.
      {u"/* a /*! b */ p{color:red} /* c */ q{x:y}", u" p{color:red}  q{x:y} "},
      {u"/* it's */ a{b:c} /*! licence */ d{e:f}", u" a{b:c} \r\n/*! licence */\r\n d{e:f} "},
      {u"/* \"x */ a{b:c}\n/*! licence */", u" a{b:c} \r\n/*! licence */\r\n "},
      {u"a{content:'<###LicenseReplacer1###>'} /*! x */", u"a{content:'<###LicenseReplacer1###>'} \r\n/*! x */\r\n "},
      // A backslash before a line break keeps the blanks of the line after it that are not leading.
      {u"a{b:c}\n@media  \\\n| b{}", u"a{b:c} @media  \\\n| b{} "},
      {u"a{b:c}\\", u"a{b:c}\\"},  // a backslash that ends the text gets no blank to escape
      // "url(" written with escapes or in capitals is a url: its "/*" opens no comment.
      {u"a{b:\\75 rl(/x/*y.png)} c{d:e} /* f */", u"a{b:\\75 rl(/x/*y.png)} c{d:e}  "},
      {u"a{b:u\\rl(/x/*y.png)} /* f */", u"a{b:u\\rl(/x/*y.png)}  "},
      {u"a{b:url(\f\"x)/*y\")} /* f */", u"a{b:url(\f\"x)/*y\")}  "},
  };
  for (const auto& c : cases) EXPECT_EQ(U8(W::CompressCSS(c.in)), U8(c.out)) << U8(c.in);
}

TEST(CompressJavaScript, LineRulesOfTheMinifier) {
  struct Case {
    UnicodeString in, out;
  } cases[] = {
      {u"var a = 1; // one\r\nvar b = 2;", u"var a = 1; var b = 2;"},
      // A hashbang line, also after a byte order mark.
      {u"#!/usr/bin/env node\r\nvar a = 1; // c", u"#!/usr/bin/env node\nvar a = 1;"},
      {u"\uFEFF#!/usr/bin/env node\r\nvar a = 1; // c", u"\uFEFF#!/usr/bin/env node\nvar a = 1;"},
      {u"a;\r\n/* x\r\n y\r\n z */\r\nb;", u"a;    b;"},
      {u"s = \"// no /* comment */\";", u"s = \"// no /* comment */\";"},
      {u"s = '/* kept */';  // gone", u"s = '/* kept */';"},
      {u"x = a / b / c;", u"x = a / b / c;"},
      {u"x = /ab+c'/.test(s); y = 'q'; // c", u"x = /ab+c'/.test(s); y = 'q';"},
      {u"/*! licence */\r\nvar a;", u"/*! licence */\r\nvar a;"},
      {u"/*! two\r\nlines */\r\nvar a;", u"/*! two\r\nlines */\r\nvar a;"},
      {u"s = 'it\\'s // here'; // gone", u"s = 'it\\'s // here';"},
      {u"t = `a // b\r\n  /* c */ ${x} d`; // e", u"t = `a // b\r\n  /* c */ ${x} d`;"},
      {u"var i = 5\r\ni++", u"var i = 5\ni++"},
      {u"a = b\r\n  + c\r\n  / d", u"a = b + c / d"},
      {u"x = y\r\n/z/g.exec(q)", u"x = y /z/g.exec(q)"},
      {u"return\r\n  value", u"return\nvalue"},
      {u"a/**/b", u"a b"},
      {u"{\r\n  f()\r\n}\r\n", u"{ f() }"},
      {u"f(); /* a */ g();", u"f();   g();"},
      // After a "}" (a block or an arrow function's body) a line that may begin a statement of its
      // own keeps its line break; other lines join.
      {u"const f = () => {}\r\n[1].map(f)", u"const f = () => {}\n[1].map(f)"},
      {u"f = () => {\r\n}\r\n  (g)()", u"f = () => { }\n(g)()"},
      {u"f = () => {}\r\n`t`", u"f = () => {}\n`t`"},
      {u"f = () => {}\r\n+a\r\n-b", u"f = () => {}\n+a -b"},
      {u"f = () => {} // c\r\n/r/.test(c)", u"f = () => {}\n/r/.test(c)"},
      {u"x = {\r\n  a: 1\r\n}\r\n.a\r\n* 2", u"x = { a: 1 } .a * 2"},
      // U+2028 and U+2029 are characters inside strings and templates, line breaks outside them.
      {u"s = 'a\u2028,b' + \"\u2029\" + `\u2028`", u"s = 'a\u2028,b' + \"\u2029\" + `\u2028`"},
      {u"var i = 5\u2028i++\u2029j()", u"var i = 5\ni++\nj()"},
      // A "/" after a statement's end opens a regular expression on a line of its own; after an
      // expression's end it divides.
      {u"function f() {}\r\n/\\/\\//.test(s)", u"function f() {}\n/\\/\\//.test(s)"},
      {u"if (a) b()\r\nelse {}\r\n/\\/\\*/.test(s)", u"if (a) b()\nelse {}\n/\\/\\*/.test(s)"},
      {u"do x(); while (a)\r\n/c/.test(s)", u"do x(); while (a)\n/c/.test(s)"},
      {u"if (a)\r\n  /c/.test(s)", u"if (a)\n/c/.test(s)"},
      {u"let b\r\n/c/.test(s)", u"let b\n/c/.test(s)"},
      {u"for (;;) { break\r\n/c/.test(s) }", u"for (;;) { break\n/c/.test(s) }"},
      {u"x = {}\r\n/2/i", u"x = {}\n/2/i"},
      {u"x = f(a)\r\n/2/i", u"x = f(a) /2/i"},
      {u"x = function () {} /2/i", u"x = function () {} /2/i"},
      {u"x = p.catch(f) / 2 / i", u"x = p.catch(f) / 2 / i"},
      // A "}" without its "{": the line from the "/" on is kept as written.
      {u"a = 1 }\r\n  /b/g  // c\r\nd", u"a = 1 }\n/b/g  // c\nd"},
      // Other lines that stay apart.
      {u"class A {\r\n  x\r\n  [k] = 1\r\n  *g() {}\r\n}", u"class A { x\n[k] = 1\n*g() {} }"},
      {u"let b\r\n[1].map(f)\r\nlet c\r\n= 2", u"let b\n[1].map(f)\nlet c = 2"},
      {u"a\r\n  --> c  \r\nb <!-- d\r\ne", u"a\n--> c\nb <!-- d\ne"},
      {u"", u""},
  };
  for (const auto& c : cases) EXPECT_EQ(U8(W::CompressJavaScript(c.in)), U8(c.out)) << U8(c.in);
}

// Scripts that the minifier must leave working: node accepts the output and it prints the same.
TEST(CompressJavaScript, MinifiedScriptsRunTheSameUnderNode) {
  const char* const corpus[] = {
      R"(// numbers and strings
var total = 0; /* running sum */
for (var i = 1; i <= 10; i++) {
  total += i * 2; // doubled
}
console.log("total: " + total, 'a // b', "c /* d */ e");
)",
      R"(/*! keep this notice */
function fib(n) {
  /* a block
     over lines */
  if (n < 2) { return n; }
  return fib(n - 1) + fib(n - 2);
}
var ratio = fib(20) / fib(10) / 2;
console.log(fib(15), ratio.toFixed(3));
)",
      R"(var words = "alpha beta  gamma".split(/\s+/);
var re = /ab+c/i;
var s = 'x/y/z';
console.log(words.length, re.test("xABBBC"), s.split('/').join('|'));
function check(t) {
  return /^[a-z]+$/.test(t);
}
console.log(check("abc"), check("ab1"));
)",
      R"(var o = { a: 1, b: [1, 2, 3], c: 'it\'s' };
var keys = Object.keys(o);  // a, b, c
/*! second
    kept block */
var out = [];
for (var k of keys) { out.push(k + '=' + JSON.stringify(o[k])); }
console.log(out.join('; '));
var half = o.b.map(function (v) { return v / 2; });
console.log(half);
)",
  };
  qztest::TempDir dir("minify");
  RunBeforeAndAfter(dir, std::vector<const char*>(std::begin(corpus), std::end(corpus)));
}

// Scripts with the constructs a line-based minifier breaks: escaped quotes, statements without
// semicolons, template literals, regular expressions, a division that begins a line.
TEST(CompressJavaScript, TrickyScriptsRunTheSameUnderNode) {
  const std::vector<std::string> corpus = {
      R"(var a = 'it\'s // not a comment', b = "say \"/* no */\"", c = 'back\\'
var d = "tab\there" // a comment
console.log(a, b, c, d)
)",
      R"(var i = 5
i++
var j = i
--j
let k = [1, 2, 3]
const f = function () { return 7 }
;[k[0], k[1]] = [k[1], k[0]]
console.log(i, j, k, f())
function g() {
  return
    42
}
console.log(g())
)",
      R"(const who = 'world'
const t = `hello ${who} // not a comment
  /* still text */ ${`nested ${1 + 1} // ${'x'}`}
   indented line`
const u = `braces ${ {a: 1}.a } and ${ (() => { return '}' })() }`
console.log(t)
console.log(u)
)",
      R"(var s = 'a/b/c'
var parts = s.split(/\//)
var re = /[/'"]+/g
var n = 10
var half = n
/2
var q = 'x'.replace(/x/, '/* y */')
console.log(parts, '"it\'s"'.replace(re, '-'), half, q)
if (/a\/b/.test('a/b')) console.log('slash')
var m = 8 / 2 / 2, r = (m) / 2
console.log(m, r, typeof /x/, [/y/][0].source)
)",
      R"(var x = 1 /* a */ + /* b */ 2
// a whole line
/* several
   lines */ var y = x
+ 3
var z = y // z
++z
var w = { v: 1 }
/*! kept */
console.log(x, y, z, w.v, 1.5e+3, .5, 0x1F)
var o = {
  get value() { return 4 },
  set value(v) {},
}
console.log(o.value)
)",
      R"(let total = 0
for (const v of [1, 2, 3]) total += v
const label = total > 5
  ? 'big'
  : 'small'
const arrow = (p) =>
  p * 2
console.log(total, label, arrow(4))
var str = 'line one \
line two'
console.log(str)
class C {
  static n = 3
  get twice() { return C.n * 2 }
}
console.log(new C().twice)
)",
  };
  qztest::TempDir dir("minify2");
  std::vector<const char*> scripts;
  for (const auto& s : corpus) scripts.push_back(s.c_str());
  RunBeforeAndAfter(dir, scripts);
}

// Lines after an arrow function's body that begin a statement of their own ("(", "[", a template,
// "+", "-", a regular expression), and raw U+2028 / U+2029 inside strings and templates (each
// script prints the code points of its strings) and as line breaks outside them.
TEST(CompressJavaScript, ArrowBodiesAndLineSeparatorsRunTheSameUnderNode) {
  const std::string LS = "\xE2\x80\xA8", PS = "\xE2\x80\xA9";
  const std::vector<std::string> corpus = {
      R"(const out = []
const double = (v) => { return v * 2 }
[1, 2].map(double).forEach((v) => out.push(v))   // a new statement, not "{...}[1, 2]"
const noop = () => {}
(function () { out.push('call') })()
const later = async () => {
  await null
}
`a${1}b`.split('').forEach((c) => out.push(c))
const plus = () => { out.push('body') }
+out.push('plus')
const minus = () => {}
-out.push('minus')
const re = () => {}
/ab+c/.test('xabbc') && out.push('regex')
if (out.length) {
  out.push('block')
}
(out.push('after block'))
const obj = { a: 1 }
[0]
console.log(out.join(','), double(2), typeof noop, typeof later, typeof plus, typeof minus, typeof re, obj)
)",
      "// separators inside strings and templates\n"
      "const s = 'a" + LS + ",b'   // one string\n"
      "const d = \"c" + PS + "d\"\n"
      "const t = `e" + LS + "${1 + 1}" + PS + "f`\n"
      "const codes = (x) => [...x].map((c) => c.codePointAt(0).toString(16)).join(' ')\n"
      "console.log([s, d, t].map(codes).join(' | '), s.length, d.length, t.length)\n",
      "// separators as line breaks\n"
      "var i = 5" + LS + "i++" + PS + "var j = i  // a comment ends at U+2028" + LS + "--j\n"
      "function f() {\n  return" + PS + "    42\n}\n"
      "console.log(i, j, f())\n",
  };
  qztest::TempDir dir("minify3");
  std::vector<const char*> scripts;
  for (const auto& s : corpus) scripts.push_back(s.c_str());
  RunBeforeAndAfter(dir, scripts);
}

// The statements after which a line may begin with a regular expression (a "/" there opens one, and
// the line break before it ends the statement), and the lines that must stay apart for another
// reason: the text before and after the regular expression's line, "#" standing for a number that
// keeps names apart.
struct StatementEnd {
  const char* before;
  const char* after;
};
const StatementEnd kStatementEnds[] = {
    {"function f#() {}", ""},
    {"if (s) { n.push('if#') }", ""},
    {"if (s) {} else { n.push('else#') }", ""},
    {"{ n.push('block#') }", ""},
    {"const g# = () => {}", ""},
    {"const h# = async () => { await null }", ""},
    {"class C# {}", ""},
    {"class D# { static { n.push('static#') } }", ""},
    {"switch (s) { case 'x': break }", ""},
    {"try { n.push('try#') } catch { n.push('catch#') }", ""},
    {"try { n.push('try#') } catch (e) {} finally { n.push('finally#') }", ""},
    {"for (let i = 0; i < 2; i++) {\n  n.push('loop#')\n  break", "}"},
    {"for (let i = 0; i < 2; i++) {\n  if (i === 0) continue", "}"},
    {"L#: for (let i = 0; i < 2; i++) {\n  if (i === 0) continue L#", "}"},
    {"L#: {\n  n.push('label#')\n  break L#", "}"},
    {"do n.push('do#'); while (n.length < 0)", ""},
    {"do {\n  n.push('do#')\n} while (n.length < 0)", ""},
    {"if (s)", ""},
    {"if (!s) n.push('no'); else", ""},
    {"for (const c of 'ab')", ""},
    {"while (n.length % 7 && n.length < 40)", ""},
    {"with (Math)", ""},
    {"let b#", ""},
    {"var a#, b#", ""},
    {"let a# = 1, b#", ""},
    {"const t# = 1\nlet b#", ""},
    {"x = p.catch(0)\nfunction k#() {}", ""},
};
// Regular expressions with the marks of a line comment and a block comment inside them.
const char* const kRegexLines[] = {
    R"(/\/\//.test(s) && n.push('slashes#'))",
    R"(/\/\*/.test(s) && n.push('star#'), n.push('*/'))",
    R"(/[/*]{2}c\*\//g.exec(s) ? n.push('class#') : n.push('none#'))",
};
std::string Numbered(std::string text, size_t number) {
  for (size_t at; (at = text.find('#')) != std::string::npos;) text.replace(at, 1, std::to_string(number));
  return text;
}

// Each pair [original, minified] through node with acorn (node-acorn, a parser nobody here wrote):
// "same" when the minified script parses to the same syntax tree (positions aside), else the error.
// `sourceType`: "script" or "module".
std::vector<std::string> SyntaxTreesCompared(const std::vector<std::pair<std::string, std::string>>& pairs,
                                             const std::string& sourceType = "script") {
  const std::string script = R"(
const acorn = require('acorn')
const strip = (n) => Array.isArray(n) ? n.map(strip) : n && typeof n === 'object'
  ? Object.fromEntries(Object.entries(n).filter(([k]) => !['start', 'end', 'loc', 'range'].includes(k)).map(([k, v]) => [k, strip(v)]))
  : n
const tree = (text) => JSON.stringify(strip(acorn.parse(text, { ecmaVersion: 'latest', sourceType: process.argv[1] })))
let input = ''
process.stdin.on('data', (d) => (input += d))
process.stdin.on('end', () => {
  for (const [a, b] of JSON.parse(input)) {
    let verdict, original
    try { original = tree(a) } catch (e) { verdict = 'original: ' + e.message }
    if (verdict === undefined) {
      try { verdict = tree(b) === original ? 'same' : 'another tree' } catch (e) { verdict = 'minified: ' + e.message }
    }
    console.log(verdict)
  }
})
)";
  nlohmann::json input = nlohmann::json::array();
  for (const auto& [a, b] : pairs) input.push_back({a, b});
  // acorn reads nested brackets by recursion, and how much stack a level takes depends on how far
  // node has compiled the parser yet (a busy machine compiles later): a stack of 64 MiB where the
  // limits allow one, else the most the main thread's 8 MiB allows.
  const auto r = qztest::RunProcess(
      {"sh", "-c",
       "if ulimit -s 65536 2>/dev/null; then exec node --stack-size=48000 \"$@\"; else exec node --stack-size=6000 \"$@\"; fi",
       "node", "-e", script, sourceType},
      input.dump(), {"NODE_PATH=/usr/share/nodejs"});
  std::vector<std::string> verdicts;
  std::istringstream lines(r.Out);
  for (std::string line; std::getline(lines, line);) verdicts.push_back(line);
  EXPECT_EQ(r.ExitCode, 0) << r.Err;
  return verdicts;
}

bool AcornInstalled() {
  return qztest::RunProcess({"node", "-e", "require('acorn')"}, {}, {"NODE_PATH=/usr/share/nodejs"}).ExitCode == 0;
}

// A regular expression that begins a line after each of the statement ends above (with "//" and
// "/*" inside it): the minified script parses to the same tree as the original, each separately,
// and each family's script prints the same when run.
TEST(CompressJavaScript, RegexAtALineStartAfterAStatementKeepsItsMeaning) {
  if (qztest::RunProcess({"node", "--version"}).ExitCode != 0) GTEST_SKIP() << "node is not installed";
  const std::string prelude = "var s = 'a//b/*c*/', n = [], x = 0, p = { catch: (v) => v }\n";
  const std::string print = "console.log(n.join(','))\n";
  std::vector<std::pair<std::string, std::string>> pairs;
  std::vector<std::string> scripts;
  for (const auto& end : kStatementEnds) {
    std::string script = prelude;
    size_t number = 0;
    for (const char* regex : kRegexLines) {
      for (const char* between : {"\n", "  // a comment\n", " /* a\n comment */\n"}) {
        ++number;
        std::string piece = Numbered(std::string(end.before) + between + regex + "\n" + end.after + "\n", number);
        std::string alone = prelude + piece + print;
        pairs.emplace_back(alone, U8(W::CompressJavaScript(platform::Utf8ToWide(alone))));
        script += piece;
      }
    }
    scripts.push_back(script + print);
  }
  // Nesting deeper than the minifier keeps track of.
  for (const auto& [open, close, next] : {std::tuple{"[", "]", "\n/ 2 /i\n"}, std::tuple{"{", "}", "\n/\\/\\//.test(s)\n"}}) {
    std::string deep = prelude + "x = 1, i = 2\n";
    if (*open == '[') deep += "x = ";
    for (int k = 0; k < 5000; ++k) deep += open;
    for (int k = 0; k < 5000; ++k) deep += close;
    deep += next;
    pairs.emplace_back(deep, U8(W::CompressJavaScript(platform::Utf8ToWide(deep))));
  }
  if (AcornInstalled()) {
    const auto verdicts = SyntaxTreesCompared(pairs);
    ASSERT_EQ(verdicts.size(), pairs.size());
    for (size_t i = 0; i < pairs.size(); ++i)
      EXPECT_EQ(verdicts[i], "same") << pairs[i].first << "\n---- minified:\n" << pairs[i].second;
  } else {
    ADD_FAILURE() << "node-acorn is not installed (scripts/install-deps): syntax trees not compared";
  }
  qztest::TempDir dir("minify-regex");
  std::vector<const char*> texts;
  for (const auto& t : scripts) texts.push_back(t.c_str());
  RunBeforeAndAfter(dir, texts);
}

// Lines that must stay apart for reasons of their own: in a class body a field without a value
// before a line that starts with "[" or "*"; a name declared without a value before a line that
// starts with "[", "(", a template, "+" or "-"; and the HTML-like comments of scripts, "<!--"
// anywhere and "-->" at the start of a line (also after a comment over lines), which keep their
// text and their line.
TEST(CompressJavaScript, LinesThatEndAStatementOfTheirOwnRunTheSame) {
  const std::vector<std::string> corpus = {
      R"(const k = 'key'
class C {
  x
  [k] = 2
  y
  *gen() { yield 1 }
  static z
  ['w']() { return 3 }
  v = [1, 2]
  [1] = 4
}
const c = new C()
console.log(c.x, c.key, c.y, [...c.gen()], C.z, c.w(), c.v)
)",
      R"(const out = []
let b
[1, 2].forEach((v) => out.push(v))
let c
(function () { out.push('call') })()
var d, e
`t`.split('').forEach((v) => out.push(v))
let f
+out.push('plus')
const g = 1, h = 2
-out.push('minus')
let i
= 5
console.log(out.join(','), b, c, d, e, f, g, h, i)
)",
      R"(const out = []
out.push(1)
--> a comment, and so is out.push(2)
   --> indented /* not a block
out.push(3) /*
*/ --> after a comment over lines out.push(4)
out.push(5) <!-- the rest of the line, out.push(6)
out.push(7); x = 2
-->x
console.log(out.join(','))
var x
)",
  };
  qztest::TempDir dir("minify-apart");
  std::vector<const char*> scripts;
  for (const auto& s : corpus) scripts.push_back(s.c_str());
  RunBeforeAndAfter(dir, scripts);
}

// Scripts and modules whose statements end where a line break stands, words that are names in one
// place and operators in another, "/*!" comments where a line break would change the statement,
// Unicode spaces, and HTML-like comments inside a template's "${...}": acorn reads each minified
// text to the same syntax tree as the original.
TEST(CompressJavaScript, StatementEndsNamesAndKeptCommentsKeepTheSyntaxTree) {
  if (!AcornInstalled()) GTEST_SKIP() << "node-acorn is not installed (scripts/install-deps)";
  const std::vector<std::string> scripts = {
      // After "debugger" a line that could continue an expression begins a statement of its own.
      "debugger\n(function () { x = 1 })()\n", "debugger\n[1, 2].forEach(f)\n", "debugger\n`t`.at(0)\n",
      "debugger\n+x\n", "debugger\n-x\n", "debugger\n/a\\/\\/b/.test(s) // c\n",
      // A hashbang is a line of its own, whatever the next line begins with.
      "#!/usr/bin/env node\n;(async () => { x = 1 })()\n", "#!/usr/bin/env node\n(f)()\n",
      "#!/usr/bin/env node\n[1].map(f)\n", "#!/usr/bin/env node\n`t`\n", "#!/usr/bin/env node\n+x\n",
      "#! node  \r\nx = 1\n",
      // A kept comment never puts a line break where one changes the statement.
      "function f(x) { return /*! c */ x }\n", "function f() { throw /*! c */ new Error('e') }\n",
      "a: for (;;) { break /*! c */ a }\n", "b: for (;;) { continue /*! c */ b }\n",
      "function* g(x) { yield /*! c */ x }\n", "x /*! c */ ++\ny /*! c */ --\n", "f = (a) /*! c */ => a\n",
      "async /*! c */ function h() {}\n", "x = 1 /*! c */\n/*! d */ y = 2\n", "a = b /*! c */ + c\n",
      // "of", "yield" and "await" as names, and private names spelled like keywords: "/" divides.
      "var of = 10, x = of / 2 // c\n* 3\n", "for (const of of [1]) x = of / 2 // c\n* 3\n",
      "for (x of /a\\/\\//.exec(s)) y = 1\n", "var yield = 10, x = yield / 2 // c\n* 3\n",
      "function f() { var yield = 4; return yield / 2 // c\n}\n", "var await = 10, x = await / 2 // c\n* 3\n",
      "function f() { var await = 4; return await / 2 // c\n}\n",
      "class A { #return = 10; #of = 2; f() { return this.#return / 2 // c\n} g() { return this.#of / 1 // d\n} }\n",
      // ... and as operators, a regular expression after them.
      "function* g() { yield /a\\/\\//.source }\n", "async function h() { await /a\\/\\//.source }\n",
      "f = async () => { await /a\\/\\//.source }\n", "f = async () => await /a\\/\\//.source\n",
      "function f() { return async () => g(await /a\\/\\//.source) }\n",
      // Unicode spaces separate words.
      "var\u2003a = 1,\u3000b = 2\u205f;\u00a0c = a\u2002+\u2009b\n",
      "function f(s) { return\u2003/a\\/\\//.test(s) }\n", "x = typeof\u3000/y\\/\\//\n",
      // "<!--", and "-->" at a line's start, inside "${...}" are comments in a script.
      "var a = 5, b = 2\nvar t = `${a\n--> b\n}`\nif (t) {\n  a = 1\n}\n",
      "var b = 1, t = `${b <!-- c\n}`\n",
  };
  const std::vector<std::string> modules = {
      "import x from 'a'\n(function () {})()\n", "import 'a'\n[1].map(f)\n", "export * from 'a'\n`t`\n",
      "export { y } from 'b'\n/re\\/\\//.test(s) // c\n", "import z from 'c'\n+z\n", "import w from 'd'\n-w\n",
      "import * as v from \"e\"\n(v)\n",
      // In a module "<!--" and "-->" are operators, also inside "${...}".
      "let a = 5, b = 2\nlet t = `${a <!--b}`\nif (t) {\n  a = 1\n}\nlet u = `x${a}y`\n",
      "await /a\\/\\//.source\n",
  };
  for (const auto& [texts, type] : {std::pair{&scripts, "script"}, std::pair{&modules, "module"}}) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& text : *texts) pairs.emplace_back(text, U8(W::CompressJavaScript(platform::Utf8ToWide(text))));
    const auto verdicts = SyntaxTreesCompared(pairs, type);
    ASSERT_EQ(verdicts.size(), pairs.size());
    for (size_t i = 0; i < pairs.size(); ++i)
      EXPECT_EQ(verdicts[i], "same") << type << ": " << pairs[i].first << "\n---- minified:\n" << pairs[i].second;
  }
  // Generator and async methods (whose "yield" and "await" acorn's reader takes for names): node
  // runs them the same.
  qztest::TempDir dir("minify-methods");
  RunBeforeAndAfter(dir, {R"(const k = 'kk', out = []
const o = {
  *g() { yield /a\/\//.source },   // one
  async h() { return await /b\/\//.source },   // two
  async *i() { yield /c\/\//.source }
}
class C {
  static async *m() { yield /x\/\//.source }
  [k]() { return /y\/\//.source }
  *#p() { yield /z\/\//.source }
  q() { return this.#p().next().value }
}
out.push(o.g().next().value)
o.h().then(async (v) => {
  out.push(v, (await o.i().next()).value, (await C.m().next()).value, new C().kk(), new C().q())
  console.log(out.join(' '))
})
)"});
}

// npm's own modules (lib/base-cmd.js among them) and the libraries it loads, minified: npm runs a
// few commands that need no network from the minified files and answers as it does from the
// originals. A first run lists the files node loads; a hook given to node with "-r" then compiles
// the minified text of each in place of the file.
TEST(CompressJavaScript, NpmRunsTheSameFromMinifiedModules) {
  if (qztest::RunProcess({"node", "--version"}).ExitCode != 0) GTEST_SKIP() << "node is not installed";
  std::string cli = qztest::RunProcess({"sh", "-c", "readlink -f \"$(command -v npm)\""}).Out;
  while (!cli.empty() && cli.back() == '\n') cli.pop_back();
  if (cli.size() < 11 || cli.compare(cli.size() - 11, 11, "npm-cli.js") != 0) {
    cli.clear();
    for (const char* c : {"/usr/share/nodejs/npm/bin/npm-cli.js", "/usr/lib/node_modules/npm/bin/npm-cli.js"})
      if (qztest::Exists(c)) cli = c;
  }
  if (cli.empty()) GTEST_SKIP() << "npm is not installed";

  qztest::TempDir dir("minify-npm");
  const std::string d = dir.Path();
  qztest::WriteFile(d + "/hook.js", R"(
const fs = require('fs')
const Module = require('module')
const list = process.env.QZ_HOOK_LIST
const load = Module._extensions['.js']
if (process.env.QZ_HOOK_MODE === 'record') {
  Module._extensions['.js'] = function (m, file) {
    fs.appendFileSync(list, file + '\n')
    return load(m, file)
  }
} else {
  const map = new Map(fs.readFileSync(list, 'utf8').split('\n').filter(Boolean).map((l) => l.split('\t')))
  Module._extensions['.js'] = function (m, file) {
    const minified = map.get(file)
    if (minified === undefined) return load(m, file)
    fs.appendFileSync(process.env.QZ_HOOK_USED, file + '\n')
    m._compile(fs.readFileSync(minified, 'utf8'), file)
  }
}
)");
  std::filesystem::create_directories(d + "/project/node_modules/dep");
  qztest::WriteFile(d + "/project/package.json",
                    R"({"name": "probe", "version": "1.2.3", "dependencies": {"dep": "^2.0.0"}})");
  qztest::WriteFile(d + "/project/node_modules/dep/package.json", R"({"name": "dep", "version": "2.1.0"})");
  const std::vector<std::vector<std::string>> commands = {
      {"--version"}, {"help"}, {"ls", "--json"}, {"pkg", "get", "name", "version"}, {"config", "get", "registry"},
      {"ls", "--parseable", "--all"}, {"run"}, {"explain", "dep"},
  };
  auto run = [&](const std::string& mode, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"sh", "-c", "cd \"$0\" && exec node -r \"$@\"", d + "/project", d + "/hook.js",
                                     cli};
    argv.insert(argv.end(), args.begin(), args.end());
    return qztest::RunProcess(argv, {},
                              {"QZ_HOOK_MODE=" + mode, "QZ_HOOK_LIST=" + d + "/" + mode + ".list",
                               "QZ_HOOK_USED=" + d + "/used.list", "npm_config_cache=" + d + "/cache",
                               "npm_config_userconfig=" + d + "/npmrc", "npm_config_update_notifier=false",
                               "npm_config_offline=true", "npm_config_fund=false", "npm_config_audit=false",
                               "npm_config_loglevel=warn", "NO_COLOR=1"});
  };
  std::vector<qztest::ProcessResult> originals;
  for (const auto& c : commands) {
    originals.push_back(run("record", c));
    EXPECT_EQ(originals.back().ExitCode, 0) << c[0] << ": " << originals.back().Err;
  }

  // Every file that was loaded, minified.
  std::vector<std::string> files;
  {
    std::istringstream in(qztest::ReadFile(d + "/record.list"));
    for (std::string line; std::getline(in, line);)
      if (std::find(files.begin(), files.end(), line) == files.end()) files.push_back(line);
  }
  ASSERT_FALSE(files.empty()) << originals[0].ExitCode << " " << originals[0].Out << originals[0].Err;
  const bool baseCommand = std::any_of(files.begin(), files.end(), [](const std::string& f) {
    return f.ends_with("/lib/base-cmd.js") || f.ends_with("/lib/base-command.js");
  });
  EXPECT_TRUE(baseCommand) << "npm's base command module was not loaded";
  std::string map;
  size_t before = 0, after = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string text = qztest::ReadFile(files[i]);
    const std::string small = U8(W::CompressJavaScript(platform::Utf8ToWide(text)));
    before += text.size();
    after += small.size();
    const std::string path = d + "/m" + std::to_string(i) + ".js";
    qztest::WriteFile(path, small);
    map += files[i] + "\t" + path + "\n";
  }
  qztest::WriteFile(d + "/minified.list", map);
  EXPECT_LT(after, before);

  for (size_t i = 0; i < commands.size(); ++i) {
    const auto r = run("minified", commands[i]);
    EXPECT_EQ(r.ExitCode, originals[i].ExitCode) << commands[i][0] << ": " << r.Err;
    EXPECT_EQ(r.Out, originals[i].Out) << commands[i][0];
    EXPECT_EQ(r.Err, originals[i].Err) << commands[i][0];
  }
  // The minified files were the ones that ran, every one of them.
  std::set<std::string> used;
  {
    std::istringstream in(qztest::ReadFile(d + "/used.list"));
    for (std::string line; std::getline(in, line);) used.insert(line);
  }
  EXPECT_EQ(used, std::set<std::string>(files.begin(), files.end()));
}

// Style sheets read by tinycss2 (python3-tinycss2) before and after: the same tokens, comments
// aside, and whitespace where it stands between two tokens (in a selector it is a combinator):
// only whitespace at the ends of a list, next to a {} block or a ";", may come or go, and a run of
// it counts as one.
void ExpectSameTokensForTinycss2(const std::vector<std::string>& sheets) {
  std::string input = "[";
  for (size_t i = 0; i < sheets.size(); ++i) {
    const std::string small = U8(W::CompressCSS(platform::Utf8ToWide(sheets[i])));
    input += (i ? "," : "") + nlohmann::json::array({sheets[i], small}).dump();
  }
  input += "]";
  std::string out;
  try {
    out = qztest::RunPython(R"(
import json, sys
try:
    import tinycss2
except ImportError:
    print('missing'); sys.exit(0)
def norm(tokens):
    items = []
    for t in tokens:
        if t.type == 'comment':
            continue
        if t.type == 'whitespace':
            if items and items[-1] != 'ws':
                items.append('ws')
        elif t.type.endswith('block'):
            items.append([t.type, norm(t.content)])
        elif t.type == 'function':
            items.append(['function ' + t.name, norm(t.arguments)])
        else:
            items.append(t.type + ' ' + t.serialize())
    quiet = lambda x: (isinstance(x, list) and x[0] == '{} block') or x == 'literal ;'
    return [x for k, x in enumerate(items)
            if x != 'ws' or not (k == len(items) - 1 or quiet(items[k - 1]) or quiet(items[k + 1]))]
for before, after in json.load(sys.stdin):
    a = norm(tinycss2.parse_component_value_list(before))
    b = norm(tinycss2.parse_component_value_list(after))
    print(json.dumps([a == b, before, after, a, b]))
)",
                            {}, input);
  } catch (const std::exception& e) {
    FAIL() << e.what();
  }
  if (out == "missing\n") GTEST_SKIP() << "python3-tinycss2 is not installed (scripts/install-deps)";
  std::istringstream lines(out);
  size_t count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    const auto row = nlohmann::json::parse(line);
    EXPECT_TRUE(row[0].get<bool>()) << "before: " << row[1] << "\nafter:  " << row[2] << "\n"
                                    << row[3].dump() << "\n" << row[4].dump();
  }
  EXPECT_EQ(count, sheets.size());
}
TEST(CompressCSS, TokensStayTheSameForACssTokenizer) {
  const std::vector<std::string> sheets = {
      "a{background:url(/img/*.png)} q{color:blue} /* c */",
      "a { background: URL( /a/*b*/c.png ) no-repeat } b { color: red }",
      "a{background:url(x\\).png/*x*/)} c{d:e}",
      "a{background:url( \"x/*y\" )} /* c */ b{}",
      "p{margin:1px/**/2px}\np { margin: 1px/**//* two\n lines */2px; padding:0 }",
      "@media/**/screen{a{b:c}}",
      "p{x:calc(1px+/**/2px);y:1/**/%;z:1/**/.5;w:-/**/1px;v:#/**/fff}",
      "div/**/.x/**/:hover/**/>/**/a{}",
      "a//**/*b*/c{}",
      "a[x|/**/=y]{}a[x~/**/=y]{}",
      "/*! kept */\na{b:c}/*! second */d{e:f}",
      "a.b\\/*c*/d{}",
      "a{b:url(x/*y",
      "a{background:url(\"data:image/svg+xml,<svg width=\\\"1\\\" \\\n  xmlns=\\\"http://www.w3.org/2000/svg\\\">\\\n</svg>\")}",
      "p{content:\"one \\\r\n  two\"}\r\nq{content:'a\\\r\n\tb'}",
      "p{content:\"one \\\r  two\"}\rq{quotes:'\\\r' \"x\\\n  y\"}",
      "a{b:c \\\n  d}\n.x\\\r\n  .y{}",
      ".a\\\t\n.b{}",
      "/* it's */a{content:\"x\\\n  y\"}",
      "a{background:url(/i/*.png);content:\"x\\\n  y\"}/* c */",
      // A string left open at a line's end ends there: the rules after it stay rules.
      "a{content:\"open\n}\nb{color:red}\nc{d:e}",
      "a{content:'open  \r\n}\r\nb{color:red}",
      "a{content:\"x\fy\"}b{c:d}",
      "a{quotes:\"a\" \"b\n}\np{x:y} /* \" */ q{r:s}",
      // Comments between two names of a selector, or where a blank would be a token.
      "a/**/b{color:red} ul/* list */li{color:blue} ul /* list */ li{x:y}",
      "@media screen and/**/(min-width:1px){a{b:c}} p:not(a/**/b){}",
      "p{w:-/**/.5;v:1/**/e3}",
      "a/*/b{c:d}",
      "a/*/b*/c{d:e}",
      "/* a /*! b */ p{color:red} /* c */ q{x:y}",
      "/* it's */ a{b:c} /*! licence */ d{e:f}",
      "a{content:'<###LicenseReplacer1###>'} /*! x */ b{c:d}",
      "a{b:c}\n@media  \\\n| b{}",
      "a{b:\\75 rl(/x/*y.png)} c{d:e} /* f */",
      "a{b:u\\rl(/x/*y.png)} /* f */",
      "a{b:url(\f\"x)/*y\")} /* f */ c{d:e}",
      "a\\ /* c */\\62 {}",
      // A hex escape at a line's end, ended by a blank or by the line break itself, before an
      // indented line (a descendant) or one that is not (none).
      ".a\\31 \n  .b{}", ".a\\31\n  .b{}", ".a\\31\r\n\t.b{}", ".a\\31\n.b{}", ".a\\31 \r\n.b{}",
      ".a\\00003A\n .b{}", "a{content:\"\\31\n  x\"}b{c:d}", "a{content:'\\41\r\n'}",
      // A comment right after a hex escape ends it: what follows stays apart from the escape.
      ".icon-\\e900/* sep */ span{color:red}", "a{x:\\31/**/ 2}", ".a\\31\n/**/b{c:d}",
      // Strings and kept comments the sheet leaves open.
      "a{content:\"open  ", "a{b:c}\n/*! open\n  x  ",
  };
  ExpectSameTokensForTinycss2(sheets);
}

// A hex escape ends at its sixth digit or at the one blank after it; a comment right after it ends
// it too, and what followed the comment must stay apart from the escape once the comment is gone
// (".icon-\\e900/* sep */ span" stays a descendant selector, "\\31/**/ 2" two tokens). Every
// combination of an escape, the comments after it and what follows them.
TEST(CompressCSS, WhatEndsAnEscapeStaysWhenACommentGoes) {
  const std::vector<std::string> escapes = {"\\31", "\\e900", "\\3", "\\123456", "\\31 ", "\\31\t",
                                            "\\\\31", "\\g", "\\ ", "x\\31\r\n"};
  const std::vector<std::string> comments = {"/**/", "/* sep */", "/**//* two */", "/*x*/\n"};
  const std::vector<std::string> after = {" span", "span", "\n  b", "\t.b", " 2", "2", "f", "  \\32", "-x", ""};
  std::vector<std::string> sheets;
  for (const std::string& e : escapes)
    for (const std::string& c : comments)
      for (const std::string& a : after) {
        sheets.push_back(".icon-" + e + c + a + "{color:red} q{x:y}");
        sheets.push_back("a{x:" + e + c + a + ";y:z}");
      }
  ExpectSameTokensForTinycss2(sheets);
}

TEST(XSSProtection, AttackVectorsAreRefused) {
  struct Case {
    UnicodeString text;
    bool full;
    bool raises;
  } cases[] = {
      {u"hello", false, false},
      {u"<SCRIPT>", false, true},
      {u"&#60;script&#62;", false, true},
      {u"< script", false, true},
      {u"<ilayer>", true, true},
      {u"<ilayer>", false, false},
      {u"&{alert(1)}", false, true},                        // "&{" looked for before "&" goes
      {u"&#100;ocument.cookie", false, true},               // reference decoded before zeros go
      {u"&#0000100;ocument.cookie", false, true},
      {u"&#x6A;avascript:alert(1)", false, true},
      {u"&#X6a&#x61;vascript:", false, true},
      {u"jav&#x09;ascript:", false, true},                 // a tab reference between letters
      {u"JaVaScRiPt:alert(1)", false, true},
      {u"java script:x", false, true},                      // blanks are removed
      {u"<img src=x onerror=alert(1)>", true, true},
      {u"<svg/onload=alert(1)>", true, true},
      {u"<meta http-equiv=\"refresh\">", true, true},
      {u"x=String.fromCharCode(88)", false, true},
      {u"data:text/html;base64,PHNjcmlwdD4=", false, true},
      {u"&#60&#115&#99&#114&#105&#112&#116", false, true},  // "<script" without semicolons
      {u"<scr#10#53pt", false, true},                       // "#10" + "5" decoded: "#105" is "i"
      {u"<scr#1&05pt", false, true},                        // "#105" once "&" is gone
      {u"#10#53 #1&05", false, false},                      // references to harmless letters
      {u"%3Cscript", false, false},                         // percent escapes are not decoded
      {u"Tom & Jerry; 100 % fine #1", true, false},
      {u"", false, false},
  };
  for (const auto& c : cases) {
    bool raised = false;
    try {
      W::XSSProtection(c.text, false, false, u"", c.full, u"");
    } catch (const Exception& e) {
      raised = true;
      EXPECT_EQ(std::string(e.what()), "found possible XSS attack!");
    }
    EXPECT_EQ(raised, c.raises) << U8(c.text) << (c.full ? " (full)" : "");
  }
  // Own tokens replace the lists.
  EXPECT_THROW(W::XSSProtection(u"my evil text", false, false, u"", false, u"\"EVIL\",\"bad\""), Exception);
  EXPECT_EQ(W::XSSProtection(u"<script>", false, false, u"", false, u"\"evil\""), u"<script>");
}

TEST(XSSProtection, QuotingEscapesMarkup) {
  struct Case {
    UnicodeString text, allowed;
    bool errorWhenQuote;
    UnicodeString out;  // empty: raises
  } cases[] = {
      {u"a<b", u"", false, u"a&lt;b"},
      {u"a<b", u"", true, u""},
      {u"a<b", u"<", true, u"a<b"},
      {u"ok", u"", true, u"ok"},
      {u"a;b#c&d\"e'f(g)h/i>", u"", false, u"a&#59;b&#35;c&amp;d&quot;e&#39;f&#40;g&#41;h&#47;i&gt;"},
      {u"a&b;(c)", u"&(", false, u"a&b&#59;(c&#41;"},
  };
  for (const auto& c : cases) {
    if (c.out.empty()) {
      EXPECT_THROW(W::XSSProtection(c.text, true, c.errorWhenQuote, c.allowed, false, u""), Exception);
    } else {
      EXPECT_EQ(U8(W::XSSProtection(c.text, true, c.errorWhenQuote, c.allowed, false, u"")), U8(c.out));
    }
  }
}

}  // namespace
