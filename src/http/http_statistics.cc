// HttpStatistics -- the counters of one HTTP listener: sessions, connections and delivered files.
#include "http/http_statistics.h"

int HttpStatistics::AddConnected(int delta) {
  AutoLock lock(lock_);
  connected_ += delta;
  return connected_;
}

int HttpStatistics::AddAccepted() {
  AutoLock lock(lock_);
  return ++accepted_;
}

void HttpStatistics::AddDelivery(int64_t size, time_t /*start*/, time_t /*end*/) {
  if (size <= 0) return;
  AutoLock lock(lock_);
  ++delivered_;
}

int HttpStatistics::GetConnected() {
  AutoLock lock(lock_);
  return connected_;
}

int HttpStatistics::GetAccepted() {
  AutoLock lock(lock_);
  return accepted_;
}

int HttpStatistics::GetDelivered() {
  AutoLock lock(lock_);
  return delivered_;
}
