// TqzConsoleTools: start parameters, the console and named mutexes of a program built on the
// library. The service log adds its own fields and operations to this class.
//
// Start parameters are command-line arguments written as a prefix, a name, a separator and a
// value ("--instanceid=2"): the name is matched ignoring case (UpperCaseStr of both sides), the
// prefix as the caller gives it, and the value is everything after the first separator. An
// argument without the separator never matches.
//
// The command line. The process's arguments are read once from /proc/self/cmdline; they arrive
// split by the program that started us (a shell has removed its quotes), so no further quote
// handling is done. Argument 0 is the full file name of the running executable
// (/proc/self/exe). Tests (and hosts that start us in-process) replace the whole list with
// SetCommandLine, whose first element stands for the executable's full file name, and go back
// to the process's own list with ResetCommandLine.
//
// The console. KeyPressed reads one pending key from a terminal on standard input (nothing is
// read from pipes or files: without a terminal no key is ever pressed). ClsConsole and
// SetConsoleTitle write ANSI sequences when standard output is a terminal; otherwise the screen
// is left alone and the title is written as one plain line. The console settings are kept in
// the user hive under "Console\" + the executable's full path with every "/" and "\" written as
// "_"; terminals here do not read them, but programs of the product family do.
//
// Named mutexes are flock locks on lock files (src/platform/NamedMutex.h); a name registered by
// a process stays taken until it is closed or the process ends. Ownership is the process's.
//
// The service log (qzConsoleToolsLog.cpp). Log formats an entry into one line, keeps the line in
// the last-500 lists (fixed rings) and queues a record; a writer thread takes the queue every
// 100 ms (at once again while it finds more queued) and sends each record to the daily log file
// (large buffered writes), to a syslog server (UDP, RFC 3164), as an SNMPv1 trap and to the
// console (ANSI colours when standard output is a terminal). Log does no I/O: it formats
// everything on the caller's thread (also the file's UTF-8 line) and holds the queue lock only to
// move the ready record in.
//   * Log files are UTF-8 (no byte-order mark), one line per entry ending in CR LF:
//     <LogFile>-yyyymmdd.txt, continued in <LogFile>-yyyymmdd-1.txt, -2, ... once a file has
//     reached 100 MiB (tested at the writer's first pass and then every 1000 records).
//   * A write that fails (a full disk) leaves no broken line: the file is cut back to its last
//     whole line (and should that fail, the next write starts on a new line). Lines that did not
//     reach the file, also those of a file that cannot be opened, count in DroppedCount (only the
//     callers' lines: the writer's own note that entries were dropped is never counted).
//   * The log's folders are walked at every pass, level by level from "/" (or the working folder),
//     each level opened in the one before, missing levels made, and the day's file is opened in
//     the last level's descriptor; the pass lets go of both at its end. Nothing of the log's file
//     system is held between passes: an administrator can unmount it, and a pass never writes into
//     a folder its path no longer leads to (unmounted lazily, another file system mounted over it).
//     A symbolic link at a level is followed only where the folder holding it belongs to root or
//     the service and neither group nor others may write it (a link only they could have made: an
//     installation root naming its version, /var/run), and only where the file system reports real
//     owners: on a FUSE file system (which may show anyone's folder as root's: bindfs, a share that
//     maps its owners) a link at a level is never followed. Any other link (or anything but a
//     folder) at a level refuses the pass: its lines are counted and reported. So does a level that
//     belongs to another user than root, the service and the owner of the folder holding it, where
//     group or others may write that folder (whoever may rename entries there may have put it in
//     place of the service's folder; not judged on FUSE). A level that cannot be opened for another
//     reason (no descriptor left, no permission) is reported with that cause.
//   * Several processes may log into one file (services of one program name): each pass appends
//     holding an exclusive flock on the file, so one process's check of the file's end never
//     sees another's append half landed. A process that keeps the lock (stopped) is waited for at
//     most five seconds; that pass's lines are counted as dropped, and the queue then waits (its
//     least important entries dropping first when full) until a pass gets the lock.
//   * The writer never waits without bound on what it does not control: the file is opened with
//     O_NONBLOCK and O_NOFOLLOW and refused when it is no regular file (a FIFO, a device) or not
//     the service's own (a second name, or another owner than the service's unless it is the very
//     day's file the writer made, known by the size and the last bytes its last pass left there,
//     off FUSE also by device and inode, on FUSE also when the server cut it back to nothing:
//     a share served by another account reports that account as its owner): its lines counted;
//     syslog and trap
//     servers are looked up on a thread of their own (HostLookup); console output into a pipe or
//     terminal nobody reads is given up after a second (where the console cannot be reopened in
//     non-blocking mode, the write is made on a thread of its own that is waited for that long).
//     Destruction and the exit handler wait for the writer's last pass, but for one of its calls
//     into the file system (or the console) at most five seconds (a share whose server stops
//     answering would hold it for ever): the writer is then given up, blocked in that call (see
//     "The writer's life" below). The lines of a write into the file that was under way count in
//     UncertainCount (that write may still land); the rest of its pass and what is queued count in
//     DroppedCount (their syslog messages, and those still waiting to be sent, in
//     SysLogDroppedCount). The bound holds per call: a share that answers in short windows lets
//     each call return within it, and a stop then takes as long as the pass's calls together;
//     with syslog the last pass also sends for at most SysLogTimeOut. A thread of the log that is
//     left running (a console write, a writer) keeps the library's code loaded for the rest of the
//     process, so that a host that unloads a plug-in built on it is never returned into unmapped
//     code. The numbering of today's files is looked up by the writer, never on the caller's thread.
//   * fork(): the child gets no writer thread; its first entry starts one, the parent's queued
//     entries are left to the parent. Every lock a child's Log or writer takes is held across
//     fork() (the log's own, the format settings', the log's gate to the clock) and local time is
//     computed from a kept UTC offset, never by the C library's time zone functions (their lock
//     may be held by a parent thread at the fork). exit() stops every writer of the process
//     after it has written what is queued; entries logged after that are counted as dropped.
//   * Syslog messages are formatted by the writer's pass and then sent in paced batches between
//     the passes (see Syslog.h: to a receiver on this machine only what fits into its receive
//     buffer, asked from the kernel), so that a receiver on this machine takes them all and the
//     file never waits for the network; what such a receiver drops all the same is counted. What the socket does not take now (a full send buffer, a full
//     interface queue behind a slow link) stays and goes once the socket takes more: the writer
//     waits for that in poll, never past its next pass nor past a caller's Wake, and holds no
//     lock meanwhile. At most 64 MiB of them wait (in 1 MiB blocks with 16 bytes of index each);
//     beyond that the oldest are dropped. SysLogDroppedCount counts every message given up:
//     dropped at that cap, refused by the system (no route), reported lost by the network (an
//     ICMP error such as port unreachable), given up when the server cannot be reached at all,
//     or left at shutdown: the writer's last pass sends for at most SysLogTimeOut ms and says on
//     standard output how many messages it gave up.
//   * The queue is bounded (MaxQueueSize records, default 100000, and 64 MiB of entries for the
//     queue and the writer's pass together). A full queue while the writer
//     works through its backlog makes Log wait until the writer takes the queue, however long
//     that takes on a busy machine. Only when the writer is stalled - one of its writes (open,
//     write, close, send) has not returned for five seconds, e.g. on a blocked file - nobody
//     waits: the oldest queued debug or trace record is dropped, and only when none is queued
//     the oldest record of any kind; drops are counted (DroppedCount) and reported as one
//     warning line once the writer has taken the queue again.
//   * Every field that the writer thread reads while callers may change it is atomic or locked
//     (TqzLockedValue); the counters are atomic, and the "today" counters are reset by exactly
//     one thread after local midnight. Log leaves Message alone (callers on other threads own it).
//   * ParseLogFile skips the lines it cannot read and counts them in ParseSkippedLines, so one
//     broken line never makes a file unreadable.
//   * SNMP traps need SNMPServer and SNMPPort: with an empty server or port 0 nothing is sent.
//
// The writer's life (TqzLogThread, qzConsoleToolsLogWriter.cpp):
//   * Made: the constructor (or a forked child's first entry) makes the writer and starts its
//     thread; the log object owns it (LogThread).
//   * Running: the thread touches the log object only holding the writer's gate, and lets the gate
//     go only for one call into the file system or the console (Blocking), which touches nothing
//     but what it was handed (a descriptor, the bytes of one write, the folder walk). Between
//     passes it holds no descriptor of the log's file system: only its wake-up eventfd and, with
//     syslog on, the syslog socket.
//   * Stopped: the stop asks the thread to write what is queued and waits for it to end; the log
//     object then frees the writer.
//   * Given up: a stop that has waited five seconds for one call (see above) takes the gate while
//     the thread is inside that call, counts what the writer held (UncertainCount, DroppedCount,
//     SysLogDroppedCount), ends the queue (later entries count as dropped) and gives back at once
//     everything the call does not use: the pass's records, the syslog backlog and socket, the
//     waiting traps and the eventfd. From then on the log object never touches the writer but to
//     let go of it (Release, at its destruction), and the writer never touches the log object: when
//     its call returns, it goes no further (no next syscall of that step, no report), closes the
//     descriptors of its pass, ends its thread and lets go of the writer.
//   * Freed: by the log object after a stop, or after a give-up by whichever of the two lets go
//     last. A thread that may still run when a host unloads the library keeps the library's code
//     loaded (so a given-up writer's thread never returns into unmapped code).
//
// The document log (qzConsoleToolsDocLog.cpp) writes rows into "qz_log" and "qz_meta" on the
// caller's thread; the metadata of one document is replaced in one transaction.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "StringList.h"
#include "SysUtils.h"
#include "Text.h"
#include "Variant.h"
#include "qzClassFactory.h"
#include "qzTypes.h"

