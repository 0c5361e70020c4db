// QemCommitTask -- the automatic commit's run and its failure report.
#include "mirror/qem_commit_task.h"

#include <exception>
#include <string>

#include "foundation/message_ids.h"
#include "foundation/msg_table.h"
#include "foundation/qem_config.h"
#include "management/qem_async_handler.h"
#include "mirror/mirror_mgr.h"
#include "platform/exception.h"
#include "platform/logger.h"
#include "service/qem_serv.h"

namespace {

// The commit failed with `text`: nobody waits on this thread, so the
// administrator learns of it by mail, event and log.
void ReportFailure(const std::string& text) {
  QemServ& service = QemServ::Instance();
  service.NotifyByMail(CQXMsg(g_msgTable, kMsgCommitFailed).str(), 2);
  service.GetAsyncHandler().PostErrorText(text);
  QEM_LOG(kLogError, text);
}

}  // namespace

QemCommitTask::QemCommitTask(const TaskRecord& record) : CHozTaskScheduledObject(record) {}

QemCommitTask::~QemCommitTask() = default;

void QemCommitTask::Execute() {
  try {
    QemServ::Instance().GetMirrorMgr().CommitTestFiles();
  } catch (const Exception& e) {
    ReportFailure(e.twhat());
  } catch (const std::exception& e) {
    ReportFailure(e.what());
  }
  pending_.store(false);
  try {
    QemServ::Instance().GetQemConfig().RemoveNextAutoCommit();
  } catch (const Exception& e) {
    // The next start-up would then run the commit again, which finds
    // nothing pending and only reports that.
    QEM_LOG(kLogError, "Cannot remove the stored automatic commit time: " << e.twhat());
  }
}
