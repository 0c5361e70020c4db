// QemServ -- the service's doors to update runs and to the update schedule.
#include <mutex>

#include "foundation/message_ids.h"
#include "foundation/msg_table.h"
#include "foundation/qem_config.h"
#include "foundation/service_records.h"
#include "mirror/mirror_mgr.h"
#include "mirror/qem_tasks.h"
#include "mirror/update_lib_product.h"
#include "platform/exception.h"
#include "platform/time_base.h"
#include "scheduler/scheduler.h"
#include "service/qem_serv.h"

LateCancel QemServ::RunUpdate(const std::string& product) {
  bool changed = false;  // not looked at: the run reports for itself
  return GetMirrorMgr().Update(changed, product, false);
}

LateCancel QemServ::RunUpdateForCommandLine() {
  try {
    return RunUpdate();
  } catch (const TransferFailure& e) {
    // The terminal is all a command-line run shows: the cause beside the
    // failure, not only in the log.
    if (e.cause().empty()) throw;
    throw Exception(e.WithCause(), e.code());
  }
}

void QemServ::CheckProductNeeded(const std::string& product) {
  if (!GetMirrorMgr().IsProductNeeded(product)) {
    throw Exception(CQXMsg(g_msgTable, kMsgNoMirroredProductNeeds, product).str(), -1);
  }
}

void QemServ::UpdateMirrorProduct(const std::string& product) {
  CheckProductNeeded(product);
  RunUpdate(product);
}

void QemServ::UpdateMirrorAsync() {
  GetMirrorMgr();  // message 3114 while there is no mirror manager
  MirrorMgr::CheckNotRunning();
  std::lock_guard<std::recursive_mutex> guard(taskLock_);
  if (interactiveTask_ == nullptr) {
    throw Exception(CQXMsg(g_msgTable, kMsgNoMirrorManager).str(), -1);
  }
  interactiveTask_->SetInteractive();
  interactiveTask_->SetRunNow();  // the scheduler starts it at its next check
}

void QemServ::UpdateMirrorProductAsync(const std::string& product) {
  CheckProductNeeded(product);
  // The interactive task updates every product: the named one among them.
  UpdateMirrorAsync();
}

void QemServ::CancelUpdate() { GetMirrorMgr().CancelUpdate(); }

TaskRecord QemServ::GetUpdateSchedule() {
  TaskRecord record = config_->GetSchedule();
  if (record.start == 0) {
    // Nothing stored yet: offer an hourly run from ten minutes on, every
    // day, without storing it.
    const int now = normalizeTime(Now());
    record.creationTime = now;
    record.periodicity = 1;
    record.start = now + 600;
    record.weekDays = 127;
  }
  return record;
}

void QemServ::SetUpdateSchedule(const TaskRecord& record) {
  switch (CHozTaskScheduledObject::FaultOfDays(record)) {
    case CHozTaskScheduledObject::DaysFault::kNone: break;
    case CHozTaskScheduledObject::DaysFault::kNoDays:
      throw Exception(CQXMsg(g_msgTable, kMsgScheduleNamesNoDay).str(), -1);
    case CHozTaskScheduledObject::DaysFault::kStartDayLeftOut:
      throw Exception(CQXMsg(g_msgTable, kMsgWeeklyStartDayLeftOut,
                             CHozTaskScheduledObject::StartWeekdayName(record))
                          .str(),
                      -1);
  }
  TaskRecord schedule = record;
  schedule.state = 3;  // not run yet
  std::lock_guard<std::mutex> changes(scheduleLock_);
  if (!RemoveScheduledTask()) throw Exception(CQXMsg(g_msgTable, kMsgScheduleDisabled).str(), -1);
  {
    std::lock_guard<std::recursive_mutex> guard(taskLock_);
    auto task = std::make_unique<QemMirrorTask>(*this, schedule, "", true);
    scheduledTask_ = task.get();
    scheduler_->AddObject(task.release());
  }
  config_->SetSchedule(schedule);
}
