/*
 * Reads and caches the process's argument list, answers start-parameter queries against it, and
 * drives the terminal, console settings and named mutexes of TqzConsoleTools. Arguments() loads
 * the list once, under the state's mutex. SetCommandLine replaces the list and ResetCommandLine
 * drops it so that the next query reloads it. Every query copies the list and scans the copy
 * without holding the lock. The key and mutex methods switch the terminal through RawTerminal or
 * call platform functions, and most of them turn exceptions into false.
 */
#include "qzConsoleTools.h"

#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "CodePage.h"
#include "Exceptions.h"
#include "Module.h"
#include "NamedMutex.h"
#include "Registry.h"
#include "SysUtils.h"
#include "Udl.h"
#include "qzToolsEvo2.h"
#include "qzTypes.h"
#include "NeverDestroyed.h"

namespace {

// ---- The command line ------------------------------------------------------------------------

struct CommandLineState {
  std::mutex Lock;
  bool Loaded = false;
  std::vector<UnicodeString> Args;
};

CommandLineState& State() {
  // The state is never destroyed, so exit handlers can still lock it and read the list after
  // ordinary statics are gone.
  static platform::NeverDestroyed<CommandLineState> state;  // read while exit() runs
  return *state;
}

std::vector<UnicodeString> ProcessArguments() {
  std::vector<UnicodeString> args;
  for (const std::string& arg : platform::ProcessArguments()) args.push_back(platform::Utf8ToWide(arg));
  // Adds one empty slot first when the platform reports no arguments, so index 0 always exists
  // before it is overwritten.
  if (args.empty()) args.emplace_back();
  args[0] = platform::Utf8ToWide(platform::ProcessExecutableName());
  return args;
}

// Loads lazily on the first call, or on the first call after ResetCommandLine. It returns a copy,
// so callers iterate without the lock.
std::vector<UnicodeString> Arguments() {
  CommandLineState& s = State();
  std::lock_guard lock(s.Lock);
  if (!s.Loaded) {
    s.Args = ProcessArguments();
    s.Loaded = true;
  }
  return s.Args;
}

// The value of an argument written Key + Separator + value; nullopt when it does not match.
// Key is the prefix followed by the upper-cased name.
std::optional<UnicodeString> MatchValue(const UnicodeString& arg, const UnicodeString& key,
                                        const UnicodeString& separator) {
  // An empty separator would be found at position 0 and compare an empty name, so it is treated as
  // no match.
  if (separator.empty()) return std::nullopt;
  const size_t pos = arg.find(separator);
  if (pos == UnicodeString::npos) return std::nullopt;
  // Only the first separator splits. For example, "--x=a=b" with prefix "--", name "x" and "="
  // upper-cases "--x" to "--X", matches the key, and yields "a=b".
  if (UpperCaseStr(std::u16string_view(arg).substr(0, pos)) != key) return std::nullopt;
  return arg.substr(pos + separator.size());
}

UnicodeString SearchKey(const UnicodeString& name, const AnsiString& prefix) {
  return platform::AnsiToWide(prefix) + UpperCaseStr(name);
}

std::optional<UnicodeString> FirstMatch(const UnicodeString& name, const AnsiString& prefix,
                                        const UnicodeString& separator) {
  const UnicodeString key = SearchKey(name, prefix);
  const std::vector<UnicodeString> args = Arguments();
  // Starts at 1, so the executable's name in slot 0 never matches.
  for (size_t i = 1; i < args.size(); ++i)
    if (auto value = MatchValue(args[i], key, separator)) return value;
  return std::nullopt;
}

// Variant type codes whose INI text is parsed as a 64-bit integer in GetStartParameter.
bool IsIntegerType(uint16_t type) {
  switch (type) {
    case varSmallint: case varInteger: case varByte: case varWord: case varLongWord: case varInt64:
      return true;
    default:
      return false;
  }
}

bool RegularFileExists(const UnicodeString& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file counts. Any stat error gives false.
  return ::stat(platform::WideToUtf8(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Writes all bytes to a descriptor.
bool WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // Loops over partial writes and retries on EINTR. Any other error gives false, and an empty
    // string writes nothing and gives true.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Puts the terminal on standard input into key-by-key mode without echo for the life of the
// object (reads never wait) and restores its settings afterwards; inactive without a terminal
// and for a job in the terminal's background.
class RawTerminal {
 public:
  RawTerminal() {
    // Without a terminal, active_ stays false and the destructor restores nothing.
    if (!::isatty(STDIN_FILENO) || ::tcgetattr(STDIN_FILENO, &old_) != 0) return;
    // Only the terminal's foreground job may change its settings (a background job would be
    // stopped by the attempt); in the background no key reaches us anyway.
    if (::tcgetpgrp(STDIN_FILENO) != ::getpgrp()) return;
    termios raw = old_;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    // VMIN and VTIME of 0 make read return at once, with 0 bytes when no key is waiting.
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    active_ = ::tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
  }
  ~RawTerminal() {
    if (active_) ::tcsetattr(STDIN_FILENO, TCSANOW, &old_);
  }
  RawTerminal(const RawTerminal&) = delete;
  RawTerminal& operator=(const RawTerminal&) = delete;
  bool Active() const { return active_; }

 private:
  termios old_{};
  bool active_ = false;
};

}  // namespace

// ---- The command line --------------------------------------------------------------------------

void TqzConsoleTools::SetCommandLine(std::vector<UnicodeString> Args) {
  // Keeps slot 0 present, so ParamCount gives 0 rather than -1 for an empty list.
  if (Args.empty()) Args.emplace_back();
  CommandLineState& s = State();
  std::lock_guard lock(s.Lock);
  s.Args = std::move(Args);
  s.Loaded = true;
}

void TqzConsoleTools::ResetCommandLine() {
  CommandLineState& s = State();
  std::lock_guard lock(s.Lock);
  s.Args.clear();
  s.Loaded = false;
}

// For example, {exe, "a", "b"} gives 2.
int32_t TqzConsoleTools::ParamCount() { return static_cast<int32_t>(Arguments().size()) - 1; }

UnicodeString TqzConsoleTools::ParamStrW(int32_t Index) {
  const std::vector<UnicodeString> args = Arguments();
  if (Index < 0 || static_cast<size_t>(Index) >= args.size()) return {};
  return args[static_cast<size_t>(Index)];
}

// ---- Start parameters --------------------------------------------------------------------------

Variant TqzConsoleTools::GetStartParam(const UnicodeString& Name, const Variant& Default, const AnsiString& Prefix) {
  if (auto value = FirstMatch(Name, Prefix, u"=")) return Variant(*value);
  return Default;
}

Variant TqzConsoleTools::GetStartParamEx(const UnicodeString& Name, const Variant& Default, const AnsiString& Prefix,
                                         uint16_t ResultType) {
  auto value = FirstMatch(Name, Prefix, u"=");
  if (!value) return Default;
  // With varNull, the value is converted to Default's own type.
  return TqzTypes::StrToVarExt(*value, ResultType == varNull ? TqzTypes::GetVarType(Default) : ResultType);
}

bool TqzConsoleTools::GetStartParams(const UnicodeString& Name, TStrings& Values, const AnsiString& Prefix) {
  Values.Clear();
  const UnicodeString key = SearchKey(Name, Prefix);
  const std::vector<UnicodeString> args = Arguments();
  for (size_t i = 1; i < args.size(); ++i)
    if (auto value = MatchValue(args[i], key, u"=")) Values.Add(*value);
  // True even when nothing matched; Values is then empty.
  return true;
}

bool TqzConsoleTools::GetStartParams(const UnicodeString& Name, std::unique_ptr<TStringList>& Values,
                                     const AnsiString& Prefix) {
  if (!Values) Values = std::make_unique<TStringList>();
  return GetStartParams(Name, *Values, Prefix);
}

bool TqzConsoleTools::GetHelpStartParamState() {
  const std::vector<UnicodeString> args = Arguments();
  // Exactly two entries are needed, the executable and one argument, so "/? x" gives false.
  if (args.size() != 2) return false;
  return args[1] == u"/?" || args[1] == u"-?" || args[1] == u"--?";
}

UnicodeString TqzConsoleTools::BuildParamString(const std::vector<UnicodeString>& Params, const AnsiString& Prefix) {
  const UnicodeString prefix = platform::AnsiToWide(Prefix);
  UnicodeString out;
  // For example, Params {"a", "b"} with Prefix "-" gives "-a" and "-b", each quoted, joined by one
  // blank once the trailing blank is trimmed.
  for (const UnicodeString& p : Params) out += u"\"" + prefix + p + u"\" ";
  return platform::TrimRight(out);
}

UnicodeString TqzConsoleTools::GetOwnCommandLine() {
  UnicodeString out;
  // Arguments are joined without quotes, so an argument containing a blank cannot be told apart
  // afterwards.
  for (const UnicodeString& arg : Arguments()) out += arg + u" ";
  return platform::Trim(out);
}

Variant TqzConsoleTools::GetStartParameter(const UnicodeString& Name, const Variant& Default,
                                           const AnsiString& ParamPrefix, const AnsiString& ParamValueSeparator) {
  Message.clear();
  Variant result = Default;
  try {
    if (auto value = FirstMatch(Name, ParamPrefix, platform::AnsiToWide(ParamValueSeparator))) {
      // When the conversion throws, result still holds Default and the error goes to Message.
      result = TqzTypes::StrToVarExt(*value, TqzTypes::GetVarType(Default));
      return result;
    }
    // An empty name or a path that is not a regular file returns Default without reading anything.
    if (DefaultStartParamIni.empty() || !RegularFileExists(DefaultStartParamIni)) return result;
    auto text = platform::ReadIniValue(platform::WideToUtf8(DefaultStartParamIni), u"Parameters", Name);
    if (!text) return result;
    const uint16_t type = Default.VarType();
    if (IsIntegerType(type)) {
      int64_t n = 0;
      // Unparsable integer text leaves Default.
      if (platform::TryStrToInt64(platform::Trim(*text), n)) result = Variant::FromInteger(type, n);
    } else if (type == varBoolean) {
      int64_t n = 0;
      const UnicodeString word = UpperCaseStr(platform::Trim(*text));
      // "2" gives true and "0" gives false. Any word other than a number, TRUE or FALSE leaves
      // Default.
      if (platform::TryStrToInt64(word, n)) result = Variant(n != 0);
      else if (word == u"TRUE") result = Variant(true);
      else if (word == u"FALSE") result = Variant(false);
    } else {
      // Other types take the INI text as it is, untrimmed.
      result = Variant(*text);
    }
  } catch (const Exception& e) {
    Message = e.Message;
  } catch (const std::exception& e) {
    Message = platform::Utf8ToWide(e.what());
  }
  return result;
}

bool TqzConsoleTools::GetStartParameters(const UnicodeString& Name, std::unique_ptr<TStringList>& Values,
                                         const AnsiString& Prefix) {
  try {
    if (!Values) Values = std::make_unique<TStringList>();
    Values->Clear();
    const UnicodeString key = SearchKey(Name, Prefix);
    const std::vector<UnicodeString> args = Arguments();
    for (size_t i = 1; i < args.size(); ++i)
      if (auto value = MatchValue(args[i], key, u"=")) Values->Add(*value);
  } catch (...) {
    // the values collected so far stay
  }
  return true;
}

// ---- Console -----------------------------------------------------------------------------------

bool TqzConsoleTools::KeyPressed() {
  try {
    // Each call switches the terminal to raw mode and back, so only a key still waiting at that
    // moment is seen.
    RawTerminal raw;
    if (!raw.Active()) return false;
    pollfd p{STDIN_FILENO, POLLIN, 0};
    // A timeout of 0 makes poll test without waiting.
    if (::poll(&p, 1, 0) != 1 || (p.revents & POLLIN) == 0) return false;
    char c = 0;
    // Consumes exactly one byte, so a key that sends several bytes leaves the rest for later
    // calls.
    return ::read(STDIN_FILENO, &c, 1) == 1;
  } catch (...) {
    return false;
  }
}

bool TqzConsoleTools::WaitForKeypressed(int32_t WaitSeconds) {
  // Without a terminal in the foreground no key can ever come: no endless wait then.
  if (WaitSeconds <= 0 && !(::isatty(STDIN_FILENO) && ::tcgetpgrp(STDIN_FILENO) == ::getpgrp())) return false;
  // The RawTerminal inside KeyPressed saves these raw settings and restores them on return, so raw
  // mode stays on for the whole loop.
  RawTerminal raw;  // keys typed while we sleep are neither echoed nor held back for a line end
  double elapsed = 0;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    elapsed += 0.5;
    if (KeyPressed()) return true;
    // The test is strictly greater. With WaitSeconds 1, keys are checked at 0.5, 1.0 and 1.5 s,
    // and false comes after the check at 1.5 s.
    if (WaitSeconds > 0 && elapsed > WaitSeconds) return false;
  }
}

bool TqzConsoleTools::ClsConsole() {
  try {
    // Cursor home, clear screen, clear scroll-back. Off a terminal nothing is written, and the
    // result is still true.
    if (::isatty(STDOUT_FILENO)) WriteAll(STDOUT_FILENO, "\x1b[H\x1b[2J\x1b[3J");
    return true;
  } catch (...) {
    return false;
  }
}

bool TqzConsoleTools::RegisterConsoleSettings() {
  try {
    UnicodeString exe = ParamStrW(0);
    // Turns the path into one key name, for example "/opt/app/srv" into "_opt_app_srv".
    for (char16_t& c : exe)
      if (c == u'/' || c == u'\\') c = u'_';
    const UnicodeString keyPath = u"Console\\" + exe;
    using namespace platform;
    const std::vector<RegValue> values = {
        {u"FaceName", REG_SZ, RegSzBytes(u"Consolas")},
        {u"CodePage", REG_DWORD, RegDwordBytes(65001)},
        {u"FontSize", REG_DWORD, RegDwordBytes(917510)},           // 6 wide, 14 high
        {u"HistoryNoDup", REG_DWORD, RegDwordBytes(1)},
        {u"ScreenBufferSize", REG_DWORD, RegDwordBytes(65536150)},  // 150 columns, 1000 lines
        {u"ScreenColors", REG_DWORD, RegDwordBytes(15)},            // white on black
        {u"WindowSize", REG_DWORD, RegDwordBytes(2162838)},         // 150 columns, 33 lines
    };
    Registry::Modify(RootKey::CurrentUser, [&](RegKey& root) {
      RegKey& key = Registry::Create(root, keyPath);
      bool changed = false;
      for (const RegValue& v : values) {
        const RegValue* old = key.FindValue(v.Name);
        // A value with equal data but another type is still rewritten.
        if (old && old->Type == v.Type && old->Data == v.Data) continue;
        key.SetValue(v);
        changed = true;
      }
      return changed;  // the hive is written only when something differs
    });
    return true;
  } catch (...) {
    return false;
  }
}

bool TqzConsoleTools::SetConsoleTitle() {
  try {
    UnicodeString title = ServerName;
    // An InstanceId of 0 or below gives the bare name.
    if (InstanceId > 0) title += u" (instance id " + platform::IntToStr(InstanceId) + u")";
    UnicodeString clean;
    for (char16_t c : title)
      if (c >= 32 && c != 127 && !(c >= 0x80 && c < 0xA0)) clean.push_back(c);
    const std::string text = platform::WideToUtf8(clean);
    // OSC 0 sets the window title and BEL ends it.
    if (::isatty(STDOUT_FILENO)) return WriteAll(STDOUT_FILENO, "\x1b]0;" + text + "\x07");
    return WriteAll(STDOUT_FILENO, text + "\n");
  } catch (...) {
    return false;
  }
}

// ---- Named mutexes -----------------------------------------------------------------------------

bool TqzConsoleTools::IsMutexActive(const UnicodeString& MutexName) {
  try {
    return platform::NamedMutexExists(MutexName);
  } catch (...) {
    return false;
  }
}

bool TqzConsoleTools::WaitForMutex(const UnicodeString& MutexName, int32_t Wait) {
  try {
    return platform::NamedMutexWaitFree(MutexName, Wait);
  } catch (...) {
    return false;
  }
}

bool TqzConsoleTools::RegisterMutex(const UnicodeString& MutexName) {
  try {
    return platform::NamedMutexTake(MutexName);
  } catch (...) {
    return false;
  }
}

bool TqzConsoleTools::CloseMutex(const UnicodeString& MutexName) {
  try {
    if (platform::NamedMutexRelease(MutexName)) return true;
    // Release failed: true while another process still holds the name, false when nobody does.
    return platform::NamedMutexExists(MutexName);  // held by another process: it stays held
  } catch (...) {
    return false;
  }
}
