// Tests of the time base: the clock seam, zones and formatting.
#include "platform/time_base.h"

#include <gtest/gtest.h>

#include <climits>

#include <cstdlib>
#include <ctime>
#include <string>

namespace {

// Sets TZ for the scope of one test and restores it.
class ScopedTimeZone {
 public:
  // tzset is called after each change to TZ so the C library's local-time functions use the new
  // zone at once.
  explicit ScopedTimeZone(const char* zone) {
    const char* old = getenv("TZ");
    hadOld_ = old != nullptr;
    if (old) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  // The previous TZ is restored, or unset if there was none, so later tests see the same zone they
  // had before.
  ~ScopedTimeZone() {
    if (hadOld_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool hadOld_ = false;
  std::string old_;
};

TEST(TimeBase, StoredTimesAreEpochSeconds) {
  // The values run up to INT_MAX, the largest that fits the int that normalizeTime returns, and
  // each must convert back unchanged.
  const time_t values[] = {0, 1, 1700000000, 2147483647};
  for (time_t t : values) {
    EXPECT_EQ(normalizeTime(t), static_cast<int>(t));
    EXPECT_EQ(denormalizeTime(normalizeTime(t)), t);
  }
}

TEST(TimeBase, AdjustTime) {
  struct Case {
    time_t t;
    int server, client;
    time_t want;
  };
  // Offsets are minutes west of UTC, as getTimezone reports them (UTC+1 is -60). The result is t +
  // (server - client) * 60, and a client value of -1 leaves t unchanged. Example: server 300 and
  // client -330 give 630 * 60 seconds more.
  const Case cases[] = {
      {1000000, 0, -1, 1000000},  // no client zone
      {1000000, -60, -1, 1000000},
      {1000000, 0, -60, 1000000 + 3600},  // client at UTC+1
      {1000000, -60, 0, 1000000 - 3600},
      {1000000, -120, -120, 1000000},
      {1000000, 300, -330, 1000000 + 630 * 60},
      // Offsets far apart must not overflow the subtraction.
      {0, INT_MAX, INT_MIN, (static_cast<time_t>(INT_MAX) - INT_MIN) * 60},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(adjustTime(c.t, c.server, c.client), c.want) << c.server << "/" << c.client;
  }
}

TEST(TimeBase, InjectableClock) {
  time_t fake = 1234567890;
  // Now() takes its time from the injected function until SetClockForTest(nullptr) restores the
  // real clock.
  SetClockForTest([&fake] { return fake; });
  EXPECT_EQ(Now(), 1234567890);
  fake += 60;
  EXPECT_EQ(Now(), 1234567950);
  SetClockForTest(nullptr);
  time_t real = time(nullptr);
  // Two seconds of slack covers a clock tick between the two readings.
  EXPECT_LE(std::abs(static_cast<long>(Now() - real)), 2);
}

TEST(TimeBase, TimezoneFollowsTheZoneAndDaylightSaving) {
  ScopedTimeZone zone("Europe/Berlin");
  // getTimezone reads the zone at Now(), so the injected clock chooses winter or summer time.
  SetClockForTest([] { return static_cast<time_t>(1705000000); });  // January: CET
  EXPECT_EQ(getTimezone(), -60);
  SetClockForTest([] { return static_cast<time_t>(1720000000); });  // July: CEST
  EXPECT_EQ(getTimezone(), -120);
  // At a given time rather than now.
  EXPECT_EQ(getTimezoneAt(1705000000), -60);
  EXPECT_EQ(getTimezoneAt(1720000000), -120);
  SetClockForTest(nullptr);
  // This nested zone is undone before the outer one, since the destructors run in reverse order.
  ScopedTimeZone utc("UTC");
  EXPECT_EQ(getTimezone(), 0);
}

TEST(TimeBase, FormatTime) {
  ScopedTimeZone zone("Europe/Berlin");
  const time_t t = 1709647629;  // 2024-03-05 14:07:09 UTC
  // The default form is local date and time. kTimeDateTimeZone adds the numeric UTC offset, and an
  // unknown format code such as 99 falls back to the default.
  EXPECT_EQ(FormatTime(t), "2024-03-05 15:07:09");
  EXPECT_EQ(FormatTime(t, kTimeDate), "2024-03-05");
  EXPECT_EQ(FormatTime(t, kTimeTime), "15:07:09");
  EXPECT_EQ(FormatTime(t, kTimeDateTimeZone), "2024-03-05 15:07:09 +0100");
  EXPECT_EQ(FormatTime(t, 99), "2024-03-05 15:07:09");
  // FormatTimeUtc ignores TZ and prints the UTC time.
  EXPECT_EQ(FormatTimeUtc(t), "2024-03-05 14:07:09");
}

}  // namespace
