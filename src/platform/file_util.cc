// File and directory helpers over POSIX calls; recursive walks work on
// directory descriptors with O_NOFOLLOW so that a symbolic link is always
// handled as a link and never as what it points to.
#include "platform/file_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "platform/error_string.h"
#include "platform/exception.h"
#include "platform/path_string.h"

namespace {

[[noreturn]] void ThrowSys(const std::string& what, const std::string& path, int err,
                           int code = -1) {
  throw Exception(what + " \"" + path + "\": " + getErrorString(err), code);
}

int CopyErrorCode(int err) {
  return (err == EACCES || err == EBUSY || err == ETXTBSY) ? kFileBusyCode : -1;
}

// Closes a descriptor when it goes out of scope.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) close(fd_);
  }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

// The entry names of the directory open at `dirFd` (not "." and ".."),
// sorted. The descriptor stays open and owned by the caller.
std::vector<std::string> ListNames(int dirFd, const std::string& path) {
  int dupFd = fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (dupFd < 0) ThrowSys("Cannot read the directory", path, errno);
  std::unique_ptr<DIR, DirCloser> dir(fdopendir(dupFd));
  if (!dir) {
    int err = errno;
    close(dupFd);
    ThrowSys("Cannot read the directory", path, err);
  }
  rewinddir(dir.get());
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* entry = readdir(dir.get())) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
    errno = 0;
  }
  if (errno != 0) ThrowSys("Cannot read the directory", path, errno);
  std::sort(names.begin(), names.end());
  return names;
}

int OpenDirNoFollow(int atFd, const std::string& name, const std::string& path) {
  int fd = openat(atFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) ThrowSys("Cannot open the directory", path, errno);
  return fd;
}

// Removes everything below the directory open at `dirFd`; links are unlinked,
// never entered.
void RemoveContents(int dirFd, const std::string& path) {
  for (const std::string& name : ListNames(dirFd, path)) {
    std::string childPath = path + "/" + name;
    struct stat st {};
    if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone meanwhile: nothing to remove
      ThrowSys("Cannot examine", childPath, errno);
    }
    if (S_ISDIR(st.st_mode)) {
      FdCloser child(OpenDirNoFollow(dirFd, name, childPath));
      RemoveContents(child.get(), childPath);
      if (unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
        ThrowSys("Cannot remove the directory", childPath, errno);
    } else if (unlinkat(dirFd, name.c_str(), 0) != 0 && errno != ENOENT) {
      ThrowSys("Cannot remove", childPath, errno);
    }
  }
}

// Writes all `size` bytes to `fd`; false with errno set on failure.
bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Copies what is left of `src` to `dst` in the kernel (copy_file_range),
// falling back to read and write where the file systems cannot. A source
// that claims to be empty is read plainly: pseudo-files (/proc and the
// like) report size 0, and the kernel copy would then copy nothing. False
// with errno set on failure; `readFailed` tells which side failed.
bool CopyData(int src, int dst, int64_t srcSize, bool& readFailed) {
  bool kernelCopy = srcSize > 0;
  char buffer[64 * 1024];
  for (;;) {
    if (kernelCopy) {
      const ssize_t n = copy_file_range(src, nullptr, dst, nullptr, 1 << 30, 0);
      if (n > 0) continue;
      if (n == 0) return true;
      if (errno == EINTR) continue;
      if (errno == ENOSYS || errno == EXDEV || errno == EINVAL || errno == EOPNOTSUPP) {
        // Nothing was copied by the failed call; go on from the offsets.
        kernelCopy = false;
        continue;
      }
      readFailed = false;
      return false;
    }
    const ssize_t n = read(src, buffer, sizeof(buffer));
    if (n < 0) {
      if (errno == EINTR) continue;
      readFailed = true;
      return false;
    }
    if (n == 0) return true;
    if (!WriteAll(dst, buffer, static_cast<size_t>(n))) {
      readFailed = false;
      return false;
    }
  }
}

