// Mutex -- an in-process lock, or a machine-wide one addressed by an integer key.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/sync_object.h"
#include "platform/timed_lock.h"

// Two kinds behind one class:
//  - Mutex(): an in-process recursive lock, like CriticalSection.
//  - Mutex(key): a machine-wide lock shared by every process that builds a
//    Mutex with the same key. It is an exclusive kernel lock on the file
//    "mutex.<key>" in the runtime directory (GetRuntimeDir(), created mode
//    0700), so the kernel releases it when its holder dies: a crashed
//    process never leaves it taken. Two keyed objects with the same key in
//    one process also exclude each other. Threads of one process that share
//    one keyed object take turns; the holding thread may take it again.
class Mutex : public CQXSyncObject {
 public:
  // An in-process recursive mutex.
  Mutex();

  // The machine-wide mutex `key`. Throws Exception when the runtime
  // directory or the lock file cannot be made or opened.
  explicit Mutex(int key);

  // Releases the lock if this object still holds it.
  ~Mutex() override;

  // Takes the mutex, waiting up to `ms` (kInfinite = no limit). True when
  // taken, false on time-out. Throws Exception on a system failure.
  bool Wait(uint32_t ms = kInfinite) override;

  // Releases one level. A call by a thread that does not hold it does
  // nothing.
  void Release() override;

  // Removes the file of the machine-wide mutex `key` when nobody holds it
  // (a holder that had opened it takes the file of the name anew). True
  // when no file is left. Never throws.
  static bool RemoveUnused(int key);

  // Implementation detail of the keyed kind (mutex.cc).
  struct Keyed;

 private:
  RecursiveTimedLock local_;      // the in-process lock (for the keyed kind: turns among threads)
  std::unique_ptr<Keyed> keyed_;  // null for the in-process kind
};
