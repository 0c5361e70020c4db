// Next-run times of task schedules on an injected clock, in a zone with daylight saving.
#include <climits>
#include <cstdint>
#include <vector>

#include "../support/thread_cpu_time.h"
#include "scheduler/hoz_task_scheduled_object.h"
#include "scheduler_test_support.h"

namespace {

using sched_test::At;
using sched_test::Show;

// A schedule with nothing to do: only its times are under test.
class IdleTask : public CHozTaskScheduledObject {
 public:
  using CHozTaskScheduledObject::CHozTaskScheduledObject;
  void Execute() override {}
};

// Times are the server's clock: when a run ended, when the next one starts.
// Only the start is as the client gives it (its view, when it gave an
// offset of another zone).
struct RunEnd {
  const char* ended;     // clock when a run ended
  const char* expected;  // when the next run the scheduler then computes starts
};

struct NextRunCase {
  const char* name;
  int32_t periodicity;
  const char* start;
  const char* created;  // clock when the task is built and added
  const char* first;    // first next run time
  std::vector<RunEnd> runs = {};
  uint32_t weekDays = 127;
  uint32_t hours = 0;
  uint32_t seconds = 0;
  int32_t offset = -1;
  const char* zone = "Europe/Berlin";  // the daemon's time zone
  int32_t server_offset = -1;          // the daemon's when the schedule was set
};

std::ostream& operator<<(std::ostream& out, const NextRunCase& c) { return out << c.name; }

constexpr uint32_t kSunday = 1, kMonday = 2, kTuesday = 4, kWednesday = 8,
                   kMonToFri = 2 + 4 + 8 + 16 + 32;
constexpr const char* kNewYork = "America/New_York";
constexpr const char* kKolkata = "Asia/Kolkata";
constexpr const char* kLordHowe = "Australia/Lord_Howe";

const NextRunCase kCases[] = {
    // Grids keep the phase of the start; future starts come first.
    {.name = "HourlyPastStart", .periodicity = kPeriodHourly, .start = "2024-05-06 10:00:00",
     .created = "2024-05-06 12:30:00", .first = "2024-05-06 13:00:00",
     .runs = {{"2024-05-06 13:00:05", "2024-05-06 14:00:00"}}},
    {.name = "HourlyFutureStart", .periodicity = kPeriodHourly, .start = "2024-05-06 14:00:00",
     .created = "2024-05-06 12:30:00", .first = "2024-05-06 14:00:00",
     .runs = {{"2024-05-06 14:00:02", "2024-05-06 15:00:00"}}},
    {.name = "DailyOverrunSkipsMissedDays", .periodicity = kPeriodDaily,
     .start = "2024-05-06 03:15:00", .created = "2024-05-06 09:00:00",
     .first = "2024-05-07 03:15:00", .runs = {{"2024-05-10 08:00:00", "2024-05-11 03:15:00"}}},
    {.name = "Weekly", .periodicity = kPeriodWeekly, .start = "2024-05-06 03:00:00",
     .created = "2024-05-08 10:00:00", .first = "2024-05-13 03:00:00",
     .runs = {{"2024-05-13 03:30:00", "2024-05-20 03:00:00"}}},
    {.name = "UserDefinedHoursAndSeconds", .periodicity = kPeriodUserDefined,
     .start = "2024-05-06 00:00:00", .created = "2024-05-06 12:00:00",
     .first = "2024-05-06 15:01:30", .runs = {{"2024-05-06 15:02:00", "2024-05-06 20:02:00"}},
     .hours = 5, .seconds = 30},
    {.name = "OneTimeFuture", .periodicity = kPeriodOneTime, .start = "2024-05-06 14:00:00",
     .created = "2024-05-06 12:00:00", .first = "2024-05-06 14:00:00",
     .runs = {{"2024-05-06 14:00:05", "-"}}},
    {.name = "OneTimePast", .periodicity = kPeriodOneTime, .start = "2024-05-06 10:00:00",
     .created = "2024-05-06 12:00:00", .first = "-"},
    {.name = "NoPeriodicity", .periodicity = -1, .start = "2024-05-06 14:00:00",
     .created = "2024-05-06 12:00:00", .first = "2024-05-06 14:00:00",
     .runs = {{"2024-05-06 14:00:05", "-"}}},
    {.name = "UnknownPeriodicityPastStart", .periodicity = 9, .start = "2024-05-06 10:00:00",
     .created = "2024-05-06 12:00:00", .first = "-"},

    // Weekday masks (local weekday of the time).
    {.name = "DailyMonToFriAfterFriday", .periodicity = kPeriodDaily,
     .start = "2024-05-10 22:00:00", .created = "2024-05-10 12:00:00",
     .first = "2024-05-10 22:00:00", .runs = {{"2024-05-10 22:10:00", "2024-05-13 22:00:00"}},
     .weekDays = kMonToFri},
    {.name = "FutureStartOnExcludedDayStillRuns", .periodicity = kPeriodDaily,
     .start = "2024-05-11 10:00:00", .created = "2024-05-10 12:00:00",
     .first = "2024-05-11 10:00:00", .runs = {{"2024-05-11 10:05:00", "2024-05-13 10:00:00"}},
     .weekDays = kMonToFri},
    {.name = "MaskZeroNeverRuns", .periodicity = kPeriodDaily, .start = "2024-05-06 03:00:00",
     .created = "2024-05-06 12:00:00", .first = "-", .weekDays = 0},
    {.name = "ShortIntervalResumesOnNextAllowedDay", .periodicity = kPeriodUserDefined,
     .start = "2024-05-11 00:00:00", .created = "2024-05-11 12:00:00",
     .first = "2024-05-13 00:00:00", .runs = {{"2024-05-13 00:00:03", "2024-05-13 00:00:04"}},
     .weekDays = kMonday, .seconds = 1},
    {.name = "HourlyMaskSkipsToNextAllowedDay", .periodicity = kPeriodHourly,
     .start = "2024-05-11 00:30:00", .created = "2024-05-11 12:00:00",
     .first = "2024-05-12 00:30:00", .runs = {{"2024-05-12 23:40:00", "2024-05-19 00:30:00"}},
     .weekDays = kSunday},
    {.name = "WeeklyOnExcludedWeekdayNeverRuns", .periodicity = kPeriodWeekly,
     .start = "2024-05-07 10:00:00", .created = "2024-05-08 12:00:00", .first = "-",
     .weekDays = kMonday},
    // 00:30 on a Monday in Berlin is still Sunday in UTC.
    {.name = "LocalWeekdayNearMidnight", .periodicity = kPeriodDaily,
     .start = "2024-05-06 00:30:00", .created = "2024-05-06 01:00:00",
     .first = "2024-05-13 00:30:00", .runs = {{"2024-05-13 00:31:00", "2024-05-20 00:30:00"}},
     .weekDays = kMonday},

    // Daily and weekly keep the local clock time of their start across
    // daylight-saving changes (Berlin: 31 March 02:00 -> 03:00, 27 October
    // 03:00 -> 02:00; New York: 10 March 02:00 -> 03:00, 3 November 02:00 ->
    // 01:00). A clock time the night skips runs when the gap ends; one it
    // shows twice runs at the first, once.
    {.name = "DailyFromWinterAcrossSpringGap", .periodicity = kPeriodDaily,
     .start = "2024-01-10 02:30:00", .created = "2024-03-30 12:00:00",
     .first = "2024-03-31 03:00:00",
     .runs = {{"2024-03-31 03:00:05", "2024-04-01 02:30:00"},
              {"2024-04-01 02:30:05", "2024-04-02 02:30:00"}}},
    {.name = "DailyFromWinterAtTheRepeatedHourRunsOnce", .periodicity = kPeriodDaily,
     .start = "2024-01-10 02:30:00", .created = "2024-10-26 12:00:00",
     .first = "2024-10-27 00:30:00Z",
     .runs = {{"2024-10-27 00:30:05Z", "2024-10-28 02:30:00"},
              {"2024-10-28 02:30:05", "2024-10-29 02:30:00"}}},
    {.name = "DailyFromSummerAfterFallChange", .periodicity = kPeriodDaily,
     .start = "2024-07-01 02:30:00", .created = "2024-11-02 12:00:00",
     .first = "2024-11-03 02:30:00", .runs = {{"2024-11-03 02:30:05", "2024-11-04 02:30:00"}},
     .zone = kNewYork},
    // The run ended after the second 01:30 of the night: still none that day.
    {.name = "DailyAtTheRepeatedHourRunsOnceNewYork", .periodicity = kPeriodDaily,
     .start = "2024-07-01 01:30:00", .created = "2024-11-02 12:00:00",
     .first = "2024-11-03 05:30:00Z", .runs = {{"2024-11-03 06:35:00Z", "2024-11-04 01:30:00"}},
     .zone = kNewYork},
    {.name = "DailyAcrossSpringGapNewYork", .periodicity = kPeriodDaily,
     .start = "2024-01-08 02:30:00", .created = "2024-03-09 12:00:00",
     .first = "2024-03-10 07:00:00Z", .runs = {{"2024-03-10 03:00:05", "2024-03-11 02:30:00"}},
     .zone = kNewYork},
    // Set in summer on a Monday, Monday to Friday: after the change the runs
    // stay on those nights at 00:30.
    {.name = "MonToFriNightsAfterFallChange", .periodicity = kPeriodDaily,
     .start = "2024-07-01 00:30:00", .created = "2024-11-01 12:00:00",
     .first = "2024-11-04 00:30:00",
     .runs = {{"2024-11-04 00:30:05", "2024-11-05 00:30:00"},
              {"2024-11-05 00:30:05", "2024-11-06 00:30:00"},
              {"2024-11-06 00:30:05", "2024-11-07 00:30:00"},
              {"2024-11-07 00:30:05", "2024-11-08 00:30:00"},
              {"2024-11-08 00:30:05", "2024-11-11 00:30:00"}},
     .weekDays = kMonToFri, .zone = kNewYork},
    {.name = "MonToFriNightsAfterSpringChange", .periodicity = kPeriodDaily,
     .start = "2024-01-08 00:30:00", .created = "2024-03-29 12:00:00",
     .first = "2024-04-01 00:30:00", .runs = {{"2024-04-01 00:30:05", "2024-04-02 00:30:00"}},
     .weekDays = kMonToFri},
    {.name = "WeeklyKeepsWeekdayAndClockTimeAcrossFallChange", .periodicity = kPeriodWeekly,
     .start = "2024-07-01 00:30:00", .created = "2024-10-22 12:00:00",
     .first = "2024-10-28 00:30:00", .runs = {{"2024-10-28 00:30:05", "2024-11-04 00:30:00"}},
     .weekDays = kMonday},
    // A week's step lands on the start's weekday only: the other days of
    // the mask never come.
    {.name = "WeeklyRunsOnItsStartWeekdayOnly", .periodicity = kPeriodWeekly,
     .start = "2024-05-06 03:00:00", .created = "2024-05-06 04:00:00",
     .first = "2024-05-13 03:00:00", .runs = {{"2024-05-13 03:00:05", "2024-05-20 03:00:00"}},
     .weekDays = kMonday | kWednesday},
    // A run that ended late skips the missed days, not the clock time.
    {.name = "DailyOverrunAcrossSpringGap", .periodicity = kPeriodDaily,
     .start = "2024-01-10 02:30:00", .created = "2024-03-29 12:00:00",
     .first = "2024-03-30 02:30:00", .runs = {{"2024-03-31 05:00:00", "2024-04-01 02:30:00"}}},
    // Intervals count elapsed time across the change.
    {.name = "SixHoursAcrossSpringGap", .periodicity = kPeriodUserDefined,
     .start = "2024-03-30 20:00:00", .created = "2024-03-30 21:00:00",
     .first = "2024-03-31 03:00:00", .runs = {{"2024-03-31 03:00:05", "2024-03-31 09:00:00"}},
     .hours = 6},

    // Monthly: the start's day and local time of day.
    {.name = "MonthlyBeforeTheDay", .periodicity = kPeriodMonthly, .start = "2024-01-15 03:00:00",
     .created = "2024-02-10 12:00:00", .first = "2024-02-15 03:00:00",
     .runs = {{"2024-02-15 03:00:02", "2024-03-15 03:00:00"}}},
    {.name = "MonthlyAfterTheDay", .periodicity = kPeriodMonthly, .start = "2024-01-15 03:00:00",
     .created = "2024-02-20 12:00:00", .first = "2024-03-15 03:00:00"},
    {.name = "MonthlyIgnoresMask", .periodicity = kPeriodMonthly, .start = "2024-01-15 03:00:00",
     .created = "2024-02-10 12:00:00", .first = "2024-02-15 03:00:00", .weekDays = 0},
    {.name = "MonthlyAcrossYearEnd", .periodicity = kPeriodMonthly, .start = "2024-11-20 08:00:00",
     .created = "2024-12-21 09:00:00", .first = "2025-01-20 08:00:00",
     .runs = {{"2025-01-20 08:00:05", "2025-02-20 08:00:00"}}},
    {.name = "Monthly31stUsesLastDayOfShortMonths", .periodicity = kPeriodMonthly,
     .start = "2024-01-31 10:00:00", .created = "2024-01-31 09:00:00",
     .first = "2024-01-31 10:00:00",
     .runs = {{"2024-01-31 10:05:00", "2024-02-29 10:00:00"},
              {"2024-02-29 10:05:00", "2024-03-31 10:00:00"},
              {"2024-03-31 10:05:00", "2024-04-30 10:00:00"},
              {"2024-04-30 10:05:00", "2024-05-31 10:00:00"}}},
    {.name = "Monthly29thOutsideLeapYear", .periodicity = kPeriodMonthly,
     .start = "2025-01-29 06:00:00", .created = "2025-01-30 00:00:00",
     .first = "2025-02-28 06:00:00", .runs = {{"2025-02-28 06:00:10", "2025-03-29 06:00:00"}}},
    {.name = "Monthly30thInLeapYear", .periodicity = kPeriodMonthly, .start = "2024-01-30 06:00:00",
     .created = "2024-02-01 00:00:00", .first = "2024-02-29 06:00:00",
     .runs = {{"2024-02-29 06:00:10", "2024-03-30 06:00:00"}}},
    {.name = "MonthlyKeepsLocalTimeAcrossChanges", .periodicity = kPeriodMonthly,
     .start = "2024-03-10 03:00:00", .created = "2024-03-10 04:00:00",
     .first = "2024-04-10 03:00:00", .runs = {{"2024-10-10 03:00:05", "2024-11-10 03:00:00"}}},

    // Monthly keeps its clock time by the rule of daily: a time the spring
    // night skips runs when the gap ends, one the fall night shows twice
    // runs once, at the first (Berlin 2027: 28 March, 31 October).
    {.name = "MonthlyAcrossSpringGap", .periodicity = kPeriodMonthly,
     .start = "2027-01-28 02:30:00", .created = "2027-03-20 12:00:00",
     .first = "2027-03-28 01:00:00Z", .runs = {{"2027-03-28 03:00:05", "2027-04-28 02:30:00"}}},
    // The run ended after the second 02:30 of the night: none more that month.
    {.name = "MonthlyAtTheRepeatedHourRunsOnceAtTheFirst", .periodicity = kPeriodMonthly,
     .start = "2027-01-31 02:30:00", .created = "2027-10-30 12:00:00",
     .first = "2027-10-31 00:30:00Z", .runs = {{"2027-10-31 01:35:00Z", "2027-11-30 02:30:00"}}},

    // An interval of whole weeks from late on a Sunday in winter: in summer
    // its runs fall early on Mondays, the only days of its mask.
    {.name = "WholeWeeksCrossMidnightWithDaylightSaving", .periodicity = kPeriodUserDefined,
     .start = "2027-01-10 23:30:00", .created = "2027-01-11 00:00:00",
     .first = "2027-03-29 00:30:00", .runs = {{"2027-03-29 00:30:05", "2027-04-05 00:30:00"}},
     .weekDays = kMonday, .hours = 168},
    // Half an hour of daylight saving carries Sunday 23:45 to Monday 00:15.
    {.name = "WholeWeeksCrossMidnightWithHalfAnHour", .periodicity = kPeriodUserDefined,
     .start = "2027-06-06 23:45:00", .created = "2027-06-07 00:00:00",
     .first = "2027-10-04 00:15:00", .runs = {{"2027-10-04 00:15:05", "2027-10-11 00:15:00"}},
     .weekDays = kMonday, .hours = 168, .zone = kLordHowe},
    // 42 hours from Monday 23:59 meet Wednesday, Friday, Sunday and Monday,
    // in a zone without daylight saving never Tuesday.
    {.name = "FortyTwoHoursWithoutDaylightSaving", .periodicity = kPeriodUserDefined,
     .start = "2027-01-04 23:59:00", .created = "2027-01-05 00:00:00",
     .first = "2027-01-06 17:59:00", .runs = {{"2027-01-06 18:00:00", "2027-01-13 17:59:00"}},
     .weekDays = kTuesday | kWednesday, .hours = 42, .zone = kKolkata},

    // A console's own offset (minutes west) gave the start: the calendar
    // schedule keeps its clock time all year, as one set without an offset.
    {.name = "DailySetWithWinterOffsetKeepsItsClockTimeInSummer", .periodicity = kPeriodDaily,
     .start = "2027-01-11 02:30:00", .created = "2027-05-09 12:00:00",
     .first = "2027-05-10 02:30:00", .runs = {{"2027-05-10 02:30:05", "2027-05-11 02:30:00"}},
     .offset = -60},
    {.name = "DailySetWithSummerOffsetKeepsItsClockTimeInWinter", .periodicity = kPeriodDaily,
     .start = "2027-07-01 02:30:00", .created = "2027-10-31 12:00:00",
     .first = "2027-11-01 02:30:00", .offset = -120},
    {.name = "MonthlySetWithWinterOffsetKeepsItsClockTimeInSummer",
     .periodicity = kPeriodMonthly, .start = "2027-01-15 02:30:00",
     .created = "2027-05-01 12:00:00", .first = "2027-05-15 02:30:00", .offset = -60},
    // A start of the other season sent with the console's offset of the day
    // it was set.
    {.name = "DailyStartOfAnotherSeasonSetWithTheDaysOffset", .periodicity = kPeriodDaily,
     .start = "2027-01-11 02:30:00", .created = "2027-11-01 12:00:00",
     .first = "2027-11-02 02:30:00", .offset = -120, .server_offset = -120},
    // Stored before the server's offset was kept, the same schedule reads
    // as one from a zone an hour east: its first run's clock time is 01:30.
    {.name = "DailyStartOfAnotherSeasonStoredWithoutTheServerOffset",
     .periodicity = kPeriodDaily, .start = "2027-01-11 02:30:00",
     .created = "2027-11-01 12:00:00", .first = "2027-11-02 01:30:00", .offset = -120},
    // A console in New York (300, its winter offset) at 20:30 its time: the
    // start (its view) is 20:30 on the server's clock, its first run 02:30
    // here, which the runs keep; the night here that skips 02:30 runs when
    // the gap ends. Its Monday to Friday are Tuesday to Saturday here.
    {.name = "DailyFromAnotherZoneKeepsTheServersClockTimeOfItsFirstRun",
     .periodicity = kPeriodDaily, .start = "2027-01-11 20:30:00",
     .created = "2027-03-27 12:00:00", .first = "2027-03-28 01:00:00Z",
     .runs = {{"2027-03-28 03:00:05", "2027-03-29 02:30:00"},
              {"2027-05-08 02:30:05", "2027-05-09 02:30:00"}},
     .offset = 300},
    {.name = "MonToFriFromAnotherZoneAreItsOwnDays", .periodicity = kPeriodDaily,
     .start = "2027-01-11 20:30:00", .created = "2027-05-07 12:00:00",
     .first = "2027-05-08 02:30:00", .runs = {{"2027-05-08 02:30:05", "2027-05-11 02:30:00"}},
     .weekDays = kMonToFri, .offset = 300},
    {.name = "MonthlyFromAnotherZoneKeepsTheServersDayAndClockTime",
     .periodicity = kPeriodMonthly, .start = "2027-01-15 20:30:00",
     .created = "2027-05-01 12:00:00", .first = "2027-05-16 02:30:00", .offset = 300},

    // Client time-zone offsets (minutes west; the server is at -120 in May).
    {.name = "ClientOffsetNone", .periodicity = kPeriodHourly, .start = "2024-05-06 10:00:00",
     .created = "2024-05-06 12:30:00", .first = "2024-05-06 13:00:00", .offset = -1},
    {.name = "ClientOffsetSameAsServer", .periodicity = kPeriodHourly,
     .start = "2024-05-06 10:00:00", .created = "2024-05-06 12:30:00",
     .first = "2024-05-06 13:00:00", .offset = -120},
    // Hourly counts elapsed time from the start as the client gave it.
    {.name = "ClientOffsetUtc", .periodicity = kPeriodHourly, .start = "2024-05-06 10:00:00",
     .created = "2024-05-06 12:30:00", .first = "2024-05-06 13:00:00",
     .runs = {{"2024-05-06 13:00:05", "2024-05-06 14:00:00"}}, .offset = 0},
    {.name = "ClientOffsetEast", .periodicity = kPeriodUserDefined,
     .start = "2024-05-06 10:00:00", .created = "2024-05-06 12:30:00",
     .first = "2024-05-06 17:30:00", .hours = 5, .offset = -570},
    {.name = "ClientOffsetSameZoneIntervalCountsElapsedTime", .periodicity = kPeriodUserDefined,
     .start = "2027-01-10 00:00:00", .created = "2027-05-10 12:00:00",
     .first = "2027-05-10 14:00:00Z", .hours = 5, .offset = -60},

    // Values at and beyond the 32-bit limits park the task.
    {.name = "UserDefinedZeroIsParked", .periodicity = kPeriodUserDefined,
     .start = "2024-05-06 14:00:00", .created = "2024-05-06 12:00:00", .first = "-"},
    {.name = "UserDefinedNegativeHoursIsParked", .periodicity = kPeriodUserDefined,
     .start = "2024-05-06 10:00:00", .created = "2024-05-06 12:00:00", .first = "-",
     .hours = 0xFFFFFFFFu},
    {.name = "UserDefinedMinimumSecondsIsParked", .periodicity = kPeriodUserDefined,
     .start = "2024-05-06 10:00:00", .created = "2024-05-06 12:00:00", .first = "-", .hours = 1,
     .seconds = 0x80000000u},
    {.name = "UserDefinedBeyond32BitsIsParked", .periodicity = kPeriodUserDefined,
     .start = "2024-05-06 10:00:00", .created = "2024-05-06 12:00:00", .first = "-",
     .hours = 600000},
    {.name = "StartNearTheLimit", .periodicity = kPeriodHourly, .start = "@2147483000",
     .created = "2024-05-06 12:00:00", .first = "@2147483000", .runs = {{"@2147483100", "-"}}},
    {.name = "MonthlyStartNearTheLimit", .periodicity = kPeriodMonthly, .start = "@2147483000",
     .created = "2024-05-06 12:00:00", .first = "@2147483000", .runs = {{"@2147483100", "-"}}},
    {.name = "ClockBeyond32Bits", .periodicity = kPeriodHourly, .start = "2024-05-06 10:00:00",
     .created = "@3000000000", .first = "-"},
    {.name = "ClientOffsetMinimum", .periodicity = kPeriodHourly, .start = "2024-05-06 10:00:00",
     .created = "2024-05-06 12:00:00", .first = "-", .offset = INT32_MIN},
    // The client's now lies far in the past: the start stays the next run,
    // which on the server's clock lies far ahead (2024-05-06 08:00:00Z plus
    // (120 + INT32_MAX) minutes).
    {.name = "ClientOffsetMaximum", .periodicity = kPeriodDaily, .start = "2024-05-06 10:00:00",
     .created = "2024-05-06 12:00:00", .first = "@130564008420", .offset = INT32_MAX},
};

class NextRunTest : public sched_test::ClockFixture,
                    public ::testing::WithParamInterface<NextRunCase> {};

// The scheduler's rules around NextTime: AddObject computes a missing next
// run time from now; after a run it steps until the result is not before
// now.
int FirstRunTime(CScheduledObjectBase& task) {
  if (task.GetNextTime() != -1) return task.GetNextTime();
  const time_t now = task.ClientNow();
  return CIntervalObjectBase::InStoredRange(now) ? task.NextTime(static_cast<int>(now)) : -1;
}

int RunTimeAfter(CScheduledObjectBase& task, int next) {
  int result = task.NextTime(next);
  for (int steps = 0; result != -1 && result < task.ClientNow() && steps < 100000; ++steps) {
    result = task.NextTime(result);
  }
  return result;
}

TEST_P(NextRunTest, FollowsTheSchedule) {
  const NextRunCase& c = GetParam();
  sched_test::WithWatchdog(20, [&] {
    TaskRecord record;
    record.name = c.name;
    record.periodicity = c.periodicity;
    record.weekDays = c.weekDays;
    record.userdefinedInterval = c.hours;
    record.userdefinedIntervalSeconds = c.seconds;
    record.clienttimezoneoffset = c.offset;
    record.servertimezoneoffset = c.server_offset;
    const sched_test::ZoneScope zone(c.zone);
    record.start = static_cast<int32_t>(At(c.start));
    SetClock(c.created);
    IdleTask task(record);

    // Next run times are the client's view; the scheduler starts a run when
    // the server's clock plus the client shift passes one.
    auto starts = [&](int next) { return next == -1 ? -1 : next - task.GetClientShift(); };
    int next = FirstRunTime(task);
    ASSERT_EQ(starts(next), At(c.first))
        << "first run " << Show(starts(next)) << ", expected " << c.first;
    for (const RunEnd& run : c.runs) {
      SetClock(run.ended);
      next = RunTimeAfter(task, next);
      ASSERT_EQ(starts(next), At(run.expected))
          << "after a run ending " << run.ended << ": " << Show(starts(next)) << ", expected "
          << run.expected;
    }
  });
}

INSTANTIATE_TEST_SUITE_P(Schedules, NextRunTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<NextRunCase>& param_info) {
                           return std::string(param_info.param.name);
                         });

