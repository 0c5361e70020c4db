// test_setting.cc -- the environment's test settings.
#include "platform/test_setting.h"

#include <cerrno>
#include <cstdlib>

long TestSetting(const char* name, long fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  return errno == 0 && *end == '\0' && value >= 1 ? value : fallback;
}

long TestTimeDivisor() {
  static const long divisor = TestSetting("QEM_TEST_TIME_DIVISOR", 1);
  return divisor;
}
