// TqzConsoleTools::TqzLogThread: the writer's syslog and SNMP trap outputs (see qzConsoleTools.h
// for the behaviour).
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

namespace {

constexpr const char* kEnterpriseOid = "1.3.6.1.4.1.32473";

// Marks the writer as inside a write (open, write, close, send) for as long as it lives, so that
// callers can tell a writer blocked in the system from one that is merely not scheduled.
class InWrite {
 public:
  explicit InWrite(std::atomic<int64_t>& mark) : mark_(mark) { mark_ = std::max<int64_t>(SteadyMs(), 1); }
  ~InWrite() { mark_ = 0; }
  InWrite(const InWrite&) = delete;
  InWrite& operator=(const InWrite&) = delete;

 private:
  std::atomic<int64_t>& mark_;
};

}  // namespace

// The entries that pass the syslog level are formatted at once (with the options of this pass)
// and wait in the backlog for their turn.
void TqzConsoleTools::TqzLogThread::QueueSysLog(const EntryList& entries) {
  TqzConsoleTools& o = *FOwner;
  const int32_t level = o.SysLogLevel.load();
  const int facility = o.SysLogFacility.load();
  const bool gmt = o.UseGMTDateTime;
  const std::string tag = platform::WideToUtf8(UpperCaseStr(o.ServerTechName.Get()));
  syslogBatch_.clear();
  for (const QueuedEntry& r : entries) {
    if (!ToSysLog(r, level)) continue;
    const TDateTime local =
        gmt ? LocalFromUnixMs(platform::UtcDateTimeToUnixMs(r.TimeStamp)) : r.TimeStamp;
    syslogBatch_.push_back({SysLogSeverityOf(r.LogInfoType), local, r.Text});
  }
  FSysLogClient.FormatBatch(facility, tag, syslogBatch_,
                            [this](std::string_view header, std::string_view message) {
                              sysBacklog_.Push(header, message);
                            });
  sysQueued_ += syslogBatch_.size();
  syslogBatch_.clear();
  // Over the cap the oldest block's datagrams go, which frees that block.
  while (sysBacklog_.Cost() > kSysLogBacklogBytes && !sysBacklog_.Empty()) PopSysLog(sysBacklog_.InFirstBlock(), true);
}

void TqzConsoleTools::TqzLogThread::PopSysLog(std::size_t count, bool dropped) {
  count = std::min(count, sysBacklog_.Size());
  if (count == 0) return;
  sysBacklog_.Pop(count);
  sysDone_ += count;
  if (dropped) FOwner->SysLogDroppedCount.fetch_add(count);
}

TqzConsoleTools::TqzLogThread::SysLogWait TqzConsoleTools::TqzLogThread::SendSysLog(int64_t untilMs, bool final) {
  TqzConsoleTools& o = *FOwner;
  SysLogWait wait;
  std::string failure;  // the first failure of this call, reported once
  std::vector<std::string_view> batch;
  if (sysBacklog_.Empty()) {
    // An ICMP error can come back after the last send has returned (a busy machine, a remote
    // network): the losses it reports are counted when they come.
    int error = 0;
    o.SysLogDroppedCount.fetch_add(FSysLogClient.TakeLosses(error));
  }
  while (!sysBacklog_.Empty()) {
    if (SteadyMs() >= untilMs || (!final && (wakeRequested_.load() || stop_.load()))) {
      wait.us = 0;
      break;
    }
    try {
      FSysLogClient.Host = platform::WideToUtf8(o.SysLogServer.Get());
      FSysLogClient.Port = o.SysLogPort.load();
      FSysLogClient.ReceiveTimeOut = o.SysLogTimeOut.load();
      InWrite writing(o.writeStart_);
      batch.clear();
      const std::size_t offered = std::min(platform::SyslogClient::PaceLocalBatch, sysBacklog_.Size());
      for (std::size_t i = 0; i < offered; ++i) batch.push_back(sysBacklog_[i]);
      // Never waits: the server's name is looked up on a thread of its own (until it answers,
      // nothing goes and the writer comes back later), the receiver's room is asked from the kernel.
      uint32_t retry = 0;
      const std::size_t n = FSysLogClient.ReadyForBatch(batch, retry);
      if (n == 0) {
        wait.us = retry;
        break;
      }
      batch.resize(n);
      const platform::UdpSocket::SendResult r = FSysLogClient.SendQueued(batch);
      // The datagrams refused among those done, and those of earlier sends reported lost.
      o.SysLogDroppedCount.fetch_add(r.refused + r.lost);
      PopSysLog(r.done, false);
      if ((r.refused > 0 || r.lost > 0) && failure.empty())
        failure = "send to " + FSysLogClient.Host + ":" + std::to_string(FSysLogClient.Port) + ": " +
                  std::strerror(r.error != 0 ? r.error : EIO);
      if (r.wait == platform::UdpSocket::Wait::Writable) {
        wait.us = 100000;  // the socket's own wake-up comes first; this bounds a wait that misses it
        wait.writable = true;
        break;
      }
      if (r.wait == platform::UdpSocket::Wait::Later) {
        wait.us = r.done > 0 ? fullQueueUs_ : (fullQueueUs_ = std::min(fullQueueUs_ * 2, kFullQueueMaxUs));
        break;
      }
      fullQueueUs_ = kFullQueueMinUs;
    } catch (const std::exception& e) {
      // The server cannot be reached at all (its name does not resolve, no route to it): what
      // waits is given up, counted.
      PopSysLog(sysBacklog_.Size(), true);
      if (failure.empty()) failure = e.what();
    }
  }
  // What a receiver on this machine dropped all the same (another sender filled it) is counted;
  // once everything is out the receiver is asked once more.
  o.SysLogDroppedCount.fetch_add(FSysLogClient.TakeReceiverDrops(sysBacklog_.Empty()));
  if (!failure.empty()) Say("EXCEPTION: could not contact syslog server (" + failure + ")");
  ReleaseHandled();
  return wait;
}