namespace platform {
class DbConnection;
}
class TqzConfigManager;

// A value that one thread may set while another reads it.
template <class T>
class TqzLockedValue {
 public:
  TqzLockedValue() = default;
  TqzLockedValue(T v) : value_(std::move(v)) {}
  TqzLockedValue& operator=(T v) {
    std::lock_guard lock(mutex_);
    value_ = std::move(v);
    return *this;
  }
  TqzLockedValue(const TqzLockedValue&) = delete;
  TqzLockedValue& operator=(const TqzLockedValue&) = delete;
  T Get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  operator T() const { return Get(); }
  // Held across fork() by the log, so that no child inherits it taken.
  void LockForFork() const { mutex_.lock(); }
  void UnlockAfterFork() const { mutex_.unlock(); }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

// One queued log entry.
struct TqzLogRecord {
  TDateTime TimeStamp = 0;  // local, or UTC in GMT mode
  UnicodeString Address;
  TqzLogInfoType LogInfoType = qzLog_Unknown;
  UnicodeString LogType;  // the type word as written in the line
  UnicodeString Text;
  UnicodeString DocId;
  UnicodeString StackId;
  UnicodeString User;
  UnicodeString Application;
  TqzMetaData MetaData;
};

class TqzConsoleTools {
 public:
  // Starts the log's writer thread. GMTDateTime: time stamps in UTC instead of local time.
  explicit TqzConsoleTools(bool GMTDateTime = false);
  // Stops the writer after it has written everything queued.
  virtual ~TqzConsoleTools();
  TqzConsoleTools(const TqzConsoleTools&) = delete;
  TqzConsoleTools& operator=(const TqzConsoleTools&) = delete;

