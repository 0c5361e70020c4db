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

QemMirrorTask::~QemMirrorTask() {
  // A run a client asked for (updateMirrorAsync) and that never began: the
  // task goes with the scheduler when the service stops. The client learns
  // from its events that no run was made.
  if (interactive_.load()) TellRunNotMade(RunRefusedForStop());
}

void QemMirrorTask::TellRunNotMade(const Exception& refusal) {
  host_.GetAsyncHandler().PostErrorText(refusal.twhat());
  host_.GetAsyncHandler().Post(EventKind::kRunFailed);
}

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
  // Taken as the run begins: a client's request accepted while this run
  // ends (the marker is given back before its state is stored) is the next
  // run's, not wiped with this one's.
  const bool asked = interactive_.exchange(false);
  try {
    MarkAndStoreRunning();
    bool made = false;
    try {
      MirrorMgr& mgr = host_.GetMirrorMgr();
      made = asked ? RunAsked(mgr) : RunScheduled(mgr);
    } catch (const RunRefusedForStop& refused) {
      // A stop kept the run from beginning: neither the schedule nor the
      // client who asked for it may take it for made.
      QEM_LOG(kLogInfo, CQXMsg(g_msgTable, kMsgStoppedForShutdown).str());
      if (asked) TellRunNotMade(refused);
    }
    SetState(made ? kStateSuccess : kStateFailure);
  } catch (...) {
    SetState(kStateFailure);
    throw;
  }
}

bool QemMirrorTask::RunAsked(MirrorMgr& mgr) {
  // Accepted while nothing held the update; held now, the client learns
  // from its events that no run was made.
  try {
    bool ok = false;
    mgr.Update(ok, product_, false);
  } catch (const RunRefused& refused) {
    TellRunNotMade(refused);
  }
  return true;
}

bool QemMirrorTask::RunScheduled(MirrorMgr& mgr) {
  const std::chrono::milliseconds bound =
      std::chrono::duration_cast<std::chrono::milliseconds>(kShortHoldWaitLimit) /
      TestTimeDivisor();
  const auto begun = std::chrono::steady_clock::now();
  bool told = false;
  for (;;) {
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
