// Test helpers of the scheduler tests: a daylight-saving time zone, an injected clock and local time parsing.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "platform/time_base.h"

namespace sched_test {

// Every scheduler test runs in a zone with daylight saving; set before main,
// so before any time call of the program.
inline const bool kZoneSet = [] {
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  return true;
}();

// Switches the process's time zone to `zone` ("America/New_York") for a
// scope, then back to the zone of every scheduler test. Times parsed with
// At meanwhile are that zone's local times.
class ZoneScope {
 public:
  explicit ZoneScope(const char* zone) { Use(zone); }
  ~ZoneScope() { Use("Europe/Berlin"); }
  ZoneScope(const ZoneScope&) = delete;
  ZoneScope& operator=(const ZoneScope&) = delete;

 private:
  static void Use(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
  }
};

// The clock that Now() answers while a ClockFixture lives.
inline std::atomic<time_t> g_clock{0};

// "YYYY-MM-DD HH:MM:SS" as local time (Berlin unless a ZoneScope says otherwise) (mktime decides daylight
// saving), the same with a trailing "Z" as UTC, "@N" as N epoch seconds, and
// "-" as -1 (no time).
inline time_t At(const char* text) {
  if (std::strcmp(text, "-") == 0) return -1;
  if (text[0] == '@') return static_cast<time_t>(std::strtoll(text + 1, nullptr, 10));
  struct tm fields;
  std::memset(&fields, 0, sizeof(fields));
  char zone = 0;
  const int n = std::sscanf(text, "%d-%d-%d %d:%d:%d%c", &fields.tm_year, &fields.tm_mon,
                            &fields.tm_mday, &fields.tm_hour, &fields.tm_min, &fields.tm_sec,
                            &zone);
  if (n < 6) {
    ADD_FAILURE() << "bad time text " << text;
    return -1;
  }
  fields.tm_year -= 1900;
  fields.tm_mon -= 1;
  fields.tm_isdst = -1;
  return zone == 'Z' ? timegm(&fields) : mktime(&fields);
}

// A stored time as readable local text, for failure messages.
inline std::string Show(time_t t) {
  if (t == -1) return "-";
  return FormatTime(t, kTimeDateTimeZone) + " (@" + std::to_string(t) + ")";
}

// Installs the injected clock for the duration of a test.
class ClockFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    g_clock = At("2024-05-06 12:00:00");
    SetClockForTest([] { return g_clock.load(); });
  }
  void TearDown() override { SetClockForTest({}); }
  static void SetClock(time_t t) { g_clock = t; }
  static void SetClock(const char* text) { g_clock = At(text); }
};

// Runs `work` on a thread of its own and fails the whole program when it has
// not finished within `seconds`: a hang must show as a failure, not as a
// stuck test run.
inline void WithWatchdog(int seconds, const std::function<void()>& work) {
  std::packaged_task<void()> task(work);
  std::future<void> done = task.get_future();
  std::thread runner(std::move(task));
  if (done.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready) {
    std::fprintf(stderr, "watchdog: still running after %d seconds\n", seconds);
    std::fflush(stderr);
    _exit(3);
  }
  runner.join();
  done.get();
}

}  // namespace sched_test
