#include "qzStringsStemming.h"

#include <sys/stat.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <map>
#include <string>
#include <unordered_set>
#include <vector>

#include "CaseMap.h"
#include "CodePage.h"
#include "Exceptions.h"
#include "Stemmer.h"
#include "SysUtils.h"
#include "qzSortableStringLists.h"
#include "qzStringsSearch.h"
#include "qzToolsEvo2.h"
#include "NeverDestroyed.h"

namespace {

bool IsWordChar(UChar32 c) {
  if (c == u'_') return true;
  const int8_t type = u_charType(c);
  return u_isalnum(c) || type == U_NON_SPACING_MARK || type == U_COMBINING_SPACING_MARK ||
         type == U_ENCLOSING_MARK;
}

// For the units of the Latin blocks, which make up most European text, what the character
// properties and case mappings above give, looked up once: the upper-cased unit, and the
// lower-cased unit or a blank for a character that is not a word character.
struct LatinUnits {
  static constexpr char16_t kEnd = 0x300;
  char16_t upper[kEnd];
  char16_t lowerOrBlank[kEnd];
  LatinUnits() {
    for (char16_t c = 0; c < kEnd; ++c) {
      upper[c] = platform::UpperChar(c);
      lowerOrBlank[c] = IsWordChar(c) ? platform::LowerChar(c) : u' ';
    }
  }
};
const LatinUnits& Latin() {
  static platform::NeverDestroyed<const LatinUnits> units;  // read while exit() runs
  return *units;
}

// One UTF-16 unit upper-cased as UpperW does it.
inline char16_t UpperUnit(char16_t c, const LatinUnits& latin) {
  return c < LatinUnits::kEnd ? latin.upper[c] : platform::UpperChar(c);
}

// Words compared as their upper-cased forms (UpperW(a) == UpperW(b)), hashed the same way, so a
// word of a text is looked up as it stands, without an upper-cased copy.
struct UpperHash {
  using is_transparent = void;
  size_t operator()(std::u16string_view s) const {
    const LatinUnits& latin = Latin();
    uint64_t h = 14695981039346656037ull;  // FNV-1a over the upper-cased units
    for (const char16_t c : s) h = (h ^ UpperUnit(c, latin)) * 1099511628211ull;
    return static_cast<size_t>(h);
  }
};
struct UpperEqual {
  using is_transparent = void;
  bool operator()(std::u16string_view a, std::u16string_view b) const {
    if (a.size() != b.size()) return false;
    const LatinUnits& latin = Latin();
    for (size_t i = 0; i < a.size(); ++i)
      if (a[i] != b[i] && UpperUnit(a[i], latin) != UpperUnit(b[i], latin)) return false;
    return true;
  }
};
using WordSet = std::unordered_set<UnicodeString, UpperHash, UpperEqual>;

struct Language {
  const char16_t* id;
  const char* algorithm;
};

// The ids of the text and single-word forms (which name their stop-list files) ...
constexpr Language kLanguages[] = {
    {u"en", "english"},   {u"fr", "french"},     {u"sp", "spanish"}, {u"it", "italian"},
    {u"hu", "hungarian"}, {u"da", "danish"},     {u"fi", "finnish"}, {u"no", "norwegian"},
    {u"po", "porter"},    {u"pt", "portuguese"}, {u"ro", "romanian"}, {u"ru", "russian"},
    {u"sw", "swedish"},   {u"de", "german"},
};
// ... and of the form that takes its stop words from the cache.
constexpr Language kCacheLanguages[] = {
    {u"en", "english"},   {u"fr", "french"},     {u"es", "spanish"}, {u"it", "italian"},
    {u"hu", "hungarian"}, {u"da", "danish"},     {u"fi", "finnish"}, {u"no", "norwegian"},
    {u"po", "porter"},    {u"pt", "portuguese"}, {u"ro", "romanian"}, {u"ru", "russian"},
    {u"sv", "swedish"},   {u"de", "german"},
};

template <size_t N>
const Language* FindLanguage(const Language (&table)[N], const UnicodeString& id) {
  const UnicodeString key = platform::LowerAscii(std::u16string_view(platform::Trim(id)));
  for (const Language& l : table)
    if (key == l.id) return &l;
  return nullptr;
}

// Every character other than a letter, mark, digit or "_" becomes a blank (a surrogate pair
// stays a pair or becomes two blanks); with lower, the others are lower-cased one unit at a time
// (as LowerCaseStr). Only blanks separate the words of the result.
UnicodeString FlattenToWords(std::u16string_view text, bool lower = false) {
  const LatinUnits& latin = Latin();
  UnicodeString out(text);
  for (size_t i = 0; i < out.size();) {
    const char16_t c = out[i];
    if (c < LatinUnits::kEnd) {
      const char16_t mapped = latin.lowerOrBlank[c];
      if (lower || mapped == u' ') out[i] = mapped;
      ++i;
      continue;
    }
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < out.size() && out[i + 1] >= 0xDC00 && out[i + 1] <= 0xDFFF) {
      const UChar32 cp = 0x10000 + ((c - 0xD800) << 10) + (out[i + 1] - 0xDC00);
      if (!IsWordChar(cp)) out[i] = out[i + 1] = u' ';
      i += 2;
      continue;
    }
    if (!IsWordChar(c))
      out[i] = u' ';
    else if (lower)
      out[i] = platform::LowerChar(c);
    ++i;
  }
  return out;
}

