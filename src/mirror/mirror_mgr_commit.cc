// MirrorMgr -- the commit of the test tree to the release tree and the
// release state that goes with it.
#include <optional>
#include <string>

#include "foundation/install_paths.h"
#include "foundation/message_ids.h"
#include "foundation/msg_table.h"
#include "foundation/qem_config.h"
#include "foundation/service_records.h"
#include "mirror/marker_hold.h"
#include "mirror/mirror_mgr.h"
#include "mirror/tree_swap.h"
#include "platform/exception.h"
#include "platform/file_flush.h"
#include "platform/file_util.h"
#include "platform/logger.h"
#include "platform/swmr_guard.h"

namespace {

using ProductList = std::list<std::pair<std::string, int>>;

TreeSwap ReleaseTreeSwap(QemConfig& config) {
  return TreeSwap(config.GetHttpRoot().str(), config.GetReleaseDir().str(),
                  config.GetTestDir().str());
}

}  // namespace

bool MirrorMgr::HasCommitPending() const {
  std::shared_lock<std::shared_mutex> guard(stateLock_);
  const MirrorConfig* release = releaseConfig_.get();
  for (const auto& [name, versions] : mirrorConfig_->GetProducts()) {
    if (versions.empty()) continue;
    if (release == nullptr) return true;
    const auto found = release->GetProducts().find(name);
    if (found == release->GetProducts().end()) return true;
    if (versions != found->second) return true;
  }
  return false;
}

void MirrorMgr::CheckCommitPending() const {
  if (!HasCommitPending()) throw Exception(CQXMsg(g_msgTable, kMsgNothingToCommit).str(), -1);
}

void MirrorMgr::CollectDifferences(const MirrorConfig& release, const MirrorConfig& mirror,
                                   ProductList& list) const {
  AddDifferingProducts(release, mirror, list);
  AddDifferingProducts(mirror, release, list);
}

void MirrorMgr::AddDifferingProducts(const MirrorConfig& a, const MirrorConfig& b,
                                     ProductList& list) const {
  for (const auto& [name, versions] : a.GetProducts()) {
    const auto other = b.GetProducts().find(name);
    if (other != b.GetProducts().end() && versions == other->second) continue;
    const ProductEntry* entry = productConfig_->FindProduct(name);
    if (entry == nullptr) throw Exception(CQXMsg(g_msgTable, kMsgNoKind).str(), -1);
    const std::pair<std::string, int> item(name, entry->hozid);
    bool listed = false;
    for (const auto& known : list) listed = listed || known == item;
    if (!listed) list.push_back(item);
  }
}

void MirrorMgr::RemoveUnknownReleaseProducts() {
  if (!releaseConfig_) return;
  const ProductVersionMap products = releaseConfig_->GetProducts();  // a copy: the walk removes
  MirrorConfig kept(std::string(), productConfig_.get());            // no path: never saved
  bool dropped = false;
  for (const auto& [name, versions] : products) {
    if (productConfig_->FindProduct(name) == nullptr) {
      QEM_LOG(kLogWarning, CQXMsg(g_msgTable, kMsgProductLeftCatalogue, name).str());
      dropped = true;
      continue;
    }
    kept.AddProduct(name);
    kept.SetVersions(name, versions);
  }
  if (dropped) ChangeState([&] { releaseConfig_->AssignProducts(kept); });
}

std::string MirrorMgr::CommitRecordPath() {
  return CPathString(GetConfigDir()).getExtend("commit.record").str();
}

void MirrorMgr::FinishCommit() {
  if (FileExists(CommitRecordPath())) FinishCommit(ReleaseTreeSwap(Config()));
}

void MirrorMgr::FinishCommit(const TreeSwap& swap) {
  const auto checkState = [this](const std::string& state) {
    MirrorConfig(std::string(), productConfig_.get()).LoadText(state);
  };
  if (swap.FinishRecorded(CommitRecordPath(), ReleaseStatePath(), checkState) ==
      TreeSwap::Recorded::kFinished) {
    LoadReleaseConfig();
  }
}

void MirrorMgr::RepairReleaseTree(const MarkerHold& /*hold*/) {
  const TreeSwap swap = ReleaseTreeSwap(Config());
  // Also when only a temporary file of a record write is left.
  FinishCommit(swap);
  swap.Repair();
}

void MirrorMgr::CommitTestFiles(const std::function<void()>& afterChecks) {
  QemConfig& config = Config();
  {
    // Finishes what an earlier commit left recorded first (MarkerHold), so
    // that the checks meet the state of the release tree.
    MarkerHold hold(*this, MarkerUse::kCommit);

    // Every check first: a refused commit leaves every tree as it was.
    if (config.IsTestMode() && !releaseConfig_) LoadReleaseConfig();
    RemoveUnknownReleaseProducts();
    CheckCommitPending();
    CQXSWMRGuard* releaseGate = host_.GetReleaseTreeGate();  // 3082
    ProductList differing;
    CollectDifferences(*releaseConfig_, *mirrorConfig_, differing);  // 3032
    if (afterChecks) afterChecks();

    const TreeSwap swap = ReleaseTreeSwap(config);
    swap.Repair();
    swap.Build();  // clients of both listeners are served meanwhile
    TreeSwap::ReachPoint("built");
    // The new state goes on disk with the identity of the tree it describes
    // before the exchange: a crash between the exchange and the save of the
    // state is finished from it by the next commit or start.
    MirrorConfig next(*releaseConfig_);
    next.AssignProducts(*mirrorConfig_);
    swap.Record(CommitRecordPath(), next.ToText());
    TreeSwap::ReachPoint("recorded");
    {
      std::optional<WriteLockGuard> gate;
      if (releaseGate != nullptr) gate.emplace(*releaseGate);
      try {
        swap.Swap();
        TreeSwap::ReachPoint("swapped");
        // Saved before it replaces the state in memory.
        next.Save();
      } catch (...) {
        // A failed commit leaves the old release tree with its state (the
        // next commit then repeats this one).
        try {
          swap.Undo(CommitRecordPath());
        } catch (const Exception& e) {
          QEM_LOG(
              kLogError,
              "The failed commit was not undone ("
                  << e.twhat()
                  << "); the next update run, commit, change or start finishes it from its record");
        }
        throw;
      }
      ChangeState([&] { releaseConfig_->AssignProducts(next); });
      TreeSwap::ReachPoint("saved");

      QEM_LOG(kLogInfo, CQXMsg(g_msgTable, kMsgCommitted).str());
      Post(EventKind::kCommitDone);
      if (config.GetAutomaticMode())
        PostProductReport(EventKind::kUpdatedProductsRelease, differing);
    }
    try {
      RemoveFileDurably(CommitRecordPath());
    } catch (const Exception& e) {
      // The state is saved. Whoever takes the marker next finishes the
      // record before anything can change the trees or that state, and
      // finds nothing to save.
      QEM_LOG(kLogWarning,
              "Cannot remove the record of the commit ("
                  << e.twhat()
                  << "); the next update run, commit, change or start removes it first");
    }
    // The old tree is no longer served; removing it needs no gate.
    try {
      swap.Discard();
      TreeSwap::ReachPoint("discarded");
    } catch (const Exception& e) {
      // The commit is complete; the next commit or start-up removes it.
      QEM_LOG(kLogWarning, "Cannot remove the old release tree: " << e.twhat());
    }
  }
  // After the marker is given back: the self-update's own busy check would
  // refuse while it is held.
  if (config.IsTestMode()) RunSelfUpdate();
}