// Copies the regular file `from` to `to` through a temporary name beside
// `to`. With `noFollow` a source that is a symbolic link is refused, which
// the tree copy uses so that a link swapped in meanwhile is not followed.
void CopyRegularFile(const std::string& from, const std::string& to, bool noFollow,
                     FileSync sync = FileSync::kToDisk) {
  int flags = O_RDONLY | O_CLOEXEC | (noFollow ? O_NOFOLLOW : 0);
  FdCloser src(open(from.c_str(), flags));
  if (src.get() < 0) ThrowSys("Cannot open the file to copy", from, errno);
  struct stat st {};
  if (fstat(src.get(), &st) != 0) ThrowSys("Cannot examine", from, errno);
  if (!S_ISREG(st.st_mode)) throw Exception("Cannot copy \"" + from + "\": not a regular file");

  std::string temp = to + ".qemtmp.XXXXXX";
  FdCloser dst(mkostemp(temp.data(), O_CLOEXEC));
  if (dst.get() < 0) {
    int err = errno;
    ThrowSys("Cannot create a file beside", to, err, CopyErrorCode(err));
  }
  // From here on every failure removes the temporary file first.
  auto fail = [&](const std::string& what, const std::string& path, int err) {
    unlink(temp.c_str());
    ThrowSys(what, path, err, CopyErrorCode(err));
  };
  bool readFailed = false;
  if (!CopyData(src.get(), dst.get(), st.st_size, readFailed)) {
    const int err = errno;
    if (readFailed) fail("Cannot read", from, err);
    fail("Cannot write", to, err);
  }
  // Permissions and time before the rename, so the target never shows the
  // temporary file's 0600 or the copy time: publication compares times.
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (fchmod(dst.get(), st.st_mode & 07777) != 0) fail("Cannot set the mode of", to, errno);
  if (futimens(dst.get(), times) != 0) fail("Cannot set the time of", to, errno);
  // fsync before the rename: after a crash the target must not be an empty
  // file carrying the source's time, which a later sync would never replace.
  // (With FileSync::kNone the caller syncs before anyone relies on it.)
  if (sync == FileSync::kToDisk && fsync(dst.get()) != 0) fail("Cannot write", to, errno);
  if (sync == FileSync::kNone) StartWriteback(dst.get(), st.st_size);
  if (close(dst.release()) != 0) fail("Cannot write", to, errno);
  if (rename(temp.c_str(), to.c_str()) != 0) fail("Cannot replace", to, errno);
}

void CopyTree(const std::string& from, const std::string& to, bool overwrite) {
  CreateDir(to);
  FdCloser dirFd(open(from.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.get() < 0) ThrowSys("Cannot open the directory", from, errno);
  for (const std::string& name : ListNames(dirFd.get(), from)) {
    std::string source = from + "/" + name;
    std::string target = to + "/" + name;
    struct stat st {};
    if (fstatat(dirFd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      ThrowSys("Cannot examine", source, errno);
    }
    struct stat existing {};
    bool exists = lstat(target.c_str(), &existing) == 0;
    if (S_ISDIR(st.st_mode)) {
      CopyTree(source, target, overwrite);
    } else if (S_ISREG(st.st_mode)) {
      if (exists && !overwrite) continue;
      CopyRegularFile(source, target, true);
    } else if (S_ISLNK(st.st_mode)) {
      if (exists && !overwrite) continue;
      std::string link(static_cast<size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
      ssize_t n = readlinkat(dirFd.get(), name.c_str(), link.data(), link.size());
      if (n < 0) ThrowSys("Cannot read the link", source, errno);
      link.resize(static_cast<size_t>(n));
      if (exists && !S_ISDIR(existing.st_mode) && unlink(target.c_str()) != 0)
        ThrowSys("Cannot replace", target, errno);
      if (symlink(link.c_str(), target.c_str()) != 0)
        ThrowSys("Cannot create the link", target, errno);
    }
    // Sockets, pipes and devices are not part of a tree we copy.
  }
}

template <typename Keep>
std::vector<std::string> ListEntries(const std::string& dir, Keep keep) {
  FdCloser dirFd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.get() < 0) ThrowSys("Cannot read the directory", dir, errno);
  std::vector<std::string> result;
  for (const std::string& name : ListNames(dirFd.get(), dir)) {
    struct stat st {};
    if (fstatat(dirFd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (keep(name, st)) result.push_back(name);
  }
  return result;
}

}  // namespace

bool FileExists(const std::string& path) {
  struct stat st {};
  return !path.empty() && stat(path.c_str(), &st) == 0;
}

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool DirExists(const std::string& path, bool create) {
  if (IsDirectory(path)) return true;
  if (!create) return false;
  CreateDir(path);
  return true;
}

int64_t GetFileSize(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) ThrowSys("Cannot examine", path, errno);
  return static_cast<int64_t>(st.st_size);
}

time_t GetModified(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) ThrowSys("Cannot examine", path, errno);
  return st.st_mtime;
}

int64_t _filelength(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

void CreateDir(const std::string& path, unsigned mode) {
  if (path.empty()) throw Exception("Cannot create a directory with an empty name");
  // Try the whole path first: it usually exists or lacks only its last
  // component, so a publication of many files costs one call per file
  // instead of one per path component.
  if (mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    const int err = errno;
    if (err == ENOENT) {
      // A parent is missing: create it, then this one.
      std::string parent = path;
      while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
      const size_t slash = parent.find_last_of('/');
      if (slash == std::string::npos) ThrowSys("Cannot create the directory", path, err);
      parent.resize(slash);
      while (!parent.empty() && parent.back() == '/') parent.pop_back();
      if (parent.empty()) ThrowSys("Cannot create the directory", path, err);
      CreateDir(parent);
      if (mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
        ThrowSys("Cannot create the directory", path, errno);
      }
    } else if (err != EEXIST) {
      ThrowSys("Cannot create the directory", path, err);
    }
  }
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) ThrowSys("Cannot create the directory", path, errno);
  if (!S_ISDIR(st.st_mode)) ThrowSys("Cannot create the directory", path, ENOTDIR);
}

void RemoveDir(const std::string& path, bool recursive, bool contentOnly) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return;
    ThrowSys("Cannot examine", path, errno);
  }
  if (S_ISLNK(st.st_mode)) {
    // Only the link goes; its target is not ours to remove.
    if (!contentOnly && unlink(path.c_str()) != 0) ThrowSys("Cannot remove", path, errno);
    return;
  }
  if (!S_ISDIR(st.st_mode)) ThrowSys("Cannot remove the directory", path, ENOTDIR);
  if (recursive) {
    FdCloser dirFd(OpenDirNoFollow(AT_FDCWD, path, path));
    RemoveContents(dirFd.get(), path);
  }
  if (!contentOnly && rmdir(path.c_str()) != 0)
    ThrowSys("Cannot remove the directory", path, errno);
}