WordSet MakeWordSet(const TStrings& words) {
  WordSet set;
  for (int i = 0; i < words.Count(); ++i) {
    UnicodeString w = platform::Trim(words.Get(i));
    if (!w.empty()) set.insert(platform::UpperW(w));
  }
  return set;
}

// True when the word, upper-cased, is in the set.
bool IsWordIn(std::u16string_view word, const WordSet& words) { return words.find(word) != words.end(); }

// Removes every word (run of characters above code 32) that is in the set (compared upper-cased),
// with the separator before it (or after it, for the first word of the text).
UnicodeString RemoveWords(const UnicodeString& text, const WordSet& words) {
  if (words.empty() || text.empty()) return text;
  UnicodeString out;
  out.reserve(text.size());
  size_t i = 0;
  const size_t n = text.size();
  bool dropNextSeparator = false;
  while (i < n) {
    if (text[i] <= 32) {
      if (dropNextSeparator)
        dropNextSeparator = false;
      else
        out += text[i];
      ++i;
      continue;
    }
    size_t j = i;
    while (j < n && text[j] > 32) ++j;
    const std::u16string_view word(text.data() + i, j - i);
    if (IsWordIn(word, words)) {
      // Drop one separator: the one written just before, else the next one.
      if (!out.empty() && out.back() <= 32)
        out.pop_back();
      else
        dropNextSeparator = true;
    } else {
      dropNextSeparator = false;
      out.append(word);
    }
    i = j;
  }
  return out;
}

// Stop-list files, read once per path and kept while their time stamp and size stay.
struct FileWords {
  int64_t mtimeNs = 0;
  int64_t size = -1;
  std::shared_ptr<const WordSet> words;
};

// The stop words of the file. A path that names no regular file gives null when missingIsNull,
// else the list's own error on loading.
std::shared_ptr<const WordSet> StopWordsOfFile(const UnicodeString& path, bool missingIsNull) {
  static std::mutex lock;
  static platform::NeverDestroyed<std::map<UnicodeString, FileWords>> filesKept;  // used while exit() runs
  static std::map<UnicodeString, FileWords>& files = *filesKept;
  struct stat st {};
  const std::string native = platform::WideToUtf8(path);
  const bool exists = ::stat(native.c_str(), &st) == 0;
  if (missingIsNull && !(exists && S_ISREG(st.st_mode))) return nullptr;
  const int64_t mtime = exists ? static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec : 0;
  if (exists) {
    std::lock_guard<std::mutex> guard(lock);
    const auto it = files.find(path);
    if (it != files.end() && it->second.mtimeNs == mtime && it->second.size == st.st_size) return it->second.words;
  }
  THashedStringList list;
  list.LoadFromFile(path);  // a missing file raises here
  auto words = std::make_shared<const WordSet>(MakeWordSet(list));
  std::lock_guard<std::mutex> guard(lock);
  if (files.size() > 256) files.clear();
  files[path] = FileWords{mtime, exists ? static_cast<int64_t>(st.st_size) : -1, words};
  return words;
}

// Calls onWord for each word of the flattened, lower-cased text (whose only separator is the
// blank), in order. A word in stopWords (when given) is passed over whole; with removeNumerical
// the digits 0-9 separate words too (after the stop-word test). This is what removing the stop
// words and then splitting the text with GetEachFragment (the apostrophe, and with
// removeNumerical the digits, as ignore items) gives, in one pass and without a list or a copy
// per word.
template <class OnWord>
void ForEachWord(std::u16string_view flatText, const WordSet* stopWords, bool removeNumerical, OnWord&& onWord) {
  const size_t n = flatText.size();
  size_t i = 0;
  while (i < n) {
    while (i < n && flatText[i] == u' ') ++i;
    size_t j = i;
    while (j < n && flatText[j] != u' ') ++j;
    if (j == i) break;
    const std::u16string_view run = flatText.substr(i, j - i);
    i = j;
    if (stopWords != nullptr && IsWordIn(run, *stopWords)) continue;
    if (!removeNumerical) {
      onWord(run);
      continue;
    }
    size_t start = 0;
    for (size_t k = 0; k <= run.size(); ++k) {
      if (k == run.size() || (run[k] >= u'0' && run[k] <= u'9')) {
        if (k > start) onWord(run.substr(start, k - start));
        start = k + 1;
      }
    }
  }
}

