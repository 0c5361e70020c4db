// QemServ -- the one service object of the process: it owns the service's
// parts and is how every other part reaches them.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/mail_level.h"
#include "mirror/engine_host.h"
#include "platform/critical_section.h"
#include "platform/noncopyable.h"
#include "service/ssl_service.h"

class CQemAsyncHandler;
class CommandProducer;
class Event;
class MarkerHold;
class MirrorMgr;
class CScheduler;
class HttpSessionFactory;
class SoapSessionFactory;
class QemCommandCommunicator;
class QemConfig;
class QemCommitTask;
class QemMirrorTask;
struct TaskRecord;
enum class LateCancel;  // mirror/mirror_mgr.h

// The service is the mirroring engine's host: the engine reaches the
// configuration, the event queues, the mail and the listeners through the
// EngineHost it was handed, never through Instance().
class QemServ : public CSslService, public EngineHost {
 public:
  // The one service object, created on the first call (which loads the
  // configuration "qem.conf" of the configuration directory) and kept until
  // the process ends. A creation that throws (a configuration file that
  // cannot be loaded, say) leaves no object, and the next call tries again.
  // Takes no lock of its own beyond the one-time creation.
  static QemServ& Instance();

  // The service's configuration object; lives as long as the service.
  QemConfig& GetQemConfig() override { return *config_; }

  // The service's event handler for the management sessions; lives as long
  // as the service. Safe from any thread.
  CQemAsyncHandler& GetAsyncHandler() override { return *asyncHandler_; }

  // The installed mirror manager. Throws while none is installed:
  // RunRefusedForStop (message 3111) once a stop signal came, else
  // Exception 3114 (code -1). Safe from any thread; the manager stays valid
  // until SetMirrorMgr replaces it, which waits for a running update, or
  // until the owner that RetireMirrorMgr handed out lets it go.
  MirrorMgr& GetMirrorMgr() override;

  // The installed mirror manager, or null while none is installed; valid as
  // long as GetMirrorMgr's result. Safe from any thread.
  MirrorMgr* FindMirrorMgr() { return mirrorMgrView_.load(); }

  // Installs `mgr` (after its constructor has returned) as the service's
  // mirror manager; null removes the one held. The previous manager is
  // unregistered first and then destroyed, which waits until its running
  // update has ended. Called by the start-up and stop sequences and by the
  // command-line update only.
  void SetMirrorMgr(std::unique_ptr<MirrorMgr> mgr);

  // Unregisters the mirror manager (GetMirrorMgr throws 3114 from now on),
  // shuts it down (waiting for a running update) and hands it to the caller,
  // who frees it once no thread that fetched it earlier can still use it.
  // Null when none is installed. Used by the stop sequence.
  std::unique_ptr<MirrorMgr> RetireMirrorMgr();

  // Status mail of `text` at `level`. Never throws; nothing reports whether
  // a mail went out.
  void NotifyByMail(const std::string& text, MailLevel level) override;

  // Replaces the mail transport (tests record what would be mailed); an
  // empty function restores the default.
  using MailSender = std::function<void(const std::string& text, MailLevel level)>;
  void SetMailSenderForTest(MailSender sender);

  // --- service framework (start-up, run loop, stop) ---

  // Sets the function that serves each connection of both SOAP listeners
  // (the management operations); OnInit needs it.
  using ConnectionServer = int (*)(struct soap*);
  void SetManagementServer(ConnectionServer serve) { managementServer_ = serve; }

  // Waits while a run of the command line holds the update marker
  // (AwaitCommandLineRun; a stop meanwhile leaves Run nothing to start),
  // takes the served trees over (TakeOverTrees), then creates the
  // production and test HTTP listeners when HTTP serving is on, and the
  // synchronous and the asynchronous SOAP listeners of the management
  // interface ("port", "port_async"). Nothing is started. Throws Exception
  // when the trees refuse the start (no listener is open then), when a
  // listener cannot be created or no management server was set.
  bool OnInit(unsigned long argc, const char** argv) override;

  // StartAll, then tells the service manager that the start is complete,
  // polls the running flag every 100 ms and runs StopAll.
  void Run() override;

  // The start-up sequence: starts the parts in order under the service
  // lock; the command receiver first, which from then on takes a
  // command-line update, and then gives back the update marker that OnInit
  // took. False when a stop was asked for while it waited (what it had
  // started is stopped again). A failing step runs StopAll and rethrows.
  bool StartAll();

  // The stop sequence; each step skips a part that is absent. Takes the
  // service lock.
  void StopAll();

