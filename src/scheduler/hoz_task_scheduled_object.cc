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

// The start of the local day after `t` (mktime settles daylight saving), or
// -1 when the time cannot be converted.
int64_t StartOfNextDay(time_t t) {
  LocalDate date;
  if (!date.Set(t)) return -1;
  struct tm fields = date.Fields();
  fields.tm_mday += 1;
  fields.tm_hour = 0;
  fields.tm_min = 0;
  fields.tm_sec = 0;
  fields.tm_isdst = -1;
  return mktime(&fields);
}

}  // namespace

CHozTaskScheduledObject::CHozTaskScheduledObject(const TaskRecord& record)
    : task_(std::make_unique<TaskRecord>(record)) {
  AutoLock lock(task_lock_);
  const int64_t interval = IntervalOf(*task_);
  SetInterval(interval > 0 ? static_cast<int>(interval) : -1, false);
  SetClientTimezoneOffset(task_->clienttimezoneoffset);
  if (interval == 0) {
    // Parked: the grid rule cannot work on it, and a first run at the start
    // would be followed by nothing anyway.
    QEM_LOG(kLogWarning, "Task \"" << task_->name << "\": user-defined interval of "
                                   << static_cast<int32_t>(task_->userdefinedInterval)
                                   << " hours and "
                                   << static_cast<int32_t>(task_->userdefinedIntervalSeconds)
                                   << " seconds is not usable; the task runs only on request");
    return;
  }
  switch (FaultOfDays(*task_)) {
    case DaysFault::kNone: break;
    case DaysFault::kNoDays:
      QEM_LOG(kLogWarning, "Task \"" << task_->name
                                     << "\": its schedule names no day of the week; after its "
                                        "start it runs only on request");
      break;
    case DaysFault::kStartDayLeftOut:
      QEM_LOG(kLogWarning, "Task \"" << task_->name << "\": a weekly schedule runs on "
                                     << StartWeekdayName(*task_)
                                     << ", the weekday of its start, which its days leave out; "
                                        "after its start it runs only on request");
      break;
  }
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
    case kPeriodHourly:
    case kPeriodDaily:
    case kPeriodUserDefined: return MaskOf(record) == 0 ? DaysFault::kNoDays : DaysFault::kNone;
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

int CHozTaskScheduledObject::NextTime(int t) {
  AutoLock lock(task_lock_);
  switch (task_->periodicity) {
    case kPeriodMonthly: return MonthlyNextTime();
    case kPeriodDaily: return DayGridNextTime(t, 1);
    case kPeriodWeekly: return DayGridNextTime(t, 7);
    default: break;
  }

  int64_t candidate = IntervalNextTime(t);
  if (candidate == -1) return -1;
  const int mask = MaskOf(*task_);
  if (mask == 0) return -1;
  const int64_t interval = GetInterval();
  for (int tested = 0; tested < kMaxCandidates; ++tested) {
    if (IsWeekdayInMask(denormalizeTime(static_cast<int>(candidate)), mask)) {
      return static_cast<int>(candidate);
    }
    if (IsOneShot()) return -1;
    // Excluded day: go on at the first grid point of the next day rather than
    // walking a short interval through the rest of this one.
    const int64_t next_day = StartOfNextDay(static_cast<time_t>(candidate));
    if (next_day <= candidate) return -1;
    candidate = GridPointAfter(candidate, next_day - 1, interval);
    if (!InStoredRange(candidate)) return -1;
  }
  return -1;
}

int CHozTaskScheduledObject::NextTimeFromSchedule() {
  AutoLock lock(task_lock_);
  // A parked task stays parked (see the constructor).
  if (IntervalOf(*task_) == 0) return -1;
  return FirstTimeFrom(task_->start);
}

int CHozTaskScheduledObject::DayGridNextTime(int t, int step_days) {
  const int mask = MaskOf(*task_);
  if (mask == 0) return -1;
  const time_t after = std::max<time_t>(denormalizeTime(t), ClientNow());
  const time_t next = NextDayGridTime(after, denormalizeTime(task_->start), step_days, mask);
  return InStoredRange(next) ? normalizeTime(next) : -1;
}

int CHozTaskScheduledObject::MonthlyNextTime() {
  // The anchor is the schedule's start, not the previous run: a run moved to
  // a short month's last day must not drag the following months with it.
  const time_t now = ClientTime(Now(), getTimezone(), task_->clienttimezoneoffset);
  const time_t next = NextMonthlyTime(now, denormalizeTime(task_->start));
  return InStoredRange(next) ? normalizeTime(next) : -1;
}

void CHozTaskScheduledObject::MarkRunning() {
  AutoLock lock(task_lock_);
  task_->state = kTaskExecInProgress;
  const time_t now = ClientTime(Now(), getTimezone(), task_->clienttimezoneoffset);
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
