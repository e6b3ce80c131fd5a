#include "qzNetMinify.h"

#include <algorithm>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "Exceptions.h"
#include "StringList.h"
#include "SysUtils.h"
#include "qzStrings.h"
#include "qzToolsEvo2.h"

namespace {

constexpr auto npos = UnicodeString::npos;
constexpr std::u16string_view kCRLF = u"\r\n";

// A line break to a style-sheet tokenizer: it ends a string that is still open.
bool IsCssNewline(char16_t c) { return c == u'\n' || c == u'\r' || c == u'\f'; }

// The position after the quoted string that opens at `at` (a backslash escapes the next
// character, CR LF included); a string that is not closed ends before the next line break that no
// backslash escapes, or at the end of the text.
size_t SkipCssString(std::u16string_view text, size_t at) {
  const char16_t quote = text[at];
  size_t i = at + 1;
  while (i < text.size() && text[i] != quote) {
    if (IsCssNewline(text[i])) return i;
    if (text[i] == u'\\')
      i += i + 2 < text.size() && text[i + 1] == u'\r' && text[i + 2] == u'\n' ? 3 : 2;
    else
      ++i;
  }
  return std::min(text.size(), i + 1);
}

// A character of a CSS name (an identifier, the unit of a dimension, a hash's name).
bool IsCssNameChar(char16_t c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_' ||
         c == u'-' || c >= 0x80;
}

bool IsCssDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

bool IsCssHexDigit(char16_t c) {
  return IsCssDigit(c) || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

bool IsCssBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == u'\f'; }

// Whether the name that ends right before `at` spells "url" (in any case, letters written as escapes
// too: "URL", "\75 rl", "u\rl"), read from the name's first character on as a style-sheet
// tokenizer reads it.
bool NameBeforeIsUrl(std::u16string_view text, size_t at) {
  // Back to the name's start: name characters, escapes, and the blank that ends a hex escape.
  size_t from = at;
  while (from > 0) {
    const char16_t c = text[from - 1];
    if (IsCssNameChar(c) || c == u'\\') {
      --from;
      continue;
    }
    if (IsCssBlank(c)) {
      size_t k = from - 1;
      size_t hex = 0;
      while (k > 0 && hex < 6 && IsCssHexDigit(text[k - 1])) --k, ++hex;
      if (hex > 0 && k > 0 && text[k - 1] == u'\\') {
        from = k - 1;
        continue;
      }
    }
    break;
  }
  if (at - from < 3) return false;
  // Forward, decoding escapes; the name must be "url" exactly and end at `at`.
  static constexpr std::u16string_view url = u"url";
  size_t i = from, got = 0;
  while (i < at) {
    uint32_t c = text[i];
    if (c == u'\\') {
      if (i + 1 >= at) return false;
      if (IsCssHexDigit(text[i + 1])) {
        uint32_t value = 0;
        size_t k = i + 1;
        for (; k < at && k < i + 7 && IsCssHexDigit(text[k]); ++k)
          value = value * 16 + (IsCssDigit(text[k]) ? text[k] - u'0' : (text[k] | 0x20) - u'a' + 10);
        if (k < at && IsCssBlank(text[k])) k += text[k] == u'\r' && k + 1 < at && text[k + 1] == u'\n' ? 2 : 1;
        c = value;
        i = k;
      } else {
        c = text[i + 1];
        i += 2;
      }
    } else {
      ++i;
    }
    if (got >= url.size() || (c | 0x20) != url[got]) return false;
    ++got;
  }
  return got == url.size();
}

// Whether the "(" at `at` opens an unquoted "url(...)". Such a url is one token whose text may
// hold "/*" ("url(/img/*.png)") or a quote; "url(" with a quoted string is a function like any other.
bool OpensUnquotedUrl(std::u16string_view text, size_t at) {
  if (at < 3 || !NameBeforeIsUrl(text, at)) return false;
  size_t i = at + 1;
  while (i < text.size() && IsCssBlank(text[i])) ++i;
  return i >= text.size() || (text[i] != u'"' && text[i] != u'\'');
}

// When the "(" at `at` opens an unquoted "url(...)", the position after its ")" (the end of the
// text when it is not closed); otherwise `at` + 1.
size_t SkipCssUrl(std::u16string_view text, size_t at) {
  if (!OpensUnquotedUrl(text, at)) return at + 1;
  size_t i = at + 1;
  while (i < text.size() && text[i] != u')') i += text[i] == u'\\' ? 2 : 1;
  return std::min(text.size(), i + 1);
}

// The first position at or after `from`, outside quoted strings, unquoted urls and escapes, where
// `mark` stands.
size_t FindOutsideStrings(std::u16string_view text, std::u16string_view mark, size_t from) {
  size_t i = from;
  const size_t n = text.size();
  while (i < n) {
    const char16_t c = text[i];
    if (c > u'/' && c != u'\\') {  // letters, digits and most signs: nothing to look at
      ++i;
      continue;
    }
    switch (c) {
      case u'/':
        if (text.substr(i, mark.size()) == mark) return i;
        ++i;
        break;
      case u'(': i = SkipCssUrl(text, i); break;
      case u'\\': i += 2; break;  // an escaped character is part of a name
      case u'"':
      case u'\'': i = SkipCssString(text, i); break;
      default: ++i;
    }
  }
  return npos;
}

// Whether the two characters, once the comment between them is gone, would run into one token or
// form another ("1px/**/2px", "a/**/(", "#/**/x", "+/**/1", "-/**/.5", "//**/*", "|/**/="): then
// an empty comment stays between them, since a blank would be a token of its own ("a/**/b" is no
// descendant selector, "and/**/(" no media query). Elsewhere ("a/**/.b", "x/**/:hover",
// "1px/**/;") the comment goes without a trace.
bool CssCharsJoin(char16_t a, char16_t b) {
  if (IsCssNameChar(a) || a == u'\\') {
    if (IsCssNameChar(b) || b == u'\\' || b == u'(') return true;
    if ((IsCssDigit(a) || a == u'-') && (b == u'%' || b == u'.')) return true;
    if (a == u'-' && b == u'>') return true;  // "-->"
    return false;
  }
  switch (a) {
    case u'#':
    case u'@': return IsCssNameChar(b) || b == u'\\';
    case u'.':
    case u'+': return IsCssDigit(b) || b == u'.';
    case u'/': return b == u'*';
    case u'<': return b == u'!';  // "<!--"
    case u'|': return b == u'|' || b == u'=';
    case u'$':
    case u'*':
    case u'^':
    case u'~': return b == u'=';
    default: return false;
  }
}

bool IsCssLineBreak(char16_t c) { return c == u'\r' || c == u'\n'; }

// Every line of the text (CR, LF and CR LF end a line; a final line break opens no further line)
// trimmed of its leading and trailing blanks and control characters and followed by one blank,
// in one pass. A line that ends inside a quoted string keeps its trailing blanks and its line
// break: a style-sheet tokenizer ends the string there, and the next line is read as rules, not
// as the string's text (a form feed ends a string as well, and stays). A backslash and the character it escapes stay together as written, so that a blank
// a backslash escapes at a line's end is not trimmed. A backslash before a line break escapes the
// line break: inside a quoted string it continues the string on the next line, so the backslash,
// the line break and the next line's leading blanks (characters of the string) all stay as
// written; elsewhere the backslash stands for itself and the line break stays, as the blank that
// would replace it would be escaped. To know where strings are, comments and unquoted urls are read
// as RemoveComments reads them, so that a quote inside them opens no string.
//
// `afterKept`: a kept comment stands right before the text, on its line; `beforeKept`: one follows
// right after it, on its line (the blanks next to it are then inside the line, and stay).
UnicodeString JoinTrimmedLines(std::u16string_view text, bool afterKept = false, bool beforeKept = false) {
  enum class In { Code, String, Comment, Url };
  In in = In::Code;
  char16_t quote = 0;
  size_t commentEnd = 0;  // in a comment: the position after its "*/" (npos: not closed)
  UnicodeString out;
  out.reserve(text.size());
  const size_t n = text.size();
  size_t i = 0;
  bool lineStart = !afterKept;  // the blanks at the start of this line are dropped
  bool lineOpen = afterKept;    // characters since the last line break that was not escaped
  size_t blanksFrom = npos;  // the blanks since the last character kept on this line
  bool trailingEscape = false;
  // A character that needs no look: it changes no state, and lines and blanks are not its concern.
  auto plain = [](char16_t c) {
    return c > u'/' ? c != u'\\' : c > u' ' && c != u'"' && c != u'\'' && c != u'/' && c != u'(' && c != u')';
  };
  auto lineBreakAt = [&](size_t at) {
    return (text[at] == u'\r' && at + 1 < n && text[at + 1] == u'\n') ? size_t{2} : size_t{1};
  };
  while (i < n) {
    const char16_t c = text[i];
    if (in == In::Comment && i >= commentEnd) in = In::Code;
    if (in == In::String && (IsCssLineBreak(c) || c == u'\f')) {
      // The string ends here, open: its blanks and the line break stay as written.
      in = In::Code;
      if (blanksFrom != npos) out.append(text.substr(blanksFrom, i - blanksFrom));
      const size_t length = c == u'\f' ? 1 : lineBreakAt(i);
      out.append(text.substr(i, length));
      i += length;
      lineStart = c != u'\f';
      lineOpen = c == u'\f';
      blanksFrom = npos;
      continue;
    }
    if (IsCssLineBreak(c)) {
      out += u' ';
      i += lineBreakAt(i);
      lineStart = true;
      lineOpen = false;
      blanksFrom = npos;
      continue;
    }
    lineOpen = true;
    if (c <= u' ') {
      if (!lineStart && blanksFrom == npos) blanksFrom = i;
      ++i;
      continue;
    }
    if (blanksFrom != npos) out.append(text.substr(blanksFrom, i - blanksFrom));
    blanksFrom = npos;
    lineStart = false;
    size_t next = i + 1;
    if (c == u'\\' && in != In::Comment && next >= n) {
      trailingEscape = true;  // a backslash that ends the text escapes nothing a blank could be
    } else if (c == u'\\' && in != In::Comment) {
      if (IsCssLineBreak(text[next])) {
        // The next line starts here: its leading blanks are looked at one by one.
        next += lineBreakAt(next);
        lineStart = in != In::String;
        lineOpen = false;
        out.append(text.substr(i, next - i));
        i = next;
        continue;
      }
      if (IsCssHexDigit(text[next])) {
        // A hex escape: up to six digits and the one blank or line break (CR LF as one) after
        // them, which belongs to the escape. That one stays, a line break as a blank, so that
        // blanks or a line break after it still separate what stands around them ('.a\31 ' and
        // then '  .b' on the next line: a descendant).
        size_t end = next + 1;
        while (end < n && end < next + 6 && IsCssHexDigit(text[end])) ++end;
        if (end < n && IsCssLineBreak(text[end])) {
          out.append(text.substr(i, end - i));
          out += u' ';
          i = end + lineBreakAt(end);
          lineStart = false;  // the next line's leading blanks are blanks after the escape
          lineOpen = false;
          continue;
        }
        if (end < n && (text[end] == u' ' || text[end] == u'\t' || text[end] == u'\f')) ++end;
        next = end;
      } else {
        ++next;
      }
    } else if (in == In::Code) {
      if (c == u'"' || c == u'\'') {
        in = In::String;
        quote = c;
      } else if (c == u'/' && next < n && text[next] == u'*') {
        const size_t e = text.find(u"*/", i + 2);
        commentEnd = e == npos ? npos : e + 2;
        in = In::Comment;
        ++next;
      } else if (c == u'(' && OpensUnquotedUrl(text, i)) {
        in = In::Url;
      }
    } else if ((in == In::String && c == quote) || (in == In::Url && c == u')')) {
      in = In::Code;
    }
    while (next < n && plain(text[next])) ++next;
    out.append(text.substr(i, next - i));
    i = next;
  }
  // Blanks that end a string the text leaves open are the string's last characters.
  if (in == In::String && blanksFrom != npos) {
    out.append(text.substr(blanksFrom));
    blanksFrom = npos;
  }
  if (beforeKept) {
    if (blanksFrom != npos) out.append(text.substr(blanksFrom));
    return out;
  }
  // (No blank at the end of a string the text leaves open: it would become part of the string; nor
  // after a backslash that ends it, which the blank would make an escaped blank.)
  if (lineOpen && in != In::String && !trailingEscape) out += u' ';
  return out;
}

// The kept comments: each block from "/*!" to the next "*/" (or the end of the text, when none
// follows) that stands outside quoted strings, unquoted urls and other comments (a "/*!" inside an
// ordinary comment is its text, and that comment ends at its own "*/"), as the ranges
// [first, second).
std::vector<std::pair<size_t, size_t>> FindKeptComments(std::u16string_view text) {
  std::vector<std::pair<size_t, size_t>> kept;
  size_t i = 0;
  for (;;) {
    const size_t p = FindOutsideStrings(text, u"/*", i);
    if (p == npos) break;
    const size_t e = text.find(u"*/", p + 2);
    const bool bang = p + 2 < text.size() && text[p + 2] == u'!';
    if (e == npos) {
      // One that is never closed runs to the end of the text; kept, it stays as written.
      if (bang) kept.emplace_back(p, text.size());
      break;
    }
    if (bang && e >= p + 3) kept.emplace_back(p, e + 2);
    i = e + 2;
  }
  return kept;
}

enum class CssEscapeEnd {
  None,     // the text does not end with an escape
  OpenHex,  // with a hex escape that nothing has ended yet: "\\31", "\\e900"
  Name,     // with another escape ("\\.", "\\ ") or a hex escape and the blank that ends it ("\\31 ")
};

// What the text before a removed comment ends with, as a style-sheet tokenizer reads it: a hex
// escape takes up to six hex digits and then one blank (CR LF as one). A backslash escapes only
// where the backslashes before it are even in number ("\\\\31" is an escaped backslash and "31").
CssEscapeEnd EscapeAtEnd(std::u16string_view text) {
  auto escapes = [&](size_t backslash) {  // the backslash at that position starts an escape
    size_t run = 0;
    while (run < backslash && text[backslash - 1 - run] == u'\\') ++run;
    return run % 2 == 0;
  };
  const size_t n = text.size();
  // A hex escape, perhaps with its blank: the backslash within the seven characters before.
  size_t digitsEnd = n;
  if (n > 0 && IsCssBlank(text[n - 1])) digitsEnd = n >= 2 && text[n - 2] == u'\r' && text[n - 1] == u'\n' ? n - 2 : n - 1;
  size_t k = digitsEnd;
  while (k > 0 && digitsEnd - k < 6 && IsCssHexDigit(text[k - 1])) --k;
  if (k < digitsEnd && k > 0 && text[k - 1] == u'\\' && escapes(k - 1))
    return digitsEnd == n ? CssEscapeEnd::OpenHex : CssEscapeEnd::Name;
  // Any other character a backslash escapes is part of a name, whatever it is ("\\ ").
  if (n >= 2 && text[n - 2] == u'\\' && escapes(n - 2)) return CssEscapeEnd::Name;
  return CssEscapeEnd::None;
}

// Removes every block from "/*" to the next "*/" after it (so "/*/" opens a block that "/" does
// not close, as a style-sheet tokenizer reads it). A comment separates the tokens around it: where
// they would run together without it, an empty comment "/**/" stays in its place. Marks inside
// quoted strings and unquoted urls are text ('content: "/*"', "url(/img/*.png)").
UnicodeString RemoveComments(const UnicodeString& text) {
  UnicodeString out;
  out.reserve(text.size());
  size_t i = 0;
  const size_t n = text.size();
  bool removed = false;  // a comment was removed right before i
  auto append = [&](size_t from, size_t to) {
    if (from == to) return;
    if (removed && !out.empty()) {
      switch (EscapeAtEnd(out)) {
        case CssEscapeEnd::OpenHex:
          // The comment ended the hex escape; a blank after it would become part of the escape
          // (".icon-\\e900/**/ span" is no ".icon-\\e900 span"): one blank ends it instead.
          if (IsCssBlank(text[from])) out += u' ';
          else if (CssCharsJoin(u'a', text[from])) out += u"/**/";
          break;
        case CssEscapeEnd::Name:
          // The escape, with the blank that ends it, is part of a name like any name character.
          if (CssCharsJoin(u'a', text[from])) out += u"/**/";
          break;
        case CssEscapeEnd::None:
          if (CssCharsJoin(out.back(), text[from])) out += u"/**/";
          break;
      }
    }
    removed = false;
    out.append(text, from, to - from);
  };
  while (i < n) {
    const size_t p = FindOutsideStrings(text, u"/*", i);
    const size_t e = p == npos ? npos : text.find(u"*/", p + 2);
    if (e == npos) break;
    append(i, p);
    removed = true;
    i = e + 2;
  }
  append(i, n);
  return out;
}

// ---- The script minifier ------------------------------------------------------------------------
//
// One pass over the script that knows its tokens as far as the minifier needs them: strings with
// their backslash escapes, template literals (kept as written, line breaks and all, with the code
// of their "${...}" parts minified), regular expression literals, comments, and line breaks.
// Comments go (a "/*!" comment stays on a line of its own; an HTML-like comment "<!--" or a
// "-->" that starts a line stays as written, on its line); lines are trimmed; a line break becomes
// a blank where that cannot change what the script means, and stays a line break where the rules
// of automatic semicolon insertion could make it end a statement ("var i = 5" then "i++",
// "return" then a value, ...).
//
// A "/" opens a regular expression or divides according to the token before it. For the tokens
// that may end an expression or a statement, the minifier keeps a stack of the open brackets and
// what each one is: a ")" divides after a call or a group and starts a regular expression after
// "if (...)", "while (...)" (a do-while's end too), "for (...)", "with (...)"; a "}" divides
// after an object literal or the body of a function or class expression and starts one after a
// block or the body of a declaration or arrow function. After "break", "continue", a label they
// name and a name a "var", "let" or "const" declares without a value, a "/" can only begin a new
// statement. Where the brackets do not match, a "/" could be either: the line from it on is kept
// as written, between line breaks.

enum class JsToken { None, Punct, Close, Update, Word, Literal };
// Whether "yield" or "await" is an operator where it stands: no (a name), yes, or not known.
enum class JsContext : unsigned char { No, Yes, Unknown };
// What a "/" after a token is.
enum class JsSlash { Divides, Regex, Unknown };

bool IsJsLineBreak(char16_t c) { return c == u'\n' || c == u'\r' || c == 0x2028 || c == 0x2029; }
// The blanks of a script: controls, and the space separators of Unicode (U+00A0, U+1680,
// U+2000 to U+200A, U+202F, U+205F, U+3000) and U+FEFF.
bool IsJsUnicodeBlank(char16_t c) {
  return c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F || c == 0x205F || c == 0x3000 ||
         c == 0xFEFF;
}
bool IsJsBlank(char16_t c) { return (c <= 32 && !IsJsLineBreak(c)) || (c >= 0xA0 && IsJsUnicodeBlank(c)); }
inline bool IsJsWordChar(char16_t c) {
  if (c < 0x80) [[likely]]
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_' ||
           c == u'$' || c == u'\\';
  return !IsJsLineBreak(c) && !IsJsUnicodeBlank(c);
}

// What the minifier needs to know of a keyword.
enum : unsigned {
  kRegexAfter = 1,        // a "/" after it opens a regular expression
  kEndsNoExpression = 2,  // it is no operand: a line break after it inserts no semicolon before an operator
  kStatementAfter = 4,    // a statement may follow it on the same line ("else", "do", ...)
  kControl = 8,           // a "(" after it holds a condition or a loop's head, not a call's arguments
  kNoJoinAfter = 16,      // a line break after it ends the statement whatever follows
  kDeclares = 32,         // "var", "let", "const"
  kRestricted = 64,       // a line break after it ends the statement ("return", "break", ...)
  // The words the minifier looks for by name.
  kJumps = 128,        // "break", "continue": a label may follow
  kFor = 256,          // "for" ("for await (")
  kAwait = 512,
  kExports = 1024,     // "export", "default": a declaration may follow
  kAsync = 2048,
  kFunction = 4096,
  kClass = 8192,
  kStatic = 16384,
  kExport = 32768,
  kFrom = 65536,      // "from", "import": a module's name may follow (not kept as the word's flags)
  kImport = 131072,
};

// Whether the word is the keyword (of a known length: no search for its end).
template <size_t N>
bool Is(std::u16string_view w, const char16_t (&keyword)[N]) {
  return w.size() == N - 1 && w[0] == keyword[0] && std::equal(w.begin() + 1, w.end(), keyword + 1);
}

unsigned KeywordFlags(std::u16string_view w) {
  constexpr unsigned op = kRegexAfter | kEndsNoExpression;
  if (w.size() < 2 || w.size() > 10 || w[0] < u'a' || w[0] > u'y') return 0;
  switch (w.size()) {
    case 2:
      if (Is(w, u"in") || Is(w, u"of")) return op;
      if (Is(w, u"do")) return op | kStatementAfter;
      if (Is(w, u"if")) return kEndsNoExpression | kControl;
      return 0;
    case 3:
      if (Is(w, u"new")) return op;
      if (Is(w, u"var")) return kEndsNoExpression | kDeclares;
      if (Is(w, u"let")) return kEndsNoExpression | kDeclares | kNoJoinAfter;
      if (Is(w, u"for")) return kEndsNoExpression | kControl | kFor;
      if (Is(w, u"try")) return kEndsNoExpression | kStatementAfter;
      if (Is(w, u"get") || Is(w, u"set")) return kNoJoinAfter;
      return 0;
    case 4:
      if (Is(w, u"void") || Is(w, u"case")) return op;
      if (Is(w, u"else")) return op | kStatementAfter;
      if (Is(w, u"from")) return kFrom;
      if (Is(w, u"with")) return kEndsNoExpression | kControl;
      return 0;
    case 5:
      if (Is(w, u"throw")) return op | kNoJoinAfter | kRestricted;
      if (Is(w, u"yield")) return op | kNoJoinAfter | kRestricted;
      if (Is(w, u"await")) return op | kAwait;
      if (Is(w, u"break")) return op | kNoJoinAfter | kRestricted | kJumps;
      if (Is(w, u"while")) return kEndsNoExpression | kControl;
      if (Is(w, u"catch")) return kEndsNoExpression | kControl | kStatementAfter;
      if (Is(w, u"const")) return kEndsNoExpression | kDeclares;
      if (Is(w, u"class")) return kEndsNoExpression | kClass;
      if (Is(w, u"async")) return kNoJoinAfter | kAsync;
      return 0;
    case 6:
      if (Is(w, u"return")) return op | kNoJoinAfter | kRestricted;
      if (Is(w, u"typeof") || Is(w, u"delete")) return op;
      if (Is(w, u"switch")) return kEndsNoExpression | kControl;
      if (Is(w, u"export")) return kEndsNoExpression | kExports | kExport;
      if (Is(w, u"static")) return kNoJoinAfter | kStatic;
      if (Is(w, u"import")) return kImport;
      return 0;
    case 7:
      if (Is(w, u"extends")) return op;
      if (Is(w, u"finally")) return kEndsNoExpression | kStatementAfter;
      if (Is(w, u"default")) return kEndsNoExpression | kExports;
      return 0;
    case 8:
      if (Is(w, u"continue")) return op | kNoJoinAfter | kRestricted | kJumps;
      if (Is(w, u"function")) return kEndsNoExpression | kFunction;
      if (Is(w, u"debugger")) return op | kNoJoinAfter | kRestricted;
      return 0;
    case 10:
      if (Is(w, u"instanceof")) return op;
      return 0;
    default: return 0;
  }
}

class ScriptMinifier {
 public:
  explicit ScriptMinifier(std::u16string_view text) : t_(text) {
    out_.reserve(text.size());
    stack_.push_back(Bracket{u'\0'});
    stack_.back().statements = true;
  }

