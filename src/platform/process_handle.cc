// ProcessHandle: a pidfd, or the pid on a kernel without pidfds.
#include "platform/process_handle.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/error_string.h"
#include "platform/exception.h"
#include "platform/sleep.h"

namespace {

// How often the waits without a descriptor to poll look again.
constexpr int kLookEveryMs = 10;

// True when /proc tells that the process `pid` has ended: it is missing,
// or ended and not yet collected (state Z or X).
bool ProcShowsEnded(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The state follows the command's closing parenthesis and a blank.
  const size_t close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return true;
  const char state = text[close + 2];
  return state == 'Z' || state == 'X';
}

// Polls `done` every kLookEveryMs until it holds or `bound` has passed.
template <typename Condition>
bool AwaitCondition(std::chrono::milliseconds bound, Condition done) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    Sleep(kLookEveryMs);
  }
  return true;
}

}  // namespace

ProcessHandle::ProcessHandle(pid_t pid) : pid_(pid) {
  const std::string name = "the process " + std::to_string(pid);
  if (pid <= 0) throw Exception("Cannot hold " + name + ": no such process");
  fd_.reset(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  if (fd_.valid()) return;
  // ENOSYS: a kernel without process descriptors; the pid stands for it.
  if (errno != ENOSYS || (::kill(pid, 0) != 0 && errno == ESRCH)) {
    throw Exception("Cannot hold " + name + ": " + getErrorString(errno));
  }
}

int ProcessHandle::Signal(int signal) const {
  const long result = fd_.valid() ? syscall(SYS_pidfd_send_signal, fd_.get(), signal, nullptr, 0)
                                  : ::kill(pid_, signal);
  return result == 0 ? 0 : errno;
}

bool ProcessHandle::AwaitEnd(std::chrono::milliseconds bound) const {
  if (!fd_.valid()) return AwaitCondition(bound, [this] { return ProcShowsEnded(pid_); });
  // The descriptor becomes readable once the process has ended.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd ready{fd_.get(), POLLIN, 0};
    const int n = ::poll(&ready, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
  }
}

bool ProcessHandle::AwaitGone(std::chrono::milliseconds bound) const {
  return AwaitCondition(bound, [this] { return Signal(0) == ESRCH; });
}
