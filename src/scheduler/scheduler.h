// CScheduler -- the one thread that starts scheduled objects when they are due.
#pragma once

#include <cstdint>
#include <ctime>
#include <list>
#include <memory>

#include "platform/critical_section.h"
#include "platform/event.h"
#include "platform/thread.h"
#include "scheduler/scheduled_object_base.h"

// Checks its objects once a second (the check interval): an object is due
// when its run-now flag is set, or when its next run time has passed (as its
// client sees the time) and its thread does not run. A due object is started
// on its own thread. When its thread has ended the object gets its next run
// time (periods missed meanwhile are skipped, never caught up); a run on
// request keeps the regular next run time. Objects without a next run time
// (-1) wait for a run-now request. When the wall clock has gone back past
// the previous check by more than kClockSetBackMargin, every object with a
// next run time takes it afresh from its schedule (NextTimeFromSchedule), a
// running one when its run ends: a next run time computed before the clock
// went back would otherwise hold the schedule until the clock caught up.
//
// Objects belong to the scheduler from AddObject on; RemoveObject and the
// destructor stop and delete them.
class CScheduler : public Thread {
 public:
  // Builds the lists and starts the scheduler thread. `check_interval_ms`
  // is the pause between checks when nothing was due (tests shorten it).
  explicit CScheduler(uint32_t check_interval_ms = 1000);

  // Stops the scheduler thread, then stops (waiting without limit for
  // running ones) and deletes every object.
  ~CScheduler() override;

  // Takes ownership of `object` (null is ignored). Starts it at once when
  // it asks to (StartAtOnce); otherwise queues it, computing its next run
  // time from its client's now when it has none. Any thread.
  void AddObject(CScheduledObjectBase* object);

  // Takes `object` out of the scheduler, stops it (waiting without limit
  // when it runs) and deletes it. False when the scheduler does not hold it
  // (it is then left alone). The list lock is not held while waiting, so
  // checks, additions and removals by other threads (such as a finishing
  // run that reschedules another task) go on meanwhile. Called from the
  // object's own thread it cannot wait: the object is then only signalled
  // to stop and is deleted by the scheduler once its thread has ended.
  bool RemoveObject(CScheduledObjectBase* object);

  // Sets the stop flag and wakes the thread from its pause.
  void SignalStop() override;

  // How far the wall clock may step back between two checks (seconds)
  // before next run times are computed afresh: small corrections leave
  // them alone, so that a run just made is not repeated.
  static constexpr time_t kClockSetBackMargin = 60;

 protected:
  // The check loop.
  int Run() override;

 private:
  using ObjectList = std::list<std::unique_ptr<CScheduledObjectBase>>;

  // One check under the list lock: moves ended objects on, sorts, requeues
  // run-now objects and starts the due ones in order. Returns how many
  // objects were found due.
  int CheckObjects();
  // List lock held: ended objects leave the running list.
  void UpdateRunningObjects();
  // List lock held: finished objects with a run-now request are requeued.
  void RequeueRunNowObjects();
  // List lock held: the next run time after `next` that is not before the
  // object's now, or -1.
  static int FollowingRunTime(CScheduledObjectBase& object, int next);
  // List lock held: detaches `object` from whichever list holds it.
  std::unique_ptr<CScheduledObjectBase> Detach(CScheduledObjectBase* object);
  // List lock held: deletes retired objects whose threads have ended.
  void DeleteEndedRetired();
  // List lock held: notices a wall clock set back since the previous check
  // (at `now`) and has the next run times taken afresh.
  void RescheduleWhenSetBack(time_t now);

  const uint32_t check_interval_ms_;
  // Set to wake the thread early from its pause when it is asked to stop.
  Event wake_;
  // Protects the three lists (and the objects' next run times and run-now
  // handling). Lock order: taken before an object's task lock.
  CriticalSection list_lock_;
  ObjectList waiting_;   // waiting for their time or a run-now request
  ObjectList running_;   // started and not yet found ended
  ObjectList finished_;  // no next run time; parked until a run-now request
  ObjectList retired_;   // removed from their own thread; deleted once ended
  // The wall clock at the previous check (-1 before the first); list lock.
  time_t last_check_ = -1;
};
