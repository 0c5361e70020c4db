// FileLock -- an exclusive advisory lock on a file, held for the guard's life.
#pragma once

#include <string>

#include "platform/noncopyable.h"
#include "platform/unique_fd.h"

// Takes an exclusive kernel lock on the file at `path` in the constructor,
// waiting without limit, and releases it in the destructor. The file is
// created (mode 0600) when missing. It excludes
// other processes and other FileLock objects of this process alike, and the
// kernel releases it when the holder dies. A file that another holder
// replaced by a rename while we waited is noticed, and the lock is taken
// again on the new file, so a locked re-read/change/save cycle stays safe
// when saving renames a new file into place. Prefer a dedicated lock file
// (for example the configuration path + ".lock") when a missing file must
// stay missing.
class FileLock : noncopyable {
 public:
  // Throws Exception with the system's error text when the file cannot be
  // opened or locked.
  explicit FileLock(const std::string& path);
  ~FileLock();

 private:
  UniqueFd fd_;  // closing it drops the lock
};