  // Starts the SOAP listeners that OnInit created.
  void StartSoapServers();
  // Posts the stop events (3111 as information, kind 1), gives the clients
  // a second to collect them, closes every event queue and stops both SOAP
  // listeners (waiting for their running requests).
  void StopSoapServers();

  // Creates (when absent) and starts the production and test listeners.
  void StartHttpServers();
  // Stops and deletes both listeners.
  void StopHttpServers();

  // The request gate of the listener of the tree an update publishes into:
  // test in test mode, production otherwise; null when absent.
  CQXSWMRGuard* GetActiveTreeGate() override;
  // The production listener's request gate (null without one); outside
  // test mode throws Exception (message 3082, code -1).
  CQXSWMRGuard* GetReleaseTreeGate() override;

  // The configuration file "qem.conf" of the configuration directory.
  const std::string& GetConfigFilePath() const { return configPath_; }
  // The configuration seen as its SOAP-server part.
  SOAPServerConfig* GetConfig() override;

  // --- command line and command channel ---

  // How long a command of the command line waits for a daemon that is
  // starting (it runs, but its command receiver does not yet) before it
  // gives up with one line (divided by the test setting
  // QEM_TEST_TIME_DIVISOR).
  static constexpr std::chrono::seconds kCommandStartWait{60};

  // The key of the machine-wide event that a daemon holds from the moment
  // it begins to stop until it has ended: a command of the command line
  // that finds no command receiver tells a stopping daemon from a starting
  // one by it. The key follows the four of the command channel
  // (kCommandChannelKey and the three after it).
  static constexpr int kStoppingMarkKey = 171396933;

  // The options that write configuration keys and the one-word commands.
  bool HandleCommands(unsigned long argc, const char** argv) override;

  // True while a daemon runs on this machine, however it was started: one
  // holds the pid file, or a daemon's command receiver exists (the
  // framework's restart refuses one it cannot stop).
  bool IsDaemonRunning() override;

  // A command of the command channel: "command=drop_automatic_commit"
  // drops the pending automatic commit, "command=get_updates" runs an
  // update on this thread (RunPassedUpdate); any other line does nothing.
  // Failures throw.
  void OnCommand(const std::string& line);
  // The invoker of a command asks to cancel it while OnCommand(line) runs
  // on thread `handler`: for "command=get_updates" the update run that
  // thread began is cancelled as by CancelUpdate, never another run (a
  // scheduled one, or one of the management interface). Safe from any
  // thread.
  void OnCancelCommand(const std::string& line, std::thread::id handler);

  // One update run of all products on this thread (MirrorMgr::Update).
  // While the update marker is held it is refused at once: RunRefused
  // (code 3036, the holder's text); while the service stops, with
  // RunRefusedForStop (message 3111).
  void UpdateMirror();

  // One update run of `product` on this thread. Throws Exception 3115 when
  // no mirrored product is or needs `product`, and RunRefused as
  // UpdateMirror.
  void UpdateMirrorProduct(const std::string& product);

  // Asks the interactive mirror task to run an update of all products on
  // its own thread at the scheduler's next check and returns at once.
  // Throws Exception 3036 (code 3036) while an update runs, and
  // RunRefusedForStop (message 3111) while the service stops. A run asked
  // for that a stop keeps from being made is told to the sessions as not
  // made (QemMirrorTask).
  void UpdateMirrorAsync();

  // The product check of UpdateMirrorProduct (3115), then UpdateMirrorAsync:
  // the run covers every product, the named one among them.
  void UpdateMirrorProductAsync(const std::string& product);

  // Asks the running update to stop at its next check (nothing when none
  // runs; too late once its publication has begun: MirrorMgr::CancelUpdate).
  void CancelUpdate();

  // The stored update schedule; with none stored, an hourly one starting
  // ten minutes from now on every weekday (not stored).
  TaskRecord GetUpdateSchedule();

  // Replaces the scheduled mirror task by one for `record` (state 3, not
  // run yet, with the server's current offset) and stores the schedule.
  // Throws Exception 3262, 3263 or 3410 for a schedule whose days never come
  // (nothing changes then), 3083 while the scheduled update is disabled.
  // Does not look at the update marker.
  void SetUpdateSchedule(const TaskRecord& record);

  // Drops the pending automatic commit. Throws Exception: message 3082
  // outside test mode, 3163 when none is pending. With `log`, logs 3168.
  void CancelAutoCommit(bool log);

