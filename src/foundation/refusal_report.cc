// refusal_report.cc -- per-client refusal counts under one lock, in a table of bounded size, and
// the shared count of the clients that no line names.
#include "foundation/refusal_report.h"

#include <chrono>

RefusalReport::Due RefusalReport::Count(const std::string& client, int64_t now) {
  std::lock_guard<std::mutex> guard(lock_);
  auto found = entries_.find(client);
  if (found == entries_.end()) {
    // At most one sweep a second, however many new clients come.
    if (entries_.size() >= kPruneAbove && now != prunedAt_) Prune(now);
    if (entries_.size() >= kMaxClients) return {CountIn(shared_, sharedStarted_, 1, now), true};
    found = entries_.emplace(client, Entry{now - interval_, 0}).first;
  }
  Entry& entry = found->second;
  ++entry.pending;
  if (now - entry.reportedAt < interval_) return {};
  // A line about the client is due: its own, or its refusals join the
  // shared line when no more clients may be named now.
  const uint64_t due = entry.pending;
  entry.reportedAt = now;
  entry.pending = 0;
  if (names_ == nullptr || names_->Take(now)) return {due, false};
  return {CountIn(shared_, sharedStarted_, due, now), true};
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

uint64_t RefusalReport::CountIn(Entry& entry, bool& started, uint64_t refusals, int64_t now) {
  entry.pending += refusals;
  if (started && now - entry.reportedAt < interval_) return 0;
  started = true;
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
  return out << due.count;
}
