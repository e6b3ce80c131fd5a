/*
 * Reads and writes data-link files and plain INI values. Both readers load the whole file with
 * ReadWhole, decode its bytes with DecodeTextFileBytes, and let ForEachEntry hand each trimmed
 * entry line of one section to a callback; the scan ends at the first callback that returns true.
 * ReadUdlConnectionString takes the first entry line of [oledb] whole, and ReadIniValue takes the
 * first key=value line whose key matches. WriteUdlFile writes the [oledb] layout back as UTF-16
 * text, starting with the little-endian byte-order mark.
 */
#include "Udl.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "CaseMap.h"
#include "CodePage.h"
#include "Exceptions.h"
#include "FileIo.h"
#include "SysUtils.h"
#include "TextFile.h"

namespace platform {

namespace {

// The whole file; false with errno set when it cannot be opened or read (a folder included).
bool ReadWhole(const std::string& path, std::string& bytes) {
  // As the last complete write left it: never half a write in place (FileIo.h).
  if (const int err = ReadCompleteFile(path, bytes)) {
    // The error goes back through errno, so the caller can still pass it to strerror.
    errno = err;
    return false;
  }
  return true;
}

// Calls `entry(line)` for every entry line (not blank, not a comment) of `section`.
template <class F>
void ForEachEntry(const UnicodeString& text, std::u16string_view section, F entry) {
  bool inSection = false;
  for (const UnicodeString& raw : SplitTextLines(text)) {
    UnicodeString line = Trim(raw);
    // Blank lines and ';' comments are skipped both inside and outside sections, and they never
    // end a section.
    if (line.empty() || line[0] == u';') continue;
    if (line[0] == u'[') {
      size_t close = line.find(u']');
      // A header without ']' takes the rest of the line as its name. For example, "[ oledb ]"
      // gives close 8, then substr(1, 7) is " oledb ", which trims to "oledb".
      UnicodeString name = Trim(line.substr(1, close == UnicodeString::npos ? UnicodeString::npos : close - 1));
      // The name match ignores case. Any other header ends the section, and a repeated header
      // enters it again.
      inSection = SameTextW(name, section);
      continue;
    }
    if (inSection && entry(line)) return;
  }
}

}  // namespace

UnicodeString ReadUdlConnectionString(const std::string& path) {
  std::string bytes;
  if (!ReadWhole(path, bytes)) {
    // errno is copied at once, before the message is built with further calls that could set it.
    int err = errno;
    throw EInOutError(Utf8ToWide("Cannot read data-link file \"" + path + "\": " + std::strerror(err)));
  }
  UnicodeString result;
  // The first entry line is the whole result, with no key or '=' parsing. A file with no entry in
  // [oledb] gives an empty string.
  ForEachEntry(DecodeTextFileBytes(bytes), u"oledb", [&](const UnicodeString& line) {
    result = line;
    return true;
  });
  return result;
}

std::optional<UnicodeString> ReadIniValue(const std::string& path, std::u16string_view section,
                                          std::u16string_view key) {
  std::string bytes;
  // An unreadable file gives nullopt, the same as a missing key, where ReadUdlConnectionString
  // throws instead.
  if (!ReadWhole(path, bytes)) return std::nullopt;
  std::optional<UnicodeString> result;
  ForEachEntry(DecodeTextFileBytes(bytes), section, [&](const UnicodeString& line) {
    size_t eq = line.find(u'=');
    // Returning false lets the scan go on past lines without '=' and lines with another key.
    if (eq == UnicodeString::npos || !SameTextW(Trim(line.substr(0, eq)), key)) return false;
    UnicodeString value = Trim(line.substr(eq + 1));
    // One pair of matching quotes is removed: 'abc' gives abc, while "abc' and a lone quote stay
    // as they are.
    if (value.size() >= 2 && (value.front() == u'"' || value.front() == u'\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    result = value;
    return true;
  });
  return result;
}

void WriteUdlFile(const std::string& path, std::u16string_view connectionString) {
  // The comment line is written into the file as part of the text, ahead of the connection string.
  UnicodeString text = u"[oledb]\r\n; Everything after this line is an OLE DB initstring\r\n";
  text += connectionString;
  text += u"\r\n";
  const std::string bytes = "\xFF\xFE" + WideToUtf16Bytes(text, false);
  // The file gets mode 0644. A failure is reported with the system's text for the error code.
  if (int err = ReplaceFileContent(path, bytes, 0644))
    throw EInOutError(Utf8ToWide("Cannot create file \"" + path + "\". " + std::strerror(err)));
}

}  // namespace platform