  // As CancelAutoCommit, for callers to whom nothing to drop is no failure:
  // true when a pending commit was dropped; false outside test mode (a
  // pending one stays) or with none pending.
  bool DropAutoCommit(bool log) override;

  // Replaces a pending automatic commit (DropAutoCommit(true)) and, in test mode with
  // "auto_commit_enable", schedules a new one: at start-up (`startUp`) at the stored
  // "next_auto_commit" (none stored: nothing), otherwise "auto_commit_interval" minutes from now
  // (stored). An overdue commit runs at once. True when a task was created.
  bool ScheduleAutoCommit(bool startUp) override;

  // True once a stop signal reached the daemon (the command line's run has
  // signal handlers of its own and never answers true).
  bool IsStopAsked() override { return StopSignalled(); }

  // True while an automatic commit is scheduled and has not run yet.
  bool IsAutoCommitPending();

  // True when a commit would find something to do (the test tree holds
  // what the release tree lacks); false without a mirror manager. Throws
  // Exception 3082 outside test mode.
  bool IsCommitPending();

  // The manual commit of the test tree (MirrorMgr::CommitTestFiles) on the
  // caller's thread. A pending automatic commit is dropped
  // (DropAutoCommit(true)) only once the commit's checks
  // have passed, so a refused commit leaves it pending. Throws Exception
  // 3114 without a mirror manager, and the commit's own failures.
  void CommitTestFiles();

  // Starts the updater program of the install directory without waiting;
  // with "override_server_list" it is handed the update servers. Throws
  // Exception 3036 (code 3036) while an update runs, 3037 without servers.
  void SelfUpdate() override;

  // True while the scheduled mirror task exists.
  bool IsSchedulerEnabled();
  // Adds (from the stored schedule) or removes the scheduled mirror task
  // and stores the flag. Throws Exception 3036 (code 3036) while an update
  // runs.
  void EnableScheduler(bool enable);

  ~QemServ() override;

 private:
  QemServ();

  // "--get_updates": through the running daemon, or in this process when
  // none runs (SIGINT and SIGTERM then cancel the update). A daemon that is
  // starting is waited for (kCommandStartWait; a signal ends the wait with
  // message 3428, the bound with 3425), also one that begins its start
  // while this process is about to run the update itself.
  void CommandGetUpdates();
  // The run of "--get_updates" passed to the daemon through `producer` and
  // waited for; SIGINT and SIGTERM ask it to cancel that run. Throws the
  // run's failure, and message 3427 when the daemon ends before it answers.
  void PassGetUpdates(CommandProducer& producer);
  // The run of "--get_updates" in this process. Throws Exception 3036 (code
  // 3036) while another process holds the update marker, and RunRefused
  // when one takes it before the run does.
  void RunGetUpdatesHere();
  // Takes the scheduled mirror task out of the scheduler (stopped, waiting
  // for its run, and deleted). False when there is none. Needs
  // scheduleLock_.
  bool RemoveScheduledTask();
  // One update run of all products (or of `product`) on this thread
  // through the mirror manager; whether a cancel came too late for it.
  LateCancel RunUpdate(const std::string& product = "");
  // RunUpdate of all products for "--get_updates", in this process or in the
  // daemon it was passed to: a failed transfer's cause (TransferFailure)
  // joins the text of the exception, which the invocation prints.
  LateCancel RunUpdateForCommandLine();
  // The daemon's side of "command=get_updates": RunUpdateForCommandLine,
  // and a cancel that came too late answered as LateCancelAnswer, which the
  // waiting invocation prints as its outcome.
  void RunPassedUpdate();
  // Throws Exception 3115 when no mirrored product is or needs `product`.
  void CheckProductNeeded(const std::string& product);
  // Makes the served trees follow the saved test mode before a command-line
  // run mirrors (MirrorMgr::FollowTestMode). Trees that cannot follow end
  // the run (3241); while another process holds the update marker this is
  // left to that process, which follows the same file.
  void FollowTestModeAtStart();
  // StartAll's steps under the service lock; false as StartAll.
  bool StartParts();
  // Takes the stopping mark (kStoppingMarkKey) for the rest of the
  // process; a mark that cannot be had is logged and the stop goes on.
  void MarkStopping();
  // Creates the mirror manager, takes the update marker into startHold_
  // (waiting while a command-line run holds it) and under it cleans the
  // mirror state of unknown products, repairs the release tree and makes
  // the trees follow the saved test mode. False when a stop was asked for
  // while it waited. The marker stays held until StartCommandReceiver.
  bool TakeOverTrees();
  // Makes the command receiver exist, which from then on takes a
  // command-line update, gives back the marker that TakeOverTrees took and
  // then starts the receiver's thread, so no command it handles meets that
  // marker.
  void StartCommandReceiver();
  // Waits while another process holds the update marker (a run of the
  // command line: this daemon runs nothing yet), saying so in one line
  // (3244) to the log, to systemd (whose start time-out it extends
  // meanwhile) and to the caller of a background start. False when a stop
  // was asked for meanwhile; needs the running flag set.
  bool AwaitCommandLineRun();
  // EnableScheduler without its refusal while an update runs. The first
  // time in a process that it loads the stored schedule, it warns of one
  // that never runs by itself (WarnOfStoredSchedule).
  void ApplySchedulerEnable(bool enable);
  // Logs a warning naming the update schedule when `record` runs only on
  // request after its start: an unusable interval, or days it never falls on.
  static void WarnOfStoredSchedule(const TaskRecord& record);
  // "--drop_automatic_commit" through the running daemon, waited for as
  // "--get_updates" waits while it starts. Throws Exception 3162 when no
  // daemon runs.
  void CommandDropAutomaticCommit();
  // "--delete_http_root": wipes the HTTP root (QemConfig::DeleteHttpRoot)
  // under the update marker, with the record of a publication into its
  // trees (MirrorMgr::DropPublicationBelow). Throws Exception (code -1), with nothing
  // removed, while a daemon runs (3248) or a run holds the marker (3249).
  void CommandDeleteHttpRoot();
  // Tells the administrator, in one line on standard output and in the log,
  // that the running daemon takes the saved `options` only after a restart.
  void ReportTakenAtRestart(const std::vector<std::string>& options);

