// CIntervalObjectBase -- a scheduled object that runs on a fixed grid of seconds.
#pragma once

#include <cstdint>

#include "scheduler/scheduled_object_base.h"

// Runs at t, t + interval, t + 2*interval, ...: NextTime(t) is the first
// point of that grid strictly after max(t, ClientNow()), so the grid keeps
// the phase of t and points that passed while nothing ran are skipped.
// An interval of -1 (or any interval of zero or less) means "no next run".
class CIntervalObjectBase : public CScheduledObjectBase {
 public:
  // No interval (-1), not one-shot.
  CIntervalObjectBase();
  CIntervalObjectBase(int interval, bool one_shot);

  // Sets the interval in seconds and the one-shot flag. A one-shot object
  // answers -1 from its second NextTime on.
  void SetInterval(int interval, bool one_shot);
  int GetInterval() const { return interval_; }

  // The grid rule above; -1 when there is no interval, when a one-shot
  // object was already asked once, or when the result would not fit a
  // stored time (0 .. INT32_MAX). Called under the scheduler's list lock.
  int NextTime(int t) override;

  // The first point of the grid `t` + k * `interval` (k >= 1) that lies
  // strictly after `base`, in 64 bits; `interval` must be positive.
  static int64_t GridPointAfter(int64_t t, int64_t base, int64_t interval);

  // True when `t` fits a stored time (0 .. INT32_MAX; -1 is "none").
  static bool InStoredRange(int64_t t);

 protected:
  // The interval rule of this class, never a derived override.
  int IntervalNextTime(int t);

  bool IsOneShot() const { return one_shot_; }

 private:
  // The fields below are touched only by the constructor of a task and by
  // NextTime, which the scheduler calls under its list lock.
  int interval_ = -1;
  bool one_shot_ = false;
  bool first_call_ = true;
};