  UnicodeString Run() {
    // A hashbang line is a comment of its own line, kept as written (also after a byte order
    // mark, which the loader drops before it looks for one).
    if (t_.starts_with(u"#!") || t_.starts_with(u"\uFEFF#!")) {
      while (i_ < t_.size() && !IsJsLineBreak(t_[i_])) ++i_;
      out_ += Text(0, i_);
      out_ += u'\n';
    }
    while (i_ < t_.size()) Step();
    EndVerbatim();
    FlushKept(false);
    return platform::Trim(out_);
  }

 private:
  // An open bracket: what its closer ends and what stands inside it.
  struct Bracket {
    char16_t close;               // ')', ']', '}'; '`' for a template's "${"; 0 for the script itself
    bool statementAfter = false;  // its closer ends a statement: a "/" after it opens a regular expression
    bool statements = false;      // statements stand inside: a ":" there ends a label or a case
    bool classBody = false;
    bool params = false;          // a function's parameters; `declaration`: of a function declaration
    bool declaration = false;
    bool declaring = false;       // a "var", "let" or "const" list is open at this level
    bool forHead = false;         // a for loop's head: "of" there may be the operator
    bool method = false;          // a method's parameters (in a class body or object literal)
    bool arrow = false;           // an arrow function stood at this level since the last ";"
    size_t ternaries = 0;         // "?" whose ":" has not come yet
    // Whether "yield" and "await" are operators inside (a generator's or async function's body);
    // for parameters, in the body that follows them.
    JsContext yield = JsContext::No, await = JsContext::Unknown;
    JsContext bodyYield = JsContext::No, bodyAwait = JsContext::Unknown;
  };

