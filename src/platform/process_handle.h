// ProcessHandle -- a hold on another process of this machine, one that is
// not ours to wait for: signal it and see it end, and never take a process
// that got its pid afterwards for it.
#pragma once

#include <sys/types.h>

#include <chrono>

#include "platform/noncopyable.h"
#include "platform/unique_fd.h"

// Holds a process descriptor (pidfd) of the process: a signal reaches it,
// and its end is seen, even once its pid has gone to another process. On a
// kernel without process descriptors (before Linux 5.3) the pid itself
// stands for it: a process that took over the pid within a wait would be
// taken for it. Not thread-safe: one user.
class ProcessHandle : private noncopyable {
 public:
  // A hold on the process `pid` (> 0). Throws Exception naming the pid
  // when there is no such process or it cannot be held.
  explicit ProcessHandle(pid_t pid);

  pid_t pid() const { return pid_; }

  // Sends `signal` to the process. Returns 0, or the errno value of the
  // failure (ESRCH: the process has ended and been collected).
  int Signal(int signal) const;

  // Waits at most `bound` for the process to end. True once it has: it
  // exited or was killed, whether or not its parent has collected it yet
  // (until then it stays in the process list, holding nothing else).
  bool AwaitEnd(std::chrono::milliseconds bound) const;

  // Waits at most `bound` for the process to be gone from the system: it
  // has ended and its parent (init, for a daemon in the background) has
  // collected it. True once it is.
  bool AwaitGone(std::chrono::milliseconds bound) const;

 private:
  pid_t pid_;
  UniqueFd fd_;  // the process descriptor; invalid on a kernel without them
};
