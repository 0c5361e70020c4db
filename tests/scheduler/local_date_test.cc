// The calendar helper: weekday masks and monthly occurrences in local time.
#include "scheduler/local_date.h"

#include "scheduler_test_support.h"

namespace {

using sched_test::At;
using sched_test::Show;

TEST(WeekdayMaskTest, MasksByLocalWeekday) {
  // 2024-05-06 is a Monday; 00:30 there is Sunday in UTC.
  struct {
    const char* time;
    int mask;
    bool expected;
  } cases[] = {
      {"2024-05-06 00:30:00", 127, true},  {"2024-05-06 00:30:00", 0, false},
      {"2024-05-06 00:30:00", 2, true},    {"2024-05-06 00:30:00", 1, false},
      {"2024-05-05 23:59:59", 2, false},   {"2024-05-05 23:59:59", 1, true},
      {"2024-05-11 12:00:00", 64, true},   {"2024-05-11 12:00:00", 63, false},
      {"2024-05-07 12:00:00", 127 & ~4, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsWeekdayInMask(At(c.time), c.mask), c.expected) << c.time << " mask " << c.mask;
  }
}

TEST(NextMonthlyTimeTest, OccurrenceNotBeforeNow) {
  struct {
    const char* now;
    const char* anchor;
    const char* expected;
  } cases[] = {
      {"2024-06-10 12:00:00", "2024-01-15 03:00:00", "2024-06-15 03:00:00"},
      {"2024-06-20 12:00:00", "2024-01-15 03:00:00", "2024-07-15 03:00:00"},
      // Equal to now is not in the past.
      {"2024-06-15 03:00:00", "2024-01-15 03:00:00", "2024-06-15 03:00:00"},
      {"2024-06-15 03:00:01", "2024-01-15 03:00:00", "2024-07-15 03:00:00"},
      {"2024-12-20 00:00:00", "2024-01-15 03:00:00", "2025-01-15 03:00:00"},
      // Short months take their last day; the next month returns to the day.
      {"2024-04-10 00:00:00", "2024-01-31 22:00:00", "2024-04-30 22:00:00"},
      {"2024-04-30 23:00:00", "2024-01-31 22:00:00", "2024-05-31 22:00:00"},
      {"2023-02-01 00:00:00", "2024-01-31 22:00:00", "2023-02-28 22:00:00"},
      {"2024-02-01 00:00:00", "2024-01-30 22:00:00", "2024-02-29 22:00:00"},
      // The local time of day survives both daylight-saving changes.
      {"2024-03-20 00:00:00", "2024-01-25 02:30:00", "2024-03-25 02:30:00"},
      {"2024-10-26 00:00:00", "2024-07-27 12:00:00", "2024-10-27 12:00:00"},
      // On the nights of the changes themselves, the rule of LocalTimeOnDay:
      // a skipped time when the gap ends, a repeated one at its first showing.
      {"2027-03-20 00:00:00", "2027-01-28 02:30:00", "2027-03-28 01:00:00Z"},
      {"2027-10-30 00:00:00", "2027-01-31 02:30:00", "2027-10-31 00:30:00Z"},
      // Past the first showing: next month.
      {"2027-10-31 00:30:01Z", "2027-01-31 02:30:00", "2027-11-30 02:30:00"},
  };
  for (const auto& c : cases) {
    const time_t result = NextMonthlyTime(At(c.now), At(c.anchor));
    EXPECT_EQ(result, At(c.expected)) << "now " << c.now << " anchor " << c.anchor << ": "
                                      << Show(result);
  }
}

// The local clock time on a day, across the gaps and repeated hours of
// daylight-saving changes, including one at midnight and one of half an
// hour.
TEST(LocalTimeOnDayTest, GapsGiveTheirEndAndRepeatsTheirFirst) {
  const struct {
    const char* zone;
    int year, month, day;
    const char* clock;
    const char* expected;  // UTC
  } cases[] = {
      {"Europe/Berlin", 2024, 3, 31, "01:59:59", "2024-03-31 00:59:59Z"},
      {"Europe/Berlin", 2024, 3, 31, "02:00:00", "2024-03-31 01:00:00Z"},
      {"Europe/Berlin", 2024, 3, 31, "02:30:00", "2024-03-31 01:00:00Z"},
      {"Europe/Berlin", 2024, 3, 31, "03:00:00", "2024-03-31 01:00:00Z"},
      {"Europe/Berlin", 2024, 10, 27, "02:30:00", "2024-10-27 00:30:00Z"},
      {"Europe/Berlin", 2024, 10, 27, "03:00:00", "2024-10-27 02:00:00Z"},
      {"Europe/Berlin", 2024, 7, 1, "00:30:00", "2024-06-30 22:30:00Z"},
      {"America/New_York", 2024, 3, 10, "02:30:00", "2024-03-10 07:00:00Z"},
      {"America/New_York", 2024, 11, 3, "01:30:00", "2024-11-03 05:30:00Z"},
      {"America/New_York", 2024, 11, 3, "02:30:00", "2024-11-03 07:30:00Z"},
      {"America/Havana", 2024, 3, 10, "00:30:00", "2024-03-10 05:00:00Z"},
      {"America/Havana", 2024, 11, 3, "00:30:00", "2024-11-03 04:30:00Z"},
      {"Australia/Lord_Howe", 2024, 10, 6, "02:15:00", "2024-10-05 15:30:00Z"},
      {"Australia/Lord_Howe", 2024, 4, 7, "01:45:00", "2024-04-06 14:45:00Z"},
  };
  for (const auto& c : cases) {
    const sched_test::ZoneScope zone(c.zone);
    struct tm date {};
    date.tm_year = c.year - 1900;
    date.tm_mon = c.month - 1;
    date.tm_mday = c.day;
    const int64_t day = timegm(&date) / 86400;
    int hours = 0, minutes = 0, seconds = 0;
    ASSERT_EQ(std::sscanf(c.clock, "%d:%d:%d", &hours, &minutes, &seconds), 3);
    const time_t t = LocalTimeOnDay(day, hours * 3600 + minutes * 60 + seconds);
    EXPECT_EQ(t, At(c.expected)) << c.zone << " " << c.year << "-" << c.month << "-" << c.day
                                 << " " << c.clock << ": " << Show(t);
    int64_t shown_day = 0;
    int clock = 0;
    ASSERT_TRUE(LocalDayAndClock(t, &shown_day, &clock));
    EXPECT_EQ(shown_day, day) << c.zone << " " << c.clock;
    EXPECT_EQ(WeekdayOfDay(shown_day), LocalDate(t).Fields().tm_wday) << c.zone << " " << c.clock;
  }
}

// The clock time on each day of two years, against the offsets the clock
// shows every three hours around it: the earliest time that shows it or,
// when none does, the time at which the clock jumps past it. Zones without
// daylight saving, with it, with a half-hour change and with changes at
// midnight; on days next to a change and far from one.
TEST(LocalTimeOnDayTest, AgreesWithTheClockOnEveryDay) {
  auto reading = [](time_t t) {
    struct tm fields;
    if (localtime_r(&t, &fields) == nullptr) return int64_t{-1};
    return static_cast<int64_t>(timegm(&fields));
  };
  for (const char* name : {"Asia/Kolkata", "Europe/Berlin", "America/New_York",
                           "Australia/Lord_Howe", "America/Havana"}) {
    const sched_test::ZoneScope zone(name);
    for (int year : {2027, 2037}) {
      struct tm date {};
      date.tm_year = year - 1900;
      date.tm_mday = 1;
      const int64_t first_day = timegm(&date) / 86400;
      for (int64_t day = first_day; day < first_day + 365; ++day) {
        for (int clock : {0, 30 * 60, 105 * 60, 150 * 60, 86399}) {
          const int64_t wanted = day * 86400 + clock;
          time_t earliest = -1;
          for (int hours = -15; hours <= 15; hours += 3) {
            struct tm probe;
            const time_t at = static_cast<time_t>(wanted + hours * 3600);
            ASSERT_NE(localtime_r(&at, &probe), nullptr);
            const time_t t = static_cast<time_t>(wanted - probe.tm_gmtoff);
            if (reading(t) == wanted && (earliest == -1 || t < earliest)) earliest = t;
          }
          const time_t t = LocalTimeOnDay(day, clock);
          if (earliest != -1) {
            ASSERT_EQ(t, earliest)
                << name << " day " << day << " clock " << clock << ": " << Show(t);
          } else {
            ASSERT_TRUE(reading(t - 1) < wanted && reading(t) > wanted)
                << name << " day " << day << " clock " << clock << ": " << Show(t);
          }
        }
      }
    }
  }
}

TEST(LocalDateTest, FreshDateIsDefinedAndAssignmentRefreshes) {
  LocalDate fresh;
  EXPECT_EQ(fresh.Time(), 0);
  EXPECT_EQ(fresh.Fields().tm_mday, 0);

  LocalDate summer(At("2024-07-01 12:00:00"));
  EXPECT_EQ(summer.Fields().tm_isdst, -1);
  EXPECT_EQ(summer.Fields().tm_hour, 12);
  fresh = summer;
  EXPECT_EQ(fresh.Time(), summer.Time());
  EXPECT_EQ(fresh.Fields().tm_mon, 6);
  EXPECT_TRUE(summer > LocalDate(At("2024-06-30 12:00:00")));
}

TEST(LocalDateTest, DaysInMonth) {
  EXPECT_EQ(DaysInMonth(2024, 1), 29);
  EXPECT_EQ(DaysInMonth(2023, 1), 28);
  EXPECT_EQ(DaysInMonth(1900, 1), 28);
  EXPECT_EQ(DaysInMonth(2000, 1), 29);
  EXPECT_EQ(DaysInMonth(2024, 3), 30);
  EXPECT_EQ(DaysInMonth(2024, 11), 31);
}

}  // namespace
