// MirrorMgr -- the mirroring engine's manager: catalogue, mirror state, the
// one-update-at-a-time guard, cancel and shutdown, server choice and
// fail-over. The update run itself lives in its own source file.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/service_records.h"
#include "mirror/engine_host.h"
#include "mirror/mirror_config.h"
#include "mirror/product_config.h"
#include "platform/exception.h"
#include "platform/noncopyable.h"
#include "platform/path_string.h"

class Event;
class MarkerHold;
class QemConfig;
class TreeSwap;

// The key of the machine-wide event whose existence marks a running update.
constexpr int UpdateMarkerKey = 439564237;

// What a process holds the update marker for; a request refused meanwhile
// says so when the holder is in the same process.
enum class MarkerUse {
  kNone,           // not held by this process
  kUpdate,         // an update run (the one use CancelUpdate cancels)
  kCommit,         // a commit of the test tree
  kProductChange,  // a change to the set of mirrored products
  kConfigChange,   // a configuration (or test mode) change being applied
  kStartUp,        // a daemon's take-over of the trees, before it listens
};

// True for the uses that hold the marker only for a short piece of work of
// this process (a commit, a change, the start-up), after which an update may
// run: every use but an update run (kUpdate) and an unknown holder (kNone).
constexpr bool IsShortHold(MarkerUse use) {
  return use != MarkerUse::kNone && use != MarkerUse::kUpdate;
}

// An update run refused at its start because the update marker is held (by
// another run, a commit, a change of the mirrored products or of the
// configuration): code 3036 and the text of MirrorMgr::MarkerHeldError, which
// names the holder. Nothing of the run has happened.
class RunRefused : public Exception {
 public:
  // `holder` is what this process held the marker for when the run was
  // refused (kNone: another process, whose purpose is not known here).
  RunRefused(const Exception& busy, MarkerUse holder) : Exception(busy), holder_(holder) {}

  MarkerUse holder() const { return holder_; }

 private:
  MarkerUse holder_;
};

// An update run refused at its start because the service stops (its
// manager shuts down, or its host was asked to stop): code -1 and the text
// of message 3111. Nothing of the run has happened, and nothing will: the
// one who asked for it must not take it for made.
class RunRefusedForStop : public Exception {
 public:
  RunRefusedForStop();
};

// How the wait of a scheduled run for a short hold of the marker ended
// (MirrorMgr::AwaitShortHoldEnd).
enum class HoldWait {
  kEnded,         // nothing of this process holds the marker for a short piece of work now
  kCancelled,     // CancelUpdate was asked meanwhile: the run is not to be made
  kShuttingDown,  // the manager shuts down, or the host was asked to stop
  kStopped,       // the waiter's own stop was asked for
  kTimedOut,      // the hold outlasted the bound
};

// How far an update run has come, as a cancel sees it. A cancel stops the
// run only while it is cancellable; once the publication has begun (or the
// run has nothing left to do but report its end) it runs to its end.
enum class RunStage {
  kCancellable,
  kPublishing,  // the served tree is being changed
  kEnding,      // only the end of the run is reported
};

// A cancel that came when the run could no longer be stopped (Update's
// result), so the one who asked learns that the run completed.
enum class LateCancel {
  kNone,
  kDuringPublication,  // the update was published
  kAtTheEnd,           // the run had already done its work
};

// The mirror state and the release state as they stood at one moment.
struct MirrorStateSnapshot {
  ProductVersionMap mirror;
  bool hasRelease = false;  // false outside test mode: there is no release state
  ProductVersionMap release;
};

