/*
 * Wraps a pugixml document in a model whose names and texts are UTF-16 at the interface and UTF-8
 * inside, converting at every boundary. Loading finds the encoding from a byte-order mark, a raw
 * UTF-16 start or the declared name, turns the input into UTF-8 and hands it to ParseUtf8.
 * ParseUtf8 parses, then rejects top-level text, zero or several root elements, nesting beyond
 * MaxElementDepth and references to characters XML forbids, emptying the document on each failure.
 * XmlNode edits check names and refuse U+0000 before anything reaches pugixml's null-terminated
 * storage. Saving writes its own declaration from version_ and an encoding name, then the
 * top-level nodes unindented, recoded to UTF-16 with a mark when asked.
 */
#include "XmlDocument.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

#include "CodePage.h"
#include "Exceptions.h"
#include "FileIo.h"
#include "StringList.h"
#include "TextFile.h"

namespace platform {
namespace {

// These build the exception objects from a std::string so callers can concatenate a message; the
// caller does the throwing.
EXmlError XmlError(const std::string& message) { return EXmlError(message.c_str()); }
EInOutError InOutError(const std::string& message) { return EInOutError(message.c_str()); }


// Takes a whole code point, so IsXmlName must join surrogate pairs before calling; the ranges are
// those of XML's NameStartChar production.
bool IsNameStartChar(char32_t c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':') return true;
  return (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) ||
         (c >= 0x370 && c <= 0x37D) || (c >= 0x37F && c <= 0x1FFF) || (c >= 0x200C && c <= 0x200D) ||
         (c >= 0x2070 && c <= 0x218F) || (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) ||
         (c >= 0xF900 && c <= 0xFDCF) || (c >= 0xFDF0 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0xEFFFF);
}

// Adds the characters allowed only after the first one: digits, '-', '.', U+00B7 and the combining
// ranges.
bool IsNameChar(char32_t c) {
  if (IsNameStartChar(c)) return true;
  return c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 0xB7 || (c >= 0x300 && c <= 0x36F) ||
         (c >= 0x203F && c <= 0x2040);
}

// UTF-8 of a text that is handed to pugixml, which keeps null-terminated strings.
std::string ToModel(std::u16string_view text, const char* what) {
  // pugixml's set_name and set_value take C strings, so an embedded U+0000 would cut the stored
  // text short; refusing it keeps what is stored equal to what was given.
  if (text.find(u'\0') != std::u16string_view::npos) {
    throw XmlError(std::string("the character U+0000 is not allowed in ") + what);
  }
  return WideToUtf8(text);
}

UnicodeString FromModel(const char* utf8) { return Utf8ToWide(utf8); }

// The message names the offending text and its role, for example "'1a' is not a valid element
// name".
void CheckName(std::u16string_view name, const char* what) {
  if (!IsXmlName(name)) {
    throw XmlError(std::string("'") + WideToUtf8(name) + "' is not a valid " + what + " name");
  }
}

// Line and column (both from 1) of a byte offset of the parsed text.
std::pair<size_t, size_t> LineColumn(std::string_view text, ptrdiff_t offset) {
  size_t line = 1, column = 1;
  const size_t end = offset < 0 ? 0 : std::min(text.size(), static_cast<size_t>(offset));
  for (size_t i = 0; i < end; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      ++column;
    }
  }
  return {line, column};
}

// A pugixml output sink that appends each chunk to a caller-owned string, which must outlive the
// writer; SerializeUtf8 uses it to print after its own declaration.
class StringWriter : public pugi::xml_writer {
 public:
  explicit StringWriter(std::string& out) : out_(out) {}
  void write(const void* data, size_t size) override { out_.append(static_cast<const char*>(data), size); }

 private:
  std::string& out_;
};

