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
//  - hourly, daily, weekly, user-defined: the grid of CIntervalObjectBase
//    from the schedule's start, restricted to the weekdays of the mask
//    (local weekday of the client's time). A grid point on an excluded day
//    moves to the first grid point of the next day, so a short interval
//    resumes on the next allowed day. A mask of 0, or a grid that never meets
//    an allowed day, gives no next run.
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

  // Records the start of a run: state 2 ("TASK-EXEC-IN-PROGRESS") and last
  // run = the client's now. Called by a task's Execute on its own thread.
  void MarkRunning();

  // A copy of the task record, taken under the task lock. Any thread.
  TaskRecord GetTaskRecord() const;

  // The interval in seconds that `record` asks for: -1 for none (one-time,
  // monthly, unknown periodicity), 0 for a user-defined interval that is
  // zero, negative or beyond 32 bits (computed in 64 bits).
  static int64_t IntervalOf(const TaskRecord& record);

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

  std::unique_ptr<TaskRecord> task_;
  // Protects *task_. Lock order: the scheduler's list lock, then this one.
  mutable CriticalSection task_lock_;
};
