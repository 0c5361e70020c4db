// MirrorMgr -- the update run: master index, product phase, publication,
// state, reporting and the steps after a run.
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>

#include "foundation/message_ids.h"
#include "foundation/msg_table.h"
#include "foundation/qem_async_handler.h"
#include "foundation/qem_config.h"
#include "foundation/service_records.h"
#include "mirror/file_product.h"
#include "mirror/idx_file.h"
#include "mirror/idx_patcher.h"
#include "mirror/mirror_mgr.h"
#include "mirror/mirror_product.h"
#include "mirror/publisher.h"
#include "mirror/version_compare.h"
#include "platform/confined_tree.h"
#include "platform/crash_point.h"
#include "platform/exception.h"
#include "platform/file_util.h"
#include "platform/logger.h"
#include "platform/process.h"

namespace {

constexpr const char* kRule = "--------------------------------------------------------";

std::string Msg(unsigned long id) { return CQXMsg(g_msgTable, id).str(); }

// Ends the run of BeginRun on every way out of the guarded part, so neither
// the running flag nor the marker can outlive the run (a stuck flag would
// make the manager's destructor wait for ever). While it is active the
// folders of the trees stay resolved (FolderCacheScope): the marker keeps
// every move of the trees out until they are dropped, just before it goes.
class RunGuard {
 public:
  explicit RunGuard(MirrorMgr& mgr) : mgr_(mgr), folders_(std::in_place) {}
  ~RunGuard() { End(); }
  void End() {
    folders_.reset();
    if (active_) mgr_.EndRun();
    active_ = false;
  }

 private:
  MirrorMgr& mgr_;
  bool active_ = true;
  std::optional<FolderCacheScope> folders_;
};

// What holds the update marker, or nothing once it is free. A hold of this
// process clears its use only after it has let the marker go: a use of
// none while the marker is still held is another process's hold, never one
// of this process that ended just now (which, read as another process's
// update run, would let a scheduled run pass as made without running).
std::optional<MarkerUse> MarkerHolder() {
  const MarkerUse use = MirrorMgr::MarkerUseNow();
  if (use == MarkerUse::kNone && !MirrorMgr::IsMarkerHeld()) return std::nullopt;
  return use;
}

// The refusal of a run while `holder` holds the marker, logged once here as
// a skipped run: its caller answers with it (a fault, the command line's
// line) or, for a scheduled run, lets it pass. A scheduled run that a short
// hold of this process holds up is not skipped: its task waits and says so.
RunRefused Refusal(bool scheduled, MarkerUse holder) {
  RunRefused refused(MirrorMgr::MarkerHeldError(holder), holder);
  if (!scheduled || !IsShortHold(holder)) {
    QEM_LOG(kLogInfo, CQXMsg(g_msgTable, kMsgUpdateRunSkipped, refused.twhat()).str());
  }
  return refused;
}

}  // namespace

RunRefusedForStop::RunRefusedForStop() : Exception(Msg(kMsgServiceStopping), -1) {}

void MirrorMgr::CheckNotStopping() const {
  if (shuttingDown_.load() || host_.IsStopAsked()) throw RunRefusedForStop();
}

