// CountedLostLines -- reads the logger's line that counts the lines no file of the log took.
#pragma once

#include <cctype>
#include <string>

namespace testsupport {

// The count that `text` (a log line without what its format puts before the message) gives
// when it is the logger's line "The last N lines of this process could not be written to the
// log, from WHEN on: they went to the standard error output" ("The last line" for one), WHEN a
// local date and time "2024-03-05 14:07:09.123"; -1 when it is no such line.
inline long CountedLostLines(const std::string& text) {
  const std::string head = "The last ";
  const std::string middle = " of this process could not be written to the log, from ";
  const std::string tail = " on: they went to the standard error output";
  const size_t from = text.find(middle);
  if (text.rfind(head, 0) != 0 || from == std::string::npos ||
      text.size() < from + middle.size() + tail.size() ||
      text.compare(text.size() - tail.size(), tail.size(), tail) != 0) {
    return -1;
  }
  const std::string when =
      text.substr(from + middle.size(), text.size() - tail.size() - from - middle.size());
  const std::string shape = "dddd-dd-dd dd:dd:dd.ddd";
  if (when.size() != shape.size()) return -1;
  for (size_t i = 0; i < shape.size(); ++i) {
    const bool digit = std::isdigit(static_cast<unsigned char>(when[i])) != 0;
    if (shape[i] == 'd' ? !digit : when[i] != shape[i]) return -1;
  }
  const std::string what = text.substr(head.size(), from - head.size());
  if (what == "line") return 1;
  const std::string lines = " lines";
  if (what.size() <= lines.size() ||
      what.compare(what.size() - lines.size(), lines.size(), lines) != 0) {
    return -1;
  }
  const std::string number = what.substr(0, what.size() - lines.size());
  if (number.find_first_not_of("0123456789") != std::string::npos || number.size() > 9) return -1;
  return std::stol(number);
}

}  // namespace testsupport
