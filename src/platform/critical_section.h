// CriticalSection -- the in-process recursive lock of the system.
#pragma once

#include <cstdint>

#include "platform/sync_object.h"
#include "platform/timed_lock.h"

// A recursive mutex of this process; the name is the Windows term for one.
// A recursive lock: the thread that holds it may take it again and must
// release it as often as it took it. Used with AutoLock.
class CriticalSection : public CQXSyncObject {
 public:
  CriticalSection();
  ~CriticalSection() override;

  // Takes the lock, waiting up to `ms` (kInfinite = no limit). True when taken.
  bool Wait(uint32_t ms = kInfinite) override;

  // Releases one level of the lock. A call by a thread that does not hold it
  // does nothing.
  void Release() override;

 private:
  RecursiveTimedLock lock_;
};
