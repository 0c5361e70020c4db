// thread_cpu_time.h -- the processor time of the calling thread, for tests that bound what a piece
// of work costs: unlike the time on the clock, it does not grow while a loaded machine runs others.
#pragma once

#include <time.h>

#include <chrono>

namespace testsupport {

// Processor time the calling thread has used so far.
inline std::chrono::nanoseconds ThreadCpuTime() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

}  // namespace testsupport
