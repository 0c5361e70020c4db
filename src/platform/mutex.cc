// Mutex -- an in-process lock, or a machine-wide one addressed by an integer key.
#include "platform/mutex.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

#include "platform/exception.h"
#include "platform/keyed_file.h"

// The keyed kind: a kernel lock on byte 0 of "mutex.<key>", plus an
// in-process lock so that threads sharing this one object take turns (the
// kernel lock belongs to the open file, which all of them share).
struct Mutex::Keyed {
  ~Keyed() {
    if (fd >= 0) ::close(fd);  // closing drops the kernel lock
  }
  int fd = -1;
  std::timed_mutex local;         // serialises the threads using this object
  std::atomic<bool> held{false};  // this object holds the kernel lock
};

Mutex::Mutex() = default;

Mutex::Mutex(int key) : keyed_(std::make_unique<Keyed>()) {
  keyed_file::EnsureRuntimeDir();
  keyed_->fd = keyed_file::OpenKeyedFile(keyed_file::KeyedPath("mutex", key), true);
}

Mutex::~Mutex() {
  if (keyed_ && keyed_->held.exchange(false)) {
    keyed_file::UnlockRange(keyed_->fd, 0);
    keyed_->local.unlock();
  }
}

bool Mutex::Wait(uint32_t ms) {
  if (!keyed_) {
    if (ms == kInfinite) {
      local_.lock();
      return true;
    }
    return local_.try_lock_for(std::chrono::milliseconds(ms));
  }
  const auto deadline = keyed_file::DeadlineAfter(ms);
  if (ms == kInfinite) {
    keyed_->local.lock();
  } else if (!keyed_->local.try_lock_until(deadline)) {
    return false;
  }
  try {
    if (!keyed_file::LockRangeUntil(keyed_->fd, F_WRLCK, 0, deadline)) {
      keyed_->local.unlock();
      return false;
    }
  } catch (...) {
    keyed_->local.unlock();
    throw;
  }
  keyed_->held = true;
  return true;
}

void Mutex::Release() {
  if (!keyed_) {
    local_.unlock();
    return;
  }
  if (!keyed_->held.exchange(false)) return;
  keyed_file::UnlockRange(keyed_->fd, 0);
  keyed_->local.unlock();
}
