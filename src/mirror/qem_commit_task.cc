// QemCommitTask -- the automatic commit's run and its failure report.
#include "mirror/qem_commit_task.h"

#include <exception>
#include <string>

#include "foundation/message_ids.h"
#include "foundation/msg_table.h"
#include "foundation/qem_async_handler.h"
#include "foundation/qem_config.h"
#include "mirror/mirror_mgr.h"
#include "platform/exception.h"
#include "platform/logger.h"

QemCommitTask::QemCommitTask(EngineHost& host, const TaskRecord& record)
    : CHozTaskScheduledObject(record), host_(host) {}

void QemCommitTask::ReportFailure(const std::string& text) {
  host_.NotifyByMail(CQXMsg(g_msgTable, kMsgCommitFailed).str(), MailLevel::kError);
  host_.GetAsyncHandler().PostErrorText(text);
  QEM_LOG(kLogError, text);
}

QemCommitTask::~QemCommitTask() = default;

void QemCommitTask::Execute() {
  try {
    host_.GetMirrorMgr().CommitTestFiles();
  } catch (const Exception& e) {
    ReportFailure(e.twhat());
  } catch (const std::exception& e) {
    ReportFailure(e.what());
  }
  pending_.store(false);
  try {
    host_.GetQemConfig().RemoveNextAutoCommit();
  } catch (const Exception& e) {
    // The next start-up would then run the commit again, which finds
    // nothing pending and only reports that.
    QEM_LOG(kLogError, "Cannot remove the stored automatic commit time: " << e.twhat());
  }
}
