// refusal_report.cc -- per-client refusal counts under one lock.
#include "foundation/refusal_report.h"

#include <chrono>

uint64_t RefusalReport::Count(const std::string& client, int64_t now) {
  std::lock_guard<std::mutex> guard(lock_);
  auto found = entries_.find(client);
  if (found == entries_.end()) {
    // At most one sweep a second, however many new clients come.
    if (entries_.size() >= kPruneAbove && now != prunedAt_) Prune(now);
    entries_.emplace(client, Entry{now, 0});
    return 1;
  }
  Entry& entry = found->second;
  ++entry.pending;
  if (now - entry.reportedAt < interval_) return 0;
  const uint64_t due = entry.pending;
  entry.reportedAt = now;
  entry.pending = 0;
  return due;
}

int64_t RefusalReport::MonotonicSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void RefusalReport::Prune(int64_t now) {
  prunedAt_ = now;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (now - it->second.reportedAt >= interval_) {
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}