  // ---- Fields -------------------------------------------------------------------------------
  UnicodeString Message;               // text of the last error
  UnicodeString DefaultStartParamIni;  // optional ini file with default start parameters
  TqzLockedValue<UnicodeString> ServerName;  // display name (console title, SNMP traps)
  int32_t InstanceId = 0;

  // ---- The command line ---------------------------------------------------------------------
  // Replaces the process's argument list (Args[0]: the executable's full file name).
  static void SetCommandLine(std::vector<UnicodeString> Args);
  // Goes back to the process's own arguments.
  static void ResetCommandLine();
  // The number of arguments after the program.
  static int32_t ParamCount();
  // Argument Index: 0 the executable's full file name, 1 the first argument; empty beyond the
  // last one (and for a negative index).
  static UnicodeString ParamStrW(int32_t Index);

  // ---- Start parameters ---------------------------------------------------------------------
  // The value text of the first match (a UTF-16 text Variant), Default when there is none.
  static Variant GetStartParam(const UnicodeString& Name, const Variant& Default, const AnsiString& Prefix);
  // The value of the first match converted by the storage-text conversion to ResultType (1: to
  // the type of Default); Default when there is no match.
  static Variant GetStartParamEx(const UnicodeString& Name, const Variant& Default, const AnsiString& Prefix,
                                 uint16_t ResultType);
  // Every matching value in order; the list is cleared first (and created when Values holds
  // none). Always true.
  static bool GetStartParams(const UnicodeString& Name, TStrings& Values, const AnsiString& Prefix);
  static bool GetStartParams(const UnicodeString& Name, std::unique_ptr<TStringList>& Values,
                             const AnsiString& Prefix);
  // True only for exactly one argument that is "/?", "-?" or "--?".
  static bool GetHelpStartParamState();
  // Each element as "\"" + Prefix + element + "\"", separated by one blank.
  static UnicodeString BuildParamString(const std::vector<UnicodeString>& Params, const AnsiString& Prefix);
  // Arguments 0 to the last, separated by one blank.
  static UnicodeString GetOwnCommandLine();