// Which schedules can never run after their start: by their mask, for weekly
// ones by the local weekday of the start, and for intervals by the weekdays
// their grid meets from now on.
class DaysFaultTest : public sched_test::ClockFixture {};

TEST_F(DaysFaultTest, NamesSchedulesWhoseDaysNeverCome) {
  using Fault = CHozTaskScheduledObject::DaysFault;
  SetClock("2027-01-04 12:00:00");
  // 2024-05-06 and 2027-01-04 are Mondays; 00:30 on a Monday in Berlin is
  // Sunday in UTC.
  const struct {
    int32_t periodicity;
    const char* start;
    uint32_t weekDays;
    Fault expected;
    uint32_t hours = 0;
    uint32_t seconds = 0;
    const char* zone = "Europe/Berlin";
  } cases[] = {
      {kPeriodWeekly, "2024-05-06 10:00:00", kMonday, Fault::kNone},
      {kPeriodWeekly, "2024-05-06 10:00:00", kMonday | kWednesday, Fault::kNone},
      {kPeriodWeekly, "2024-05-06 10:00:00", 1 | 64, Fault::kStartDayLeftOut},
      {kPeriodWeekly, "2024-05-06 00:30:00", kMonday, Fault::kNone},
      {kPeriodWeekly, "2024-05-06 00:30:00", kSunday, Fault::kStartDayLeftOut},
      {kPeriodWeekly, "2024-05-06 10:00:00", 0, Fault::kNoDays},
      // Bits above Saturday name no day.
      {kPeriodWeekly, "2024-05-06 10:00:00", 128, Fault::kNoDays},
      {kPeriodDaily, "2024-05-06 10:00:00", 1 | 64, Fault::kNone},
      {kPeriodDaily, "2024-05-06 10:00:00", 0, Fault::kNoDays},
      {kPeriodHourly, "2024-05-06 10:00:00", 0, Fault::kNoDays},
      {kPeriodUserDefined, "2024-05-06 10:00:00", 0, Fault::kNoDays, 168},
      // The mask does not apply to these.
      {kPeriodMonthly, "2024-05-06 10:00:00", 0, Fault::kNone},
      {kPeriodOneTime, "2024-05-06 10:00:00", 0, Fault::kNone},
      {-1, "2024-05-06 10:00:00", 0, Fault::kNone},

      // Intervals under a day meet every day.
      {kPeriodHourly, "2027-01-04 10:00:00", kWednesday, Fault::kNone},
      {kPeriodUserDefined, "2027-01-04 10:00:00", kWednesday, Fault::kNone, 0, 1},
      {kPeriodUserDefined, "2027-01-04 10:00:00", kWednesday, Fault::kNone, 23},
      // Whole weeks stay on the start's weekday.
      {kPeriodUserDefined, "2027-01-04 10:00:00", kWednesday, Fault::kIntervalMissesDays, 168},
      {kPeriodUserDefined, "2027-01-04 10:00:00", kMonday | kWednesday, Fault::kNone, 168},
      {kPeriodUserDefined, "2027-01-04 10:00:00", kWednesday, Fault::kIntervalMissesDays, 336},
      // Whole days that are no whole weeks step through every weekday.
      {kPeriodUserDefined, "2027-01-04 10:00:00", kWednesday, Fault::kNone, 24},
      {kPeriodUserDefined, "2027-01-04 10:00:00", kWednesday, Fault::kNone, 120},
      // Half weeks meet two weekdays: Monday 10:00 and Thursday 22:00.
      {kPeriodUserDefined, "2027-01-04 10:00:00", kWednesday, Fault::kIntervalMissesDays, 84},
      {kPeriodUserDefined, "2027-01-04 10:00:00", 16, Fault::kNone, 84},
      // A week and an hour drifts to Wednesday within months, a week less an
      // hour back to Sunday; a second more or less would need centuries, past
      // the last stored time.
      {kPeriodUserDefined, "2027-01-04 10:00:00", kWednesday, Fault::kNone, 169},
      {kPeriodUserDefined, "2027-01-04 10:00:00", kWednesday, Fault::kIntervalMissesDays, 168,
       1},
      {kPeriodUserDefined, "2027-01-04 10:00:00", kSunday, Fault::kNone, 167},
      {kPeriodUserDefined, "2027-01-04 10:00:00", kSunday, Fault::kIntervalMissesDays, 167,
       3599},
      // Daylight saving carries a time near midnight across it: Sunday 23:30
      // in winter is Monday 00:30 in summer, and back.
      {kPeriodUserDefined, "2027-01-03 23:30:00", kMonday, Fault::kNone, 168},
      {kPeriodUserDefined, "2027-07-05 00:30:00", kSunday, Fault::kNone, 168},
      {kPeriodUserDefined, "2027-07-04 23:30:00", kMonday, Fault::kIntervalMissesDays, 168},
      // Half an hour of it carries 23:45 across midnight, not 23:15.
      {kPeriodUserDefined, "2027-06-06 23:45:00", kMonday, Fault::kNone, 168, 0, kLordHowe},
      {kPeriodUserDefined, "2027-06-06 23:15:00", kMonday, Fault::kIntervalMissesDays, 168, 0,
       kLordHowe},
      // Without daylight saving, 42 hours from Monday 23:59 meet Wednesday,
      // Friday, Sunday and Monday, never Tuesday.
      {kPeriodUserDefined, "2027-01-04 23:59:00", kTuesday, Fault::kIntervalMissesDays, 42, 0,
       kKolkata},
      {kPeriodUserDefined, "2027-01-04 23:59:00", kSunday, Fault::kNone, 42, 0, kKolkata},
      // A grid that leaves the stored range at once has no runs to judge.
      {kPeriodUserDefined, "@2147483000", kWednesday, Fault::kNone, 168},
  };
  for (const auto& c : cases) {
    const sched_test::ZoneScope zone(c.zone);
    TaskRecord record;
    record.periodicity = c.periodicity;
    record.start = static_cast<int32_t>(At(c.start));
    record.weekDays = c.weekDays;
    record.userdefinedInterval = c.hours;
    record.userdefinedIntervalSeconds = c.seconds;
    EXPECT_EQ(CHozTaskScheduledObject::FaultOfDays(record), c.expected)
        << c.periodicity << " (" << c.hours << " h " << c.seconds << " s) from " << c.start
        << " " << c.zone << " on " << c.weekDays;
  }
  TaskRecord monday;
  monday.start = static_cast<int32_t>(At("2024-05-06 00:30:00"));
  EXPECT_STREQ(CHozTaskScheduledObject::StartWeekdayName(monday), "Monday");
}

