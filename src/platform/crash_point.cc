// CrashPoint -- the test-only hooks of the running program's named places.
#include "platform/crash_point.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Anything at the path counts, a link or a FIFO too: it is only looked at.
bool GateExists(const std::string& gate) {
  struct stat info {};
  return lstat(gate.c_str(), &info) == 0;
}

void HoldWhileGateExists(const char* name, const std::string& gate) {
  if (gate.empty() || !GateExists(gate)) return;
  QEM_LOG(kLogDebug, "Held at the test point " << name << " while " << gate << " exists");
  const int reached =
      open((gate + ".reached").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (reached >= 0) close(reached);
  while (GateExists(gate)) Sleep(10);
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
