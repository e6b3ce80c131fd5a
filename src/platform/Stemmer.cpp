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
  // Most words are ASCII, which converts unit by unit either way.
  std::string& utf8 = state_->utf8;
  utf8.resize(word.size());
  bool ascii = true;
  for (size_t i = 0; i < word.size(); ++i) {
    ascii &= word[i] < 0x80;
    utf8[i] = static_cast<char>(word[i]);
  }
  if (!ascii) {
    utf8.clear();
    AppendWideToUtf8(utf8, word);
  }
  const sb_symbol* stem =
      sb_stemmer_stem(stemmer, reinterpret_cast<const sb_symbol*>(utf8.data()), static_cast<int>(utf8.size()));
  if (stem == nullptr) return word;  // out of memory inside the stemmer
  const std::string_view bytes(reinterpret_cast<const char*>(stem), static_cast<size_t>(sb_stemmer_length(stemmer)));
  UnicodeString& out = state_->stem;
  out.resize(bytes.size());
  ascii = true;
  for (size_t i = 0; i < bytes.size(); ++i) {
    ascii &= static_cast<unsigned char>(bytes[i]) < 0x80;
    out[i] = static_cast<unsigned char>(bytes[i]);
  }
  if (!ascii) {
    out.clear();
    AppendUtf8ToWide(out, bytes);
  }
  return out;
}

}  // namespace platform
