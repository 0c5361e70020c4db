// request_budget.cc -- take and give back request bytes under one lock.
#include "soap/request_budget.h"

bool RequestBudget::Take(size_t bytes, Clock::time_point deadline) {
  if (bytes == 0) return true;
  // Checked before locking: a request larger than the whole capacity could never fit, so it fails
  // at once instead of waiting out its deadline.
  if (bytes > capacity_) return false;
  std::unique_lock<std::mutex> guard(lock_);
  if (!freed_.wait_until(guard, deadline, [&] { return capacity_ - inUse_ >= bytes; })) {
    return false;
  }
  inUse_ += bytes;
  return true;
}

void RequestBudget::Give(size_t bytes) {
  if (bytes == 0) return;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Clamped so that giving back more than is in use leaves 0 rather than wrapping the unsigned
    // count.
    inUse_ = bytes > inUse_ ? 0 : inUse_ - bytes;
  }
  freed_.notify_all();
}

size_t RequestBudget::GetInUse() {
  std::lock_guard<std::mutex> guard(lock_);
  return inUse_;
}
