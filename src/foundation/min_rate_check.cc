// MinRateCheck -- a minimum rate over a sliding window, from counts marked
// once a slot, so that a burst now and then cannot hide a slow average.
#include "foundation/min_rate_check.h"

#include <algorithm>

namespace {

constexpr int kMarks = MinRateCheck::kSlots + 2;

}  // namespace

MinRateCheck::MinRateCheck(int64_t bytesPerSecond, int windowSeconds) {
  if (bytesPerSecond <= 0 || windowSeconds <= 0) return;
  minBytes_ = bytesPerSecond * windowSeconds;
  window_ = std::chrono::seconds(windowSeconds);
  slot_ = window_ / kSlots;
}

void MinRateCheck::Start(Clock::time_point start, int64_t received) {
  if (minBytes_ == 0) return;
  started_ = true;
  start_ = start;
  lastSlot_ = 0;
  marks_[0] = {start, received};
  newest_ = 0;
  count_ = 1;
  judgedBytes_ = 0;
}

bool MinRateCheck::TooSlow(Clock::time_point now, int64_t received) {
  if (!started_) return false;
  const int64_t slot = (now - start_) / slot_;
  if (slot <= lastSlot_) return false;
  lastSlot_ = slot;
  newest_ = (newest_ + 1) % kMarks;
  marks_[newest_] = {now, received};
  count_ = std::min(count_ + 1, kMarks);
  if (now - start_ < window_) return false;
  // The newest mark at least a window old: the stretch from it to now holds
  // the whole last window, so fewer bytes in it than the minimum mean fewer
  // in the window too. Marks are a slot apart at least, and the ring holds
  // enough of them that one qualifies (see marks_).
  for (int back = 1; back < count_; ++back) {
    const Mark& mark = marks_[(newest_ - back + kMarks) % kMarks];
    if (now - mark.at >= window_) {
      judgedBytes_ = received - mark.received;
      return judgedBytes_ < minBytes_;
    }
  }
  return false;
}
