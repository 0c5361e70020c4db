// CHozTaskScheduledObject -- a scheduled object whose schedule is a management TaskRecord.
#pragma once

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
// Next run times:
//  - hourly, user-defined: the grid of CIntervalObjectBase from the
//    schedule's start (elapsed time), restricted to the weekdays of the mask
//    (local weekday of the client's time). A grid point on an excluded day
//    moves to the first grid point of the next day, so a short interval
//    resumes on the next allowed day. A grid that never meets an allowed day
//    gives no next run.
//  - daily, weekly: the local clock time of the start, every local day or
//    every seventh from the start's date, on the days of the mask
//    (NextDayGridTime): the clock time holds across changes of daylight
//    saving. A weekly schedule thus runs on its start's weekday only.
//  - a mask of 0 gives no next run for all of these.
//  - monthly: the start's day of the month and time of day, on the month's
//    last day when the month is shorter (NextMonthlyTime); the mask is not
//    applied.
//  - one-time: the start when it lies in the future, otherwise none.
//  - a user-defined interval of zero or less, or one beyond 32 bits, and
//    any unknown periodicity: no next run (a warning is logged for the
//    former). Such a task runs only on a run-now request.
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
  // time of the start as stored), the only weekday it steps to. kNone for
  // every other record.
  enum class DaysFault { kNone, kNoDays, kStartDayLeftOut };
  static DaysFault FaultOfDays(const TaskRecord& record);

  // The English name of the local weekday of `record`'s start ("Monday").
  static const char* StartWeekdayName(const TaskRecord& record);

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

  std::unique_ptr<TaskRecord> task_;
  // Protects *task_. Lock order: the scheduler's list lock, then this one.
  mutable CriticalSection task_lock_;
};
