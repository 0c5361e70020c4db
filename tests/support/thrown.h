// Thrown -- what a call threw, as a value the tests can compare.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "platform/exception.h"

namespace testsupport {

// The code and text of the Exception `call` throws; {0, ""} when it throws
// nothing. Any other exception passes through.
inline std::pair<int, std::string> Thrown(const std::function<void()>& call) {
  try {
    call();
  } catch (const Exception& e) {
    return {e.code(), e.what()};
  }
  return {0, ""};
}

}  // namespace testsupport
