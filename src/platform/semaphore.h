// Semaphore -- an in-process counting semaphore.
#pragma once

#include <climits>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/sync_object.h"

// A counter that Wait takes one from (waiting while it is 0) and Release
// gives one back to, up to `max_count`.
class Semaphore : public CQXSyncObject {
 public:
  explicit Semaphore(int initial_count = 0, int max_count = INT_MAX);
  ~Semaphore() override;

  // Takes one, waiting up to `ms` (kInfinite = no limit) while the count is
  // 0. True when one was taken, false on time-out.
  bool Wait(uint32_t ms = kInfinite) override;

  // Gives one back; a count already at the maximum stays there.
  void Release() override;

  // The current count (for logs and tests).
  int GetCount();

 private:
  std::mutex mutex_;              // protects count_
  std::condition_variable cond_;  // signalled when count_ grows
  int count_;
  const int max_count_;
};
