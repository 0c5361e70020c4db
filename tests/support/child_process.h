// RunInChild -- a piece of a test run in a forked child, for the tests that
// kill an operation at a chosen point.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>

#include "eventually.h"

namespace testsupport {

// The exit code of a child whose body threw.
constexpr int kChildThrew = 3;

// Forks; the child runs `body` and ends with exit code 0 when it returns,
// kChildThrew when it throws (a kill point set up before the call ends it
// sooner). Standard I/O is flushed first, so that nothing buffered is written
// twice. Returns the child's pid to the parent, -1 when no child was made.
inline pid_t RunInChild(const std::function<void()>& body) {
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child != 0) return child;
  try {
    body();
  } catch (...) {
    _exit(kChildThrew);
  }
  _exit(0);
}

// The exit status of the child `pid` once it has ended (128 + the signal when
// a signal ended it); -1 when it has not ended within `wait` (it is killed
// then), or when `pid` is no child's (-1 from a failed fork: kill would take
// it for every process).
inline int AwaitExit(pid_t pid, std::chrono::milliseconds wait = kStateWait) {
  if (pid <= 0) return -1;
  int status = 0;
  if (!Eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, wait)) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace testsupport
