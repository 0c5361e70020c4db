// CScheduledObjectBase -- a task that the scheduler starts on a thread of its own when it is due.
#pragma once

#include <atomic>
#include <ctime>

#include "platform/thread.h"

class CScheduler;

// A scheduled object: a thread whose Run calls Execute once, with the next
// run time, the run-now flag and the client shift the scheduler decides by.
// Times are stored times (UTC epoch seconds in 32 bits, see
// platform/time_base.h) as the client sees them (ClientNow): the server's
// clock plus the client shift, a fixed number of seconds, so that a change of
// daylight saving on either side never moves a schedule by an hour. -1 means
// "no next run time": the scheduler then parks the object until a run-now
// request.
//
// The scheduler owns an object once it is added, starts it (Reset, Start)
// and stops it (Stop(-1)) before deleting it. A derived task must therefore
// not be destroyed while it runs unless it was stopped first.
class CScheduledObjectBase : protected Thread {
 public:
  CScheduledObjectBase();
  ~CScheduledObjectBase() override;

  // The task's work, on the object's own thread. An exception that leaves it
  // ends the thread (the thread logs it); the scheduler treats the object
  // like any other ended one.
  virtual void Execute() = 0;

  // The next run time after `t` (a stored time), or -1 for none. Called by
  // the scheduler under its list lock. The base answers -1.
  virtual int NextTime(int t);

  // True when the scheduler should start the object as soon as it is added.
  // The base answers false.
  virtual bool StartAtOnce();

  // Asks the scheduler to start the object at its next check (within about
  // a second), without changing its regular next run time. Any thread.
  void SetRunNow() { run_now_ = true; }
  bool IsRunNow() const { return run_now_; }

  // Sets the first next run time from a schedule's `start`: kept when one is
  // already set; otherwise FirstTimeFrom(start).
  void InitNextTime(int start);

  // The next run time computed afresh from the current time, for when the
  // clock has gone back and the one computed before lies too far ahead.
  // Called by the scheduler under its list lock. The base, which knows no
  // schedule, keeps the current next run time.
  virtual int NextTimeFromSchedule();

  // The next run time (-1 = none).
  int GetNextTime() const { return next_time_; }

  // Seconds by which the client's view of the time runs ahead of the
  // server's clock (negative: behind); 0 for a client in the server's own
  // zone or one that gave none.
  time_t GetClientShift() const { return client_shift_; }

  // The current time as this object's client sees it: Now() plus the client
  // shift (64 bits, never narrowed, so a time or shift near the 32-bit
  // limits cannot wrap).
  time_t ClientNow() const;

  // True from Start until Run has returned (see Thread::IsRunning).
  using Thread::IsRunning;

 protected:
  // The thread's work: calls Execute once and returns 0. Does not catch.
  int Run() override;

  void SetClientShift(time_t shift) { client_shift_ = shift; }

  // The first run of a schedule from `start`: `start` itself when it lies in
  // the future, otherwise NextTime(start).
  int FirstTimeFrom(int start);

 private:
  friend class CScheduler;

  // Written by the scheduler under its list lock and by the constructor of
  // a derived task; atomic because tests and the service may read it from
  // other threads.
  std::atomic<int> next_time_{-1};
  // Set by any thread without a lock; read and cleared by the scheduler.
  std::atomic<bool> run_now_{false};
  // Set by the scheduler under its list lock when the clock went back during
  // a run: the run's end then takes NextTimeFromSchedule.
  bool reschedule_ = false;
  // Fixed before the object is handed to the scheduler.
  time_t client_shift_ = 0;
};
