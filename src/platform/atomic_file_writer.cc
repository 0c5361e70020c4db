// AtomicFileWriter: temporary file, fsync, rename, directory fsync.
#include "platform/atomic_file_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "platform/confined_tree.h"
#include "platform/exception.h"
#include "platform/file_flush.h"
#include "platform/file_io.h"
#include "platform/logger.h"
#include "platform/path_string.h"

namespace {

// Copies what is left of `src` to `dst` in the kernel (copy_file_range),
// falling back to read and write where the file systems cannot. A source
// that claims to be empty is read plainly: pseudo-files (/proc and the
// like) report size 0, and the kernel copy would then copy nothing. Returns
// the bytes copied, or -1 with errno set on failure; `readFailed` tells
// which side failed.
int64_t CopyData(int src, int dst, int64_t srcSize, bool& readFailed) {
  bool kernelCopy = srcSize > 0;
  int64_t copied = 0;
  char buffer[64 * 1024];
  for (;;) {
    if (kernelCopy) {
      const ssize_t n = copy_file_range(src, nullptr, dst, nullptr, 1 << 30, 0);
      if (n > 0) {
        copied += n;
        continue;
      }
      if (n == 0) return copied;
      if (errno == EINTR) continue;
      if (errno == ENOSYS || errno == EXDEV || errno == EINVAL || errno == EOPNOTSUPP) {
        // Nothing was copied by the failed call; go on from the offsets.
        kernelCopy = false;
        continue;
      }
      readFailed = false;
      return -1;
    }
    const ssize_t n = ReadSome(src, buffer, sizeof(buffer));
    if (n < 0) {
      readFailed = true;
      return -1;
    }
    if (n == 0) return copied;
    if (!WriteAll(dst, buffer, static_cast<size_t>(n))) {
      readFailed = false;
      return -1;
    }
    copied += n;
  }
}

// Between a file's name and the random part of its temporary files' names.
constexpr const char* kTempMark = ".qemtmp.";

// How often a fresh temporary name is drawn when the last one was taken.
constexpr int kTempNameAttempts = 100;

// Six letters or digits, as mkstemp draws them, from a generator of the
// calling thread.
std::string RandomSuffix() {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 generator{std::random_device{}()};
  std::uniform_int_distribution<size_t> pick(0, sizeof kChars - 2);
  std::string suffix(6, ' ');
  for (char& c : suffix) c = kChars[pick(generator)];
  return suffix;
}

}  // namespace

AtomicFileWriter::AtomicFileWriter(const std::string& path, mode_t mode, FileSync sync)
    : path_(path), at_(std::make_unique<PathAt>(path)), mode_(mode), sync_(sync) {
  int err = at_->error();
  // Created 0600 and O_EXCL, never through a link, so a secret is never
  // readable by others while it is written and no other file is opened by
  // mistake; the final mode is set just before the rename.
  for (int attempt = 0; err == 0 && attempt < kTempNameAttempts; ++attempt) {
    const std::string name = std::string(at_->name()) + kTempMark + RandomSuffix();
    fd_.reset(OpenBeneath(at_->dir(), name, O_RDWR | O_CREAT | O_EXCL, 0600));
    if (fd_.valid()) {
      tempName_ = name;
      return;
    }
    err = errno == EEXIST ? 0 : errno;
  }
  if (err == 0) err = EEXIST;
  throw Exception("Cannot create a file beside \"" + path_ + "\": " + FileErrorText(err),
                  FileErrorCode(err));
}

AtomicFileWriter::~AtomicFileWriter() { Abort(); }

void AtomicFileWriter::Fail(const std::string& what, int err) {
  Abort();
  throw Exception(what + " \"" + path_ + "\": " + FileErrorText(err), FileErrorCode(err));
}

void AtomicFileWriter::Write(const void* data, size_t size) {
  if (!fd_.valid()) throw Exception("Cannot write \"" + path_ + "\": the writer is closed");
  if (!WriteAll(fd_.get(), data, size)) Fail("Cannot write", errno);
  written_ += static_cast<int64_t>(size);
}

void AtomicFileWriter::CopyFrom(int source, const std::string& sourcePath, int64_t sourceSize) {
  if (!fd_.valid()) throw Exception("Cannot write \"" + path_ + "\": the writer is closed");
  bool readFailed = false;
  const int64_t copied = CopyData(source, fd_.get(), sourceSize, readFailed);
  if (copied >= 0) {
    written_ += copied;
    return;
  }
  const int err = errno;
  if (!readFailed) Fail("Cannot write", err);
  Abort();
  throw Exception("Cannot read \"" + sourcePath + "\": " + FileErrorText(err), FileErrorCode(err));
}

void AtomicFileWriter::SetTimes(const struct timespec& accessed, const struct timespec& modified) {
  times_[0] = accessed;
  times_[1] = modified;
  setTimes_ = true;
}

void AtomicFileWriter::Commit() {
  if (!fd_.valid()) throw Exception("Cannot save \"" + path_ + "\": the writer is closed");
  // Mode and times before the fsync, so that they are on disk with the data:
  // after a crash a copy must not be an empty file carrying its source's
  // time, which a later comparison of times would take as up to date.
  if (fchmod(fd_.get(), mode_) != 0) Fail("Cannot set the mode of", errno);
  if (setTimes_ && futimens(fd_.get(), times_) != 0) Fail("Cannot set the time of", errno);
  if (sync_ != FileSync::kNone && fsync(fd_.get()) != 0) Fail("Cannot write", errno);
  if (sync_ == FileSync::kNone) StartWriteback(fd_.get(), written_);
  if (const int err = fd_.Close(); err != 0) Fail("Cannot write", err);
  if (renameat(at_->dir(), tempName_.c_str(), at_->dir(), at_->name()) != 0) {
    Fail("Cannot replace", errno);
  }
  tempName_.clear();  // nothing left to clean up
  if (sync_ == FileSync::kNone) return;
  // The rename is only durable once the directory entry is on disk: the
  // folder it was made in is synced, whatever its path names by now. The new
  // content is complete and in place either way, so a failure here is
  // reported in the log rather than as a failed save, unless the caller
  // relies on the name being on disk.
  try {
    SyncDirectoryAt(at_->dir(), SplitPath(path_).parent);
  } catch (const Exception& e) {
    if (sync_ == FileSync::kDurable) throw;
    QEM_LOG(kLogWarning, "Cannot sync the directory of " << path_ << ": " << e.twhat());
  }
}

void AtomicFileWriter::Abort() {
  fd_.reset();
  if (!tempName_.empty()) {
    unlinkat(at_->dir(), tempName_.c_str(), 0);
    tempName_.clear();
  }
}

void AtomicFileWriter::WriteFile(const std::string& path, const std::string& content, mode_t mode,
                                 FileSync sync) {
  AtomicFileWriter writer(path, mode, sync);
  writer.Write(content);
  writer.Commit();
}

void AtomicFileWriter::RemoveStaleTemporaries(const std::string& path) {
  const CPathString target(path);
  try {
    for (const std::string& name :
         GetFiles(target.GetParent(), target.GetName() + kTempMark + "*")) {
      RemoveFile(target.GetParent().getExtend(name), true);
    }
  } catch (const Exception& e) {
    QEM_LOG(kLogWarning, "Cannot remove old temporary files of " << path << ": " << e.twhat());
  }
}
