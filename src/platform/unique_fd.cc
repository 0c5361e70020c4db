// UniqueFd -- closing of owned descriptors.
#include "platform/unique_fd.h"

#include <unistd.h>

#include <cerrno>

void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

int UniqueFd::Close() noexcept {
  const int fd = release();
  if (fd < 0) return 0;
  // A close that fails has still released the number (Linux): never retry.
  return ::close(fd) == 0 ? 0 : errno;
}