// A grid that never meets its days is walked as far as NextTime would walk
// it before it is refused: to the last stored time, or to the bound of the
// walk from an early clock. Each step must cost little, in a zone without
// daylight saving, where the C library's search for a time with it is slow,
// and in the one of the costliest walk found, where many of the steps lie
// next to changes of offset. 42 hours from Monday 23:59 never meet Tuesday
// without daylight saving; from Monday 12:00, not with it either.
TEST_F(DaysFaultTest, RefusesAGridThatNeverMeetsItsDaysAtLittleCost) {
  const struct {
    const char* zone;
    const char* start;  // a Monday; the clock is set to it
  } cases[] = {
      {kKolkata, "2027-01-04 23:59:00"},
      {kKolkata, "1970-01-05 23:59:00"},
      {"Africa/Windhoek", "1970-01-05 12:00:00"},
  };
  for (const auto& c : cases) {
    const sched_test::ZoneScope zone(c.zone);
    SetClock(c.start);
    TaskRecord record;
    record.periodicity = kPeriodUserDefined;
    record.userdefinedInterval = 42;
    record.weekDays = kTuesday;
    record.start = static_cast<int32_t>(At(c.start));
    const auto start = testsupport::ThreadCpuTime();
    const auto fault = CHozTaskScheduledObject::FaultOfDays(record);
    const auto spent = testsupport::ThreadCpuTime() - start;
    EXPECT_EQ(fault, CHozTaskScheduledObject::DaysFault::kIntervalMissesDays) << c.zone;
    EXPECT_LT(spent, std::chrono::milliseconds(100)) << c.zone << " from " << c.start;
  }
}

