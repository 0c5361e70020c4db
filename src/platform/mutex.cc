// Mutex -- an in-process lock, or a machine-wide one addressed by an integer key.
#include "platform/mutex.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "platform/exception.h"
#include "platform/keyed_file.h"
#include "platform/unique_fd.h"

// The keyed kind: a kernel lock on byte 0 of "mutex.<key>". The kernel lock
// belongs to the open file, which all threads of this object share, so the
// in-process lock local_ decides which thread holds the object; the kernel
// lock is taken at the first level and dropped at the last.
struct Mutex::Keyed {
  std::string name;  // in the runtime directory
  UniqueFd fd;       // closing it drops the kernel lock

  void Open() {
    const UniqueFd dir = keyed_file::OpenRuntimeDir(true);
    fd.reset(keyed_file::OpenKeyedFile(dir.get(), name, true));
  }
};

Mutex::Mutex() = default;

Mutex::Mutex(int key) : keyed_(std::make_unique<Keyed>()) {
  keyed_->name = keyed_file::KeyedName("mutex", key);
  keyed_->Open();
}

// Closing the file (in ~Keyed) drops a kernel lock still held.
Mutex::~Mutex() = default;

bool Mutex::Wait(uint32_t ms) {
  const auto deadline = keyed_file::DeadlineAfter(ms);
  if (!local_.Lock(ms)) return false;
  if (!keyed_ || local_.DepthHeldByMe() > 1) return true;
  try {
    // The file is this thread's alone while it holds local_, so it may be
    // opened anew when it was removed while this object waited for it.
    while (keyed_file::LockRangeUntil(keyed_->fd.get(), F_WRLCK, 0, deadline)) {
      if (keyed_file::StillLinked(keyed_->fd.get())) return true;
      keyed_file::UnlockRange(keyed_->fd.get(), 0);
      keyed_->Open();
    }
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

bool Mutex::RemoveUnused(int key) {
  return keyed_file::RemoveUnusedFile(keyed_file::KeyedName("mutex", key));
}
