// CQXSyncObject and AutoLock -- the common base of the lock objects and its scope guard.
#pragma once

#include <cstdint>

#include "platform/noncopyable.h"

// Wait time that means "no limit" for every Wait/Lock call of the platform layer.
inline constexpr uint32_t kInfinite = 0xFFFFFFFF;

// A lock-like object: CriticalSection, Mutex, Event and Semaphore derive from it.
class CQXSyncObject : noncopyable {
 public:
  virtual ~CQXSyncObject() = default;

  // Waits up to `ms` milliseconds (kInfinite = no limit, 0 = just try) to
  // take the object. Returns true when taken, false on time-out.
  virtual bool Wait(uint32_t ms = kInfinite) = 0;

  // Gives the object back (unlock, set, or count up, depending on the kind).
  virtual void Release() = 0;
};

// Scope guard: waits without limit on `object` in the constructor and
// releases it in the destructor. `object` must outlive the guard.
class AutoLock : noncopyable {
 public:
  explicit AutoLock(CQXSyncObject& object) : object_(object) { object_.Wait(kInfinite); }
  ~AutoLock() { object_.Release(); }

 private:
  CQXSyncObject& object_;
};
