// ConfinedTree -- the folders below which no file helper of this layer ever
// follows a symbolic link, and the resolution of a path below one of them.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>

#include "platform/unique_fd.h"

// Confines the tree `path` (an absolute path as the callers spell it, no
// trailing "/") to the open folder `dir` (its own descriptor, usually from
// OpenTrustedDir): from now on every file helper of this layer (file_util,
// file_io, file_flush, AtomicFileWriter, ExchangePaths, CSimpleFile) that is
// handed a path beginning with `path` + "/" reaches what it names from `dir`,
// never through a symbolic link on any component below it and never out of
// it (no "..", no absolute link). A link met there fails the operation with
// ELOOP (FileErrorText tells it as a refused link); the paths of `path`
// itself and above are used as they are. A second call for the same path
// replaces the folder. Safe from any thread.
void ConfineTree(const std::string& path, UniqueFd dir);

// Opens `relative` below the folder open at `dirFd` with open(2)'s `flags`
// (close-on-exec is added) and `mode`, without following a symbolic link on
// any component, the last one included, and without leaving the folder
// (openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS; on a kernel without
// openat2, or where a system-call filter refuses it, a walk of one component
// at a time with O_NOFOLLOW that gives every path openat2's answer). The one
// way this layer opens a path without links. ".." is resolved as long as it
// stays inside; a last component followed by "/" (or "/.") must be a
// folder. An empty `relative` or "." opens the folder itself. Returns the
// descriptor, or -1 with errno set: ELOOP for a link on the way, EXDEV for a
// path that climbs out, ENOTDIR for a file named as a folder. Safe from any
// thread.
int OpenBeneath(int dirFd, const std::string& relative, int flags, mode_t mode = 0);

// open(2) of `path` with `flags` (close-on-exec added) and `mode`, confined
// as ConfineTree says when `path` lies below a confined tree. Returns the
// descriptor, or -1 with errno set.
int OpenPath(const std::string& path, int flags, mode_t mode = 0);

// The folder holding the last component of a path, open, and that
// component, for the *at system calls; SplitPath takes the path apart. Below
// a confined tree the folder is reached from the tree without a link
// (OpenBeneath), and the caller adds NoFollow()/StatNoFollow() so that a link
// in the last place is not followed either. Outside every confined tree (and
// for a confined tree itself) the folder is opened as the kernel resolves
// it, links followed, so the calls behave as their plain forms. Holds what it
// opened until destroyed. Not thread-safe: one user.
class PathAt {
 public:
  // Resolves `path`; never throws (see ok()).
  explicit PathAt(const std::string& path);
  ~PathAt();
  PathAt(const PathAt&) = delete;
  PathAt& operator=(const PathAt&) = delete;

  // False when the folder could not be reached; error() is the errno value
  // (ELOOP for a link on the way, ENOENT, ENOTDIR, EINVAL for a last
  // component "." or ".." below a confined tree).
  bool ok() const { return error_ == 0; }
  int error() const { return error_; }
  int dir() const;
  const char* name() const { return name_.c_str(); }
  // True when the path lies below a confined tree.
  bool confined() const { return confined_; }
  // O_NOFOLLOW below a confined tree, 0 elsewhere.
  int NoFollow() const;
  // AT_SYMLINK_NOFOLLOW below a confined tree, 0 elsewhere.
  int StatNoFollow() const;

 private:
  // OpenPath, which has found the path's tree already, reaches the folder
  // through Reach without a second look for it.
  friend int OpenPath(const std::string& path, int flags, mode_t mode);
  PathAt() = default;
  // Reaches the folder of `path`'s last component: below `tree` (null when
  // the path lies in no confined tree), whose part of `path` starts at
  // `begin`.
  void Reach(const std::string& path, const std::shared_ptr<const UniqueFd>& tree, size_t begin);

  bool confined_ = false;
  // The folder of the last component: the confined tree's, a kept one
  // (FolderCacheScope), or this object's own. Null when not reached.
  std::shared_ptr<const UniqueFd> folder_;
  std::string name_;
  int error_ = 0;
};

// How many folders a FolderCacheScope keeps open at most: a run works
// through its folders one after the other, and every kept folder holds a
// descriptor.
constexpr size_t kMostKeptFolders = 64;

// While an object of this class lives, the folders below a confined tree
// that the file helpers reach (the folder of each path's last component) are
// kept open, at most kMostKeptFolders, the least recently used going first, and
// every thread's helpers work from them instead of resolving each folder
// afresh for every call: a run over many files in few folders resolves each
// folder once. Only as long as every kept path still names the folder it
// named: the holder makes sure that nothing but this process's file helpers
// moves or removes a folder of the confined trees meanwhile (an update run
// holds the update marker, which every move of the trees takes too), and the
// helpers that remove or rename folders (RemoveDir, RemoveEmptyDir,
// RenameDir, RenameFile, ExchangePaths) forget what they moved or removed,
// with everything below it. A folder is kept only under a path that names
// it one way (no empty, "." or ".." component), and forgetting a path that
// does not forgets every kept folder. Objects may nest; the last one to end closes
// what was kept. Safe from any thread.
class FolderCacheScope {
 public:
  FolderCacheScope();
  ~FolderCacheScope();
  FolderCacheScope(const FolderCacheScope&) = delete;
  FolderCacheScope& operator=(const FolderCacheScope&) = delete;
};

// True when the folder `path` (absolute, as the helpers were handed it) is
// kept open by a FolderCacheScope: it exists as a folder. Safe from any
// thread.
bool IsKeptFolder(const std::string& path);

// Forgets the kept folder `path` and every kept folder below it, after it
// was moved or removed (every kept folder when `path` holds an empty, "."
// or ".." component). Safe from any thread.
void ForgetFolders(const std::string& path);

// The system's text for the errno value `err`, except ELOOP, which the file
// helpers only meet when they refuse to follow a symbolic link: it is told
// as such. Safe from any thread.
std::string FileErrorText(int err);

// Test-only seam: with `on` OpenBeneath never tries openat2 and always
// takes its walk of one component at a time, as on a kernel without
// openat2. Set it before the helpers run; false restores the normal use.
void UseComponentWalkForTest(bool on);