LateCancel MirrorMgr::Update(bool& ok, const std::string& product, bool scheduled) {
  ok = false;
  CheckNotStopping();
  if (const std::optional<MarkerUse> holder = MarkerHolder()) throw Refusal(scheduled, *holder);
  if (GetStateSnapshot().mirror.empty()) {  // no marker yet: others may change the state
    const std::string text = Msg(kMsgNoProductsSelected);
    QEM_LOG(kLogInfo, text);
    Post(EventKind::kInformation, {text});
    return LateCancel::kNone;
  }
  srand(static_cast<unsigned>(time(nullptr)));
  ok = true;

  // The marker is taken in one atomic step; losing the race to another run
  // is the same refusal as the busy check above, unless the holder has let
  // go meanwhile.
  for (;;) {
    try {
      BeginRun();
      break;
    } catch (const Exception& e) {
      if (e.code() != kMsgUpdateRunning) throw;
      if (const std::optional<MarkerUse> holder = MarkerHolder()) {
        ok = false;
        throw Refusal(scheduled, *holder);
      }
    }
  }
  RunGuard guard(*this);
  LateCancel late = LateCancel::kNone;
  QemConfig& config = Config();
  // Downloads cut short by a killed run leave work files in "temp" that no
  // later run would touch; with the marker held, no writer uses them now.
  Publisher::RemoveStaleFiles(config.GetTempDir().str());
  try {
    // A run after one whose publication stopped (a refused rename) works
    // from the state that publication saves, and a commit left recorded
    // beside the running daemon gets its release state before anything else.
    FinishRecords();
    CURLString server;
    serverList_ = config.GetServerUrls();
    if (scheduled) {
      QEM_LOG(kLogInfo, Msg(kMsgScheduledUpdateStarted));
      Post(EventKind::kRunStarted, {"1"});
    } else {
      QEM_LOG(kLogInfo, Msg(kMsgUpdateStarted));
      Post(EventKind::kRunStarted, {"0"});
    }
    server = PickServer(serverList_);
    CheckCancel();
    Post(EventKind::kMasterIndexPhase);
    bool changed = false;
    if (product.empty()) {
      for (;;) {
        try {
          ProductEntry master;
          master.displayname = Msg(kMsgMasterIndex);
          auto files = std::make_unique<UpdateTypeFiles>();
          files->SetParameter("file", "idx/master.idx");
          master.updateType = std::move(files);
          FileProduct download(master, *this, DownloadKind::kIndexFile);
          download.Mirror(server);
          changed = download.IsUpdated();
          break;
        } catch (const QEMException& e) {
          if (!HandleServerError(serverList_, e, server)) throw;
        }
      }
    }
    CheckCancel();
    const bool mirror = !product.empty() || config.GetIgnoreMasterIdx() || changed;
    bool updated = false;
    if (mirror) {
      host_.DropAutoCommit(true);
      if (product.empty()) {
        if (config.GetIgnoreMasterIdx()) config.SetIgnoreMasterIdx(false);
      } else {
        config.SetIgnoreMasterIdx(true);
        QEM_LOG(kLogInfo, Msg(kMsgSingleProductUpdate));
        Post(EventKind::kChanges);
      }
      updated = MirrorProducts(server, ok, product);
    }
    // The last cancel point of a run that published nothing (a publication
    // passed it already): what is reported from here on is what happened.
    AdvanceRun(RunStage::kEnding);
    if (mirror) {
      // A changed master index may still bring nothing new for the
      // mirrored products: the mail says updates were mirrored only when
      // the trees got new files.
      const unsigned long outcome = updated ? kMsgUpdateMirroredNew : kMsgUpdateNoChanges;
      host_.NotifyByMail(
          Msg(mirrorConfig_->GetProducts().empty() ? kMsgNoProductsSelected : outcome),
          MailLevel::kInformation);
      Post(ok ? EventKind::kChanges : EventKind::kNoChanges);
    } else {
      host_.NotifyByMail(
          Msg(mirrorConfig_->GetProducts().empty() ? kMsgNoProductsSelected : kMsgUpdateNoChanges),
          MailLevel::kInformation);
      QEM_LOG(kLogInfo, Msg(kMsgUpdateNoChanges));
      Post(EventKind::kNoChanges);
      ok = false;
    }
    QEM_LOG(kLogInfo, Msg(kMsgUpdateFinished));
    ReportRun(false);
    std::lock_guard<std::mutex> flags(runFlagsLock_);
    late = lateCancel_;
  } catch (const Exception& e) {
    // With the cause, also where a server's failure was mailed as the
    // servers failed over: a warning mail, which an administrator who asks
    // only for errors never gets, and the cause may be this machine's or
    // its proxy's.
    host_.NotifyByMail(CQXMsg(g_msgTable, kMsgUpdateFailedBecause, e.twhat()).str(),
                       MailLevel::kError);
    host_.GetAsyncHandler().PostErrorText(e.twhat());
    QEM_LOG(kLogError, e.twhat());
    ReportRun(true);
    DeleteMasterIdx(config);
    throw;
  } catch (...) {
    Post(EventKind::kRunFailed);
    DeleteMasterIdx(config);
    throw;
  }
  guard.End();

  if (ok) {
    const std::string command = config.GetStartAfterUpdate().str();
    if (!command.empty() && config.IsTestMode()) {
      try {
        RunProcess(command, false);
      } catch (const Exception& e) {
        host_.NotifyByMail(
            CQXMsg(g_msgTable, kMsgAfterUpdateCommandFailed, command, e.twhat()).str(),
            MailLevel::kError);
        host_.GetAsyncHandler().PostErrorText(e.twhat());
        QEM_LOG(kLogError, e.twhat());
      }
    }
    host_.ScheduleAutoCommit(false);
  }
  if (!config.IsTestMode()) RunSelfUpdate();
  return late;
}

