// The streaming XML reader against the document model: every document of a table, fed whole and
// in pieces of every small size, gives the elements, attributes and texts that XmlDocument gives
// the same bytes, and a document the model refuses is refused for the same reason.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "CodePage.h"
#include "Exceptions.h"
#include "TextFile.h"
#include "XmlDocument.h"
#include "XmlStreamReader.h"

using platform::XmlDocument;
using platform::XmlNode;
using platform::XmlNodeKind;
using platform::XmlStreamReader;

namespace {

// Turns wide text into UTF-8. Every log line and error message goes through it, so the model's
// output and the reader's output are compared as plain bytes.
std::string N(const UnicodeString& w) { return platform::WideToUtf8(w); }

// What a handler does with an element, by its name: "Cap..." captured, "Skip..." skipped, any
// other entered.
XmlStreamReader::Action ActionFor(const XmlNode& element) {
  // rfind with position 0 can match only at the start, so this tests a case-sensitive prefix. For
  // example "CapInfo" and "CapProperty" are captured, "SkipNode" is skipped, and "n7Document" or
  // "cap" are entered.
  const std::string name = N(element.Name());
  if (name.rfind("Cap", 0) == 0) return XmlStreamReader::Action::Capture;
  if (name.rfind("Skip", 0) == 0) return XmlStreamReader::Action::Skip;
  return XmlStreamReader::Action::Enter;
}

// Values are bracketed so that empty and blank ones stay visible. For example <Cap n="1"> at level
// 2 gives "<2 Cap n=[1]>".
std::string Tag(const XmlNode& element, int level) {
  std::string out = "<" + std::to_string(level) + " " + N(element.Name());
  for (const platform::XmlAttribute& a : element.Attributes()) out += " " + N(a.Name) + "=[" + N(a.Value) + "]";
  return out + ">";
}

// An element with everything below it.
std::string Dump(const XmlNode& node) {
  // An element gives its name, its attributes, Text() and then each child dumped in document
  // order. Other nodes keep a kind letter, so a text, CDATA, comment or processing instruction
  // that comes out as the wrong kind changes the string. The test expects "<Cap>   </Cap>" to give
  // {Cap text=[   ]T[   ]}.
  std::string out;
  switch (node.Kind()) {
    case XmlNodeKind::Element: {
      out = "{" + N(node.Name());
      for (const platform::XmlAttribute& a : node.Attributes()) out += " " + N(a.Name) + "=[" + N(a.Value) + "]";
      out += " text=[" + N(node.Text()) + "]";
      for (XmlNode c = node.FirstChild(); c; c = c.NextSibling()) out += Dump(c);
      return out + "}";
    }
    case XmlNodeKind::Text: return "T[" + N(node.Value()) + "]";
    case XmlNodeKind::CData: return "D[" + N(node.Value()) + "]";
    case XmlNodeKind::Comment: return "C[" + N(node.Value()) + "]";
    case XmlNodeKind::ProcessingInstruction: return "P[" + N(node.Name()) + ":" + N(node.Value()) + "]";
    default: return "?";
  }
}

// The events the reader should give, from the document model.
void Walk(const XmlNode& element, int level, std::string& log) {
  // Writes the log that LogHandler must write. A captured element's line ends with its dump. An
  // entered element gets a newline, then its element children at level + 1, then a closing line
  // with its own level; its texts and comments leave no trace. A skipped element gives only its
  // tag line, so the reader must call neither Element nor End for it, nor anything below it.
  log += Tag(element, level);
  const XmlStreamReader::Action action = ActionFor(element);
  if (action == XmlStreamReader::Action::Capture) {
    log += "=" + Dump(element) + "\n";
  } else if (action == XmlStreamReader::Action::Enter) {
    log += "\n";
    for (XmlNode c = element.FirstChild(); c; c = c.NextSibling()) {
      if (c.IsElement()) Walk(c, level + 1, log);
    }
    log += "</" + std::to_string(level) + ">\n";
  } else {
    log += "\n";
  }
}

// Writes the same shape of log as Walk, but from the reader's callbacks.
class LogHandler : public XmlStreamReader::Handler {
 public:
  std::string log;
  XmlStreamReader::Action Start(const XmlNode& element, int level) override {
    log += Tag(element, level);
    const XmlStreamReader::Action action = ActionFor(element);
    // For Capture the newline is held back, because Element then appends "=dump" to the same line.
    // Element ignores its level, since Start has already written it.
    if (action != XmlStreamReader::Action::Capture) log += "\n";
    return action;
  }
  void Element(const XmlNode& element, int) override {
    log += "=" + Dump(element) + "\n";
  }
  void End(int level) override { log += "</" + std::to_string(level) + ">\n"; }
};

// "ok:<events>" or "error:<message>".
std::string FromModel(const std::string& bytes, int maxDepth) {
  XmlDocument doc;
  // The depth limit is set before loading, so the model refuses exactly the nesting that the
  // reader is given as maxDepth.
  doc.MaxElementDepth = maxDepth;
  try {
    doc.LoadFromBytes(bytes);
  } catch (const Exception& e) {
    // The "error:" and "ok:" prefixes keep an error message from ever equalling an event log.
    return "error:" + N(e.Message);
  }
  std::string log;
  // The document element is level 1, matching the levels the reader reports (the expectations read
  // "<1 r ...>" and "<2 Cap>").
  Walk(doc.DocumentElement(), 1, log);
  return "ok:" + log;
}

std::string FromReader(const std::string& bytes, std::size_t piece, int maxDepth) {
  LogHandler handler;
  XmlStreamReader reader(handler, maxDepth);
  try {
    // substr clamps the last piece to what is left, so a piece of 1 << 30 feeds the document in
    // one call. For the empty document no Feed happens at all, so its refusal can only come from
    // Finish.
    for (std::size_t at = 0; at < bytes.size(); at += piece) reader.Feed(std::string_view(bytes).substr(at, piece));
    reader.Finish();
  } catch (const Exception& e) {
    return "error:" + N(e.Message);
  }
  return "ok:" + handler.log;
}

// The same, fed in pieces whose sizes (1 byte to 4 KiB) come from `random`.
std::string FromReaderInRandomPieces(const std::string& bytes, std::mt19937& random, int maxDepth) {
  LogHandler handler;
  XmlStreamReader reader(handler, maxDepth);
  // One piece in four is drawn from 1..4096 and the rest from 1..16. Most cuts therefore fall
  // inside tokens and references, while some pieces span many of them.
  std::uniform_int_distribution<std::size_t> small(1, 16), large(1, 4096);
  try {
    for (std::size_t at = 0; at < bytes.size();) {
      const std::size_t piece = random() % 4 == 0 ? large(random) : small(random);
      reader.Feed(std::string_view(bytes).substr(at, piece));
      // at may pass the end after a clamped last piece, which ends the loop.
      at += piece;
    }
    reader.Finish();
  } catch (const Exception& e) {
    return "error:" + N(e.Message);
  }
  return "ok:" + handler.log;
}

std::string Utf16(const std::string& utf8, bool bigEndian, bool bom) {
  // The mark is FE FF for big-endian and FF FE for little-endian. Without a mark, the encoding
  // must be told from the first characters alone.
  return (bom ? std::string(bigEndian ? "\xFE\xFF" : "\xFF\xFE") : std::string()) +
         platform::WideToUtf16Bytes(platform::Utf8ToWide(utf8), bigEndian);
}

// Nested(2) gives "<e0><e1></e1></e0>": levels elements, one inside the other, with the outermost
// at level 1.
std::string Nested(int levels) {
  std::string s;
  for (int i = 0; i < levels; ++i) s += "<e" + std::to_string(i) + ">";
  for (int i = levels - 1; i >= 0; --i) s += "</e" + std::to_string(i) + ">";
  return s;
}

// Puts markup characters inside a comment, the internal subset, attribute values and CDATA. It
// mixes CR LF and lone CR line ends, uses character references and an entity &foo; that the subset
// does not declare, and has non-ASCII names. Comments, blank text, a processing instruction and
// text come after the root. Inside the root are captured, skipped and entered elements, a Cap
// nested in a captured Cap, and a Cap hidden under a Skip.
const std::string kRich =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!-- a <comment> before -->\n"
    "<!DOCTYPE doc [ <!ENTITY e \"v>\"> <!-- in > the subset --> <?pi > ?> <![IGNORE[ <![x]]> > ]]> ]>\n"
    "<doc a=\"1 > 2\" b='it&apos;s \"q\"' c=\"&amp;&lt;&#x1F600;&#65;&foo;\" d=\"tab\there\r\nnext\">\n"
    "  text &amp; more\r\n  <Cap n=\"1\">one &lt;two&gt; <![CDATA[<raw> ]] ]>]]> three\r\nfour\rfive"
    "<inner x='y'>deep<Cap>nested</Cap></inner><!-- c --><?p q?> </Cap>\n"
    "  <Node Name=\"N\"><Cap/><Skip><Node><Cap>hidden</Cap></Node></Skip><Cap>  </Cap></Node>\n"
    "  <Skip/><Empty></Empty><Ünïcode ä=\"ö\">é😀</Ünïcode>\n"
    "</doc>\n"
    "<!-- after --> trailing text <?after?>\n";

}  // namespace