// How far a client's view runs ahead of the server's clock (Berlin), by the
// client's offset (minutes west), the start it gave and the server's offset
// when the schedule was set.
TEST(ClientShiftTest, NoneForTheServersZoneAFixedOneForAnother) {
  const struct {
    const char* start;
    int32_t client;
    int32_t server_when_set;
    int64_t shift;
  } cases[] = {
      {"2027-01-11 02:30:00", -1, -1, 0},
      // The server's offset at the start: winter and summer.
      {"2027-01-11 02:30:00", -60, -1, 0},
      {"2027-07-01 02:30:00", -120, -1, 0},
      // The server's offset when the schedule was set, with a start of the
      // other season.
      {"2027-01-11 02:30:00", -120, -120, 0},
      {"2027-07-01 02:30:00", -60, -60, 0},
      // Neither: a zone an hour east (or west) of the server's at the start.
      {"2027-01-11 02:30:00", -120, -1, 3600},
      {"2027-07-01 02:30:00", -60, -120, -3600},
      {"2027-01-11 20:30:00", 300, -60, -6 * 3600},
      {"2027-01-11 02:30:00", INT32_MIN, -60, (-60 - static_cast<int64_t>(INT32_MIN)) * 60},
      {"2027-01-11 02:30:00", INT32_MAX, -60, (-60 - static_cast<int64_t>(INT32_MAX)) * 60},
  };
  for (const auto& c : cases) {
    TaskRecord record;
    record.start = static_cast<int32_t>(At(c.start));
    record.clienttimezoneoffset = c.client;
    record.servertimezoneoffset = c.server_when_set;
    EXPECT_EQ(CHozTaskScheduledObject::ClientShiftOf(record), c.shift)
        << c.start << " client " << c.client << " server when set " << c.server_when_set;
  }
}

