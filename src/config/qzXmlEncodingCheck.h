// The bytes of an XML document checked against the encoding the XML reader will decode them in,
// before the reader sees them. A document in UTF-8 whose bytes are not UTF-8, or in UTF-16 with a
// surrogate that lacks its partner, is not well-formed; the reader would put U+FFFD in place of
// each bad byte or unit and carry on, so such a document is refused here, with its place.
//
// The encoding is decided as the reader decides it: a byte-order mark, UTF-16 without one (a "<"
// beside a zero byte), else the declaration (none, "UTF-8": UTF-8; an 8-bit encoding has no bad
// bytes and is not checked; an encoding the reader does not know is left to the reader to refuse).
// UTF-8 is checked as Unicode defines its well-formed sequences: a continuation byte without a
// lead byte, an over-long form (C0, C1, E0 80..9F, F0 80..8F), an encoded surrogate (ED A0..BF),
// a code point above U+10FFFF (F4 90.., F5..F7), bytes that never occur (F8..FF) and a sequence
// cut short (by another byte or by the end) are refused.
//
// The place is counted as the reader counts it: line, and column in characters from the first
// character after a byte-order mark; then the byte's offset in the document (from 0, the mark
// included). The message reads, e.g.:
//   Invalid UTF-8, a byte that never occurs in UTF-8 (0xFF) at line 3, column 17 (byte offset 120)
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

class TqzXmlEncodingCheck {
 public:
  using Sink = std::function<void(std::string_view)>;

  // The next bytes of the document: checked, then handed to `next` (the reader). At a bad
  // sequence the bytes before it are handed on first, so that a fault of the markup before it is
  // found first, and then Exception is raised.
  void Feed(std::string_view bytes, const Sink& next);
  // The end of the document: a sequence left open there is refused.
  void Finish(const Sink& next);

  // A whole document at once: raises as above.
  static void Check(std::string_view document);

 private:
  enum class Kind { Unknown, Utf8, Utf16LE, Utf16BE, Unchecked };

  bool Decide(bool final);
  // Checks and hands on the bytes gathered before the encoding was decided.
  void FeedHead(const Sink& next);
  // Checks `bytes`; the index of the first byte not handed on because of a fault (then `fault_`
  // holds the message), or npos.
  std::size_t Scan(std::string_view bytes, std::size_t skip);
  void Count(uint32_t character);
  [[noreturn]] void Raise() const;
  std::string Place(uint64_t line, uint64_t column, uint64_t offset) const;
  void FailUtf8(const char* reason, bool withCurrent, unsigned char current);

  Kind kind_ = Kind::Unknown;
  std::string head_;       // the first bytes, until the encoding is decided
  std::size_t declSearched_ = 0;  // where the search of head_ for the declaration's end resumes
  uint64_t offset_ = 0;    // bytes of the document looked at
  uint64_t line_ = 1, column_ = 1;
  std::string fault_;
  // UTF-8: the sequence open at the end of the last piece.
  unsigned need_ = 0;           // continuation bytes still to come
  unsigned char low_ = 0x80, high_ = 0xBF;  // the range of the next one
  std::string sequence_;        // its bytes so far
  uint64_t seqLine_ = 0, seqColumn_ = 0, seqOffset_ = 0;
  // UTF-16: an odd byte and a high surrogate waiting for their partners.
  std::string odd_;
  uint16_t highSurrogate_ = 0;
};
