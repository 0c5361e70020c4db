// refusal_report.cc -- per-client refusal counts under one lock, in a table of bounded size.
#include "foundation/refusal_report.h"

#include <chrono>

RefusalReport::Due RefusalReport::Count(const std::string& client, int64_t now) {
  std::lock_guard<std::mutex> guard(lock_);
  auto found = entries_.find(client);
  if (found != entries_.end()) return {CountIn(found->second, now), false};
  // At most one sweep a second, however many new clients come.
  if (entries_.size() >= kPruneAbove && now != prunedAt_) Prune(now);
  if (entries_.size() < kMaxClients) {
    entries_.emplace(client, Entry{now, 0});
    return {1, false};
  }
  if (!poolStarted_) {
    poolStarted_ = true;
    pool_ = Entry{now, 0};
    return {1, true};
  }
  return {CountIn(pool_, now), true};
}

size_t RefusalReport::Tracked() {
  std::lock_guard<std::mutex> guard(lock_);
  return entries_.size();
}

int64_t RefusalReport::MonotonicSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

uint64_t RefusalReport::CountIn(Entry& entry, int64_t now) {
  ++entry.pending;
  if (now - entry.reportedAt < interval_) return 0;
  const uint64_t due = entry.pending;
  entry.reportedAt = now;
  entry.pending = 0;
  return due;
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

std::ostream& operator<<(std::ostream& out, const RefusalReport::Due& due) {
  out << due.count;
  if (due.pooled)
    out << " from clients beyond the " << RefusalReport::kMaxClients << " counted one by one";
  return out;
}
