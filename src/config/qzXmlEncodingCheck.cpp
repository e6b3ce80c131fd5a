// The encoding check of an XML document's bytes (see the header).
#include "qzXmlEncodingCheck.h"

#include <cstdio>
#include <cstring>

#include "CodePage.h"
#include "Exceptions.h"
#include "XmlDocument.h"

namespace {

// Formats `value` as "0x" and at least `digits` uppercase hex digits, zero-padded; e.g. Hex(0xFF,
// 2) gives "0xFF" and Hex(0xD800, 4) gives "0xD800".
std::string Hex(unsigned value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%0*X", digits, value);
  return text;
}

}  // namespace

// Runs a fresh checker over the whole document with a sink that drops the bytes, so only a raised
// Exception matters; Finish has to follow Feed so that a sequence still open at the end is
// refused.
void TqzXmlEncodingCheck::Check(std::string_view document) {
  TqzXmlEncodingCheck check;
  const Sink none = [](std::string_view) {};
  check.Feed(document, none);
  check.Finish(none);
}

// Returns false while more bytes are needed to decide; with `final` true it always decides and
// returns true.
bool TqzXmlEncodingCheck::Decide(bool final) {
  const std::string_view h = head_;
  auto u8 = [&](std::size_t i) { return static_cast<unsigned char>(h[i]); };
  // Fewer than five bytes cannot yet show "<?xml", so it waits, unless the document has ended;
  // then even two bytes decide, e.g. "<" followed by a zero byte gives UTF-16LE.
  if (h.size() < 5 && !final) return false;
  if (h.size() >= 3 && u8(0) == 0xEF && u8(1) == 0xBB && u8(2) == 0xBF) {
    kind_ = Kind::Utf8;
  } else if (h.size() >= 2 && u8(0) == 0xFF && u8(1) == 0xFE) {
    kind_ = Kind::Utf16LE;
  } else if (h.size() >= 2 && u8(0) == 0xFE && u8(1) == 0xFF) {
    kind_ = Kind::Utf16BE;
  } else if (h.size() >= 2 && u8(0) == '<' && u8(1) == 0) {
    kind_ = Kind::Utf16LE;
  } else if (h.size() >= 2 && u8(0) == 0 && u8(1) == '<') {
    kind_ = Kind::Utf16BE;
  } else {
    // The declaration is read whole before it decides, as the reader reads it.
    // Only the bytes added since the last look are searched (with the last byte before them,
    // which may be the "?"), so a long declaration costs its length once.
    if (h.substr(0, 5) == "<?xml" && !final) {
      // The search starts at declSearched_, which is set to the last byte of the previous look;
      // e.g. with 20 bytes ending in "?", it resumes at 19, so a following ">" still completes
      // "?>".
      const bool closed = h.find("?>", declSearched_) != std::string_view::npos;
      declSearched_ = h.size() - 1;
      if (!closed) return false;
    }
    const std::string declared = platform::XmlDeclaredEncoding(h);
    // The comparison is exact: an empty name, "UTF-8" or "UTF8" is checked as UTF-8, and any other
    // name is handed through unchecked.
    kind_ = declared.empty() || declared == "UTF-8" || declared == "UTF8" ? Kind::Utf8 : Kind::Unchecked;
  }
  return true;
}

void TqzXmlEncodingCheck::Feed(std::string_view bytes, const Sink& next) {
  if (kind_ == Kind::Unchecked) {
    next(bytes);
    return;
  }
  // Until the encoding is decided, nothing is handed on; the bytes gather in head_ and are
  // released together by FeedHead.
  if (kind_ == Kind::Unknown) {
    head_.append(bytes);
    if (Decide(false)) FeedHead(next);
    return;
  }
  const std::size_t stop = Scan(bytes, 0);
  if (stop != std::string::npos) {
    // Raise always throws, so the whole piece reaches `next` only when Scan found no fault.
    if (stop > 0) next(bytes.substr(0, stop));
    Raise();
  }
  next(bytes);
}

void TqzXmlEncodingCheck::FeedHead(const Sink& next) {
  std::string head;
  // The swap leaves head_ empty, so its bytes are handed on once and not kept.
  head.swap(head_);
  if (kind_ == Kind::Unchecked) {
    next(head);
    return;
  }
  // The byte-order mark is no character: it counts in the offset only.
  std::size_t skip = 0;
  const auto u8 = [&](std::size_t i) { return static_cast<unsigned char>(head[i]); };
  if (kind_ == Kind::Utf8 && head.size() >= 3 && u8(0) == 0xEF && u8(1) == 0xBB && u8(2) == 0xBF) skip = 3;
  // Here kind_ can only be a UTF-16 kind, because Unchecked returned above; its mark is skipped
  // whichever byte order it has.
  if (kind_ != Kind::Utf8 && head.size() >= 2 &&
      ((u8(0) == 0xFF && u8(1) == 0xFE) || (u8(0) == 0xFE && u8(1) == 0xFF))) {
    skip = 2;
  }
  // Nothing has been scanned yet, so offset_ goes from 0 to the mark's length, and Scan then
  // starts with offset_ equal to the offset of head[skip].
  offset_ += skip;
  const std::size_t stop = Scan(head, skip);
  if (stop != std::string::npos) {
    if (stop > 0) next(std::string_view(head).substr(0, stop));
    Raise();
  }
  next(head);
}

