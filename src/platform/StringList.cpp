#include "StringList.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <istream>
#include <ostream>
#include <string>
#include <unordered_set>

#include "FileIo.h"
#include "TextFile.h"

// Every member of the lists is compiled here once for both text types.
template class TStringsT<UnicodeString>;
template class TStringsT<AnsiString>;
template class TStringListT<UnicodeString>;
template class TStringListT<AnsiString>;
template class THashedStringListT<UnicodeString>;
template class THashedStringListT<AnsiString>;

namespace platform {

UnicodeString FormatListError(const char16_t* text, int64_t value) {
  UnicodeString out(text);
  const auto p = out.find(u"%d");
  if (p != UnicodeString::npos) out.replace(p, 2, ToU16(std::to_string(value)));
  return out;
}

void RaiseListError(const char16_t* text, int64_t value) { throw EStringListError(FormatListError(text, value)); }

namespace strlist_detail {

namespace {

[[noreturn]] void RaiseFileError(const char* what, const UnicodeString& fileName, int err) {
  UnicodeString msg = ToU16(what);
  msg += u" \"";
  msg += fileName;
  msg += u"\". ";
  msg += Utf8ToWide(std::strerror(err));
  throw EInOutError(msg);
}

}  // namespace

std::string ReadStreamRest(std::istream& stream) {
  std::string out;
  char buf[65536];
  while (stream) {
    stream.read(buf, sizeof buf);
    out.append(buf, static_cast<size_t>(stream.gcount()));
  }
  if (stream.bad()) throw EInOutError("Stream read error");
  stream.clear(stream.rdstate() & ~(std::ios::failbit | std::ios::eofbit));
  return out;
}

void WriteStream(std::ostream& stream, const void* data, size_t size) {
  stream.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (!stream) throw EInOutError("Stream write error");
}

// As the last complete write left it: never half a write in place (FileIo.h).
std::string ReadFileBytes(const UnicodeString& fileName) {
  std::string bytes;
  if (const int err = ReadCompleteFile(WideToUtf8(fileName), bytes)) RaiseFileError("Cannot open file", fileName, err);
  return bytes;
}

// Written to a temporary file and renamed over the old one (or, for a file with a second hard
// link or mounted over its name, through a journal in place), so that a reader sees the old or
// the new list, never a part; a link is written through, and the file keeps owner and mode.
// Something there that is no regular file (a FIFO, a device, a folder) is refused, never opened.
void WriteFileBytes(const UnicodeString& fileName, std::string_view bytes) {
  const std::string path = WideToUtf8(fileName);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    RaiseFileError("Cannot create file", fileName, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  if (const int err = ReplaceFileContent(path, bytes, 0666)) RaiseFileError("Cannot create file", fileName, err);
}

UnicodeString DecodeText(std::string_view bytes, TTextEncoding& detected) {
  auto u8 = [](char c) { return static_cast<unsigned char>(c); };
  if (bytes.size() >= 3 && u8(bytes[0]) == 0xEF && u8(bytes[1]) == 0xBB && u8(bytes[2]) == 0xBF) {
    detected = TTextEncoding::Utf8;
    return Utf8ToWide(bytes.substr(3));
  }
  if (bytes.size() >= 2 && ((u8(bytes[0]) == 0xFF && u8(bytes[1]) == 0xFE) ||
                            (u8(bytes[0]) == 0xFE && u8(bytes[1]) == 0xFF))) {
    const bool little = u8(bytes[0]) == 0xFF;
    detected = little ? TTextEncoding::Utf16LE : TTextEncoding::Utf16BE;
    return Utf16BytesToWide(bytes.substr(2), !little);
  }
  detected = TTextEncoding::Ansi;
  return AnsiToWide(bytes);
}

std::string EncodeText(std::u16string_view text, TTextEncoding encoding, bool withPreamble) {
  switch (encoding) {
    case TTextEncoding::Utf8:
      return (withPreamble ? std::string("\xEF\xBB\xBF") : std::string()) + WideToUtf8(text);
    case TTextEncoding::Utf16LE:
    case TTextEncoding::Utf16BE: {
      const bool little = encoding == TTextEncoding::Utf16LE;
      const std::string preamble = withPreamble ? (little ? "\xFF\xFE" : "\xFE\xFF") : "";
      return preamble + WideToUtf16Bytes(text, !little);
    }
    case TTextEncoding::Ansi:
      break;
  }
  return WideToAnsi(text);
}

std::vector<int> SortPermutation(int n, const std::function<bool(int, int)>& less) {
  std::vector<int> a(static_cast<size_t>(n > 0 ? n : 0));
  for (int i = 0; i < n; ++i) a[static_cast<size_t>(i)] = i;
  if (n < 2) return a;
  std::vector<int> b(a.size());
  // Bottom-up merge sort: each pass merges neighbouring runs of `width`; on equal elements the
  // left run wins, which keeps the order stable. Whatever `less` answers, every element is copied
  // exactly once per pass, so the result stays a permutation.
  for (size_t width = 1; width < a.size(); width *= 2) {
    for (size_t lo = 0; lo < a.size(); lo += 2 * width) {
      const size_t mid = std::min(lo + width, a.size());
      const size_t hi = std::min(lo + 2 * width, a.size());
      // Runs already in order (the right one does not start before the left one ends) are
      // merged by copying them as they are: a sorted list costs about one comparison per item.
      if (mid == hi || !less(a[mid], a[mid - 1])) {
        std::copy(a.begin() + static_cast<std::ptrdiff_t>(lo), a.begin() + static_cast<std::ptrdiff_t>(hi),
                  b.begin() + static_cast<std::ptrdiff_t>(lo));
        continue;
      }
      size_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi) b[k++] = less(a[j], a[i]) ? a[j++] : a[i++];
      while (i < mid) b[k++] = a[i++];
      while (j < hi) b[k++] = a[j++];
    }
    a.swap(b);
  }
  return a;
}

}  // namespace strlist_detail

void AddManySorted(TStringList& list, std::vector<UnicodeString> texts, size_t sharedPrefix) {
  if (!list.Sorted() || list.Duplicates() != dupIgnore) {
    for (const UnicodeString& t : texts) list.Add(t);
    return;
  }
  const bool caseSensitive = list.CaseSensitive();
  // Each text beside its key, so that sorting moves them together and the sorted texts are then
  // read in order (sorting indexes instead costs a cache miss per comparison on long lists).
  struct Keyed {
    std::string key;
    UnicodeString text;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(texts.size());
  for (UnicodeString& t : texts) {
    std::string key = CollationKeyW(std::u16string_view(t).substr(std::min(sharedPrefix, t.size())), !caseSensitive);
    keyed.push_back({std::move(key), std::move(t)});
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) { return a.key < b.key; });
  // Equal keys (texts equal as the list compares them) are neighbours now; the first of each
  // stays, unless the list holds it.
  keyed.erase(std::unique(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) { return a.key == b.key; }),
              keyed.end());
  if (list.Count() > 0) {
    std::unordered_set<UnicodeString> held;
    for (int i = 0; i < list.Count(); ++i) held.insert(caseSensitive ? list[i] : UpperW(list[i]));
    keyed.erase(std::remove_if(keyed.begin(), keyed.end(),
                               [&](const Keyed& k) { return held.count(caseSensitive ? k.text : UpperW(k.text)) > 0; }),
                keyed.end());
  }
  if (keyed.empty()) return;
  list.BeginUpdate();
  list.SetSorted(false);
  try {
    list.SetCapacity(list.Count() + static_cast<int>(keyed.size()));
    for (const Keyed& k : keyed) list.Add(k.text);
  } catch (...) {
    list.SetSorted(true);  // the list stays sorted whatever happens
    list.EndUpdate();
    throw;
  }
  list.SetSorted(true);
  list.EndUpdate();
}

}  // namespace platform
