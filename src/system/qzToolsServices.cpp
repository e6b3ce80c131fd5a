// TqzTools, process family: services, the system's "services" and "hosts" files, data-link
// files and shutting the system down.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "CodePage.h"
#include "Exceptions.h"
#include "FileIo.h"
#include "Process.h"
#include "SysUtils.h"
#include "qzFiles.h"
#include "qzToolsEvo2.h"
#include "qzToolsIdentity.h"
#include "qzToolsProcess.h"

namespace {

// ---- Services ------------------------------------------------------------------------------

bool IsThisMachine(const UnicodeString& Machine) {
  UnicodeString name = platform::Trim(Machine);
  while (!name.empty() && (name[0] == u'\\' || name[0] == u'/')) name.erase(0, 1);
  if (name.empty()) return true;
  const UnicodeString upper = UpperCaseStr(name);
  if (upper == u"LOCALHOST") return true;
  try {
    return upper == UpperCaseStr(TqzToolsIdentity::GetComputerName()) ||
           upper == UpperCaseStr(TqzToolsIdentity::GetComputerNameEx(1)) ||
           upper == UpperCaseStr(TqzToolsIdentity::GetComputerNameEx(3));
  } catch (...) {
    return false;
  }
}

uint32_t StateOf(const platform::UnitStatus& s) {
  if (s.LoadState == "not-found") return 0;
  const std::string& a = s.ActiveState;
  if (a == "active" || a == "reloading") {
    if (s.FreezerState == "frozen") return TqzToolsProcess::SERVICE_PAUSED;
    if (s.FreezerState == "freezing") return TqzToolsProcess::SERVICE_PAUSE_PENDING;
    if (s.FreezerState == "thawing") return TqzToolsProcess::SERVICE_CONTINUE_PENDING;
    return TqzToolsProcess::SERVICE_RUNNING;
  }
  if (a == "activating") return TqzToolsProcess::SERVICE_START_PENDING;
  if (a == "deactivating") return TqzToolsProcess::SERVICE_STOP_PENDING;
  if (a == "inactive" || a == "failed") return TqzToolsProcess::SERVICE_STOPPED;
  return 0;
}

constexpr int kServicePolls = 120;
constexpr auto kServicePollPause = std::chrono::milliseconds(500);
constexpr int kSystemctlTimeoutMs = 30000;

bool ControlService(const UnicodeString& Service, bool start) {
  if (TqzToolsProcess::GetServiceStatus(u"", Service) == 0) return false;
  const std::string name = platform::WideToUtf8(Service);
  platform::RunSystemctl({start ? "start" : "stop", "--no-block", "--", name}, kSystemctlTimeoutMs);
  const uint32_t target = start ? TqzToolsProcess::SERVICE_RUNNING : TqzToolsProcess::SERVICE_STOPPED;
  uint32_t state = 0;
  for (int poll = 0; poll < kServicePolls; ++poll) {
    state = TqzToolsProcess::GetServiceStatus(u"", Service);
    if (state == 0 || state == target) break;
    std::this_thread::sleep_for(kServicePollPause);
  }
  return state == target;
}

// ---- System files ----------------------------------------------------------------------------

std::string SystemRoot() {
  const char* root = std::getenv("KESTA_SYSTEM_ROOT");
  std::string path = root && *root ? std::string(root) : platform::WideToUtf8(TqzFiles::GetWinPath(false));
  if (path.empty() || path.back() != '/') path.push_back('/');
  return path;
}

std::string ServicesFile() { return SystemRoot() + "etc/services"; }
std::string HostsFile() { return SystemRoot() + "etc/hosts"; }

[[noreturn]] void RaiseFileError(const std::string& path, int err) {
  UnicodeString msg = u"Cannot open file \"" + platform::Utf8ToWide(path) + u"\". " +
                      platform::Utf8ToWide(std::strerror(err));
  throw EInOutError(msg);
}

// The whole file as the last complete write left it: a write in place (a file with a second hard
// link, or bind-mounted as in a container) is never seen half done, and no lock is waited on.
bool ReadAll(int fd, const std::string& path, std::string& data) {
  if (const int err = platform::ReadCompleteFile(fd, path, data)) {
    errno = err;
    return false;
  }
  return true;
}

// A text file as lines that keep their own bytes and line ends. The lines view the file's bytes
// (or the texts kept for replaced and appended lines), so that a large file is not copied line
// by line.
struct LineFile {
  struct Line {
    std::string_view Text;  // without its line end
    std::string_view End;   // "\n", "\r\n", "\r" or empty for a last line without one
  };
  std::string Bom;
  bool Utf8 = true;
  std::string_view LineEnd = "\n";  // the first line end of the file
  std::vector<Line> Lines;

