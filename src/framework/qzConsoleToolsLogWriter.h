// The service log's writer (TqzConsoleTools::TqzLogThread) and what its parts share: the writer
// with its folder walk and files (qzConsoleToolsLogWriter.cpp), its syslog and trap outputs
// (qzConsoleToolsLogSyslog.cpp), the console output (qzConsoleToolsLogConsole.cpp), and the
// log's clock (qzConsoleToolsLog.cpp). Private to the log: only its files include it. The writer's
// life (made, running, given up, freed) is told in qzConsoleTools.h.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "Module.h"
#include "SnmpTrap.h"
#include "Syslog.h"
#include "UdpSocket.h"
#include "qzConsoleTools.h"

namespace qzlog {

// A full queue makes Log wait for the writer as long as the writer can go on. The writer is
// stalled only when one of its writes (open, write, close, send) has not returned for this long:
// a writer that is merely not scheduled on a busy machine is never taken for stalled. A stop waits
// that long for one call of the writer before it gives the writer up.
inline constexpr int64_t kStallMs = 5000;

// The steady clock in ms.
int64_t SteadyMs();
// The local time of a Unix time in ms, and today's local date, computed without the C library's
// time zone functions (see qzConsoleToolsLog.cpp).
TDateTime LocalFromUnixMs(int64_t ms);
TDateTime Today();
// "yyyymmdd" of the date (the day in the log file's name).
UnicodeString DayText(TDateTime stamp);

// Writes to the console without waiting for it longer than a second (see
// qzConsoleToolsLogConsole.cpp); false when not everything went out.
bool WriteConsole(int fd, const std::string& bytes);
// A line (CR LF added) on the standard output: the writer's own reports.
void StdOut(const std::string& text);
// In a forked child: forgets the parent's console write left blocked (its thread stayed there).
void ResetConsoleInForkedChild();

// The syslog datagrams that wait for their turn, oldest first, kept in blocks of 1 MiB with an
// index entry of 16 bytes each, so that Cost() is what the backlog really holds in memory (a
// string per datagram would cost its own object and heap block beside its text).
class DatagramBacklog {
 public:
  static constexpr std::size_t kBlockBytes = 1u << 20;

  std::size_t Size() const { return index_.size(); }
  bool Empty() const { return index_.empty(); }
  // The bytes held: the blocks (also their unused ends) and the index.
  std::size_t Cost() const { return blockBytes_ + index_.size() * sizeof(Entry); }
  std::string_view operator[](std::size_t i) const {
    const Entry& e = index_[i];
    return {blocks_[e.block - firstBlock_].data + e.offset, e.length};
  }
  // Appends one datagram made of its two parts.
  void Push(std::string_view head, std::string_view tail) {
    const std::size_t size = head.size() + tail.size();
    if (blocks_.empty() || blocks_.back().capacity - blocks_.back().used < size) {
      blocks_.emplace_back(std::max(kBlockBytes, size));
      if (blocks_.back().data == nullptr) {
        blocks_.pop_back();
        throw std::bad_alloc();
      }
      blockBytes_ += blocks_.back().capacity;
    }
    Block& b = blocks_.back();
    if (!head.empty()) std::memcpy(b.data + b.used, head.data(), head.size());
    if (!tail.empty()) std::memcpy(b.data + b.used + head.size(), tail.data(), tail.size());
    index_.push_back({firstBlock_ + blocks_.size() - 1, static_cast<uint32_t>(b.used), static_cast<uint32_t>(size)});
    b.used += size;
  }
  // Takes the first count datagrams out; blocks nothing refers to any more are freed.
  void Pop(std::size_t count) {
    count = std::min(count, index_.size());
    index_.erase(index_.begin(), index_.begin() + static_cast<std::ptrdiff_t>(count));
    const uint64_t firstKept = index_.empty() ? firstBlock_ + blocks_.size() : index_.front().block;
    while (!blocks_.empty() && firstBlock_ < firstKept) {
      blockBytes_ -= blocks_.front().capacity;
      blocks_.pop_front();
      ++firstBlock_;
    }
  }
  // Frees everything (a writer given up sends nothing more).
  void Clear() {
    std::deque<Entry>().swap(index_);
    std::deque<Block>().swap(blocks_);
    blockBytes_ = 0;
  }
  // The number of datagrams at the front that share the oldest block (dropping them frees it).
  std::size_t InFirstBlock() const {
    std::size_t n = 0;
    while (n < index_.size() && index_[n].block == index_.front().block) ++n;
    return n;
  }