// One per process that mirrors (the daemon's is owned by the service). The
// accessors of the live states are for the thread that holds the update
// marker (an update run, a commit, a change of the product set) and for a
// process where no other thread uses the manager; every other thread reads
// the states through GetStateSnapshot and the queries marked safe.
// CheckNotRunning, CheckCancel and CancelUpdate are safe from any thread.
class MirrorMgr : private noncopyable {
 public:
  // Reads the catalogue "qemproducts.xml" of the program directory and the
  // mirror state "mirrorconfig.xml" of the configuration directory, loads
  // the release state in test mode, and removes "idx/master.idx" from the
  // temp tree so that the next run mirrors every product. Throws the
  // Exception of the catalogue or the state files. `host` must outlive the
  // manager.
  explicit MirrorMgr(EngineHost& host);

  // Shutdown, then frees the manager.
  ~MirrorMgr();

  // The program that runs this manager; safe from any thread.
  EngineHost& Host() const { return host_; }

  // Sets the shutting-down flag (every CheckCancel throws 3110 from now on,
  // and Update refuses at its entry) and waits, without limit, until a
  // running update or commit has ended. The manager stays usable for
  // readers; safe to call more than once.
  void Shutdown();

  // The catalogue; never changes after construction, so safe from any thread.
  ProductConfig& GetProductConfig() { return *productConfig_; }
  // The live states (see the class comment for who may use them).
  MirrorConfig& GetMirrorConfig() { return *mirrorConfig_; }
  // The release state; null outside test mode.
  MirrorConfig* GetReleaseConfig() { return releaseConfig_.get(); }

  // Copies of both states taken under the state lock, so the copy is never
  // one half changed or being replaced. Safe from any thread.
  MirrorStateSnapshot GetStateSnapshot() const;

  // Outside test mode drops the release state; in test mode replaces it by
  // "ReleaseMirrorConfig.xml" of the configuration directory (loaded when
  // the file exists). The caller holds the update marker (or no other
  // thread changes the states).
  void LoadReleaseConfig();

  // Test mode goes on with the release tree kept as it is, which the mirror
  // state describes: saves a copy of the mirror state as the release state
  // "ReleaseMirrorConfig.xml" (LoadReleaseConfig then reads it). The caller
  // holds the update marker. Throws Exception when the file cannot be
  // written; the old file stays whole then.
  void SaveMirrorStateAsRelease();

  // Start-up, before the trees are served (and before a command-line
  // update run): makes the served trees follow the saved test mode
  // (QemConfig::FollowTestMode, with the release state saved as
  // SaveMirrorStateAsRelease does when test mode goes on), then reloads the
  // release state. Takes the update marker: throws 3036 (code 3036) while
  // it is held, and message 3241 when the trees cannot follow.
  void FollowTestMode();
  // The same while the caller holds this manager's update marker (`hold`),
  // as a daemon's start-up does from before its first look at the trees.
  void FollowTestMode(const MarkerHold& hold);

  // What every holder of the update marker does first, whatever it holds
  // the marker for (an update run, also one of the command line; and
  // through MarkerHold a commit, a change of the configuration or the
  // products, a switch of test mode, the start): finishes the publication
  // and then the commit that a crash or a failure left recorded
  // (FinishPublication, FinishCommit), so that no holder meets a tree and a
  // state of two publications or two commits, and no later finishing saves
  // a state over the holder's. Only a wipe of the trees, which has nothing
  // left to finish, drops the records instead (DropPublicationBelow). Does
  // nothing without a record. Throws FinishPublication's and FinishCommit's
  // Exception.
  void FinishRecords();

  // "publication.record" of the configuration directory, beside the state
  // file: where a publication keeps its record while it runs.
  static std::string PublicationRecordPath();

  // "commit.record" of the configuration directory, beside the release
  // state: where a commit keeps its record until that state is saved.
  static std::string CommitRecordPath();

  // "ReleaseMirrorConfig.xml" of the configuration directory: the release
  // state, which describes the release tree in test mode.
  static std::string ReleaseStatePath();

  // For a wipe of `root`: removes the record of a publication into a tree
  // below it (and one that is not whole), and the record of a commit, which
  // always names the release tree of the root in use; a tree made anew
  // where the wiped one stood may get its identity. The caller holds the
  // update marker. Throws the file helpers' Exception.
  static void DropPublicationBelow(const std::string& root);