// Step shared by the stemming forms: the words of the flattened, lower-cased text, stemmed (those
// of at least minSizeWord units) or, without a language, all of them as they are.
void AppendStems(std::u16string_view flatText, const Language* language, const WordSet* stopWords,
                 bool removeNumerical, int32_t minSizeWord, TStrings& out) {
  if (language == nullptr) {
    ForEachWord(flatText, stopWords, removeNumerical, [&](std::u16string_view word) { out.Add(UnicodeString(word)); });
    return;
  }
  platform::WordStemmer stemmer(language->algorithm);
  UnicodeString item;  // reused: the list keeps a copy
  ForEachWord(flatText, stopWords, removeNumerical, [&](std::u16string_view word) {
    if (static_cast<int64_t>(word.size()) < minSizeWord) return;
    std::u16string_view stem = stemmer.Stem(word);
    while (!stem.empty() && stem.front() <= 32) stem.remove_prefix(1);  // trimmed
    while (!stem.empty() && stem.back() <= 32) stem.remove_suffix(1);
    item.assign(stem);
    out.Add(item);
  });
}

}  // namespace

// --- Stop words --------------------------------------------------------------------------------

UnicodeString TqzStringsStemming::DeleteStopWords(const UnicodeString& Content, const UnicodeString& FilePath) {
  return RemoveWords(Content, *StopWordsOfFile(FilePath, false));
}

UnicodeString TqzStringsStemming::DeleteStopWords(const UnicodeString& Content, const UnicodeString& LanguageId,
                                                  const UnicodeString& ListAsStringSeparatorCRLF, bool TrimBefore,
                                                  bool IgnoreCase, bool UseCache) {
  UnicodeString text = TrimBefore ? platform::Trim(Content) : Content;
  if (IgnoreCase) text = LowerCaseStr(text);
  WordSet words;
  if (UseCache) {
    for (const UnicodeString& w : TqzStopwordCache::GetInstance()->WordsForLanguage(LanguageId)) {
      const UnicodeString t = platform::Trim(w);
      if (!t.empty()) words.insert(platform::UpperW(t));
    }
  } else {
    TStringList list;
    list.SetText(ListAsStringSeparatorCRLF);
    words = MakeWordSet(list);
  }
  return RemoveWords(text, words);
}

TStrings& TqzStringsStemming::GetEachFragment(const UnicodeString& Content, bool ToLower,
                                              const UnicodeString& IgnoreLetterListCommaText, TStrings& WordList) {
  UnicodeString text = Content;
  if (!IgnoreLetterListCommaText.empty()) {
    TStringList items;
    items.SetCommaText(IgnoreLetterListCommaText);
    // The items replace in item order. Turning one character into a blank never makes or breaks
    // an occurrence of another single character, so each run of one-character items goes in one
    // pass over the text through a set; a longer item, whose occurrences may depend on what the
    // items before it replaced, takes a pass of its own.
    std::vector<bool> ignored;
    bool anyIgnored = false;
    auto flush = [&] {
      if (!anyIgnored) return;
      for (char16_t& c : text)
        if (ignored[c]) c = u' ';
      std::fill(ignored.begin(), ignored.end(), false);
      anyIgnored = false;
    };
    for (int i = 0; i < items.Count(); ++i) {
      const UnicodeString& item = items[i];
      if (item.empty()) continue;
      if (item.size() == 1) {
        if (ignored.empty()) ignored.resize(0x10000);
        ignored[item[0]] = true;
        anyIgnored = true;
      } else {
        flush();
        text = TqzStringsSearch::ReplaceW(text, item, u" ");
      }
    }
    flush();
  }
  if (ToLower) text = LowerCaseStr(text);
  text = TqzStringsSearch::RemoveMoreThenOneBlanks(text);
  size_t start = 0;
  for (size_t p = text.find(u' '); p != UnicodeString::npos; p = text.find(u' ', start)) {
    WordList.Add(text.substr(start, p - start));
    start = p + 1;
  }
  if (!text.empty()) WordList.Add(text.substr(start));
  return WordList;
}

// --- Stemming ----------------------------------------------------------------------------------

