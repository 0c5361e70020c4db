// RunInChild -- a piece of a test run in a forked child, for the tests that
// kill an operation at a chosen point.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <utility>
#include <vector>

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

// Forks `count` children that run `body` (with their number, 0 to count-1)
// all at the same moment: each waits until the last is made. Returns their
// pids to the parent (-1 for one that was not made).
inline std::vector<pid_t> RunInChildrenAtOnce(int count, const std::function<void(int)>& body) {
  int go[2];
  std::vector<pid_t> children;
  if (pipe2(go, O_CLOEXEC) != 0) return std::vector<pid_t>(count, -1);
  for (int n = 0; n < count; ++n) {
    children.push_back(RunInChild([&] {
      close(go[1]);
      char byte;
      // End of file once the parent and every child have closed their end.
      if (read(go[0], &byte, 1) != 0) _exit(1);
      body(n);
    }));
  }
  close(go[0]);
  close(go[1]);
  return children;
}

// Kills the child `pid` (SIGKILL) and reaps it when it goes out of scope, so
// that none outlives a test that ends early. A pid of 0 or less stands for
// none (kill would take it for a whole group, or for every process).
struct Reaper {
  pid_t pid;
  ~Reaper() {
    if (pid > 0 && kill(pid, SIGKILL) == 0) waitpid(pid, nullptr, 0);
  }
};

// Forks a child that runs `body`, which stops the child (raise(SIGSTOP)) while
// it holds what it took, as a command-line run stopped with Ctrl-Z does;
// returns its pid once it has stopped, -1 when it ended instead, did not stop
// within kStateWait (it is killed then) or no child was made. The caller kills
// it (Reaper).
inline pid_t RunStoppedChild(const std::function<void()>& body) {
  const pid_t child = RunInChild(body);
  if (child <= 0) return -1;
  int status = 0;
  if (!Eventually([&] { return waitpid(child, &status, WNOHANG | WUNTRACED) == child; })) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    return -1;
  }
  if (WIFSTOPPED(status)) return child;
  return -1;  // it ended, and is reaped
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

// A forked child that runs the actions it was given one at a time, when the
// test asks (Step): the test knows what each left before it takes its next
// step. An action runs on the child's copy of what it refers to.
class SteppedChild {
 public:
  explicit SteppedChild(std::vector<std::function<void()>> actions) : actions_(std::move(actions)) {
    int asks[2], dones[2];
    if (pipe2(asks, O_CLOEXEC) != 0) return;
    if (pipe2(dones, O_CLOEXEC) != 0) {
      close(asks[0]);
      close(asks[1]);
      return;
    }
    pid_ = RunInChild([&] {
      close(asks[1]);
      close(dones[0]);
      // Until the test asks it to end (Finish), or ends: children forked
      // later hold the asking end too, so its end of file may never come.
      for (unsigned char n = 0; read(asks[0], &n, 1) == 1 && n != kEnd;) {
        if (n >= actions_.size()) _exit(1);
        actions_[n]();
        if (write(dones[1], &n, 1) != 1) _exit(1);
      }
    });
    close(asks[0]);
    close(dones[1]);
    ask_ = asks[1];
    done_ = dones[0];
  }
  ~SteppedChild() { Finish(); }
  SteppedChild(const SteppedChild&) = delete;
  SteppedChild& operator=(const SteppedChild&) = delete;

  // Runs action `n` in the child and waits until it is done (at most
  // `wait`); false when the child did not do it.
  bool Step(size_t n, std::chrono::milliseconds wait = kStateWait) {
    const unsigned char asked = static_cast<unsigned char>(n);
    if (pid_ <= 0 || write(ask_, &asked, 1) != 1) return false;
    pollfd done{done_, POLLIN, 0};
    unsigned char back = 0;
    return poll(&done, 1, static_cast<int>(wait.count())) == 1 && read(done_, &back, 1) == 1 &&
           back == asked;
  }

  // Lets the child end once its action is done, and returns its exit status
  // (AwaitExit); -1 when there is none, or when it was finished already.
  int Finish() {
    if (ask_ >= 0) {
      const unsigned char end = kEnd;
      if (write(ask_, &end, 1) != 1 && pid_ > 0) kill(pid_, SIGKILL);
      close(ask_);
    }
    if (done_ >= 0) close(done_);
    ask_ = done_ = -1;
    const int status = AwaitExit(pid_);
    pid_ = -1;
    return status;
  }

 private:
  static constexpr unsigned char kEnd = 0xff;  // no action's number

  std::vector<std::function<void()>> actions_;
  pid_t pid_ = -1;
  int ask_ = -1;
  int done_ = -1;
};

}  // namespace testsupport