 private:
  // A block is mapped from the system and unmapped when freed, so the memory of a backlog that
  // has shrunk goes back at once instead of staying in the heap.
  struct Block {
    explicit Block(std::size_t bytes) : capacity(bytes) {
      void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      data = p == MAP_FAILED ? nullptr : static_cast<char*>(p);
    }
    ~Block() {
      if (data != nullptr) ::munmap(data, capacity);
    }
    Block(Block&& other) noexcept : data(std::exchange(other.data, nullptr)), capacity(other.capacity), used(other.used) {}
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;
    Block& operator=(Block&&) = delete;
    char* data = nullptr;
    std::size_t capacity = 0, used = 0;
  };
  struct Entry {
    uint64_t block;  // sequence number of its block
    uint32_t offset, length;
  };
  std::deque<Block> blocks_;
  uint64_t firstBlock_ = 0;  // sequence number of blocks_.front()
  std::size_t blockBytes_ = 0;
  std::deque<Entry> index_;
};

// At most this much memory of syslog messages waits for its turn (the backlog's Cost: some
// 430,000 datagrams of 140 bytes, i.e. messages of about 100 characters); the oldest go first,
// counted, when more come.
constexpr std::size_t kSysLogBacklogBytes = 64u << 20;

// While the interface's queue refuses datagrams (ENOBUFS: a full rate limiter), the writer tries
// again after this long, doubling up to the maximum while nothing goes out; a queue that holds
// tens of milliseconds of traffic never runs dry that way.
constexpr uint32_t kFullQueueMinUs = 1000;
constexpr uint32_t kFullQueueMaxUs = 16000;

// While a trap waits for its server's name, the writer looks again this often.
constexpr int64_t kTrapLookupPollUs = 10000;

}  // namespace qzlog

class TqzConsoleTools::TqzLogThread {
 public:
  explicit TqzLogThread(TqzConsoleTools* owner)
      : FOwner(owner), wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  // By the owner after Stop has returned true; after a give-up by the last of Release's callers.
  ~TqzLogThread() { CloseWake(); }

  void Start() { thread_ = std::thread([this] { Run(); }); }
  // Ends the writer's wait between passes, and its sending of syslog batches (never called
  // holding LogLock).
  void Wake() {
    wakeRequested_ = true;
    Signal();
  }
  // Asks the thread to stop and waits for it; it writes what is still queued first. A writer that
  // has been inside one call into the file system or the console for qzlog::kStallMs (a share whose
  // server does not answer) is not waited for any longer: it is left blocked on its own, with this
  // object and the library's code kept for it, and what it holds and what is queued are counted
  // as dropped. True when the thread has ended; false when it was left: the owner then never
  // destroys this object but lets go of it with Release.
  bool Stop() {
    if (abandoned_.load()) return false;
    if (!thread_.joinable()) return true;
    stop_ = true;
    Signal();
    {
      std::unique_lock lock(doneMutex_);
      // A writer already blocked that long (the share stopped long ago) is given up at once.
      while (!finished_) {
        const int64_t since = blockedSince_.load();
        if (since != 0 && qzlog::SteadyMs() - since >= qzlog::kStallMs) {
          lock.unlock();
          if (GiveUp()) return false;
          break;  // it came back and ended meanwhile
        }
        done_.wait_for(lock, std::chrono::milliseconds(50), [this] { return finished_; });
      }
    }
    thread_.join();
    return true;
  }

