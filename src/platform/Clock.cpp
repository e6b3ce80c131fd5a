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

// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

}  // namespace

// A function of t alone: localtime_r keeps no state between calls. It is the wall time that
// localtime_r shows, less t, not tm_gmtoff: a leap-second zone (right/...) also takes the leap seconds off, which tm_gmtoff leaves out. A leap second itself
// (23:59:60) counts as 23:59:59, since a date-time cannot show it. Both directions of the
// conversion use this offset, so a local time read back gives the instant it was made from.
int64_t UtcOffsetAt(int64_t t) {
  const std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  if (!localtime_r(&tt, &tm)) return 0;
  const int64_t days = DaysFromCivil(int64_t{tm.tm_year} + 1900, tm.tm_mon + 1, tm.tm_mday);
  const int64_t wall = days * 86400 + tm.tm_hour * 3600 + tm.tm_min * 60 + (tm.tm_sec > 59 ? 59 : tm.tm_sec);
  return wall - t;
}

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
  const int64_t secs = ms >= 0 ? ms / 1000 : -((999 - ms) / 1000);
  return UnixMsToUtcDateTime(ms + UtcOffsetAt(secs) * 1000);
}

int64_t UtcDateTimeToUnixMs(TDateTime utc) {
  int64_t days = 0;
  int32_t msOfDay = 0;
  SplitDateTime(utc, days, msOfDay);
  return (days - static_cast<int64_t>(kUnixEpochDays)) * 86400000 + msOfDay;
}

int64_t LocalDateTimeToUnixMs(TDateTime local) {
  // The wall time counted as if it were UTC; an instant t shows it when t + offset(t) == wall.
  // Offsets never reach a day, so every such t lies within a day of wall, and its offset is one
  // that holds somewhere in that window. A zone may change its offset more than once there (a
  // change of zone and a leap second a few hours apart), so the candidates are gathered rather
  // than assumed: the offsets a day before and a day after, and for each candidate o the offset
  // at wall - o, until no new one turns up. A candidate o is a reading when the offset at
  // wall - o is o itself; of several readings (a repeated hour, the second a leap second
  // repeats) the earliest instant is taken, the offset in force before the change.
  const int64_t wallMs = UtcDateTimeToUnixMs(local);
  const int64_t wall = wallMs >= 0 ? wallMs / 1000 : -((999 - wallMs) / 1000);
  const auto shown = [wall](int64_t t) { return t + UtcOffsetAt(t) - wall; };  // < 0: before wall
  struct Candidate {
    int64_t offset;
    int64_t offsetThere;  // the offset at wall - offset
  };
  constexpr int kMaxCandidates = 16;
  Candidate candidates[kMaxCandidates];
  int count = 0;
  const auto add = [&](int64_t offset) {
    for (int i = 0; i < count; ++i)
      if (candidates[i].offset == offset) return;
    if (count < kMaxCandidates) candidates[count++] = {offset, 0};
  };
  add(UtcOffsetAt(wall - 86400));
  add(UtcOffsetAt(wall + 86400));
  for (int i = 0; i < count; ++i) {
    candidates[i].offsetThere = UtcOffsetAt(wall - candidates[i].offset);
    add(candidates[i].offsetThere);
  }
  bool found = false;
  int64_t offset = 0;
  for (int i = 0; i < count; ++i)
    if (candidates[i].offsetThere == candidates[i].offset && (!found || candidates[i].offset > offset)) {
      offset = candidates[i].offset;
      found = true;
    }
  if (!found) {
    // No instant shows the wall time: it lies in an hour a change skips, or between changes
    // the candidates did not reach. Find by bisection the second `before` that shows a time
    // before wall while the next one does not: the next one shows wall exactly, or `before` is
    // the last second ahead of a skip, whose offset reads the skipped time (the offset in force
    // before the change, as for a repeated hour). The search starts from the latest candidate
    // instant showing a time before wall and the earliest one after it showing a later time,
    // and a day either side of wall where there is none.
    int64_t before = wall - 86400 - 1, after = wall + 86400;
    for (int i = 0; i < count; ++i) {
      const int64_t t = wall - candidates[i].offset;
      if (candidates[i].offsetThere < candidates[i].offset && t > before) before = t;
    }
    for (int i = 0; i < count; ++i) {
      const int64_t t = wall - candidates[i].offset;
      if (candidates[i].offsetThere > candidates[i].offset && t > before && t < after) after = t;
    }
    bool exact = false;
    while (!exact && after - before > 1) {
      const int64_t mid = before + (after - before) / 2;
      const int64_t s = shown(mid);
      exact = s == 0;
      (s < 0 ? before : after) = mid;
    }
    offset = exact ? wall - after : UtcOffsetAt(before);
  }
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
