// test_setting.cc -- the environment's test settings, read against their ranges.
#include "platform/test_setting.h"

#include <cerrno>
#include <cstdlib>
#include <optional>

namespace {

// Every number setting, in the order a start names them.
constexpr const TestNumberSetting* kNumberSettings[] = {&kTestTimeDivisor, &kTestLoginClients};

// The variable's text; null when it is unset or empty.
const char* SetText(const char* name) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? text : nullptr;
}

// The whole number `text` writes when it lies within the range of
// `setting`; nothing otherwise.
std::optional<long> InRange(const TestNumberSetting& setting, const char* text) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0') return std::nullopt;
  if (value < setting.min || value > setting.max) return std::nullopt;
  return value;
}

}  // namespace

long TestSetting(const TestNumberSetting& setting, long fallback) {
  const char* text = SetText(setting.name);
  if (text == nullptr) return fallback;
  return InRange(setting, text).value_or(fallback);
}

long TestTimeDivisor() {
  static const long divisor = TestSetting(kTestTimeDivisor, 1);
  return divisor;
}

std::vector<TestSettingFound> FindTestSettings() {
  std::vector<TestSettingFound> found;
  for (const TestNumberSetting* setting : kNumberSettings) {
    const char* text = SetText(setting->name);
    if (text == nullptr) continue;
    found.push_back(
        {setting->name, text, InRange(*setting, text).has_value(), setting->min, setting->max});
  }
  for (const char* name : {kTestCrashPoint, kTestPausePoint, kTestPauseFile}) {
    if (const char* text = SetText(name)) found.push_back({name, text});
  }
  return found;
}
