#include "XmlStreamReader.h"

#include <algorithm>
#include <cstring>

#include "CodePage.h"
#include "Exceptions.h"
#include "TextFile.h"
#include "XmlDocument.h"

namespace platform {
namespace {

// Consumed text is dropped once this much has gathered in front of what is kept.
constexpr std::size_t kCompactAt = 256 << 10;

bool IsNameStart(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' || c >= 0x80;
}

bool IsNameChar(unsigned char c) {
  return IsNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

XmlStreamReader::XmlStreamReader(Handler& handler, int maxElementDepth) : handler_(handler), maxDepth_(maxElementDepth) {}

void XmlStreamReader::Feed(std::string_view bytes) {
  if (ended_) {
    // Not looked at, but counted: a document without an element is refused at its very end.
    Decode(bytes, false);
    Compact();
    return;
  }
  if (encoding_ == Encoding::Unknown) {
    head_.append(bytes);
    if (!DecideEncoding(false)) return;
  } else {
    Decode(bytes, false);
  }
  Process(false);
}

void XmlStreamReader::Finish() {
  if (!ended_) {
    if (encoding_ == Encoding::Unknown) {
      DecideEncoding(true);
    } else {
      Decode({}, true);
    }
    Process(true);
  } else {
    Decode({}, true);
    Compact();
  }
  if (!open_.empty()) FailToken(pugi::status_end_element_mismatch, LastOffset(), buf_.size());
  if (!rootSeen_) Fail(pugi::status_no_document_element, buf_.size());
  if (deferredRank_) throw EXmlError(deferred_.c_str());
}

// The same choice as XmlDocument::LoadFromBytes, made once enough of the start is there.
bool XmlStreamReader::DecideEncoding(bool final) {
  const std::string_view h = head_;
  auto u8 = [&](std::size_t i) { return static_cast<unsigned char>(h[i]); };
  if (h.size() < 5 && !final) return false;
  std::size_t skip = 0;
  if (h.size() >= 3 && u8(0) == 0xEF && u8(1) == 0xBB && u8(2) == 0xBF) {
    encoding_ = Encoding::Utf8;
    skip = 3;
  } else if (h.size() >= 2 && u8(0) == 0xFF && u8(1) == 0xFE) {
    encoding_ = Encoding::Utf16LE;
    skip = 2;
  } else if (h.size() >= 2 && u8(0) == 0xFE && u8(1) == 0xFF) {
    encoding_ = Encoding::Utf16BE;
    skip = 2;
  } else if (h.size() >= 2 && u8(0) == '<' && u8(1) == 0) {
    encoding_ = Encoding::Utf16LE;
  } else if (h.size() >= 2 && u8(0) == 0 && u8(1) == '<') {
    encoding_ = Encoding::Utf16BE;
  } else {
    // The declaration is read whole, however long, as the model reads it: its end is looked for
    // in the new bytes only.
    if (h.substr(0, 5) == "<?xml" && !final) {
      const std::size_t from = headScanned_ > 0 ? headScanned_ - 1 : 0;
      headScanned_ = h.size();
      if (h.find("?>", from) == std::string_view::npos) return false;
    }
    const std::string declared = XmlDeclaredEncoding(h);
    if (declared.empty() || declared == "UTF-8" || declared == "UTF8") {
      encoding_ = Encoding::Utf8;
    } else if (declared == "WINDOWS-1252" || declared == "CP1252" || declared == "ISO-8859-1" ||
               declared == "LATIN1" || declared == "US-ASCII" || declared == "ASCII") {
      encoding_ = Encoding::Ansi;
    } else {
      throw EXmlError(("unsupported encoding '" + declared + "'").c_str());
    }
  }
  std::string head;
  head.swap(head_);
  Decode(std::string_view(head).substr(skip), final);
  return true;
}

void XmlStreamReader::Decode(std::string_view bytes, bool final) {
  switch (encoding_) {
    case Encoding::Utf8:
      buf_.append(bytes);
      break;
    case Encoding::Ansi:
      buf_ += AnsiToUtf8(bytes);
      break;
    case Encoding::Utf16LE:
    case Encoding::Utf16BE: {
      const bool bigEndian = encoding_ == Encoding::Utf16BE;
      std::string joined;
      if (!carry_.empty()) {
        joined = carry_ + std::string(bytes);
        bytes = joined;
      }
      std::size_t usable = bytes.size() & ~std::size_t{1};
      // A high surrogate at the end waits for its partner in the next piece.
      if (!final && usable >= 2) {
        const auto a = static_cast<unsigned char>(bytes[usable - 2]), b = static_cast<unsigned char>(bytes[usable - 1]);
        const unsigned unit = bigEndian ? (a << 8) | b : (b << 8) | a;
        if (unit >= 0xD800 && unit <= 0xDBFF) usable -= 2;
      }
      buf_ += WideToUtf8(Utf16BytesToWide(bytes.substr(0, usable), bigEndian));
      carry_ = final ? std::string() : std::string(bytes.substr(usable));
      break;
    }
    case Encoding::Unknown:
      break;
  }
}

void XmlStreamReader::Process(bool final) {
  final_ = final;
  if (whole_) {
    if (!final) return;
    // The document read whole, as the model reads it.
    pugi::xml_document model;
    const pugi::xml_parse_result r = model.load_buffer(buf_.data(), buf_.size(), kXmlParseFlags, pugi::encoding_utf8);
    if (!r) Fail(r.status, static_cast<std::size_t>(std::max<ptrdiff_t>(r.offset, 0)));
    Fail(wholeReason_, wholeOffset_);
  }
  while (!ended_ && pos_ < buf_.size()) {
    const char* data = buf_.data();
    const std::size_t n = buf_.size();
    if (data[pos_] != '<') {
      // Text, up to the next tag. A NUL ends the parser's text: inside the root element that
      // leaves it unclosed; after it, the rest of the document is not looked at.
      const void* lt = std::memchr(data + pos_, '<', n - pos_);
      const std::size_t end = lt ? static_cast<std::size_t>(static_cast<const char*>(lt) - data) : n;
      if (const void* nul = std::memchr(data + pos_, '\0', end - pos_)) {
        const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(nul) - data);
        if (!open_.empty()) Fail(pugi::status_end_element_mismatch, at);
        ended_ = true;
        break;
      }
      // The parser reads references in the texts inside the root element only.
      if (!open_.empty()) {
        CheckTextReferences(end, lt != nullptr || final);
        for (std::size_t i = pos_; i < end && !afterText_; ++i) afterText_ = !IsSpace(data[i]);
      }
      pos_ = end;
      continue;
    }
    const std::size_t end = TokenEnd(final);
    if (end == std::string::npos) break;
    if (std::memchr(data + pos_, '\0', end - pos_)) FailToken(pugi::status_bad_start_element, pos_, end);
    std::size_t next = end;
    switch (data[pos_ + 1]) {
      case '/':
        next = EndTag(end);
        break;
      case '!':
        if (data[pos_ + 2] == '[' && open_.empty()) Defer(1, "text is not allowed outside the root element");
        if (data[pos_ + 2] == 'D' && !open_.empty()) FailToken(pugi::status_bad_doctype, pos_, end);
        break;
      case '?': {
        std::size_t t = pos_ + 2;
        while (IsNameChar(static_cast<unsigned char>(data[t]))) ++t;
        const bool declaration = t - pos_ == 5 && (data[pos_ + 2] | ' ') == 'x' && (data[pos_ + 3] | ' ') == 'm' &&
                                 (data[pos_ + 4] | ' ') == 'l';
        // After its name a blank or "?>", as the parser reads it.
        if (declaration && !open_.empty()) FailToken(pugi::status_bad_pi, t, end);
        if (!IsSpace(data[t]) && !(data[t] == '?' && data[t + 1] == '>')) FailToken(pugi::status_bad_pi, t + 1, end);
        if (declaration) {
          CheckReferences(end);
          // Its pseudo-attributes parsed as the parser reads them.
          tag_.assign(data + pos_, end - pos_);
          tag_ += "<r/>";
          const pugi::xml_parse_result r = tagDoc_.load_buffer_inplace(tag_.data(), tag_.size(), kXmlParseFlags, pugi::encoding_utf8);
          if (!r) {
            const std::size_t at = pos_ + static_cast<std::size_t>(std::max<ptrdiff_t>(r.offset, 0));
            // A quote left open inside the declaration, or a declaration that does not end where
            // its "?>" is: the parser reads on past it, so where it stops is known only from the
            // rest of the document. Such a document is read whole (it is refused either way).
            const bool openQuote =
                std::count(data + pos_, data + end, '"') % 2 + std::count(data + pos_, data + end, '\'') % 2 != 0;
            if (dropped_ == 0 && (openQuote || at >= end)) {
              whole_ = true;
              pugi::xml_parse_result described;
              described.status = r.status;
              wholeReason_ = described.description();
              wholeOffset_ = at;
              if (final) Process(true);
              return;
            }
            FailToken(r.status, at, end);
          }
        }
        break;
      }
      default:
        StartTag(end);
        break;
    }
    pos_ = next;
    afterText_ = false;
    scan_ = 0;
    quote_ = 0;
    retryAt_ = 0;
  }
  if (final && !ended_ && pos_ < buf_.size()) FailToken(pugi::status_end_element_mismatch, LastOffset(), buf_.size());
  Compact();
}

std::size_t XmlStreamReader::FindFrom(std::string_view pattern, std::size_t from, bool final,
                                      pugi::xml_parse_status status) {
  const std::size_t start = std::max(from, scan_);
  const std::size_t at = std::string_view(buf_).find(pattern, start);
  if (at != std::string_view::npos) return at + pattern.size();
  if (final) FailToken(status, LastOffset(), buf_.size());
  scan_ = std::max(start, buf_.size() >= pattern.size() ? buf_.size() - pattern.size() + 1 : 0);
  return std::string::npos;
}

std::size_t XmlStreamReader::TokenEnd(bool final) {
  const std::string_view b(buf_);
  const std::size_t n = b.size();
  auto more = [&](pugi::xml_parse_status status) -> std::size_t {
    if (final) FailToken(status, LastOffset(), n);
    return std::string::npos;
  };
  if (n - pos_ < 2) return more(pugi::status_unrecognized_tag);
  const char c = b[pos_ + 1];
  if (c == '!') {
    // Known only once enough of the token is there: a comment, a CDATA section, a DOCTYPE.
    const std::string_view rest = b.substr(pos_);
    for (const std::string_view kind : {std::string_view("<!--"), std::string_view("<![CDATA["), std::string_view("<!DOCTYPE")}) {
      if (rest.size() < kind.size() && kind.starts_with(rest)) return more(pugi::status_unrecognized_tag);
    }
    if (rest.starts_with("<!--")) return FindFrom("-->", pos_ + 4, final, pugi::status_bad_comment);
    if (rest.starts_with("<![CDATA[")) return FindFrom("]]>", pos_ + 9, final, pugi::status_bad_cdata);
    if (rest.starts_with("<!DOCTYPE")) return DoctypeEnd(final);
    if (rest.starts_with("<!-")) FailToken(pugi::status_bad_comment, pos_ + 3, n);
    if (rest.starts_with("<![")) FailToken(pugi::status_bad_cdata, pos_ + 3, n);
    FailToken(pugi::status_unrecognized_tag, pos_ + 2, n);
  }
  if (c == '?') {
    if (n - pos_ < 3) return more(pugi::status_bad_pi);
    if (!IsNameStart(static_cast<unsigned char>(b[pos_ + 2]))) FailToken(pugi::status_bad_pi, pos_ + 2, n);
    return FindFrom("?>", pos_ + 2, final, pugi::status_bad_pi);
  }
  if (c == '/') return FindFrom(">", pos_ + 2, final, pugi::status_bad_end_element);
  if (!IsNameStart(static_cast<unsigned char>(c))) FailToken(pugi::status_unrecognized_tag, pos_ + 1, n);
  // A start tag ends at the first ">" outside a quoted value.
  std::size_t i = std::max(scan_, pos_ + 1);
  for (; i < n; ++i) {
    const char ch = b[i];
    if (quote_) {
      if (ch == quote_) quote_ = 0;
    } else if (ch == '"' || ch == '\'') {
      quote_ = ch;
    } else if (ch == '>') {
      return i + 1;
    }
  }
  scan_ = n;
  return more(quote_ ? pugi::status_bad_attribute : pugi::status_bad_start_element);
}

// The end of a document type declaration, read as the parser reads it: quoted texts, processing
// instructions and comments inside, "<!...>" groups nested, "<![ ... ]]>" sections skipped. Looked
// at again only when the text has doubled, so a long declaration costs linear time.
std::size_t XmlStreamReader::DoctypeEnd(bool final) {
  const std::string_view b(buf_);
  const std::size_t n = b.size();
  if (!final && n < retryAt_) return std::string::npos;
  retryAt_ = 2 * n;
  auto incomplete = [&](std::size_t at) -> std::size_t {
    if (final) FailToken(pugi::status_bad_doctype, at, n);
    return std::string::npos;
  };
  auto find = [&](std::string_view what, std::size_t from) {
    const std::size_t at = b.find(what, from);
    return at == std::string_view::npos ? std::string_view::npos : at + what.size();
  };
  std::size_t s = pos_ + 2;
  std::size_t depth = 0;
  while (s < n) {
    const char ch = b[s];
    if (ch == '<' && s + 2 >= n) return incomplete(s);
    if (ch == '<' && b[s + 1] == '!' && b[s + 2] != '-') {
      if (b[s + 2] == '[') {
        // An ignored section, nested ones inside.
        std::size_t inner = 0;
        s += 3;
        for (;;) {
          if (s + 2 >= n) return incomplete(s);
          if (b.substr(s, 3) == "<![") {
            ++inner;
            s += 3;
          } else if (b.substr(s, 3) == "]]>") {
            s += 3;
            if (inner == 0) break;
            --inner;
          } else {
            ++s;
          }
        }
      } else {
        s += 2;
        ++depth;
      }
    } else if (ch == '<' || ch == '"' || ch == '\'') {
      std::size_t end = std::string_view::npos;
      if (ch == '"' || ch == '\'') {
        const std::size_t q = b.find(ch, s + 1);
        end = q == std::string_view::npos ? q : q + 1;
      } else if (b[s + 1] == '?') {
        end = find("?>", s + 2);
      } else if (b.substr(s, 4) == "<!--") {
        end = find("-->", s + 4);
      } else if (s + 3 >= n && b[s + 1] == '!') {
        return incomplete(s);
      } else {
        FailToken(pugi::status_bad_doctype, s, n);
      }
      if (end == std::string_view::npos) return incomplete(s);
      s = end;
    } else if (ch == '>') {
      if (depth == 0) return s + 1;
      --depth;
      ++s;
    } else {
      ++s;
    }
  }
  return incomplete(n);
}

XmlNode XmlStreamReader::ParseTag(std::size_t end) {
  tag_.assign(buf_, pos_, end - pos_);
  if (tag_.size() < 2 || tag_[tag_.size() - 2] != '/') tag_.insert(tag_.size() - 1, 1, '/');
  const pugi::xml_parse_result r = tagDoc_.load_buffer_inplace(tag_.data(), tag_.size(), kXmlParseFlags, pugi::encoding_utf8);
  if (!r) FailToken(r.status, pos_ + static_cast<std::size_t>(std::max<ptrdiff_t>(r.offset, 0)), end);
  return XmlNode(tagDoc_.document_element());
}

void XmlStreamReader::StartTag(std::size_t end) {
  std::size_t nameEnd = pos_ + 1;
  while (nameEnd < end && IsNameChar(static_cast<unsigned char>(buf_[nameEnd]))) ++nameEnd;
  const bool empty = buf_[end - 2] == '/';
  if (open_.empty() && rootSeen_) Defer(2, "the document has more than one root element");
  rootSeen_ = true;
  const std::size_t level = open_.size() + 1;
  if (level > static_cast<std::size_t>(maxDepth_)) {
    Defer(3, "elements nest deeper than " + std::to_string(maxDepth_) + " levels");
  }
  std::string name = buf_.substr(pos_ + 1, nameEnd - pos_ - 1);
  // Every tag is checked here, also inside a captured element, so that its faults are found in
  // document order, as the parser of the whole document finds them.
  const XmlNode element = ParseTag(end);
  CheckReferences(end);
  if (captureLevel_ || skipLevel_ || deferredRank_) {
    if (!empty) open_.push_back({std::move(name), Action::Skip});
    return;
  }
  const Action action = handler_.Start(element, static_cast<int>(level));
  if (empty) {
    if (action == Action::Enter) handler_.End(static_cast<int>(level));
    if (action == Action::Capture) handler_.Element(element, static_cast<int>(level));
    return;
  }
  open_.push_back({std::move(name), action});
  if (action == Action::Capture) {
    captureLevel_ = level;
    captureStart_ = pos_;
    CountTo(pos_);
    captureLine_ = line_;
    captureColumn_ = column_;
  } else if (action == Action::Skip) {
    skipLevel_ = level;
  }
}

std::size_t XmlStreamReader::EndTag(std::size_t end) {
  std::size_t nameEnd = pos_ + 2;
  while (nameEnd < end - 1 && !IsSpace(buf_[nameEnd])) ++nameEnd;
  const std::string_view name(buf_.data() + pos_ + 2, nameEnd - pos_ - 2);
  if (open_.empty() || open_.back().name != name) FailToken(pugi::status_end_element_mismatch, pos_ + 2, end);
  for (std::size_t i = nameEnd; i < end - 1; ++i) {
    if (!IsSpace(buf_[i])) FailToken(pugi::status_bad_end_element, i, end);
  }
  const std::size_t level = open_.size();
  const Action action = open_.back().action;
  open_.pop_back();
  if (level == captureLevel_) {
    captureLevel_ = 0;
    // The parse rewrites the element's content in place (not its end tag, whose bytes keep their
    // count): places up to the end tag are counted first.
    CountTo(pos_);
    const pugi::xml_parse_result r = elementDoc_.load_buffer_inplace(buf_.data() + captureStart_, end - captureStart_,
                                                                     kXmlParseFlags, pugi::encoding_utf8);
    if (!r) Fail(r.status, captureStart_ + static_cast<std::size_t>(std::max<ptrdiff_t>(r.offset, 0)));
    if (!deferredRank_) handler_.Element(XmlNode(elementDoc_.document_element()), static_cast<int>(level));
    elementDoc_.reset();
    // A large element's bytes are done with: dropped now, before the handler hears of anything
    // else, and the buffer given back, so that a long value is not held beside what the handler
    // made of it. (Small ones go with the next compaction.)
    if (end - captureStart_ >= kCompactAt) {
      CountTo(end);
      buf_.erase(captureStart_, end - captureStart_);
      dropped_ += end - captureStart_;
      counted_ = captureStart_;
      if (buf_.capacity() > 4 * (buf_.size() + kCompactAt)) buf_.shrink_to_fit();
      return captureStart_;
    }
  } else if (level == skipLevel_) {
    skipLevel_ = 0;
  } else if (!captureLevel_ && !skipLevel_ && !deferredRank_ && action == Action::Enter) {
    handler_.End(static_cast<int>(level));
  }
  return end;
}

void XmlStreamReader::Compact() {
  std::size_t keep = ended_ ? buf_.size() : captureLevel_ ? captureStart_ : pos_;
  if (inReference_) keep = std::min(keep, referenceStart_);
  // The last byte stays: a fault at the end is reported on it.
  if (!buf_.empty()) keep = std::min(keep, buf_.size() - 1);
  if (keep == 0 || (keep < kCompactAt && keep < buf_.size())) return;
  CountTo(keep);
  buf_.erase(0, keep);
  dropped_ += keep;
  pos_ -= keep;
  counted_ -= keep;
  if (captureLevel_) captureStart_ -= keep;
  if (inReference_) referenceStart_ -= keep;
  if (scan_ >= keep) scan_ -= keep;
}

void XmlStreamReader::CountTo(std::size_t offset) {
  for (; counted_ < offset; ++counted_) {
    const char c = buf_[counted_];
    if (c == '\n') {
      ++line_;
      column_ = 1;
    } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
      ++column_;
    }
  }
}

std::string XmlStreamReader::Where(std::size_t offset) {
  offset = std::min(offset, buf_.size());
  std::size_t line = line_, column = column_, from = counted_;
  if (offset < counted_) {
    // Inside a captured element whose parse has rewritten it: counted from its start, over what
    // the parse left.
    line = captureLine_;
    column = captureColumn_;
    from = std::min(captureStart_, offset);
  }
  for (std::size_t i = from; i < offset; ++i) {
    if (buf_[i] == '\n') {
      ++line;
      column = 1;
    } else if ((static_cast<unsigned char>(buf_[i]) & 0xC0) != 0x80) {
      ++column;
    }
  }
  return " at line " + std::to_string(line) + ", column " + std::to_string(column);
}

void XmlStreamReader::Defer(int rank, std::string message) {
  if (deferredRank_ != 0 && deferredRank_ <= rank) return;
  deferredRank_ = rank;
  deferred_ = std::move(message);
}

void XmlStreamReader::CheckReferences(std::size_t end) {
  if (deferredRank_) return;  // a fault of an earlier rank is already there
  const std::size_t bad = FindBadCharReference(std::string_view(buf_).substr(pos_, end - pos_));
  if (bad != std::string_view::npos) Defer(4, kXmlBadCharReference + Where(pos_ + bad));
}

void XmlStreamReader::CheckTextReferences(std::size_t end, bool closed) {
  auto isDigit = [](char c, bool hex) {
    return (c >= '0' && c <= '9') || (hex && (c | ' ') >= 'a' && (c | ' ') <= 'f');
  };
  std::size_t i = pos_;
  while (i < end && !deferredRank_) {
    if (!inReference_) {
      const void* amp = std::memchr(buf_.data() + i, '&', end - i);
      if (!amp) break;
      referenceStart_ = static_cast<std::size_t>(static_cast<const char*>(amp) - buf_.data());
      inReference_ = true;
      i = referenceStart_ + 1;
      continue;
    }
    // "&#", an optional "x", digits, ";": anything else ends the candidate (and may begin the next).
    const char c = buf_[i];
    const std::size_t k = i - referenceStart_;
    const bool hex = k > 2 && buf_[referenceStart_ + 2] == 'x';
    if (k == 1 ? c == '#' : k == 2 ? (c == 'x' || isDigit(c, false)) : isDigit(c, hex)) {
      ++i;
      continue;
    }
    inReference_ = false;
    if (c == ';' && k >= 2) {
      const std::size_t bad =
          FindBadCharReference(std::string_view(buf_).substr(referenceStart_, i + 1 - referenceStart_));
      if (bad != std::string_view::npos) Defer(4, kXmlBadCharReference + Where(referenceStart_));
      ++i;
    }
  }
  if (closed || deferredRank_) inReference_ = false;
}

std::size_t XmlStreamReader::LastOffset() const {
  // The parser reports a fault at the end of the text on its last byte.
  return buf_.empty() ? 0 : buf_.size() - 1;
}

void XmlStreamReader::FailToken(pugi::xml_parse_status status, std::size_t offset, std::size_t end) {
  // The token at pos_ (up to `end`, the document's end when the input is complete) parsed as the
  // parser of the whole document meets it: inside the innermost open element (after a text when
  // one comes before it), or at the top. A
  // fault it finds in the token is the model's fault, with the model's reason and place.
  std::string doc;
  if (!open_.empty()) doc = "<" + open_.back().name + ">";
  if (!open_.empty() && afterText_) doc += 'x';  // the parser's way on depends on a text before
  const std::size_t shift = doc.size();
  const bool atEnd = final_ && end >= buf_.size();
  doc.append(buf_, pos_, end - pos_);
  if (!atEnd) doc += ' ';
  pugi::xml_document model;
  const pugi::xml_parse_result r = model.load_buffer(doc.data(), doc.size(), kXmlParseFlags, pugi::encoding_utf8);
  const std::size_t at = static_cast<std::size_t>(std::max<ptrdiff_t>(r.offset, 0));
  if (!r && at >= shift && at < shift + (end - pos_) + (atEnd ? 1 : 0)) Fail(r.status, pos_ + (at - shift));
  Fail(status, offset);
}

void XmlStreamReader::Fail(pugi::xml_parse_status status, std::size_t offset) {
  pugi::xml_parse_result r;
  r.status = status;
  Fail(r.description(), offset);
}

void XmlStreamReader::Fail(const std::string& reason, std::size_t offset) {
  throw EXmlError((reason + Where(offset)).c_str());
}

}  // namespace platform