  // The value of the first match with this separator, converted to the type of Default. Without
  // a match, the key Name of the section "Parameters" of DefaultStartParamIni when that file
  // exists (integer types as integers, Booleans as integers where non-zero is true or as the
  // words true/false, anything else as text), else Default. Clears Message first; an error goes
  // to Message and leaves the result as it was.
  Variant GetStartParameter(const UnicodeString& Name, const Variant& Default, const AnsiString& ParamPrefix,
                            const AnsiString& ParamValueSeparator);
  // As GetStartParams; an error ends the scan and keeps the values collected so far.
  bool GetStartParameters(const UnicodeString& Name, std::unique_ptr<TStringList>& Values, const AnsiString& Prefix);

  // ---- Console ------------------------------------------------------------------------------
  // True when a key was waiting on the terminal of standard input (the key is consumed).
  static bool KeyPressed();
  // Sleeps in steps of 500 ms, testing KeyPressed after each, until a key comes or (WaitSeconds
  // above 0) more than WaitSeconds have passed. True when a key was pressed, false on time-out.
  // Without a limit it waits for a key, but returns false at once when standard input is no
  // terminal, or one whose foreground job is not ours (no key can ever come).
  static bool WaitForKeypressed(int32_t WaitSeconds);
  // Clears the terminal's screen and scroll-back and puts the cursor at the top left corner.
  static bool ClsConsole();
  // Writes the console defaults of this executable into the user hive. False on any error.
  bool RegisterConsoleSettings();
  // Sets the title to ServerName, with " (instance id " + InstanceId + ")" when InstanceId > 0.
  // Control characters are left out of the title.
  bool SetConsoleTitle();

  // ---- Named mutexes (every error gives false) -----------------------------------------------
  // True when some process holds the name.
  bool IsMutexActive(const UnicodeString& MutexName);
  // True when the name is free, or becomes free within Wait milliseconds (negative: without
  // limit), or this process holds it; false on time-out. The name is never kept by the wait.
  bool WaitForMutex(const UnicodeString& MutexName, int32_t Wait);
  // Takes the name for the rest of the process's life; false when it is held already.
  bool RegisterMutex(const UnicodeString& MutexName);
  // True when the name exists: released when this process holds it (a name held by another
  // process stays held); false when nobody holds it.
  bool CloseMutex(const UnicodeString& MutexName);

