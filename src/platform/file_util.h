// File and directory helpers: every failure is thrown as Exception carrying
// the system's error text; recursive walks never follow symbolic links.
//
// Below a confined tree (ConfineTree) no helper here follows a symbolic link
// on any component of a path, the last one included: what the contracts
// below call "links followed" holds only outside those trees, and below one
// a link is refused with ELOOP (told as a refused link) wherever a file or
// folder is needed.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "platform/unique_fd.h"

// The code of an Exception from CopyFile when the target is busy or access
// to it is refused for now (EACCES, EBUSY, ETXTBSY); a later retry may
// succeed. Every other failure of these helpers has the code -1.
constexpr int kFileBusyCode = 13;

// The code a failure with the errno value `err` carries: kFileBusyCode for
// EACCES, EBUSY and ETXTBSY, -1 for every other.
int FileErrorCode(int err);

// True when something exists at `path` (file, directory or anything else;
// symbolic links are followed; below a confined tree a link itself counts as
// something). Never throws.
bool FileExists(const std::string& path);

// True when `path` is a directory (links followed). When it is missing and
// `create` is true, it is created as by CreateDir and true is returned.
// Never throws unless `create` is true and the creation fails.
bool DirExists(const std::string& path, bool create = false);

// True when `path` is a directory (links followed). Never throws.
bool IsDirectory(const std::string& path);

// The size in bytes of the file at `path` (links followed). Throws Exception
// when it cannot be examined.
int64_t GetFileSize(const std::string& path);

// The bytes an unprivileged user may still write on the file system that
// holds `path` (links followed); -1 when it cannot be examined. Never throws.
int64_t FreeBytesAt(const std::string& path);

// The modification time (UTC epoch seconds) of `path` (links followed).
// Throws Exception when it cannot be examined.
time_t GetModified(const std::string& path);

// What one stat tells of a file, for comparing two of them.
struct FileStamp {
  int64_t size = 0;
  int64_t modifiedNs = 0;  // modification time in nanoseconds since the epoch
  uint64_t device = 0;
  uint64_t inode = 0;
  uint32_t owner = 0;  // the owner's user id
  uint32_t mode = 0;   // the file type and permission bits (st_mode)
  // True when both name one and the same file (a hard link of the other).
  bool SameFile(const FileStamp& other) const {
    return device == other.device && inode == other.inode;
  }
  // True when both hold the same data as far as a stat tells: one file, or
  // two of the same size and modification time to the nanosecond (two
  // versions of equal size are often written within one second), as a copy
  // that keeps the time is of its source.
  bool SameContent(const FileStamp& other) const {
    return SameFile(other) || (modifiedNs == other.modifiedNs && size == other.size);
  }
};

// Fills `stamp` from one stat of `path` (links followed). False when
// nothing is there; throws Exception when it cannot be examined otherwise.
bool GetFileStamp(const std::string& path, FileStamp& stamp);

// Fills `stamp` from the open file `fd`, so that what is judged is what was
// opened. False, with errno set, when it cannot be examined. Never throws.
bool GetFileStampOf(int fd, FileStamp& stamp);

// True when `stamp` is of a regular file that belongs to this process's
// effective user and grants no write to group or others: a file nobody else
// can have put there or change in place.
bool IsOwnFile(const FileStamp& stamp);

// IsOwnFile for the file at `path` (links followed; below a confined tree a
// link is never one); false when nothing is there or it cannot be examined.
// When true and `stamp` is given, `*stamp` is the file's stamp, from the
// same look. Never throws.
bool IsOwnFileAt(const std::string& path, FileStamp* stamp = nullptr);

// The absolute form of `path` with every symbolic link, "." and ".."
// resolved (realpath; a relative path starts at the working directory).
// Empty when it does not exist or cannot be resolved. Never throws.
std::string ResolvePath(const std::string& path);

// Opens the entry `name` (one path component) of the directory `dir` for
// reading and returns the descriptor (close-on-exec).
// Only a regular file is opened: a symbolic link at `name` is never
// followed, and a FIFO or device is refused without waiting on it. Throws
// Exception with the system's text otherwise (also for a `name` holding
// "/", "." or "..").
UniqueFd OpenRegularFileIn(const std::string& dir, const std::string& name);

// The length in bytes of the open file `fd`, or -1 when it cannot be told.
int64_t _filelength(int fd);

// The number of names (hard links) of the open file `fd`, or -1 when it
// cannot be told.
int64_t LinkCount(int fd);

// Makes the folder `name` in the folder open at `dirFd` (an O_PATH
// descriptor will do) with exactly `mode`, whatever the umask; the mode is
// set through a descriptor of the new folder, never its name, so that a link
// swapped in meanwhile is not what gets it. Returns 0 when made, EEXIST when
// something is there already, the errno value otherwise. Never throws.
int MakeDirAt(int dirFd, const std::string& name, unsigned mode);

// Creates the directory `path` and any missing parents (mode 0755; `path`
// itself gets `mode` when this call creates it, an existing directory keeps
// its own). The modes are exact, whatever the umask. Succeeds when it exists
// already. Throws Exception on failure, including when `path` exists and is
// not a directory.
void CreateDir(const std::string& path, unsigned mode = 0755);