void TqzConsoleTools::TqzLogThread::DrainSysLog() {
  const uint32_t timeOut = FOwner->SysLogTimeOut.load();
  // The bound holds for everything the last pass still sends: syslog messages (also while their
  // server's name is looked up) and traps that wait for their server's address.
  const int64_t deadline = SteadyMs() + timeOut;
  for (;;) {
    const SysLogWait wait = SendSysLog(deadline, true);
    const bool trapsDone = SendTraps();
    if (sysBacklog_.Empty() && trapsDone) break;
    const int64_t left = deadline - SteadyMs();
    if (left <= 0) {
      const std::size_t n = sysBacklog_.Size();
      if (n > 0) {
        PopSysLog(n, true);
        ReleaseHandled();
        Say("EXCEPTION: could not contact syslog server (" + std::to_string(n) +
               " syslog messages given up at shutdown: not sent within SysLogTimeOut " + std::to_string(timeOut) +
               " ms)");
      }
      if (!pendingTraps_.empty()) {
        Say("EXCEPTION: could not contact snmp server (" + std::to_string(pendingTraps_.size()) +
               " traps given up at shutdown: the server's name was not looked up within SysLogTimeOut " +
               std::to_string(timeOut) + " ms)");
        pendingTraps_.clear();
      }
      break;
    }
    int64_t us = wait.us < 0 ? left * 1000 : wait.us;
    if (!trapsDone) us = std::min<int64_t>(us, kTrapLookupPollUs);
    WaitFor(std::min<int64_t>(us, left * 1000), wait.writable, false);
  }
  FOwner->SysLogDroppedCount.fetch_add(FSysLogClient.TakeReceiverDrops(true));
}

void TqzConsoleTools::TqzLogThread::ReleaseHandled() {
  uint64_t handled = 0;
  while (!passes_.empty() && passes_.front().first <= sysDone_) {
    handled += passes_.front().second;
    passes_.pop_front();
  }
  if (handled == 0) return;
  {
    std::lock_guard lock(FOwner->LogLock);
    FOwner->handledTotal_ += handled;
  }
  FOwner->handled_.notify_all();
}

void TqzConsoleTools::TqzLogThread::WriteTrap(const QueuedEntry& r) {
  TqzConsoleTools& o = *FOwner;
  const UnicodeString server = o.SNMPServer.Get();
  const int32_t port = o.SNMPPort.load();
  if (server.empty() || port <= 0) return;  // not configured
  const double seconds = (o.CurrentTime() - o.StartDate) * 86400.0;
  const std::string oid = kEnterpriseOid;
  PendingTrap trap;
  trap.host = platform::WideToUtf8(server);
  trap.port = port;
  trap.binds = {
      {oid + ".0", platform::WideToUtf8(o.ServerName.Get())},
      {oid + ".1", platform::WideToUtf8(o.ServerTechName.Get())},
      {oid + ".2", platform::WideToUtf8(platform::FormatDateTime(u"yyyy-mm-dd hh:nn:ss", o.StartDate))},
      {oid + ".3", std::to_string(std::llround(std::max(0.0, seconds)))},
      {oid + ".4", platform::WideToUtf8(TqzTypes::GetLogTypeText(r.LogInfoType))},
      {oid + ".5", r.Text},
  };
  trap.ticks = static_cast<uint32_t>(static_cast<uint64_t>(std::llround(std::max(0.0, seconds) * 100.0)));
  if (pendingTraps_.size() >= kMaxPendingTraps) {
    pendingTraps_.pop_front();
    Say("EXCEPTION: could not contact snmp server (the name of " + trap.host +
           " is still being looked up: the oldest waiting trap was given up)");
  }
  pendingTraps_.push_back(std::move(trap));
  SendTraps();
}

bool TqzConsoleTools::TqzLogThread::SendTraps() {
  TqzConsoleTools& o = *FOwner;
  while (!pendingTraps_.empty()) {
    PendingTrap& trap = pendingTraps_.front();
    try {
      // The name is looked up on a thread of its own; the traps wait meanwhile (a few, see
      // kMaxPendingTraps) and go with a later pass. The sender gets the numeric address, so
      // that it never asks the resolver itself.
      const platform::HostLookup::State state = snmpLookup_.Lookup(trap.host, trap.port);
      if (state == platform::HostLookup::State::Pending) return false;
      if (state == platform::HostLookup::State::Failed) throw ESocketError(snmpLookup_.Error().c_str());
      const platform::HostLookup::Address& a = snmpLookup_.Addresses().front();
      char numeric[NI_MAXHOST] = {};
      if (::getnameinfo(reinterpret_cast<const sockaddr*>(&a.address), a.length, numeric, sizeof numeric, nullptr, 0,
                        NI_NUMERICHOST) != 0)
        throw ESocketError(("cannot use the address of " + trap.host).c_str());
      FSnmpClient.Host = numeric;
      FSnmpClient.Port = trap.port;
      InWrite writing(o.writeStart_);
      FSnmpClient.Send(kEnterpriseOid, 6, 1, trap.ticks, trap.binds);
    } catch (const std::exception& e) {
      Say(std::string("EXCEPTION: could not contact snmp server (") + e.what() + ")");
    }
    pendingTraps_.pop_front();
  }
  return true;
}
