// Runtime-directory files and kernel byte-range locks beneath the keyed objects and FileLock.
#include "platform/keyed_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/exception.h"
#include "platform/root_prefix.h"

namespace keyed_file {
namespace {

// mkdir that accepts an existing entry; the caller checks what it is.
void MakeDir(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    throw Exception("Cannot create directory " + path + ": " + ErrorText(errno));
  }
}

struct flock MakeFlock(short type, off_t start, off_t len) {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = len;
  fl.l_pid = 0;  // required by OFD locks
  return fl;
}

}  // namespace

std::string ErrorText(int err) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not be in buffer.
  return std::string(::strerror_r(err, buffer, sizeof buffer));
}

std::chrono::steady_clock::time_point DeadlineAfter(uint32_t ms) {
  if (ms == 0xFFFFFFFF) return std::chrono::steady_clock::time_point::max();
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
}

std::string EnsureRuntimeDir() {
  const std::string dir = GetRuntimeDir();
  // Parents (only present in a test root or on an unusual system) are
  // ordinary directories; the last one is ours alone.
  for (size_t pos = dir.find('/', 1); pos != std::string::npos; pos = dir.find('/', pos + 1)) {
    MakeDir(dir.substr(0, pos), 0755);
  }
  MakeDir(dir, 0700);
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) {
    throw Exception("Cannot inspect directory " + dir + ": " + ErrorText(errno));
  }
  if (!S_ISDIR(st.st_mode)) throw Exception("Runtime directory " + dir + " is not a directory");
  if (st.st_uid != ::geteuid()) {
    throw Exception("Runtime directory " + dir + " belongs to another user");
  }
  // Another process's lock files must not be writable by anyone else.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    throw Exception("Cannot restrict directory " + dir + ": " + ErrorText(errno));
  }
  return dir;
}

std::string KeyedPath(const std::string& kind, int key) {
  return GetRuntimeDir() + "/" + kind + "." + std::to_string(key);
}

int OpenKeyedFile(const std::string& path, bool create) {
  int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW;
  if (create) flags |= O_CREAT;
  int fd;
  do {
    fd = ::open(path.c_str(), flags, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) return fd;
  if (errno == ENOENT && !create) return -1;
  throw Exception("Cannot open " + path + ": " + ErrorText(errno));
}

bool TryLockRange(int fd, short type, off_t start, off_t len) {
  struct flock fl = MakeFlock(type, start, len);
  while (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EACCES) return false;
    throw Exception("Cannot lock file: " + ErrorText(errno));
  }
  return true;
}

void LockRange(int fd, short type, off_t start, off_t len) {
  struct flock fl = MakeFlock(type, start, len);
  while (::fcntl(fd, F_OFD_SETLKW, &fl) != 0) {
    if (errno == EINTR) continue;
    throw Exception("Cannot lock file: " + ErrorText(errno));
  }
}

bool LockRangeUntil(int fd, short type, off_t start, std::chrono::steady_clock::time_point deadline,
                    off_t len) {
  if (deadline == std::chrono::steady_clock::time_point::max()) {
    LockRange(fd, type, start, len);
    return true;
  }
  // The kernel has no timed lock wait: poll, starting fine and backing off
  // so that a long wait costs little.
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (TryLockRange(fd, type, start, len)) return true;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    if (pause < std::chrono::milliseconds(16)) pause *= 2;
  }
}

void UnlockRange(int fd, off_t start, off_t len) {
  struct flock fl = MakeFlock(F_UNLCK, start, len);
  while (::fcntl(fd, F_OFD_SETLK, &fl) != 0 && errno == EINTR) {
  }
}

bool RangeLockedByOther(int fd, off_t start, off_t len) {
  struct flock fl = MakeFlock(F_WRLCK, start, len);
  while (::fcntl(fd, F_OFD_GETLK, &fl) != 0) {
    if (errno == EINTR) continue;
    throw Exception("Cannot test file lock: " + ErrorText(errno));
  }
  return fl.l_type != F_UNLCK;
}

}  // namespace keyed_file
