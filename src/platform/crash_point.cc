// CrashPoint -- the test-only crash hook of the running program.
#include "platform/crash_point.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/test_setting.h"

void CrashPoint(const char* name) {
  static const std::string target = [] {
    const char* value = std::getenv(kTestCrashPoint);
    return std::string(value != nullptr ? value : "");
  }();
  if (!target.empty() && target == name) std::_Exit(86);
}
