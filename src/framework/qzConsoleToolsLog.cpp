// TqzConsoleTools: the service log's lines, clock, queue, parsing and counters, its construction
// and its handling of fork() and exit(). The writer with its folder walk and files is in
// qzConsoleToolsLogWriter.cpp, its syslog and trap outputs in qzConsoleToolsLogSyslog.cpp, the
// console output in qzConsoleToolsLogConsole.cpp. See qzConsoleTools.h for the behaviour.
#include <fcntl.h>
#include <poll.h>
#include <netdb.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <memory>
#include <new>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "Clock.h"
#include "CodePage.h"
#include "Database.h"
#include "Exceptions.h"
#include "FormatSettings.h"
#include "Module.h"
#include "SnmpTrap.h"
#include "Syslog.h"
#include "qzConsoleTools.h"
#include "qzConfigManager.h"
#include "qzConversion.h"
#include "qzDateTime.h"
#include "qzFiles.h"
#include "qzKesta.h"
#include "qzConsoleToolsLogWriter.h"
#include "qzToolsEvo2.h"

using namespace qzlog;

struct TqzLogForkSupport;

namespace {

// The queue and the writer's pass together hold at most this much memory of entries (see
// QueuedEntry::Bytes); beyond it a stalled writer's queue drops, as a full one does.
constexpr std::size_t kQueueBytes = 64u << 20;

// Takes the queue lock, trying a little while before sleeping: it is held only to move a ready
// entry in, so a caller that finds it taken nearly always gets it sooner this way than after a
// sleep and a wake-up (which is what makes a call slow when many threads log at once).
void LockBriefly(std::mutex& m) {
  for (int i = 0; i < 100; ++i) {
    if (m.try_lock()) return;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  m.lock();
}

}  // namespace

namespace qzlog {

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace qzlog

namespace {

int64_t FloorDiv(int64_t a, int64_t b) { return a >= 0 ? a / b : -((b - 1 - a) / b); }

// The UTC offset of local time, kept for a window of seconds in which it does not change (at most
// a day, ending at the next change of the offset), so that Log and the writer turn a time into
// local time without the C library: its time zone functions take a process-wide lock, which a
// child forked while another thread held it would find taken for ever. Readers take no lock
// (a sequence counter tells them whether the window changed while they read it); whoever finds
// the window not covering a time computes a new one holding Refresh's mutex. That mutex is held
// across fork() (see TqzLogForkSupport), which also renews a window that would end within the
// hour, so a child gets a window without a computation in progress and rarely needs another.
class KeptUtcOffset {
 public:
  static KeptUtcOffset& Get() {
    static KeptUtcOffset& kept = *new KeptUtcOffset;  // used by exit handlers: never destroyed
    return kept;
  }

  // The offset in seconds at the Unix second.
  int32_t At(int64_t second) {
    int32_t offset = 0;
    if (Lookup(second, offset)) return offset;
    std::lock_guard lock(mutex_);
    return Refresh(second);
  }

  // Around fork(): the forking thread holds the mutex, so no window is half written in the child.
  void LockForFork(int64_t nowSecond) {
    mutex_.lock();
    int32_t offset = 0;
    if (!Lookup(nowSecond, offset) || until_.load(std::memory_order_relaxed) - nowSecond < 3600) Refresh(nowSecond);
  }
  void UnlockAfterFork() { mutex_.unlock(); }

 private:
  static constexpr int64_t kWindowSeconds = 86400;

  bool Lookup(int64_t second, int32_t& offset) const {
    const uint32_t before = sequence_.load(std::memory_order_acquire);
    if ((before & 1) != 0) return false;
    const int64_t from = from_.load(std::memory_order_relaxed);
    const int64_t until = until_.load(std::memory_order_relaxed);
    offset = offset_.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    return sequence_.load(std::memory_order_relaxed) == before && second >= from && second < until;
  }

  // The platform's offset, leap seconds taken off under a leap-second zone, so a line carries the
  // local time platform::Now() gives.
  static int32_t OffsetOf(int64_t second) { return static_cast<int32_t>(platform::UtcOffsetAt(second)); }