  // After a Stop that gave the writer up: the owner and the thread each let go of the object once
  // (the owner when it is destroyed, the thread when its blocked call has returned); the last
  // frees it.
  void Release() {
    if (holders_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  uint64_t FLogCount = 0;  // records written since the thread started (writer thread only)

 private:
  // Whether the record goes out as a syslog message at that level.
  static bool ToSysLog(const QueuedEntry& r, int32_t level) {
    return r.LogInfoType != qzLog_Trace && IsLogTypeEnabled(level, r.LogInfoType);
  }

  // Thrown out of a blocking call once a stop has given the writer up: the thread then ends
  // without touching its owner again.
  struct Abandoned {};

  void Run() {
    try {
      std::unique_lock gate(gate_);
      Execute();
    } catch (const Abandoned&) {
      // The owner may be gone: nothing of it is touched. The descriptors of the pass were closed
      // as it unwound; what is left of this object goes with the last Release.
      Release();
      return;
    }
    std::lock_guard lock(doneMutex_);
    finished_ = true;
    done_.notify_all();
  }

  // Runs a call into the file system or the console, which may block for ever (a share whose
  // server does not answer). The writer holds the gate whenever it touches its owner and lets it
  // go only here, so that Stop can give it up meanwhile; when it comes back to a writer given up,
  // Abandoned is thrown. Call must touch nothing of the owner.
  // The owner's stall mark is set for the call unless a longer wait around it has set it already.
  template <class F>
  void Blocking(F&& call) {
    const int64_t start = std::max<int64_t>(qzlog::SteadyMs(), 1);
    const int64_t outer = FOwner->writeStart_.load();
    if (outer == 0) FOwner->writeStart_ = start;
    blockedSince_ = start;
    gate_.unlock();
    call();
    gate_.lock();
    blockedSince_ = 0;
    if (abandoned_.load()) throw Abandoned{};
    FOwner->writeStart_ = outer;
  }

  // Writes a note to the standard output, which may be a file on a share that does not answer.
  void Say(const std::string& text) {
    Blocking([&] { qzlog::StdOut(text); });
  }

  // Stop's time ran out: once the writer is inside a blocking call (or has ended), it is given up
  // there. False when it had ended after all. The writer is inside one call into the file system
  // or the console, which touches only what it was handed (the descriptor, the bytes of one write,
  // the folder walk): everything else is given back here, at once - the records of its pass, the
  // syslog backlog and socket, the waiting traps, the wake-up eventfd. Whatever the call still
  // holds (its descriptors, its thread) goes when it returns: the writer then does nothing more
  // but close them and let go of this object.
  bool GiveUp() {
    std::unique_lock gate(gate_);
    if (blockedSince_.load() == 0) return false;  // ended: its pass is complete
    abandoned_ = true;
    TqzConsoleTools& o = *FOwner;
    // The lines of the write under way may still land once the file system answers: they are
    // neither written nor dropped as far as anyone can know. The rest of the pass never goes out.
    const uint64_t uncertain = std::min(inWrite_, inFlight_);
    o.UncertainCount.fetch_add(uncertain);
    o.DroppedCount.fetch_add(inFlight_ - uncertain);
    inFlight_ = inWrite_ = 0;
    // Nor does any syslog message go out any more: the backlog's and those of the pass it holds.
    o.SysLogDroppedCount.fetch_add(sysBacklog_.Size() + sysInFlight_);
    sysInFlight_ = 0;
    o.writeStart_ = 0;
    o.writerBusy_ = false;
    if (o.passBytes_.exchange(0) > 0) o.room_.notify_all();
    EndQueue();
    EntryList().swap(pass_);
    sysBacklog_.Clear();
    passes_.clear();
    std::vector<platform::SyslogClient::Message>().swap(syslogBatch_);
    std::deque<PendingTrap>().swap(pendingTraps_);
    FSysLogClient.Disconnect();
    CloseWake();
    thread_.detach();
    platform::KeepCodeLoaded();  // the thread returns into this code whenever its call comes back
    return true;
  }

  // From now on nobody writes: what came in after the last pass took the queue, and whatever comes
  // later (a host's exit handler that logs after this one has run), is counted as dropped.
  void EndQueue() {
    EntryList late;
    {
      std::lock_guard lock(FOwner->LogLock);
      FOwner->writerRunning_ = false;
      FOwner->DroppedCount.fetch_add(FOwner->LogQueue.size());
      if (FOwner->SysLogActive.load()) {
        const int32_t level = FOwner->SysLogLevel.load();
        const EntryList& queue = FOwner->LogQueue;
        FOwner->SysLogDroppedCount.fetch_add(static_cast<uint64_t>(
            std::count_if(queue.begin(), queue.end(), [level](const QueuedEntry& r) { return ToSysLog(r, level); })));
      }
      late.splice(late.end(), FOwner->LogQueue);
      FOwner->lowPriority_.clear();
      FOwner->queueBytes_ = 0;
      FOwner->handledTotal_ = FOwner->queuedTotal_;
    }
    FOwner->handled_.notify_all();
    FOwner->room_.notify_all();
  }

  // What the syslog sender waits for before it can go on.
  struct SysLogWait {
    int64_t us = -1;        // microseconds until it may go on; -1: nothing waits to be sent
    bool writable = false;  // or until the socket takes more (POLLOUT)
  };

  // A pass every 100 ms; while a pass finds more queued behind it, the next one starts at once,
  // and a caller waiting for room in a full queue starts one early (Wake). Between passes the
  // syslog messages go out in paced batches, never past the next pass's time nor past a Wake,
  // so the syslog receiver never keeps the writer from taking the queue. The writer waits in
  // poll: for the time of the next pass or batch, a Wake (an eventfd) and, while the socket's
  // buffer is full, the socket becoming writable; it holds no lock while it waits.
  void Execute() {
    // A pipe whose reader has gone (the console, standard output) answers EPIPE instead of ending
    // the process.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    int64_t nextPass = 0;
    bool passNow = true;
    for (;;) {
      bool more = false;
      if (passNow || qzlog::SteadyMs() >= nextPass) {
        more = FlushLogQueue() && FOwner->QueuedRecordCount() > 0;
        nextPass = qzlog::SteadyMs() + 100;
      }
      // A writer with more queued behind its pass still sends a slice of syslog batches, so a
      // steady stream of entries cannot starve the receiver.
      const SysLogWait sysWait = SendSysLog(more ? qzlog::SteadyMs() + 5 : nextPass, false);
      const bool trapsWait = !SendTraps();
      passNow = more || wakeRequested_.exchange(false);
      if (stop_.load()) break;
      if (passNow) continue;
      int64_t waitUs = std::max<int64_t>(nextPass - qzlog::SteadyMs(), 0) * 1000;
      if (sysWait.us >= 0) waitUs = std::min(waitUs, sysWait.us);
      if (trapsWait) waitUs = std::min<int64_t>(waitUs, qzlog::kTrapLookupPollUs);
      WaitFor(waitUs, sysWait.writable, true);
      passNow = wakeRequested_.exchange(false);
      if (stop_.load()) break;
    }
    FlushLogQueue();
    DrainSysLog();
    EndQueue();
  }

  // Wake may come from a caller while a stop gives the writer up (and closes the eventfd).
  void Signal() {
    const uint64_t one = 1;
    std::lock_guard lock(wakeLock_);
    if (wakeFd_ >= 0) (void)!::write(wakeFd_, &one, sizeof one);
  }
  void CloseWake() {
    std::lock_guard lock(wakeLock_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
    wakeFd_ = -1;
  }
  // Waits up to us microseconds, less when the socket becomes writable (when asked) or, with
  // wakeable, when Wake or Stop is called.
  void WaitFor(int64_t us, bool socketWritable, bool wakeable) {
    pollfd fds[2] = {{wakeable ? wakeFd_ : -1, POLLIN, 0},
                     {socketWritable ? FSysLogClient.Handle() : -1, POLLOUT, 0}};
    const timespec timeout{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
    ::ppoll(fds, 2, &timeout, nullptr);
    if (wakeable && (fds[0].revents & POLLIN) != 0) {
      uint64_t count = 0;
      (void)!::read(wakeFd_, &count, sizeof count);
    }
  }

  // One pass: takes the queue and writes it; false when there was nothing to write.
  bool FlushLogQueue();
  // Whether the log file's lock can be had now (waits briefly); clears the blocked state if so.
  bool FileLockFree();
  // Appends the file lines of the records to the file; the callers' records the file did not get
  // are counted as dropped.
  // own: the file is this writer's by what it left there; what this pass leaves is noted.
  void WriteFile(int fd, const EntryList& records, bool own);
  // Opens the day's file name in the log's folder dir for appending; -1 after reporting why not.
  int OpenDayFile(const std::string& path, int dir, const std::string& name, bool& own);
  // Formats the syslog messages of the records into the backlog.
  void QueueSysLog(const EntryList& entries);
  // Sends the next batches of the backlog while they may go: until the backlog is empty, the
  // receiver or the socket takes no more for now, untilMs (steady) has come or (unless final)
  // Wake was called. Datagrams the system refuses or reports lost are counted as dropped.
  SysLogWait SendSysLog(int64_t untilMs, bool final);
  // At the end: sends the backlog, paced, for at most SysLogTimeOut ms; what is left then is
  // counted as dropped and reported.
  void DrainSysLog();
  // Takes the first count datagrams out of the backlog (sent, or dropped and counted).
  void PopSysLog(std::size_t count, bool dropped);
  // Hands the records of every pass whose syslog messages are all out to WaitForWriter.
  void ReleaseHandled();
  void WriteTrap(const QueuedEntry& r);
  // Sends the traps that wait for their server's address; false while it is still looked up.
  bool SendTraps();

  TqzConsoleTools* FOwner;
  platform::SyslogClient FSysLogClient;
  platform::SnmpTrapSender FSnmpClient;
  platform::HostLookup snmpLookup_;
  struct PendingTrap {
    std::string host;
    int port = 0;
    uint32_t ticks = 0;
    std::vector<platform::SnmpVarBind> binds;
  };
  std::deque<PendingTrap> pendingTraps_;
  static constexpr std::size_t kMaxPendingTraps = 1000;
  std::vector<platform::SyslogClient::Message> syslogBatch_;
  // Formatted datagrams waiting for their turn; sysQueued_ and sysDone_ count the datagrams put
  // in and taken out (sent or dropped) since the start.
  qzlog::DatagramBacklog sysBacklog_;
  uint64_t sysQueued_ = 0, sysDone_ = 0;
  uint32_t fullQueueUs_ = qzlog::kFullQueueMinUs;  // the next wait after ENOBUFS
  // Per pass: the datagram count its messages end at, and its records.
  std::deque<std::pair<uint64_t, uint64_t>> passes_;
  uint64_t lastBlock_ = UINT64_MAX;  // FLogCount / 1000 at the last size test
  std::thread thread_;
  std::mutex wakeLock_;  // guards wakeFd_ against its close by a give-up
  int wakeFd_;  // eventfd: Wake and Stop make it readable
  std::atomic<bool> stop_{false};
  std::atomic<bool> wakeRequested_{false};
  // Held by the writer whenever it may touch its owner (see Blocking).
  std::mutex gate_;
  std::atomic<int64_t> blockedSince_{0};  // steady ms at which the current blocking call began; 0: none
  std::atomic<bool> abandoned_{false};    // a stop gave the writer up (set holding the gate)
  uint64_t inFlight_ = 0;  // callers' records of the pass whose fate is not counted yet (the gate)
  uint64_t inWrite_ = 0;   // of them those in the write under way (the gate)
  EntryList pass_;         // the records of the pass (the gate)
  std::atomic<int> holders_{2};  // see Release
  uint64_t sysInFlight_ = 0;  // syslog messages of the pass not in the backlog yet (the gate)
  // The day's file this writer made (madePath_), known again by what this writer left in it: a
  // share served by another account reports that account as its owner, and sshfs numbers a file
  // anew once the kernel has forgotten it, so neither owner nor inode tells. Nothing is held open
  // between passes (an administrator may unmount the folder's file system): the file's size and
  // its last bytes as the last pass left them are kept, and a file under that name with both is
  // the service's own (only one who can read that file could make another like it, and such a
  // one reads its lines anyway); where the file system's inode numbers are its own (not FUSE),
  // the file's device and inode must be those the last pass wrote too. Writer only.
  std::string madePath_;
  off_t madeSize_ = -1;
  dev_t madeDev_ = 0;
  ino_t madeIno_ = 0;
  std::string madeTail_;
  std::mutex doneMutex_;
  std::condition_variable done_;
  bool finished_ = false;  // the thread has ended its work (doneMutex_)
};