bool MirrorMgr::MirrorProducts(CURLString server, bool& changed, const std::string& filter) {
  changed = false;
  bool anyUpdated = false;
  MirrorConfig working(*mirrorConfig_);
  CheckCancel();
  const ProductVersionMap products = working.GetProducts();  // a copy: the walk stores into it
  for (const auto& [name, oldVersions] : products) {
    std::string toMirror = name;
    if (!filter.empty()) {
      const ProductEntry* entry = productConfig_->FindProduct(name);
      if (entry == nullptr || !DependsOn(filter, *entry)) continue;
      toMirror = filter;
    }
    const ProductEntry* entry = productConfig_->FindProduct(toMirror);
    if (entry == nullptr) continue;
    const std::string display = Config().GetLocalizedText(entry->displayname);
    QEM_LOG(kLogInfo, kRule);
    QEM_LOG(kLogInfo, CQXMsg(g_msgTable, kMsgMirroringProduct, display).str());
    PostProduct(EventKind::kProductBegins, *entry);

    std::vector<VersionInfoRecord> newVersions;
    bool productChanged = false;
    bool productUpdated = false;
    for (;;) {
      productChanged = false;
      productUpdated = false;
      // An abandoned attempt's records must not be stored beside those of
      // the attempt that replaces it.
      newVersions.clear();
      bool retry = false;
      try {
        CheckCancel();
        MirrorOneProduct(toMirror, server, newVersions, oldVersions, productChanged,
                         productUpdated);
      } catch (const QEMException& e) {
        if (!HandleServerError(serverList_, e, server)) {
          PostProduct(EventKind::kProductEnded, *entry);
          QEM_LOG(kLogWarning, CQXMsg(g_msgTable, kMsgMirroringFailed, e.twhat()).str());
          throw;
        }
        retry = true;
      } catch (const Exception& e) {
        QEM_LOG(kLogError, e.twhat());
        Post(EventKind::kError, {e.twhat()});
        PostProduct(EventKind::kProductEnded, *entry);
        QEM_LOG(kLogWarning, CQXMsg(g_msgTable, kMsgMirroringFailed, e.twhat()).str());
        throw;
      }
      CheckCancel();
      QEM_LOG(kLogInfo, CQXMsg(g_msgTable, kMsgProductMirrored, display).str());
      PostProduct(EventKind::kProductEnded, *entry);
      if (!retry) break;
    }
    if (productChanged || productUpdated) {
      if (productChanged) changed = true;
      if (productUpdated) anyUpdated = true;
      PostProduct(EventKind::kProductUpdated, *entry);
    }
    working.SetVersions(name, newVersions);
  }

  if (changed || anyUpdated || filter.empty()) {
    // The last cancel point: a publication, once begun, is completed and
    // recorded, so that the state always describes the served tree.
    AdvanceRun(RunStage::kPublishing);
    Post(EventKind::kPublicationBegins);
    // The state is saved by the publication, after its last rename, so the
    // state never names versions that the served tree does not hold.
    PublishTemp(working);
    CrashPoint("run-published");
    QEM_LOG(kLogInfo, kRule);
    ChangeState([&] { mirrorConfig_->AssignProducts(working); });
  }
  return changed || anyUpdated;
}

void MirrorMgr::MirrorOneProduct(const std::string& name, const CURLString& server,
                                 std::vector<VersionInfoRecord>& newList,
                                 const std::vector<VersionInfoRecord>& oldList, bool& changed,
                                 bool& updated) {
  const ProductEntry* entry = productConfig_->FindProduct(name);
  if (entry == nullptr) return;
  std::vector<const ProductEntry*> units;
  CollectUnits(*entry, units);
  for (const ProductEntry* unit : units) {
    std::unique_ptr<MirrorProduct> download = unit->CreateDownload(*this);
    if (!download) continue;
    CheckCancel();
    download->Mirror(server);
    CompareVersions(*unit, newList, download->GetVersionInfos(), oldList);
    if (download->IsUpdated()) {
      if (unit->dirtycheck) changed = true;
      updated = true;
    }
  }
  if (changed) AddUpdatedProduct(*entry);
  if (Config().GetIdxPatchServerList()) PatchIdxFiles(units, Config().GetTempDir());
}

void MirrorMgr::CompareVersions(const ProductEntry& unit, std::vector<VersionInfoRecord>& newList,
                                const std::vector<VersionInfoRecord>& unitRecords,
                                const std::vector<VersionInfoRecord>& oldList) {
  QemConfig& config = Config();
  const Localizer localize = [&config](const std::string& text) {
    return config.GetLocalizedText(text);
  };
  const std::string id = std::to_string(unit.hozid);
  for (const VersionChange& change : CompareVersionLists(unitRecords, oldList, newList, localize)) {
    const VersionInfoRecord& r = change.record;
    const std::string entryName = localize(r.name);
    if (change.isNew) {
      QEM_LOG(kLogInfo, CQXMsg(g_msgTable, kMsgNewVersion, entryName, r.value).str());
      Post(EventKind::kVersionChanged, {unit.name, id, unit.displayname, r.name, "", r.value});
    } else {
      QEM_LOG(kLogInfo,
              CQXMsg(g_msgTable, kMsgVersionChanged, entryName, change.oldValue, r.value).str());
      Post(EventKind::kVersionChanged,
           {unit.name, id, unit.displayname, r.name, change.oldValue, r.value});
    }
  }
}

