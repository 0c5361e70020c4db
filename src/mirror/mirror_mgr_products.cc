// MirrorMgr -- changes to the set of mirrored products, the selection
// queries and the printed list of the catalogue's files.
#include <cstdio>
#include <map>
#include <set>
#include <string>

#include "foundation/message_ids.h"
#include "foundation/msg_table.h"
#include "foundation/qem_config.h"
#include "foundation/service_records.h"
#include "mirror/marker_hold.h"
#include "mirror/mirror_mgr.h"
#include "platform/exception.h"
#include "platform/logger.h"

void MirrorMgr::AddProduct(int id) {
  MarkerHold hold(*this, MarkerUse::kProductChange);
  const ProductEntry* entry = productConfig_->FindProductById(id);
  if (entry == nullptr) throw Exception(CQXMsg(g_msgTable, kMsgNoKind).str(), 1);
  AddMirroredProduct(*entry);
}

void MirrorMgr::AddProductByName(const std::string& name) {
  MarkerHold hold(*this, MarkerUse::kProductChange);
  const ProductEntry* entry = productConfig_->FindProduct(name);
  if (entry == nullptr) throw Exception(CQXMsg(g_msgTable, kMsgNoKind).str(), 1);
  AddMirroredProduct(*entry);
}

// Both add paths end here, under the marker their caller took. The state is changed and saved
// before the master index is deleted, so if ChangeState throws, the index stays and nothing is
// logged or posted.
void MirrorMgr::AddMirroredProduct(const ProductEntry& entry) {
  ChangeState([&] { mirrorConfig_->AddProduct(entry.name); });  // 3071 when present; saves
  // Without the master index the next run mirrors every product, the new
  // one included.
  DeleteMasterIdx(Config());
  QEM_LOG(kLogInfo, CQXMsg(g_msgTable, kMsgProductAdded, Config().GetLocalizedText(entry.displayname)).str());
  Post(EventKind::kProductAdded, {entry.name, std::to_string(entry.hozid)});
}

// Each id is added in its own ChangeState: a failure is logged and skipped, and products added
// before it stay added. Ids the catalogue does not know are skipped without a message.
void MirrorMgr::MergeProductList(const std::vector<uint32_t>& ids) {
  MarkerHold hold(*this, MarkerUse::kProductChange);
  QEM_LOG(kLogTrace, "Merge product list");
  for (uint32_t id : ids) {
    const ProductEntry* entry = productConfig_->FindProductById(static_cast<int>(id));
    if (entry == nullptr) continue;
    try {
      ChangeState([&] { mirrorConfig_->AddProduct(entry->name); });
      QEM_LOG(kLogInfo,
              CQXMsg(g_msgTable, kMsgProductAdded, Config().GetLocalizedText(entry->displayname)).str());
      PostProduct(EventKind::kProductAdded, *entry);
    } catch (const Exception& e) {
      // Mostly a product mirrored already; the merge only adds what is new.
      QEM_LOG(kLogDebug, "Merge skips product " << entry->name << ": " << e.twhat());
    }
  }
}

void MirrorMgr::RemoveProduct(int id) {
  MarkerHold hold(*this, MarkerUse::kProductChange);
  // The scan starts again after each removal, because the removal changes the map being walked and
  // several mirrored names can share one hozid. Example: if two mirrored names both have hozid 7,
  // two rounds remove them, and the third round finds no match and returns.
  for (;;) {
    const ProductEntry* match = nullptr;
    std::string name;
    for (const auto& product : mirrorConfig_->GetProducts()) {
      const ProductEntry* entry = productConfig_->FindProduct(product.first);
      if (entry != nullptr && entry->hozid == id) {
        match = entry;
        name = product.first;
        break;
      }
    }
    if (match == nullptr) return;
    ChangeState([&] { mirrorConfig_->RemoveProduct(name); });  // saves
    Post(EventKind::kProductRemoved, {match->name, std::to_string(match->hozid)});
  }
}

void MirrorMgr::RemoveProductByName(const std::string& name) {
  MarkerHold hold(*this, MarkerUse::kProductChange);
  const ProductEntry* entry = productConfig_->FindProduct(name);
  // A name the catalogue does not know returns quietly, without touching the state.
  if (entry == nullptr) return;
  ChangeState([&] { mirrorConfig_->RemoveProduct(entry->name); });  // 3072 when absent; saves
  QEM_LOG(kLogInfo, CQXMsg(g_msgTable, kMsgProductRemoved, Config().GetLocalizedText(entry->displayname)).str());
  Post(EventKind::kProductRemoved, {entry->name, std::to_string(entry->hozid)});
}

