// QemServ -- creation of the service object and its configuration, and the
// accessors through which the engine reaches the service's parts.
#include "service/qem_serv.h"

#include "foundation/install_paths.h"
#include "foundation/message_ids.h"
#include "foundation/msg_table.h"
#include "foundation/qem_async_handler.h"
#include "foundation/qem_config.h"
#include "http/http_session_factory.h"
#include "mirror/marker_hold.h"
#include "mirror/mirror_mgr.h"
#include "platform/event.h"
#include "platform/exception.h"
#include "platform/logger.h"
#include "platform/path_string.h"
#include "scheduler/scheduler.h"
#include "service/qem_command_communicator.h"
#include "service/status_mail.h"
#include "soap/soap_session_factory.h"

QemServ& QemServ::Instance() {
  // A function-local object: created once even when threads race, and a
  // creation that throws is retried by the next call.
  static QemServ service;
  return service;
}

QemServ::QemServ()
    : CSslService("qem", "Orvex Pexum", CQXMsg(g_msgTable, kMsgServiceDescription).c_str(),
                  nullptr),
      configPath_(CPathString(GetConfigDir()).getExtend("qem.conf")),
      config_(std::make_unique<QemConfig>(configPath_)),
      asyncHandler_(std::make_unique<CQemAsyncHandler>()) {}

QemServ::~QemServ() {
  // The manager's end waits for what holds the marker through it.
  startHold_.reset();
  SetMirrorMgr(nullptr);
}

MirrorMgr& QemServ::GetMirrorMgr() {
  MirrorMgr* mgr = mirrorMgrView_.load();
  if (mgr != nullptr) return *mgr;
  // The stop retired it: a client or a task asking meanwhile is told why.
  if (StopSignalled()) throw RunRefusedForStop();
  throw Exception(CQXMsg(g_msgTable, kMsgNoMirrorManager).str(), -1);
}

std::unique_ptr<MirrorMgr> QemServ::RetireMirrorMgr() {
  // Shut down while still registered: the running update's callbacks then
  // find the manager and end as a shutdown (3110), not as a server failure
  // that would try every other server and mail about each.
  if (mirrorMgr_) mirrorMgr_->Shutdown();
  mirrorMgrView_.store(nullptr);
  return std::move(mirrorMgr_);
}

void QemServ::SetMirrorMgr(std::unique_ptr<MirrorMgr> mgr) {
  if (mirrorMgr_) mirrorMgr_->Shutdown();  // still registered: see RetireMirrorMgr
  mirrorMgrView_.store(nullptr);
  mirrorMgr_.reset();
  mirrorMgr_ = std::move(mgr);
  mirrorMgrView_.store(mirrorMgr_.get());
}

void QemServ::NotifyByMail(const std::string& text, MailLevel level) {
  MailSender sender;
  {
    std::lock_guard<std::mutex> guard(mailLock_);
    sender = mailSender_;
  }
  if (sender) {
    sender(text, level);
    return;
  }
  try {
    StatusMail::Notify(*config_, text, level);
  } catch (const std::exception& e) {
    // A mail is never worth failing the caller's work.
    QEM_LOG(kLogError, "Status mail failed: " << e.what());
  }
}

void QemServ::CommitTestFiles() {
  GetMirrorMgr().CommitTestFiles([this] { DropAutoCommit(true); });
}

void QemServ::SetMailSenderForTest(MailSender sender) {
  std::lock_guard<std::mutex> guard(mailLock_);
  mailSender_ = std::move(sender);
}