void MirrorMgr::PatchIdxFiles(const std::vector<const ProductEntry*>& units,
                              const CPathString& dir) {
  const IdxPatcher patcher(Config().GetIdxServerList());
  for (const std::string& path : IdxPatcher::IndexFilesOf(units, dir)) patcher.PatchServers(path);
}

void MirrorMgr::PublishTemp(const MirrorConfig& next) {
  QemConfig& config = Config();
  Publisher publisher(config.GetTempDir(), config.GetTargetDir(), host_.GetActiveTreeGate(),
                      PublicationRecordPath());
  publisher.SetState(mirrorConfig_->GetPath(), next.ToText());
  // Product-information files describe the files below their update root:
  // like index files they go in after those files.
  for (const auto& product : mirrorConfig_->GetProducts()) {
    const ProductEntry* entry = productConfig_->FindProduct(product.first);
    if (entry == nullptr) continue;
    std::vector<const ProductEntry*> units;
    CollectUnits(*entry, units);
    for (const ProductEntry* unit : units) {
      const UpdateTypeBase* kind = unit->GetUpdateType();
      if (kind != nullptr && kind->GetTypeId() == kUpdateTypeNGProductInfoFile) {
        publisher.AddLateFile(
            static_cast<const UpdateTypeNGProductInfoFile*>(kind)->GetProductInfoFile());
      }
    }
  }
  publisher.Publish();
}

CPathString MirrorMgr::GetMasterIdxPath(QemConfig& config) {
  return config.GetTempDir().getExtend("idx/master.idx");
}

void MirrorMgr::DeleteMasterIdx(QemConfig& config) { RemoveFile(GetMasterIdxPath(config), true); }

bool MirrorMgr::DependsOn(const std::string& target, const ProductEntry& entry) const {
  return ::DependsOn(*productConfig_, target, entry);
}

void MirrorMgr::CollectUnits(const ProductEntry& entry,
                             std::vector<const ProductEntry*>& units) const {
  ::CollectUnits(*productConfig_, entry, units);
}

std::list<std::string> MirrorMgr::CollectSharingNames(const std::string& name) const {
  return ::CollectSharingNames(*productConfig_, name);
}

void MirrorMgr::AddUpdatedProduct(const ProductEntry& entry) {
  ::AddUpdatedProduct(updatedProducts_, entry);
}

void MirrorMgr::ReportRun(bool failed) {
  if (!failed) NotifyUpdatedProducts();
  Post(failed ? EventKind::kRunFailed : EventKind::kRunEnded);
}

void MirrorMgr::NotifyUpdatedProducts() {
  QemConfig& config = Config();
  if (!config.GetAutomaticMode()) return;
  PropagateSharing();
  std::list<std::pair<std::string, int>> notifying;
  for (const auto& product : updatedProducts_) {
    const ProductEntry* entry = productConfig_->FindProduct(product.first);
    if (entry != nullptr && entry->update_notification) notifying.push_back(product);
  }
  PostProductReport(
      config.IsTestMode() ? EventKind::kUpdatedProductsTest : EventKind::kUpdatedProductsRelease,
      notifying);
  updatedProducts_.clear();
}

void MirrorMgr::PostProductReport(EventKind kind,
                                  const std::list<std::pair<std::string, int>>& products) {
  std::string names;
  std::string ids;
  for (const auto& [name, id] : products) {
    if (!ids.empty()) {
      names += "){,";
      ids += ",";
    }
    names += name;
    ids += std::to_string(id);
  }
  Post(kind, {names, ids});
}

void MirrorMgr::PropagateSharing() {
  const auto updated = updatedProducts_;  // products added here do not spread further
  const ProductVersionMap mirrored = mirrorConfig_->GetProducts();
  for (const auto& item : updated) {
    const std::list<std::string> shared = CollectSharingNames(item.first);
    for (const auto& product : mirrored) {
      for (const std::string& name : CollectSharingNames(product.first)) {
        if (std::find(shared.begin(), shared.end(), name) == shared.end()) continue;
        const ProductEntry* entry = productConfig_->FindProduct(product.first);
        if (entry != nullptr) AddUpdatedProduct(*entry);
      }
    }
  }
}

void MirrorMgr::RunSelfUpdate() {
  if (!Config().GetAutomaticSelfupdate()) return;
  try {
    host_.SelfUpdate();
  } catch (const Exception& e) {
    QEM_LOG(kLogError, e.twhat());
  }
}
