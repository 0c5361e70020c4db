// CScheduledObjectBase -- a task that the scheduler starts on a thread of its own when it is due.
#include "scheduler/scheduled_object_base.h"

#include <climits>
#include <cstdint>

#include "platform/time_base.h"

CScheduledObjectBase::CScheduledObjectBase() : Thread("") {}

CScheduledObjectBase::~CScheduledObjectBase() {
  // The scheduler stops an object before deleting it; this only covers an
  // object that was never handed to one.
  Stop(-1);
}

int CScheduledObjectBase::NextTime(int) { return -1; }

bool CScheduledObjectBase::StartAtOnce() { return false; }

void CScheduledObjectBase::InitNextTime(int start) {
  if (next_time_ != -1) return;
  next_time_ = FirstTimeFrom(start);
}

int CScheduledObjectBase::FirstTimeFrom(int start) {
  if (ClientNow() < static_cast<time_t>(start)) return start;
  return NextTime(start);
}

int CScheduledObjectBase::NextTimeFromSchedule() { return next_time_; }

time_t CScheduledObjectBase::ClientNow() const {
  return ClientTime(Now(), getTimezone(), client_offset_);
}

time_t CScheduledObjectBase::ClientTime(time_t t, int server_zone, int client_offset) {
  const int64_t difference = static_cast<int64_t>(server_zone) - client_offset;
  if (client_offset == -1 || (difference >= INT_MIN && difference <= INT_MAX)) {
    return adjustTime(t, server_zone, client_offset);
  }
  // adjustTime subtracts the zones in int; an offset near the 32-bit limits
  // would overflow there, so the same rule is computed here in 64 bits.
  return t + static_cast<time_t>(difference) * 60;
}

int CScheduledObjectBase::Run() {
  Execute();
  return 0;
}
