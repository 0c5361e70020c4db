// CHozTaskScheduledObject -- a scheduled object whose schedule is a management TaskRecord.
#include "scheduler/hoz_task_scheduled_object.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "platform/logger.h"
#include "platform/time_base.h"
#include "scheduler/local_date.h"

namespace {

// Most grid points tested against the weekday mask before giving up.
constexpr int kMaxCandidates = 4999;

constexpr int kEveryDayMask = 0x7F;

constexpr const char* kWeekdayNames[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                          "Thursday", "Friday", "Saturday"};

int MaskOf(const TaskRecord& record) { return static_cast<int>(record.weekDays & kEveryDayMask); }

// The local weekday of the record's start, -1 when it cannot be converted.
int StartWeekday(const TaskRecord& record) {
  int64_t day = 0;
  int clock = 0;
  if (!LocalDayAndClock(denormalizeTime(record.start), &day, &clock)) return -1;
  return WeekdayOfDay(day);
}

// `mask` (days as the client counts them) as the days of the server's
// calendar on which they fall, when the client's date runs `days` ahead of
// the server's (days in -1..1 for any real pair of zones).
int ServerDaysMask(int mask, int64_t days) {
  int server = 0;
  for (int weekday = 0; weekday < 7; ++weekday) {
    const int client = static_cast<int>(((weekday + days) % 7 + 7) % 7);
    if ((mask & (1 << client)) != 0) server |= 1 << weekday;
  }
  return server;
}

}  // namespace

CHozTaskScheduledObject::CHozTaskScheduledObject(const TaskRecord& record)
    : task_(std::make_unique<TaskRecord>(record)) {
  AutoLock lock(task_lock_);
  const int64_t interval = IntervalOf(*task_);
  SetInterval(interval > 0 ? static_cast<int>(interval) : -1, false);
  SetClientShift(ClientShiftOf(*task_));
  // Parked: the grid rule cannot work on it, and a first run at the start
  // would be followed by nothing anyway. Whoever set or stored the schedule
  // says so (the service, once).
  if (interval == 0) return;
  InitNextTime(task_->start);
}

CHozTaskScheduledObject::~CHozTaskScheduledObject() {
  // Execute of a derived task may still read the record: the thread must
  // have ended before the record goes.
  Stop(-1);
}

int64_t CHozTaskScheduledObject::IntervalOf(const TaskRecord& record) {
  switch (record.periodicity) {
    case kPeriodHourly: return 3600;
    case kPeriodDaily: return 86400;
    case kPeriodWeekly: return 604800;
    case kPeriodUserDefined: {
      // The record's fields are signed 32-bit on the wire.
      const int64_t seconds =
          static_cast<int64_t>(static_cast<int32_t>(record.userdefinedInterval)) * 3600 +
          static_cast<int32_t>(record.userdefinedIntervalSeconds);
      return (seconds > 0 && seconds <= INT_MAX) ? seconds : 0;
    }
    default: return -1;
  }
}

CHozTaskScheduledObject::DaysFault CHozTaskScheduledObject::FaultOfDays(
    const TaskRecord& record) {
  switch (record.periodicity) {
    case kPeriodDaily: return MaskOf(record) == 0 ? DaysFault::kNoDays : DaysFault::kNone;
    case kPeriodHourly:
    case kPeriodUserDefined: {
      if (MaskOf(record) == 0) return DaysFault::kNoDays;
      const int64_t interval = IntervalOf(record);
      // Parked anyway: no runs to fall on any day.
      if (interval <= 0) return DaysFault::kNone;
      const int64_t start = record.start;
      const int64_t now = Now() + ClientShiftOf(record);
      const int64_t first = GridPointAfter(start, std::max(now, start), interval);
      if (!InStoredRange(first)) return DaysFault::kNone;
      return FirstGridPointOnDays(first, interval, MaskOf(record)) == -1
                 ? DaysFault::kIntervalMissesDays
                 : DaysFault::kNone;
    }
    case kPeriodWeekly: {
      if (MaskOf(record) == 0) return DaysFault::kNoDays;
      const int weekday = StartWeekday(record);
      return weekday != -1 && (MaskOf(record) & (1 << weekday)) == 0 ? DaysFault::kStartDayLeftOut
                                                                      : DaysFault::kNone;
    }
    default: return DaysFault::kNone;
  }
}

const char* CHozTaskScheduledObject::StartWeekdayName(const TaskRecord& record) {
  const int weekday = StartWeekday(record);
  return weekday == -1 ? "an unknown day" : kWeekdayNames[weekday];
}