TStrings& TqzStringsStemming::StemStringW(const UnicodeString& Content, const UnicodeString& PathStemLanguageFiles,
                                          const UnicodeString& LanguageID, bool ToLowerCase, bool RemoveNumerical,
                                          int32_t MinSizeWord, TStrings& StringList, bool UseStopWordList) {
  (void)ToLowerCase;  // the words are lower-cased in any case
  const Language* language = FindLanguage(kLanguages, LanguageID);
  const UnicodeString text = FlattenToWords(Content, true);
  std::shared_ptr<const WordSet> stopWords;
  if (UseStopWordList && language != nullptr) {
    UnicodeString folder = PathStemLanguageFiles;
    if (!folder.empty() && folder.back() != u'/' && folder.back() != u'\\') folder += u'/';
    stopWords = StopWordsOfFile(folder + u"stopList_" + language->id + u".txt", true);  // missing: none
  }
  AppendStems(text, language, stopWords.get(), RemoveNumerical, MinSizeWord, StringList);
  return StringList;
}

UnicodeString TqzStringsStemming::StemStringW(const UnicodeString& SingleWord, const UnicodeString& LanguageID,
                                              bool ToLowerCase, bool RemoveNumerical, int32_t MinSizeWord) {
  (void)ToLowerCase;  // the words are lower-cased in any case
  const Language* language = FindLanguage(kLanguages, LanguageID);
  // Several words are joined by CR LF and stemmed as one text.
  UnicodeString word;
  ForEachWord(FlattenToWords(SingleWord, true), nullptr, RemoveNumerical, [&](std::u16string_view piece) {
    if (!word.empty()) word += u"\r\n";
    word += piece;
  });
  if (language == nullptr) return word;
  if (word.empty() || static_cast<int64_t>(word.size()) < MinSizeWord) return UnicodeString();
  return platform::Trim(platform::WordStemmer(language->algorithm).Stem(word));
}

TStrings& TqzStringsStemming::StemStringUseCacheW(const UnicodeString& Content, const UnicodeString& LanguageID,
                                                  bool ToLowerCase, bool RemoveNumerical, int32_t MinSizeWord,
                                                  TStrings& StringList, bool UseStopWordList) {
  const Language* language = FindLanguage(kCacheLanguages, LanguageID);
  UnicodeString text = FlattenToWords(Content);
  if (UseStopWordList && language != nullptr) text = DeleteStopWords(text, LanguageID, u"", true, ToLowerCase, true);
  AppendStems(LowerCaseStr(text), language, nullptr, RemoveNumerical, MinSizeWord, StringList);
  return StringList;
}

// --- The cache ---------------------------------------------------------------------------------

TqzStopwordCache::TqzStopwordCache() : StopWordLists(std::make_unique<TqzObjectHashList>(true)) {}

TqzStopwordCache::~TqzStopwordCache() = default;

TqzStopwordCache* TqzStopwordCache::GetInstance() {
  static TqzStopwordCache* instance = new TqzStopwordCache;  // lives as long as the process
  return instance;
}

bool TqzStopwordCache::IsInCache(const UnicodeString& LanguageID) const {
  std::lock_guard<std::mutex> guard(FLock);
  return StopWordLists->IsValueNotNil(LanguageID);
}

TStringList* TqzStopwordCache::GetListForLanguage(const UnicodeString& LanguageID) const {
  std::lock_guard<std::mutex> guard(FLock);
  return static_cast<TStringList*>(StopWordLists->Get(LanguageID));
}

bool TqzStopwordCache::SetListForLanguage(const UnicodeString& ListAsStringCRLFSeperated,
                                          const UnicodeString& LanguageId) {
  if (TqzStringsSearch::IsEmptyW(ListAsStringCRLFSeperated, true)) return false;
  std::lock_guard<std::mutex> guard(FLock);
  if (StopWordLists->IsValueNotNil(LanguageId)) return false;
  auto list = std::make_unique<TStringList>();
  list->SetText(ListAsStringCRLFSeperated);
  StopWordLists->Put(LanguageId, list.release(), true);
  return true;
}

bool TqzStopwordCache::RemoveListForLanguage(const UnicodeString& LanguageID) {
  std::lock_guard<std::mutex> guard(FLock);
  StopWordLists->Remove(LanguageID);
  return true;
}

std::vector<UnicodeString> TqzStopwordCache::WordsForLanguage(const UnicodeString& LanguageID) const {
  std::lock_guard<std::mutex> guard(FLock);
  std::vector<UnicodeString> out;
  if (const auto* list = static_cast<const TStringList*>(StopWordLists->Get(LanguageID)))
    for (int i = 0; i < list->Count(); ++i) out.push_back((*list)[i]);
  return out;
}
