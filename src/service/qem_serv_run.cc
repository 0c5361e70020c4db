// QemServ -- listeners, the start-up order, the run loop, the stop order and
// the commands that reach the daemon through the command channel.
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "foundation/config_value_check.h"
#include "foundation/install_paths.h"
#include "foundation/message_ids.h"
#include "foundation/msg_table.h"
#include "foundation/qem_async_handler.h"
#include "foundation/qem_config.h"
#include "foundation/refusal_report.h"
#include "foundation/service_records.h"
#include "http/http_session_factory.h"
#include "mirror/marker_hold.h"
#include "mirror/mirror_mgr.h"
#include "mirror/qem_commit_task.h"
#include "mirror/qem_tasks.h"
#include "platform/atomic_file_writer.h"
#include "platform/event.h"
#include "platform/exception.h"
#include "platform/heap_trim.h"
#include "platform/logger.h"
#include "platform/open_file_limit.h"
#include "platform/path_string.h"
#include "platform/privileges.h"
#include "platform/process.h"
#include "platform/sleep.h"
#include "platform/string_util.h"
#include "platform/test_setting.h"
#include "platform/time_base.h"
#include "platform/tls_server_context.h"
#include "scheduler/scheduler.h"
#include "service/qem_command_communicator.h"
#include "service/qem_serv.h"
#include "soap/request_budget.h"
#include "soap/soap_session_factory.h"
#include "soapH.h"

namespace {

std::unique_ptr<HttpSessionFactory> CreateHttpServer(QemConfig& config, bool release) {
  const std::string name = release ? "HTTP-Server (Production)" : "HTTP-Server (Test)";
  const int port = release ? config.GetHttpServerPort() : config.GetHttpServerPortTest();
  const std::string root = release ? config.GetReleaseDir() : config.GetTestDir();
  // The trees are always served without a login; a set
  // "http_server_root_auth" only earns the listener's warning at start.
  HttpServerSettings settings;
  const std::string auth = getLower(
      get_trim(config.find_value(QemConfig::kTree, "communication", "http_server_root_auth")));
  settings.root_auth = auth == "true" || auth == "1";
  settings.connections_per_client = config.GetHttpServerMaxConnectionsPerClient();
  return std::make_unique<HttpSessionFactory>(
      config.GetHttpServerIp(), static_cast<unsigned short>(port),
      config.GetHttpServerMaxConnections(), root, name, settings);
}

// One SOAP listener of the management interface on `port`. While no
// management password is set, only root and the daemon's own user on this
// machine may connect (protected mode): anyone else could log in with the
// empty password and act as the daemon. Both listeners share `budget`, the
// bound on request bytes in flight.
std::unique_ptr<SoapSessionFactory> CreateSoapServer(QemConfig& config, int port,
                                                     std::shared_ptr<RequestBudget> budget,
                                                     QemServ::ConnectionServer serve) {
  SoapSessionFactoryConfig settings;
  settings.namespaces = namespaces;
  settings.callback = serve;
  settings.protected_mode = [&config] { return !config.HasPassword(); };
  settings.address = config.GetIp();
  settings.port = static_cast<uint16_t>(port);
  settings.sessions = config.GetSessionCount();
  settings.sessions_per_client = config.GetSessionCountPerClient();
  settings.request_timeout_s = config.GetSessionRequestTimeout();
  settings.budget = std::move(budget);
  settings.use_ssl = config.GetUseSsl();
  if (settings.use_ssl) {
    settings.key_file = CSslService::KeyFilePath(config.GetSslKeyFile());
    settings.key_password = config.GetSslPasswd();
  }
  return std::make_unique<SoapSessionFactory>(settings);
}

// A test setting left in the environment of a daemon shrinks its limits and
// times: one out of its range would hang or crash it, and one within it
// must not pass unseen. Throws Exception (message 3405) naming the first
// setting out of its range; logs the settings in effect otherwise.
void CheckTestSettings() {
  std::string inEffect;
  for (const TestSettingFound& found : FindTestSettings()) {
    const std::string shown = ShownConfigText(found.value);
    if (!found.usable) {
      const std::string min = std::to_string(found.min);
      const std::string max = std::to_string(found.max);
      throw Exception(CQXMsg(g_msgTable, kMsgTestSettingRefused, found.name, shown, min, max)
                          .strOr("The test setting " + found.name + " is \"" + shown +
                                 "\", which is not a whole number from " + min + " to " + max +
                                 "; the daemon does not start with it."));
    }
    inEffect += (inEffect.empty() ? "" : ", ") + found.name + "=" + shown;
  }
  if (inEffect.empty()) return;
  QEM_LOG(kLogWarning,
          "Test settings in effect (they shrink the daemon's limits and times, for "
          "tests only): "
              << inEffect);
}

}  // namespace