  // Holding mutex_: the window from the second on, ending at the first second with another offset.
  int32_t Refresh(int64_t second) {
    const int32_t offset = OffsetOf(second);
    int64_t until = second + kWindowSeconds;
    if (OffsetOf(until - 1) != offset) {
      int64_t same = second, other = until - 1;  // the offset changes in (same, other]
      while (other - same > 1) {
        const int64_t mid = same + (other - same) / 2;
        (OffsetOf(mid) == offset ? same : other) = mid;
      }
      until = other;
    }
    sequence_.fetch_add(1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    from_.store(second, std::memory_order_relaxed);
    until_.store(until, std::memory_order_relaxed);
    offset_.store(offset, std::memory_order_relaxed);
    sequence_.fetch_add(1, std::memory_order_release);
    return offset;
  }

  std::mutex mutex_;
  std::atomic<uint32_t> sequence_{0};  // odd while a window is written
  std::atomic<int64_t> from_{0}, until_{0};
  std::atomic<int32_t> offset_{0};
};

// The local time of a Unix time in ms, as platform::UnixMsToLocalDateTime gives it.
}  // namespace

namespace qzlog {

TDateTime LocalFromUnixMs(int64_t ms) {
  const int64_t local = ms + int64_t{KeptUtcOffset::Get().At(FloorDiv(ms, 1000))} * 1000;
  const int64_t days = FloorDiv(local, 86400000);
  return platform::CombineDateTime(days + 25569, static_cast<int32_t>(local - days * 86400000));
}

}  // namespace qzlog

namespace {

// The log reads the clock (platform::ClockNow, which takes the clock's own lock) only holding
// this gate for reading; fork() holds it for writing (see TqzLogForkSupport), so no thread of the
// log is inside the clock when a child is made, and the child finds the clock's lock free.
std::shared_mutex& ClockGate() {
  static std::shared_mutex& gate = *new std::shared_mutex;  // used by exit handlers: never destroyed
  return gate;
}

int64_t UnixMsNow() {
  std::shared_lock lock(ClockGate());
  return std::chrono::duration_cast<std::chrono::milliseconds>(platform::ClockNow().time_since_epoch()).count();
}

// Local time now, as platform::Now() gives it.
TDateTime LocalNow() { return LocalFromUnixMs(UnixMsNow()); }

void AppendDigits(UnicodeString& out, int64_t value, int width) {
  char16_t buffer[20];
  int n = 0;
  uint64_t v = value < 0 ? 0 : static_cast<uint64_t>(value);
  do {
    buffer[n++] = static_cast<char16_t>(u'0' + v % 10);
    v /= 10;
  } while (v > 0 && n < 20);
  for (int i = n; i < width; ++i) out.push_back(u'0');
  while (n > 0) out.push_back(buffer[--n]);
}

// Appends "dd.mm.yy hh:nn:ss-zzz" with the process's time separator.
void AppendStamp(UnicodeString& out, TDateTime stamp) {
  int64_t days = 0;
  int32_t ms = 0;
  platform::SplitDateTime(stamp, days, ms);
  int year = 0, month = 0, day = 0;
  platform::DecodeDate(static_cast<TDateTime>(days), year, month, day);
  const char16_t sep = platform::CurrentTimeSeparator();
  AppendDigits(out, day, 2);
  out.push_back(u'.');
  AppendDigits(out, month, 2);
  out.push_back(u'.');
  AppendDigits(out, year % 100, 2);
  out.push_back(u' ');
  AppendDigits(out, ms / 3600000, 2);
  out.push_back(sep);
  AppendDigits(out, ms / 60000 % 60, 2);
  out.push_back(sep);
  AppendDigits(out, ms / 1000 % 60, 2);
  out.push_back(u'-');
  AppendDigits(out, ms % 1000, 3);
}

// "yyyymmdd" of the date (the day in the log file's name), made without the format settings.
}  // namespace

namespace qzlog {

UnicodeString DayText(TDateTime stamp) {
  int year = 0, month = 0, day = 0;
  platform::DecodeDate(std::floor(stamp), year, month, day);
  UnicodeString out;
  AppendDigits(out, year, 4);
  AppendDigits(out, month, 2);
  AppendDigits(out, day, 2);
  return out;
}

}  // namespace qzlog

namespace {

UnicodeString StampText(TDateTime stamp) {
  UnicodeString out;
  out.reserve(21);
  AppendStamp(out, stamp);
  return out;
}

// Appends the message with CR LF and LF as one blank each (a lone CR stays).
void AppendOneLine(UnicodeString& out, const UnicodeString& msg) {
  for (std::size_t i = 0; i < msg.size(); ++i) {
    if (msg[i] == u'\r' && i + 1 < msg.size() && msg[i + 1] == u'\n') {
      out.push_back(u' ');
      ++i;
    } else {
      out.push_back(msg[i] == u'\n' ? u' ' : msg[i]);
    }
  }
}

UnicodeString OneLine(const UnicodeString& msg) {
  UnicodeString out;
  out.reserve(msg.size());
  AppendOneLine(out, msg);
  return out;
}

UnicodeString LineAddress(const UnicodeString& address, bool shorten) {
  if (shorten && address.size() > 15) return address.substr(0, 12) + u"...";
  return address;
}

bool IsLowPriority(TqzLogInfoType t) { return t == qzLog_Debug || t == qzLog_Trace; }


}  // namespace

namespace qzlog {

TDateTime Today() { return std::floor(LocalNow()); }

}  // namespace qzlog

namespace {

// The parts of a line of either layout, in the line's own text type.
template <class S>
struct LineParts {
  S date, time, address, type, message;
  bool oldLayout = false;
  bool complete = false;  // the ":" after the type was found
};

template <class S>
S Cut(S& rest, typename S::value_type sep) {
  const auto p = rest.find(sep);
  S head = rest.substr(0, p);
  rest.erase(0, p == S::npos ? rest.size() : p + 1);
  return head;
}

template <class S>
LineParts<S> SplitLine(const S& line) {
  using C = typename S::value_type;
  LineParts<S> parts;
  const auto lt = line.find(C('<'));
  if (lt == S::npos || lt + 1 >= 30) {
    S rest = line;
    parts.date = Cut(rest, C(' '));
    parts.time = Cut(rest, C(' '));
    parts.address = Cut(rest, C(' '));
    const auto colon = rest.find(C(':'));
    S type = rest.substr(0, colon);
    std::erase(type, C('.'));
    parts.type = platform::Trim(type);
    parts.complete = colon != S::npos;
    if (colon != S::npos && colon + 2 <= rest.size()) parts.message = platform::Trim(rest.substr(colon + 2));
  } else {
    parts.oldLayout = true;
    S rest = line;
    parts.date = Cut(rest, C(' '));
    parts.time = Cut(rest, C(' '));
    const auto gt = line.find(C('>'), lt);
    parts.address = line.substr(lt + 1, gt == S::npos ? S::npos : gt - lt - 1);
    rest = gt == S::npos || gt + 2 > line.size() ? S() : line.substr(gt + 2);
    const auto dot = rest.find(C('.'));
    parts.type = rest.substr(0, dot);
    const auto colon = rest.find(C(':'), dot == S::npos ? rest.size() : dot);
    parts.complete = gt != S::npos && colon != S::npos;
    if (colon != S::npos && colon + 2 <= rest.size()) parts.message = platform::Trim(rest.substr(colon + 2));
  }
  return parts;
}

// The time text is "hh:nn:ss-zzz"; a shorter one (a cut line) is no time.
TqzLogRecord RecordOf(const UnicodeString& date, const UnicodeString& time, bool oldLayout) {
  if (time.size() < 12) throw EConvertError(u"'" + time + u"' is not a valid log time");
  TqzLogRecord r;
  const TDateTime day = TqzDateTime::StrToDateExt(
      date, std::vector<UnicodeString>{oldLayout ? u"dd.mm.yyyy" : u"dd.mm.yy"}, 0.0);
  auto field = [&](std::size_t pos, std::size_t len) {
    return static_cast<int>(TqzConversion::StrToInt(pos < time.size() ? time.substr(pos, len) : UnicodeString(), -1));
  };
  const TDateTime t = platform::EncodeTime(field(0, 2), field(3, 2), field(6, 2), field(9, 3));
  r.TimeStamp = day + t;
  return r;
}

}  // namespace
// ---- fork() and exit() ---------------------------------------------------------------------------

// A writer thread does not survive fork(): the child has only the thread that forked. Every live
// log object is known here, so that
//   - fork() finds none of the locks the child needs held by a thread it does not have (the
//     queue lock and the options the writer reads are taken before the fork and let go after);
//   - the child drops the parent's queued entries (the parent's writer writes them) and forgets
//     the parent's writer as it was copied (it may have been in the middle of anything: it is
//     neither run nor freed), and its first entry starts a writer of its own;
//   - exit() stops every writer that runs in the process, so that what is queued is written
//     also when the object is never destroyed (a child that ends with exit(), say).
struct TqzLogForkSupport {
  std::mutex mutex;
  std::vector<TqzConsoleTools*> live;
  std::vector<TqzConsoleTools::TqzLogThread*> forgotten;  // writers copied into a child, kept reachable

