// QemMirrorTask -- an update run as a scheduled task with its stored state.
#include "mirror/qem_tasks.h"

#include "foundation/qem_async_handler.h"
#include "foundation/qem_config.h"
#include "foundation/service_records.h"
#include "mirror/mirror_mgr.h"
#include "platform/critical_section.h"
#include "platform/exception.h"
#include "platform/logger.h"
#include "platform/sync_object.h"

namespace {
constexpr int kStateSuccess = 0;
constexpr int kStateFailure = 1;
constexpr int kStateInProgress = 2;
}  // namespace

QemMirrorTask::QemMirrorTask(EngineHost& host, const TaskRecord& record, const std::string& product,
                             bool persist)
    : CHozTaskScheduledObject(record), host_(host), product_(product), persist_(persist) {
  if (persist_ && record.state == kStateInProgress) {
    // No run of this process is under way yet: the run that stored this
    // state died with its process and never reported an end.
    SetState(kStateFailure);
  }
}

QemMirrorTask::~QemMirrorTask() = default;

void QemMirrorTask::SetState(int state) {
  TaskRecord copy;
  {
    AutoLock lock(TaskLock());  // the task lock guards the record
    Record().state = state;
    copy = Record();
  }
  if (persist_) host_.GetQemConfig().SetSchedule(copy);
}

void QemMirrorTask::Execute() {
  try {
    MarkRunning();
    if (persist_) host_.GetQemConfig().SetSchedule(GetTaskRecord());
    bool ok = false;
    const bool asked = interactive_.load();
    try {
      host_.GetMirrorMgr().Update(ok, product_, !asked);
    } catch (const RunRefused& refused) {
      // The run a client asked for (updateMirrorAsync) was accepted while
      // nothing held the update, and finds it held now: the client learns
      // from its events that no run was made. A scheduled run just waits
      // for its next time.
      if (asked) {
        host_.GetAsyncHandler().PostErrorText(refused.twhat());
        host_.GetAsyncHandler().Post(EventKind::kRunFailed);
      }
    }
    SetState(kStateSuccess);
    interactive_.store(false);
  } catch (...) {
    interactive_.store(false);
    SetState(kStateFailure);
    throw;
  }
}
