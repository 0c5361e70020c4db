// File flushes -- fdatasync of single files and fsync of directory lists.
#include "platform/file_flush.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/confined_tree.h"
#include "platform/exception.h"
#include "platform/file_util.h"
#include "platform/parallel_for.h"
#include "platform/path_string.h"
#include "platform/unique_fd.h"

namespace {

// Calls `flush` on `fd`, the file `path` opened read-only (invalid with
// errno set when it could not be); throws naming the path.
void FlushOpened(UniqueFd fd, const std::string& path, const char* what, int (*flush)(int)) {
  if (!fd.valid()) {
    const int err = errno;
    throw Exception("Cannot open \"" + path + "\" to flush it: " + FileErrorText(err), -1);
  }
  const int rc = flush(fd.get());
  const int err = errno;
  if (rc != 0) throw Exception(std::string(what) + " \"" + path + "\": " + FileErrorText(err), -1);
}

}  // namespace

void FlushFileData(const std::string& path) {
  FlushOpened(UniqueFd(OpenPath(path, O_RDONLY | O_NOCTTY)), path, "Cannot write", fdatasync);
}

void FlushFilesData(const std::vector<std::string>& paths, int workers) {
  if (paths.empty()) return;
  // Neither pass below throws: a file that cannot be opened or written
  // fails in the flush at the end, with its path.
  const auto writeback = [&](unsigned int flags) {
    ParallelFor(paths.size(), workers, [&](size_t i) {
      const UniqueFd fd(OpenPath(paths[i], O_RDONLY | O_NOCTTY));
      if (fd.valid()) sync_file_range(fd.get(), 0, 0, flags);
    });
  };
  writeback(SYNC_FILE_RANGE_WRITE);
  writeback(SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
  FlushFileData(paths.front());
  ParallelFor(paths.size(), workers, [&](size_t i) { FlushFileData(paths[i]); });
}

void SyncDirectory(const std::string& dir) {
  FlushOpened(UniqueFd(OpenPath(dir, O_RDONLY | O_DIRECTORY)), dir, "Cannot sync the directory",
              fsync);
}

void RemoveFileDurably(const std::string& path) {
  RemoveFile(path, true);
  SyncDirectory(CPathString(path).GetParent());
}

void SyncDirectoryAt(int dirFd, const std::string& shown) {
  FlushOpened(UniqueFd(OpenBeneath(dirFd, ".", O_RDONLY | O_DIRECTORY)), shown,
              "Cannot sync the directory", fsync);
}

void SyncDirectories(std::vector<std::string> dirs, int workers) {
  std::sort(dirs.begin(), dirs.end());
  dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
  ParallelFor(dirs.size(), workers, [&](size_t i) { SyncDirectory(dirs[i]); });
}
