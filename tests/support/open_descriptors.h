// open_descriptors.h -- how many descriptors this process holds open, for tests of leaks and of
// descriptor limits.
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <iterator>

namespace testsupport {

// The descriptors this process holds open now (the listing's own included).
inline size_t OpenDescriptors() {
  return static_cast<size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}));
}

// Raises the limit of open descriptors to at least `count`; false when the
// system does not allow as many.
inline bool RaiseDescriptorLimit(rlim_t count) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur >= count) return true;
  limit.rlim_cur = std::min(count, limit.rlim_max);
  return setrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur >= count;
}

}  // namespace testsupport