// XML 1.0's Char production.
bool IsXmlChar(uint32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

// The offset of the first character reference to a character XML does not allow in the parts of
// a parsed document where the parser reads references: the texts inside the root element, the
// attribute values of start tags and of the declaration. Not in comments, CDATA sections,
// processing instructions, the document type, or text outside the root element (the parser skips
// that). `utf8` is a text the parser accepted, so its markup is well-formed.
std::size_t FindBadCharReferenceInDocument(std::string_view utf8) {
  const std::size_t npos = std::string_view::npos;
  // With no "&#" anywhere no reference can be bad, so the walk is skipped.
  if (utf8.find("&#") == npos) return npos;
  // Offset just past the next `what` at or after `from`, or the end of the text when there is
  // none, so an unterminated construct swallows the rest.
  auto after = [&](std::string_view what, std::size_t from) {
    const std::size_t at = utf8.find(what, from);
    return at == npos ? utf8.size() : at + what.size();
  };
  std::size_t depth = 0;
  for (std::size_t i = 0; i < utf8.size();) {
    if (utf8[i] != '<') {
      // A text run ends at the next '<' or NUL, whichever comes first; min turns a missing '<'
      // (npos) into the text's end.
      std::size_t end = std::min(utf8.find('<', i), utf8.size());
      const std::size_t nul = utf8.find('\0', i);
      if (nul < end) end = nul;
      // Only text inside the root element is checked; depth counts the open start tags.
      if (depth > 0) {
        const std::size_t bad = FindBadCharReference(utf8.substr(i, end - i));
        if (bad != npos) return i + bad;
      }
      if (end == nul) return npos;  // the parser's end of the document
      i = end;
      continue;
    }
    const std::string_view rest = utf8.substr(i);
    std::size_t end;
    bool check = false;
    // Comments and CDATA sections are skipped whole, as the parser reads no references in them.
    if (rest.starts_with("<!--")) {
      end = after("-->", i + 4);
    } else if (rest.starts_with("<![CDATA[")) {
      end = after("]]>", i + 9);
    } else if (rest.starts_with("<!")) {
      // The document type: quoted texts, comments and processing instructions inside, "<!...>"
      // groups nested, "<![ ... ]]>" sections skipped.
      std::size_t s = i + 2, nest = 0;
      end = utf8.size();
      while (s < utf8.size()) {
        const char c = utf8[s];
        if (c == '"' || c == '\'') {
          s = after(std::string_view(&utf8[s], 1), s + 1);
        } else if (utf8.compare(s, 4, "<!--") == 0) {
          s = after("-->", s + 4);
        } else if (utf8.compare(s, 2, "<?") == 0) {
          s = after("?>", s + 2);
        } else if (utf8.compare(s, 3, "<![") == 0) {
          std::size_t inner = 0;
          for (s += 3; s < utf8.size();) {
            if (utf8.compare(s, 3, "<![") == 0) {
              ++inner;
              s += 3;
            } else if (utf8.compare(s, 3, "]]>") == 0) {
              s += 3;
              // The post-decrement tests before lowering: the "]]>" that finds inner at 0 closes
              // the outermost section.
              if (inner-- == 0) break;
            } else {
              ++s;
            }
          }
        } else if (utf8.compare(s, 2, "<!") == 0) {
          s += 2;
          ++nest;
        } else if (c == '>') {
          ++s;
          // For "<!DOCTYPE a [<!ELEMENT a ANY>]>", the inner "<!" raises nest to 1, its '>' brings
          // it back to 0 without ending, and the final '>' ends the document type.
          if (nest-- == 0) {
            end = s;
            break;
          }
        } else {
          ++s;
        }
      }
    } else if (rest.starts_with("<?")) {
      // (c | ' ') lowers ASCII letters, so "<?xml" or "<?XML" followed by whitespace marks the
      // declaration, while other processing instructions stay unchecked.
      end = after("?>", i + 2);
      // The declaration's pseudo-attributes are read as attribute values.
      check = rest.size() > 5 && (rest[2] | ' ') == 'x' && (rest[3] | ' ') == 'm' && (rest[4] | ' ') == 'l' &&
              (rest[5] == ' ' || rest[5] == '\t' || rest[5] == '\r' || rest[5] == '\n');
    } else if (rest.starts_with("</")) {
      // The markup is well-formed, so each end tag closes a start tag counted before.
      end = after(">", i + 2);
      --depth;
    } else {
      // A start tag ends at the first ">" outside a quoted value.
      char quote = 0;
      end = utf8.size();
      // A '>' inside a quoted attribute value does not end the tag; the quote closes only on the
      // same quote character.
      for (std::size_t s = i + 1; s < utf8.size(); ++s) {
        if (quote) {
          if (utf8[s] == quote) quote = 0;
        } else if (utf8[s] == '"' || utf8[s] == '\'') {
          quote = utf8[s];
        } else if (utf8[s] == '>') {
          end = s + 1;
          break;
        }
      }
      // The character before '>' is '/' for an empty-element tag such as "<a x='1'/>", which opens
      // no content and so adds no depth.
      if (utf8[end - 2] != '/') ++depth;
      // Every start tag is checked, since its attribute values can hold references.
      check = true;
    }
    if (check) {
      const std::size_t bad = FindBadCharReference(utf8.substr(i, end - i));
      // The offset found inside the tag is made relative to the whole text by adding i.
      if (bad != npos) return i + bad;
    }
    i = end;
  }
  return npos;
}

}  // namespace

