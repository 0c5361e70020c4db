// ConfinedTree -- the registry of confined trees and the link-free resolution
// below them (openat2, or a walk with O_NOFOLLOW on every component).
#include "platform/confined_tree.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/error_string.h"
#include "platform/path_string.h"

namespace {

struct Tree {
  std::string path;
  std::shared_ptr<const UniqueFd> dir;
};

std::mutex g_treesLock;  // protects g_trees; taken alone, never while a call is made
std::vector<Tree> g_trees;
std::atomic<bool> g_anyTree{false};  // a quick "none" for processes that confine nothing

// Set once openat2 is found missing (or by the test seam): the walk stands in.
std::atomic<bool> g_noOpenat2{false};

// How often openat2 is asked again when it reports a concurrent rename that
// it could not rule out (EAGAIN); it never does so for our paths, which hold
// no "..", but a rare retry is cheaper than a false failure.
constexpr int kOpenat2Retries = 8;

// The confined tree that `path` lies below, and the part of `path` below it
// (trailing "/" removed). Null when none; the outermost tree wins, so the
// whole path below it is resolved without links.
std::shared_ptr<const UniqueFd> FindTree(const std::string& path, std::string& relative) {
  if (!g_anyTree.load(std::memory_order_acquire)) return nullptr;
  std::lock_guard<std::mutex> guard(g_treesLock);
  const Tree* found = nullptr;
  for (const Tree& tree : g_trees) {
    if (path.size() <= tree.path.size() + 1 || path.compare(0, tree.path.size(), tree.path) != 0 ||
        path[tree.path.size()] != '/') {
      continue;
    }
    if (found == nullptr || tree.path.size() < found->path.size()) found = &tree;
  }
  if (found == nullptr) return nullptr;
  relative = path.substr(found->path.size() + 1);
  while (!relative.empty() && relative.back() == '/') relative.pop_back();
  while (!relative.empty() && relative.front() == '/') relative.erase(0, 1);
  if (relative.empty()) return nullptr;  // the tree itself
  return found->dir;
}

// The stand-in for openat2 on kernels without it: each folder on the way is
// opened as a path (O_PATH | O_NOFOLLOW) and examined, so a link is seen as
// a link and never entered; ".." is refused instead of tracked.
int WalkOpen(int dirFd, const std::string& relative, int flags, mode_t mode) {
  if (!relative.empty() && relative.front() == '/') {
    errno = EXDEV;
    return -1;
  }
  std::vector<std::string> parts;
  for (std::string& part : PathComponents(relative)) {
    if (part == "..") {
      errno = EXDEV;
      return -1;
    }
    if (part != ".") parts.push_back(std::move(part));
  }
  const std::string leaf = parts.empty() ? "." : parts.back();
  if (!parts.empty()) parts.pop_back();
  UniqueFd current;
  int at = dirFd;
  for (const std::string& part : parts) {
    UniqueFd next(openat(at, part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return -1;
    struct stat st {};
    if (fstat(next.get(), &st) != 0) return -1;
    if (S_ISLNK(st.st_mode)) {
      errno = ELOOP;
      return -1;
    }
    if (!S_ISDIR(st.st_mode)) {
      errno = ENOTDIR;
      return -1;
    }
    current = std::move(next);
    at = current.get();
  }
  UniqueFd fd(openat(at, leaf.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.valid()) {
    // O_DIRECTORY tells a link as ENOTDIR: a link is reported as one.
    const int err = errno;
    struct stat st {};
    errno = fstatat(at, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode) ? ELOOP
                                                                                            : err;
    return -1;
  }
  if ((flags & O_PATH) != 0) {
    // O_PATH | O_NOFOLLOW hands out a link itself instead of refusing it.
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) return -1;
    if (S_ISLNK(st.st_mode)) {
      errno = ELOOP;
      return -1;
    }
  }
  return fd.release();
}

}  // namespace

void ConfineTree(const std::string& path, UniqueFd dir) {
  auto shared = std::make_shared<const UniqueFd>(std::move(dir));
  std::lock_guard<std::mutex> guard(g_treesLock);
  for (Tree& tree : g_trees) {
    if (tree.path == path) {
      tree.dir = std::move(shared);
      return;
    }
  }
  g_trees.push_back(Tree{path, std::move(shared)});
  g_anyTree.store(true, std::memory_order_release);
}

int OpenBeneath(int dirFd, const std::string& relative, int flags, mode_t mode) {
  const std::string path = relative.empty() ? "." : relative;
  if (!g_noOpenat2.load(std::memory_order_relaxed)) {
    struct open_how how {};
    // O_NOFOLLOW would make openat2 hand out a trailing link as an O_PATH
    // descriptor; without it RESOLVE_NO_SYMLINKS refuses every link.
    how.flags = static_cast<uint64_t>((flags & ~O_NOFOLLOW) | O_CLOEXEC);
    // A mode only goes with a creation (O_TMPFILE holds O_DIRECTORY's bit).
    const bool creates = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
    how.mode = creates ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    for (int attempt = 0;; ++attempt) {
      const long fd = syscall(SYS_openat2, dirFd, path.c_str(), &how, sizeof how);
      if (fd >= 0) return static_cast<int>(fd);
      if (errno == EINTR || (errno == EAGAIN && attempt < kOpenat2Retries)) continue;
      break;
    }
    // ENOSYS: a kernel without openat2. EPERM: a system-call filter (some
    // container runtimes) that refuses it; the walk then gives this call
    // its answer, and a real refusal again.
    if (errno == ENOSYS) g_noOpenat2.store(true, std::memory_order_relaxed);
    if (errno != ENOSYS && errno != EPERM) return -1;
  }
  return WalkOpen(dirFd, path, flags, mode);
}

int OpenPath(const std::string& path, int flags, mode_t mode) {
  std::string relative;
  if (const auto tree = FindTree(path, relative)) {
    return OpenBeneath(tree->get(), relative, flags, mode);
  }
  return open(path.c_str(), flags | O_CLOEXEC, mode);
}

PathAt::PathAt(const std::string& path) {
  std::string relative;
  tree_ = FindTree(path, relative);
  if (!tree_) {
    name_ = path;
    return;
  }
  const size_t slash = relative.find_last_of('/');
  name_ = slash == std::string::npos ? relative : relative.substr(slash + 1);
  if (name_ == "." || name_ == "..") {
    error_ = EINVAL;
    return;
  }
  if (slash == std::string::npos) return;  // directly in the tree
  parent_.reset(OpenBeneath(tree_->get(), relative.substr(0, slash), O_PATH | O_DIRECTORY));
  if (!parent_.valid()) error_ = errno;
}

PathAt::~PathAt() = default;

int PathAt::dir() const {
  if (!tree_) return AT_FDCWD;
  return parent_.valid() ? parent_.get() : tree_->get();
}

int PathAt::NoFollow() const { return tree_ ? O_NOFOLLOW : 0; }

int PathAt::StatNoFollow() const { return tree_ ? AT_SYMLINK_NOFOLLOW : 0; }

std::string FileErrorText(int err) {
  if (err == ELOOP) return "a symbolic link is on the way, and none is followed here";
  return getErrorString(err);
}

void UseComponentWalkForTest(bool on) { g_noOpenat2.store(on, std::memory_order_relaxed); }
