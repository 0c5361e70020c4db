// ConfinedTree -- the registry of confined trees and the link-free resolution
// below them (openat2, or a walk with O_NOFOLLOW on every component).
#include "platform/confined_tree.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error_string.h"
#include "platform/path_string.h"

namespace {

struct Tree {
  std::string path;
  std::shared_ptr<const UniqueFd> dir;
};

// Protects g_trees: shared to read, which every helper's path does; taken
// alone, never while a call is made.
std::shared_mutex g_treesLock;
std::vector<Tree> g_trees;
std::atomic<bool> g_anyTree{false};  // a quick "none" for processes that confine nothing

// Set once openat2 is found missing (or by the test seam): the walk stands in.
std::atomic<bool> g_noOpenat2{false};

// How often openat2 is asked again when it reports a concurrent rename that
// it could not rule out (EAGAIN); it never does so for our paths, which hold
// no "..", but a rare retry is cheaper than a false failure.
constexpr int kOpenat2Retries = 8;

// A folder kept open, and when it was last used (a count of uses, which
// readers of the map set under its shared lock).
struct KeptFolder {
  KeptFolder(std::shared_ptr<const UniqueFd> folder, uint64_t use)
      : fd(std::move(folder)), used(use) {}
  std::shared_ptr<const UniqueFd> fd;
  std::atomic<uint64_t> used;
};

// Protects g_kept and g_scopes: shared to look a folder up, which the
// staging threads of a publication do at once; taken alone, never while a
// call is made.
std::shared_mutex g_keptLock;
std::map<std::string, KeptFolder, std::less<>> g_kept;  // by absolute path, as callers spell it
int g_scopes = 0;                                       // FolderCacheScope objects alive
std::atomic<uint64_t> g_keptUses{0};                    // the count KeptFolder::used is taken from
std::atomic<bool> g_keeping{false};                     // g_scopes > 0, read without the lock

// The confined tree that `path` lies below, and in `begin` where the part
// of `path` below it starts (after the "/"s that follow the tree; trailing
// ones are kept, since they ask for a folder). Null when none; the
// outermost tree wins, so the whole path below it is resolved without links.
std::shared_ptr<const UniqueFd> FindTree(const std::string& path, size_t& begin) {
  if (!g_anyTree.load(std::memory_order_acquire)) return nullptr;
  std::shared_lock<std::shared_mutex> guard(g_treesLock);
  const Tree* found = nullptr;
  for (const Tree& tree : g_trees) {
    if (path.size() <= tree.path.size() + 1 || path.compare(0, tree.path.size(), tree.path) != 0 ||
        path[tree.path.size()] != '/') {
      continue;
    }
    if (found == nullptr || tree.path.size() < found->path.size()) found = &tree;
  }
  if (found == nullptr) return nullptr;
  begin = path.find_first_not_of('/', found->path.size());
  if (begin == std::string::npos) return nullptr;  // the tree itself
  return found->dir;
}

// The folders a walk stands in, below the one it started from: ".." leaves
// the last, and climbing past the start is refused (EXDEV) as openat2's
// RESOLVE_BENEATH refuses it.
class WalkStack {
 public:
  explicit WalkStack(int start) : start_(start) {}
  int at() const { return levels_.empty() ? start_ : levels_.back().get(); }

