// RunInChild -- a piece of a test run in a forked child, for the tests that
// kill an operation at a chosen point.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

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

}  // namespace testsupport
