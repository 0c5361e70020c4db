// MirrorMgr -- construction, destruction, start-up clean-up, the update
// marker, cancel and shutdown.
#include "mirror/mirror_mgr.h"

#include <algorithm>

#include "foundation/http_root.h"
#include "foundation/install_paths.h"
#include "foundation/message_ids.h"
#include "foundation/msg_table.h"
#include "foundation/qem_async_handler.h"
#include "foundation/qem_config.h"
#include "foundation/tree_switch.h"
#include "mirror/marker_hold.h"
#include "mirror/publisher.h"
#include "platform/event.h"
#include "platform/exception.h"
#include "platform/file_flush.h"
#include "platform/file_util.h"
#include "platform/logger.h"
#include "platform/scope_exit.h"
#include "platform/sleep.h"

std::atomic<uint64_t> MirrorMgr::markerHold_{0};
std::atomic<uint64_t> MirrorMgr::holdCount_{0};

MirrorMgr::MirrorMgr(EngineHost& host)
    : host_(host),
      productConfig_(std::make_unique<ProductConfig>(
          CPathString(GetProgramDir()).getExtend("qemproducts.xml").str())),
      mirrorConfig_(std::make_unique<MirrorConfig>(
          CPathString(GetConfigDir()).getExtend("mirrorconfig.xml").str(), productConfig_.get())) {
  mirrorConfig_->Load();
  LoadReleaseConfig();
  // Without the previous master index the next run finds it changed and
  // mirrors every product.
  DeleteMasterIdx(Config());
}

QemConfig& MirrorMgr::Config() const { return host_.GetQemConfig(); }

void MirrorMgr::Post(EventKind kind, std::initializer_list<std::string> texts) const {
  host_.GetAsyncHandler().Post(kind, texts);
}

void MirrorMgr::PostProduct(EventKind kind, const ProductEntry& entry) const {
  Post(kind, {entry.name, std::to_string(entry.hozid), entry.displayname});
}

MirrorMgr::~MirrorMgr() {
  Shutdown();
  releaseConfig_.reset();
}

void MirrorMgr::Shutdown() {
  shuttingDown_.store(true);
  while (running_.load()) Sleep(100);
}

MirrorStateSnapshot MirrorMgr::GetStateSnapshot() const {
  std::shared_lock<std::shared_mutex> guard(stateLock_);
  MirrorStateSnapshot snapshot;
  snapshot.mirror = mirrorConfig_->GetProducts();
  snapshot.hasRelease = releaseConfig_ != nullptr;
  if (releaseConfig_) snapshot.release = releaseConfig_->GetProducts();
  return snapshot;
}

std::string MirrorMgr::ReleaseStatePath() {
  return CPathString(GetConfigDir()).getExtend("ReleaseMirrorConfig.xml").str();
}

void MirrorMgr::LoadReleaseConfig() {
  std::unique_ptr<MirrorConfig> release;
  if (Config().IsTestMode()) {
    const std::string path = ReleaseStatePath();
    release = std::make_unique<MirrorConfig>(path, productConfig_.get());
    if (FileExists(path)) release->Load();
  }
  // Readers on other threads hold copies or the lock, never the object.
  ChangeState([&] { releaseConfig_.swap(release); });
}

void MirrorMgr::SaveMirrorStateAsRelease() {
  MirrorConfig release(ReleaseStatePath(), productConfig_.get());
  release.AssignProducts(*mirrorConfig_);
  release.Save();
}

void MirrorMgr::FollowTestMode() {
  const MarkerHold hold(*this, MarkerUse::kConfigChange);
  FollowTestMode(hold);
}

void MirrorMgr::FollowTestMode(const MarkerHold& /*hold*/) {
  Config().FollowTestMode([this](bool switchingOn) {
    if (switchingOn) SaveMirrorStateAsRelease();
  });
  LoadReleaseConfig();
}

std::string MirrorMgr::PublicationRecordPath() {
  return CPathString(GetConfigDir()).getExtend("publication.record").str();
}

std::string MirrorMgr::MirroredTree() {
  QemConfig& config = Config();
  const HttpRoot root(config.GetHttpRoot().str());
  const bool testMode = TreeSwitch(root).RecordedMode().value_or(config.IsTestMode());
  return (testMode ? config.GetTestDir() : config.GetReleaseDir()).str();
}

