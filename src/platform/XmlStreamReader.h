// A reader of XML documents too large to hold at once: the bytes are fed in pieces, and the
// elements come out as the reader meets them, so no more than the element being looked at is kept.
//
//   class Handler : public platform::XmlStreamReader::Handler { ... };
//   Handler h;
//   platform::XmlStreamReader reader(h);
//   while (<more bytes>) reader.Feed(piece);
//   reader.Finish();                                    // raises EXmlError on a bad document
//
// For every start tag the handler is given the element with its attributes (no children yet) and
// its level (the root element is level 1), and answers what to do with it:
//  * Enter: its children are reported in turn, and End is called when it closes;
//  * Capture: the element is kept until it closes and handed over whole (children, texts) to
//    Element, parsed as XmlDocument would parse it;
//  * Skip: its content is checked but not reported.
// A node handed to the handler is valid only during that call.
//
// The reader accepts the documents XmlDocument::LoadFromBytes accepts and gives them the same
// content: the same encodings (byte-order marks, a UTF-16 text without one, the declared 8-bit
// encoding, or refused), the same parser for tags, attributes and texts, at most one root element,
// and elements nested at most MaxElementDepth levels, character references only to characters
// XML allows. Errors carry the parser's reason and the line and column where the reading stopped.
// A fault of the markup is raised where it is met; a fault the document model finds only after
// parsing (CDATA outside the root element, a second root element, elements nested too deep, a
// reference to a character XML does not allow) ends the reports to the handler and is raised by
// Finish, the first of those kinds in the model's order, so that a later fault of the markup wins
// as it does in the model. The place of a fault of the markup is the model's: the token is parsed
// as the model meets it. Held at once: the token or captured element being read (a large captured
// element's bytes are dropped as soon as Element returns), and the declaration, however long; a
// document whose declaration leaves a quote open (or runs on past its "?>") is refused only at its
// end, where it has been read whole, as the model needs it to place the fault. A handler's
// exception leaves the reader unusable.
#pragma once

#include <pugixml.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "Text.h"
#include "XmlDocument.h"

namespace platform {

class XmlStreamReader {
 public:
  enum class Action { Enter, Capture, Skip };

  class Handler {
   public:
    virtual ~Handler() = default;
    virtual Action Start(const XmlNode& element, int level) = 0;
    // A captured element, whole.
    virtual void Element(const XmlNode& element, int level) = 0;
    // The end of an entered element.
    virtual void End(int level) = 0;
  };

  explicit XmlStreamReader(Handler& handler, int maxElementDepth = XmlDocument::DefaultMaxElementDepth);
  XmlStreamReader(const XmlStreamReader&) = delete;
  XmlStreamReader& operator=(const XmlStreamReader&) = delete;

  // The next bytes of the document.
  void Feed(std::string_view bytes);
  // The end of the document: raises EXmlError when it is incomplete or has no root element.
  void Finish();

 private:
  enum class Encoding { Unknown, Utf8, Utf16LE, Utf16BE, Ansi };
  struct Open {
    std::string name;  // as written (UTF-8)
    Action action;
  };

  bool DecideEncoding(bool final);
  void Decode(std::string_view bytes, bool final);
  void Process(bool final);
  // The end of the markup token at pos_ (one past its last byte), or npos when more input is
  // needed to find it.
  std::size_t TokenEnd(bool final);
  std::size_t FindFrom(std::string_view pattern, std::size_t from, bool final, pugi::xml_parse_status status);
  std::size_t DoctypeEnd(bool final);
  void StartTag(std::size_t end);
  // Returns where the reading goes on: `end`, or where a captured element began once its bytes
  // are dropped.
  std::size_t EndTag(std::size_t end);
  void Compact();
  // A fault of the markup at pos_: the reason and place the model gives, else status at offset.
  [[noreturn]] void FailToken(pugi::xml_parse_status status, std::size_t offset, std::size_t end);
  // Where the model reports a fault at the end of the input.
  std::size_t LastOffset() const;
  [[noreturn]] void Fail(pugi::xml_parse_status status, std::size_t offset);
  [[noreturn]] void Fail(const std::string& reason, std::size_t offset);
  // " at line L, column C" of an offset of buf_.
  std::string Where(std::size_t offset);
  // Moves the line and column count to an offset of buf_ (at or after counted_).
  void CountTo(std::size_t offset);
  // A fault the model finds after parsing, of the given rank (lower ranks win); the first of a rank
  // is kept.
  void Defer(int rank, std::string message);
  // The references to characters XML does not allow in the markup buf_[pos_, end).
  void CheckReferences(std::size_t end);
  // The same in the text buf_[pos_, end), whose last reference may go on in the next piece unless
  // `closed` (the text ends there).
  void CheckTextReferences(std::size_t end, bool closed);
  // The start tag between pos_ and end as an element with no children, parsed into tag_.
  XmlNode ParseTag(std::size_t end);

  Handler& handler_;
  int maxDepth_;
  Encoding encoding_ = Encoding::Unknown;
  std::string head_;   // the first bytes, until the encoding is known
  std::size_t headScanned_ = 0;  // how much of head_ was looked at for the declaration's end
  std::string carry_;  // undecoded UTF-16 bytes (an odd byte, a high surrogate) of the last piece
  std::string buf_;    // decoded (UTF-8) text not yet consumed
  std::size_t pos_ = 0;
  // The scan of an unfinished token at pos_: where to go on, and the open quote of a start tag.
  std::size_t scan_ = 0;
  char quote_ = 0;
  std::size_t retryAt_ = 0;  // a document type declaration is looked at again from this size
  std::vector<Open> open_;
  std::size_t captureLevel_ = 0;  // the level of the element being captured (0: none)
  std::size_t captureStart_ = 0;
  std::size_t skipLevel_ = 0;  // the level of the element being skipped (0: none)
  bool rootSeen_ = false;
  bool ended_ = false;
  bool final_ = false;  // the input is complete
  bool afterText_ = false;  // a text other than blanks comes right before pos_ (inside an element)
  std::size_t dropped_ = 0;  // bytes dropped from the front of buf_ (or from a captured element)
  // A document whose fault only its whole text places (a quote left open in the declaration):
  // buffered to its end and parsed whole; the fault found at first, should the parse pass.
  bool whole_ = false;
  std::string wholeReason_;
  std::size_t wholeOffset_ = 0;  // a NUL after the root element ends the document, as for the parser
  // Line and column of buf_[counted_]. Counted ahead over a captured element before its parse
  // rewrites its bytes in place; the place of a fault inside it is counted from where it began.
  std::size_t counted_ = 0;
  std::size_t line_ = 1;
  std::size_t column_ = 1;
  std::size_t captureLine_ = 1;
  std::size_t captureColumn_ = 1;
  // An unfinished character reference at the end of the text read so far: where its "&" is.
  bool inReference_ = false;
  std::size_t referenceStart_ = 0;
  // The deferred fault: its rank (0: none) and message.
  int deferredRank_ = 0;
  std::string deferred_;
  std::string tag_;
  pugi::xml_document tagDoc_;
  pugi::xml_document elementDoc_;
};

}  // namespace platform
