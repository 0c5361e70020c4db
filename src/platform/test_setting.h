// test_setting.h -- figures that a test of the running program may shrink through its environment
// (a table's size, a divisor of the times of the client throttles), so that it sees in seconds
// what takes minutes.
#pragma once

#include <string>
#include <vector>

// A number that a test may set in the environment variable `name`, and the
// range that keeps the program sound with it: every time it divides stays
// at least a millisecond, and every product it enters stays within 64 bits.
struct TestNumberSetting {
  const char* name;
  long min;
  long max;
};

// Divides the times of the log-in throttle and of the refusal reports, and
// the bounds of a scheduled run's wait for a short hold of the update, of
// a command's wait for a starting service and of a stop's waits for the
// daemon's end. The shortest of them, the
// throttle's first delay of a second, stays a millisecond (login_throttle.cc
// holds the throttle to it).
inline constexpr TestNumberSetting kTestTimeDivisor{"QEM_TEST_TIME_DIVISOR", 1, 1000};
// The clients the log-in throttle counts one by one: at most its own
// table's size (login_throttle.cc holds the throttle to it).
inline constexpr TestNumberSetting kTestLoginClients{"QEM_TEST_LOGIN_CLIENTS", 1, 4096};
// The place where the program dies at once (see CrashPoint): a name, not a
// number; a name that no place has does nothing.
inline constexpr const char* kTestCrashPoint = "QEM_TEST_CRASH_POINT";
// The places where the program waits while the file kTestPauseFile exists
// (see CrashPoint): names separated by ",".
inline constexpr const char* kTestPausePoint = "QEM_TEST_PAUSE_POINT";
inline constexpr const char* kTestPauseFile = "QEM_TEST_PAUSE_FILE";

// The value of `setting` when its variable holds a whole decimal number
// within its range; `fallback` otherwise (unset in production). A start
// refuses a value out of range (FindTestSettings), so the fallback only
// guards a program that did not check.
long TestSetting(const TestNumberSetting& setting, long fallback);

// The divisor that the test setting kTestTimeDivisor sets for the times it
// names; 1 unless set. Read once.
long TestTimeDivisor();

// One test setting that the environment sets (not empty).
struct TestSettingFound {
  std::string name;
  std::string value;   // as set
  bool usable = true;  // false: a number setting whose value is out of its range, or no number
  long min = 0;        // a number setting's range
  long max = 0;
};

// Every test setting that the environment sets, in a fixed order: what a
// start must refuse (a value that is not usable) or name in its log. Empty
// in production.
std::vector<TestSettingFound> FindTestSettings();
