// The time base: process clock with a test seam, stored times, zones and
// formatting.
#include "platform/time_base.h"

#include <mutex>

namespace {

// Protects gTestClock; taken only for the moment of a copy or a swap.
std::mutex gClockMutex;
std::function<time_t()> gTestClock;

}  // namespace

time_t Now() {
  std::function<time_t()> clock;
  {
    std::lock_guard<std::mutex> lock(gClockMutex);
    clock = gTestClock;
  }
  // Called outside the lock so a test clock may itself call into this file.
  return clock ? clock() : time(nullptr);
}

void SetClockForTest(std::function<time_t()> clock) {
  std::lock_guard<std::mutex> lock(gClockMutex);
  gTestClock = std::move(clock);
}

int normalizeTime(time_t t) { return static_cast<int>(t); }

time_t denormalizeTime(int stored) { return static_cast<time_t>(stored); }

int getTimezone() { return getTimezoneAt(Now()); }

int getTimezoneAt(time_t t) {
  struct tm local {};
  if (!localtime_r(&t, &local)) return 0;
  return static_cast<int>(-local.tm_gmtoff / 60);
}

time_t adjustTime(time_t t, int serverZone, int clientZone) {
  if (clientZone == -1) return t;
  // The zones are subtracted in 64 bits: extreme client offsets overflow int.
  return t + (static_cast<time_t>(serverZone) - static_cast<time_t>(clientZone)) * 60;
}

std::string FormatTime(time_t t, int format) {
  struct tm local {};
  if (!localtime_r(&t, &local)) return "";
  const char* pattern = "%Y-%m-%d %H:%M:%S";
  switch (format) {
    case kTimeDate:
      pattern = "%Y-%m-%d";
      break;
    case kTimeTime:
      pattern = "%H:%M:%S";
      break;
    case kTimeDateTimeZone:
      pattern = "%Y-%m-%d %H:%M:%S %z";
      break;
    default:
      break;
  }
  char buffer[64];
  size_t n = strftime(buffer, sizeof(buffer), pattern, &local);
  return std::string(buffer, n);
}

std::string FormatTimeUtc(time_t t) {
  struct tm utc {};
  if (!gmtime_r(&t, &utc)) return "";
  char buffer[64];
  size_t n = strftime(buffer, sizeof(buffer), "%Y-%m-%d %H:%M:%S", &utc);
  return std::string(buffer, n);
}
