// Runtime-directory files and kernel byte-range locks beneath the keyed objects and FileLock.
#include "platform/keyed_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/confined_tree.h"
#include "platform/exception.h"
#include "platform/root_prefix.h"
#include "platform/trusted_dir.h"

namespace keyed_file {
namespace {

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

// 0xFFFFFFFF means no limit: time_point::max() makes LockRangeUntil block in LockRange instead of
// polling. Any other value counts from now, so 1500 gives now plus 1.5 s.
std::chrono::steady_clock::time_point DeadlineAfter(uint32_t ms) {
  if (ms == 0xFFFFFFFF) return std::chrono::steady_clock::time_point::max();
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
}

UniqueFd OpenRuntimeDir(bool create) {
  const std::string dir = GetRuntimeDir();
  // Another process's lock files must not be reachable by anyone else.
  const DirTrust trust = CheckPrivateDir(dir, create, 0700);
  // A refused directory throws before anything beneath it is opened or created.
  if (!trust.problem.empty()) {
    throw Exception("The runtime directory " + dir + " is refused (" + trust.problem +
                    "): it or a folder above it belongs to another user or may be written by "
                    "others");
  }
  if (!trust.dir.valid()) return UniqueFd();  // missing, and not to be made
  // The checked directory is reopened through the descriptor CheckPrivateDir returned, not looked
  // up again by its path.
  UniqueFd fd(OpenBeneath(trust.dir.get(), ".", O_RDONLY | O_DIRECTORY));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) {
    throw Exception("Cannot open directory " + dir + ": " + ErrorText(errno));
  }
  // Only with `create` is the mode narrowed. For example, 0750 has group bits 050 inside 077, so
  // it becomes 0700. Without `create`, the directory is used as found.
  if (create && (st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0) {
    throw Exception("Cannot restrict directory " + dir + ": " + ErrorText(errno));
  }
  return fd;
}

std::string KeyedName(const std::string& kind, int key) { return kind + "." + std::to_string(key); }

std::string KeyedPath(const std::string& kind, int key) {
  return GetRuntimeDir() + "/" + KeyedName(kind, key);
}

int OpenKeyedFile(int dir, const std::string& name, bool create) {
  const int fd = OpenBeneath(dir, name, O_RDWR | (create ? O_CREAT : 0), 0600);
  if (fd >= 0) return fd;
  // Only a missing file without `create` returns -1, with errno left as ENOENT. Every other
  // failure throws.
  if (errno == ENOENT && !create) return -1;
  throw Exception("Cannot open " + GetRuntimeDir() + "/" + name + ": " + ErrorText(errno));
}

bool StillLinked(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && st.st_nlink > 0;
}

bool RemoveOwnEntry(int dir, const std::string& name, int fd) {
  struct stat own {};
  struct stat entry {};
  // With AT_SYMLINK_NOFOLLOW, a symbolic link at `name` is examined itself. Its inode differs from
  // the open file's, so it is never removed.
  if (::fstat(fd, &own) != 0 || ::fstatat(dir, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
    return false;
  }
  // Device and inode must both match. A different file that has taken the name since `fd` was
  // opened is left in place.
  if (own.st_dev != entry.st_dev || own.st_ino != entry.st_ino) return false;
  return ::unlinkat(dir, name.c_str(), 0) == 0;
}

bool RemoveUnusedFile(const std::string& name) {
  try {
    const UniqueFd dir = OpenRuntimeDir(false);
    // An invalid descriptor means the runtime directory is missing, so there is no file to remove.
    if (!dir.valid()) return true;
    const UniqueFd fd(OpenKeyedFile(dir.get(), name, false));
    if (!fd.valid()) return true;
    // An exclusive lock from offset 0 with length 0 covers the whole file. It is granted only when
    // no other open holds any lock on it. It stays held through the unlink, until `fd` closes at
    // the end of this scope.
    if (!TryLockRange(fd.get(), F_WRLCK, 0, 0)) return false;  // in use
    return RemoveOwnEntry(dir.get(), name, fd.get());
  } catch (const Exception&) {
    return false;  // a refused or unreadable folder: nothing of it is touched
  }
}

bool TryLockRange(int fd, short type, off_t start, off_t len) {
  struct flock fl = MakeFlock(type, start, len);
  // F_OFD_SETLK does not wait. EINTR retries, EAGAIN or EACCES means a conflicting holder, and
  // anything else throws.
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
  // A deadline of max() waits without limit in the kernel rather than polling.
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
    // The pause doubles 1, 2, 4, 8, 16 ms and then stays at 16 ms. It is cut to the time left, so
    // no sleep passes the deadline.
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    if (pause < std::chrono::milliseconds(16)) pause *= 2;
  }
}

void UnlockRange(int fd, off_t start, off_t len) {
  struct flock fl = MakeFlock(F_UNLCK, start, len);
  // Unlock failures other than EINTR are ignored, so this never throws.
  while (::fcntl(fd, F_OFD_SETLK, &fl) != 0 && errno == EINTR) {
  }
}

bool RangeLockedByOther(int fd, off_t start, off_t len) {
  struct flock fl = MakeFlock(F_WRLCK, start, len);
  // The query uses F_WRLCK so that read locks also count as conflicts. The kernel leaves l_type at
  // F_UNLCK when no other open holds a lock on the range. Locks held through this same open never
  // conflict.
  while (::fcntl(fd, F_OFD_GETLK, &fl) != 0) {
    if (errno == EINTR) continue;
    throw Exception("Cannot test file lock: " + ErrorText(errno));
  }
  return fl.l_type != F_UNLCK;
}

}  // namespace keyed_file