  // A bracket opened inside the innermost one, whose "yield" and "await" it shares (and, after an
  // arrow function, the doubt whether that one is async: its body may go on inside).
  Bracket Inner(char16_t close) const {
    Bracket b{close};
    b.yield = stack_.back().yield;
    b.await = stack_.back().await;
    b.arrow = stack_.back().arrow;
    return b;
  }

  // Whether the innermost bracket holds class members or an object literal's properties.
  bool InMemberList() const {
    const Bracket& top = stack_.back();
    return top.classBody || (top.close == u'}' && !top.statements);
  }

  // Whether a statement may begin at the next token (a "{" there opens a block, "function" and
  // "class" there declare); `lineBreak`: a line break stands before it.
  bool StatementMayStart(bool lineBreak) const {
    if (prev_ == JsToken::None || prevStatement_) return true;
    if (!lineBreak) return false;
    // A line break after the end of an expression inserts a semicolon before a token that cannot
    // continue it; after "return" and the like it always does.
    if (prev_ == JsToken::Word) return !(prevFlags_ & kEndsNoExpression) || (prevFlags_ & kRestricted);
    return prev_ == JsToken::Literal || prev_ == JsToken::Close || prev_ == JsToken::Update;
  }

  // Whether a line break between the token before it and the token `next` may become a blank:
  // only where no semicolon could be inserted at the break, so that the script means the same.
  bool LineBreakMayJoin(std::u16string_view next, bool nextIsRegex) const {
    if (keepBreak_) return false;
    if (prev_ == JsToken::None || prev_ == JsToken::Punct) return true;
    // A line break after these ends the statement whatever follows.
    if (prevNoJoin_) return false;
    const char16_t c = next[0];
    const char16_t c2 = next.size() > 1 ? next[1] : u'\0';
    // After a name declared without a value only a value, the next name or the end may follow.
    if (prevBinding_) return (c == u'=' && c2 != u'=' && c2 != u'>') || c == u',' || c == u';';
    // A regular expression cannot follow an operand: after one it begins a statement.
    if (nextIsRegex) return false;
    if ((c == u'+' || c == u'-') && c2 == c) return false;  // "++" / "--" after a break binds forward
    if (c == u'.' && c2 >= u'0' && c2 <= u'9') return false;  // a number ".5"
    // In a class body a field without a value ends at a line break before "[" (a computed name)
    // or "*" (a generator method); on one line the two would be a syntax error.
    if (stack_.back().classBody && (c == u'[' || c == u'*')) return false;
    // A "}" may end a block or an arrow function's body ("f = () => {}"), which the minifier cannot
    // tell apart. After an arrow's body a line that starts with one of these begins a statement of
    // its own, while on the same line it would be a syntax error ("() => {} [1]"): the break stays.
    static const std::u16string_view statementStart = u"([`+-/";
    if (prev_ == JsToken::Close && prevSign_ == u'}' && statementStart.find(c) != std::u16string_view::npos)
      return false;
    static const std::u16string_view closing = u",;)]}?:=";
    if (closing.find(c) != std::u16string_view::npos) return true;
    if (prev_ == JsToken::Update) return false;
    // Tokens that continue the expression before the break: no semicolon is inserted before them.
    static const std::u16string_view continuing = u".*%&|^<>+-(/[`";
    return continuing.find(c) != std::u16string_view::npos;
  }

