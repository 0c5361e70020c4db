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

// The anchor's day and time of day in month `month` (0-11) of `tm_year`
// (years since 1900), the day clamped to the month's last day. mktime is
// left to settle daylight saving.
time_t OccurrenceIn(int tm_year, int month, const struct tm& anchor) {
  struct tm fields;
  std::memset(&fields, 0, sizeof(fields));
  fields.tm_year = tm_year;
  fields.tm_mon = month;
  fields.tm_mday = std::min(anchor.tm_mday, DaysInMonth(tm_year + 1900, month));
  fields.tm_hour = anchor.tm_hour;
  fields.tm_min = anchor.tm_min;
  fields.tm_sec = anchor.tm_sec;
  fields.tm_isdst = -1;
  return mktime(&fields);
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