  // Goes through the component `part` as a folder on the way. False with
  // errno set: ELOOP for a link, ENOTDIR for anything but a folder, EXDEV
  // for a ".." out of the start.
  bool Enter(const std::string& part) {
    if (part == ".") return true;
    if (part == "..") {
      if (levels_.empty()) return Fail(EXDEV);
      // The kernel needs the right to search the folder it climbs out of.
      if (!UniqueFd(openat(at(), "..", O_PATH | O_CLOEXEC)).valid()) return false;
      levels_.pop_back();
      return true;
    }
    // Opened as a path and examined, so that a link is seen as a link and
    // never entered.
    UniqueFd next(openat(at(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return false;
    struct stat st {};
    if (fstat(next.get(), &st) != 0) return false;
    if (S_ISLNK(st.st_mode)) return Fail(ELOOP);
    if (!S_ISDIR(st.st_mode)) return Fail(ENOTDIR);
    levels_.push_back(std::move(next));
    return true;
  }

 private:
  static bool Fail(int err) {
    errno = err;
    return false;
  }

  int start_;
  std::vector<UniqueFd> levels_;
};

// The stand-in for openat2 on kernels without it, giving every path the
// answer openat2 gives: each component on the way is entered by WalkStack,
// and the last one opened with O_NOFOLLOW. A last component followed by
// "/" must be a folder (the kernel would follow a link there, so it is
// entered as one and "." opened in it), and cannot be created (EISDIR).
int WalkOpen(int dirFd, const std::string& relative, int flags, mode_t mode) {
  if (relative.size() >= PATH_MAX) {
    errno = ENAMETOOLONG;
    return -1;
  }
  if (relative.front() == '/') {
    errno = EXDEV;
    return -1;
  }
  std::vector<std::string> parts = PathComponents(relative);
  const std::string leaf = parts.back();
  parts.pop_back();
  WalkStack walk(dirFd);
  for (const std::string& part : parts) {
    if (!walk.Enter(part)) return -1;
  }
  const bool dots = leaf == "." || leaf == "..";
  const bool intoFolder = dots || relative.back() == '/';
  if (intoFolder) {
    if (!dots && (flags & O_CREAT) != 0) {
      errno = EISDIR;
      return -1;
    }
    if (!walk.Enter(leaf)) return -1;
  }
  const char* name = intoFolder ? "." : leaf.c_str();
  UniqueFd fd(openat(walk.at(), name, flags | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.valid()) {
    // O_DIRECTORY tells a link as ENOTDIR: a link is reported as one.
    const int err = errno;
    struct stat st {};
    errno = err == ENOTDIR && fstatat(walk.at(), name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                    S_ISLNK(st.st_mode)
                ? ELOOP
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

// True when `path` names its folder one way only: no empty, "." or ".."
// component. A kept folder is found by its path and forgotten by the paths
// that the helpers move or remove; "a/../b" and "b" would be two keys for
// one folder, and a move of "b" would leave the other one pointing at the
// folder moved away.
bool IsPlainPath(std::string_view path) {
  size_t begin = path.find_first_not_of('/');
  while (begin != std::string_view::npos && begin < path.size()) {
    const size_t end = std::min(path.find('/', begin), path.size());
    const std::string_view part = path.substr(begin, end - begin);
    if (part == "." || part == "..") return false;
    if (end == path.size()) break;
    if (end + 1 < path.size() && path[end + 1] == '/') return false;
    begin = end + 1;
  }
  return true;
}

// The folder `relative` below `tree`, opened (O_PATH) without a link on
// the way; `path` is its absolute path, the key under which it is kept
// while a FolderCacheScope lives. Null with errno set when it cannot be
// reached.
std::shared_ptr<const UniqueFd> OpenFolder(const UniqueFd& tree, std::string_view path,
                                           const std::string& relative) {
  const bool keeping = g_keeping.load(std::memory_order_acquire) && IsPlainPath(path);
  if (keeping) {
    std::shared_lock<std::shared_mutex> guard(g_keptLock);
    const auto found = g_kept.find(path);
    if (found != g_kept.end()) {
      found->second.used.store(g_keptUses.fetch_add(1, std::memory_order_relaxed) + 1,
                               std::memory_order_relaxed);
      return found->second.fd;
    }
  }
  const int fd = OpenBeneath(tree.get(), relative, O_PATH | O_DIRECTORY);
  if (fd < 0) return nullptr;
  auto folder = std::make_shared<const UniqueFd>(fd);
  if (keeping) {
    std::unique_lock<std::shared_mutex> guard(g_keptLock);
    if (g_scopes > 0 && g_kept.count(path) == 0) {
      if (g_kept.size() >= kMostKeptFolders) {
        const auto oldest =
            std::min_element(g_kept.begin(), g_kept.end(), [](const auto& a, const auto& b) {
              return a.second.used.load(std::memory_order_relaxed) <
                     b.second.used.load(std::memory_order_relaxed);
            });
        g_kept.erase(oldest);
      }
      g_kept.try_emplace(std::string(path), folder,
                         g_keptUses.fetch_add(1, std::memory_order_relaxed) + 1);
    }
  }
  return folder;
}

// True when the last component of `relative` is a name, not "." or ".."
// and not followed by "/": what PathAt takes apart the way openat2 would.
bool EndsInName(std::string_view relative) {
  if (relative.back() == '/') return false;
  const std::string_view last = relative.substr(relative.rfind('/') + 1);
  return last != "." && last != "..";
}

// `path` as a folder's key: a trailing "/" names the same folder.
std::string_view WithoutTrailingSlashes(const std::string& path) {
  const size_t end = path.find_last_not_of('/');
  return std::string_view(path).substr(0, end == std::string::npos ? path.size() : end + 1);
}

}  // namespace

FolderCacheScope::FolderCacheScope() {
  std::unique_lock<std::shared_mutex> guard(g_keptLock);
  ++g_scopes;
  g_keeping.store(true, std::memory_order_release);
}

FolderCacheScope::~FolderCacheScope() {
  std::unique_lock<std::shared_mutex> guard(g_keptLock);
  if (--g_scopes > 0) return;
  g_kept.clear();
  g_keeping.store(false, std::memory_order_release);
}

bool IsKeptFolder(const std::string& path) {
  if (!g_keeping.load(std::memory_order_acquire)) return false;
  const std::string_view folder = WithoutTrailingSlashes(path);
  std::shared_lock<std::shared_mutex> guard(g_keptLock);
  return g_kept.find(folder) != g_kept.end();
}

void ForgetFolders(const std::string& named) {
  if (!g_keeping.load(std::memory_order_acquire)) return;
  const std::string_view path = WithoutTrailingSlashes(named);
  if (!IsPlainPath(path)) {
    // Which kept folders lie below it cannot be told from the text.
    std::unique_lock<std::shared_mutex> guard(g_keptLock);
    g_kept.clear();
    return;
  }
  const auto startsWithPath = [&](decltype(g_kept)::const_iterator it) {
    return it != g_kept.end() && it->first.compare(0, path.size(), path) == 0;
  };
  {
    // Most calls (the rename of a file) find nothing: they only look.
    std::shared_lock<std::shared_mutex> guard(g_keptLock);
    if (!startsWithPath(g_kept.lower_bound(path))) return;
  }
  std::unique_lock<std::shared_mutex> guard(g_keptLock);
  for (auto it = g_kept.lower_bound(path); startsWithPath(it);) {
    const std::string& kept = it->first;
    if (kept.size() == path.size() || kept[path.size()] == '/') {
      it = g_kept.erase(it);
    } else {
      ++it;
    }
  }
}

void ConfineTree(const std::string& path, UniqueFd dir) {
  auto shared = std::make_shared<const UniqueFd>(std::move(dir));
  {
    // What was kept was reached from the folder this call may replace.
    std::unique_lock<std::shared_mutex> guard(g_keptLock);
    g_kept.clear();
  }
  std::unique_lock<std::shared_mutex> guard(g_treesLock);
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
  const char* path = relative.empty() ? "." : relative.c_str();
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
      const long fd = syscall(SYS_openat2, dirFd, path, &how, sizeof how);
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
  size_t begin = 0;
  if (const auto tree = FindTree(path, begin)) {
    // With folders kept, only the last component is resolved afresh.
    if (g_keeping.load(std::memory_order_relaxed) &&
        EndsInName(std::string_view(path).substr(begin))) {
      PathAt at;
      at.Reach(path, tree, begin);
      if (!at.ok()) {
        errno = at.error();
        return -1;
      }
      return OpenBeneath(at.dir(), at.name(), flags, mode);
    }
    return OpenBeneath(tree->get(), path.substr(begin), flags, mode);
  }
  return open(path.c_str(), flags | O_CLOEXEC, mode);
}

PathAt::PathAt(const std::string& path) {
  size_t begin = 0;
  const std::shared_ptr<const UniqueFd> tree = FindTree(path, begin);
  Reach(path, tree, begin);
}

void PathAt::Reach(const std::string& path, const std::shared_ptr<const UniqueFd>& tree,
                   size_t begin) {
  confined_ = tree != nullptr;
  PathSplit split = SplitPath(confined_ ? std::string_view(path).substr(begin) : path);
  name_ = std::move(split.name);
  if (!confined_) {
    const int fd = open(split.parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) folder_ = std::make_shared<const UniqueFd>(fd);
  } else if (name_ == "." || name_ == "..") {
    error_ = EINVAL;
    return;
  } else if (split.parent == ".") {
    folder_ = tree;  // directly in the tree
  } else {
    // The folder's absolute path: the tree's part of `path` and the folder's.
    const std::string_view folder = std::string_view(path).substr(0, begin + split.parent.size());
    folder_ = OpenFolder(*tree, folder, split.parent);
  }
  if (!folder_) error_ = errno;
}

PathAt::~PathAt() = default;

int PathAt::dir() const { return folder_ ? folder_->get() : -1; }

int PathAt::NoFollow() const { return confined_ ? O_NOFOLLOW : 0; }

int PathAt::StatNoFollow() const { return confined_ ? AT_SYMLINK_NOFOLLOW : 0; }

std::string FileErrorText(int err) {
  if (err == ELOOP) return "a symbolic link is on the way, and none is followed here";
  return getErrorString(err);
}

void UseComponentWalkForTest(bool on) { g_noOpenat2.store(on, std::memory_order_relaxed); }
