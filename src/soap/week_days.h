// week_days.h -- the weekday mask of a schedule and its day bits.
#pragma once

// A schedule's days as an OR of the day bits; 127 is every day. Held as an
// int so that every combination is a valid value.
typedef int WeekDays;

enum WeekDayBit {
  WEEKDAY_SUNDAY = 1,
  WEEKDAY_MONDAY = 2,
  WEEKDAY_TUESDAY = 4,
  WEEKDAY_WEDNESDAY = 8,
  WEEKDAY_THURSDAY = 16,
  WEEKDAY_FRIDAY = 32,
  WEEKDAY_SATURDAY = 64,
};
