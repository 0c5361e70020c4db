// File and directory helpers over POSIX calls; recursive walks work on
// directory descriptors with O_NOFOLLOW so that a symbolic link is always
// handled as a link and never as what it points to. Every path goes through
// PathAt or OpenPath, which keep the calls below a confined tree free of
// links.
#include "platform/file_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "platform/atomic_file_writer.h"
#include "platform/confined_tree.h"
#include "platform/exception.h"
#include "platform/file_flush.h"
#include "platform/logger.h"
#include "platform/path_string.h"
#include "platform/unique_fd.h"

namespace {

// The permission bits a copy keeps of its source's: no write for group and
// others, no set-id or sticky bit.
constexpr mode_t kCopyModeBits = 0755;

[[noreturn]] void ThrowSys(const std::string& what, const std::string& path, int err,
                           int code = -1) {
  throw Exception(what + " \"" + path + "\": " + FileErrorText(err), code);
}

// Directory syncs of a new tree made at once: the disk, not the processor,
// bounds them.
constexpr int kDirectorySyncWorkers = 8;

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

// One entry of a directory: its name and the type readdir reported
// (DT_UNKNOWN when the file system does not tell, so the caller must ask).
struct DirEntry {
  std::string name;
  unsigned char type;
};

// The entries of the directory open at `dirFd` (not "." and ".."), sorted
// by name. The descriptor stays open and owned by the caller.
std::vector<DirEntry> ListEntriesAt(int dirFd, const std::string& path) {
  UniqueFd dupFd(fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
  if (!dupFd.valid()) ThrowSys("Cannot read the directory", path, errno);
  std::unique_ptr<DIR, DirCloser> dir(fdopendir(dupFd.get()));
  if (!dir) ThrowSys("Cannot read the directory", path, errno);
  dupFd.release();  // closed with the directory stream from here on
  rewinddir(dir.get());
  std::vector<DirEntry> entries;
  errno = 0;
  while (struct dirent* entry = readdir(dir.get())) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") entries.push_back(DirEntry{std::move(name), entry->d_type});
    errno = 0;
  }
  if (errno != 0) ThrowSys("Cannot read the directory", path, errno);
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

// The file type bits (S_IFMT) of `entry`, from readdir where it told them
// and from fstatat otherwise (links not followed). 0 when the entry has
// vanished meanwhile; throws on any other failure.
mode_t EntryType(int dirFd, const DirEntry& entry, const std::string& path) {
  switch (entry.type) {
    case DT_REG: return S_IFREG;
    case DT_DIR: return S_IFDIR;
    case DT_LNK: return S_IFLNK;
    case DT_UNKNOWN: break;
    default: return S_IFIFO;  // sockets, pipes and devices: handled alike
  }
  struct stat st {};
  if (fstatat(dirFd, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return 0;
    ThrowSys("Cannot examine", path, errno);
  }
  return st.st_mode & S_IFMT;
}

// Opens the folder `name` of the folder open at `atFd` to read it, never
// through a link; throws naming `path`.
UniqueFd OpenDirNoFollow(int atFd, const std::string& name, const std::string& path) {
  UniqueFd fd(OpenBeneath(atFd, name, O_RDONLY | O_DIRECTORY));
  if (!fd.valid()) ThrowSys("Cannot open the directory", path, errno);
  return fd;
}

// Removes everything below the directory open at `dirFd`; links are unlinked,
// never entered.
void RemoveContents(int dirFd, const std::string& path) {
  for (const DirEntry& entry : ListEntriesAt(dirFd, path)) {
    const std::string childPath = path + "/" + entry.name;
    const mode_t type = EntryType(dirFd, entry, childPath);
    if (type == 0) continue;  // gone meanwhile: nothing to remove
    if (type == S_IFDIR) {
      const UniqueFd child = OpenDirNoFollow(dirFd, entry.name, childPath);
      RemoveContents(child.get(), childPath);
      if (unlinkat(dirFd, entry.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
        ThrowSys("Cannot remove the directory", childPath, errno);
    } else if (unlinkat(dirFd, entry.name.c_str(), 0) != 0 && errno != ENOENT) {
      ThrowSys("Cannot remove", childPath, errno);
    }
  }
}

// Copies the regular file `from` to `to` through a temporary name beside
// `to`. With `noFollow` a source that is a symbolic link is refused, which
// the tree copy uses so that a link swapped in meanwhile is not followed.
void CopyRegularFile(const std::string& from, const std::string& to, bool noFollow,
                     FileSync sync = FileSync::kToDisk) {
  UniqueFd src(OpenPath(from, O_RDONLY | (noFollow ? O_NOFOLLOW : 0)));
  if (!src.valid()) ThrowSys("Cannot open the file to copy", from, errno);
  struct stat st {};
  if (fstat(src.get(), &st) != 0) ThrowSys("Cannot examine", from, errno);
  if (!S_ISREG(st.st_mode)) throw Exception("Cannot copy \"" + from + "\": not a regular file");
  // The copy keeps the source's permissions and time: publication compares
  // times. Never write permission for others, though, nor the set-id bits:
  // a copy in a served tree must not be changeable in place by anyone else.
  // (With FileSync::kNone the caller syncs before anyone relies on it.)
  AtomicFileWriter copy(to, st.st_mode & kCopyModeBits, sync);
  copy.CopyFrom(src.get(), from, st.st_size);
  copy.SetTimes(st.st_atim, st.st_mtim);
  copy.Commit();
}

// True when link(2) failed only because this file system (or this pair of
// paths) cannot hold a second link to the file: a copy does instead.
bool LinkRefused(int err) {
  return err == EXDEV || err == EMLINK || err == EPERM || err == EOPNOTSUPP || err == ENOSYS;
}

// Gives `to` the content of the regular file `from` as a hard link, or as a
// copy where the link is refused. True when linked. A source that is a link
// is followed only when neither `noFollow` nor a confined tree forbids it;
// otherwise it is refused (ELOOP) rather than linked as a link.
bool LinkOrCopy(const std::string& from, const std::string& to, bool noFollow, FileSync sync) {
  const PathAt source(from);
  const PathAt target(to);
  const int unreachable = !source.ok() ? source.error() : target.error();
  if (unreachable != 0) {
    ThrowSys("Cannot link \"" + from + "\" as", to, unreachable, FileErrorCode(unreachable));
  }
  const bool follow = !noFollow && !source.confined();
  if (!follow) {
    struct stat st {};
    if (fstatat(source.dir(), source.name(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode)) {
      ThrowSys("Cannot link \"" + from + "\" as", to, ELOOP);
    }
  }
  if (linkat(source.dir(), source.name(), target.dir(), target.name(),
             follow ? AT_SYMLINK_FOLLOW : 0) == 0) {
    return true;
  }
  const int err = errno;
  if (!LinkRefused(err)) ThrowSys("Cannot link \"" + from + "\" as", to, err, FileErrorCode(err));
  CopyRegularFile(from, to, !follow, sync);
  return false;
}

// lstat of `path` through PathAt. False with errno set.
bool LstatPath(const std::string& path, struct stat& st) {
  const PathAt at(path);
  if (!at.ok()) {
    errno = at.error();
    return false;
  }
  return fstatat(at.dir(), at.name(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// stat of `path` through PathAt: a link is followed outside the confined
// trees and refused (ELOOP) below one. False with errno set.
bool StatPath(const std::string& path, struct stat& st) {
  const PathAt at(path);
  if (!at.ok()) {
    errno = at.error();
    return false;
  }
  if (fstatat(at.dir(), at.name(), &st, at.StatNoFollow()) != 0) return false;
  if (at.confined() && S_ISLNK(st.st_mode)) {
    errno = ELOOP;
    return false;
  }
  return true;
}

// What `st` tells as a FileStamp.
FileStamp StampOf(const struct stat& st) {
  FileStamp stamp;
  stamp.size = static_cast<int64_t>(st.st_size);
  stamp.modifiedNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  stamp.device = static_cast<uint64_t>(st.st_dev);
  stamp.inode = static_cast<uint64_t>(st.st_ino);
  stamp.owner = static_cast<uint32_t>(st.st_uid);
  stamp.mode = static_cast<uint32_t>(st.st_mode);
  return stamp;
}

// unlink(2) or rmdir(2) (with AT_REMOVEDIR in `flags`) through PathAt. False
// with errno set.
bool UnlinkPath(const std::string& path, int flags) {
  const PathAt at(path);
  if (!at.ok()) {
    errno = at.error();
    return false;
  }
  if (unlinkat(at.dir(), at.name(), flags) != 0) return false;
  if ((flags & AT_REMOVEDIR) != 0) ForgetFolders(path);
  return true;
}

// rename(2) through PathAt. False with errno set.
bool RenamePath(const std::string& from, const std::string& to) {
  const PathAt source(from);
  const PathAt target(to);
  if (!source.ok() || !target.ok()) {
    errno = !source.ok() ? source.error() : target.error();
    return false;
  }
  if (renameat(source.dir(), source.name(), target.dir(), target.name()) != 0) return false;
  // Either name may have been a folder that is kept open.
  ForgetFolders(from);
  ForgetFolders(to);
  return true;
}

// MakeDirAt of `path` through PathAt. 0 when made or when something is
// there already; the errno value otherwise.
int MakeDir(const std::string& path, unsigned mode) {
  const PathAt at(path);
  if (!at.ok()) return at.error();
  const int err = MakeDirAt(at.dir(), at.name(), mode);
  return err == EEXIST ? 0 : err;
}

// How a tree walk puts each regular file into the new tree.
enum class TreeFiles { kCopy, kLink };

// Builds `to` from the tree below `from`: directories are created (and
// listed in `made`), regular files copied or linked, symbolic links copied
// as links, except below a confined tree, where a link is left out with a
// warning. An existing target entry is replaced only when `overwrite`.
void BuildTree(const std::string& from, const std::string& to, bool overwrite, TreeFiles files,
               std::vector<std::string>& made) {
  CreateDir(to);
  made.push_back(to);
  UniqueFd dirFd(OpenPath(from, O_RDONLY | O_DIRECTORY));
  if (dirFd.get() < 0) ThrowSys("Cannot open the directory", from, errno);
  const bool confined = PathAt(from).confined() || PathAt(to).confined();
  for (const DirEntry& entry : ListEntriesAt(dirFd.get(), from)) {
    const std::string& name = entry.name;
    const std::string source = from + "/" + name;
    const std::string target = to + "/" + name;
    const mode_t type = EntryType(dirFd.get(), entry, source);
    struct stat existing {};
    const bool exists = LstatPath(target, existing);
    if (type == S_IFDIR) {
      BuildTree(source, target, overwrite, files, made);
    } else if (type == S_IFREG) {
      if (exists && !overwrite) continue;
      if (files == TreeFiles::kCopy) {
        CopyRegularFile(source, target, true);
        continue;
      }
      // A link cannot replace a name: the old entry goes first.
      if (exists && !S_ISDIR(existing.st_mode) && !UnlinkPath(target, 0))
        ThrowSys("Cannot replace", target, errno);
      LinkOrCopy(source, target, true, FileSync::kToDisk);
    } else if (type == S_IFLNK) {
      if (confined) {
        // A tree below a confined root never holds a followed link; a copy
        // of one would only be refused again wherever it is met.
        QEM_LOG(kLogWarning, "Not copied to " << target << ": " << source
                                              << " is a symbolic link, never followed here");
        continue;
      }
      if (exists && !overwrite) continue;
      struct stat st {};
      if (fstatat(dirFd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        ThrowSys("Cannot examine", source, errno);
      std::string link(static_cast<size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
      ssize_t n = readlinkat(dirFd.get(), name.c_str(), link.data(), link.size());
      if (n < 0) ThrowSys("Cannot read the link", source, errno);
      link.resize(static_cast<size_t>(n));
      if (exists && !S_ISDIR(existing.st_mode) && !UnlinkPath(target, 0))
        ThrowSys("Cannot replace", target, errno);
      if (symlink(link.c_str(), target.c_str()) != 0)
        ThrowSys("Cannot create the link", target, errno);
    }
    // Sockets, pipes and devices are not part of a tree we copy.
  }
}

template <typename Keep>
std::vector<std::string> ListEntries(const std::string& dir, Keep keep) {
  UniqueFd dirFd(OpenPath(dir, O_RDONLY | O_DIRECTORY));
  if (dirFd.get() < 0) ThrowSys("Cannot read the directory", dir, errno);
  std::vector<std::string> result;
  for (const DirEntry& entry : ListEntriesAt(dirFd.get(), dir)) {
    mode_t type = 0;
    try {
      type = EntryType(dirFd.get(), entry, dir + "/" + entry.name);
    } catch (const Exception&) {
      continue;  // cannot be examined: neither a file nor a directory to list
    }
    if (keep(entry.name, type)) result.push_back(entry.name);
  }
  return result;
}

}  // namespace

bool FileExists(const std::string& path) {
  struct stat st {};
  if (path.empty()) return false;
  // Below a confined tree a link is something that exists, never a way on.
  const PathAt at(path);
  return at.ok() && fstatat(at.dir(), at.name(), &st, at.StatNoFollow()) == 0;
}

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return !path.empty() && StatPath(path, st) && S_ISDIR(st.st_mode);
}

bool DirExists(const std::string& path, bool create) {
  if (IsDirectory(path)) return true;
  if (!create) return false;
  CreateDir(path);
  return true;
}

int64_t GetFileSize(const std::string& path) {
  struct stat st {};
  if (!StatPath(path, st)) ThrowSys("Cannot examine", path, errno);
  return static_cast<int64_t>(st.st_size);
}

int64_t FreeBytesAt(const std::string& path) {
  struct statvfs fs {};
  if (statvfs(path.c_str(), &fs) != 0) return -1;
  // The blocks kept for root do not count: the daemon's downloads must not
  // eat into what the rest of the system relies on.
  return static_cast<int64_t>(fs.f_bavail) * static_cast<int64_t>(fs.f_frsize);
}

time_t GetModified(const std::string& path) {
  struct stat st {};
  if (!StatPath(path, st)) ThrowSys("Cannot examine", path, errno);
  return st.st_mtime;
}

bool GetFileStamp(const std::string& path, FileStamp& stamp) {
  struct stat st {};
  if (!StatPath(path, st)) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    ThrowSys("Cannot examine", path, errno);
  }
  stamp = StampOf(st);
  return true;
}

bool GetFileStampOf(int fd, FileStamp& stamp) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  stamp = StampOf(st);
  return true;
}

bool IsOwnFile(const FileStamp& stamp) {
  return S_ISREG(stamp.mode) && stamp.owner == static_cast<uint32_t>(geteuid()) &&
         (stamp.mode & 022) == 0;
}

bool IsOwnFileAt(const std::string& path, FileStamp* stamp) {
  struct stat st {};
  if (!StatPath(path, st)) return false;
  const FileStamp found = StampOf(st);
  if (!IsOwnFile(found)) return false;
  if (stamp != nullptr) *stamp = found;
  return true;
}

int64_t _filelength(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

int MakeDirAt(int dirFd, const std::string& name, unsigned mode) {
  if (mkdirat(dirFd, name.c_str(), static_cast<mode_t>(mode)) != 0) return errno;
  const UniqueFd made(OpenBeneath(dirFd, name, O_RDONLY | O_DIRECTORY));
  if (!made.valid() || fchmod(made.get(), static_cast<mode_t>(mode)) != 0) return errno;
  return 0;
}

int64_t LinkCount(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return -1;
  return static_cast<int64_t>(st.st_nlink);
}

void CreateDir(const std::string& path, unsigned mode) {
  if (path.empty()) throw Exception("Cannot create a directory with an empty name");
  if (IsKeptFolder(path)) return;  // open as a folder: it exists
  // Try the whole path first: it usually exists or lacks only its last
  // component, so a publication of many files costs one call per file
  // instead of one per path component.
  int err = MakeDir(path, mode);
  if (err == ENOENT) {
    // A parent is missing: create it, then this one.
    const std::string parent = SplitPath(path).parent;
    if (parent == path || parent == "." || parent == "/") {
      ThrowSys("Cannot create the directory", path, err);
    }
    CreateDir(parent);
    err = MakeDir(path, mode);
  }
  if (err != 0) ThrowSys("Cannot create the directory", path, err);
  struct stat st {};
  if (!StatPath(path, st)) ThrowSys("Cannot create the directory", path, errno);
  if (!S_ISDIR(st.st_mode)) ThrowSys("Cannot create the directory", path, ENOTDIR);
}

void RemoveDir(const std::string& path, bool recursive, bool contentOnly) {
  const PathAt at(path);
  struct stat st {};
  if (!at.ok() || fstatat(at.dir(), at.name(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    const int err = at.ok() ? errno : at.error();
    if (err == ENOENT) return;
    ThrowSys("Cannot examine", path, err);
  }
  if (S_ISLNK(st.st_mode)) {
    // Only the link goes; its target is not ours to remove.
    if (!contentOnly && unlinkat(at.dir(), at.name(), 0) != 0) {
      ThrowSys("Cannot remove", path, errno);
    }
    return;
  }
  if (!S_ISDIR(st.st_mode)) ThrowSys("Cannot remove the directory", path, ENOTDIR);
  // Nothing below it stays kept open, whatever is removed before a failure.
  ForgetFolders(path);
  if (recursive) {
    const UniqueFd dirFd = OpenDirNoFollow(at.dir(), at.name(), path);
    RemoveContents(dirFd.get(), path);
  }
  if (!contentOnly && unlinkat(at.dir(), at.name(), AT_REMOVEDIR) != 0)
    ThrowSys("Cannot remove the directory", path, errno);
}

bool RemoveEmptyDir(const std::string& path) { return UnlinkPath(path, AT_REMOVEDIR); }

void RemoveFile(const std::string& path, bool missingOk) {
  if (UnlinkPath(path, 0)) return;
  if (errno == ENOENT && missingOk) return;
  ThrowSys("Cannot remove the file", path, errno);
}

void RenameFile(const std::string& from, const std::string& to) {
  if (!RenamePath(from, to)) ThrowSys("Cannot rename \"" + from + "\" to", to, errno);
}

void RenameDir(const std::string& from, const std::string& to) {
  if (!IsDirectory(from)) ThrowSys("Cannot rename the directory", from, ENOTDIR);
  if (!RenamePath(from, to)) ThrowSys("Cannot rename \"" + from + "\" to", to, errno);
}

void CopyFile(const std::string& from, const std::string& to, FileSync sync) {
  CopyRegularFile(from, to, false, sync);
}

bool LinkOrCopyFile(const std::string& from, const std::string& to, FileSync sync) {
  return LinkOrCopy(from, to, false, sync);
}

void StartWriteback(int fd, int64_t size) {
  if (size >= (int64_t{1} << 20)) sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
}

void CopyDir(const std::string& from, const std::string& to, bool overwrite) {
  if (!IsDirectory(from)) ThrowSys("Cannot copy the directory", from, ENOTDIR);
  std::vector<std::string> made;
  BuildTree(from, to, overwrite, TreeFiles::kCopy, made);
}

void LinkDir(const std::string& from, const std::string& to) {
  if (!IsDirectory(from)) ThrowSys("Cannot copy the directory", from, ENOTDIR);
  std::vector<std::string> made;
  BuildTree(from, to, true, TreeFiles::kLink, made);
  // The links are entries of the new directories: on disk only once these
  // are (the linked files' data is the source's own).
  SyncDirectories(made, kDirectorySyncWorkers);
}

std::string ResolvePath(const std::string& path) {
  if (path.empty()) return "";
  std::unique_ptr<char, decltype(&free)> resolved(realpath(path.c_str(), nullptr), &free);
  return resolved ? std::string(resolved.get()) : std::string();
}

int FileErrorCode(int err) {
  return (err == EACCES || err == EBUSY || err == ETXTBSY) ? kFileBusyCode : -1;
}

UniqueFd OpenRegularFileIn(const std::string& dir, const std::string& name) {
  const std::string path = dir + "/" + name;
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    ThrowSys("Cannot open", path, EINVAL);
  }
  UniqueFd dirFd(OpenPath(dir, O_PATH | O_DIRECTORY));
  if (dirFd.get() < 0) ThrowSys("Cannot open the directory", dir, errno);
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a
  // writer. A link is refused (ELOOP), whatever it points to.
  UniqueFd fd(OpenBeneath(dirFd.get(), name, O_RDONLY | O_NONBLOCK));
  if (fd.get() < 0) ThrowSys("Cannot open", path, errno);
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) ThrowSys("Cannot examine", path, errno);
  if (!S_ISREG(st.st_mode)) ThrowSys("Cannot open", path, EINVAL);
  // Reads of a regular file never wait; the flag is dropped for the callers.
  fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return fd;
}

std::vector<std::string> GetFiles(const std::string& dir, const std::string& pattern) {
  return ListEntries(dir, [&](const std::string& name, mode_t type) {
    return type == S_IFREG && fnmatch(pattern.c_str(), name.c_str(), 0) == 0;
  });
}

std::vector<DirEntryInfo> GetEntries(const std::string& dir) {
  UniqueFd dirFd(OpenPath(dir, O_RDONLY | O_DIRECTORY));
  if (dirFd.get() < 0) ThrowSys("Cannot read the directory", dir, errno);
  std::vector<DirEntryInfo> result;
  for (const DirEntry& entry : ListEntriesAt(dirFd.get(), dir)) {
    switch (EntryType(dirFd.get(), entry, dir + "/" + entry.name)) {
      case 0:
        continue;  // gone meanwhile
      case S_IFREG:
        result.push_back(DirEntryInfo{entry.name, EntryKind::kFile});
        break;
      case S_IFDIR:
        result.push_back(DirEntryInfo{entry.name, EntryKind::kDirectory});
        break;
      case S_IFLNK:
        result.push_back(DirEntryInfo{entry.name, EntryKind::kLink});
        break;
      default:
        result.push_back(DirEntryInfo{entry.name, EntryKind::kOther});
        break;
    }
  }
  return result;
}

std::vector<std::string> GetDirs(const std::string& dir) {
  return ListEntries(dir, [](const std::string&, mode_t type) { return type == S_IFDIR; });
}