  // Drops from the mirror state every product the catalogue does not know,
  // with a warning log line and a warning mail (message 3149) per product; a
  // failure is logged and the walk goes on.
  void RemoveUnknownProducts();

  // True while any process of the machine holds the update marker.
  static bool IsMarkerHeld();

  // Throws MarkerHeldError() while IsMarkerHeld().
  static void CheckNotRunning();

  // The refusal of a request that needs the update marker while another
  // holds it: code 3036 always (clients tell the case by it); the text of
  // message 3036, or, when this process holds the marker for something
  // other than an update run, the message that names what.
  static Exception MarkerHeldError() { return MarkerHeldError(MarkerUseNow()); }
  // The same for the holder `use`, as MarkerUseNow answered it.
  static Exception MarkerHeldError(MarkerUse use);

  // What this process holds the update marker for; kNone when it holds it
  // for nothing (another process may). Safe from any thread.
  static MarkerUse MarkerUseNow();

  // Throws Exception (code -1) when the current run is to stop: message
  // 3081 for a cancel request during a run, else 3110 once the manager is
  // shutting down (also outside a run). Returns otherwise.
  void CheckCancel() const;

  // True when CheckCancel would throw.
  bool IsStopRequested() const;

  // During the cancellable part of an update run: sets the cancel flag, logs
  // message 3080 and posts it as a warning event. Once the run can no longer
  // be stopped (see AdvanceRun): logs and posts that the cancel came too
  // late (3383 during the publication, 3385 after it), and the run
  // completes. Either is said once per run, however often the cancel is
  // asked for. Outside an update run, while a scheduled run waits in
  // AwaitShortHoldEnd: that run is cancelled (it ends its wait without
  // running), with message 3421 logged and posted once. Otherwise does
  // nothing. Safe from a signal handler's thread as well as from management
  // sessions.
  void CancelUpdate();
  // The same, only when the current update run was begun on thread
  // `runner`: a cancel meant for one run never ends another run that began
  // meanwhile (a scheduled one, say). Safe from any thread.
  void CancelUpdateOf(std::thread::id runner);

  // Starts a run on this thread: creates the update marker in one atomic
  // step (throws MarkerHeldError() when any process holds it), sets the
  // running flag and clears the cancel flag. `use` says what the marker is
  // held for; CancelUpdate cancels only kUpdate.
  void BeginRun(MarkerUse use = MarkerUse::kUpdate);
  // Ends the run of BeginRun: clears the running flag, then drops the marker.
  void EndRun();
  // Moves the current run on to `stage` (never back). Leaving kCancellable
  // is the run's last cancel point: throws as CheckCancel when a cancel or
  // a shutdown came before; from then on nothing stops the run, and a
  // cancel is answered as too late. Called on the run's thread.
  void AdvanceRun(RunStage stage);
  bool IsRunning() const { return running_.load(); }
  bool IsShuttingDown() const { return shuttingDown_.load(); }
  // Throws RunRefusedForStop while the manager shuts down or its host was
  // asked to stop (EngineHost::IsStopAsked), when no run is to begin. Safe
  // from any thread.
  void CheckNotStopping() const;

  // The update run (see its own source file): `ok` tells whether anything
  // changed; `product` names one product or is empty for all; `scheduled`
  // marks a run of the scheduled task. Throws RunRefusedForStop first while
  // the service stops (CheckNotStopping). Throws RunRefused when the update
  // marker is held, after one log line (3386) that the run is skipped,
  // except for a scheduled run held up by a short hold of this process,
  // which its task makes once the hold has ended (AwaitShortHoldEnd). Throws
  // the run's own failure (after it was reported) otherwise. Returns whether
  // a cancel came too late to stop the run, which then completed.
  LateCancel Update(bool& ok, const std::string& product, bool scheduled);

