// request_budget.h -- the bound on request bytes that all SOAP connections hold at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "platform/noncopyable.h"

// A number of bytes that connections take before they read a request body
// and give back once the request is answered, so that many large requests
// at the same time cannot take more memory than the budget allows (the
// runtime's objects for a request grow with its size). Safe from any thread;
// may be shared by several listeners.
class RequestBudget : private noncopyable {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RequestBudget(size_t capacity) : capacity_(capacity) {}

  // Takes `bytes`, waiting until they are free or `deadline` passes. False
  // (nothing taken) when the deadline passed, or at once when `bytes` is
  // more than the whole capacity. Taking 0 bytes always succeeds.
  bool Take(size_t bytes, Clock::time_point deadline);

  // Gives back `bytes` taken before and wakes waiting takers.
  void Give(size_t bytes);

  size_t GetCapacity() const { return capacity_; }
  // Bytes taken right now.
  size_t GetInUse();

 private:
  const size_t capacity_;
  std::mutex lock_;  // protects inUse_; taken alone
  std::condition_variable freed_;
  size_t inUse_ = 0;
};