  // The blanks since the last token on this line: the stretch of the text [blanksFrom_, blanksTo_)
  // while they stand together there, else (around a comment, which counts as one) in blanks_.
  void AddBlanks(size_t from, size_t to) {
    if (blanks_.empty() && from != npos && (blanksFrom_ == npos || blanksTo_ == from)) {
      if (blanksFrom_ == npos) blanksFrom_ = from;
      blanksTo_ = to;
      return;
    }
    if (blanksFrom_ != npos) blanks_.append(Text(blanksFrom_, blanksTo_ - blanksFrom_));
    blanksFrom_ = npos;
    if (from == npos) blanks_ += u' ';
    else blanks_.append(Text(from, to - from));
  }
  void WriteBlanks() {
    if (blanksFrom_ != npos) {
      if (blanksTo_ - blanksFrom_ == 1) out_.push_back(t_[blanksFrom_]);
      else out_.append(Text(blanksFrom_, blanksTo_ - blanksFrom_));
    } else if (!blanks_.empty()) {
      out_ += blanks_;
    }
  }
  void DropBlanks() {
    blanksFrom_ = npos;
    if (!blanks_.empty()) blanks_.clear();
  }

  // Writes a token (or a piece of one) with what separates it from the one before, and makes it
  // the token before the next one (with the defaults of its kind; callers add what they know).
  [[gnu::noinline]] void Emit(std::u16string_view token, JsToken kind, char16_t sign = 0, bool regex = false) {
    if (!kept_.empty()) [[unlikely]]
      FlushKept(kind == JsToken::Update || sign == kArrow);
    if (out_.empty() || out_.back() == u'\n') {
      // At the start of a line: its leading blanks go.
    } else if (breaks_ > 0) {
      if (LineBreakMayJoin(token, regex)) {
        out_.append(breaks_, u' ');
      } else {
        out_ += u'\n';
        // The break may have ended a declaration list: a name after a "," is no longer declared.
        if (prev_ != JsToken::Punct && !(prevFlags_ & kDeclares)) stack_.back().declaring = false;
      }
    } else {
      WriteBlanks();
    }
    breaks_ = 0;
    DropBlanks();
    keepBreak_ = false;
    if (token.size() == 1) out_.push_back(token[0]);
    else out_ += token;
    prev_ = kind;
    prevSign_ = sign;
    prevSlash_ = kind == JsToken::Punct ? JsSlash::Regex : JsSlash::Divides;
    prevFlags_ = 0;
    prevStatement_ = prevNoJoin_ = prevBinding_ = prevParams_ = prevControl_ = prevMethod_ = prevModuleSource_ = false;
  }

  // Writes the "/*!" comments read since the last token, before the token that comes next: each on
  // a line of its own, unless the original has no line break there and one would change the
  // statement (after "return" and the other words a line break ends; before a postfix "++" or
  // "--" and before "=>", `nextBindsBack`): then within the line, between blanks.
  [[gnu::noinline]] void FlushKept(bool nextBindsBack) {
    if (kept_.empty()) return;
    const bool ownLine = keptBreak_ || breaks_ > 0 || prev_ == JsToken::None || !(prevNoJoin_ || nextBindsBack);
    if (ownLine) {
      for (const std::u16string_view comment : kept_) {
        if (!out_.empty() && out_.back() != u'\n') out_ += kCRLF;
        out_ += comment;
        out_ += kCRLF;
      }
      breaks_ = 0;
    } else {
      if (!out_.empty() && out_.back() != u'\n') out_ += u' ';
      for (const std::u16string_view comment : kept_) {
        out_ += comment;
        out_ += u' ';
      }
    }
    kept_.clear();
    keptBreak_ = false;
    DropBlanks();
  }