  // ---- Service log: fields ------------------------------------------------------------------
  AnsiString Version = "4.4.0";
  std::atomic<uint32_t> isysErrors{0}, isysWarnings{0}, isysCriticals{0};
  std::atomic<uint32_t> isysErrorsToday{0}, isysWarningsToday{0}, isysCriticalsToday{0};
  std::atomic<int32_t> LogLevel{4};  // 0 nothing ... 5 everything
  std::atomic<uint64_t> LogCount{0};  // calls of Log
  std::atomic<uint64_t> DocLogCount{0};  // rows written into qz_log by this object
  TqzLockedValue<UnicodeString> LogFile;  // stem of the log file names (folder + name)
  // Sets LogFile; the writer takes up the numbering of today's files under the new stem with its
  // next pass (ActiveLogFile and LogFileNumber tell it once it has).
  void SetLogFile(const UnicodeString& Stem);
  std::atomic<bool> LogToFile{true};
  TqzLockedValue<UnicodeString> ActiveLogFile;  // full name of the file being written
  std::atomic<int32_t> LogFileNumber{0};
  std::atomic<TDateTime> LogFileDate{0};
  std::atomic<int32_t> MaxIntLog{500};
  std::atomic<int32_t> MaxQueueSize{100000};
  // Lines that never reached the log file: dropped from a full queue, lost by a failed write, or
  // left queued at a stop that gave the writer up. Only callers' lines count (not the writer's
  // note that entries were dropped).
  std::atomic<uint64_t> DroppedCount{0};
  // Lines of a write into the log file that was under way when a stop gave the writer up: the
  // file system may still take that write once it answers again, or not, so they count neither
  // as written nor in DroppedCount (lines in the file + DroppedCount + UncertainCount covers every
  // line, and the first two alone every line once each such write has landed).
  std::atomic<uint64_t> UncertainCount{0};
  // Syslog messages given up: over the cap of those waiting, refused by the system, reported lost
  // by the network, or not sent within SysLogTimeOut at shutdown.
  std::atomic<uint64_t> SysLogDroppedCount{0};
  std::atomic<bool> AsService{false};  // true: no console output
  AnsiString InstanceToken;
  TqzLockedValue<UnicodeString> ServerTechName;
  UnicodeString MutexName;
  TDateTime StartDate = 0;
  std::atomic<TDateTime> CheckDate{0};
  std::atomic<bool> SysLogActive{false};
  TqzLockedValue<UnicodeString> SysLogServer{u"localhost"};
  std::atomic<int32_t> SysLogPort{514};
  std::atomic<TIdSyslogFacility> SysLogFacility{sfLocalUseZero};
  std::atomic<int32_t> SysLogLevel{2};
  std::atomic<uint32_t> SysLogTimeOut{2000};
  std::atomic<bool> SNMPActive{false};
  TqzLockedValue<UnicodeString> SNMPServer;
  std::atomic<int32_t> SNMPPort{0};
  uint32_t ParseSkippedLines = 0;  // lines the last ParseLogFile could not read

  // ---- Document log: fields -----------------------------------------------------------------
  std::atomic<bool> WriteDocLogDatabase{true};
  std::atomic<bool> WriteDocMetaDatabase{false};
  std::atomic<int32_t> DocLogRetention{30};  // days; 0 keeps every row
  std::atomic<int32_t> DocLogLevel{4};
  // The upper-cased "META_" columns of qz_log found by the last row written.
  std::vector<UnicodeString> DocLogMetaFields() const;
  // The connection of the document log (the installation's, taken at construction).
  void SetDocLogConnectionString(const UnicodeString& ConnectionString);

  // ---- Service log: lines -------------------------------------------------------------------
  // The line: "dd.mm.yy hh:nn:ss-zzz" (":" the process's time separator), blank, the address
  // padded with blanks to 15 (with ShortenIPV6Address an address over 15 characters becomes its
  // first 12 + "..."), blank, the type cut to 10 and padded with dots to 10, ": ", the message
  // with CR LF and LF written as blanks.
  static UnicodeString CreateLogTextW(const UnicodeString& Typ, const UnicodeString& Msg, TDateTime TimeStamp,
                                      const UnicodeString& Address, bool ShortenIPV6Address);
  static UnicodeString CreateLogTextW(TqzLogInfoType Typ, const UnicodeString& Msg, TDateTime TimeStamp,
                                      const UnicodeString& Address, bool ShortenIPV6Address);
  // The same line as 8-bit text: type and message in UTF-8, the rest in the ANSI code page.
  static AnsiString CreateLogText(const UnicodeString& Typ, const UnicodeString& Msg, TDateTime TimeStamp,
                                  const UnicodeString& Address, bool ShortenIPV6Address);
  static AnsiString CreateLogText(TqzLogInfoType Typ, const UnicodeString& Msg, TDateTime TimeStamp,
                                  const UnicodeString& Address, bool ShortenIPV6Address);
  static UnicodeString GetLogTypeText(TqzLogInfoType Typ);
  static TqzLogInfoType GetLogTypeFromText(const UnicodeString& Typ);
  // Level filter: 5 and more lets everything pass; otherwise a type passes from its minimum
  // (error, critical 1; warning, note 2; debug, blob, meta, subject, unknown 4; trace 5; others 3).
  static bool IsLogTypeEnabled(int32_t Level, TqzLogInfoType Typ);

