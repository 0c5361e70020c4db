// TreeSwap -- building, swapping and discarding the release tree of a commit.
#include "mirror/tree_swap.h"

#include <mutex>

#include "platform/file_util.h"
#include "platform/rename_exchange.h"

namespace {

std::mutex g_hookLock;  // protects g_hook
TreeSwap::PointHook g_hook;

}  // namespace

TreeSwap::TreeSwap(const std::string& root, const std::string& release, const std::string& test)
    : root_(root), release_(release), test_(test) {}

void TreeSwap::Repair() const {
  const bool releaseUsable = IsDirectory(release_) && !HoldsOnlyIndexPage(release_);
  if (!releaseUsable && IsDirectory(OldTree())) {
    // The old tree is whole: the earlier commit renamed it aside and was
    // killed before the new tree took its place.
    if (IsDirectory(release_)) {
      ExchangePaths(OldTree(), release_);  // the empty set-up tree goes aside
    } else {
      RenameDir(OldTree(), release_);
    }
  }
  RemoveDir(NewTree(), true, false);
  RemoveDir(OldTree(), true, false);
}

void TreeSwap::Build() const {
  // A leftover may be a partial copy; copying into it would keep files the
  // test tree no longer has.
  RemoveDir(NewTree(), true, false);
  if (!IsDirectory(test_)) CopyDir(test_, NewTree(), true);  // throws, naming the tree
  CreateDir(NewTree());
  CopyDir(test_, NewTree(), true);
  SyncDirectory(root_);
}

void TreeSwap::Swap() const {
  if (IsDirectory(release_)) {
    ExchangePaths(NewTree(), release_);
    return;
  }
  RenameDir(NewTree(), release_);
  SyncDirectory(root_);
}

void TreeSwap::Discard() const { RemoveDir(NewTree(), true, false); }

void TreeSwap::SetPointHookForTest(PointHook hook) {
  std::lock_guard<std::mutex> guard(g_hookLock);
  g_hook = std::move(hook);
}

void TreeSwap::ReachPoint(const char* point) {
  PointHook hook;
  {
    std::lock_guard<std::mutex> guard(g_hookLock);
    hook = g_hook;
  }
  if (hook) hook(point);
}

bool TreeSwap::HoldsOnlyIndexPage(const std::string& dir) {
  if (!GetDirs(dir).empty()) return false;
  for (const std::string& name : GetFiles(dir)) {
    if (name != "index.htm") return false;
  }
  return true;
}
