// HttpStatistics -- the counters of one HTTP listener: sessions, connections and delivered files.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>

// All counters start at 0; every method is safe from any thread. The
// counters are atomic rather than under a lock: every delivered file counts
// one, and a lock taken by every session for every file would make the
// sessions wait for each other.
class HttpStatistics {
 public:
  HttpStatistics() = default;

  // Adds `delta` to the number of connected sessions; returns the new count.
  int AddConnected(int delta);
  // Counts one accepted connection; returns the count so far.
  int AddAccepted();
  // Counts one delivered file when `size` is greater than 0 (empty files
  // are not counted). `start` and `end` bound the transfer.
  void AddDelivery(int64_t size, time_t start, time_t end);

  int GetConnected() const { return connected_.load(std::memory_order_relaxed); }
  int GetAccepted() const { return accepted_.load(std::memory_order_relaxed); }
  int GetDelivered() const { return delivered_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int> connected_{0};
  std::atomic<int> accepted_{0};
  std::atomic<int> delivered_{0};
};