class IntervalObjectTest : public sched_test::ClockFixture {};

class IdleIntervalObject : public CIntervalObjectBase {
 public:
  using CIntervalObjectBase::CIntervalObjectBase;
  void Execute() override {}
};

TEST_F(IntervalObjectTest, OneShotAnswersOnlyOnce) {
  const int now = static_cast<int>(At("2024-05-06 12:00:00"));
  IdleIntervalObject object(60, true);
  EXPECT_EQ(object.NextTime(now - 30), now + 30);
  EXPECT_EQ(object.NextTime(now + 30), -1);
}

TEST_F(IntervalObjectTest, ZeroOrNegativeIntervalGivesNoTime) {
  const int now = static_cast<int>(At("2024-05-06 12:00:00"));
  for (int interval : {0, -1, -3600, INT_MIN}) {
    IdleIntervalObject object(interval, false);
    EXPECT_EQ(object.NextTime(now), -1) << interval;
  }
}

TEST_F(IntervalObjectTest, InitNextTimeKeepsAnExistingTime) {
  const int now = static_cast<int>(At("2024-05-06 12:00:00"));
  IdleIntervalObject object(60, false);
  object.InitNextTime(now + 1000);
  object.InitNextTime(now + 5000);
  EXPECT_EQ(object.GetNextTime(), now + 1000);
}

TEST_F(IntervalObjectTest, MarkRunningRecordsStateAndClientTime) {
  TaskRecord record;
  record.periodicity = kPeriodDaily;
  record.start = static_cast<int32_t>(At("2024-05-06 03:00:00"));
  record.clienttimezoneoffset = 0;  // UTC client, server at -120
  IdleTask task(record);
  task.MarkRunning();
  const TaskRecord seen = task.GetTaskRecord();
  EXPECT_EQ(seen.state, kTaskExecInProgress);
  EXPECT_EQ(seen.lastRun, At("2024-05-06 10:00:00"));
}

}  // namespace