  static LineFile Parse(std::string bytes) {
    LineFile f;
    f.source_ = std::make_shared<const std::string>(std::move(bytes));
    std::string_view rest(*f.source_);
    if (rest.starts_with("\xEF\xBB\xBF")) {
      f.Bom = "\xEF\xBB\xBF";
      rest.remove_prefix(3);
    }
    f.Utf8 = platform::IsValidUtf8(rest);
    bool endSeen = false;
    size_t start = 0;
    while (start < rest.size()) {
      size_t end = rest.find_first_of("\r\n", start);
      Line line;
      if (end == std::string_view::npos) {
        line.Text = rest.substr(start);
        start = rest.size();
      } else {
        line.Text = rest.substr(start, end - start);
        const size_t endLen = (rest[end] == '\r' && end + 1 < rest.size() && rest[end + 1] == '\n') ? 2 : 1;
        line.End = rest.substr(end, endLen);
        if (!endSeen) {
          f.LineEnd = line.End;
          endSeen = true;
        }
        start = end + endLen;
      }
      f.Lines.push_back(line);
    }
    return f;
  }
  UnicodeString Decode(std::string_view text) const {
    return Utf8 ? platform::Utf8ToWide(text) : platform::AnsiToWide(text);
  }
  // The text in the file's encoding, kept for as long as the file.
  std::string_view Encode(const UnicodeString& text) {
    kept_.push_back(Utf8 ? platform::WideToUtf8(text) : platform::WideToAnsi(text));
    return kept_.back();
  }
  void Append(const UnicodeString& text) {
    if (!Lines.empty() && Lines.back().End.empty()) Lines.back().End = LineEnd;
    Lines.push_back({Encode(text), LineEnd});
  }
  std::string Bytes() const {
    size_t size = Bom.size();
    for (const Line& l : Lines) size += l.Text.size() + l.End.size();
    std::string out;
    out.reserve(size);
    out += Bom;
    for (const Line& l : Lines) {
      out += l.Text;
      out += l.End;
    }
    return out;
  }

 private:
  std::shared_ptr<const std::string> source_;
  std::deque<std::string> kept_;
};

// The bytes of a system file; raises the file error when it cannot be read.
std::string ReadSystemFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) RaiseFileError(path, errno);
  platform::UniqueFd guard(fd);
  std::string bytes;
  if (!ReadAll(fd, path, bytes)) RaiseFileError(path, errno);
  return bytes;
}

// Calls `visit` with the text of every line (without its line end) until it returns false.
// The encoding is only looked at when a line needs it (most files are plain ASCII).
class Encoding {
 public:
  explicit Encoding(std::string_view bytes) : bytes_(bytes) {}
  bool Utf8() {
    if (!known_) {
      utf8_ = platform::IsValidUtf8(bytes_);
      known_ = true;
    }
    return utf8_;
  }
  UnicodeString Decode(std::string_view text) { return Utf8() ? platform::Utf8ToWide(text) : platform::AnsiToWide(text); }

 private:
  std::string_view bytes_;
  bool known_ = false, utf8_ = true;
};

template <class Visit>
void ForEachLine(std::string_view bytes, Visit&& visit) {
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  const char* const begin = bytes.data();
  // The line ends at the first LF or CR. The next LF is looked for only once the lines before it
  // are read, so that a file of CR-only line ends is still read in one pass (memchr finds either
  // quickly).
  size_t nextLf = 0;
  bool lfKnown = false;
  size_t start = 0;
  while (start < bytes.size()) {
    if (!lfKnown || (nextLf != std::string_view::npos && nextLf < start)) {
      const char* lf = static_cast<const char*>(std::memchr(begin + start, '\n', bytes.size() - start));
      nextLf = lf ? static_cast<size_t>(lf - begin) : std::string_view::npos;
      lfKnown = true;
    }
    const size_t upToLf = (nextLf == std::string_view::npos ? bytes.size() : nextLf) - start;
    const char* cr = static_cast<const char*>(std::memchr(begin + start, '\r', upToLf));
    const size_t end = start + (cr ? static_cast<size_t>(cr - (begin + start)) : upToLf);
    if (!visit(bytes.substr(start, end - start))) return;
    start = end + (end + 1 < bytes.size() && bytes[end] == '\r' && bytes[end + 1] == '\n' ? 2 : 1);
  }
}