SOAPServerConfig* QemServ::GetConfig() { return config_.get(); }

CQXSWMRGuard* QemServ::GetActiveTreeGate() {
  HttpSessionFactory* listener = config_->IsTestMode() ? httpTest_.get() : httpRelease_.get();
  return listener != nullptr ? &listener->GetRequestGate() : nullptr;
}

CQXSWMRGuard* QemServ::GetReleaseTreeGate() {
  if (!config_->IsTestMode()) throw Exception(CQXMsg(g_msgTable, kMsgTestModeOff).str(), -1);
  return httpRelease_ ? &httpRelease_->GetRequestGate() : nullptr;
}

bool QemServ::OnInit(unsigned long /*argc*/, const char** /*argv*/) {
  // Read before the log was open; said here, in it, once a start.
  for (const std::string& line : config_->TakeLogSettingsWarnings()) {
    QEM_LOG(kLogWarning, line);
    NotifyStartWarning("warning: " + line);
  }
  CheckTestSettings();
  // A protection whose switch cannot be read is not guessed to be off.
  CheckSecuritySwitches(*config_);
  if (managementServer_ == nullptr) {
    throw Exception("The management interface has no handler of its connections");
  }
  // A save killed in mid-write (a crash, a kill) leaves its temporary file
  // beside the saved one, and no later save of another file takes it away.
  // A command-line run saving at this moment keeps its own: its lock on
  // the file tells it from a dead writer's.
  AtomicFileWriter::RemoveStaleTemporariesIn(GetConfigDir());
  // Nothing looks at the trees that a command-line run is changing, and no
  // listener opens over them, before it has ended. A stop meanwhile ends
  // the start.
  SetRunning(true);
  if (!AwaitCommandLineRun()) {
    stoppedBeforeStart_ = true;
    return true;
  }
  // The served trees are set up and judged before anything uses them, HTTP
  // serving or not: a root that others could change ends the start here.
  if (!config_->find_value(QemConfig::kTree, "communication", "http_server_root").empty()) {
    config_->GetHttpRoot();
  }
  // A start refused over the trees ends before any listener opens: nobody
  // is let in by a daemon that is not going to serve.
  if (!TakeOverTrees()) {
    stoppedBeforeStart_ = true;
    return true;
  }
  // Each place of a listener is a descriptor, and the file it sends
  // another: the system's soft default would run out long before the
  // places do.
  QEM_LOG(kLogInfo, "Open descriptors: at most " << RaiseOpenFileLimit());
  if (config_->GetHttpServerEnable()) {
    QEM_LOG(kLogTrace, "Creating HTTP Server Production...");
    httpRelease_ = CreateHttpServer(*config_, true);
    QEM_LOG(kLogTrace, "Creating HTTP Server Production...done");
    QEM_LOG(kLogTrace, "Creating HTTP Server Test...");
    httpTest_ = CreateHttpServer(*config_, false);
    QEM_LOG(kLogTrace, "Creating HTTP Server Test...done");
    config_->SetTreeGates(&httpRelease_->GetRequestGate(), &httpTest_->GetRequestGate());
  }
  if (config_->GetUseSsl()) {
    const std::string exposed =
        DescribeExposedKeyFile(CSslService::KeyFilePath(config_->GetSslKeyFile()));
    if (!exposed.empty()) {
      QEM_LOG(kLogWarning, exposed);
      NotifyStartWarning("warning: " + exposed);
    }
  }
  auto budget = std::make_shared<RequestBudget>(SoapSessionFactoryConfig::kDefaultRequestBudget);
  QEM_LOG(kLogTrace, "Creating SOAP Server...");
  soapServer_ = CreateSoapServer(*config_, config_->GetPort(), budget, managementServer_);
  QEM_LOG(kLogTrace, "Creating SOAP Server...done");
  QEM_LOG(kLogTrace, "Creating SOAP Server async...");
  soapServerAsync_ = CreateSoapServer(*config_, config_->GetPortAsync(), budget, managementServer_);
  QEM_LOG(kLogTrace, "Creating SOAP Server async...done");
  if (!config_->HasPassword()) {
    QEM_LOG(kLogWarning,
            "No management password is set: management connections are accepted "
            "only from processes of root or of the daemon's own user (uid "
                << OwnUserId()
                << ") on this machine; other local users are refused, and remote "
                   "management needs a password (qem --password=...)");
  }
  asyncHandler_->SetSessionLimits(config_->GetSessionIdleTimeout(), config_->GetSessionLimit());
  return true;
}

