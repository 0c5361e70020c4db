// CScheduledObjectBase -- a task that the scheduler starts on a thread of its own when it is due.
#include "scheduler/scheduled_object_base.h"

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

time_t CScheduledObjectBase::ClientNow() const { return Now() + client_shift_; }

int CScheduledObjectBase::Run() {
  Execute();
  return 0;
}