// Answers true when any mirrored product depends on the name, or when a mirrored product is
// missing from the catalogue and so cannot be checked. An empty mirror set answers false.
bool MirrorMgr::IsProductNeeded(const std::string& name) const {
  std::shared_lock<std::shared_mutex> guard(stateLock_);
  for (const auto& product : mirrorConfig_->GetProducts()) {
    const ProductEntry* entry = productConfig_->FindProduct(product.first);
    if (entry == nullptr) return true;
    if (DependsOn(name, *entry)) return true;
  }
  return false;
}

// State names that the catalogue does not know are dropped from the result.
ProductVersionMap MirrorMgr::SelectedProducts(const ProductVersionMap& state) const {
  ProductVersionMap out;
  for (const auto& [name, versions] : state) {
    const ProductEntry* entry = productConfig_->FindProduct(name);
    if (entry != nullptr) CollectSelected(*productConfig_, versions, *entry, out);
  }
  return out;
}

ProductVersionMap MirrorMgr::GetSelMirroredProducts() const {
  std::shared_lock<std::shared_mutex> guard(stateLock_);
  return SelectedProducts(mirrorConfig_->GetProducts());
}

ProductVersionMap MirrorMgr::GetSelReleaseProducts() const {
  std::shared_lock<std::shared_mutex> guard(stateLock_);
  return releaseConfig_ ? SelectedProducts(releaseConfig_->GetProducts()) : ProductVersionMap();
}

// A selected entry takes the records of itself and of every dependency below it, and the walk
// stops there. An unselected entry only passes the walk on to its dependencies, looking for
// selected ones below.
void MirrorMgr::CollectSelected(const ProductConfig& catalogue,
                                const std::vector<VersionInfoRecord>& versions,
                                const ProductEntry& entry, ProductVersionMap& out) {
  if (entry.b_sel) {
    std::vector<VersionInfoRecord> collected;
    CollectVersionsOf(catalogue, versions, entry, collected);
    out.emplace(entry.name, std::move(collected));  // the first value of a name stays
    return;
  }
  for (const std::string& dependency : entry.depends) {
    const ProductEntry* next = catalogue.FindProduct(dependency);
    if (next != nullptr) CollectSelected(catalogue, versions, *next, out);
  }
}

// Keeps the records whose productname is this entry's name, then recurses into each dependency the
// catalogue knows, appending in depth-first order.
void MirrorMgr::CollectVersionsOf(const ProductConfig& catalogue,
                                  const std::vector<VersionInfoRecord>& versions,
                                  const ProductEntry& entry, std::vector<VersionInfoRecord>& out) {
  for (const VersionInfoRecord& record : versions) {
    if (record.productname == entry.name) out.push_back(record);
  }
  for (const std::string& dependency : entry.depends) {
    const ProductEntry* next = catalogue.FindProduct(dependency);
    if (next != nullptr) CollectVersionsOf(catalogue, versions, *next, out);
  }
}

void MirrorMgr::LogProducts() const {
  const std::string text = FormatProductList(*productConfig_);
  // Written to stdout rather than the logger, and flushed so the list appears at once.
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

// Texts are grouped by update-type id. std::map orders the groups by ascending id, and std::set
// sorts the texts and drops duplicates. Example: two entries whose IDX path is both "a.idx" give a
// single line "IDX: a.idx".
std::string MirrorMgr::FormatProductList(const ProductConfig& catalogue) {
  std::map<int, std::set<std::string>> byKind;
  for (const auto& entry : catalogue.GetEntries()) {
    const UpdateTypeBase* type = entry->GetUpdateType();
    // Entries without an update type add nothing, not even an empty group.
    if (type == nullptr) continue;
    std::set<std::string>& texts = byKind[type->GetTypeId()];
    if (const auto* idx = dynamic_cast<const UpdateTypeIdx*>(type)) {
      texts.insert(idx->GetIdxPath());
    } else if (const auto* ng = dynamic_cast<const UpdateTypeNGProductFile*>(type)) {
      texts.insert(ng->GetProductFile());
    } else if (const auto* info = dynamic_cast<const UpdateTypeNGProductInfoFile*>(type)) {
      texts.insert(info->GetProductInfoFile());
    } else if (const auto* files = dynamic_cast<const UpdateTypeFiles*>(type)) {
      texts.insert(files->GetFiles().begin(), files->GetFiles().end());
    }
  }
  // Every prefix is five characters wide, so the texts line up. Both NG kinds share one prefix,
  // but they are still printed as two separate groups.
  static const std::map<int, std::string> kPrefix = {
      {kUpdateTypeIdx, "IDX: "},
      {kUpdateTypeNGProductFile, "NG:  "},
      {kUpdateTypeNGProductInfoFile, "NG:  "},
      {kUpdateTypeFiles, "File:"},
  };
  std::string out;
  for (const auto& [kind, texts] : byKind) {
    const auto prefix = kPrefix.find(kind);
    // Groups whose type id has no prefix here are left out of the printed list.
    if (prefix == kPrefix.end()) continue;
    for (const std::string& text : texts) out += prefix->second + text + "\n";
  }
  return out;
}
