// test_setting.h -- figures that a test of the running program may shrink through its environment
// (a table's size, a divisor of the times of the client throttles), so that it sees in seconds
// what takes minutes.
#pragma once

// The whole number in the environment variable `name` when it holds one of
// at least 1; `fallback` otherwise (unset in production).
long TestSetting(const char* name, long fallback);

// The divisor that the test setting QEM_TEST_TIME_DIVISOR sets for the
// times of the log-in throttle and of the refusal reports; 1 unless set.
long TestTimeDivisor();
