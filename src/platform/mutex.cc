// Mutex -- an in-process lock, or a machine-wide one addressed by an integer key.
#include "platform/mutex.h"

#include <fcntl.h>
#include <unistd.h>

#include "platform/exception.h"
#include "platform/keyed_file.h"
#include "platform/unique_fd.h"

// The keyed kind: a kernel lock on byte 0 of "mutex.<key>". The kernel lock
// belongs to the open file, which all threads of this object share, so the
// in-process lock local_ decides which thread holds the object; the kernel
// lock is taken at the first level and dropped at the last.
struct Mutex::Keyed {
  UniqueFd fd;  // closing it drops the kernel lock
};

Mutex::Mutex() = default;

Mutex::Mutex(int key) : keyed_(std::make_unique<Keyed>()) {
  const UniqueFd dir = keyed_file::OpenRuntimeDir(true);
  keyed_->fd.reset(keyed_file::OpenKeyedFile(dir.get(), keyed_file::KeyedName("mutex", key), true));
}

// Closing the file (in ~Keyed) drops a kernel lock still held.
Mutex::~Mutex() = default;

bool Mutex::Wait(uint32_t ms) {
  const auto deadline = keyed_file::DeadlineAfter(ms);
  if (!local_.Lock(ms)) return false;
  if (!keyed_ || local_.DepthHeldByMe() > 1) return true;
  try {
    if (keyed_file::LockRangeUntil(keyed_->fd.get(), F_WRLCK, 0, deadline)) return true;
  } catch (...) {
    local_.Unlock();
    throw;
  }
  local_.Unlock();
  return false;
}

void Mutex::Release() {
  if (keyed_ && local_.DepthHeldByMe() == 1) keyed_file::UnlockRange(keyed_->fd.get(), 0);
  local_.Unlock();
}