  // For a scheduled run refused while this process holds the update marker
  // for a short piece of work (IsShortHold): waits until it holds it for no
  // such work any more, at most `bound`, looking every 100 ms. Ends early
  // when CancelUpdate is asked meanwhile, when the manager shuts down or its
  // host is asked to stop (EngineHost::IsStopAsked), and
  // when `stopAsked` (asked at each look) answers true. Called on the
  // waiting run's thread, never by the holder.
  HoldWait AwaitShortHoldEnd(std::chrono::milliseconds bound,
                             const std::function<bool()>& stopAsked);

  // --- server choice and fail-over ---

  // Removes a random entry from `servers` and returns it; empty text when
  // the list is empty. Works on any list.
  static CURLString PickServer(std::vector<CURLString>& servers);

  // Reports the failure `error` of `server` (log, warning events, warning
  // mail 3146, message 3062) and replaces `server` by the next untried
  // entry of `servers` (information 3099): true. With none left: message
  // 3041 as warning log and error event, the list refilled from the
  // configuration and `server` drawn from it again, and false. URLs are
  // reported without user name and password.
  bool HandleServerError(std::vector<CURLString>& servers, const Exception& error,
                         CURLString& server);

  // The update-server list of the current run.
  std::vector<CURLString>& GetServerList() { return serverList_; }

  // Products updated since the last report: (name, management id), each once.
  std::list<std::pair<std::string, int>>& GetUpdatedProducts() { return updatedProducts_; }

  // --- the product phase, publication and report (mirror_mgr_update.cc) ---

  // Mirrors every product of the mirror state (or, with a non-empty
  // `filter`, the filter product once for each mirrored product whose
  // closure holds it) into temp from `server`, failing over to the next
  // server on a download failure; then publishes temp and saves the new
  // mirror state when something changed or was updated, or always without a
  // filter. `changed` tells whether a product with "dirtycheck" changed; the
  // result whether any product was updated (new files for the trees, with
  // "dirtycheck" or without). On an exception the mirror state and its file
  // stay as they were.
  bool MirrorProducts(CURLString server, bool& changed, const std::string& filter);

  // Mirrors the units of product `name` from `server`, appending their
  // version records to `newList` (compared with `oldList`); sets `changed`
  // and `updated` as the units report. Throws QEMException for a download
  // failure, Exception otherwise.
  void MirrorOneProduct(const std::string& name, const CURLString& server,
                        std::vector<VersionInfoRecord>& newList,
                        const std::vector<VersionInfoRecord>& oldList, bool& changed,
                        bool& updated);

  // Appends `unitRecords` to `newList`, logging and posting (event 17) the
  // records that are new to `oldList` or marked changed.
  void CompareVersions(const ProductEntry& unit, std::vector<VersionInfoRecord>& newList,
                       const std::vector<VersionInfoRecord>& unitRecords,
                       const std::vector<VersionInfoRecord>& oldList);

  // Rewrites the server list of the index files of `units` below `dir` to
  // the configured "idx_server_list"; an empty list patches nothing (warning).
  void PatchIdxFiles(const std::vector<const ProductEntry*>& units, const CPathString& dir);

  // Publishes temp into the tree that mirroring writes (test in test mode,
  // else release) under the request gate of its listener, together with
  // `next` as the new mirror state file: all or nothing across a crash (see
  // Publisher). The live state is the caller's to replace. Throws Exception
  // (message 3138) when a file cannot be copied, 3430 when the publication
  // stopped after its record (FinishPublication finishes it).
  void PublishTemp(const MirrorConfig& next);

  // "idx/master.idx" below the temp tree of `config`; removing it makes the
  // next run mirror every product.
  static CPathString GetMasterIdxPath(QemConfig& config);
  static void DeleteMasterIdx(QemConfig& config);

