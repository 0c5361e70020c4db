// CIntervalObjectBase -- a scheduled object that runs on a fixed grid of seconds.
#include "scheduler/interval_object_base.h"

#include <algorithm>
#include <climits>

CIntervalObjectBase::CIntervalObjectBase() = default;

CIntervalObjectBase::CIntervalObjectBase(int interval, bool one_shot)
    : interval_(interval), one_shot_(one_shot) {}

void CIntervalObjectBase::SetInterval(int interval, bool one_shot) {
  interval_ = interval;
  one_shot_ = one_shot;
}

int CIntervalObjectBase::NextTime(int t) { return IntervalNextTime(t); }

int64_t CIntervalObjectBase::GridPointAfter(int64_t t, int64_t base, int64_t interval) {
  if (base < t) base = t;
  return t + interval * ((base - t) / interval + 1);
}

bool CIntervalObjectBase::InStoredRange(int64_t t) { return t >= 0 && t <= INT_MAX; }

int CIntervalObjectBase::IntervalNextTime(int t) {
  if (!first_call_ && one_shot_) return -1;
  // Zero or less would divide by zero or never advance: no next run.
  if (interval_ <= 0) return -1;
  first_call_ = false;
  const int64_t next = GridPointAfter(t, std::max<int64_t>(ClientNow(), t), interval_);
  return InStoredRange(next) ? static_cast<int>(next) : -1;
}