// For a file in plain ASCII: calls `visit` with every line that holds `word` (ASCII letters in
// either case) until it returns false, and returns true; a line without the word is never
// visited. False, with nothing visited, when the file holds anything beyond ASCII (a word there
// may change case into ASCII letters, so every line must be looked at).
template <class Visit>
bool ForEachLineHolding(std::string_view bytes, std::string_view word, Visit&& visit) {
  auto lower = [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); };
  std::string folded(bytes.size(), '\0');
  unsigned char any = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    any |= c;
    folded[i] = lower(c);
  }
  if (any & 0x80) return false;
  std::string wanted(word);
  for (char& c : wanted) c = lower(static_cast<unsigned char>(c));
  auto lineEnd = [](char c) { return c == '\n' || c == '\r'; };
  size_t from = 0;
  while (from < folded.size()) {
    const void* hit = ::memmem(folded.data() + from, folded.size() - from, wanted.data(), wanted.size());
    if (hit == nullptr) break;
    const size_t at = static_cast<size_t>(static_cast<const char*>(hit) - folded.data());
    size_t start = at, end = at;
    while (start > from && !lineEnd(folded[start - 1])) --start;
    while (end < folded.size() && !lineEnd(folded[end])) ++end;
    if (!visit(bytes.substr(start, end - start))) break;
    from = end;
  }
  return true;
}

bool IsAscii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// How long an edit waits for another writer of the same file.
constexpr int kEditLockWaitMs = 5000;

// Edits a system file: `change` edits the lines, and the result replaces the file (through a
// temporary file and a rename, or in place through a journal where the file is bind-mounted or
// hard-linked). Editors and every other writer of the file serialize through its one writers'
// lock beside it, which only the users who may write the file can open (never through a lock on
// the file itself, which any user who may read it could hold), held for the read, change and
// write. False when the file cannot be read, the lock is not had within its bound, the file cannot
// be written, or `change` refuses (the old file then stays as it was).
bool EditLineFile(const std::string& path, const std::function<bool(LineFile&)>& change) {
  platform::WritersLock editing;
  if (platform::LockWritersOf(path, kEditLockWaitMs, editing) != 0) return false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  platform::UniqueFd guard(fd);
  struct stat st {};
  std::string bytes;
  if (::fstat(fd, &st) != 0 || !ReadAll(fd, path, bytes)) return false;
  LineFile file = LineFile::Parse(std::move(bytes));
  if (!change(file)) return false;
  return platform::ReplaceFileContent(path, file.Bytes(), st.st_mode & 07777, true, nullptr, &editing) == 0;
}

bool HasLineBreak(const UnicodeString& text) {
  return text.find_first_of(std::u16string_view(u"\r\n\0", 3)) != UnicodeString::npos;
}

// Blanks and control characters (a trimmed text has none at either end).
template <class Char>
bool IsBlankOrControl(Char c) {
  return static_cast<std::make_unsigned_t<Char>>(c) <= 32;
}

// The first word of a services line, as the reader and the writer both take it: after leading
// blanks and control characters, up to the first blank or tab, without control characters at its
// end. Returned as [first, second) of `line`.
template <class Char>
std::pair<size_t, size_t> ServiceWord(std::basic_string_view<Char> line) {
  size_t start = 0;
  while (start < line.size() && IsBlankOrControl(line[start])) ++start;
  size_t end = start;
  while (end < line.size() && line[end] != Char(' ') && line[end] != Char('\t')) ++end;
  while (end > start && IsBlankOrControl(line[end - 1])) --end;
  return {start, end};
}

// Whether a service name can stand as the first word of a line and be found there again: one word
// without blanks or control characters (C0, DEL, C1).
bool IsServiceName(const UnicodeString& name) {
  if (name.empty()) return false;
  for (char16_t c : name) {
    if (c <= 32 || (c >= 0x7F && c <= 0x9F)) return false;
  }
  return true;
}

char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

}  // namespace

uint32_t TqzToolsProcess::GetServiceStatus(const UnicodeString& Machine, const UnicodeString& Service) {
  try {
    if (!IsThisMachine(Machine)) return 0;
    const std::string name = platform::WideToUtf8(Service);
    if (!platform::IsValidUnitName(name)) return 0;
    const std::optional<platform::UnitStatus> status = platform::QueryUnit(name);
    return status ? StateOf(*status) : 0;
  } catch (...) {
    return 0;
  }
}

bool TqzToolsProcess::StartService(const UnicodeString& Service) { return ControlService(Service, true); }

