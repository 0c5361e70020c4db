// CQXSWMRGuard -- the single-writer/multiple-reader request gate of a served tree.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "platform/noncopyable.h"
#include "platform/sync_object.h"

// The request gate of one served tree: requests read; a change of the tree writes.
// Readers share the gate, a writer excludes everyone. A waiting writer stops
// new readers from entering, so a stream of readers cannot starve it. The
// thread that holds the write side may take it again (it must unlock as
// often). UnlockWrite by a thread that does not hold the write side does
// nothing. Stop() puts the gate into its stop state: every waiter returns
// false at once and later Lock calls fail at once; a holder still unlocks
// normally.
class CQXSWMRGuard : noncopyable {
 public:
  CQXSWMRGuard();
  ~CQXSWMRGuard();

  // Takes the read side, waiting up to `ms` (kInfinite = no limit) while a
  // writer holds or waits for the gate. False on time-out or stop.
  bool LockRead(uint32_t ms = kInfinite);

  // Gives back one read side taken by LockRead.
  void UnlockRead();

  // Takes the write side, waiting up to `ms` (kInfinite = no limit) until no
  // reader and no other writer holds the gate. False on time-out or stop.
  bool LockWrite(uint32_t ms = kInfinite);

  // Gives back the write side when the calling thread holds it; otherwise
  // does nothing.
  void UnlockWrite();

  // Enters the stop state and releases every waiter (their Lock calls
  // return false). Safe from any thread, any number of times.
  void Stop();

  // True once Stop was called.
  bool IsStopped();

 private:
  std::mutex mutex_;              // protects every field below
  std::condition_variable cond_;  // signalled on every state change
  int readers_ = 0;               // read sides held
  int waiting_writers_ = 0;       // writers inside LockWrite
  int write_depth_ = 0;           // >0: the write side is held by writer_
  std::thread::id writer_;
  bool stopped_ = false;
};

// Takes the read side without limit for its life. Holds nothing when the
// gate was stopped (owns() is then false).
class ReadLockGuard : noncopyable {
 public:
  explicit ReadLockGuard(CQXSWMRGuard& gate) : gate_(gate), owns_(gate.LockRead(kInfinite)) {}
  ~ReadLockGuard() {
    if (owns_) gate_.UnlockRead();
  }
  bool owns() const { return owns_; }

 private:
  CQXSWMRGuard& gate_;
  const bool owns_;
};

// Takes the write side without limit for its life. Holds nothing when the
// gate was stopped (owns() is then false).
class WriteLockGuard : noncopyable {
 public:
  explicit WriteLockGuard(CQXSWMRGuard& gate) : gate_(gate), owns_(gate.LockWrite(kInfinite)) {}
  ~WriteLockGuard() {
    if (owns_) gate_.UnlockWrite();
  }
  bool owns() const { return owns_; }

 private:
  CQXSWMRGuard& gate_;
  const bool owns_;
};
