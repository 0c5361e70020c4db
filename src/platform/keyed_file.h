// Runtime-directory files and kernel byte-range locks beneath the keyed objects and FileLock.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/unique_fd.h"

namespace keyed_file {

// Opens the runtime directory GetRuntimeDir() (read-only, close-on-exec)
// once it passes the rule every folder the daemon trusts passes
// (CheckTrustedDir, CheckTrustedEntries): it and every folder above it
// belong to root or this process's user and may be written by no one else,
// and it is no symbolic link. With `create` it is made when missing (mode
// 0700, missing parents 0755, whatever the umask) and narrowed to 0700 when
// others may read it; without, an invalid descriptor stands for a missing
// one. Throws Exception when it is refused or cannot be made or opened.
UniqueFd OpenRuntimeDir(bool create);

// The name of the file of keyed object `kind` ("event", "mutex") and `key`
// in the runtime directory.
std::string KeyedName(const std::string& kind, int key);

// The path of that file, for texts.
std::string KeyedPath(const std::string& kind, int key);

// Opens the file `name` of the runtime directory open at `dir` read-write,
// close-on-exec, never through a symbolic link (OpenBeneath), creating it
// mode 0600 when `create` is true. Returns -1 when it does not exist and
// `create` is false; throws Exception on any other failure.
int OpenKeyedFile(int dir, const std::string& name, bool create);

// Removing a file: a keyed file is removed only by a holder of a lock that
// excludes every other (RemoveOwnEntry under an exclusive lock,
// RemoveUnusedFile), and whoever takes a lock on one checks afterwards that
// the file still has its name (StillLinked), opening the one of the name
// anew when not. So a lock taken on a file removed meanwhile is never
// mistaken for a lock on the one that now has the name.

// True when the file open at `fd` still has a name (it was not removed).
bool StillLinked(int fd);

// How often a holder takes its lock anew because the file it locked was
// removed meanwhile, before that counts as a failure: each time needs
// another holder to remove the file at that very moment.
constexpr int kMaxReopens = 100;

// Removes the entry `name` of the directory open at `dir` when it names the
// file open at `fd`, never following a link. The caller holds a lock on
// that file that excludes everyone else's. False when the entry is missing,
// names another file or cannot be removed. Never throws.
bool RemoveOwnEntry(int dir, const std::string& name, int fd);

// Removes the file `name` of the runtime directory when nobody holds any
// lock on it (an exclusive lock over the whole file is granted). True when
// it was removed or was not there. Never throws.
bool RemoveUnusedFile(const std::string& name);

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