// Reads each "&#" as decimal digits, or hex after a lowercase 'x', ended by ';'. "&#xFFFE;" gives
// 0xFFFE, neither an XML character nor a control, so the offset of its '&' is returned; "&#9;" and
// "&#x1;" pass; "&#0;" fails since 0 is outside 1..0x1F. "&#X41;" has no digits after "&#" and is
// skipped.
std::size_t FindBadCharReference(std::string_view text) {
  for (std::size_t at = text.find("&#"); at != std::string_view::npos; at = text.find("&#", at + 2)) {
    std::size_t i = at + 2;
    const bool hex = i < text.size() && text[i] == 'x';
    if (hex) ++i;
    const std::size_t digits = i;
    uint32_t value = 0;
    for (; i < text.size(); ++i) {
      const char c = text[i];
      uint32_t d;
      if (c >= '0' && c <= '9') {
        d = static_cast<uint32_t>(c - '0');
      } else if (hex && (c | ' ') >= 'a' && (c | ' ') <= 'f') {
        d = static_cast<uint32_t>((c | ' ') - 'a' + 10);
      } else {
        break;
      }
      // Once past 0x10FFFF the value stops growing, so a long digit string cannot overflow uint32
      // back into a valid code point; the largest value reached is 0x10FFFF * 16 + 15.
      value = value > 0x10FFFF ? value : value * (hex ? 16 : 10) + d;  // beyond U+10FFFF stays beyond
    }
    if (i == digits || i == text.size() || text[i] != ';') continue;  // no reference: the parser keeps it as text
    // References to control characters stay allowed: the writer escapes a raw control character,
    // which the parser takes, as such a reference, and what was written must read back.
    if (!IsXmlChar(value) && !(value >= 0x1 && value < 0x20)) return at;
  }
  return std::string_view::npos;
}

bool IsXmlName(std::u16string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char32_t c = name[i];
    // A high surrogate followed by a low one becomes one code point, for example 0xD800, 0xDC00
    // gives 0x10000; any other surrogate makes the name invalid.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < name.size() && name[i + 1] >= 0xDC00 && name[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (name[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      return false;
    }
    if (!(i == 0 ? IsNameStartChar(c) : IsNameChar(c))) return false;
  }
  return true;
}

// --- XmlNode -------------------------------------------------------------------------------------

XmlNodeKind XmlNode::Kind() const {
  // pugixml types not listed, such as the type of an empty handle, give None.
  switch (node_.type()) {
    case pugi::node_document: return XmlNodeKind::Document;
    case pugi::node_element: return XmlNodeKind::Element;
    case pugi::node_pcdata: return XmlNodeKind::Text;
    case pugi::node_cdata: return XmlNodeKind::CData;
    case pugi::node_comment: return XmlNodeKind::Comment;
    case pugi::node_pi: return XmlNodeKind::ProcessingInstruction;
    case pugi::node_declaration: return XmlNodeKind::Declaration;
    case pugi::node_doctype: return XmlNodeKind::Doctype;
    default: return XmlNodeKind::None;
  }
}

