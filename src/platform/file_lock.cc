// FileLock -- an exclusive advisory lock on a file, held for the guard's life.
#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/exception.h"
#include "platform/keyed_file.h"

FileLock::FileLock(const std::string& path) {
  for (;;) {
    UniqueFd fd;
    do {
      fd.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    } while (!fd.valid() && errno == EINTR);
    if (!fd.valid())
      throw Exception("Cannot open " + path + " to lock it: " + keyed_file::ErrorText(errno));
    try {
      keyed_file::LockRange(fd.get(), F_WRLCK, 0, 0);
    } catch (const Exception& e) {
      throw Exception("Cannot lock " + path + ": " + e.twhat());
    }
    // The previous holder may have replaced the file by a rename while we
    // waited; our lock would then sit on a file nobody else opens any more.
    struct stat held, current;
    if (::fstat(fd.get(), &held) == 0 && ::stat(path.c_str(), &current) == 0 &&
        held.st_dev == current.st_dev && held.st_ino == current.st_ino) {
      fd_ = std::move(fd);
      return;
    }
  }
}

FileLock::~FileLock() = default;
