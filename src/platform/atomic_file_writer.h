// AtomicFileWriter -- the one way to write a stored or served file so that a
// crash or failure never leaves it half-written.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

#include "platform/file_util.h"
#include "platform/noncopyable.h"
#include "platform/unique_fd.h"

class PathAt;

// Writes a new version of `path` under a temporary name in the same
// directory; Commit gives it `mode` exactly, whatever the umask (and the
// times of SetTimes), fsyncs it, renames it over `path` and fsyncs the
// directory. The directory is opened once, as a confined tree requires
// (ConfineTree), and every step works in it: a symbolic link at `path` is
// replaced, never written through. Until Commit succeeds the
// old file stays whole; on any failure, and when the writer is destroyed
// uncommitted, the temporary file is removed. From its creation until it is
// renamed or removed the writer holds an exclusive lock (flock) on its
// temporary file, which the kernel lets go when the writer's process dies:
// so RemoveStaleTemporaries tells a file whose writer was killed from one
// still being written, in any process. Not thread-safe: one writer
// per object. Failures are Exceptions naming the path, with the code
// kFileBusyCode when the system refused for now (EACCES, EBUSY, ETXTBSY) and
// -1 otherwise.
//
// With FileSync::kNone the two fsyncs are left out: readers still see the old
// or the whole new file, but after a power loss the file may be empty or
// stale. Only for work files whose content is verified again before use
// (downloads into the update's temp tree); stored and served files keep
// the default.
// With FileSync::kDurable a failed sync of the directory after the rename
// throws, although the new file is then in place: for records that later
// renames rely on finding after a crash. The default only logs it.
//
//   AtomicFileWriter w(path, 0600);
//   w.Write(text);
//   w.Commit();
class AtomicFileWriter : private noncopyable {
 public:
  // Creates the temporary file beside `path`. Throws Exception when it
  // cannot be created (e.g. the directory is missing).
  explicit AtomicFileWriter(const std::string& path, mode_t mode = 0644,
                            FileSync sync = FileSync::kToDisk);

  // Removes the temporary file when Commit did not succeed. Never throws.
  ~AtomicFileWriter();

  // Appends bytes to the new content. Throws Exception on failure (the
  // writer is then spent: Commit will throw).
  void Write(const void* data, size_t size);
  void Write(const std::string& data) { Write(data.data(), data.size()); }

  // Appends what is left of the open file `source` (from its current
  // position to its end), copied in the kernel where the file systems allow.
  // `sourceSize` is the size fstat told (0 for pseudo-files that report no
  // size: they are then read plainly). Throws Exception naming `sourcePath`
  // when reading fails and the target when writing fails (the writer is
  // then spent).
  void CopyFrom(int source, const std::string& sourcePath, int64_t sourceSize);

  // Gives the new file these access and modification times at Commit,
  // before it takes the name: a reader never sees it with other times.
  void SetTimes(const struct timespec& accessed, const struct timespec& modified);

  // Makes the new content the file at `path` durably. Throws Exception on
  // failure, leaving the old file whole and no temporary file behind.
  // Test seam: the test point (CrashPoint) "save-" followed by the last
  // component of `path` lies between the sync of the new content and the
  // rename, where a kill leaves the temporary file.
  void Commit();

  // Drops the new content and the temporary file. Never throws.
  void Abort();

  // The target path.
  const std::string& path() const { return path_; }

  // Writes `content` to `path` in one go: construct, Write, Commit.
  static void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644,
                        FileSync sync = FileSync::kToDisk);

  // Removes the temporary files that writers of `path` killed in mid-write
  // left beside it, each with an info line in the log. A temporary file
  // whose writer is still at work (it holds the file's lock) stays, and so
  // does whatever is no regular file; so any process may call it at any
  // time. Failures are logged: only litter stays. Never throws.
  static void RemoveStaleTemporaries(const std::string& path);

  // The same for the temporary files of every file in the folder `dir`.
  static void RemoveStaleTemporariesIn(const std::string& dir);

 private:
  [[noreturn]] void Fail(const std::string& what, int err);

  std::string path_;
  std::unique_ptr<PathAt> at_;  // the directory of `path_` and its last component
  std::string tempName_;        // the temporary file's name for at_; empty when none is left
  mode_t mode_;
  FileSync sync_;
  UniqueFd fd_;  // the temporary file, locked (see the class comment)
  // A second descriptor of the temporary file, so that its lock outlives
  // the close of fd_ that Commit checks before the rename.
  UniqueFd lock_;
  int64_t written_ = 0;  // bytes written so far
  bool setTimes_ = false;
  struct timespec times_[2] = {};  // access and modification time, when setTimes_
};
