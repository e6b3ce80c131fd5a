#include "Clock.h"
#include "NeverDestroyed.h"

#include <cmath>
#include <ctime>
#include <mutex>
#include <type_traits>

#include <pthread.h>

namespace platform {
namespace {

// Held across fork() by the forking thread, so that a child never finds it taken by a thread it
// does not have (a child that reads the clock would wait for ever). Never destroyed: exit
// handlers may still read the clock.
std::mutex& ClockMutex() {
  // A static, not a heap object: a library that is unloaded (the plug-in) must not leave it
  // behind, and libstdc++'s mutex has no destructor, so exit handlers may still take it.
  static_assert(std::is_trivially_destructible_v<std::mutex>);
  static std::mutex m;
  [[maybe_unused]] static const bool heldAcrossFork = [] {
    ::pthread_atfork([] { ClockMutex().lock(); }, [] { ClockMutex().unlock(); }, [] { ClockMutex().unlock(); });
    return true;
  }();
  return m;
}

ClockFunction& ClockSlot() {
  static NeverDestroyed<ClockFunction> clock;  // read while exit() runs
  return *clock;
}

// 1970-01-01 as a date-time.
constexpr double kUnixEpochDays = 25569.0;

}  // namespace

std::chrono::system_clock::time_point ClockNow() {
  ClockFunction clock;
  {
    std::lock_guard<std::mutex> lock(ClockMutex());
    clock = ClockSlot();
  }
  return clock ? clock() : std::chrono::system_clock::now();
}

void SetClock(ClockFunction clock) {
  std::lock_guard<std::mutex> lock(ClockMutex());
  ClockSlot() = std::move(clock);
}

void ResetClock() { SetClock(nullptr); }

namespace {

int64_t UnixMsOf(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

TDateTime UnixMsToUtcDateTime(int64_t ms) {
  const int64_t dayMs = 86400000;
  int64_t days = ms / dayMs;
  int64_t rem = ms % dayMs;
  if (rem < 0) {
    rem += dayMs;
    --days;
  }
  return CombineDateTime(days + static_cast<int64_t>(kUnixEpochDays), static_cast<int32_t>(rem));
}

TDateTime UnixMsToLocalDateTime(int64_t ms) {
  int64_t secs = ms / 1000;
  int64_t msRem = ms % 1000;
  if (msRem < 0) {
    msRem += 1000;
    --secs;
  }
  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  TDateTime date = 0, time = 0;
  TryEncodeDate(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, date);
  TryEncodeTime(tm.tm_hour, tm.tm_min, tm.tm_sec > 59 ? 59 : tm.tm_sec, static_cast<int>(msRem), time);
  int64_t d = 0;
  int32_t unused = 0;
  SplitDateTime(date, d, unused);
  return CombineDateTime(d, static_cast<int32_t>(std::llround(time * 86400000.0)));
}

int64_t UtcDateTimeToUnixMs(TDateTime utc) {
  int64_t days = 0;
  int32_t msOfDay = 0;
  SplitDateTime(utc, days, msOfDay);
  return (days - static_cast<int64_t>(kUnixEpochDays)) * 86400000 + msOfDay;
}

namespace {

// Seconds east of UTC in force at Unix second t in the process TZ (0 when the C library cannot
// tell). A function of t alone: localtime_r keeps no state between calls.
int64_t UtcOffsetAt(int64_t t) {
  const std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  if (!localtime_r(&tt, &tm)) return 0;
  return tm.tm_gmtoff;
}

}  // namespace

int64_t LocalDateTimeToUnixMs(TDateTime local) {
  // The wall time counted as if it were UTC; the instant is that less the offset that holds
  // there. Offsets never reach a day, and a zone changes its offset at most once within a day on
  // either side, so the offsets of the day before and the day after are the only candidates.
  const int64_t wallMs = UtcDateTimeToUnixMs(local);
  const int64_t wall = wallMs >= 0 ? wallMs / 1000 : -((999 - wallMs) / 1000);
  const int64_t before = UtcOffsetAt(wall - 86400);
  const int64_t after = UtcOffsetAt(wall + 86400);
  int64_t offset = before;  // the repeated hour of a fold, and the skipped hour of a gap
  if (UtcOffsetAt(wall - before) != before && UtcOffsetAt(wall - after) == after) offset = after;
  return wallMs - offset * 1000;
}

TDateTime ToUtcDateTime(std::chrono::system_clock::time_point t) { return UnixMsToUtcDateTime(UnixMsOf(t)); }

TDateTime ToLocalDateTime(std::chrono::system_clock::time_point t) { return UnixMsToLocalDateTime(UnixMsOf(t)); }

std::chrono::system_clock::time_point FromUtcDateTime(TDateTime utc) {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(UtcDateTimeToUnixMs(utc)));
}

std::chrono::system_clock::time_point FromLocalDateTime(TDateTime local) {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(LocalDateTimeToUnixMs(local)));
}

TDateTime Now() { return ToLocalDateTime(ClockNow()); }
TDateTime NowUTC() { return ToUtcDateTime(ClockNow()); }

}  // namespace platform