bool TqzToolsProcess::StopService(const UnicodeString& Service) { return ControlService(Service, false); }

namespace {

char16_t AsciiUpper16(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c; }

// The port in what follows the name on its line: tabs read as blanks, trimmed, the text before
// the first "/", trimmed; -1 when that is no number, 0 when it is empty.
int32_t PortOf(std::string_view afterName) {
  AnsiString rest(afterName);
  for (char& c : rest) {
    if (c == '\t') c = ' ';
  }
  rest = platform::Trim(rest);
  const AnsiString text = platform::Trim(std::string_view(rest).substr(0, rest.find('/')));
  const int64_t value = StrToIntDefEx(text, -1, 0);
  return (value < INT32_MIN || value > INT32_MAX) ? -1 : static_cast<int32_t>(value);
}

// The port of the first line whose first word is `name`, compared with ASCII-only upper-casing.
// Lines in plain ASCII are compared as they are; others (and names beyond ASCII) as UTF-16 text,
// so that nothing a code page cannot hold turns into a "?" that matches another name.
int32_t ServicesPortOf(const UnicodeString& name) {
  UnicodeString wide = name;
  for (char16_t& c : wide) c = AsciiUpper16(c);
  std::string ascii;
  for (char16_t c : wide) ascii.push_back(c < 0x80 ? static_cast<char>(c) : '\0');
  const bool asciiName = !ascii.empty() && ascii.find('\0') == std::string::npos;
  const std::string bytes = ReadSystemFile(ServicesFile());
  if (wide.empty()) return -1;
  Encoding encoding(bytes);
  int32_t port = -1;
  ForEachLine(bytes, [&](std::string_view raw) {
    if (IsAscii(raw)) {
      if (!asciiName) return true;
      const auto [start, end] = ServiceWord(raw);
      if (end - start != ascii.size()) return true;
      for (size_t i = 0; i < ascii.size(); ++i) {
        if (AsciiUpper(raw[start + i]) != ascii[i]) return true;
      }
      port = PortOf(raw.substr(end));
      return false;
    }
    const UnicodeString line = encoding.Decode(raw);
    const std::u16string_view view(line);
    const auto [start, end] = ServiceWord(view);
    if (end - start != wide.size()) return true;
    for (size_t i = 0; i < wide.size(); ++i) {
      if (AsciiUpper16(view[start + i]) != wide[i]) return true;
    }
    port = PortOf(platform::WideToAnsi(view.substr(end)));
    return false;
  });
  return port;
}

}  // namespace

int32_t GetServicesPort(const AnsiString& Typ) { return ServicesPortOf(platform::AnsiToWide(Typ)); }

int32_t TqzToolsProcess::GetServicesPort(const UnicodeString& Typ) { return ServicesPortOf(Typ); }

bool TqzToolsProcess::SetServiceSettings(const UnicodeString& Name, int32_t Port, const UnicodeString& ConnectionType,
                                         const UnicodeString& Comment) {
  try {
    // The name must read back as the first word of its line: no blanks, no control characters.
    if (!IsServiceName(Name) || HasLineBreak(ConnectionType) || HasLineBreak(Comment)) return false;
    UnicodeString line = Name;
    // The name is padded to 18 characters; a longer one is kept whole and set apart by a blank.
    line.append(Name.size() < 18 ? 18 - Name.size() : 1, u' ');
    line += platform::IntToStr(Port) + u"/" + ConnectionType;
    if (ConnectionType.size() < 27) line.append(27 - ConnectionType.size(), u' ');
    line += u"#" + Comment;
    const UnicodeString key = UpperCaseStr(Name);
    return EditLineFile(ServicesFile(), [&](LineFile& file) {
      // A file in the ANSI code page must be able to hold the name.
      if (!file.Utf8 && platform::AnsiToWide(platform::WideToAnsi(Name)) != Name) return false;
      for (LineFile::Line& raw : file.Lines) {
        if (raw.Text.empty()) continue;
        bool same = false;
        if (IsAscii(raw.Text)) {
          // The upper case of ASCII letters is ASCII: only a word of the key's length can match.
          const auto [start, end] = ServiceWord(std::string_view(raw.Text));
          same = end - start == key.size();
          for (size_t i = 0; same && i < key.size(); ++i) same = AsciiUpper(raw.Text[start + i]) == key[i];
        } else {
          const UnicodeString text = file.Decode(raw.Text);
          const auto [start, end] = ServiceWord(std::u16string_view(text));
          same = UpperCaseStr(text.substr(start, end - start)) == key;
        }
        if (same) {
          raw.Text = file.Encode(line);
          return true;
        }
      }
      file.Append(line);
      return true;
    });
  } catch (...) {
    return false;
  }
}