  void Step() {
    const char16_t c = t_[i_];
    if (IsJsLineBreak(c)) {
      EndVerbatim();
      ++breaks_;
      DropBlanks();  // the line's trailing blanks go
      i_ += (c == u'\r' && i_ + 1 < t_.size() && t_[i_ + 1] == u'\n') ? 2 : 1;
      return;
    }
    if (IsJsBlank(c)) {
      size_t k = i_ + 1;
      while (k < t_.size() && IsJsBlank(t_[k])) ++k;
      AddBlanks(i_, k);
      i_ = k;
      return;
    }
    const char16_t next = i_ + 1 < t_.size() ? t_[i_ + 1] : u'\0';
    if (c == u'/' && next == u'/') {
      while (i_ < t_.size() && !IsJsLineBreak(t_[i_])) ++i_;
      return;
    }
    if (c == u'/' && next == u'*') return BlockComment();
    if (c == u'"' || c == u'\'') return QuotedString(c);
    if (c == u'`') {
      ++i_;
      return TemplatePiece(i_ - 1);
    }
    if (c == u'/' && i_ >= noRegexBefore_ && prevSlash_ != JsSlash::Divides) return Slash();
    if (IsJsWordChar(c) || (c == u'.' && next >= u'0' && next <= u'9') || (c == u'#' && IsJsWordChar(next)))
      return Word();
    // HTML-like comments: "<!--" anywhere, "-->" where it starts a line.
    if (c == u'<' && next == u'!' && t_.substr(i_, 4) == u"<!--") return templates_ > 0 ? HtmlLikeInTemplate(false) : HtmlComment();
    if (c == u'-' && next == u'-' && i_ + 2 < t_.size() && t_[i_ + 2] == u'>' && (breaks_ > 0 || out_.empty()))
      return templates_ > 0 ? HtmlLikeInTemplate(true) : HtmlComment();
    if ((c == u'+' || c == u'-') && next == c) {
      Emit(Text(i_, 2), JsToken::Update);
      i_ += 2;
      return;
    }
    switch (c) {
      case u'(': return Open(Paren());
      case u'[': return Open(Inner(u']'));
      case u'{': return Open(Brace());
      case u')':
      case u']':
      case u'}': return Close(c);
      default: break;
    }
    Punctuator(c, next);
  }

  // Signs: "=>", "?.", "??" and "..." as one token, the others one character each.
  [[gnu::always_inline]] void Punctuator(char16_t c, char16_t next) {
    size_t n = 1;
    if ((c == u'=' && next == u'>') || (c == u'?' && next == u'?')) n = 2;
    else if (c == u'?' && next == u'.' && !(i_ + 2 < t_.size() && t_[i_ + 2] >= u'0' && t_[i_ + 2] <= u'9')) n = 2;
    else if (c == u'.' && next == u'.' && i_ + 2 < t_.size() && t_[i_ + 2] == u'.') n = 3;
    const std::u16string_view token = Text(i_, n);
    i_ += n;
    const char16_t sign = n == 1 ? c : c == u'=' ? kArrow : c == u'.' ? kSpread : next == u'.' ? kOptionalChain : kNullish;
    Bracket& top = stack_.back();
    bool statement = false;
    const bool starAfterAsync = prev_ == JsToken::Word && (prevFlags_ & kAsync) && breaks_ == 0;
    if (n == 1 && c == u'*' && pendingFunction_ == stack_.size() && prev_ == JsToken::Word && (prevFlags_ & kFunction))
      pendingGenerator_ = true;
    if (sign == kArrow) top.arrow = true;
    if (n == 1) {
      switch (c) {
        case u';':
          top.declaring = false;
          top.arrow = false;
          statement = top.close != u')';
          pendingClass_ = pendingFunction_ = npos;
          break;
        case u',': pendingClass_ = pendingFunction_ = npos; break;
        case u'?': ++top.ternaries; break;
        case u':':
          pendingClass_ = pendingFunction_ = npos;
          if (top.ternaries > 0) --top.ternaries;
          else statement = top.statements;  // a label's or a case's
          break;
        default: break;
      }
    }
    Emit(token, JsToken::Punct, sign);
    prevStatement_ = statement;
    starAfterAsync_ = starAfterAsync;
  }

  // The bracket a "(" opens.
  Bracket Paren() {
    Bracket b = Inner(u')');
    auto context = [](bool yes) { return yes ? JsContext::Yes : JsContext::No; };
    if (pendingFunction_ == stack_.size()) {
      b.params = true;
      b.declaration = pendingDeclaration_;
      b.bodyYield = context(pendingGenerator_);
      b.bodyAwait = context(pendingAsync_);
      pendingFunction_ = npos;
    } else if (prev_ == JsToken::Word && prevControl_) {
      b.statementAfter = true;
      b.forHead = (prevFlags_ & (kFor | kAwait)) != 0;
    } else if (InMemberList()) {
      // A method's parameters: after its name, with "*" and "async" before the name saying what
      // its body is; after a computed name or a literal one that is not known.
      if (prev_ == JsToken::Word && (prevFlags_ & ~(kNoJoinAfter | kAsync | kStatic)) == 0) {
        b.method = true;
        b.bodyYield = context(nameStar_);
        b.bodyAwait = context(nameAsync_);
      } else if ((prev_ == JsToken::Close && prevSign_ == u']') || prev_ == JsToken::Literal) {
        b.method = true;
        b.bodyYield = b.bodyAwait = JsContext::Unknown;
      }
    }
    if (prev_ == JsToken::Word && (prevFlags_ & kClass)) pendingClass_ = npos;  // a method named "class"
    return b;
  }

  // The bracket a "{" opens: a function's or class's body, an arrow function's, a block (or a
  // method's body, a switch's, a class's static block, an export list), or an object literal.
  Bracket Brace() {
    Bracket b = Inner(u'}');
    if (prev_ == JsToken::Close && prevParams_) {
      b.statements = true;
      b.statementAfter = prevParamsDeclaration_;
      b.yield = prevBodyYield_;
      b.await = prevBodyAwait_;
    } else if (pendingClass_ == stack_.size() && prev_ != JsToken::Punct && !(prevFlags_ & kRegexAfter)) {
      b.classBody = true;
      b.statementAfter = pendingDeclaration_;
      pendingClass_ = npos;
    } else if ((prev_ == JsToken::Punct && prevSign_ == kArrow) || StatementMayStart(breaks_ > 0) ||
               (prev_ == JsToken::Close && prevSign_ == u')') || (prev_ == JsToken::Word && (prevFlags_ & kExport)) ||
               (prev_ == JsToken::Word && (prevFlags_ & kStatic) && stack_.back().classBody)) {
      b.statements = true;
      b.statementAfter = true;
      if (prev_ == JsToken::Punct && prevSign_ == kArrow) {
        // An arrow function's body: "yield" is a name there; it may be async.
        b.yield = JsContext::No;
        b.await = JsContext::Unknown;
      } else if (prev_ == JsToken::Close && prevMethod_ && breaks_ == 0) {
        b.yield = prevBodyYield_;
        b.await = prevBodyAwait_;
      }
    }
    return b;
  }

  void Open(const Bracket& b) {
    const std::u16string_view token = Text(i_, 1);
    ++i_;
    Emit(token, JsToken::Punct, token[0]);
    // Nesting deeper than any script's is counted, not kept: the stack stays small whatever the
    // text, and what such brackets close is unknown.
    if (stack_.size() < kMaxDepth) stack_.push_back(b);
    else ++deeper_;
    prevStatement_ = b.statements;
  }