UnicodeString XmlNode::Name() const {
  const auto t = node_.type();
  // Only elements and processing instructions report a name here; every other kind gives an empty
  // string.
  if (t != pugi::node_element && t != pugi::node_pi) return {};
  return FromModel(node_.name());
}

// Compares byte by byte while both sides are ASCII, stopping at a NUL of the stored name before
// reading past it. "item" against "item" ends with own[4] == 0, a match; stored "items" fails on
// the 's'; stored "it" stops at its NUL and falls back to converting, which then differs.
bool XmlNode::NameIs(std::u16string_view name) const {
  const char* own = node_.name();
  // ASCII names, the common case, compare without converting.
  size_t i = 0;
  for (; i < name.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(own[i]);
    if (c == 0 || c >= 0x80 || name[i] >= 0x80) break;
    if (c != name[i]) return false;
  }
  if (i == name.size()) return own[i] == 0;
  return FromModel(own) == name;
}

UnicodeString XmlNode::Value() const {
  // Only text-bearing kinds give a value; an element's text comes from Text.
  switch (node_.type()) {
    case pugi::node_pcdata:
    case pugi::node_cdata:
    case pugi::node_comment:
    case pugi::node_pi:
      return FromModel(node_.value());
    default:
      return {};
  }
}

bool XmlNode::HasElementChildren() const {
  for (pugi::xml_node c = node_.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element) return true;
  }
  return false;
}

std::size_t XmlNode::ChildCount() const {
  std::size_t n = 0;
  // Counts children of every kind, text, comments and processing instructions included.
  for (pugi::xml_node c = node_.first_child(); c; c = c.next_sibling()) ++n;
  return n;
}

XmlNode XmlNode::ChildElement(std::u16string_view name) const {
  for (pugi::xml_node c = node_.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && XmlNode(c).NameIs(name)) return XmlNode(c);
  }
  // A default node stands for no match.
  return {};
}

// Joins the text and CDATA children only, skipping nested elements: <a>x<b>y</b>z</a> gives "xz".
UnicodeString XmlNode::Text() const {
  // One text child (a value element's usual content) is decoded where it lies.
  const pugi::xml_node first = node_.first_child();
  if (first && !first.next_sibling() && (first.type() == pugi::node_pcdata || first.type() == pugi::node_cdata)) {
    return Utf8ToWide(first.value());
  }
  std::string utf8;
  for (pugi::xml_node c = node_.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) utf8 += c.value();
  }
  return Utf8ToWide(utf8);
}

XmlNode XmlNode::AppendElement(std::u16string_view name) {
  const auto t = node_.type();
  if (t != pugi::node_element && t != pugi::node_document) {
    throw XmlError("only elements and the document can hold elements");
  }
  CheckName(name, "element");
  // A document keeps a single root element, so a second one is refused before anything is added.
  if (t == pugi::node_document) {
    for (pugi::xml_node c = node_.first_child(); c; c = c.next_sibling()) {
      if (c.type() == pugi::node_element) throw XmlError("the document already has a root element");
    }
  }
  pugi::xml_node n = node_.append_child(pugi::node_element);
  if (!n || !n.set_name(WideToUtf8(name).c_str())) throw XmlError("cannot add the element");
  return XmlNode(n);
}

// Shared by AppendText and AppendCData; `type` decides whether the new child is plain text or a
// CDATA section.
XmlNode XmlNode::AppendCharacterData(std::u16string_view text, pugi::xml_node_type type) {
  if (node_.type() != pugi::node_element) throw XmlError("only elements can hold text");
  const std::string utf8 = ToModel(text, "a text");
  pugi::xml_node n = node_.append_child(type);
  if (!n || !n.set_value(utf8.c_str())) throw XmlError("cannot add the text");
  return XmlNode(n);
}

XmlNode XmlNode::AppendText(std::u16string_view text) { return AppendCharacterData(text, pugi::node_pcdata); }

