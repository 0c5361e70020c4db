// MirrorMgr -- the mirroring engine's manager: catalogue, mirror state, the
// one-update-at-a-time guard, cancel and shutdown, server choice and
// fail-over. The update run itself lives in its own source file.
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "mirror/mirror_config.h"
#include "mirror/product_config.h"
#include "platform/noncopyable.h"
#include "platform/path_string.h"

class Event;
class Exception;

// The key of the machine-wide event whose existence marks a running update.
constexpr int UpdateMarkerKey = 439564237;

// One per process that mirrors (the daemon's is owned by the service). The
// accessors are for the thread that runs updates or changes the product set;
// CheckNotRunning, CheckCancel and CancelUpdate are safe from any thread.
class MirrorMgr : private noncopyable {
 public:
  // Reads the catalogue "qemproducts.xml" of the program directory and the
  // mirror state "mirrorconfig.xml" of the configuration directory, loads
  // the release state in test mode, and removes "idx/master.idx" from the
  // temp tree so that the next run mirrors every product. Throws the
  // Exception of the catalogue or the state files.
  MirrorMgr();

  // Sets the shutting-down flag (every CheckCancel throws 3110 from now on)
  // and waits, without limit, until a running update has ended.
  ~MirrorMgr();

  ProductConfig& GetProductConfig() { return *productConfig_; }
  MirrorConfig& GetMirrorConfig() { return *mirrorConfig_; }
  // The release state; null outside test mode.
  MirrorConfig* GetReleaseConfig() { return releaseConfig_.get(); }

  // Outside test mode drops the release state; in test mode replaces it by
  // "ReleaseMirrorConfig.xml" of the configuration directory (loaded when
  // the file exists).
  void LoadReleaseConfig();

  // Drops from the mirror state every product the catalogue does not know,
  // with a warning log line and a warning mail (message 3149) per product; a
  // failure is logged and the walk goes on.
  void RemoveUnknownProducts();

  // Throws Exception (message 3036, code 3036) while any process of the
  // machine holds the update marker.
  static void CheckNotRunning();

  // Throws Exception (code -1) when the current run is to stop: message
  // 3081 for a cancel request during a run, else 3110 once the manager is
  // shutting down (also outside a run). Returns otherwise.
  void CheckCancel() const;

  // During a run: sets the cancel flag, logs message 3080 and posts it as a
  // warning event. Outside a run: does nothing. Safe from a signal handler's
  // thread as well as from management sessions.
  void CancelUpdate();

  // Starts a run on this thread: creates the update marker in one atomic
  // step (throws Exception 3036, code 3036, when any process holds it), sets
  // the running flag and clears the cancel flag.
  void BeginRun();
  // Ends the run of BeginRun: clears the running flag, then drops the marker.
  void EndRun();
  bool IsRunning() const { return running_.load(); }
  bool IsShuttingDown() const { return shuttingDown_.load(); }

  // The update run (see its own source file): `ok` tells whether anything
  // changed; `product` names one product or is empty for all; `scheduled`
  // marks a run of the scheduled task.
  void Update(bool& ok, const std::string& product, bool scheduled);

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

 private:
  std::vector<CURLString> serverList_;
  std::list<std::pair<std::string, int>> updatedProducts_;
  std::unique_ptr<ProductConfig> productConfig_;
  std::unique_ptr<MirrorConfig> mirrorConfig_;
  std::unique_ptr<MirrorConfig> releaseConfig_;
  // The update marker while this process runs an update; touched only by
  // the running thread (BeginRun, EndRun).
  std::unique_ptr<Event> updateMarker_;
  // Written by one thread, read by others (run, cancel, destructor).
  std::atomic<bool> running_{false};
  std::atomic<bool> cancel_{false};
  std::atomic<bool> shuttingDown_{false};
};

// An URL as it may be logged, mailed and posted: without user name and
// password.
std::string DisplayUrl(const std::string& url);
