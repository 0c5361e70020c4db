// HttpStatistics -- the counters of one HTTP listener: sessions, connections and delivered files.
#pragma once

#include <cstdint>
#include <ctime>

#include "platform/critical_section.h"

// All counters start at 0 and change only under the lock; every method is
// safe from any thread.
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

  int GetConnected();
  int GetAccepted();
  int GetDelivered();

 private:
  CriticalSection lock_;  // protects the three counters
  int connected_ = 0;
  int accepted_ = 0;
  int delivered_ = 0;
};
