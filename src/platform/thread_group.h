// ThreadGroup -- a set of threads that it owns, stops together, and frees once they end.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/noncopyable.h"
#include "platform/thread.h"

// The group owns its members. A member leaves the group by RemoveThread,
// which may be called on the member's own thread (typically from its
// Final): the member is then freed later, once its thread has ended, by a
// later call on the group or by the group's destructor. Safe for use from
// any number of threads.
class ThreadGroup : noncopyable {
 public:
  ThreadGroup();

  // Stops every member still in the group without limit, waits for every
  // removed member's thread to end, and frees them all.
  ~ThreadGroup();

  // Takes ownership of `thread` (not started by the group) and returns it.
  Thread* AddThread(std::unique_ptr<Thread> thread);

  // Takes `thread` out of the group; it is freed once its thread has ended.
  // True when it was a member. Safe on the member's own thread.
  bool RemoveThread(Thread* thread);

  // The number of members (removed ones not counted).
  int GetCount();

  // SignalStop on every member, then waits up to `ms` in all (-1 = no
  // limit, 0 = do not wait) for their threads to end. True when all ended.
  // SignalStop runs with the group's lock held (so that no member is freed
  // meanwhile): a member's SignalStop must not call back into the group.
  bool StopAllThreads(int ms);

  // Waits up to `ms` (-1 = no limit) until the group has no member. True
  // when it is empty.
  bool WaitGroupEmpty(int ms = -1);

 private:
  // Frees removed members whose threads have ended. Called without mutex_.
  void Reap();

  std::mutex mutex_;               // protects members_ and removed_
  std::condition_variable empty_;  // signalled when a member leaves
  std::vector<std::shared_ptr<Thread>> members_;
  std::vector<std::shared_ptr<Thread>> removed_;  // left, not yet freed
};