// Each document, fed whole and in pieces of 1 to 9 bytes and of 4 KiB, gives the model's events, or
// the model's verdict when it refuses the document.
TEST(XmlStreamReaderTests, AgreesWithTheDocumentModel) {
  // Only "depth limit 3" overrides the model's default limit. With that default, Nested(256) must
  // pass and Nested(257) must be refused.
  struct Case {
    const char* what;
    std::string bytes;
    bool valid;
    int maxDepth = XmlDocument::DefaultMaxElementDepth;
  };
  // For "UTF-16 with a lone surrogate", offset 14 lies after the 2-byte mark and the 5 units of
  // "<doc>". The inserted bytes 00 D8 are the little-endian unit D800, placed just before "a". The
  // document is still accepted.
  const std::vector<Case> cases = {
      {"rich UTF-8", kRich, true},
      {"UTF-8 with byte-order mark", "\xEF\xBB\xBF" + kRich, true},
      {"UTF-16 LE with mark", Utf16(kRich, false, true), true},
      {"UTF-16 BE with mark", Utf16(kRich, true, true), true},
      {"UTF-16 LE without mark", Utf16(kRich.substr(kRich.find("<!--")), false, false), true},
      {"UTF-16 BE without mark", Utf16(kRich.substr(kRich.find("<!--")), true, false), true},
      {"UTF-16 with a lone surrogate", Utf16("<doc>a</doc>", false, true).insert(14, "\x00\xD8", 2), true},
      {"windows-1252", "<?xml version='1.0' encoding='windows-1252'?><doc a='\xE4\x80'>\xFC\x9F</doc>", true},
      {"latin1 lower case", "<?xml version=\"1.0\" encoding=\"latin1\" ?>\n<doc>\xE9</doc>", true},
      {"no declaration", "<doc><Cap>x</Cap></doc>", true},
      {"tiny", "<a/>", true},
      {"root captured", "<Cap a='1'><b/>t</Cap>", true},
      {"root skipped", "<Skip><b/></Skip>", true},
      {"256 levels", Nested(256), true},
      {"257 levels", Nested(257), false},
      {"depth limit 3", Nested(4), false, 3},
      {"deep inside a captured element", "<doc><Cap>" + Nested(300) + "</Cap></doc>", false},
      {"text before the root", "junk<doc/>", true},
      {"NUL after the root", std::string("<doc/>\0<x>", 10), true},
      {"NUL inside the root", std::string("<doc>a\0b</doc>", 14), false},
      {"unsupported encoding", "<?xml version=\"1.0\" encoding=\"KOI8-R\"?><doc/>", false},
      {"empty", "", false},
      {"no element", "<!-- only -->", false},
      {"two roots", "<a/><b/>", false},
      {"CDATA outside the root", "<a/><![CDATA[x]]>", false},
      {"mismatched end tag", "<a><b></a></b>", false},
      {"end tag with junk", "<a></a x>", false},
      {"end tag with blanks", "<a></a \n>", true},
      {"unclosed root", "<a><b/>", false},
      {"unclosed comment", "<a><!-- x</a>", false},
      {"unclosed CDATA", "<a><![CDATA[x</a>", false},
      {"bad CDATA", "<a><![CDAT[x]]></a>", false},
      {"bad comment", "<a><!-x--></a>", false},
      {"unknown markup", "<a><!FOO></a>", false},
      {"doctype inside", "<a><!DOCTYPE a></a>", false},
      {"unclosed doctype", "<!DOCTYPE a [ <!ENTITY x 'y'> <a/>", false},
      {"declaration inside", "<a><?xml version='1.0'?></a>", false},
      {"bad declaration", "<?xml version=1.0?><a/>", false},
      {"bad PI", "<a><? x?></a>", false},
      {"unclosed PI", "<a><?p x</a>", false},
      {"space after <", "<a>< b/></a>", false},
      {"bad attribute", "<a b=c/>", false},
      {"unclosed attribute", "<a><b c=\"d></b></a>", false},
      {"bad attribute inside a captured element", "<a><Cap><b c=d/></Cap></a>", false},
      {"bad attribute inside a skipped element", "<a><Skip><b c=d/></Skip></a>", false},
      {"slash before blank", "<a/ >", false},
      {"lone <", "<a><", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string expected = FromModel(c.bytes, c.maxDepth);
    // ASSERT stops the whole test if the model's verdict disagrees with the table, before any
    // reader result is compared.
    ASSERT_EQ(expected.rfind("ok:", 0) == 0, c.valid) << expected;
    // The odd sizes move the cuts across multi-byte UTF-8 sequences, UTF-16 code units and markup
    // tokens; 1 << 30 feeds the whole document at once.
    for (std::size_t piece : {std::size_t{1} << 30, std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{4},
                              std::size_t{5}, std::size_t{7}, std::size_t{9}, std::size_t{4096}}) {
      SCOPED_TRACE(piece);
      EXPECT_EQ(FromReader(c.bytes, piece, c.maxDepth), expected);
    }
  }
}

// A document of several MB, in UTF-8 and UTF-16, fed in pieces: its values come out whole and
// equal to the model's.
TEST(XmlStreamReaderTests, LargeDocumentsInPieces) {
  std::string doc = "<doc>";
  // The 200 captured elements repeat one unit 4000 + i times. The unit is a reference with CR LF
  // (9 bytes), ä€ as 5 UTF-8 bytes, or a CDATA section (15 bytes), which comes to several MB in
  // all.
  for (int i = 0; i < 200; ++i) {
    doc += "<Cap i=\"" + std::to_string(i) + "\">";
    const std::string unit = i % 3 == 0 ? "a&amp;b\r\n" : (i % 3 == 1 ? "\xC3\xA4\xE2\x82\xAC" : "<![CDATA[<x>]]>");
    for (int k = 0; k < 4000 + i; ++k) doc += unit;
    doc += "</Cap>";
  }
  doc += "</doc>";
  ASSERT_GT(doc.size(), 2u << 20);
  // The document is checked in UTF-8 and again in UTF-16 LE with a mark.
  for (const std::string& bytes : {doc, Utf16(doc, false, true)}) {
    const std::string expected = FromModel(bytes, 256);
    EXPECT_EQ(FromReader(bytes, 64 << 10, 256), expected);
    // 1000003 is odd, so cuts also split UTF-16 code units.
    EXPECT_EQ(FromReader(bytes, 1000003, 256), expected);
  }
}

// Documents that once set the two readers apart, and a corpus made by mutating valid documents
// (seeded, so that a failure repeats): each is fed whole to the model and in pieces of 1 byte to
// 4 KiB to the reader, which must accept or refuse it alike, with the same content, or the same
// reason and place.
TEST(XmlStreamReaderTests, AgreesWithTheDocumentModelOnMutatedDocuments) {
  const std::string package =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<n7Document FormatVersion=\"1.5\" Type=\"Package\" PackageName=\"P &amp; Q\">"
      "<CapInfo Contains=\"PlainText\">line 1\r\nline 2</CapInfo>"
      "<Content RootNode=\"/a\"><CapProperty Name=\"A\" DataType=\"STRING\">  </CapProperty>"
      "<CapProperty Name=\"B\" DataType=\"STRING\">t&amp;&#x1F600;&#13;\r\n<![CDATA[c]]></CapProperty>"
      "<Node Name=\"n\"><CapProperty Name=\"C\" DataType=\"INT\">1</CapProperty>"
      "<SkipNode Name=\"s\"><CapProperty Name=\"D\"/></SkipNode></Node></Content></n7Document>\n";
  const std::string ansi = "<?xml version=\"1.0\" encoding=\"windows-1252\"?>\r\n<doc n=\"Caf\xE9\">\xE9<Cap>\xFC</Cap></doc>";
  // The encoding name comes only after 70,000 blanks, so the E9 byte that follows can be decoded
  // only once the whole declaration has been read. The expected "Caf\xC3\xA9" shows it read as
  // windows-1252.
  const std::string longDeclaration = "<?xml version=\"1.0\"" + std::string(70000, ' ') + "encoding=\"windows-1252\"?>";
  struct Case {
    const char* what;
    std::string bytes;
    // An empty value means that no check is made; otherwise the text may occur anywhere in the
    // model's output.
    std::string expect = {};  // a part of the model's verdict
  };
  // A text of 300 KiB with line ends and references (more than the reader keeps before it drops
  // what it has read).
  std::string big;
  // Each line is 25 bytes ("line ", "&amp; ", "&#x1F600; ", ä, CR LF), so 12,000 lines give
  // 300,000 bytes.
  for (int i = 0; i < 12000; ++i) big += "line &amp; &#x1F600; \xC3\xA4\r\n";
  std::vector<Case> named = {
      {"PI name followed by #", "<r><?pi#x?></r>", "error:Error parsing document declaration/processing instruction at line 1, column 9"},
      {"PI name followed by ?x", "<r><?pi?x?></r>", "error:Error parsing document declaration/processing instruction at line 1, column 9"},
      {"PI before the declaration", "<?x..<?xml version=\"1.0\"?><r/>", "error:Error parsing document declaration/processing instruction at line 1, column 7"},
      {"declaration inside the root", "<r>\n <?xml version=\"1.0\"?></r>", "error:Error parsing document declaration/processing instruction at line 2, column 7"},
      {"declaration of 70,000 bytes, windows-1252", longDeclaration + "<r n=\"Caf\xE9\"/>", "ok:<1 r n=[Caf\xC3\xA9]>"},
      {"error after a captured element with CRs", "<r><Cap>t\rt\rt</Cap>\n<b></c></r>", "error:Start-end tags mismatch at line 2, column 6"},
      {"error after a captured element with references", "<r><Cap a=\"&#10;&amp;\">&#x1F600;&lt;\r\n</Cap>\n<b x=y/></r>", "error:Error parsing element attribute at line 3, column 6"},
      {"two roots, then a syntax error", "<a/><b/><c></d>", "error:Start-end tags mismatch at line 1, column 14"},
      {"CDATA outside the root, then a syntax error", "<a/><![CDATA[x]]><c></d>", "error:Start-end tags mismatch at line 1, column 23"},
      {"too deep, then a syntax error", Nested(257) + "<x></y>", "error:Start-end tags mismatch at line 1, column 3127"},
      {"blank value", "<r><Cap>   </Cap><Cap>\t</Cap><Cap> <!-- c --> </Cap></r>", "<2 Cap>={Cap text=[   ]T[   ]}\n<2 Cap>={Cap text=[\t]T[\t]}\n<2 Cap>={Cap text=[]C[ c ]}"},
      {"NUL reference in a text", "<r><Cap>x&#0;y</Cap></r>", "error:Character reference to a character XML does not allow at line 1, column 10"},
      {"NUL reference in an entered element", "<r>x&#0;y</r>", "error:Character reference to a character XML does not allow at line 1, column 5"},
      {"NUL reference in an attribute", "<r><Cap a=\"&#x0;\"/></r>", "error:Character reference to a character XML does not allow at line 1, column 12"},
      {"surrogate references", "<r>\n<Cap>&#xD800;&#xDFFF;</Cap><e a='&#55296;'/></r>", "error:Character reference to a character XML does not allow at line 2, column 6"},
      {"other references XML does not allow", "<r><Cap>&#1;&#x1F;&#xFFFE;&#xFFFF;&#x110000;&#4294967328;</Cap></r>", "error:Character reference to a character XML does not allow at line 1, column 19"},
      {"references XML allows", "<r><Cap>&#9;&#xA;&#13;&#32;&#xD7FF;&#xE000;&#xFFFD;&#x10000;&#x10FFFF;</Cap></r>", "ok:"},
      {"references left as text", "<r><Cap>&#X0; &#; &#x; &#12a; &#0</Cap></r>", "text=[&#X0; &#; &#x; &#12a; &#0]"},
      {"references where none are read", "<!DOCTYPE r [ <!ENTITY e \"&#0;\"> ]><!--&#0;--><r><?p &#0;?><![CDATA[&#0;]]></r>", "ok:"},
      {"reference in the declaration", "<?xml version=\"&#0;\"?><r/>", "error:Character reference to a character XML does not allow at line 1, column 16"},
      {"bad reference, then a syntax error", "<r>&#0;<a></b></r>", "error:Start-end tags mismatch at line 1, column 13"},
      {"bad reference in a second root", "<r/><s>&#0;</s>", "error:the document has more than one root element"},
      {"unclosed root after a captured element", "<doc><Cap>x</Cap>", "error:Start-end tags mismatch at line 1, column 17"},
      {"large captured element, then more", "<r>\n<Cap a='1'>" + big + "</Cap>\n<Cap>x</Cap><e>y</e></r>", "<2 Cap>={Cap text=[x]T[x]}"},
      {"large captured element, then a fault", "<r>\n<Cap>" + big + "</Cap>\n<b></c></r>", "error:Start-end tags mismatch at line 12003, column 6"},
      {"NUL as the last byte", std::string("<doc><Cap>x</Cap>\0", 18), "error:Start-end tags mismatch at line 1, column 18"},
  };
  // The same generator draws both the mutations and the piece sizes, so any change to the corpus
  // also changes the later cuts.
  std::mt19937 random(20261212);
  std::vector<Case> corpus = named;
  // Mutations of valid documents: bytes and tokens inserted, ranges removed or doubled.
  const std::vector<std::string> tokens = {
      "<", ">", "</", "/>", "<?", "?>", "<?pi", "<?xml ", "<!--", "-->", "<![CDATA[", "]]>", "<!DOCTYPE r>", "<!",
      "\"", "'", "=", " ", "\r", "\n", "\r\n", std::string(1, '\0'), "&", "&amp;", "&#0;", "&#xD800;", "&#1;", "&#65;",
      "<Cap>", "</Cap>", "<Skip>", "</Skip>", "<e a='1'>", "</e>", "\xC3\xA9", "\xFF", "#", "?", "-", "]"};
  const std::vector<std::string> seeds = {package, kRich, ansi, "<r><Cap>a</Cap><Skip>b</Skip><e>c</e></r>"};
  // Each of the 4000 mutants takes 1 to 3 edits. An edit inserts a token, erases up to 7 bytes,
  // doubles up to 39 bytes in place, or overwrites one byte. at may equal the size, so an insert
  // can append; an overwrite at the end does nothing.
  for (int i = 0; i < 4000; ++i) {
    std::string doc = seeds[random() % seeds.size()];
    for (int m = 0, n = 1 + static_cast<int>(random() % 3); m < n; ++m) {
      const std::size_t at = random() % (doc.size() + 1);
      switch (random() % 4) {
        case 0: doc.insert(at, tokens[random() % tokens.size()]); break;
        case 1: doc.erase(at, random() % 8); break;
        case 2: doc.insert(at, doc.substr(at, random() % 40)); break;
        default: if (at < doc.size()) doc[at] = static_cast<char>(random()); break;
      }
    }
    corpus.push_back({"mutation", doc});
  }
  int refused = 0, differing = 0;
  for (std::size_t i = 0; i < corpus.size(); ++i) {
    const Case& c = corpus[i];
    const std::string expected = FromModel(c.bytes, 256);
    // The model's own verdict on the named documents.
    if (!c.expect.empty()) {
      EXPECT_NE(expected.find(c.expect), std::string::npos) << c.what << ": " << expected.substr(0, 300);
    }
    if (expected.rfind("error:", 0) == 0) ++refused;
    bool same = true;
    // Named documents get 8 rounds and mutants 2. Round 0 feeds the whole document, and the later
    // rounds use random pieces. The loop stops at the first mismatch, so each document is reported
    // once.
    for (int round = 0; round < (i < named.size() ? 8 : 2); ++round) {
      const std::string got = round == 0 ? FromReader(c.bytes, std::size_t{1} << 30, 256)
                                         : FromReaderInRandomPieces(c.bytes, random, 256);
      if (got != expected) same = false;
      EXPECT_EQ(got, expected) << c.what << " #" << i << ": " << ::testing::PrintToString(c.bytes.substr(0, 2000));
      if (got != expected) break;
    }
    if (!same) ++differing;
  }
  // The corpus must exercise refusals as well as documents that pass.
  EXPECT_GT(refused, 1000);
  // This requires more than 500 accepted documents, just as the line before requires more than
  // 1000 refused ones.
  EXPECT_LT(refused, static_cast<int>(corpus.size()) - 500);
  EXPECT_EQ(differing, 0);
}
