// File I/O on descriptors -- opening a file to read, reads and writes that
// survive signals, and the small writes of private channel files, for the
// layers above the platform, which make no system calls of their own.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/unique_fd.h"

// What OpenFileForReading found at a path.
enum class OpenFileStatus {
  kOpened,      // a regular file, opened read-only
  kNotFound,    // nothing there (or a component is no directory)
  kDirectory,   // a directory
  kNotRegular,  // a FIFO, device or socket: never opened for reading data
  kLink,        // a symbolic link on the way that is not to be followed (ELOOP)
  kFailed,      // any other failure (access refused, too many files...)
};

// Whether the last component of a path may be a symbolic link.
enum class FollowLinks { kYes, kNo };

// Opens `path` read-only (close-on-exec, never waiting on a FIFO) into
// `file` and tells its size; only a regular file is kept open. With
// FollowLinks::kNo a symbolic link at `path` is refused (kLink, ELOOP), and
// below a confined tree (ConfineTree) any link on the way is.
// `error` holds the errno value of a failed open (kNotFound, kFailed, and
// kNotRegular for a socket file), 0 otherwise. Never throws.
OpenFileStatus OpenFileForReading(const std::string& path, UniqueFd& file, int64_t& size,
                                  int& error, FollowLinks follow = FollowLinks::kYes);

// Opens `relative` below the folder `dir` as OpenFileForReading opens a
// path, but never through a symbolic link on any component (kLink) and never
// out of `dir` (a path that climbs out is kNotFound); an empty `relative`
// names `dir` itself (kDirectory). `dir` is reached as OpenPath reaches it.
// For serving a tree. Never throws.
OpenFileStatus OpenFileBelow(const std::string& dir, const std::string& relative, UniqueFd& file,
                             int64_t& size, int& error);

// Reads the whole regular file at `path`, opened as OpenFileForReading
// opens it (with `follow`), into `out`. kOpened when it was read whole;
// otherwise the status of the open, or kFailed when a read failed or the
// file holds more than `limit` bytes (`error` EFBIG); `out` is then empty.
// Never throws.
OpenFileStatus ReadWholeFile(const std::string& path, std::string& out, int& error,
                             size_t limit = SIZE_MAX, FollowLinks follow = FollowLinks::kYes);

// Reads `fd` from its read position to the end into `out` (replacing what
// it held). False when a read fails or there are more than `limit` bytes,
// with the errno value in `error` (EFBIG for the limit); `out` is then
// empty. Never throws.
bool ReadToEnd(int fd, std::string& out, int& error, size_t limit = SIZE_MAX);

// Tells the size of the open file `fd`: its length in bytes when it is a
// regular file, -1 when it is anything else. False, with the errno value in
// `error`, when the descriptor cannot be examined.
bool FileSizeOf(int fd, int64_t& size, int& error);

// One read of up to `size` bytes from `fd`, repeated when a signal
// interrupts it. Returns the bytes read, 0 at the end, -1 with errno set on
// failure.
ssize_t ReadSome(int fd, void* buffer, size_t size);

// Reads exactly `size` bytes from `fd` at `offset` (pread; the position of
// `fd` stays), repeating short and interrupted reads. False when they
// cannot all be read (also at the end of the file).
bool ReadExactAt(int fd, void* buffer, size_t size, int64_t offset);

// Writes all `size` bytes to `fd`, repeating short and interrupted writes.
// False with errno set on failure.
bool WriteAll(int fd, const void* data, size_t size);

// Moves the read position of `fd` to `offset` and tells the kernel the file
// will be read from there to its end (read-ahead). False when the position
// cannot be set.
bool SeekForSequentialRead(int fd, int64_t offset);

// Writes `data` as the whole content of the regular file `path`, in place:
// created with mode 0600 or truncated and set to 0600, never through a
// symbolic link and never into anything but a regular file. For one-line
// channel files that the other side reads only once told to; stored files
// go through AtomicFileWriter. Throws Exception ("Cannot write <path>:
// <system text>") on failure.
void WritePrivateFile(const std::string& path, const std::string& data);
