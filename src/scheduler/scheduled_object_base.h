// CScheduledObjectBase -- a task that the scheduler starts on a thread of its own when it is due.
#pragma once

#include <atomic>
#include <ctime>

#include "platform/thread.h"

class CScheduler;

// A scheduled object: a thread whose Run calls Execute once, with the next
// run time, the run-now flag and the client time-zone offset the scheduler
// decides by. Times are stored times (UTC epoch seconds in 32 bits, see
// platform/time_base.h) as the client sees them (ClientNow); -1 means "no
// next run time": the scheduler then parks the object until a run-now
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

  // The client's time-zone offset in minutes west of UTC; -1 = none given.
  int GetClientTimezoneOffset() const { return client_offset_; }

  // The current time as this object's client sees it (64 bits, never
  // narrowed, so a time or offset near the 32-bit limits cannot wrap).
  time_t ClientNow() const;

  // True from Start until Run has returned (see Thread::IsRunning).
  using Thread::IsRunning;

  // `t` (a system time) as a client with `client_offset` sees it on a server
  // in `server_zone`; adjustTime, computed in 64 bits for any offset.
  static time_t ClientTime(time_t t, int server_zone, int client_offset);

 protected:
  // The thread's work: calls Execute once and returns 0. Does not catch.
  int Run() override;

  void SetClientTimezoneOffset(int offset) { client_offset_ = offset; }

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
  int client_offset_ = -1;
};
