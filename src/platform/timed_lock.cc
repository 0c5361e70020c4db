// RecursiveTimedLock -- a recursive lock with time-outs beneath CriticalSection and Mutex.
#include "platform/timed_lock.h"

#include <chrono>

bool RecursiveTimedLock::Lock(uint32_t ms) {
  const auto self = std::this_thread::get_id();
  std::unique_lock<std::mutex> lock(mutex_);
  // The holder re-enters without waiting; only the depth rises.
  if (depth_ > 0 && owner_ == self) {
    ++depth_;
    return true;
  }
  auto is_free = [this] { return depth_ == 0; };
  // 0xFFFFFFFF waits without limit. Any other value bounds the wait, 0 included, so Lock(0) either
  // takes a free lock or fails at once.
  if (ms == 0xFFFFFFFF) {
    free_.wait(lock, is_free);
  } else if (!free_.wait_for(lock, std::chrono::milliseconds(ms), is_free)) {
    return false;
  }
  owner_ = self;
  depth_ = 1;
  return true;
}

bool RecursiveTimedLock::Unlock() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (depth_ == 0 || owner_ != std::this_thread::get_id()) return false;
    if (--depth_ > 0) return true;
    owner_ = std::thread::id();
  }
  // The notify comes after the mutex is released. Waking one waiter is enough, since only one
  // thread can take the lock.
  free_.notify_one();
  return true;
}

int RecursiveTimedLock::DepthHeldByMe() {
  std::lock_guard<std::mutex> lock(mutex_);
  return owner_ == std::this_thread::get_id() ? depth_ : 0;
}
