// Semaphore -- an in-process counting semaphore.
#include "platform/semaphore.h"

#include <chrono>

#include "platform/exception.h"

// Rejects counts outside 0 to max_count with a positive maximum; for example Semaphore(3, 2)
// throws.
Semaphore::Semaphore(int initial_count, int max_count)
    : count_(initial_count), max_count_(max_count) {
  if (max_count <= 0 || initial_count < 0 || initial_count > max_count) {
    throw Exception("Semaphore counts out of range");
  }
}

Semaphore::~Semaphore() = default;

bool Semaphore::Wait(uint32_t ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  auto available = [this] { return count_ > 0; };
  // The predicate is checked again after each wake-up, so a waiter takes one only when count_ is
  // above 0.
  if (ms == kInfinite) {
    cond_.wait(lock, available);
  } else if (!cond_.wait_for(lock, std::chrono::milliseconds(ms), available)) {
    return false;
  }
  --count_;
  return true;
}

void Semaphore::Release() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A Release at the maximum is dropped and wakes no waiter.
    if (count_ >= max_count_) return;
    ++count_;
  }
  // Notifies after mutex_ is released, so the woken waiter can take the lock at once.
  cond_.notify_one();
}

int Semaphore::GetCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return count_;
}
