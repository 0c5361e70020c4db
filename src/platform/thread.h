// Thread -- the base of every thread class: Initial, Run and Final on a thread of its own.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>

#include "platform/noncopyable.h"

// A derived class supplies Run and may override Initial, Final and
// SignalStop. Start runs Initial, Run and Final, in that order, on a new
// thread. An exception that escapes Initial or Run is caught and logged at
// level 4 by the thread itself and Final still runs; one that escapes Final
// is logged too. A thread never takes the process down.
//
// A derived class whose Run uses its own members must call Stop(-1) in its
// own destructor: by the time ~Thread runs, the derived part is gone. ~Thread
// still waits for a thread that is left running (it never abandons one).
class Thread : noncopyable {
 public:
  // Stack of a thread that serves one connection: modest, since there may be
  // a thousand of them.
  static constexpr size_t kSessionStackSize = 512 * 1024;

  // `name` appears in log lines; `stack_size` 0 takes the system default.
  explicit Thread(const std::string& name = "", size_t stack_size = 0);
  virtual ~Thread();

  // Runs on the new thread before Run. Does nothing unless overridden.
  virtual void Initial() {}
  // The thread's work; its result is kept as the exit code.
  virtual int Run() = 0;
  // Runs on the thread after Run (also after Run threw). Does nothing unless
  // overridden.
  virtual void Final() {}
  // Asks the thread to stop: sets the stop flag. Overrides call it too and
  // then wake whatever their Run waits on.
  virtual void SignalStop();
  // True once a stop was asked for.
  virtual bool CheckStop() const;

  // Starts the thread. Throws Exception when the thread is still running
  // or cannot be created. A thread that ended may be started again (Start
  // waits for the end of the previous round's Final first).
  void Start();

  // SignalStop, then waits up to `ms` milliseconds (-1 = no limit) for the
  // thread to end (Final returned). True when it has ended or was never
  // started. Called on the thread itself it only signals and returns false.
  bool Stop(int ms = -1);

  // Waits up to `ms` (-1 = no limit) for the thread to end (Final
  // returned), without asking it to stop. True when it has ended or was
  // never started; false on time-out or when called on the thread itself.
  bool WaitForEnd(int ms = -1);

  // Makes an ended thread startable again: waits for its end and clears the
  // stop flag. Does nothing to a thread that is still running.
  void Reset();

  // True from the return of Start until Run has returned.
  bool IsRunning() const;

  // True while the thread has been started and Final has not returned yet.
  bool IsActive() const;

  // What the last Run returned (-1 when it threw or never ran).
  int GetExitCode() const;

  // The name given at construction or by SetName. Set it before Start.
  const std::string& GetName() const { return name_; }
  void SetName(const std::string& name) { name_ = name; }

 private:
  static void* Trampoline(void* self);
  void Body();
  // Waits for the pthread of the last round and joins it. Never on itself.
  void JoinLocked(std::unique_lock<std::mutex>& lock);

  std::string name_;
  const size_t stack_size_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> running_{false};  // Start .. Run returned
  std::atomic<int> exit_code_{-1};

  mutable std::mutex mutex_;       // protects active_, joinable_, thread_
  std::condition_variable ended_;  // signalled when active_ falls
  bool active_ = false;            // Start .. Final returned
  bool joinable_ = false;          // thread_ was created and not yet joined
  pthread_t thread_{};
};