XmlNode XmlNode::AppendCData(std::u16string_view text) {
  // A "]]>" in the text would end the CDATA section early once written.
  if (text.find(u"]]>") != std::u16string_view::npos) throw XmlError("a CDATA section cannot hold ']]>'");
  return AppendCharacterData(text, pugi::node_cdata);
}

// An empty element gets a new text child; a single text or CDATA child keeps its kind and gets the
// new value; any other content throws.
void XmlNode::SetText(std::u16string_view text) {
  if (node_.type() != pugi::node_element) throw XmlError("only elements can hold text");
  pugi::xml_node first = node_.first_child();
  if (!first) {
    AppendText(text);
    return;
  }
  if (first.next_sibling() || (first.type() != pugi::node_pcdata && first.type() != pugi::node_cdata)) {
    throw XmlError("element does not contain a single text node");
  }
  if (first.type() == pugi::node_cdata && text.find(u"]]>") != std::u16string_view::npos) {
    throw XmlError("a CDATA section cannot hold ']]>'");
  }
  if (!first.set_value(ToModel(text, "a text").c_str())) throw XmlError("cannot set the text");
}

bool XmlNode::HasAttribute(std::u16string_view name) const { return Attribute(name).has_value(); }

// Matches the exact UTF-8 bytes of the name; the name is not validated, so an invalid one simply
// finds nothing. nullopt tells a missing attribute from an empty value.
std::optional<UnicodeString> XmlNode::Attribute(std::u16string_view name) const {
  const std::string key = WideToUtf8(name);
  for (pugi::xml_attribute a = node_.first_attribute(); a; a = a.next_attribute()) {
    if (std::strcmp(a.name(), key.c_str()) == 0) return FromModel(a.value());
  }
  return std::nullopt;
}

void XmlNode::SetAttribute(std::u16string_view name, std::u16string_view value) {
  if (node_.type() != pugi::node_element) throw XmlError("only elements have attributes");
  CheckName(name, "attribute");
  const std::string key = WideToUtf8(name);
  const std::string text = ToModel(value, "an attribute value");
  // An existing attribute is changed in place, keeping its position; only a new name is appended
  // at the end.
  pugi::xml_attribute a = node_.attribute(key.c_str());
  if (!a) a = node_.append_attribute(key.c_str());
  if (!a || !a.set_value(text.c_str())) throw XmlError("cannot set the attribute");
}

bool XmlNode::RemoveAttribute(std::u16string_view name) {
  return node_.remove_attribute(WideToUtf8(name).c_str());
}

// The pairs come in document order.
std::vector<XmlAttribute> XmlNode::Attributes() const {
  std::vector<XmlAttribute> out;
  for (pugi::xml_attribute a = node_.first_attribute(); a; a = a.next_attribute()) {
    out.push_back({FromModel(a.name()), FromModel(a.value())});
  }
  return out;
}

// --- XmlDocument ---------------------------------------------------------------------------------

XmlNode XmlDocument::DocumentElement() const { return XmlNode(doc_.document_element()); }

void XmlDocument::SetDeclaration(std::u16string_view version, std::u16string_view encoding) {
  // An empty version falls back to "1.0"; encoding_ is only read by SaveToString.
  version_ = UnicodeString(version.empty() ? u"1.0" : version);
  encoding_ = UnicodeString(encoding);
}

// version_ and encoding_ keep their values.
void XmlDocument::Clear() { doc_.reset(); }