void TqzXmlEncodingCheck::Finish(const Sink& next) {
  // A document too short to decide earlier, or one that ended inside its declaration, is decided
  // here and flushed before the checks at the end.
  if (kind_ == Kind::Unknown) {
    Decide(true);
    FeedHead(next);
  }
  // Continuation bytes are still owed; e.g. a document ending in E2 82 is refused with "(0xE2
  // 0x82)", placed at the lead byte.
  if (kind_ == Kind::Utf8 && need_ > 0) {
    fault_ = "Invalid UTF-8, a sequence cut short by the end of the document (";
    for (std::size_t i = 0; i < sequence_.size(); ++i) {
      fault_ += (i ? " " : "") + Hex(static_cast<unsigned char>(sequence_[i]), 2);
    }
    fault_ += ")" + Place(seqLine_, seqColumn_, seqOffset_);
    Raise();
  }
  if (kind_ == Kind::Utf16LE || kind_ == Kind::Utf16BE) {
    if (highSurrogate_ != 0) {
      fault_ = "Invalid UTF-16, a high surrogate without its low surrogate (" + Hex(highSurrogate_, 4) + ")" +
               Place(seqLine_, seqColumn_, seqOffset_);
      Raise();
    }
    if (!odd_.empty()) {
      fault_ = "Invalid UTF-16, a single byte at the end of the document (" +
               Hex(static_cast<unsigned char>(odd_[0]), 2) + ")" + Place(line_, column_, offset_ - 1);
      Raise();
    }
  }
}

void TqzXmlEncodingCheck::Count(uint32_t character) {
  if (character == '\n') {
    ++line_;
    column_ = 1;
  } else {
    ++column_;
  }
}

// Formats the place as "at line L, column C (byte offset O)", after the fault's description.
std::string TqzXmlEncodingCheck::Place(uint64_t line, uint64_t column, uint64_t offset) const {
  return " at line " + std::to_string(line) + ", column " + std::to_string(column) + " (byte offset " +
         std::to_string(offset) + ")";
}

// Converts the text in fault_ with platform::ToU16 and throws it as Exception; it never returns.
void TqzXmlEncodingCheck::Raise() const { throw Exception(platform::ToU16(fault_)); }

void TqzXmlEncodingCheck::FailUtf8(const char* reason, bool withCurrent, unsigned char current) {
  // Lists the sequence's bytes so far and, with `withCurrent`, the byte that broke it; e.g. E0 80
  // gives "an over-long form (0xE0 0x80)" at the lead byte's place.
  fault_ = std::string("Invalid UTF-8, ") + reason + " (";
  for (std::size_t i = 0; i < sequence_.size(); ++i) {
    fault_ += (i ? " " : "") + Hex(static_cast<unsigned char>(sequence_[i]), 2);
  }
  if (withCurrent) fault_ += " " + Hex(current, 2);
  fault_ += ")" + Place(seqLine_, seqColumn_, seqOffset_);
}

