// AtomicFileWriter: temporary file, fsync, rename, directory fsync.
#include "platform/atomic_file_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/error_string.h"
#include "platform/exception.h"
#include "platform/file_util.h"
#include "platform/logger.h"
#include "platform/path_string.h"

AtomicFileWriter::AtomicFileWriter(const std::string& path, mode_t mode, FileSync sync)
    : path_(path), tempPath_(path + ".qemtmp.XXXXXX"), mode_(mode), sync_(sync) {
  // mkostemp creates the file 0600, so a secret is never readable by others
  // while it is written; the final mode is set just before the rename.
  fd_ = mkostemp(tempPath_.data(), O_CLOEXEC);
  if (fd_ < 0) {
    int err = errno;
    throw Exception("Cannot create a file beside \"" + path_ + "\": " + getErrorString(err));
  }
}

AtomicFileWriter::~AtomicFileWriter() { Abort(); }

void AtomicFileWriter::Fail(const std::string& what, int err) {
  Abort();
  throw Exception(what + " \"" + path_ + "\": " + getErrorString(err));
}

void AtomicFileWriter::Write(const void* data, size_t size) {
  if (fd_ < 0) throw Exception("Cannot write \"" + path_ + "\": the writer is closed");
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = write(fd_, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      Fail("Cannot write", errno);
    }
    p += n;
    size -= static_cast<size_t>(n);
    written_ += n;
  }
}

void AtomicFileWriter::Commit() {
  if (fd_ < 0) throw Exception("Cannot save \"" + path_ + "\": the writer is closed");
  if (sync_ == FileSync::kToDisk && fsync(fd_) != 0) Fail("Cannot write", errno);
  if (sync_ == FileSync::kNone) StartWriteback(fd_, written_);
  if (fchmod(fd_, mode_) != 0) Fail("Cannot set the mode of", errno);
  int fd = fd_;
  fd_ = -1;
  if (close(fd) != 0) {
    int err = errno;
    fd_ = -1;
    unlink(tempPath_.c_str());
    throw Exception("Cannot write \"" + path_ + "\": " + getErrorString(err));
  }
  if (rename(tempPath_.c_str(), path_.c_str()) != 0) {
    int err = errno;
    unlink(tempPath_.c_str());
    throw Exception("Cannot replace \"" + path_ + "\": " + getErrorString(err));
  }
  tempPath_.clear();  // nothing left to clean up
  if (sync_ == FileSync::kNone) return;
  // The rename is only durable once the directory entry is on disk. The new
  // content is complete and in place either way, so a failure here is
  // reported in the log rather than as a failed save.
  std::string dir = CPathString(path_).GetParent().str();
  int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0 || fsync(dirFd) != 0) {
    QEM_LOG(kLogWarning, "Cannot sync the directory of " << path_ << ": " << getErrorString());
  }
  if (dirFd >= 0) close(dirFd);
}

void AtomicFileWriter::Abort() {
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
  if (!tempPath_.empty()) {
    unlink(tempPath_.c_str());
    tempPath_.clear();
  }
}

void AtomicFileWriter::WriteFile(const std::string& path, const std::string& content, mode_t mode,
                                 FileSync sync) {
  AtomicFileWriter writer(path, mode, sync);
  writer.Write(content);
  writer.Commit();
}
