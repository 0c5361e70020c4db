// refusal_report.h -- says when a refused connection is due for the log: once a minute per client,
// with the count since.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/noncopyable.h"

// A listener refuses connections far faster than anyone reads a log: a
// flood that wrote a line per refusal pushed every rotated backup (and the
// record of every update run in them) out of the log within seconds. This
// counts the refusals of each client (an address, or any key the listener
// chooses) and says when a line is due: at the first refusal, then at most
// once per interval, each line carrying the number of refusals since the
// last one. Safe from any thread.
class RefusalReport : private noncopyable {
 public:
  // Seconds between two lines about the same client.
  static constexpr int64_t kDefaultIntervalSeconds = 60;

  explicit RefusalReport(int64_t intervalSeconds = kDefaultIntervalSeconds)
      : interval_(intervalSeconds) {}

  // Counts one refusal of `client` at `now` (seconds on a clock that does
  // not go back, such as MonotonicSeconds). Returns the refusals to report
  // now, this one included, when a line is due; 0 when it is not.
  uint64_t Count(const std::string& client, int64_t now);

  // Seconds of the system's monotonic clock.
  static int64_t MonotonicSeconds();

 private:
  struct Entry {
    int64_t reportedAt = 0;  // when the last line about the client was due
    uint64_t pending = 0;    // refusals counted since then
  };

  // Clients whose last line is older than an interval are forgotten once
  // the table has this many: their next refusal is reported at once anyway,
  // and a flood from ever new addresses must not grow the table. Only the
  // count of refusals since their last line is lost with them.
  static constexpr size_t kPruneAbove = 1024;

  void Prune(int64_t now);

  const int64_t interval_;
  std::mutex lock_;  // protects entries_; taken alone
  std::unordered_map<std::string, Entry> entries_;
  int64_t prunedAt_ = INT64_MIN;  // when Prune last swept entries_; under lock_
};