  // ---- Service log: logging -----------------------------------------------------------------
  // The line (address not shortened), or empty when LogLevel filters the entry out. A time stamp
  // of 0 means now. Errors that name an access violation become critical entries.
  UnicodeString Log(const UnicodeString& Typ, const UnicodeString& Msg, const UnicodeString& Address = u"",
                    TDateTime TimeStamp = 0, TqzLogOriginType Origin = qzLOT_System);
  UnicodeString Log(TqzLogInfoType Typ, const UnicodeString& Msg, const UnicodeString& Address = u"",
                    TDateTime TimeStamp = 0, TqzLogOriginType Origin = qzLOT_System);
  static TqzLogInfoType SelectLogType(bool Selection, TqzLogInfoType LogTypeTrue, TqzLogInfoType LogTypeFalse);
  // The last MaxIntLog lines of all entries / of error and critical entries, oldest first.
  void GetIntLog(TStrings& Lines) const;
  void GetIntErrorLog(TStrings& Lines) const;
  bool ClearIntLog();
  // Records queued and not yet taken by the writer.
  size_t QueuedRecordCount() const;
  // Waits (at most TimeoutMs) until the writer has handled every record queued before the call
  // (written to the file, and its syslog message sent).
  bool WaitForWriter(uint32_t TimeoutMs);
  // True while one write of the writer (open, write, close, send) has not returned for five
  // seconds, or while another process keeps the log file's lock: the writer is blocked, and a
  // full queue drops instead of making Log wait.
  bool WriterStalled() const;
  // Callbacks for other parts: a status line ("status") and a typed line about this machine.
  void WStringStatusCallbackProc(const UnicodeString& CurNode);
  void WStringLogCallbackProc(const UnicodeString& Typ, const UnicodeString& Msg);

  // ---- Service log: parsing -----------------------------------------------------------------
  // One line of either layout (see the .cpp); EConvertError when its time is no time (also a
  // time text shorter than "hh:nn:ss-zzz").
  static TqzLogRecord ParseLogLine(const AnsiString& Line);
  static TqzLogRecord ParseLogLineW(const UnicodeString& Line);
  // The same; Complete tells whether the line had its ":" after the type (a cut line has not).
  static TqzLogRecord ParseLogLineW(const UnicodeString& Line, bool& Complete);
  // Adds the messages of the file's entries that LogLevel lets pass (error, critical 1; warning 2;
  // debug 4; trace 5; others 3) to LogList, at most MaxRecords (0: all). False when the file does
  // not exist. Lines that cannot be read are skipped and counted in ParseSkippedLines.
  bool ParseLogFile(const UnicodeString& LogFile, TStrings& LogList, int32_t MaxRecords, int32_t LogLevel);
  static int32_t ParseLogFileMinimum(TqzLogInfoType Typ);

  // ---- Service log: counters ----------------------------------------------------------------
  uint32_t SysErrors();
  uint32_t SysWarnings();
  uint32_t SysCriticals();
  uint32_t SysErrorsToday();
  uint32_t SysWarningsToday();
  uint32_t SysCriticalsToday();
  // Resets the "today" counters after a change of the local date; true when it did.
  bool CheckErrWarnReset();
  // Whole seconds since StartDate, at least 1.
  uint32_t GetServiceUpTime();

  // ---- Document log -------------------------------------------------------------------------
  // Writes one row into qz_log (when DocLogCreate is on) and, when DocMetaCreate is on, the
  // document's metadata into qz_meta (create: added; modify: replaced in one transaction;
  // delete: removed). True only when a qz_log row was written; every error gives false.
  bool DocLog(const UnicodeString& LogTypeStr, const UnicodeString& Msg, TIdType& DocId, TIdType& StackId,
              const UnicodeString& Address, const UnicodeString& User, const UnicodeString& Application,
              const TqzMetaData& MetaData, TqzLogInfoType LogType);
  // Filtered by DocLogLevel first (true without writing when filtered out).
  bool DocLog(TqzLogInfoType LogType, const UnicodeString& Msg, TIdType& DocId, TIdType& StackId,
              const UnicodeString& Address, const UnicodeString& User, const UnicodeString& Application,
              const TqzMetaData& MetaData);

  // The console line of a record: cut to 146 + "..." above 149 characters, CR LF added, wrapped
  // in the ANSI colour of its type when Colours is set.
  static AnsiString ConsoleLine(TqzLogInfoType Typ, const UnicodeString& Line, bool Colours);
  // The syslog severity of a type (critical 2, error 3, warning 4, note 5, debug 7, others 6).
  static int32_t SysLogSeverityOf(TqzLogInfoType Typ);

  // The writer thread.
  class TqzLogThread;

