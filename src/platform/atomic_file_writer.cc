// AtomicFileWriter: temporary file, fsync, rename, directory fsync.
#include "platform/atomic_file_writer.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "platform/confined_tree.h"
#include "platform/crash_point.h"
#include "platform/exception.h"
#include "platform/file_flush.h"
#include "platform/file_io.h"
#include "platform/keyed_file.h"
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

// Takes the writer's lock on the temporary file open at `fd`, waiting while
// a sweep holds it. False when a sweep removed the file first (it found the
// file before it was locked): the writer draws another name. A file system
// that refuses the lock leaves the file unlocked, which no sweep there can
// take for a stale one either: it removes only what it could lock.
bool LockNewTemporary(int fd) {
  int result;
  do {
    result = flock(fd, LOCK_EX);
  } while (result != 0 && errno == EINTR);
  return keyed_file::StillLinked(fd);
}

// Removes the files `names` of the folder `dir` whose writer is gone: each
// is locked first, and a lock held (the writer lives) leaves it; one that
// is gone or replaced meanwhile is not touched (RemoveOwnEntry). Neither a
// link nor anything else but a regular file is opened or removed, and
// opening never blocks (a FIFO). Failures are logged. Never throws.
void RemoveUnlocked(const std::string& dir, const std::vector<std::string>& names) {
  if (names.empty()) return;
  const UniqueFd dirFd(OpenPath(dir, O_RDONLY | O_DIRECTORY));
  if (!dirFd.valid()) {
    QEM_LOG(kLogWarning, "Cannot open " << dir << " to remove temporary files left in it: "
                                         << FileErrorText(errno));
    return;
  }
  for (const std::string& name : names) {
    const UniqueFd file(
        OpenBeneath(dirFd.get(), name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY));
    struct stat st {};
    if (!file.valid() || fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (flock(file.get(), LOCK_EX | LOCK_NB) != 0) continue;  // its writer is at work
    // No error: the name went, or names another file, since it was opened.
    errno = 0;
    if (!keyed_file::RemoveOwnEntry(dirFd.get(), name, file.get())) {
      if (errno != 0 && errno != ENOENT) {
        QEM_LOG(kLogWarning, "Cannot remove the temporary file " << dir << "/" << name << ": "
                                                                 << FileErrorText(errno));
      }
      continue;
    }
    // Mostly what a write cut short left; now and then one that a writer
    // made an instant ago and had not yet locked, which then draws another.
    QEM_LOG(kLogInfo, "Removed the temporary file " << dir << "/" << name
                                                    << ", which no writer held");
  }
}

// The temporary files in `dir` whose names match `pattern` that a writer
// killed in mid-write left; see RemoveUnlocked.
void RemoveStale(const std::string& dir, const std::string& pattern) {
  try {
    RemoveUnlocked(dir, GetFiles(dir, pattern));
  } catch (const Exception& e) {
    QEM_LOG(kLogWarning, "Cannot remove old temporary files in " << dir << ": " << e.twhat());
  }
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
    if (!fd_.valid()) {
      err = errno == EEXIST ? 0 : errno;
      continue;
    }
    if (LockNewTemporary(fd_.get())) {
      tempName_ = name;
      return;
    }
    fd_.reset();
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
  lock_.reset(fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
  if (!lock_.valid()) Fail("Cannot write", errno);
  if (const int err = fd_.Close(); err != 0) Fail("Cannot write", err);
  CrashPoint(("save-" + std::string(at_->name())).c_str());
  if (renameat(at_->dir(), tempName_.c_str(), at_->dir(), at_->name()) != 0) {
    Fail("Cannot replace", errno);
  }
  tempName_.clear();  // nothing left to clean up
  lock_.reset();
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
  // Removed while still locked: a sweep never finds it unlocked.
  if (!tempName_.empty()) {
    unlinkat(at_->dir(), tempName_.c_str(), 0);
    tempName_.clear();
  }
  fd_.reset();
  lock_.reset();
}

void AtomicFileWriter::WriteFile(const std::string& path, const std::string& content, mode_t mode,
                                 FileSync sync) {
  AtomicFileWriter writer(path, mode, sync);
  writer.Write(content);
  writer.Commit();
}

void AtomicFileWriter::RemoveStaleTemporaries(const std::string& path) {
  const CPathString target(path);
  RemoveStale(target.GetParent().str(), target.GetName() + kTempMark + "*");
}

void AtomicFileWriter::RemoveStaleTemporariesIn(const std::string& dir) {
  RemoveStale(dir, std::string("*") + kTempMark + "*");
}
