// Occurrences -- how often a text stands in another, and the refusals a
// log's report lines count, for the tests that count log lines.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>

namespace testsupport {

// How often `what` (not empty) stands in `text`, overlapping ones included.
inline int Occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The sum of the counts in the lines of `log` that say "<start>...
// refused (N since the last report)": the refusals a report wrote.
inline uint64_t RefusalsCounted(const std::string& log, const std::string& start) {
  uint64_t sum = 0;
  std::istringstream lines(log);
  const std::string refused = " refused (";
  for (std::string line; std::getline(lines, line);) {
    const size_t at = line.find(start);
    if (at == std::string::npos) continue;
    const size_t count = line.find(refused, at + start.size());
    if (count == std::string::npos) continue;
    size_t end = 0;
    const uint64_t n = std::stoull(line.substr(count + refused.size()), &end);
    if (line.compare(count + refused.size() + end, 23, " since the last report)") == 0) sum += n;
  }
  return sum;
}

}  // namespace testsupport