 private:
  friend class TqzLogThread;
  TDateTime CurrentTime() const;
  UnicodeString GetActiveLogFileName(TDateTime Now) const;
  // A queued entry, made ready for the writer by the caller's thread.
  struct QueuedEntry {
    TDateTime TimeStamp = 0;
    TqzLogInfoType LogInfoType = qzLog_Unknown;
    bool Note = false;     // the writer's own note of dropped entries (not a caller's line)
    std::string FileLine;  // the line of the log file, UTF-8, without CR LF
    std::string Text;      // the message, UTF-8 (syslog, SNMP)
    std::size_t Bytes = 0;  // the memory it holds, as counted against the queue's byte bound
  };
  using EntryList = std::list<QueuedEntry>;
  // The last lines of the log in a fixed ring: a new line takes the oldest one's slot, nothing
  // shifts. Guarded by LogLock.
  class LineRing {
   public:
    // Keeps Line as the newest of at most Limit lines; Line gets back the line that had to go
    // (or an empty text), so that the caller frees it after releasing the lock.
    void Add(UnicodeString& Line, std::size_t Limit);
    void CopyTo(TStrings& Lines) const;  // oldest first
    void Clear();

   private:
    void Resize(std::size_t Limit);
    std::vector<UnicodeString> slots_;
    std::size_t first_ = 0, count_ = 0;
  };
  // Holding LogLock: moves the one entry of Node into the queue; entries dropped for it go to
  // Dropped (freed by the caller after releasing the lock).
  void Enqueue(EntryList& Node, EntryList& Dropped);
  // Holding LogLock: waits while the queue is full for an entry of Bytes (see Log).
  void WaitForRoom(std::unique_lock<std::mutex>& Lock, std::size_t Bytes);
  bool QueueFull(std::size_t Bytes) const;
  // Moves the queue into Entries; the number dropped since the last call goes to Dropped.
  void TakeQueuedRecords(EntryList& Entries, uint64_t& Dropped);
  bool CheckErrWarnResetOn(TDateTime Today);
  void LoadDocLogSettings();
  platform::DbConnection& DocLogConnection();
  bool DocLogWrite(const UnicodeString& LogTypeStr, const UnicodeString& Msg, const TIdType& DocId,
                   const TIdType& StackId, const UnicodeString& Address, const UnicodeString& User,
                   const UnicodeString& Application, const TqzMetaData& MetaData, TqzLogInfoType LogType);
  void WriteDocMeta(const UnicodeString& DocId, const TqzMetaData& MetaData, TqzLogInfoType LogType);

  mutable std::mutex LogLock;  // guards the queue and the two line lists
  int StdOutputHandle = 1;
  UnicodeString ConnectionString;
  bool UseGMTDateTime = false;
  LineRing IntLog, IntErrorLog;
  EntryList LogQueue;
  std::deque<EntryList::iterator> lowPriority_;  // queued debug/trace entries, oldest first
  uint64_t droppedSinceTake_ = 0;
  std::size_t queueBytes_ = 0;              // Bytes of the queued entries (LogLock)
  std::atomic<std::size_t> passBytes_{0};  // Bytes of the entries the writer's pass holds
  uint64_t queuedTotal_ = 0;          // records queued (LogLock)
  uint64_t handledTotal_ = 0;         // records taken and handled by the writer (LogLock)
  std::condition_variable handled_;   // signalled after each pass of the writer
  std::condition_variable room_;      // signalled when the writer has taken the queue
  std::atomic<int64_t> writeStart_{0};    // steady ms at which the writer's current write began; 0: none
  std::atomic<bool> writerBusy_{false};   // the writer is inside a pass
  std::atomic<bool> writerRunning_{true};
  std::atomic<bool> fileBlocked_{false};  // a pass gave up waiting for another process's file lock
  std::atomic<bool> numberStale_{true};   // the writer is to look up today's file number again
  // A forked child: the writer thread stayed in the parent; the child's first entry starts one.
  std::atomic<bool> needsWriter_{false};
  void StartWriterAfterFork();
  void LockForFork();
  void UnlockAfterFork();
  void ResetInForkedChild();
  friend struct TqzLogForkSupport;
  mutable std::mutex docLogLock_;
  std::vector<UnicodeString> docLogMetaFields_;
  std::unique_ptr<platform::DbConnection> docLogConnection_;
  std::unique_ptr<TqzConfigManager> docLogStore_;  // the settings' store, opened once
  std::unique_ptr<TqzLogThread> LogThread;
};
