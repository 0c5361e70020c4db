// QemMirrorTask -- an update run as a scheduled task with its stored state.
#include "mirror/qem_tasks.h"

#include <sstream>

#include "foundation/mail_level.h"
#include "foundation/message_ids.h"
#include "foundation/msg_table.h"
#include "foundation/qem_async_handler.h"
#include "foundation/qem_config.h"
#include "foundation/service_records.h"
#include "mirror/mirror_mgr.h"
#include "platform/critical_section.h"
#include "platform/exception.h"
#include "platform/logger.h"
#include "platform/sync_object.h"
#include "platform/test_setting.h"

namespace {
constexpr int kStateSuccess = 0;
constexpr int kStateFailure = 1;
constexpr int kStateInProgress = 2;

// The line that says why a scheduled run held up by `holder` (the text of
// its refusal) is not made after its wait ended as `end`; "" when the run
// goes on. A cancel has said so itself (MirrorMgr::CancelUpdate).
std::string UnmadeRunText(HoldWait end, const std::string& holder,
                          std::chrono::milliseconds bound) {
  switch (end) {
    case HoldWait::kEnded:
    case HoldWait::kCancelled:
      return "";
    case HoldWait::kShuttingDown:
      return CQXMsg(g_msgTable, kMsgStoppedForShutdown).str();
    case HoldWait::kStopped:
      return CQXMsg(g_msgTable, kMsgWaitingScheduledRunStopped).str();
    case HoldWait::kTimedOut: {
      const auto seconds = std::chrono::duration_cast<std::chrono::duration<double>>(bound);
      std::ostringstream shown;
      shown << seconds.count();
      return CQXMsg(g_msgTable, kMsgScheduledRunHeldTooLong, shown.str(), holder).str();
    }
  }
  return "";
}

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

void QemMirrorTask::MarkAndStoreRunning() {
  MarkRunning();
  if (persist_) host_.GetQemConfig().SetSchedule(GetTaskRecord());
}

void QemMirrorTask::Execute() {
  try {
    MarkAndStoreRunning();
    MirrorMgr& mgr = host_.GetMirrorMgr();
    bool made = true;
    if (interactive_.load()) {
      try {
        bool ok = false;
        mgr.Update(ok, product_, false);
      } catch (const RunRefused& refused) {
        // The run a client asked for (updateMirrorAsync) was accepted while
        // nothing held the update, and finds it held now: the client learns
        // from its events that no run was made.
        host_.GetAsyncHandler().PostErrorText(refused.twhat());
        host_.GetAsyncHandler().Post(EventKind::kRunFailed);
      }
    } else {
      made = RunScheduled(mgr);
    }
    SetState(made ? kStateSuccess : kStateFailure);
    interactive_.store(false);
  } catch (...) {
    interactive_.store(false);
    SetState(kStateFailure);
    throw;
  }
}

bool QemMirrorTask::RunScheduled(MirrorMgr& mgr) {
  const std::chrono::milliseconds bound =
      std::chrono::duration_cast<std::chrono::milliseconds>(kShortHoldWaitLimit) /
      TestTimeDivisor();
  const auto begun = std::chrono::steady_clock::now();
  bool told = false;
  for (;;) {
    // A manager that stops makes no run, and says nothing of it: the
    // schedule must not take that for a run made.
    if (mgr.IsShuttingDown() || host_.IsStopAsked()) {
      QEM_LOG(kLogInfo, CQXMsg(g_msgTable, kMsgStoppedForShutdown).str());
      return false;
    }
    try {
      bool ok = false;
      mgr.Update(ok, product_, true);
      return true;
    } catch (const RunRefused& refused) {
      // Another run mirrors just now: this one would only repeat it.
      if (!IsShortHold(refused.holder())) return true;
      // A commit or a change holds the update for moments: the run is made
      // once it has ended, not lost until the next time.
      if (!told) {
        QEM_LOG(kLogInfo, CQXMsg(g_msgTable, kMsgScheduledRunAwaitsHold, refused.twhat()).str());
        told = true;
      }
      const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - begun);
      const HoldWait end = mgr.AwaitShortHoldEnd(bound - waited, [this] { return CheckStop(); });
      if (end != HoldWait::kEnded) {
        const std::string text = UnmadeRunText(end, refused.twhat(), bound);
        if (end == HoldWait::kTimedOut) {
          QEM_LOG(kLogError, text);
          host_.NotifyByMail(text, MailLevel::kError);
        } else if (!text.empty()) {
          QEM_LOG(kLogInfo, text);
        }
        return false;
      }
      // The last run is when the run is made, not when it fell due.
      MarkAndStoreRunning();
    }
  }
}