  void Close(char16_t c) {
    if (c == u'}' && stack_.back().close == u'`') {
      // The end of a template's "${...}": the template goes on.
      stack_.pop_back();
      --templates_;
      ++i_;
      return TemplatePiece(i_ - 1);
    }
    const std::u16string_view token = Text(i_, 1);
    ++i_;
    Emit(token, JsToken::Close, c);
    if (deeper_ > 0) {
      --deeper_;
      prevSlash_ = JsSlash::Unknown;
      prevStatement_ = true;
    } else if (stack_.size() > 1 && stack_.back().close == c) {
      const Bracket b = stack_.back();
      stack_.pop_back();
      prevSlash_ = b.statementAfter ? JsSlash::Regex : JsSlash::Divides;
      prevStatement_ = b.statementAfter;
      prevParams_ = b.params;
      prevParamsDeclaration_ = b.declaration;
      prevMethod_ = b.method;
      prevBodyYield_ = b.bodyYield;
      prevBodyAwait_ = b.bodyAwait;
    } else {
      // A closer without its opener: what it ends is unknown.
      prevSlash_ = JsSlash::Unknown;
      prevStatement_ = true;
    }
  }

  // A "/" where a regular expression may stand: one when it is closed on its line. Where the
  // token before leaves it open whether the "/" divides, the line from it on is kept as written.
  void Slash() {
    const size_t from = i_;
    const bool unknown = prevSlash_ == JsSlash::Unknown;
    if (unknown) keepBreak_ = true;
    if (!RegexLiteral()) Punctuator(u'/', u'\0');
    if (unknown && verbatimSource_ == npos) {
      verbatimSource_ = from;
      verbatimOut_ = out_.size() - (i_ - from);
      keepBreak_ = true;
    }
  }

  // Ends a stretch kept as written at the line break (or the end of the text) at i_.
  void EndVerbatim() {
    if (verbatimSource_ == npos) return;
    kept_.clear();  // "/*!" comments in the stretch stand in it as written
    keptBreak_ = false;
    size_t end = i_;
    while (end > verbatimSource_ && IsJsBlank(t_[end - 1])) --end;
    out_.resize(verbatimOut_);
    out_ += Text(verbatimSource_, end - verbatimSource_);
    verbatimSource_ = npos;
    keepBreak_ = true;
  }

  // "<!--", or "-->" at the start of a line: a comment up to the end of the line in a script, but
  // operators in a module. It stays as written, on a line that ends with it (and, for "-->", that
  // it starts), so that both read it as before; the token before it stays the one before.
  void HtmlComment() {
    FlushKept(false);
    size_t k = i_;
    while (k < t_.size() && !IsJsLineBreak(t_[k])) ++k;
    size_t end = k;
    while (end > i_ && IsJsBlank(t_[end - 1])) --end;
    if (out_.empty() || out_.back() == u'\n') {
    } else if (breaks_ > 0) {
      out_ += u'\n';
    } else {
      WriteBlanks();
    }
    out_ += Text(i_, end - i_);
    breaks_ = 0;
    DropBlanks();
    keepBreak_ = true;
    i_ = k;
  }

  // "<!--", or "-->" at the start of a line, inside a template's "${...}": a comment up to the end of
  // the line in a script (the "}" after it too), but operators in a module. The minifier reads it
  // as operators, so that the template's end is found where a module has it, and keeps the line
  // from it on as written, on a line that ends with it (and, for "-->", that it starts), so that
  // both read it as before.
  void HtmlLikeInTemplate(bool closer) {
    const size_t from = i_;
    if (closer) {
      keepBreak_ = true;
      Emit(Text(i_, 2), JsToken::Update);
      i_ += 2;
    } else {
      Punctuator(u'<', u'!');
    }
    if (verbatimSource_ == npos) {
      verbatimSource_ = from;
      verbatimOut_ = out_.size() - (i_ - from);
    }
    keepBreak_ = true;
  }

  void BlockComment() {
    const size_t end = t_.find(u"*/", i_ + 2);
    const size_t stop = end == npos ? t_.size() : end + 2;
    const std::u16string_view comment = Text(i_, stop - i_);
    i_ = stop;
    if (comment.size() > 2 && comment[2] == u'!') {
      // Kept: written before the next token (see FlushKept), on a line of its own where it may be.
      if (kept_.empty()) keptBreak_ = breaks_ > 0 || out_.empty() || out_.back() == u'\n';
      kept_.push_back(comment);
      for (const char16_t c : comment)
        if (IsJsLineBreak(c)) keptBreak_ = true;
      DropBlanks();
      return;
    }
    // A comment over lines separates like its line breaks, one within a line like a blank.
    size_t lines = 0;
    for (size_t k = 0; k < comment.size(); ++k)
      if (IsJsLineBreak(comment[k]) && !(comment[k] == u'\r' && k + 1 < comment.size() && comment[k + 1] == u'\n'))
        ++lines;
    if (lines > 0) {
      breaks_ += lines;
      DropBlanks();
    } else {
      AddBlanks(npos, 0);
    }
  }

  // A string in quotes, escapes and escaped line breaks included; one that is not closed ends
  // with its line. U+2028 and U+2029 are characters of the string, not line breaks.
  void QuotedString(char16_t quote) {
    size_t k = i_ + 1;
    while (k < t_.size() && t_[k] != quote && t_[k] != u'\n' && t_[k] != u'\r') {
      if (t_[k] == u'\\' && k + 1 < t_.size()) {
        k += (t_[k + 1] == u'\r' && k + 2 < t_.size() && t_[k + 2] == u'\n') ? 3 : 2;
      } else {
        ++k;
      }
    }
    if (k < t_.size() && t_[k] == quote) ++k;
    // The module named by "import" or "from" ends the declaration: a line break after it ends the
    // statement whatever follows, and a "/" there begins a regular expression.
    const bool moduleSource = prev_ == JsToken::Word && prevModuleSource_;
    Emit(Text(i_, k - i_), JsToken::Literal);
    i_ = k;
    if (moduleSource) {
      prevNoJoin_ = true;
      prevStatement_ = true;
      prevSlash_ = JsSlash::Regex;
    }
  }

  // The text of a template literal from `from` (its "`" or the "}" that ends a "${...}") up to
  // its closing "`" or the next "${", as written.
  void TemplatePiece(size_t from) {
    size_t k = i_;
    for (;;) {
      if (k >= t_.size()) break;
      const char16_t c = t_[k];
      if (c == u'\\') {
        k += 2;
        continue;
      }
      if (c == u'`') {
        ++k;
        break;
      }
      if (c == u'$' && k + 1 < t_.size() && t_[k + 1] == u'{') {
        k += 2;
        if (t_[from] == u'}') Continue(Text(from, k - from), JsToken::Punct);
        else Emit(Text(from, k - from), JsToken::Punct);
        stack_.push_back(Inner(u'`'));
        ++templates_;
        i_ = k;
        return;
      }
      ++k;
    }
    k = std::min(k, t_.size());
    // A piece that goes on after a "${...}" belongs to the token that the "}" closes.
    if (t_[from] == u'}') {
      Continue(Text(from, k - from), JsToken::Literal);
    } else {
      Emit(Text(from, k - from), JsToken::Literal);
    }
    i_ = k;
  }

  // Writes the rest of a template after a "${...}" right after the code before it (a line break
  // before the "}" goes), as a token of the kind given.
  void Continue(std::u16string_view piece, JsToken kind) {
    FlushKept(false);
    // A line break that must stay (after an HTML-like comment) stays before the "}".
    if (breaks_ > 0 && keepBreak_) out_ += u'\n';
    else WriteBlanks();
    keepBreak_ = false;
    DropBlanks();
    breaks_ = 0;
    out_ += piece;
    Emit({}, kind);
  }