  // Catalogue walks over this manager's catalogue (see version_compare.h).
  bool DependsOn(const std::string& target, const ProductEntry& entry) const;
  void CollectUnits(const ProductEntry& entry, std::vector<const ProductEntry*>& units) const;
  std::list<std::string> CollectSharingNames(const std::string& name) const;
  void AddUpdatedProduct(const ProductEntry& entry);

  // End of run: the report of updated products (automatic mode, run not
  // failed), then event 27 (failed) or 6.
  void ReportRun(bool failed);
  // Automatic mode only: widens the updated-products list by sharing, posts
  // event 20 (test mode) or 21 with the notifying products, empties it.
  void NotifyUpdatedProducts();
  // Appends the mirrored products that share a sharing name with an updated
  // product (one step, not transitive).
  void PropagateSharing();
  // Posts event `kind` with the products' names joined by "){," and their
  // management ids joined by ",", in list order (event 20 or 21).
  void PostProductReport(EventKind kind, const std::list<std::pair<std::string, int>>& products);
  // With "automatic_selfupdate": EngineHost::SelfUpdate; its Exception is logged.
  void RunSelfUpdate();

  // --- commit of the test tree to the release tree (mirror_mgr_commit.cc) ---

  // Replaces the release tree by the test tree (its files linked, not
  // copied: see TreeSwap) and makes the release state equal to the mirror
  // state. Holds the update marker for its whole length: refused with Exception 3036 (code 3036)
  // while an update, a commit or a product change runs, and 3110 once the manager shuts down. Every
  // check comes before any tree is touched: nothing to commit (3085), test mode off (3082), a
  // differing product the catalogue does not know (3032). `afterChecks`, when given, runs once the
  // checks have passed and before the trees change (the manual commit drops the pending automatic
  // one there); its exceptions end the commit. The trees are swapped in one
  // atomic step under the write side of the production listener's gate, so
  // clients get the old or the new tree, whole. Posts event 24, and event 21
  // in automatic mode. Runs on the caller's thread; the destructor waits for
  // it.
  void CommitTestFiles(const std::function<void()>& afterChecks = {});

  // True when some mirrored product with versions is missing from the
  // release state (or there is none) or has other versions there. Safe from
  // any thread.
  bool HasCommitPending() const;

  // Throws Exception 3085 (code -1) unless HasCommitPending().
  void CheckCommitPending() const;

  // Appends to `list` the products of `release` that `mirror` lacks or holds
  // with other versions, then those that only `mirror` has, each once, in
  // map order, with their management ids. Throws Exception 3032 (code -1)
  // for such a product that the catalogue does not know.
  void CollectDifferences(const MirrorConfig& release, const MirrorConfig& mirror,
                          std::list<std::pair<std::string, int>>& list) const;
  // The products of `a` that `b` lacks or holds with other versions.
  void AddDifferingProducts(const MirrorConfig& a, const MirrorConfig& b,
                            std::list<std::pair<std::string, int>>& list) const;

  // Drops from the release state (in memory; the next commit saves it)
  // every product the catalogue does not know, with a warning log line
  // (message 3149) each.
  void RemoveUnknownReleaseProducts();

  // Start-up repair of the release tree after a killed commit (restores a
  // lost release tree from "release_old", removes "release_new" and
  // "release_old") while the caller holds this manager's update marker
  // (`hold`), after FinishCommit. Throws the file helpers' Exception.
  void RepairReleaseTree(const MarkerHold& hold);
  // FinishCommit with `swap`, also when only a temporary file of a record
  // write is left.
  void FinishCommit(const TreeSwap& swap);

  // --- changes to the set of mirrored products (mirror_mgr_products.cc) ---
  // Each change holds the update marker for its whole length (3036, code
  // 3036, while an update, a commit or another change runs) and saves the
  // mirror state file at once.