void QemServ::Run() {
  QEM_LOG(kLogInfo, DescribeStartMode());
  if (stoppedBeforeStart_) MarkStopping();
  if (stoppedBeforeStart_ || !StartAll()) {
    QEM_LOG(kLogInfo, "Service stopped before it started");
    return;
  }
  NotifyReady();
  QEM_LOG(kLogInfo, "Service started");
  // Memory that a burst of connections freed goes back to the system
  // within seconds of its end.
  HeapTrimmer trimmer;
  constexpr int kTrimEveryTicks = 50;  // of 100 ms: every five seconds
  // Refusals counted while no line was due are written even when their
  // client never comes back to be refused again.
  constexpr int kFlushEveryTicks = 10;
  for (int tick = 1; CheckRun(); ++tick) {
    Sleep(100);
    if (tick % kTrimEveryTicks == 0 && trimmer.Poll()) {
      QEM_LOG(kLogDebug, "Free heap memory returned to the system");
    }
    if (tick % kFlushEveryTicks == 0) RefusalReport::FlushAll(RefusalReport::MonotonicSeconds());
  }
  MarkStopping();
  NotifyStopping();
  StopAll();
  // No listener refuses anyone any more: every count still held is
  // written (the HTTP listeners' went with them).
  RefusalReport::FlushAll(RefusalReport::MonotonicSeconds(), true);
  QEM_LOG(kLogInfo, "Service stopped");
}

void QemServ::MarkStopping() {
  try {
    if (!stoppingMark_) stoppingMark_ = Event::CreateExclusive(kStoppingMarkKey);
  } catch (const Exception& e) {
    // Only what a waiting command says is at stake.
    QEM_LOG(kLogWarning, "The stopping mark cannot be made: " << e.twhat());
  }
}

bool QemServ::StartAll() {
  bool started = false;
  try {
    AutoLock lock(lock_);
    started = StartParts();
  } catch (...) {
    StopAll();
    throw;
  }
  if (!started) StopAll();
  return started;
}

bool QemServ::StartParts() {
  QEM_LOG(kLogTrace, "Creating and starting Task Scheduler...");
  {
    std::lock_guard<std::recursive_mutex> guard(taskLock_);
    scheduler_ = std::make_unique<CScheduler>();
  }
  QEM_LOG(kLogTrace, "Creating and starting Task Scheduler...done");
  QEM_LOG(kLogTrace, "Adding task for interactive update to scheduler...");
  {
    std::lock_guard<std::recursive_mutex> guard(taskLock_);
    auto task = std::make_unique<QemMirrorTask>(*this, TaskRecord(), "", false);
    interactiveTask_ = task.get();
    scheduler_->AddObject(task.release());
  }
  QEM_LOG(kLogTrace, "Adding task for interactive update to scheduler...done");
  StartCommandReceiver();
  if (config_->GetHttpServerEnable()) StartHttpServers();
  StartSoapServers();
  QEM_LOG(kLogTrace, "Configuring Task scheduler...");
  // Not refused for a run: one passed on by the command receiver may
  // already hold the marker.
  ApplySchedulerEnable(config_->GetSchedulerEnable());
  QEM_LOG(kLogTrace, "Configuring Task scheduler...done");
  asyncHandler_->Post(EventKind::kStarted);
  ScheduleAutoCommit(true);
  return true;
}