std::size_t TqzXmlEncodingCheck::Scan(std::string_view bytes, std::size_t skip) {
  const uint64_t pieceOffset = offset_ - skip;  // the document offset of bytes[0]
  // The index in this piece where the faulty sequence begins (0 when it began in an earlier one).
  auto startOfSequence = [&]() -> std::size_t {
    // Bytes of a sequence begun in an earlier piece were already handed on; e.g. with pieceOffset
    // 100, seqOffset 105 gives index 5, and seqOffset 98 gives 0.
    return seqOffset_ >= pieceOffset ? static_cast<std::size_t>(seqOffset_ - pieceOffset) : 0;
  };
  if (kind_ == Kind::Utf8) {
    for (std::size_t i = skip; i < bytes.size(); ++i, ++offset_) {
      const auto c = static_cast<unsigned char>(bytes[i]);
      if (need_ > 0) {
        if (c >= low_ && c <= high_) {
          sequence_ += static_cast<char>(c);
          // Only the first continuation byte has a narrowed range; every later one may be 80..BF.
          low_ = 0x80;
          high_ = 0xBF;
          if (--need_ == 0) {
            Count(0x80);  // any character but a line end
            sequence_.clear();
          }
          continue;
        }
        const auto lead = static_cast<unsigned char>(sequence_[0]);
        // A continuation byte outside the lead's narrowed range, e.g. ED A0, E0 9F or F4 90, is
        // refused for that reason; any other break is a sequence cut short.
        if (c >= 0x80 && c <= 0xBF && sequence_.size() == 1) {
          // A continuation byte, but not one this lead byte allows next.
          const char* reason = lead == 0xED ? "an encoded surrogate"
                               : lead == 0xF4 ? "a code point above U+10FFFF"
                                              : "an over-long form";
          FailUtf8(reason, true, c);
        } else {
          FailUtf8("a sequence cut short", false, c);
        }
        // offset_ is not advanced past the breaking byte, so the bytes from the lead on are never
        // handed to the reader.
        return startOfSequence();
      }
      if (c < 0x80) {
        // A run of ASCII bytes at once: eight at a time while none has its high bit, then the
        // line ends in it counted with memchr.
        std::size_t end = i + 1;
        // memcpy reads the eight bytes without an alignment requirement; any high bit ends the
        // stride, and the byte loop below finds the exact end of the run.
        while (end + 8 <= bytes.size()) {
          uint64_t word;
          std::memcpy(&word, bytes.data() + end, 8);
          if (word & 0x8080808080808080ull) break;
          end += 8;
        }
        while (end < bytes.size() && static_cast<unsigned char>(bytes[end]) < 0x80) ++end;
        const char* p = bytes.data() + i;
        const char* const stop = bytes.data() + end;
        while (const void* lineEnd = std::memchr(p, '\n', static_cast<std::size_t>(stop - p))) {
          ++line_;
          column_ = 1;
          p = static_cast<const char*>(lineEnd) + 1;
        }
        // After the last line end, p points past it, so only the bytes after it count as columns;
        // e.g. "ab\ncd" ends at column 1 + 2 = 3.
        column_ += static_cast<uint64_t>(stop - p);
        offset_ += end - 1 - i;  // the loop adds the last one
        i = end - 1;
        continue;
      }
      // The lead's place is kept before the lead is classified, so every fault in the sequence is
      // reported at the lead byte.
      seqLine_ = line_;
      seqColumn_ = column_;
      seqOffset_ = offset_;
      sequence_.assign(1, static_cast<char>(c));
      low_ = 0x80;
      high_ = 0xBF;
      if (c >= 0xC2 && c <= 0xDF) {
        need_ = 1;
      } else if (c == 0xE0) {
        need_ = 2, low_ = 0xA0;
      } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
        need_ = 2;
      } else if (c == 0xED) {
        need_ = 2, high_ = 0x9F;
      } else if (c == 0xF0) {
        need_ = 3, low_ = 0x90;
      } else if (c >= 0xF1 && c <= 0xF3) {
        need_ = 3;
      } else if (c == 0xF4) {
        need_ = 3, high_ = 0x8F;
      } else {
        // The bytes that cannot lead a sequence: 80..BF, C0 and C1, F5..F7, and F8..FF.
        const char* reason = c <= 0xBF   ? "a continuation byte without a lead byte"
                             : c <= 0xC1 ? "an over-long form"
                             : c <= 0xF7 ? "a code point above U+10FFFF"
                                         : "a byte that never occurs in UTF-8";
        FailUtf8(reason, false, c);
        return i;
      }
    }
    return std::string::npos;
  }
  // UTF-16: code units from byte pairs; a surrogate must come in its pair.
  const bool bigEndian = kind_ == Kind::Utf16BE;
  for (std::size_t i = skip; i < bytes.size(); ++i, ++offset_) {
    if (odd_.empty()) {
      odd_.assign(1, bytes[i]);
      continue;
    }
    const auto first = static_cast<unsigned char>(odd_[0]);
    const auto second = static_cast<unsigned char>(bytes[i]);
    odd_.clear();
    // e.g. in little-endian order, the bytes 3C 00 give the unit 0x003C.
    const uint16_t unit = static_cast<uint16_t>(bigEndian ? (first << 8) | second : (second << 8) | first);
    const uint64_t unitOffset = offset_ - 1;
    // A pending high surrogate must be followed by a low one; otherwise the fault is placed at the
    // high surrogate, whose bytes are then held back too.
    if (highSurrogate_ != 0) {
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        highSurrogate_ = 0;
        // A surrogate pair is one character and advances the column once.
        Count(0x10000);
        continue;
      }
      fault_ = "Invalid UTF-16, a high surrogate without its low surrogate (" + Hex(highSurrogate_, 4) + ")" +
               Place(seqLine_, seqColumn_, seqOffset_);
      return startOfSequence();
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      highSurrogate_ = unit;
      seqLine_ = line_;
      seqColumn_ = column_;
      seqOffset_ = unitOffset;
      continue;
    }
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
      // seqOffset_ points at this unit, so startOfSequence holds back its first byte, or returns 0
      // when that byte came in the last piece.
      seqOffset_ = unitOffset;
      fault_ = "Invalid UTF-16, a low surrogate without its high surrogate (" + Hex(unit, 4) + ")" +
               Place(line_, column_, unitOffset);
      return startOfSequence();
    }
    Count(unit);
  }
  return std::string::npos;
}
