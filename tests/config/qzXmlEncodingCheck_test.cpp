// The encoding check fed a document in pieces: a long XML declaration whose end ("?>") falls
// anywhere, also split between two pieces, decides as the whole document would, hands every byte
// on in order, and places a fault at its byte.
#include <gtest/gtest.h>

#include <string>

#include "CodePage.h"
#include "Exceptions.h"
#include "qzXmlEncodingCheck.h"

namespace {

struct Outcome {
  std::string handedOn;
  std::string error;  // empty: accepted
};

Outcome FeedInPieces(const std::string& document, std::size_t piece) {
  Outcome out;
  TqzXmlEncodingCheck check;
  const TqzXmlEncodingCheck::Sink sink = [&](std::string_view bytes) { out.handedOn.append(bytes); };
  try {
    for (std::size_t at = 0; at < document.size(); at += piece) {
      check.Feed(std::string_view(document).substr(at, piece), sink);
    }
    check.Finish(sink);
  } catch (const Exception& e) {
    out.error = platform::WideToUtf8(e.Message);
  }
  return out;
}

TEST(XmlEncodingCheck, LongDeclarationEndingAnywhere) {
  struct Case {
    const char* encoding;
    bool refused;  // the 0xFF after the declaration is bad UTF-8, a letter in Windows-1252
  };
  for (const Case c : {Case{"UTF-8", true}, Case{"windows-1252", false}}) {
    SCOPED_TRACE(c.encoding);
    for (const std::size_t blanks : {std::size_t{0}, std::size_t{1}, std::size_t{70000}, std::size_t{200000}}) {
      const std::string head = "<?xml version=\"1.0\" encoding=\"" + std::string(c.encoding) + "\"" +
                               std::string(blanks, ' ') + "?>\n<a>";
      const std::string document = head + "\xFF</a>";
      const std::size_t question = head.find("?>", 2);
      // Pieces that end just before, at and after the "?", so that "?>" is split or not.
      for (const std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{65536}, question,
                                      question + 1, question + 2, document.size()}) {
        SCOPED_TRACE(piece);
        const Outcome out = FeedInPieces(document, piece);
        if (c.refused) {
          EXPECT_EQ(out.error, "Invalid UTF-8, a byte that never occurs in UTF-8 (0xFF) at line 2, column 4 (byte offset " +
                                   std::to_string(head.size()) + ")");
          EXPECT_EQ(out.handedOn, head);
        } else {
          EXPECT_EQ(out.error, "");
          EXPECT_EQ(out.handedOn, document);
        }
      }
    }
  }
}

}  // namespace
