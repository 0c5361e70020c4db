// TreeSwap -- building, swapping and discarding the release tree of a commit.
#include "mirror/tree_swap.h"

#include <mutex>

#include "foundation/http_root.h"
#include "platform/crash_point.h"
#include "platform/file_flush.h"
#include "platform/file_util.h"
#include "platform/rename_exchange.h"

namespace {

std::mutex g_hookLock;  // protects g_hook
TreeSwap::PointHook g_hook;

}  // namespace

TreeSwap::TreeSwap(const std::string& root, const std::string& release, const std::string& test)
    : root_(root), release_(release), test_(test) {}

void TreeSwap::Repair() const {
  const bool releaseUsable = !HttpRoot::HoldsOnlyIndexPage(release_);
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
  // A leftover may be a partial copy; building into it would keep files the
  // test tree no longer has.
  RemoveDir(NewTree(), true, false);
  // Links, not copies: every writer of the served trees replaces a file by
  // rename and never writes one in place, so the release tree may share the
  // test tree's files; a later change of the test tree gives the test tree
  // a new file and leaves the release tree's as it was. The test tree's
  // files are on disk since their publication.
  LinkDir(test_, NewTree());  // throws, naming the tree, when there is none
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
  // A kill test of the running program ends it here.
  CrashPoint((std::string("commit-") + point).c_str());
  PointHook hook;
  {
    std::lock_guard<std::mutex> guard(g_hookLock);
    hook = g_hook;
  }
  if (hook) hook(point);
}
