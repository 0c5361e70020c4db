// Runtime-directory files and kernel byte-range locks beneath the keyed objects and FileLock.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace keyed_file {

// Creates the runtime directory GetRuntimeDir() when missing (mode 0700,
// missing parents 0755) and returns its path. Throws Exception when it is
// not a directory (a symbolic link counts as not), belongs to another user,
// or cannot be made.
std::string EnsureRuntimeDir();

// The path of the file of keyed object `kind` ("event", "mutex") and `key`
// in the runtime directory; the directory is not created.
std::string KeyedPath(const std::string& kind, int key);

// Opens `path` read-write, close-on-exec, never through a symbolic link,
// creating it mode 0600 when `create` is true. Returns -1 when it does not
// exist and `create` is false; throws Exception on any other failure.
int OpenKeyedFile(const std::string& path, bool create);

// Byte-range locks that belong to the open file (Linux OFD locks): they
// conflict with every other open of the file, in this process or another,
// and vanish when the file is closed or its process dies. `len` 0 means to
// the end of the file. `type` is F_RDLCK or F_WRLCK.
//
// Tries once; false when another holder conflicts.
bool TryLockRange(int fd, short type, off_t start, off_t len = 1);
// Waits without limit (retrying after signals).
void LockRange(int fd, short type, off_t start, off_t len = 1);
// Waits until `deadline`, polling; false on time-out.
bool LockRangeUntil(int fd, short type, off_t start, std::chrono::steady_clock::time_point deadline,
                    off_t len = 1);
void UnlockRange(int fd, off_t start, off_t len = 1);
// True when another open of the file holds any lock on the range. Takes no
// lock itself.
bool RangeLockedByOther(int fd, off_t start, off_t len = 1);

// The system's text for errno value `err`. Thread-safe.
std::string ErrorText(int err);

// The deadline `ms` milliseconds from now; time_point::max() for 0xFFFFFFFF.
std::chrono::steady_clock::time_point DeadlineAfter(uint32_t ms);

}  // namespace keyed_file