  // Adds the catalogue product with management id `id` (unknown: Exception
  // 3032, code 1), as AddMirroredProduct.
  void AddProduct(int id);
  // The same by name (case-insensitive catalogue lookup).
  void AddProductByName(const std::string& name);
  // Adds `entry` with no versions (present: Exception 3071), removes the
  // master index so that the next run mirrors every product, logs 3096 and
  // posts event 18. The caller holds the update marker.
  void AddMirroredProduct(const ProductEntry& entry);
  // Adds every catalogue product of `ids` that is not mirrored yet (event 18
  // with the display name each); unknown ids and failures skip the id
  // silently. Throws only the busy refusal.
  void MergeProductList(const std::vector<uint32_t>& ids);
  // Removes every mirrored product whose catalogue entry has id `id` (event
  // 19 each); none is no error.
  void RemoveProduct(int id);
  // Removes the catalogue product `name` (not mirrored: Exception 3072, code
  // 3072; unknown to the catalogue: nothing happens), logs 3097, event 19.
  void RemoveProductByName(const std::string& name);

  // True when some mirrored product is unknown to the catalogue, or `name`
  // is a mirrored product or in the dependency closure of one. Safe from
  // any thread.
  bool IsProductNeeded(const std::string& name) const;

  // The selected ("b_sel") products reached from the mirror state (or the
  // release state; empty without one) with the records of their version
  // lists that belong to them and their dependencies. Safe from any thread.
  ProductVersionMap GetSelMirroredProducts() const;
  ProductVersionMap GetSelReleaseProducts() const;
  // The same selection from `state` (a map of a snapshot, say).
  ProductVersionMap SelectedProducts(const ProductVersionMap& state) const;
  // One step of the selection: `entry` when selected, else its selected
  // dependencies, with the records of `versions` (first value of a name
  // stays).
  static void CollectSelected(const ProductConfig& catalogue,
                              const std::vector<VersionInfoRecord>& versions,
                              const ProductEntry& entry, ProductVersionMap& out);
  // Appends the records of `versions` that belong to `entry`, then those of
  // its dependencies (a dependency reached twice contributes twice).
  static void CollectVersionsOf(const ProductConfig& catalogue,
                                const std::vector<VersionInfoRecord>& versions,
                                const ProductEntry& entry, std::vector<VersionInfoRecord>& out);

  // Prints FormatProductList of the catalogue to standard output.
  void LogProducts() const;
  // Every file the catalogue's entries fetch, mirrored or not, by kind and
  // then byte order, each once per kind: "IDX: path", "NG:  file" (product
  // and product-information files), "File:path", one line each.
  static std::string FormatProductList(const ProductConfig& catalogue);

 private:
  // Runs `change` of the live states under the state lock's write side. Only
  // the thread that holds the update marker changes the states, so it reads
  // them without the lock; every other reader takes the read side.
  template <typename Change>
  void ChangeState(Change&& change) {
    std::unique_lock<std::shared_mutex> guard(stateLock_);
    change();
  }

  // CancelUpdate for the run of `runner`, or for any update run without one.
  void CancelRun(std::optional<std::thread::id> runner);
  // Posts `kind` with `texts` as its first texts to the host's event sink.
  void Post(EventKind kind, std::initializer_list<std::string> texts = {}) const;
  // Posts `kind` with the product texts of `entry` (name, management id,
  // display name).
  void PostProduct(EventKind kind, const ProductEntry& entry) const;
  // The host's configuration.
  QemConfig& Config() const;
  // Finishes the publication that a crash or a failure left recorded
  // (Publisher::FinishRecorded with PublicationRecordPath and the state file
  // "mirrorconfig.xml" of the configuration directory, under the gate of
  // the listener of the tree mirroring writes) when it was made for the
  // tree that this state describes: the test tree while the trees are in
  // test mode, else the release tree, by the mode the trees were last
  // switched to (TreeSwitch::RecordedMode; the configured mode when they
  // hold no record of it). At a start that mode may still differ from the
  // configured one, changed while no daemon ran; the trees follow only
  // afterwards (FollowTestMode) and take the finished publication along. A
  // record of any other tree is removed unused (message 3434). After a
  // finished publication the live mirror state is read again from the file,
  // and the master index removed from temp so that the next run mirrors
  // every product; while either of these fails, every later call does them
  // again first, so that no holder works from a state older than the file.
  // Part of FinishRecords. Throws Publisher's Exception (message 3433) when
  // the publication cannot be finished, TreeSwitch's (message 3242) when a
  // record waits and the trees' record of their mode cannot be read, and the
  // Exception of the state file or of the master index's removal.
  void FinishPublication();