  static TqzLogForkSupport& Get() {
    static TqzLogForkSupport* support = [] {
      auto* s = new TqzLogForkSupport;
      // What the exit handler's last passes use and keeps in function-local statics is made now,
      // before the handler is registered: exit() destroys such objects only after the handler has
      // run (the kept UTC offset and the clock gate are never destroyed at all; the syslog host
      // name is the writer's own).
      (void)platform::CurrentTimeSeparator();
      (void)LocalNow();
      (void)ClockGate();
      ::pthread_atfork(&Prepare, &Parent, &Child);
      std::atexit(&AtExit);
      return s;
    }();
    return *support;
  }
  static void Add(TqzConsoleTools* o) {
    TqzLogForkSupport& s = Get();
    std::lock_guard lock(s.mutex);
    s.live.push_back(o);
  }
  static void Remove(TqzConsoleTools* o) {
    TqzLogForkSupport& s = Get();
    std::lock_guard lock(s.mutex);
    std::erase(s.live, o);
  }
  static void Prepare() {
    TqzLogForkSupport& s = Get();
    s.mutex.lock();
    KeptUtcOffset::Get().LockForFork(FloorDiv(UnixMsNow(), 1000));
    ClockGate().lock();
    for (TqzConsoleTools* o : s.live) o->LockForFork();
  }
  static void Parent() {
    TqzLogForkSupport& s = Get();
    for (TqzConsoleTools* o : s.live) o->UnlockAfterFork();
    ClockGate().unlock();
    KeptUtcOffset::Get().UnlockAfterFork();
    s.mutex.unlock();
  }
  static void Child() {
    TqzLogForkSupport& s = Get();
    for (TqzConsoleTools* o : s.live) {
      o->UnlockAfterFork();
      if (o->LogThread) s.forgotten.push_back(o->LogThread.release());
      o->ResetInForkedChild();
    }
    // Made anew rather than unlocked: the parent's readers that waited for it left their marks
    // in its state, and the child has none of them.
    new (&ClockGate()) std::shared_mutex;
    KeptUtcOffset::Get().UnlockAfterFork();
    s.mutex.unlock();
    ResetConsoleInForkedChild();
  }
  // A writer given up stays the object's until its destruction (Stop answers false again then,
  // and the object lets go of it).
  static void AtExit() {
    TqzLogForkSupport& s = Get();
    std::lock_guard lock(s.mutex);
    for (TqzConsoleTools* o : s.live)
      if (o->LogThread) (void)o->LogThread->Stop();
  }
};

// ---- Construction ------------------------------------------------------------------------------

TqzConsoleTools::TqzConsoleTools(bool GMTDateTime) : UseGMTDateTime(GMTDateTime) {
  ConnectionString = TqzKesta::GetConnectionString(false);
  const UnicodeString exeName = TqzFiles::ExtractPureFileName(ParamStrW(0));
  ServerName = TqzKesta::GetProgramName();
  ServerTechName = TqzKesta::GetProgramTechName();
  MutexName = exeName;
  StartDate = CurrentTime();
  CheckDate = Today();
  LogFileDate = Today();
  SetLogFile(TqzKesta::GetLogPath() + exeName);
  LogThread = std::make_unique<TqzLogThread>(this);
  LogThread->Start();
  TqzLogForkSupport::Add(this);
}

TqzConsoleTools::~TqzConsoleTools() {
  TqzLogForkSupport::Remove(this);
  // A writer left blocked (Stop false) touches this object no more; the writer's own object goes
  // once its blocked call has returned.
  if (LogThread && !LogThread->Stop()) LogThread.release()->Release();
  // Entries queued after the writer had stopped (the process's exit stops it) never reach a file.
  std::lock_guard lock(LogLock);
  if (!LogQueue.empty()) DroppedCount.fetch_add(LogQueue.size());
}

void TqzConsoleTools::LockForFork() {
  LogLock.lock();
  LogFile.LockForFork();
  ActiveLogFile.LockForFork();
  ServerName.LockForFork();
  ServerTechName.LockForFork();
  SysLogServer.LockForFork();
  SNMPServer.LockForFork();
}

void TqzConsoleTools::UnlockAfterFork() {
  SNMPServer.UnlockAfterFork();
  SysLogServer.UnlockAfterFork();
  ServerTechName.UnlockAfterFork();
  ServerName.UnlockAfterFork();
  ActiveLogFile.UnlockAfterFork();
  LogFile.UnlockAfterFork();
  LogLock.unlock();
}

// In the child, before it runs anything else: the queue held the parent's entries; the condition
// variables may count waiters that are threads of the parent.
void TqzConsoleTools::ResetInForkedChild() {
  LogQueue.clear();
  lowPriority_.clear();
  queueBytes_ = 0;
  passBytes_ = 0;
  droppedSinceTake_ = 0;
  handledTotal_ = queuedTotal_;
  new (&handled_) std::condition_variable;
  new (&room_) std::condition_variable;
  writeStart_ = 0;
  writerBusy_ = false;
  fileBlocked_ = false;
  writerRunning_ = false;
  needsWriter_ = true;
}

void TqzConsoleTools::StartWriterAfterFork() {
  bool expected = true;
  if (!needsWriter_.compare_exchange_strong(expected, false)) return;
  writerRunning_ = true;  // entries queued from now on are the new writer's
  auto writer = std::make_unique<TqzLogThread>(this);
  writer->Start();
  LogThread = std::move(writer);
}

// The files under the stem are looked at by the writer: a share that does not answer holds it,
// never the caller.
void TqzConsoleTools::SetLogFile(const UnicodeString& Stem) {
  LogFile = Stem;
  LogFileNumber = 0;
  numberStale_ = true;
  ActiveLogFile = GetActiveLogFileName(CurrentTime());
}

TDateTime TqzConsoleTools::CurrentTime() const {
  return UseGMTDateTime ? platform::UnixMsToUtcDateTime(UnixMsNow()) : LocalNow();
}

UnicodeString TqzConsoleTools::GetActiveLogFileName(TDateTime Now) const {
  UnicodeString name = LogFile.Get() + u"-" + DayText(Now);
  const int32_t number = LogFileNumber.load();
  if (number > 0) name += u"-" + platform::IntToStr(number);
  return name + u".txt";
}

// ---- Lines -------------------------------------------------------------------------------------

UnicodeString TqzConsoleTools::CreateLogTextW(const UnicodeString& Typ, const UnicodeString& Msg, TDateTime TimeStamp,
                                              const UnicodeString& Address, bool ShortenIPV6Address) {
  // Built in place in one buffer (Log calls this for every entry).
  const std::size_t typeLength = std::min<std::size_t>(Typ.size(), 10);
  const bool shorten = ShortenIPV6Address && Address.size() > 15;
  const std::size_t addressLength = shorten ? 15 : Address.size();
  UnicodeString line;
  line.reserve(21 + 1 + std::max<std::size_t>(addressLength, 15) + 1 + 10 + 2 + Msg.size());
  AppendStamp(line, TimeStamp);
  line.push_back(u' ');
  if (shorten) {
    line.append(Address, 0, 12);
    line += u"...";
  } else {
    line += Address;
  }
  if (addressLength < 15) line.append(15 - addressLength, u' ');
  line.push_back(u' ');
  line.append(Typ, 0, typeLength);
  line.append(10 - typeLength, u'.');
  line += u": ";
  AppendOneLine(line, Msg);
  return line;
}

UnicodeString TqzConsoleTools::CreateLogTextW(TqzLogInfoType Typ, const UnicodeString& Msg, TDateTime TimeStamp,
                                              const UnicodeString& Address, bool ShortenIPV6Address) {
  return CreateLogTextW(GetLogTypeText(Typ), Msg, TimeStamp, Address, ShortenIPV6Address);
}

AnsiString TqzConsoleTools::CreateLogText(const UnicodeString& Typ, const UnicodeString& Msg, TDateTime TimeStamp,
                                          const UnicodeString& Address, bool ShortenIPV6Address) {
  const UnicodeString type = Typ.substr(0, 10);
  const UnicodeString address = LineAddress(Address, ShortenIPV6Address);
  AnsiString line = platform::WideToAnsi(StampText(TimeStamp));
  line.push_back(' ');
  line += platform::WideToAnsi(address);
  if (address.size() < 15) line.append(15 - address.size(), ' ');
  line.push_back(' ');
  line += platform::WideToUtf8(type);
  line.append(10 - type.size(), '.');
  line += ": ";
  line += platform::WideToUtf8(OneLine(Msg));
  return line;
}

AnsiString TqzConsoleTools::CreateLogText(TqzLogInfoType Typ, const UnicodeString& Msg, TDateTime TimeStamp,
                                          const UnicodeString& Address, bool ShortenIPV6Address) {
  return CreateLogText(GetLogTypeText(Typ), Msg, TimeStamp, Address, ShortenIPV6Address);
}

UnicodeString TqzConsoleTools::GetLogTypeText(TqzLogInfoType Typ) { return TqzTypes::GetLogTypeText(Typ); }

TqzLogInfoType TqzConsoleTools::GetLogTypeFromText(const UnicodeString& Typ) { return TqzTypes::GetLogTypeFromText(Typ); }

bool TqzConsoleTools::IsLogTypeEnabled(int32_t Level, TqzLogInfoType Typ) {
  if (Level >= 5) return true;
  int32_t minimum = 3;
  switch (Typ) {
    case qzLog_Error:
    case qzLog_Critical: minimum = 1; break;
    case qzLog_Warning:
    case qzLog_Note: minimum = 2; break;
    case qzLog_Debug:
    case qzLog_Blob:
    case qzLog_Meta:
    case qzLog_Subject:
    case qzLog_Unknown: minimum = 4; break;
    case qzLog_Trace: minimum = 5; break;
    default: break;
  }
  return Level >= minimum;
}

int32_t TqzConsoleTools::ParseLogFileMinimum(TqzLogInfoType Typ) {
  switch (Typ) {
    case qzLog_Error:
    case qzLog_Critical: return 1;
    case qzLog_Warning: return 2;
    case qzLog_Debug: return 4;
    case qzLog_Trace: return 5;
    default: return 3;
  }
}

int32_t TqzConsoleTools::SysLogSeverityOf(TqzLogInfoType Typ) {
  switch (Typ) {
    case qzLog_Critical: return 2;
    case qzLog_Error: return 3;
    case qzLog_Warning: return 4;
    case qzLog_Note: return 5;
    case qzLog_Debug: return 7;
    default: return 6;
  }
}

// ---- Logging -----------------------------------------------------------------------------------

TqzLogInfoType TqzConsoleTools::SelectLogType(bool Selection, TqzLogInfoType LogTypeTrue,
                                              TqzLogInfoType LogTypeFalse) {
  return Selection ? LogTypeTrue : LogTypeFalse;
}

UnicodeString TqzConsoleTools::Log(TqzLogInfoType Typ, const UnicodeString& Msg, const UnicodeString& Address,
                                   TDateTime TimeStamp, TqzLogOriginType Origin) {
  return Log(GetLogTypeText(Typ), Msg, Address, TimeStamp, Origin);
}

UnicodeString TqzConsoleTools::Log(const UnicodeString& Typ, const UnicodeString& Msg, const UnicodeString& Address,
                                   TDateTime TimeStamp, TqzLogOriginType /*Origin*/) {
  LogCount.fetch_add(1, std::memory_order_relaxed);
  UnicodeString word = LowerCaseStr(Typ);
  TqzLogInfoType type = GetLogTypeFromText(word);
  if (TimeStamp == 0) {
    TimeStamp = CurrentTime();
    // A local time stamp of now also gives today's date.
    if (UseGMTDateTime) CheckErrWarnReset(); else CheckErrWarnResetOn(std::floor(TimeStamp));
  } else {
    CheckErrWarnReset();
  }
  if (type == qzLog_Error) {
    const UnicodeString upper = UpperCaseStr(Msg);
    if (upper.find(u"ACCESS VIOLATION") != UnicodeString::npos ||
        upper.find(u"ZUGRIFFSVERLETZUNG") != UnicodeString::npos ||
        upper.find(u"VIOLAZIONE DI ACCESSO") != UnicodeString::npos) {
      type = qzLog_Critical;
      word = GetLogTypeText(qzLog_Critical);
    }
  }
  if (type == qzLog_Error) {
    ++isysErrors;
    ++isysErrorsToday;
  } else if (type == qzLog_Warning) {
    ++isysWarnings;
    ++isysWarningsToday;
  } else if (type == qzLog_Critical) {
    ++isysCriticals;
    ++isysCriticalsToday;
  }
  if (!IsLogTypeEnabled(LogLevel.load(), type)) return UnicodeString();

  // Everything is made ready here, on the caller's thread: the line, the file's line (long
  // addresses shortened) in UTF-8, the queue node and the copies for the last-lines lists. The
  // lock below only moves them in; what they replace is freed after it.
  UnicodeString line = CreateLogTextW(word, Msg, TimeStamp, Address, false);
  EntryList node;
  QueuedEntry& entry = node.emplace_back();
  entry.TimeStamp = TimeStamp;
  entry.LogInfoType = type;
  entry.FileLine = platform::WideToUtf8(Address.size() > 15 ? CreateLogTextW(word, Msg, TimeStamp, Address, true) : line);
  entry.Text = platform::WideToUtf8(Msg);
  entry.Bytes = sizeof(QueuedEntry) + 2 * sizeof(void*) + entry.FileLine.capacity() + entry.Text.capacity();
  const bool isError = type == qzLog_Error || type == qzLog_Critical;
  UnicodeString forAll = line, forErrors = isError ? line : UnicodeString();
  const std::size_t maxLines = static_cast<std::size_t>(std::max<int32_t>(MaxIntLog.load(), 0));
  EntryList dropped;
  if (needsWriter_.load(std::memory_order_relaxed)) StartWriterAfterFork();
  {
    LockBriefly(LogLock);
    std::unique_lock lock(LogLock, std::adopt_lock);
    WaitForRoom(lock, node.front().Bytes);
    Enqueue(node, dropped);
    IntLog.Add(forAll, maxLines);
    if (isError) IntErrorLog.Add(forErrors, maxLines);
  }
  return line;
}

// Holding LogLock (Lock). A full queue is the writer's backlog while it works: the caller waits
// until the writer takes the queue, however long a busy machine keeps the writer from running.
// Only a writer stalled in a write (a blocked file, say: one write that has not returned for
// kStallMs) makes nobody wait, and Enqueue drops. An idle writer is woken first.
void TqzConsoleTools::WaitForRoom(std::unique_lock<std::mutex>& Lock, std::size_t Bytes) {
  auto full = [this, Bytes] { return QueueFull(Bytes); };
  bool woken = false;
  while (full() && writerRunning_.load()) {
    if (WriterStalled()) return;
    if (!writerBusy_.load() && !woken) {
      Lock.unlock();
      LogThread->Wake();
      Lock.lock();
      woken = true;
      continue;
    }
    // The wake-up comes when the writer takes the queue; the time-out only looks at the stall
    // mark again.
    room_.wait_for(Lock, std::chrono::milliseconds(50));
  }
}

// Holding LogLock. Full: MaxQueueSize entries, or the entries queued and those of the writer's
// pass would hold more than kQueueBytes with one of Bytes more (a lone entry always fits).
bool TqzConsoleTools::QueueFull(std::size_t Bytes) const {
  if (LogQueue.size() >= static_cast<std::size_t>(std::max<int32_t>(MaxQueueSize.load(), 1))) return true;
  const std::size_t held = queueBytes_ + passBytes_.load();
  return held > 0 && held + Bytes > kQueueBytes;
}

bool TqzConsoleTools::WriterStalled() const {
  if (fileBlocked_.load()) return true;
  const int64_t start = writeStart_.load();
  return start != 0 && SteadyMs() - start >= kStallMs;
}

// Holding LogLock.
void TqzConsoleTools::Enqueue(EntryList& Node, EntryList& Dropped) {
  if (!writerRunning_.load()) {
    DroppedCount.fetch_add(1);  // the writer has stopped for good (exit() stopped it)
    return;
  }
  ++queuedTotal_;
  const bool low = IsLowPriority(Node.front().LogInfoType);
  const std::size_t bytes = Node.front().Bytes;
  // As many entries go as make room.
  while (QueueFull(bytes)) {
    ++droppedSinceTake_;
    DroppedCount.fetch_add(1);
    auto victim = LogQueue.begin();
    if (!lowPriority_.empty()) {
      victim = lowPriority_.front();
      lowPriority_.pop_front();
    } else if (low || LogQueue.empty()) {
      return;  // the new entry is the least important one, or all there is room for (it stays in Node)
    }
    queueBytes_ -= victim->Bytes;
    Dropped.splice(Dropped.end(), LogQueue, victim);
  }
  queueBytes_ += bytes;
  LogQueue.splice(LogQueue.end(), Node);
  if (low) lowPriority_.push_back(std::prev(LogQueue.end()));
}

void TqzConsoleTools::TakeQueuedRecords(EntryList& Entries, uint64_t& Dropped) {
  std::deque<EntryList::iterator> lowPriority;  // freed after the lock
  std::lock_guard lock(LogLock);
  Entries.splice(Entries.end(), LogQueue);
  passBytes_ += std::exchange(queueBytes_, 0);
  lowPriority.swap(lowPriority_);
  Dropped = droppedSinceTake_;
  droppedSinceTake_ = 0;
}

size_t TqzConsoleTools::QueuedRecordCount() const {
  std::lock_guard lock(LogLock);
  return LogQueue.size();
}

bool TqzConsoleTools::WaitForWriter(uint32_t TimeoutMs) {
  std::unique_lock lock(LogLock);
  const uint64_t target = queuedTotal_;
  return handled_.wait_for(lock, std::chrono::milliseconds(TimeoutMs), [&] { return handledTotal_ >= target; });
}

void TqzConsoleTools::LineRing::Add(UnicodeString& Line, std::size_t Limit) {
  if (Limit != slots_.size()) Resize(Limit);
  if (Limit == 0) return;  // Line is not kept
  if (count_ < Limit) {
    slots_[(first_ + count_) % Limit].swap(Line);
    ++count_;
  } else {
    slots_[first_].swap(Line);
    first_ = (first_ + 1) % Limit;
  }
}

// A new limit (rare): the newest lines that fit are kept, oldest first from slot 0.
void TqzConsoleTools::LineRing::Resize(std::size_t Limit) {
  std::vector<UnicodeString> slots(Limit);
  const std::size_t keep = std::min(count_, Limit);
  for (std::size_t i = 0; i < keep; ++i) slots[i].swap(slots_[(first_ + count_ - keep + i) % slots_.size()]);
  slots_.swap(slots);
  first_ = 0;
  count_ = keep;
}

void TqzConsoleTools::LineRing::CopyTo(TStrings& Lines) const {
  for (std::size_t i = 0; i < count_; ++i) Lines.Add(slots_[(first_ + i) % slots_.size()]);
}

void TqzConsoleTools::LineRing::Clear() {
  for (UnicodeString& slot : slots_) UnicodeString().swap(slot);
  first_ = count_ = 0;
}

void TqzConsoleTools::GetIntLog(TStrings& Lines) const {
  std::lock_guard lock(LogLock);
  Lines.Clear();
  IntLog.CopyTo(Lines);
}

void TqzConsoleTools::GetIntErrorLog(TStrings& Lines) const {
  std::lock_guard lock(LogLock);
  Lines.Clear();
  IntErrorLog.CopyTo(Lines);
}

bool TqzConsoleTools::ClearIntLog() {
  try {
    std::lock_guard lock(LogLock);
    IntLog.Clear();
    IntErrorLog.Clear();
    return true;
  } catch (...) {
    return false;
  }
}

void TqzConsoleTools::WStringStatusCallbackProc(const UnicodeString& CurNode) { Log(u"status", CurNode, u"localhost"); }

void TqzConsoleTools::WStringLogCallbackProc(const UnicodeString& Typ, const UnicodeString& Msg) {
  Log(platform::AnsiToWide(platform::WideToAnsi(Typ)), Msg, u"localhost");
}

// ---- Parsing -----------------------------------------------------------------------------------

// Current layout (no "<", or the first "<" at position 30 or later):
//   date blank time blank address blanks type dots ": " message     (date "dd.mm.yy")
// Older layout ("<" before position 30):
//   date blank time blank "<" address ">" blank type dots ": " message   (date "dd.mm.yyyy")
TqzLogRecord TqzConsoleTools::ParseLogLineW(const UnicodeString& Line) {
  bool complete = false;
  return ParseLogLineW(Line, complete);
}

TqzLogRecord TqzConsoleTools::ParseLogLineW(const UnicodeString& Line, bool& Complete) {
  const LineParts<UnicodeString> p = SplitLine(Line);
  TqzLogRecord r = RecordOf(p.date, p.time, p.oldLayout);
  r.LogInfoType = GetLogTypeFromText(p.type);
  r.LogType = LowerCaseStr(p.type);
  r.Address = p.address;
  r.Text = p.message;
  Complete = p.complete;
  return r;
}

TqzLogRecord TqzConsoleTools::ParseLogLine(const AnsiString& Line) {
  const LineParts<AnsiString> p = SplitLine(Line);
  TqzLogRecord r = RecordOf(platform::AnsiToWide(p.date), platform::AnsiToWide(p.time), p.oldLayout);
  const UnicodeString type = platform::Utf8ToWide(p.type);
  r.LogInfoType = GetLogTypeFromText(type);
  r.LogType = LowerCaseStr(type);
  r.Address = platform::AnsiToWide(p.address);
  r.Text = platform::Utf8ToWide(p.message);
  return r;
}

bool TqzConsoleTools::ParseLogFile(const UnicodeString& LogFile, TStrings& LogList, int32_t MaxRecords,
                                   int32_t LogLevel) {
  ParseSkippedLines = 0;
  if (!TqzFiles::FileExists(LogFile)) return false;
  std::ifstream in(platform::WideToUtf8(LogFile), std::ios::binary);
  if (!in) return false;
  int32_t added = 0;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    TqzLogRecord r;
    bool complete = false;
    try {
      r = ParseLogLineW(platform::Utf8ToWide(line), complete);
    } catch (const Exception&) {
      complete = false;
    }
    if (!complete) {
      ++ParseSkippedLines;
      continue;
    }
    if (LogLevel >= ParseLogFileMinimum(r.LogInfoType)) {
      LogList.Add(r.Text);
      if (MaxRecords > 0 && ++added >= MaxRecords) break;
    }
  }
  return true;
}

// ---- Counters ----------------------------------------------------------------------------------

bool TqzConsoleTools::CheckErrWarnReset() { return CheckErrWarnResetOn(Today()); }

bool TqzConsoleTools::CheckErrWarnResetOn(TDateTime today) {
  TDateTime seen = CheckDate.load();
  if (seen == today || !CheckDate.compare_exchange_strong(seen, today)) return false;
  isysErrorsToday = 0;
  isysWarningsToday = 0;
  isysCriticalsToday = 0;
  return true;
}

uint32_t TqzConsoleTools::SysErrors() {
  CheckErrWarnReset();
  return isysErrors.load();
}
uint32_t TqzConsoleTools::SysWarnings() {
  CheckErrWarnReset();
  return isysWarnings.load();
}
uint32_t TqzConsoleTools::SysCriticals() {
  CheckErrWarnReset();
  return isysCriticals.load();
}
uint32_t TqzConsoleTools::SysErrorsToday() {
  CheckErrWarnReset();
  return isysErrorsToday.load();
}
uint32_t TqzConsoleTools::SysWarningsToday() {
  CheckErrWarnReset();
  return isysWarningsToday.load();
}
uint32_t TqzConsoleTools::SysCriticalsToday() {
  CheckErrWarnReset();
  return isysCriticalsToday.load();
}

uint32_t TqzConsoleTools::GetServiceUpTime() {
  const double seconds = (CurrentTime() - StartDate) * 86400.0;
  return seconds < 1 ? 1u : static_cast<uint32_t>(std::min(seconds, 4294967295.0));
}