void MirrorMgr::FinishPublication() {
  const std::string record = PublicationRecordPath();
  // The trees' record of their mode is read only for a publication record
  // to judge: nothing else that takes the marker depends on it.
  const std::string tree = FileExists(record) ? MirroredTree() : Config().GetTargetDir().str();
  // The root is set up and confined (the manager's construction did it):
  // no rename below it follows a link, as in the publication itself.
  if (Publisher::FinishRecorded(record, mirrorConfig_->GetPath(), tree,
                                host_.GetActiveTreeGate()) == Publisher::Recorded::kFinished) {
    finishedUnread_.store(true);
  }
  if (!finishedUnread_.load()) return;
  // The record is gone: nothing but this flag tells that the live state is
  // older than the file, which the next run would otherwise save back.
  MirrorConfig finished(mirrorConfig_->GetPath(), productConfig_.get());
  finished.Load();
  ChangeState([&] { mirrorConfig_->AssignProducts(finished); });
  // The next run mirrors every product: a file of the publication that did
  // not reach the tree (one someone changed meanwhile) is published again.
  DeleteMasterIdx(Config());
  finishedUnread_.store(false);
}

void MirrorMgr::FinishRecords() {
  // In the order they are made: a commit finishes the publications before
  // it first.
  FinishPublication();
  FinishCommit();
}

void MirrorMgr::DropPublicationBelow(const std::string& root) {
  Publisher::DropRecordBelow(PublicationRecordPath(), root);
  RemoveFileDurably(CommitRecordPath());
}

void MirrorMgr::RemoveUnknownProducts() {
  const ProductVersionMap products = mirrorConfig_->GetProducts();  // a copy: the walk removes
  for (const auto& product : products) {
    if (productConfig_->FindProduct(product.first) != nullptr) continue;
    try {
      ChangeState([&] { mirrorConfig_->RemoveProduct(product.first); });
      const std::string text = CQXMsg(g_msgTable, kMsgProductLeftCatalogue, product.first).str();
      QEM_LOG(kLogWarning, text);
      host_.NotifyByMail(text, MailLevel::kWarning);
    } catch (const Exception& e) {
      QEM_LOG(kLogError, e.twhat());
    }
  }
}

bool MirrorMgr::IsMarkerHeld() { return Event::Exists(UpdateMarkerKey); }

void MirrorMgr::CheckNotRunning() {
  if (IsMarkerHeld()) throw MarkerHeldError();
}

MarkerUse MirrorMgr::MarkerUseNow() { return static_cast<MarkerUse>(markerHold_.load() & 0xff); }

Exception MirrorMgr::MarkerHeldError(MarkerUse use) {
  // A holder in another process (a command-line run, a wipe) is not known
  // here: message 3036 stays the answer then.
  int message = kMsgUpdateRunning;
  switch (use) {
    case MarkerUse::kCommit:
      message = kMsgMarkerHeldByCommit;
      break;
    case MarkerUse::kProductChange:
      message = kMsgMarkerHeldByProductChange;
      break;
    case MarkerUse::kConfigChange:
      message = kMsgMarkerHeldByConfigChange;
      break;
    case MarkerUse::kNone:
    case MarkerUse::kUpdate:
    case MarkerUse::kStartUp:  // nothing of this process asks meanwhile
      break;
  }
  return Exception(CQXMsg(g_msgTable, message).str(), kMsgUpdateRunning);
}

bool MirrorMgr::IsStopRequested() const {
  return (running_.load() && cancel_.load()) || shuttingDown_.load();
}

void MirrorMgr::CheckCancel() const {
  if (running_.load() && cancel_.load()) {
    throw Exception(CQXMsg(g_msgTable, kMsgUpdateCancelled).str(), -1);
  }
  if (shuttingDown_.load()) throw Exception(CQXMsg(g_msgTable, kMsgStoppedForShutdown).str(), -1);
}

void MirrorMgr::CancelUpdate() { CancelRun(std::nullopt); }

void MirrorMgr::CancelUpdateOf(std::thread::id runner) { CancelRun(runner); }

