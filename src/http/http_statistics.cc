// HttpStatistics -- the counters of one HTTP listener: sessions, connections and delivered files.
#include "http/http_statistics.h"

int HttpStatistics::AddConnected(int delta) { return connected_.fetch_add(delta) + delta; }

int HttpStatistics::AddAccepted() { return accepted_.fetch_add(1) + 1; }

void HttpStatistics::AddDelivery(int64_t size, time_t /*start*/, time_t /*end*/) {
  if (size > 0) delivered_.fetch_add(1, std::memory_order_relaxed);
}
