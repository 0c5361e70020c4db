// refusal_report.h -- says when a refusal is due for the log: once a minute per client, with the
// count since, naming at most the clients a name budget allows, in a table of bounded size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/client_name_budget.h"
#include "platform/noncopyable.h"

// A listener refuses connections far faster than anyone reads a log: a
// flood that wrote a line per refusal pushed every rotated backup (and the
// record of every update run in them) out of the log within seconds. This
// counts the refusals of each client (ConnectionPeer::Key, or any key the
// caller chooses) and says when a line is due: at the first refusal, then
// at most once per interval, each line carrying the number of refusals
// since the last one. A line names its client only while the name budget
// given at construction allows it; the refusals of the clients it does not
// name, and of the clients beyond the kMaxClients counted one by one, are
// counted together, in one line per interval. Every refusal is counted in
// exactly one line: a count that waits for its client's next refusal,
// which may never come, is written by Flush (through the report's
// LateLine) once its line is due, within about two intervals of the
// refusal, and at the latest when the listeners stop (FlushAll). Safe from
// any thread.
class RefusalReport : private noncopyable {
 public:
  // Seconds between two lines about the same client.
  static constexpr int64_t kDefaultIntervalSeconds = 60;
  // kDefaultIntervalSeconds, divided by the test setting
  // QEM_TEST_TIME_DIVISOR when one is set (at least a second).
  static int64_t DefaultIntervalSeconds();
  // Clients counted one by one at most (about 120 bytes each). A client
  // beyond them is not added: its refusals join the shared count, so that
  // ever new keys grow neither the table nor the log (dropping the oldest
  // client instead would report each new one, and each dropped one again,
  // at once). A client whose last line is an interval old may be forgotten
  // to make room: what it had counted since joins the shared count.
  static constexpr size_t kMaxClients = 4096;
  // How a line names the clients of a shared count.
  static constexpr const char* kSharedSubject = "other clients (not named one by one)";

  // What Count decided.
  struct Due {
    // The refusals to report now, this one included; 0 when no line is due.
    uint64_t count = 0;
    // The count is the shared one of every client not named one by one,
    // not that of the one refused now alone: the line names no client.
    bool pooled = false;

    explicit operator bool() const { return count != 0; }
    // How the line names its client: `described`, or kSharedSubject.
    std::string Subject(const std::string& described) const {
      return pooled ? kSharedSubject : described;
    }
  };

  // Writes the line about `due` refusals that were counted while no line
  // was due and that no further refusal has carried (see Flush): those of
  // `key` (the client or cause) when due.pooled is false; of the clients
  // not named one by one (`key` empty) otherwise. Called without the
  // report's lock.
  using LateLine = std::function<void(const std::string& key, const Due& due)>;

  // `names`: the budget every line that names a client draws from (see
  // ClientNameBudget; it must outlive the report); null for a report that
  // names every client, such as one keyed by a cause. `late`: writes the
  // counts that no refusal carries into a line (Flush); without it they
  // are only ever written with a next refusal.
  explicit RefusalReport(int64_t intervalSeconds = DefaultIntervalSeconds(),
                         ClientNameBudget* names = nullptr, LateLine late = {});
  // Writes every count still held (Flush with `all`).
  ~RefusalReport();

  // Counts one refusal of `client` at `now` (seconds on a clock that does
  // not go back, such as MonotonicSeconds) and says whether a line is due.
  Due Count(const std::string& client, int64_t now);

  // Writes through the LateLine the counts whose line is due but waits for
  // a refusal that may never come: a client's refusals since its last line
  // once that line is an interval old (joining the shared line when the
  // report names clients within a budget), and the shared line's own once
  // an interval has passed since the last one. `all` (the listeners have
  // stopped): every count held, due or not. Sweeps at most once per
  // tenth of an interval unless `all`.
  void Flush(int64_t now, bool all = false);
  // Flush of every report in the process that has a LateLine: the service
  // calls it every second, and with `all` once its listeners have stopped.
  static void FlushAll(int64_t now, bool all = false);

  // The clients counted one by one now; never more than kMaxClients.
  size_t Tracked();

  // Seconds of the system's monotonic clock.
  static int64_t MonotonicSeconds();

 private:
  struct Entry {
    int64_t reportedAt = 0;  // when the last line about the client was due
    uint64_t pending = 0;    // refusals counted since then
  };

  // Clients whose last line is older than an interval are forgotten once
  // the table has this many: their next refusal is reported at once anyway,
  // and the count of their refusals since their last line joins the shared
  // count.
  static constexpr size_t kPruneAbove = 1024;

  void Prune(int64_t now);
  // Takes the counts that Flush writes (see there), under lock_.
  std::vector<std::pair<std::string, Due>> TakeLate(int64_t now, bool all);
  // Takes the shared count when its line is due at `now` (or `all`):
  // appends it to `lines`.
  void TakeShared(int64_t now, bool all, std::vector<std::pair<std::string, Due>>& lines);
  // Counts `refusals` more in `entry`, whose last line was due at
  // entry.reportedAt (`started`: it has had one); returns what is due now.
  uint64_t CountIn(Entry& entry, bool& started, uint64_t refusals, int64_t now);

  const int64_t interval_;
  ClientNameBudget* const names_;
  const LateLine late_;
  // Protects entries_, shared_, sharedStarted_, prunedAt_ and flushedAt_;
  // taken before the name budget's lock, never while late_ writes.
  std::mutex lock_;
  std::unordered_map<std::string, Entry> entries_;
  Entry shared_;                  // the clients not named one by one
  bool sharedStarted_ = false;    // shared_ has had its first line
  int64_t prunedAt_ = INT64_MIN;  // when Prune last swept entries_
  int64_t flushedAt_ = INT64_MIN / 2;  // when Flush last swept entries_
};

// Writes the count for a log line.
std::ostream& operator<<(std::ostream& out, const RefusalReport::Due& due);