void MirrorMgr::CancelRun(std::optional<std::thread::id> runner) {
  unsigned long message = kMsgCancelInProgress;
  {
    // Only an update run can be cancelled; a commit or a change to the
    // product set holds the marker too but runs to its end.
    std::lock_guard<std::mutex> flags(runFlagsLock_);
    if (!running_.load() || !updating_.load() || (runner && *runner != runner_)) {
      // A scheduled run waiting for such a hold to end is the update a
      // client sees coming: cancelled, it is never made. A cancel meant for
      // one command's run is not meant for it.
      if (runner || holdWaiters_ == 0 || holdWaitCancelled_) return;
      holdWaitCancelled_ = true;
      message = kMsgWaitingScheduledRunCancelled;
    } else if (cancel_.load() || lateCancel_ != LateCancel::kNone) {
      // A waiting command asks again and again until its answer comes: the
      // log and the sessions hear of one run's cancel once.
      return;
    } else {
      switch (stage_) {
        case RunStage::kCancellable:
          cancel_.store(true);
          break;
        case RunStage::kPublishing:
          // Stopping now would leave a published tree reported as cancelled,
          // without the state that describes it.
          lateCancel_ = LateCancel::kDuringPublication;
          message = kMsgCancelTooLatePublishing;
          break;
        case RunStage::kEnding:
          lateCancel_ = LateCancel::kAtTheEnd;
          message = kMsgCancelTooLateEnded;
          break;
      }
    }
  }
  const std::string text = CQXMsg(g_msgTable, message).str();
  QEM_LOG(kLogInfo, text);
  Post(EventKind::kWarning, {text});
}

void MirrorMgr::AdvanceRun(RunStage stage) {
  {
    // One step against CancelRun: a cancel either stops the run here or
    // finds it past this point and is told it came too late.
    std::lock_guard<std::mutex> flags(runFlagsLock_);
    const bool stopped = stage_ == RunStage::kCancellable && IsStopRequested();
    if (!stopped) {
      if (stage > stage_) stage_ = stage;
      return;
    }
  }
  CheckCancel();  // neither flag is ever cleared during a run: this throws
}

void MirrorMgr::BeginRun(MarkerUse use) {
  // One atomic step: of two processes that pass CheckNotRunning at the same
  // moment, only one gets the marker.
  std::unique_ptr<Event> marker = Event::CreateExclusive(UpdateMarkerKey);
  if (!marker) throw MarkerHeldError();
  std::lock_guard<std::mutex> flags(runFlagsLock_);
  updateMarker_ = std::move(marker);
  hold_ = ((holdCount_.fetch_add(1) + 1) << 8) | static_cast<uint64_t>(use);
  markerHold_.store(hold_);
  cancel_.store(false);
  stage_ = RunStage::kCancellable;
  lateCancel_ = LateCancel::kNone;
  updating_.store(use == MarkerUse::kUpdate);
  runner_ = std::this_thread::get_id();
  running_.store(true);
}

void MirrorMgr::EndRun() {
  // Take the marker out before clearing the flag: once running_ is false the
  // destructor may free this object, so nothing of it is touched afterwards.
  // The next run may begin on another thread as soon as the marker is let
  // go; the lock orders its taking of updateMarker_ after this one (the
  // marker's own file lock orders them too, but out of a checker's sight).
  std::unique_ptr<Event> marker;
  uint64_t hold = 0;
  {
    std::lock_guard<std::mutex> flags(runFlagsLock_);
    marker = std::move(updateMarker_);
    hold = hold_;
  }
  running_.store(false);
  marker.reset();
  // Only once the marker is free: a scheduled run that waits for this hold
  // to end and then finds the marker still held would take it for another
  // run's and skip. A hold begun meanwhile keeps the use it set.
  markerHold_.compare_exchange_strong(hold, 0);
}

HoldWait MirrorMgr::AwaitShortHoldEnd(std::chrono::milliseconds bound,
                                      const std::function<bool()>& stopAsked) {
  {
    std::lock_guard<std::mutex> flags(runFlagsLock_);
    // A cancel asked before this wait began was meant for something else.
    if (holdWaiters_++ == 0) holdWaitCancelled_ = false;
  }
  const ScopeExit leave([this] {
    std::lock_guard<std::mutex> flags(runFlagsLock_);
    --holdWaiters_;
  });
  using Clock = std::chrono::steady_clock;
  constexpr std::chrono::milliseconds kLook{100};
  const Clock::time_point deadline = Clock::now() + bound;
  for (;;) {
    // A stop signal ends the change that holds the update at once (its test
    // hold too): the run must not begin in the moments before the stop
    // sequence reaches this manager.
    if (shuttingDown_.load() || host_.IsStopAsked()) return HoldWait::kShuttingDown;
    if (stopAsked && stopAsked()) return HoldWait::kStopped;
    {
      std::lock_guard<std::mutex> flags(runFlagsLock_);
      if (holdWaitCancelled_) return HoldWait::kCancelled;
    }
    if (!IsShortHold(MarkerUseNow())) return HoldWait::kEnded;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return HoldWait::kTimedOut;
    Sleep(static_cast<uint32_t>(std::min(left, kLook).count()));
  }
}
