// The time base: the process clock (with a seam for tests), stored times,
// time-zone offsets and time formatting.
//
// Stored times are UTC epoch seconds held in 32-bit ints (as the schedule and
// the configuration keep them), so normalizeTime and denormalizeTime are the
// identity apart from the width. Time-zone offsets are minutes west of UTC
// (UTC+1 is -60), the sign convention of the management clients.
#pragma once

#include <ctime>
#include <functional>
#include <string>

// The current time (UTC epoch seconds): time(nullptr), or the test clock when
// one is set. Safe from any thread.
time_t Now();

// Makes Now() answer `clock()` from now on, process-wide; an empty function
// restores the system clock. Intended for tests only. Safe from any thread;
// `clock` must be safe to call from any thread.
void SetClockForTest(std::function<time_t()> clock);

// A system time as a stored time (the identity, narrowed to 32 bits).
int normalizeTime(time_t t);

// A stored time as a system time (the identity, widened).
time_t denormalizeTime(int stored);

// The server's current offset from UTC in minutes west (UTC+2 gives -120),
// taken at Now() so that it follows daylight-saving changes.
int getTimezone();

// The server's offset from UTC at `t` in minutes west, as its local time
// shows `t` (daylight saving included); 0 when `t` cannot be converted.
int getTimezoneAt(time_t t);

// The time `t` as the client sees it: `t` unchanged when `clientZone` is -1
// (the client gave none), otherwise t + (serverZone - clientZone) * 60.
// Zones are minutes west of UTC.
time_t adjustTime(time_t t, int serverZone, int clientZone);

// Formats for FormatTime; all show local time.
enum TimeFormat : int {
  kTimeDateTime = 0,      // "2024-03-05 14:07:09"
  kTimeDate = 1,          // "2024-03-05"
  kTimeTime = 2,          // "14:07:09"
  kTimeDateTimeZone = 3,  // "2024-03-05 14:07:09 +0100"
};

// `t` (UTC epoch seconds) as local time in `format` (TimeFormat; an unknown
// value gives kTimeDateTime). Uses localtime_r only.
std::string FormatTime(time_t t, int format = kTimeDateTime);

// `t` as UTC in kTimeDateTime form (gmtime_r).
std::string FormatTimeUtc(time_t t);
