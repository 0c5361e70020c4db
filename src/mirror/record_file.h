// RecordFile -- reading the record that a publication or a commit keeps beside the state it
// saves, until that state is saved.
#pragma once

#include <cstddef>
#include <string>

// What ReadRecordFile found at a record's path.
enum class RecordFile {
  kMissing,     // nothing there: no record
  kRead,        // `text` holds the file
  kNoRecord,    // a symbolic link, or longer than the bound: never one of ours
  kNotRegular,  // a folder, FIFO, device or socket
  kUnreadable,  // the file could not be read
};

// Reads the record at `path` into `text`: never through a symbolic link (a record plans work
// in the served trees), and at most `maxBytes`. `text` and `why` are emptied first; but for
// kMissing and kRead, `why` says what was found (the system's error for kUnreadable). Never
// throws.
RecordFile ReadRecordFile(const std::string& path, size_t maxBytes, std::string& text,
                          std::string& why);