time_t CHozTaskScheduledObject::ClientShiftOf(const TaskRecord& record) {
  const int32_t client = record.clienttimezoneoffset;
  if (client == -1) return 0;
  // The client's offset is its own at the start, or its own when it set the
  // schedule; either way, equal to the server's then, it is the server's
  // zone, whose changes of daylight saving the calendar rules follow.
  const int server = getTimezoneAt(denormalizeTime(record.start));
  if (client == server || client == record.servertimezoneoffset) return 0;
  return (static_cast<time_t>(server) - client) * 60;
}

int CHozTaskScheduledObject::NextTime(int t) {
  AutoLock lock(task_lock_);
  switch (task_->periodicity) {
    case kPeriodMonthly: return MonthlyNextTime();
    case kPeriodDaily: return DayGridNextTime(t, 1);
    case kPeriodWeekly: return DayGridNextTime(t, 7);
    default: break;
  }

  const int64_t candidate = IntervalNextTime(t);
  if (candidate == -1) return -1;
  const int mask = MaskOf(*task_);
  if (IsOneShot()) {
    return IsWeekdayInMask(static_cast<time_t>(candidate), mask) ? static_cast<int>(candidate) : -1;
  }
  return static_cast<int>(FirstGridPointOnDays(candidate, GetInterval(), mask));
}

int64_t CHozTaskScheduledObject::FirstGridPointOnDays(int64_t candidate, int64_t interval,
                                                      int mask) {
  if (mask == 0) return -1;
  for (int tested = 0; tested < kMaxCandidates && InStoredRange(candidate); ++tested) {
    int64_t day = 0;
    int clock = 0;
    if (!LocalDayAndClock(static_cast<time_t>(candidate), &day, &clock)) return -1;
    if ((mask & (1 << WeekdayOfDay(day))) != 0) return candidate;
    // Excluded day: go on at the first grid point of the next day rather than
    // walking a short interval through the rest of this one.
    const int64_t next_day = LocalTimeOnDay(day + 1, 0);
    if (next_day <= candidate) return -1;
    candidate = GridPointAfter(candidate, next_day - 1, interval);
  }
  return -1;
}

int CHozTaskScheduledObject::NextTimeFromSchedule() {
  AutoLock lock(task_lock_);
  // A parked task stays parked (see the constructor).
  if (IntervalOf(*task_) == 0) return -1;
  return FirstTimeFrom(task_->start);
}

time_t CHozTaskScheduledObject::FirstRunOnServerClock() const {
  return denormalizeTime(task_->start) - GetClientShift();
}

int CHozTaskScheduledObject::DayGridNextTime(int t, int step_days) {
  const int mask = MaskOf(*task_);
  if (mask == 0) return -1;
  // Worked out on the server's clock, where the first run's clock time is
  // kept, and told in the client's view.
  const time_t shift = GetClientShift();
  const time_t first = FirstRunOnServerClock();
  int64_t server_day = 0;
  int64_t client_day = 0;
  int clock = 0;
  if (!LocalDayAndClock(first, &server_day, &clock) ||
      !LocalDayAndClock(denormalizeTime(task_->start), &client_day, &clock)) {
    return -1;
  }
  const time_t after = std::max<time_t>(denormalizeTime(t) - shift, Now());
  const time_t next =
      NextDayGridTime(after, first, step_days, ServerDaysMask(mask, client_day - server_day));
  return next != -1 && InStoredRange(next + shift) ? normalizeTime(next + shift) : -1;
}

int CHozTaskScheduledObject::MonthlyNextTime() {
  // The anchor is the first run, not the previous run: a run moved to a
  // short month's last day must not drag the following months with it.
  const time_t next = NextMonthlyTime(Now(), FirstRunOnServerClock());
  const time_t shift = GetClientShift();
  return next != -1 && InStoredRange(next + shift) ? normalizeTime(next + shift) : -1;
}

void CHozTaskScheduledObject::MarkRunning() {
  AutoLock lock(task_lock_);
  task_->state = kTaskExecInProgress;
  const time_t now = ClientNow();
  if (InStoredRange(now)) {
    task_->lastRun = normalizeTime(now);
  } else {
    QEM_LOG(kLogWarning, "Task \"" << task_->name
                                   << "\": start time out of the stored range, last run kept");
  }
}

TaskRecord CHozTaskScheduledObject::GetTaskRecord() const {
  AutoLock lock(task_lock_);
  return *task_;
}
