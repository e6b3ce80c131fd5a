// Word stemming with libstemmer (the Snowball algorithms and Porter's), over UTF-16 words.
//
// Stemmers are created once per thread and algorithm and kept for the thread's life (a
// libstemmer object must not be shared between threads), so stemming many words costs no
// set-up per call. Words pass to the stemmer as UTF-8, so every script its algorithm knows
// (Cyrillic for Russian, accented Latin letters) reaches it unchanged.
//
//   platform::StemWord("german", u"häuser")   // u"haus"
//
// To stem the many words of a text, a WordStemmer looks the thread's stemmer up once and keeps
// its conversion buffers from word to word, so a word costs no allocation:
//
//   platform::WordStemmer stemmer("german");
//   for (auto word : words) list.Add(UnicodeString(stemmer.Stem(word)));
#pragma once

#include <string>
#include <string_view>

#include "Text.h"

struct sb_stemmer;

namespace platform {

// True when libstemmer knows the algorithm ("english", "german", "porter", ...).
bool HasStemmer(const char* algorithm);
// The stem of one word; the word itself when the algorithm is unknown.
UnicodeString StemWord(const char* algorithm, std::u16string_view word);

// Stems words one after another with the calling thread's stemmer for one algorithm. Use it on
// the thread that made it only.
class WordStemmer {
 public:
  explicit WordStemmer(const char* algorithm);
  // The stem of the word (the word itself when the algorithm is unknown), valid until the next
  // call.
  std::u16string_view Stem(std::u16string_view word);

 private:
  sb_stemmer* stemmer_;
  std::string utf8_;
  UnicodeString stem_;
};

}  // namespace platform
