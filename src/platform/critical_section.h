// CriticalSection -- the in-process recursive lock of the system.
#pragma once

#include <cstdint>
#include <mutex>

#include "platform/sync_object.h"

// A recursive lock: the thread that holds it may take it again and must
// release it as often as it took it. Used with AutoLock.
class CriticalSection : public CQXSyncObject {
 public:
  CriticalSection();
  ~CriticalSection() override;

  // Takes the lock, waiting up to `ms` (kInfinite = no limit). True when taken.
  bool Wait(uint32_t ms = kInfinite) override;

  // Releases one level of the lock. Only the holding thread may call it.
  void Release() override;

 private:
  std::recursive_timed_mutex mutex_;
};
