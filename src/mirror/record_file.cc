// RecordFile -- a record read whole and bounded, never through a link.
#include "mirror/record_file.h"

#include <cerrno>

#include "platform/error_string.h"
#include "platform/file_io.h"

// Maps ReadWholeFile's status onto RecordFile, never following a link and reading at most
// maxBytes; only a kFailed read goes on to consult `error`.
RecordFile ReadRecordFile(const std::string& path, size_t maxBytes, std::string& text,
                          std::string& why) {
  text.clear();
  why.clear();
  int error = 0;
  switch (ReadWholeFile(path, text, error, maxBytes, FollowLinks::kNo)) {
    case OpenFileStatus::kOpened:
      return RecordFile::kRead;
    case OpenFileStatus::kNotFound:
      return RecordFile::kMissing;
    case OpenFileStatus::kLink:
      why = "it is a symbolic link";
      return RecordFile::kNoRecord;
    case OpenFileStatus::kDirectory:
    case OpenFileStatus::kNotRegular:
      why = "it is not a regular file";
      return RecordFile::kNotRegular;
    case OpenFileStatus::kFailed:
      break;
  }
  // A failed read with EFBIG means the file ran past maxBytes; like a link, it is reported as
  // kNoRecord, a file that is never a record, rather than as unreadable.
  if (error == EFBIG) {
    why = "it is longer than " + std::to_string(maxBytes) + " bytes";
    return RecordFile::kNoRecord;
  }
  // Any other failure keeps the system's own error text in `why`.
  why = getErrorString(error);
  return RecordFile::kUnreadable;
}
