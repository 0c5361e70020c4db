// getErrorString -- thread-safe system error texts.
#include "platform/error_string.h"

#include <cerrno>
#include <cstring>

std::string getErrorString(int err) {
  char buffer[256];
  // glibc's strerror_r (GNU form) returns either `buffer` or a static,
  // immutable text; both are safe to copy from any thread.
  const char* text = strerror_r(err, buffer, sizeof(buffer));
  return text ? std::string(text) : "Unknown error " + std::to_string(err);
}

std::string getErrorString() { return getErrorString(errno); }
