// LocalDate and the calendar rules of the task schedules: weekday masks and monthly occurrences.
#include "scheduler/local_date.h"

#include <algorithm>
#include <cstring>

LocalDate::LocalDate() : time_(0) { std::memset(&fields_, 0, sizeof(fields_)); }

LocalDate::LocalDate(time_t t) : LocalDate() { Set(t); }

LocalDate::LocalDate(const LocalDate& other) : LocalDate() { Set(other.time_); }

LocalDate& LocalDate::operator=(const LocalDate& other) {
  if (this != &other) Set(other.time_);
  return *this;
}

bool LocalDate::Set(time_t t) {
  time_ = t;
  return Refresh();
}

bool LocalDate::Refresh() {
  struct tm fields;
  if (localtime_r(&time_, &fields) == nullptr) return false;
  fields_ = fields;
  fields_.tm_isdst = -1;
  return true;
}

bool IsWeekdayInMask(time_t t, int mask) {
  struct tm fields;
  if (localtime_r(&t, &fields) == nullptr) return false;
  return (mask & (1 << fields.tm_wday)) != 0;
}

int DaysInMonth(int year, int month) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month != 1) return kDays[month];
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return leap ? 29 : 28;
}

namespace {

constexpr int64_t kSecondsPerDay = 86400;

// Division and remainder rounded towards minus infinity; `b` is positive.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - (a % b < 0 ? 1 : 0); }
int64_t FloorMod(int64_t a, int64_t b) { return a - FloorDiv(a, b) * b; }

// The local clock at `t` as naive seconds (the local date and time read as
// if they were UTC), which orders clock readings across days.
bool ClockReading(time_t t, int64_t* reading) {
  struct tm fields;
  if (localtime_r(&t, &fields) == nullptr) return false;
  fields.tm_isdst = 0;
  *reading = static_cast<int64_t>(timegm(&fields));
  return true;
}

// How far the local clock runs ahead of UTC at `t`, in seconds.
bool OffsetAt(time_t t, int64_t* offset) {
  int64_t reading = 0;
  if (!ClockReading(t, &reading)) return false;
  *offset = reading - static_cast<int64_t>(t);
  return true;
}

// The time at which the local clock shows the naive seconds `wanted`, when
// the clock's offset two days before them and two days after is the one it
// shows them with; -1 when it is not, or when a time cannot be converted.
// No zone changes its offset twice within four days (between 1970 and 2038
// the closest changes lie almost a week apart), so no change lies between,
// and since two offsets differ by less than a day and a half, no other time
// shows `wanted`: this is the answer of the rule below without its mktime
// calls, which search years for a daylight-saving flag that a zone without
// daylight saving never shows, at a fraction of a millisecond each.
time_t OnlyTimeShowing(int64_t wanted) {
  constexpr int64_t kQuiet = 2 * kSecondsPerDay;
  int64_t before = 0;
  int64_t after = 0;
  if (!OffsetAt(static_cast<time_t>(wanted - kQuiet), &before) ||
      !OffsetAt(static_cast<time_t>(wanted + kQuiet), &after) || before != after) {
    return -1;
  }
  const time_t t = static_cast<time_t>(wanted - before);
  int64_t offset = 0;
  return OffsetAt(t, &offset) && offset == before ? t : -1;
}

}  // namespace

bool LocalDayAndClock(time_t t, int64_t* day, int* clock_seconds) {
  int64_t reading = 0;
  if (!ClockReading(t, &reading)) return false;
  *day = FloorDiv(reading, kSecondsPerDay);
  *clock_seconds = static_cast<int>(reading - *day * kSecondsPerDay);
  return true;
}

int WeekdayOfDay(int64_t day) {
  // 1970-01-01 was a Thursday.
  return static_cast<int>(FloorMod(day + 4, 7));
}