void XmlDocument::ParseUtf8(std::string_view utf8) {
  // Resetting first means a failed parse leaves an empty document rather than the previous one;
  // every later failure resets again for the same reason.
  doc_.reset();
  const pugi::xml_parse_result r = doc_.load_buffer(utf8.data(), utf8.size(), kXmlParseFlags, pugi::encoding_utf8);
  if (!r) {
    doc_.reset();
    const auto [line, column] = LineColumn(utf8, r.offset);
    throw XmlError(std::string(r.description()) + " at line " + std::to_string(line) + ", column " +
                    std::to_string(column));
  }
  // pugixml accepts several top-level elements; a document has exactly one.
  int elements = 0;
  for (pugi::xml_node c = doc_.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element) ++elements;
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) {
      doc_.reset();
      throw XmlError("text is not allowed outside the root element");
    }
  }
  if (elements != 1) {
    doc_.reset();
    throw XmlError(elements == 0 ? "the document has no root element" : "the document has more than one root element");
  }
  // Element depth, walked without recursion.
  int depth = 0;
  // Walks depth-first without recursion; depth counts the elements entered. With a limit of 3,
  // root, a, b, c nested throws at b, the third level, because b still has an element child, while
  // three levels pass.
  for (pugi::xml_node n = doc_.document_element(); n;) {
    if (n.type() == pugi::node_element && n.first_child()) {
      if (++depth >= MaxElementDepth && n.find_child([](pugi::xml_node c) { return c.type() == pugi::node_element; })) {
        doc_.reset();
        throw XmlError("elements nest deeper than " + std::to_string(MaxElementDepth) + " levels");
      }
      n = n.first_child();
      continue;
    }
    // Each climb to a parent element leaves one level; reaching the document ends the walk.
    while (n && !n.next_sibling()) {
      n = n.parent();
      if (n.type() == pugi::node_document) {
        n = pugi::xml_node();
        break;
      }
      --depth;
    }
    if (n) n = n.next_sibling();
  }
  // The parser passes references to characters XML does not allow on (and cuts a text at
  // U+0000): such a document is malformed.
  if (const std::size_t bad = FindBadCharReferenceInDocument(utf8); bad != std::string_view::npos) {
    doc_.reset();
    const auto [line, column] = LineColumn(utf8, static_cast<ptrdiff_t>(bad));
    throw XmlError(std::string(kXmlBadCharReference) + " at line " + std::to_string(line) + ", column " +
                   std::to_string(column));
  }
  // The parsed version is kept for saving; a missing or empty version leaves version_ as it was,
  // and the declared encoding is not kept.
  if (pugi::xml_node d = doc_.first_child(); d.type() == pugi::node_declaration) {
    if (const char* v = d.attribute("version").value(); *v) version_ = Utf8ToWide(v);
  }
}

// Checks in order: UTF-8 mark, UTF-16 marks, then UTF-16 without a mark guessed from a '<' beside
// a zero byte (3C 00 is little-endian, 00 3C big-endian), and last the declared encoding name,
// which XmlDeclaredEncoding upper-cases so "utf-8" matches.
void XmlDocument::LoadFromBytes(std::string_view bytes) {
  auto u8 = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
  if (bytes.size() >= 3 && u8(0) == 0xEF && u8(1) == 0xBB && u8(2) == 0xBF) {
    ParseUtf8(bytes.substr(3));
    return;
  }
  const bool bomLE = bytes.size() >= 2 && u8(0) == 0xFF && u8(1) == 0xFE;
  const bool bomBE = bytes.size() >= 2 && u8(0) == 0xFE && u8(1) == 0xFF;
  const bool rawLE = !bomLE && !bomBE && bytes.size() >= 2 && u8(0) == '<' && u8(1) == 0;
  const bool rawBE = !bomLE && !bomBE && bytes.size() >= 2 && u8(0) == 0 && u8(1) == '<';
  if (bomLE || bomBE || rawLE || rawBE) {
    // A mark is dropped before decoding; unmarked input decodes from its first byte.
    const std::string_view units = (bomLE || bomBE) ? bytes.substr(2) : bytes;
    const std::string utf8 = WideToUtf8(Utf16BytesToWide(units, bomBE || rawBE));
    ParseUtf8(utf8);
    return;
  }
  const std::string declared = XmlDeclaredEncoding(bytes);
  if (declared.empty() || declared == "UTF-8" || declared == "UTF8") {
    ParseUtf8(bytes);
  } else if (declared == "WINDOWS-1252" || declared == "CP1252" || declared == "ISO-8859-1" ||
             declared == "LATIN1" || declared == "US-ASCII" || declared == "ASCII") {
    ParseUtf8(AnsiToUtf8(bytes));
  } else {
    // An unknown encoding empties the document just as a parse error does.
    doc_.reset();
    throw XmlError("unsupported encoding '" + declared + "'");
  }
}

