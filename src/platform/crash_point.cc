// CrashPoint -- the test-only crash hook of the running program.
#include "platform/crash_point.h"

#include <cstdlib>
#include <cstring>
#include <string>

void CrashPoint(const char* name) {
  static const std::string target = [] {
    const char* value = std::getenv("QEM_TEST_CRASH_POINT");
    return std::string(value != nullptr ? value : "");
  }();
  if (!target.empty() && target == name) std::_Exit(86);
}