void RemoveFile(const std::string& path, bool missingOk) {
  if (unlink(path.c_str()) == 0) return;
  if (errno == ENOENT && missingOk) return;
  ThrowSys("Cannot remove the file", path, errno);
}

void RenameFile(const std::string& from, const std::string& to) {
  if (rename(from.c_str(), to.c_str()) != 0)
    ThrowSys("Cannot rename \"" + from + "\" to", to, errno);
}

void RenameDir(const std::string& from, const std::string& to) {
  if (!IsDirectory(from)) ThrowSys("Cannot rename the directory", from, ENOTDIR);
  if (rename(from.c_str(), to.c_str()) != 0)
    ThrowSys("Cannot rename \"" + from + "\" to", to, errno);
}

void CopyFile(const std::string& from, const std::string& to, FileSync sync) {
  CopyRegularFile(from, to, false, sync);
}

void StartWriteback(int fd, int64_t size) {
  if (size >= (int64_t{1} << 20)) sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
}

void SyncFileSystem(const std::string& path) {
  FdCloser fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) ThrowSys("Cannot open", path, errno);
  if (syncfs(fd.get()) != 0) ThrowSys("Cannot flush the file system of", path, errno);
}

void CopyDir(const std::string& from, const std::string& to, bool overwrite) {
  if (!IsDirectory(from)) ThrowSys("Cannot copy the directory", from, ENOTDIR);
  CopyTree(from, to, overwrite);
}

std::string ResolvePath(const std::string& path) {
  if (path.empty()) return "";
  std::unique_ptr<char, decltype(&free)> resolved(realpath(path.c_str(), nullptr), &free);
  return resolved ? std::string(resolved.get()) : std::string();
}

int OpenRegularFileIn(const std::string& dir, const std::string& name) {
  const std::string path = dir + "/" + name;
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    ThrowSys("Cannot open", path, EINVAL);
  }
  FdCloser dirFd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.get() < 0) ThrowSys("Cannot open the directory", dir, errno);
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a
  // writer; O_NOFOLLOW: a link is refused (ELOOP), whatever it points to.
  FdCloser fd(openat(dirFd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) ThrowSys("Cannot open", path, errno);
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) ThrowSys("Cannot examine", path, errno);
  if (!S_ISREG(st.st_mode)) ThrowSys("Cannot open", path, EINVAL);
  // Reads of a regular file never wait; the flag is dropped for the callers.
  fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return fd.release();
}

std::vector<std::string> GetFiles(const std::string& dir, const std::string& pattern) {
  return ListEntries(dir, [&](const std::string& name, const struct stat& st) {
    return S_ISREG(st.st_mode) && fnmatch(pattern.c_str(), name.c_str(), 0) == 0;
  });
}

std::vector<std::string> GetDirs(const std::string& dir) {
  return ListEntries(dir,
                     [](const std::string&, const struct stat& st) { return S_ISDIR(st.st_mode); });
}