void XmlDocument::LoadFromString(std::u16string_view text) {
  // A leading U+FEFF is dropped so it is not parsed as content.
  if (!text.empty() && text[0] == 0xFEFF) text.remove_prefix(1);
  const std::string utf8 = WideToUtf8(text);
  ParseUtf8(utf8);
}

void XmlDocument::LoadFromFile(const UnicodeString& fileName) {
  LoadFromBytes(strlist_detail::ReadFileBytes(fileName));
}

// The declaration is always rebuilt from version_ and encodingName, so a parsed declaration node
// is skipped to avoid writing two. Nodes print with no indentation; each top-level node other than
// the element is followed by a newline, for example "<?xml version=\"1.0\"
// encoding=\"UTF-8\"?>\n<root/>".
std::string XmlDocument::SerializeUtf8(std::u16string_view encodingName) const {
  std::string out = "<?xml version=\"" + WideToUtf8(version_) + "\"";
  if (!encodingName.empty()) out += " encoding=\"" + WideToUtf8(encodingName) + "\"";
  out += "?>\n";
  StringWriter writer(out);
  for (pugi::xml_node c = doc_.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_declaration) continue;
    c.print(writer, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
    if (c.type() != pugi::node_element) out += '\n';
  }
  return out;
}

std::string XmlDocument::SaveToBytes(XmlEncoding encoding) const {
  if (encoding == XmlEncoding::Utf8) return SerializeUtf8(u"UTF-8");
  const bool bigEndian = encoding == XmlEncoding::Utf16BE;
  // The text is serialized declaring "UTF-16", then recoded, with a U+FEFF mark written first in
  // the same byte order.
  const UnicodeString text = Utf8ToWide(SerializeUtf8(u"UTF-16"));
  return WideToUtf16Bytes(u"\uFEFF", bigEndian) + WideToUtf16Bytes(text, bigEndian);
}

UnicodeString XmlDocument::SaveToString() const {
  // Declares the encoding given to SetDeclaration, or "UTF-16" when none was set.
  return Utf8ToWide(SerializeUtf8(encoding_.empty() ? u"UTF-16" : std::u16string_view(encoding_)));
}

void XmlDocument::SaveToFile(const UnicodeString& fileName, XmlEncoding encoding) const {
  const std::string bytes = SaveToBytes(encoding);
  const int err = ReplaceFileContent(WideToUtf8(fileName), bytes, 0666);
  // A nonzero result is read as an errno value for the message.
  if (err != 0) {
    throw InOutError("cannot write file " + WideToUtf8(fileName) + ": " + std::strerror(err));
  }
}

// Only input starting exactly with "<?xml" is searched, and only up to "?>". Whitespace may
// surround '=', the value needs matching quotes, and ASCII letters are upper-cased:
// encoding='iso-8859-1' gives "ISO-8859-1". Any missing piece gives an empty result, which
// LoadFromBytes reads as UTF-8.
std::string XmlDeclaredEncoding(std::string_view bytes) {
  if (bytes.substr(0, 5) != "<?xml") return {};
  const size_t end = bytes.find("?>");
  const std::string_view decl = bytes.substr(0, end == std::string_view::npos ? bytes.size() : end);
  const size_t at = decl.find("encoding");
  if (at == std::string_view::npos) return {};
  size_t i = at + 8;
  while (i < decl.size() && (decl[i] == ' ' || decl[i] == '\t' || decl[i] == '\r' || decl[i] == '\n')) ++i;
  if (i >= decl.size() || decl[i] != '=') return {};
  ++i;
  while (i < decl.size() && (decl[i] == ' ' || decl[i] == '\t' || decl[i] == '\r' || decl[i] == '\n')) ++i;
  if (i >= decl.size() || (decl[i] != '"' && decl[i] != '\'')) return {};
  const char quote = decl[i++];
  const size_t close = decl.find(quote, i);
  if (close == std::string_view::npos) return {};
  std::string name(decl.substr(i, close - i));
  for (char& c : name) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
  return name;
}

}  // namespace platform
