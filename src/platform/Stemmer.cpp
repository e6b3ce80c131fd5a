#include "Stemmer.h"

#include <libstemmer.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "CodePage.h"

namespace platform {

// A thread's stemmer for one algorithm (null when libstemmer does not know it) and the buffers
// its words pass through.
struct WordStemmer::ThreadState {
  std::string algorithm;
  sb_stemmer* stemmer = nullptr;
  std::string utf8;
  UnicodeString stem;
  ~ThreadState() {
    if (stemmer != nullptr) sb_stemmer_delete(stemmer);
  }
};

namespace {

// This thread's state for the algorithm, made on first use. A thread uses a few algorithms at
// most, so a short list serves.
WordStemmer::ThreadState* ThreadStemmer(const char* algorithm) {
  thread_local std::vector<std::unique_ptr<WordStemmer::ThreadState>> states;
  for (const auto& state : states)
    if (state->algorithm == algorithm) return state.get();
  auto state = std::make_unique<WordStemmer::ThreadState>();
  state->algorithm = algorithm;
  state->stemmer = sb_stemmer_new(algorithm, "UTF_8");
  states.push_back(std::move(state));
  return states.back().get();
}

}  // namespace

bool HasStemmer(const char* algorithm) {
  for (const char** name = sb_stemmer_list(); *name != nullptr; ++name)
    if (std::strcmp(*name, algorithm) == 0) return true;
  return false;
}

UnicodeString StemWord(const char* algorithm, std::u16string_view word) {
  return UnicodeString(WordStemmer(algorithm).Stem(word));
}

WordStemmer::WordStemmer(const char* algorithm) : state_(ThreadStemmer(algorithm)) {}

std::u16string_view WordStemmer::Stem(std::u16string_view word) {
  sb_stemmer* stemmer = state_->stemmer;
  if (stemmer == nullptr || word.empty()) return word;
  state_->utf8.clear();
  AppendWideToUtf8(state_->utf8, word);
  const sb_symbol* stem = sb_stemmer_stem(stemmer, reinterpret_cast<const sb_symbol*>(state_->utf8.data()),
                                          static_cast<int>(state_->utf8.size()));
  if (stem == nullptr) return word;  // out of memory inside the stemmer
  state_->stem.clear();
  AppendUtf8ToWide(state_->stem, std::string_view(reinterpret_cast<const char*>(stem),
                                                  static_cast<size_t>(sb_stemmer_length(stemmer))));
  return state_->stem;
}

}  // namespace platform