bool QemServ::TakeOverTrees() {
  QEM_LOG(kLogTrace, "Creating Mirror Manager...");
  SetMirrorMgr(std::make_unique<MirrorMgr>(*this));
  QEM_LOG(kLogTrace, "Creating Mirror Manager...done");
  MirrorMgr& mgr = GetMirrorMgr();
  // Held until the command receiver runs: no command-line run starts over
  // the trees meanwhile, and from then on one is passed to this daemon.
  while (!startHold_) {
    try {
      startHold_ = std::make_unique<MarkerHold>(mgr, MarkerUse::kStartUp);
    } catch (const Exception& e) {
      if (e.code() != kMsgUpdateRunning) throw;
      // A command-line run began after the first look.
      if (!AwaitCommandLineRun()) return false;
    }
  }
  mgr.RemoveUnknownProducts();
  // A commit killed half-way leaves release_old/release_new behind, or no
  // release tree at all: put the served tree back before serving.
  mgr.RepairReleaseTree(*startHold_);
  mgr.FollowTestMode(*startHold_);
  return true;
}

void QemServ::StartCommandReceiver() {
  QEM_LOG(kLogTrace, "Starting command receiver...");
  // From here on an invocation passes its command to this daemon, which
  // handles it only once its thread runs: the start's hold of the update
  // goes before that, so no passed run meets it and is refused as if an
  // update were running.
  commandReceiver_ = std::make_unique<QemCommandCommunicator>();
  startHold_.reset();
  commandReceiver_->Start();
  QEM_LOG(kLogTrace, "Starting command receiver...done");
}

bool QemServ::AwaitCommandLineRun() {
  if (!MirrorMgr::IsMarkerHeld()) return true;
  const std::string text = CQXMsg(g_msgTable, kMsgAwaitingCommandLineRun).str();
  if (!toldAwaiting_) QEM_LOG(kLogWarning, text);
  toldAwaiting_ = true;
  // The service manager hears again well within each extension.
  constexpr int kExtendSeconds = 60;
  constexpr int kTellEveryTicks = 100;  // of 100 ms
  for (int tick = 0; MirrorMgr::IsMarkerHeld(); ++tick) {
    if (!CheckRun()) return false;
    if (tick % kTellEveryTicks == 0) NotifyStartWaiting(text, kExtendSeconds);
    Sleep(100);
  }
  QEM_LOG(kLogInfo, CQXMsg(g_msgTable, kMsgCommandLineRunEnded).str());
  return true;
}

void QemServ::FollowTestModeAtStart() {
  try {
    GetMirrorMgr().FollowTestMode();
  } catch (const Exception& e) {
    if (e.code() != kMsgUpdateRunning) throw;
    QEM_LOG(kLogWarning, "Served trees not checked against the test mode at start: " << e.twhat());
  }
}

void QemServ::StopAll() {
  AutoLock lock(lock_);
  startHold_.reset();  // a start that failed before its command receiver ran
  QEM_LOG(kLogTrace, "Stopping Mirror Manager...");
  // From here on nobody gets the manager, and a running update ends at its
  // next check and is waited for. The object itself lives until the end of
  // the stop sequence: the command receiver and the scheduler's tasks may
  // have fetched it just before and are stopped below.
  std::unique_ptr<MirrorMgr> retired = RetireMirrorMgr();
  QEM_LOG(kLogTrace, "Stopping Mirror Manager...done");
  if (commandReceiver_) {
    QEM_LOG(kLogTrace, "Stopping command receiver...");
    commandReceiver_->Stop(-1);
    QEM_LOG(kLogTrace, "Stopping command receiver...done");
  }
  QEM_LOG(kLogTrace, "Stopping Task Scheduler...");
  std::unique_ptr<CScheduler> scheduler;
  {
    std::lock_guard<std::mutex> changes(scheduleLock_);
    std::lock_guard<std::recursive_mutex> guard(taskLock_);
    scheduledTask_ = nullptr;
    interactiveTask_ = nullptr;
    autoCommit_ = nullptr;
    scheduler = std::move(scheduler_);
  }
  // Outside the task lock: a task's run may take it before it ends.
  scheduler.reset();  // stops and deletes every task
  QEM_LOG(kLogTrace, "Stopping Task Scheduler...done");
  StopSoapServers();
  StopHttpServers();
  retired.reset();  // no thread of ours can hold it any more
}

void QemServ::StartSoapServers() {
  if (soapServer_) {
    QEM_LOG(kLogTrace, "Starting SOAP Server...");
    soapServer_->Start();
    QEM_LOG(kLogTrace, "Starting SOAP Server...done");
  }
  if (soapServerAsync_) {
    QEM_LOG(kLogTrace, "Starting SOAP Server async...");
    soapServerAsync_->Start();
    QEM_LOG(kLogTrace, "Starting SOAP Server async...done");
  }
}