bool TqzToolsProcess::SetHostSettings(const UnicodeString& Address, const UnicodeString& Host) {
  try {
    if (HasLineBreak(Address) || HasLineBreak(Host)) return false;
    const UnicodeString line = Address + u"  " + Host;
    return EditLineFile(HostsFile(), [&](LineFile& file) {
      file.Append(line);
      return true;
    });
  } catch (...) {
    return false;
  }
}

bool TqzToolsProcess::GetHostSettings(const UnicodeString& Host, UnicodeString& Address) {
  const UnicodeString wanted = UpperCaseStr(platform::Trim(Host));
  const std::string bytes = ReadSystemFile(HostsFile());
  if (wanted.empty()) return false;
  // A name in plain ASCII compares byte by byte (ASCII letters only change case by case
  // mapping); anything else through the case mapping.
  std::string wantedAscii;
  for (char16_t c : wanted) wantedAscii.push_back(c < 0x80 ? static_cast<char>(c) : '\0');
  if (!IsAscii(wantedAscii) || wantedAscii.find('\0') != std::string::npos) wantedAscii.clear();
  Encoding encoding(bytes);
  bool found = false;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; };
  auto sameName = [&](std::string_view word) {
    if (!wantedAscii.empty() && IsAscii(word)) {
      if (word.size() != wantedAscii.size()) return false;
      for (size_t i = 0; i < word.size(); ++i) {
        if (AsciiUpper(word[i]) != wantedAscii[i]) return false;
      }
      return true;
    }
    return UpperCaseStr(encoding.Decode(word)) == wanted;
  };
  auto visitLine = [&](std::string_view line) {
    line = line.substr(0, line.find('#'));
    std::string_view address;
    size_t i = 0;
    for (int index = 0; i < line.size(); ++index) {
      while (i < line.size() && space(line[i])) ++i;
      size_t end = i;
      while (end < line.size() && !space(line[end])) ++end;
      if (end == i) break;
      const std::string_view word = line.substr(i, end - i);
      if (index == 0) {
        address = word;
      } else if (sameName(word)) {
        Address = encoding.Decode(address);
        found = true;
        return false;
      }
      i = end;
    }
    return true;
  };
  if (!wantedAscii.empty() && ForEachLineHolding(bytes, wantedAscii, visitLine)) return found;
  ForEachLine(bytes, visitLine);
  return found;
}

// ---- Data-link files -------------------------------------------------------------------------

UnicodeString TqzToolsProcess::EditUDLFile(const UnicodeString& FileName, bool Temp) {
  if (!TqzFiles::FileExists(FileName)) TqzFiles::CreateBlankFile(FileName);
  // There is no data-link dialog: the file stays as it is, as when the user cancels the dialog.
  const UnicodeString result = TqzToolsIdentity::GetConnectionstringFromUdlFile(FileName);
  if (Temp) TqzFiles::ForceDeleteFile(FileName);
  return result;
}

UnicodeString TqzToolsProcess::EditConnectionString(const UnicodeString& ConnectionString) {
  const UnicodeString file = TqzFiles::GetTempPath() + u"qzconstr-" +
                             platform::AnsiToWide(TqzToolsIdentity::CreateId().str()) + u"~~~.udl";
  TqzToolsIdentity::CreateUDLFile(file, ConnectionString);
  return EditUDLFile(file, true);
}

// ---- Shutting down ---------------------------------------------------------------------------

bool TqzToolsProcess::SystemShutDown(bool QuickShutDown, bool Reboot, bool PowerOff, bool LogOff) {
  try {
    if (LogOff) {
      const char* session = std::getenv("XDG_SESSION_ID");
      const std::string id = session ? session : "";
      if (id.empty() || id.size() > 64) return false;
      for (char c : id) {
        const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
        if (!ok) return false;
      }
      const platform::RunResult r =
          platform::RunProgram({"loginctl", "--no-ask-password", "terminate-session", "--", id}, kSystemctlTimeoutMs);
      return r.Finished && r.ExitCode == 0;
    }
    std::vector<std::string> args{Reboot ? "reboot" : (PowerOff ? "poweroff" : "halt")};
    if (QuickShutDown) args.push_back("--check-inhibitors=no");
    return platform::RunSystemctl(args, kSystemctlTimeoutMs);
  } catch (...) {
    return false;
  }
}