  // Finishes the commit that a crash or a failure left recorded
  // (TreeSwap::FinishRecorded with CommitRecordPath and ReleaseStatePath; a
  // recorded state must read as a mirror state), and reads the release state
  // again when it saved one. Part of FinishRecords, after FinishPublication.
  // Does nothing without a record. Throws TreeSwap's Exception (message 3247
  // when the record matches neither tree).
  void FinishCommit();

  // The tree that the mirror state file describes (see FinishPublication).
  // Throws TreeSwitch's Exception when the trees' record cannot be read.
  std::string MirroredTree();

  EngineHost& host_;
  std::vector<CURLString> serverList_;
  std::list<std::pair<std::string, int>> updatedProducts_;
  std::unique_ptr<ProductConfig> productConfig_;
  // Guards the content of the two states and the release state's pointer
  // against readers on other threads; innermost lock of the engine.
  mutable std::shared_mutex stateLock_;
  std::unique_ptr<MirrorConfig> mirrorConfig_;
  std::unique_ptr<MirrorConfig> releaseConfig_;
  // The update marker while this process runs an update; touched only by
  // the running thread (BeginRun, EndRun), under runFlagsLock_.
  std::unique_ptr<Event> updateMarker_;
  // Written by one thread, read by others (run, cancel, destructor).
  std::atomic<bool> running_{false};
  std::atomic<bool> updating_{false};  // the run of running_ is an update run
  std::atomic<bool> cancel_{false};
  std::atomic<bool> shuttingDown_{false};
  // What this process holds the marker for, and which hold it is:
  // (hold number << 8) | use, 0 for none. The marker is one per machine, so
  // at most one manager of the process holds it at a time. A hold's end
  // clears it only after the marker has gone, and only when no later hold
  // has set its own: until the marker is free, a look at the use still
  // names the hold that is ending.
  static std::atomic<uint64_t> markerHold_;
  static std::atomic<uint64_t> holdCount_;  // numbers the holds of the process
  // Makes a cancel's look at the run and its setting of cancel_ one step
  // against BeginRun, so that a cancel never lands on a run begun after the
  // look. Innermost lock: nothing else is taken or called while it is held.
  std::mutex runFlagsLock_;
  std::thread::id runner_;  // the thread that began the current run; guarded by runFlagsLock_
  // How far the current run has come and the cancel that came too late for
  // it; both guarded by runFlagsLock_ and reset by BeginRun.
  RunStage stage_ = RunStage::kCancellable;
  LateCancel lateCancel_ = LateCancel::kNone;
  uint64_t hold_ = 0;  // this manager's value of markerHold_ while it holds the marker
  // Scheduled runs in AwaitShortHoldEnd, and whether a cancel has ended
  // their wait (cleared when the first begins); both guarded by
  // runFlagsLock_.
  int holdWaiters_ = 0;
  bool holdWaitCancelled_ = false;
  // True from a finished publication until the live mirror state has been
  // read from the file it saved and the master index removed; touched only
  // by the holder of the update marker.
  std::atomic<bool> finishedUnread_{false};
};

// An URL as it may be logged, mailed and posted: without user name and
// password.
std::string DisplayUrl(const std::string& url);