  // A regular expression literal from the "/" at i_: false (nothing consumed) when no closing
  // "/" stands on the line, so the "/" was no regular expression.
  bool RegexLiteral() {
    size_t k = i_ + 1;
    bool inClass = false;
    while (k < t_.size() && !IsJsLineBreak(t_[k])) {
      const char16_t c = t_[k];
      if (c == u'\\') {
        k += 2;
        continue;
      }
      if (c == u'[') inClass = true;
      else if (c == u']') inClass = false;
      else if (c == u'/' && !inClass) break;
      ++k;
    }
    if (k >= t_.size() || t_[k] != u'/') {
      // No regular expression: the rest of this line is read without looking for one again, so
      // a line of unclosed "/[" costs one pass, not one per "/".
      noRegexBefore_ = k;
      return false;
    }
    ++k;
    while (k < t_.size() && IsJsWordChar(t_[k]) && t_[k] != u'\\') ++k;
    Emit(Text(i_, k - i_), JsToken::Literal, 0, true);
    i_ = k;
    return true;
  }

  // A name, keyword or number ("1.5e-3" included).
  void Word() {
    const bool privateName = t_[i_] == u'#';  // "#name", a class's private name
    size_t k = privateName ? i_ + 1 : i_;
    const bool number = !privateName && ((t_[k] >= u'0' && t_[k] <= u'9') || t_[k] == u'.');
    while (k < t_.size()) {
      const char16_t c = t_[k];
      if (IsJsWordChar(c) || (number && c == u'.')) {
        ++k;
      } else if (number && (c == u'+' || c == u'-') && (t_[k - 1] == u'e' || t_[k - 1] == u'E') &&
                 !(t_[i_] == u'0' && k > i_ + 1 && (t_[i_ + 1] == u'x' || t_[i_ + 1] == u'X'))) {
        ++k;
      } else {
        break;
      }
    }
    const std::u16string_view word = Text(i_, k - i_);
    i_ = k;
    const bool lineBreak = breaks_ > 0;
    // A name after "." or "?." is a property's, whatever it spells ("p.catch(f)"), and so is a
    // private name ("this.#return").
    const bool property = privateName || (prev_ == JsToken::Punct && (prevSign_ == u'.' || prevSign_ == kOptionalChain));
    unsigned flags = number || property ? 0 : KeywordFlags(word);
    const unsigned moduleWord = flags & (kFrom | kImport);
    flags &= ~(kFrom | kImport);
    // "of", "yield" and "await" are operators only in places: elsewhere names. Where that is not
    // known, a "/" after them could be either.
    bool slashUnknown = false;
    const Bracket& top = stack_.back();
    if (flags & kRegexAfter) {
      if (Is(word, u"of")) {
        if (!top.forHead || prev_ == JsToken::Punct || prev_ == JsToken::None || (prev_ == JsToken::Word && prevFlags_ != 0))
          flags = 0;
      } else if (Is(word, u"yield") || (flags & kAwait)) {
        const JsContext context = (flags & kAwait) ? (top.arrow && top.await != JsContext::Yes ? JsContext::Unknown : top.await)
                                                   : top.yield;
        if (context == JsContext::No) flags = 0;
        slashUnknown = context == JsContext::Unknown;
      }
    }
    const bool afterStar = prev_ == JsToken::Punct && prevSign_ == u'*';
    const bool afterAsync = prev_ == JsToken::Word && (prevFlags_ & kAsync) && !lineBreak;
    const bool nameAsync = afterAsync || (afterStar && starAfterAsync_);
    const bool moduleSource = moduleWord == kFrom || (moduleWord == kImport && StatementMayStart(lineBreak));
    // The label "break" and "continue" name (on their line), and a name declared without a value.
    const bool label = !lineBreak && prev_ == JsToken::Word && (prevFlags_ & kJumps);
    const bool binding = !number && !flags &&
                         ((prev_ == JsToken::Word && (prevFlags_ & kDeclares)) ||
                          (prev_ == JsToken::Punct && prevSign_ == u',' && stack_.back().declaring));
    const bool forAwait = prev_ == JsToken::Word && (prevFlags_ & kFor) && (flags & kAwait);
    if (flags & (kFunction | kClass | kAsync)) {
      const bool startsStatement = StatementMayStart(lineBreak);
      const bool exported = prev_ == JsToken::Word && (prevFlags_ & kExports);
      if (flags & kFunction) {
        pendingFunction_ = stack_.size();
        pendingGenerator_ = false;
        pendingAsync_ = afterAsync;
        pendingDeclaration_ = startsStatement || exported || (prev_ == JsToken::Word && (prevFlags_ & kAsync) && asyncStatement_);
      } else if (flags & kClass) {
        pendingClass_ = stack_.size();
        pendingDeclaration_ = startsStatement || exported;
      } else {
        asyncStatement_ = startsStatement || exported;
      }
    }
    Emit(word, JsToken::Word);
    if (flags & kDeclares) stack_.back().declaring = true;
    prevFlags_ = flags;
    prevSlash_ = slashUnknown                                  ? JsSlash::Unknown
                 : (flags & kRegexAfter) || label || binding ? JsSlash::Regex
                                                             : JsSlash::Divides;
    prevStatement_ = flags & kStatementAfter;
    prevNoJoin_ = (flags & kNoJoinAfter) || label;
    prevBinding_ = binding;
    prevControl_ = (flags & kControl) || forAwait;
    prevModuleSource_ = moduleSource;
    nameStar_ = afterStar;
    nameAsync_ = nameAsync;
  }

  // The text from `from`, `n` characters (all of them inside the text).
  std::u16string_view Text(size_t from, size_t n) const { return {t_.data() + from, n}; }