time_t LocalTimeOnDay(int64_t day, int clock_seconds) {
  const int64_t wanted = day * kSecondsPerDay + clock_seconds;
  const time_t only = OnlyTimeShowing(wanted);
  if (only != -1) return only;
  const time_t naive = static_cast<time_t>(wanted);
  struct tm wall;
  if (gmtime_r(&naive, &wall) == nullptr) return -1;
  // Each reading of daylight saving gives one candidate; a clock time shown
  // twice matches with both, and the earlier one counts.
  time_t first = -1;
  time_t any = -1;
  for (int dst : {-1, 0, 1}) {
    struct tm fields = wall;
    fields.tm_isdst = dst;
    const time_t t = mktime(&fields);
    if (t == -1) continue;
    any = t;
    int64_t reading = 0;
    if (ClockReading(t, &reading) && reading == wanted && (first == -1 || t < first)) first = t;
  }
  if (first != -1 || any == -1) return first;
  // No time shows the clock time: it lies in a gap. Within half a day of
  // mktime's guess the clock only moves forward apart from that one jump,
  // so the first time whose reading reaches the wanted one ends the gap.
  time_t low = any - kSecondsPerDay / 2;
  time_t high = any + kSecondsPerDay / 2;
  int64_t reading = 0;
  if (!ClockReading(low, &reading) || reading >= wanted) return -1;
  if (!ClockReading(high, &reading) || reading < wanted) return -1;
  while (high - low > 1) {
    const time_t middle = low + (high - low) / 2;
    if (!ClockReading(middle, &reading)) return -1;
    (reading >= wanted ? high : low) = middle;
  }
  return high;
}

namespace {

// The day number (as LocalDayAndClock counts) of day `mday` of month `month`
// (0-11) of `tm_year` (years since 1900).
int64_t DayNumber(int tm_year, int month, int mday) {
  struct tm date;
  std::memset(&date, 0, sizeof(date));
  date.tm_year = tm_year;
  date.tm_mon = month;
  date.tm_mday = mday;
  return FloorDiv(static_cast<int64_t>(timegm(&date)), kSecondsPerDay);
}

// The anchor's day and clock time in month `month` (0-11) of `tm_year`, the
// day clamped to the month's last day, by the rule of every calendar
// schedule (LocalTimeOnDay).
time_t OccurrenceIn(int tm_year, int month, const struct tm& anchor) {
  const int day = std::min(anchor.tm_mday, DaysInMonth(tm_year + 1900, month));
  const int clock = anchor.tm_hour * 3600 + anchor.tm_min * 60 + anchor.tm_sec;
  return LocalTimeOnDay(DayNumber(tm_year, month, day), clock);
}

}  // namespace

time_t NextMonthlyTime(time_t now, time_t anchor) {
  LocalDate current;
  LocalDate last;
  if (!current.Set(now) || !last.Set(anchor)) return -1;
  // The anchor's day is clamped per month rather than rolled over by mktime:
  // a roll-over would skip the short month and then keep the rolled day.
  int year = current.Fields().tm_year;
  int month = current.Fields().tm_mon;
  time_t t = OccurrenceIn(year, month, last.Fields());
  if (t == -1 || t >= now) return t;
  if (++month == 12) {
    month = 0;
    ++year;
  }
  return OccurrenceIn(year, month, last.Fields());
}

time_t NextDayGridTime(time_t after, time_t anchor, int step_days, int mask) {
  int64_t anchor_day = 0;
  int clock = 0;
  int64_t day = 0;
  int unused = 0;
  if (step_days <= 0 || !LocalDayAndClock(anchor, &anchor_day, &clock) ||
      !LocalDayAndClock(after, &day, &unused)) {
    return -1;
  }
  // The first grid day not before the date of `after`; the week that follows
  // holds every weekday a daily grid can meet, and a weekly grid meets one.
  day += FloorMod(anchor_day - day, step_days);
  const int days = step_days == 1 ? 8 : 2;
  for (int i = 0; i < days; ++i, day += step_days) {
    if ((mask & (1 << WeekdayOfDay(day))) == 0) continue;
    const time_t t = LocalTimeOnDay(day, clock);
    if (t == -1) return -1;
    if (t > after) return t;
  }
  return -1;
}
