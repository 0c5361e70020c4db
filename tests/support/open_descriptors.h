// open_descriptors.h -- how many descriptors this process holds open, for tests of leaks and of
// descriptor limits.
#pragma once

#include <cstddef>
#include <filesystem>
#include <iterator>

namespace testsupport {

// The descriptors this process holds open now (the listing's own included).
inline size_t OpenDescriptors() {
  return static_cast<size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}));
}

}  // namespace testsupport