  static constexpr size_t npos = UnicodeString::npos;
  static constexpr char16_t kArrow = 0xE000, kOptionalChain = 0xE001, kNullish = 0xE002, kSpread = 0xE003;
  std::u16string_view t_;
  size_t i_ = 0;
  UnicodeString out_;
  UnicodeString blanks_;  // blanks since the last token on this line (see AddBlanks)
  size_t blanksFrom_ = npos, blanksTo_ = 0;
  size_t breaks_ = 0;     // line breaks since the last token
  bool keepBreak_ = false;  // the next line break stays one
  static constexpr size_t kMaxDepth = 4096;
  std::vector<Bracket> stack_;  // the open brackets, the script itself at the bottom
  size_t deeper_ = 0;           // brackets open beyond kMaxDepth
  // The token before: its kind, sign (a character, or one of the codes below for the signs of
  // more), keyword flags, what a "/" after it is,
  // and whether a statement may follow it on its line, a line break after it stays, it is a name
  // declared without a value, a function's parameters end with it (of a declaration), a "(" after
  // it holds a condition.
  JsToken prev_ = JsToken::None;
  char16_t prevSign_ = 0;
  unsigned prevFlags_ = 0;
  JsSlash prevSlash_ = JsSlash::Regex;
  // Whether the parameters that end with it are a method's, and whether a module's name may follow
  // it ("import", "from").
  bool prevStatement_ = false, prevNoJoin_ = false, prevBinding_ = false, prevParams_ = false,
       prevParamsDeclaration_ = false, prevControl_ = false, prevMethod_ = false, prevModuleSource_ = false;
  // After "function" or "class": the stack depth where its parameters or body open, and whether
  // it declares; after "async": whether it starts a statement.
  size_t pendingFunction_ = npos, pendingClass_ = npos;
  bool pendingDeclaration_ = false;
  bool pendingGenerator_ = false, pendingAsync_ = false;  // the function is a generator, async
  // What "yield" and "await" are in the body after the parameters that end with the token before.
  // Whether a "*" followed "async"; whether "*" or "async" stood before the name before (a
  // method's).
  JsContext prevBodyYield_ = JsContext::No, prevBodyAwait_ = JsContext::Unknown;
  bool starAfterAsync_ = false, nameStar_ = false, nameAsync_ = false;
  size_t templates_ = 0;           // open "${...}" of templates
  std::vector<std::u16string_view> kept_;  // "/*!" comments read since the last token
  bool keptBreak_ = false;                 // a line break stands before or inside them
  bool asyncStatement_ = false;
  size_t noRegexBefore_ = 0;        // a "/" before this position divides
  size_t verbatimSource_ = npos;    // the start of a stretch kept as written, and where it stands in out_
  size_t verbatimOut_ = 0;
};

const char16_t* const kShortTokens =
    uR"("&{","script:","javascript","<script","document.cookie","base64",".fromCharCode","<applet","redirect3","$_get[")";
const char16_t* const kFullTokens =
    uR"("document.cookie","base64",".fromCharCode","<applet","<body","<embed","<frame","<html","<iframe","<img","<style","<layer","<link","<ilayer","<meta","<object","<table","SRC=","<svg/","onload","script:","javascript","<script","redirect3","<metahttp-equiv","set-cookie","charset","href=","$_get[")";

// Numeric character references ("&#60;", "&#x3c", "&#0000060;", with or without "&" and ";")
// whose value the guard decodes (codes 35 to 90 and 97 to 122) become their character, whatever
// their zero padding. The trailing ";" goes with the reference.
UnicodeString DecodeNumericReferences(const UnicodeString& text) {
  UnicodeString out;
  out.reserve(text.size());
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    if (text[i] != u'#') {
      out.push_back(text[i++]);
      continue;
    }
    size_t q = i + 1;
    const bool hex = q < n && (text[q] == u'x' || text[q] == u'X');
    if (hex) ++q;
    const size_t digits = q;
    uint32_t value = 0;
    for (; q < n; ++q) {
      const char16_t c = text[q];
      int d = -1;
      if (c >= u'0' && c <= u'9') d = c - u'0';
      else if (hex && c >= u'a' && c <= u'f') d = c - u'a' + 10;
      else if (hex && c >= u'A' && c <= u'F') d = c - u'A' + 10;
      if (d < 0) break;
      value = value > 0xFFFF ? value : value * (hex ? 16 : 10) + static_cast<uint32_t>(d);
    }
    if (q > digits && ((value >= 35 && value <= 90) || (value >= 97 && value <= 122))) {
      out.push_back(static_cast<char16_t>(value));
      if (q < n && text[q] == u';') ++q;
      i = q;
    } else {
      out.push_back(text[i++]);
    }
  }
  return out;
}

UnicodeString NormalizeXSSText(const UnicodeString& text) {
  UnicodeString s = DecodeNumericReferences(text);
  for (const char16_t* zeros : {u"00000", u"0000", u"000", u"00"}) s = TqzStrings::ReplaceW(s, zeros, u"");
  s = TqzStrings::ReplaceW(s, u";", u"");
  s = TqzStrings::ReplaceW(s, u"&", u"");
  s = LowerCaseStr(s);
  if (s.find(u'#') == npos) return s;
  auto hex2 = [](int code) {
    static const char* digits = "0123456789abcdef";
    return UnicodeString{static_cast<char16_t>(digits[code / 16]), static_cast<char16_t>(digits[code % 16])};
  };
  // The references left ("#65", "#065", "#x41") become their characters, one code and form
  // after the other, each pass seeing what the passes before it made. Every form starts with
  // "#", so a pass is run only where the form stands behind one of the text's "#" (those are
  // listed again after each pass that changed the text): a long text with few references is not
  // copied two hundred times.
  std::vector<size_t> hashes;
  auto listHashes = [&] {
    hashes.clear();
    for (size_t at = s.find(u'#'); at != npos; at = s.find(u'#', at + 1)) hashes.push_back(at);
  };
  listHashes();
  auto replace = [&](const UnicodeString& form, char16_t ch) {
    for (size_t at : hashes)
      if (s.compare(at, form.size(), form) == 0) {
        s = TqzStrings::ReplaceW(s, form, UnicodeString(1, ch));
        listHashes();
        return;
      }
  };
  for (int code = 35; code <= 90 && !hashes.empty(); ++code) {
    const UnicodeString dec = platform::ToU16(std::to_string(code));
    replace(u"#" + dec, static_cast<char16_t>(code));
    replace(u"#0" + dec, static_cast<char16_t>(code));
    replace(u"#x" + hex2(code), static_cast<char16_t>(code));
  }
  for (int code = 97; code <= 122 && !hashes.empty(); ++code) {
    replace(u"#" + platform::ToU16(std::to_string(code)), static_cast<char16_t>(code));
    replace(u"#x" + hex2(code), static_cast<char16_t>(code));
  }
  return s;
}

UnicodeString Compact(const UnicodeString& text) {
  UnicodeString upper = UpperCaseStr(platform::Trim(text));
  UnicodeString out;
  out.reserve(upper.size());
  for (char16_t c : upper)
    if (c != u' ') out.push_back(c);
  return out;
}

bool ContainsAttackToken(const UnicodeString& text, const TStringList& tokens) {
  const UnicodeString normalized = NormalizeXSSText(text);
  if (platform::Trim(normalized).empty()) return false;
  const UnicodeString decoded = Compact(normalized);
  const UnicodeString raw = Compact(text);  // "&{" and other tokens with "&", ";" or "00"
  for (int i = 0; i < tokens.Count(); ++i) {
    const UnicodeString token = UpperCaseStr(platform::Trim(tokens[i]));
    if (token.empty()) continue;
    if (decoded.find(token) != npos || raw.find(token) != npos) return true;
  }
  return false;
}

UnicodeString QuoteXSSText(const UnicodeString& text, const UnicodeString& allowed) {
  const bool all = platform::Trim(allowed).empty();
  auto replace = [&](UnicodeString& s, char16_t c, const char16_t* by) {
    if (all || allowed.find(c) == npos) s = TqzStrings::ReplaceW(s, UnicodeString(1, c), by);
  };
  UnicodeString s = text;
  replace(s, u';', u"<XSS_SEMICOLON>");
  replace(s, u'#', u"<XSS_SHAPE>");
  replace(s, u'&', u"<XSS_AND>");
  s = TqzStrings::ReplaceW(s, u"<XSS_SEMICOLON>", u"&#59;");
  s = TqzStrings::ReplaceW(s, u"<XSS_SHAPE>", u"&#35;");
  s = TqzStrings::ReplaceW(s, u"<XSS_AND>", u"&amp;");
  replace(s, u'"', u"&quot;");
  replace(s, u'\'', u"&#39;");
  replace(s, u'(', u"&#40;");
  replace(s, u')', u"&#41;");
  replace(s, u'/', u"&#47;");
  replace(s, u'<', u"&lt;");
  replace(s, u'>', u"&gt;");
  return s;
}

}  // namespace

// The text between the kept comments is minified piece by piece, as if each kept comment were one
// character of its line, and each kept comment stands on a line of its own between them. (No
// placeholder stands in for them meanwhile: any text could be in the sheet itself.)
UnicodeString TqzNetWebText::CompressCSS(const UnicodeString& CSS) {
  const std::u16string_view text = CSS;
  const auto kept = FindKeptComments(text);
  if (kept.empty()) return RemoveComments(JoinTrimmedLines(text));
  UnicodeString out;
  out.reserve(CSS.size());
  size_t from = 0;
  for (size_t k = 0; k <= kept.size(); ++k) {
    const size_t to = k < kept.size() ? kept[k].first : text.size();
    out += RemoveComments(JoinTrimmedLines(text.substr(from, to - from), k > 0, k < kept.size()));
    if (k == kept.size()) break;
    out += kCRLF;
    const std::u16string_view comment = text.substr(kept[k].first, kept[k].second - kept[k].first);
    out += comment;
    // (Nothing after one that is never closed: it would become part of its text.)
    if (comment.size() < 5 || !comment.ends_with(u"*/")) break;
    out += kCRLF;
    from = kept[k].second;
  }
  return out;
}

UnicodeString TqzNetWebText::CompressJavaScript(const UnicodeString& JavaScript) {
  return ScriptMinifier(JavaScript).Run();
}

UnicodeString TqzNetWebText::XSSProtection(const UnicodeString& TestString, bool QuoteString,
                                           bool ErrorWhenQuote, const UnicodeString& AllowedChars,
                                           bool FullTest, const UnicodeString& AttackFlags) {
  TStringList tokens;
  tokens.SetCommaText(!AttackFlags.empty() ? AttackFlags : FullTest ? kFullTokens : kShortTokens);
  if (ContainsAttackToken(TestString, tokens)) throw Exception("found possible XSS attack!");
  if (!QuoteString) return TestString;
  UnicodeString quoted = QuoteXSSText(TestString, AllowedChars);
  if (ErrorWhenQuote && quoted.size() > TestString.size())
    throw Exception("found possible XSS attack!");
  return quoted;
}
