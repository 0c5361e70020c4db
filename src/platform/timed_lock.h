// RecursiveTimedLock -- a recursive lock with time-outs beneath CriticalSection and Mutex.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "platform/noncopyable.h"

// Built on a plain mutex and a condition variable rather than
// std::recursive_timed_mutex, whose timed waits race detectors cannot follow.
class RecursiveTimedLock : noncopyable {
 public:
  // Takes the lock, waiting up to `ms` (0xFFFFFFFF = no limit). The holder
  // may take it again. True when taken.
  bool Lock(uint32_t ms);

  // Gives back one level. A call by a thread that does not hold the lock
  // does nothing and returns false.
  bool Unlock();

  // How often the calling thread holds the lock (0 when it does not).
  int DepthHeldByMe();

 private:
  std::mutex mutex_;              // protects owner_ and depth_
  std::condition_variable free_;  // signalled when depth_ falls to 0
  std::thread::id owner_;
  int depth_ = 0;
};
