// LocalDate and the calendar rules of the task schedules: weekday masks and monthly occurrences.
#pragma once

#include <cstdint>
#include <ctime>

// A system time paired with its broken-down form in the process's local time
// zone. After every setting the daylight-saving flag of the fields is -1, so
// that mktime decides daylight saving itself when the fields are turned back
// into a time. A fresh date holds time 0 with all fields zero.
class LocalDate {
 public:
  LocalDate();
  explicit LocalDate(time_t t);
  LocalDate(const LocalDate& other);

  // Takes the other date's time and refreshes the fields from it.
  LocalDate& operator=(const LocalDate& other);

  // Stores `t` and refreshes the fields from it. False when localtime cannot
  // convert `t`; the fields are then left as they were.
  bool Set(time_t t);

  // Fills the fields from localtime of the stored time and sets the
  // daylight-saving flag to -1. False (fields unchanged) when localtime fails.
  bool Refresh();

  // The time that the fields were last filled from.
  time_t Time() const { return time_; }

  // The broken-down local fields; a caller may change them and hand them to
  // mktime, then Set the result.
  struct tm& Fields() { return fields_; }
  const struct tm& Fields() const { return fields_; }

  // Order of two dates by their times.
  bool operator>(const LocalDate& other) const { return time_ > other.time_; }

 private:
  struct tm fields_;
  time_t time_;
};

// True when the local weekday of `t` has its bit (1 << weekday, Sunday = 0)
// set in `mask`: Sunday 1, Monday 2, ... Saturday 64. False when localtime
// cannot convert `t`.
bool IsWeekdayInMask(time_t t, int mask);

// The monthly occurrence of `anchor`'s day of the month and local time of day
// that is not earlier than `now`: this month's when it is not in the past,
// otherwise next month's. In a month shorter than the anchor's day the
// occurrence falls on that month's last day; the following months return to
// the anchor's day (the 31st runs on 31 January, 28/29 February, 31 March).
// The time of day on a night of a daylight-saving change follows
// LocalTimeOnDay, as daily and weekly schedules do. Returns -1 when a time
// cannot be converted.
time_t NextMonthlyTime(time_t now, time_t anchor);

// Days of month `month` (0 = January) of `year` (full year, e.g. 2024).
int DaysInMonth(int year, int month);

// The local date of `t` as a day number (days since 1970-01-01 of the local
// calendar), and its seconds since local midnight as the clock shows them;
// false when localtime cannot convert `t`.
bool LocalDayAndClock(time_t t, int64_t* day, int* clock_seconds);

// The weekday of day number `day` (Sunday = 0).
int WeekdayOfDay(int64_t day);

// The first time at which the local clock shows day number `day` at
// `clock_seconds` past midnight: the one rule by which every calendar
// schedule keeps its clock time. A clock time that the night's change to
// daylight saving skips gives the first time after the gap; one that the
// change back shows twice gives the earlier. -1 when it cannot be converted.
// A few conversions of the C library away from a change of offset, so that
// a walk over thousands of days stays cheap.
time_t LocalTimeOnDay(int64_t day, int clock_seconds);

// The first run strictly after `after` of a schedule that runs at the local
// clock time of `anchor` every `step_days` local days from `anchor`'s date,
// on the days whose weekday has its bit in `mask` (as IsWeekdayInMask).
// Counting days rather than seconds keeps the clock time across changes of
// daylight saving. -1 when no grid day within a week of `after`'s date (a
// step further for steps of more than a day) is in the mask, or when a time
// cannot be converted.
time_t NextDayGridTime(time_t after, time_t anchor, int step_days, int mask);
