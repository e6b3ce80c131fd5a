// The injectable clock. Every "now" of the library comes from here, so tests can fix the time.
#pragma once

#include <chrono>
#include <functional>

#include "SysUtils.h"

namespace platform {

using ClockFunction = std::function<std::chrono::system_clock::time_point()>;

// The current instant (the system clock unless a test has set another).
std::chrono::system_clock::time_point ClockNow();
void SetClock(ClockFunction clock);
void ResetClock();

// Local and UTC date-times (days since 1899-12-30) of the clock's instant, local by the process TZ.
TDateTime Now();
TDateTime NowUTC();

// Conversions between Unix times in milliseconds and date-times: 64-bit all the way, so every
// date of the years 1 to 9999 converts (local by the process TZ, through localtime_r).
// A local wall time maps to one instant whatever was converted before: a time in the hour that an
// autumn change repeats is read with the offset in force before the change (the daylight-saving
// reading, the earlier of the two instants, as Windows and Python's zoneinfo with fold=0 read it),
// and a time in the hour that a spring change skips is read with that same earlier offset too
// (02:30 in Berlin on a spring change day is 01:30 UTC, which is 03:30 summer time).
// Under a leap-second zone (TZ=right/...) the local time is the one localtime_r shows, leap
// seconds taken off, and a local time converts back with the same correction; the leap second
// itself shows as 23:59:59.
TDateTime UnixMsToUtcDateTime(int64_t ms);
TDateTime UnixMsToLocalDateTime(int64_t ms);
int64_t UtcDateTimeToUnixMs(TDateTime utc);
int64_t LocalDateTimeToUnixMs(TDateTime local);

// Seconds to add to the Unix second t to get its local wall time in the process TZ (0 when the C
// library cannot tell), leap seconds taken off under a leap-second zone: the offset the
// conversions above use, for callers that keep it rather than convert each time.
int64_t UtcOffsetAt(int64_t t);

// Conversions between instants and date-times. The clock's time points count nanoseconds and
// hold only the years 1678 to 2261; use the millisecond forms above for any other date.
TDateTime ToLocalDateTime(std::chrono::system_clock::time_point t);
TDateTime ToUtcDateTime(std::chrono::system_clock::time_point t);
std::chrono::system_clock::time_point FromUtcDateTime(TDateTime utc);
// Local date-time to instant (the process TZ; the repeated and the skipped hour as above).
std::chrono::system_clock::time_point FromLocalDateTime(TDateTime local);

}  // namespace platform
