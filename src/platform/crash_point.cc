// CrashPoint -- the test-only hooks of the running program's named places.
#include "platform/crash_point.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/logger.h"
#include "platform/sleep.h"
#include "platform/test_setting.h"

namespace {

// What the environment asked for; all empty in production.
struct TestPoints {
  std::string crash;
  std::string pause;  // names separated by ","
  std::string gate;
};

const TestPoints& Points() {
  static const TestPoints points = [] {
    const auto read = [](const char* name) {
      const char* value = std::getenv(name);
      return std::string(value != nullptr ? value : "");
    };
    return TestPoints{read(kTestCrashPoint), read(kTestPausePoint), read(kTestPauseFile)};
  }();
  return points;
}

// Whether `name` is one of the comma-separated names of `list`.
bool ListNames(std::string_view list, std::string_view name) {
  while (!list.empty()) {
    const size_t comma = list.find(',');
    if (list.substr(0, comma) == name) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// Set once the process stops; read by every hold. Lock-free, so that a
// signal handler may set it.
std::atomic<bool> g_holdsEnded{false};
static_assert(std::atomic<bool>::is_always_lock_free);

// Set once a gate that is no regular file was named in the log.
std::atomic<bool> g_oddGateTold{false};

// What is at the gate's path, not following a link.
enum class Gate { kNone, kFile, kOther };

Gate GateAt(const std::string& gate) {
  struct stat info {};
  if (lstat(gate.c_str(), &info) != 0) return Gate::kNone;
  return S_ISREG(info.st_mode) ? Gate::kFile : Gate::kOther;
}

void HoldWhileGateExists(const char* name, const std::string& gate) {
  if (gate.empty() || g_holdsEnded.load()) return;
  const Gate found = GateAt(gate);
  if (found == Gate::kNone) return;
  if (found == Gate::kOther) {
    // A folder ("." among them) would get its mark beside it, in its
    // parent; a FIFO or a link is no gate a test removes to let go.
    if (!g_oddGateTold.exchange(true)) {
      QEM_LOG(kLogWarning,
              "The test points' gate " << gate << " is no regular file: nothing is held");
    }
    return;
  }
  QEM_LOG(kLogWarning, "Held at the test point " << name << " while " << gate
                                                 << " exists (a stop ends the hold)");
  // Not blocking: a FIFO in the mark's place must not hold the caller.
  const int reached = open((gate + ".reached").c_str(),
                           O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (reached >= 0) close(reached);
  while (!g_holdsEnded.load() && GateAt(gate) == Gate::kFile) Sleep(10);
}

}  // namespace

void CrashPoint(const char* name) {
  const TestPoints& points = Points();
  if (points.crash.empty() && points.pause.empty()) return;
  if (points.crash == name) std::_Exit(86);
  if (ListNames(points.pause, name)) {
    HoldWhileGateExists(name, points.gate);
  }
}

void EndTestHolds() { g_holdsEnded.store(true); }