void QemServ::StopSoapServers() {
  asyncHandler_->PostInfoText(CQXMsg(g_msgTable, kMsgServiceStopping).str());
  asyncHandler_->Post(EventKind::kStopping);
  // The clients get a moment to collect the two events.
  if (soapServer_ || soapServerAsync_) Sleep(1000);
  // The queues close before any listener stops: a collection waiting on
  // either listener ends now, and a stop never waits for one for ever.
  asyncHandler_->Shutdown();
  if (soapServer_) {
    QEM_LOG(kLogTrace, "Stopping SOAP Server...");
    soapServer_->Stop(-1);
    QEM_LOG(kLogTrace, "Stopping SOAP Server...done");
  }
  if (soapServerAsync_) {
    QEM_LOG(kLogTrace, "Stopping SOAP Server async...");
    soapServerAsync_->Stop(-1);
    QEM_LOG(kLogTrace, "Stopping SOAP Server async...done");
  }
}

void QemServ::StartHttpServers() {
  QEM_LOG(kLogTrace, "Starting PXU HTTP release Server...");
  if (!httpRelease_) httpRelease_ = CreateHttpServer(*config_, true);
  httpRelease_->Start();
  QEM_LOG(kLogTrace, "Starting PXU HTTP release Server...done");
  QEM_LOG(kLogTrace, "Starting PXU HTTP test Server...");
  if (!httpTest_) httpTest_ = CreateHttpServer(*config_, false);
  httpTest_->Start();
  QEM_LOG(kLogTrace, "Starting PXU HTTP test Server...done");
  config_->SetTreeGates(&httpRelease_->GetRequestGate(), &httpTest_->GetRequestGate());
}

void QemServ::StopHttpServers() {
  // Nobody may take a gate of a listener that is about to go.
  config_->SetTreeGates(nullptr, nullptr);
  QEM_LOG(kLogTrace, "Stopping PXU HTTP release Server...");
  if (httpRelease_) {
    httpRelease_->Stop(-1);
    httpRelease_.reset();
  }
  QEM_LOG(kLogTrace, "Stopping PXU HTTP release Server...done");
  QEM_LOG(kLogTrace, "Stopping PXU HTTP test Server...");
  if (httpTest_) {
    httpTest_->Stop(-1);
    httpTest_.reset();
  }
  QEM_LOG(kLogTrace, "Stopping PXU HTTP test Server...done");
}

void QemServ::OnCommand(const std::string& line) {
  if (line == "command=drop_automatic_commit") {
    CancelAutoCommit(false);
  } else if (line == "command=get_updates") {
    RunPassedUpdate();  // message 3114 while there is no mirror manager
  }
}

void QemServ::OnCancelCommand(const std::string& line, std::thread::id handler) {
  if (line != "command=get_updates") return;
  if (MirrorMgr* mgr = FindMirrorMgr()) mgr->CancelUpdateOf(handler);
}

void QemServ::UpdateMirror() {
  RunUpdate();  // message 3114 while there is no mirror manager
}

void QemServ::CancelAutoCommit(bool log) {
  if (!config_->IsTestMode()) throw Exception(CQXMsg(g_msgTable, kMsgTestModeOff).str(), -1);
  if (!DropAutoCommit(log)) throw Exception(CQXMsg(g_msgTable, kMsgNoCommitScheduled).str(), -1);
}

bool QemServ::DropAutoCommit(bool log) {
  if (!config_->IsTestMode()) return false;
  std::lock_guard<std::recursive_mutex> guard(taskLock_);
  if (autoCommit_ == nullptr || !scheduler_) return false;
  QemCommitTask* task = autoCommit_;
  autoCommit_ = nullptr;
  scheduler_->RemoveObject(task);  // stops and deletes it
  config_->RemoveNextAutoCommit();
  if (log) QEM_LOG(kLogInfo, CQXMsg(g_msgTable, kMsgCommitCancelled).str());
  return true;
}

bool QemServ::IsAutoCommitPending() {
  std::lock_guard<std::recursive_mutex> guard(taskLock_);
  return autoCommit_ != nullptr && autoCommit_->IsPending();
}

bool QemServ::IsCommitPending() {
  if (!config_->IsTestMode()) throw Exception(CQXMsg(g_msgTable, kMsgTestModeOff).str(), -1);
  MirrorMgr* mgr = FindMirrorMgr();
  return mgr != nullptr && mgr->HasCommitPending();
}