  // The service lock: taken only by the start-up block of Run and by
  // StopAll.
  CriticalSection lock_;
  std::unique_ptr<HttpSessionFactory> httpRelease_;
  std::unique_ptr<HttpSessionFactory> httpTest_;
  // The SOAP listeners of the management interface; created by OnInit,
  // stopped by StopAll, freed with the service.
  std::unique_ptr<SoapSessionFactory> soapServer_;
  std::unique_ptr<SoapSessionFactory> soapServerAsync_;
  std::string configPath_;
  std::unique_ptr<QemConfig> config_;
  std::unique_ptr<CScheduler> scheduler_;
  // The pending automatic commit; owned by the scheduler once added.
  QemCommitTask* autoCommit_ = nullptr;
  // The scheduled and the interactive mirror task; owned by the scheduler.
  QemMirrorTask* scheduledTask_ = nullptr;
  QemMirrorTask* interactiveTask_ = nullptr;
  // Protects the three task pointers above and the scheduler pointer: each
  // is read and replaced under it (recursive: ScheduleAutoCommit replaces
  // through CancelAutoCommit). An update run's thread takes it at its end,
  // so nobody waits for a mirror task while holding it.
  std::recursive_mutex taskLock_;
  // Serialises the changes of the scheduled mirror task (EnableScheduler,
  // SetUpdateSchedule) with each other and with the scheduler's removal in
  // StopAll, so the scheduler outlives a change that waits for a running
  // task. Taken before taskLock_; never taken on a task's thread.
  std::mutex scheduleLock_;
  // Whether the stored schedule was warned about in this process; under
  // scheduleLock_.
  bool storedScheduleWarned_ = false;
  std::unique_ptr<QemCommandCommunicator> commandReceiver_;
  std::unique_ptr<CQemAsyncHandler> asyncHandler_;
  // Owner of the mirror manager; changed only by SetMirrorMgr.
  std::unique_ptr<MirrorMgr> mirrorMgr_;
  // What GetMirrorMgr answers; cleared before the owner lets go.
  std::atomic<MirrorMgr*> mirrorMgrView_{nullptr};
  ConnectionServer managementServer_ = nullptr;
  // The update marker from the trees' take-over until the command receiver
  // runs; freed before the mirror manager it holds the marker through.
  // Start-up and stop sequences only.
  std::unique_ptr<MarkerHold> startHold_;
  // Start-up only (the daemon's main thread): OnInit's wait ended by a stop,
  // and whether the wait's line is logged.
  bool stoppedBeforeStart_ = false;
  bool toldAwaiting_ = false;
  // Held from the stop's beginning on (kStoppingMarkKey); the daemon's main
  // thread only.
  std::unique_ptr<Event> stoppingMark_;
  std::mutex mailLock_;  // protects mailSender_
  MailSender mailSender_;
};
