// CQXSWMRGuard -- the single-writer/multiple-reader request gate of a served tree.
#include "platform/swmr_guard.h"

#include <chrono>

namespace {

// Waits on `cond` until `ready` or the stop state, up to `ms`. True when
// `ready` holds and the gate is not stopped.
template <typename Ready>
bool WaitGate(std::condition_variable& cond, std::unique_lock<std::mutex>& lock, uint32_t ms,
              const bool& stopped, Ready ready) {
  auto done = [&] { return stopped || ready(); };
  if (ms == kInfinite) {
    cond.wait(lock, done);
  } else {
    cond.wait_for(lock, std::chrono::milliseconds(ms), done);
  }
  return !stopped && ready();
}

}  // namespace

CQXSWMRGuard::CQXSWMRGuard() = default;
CQXSWMRGuard::~CQXSWMRGuard() = default;

bool CQXSWMRGuard::LockRead(uint32_t ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  // A waiting writer closes the gate to new readers: that is what keeps a
  // stream of readers from starving it.
  if (!WaitGate(cond_, lock, ms, stopped_,
                [this] { return write_depth_ == 0 && waiting_writers_ == 0; })) {
    return false;
  }
  ++readers_;
  return true;
}

void CQXSWMRGuard::UnlockRead() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (readers_ == 0) return;  // an unmatched unlock must not corrupt the count
  if (--readers_ == 0) cond_.notify_all();
}

bool CQXSWMRGuard::LockWrite(uint32_t ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  const auto self = std::this_thread::get_id();
  if (write_depth_ > 0 && writer_ == self) {
    if (stopped_) return false;
    ++write_depth_;
    return true;
  }
  ++waiting_writers_;
  const bool taken =
      WaitGate(cond_, lock, ms, stopped_, [this] { return write_depth_ == 0 && readers_ == 0; });
  --waiting_writers_;
  if (!taken) {
    // Readers held back by this writer may go on now.
    cond_.notify_all();
    return false;
  }
  write_depth_ = 1;
  writer_ = self;
  return true;
}

void CQXSWMRGuard::UnlockWrite() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (write_depth_ == 0 || writer_ != std::this_thread::get_id()) return;
  if (--write_depth_ == 0) {
    writer_ = std::thread::id();
    cond_.notify_all();
  }
}

void CQXSWMRGuard::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
  }
  cond_.notify_all();
}

bool CQXSWMRGuard::IsStopped() {
  std::lock_guard<std::mutex> lock(mutex_);
  return stopped_;
}
