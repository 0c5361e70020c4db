// refusal_report.cc -- per-client refusal counts under one lock, in a table of bounded size, and
// the shared count of the clients that no line names.
#include "foundation/refusal_report.h"

#include <algorithm>
#include <chrono>

#include "platform/test_setting.h"

namespace {

// The reports that write late lines, for FlushAll. Never destroyed: a
// report that ends at the process's exit still leaves it.
struct Registry {
  std::mutex lock;  // protects reports; taken before a report's lock
  std::vector<RefusalReport*> reports;
};
Registry& Reports() {
  static Registry* registry = new Registry;
  return *registry;
}

}  // namespace

RefusalReport::RefusalReport(int64_t intervalSeconds, ClientNameBudget* names, LateLine late)
    : interval_(intervalSeconds), names_(names), late_(std::move(late)) {
  if (!late_) return;
  std::lock_guard<std::mutex> guard(Reports().lock);
  Reports().reports.push_back(this);
}

RefusalReport::~RefusalReport() {
  if (!late_) return;
  Flush(MonotonicSeconds(), true);
  std::lock_guard<std::mutex> guard(Reports().lock);
  std::erase(Reports().reports, this);
}

int64_t RefusalReport::DefaultIntervalSeconds() {
  return std::max<int64_t>(1, kDefaultIntervalSeconds / TestTimeDivisor());
}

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
      shared_.pending += it->second.pending;
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

void RefusalReport::Flush(int64_t now, bool all) {
  if (!late_) return;
  for (const auto& [key, due] : TakeLate(now, all)) late_(key, due);
}

std::vector<std::pair<std::string, RefusalReport::Due>> RefusalReport::TakeLate(int64_t now,
                                                                                bool all) {
  std::vector<std::pair<std::string, Due>> lines;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!all && now - flushedAt_ < std::max<int64_t>(1, interval_ / 10)) return lines;
    flushedAt_ = now;
    for (auto it = entries_.begin(); it != entries_.end();) {
      Entry& entry = it->second;
      if (entry.pending == 0 || (!all && now - entry.reportedAt < interval_)) {
        ++it;
      } else if (names_ == nullptr) {
        // A report that names every key writes the key's own line.
        lines.emplace_back(it->first, Due{entry.pending, false});
        entry.reportedAt = now;
        entry.pending = 0;
        ++it;
      } else {
        // Naming the client would take from the budget of lines about
        // clients that are refused now: its count joins the shared line.
        shared_.pending += entry.pending;
        it = entries_.erase(it);
      }
    }
    TakeShared(now, all, lines);
  }
  return lines;
}

void RefusalReport::TakeShared(int64_t now, bool all,
                               std::vector<std::pair<std::string, Due>>& lines) {
  if (shared_.pending == 0) return;
  if (sharedStarted_ && !all && now - shared_.reportedAt < interval_) return;
  lines.emplace_back("", Due{shared_.pending, true});
  sharedStarted_ = true;
  shared_.reportedAt = now;
  shared_.pending = 0;
}

void RefusalReport::FlushAll(int64_t now, bool all) {
  // The lines are written once the registry is let go: a log that is slow
  // to take them must not hold up the listeners that come and go.
  std::vector<std::pair<LateLine, std::vector<std::pair<std::string, Due>>>> taken;
  {
    std::lock_guard<std::mutex> guard(Reports().lock);
    for (RefusalReport* report : Reports().reports) {
      auto lines = report->TakeLate(now, all);
      if (!lines.empty()) taken.emplace_back(report->late_, std::move(lines));
    }
  }
  for (const auto& [late, lines] : taken) {
    for (const auto& [key, due] : lines) late(key, due);
  }
}

std::ostream& operator<<(std::ostream& out, const RefusalReport::Due& due) {
  return out << due.count;
}
