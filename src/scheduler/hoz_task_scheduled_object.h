// CHozTaskScheduledObject -- a scheduled object whose schedule is a management TaskRecord.
#pragma once

#include <ctime>
#include <memory>

#include "foundation/service_records.h"
#include "platform/critical_section.h"
#include "scheduler/interval_object_base.h"

// A management task and its schedule; "Hoz" marks management names, as in "hozid".
// The schedule of a task as the management interface gives it: periodicity
// (one-time, hourly, daily, weekly, monthly, user-defined), weekday mask,
// client time-zone offset and execution state. The mirror and commit tasks
// derive from it and implement Execute.
//
// The client's view: a client that gave its time-zone offset gives the start
// (and reads the next and last run) in its own view, a fixed number of
// seconds (the client shift, ClientShiftOf) ahead of or behind the server's
// clock. A client in the server's own zone has no shift, exactly like one
// that gave no offset, so that a change of daylight saving never moves its
// schedule by an hour. The first run is at the start as the client gave it.
//
// Next run times:
//  - hourly, user-defined: the grid of CIntervalObjectBase from the
//    schedule's start (elapsed time), restricted to the weekdays of the mask
//    (local weekday of the client's time). A grid point on an excluded day
//    moves to the first grid point of the next day, so a short interval
//    resumes on the next allowed day. A grid that never meets an allowed day
//    gives no next run.
//  - daily, weekly: the server's local clock time of the first run, every
//    local day or every seventh from the first run's date, on the days of the
//    mask as the client counts them (NextDayGridTime): the clock time holds
//    across changes of daylight saving. A weekly schedule thus runs on its
//    start's weekday only.
//  - a mask of 0 gives no next run for all of these.
//  - monthly: the first run's day of the month and the server's local clock
//    time, on the month's last day when the month is shorter
//    (NextMonthlyTime); the mask is not applied.
//  - one-time: the start when it lies in the future, otherwise none.
//  - a user-defined interval of zero or less, or one beyond 32 bits, and
//    any unknown periodicity: no next run. Such a task runs only on a
//    run-now request.
// A start in the future is the first run even when the mask excludes it.
class CHozTaskScheduledObject : public CIntervalObjectBase {
 public:
  // Copies `record` and computes the first next run time from its start.
  explicit CHozTaskScheduledObject(const TaskRecord& record);
  ~CHozTaskScheduledObject() override;

  // The next run time after `t` by the rules above; -1 for none. Takes the
  // task lock (after the scheduler's list lock).
  int NextTime(int t) override;

  // The first run from the current time by the rules above, from the
  // schedule's start alone. Takes the task lock.
  int NextTimeFromSchedule() override;

  // Records the start of a run: state 2 ("TASK-EXEC-IN-PROGRESS") and last
  // run = the client's now. Called by a task's Execute on its own thread.
  void MarkRunning();

  // A copy of the task record, taken under the task lock. Any thread.
  TaskRecord GetTaskRecord() const;

  // The interval in seconds that `record` asks for: -1 for none (one-time,
  // monthly, unknown periodicity), 0 for a user-defined interval that is
  // zero, negative or beyond 32 bits (computed in 64 bits).
  static int64_t IntervalOf(const TaskRecord& record);

  // Why the days of `record` never come after its start. kNoDays: a
  // periodicity that follows the mask with a mask of no day. kStartDayLeftOut:
  // a weekly schedule whose mask leaves out the weekday of its start (local
  // time of the start as stored), the only weekday it steps to.
  // kIntervalMissesDays: an hourly or user-defined schedule none of whose
  // grid points from now on (from its start when that is later) that NextTime
  // would test falls on a day of the mask: an interval of whole weeks stays
  // on one weekday (or moves to the next when daylight saving carries a time
  // near midnight across it), one that drifts through the week too slowly
  // reaches no other day before the stored times end. kNone for every other
  // record, and for one whose grid leaves the stored range at once.
  enum class DaysFault { kNone, kNoDays, kStartDayLeftOut, kIntervalMissesDays };
  static DaysFault FaultOfDays(const TaskRecord& record);

  // The English name of the local weekday of `record`'s start ("Monday").
  static const char* StartWeekdayName(const TaskRecord& record);

  // The client shift of `record` in seconds (see the class comment): 0 when
  // its client time-zone offset is -1 or equals the server's own offset at
  // the start or when the schedule was set (servertimezoneoffset);
  // otherwise (server's offset at the start - client's offset) * 60, the
  // offsets in minutes west.
  static time_t ClientShiftOf(const TaskRecord& record);

 protected:
  // The task lock guards the record; it is recursive, so a task that holds
  // it may call MarkRunning or GetTaskRecord. Subclasses read and write the
  // record only while holding it, and never call into the scheduler while
  // they hold it (the scheduler takes its list lock first).
  CriticalSection& TaskLock() const { return task_lock_; }
  TaskRecord& Record() { return *task_; }

 private:
  // The monthly rule; task lock held.
  int MonthlyNextTime();
  // The daily and weekly rule; task lock held.
  int DayGridNextTime(int t, int step_days);
  // The start as the server's clock shows it: the first run, whose clock
  // time the calendar rules keep. Task lock held.
  time_t FirstRunOnServerClock() const;
  // The first of the grid points `candidate`, `candidate` + k * `interval`
  // whose local weekday is in `mask`, walking as NextTime does (an excluded
  // day goes on at the next day's first grid point); -1 when none is among
  // the first kMaxCandidates or within the stored range.
  static int64_t FirstGridPointOnDays(int64_t candidate, int64_t interval, int mask);

  std::unique_ptr<TaskRecord> task_;
  // Protects *task_. Lock order: the scheduler's list lock, then this one.
  mutable CriticalSection task_lock_;
};