// Removes the directory `path`. With `recursive` everything below it goes
// too; without it the directory must be empty. With `contentOnly` the
// directory itself stays and only what is below it is removed. Succeeds when
// `path` does not exist. A symbolic link inside is removed as a link; what it
// points to is never touched. When `path` itself is a symbolic link, only the
// link is removed. Throws Exception on the first failure.
void RemoveDir(const std::string& path, bool recursive = true, bool contentOnly = false);

// Removes the directory `path` only when it is empty (rmdir). False when it
// was not removed (not empty, missing, no directory). Never throws.
bool RemoveEmptyDir(const std::string& path);

// Removes the file (or symbolic link) `path`. A missing file is a failure
// unless `missingOk`. Throws Exception on failure.
void RemoveFile(const std::string& path, bool missingOk = false);

// Renames (moves) a file, replacing an existing target file. Throws
// Exception on failure.
void RenameFile(const std::string& from, const std::string& to);

// Renames (moves) a directory; `to` must not exist or be an empty
// directory. Throws Exception on failure.
void RenameDir(const std::string& from, const std::string& to);

// Whether a written file is flushed to disk on its own (kToDisk) or left to
// the caller, who flushes it later (FlushFileData) before relying on it
// (kNone). kDurable is kToDisk for a record that later renames rely on: a
// failed sync of its folder after the rename is a failed write, where
// kToDisk only logs it (the new content is in place either way).
enum class FileSync { kToDisk, kNone, kDurable };

// Copies the regular file `from` to `to` through AtomicFileWriter: the data
// goes to a temporary name beside `to`, is flushed to disk and renamed over
// `to`, whose directory is then synced (both flushes left out when `sync` is
// kNone), so a reader sees either the old or the whole new file, never a
// part. The copy keeps the source's modification time and permission bits,
// less write for group and others and the set-id and sticky bits.
// On failure nothing is left behind and an existing `to` is unchanged; the
// Exception has the code kFileBusyCode when the target is busy or refused,
// -1 otherwise.
void CopyFile(const std::string& from, const std::string& to, FileSync sync = FileSync::kToDisk);

// Makes `to` (which must not exist) a second hard link to the regular file
// `from`, so both names share one file: no byte is copied. Where the file
// system refuses the link (another file system, too many links, no links at
// all) `to` becomes a copy made as by CopyFile with `sync`. A symbolic link
// at `from` is followed (below a confined tree it is refused). Returns true
// when linked. A linked file is flushed only as far as `from` was. Only for
// trees whose files are never written in place, but always replaced by
// rename: writing either name in place would change both. Throws Exception
// with CopyFile's codes.
bool LinkOrCopyFile(const std::string& from, const std::string& to,
                    FileSync sync = FileSync::kToDisk);

// Asks the kernel to start writing the dirty pages of the open file `fd`
// (`size` bytes long) to disk and returns at once, so that the disk works
// while the caller goes on and a later flush has little left to wait for.
// Files below 1 MiB are left alone: a request per small file costs the
// writer more than starting them all together later (FlushFilesData).
// Gives no durability by itself. Never throws: a failure only loses the
// head start.
void StartWriteback(int fd, int64_t size);

// Copies the tree below `from` into `to` (created when missing). Regular
// files are copied as by CopyFile; an existing target file is replaced only
// when `overwrite`. A symbolic link is copied as a link with the same target
// text (never followed), except when either tree lies below a confined tree:
// it is then left out with a warning in the log. Other special files are
// skipped. Throws Exception on the first failure; what was copied before
// stays.
void CopyDir(const std::string& from, const std::string& to, bool overwrite = true);

// Builds `to` (created when missing) as a tree of the directories, regular
// files and symbolic links below `from` (links as CopyDir treats them), each
// regular file linked as by LinkOrCopyFile (copies flushed to disk),
// replacing what `to` holds under the same names; other special files are
// skipped. Before it returns every directory of the new tree is synced, so
// a crash afterwards finds the whole tree. The same care as for LinkOrCopyFile applies to both
// trees. Throws Exception on the first failure; what was made before stays.
void LinkDir(const std::string& from, const std::string& to);

// The names (not paths) of the regular files directly in `dir` whose name
// matches the shell pattern `pattern` ("*" = all), sorted by name. Symbolic
// links are not listed. Throws Exception when `dir` cannot be read.
std::vector<std::string> GetFiles(const std::string& dir, const std::string& pattern = "*");

// What a directory entry is; a symbolic link is told as one, never as what
// it points to.
enum class EntryKind { kFile, kDirectory, kLink, kOther };
struct DirEntryInfo {
  std::string name;
  EntryKind kind;
};

// The entries directly in `dir` (not "." and ".."), sorted by name. Throws
// Exception when `dir` cannot be read.
std::vector<DirEntryInfo> GetEntries(const std::string& dir);

// The names (not paths) of the directories directly in `dir`, sorted by
// name; "." and ".." and symbolic links to directories are not listed.
// Throws Exception when `dir` cannot be read.
std::vector<std::string> GetDirs(const std::string& dir);
