// Word stemming with libstemmer (the Snowball algorithms and Porter's), over UTF-16 words.
//
// Stemmers are created once per thread and algorithm and kept for the thread's life (a
// libstemmer object must not be shared between threads), so stemming many words costs no
// set-up per call. Words pass to the stemmer as UTF-8, so every script its algorithm knows
// (Cyrillic for Russian, accented Latin letters) reaches it unchanged.
//
//   platform::StemWord("german", u"häuser")   // u"haus"
//
// Each thread also keeps one pair of conversion buffers per algorithm, so a word costs no
// allocation beyond its result. To stem the many words of a text, a WordStemmer looks the
// thread's stemmer up once:
//
//   platform::WordStemmer stemmer("german");
//   for (auto word : words) list.Add(UnicodeString(stemmer.Stem(word)));
#pragma once

#include <string_view>

#include "Text.h"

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
  // The stem of the word (the word itself when the algorithm is unknown), valid until this
  // thread stems the next word with the same algorithm.
  std::u16string_view Stem(std::u16string_view word);

  struct ThreadState;

 private:
  ThreadState* state_;
};

}  // namespace platform
