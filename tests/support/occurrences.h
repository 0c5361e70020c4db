// Occurrences -- how often a text stands in another, for the tests that
// count log lines.
#pragma once

#include <string>

namespace testsupport {

// How often `what` (not empty) stands in `text`, overlapping ones included.
inline int Occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace testsupport