bool QemServ::ScheduleAutoCommit(bool startUp) {
  std::lock_guard<std::recursive_mutex> guard(taskLock_);
  if (!scheduler_) return false;
  DropAutoCommit(true);
  if (!config_->IsTestMode() || !config_->GetAutoCommitEnable()) return false;
  const int now = normalizeTime(Now());
  int due = 0;
  if (startUp) {
    due = config_->GetNextAutoCommit();
    if (due == 0) return false;
  } else {
    due = now + config_->GetAutoCommitInterval() * 60;
    config_->SetNextAutoCommit(due);
  }
  QEM_LOG(kLogInfo, CQXMsg(g_msgTable, kMsgCommitScheduled,
                           FormatTime(denormalizeTime(due), kTimeDateTimeZone))
                        .str());
  TaskRecord record;
  record.periodicity = 0;  // one-time
  record.start = due;
  record.creationTime = now;
  auto task = std::make_unique<QemCommitTask>(*this, record);
  if (due < now) {
    if (startUp) {
      for (int i = 0; i < 150 && CheckRun() && asyncHandler_->GetSessionCount() == 0; ++i) {
        if (i + 1 < 150) Sleep(100);
      }
      if (!CheckRun()) return true;
    }
    task->SetRunNow();
  }
  autoCommit_ = task.get();
  scheduler_->AddObject(task.release());
  return true;
}

void QemServ::SelfUpdate() {
  MirrorMgr::CheckNotRunning();
  std::string servers;
  for (const CURLString& url : config_->GetServerUrls()) {
    const std::string& text = url.str();
    // The URLs come from the configuration, which the management interface
    // can set: one of them must never become a second argument.
    for (unsigned char c : text) {
      if (c <= 0x20 || c == 0x7f) {
        throw Exception(CQXMsg(g_msgTable, kMsgServerUrlUnsafe, text).str(), -1);
      }
    }
    if (!servers.empty()) servers += ", ";
    servers += text;
  }
  // An argument vector, never a shell: the server list is one argument.
  std::vector<std::string> argv = {CPathString(GetInstallDir()).getExtend("qxupdate-qem").str()};
  if (config_->GetOverrideServerList()) {
    argv.push_back("--internet-srvs=" + servers);
    argv.push_back("--ignore-srvs-list");
  }
  std::string logged;
  for (const std::string& arg : argv) logged += (logged.empty() ? "" : " ") + arg;
  QEM_LOG(kLogTrace, "Update command: " << logged);
  RunProcess(argv, false);
}

bool QemServ::IsSchedulerEnabled() {
  std::lock_guard<std::recursive_mutex> guard(taskLock_);
  return scheduledTask_ != nullptr;
}

void QemServ::EnableScheduler(bool enable) {
  MirrorMgr::CheckNotRunning();
  ApplySchedulerEnable(enable);
}

void QemServ::ApplySchedulerEnable(bool enable) {
  std::lock_guard<std::mutex> changes(scheduleLock_);
  if (enable) {
    std::lock_guard<std::recursive_mutex> guard(taskLock_);
    if (scheduledTask_ == nullptr && scheduler_) {
      const TaskRecord schedule = config_->GetSchedule();
      // Once a process: a switch off and on loads the same schedule again.
      if (!storedScheduleWarned_) WarnOfStoredSchedule(schedule);
      storedScheduleWarned_ = true;
      auto task = std::make_unique<QemMirrorTask>(*this, schedule, "", true);
      scheduledTask_ = task.get();
      scheduler_->AddObject(task.release());
    }
  } else {
    RemoveScheduledTask();
  }
  config_->SetSchedulerEnable(enable);
}

bool QemServ::RemoveScheduledTask() {
  QemMirrorTask* task = nullptr;
  CScheduler* scheduler = nullptr;
  {
    std::lock_guard<std::recursive_mutex> guard(taskLock_);
    task = std::exchange(scheduledTask_, nullptr);
    scheduler = scheduler_.get();
  }
  if (task == nullptr || scheduler == nullptr) return false;
  // Without the task lock: a run that is just ending takes it (to schedule
  // the automatic commit) before its thread ends, and RemoveObject waits
  // for that thread. scheduleLock_ keeps the scheduler alive meanwhile.
  scheduler->RemoveObject(task);
  return true;
}
