// engine_test_host -- the program around the mirroring engine in its tests:
// the configuration of the scratch installation, the event queues, a mail
// recorder, the mirror manager's slot and the two tree listeners.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "foundation/install_paths.h"
#include "foundation/msg_table.h"
#include "foundation/qem_async_handler.h"
#include "foundation/qem_config.h"
#include "http/http_session_factory.h"
#include "mirror/engine_host.h"
#include "mirror/mirror_mgr.h"
#include "platform/exception.h"
#include "platform/path_string.h"

namespace enginetest {

// Loads "qem.conf" of the configuration directory (QEM_ROOT must be set
// first). Self-updates are counted, never started; there is no scheduler,
// so there is no automatic commit to drop or schedule.
class TestEngineHost : public EngineHost {
 public:
  using MailRecorder = std::function<void(const std::string& text, MailLevel level)>;

  TestEngineHost() : config_(CPathString(GetConfigDir()).getExtend("qem.conf").str()) {}
  ~TestEngineHost() {
    SetMirrorMgr(nullptr);
    StopHttpServers();
  }

  QemConfig& GetQemConfig() override { return config_; }
  CQemAsyncHandler& GetAsyncHandler() override { return events_; }

  // Hands the mail to the recorder when one is set; drops it otherwise.
  void NotifyByMail(const std::string& text, MailLevel level) override {
    MailRecorder recorder;
    {
      std::lock_guard<std::mutex> guard(mailLock_);
      recorder = mailRecorder_;
    }
    if (recorder) recorder(text, level);
  }
  // Sets (or with an empty function clears) the recorder of mails.
  void SetMailRecorder(MailRecorder recorder) {
    std::lock_guard<std::mutex> guard(mailLock_);
    mailRecorder_ = std::move(recorder);
  }

  MirrorMgr& GetMirrorMgr() override {
    MirrorMgr* mgr = mgrView_.load();
    if (mgr == nullptr) throw Exception(CQXMsg(g_msgTable, 3114).str(), -1);
    return *mgr;
  }
  // Installs `mgr` as the service does: the previous manager is shut down
  // while still installed, then unregistered and freed.
  void SetMirrorMgr(std::unique_ptr<MirrorMgr> mgr) {
    if (mgr_) mgr_->Shutdown();
    mgrView_.store(nullptr);
    mgr_ = std::move(mgr);
    mgrView_.store(mgr_.get());
  }

  CQXSWMRGuard* GetActiveTreeGate() override {
    HttpSessionFactory* listener = GetActiveHttpServer();
    return listener != nullptr ? &listener->GetRequestGate() : nullptr;
  }
  CQXSWMRGuard* GetReleaseTreeGate() override {
    if (!config_.IsTestMode()) throw Exception(CQXMsg(g_msgTable, 3082).str(), -1);
    return release_ ? &release_->GetRequestGate() : nullptr;
  }

  void SelfUpdate() override { selfUpdates_.fetch_add(1); }
  bool DropAutoCommit(bool) override { return false; }
  bool ScheduleAutoCommit(bool) override { return false; }
  // The engine's tests stop their managers directly.
  bool IsStopAsked() override { return false; }

  // Starts the release and test listeners on the configured address and
  // ports, serving the configuration's trees.
  void StartHttpServers() {
    release_ = MakeListener(true);
    release_->Start();
    test_ = MakeListener(false);
    test_->Start();
    config_.SetTreeGates(&release_->GetRequestGate(), &test_->GetRequestGate());
  }
  void StopHttpServers() {
    config_.SetTreeGates(nullptr, nullptr);
    if (release_) release_->Stop(-1);
    if (test_) test_->Stop(-1);
    release_.reset();
    test_.reset();
  }
  HttpSessionFactory* GetReleaseHttpServer() { return release_.get(); }
  // The listener of the tree an update publishes into (test in test mode).
  HttpSessionFactory* GetActiveHttpServer() {
    return config_.IsTestMode() ? test_.get() : release_.get();
  }

  int SelfUpdates() const { return selfUpdates_.load(); }

 private:
  std::unique_ptr<HttpSessionFactory> MakeListener(bool release) {
    const int port = release ? config_.GetHttpServerPort() : config_.GetHttpServerPortTest();
    const std::string root = release ? config_.GetReleaseDir() : config_.GetTestDir();
    return std::make_unique<HttpSessionFactory>(config_.GetHttpServerIp(),
                                                static_cast<unsigned short>(port),
                                                config_.GetHttpServerMaxConnections(), root,
                                                release ? "release" : "test", HttpServerSettings());
  }

  QemConfig config_;
  CQemAsyncHandler events_;
  std::mutex mailLock_;  // protects mailRecorder_
  MailRecorder mailRecorder_;
  std::unique_ptr<MirrorMgr> mgr_;
  std::atomic<MirrorMgr*> mgrView_{nullptr};  // what GetMirrorMgr answers
  std::unique_ptr<HttpSessionFactory> release_;
  std::unique_ptr<HttpSessionFactory> test_;
  std::atomic<int> selfUpdates_{0};
};

}  // namespace enginetest
