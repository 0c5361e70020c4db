// File I/O on descriptors -- open, read, write and seek over POSIX calls.
#include "platform/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/confined_tree.h"
#include "platform/exception.h"

namespace {

// O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// What an open that ended in `fd` (or failed with errno) found; keeps a
// regular file in `file`.
OpenFileStatus Examine(UniqueFd fd, UniqueFd& file, int64_t& size, int& error) {
  // errno is read before anything else, so it is still the one the failed open left; OpenFileBelow
  // passes an empty descriptor so that its own failed folder open is sorted the same way.
  if (!fd.valid()) {
    error = errno;
    // A name too long for the file system names no file either; a path that
    // climbs out of its folder names nothing in it.
    if (error == ENOENT || error == ENOTDIR || error == ENAMETOOLONG || error == EXDEV) {
      return OpenFileStatus::kNotFound;
    }
    // ELOOP comes from O_NOFOLLOW meeting a link as the last component, or from a link on the way
    // below a confined tree.
    if (error == ELOOP) return OpenFileStatus::kLink;
    if (error == ENXIO) return OpenFileStatus::kNotRegular;  // a socket file
    return OpenFileStatus::kFailed;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) == -1) {
    error = errno;
    return OpenFileStatus::kFailed;
  }
  // A directory opens read-only without error, so only fstat tells it apart; a descriptor that is
  // not kept is closed when `fd` goes out of scope.
  if (S_ISDIR(st.st_mode)) return OpenFileStatus::kDirectory;
  if (!S_ISREG(st.st_mode)) return OpenFileStatus::kNotRegular;
  size = static_cast<int64_t>(st.st_size);
  // Only kOpened hands over a descriptor; on every other result `file` stays as the caller reset
  // it.
  file = std::move(fd);
  return OpenFileStatus::kOpened;
}

}  // namespace

OpenFileStatus OpenFileForReading(const std::string& path, UniqueFd& file, int64_t& size,
                                  int& error, FollowLinks follow) {
  // The outputs are reset first, so any early return leaves size 0, no file and error 0 unless
  // Examine sets it.
  size = 0;
  error = 0;
  file.reset();
  // With FollowLinks::kNo, O_NOFOLLOW makes a link at the last component fail with ELOOP, which
  // Examine reports as kLink.
  const int flags = kReadFlags | (follow == FollowLinks::kNo ? O_NOFOLLOW : 0);
  return Examine(UniqueFd(OpenPath(path, flags)), file, size, error);
}

OpenFileStatus OpenFileBelow(const std::string& dir, const std::string& relative, UniqueFd& file,
                             int64_t& size, int& error) {
  size = 0;
  error = 0;
  file.reset();
  // The O_PATH descriptor only anchors OpenBeneath, which keeps `relative` inside `dir`.
  const UniqueFd base(OpenPath(dir, O_PATH | O_DIRECTORY));
  if (!base.valid()) return Examine(UniqueFd(), file, size, error);
  return Examine(UniqueFd(OpenBeneath(base.get(), relative, kReadFlags)), file, size, error);
}

OpenFileStatus ReadWholeFile(const std::string& path, std::string& out, int& error, size_t limit,
                             FollowLinks follow) {
  out.clear();
  UniqueFd file;
  int64_t size = 0;
  const OpenFileStatus status = OpenFileForReading(path, file, size, error, follow);
  if (status != OpenFileStatus::kOpened) return status;
  // A fresh descriptor reads from the start, so ReadToEnd takes the whole file.
  return ReadToEnd(file.get(), out, error, limit) ? OpenFileStatus::kOpened
                                                  : OpenFileStatus::kFailed;
}

bool ReadToEnd(int fd, std::string& out, int& error, size_t limit) {
  out.clear();
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ReadSome(fd, buffer, sizeof buffer);
    // On success `error` is left untouched; ReadWholeFile relies on the 0 that the open set.
    if (n == 0) return true;
    // The limit is checked before appending, so `out` never grows past it: with limit 100, 80
    // bytes held and 30 more read, 110 > 100 gives EFBIG.
    error = n < 0 ? errno : (out.size() + static_cast<size_t>(n) > limit ? EFBIG : 0);
    if (error != 0) {
      out.clear();
      return false;
    }
    out.append(buffer, static_cast<size_t>(n));
  }
}

bool FileSizeOf(int fd, int64_t& size, int& error) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    error = errno;
    return false;
  }
  // st_size means no length for pipes or devices, so these report -1.
  size = S_ISREG(st.st_mode) ? static_cast<int64_t>(st.st_size) : -1;
  return true;
}

ssize_t ReadSome(int fd, void* buffer, size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

bool ReadExactAt(int fd, void* buffer, size_t size, int64_t offset) {
  char* p = static_cast<char*>(buffer);
  while (size > 0) {
    const ssize_t n = ::pread(fd, p, size, off_t(offset));
    if (n < 0 && errno == EINTR) continue;
    // A zero return (end of file) would otherwise repeat forever; too few bytes count as failure.
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

bool WriteAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool SeekForSequentialRead(int fd, int64_t offset) {
  // An offset of 0 makes no lseek call, so the position stays wherever it already is.
  if (offset != 0 && ::lseek(fd, off_t(offset), SEEK_SET) != off_t(offset)) return false;
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return true;
}

void WritePrivateFile(const std::string& path, const std::string& data) {
  // Mode 0600 applies only when the file is created; an existing file gets it from the fchmod
  // below.
  UniqueFd fd(OpenPath(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600));
  if (!fd.valid()) throw Exception("Cannot write " + path + ": " + FileErrorText(errno));
  struct stat st {};
  // The regular-file check sets no errno, so errno is cleared to notice that case, which then
  // reports EIO.
  errno = 0;
  bool ok = ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && ::fchmod(fd.get(), 0600) == 0 &&
            WriteAll(fd.get(), data.data(), data.size());
  int err = errno;
  // A close error fails the write as well; the earlier error is kept when there is one.
  const int closeErr = fd.Close();
  if (closeErr != 0) {
    ok = false;
    if (err == 0) err = closeErr;
  }
  if (!ok) throw Exception("Cannot write " + path + ": " + FileErrorText(err ? err : EIO));
}
