// QemServ -- the service's doors to update runs and to the update schedule.
#include <cstdint>
#include <mutex>
#include <string>

#include "foundation/message_ids.h"
#include "foundation/msg_table.h"
#include "foundation/qem_config.h"
#include "foundation/service_records.h"
#include "mirror/mirror_mgr.h"
#include "mirror/qem_tasks.h"
#include "mirror/update_lib_product.h"
#include "platform/exception.h"
#include "platform/logger.h"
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
  // Accepted during a stop, the run would never be made: the scheduler
  // that is to start it goes first.
  GetMirrorMgr().CheckNotStopping();  // message 3114 while there is no mirror manager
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

namespace {

// An interval in whole hours and the seconds beyond them ("168 hours",
// "1 hour and 30 seconds").
std::string IntervalText(int64_t seconds) {
  const int64_t hours = seconds / 3600;
  const int64_t rest = seconds % 3600;
  auto count = [](int64_t n, const char* unit) {
    return std::to_string(n) + " " + unit + (n == 1 ? "" : "s");
  };
  if (rest == 0) return count(hours, "hour");
  if (hours == 0) return count(rest, "second");
  return count(hours, "hour") + " and " + count(rest, "second");
}

// Why `record` never runs on one of its days after its start, in one line;
// "" when it does.
std::string DaysFaultText(const TaskRecord& record) {
  using Fault = CHozTaskScheduledObject::DaysFault;
  const char* weekday = CHozTaskScheduledObject::StartWeekdayName(record);
  switch (CHozTaskScheduledObject::FaultOfDays(record)) {
    case Fault::kNone:
      return "";
    case Fault::kNoDays:
      return CQXMsg(g_msgTable, kMsgScheduleNamesNoDay).str();
    case Fault::kStartDayLeftOut:
      return CQXMsg(g_msgTable, kMsgWeeklyStartDayLeftOut, weekday).str();
    case Fault::kIntervalMissesDays:
      return CQXMsg(g_msgTable, kMsgIntervalMissesDays,
                    IntervalText(CHozTaskScheduledObject::IntervalOf(record)), weekday)
          .str();
  }
  return "";
}

// Logs that `record`'s user-defined interval parks it, when it does.
void WarnOfUnusableInterval(const TaskRecord& record) {
  if (CHozTaskScheduledObject::IntervalOf(record) != 0) return;
  // The record's fields are signed 32-bit on the wire.
  QEM_LOG(kLogWarning,
          CQXMsg(g_msgTable, kMsgScheduleIntervalUnusable,
                 CQXMsgParam(static_cast<int32_t>(record.userdefinedInterval), 10),
                 CQXMsgParam(static_cast<int32_t>(record.userdefinedIntervalSeconds), 10))
              .str());
}

}  // namespace

void QemServ::WarnOfStoredSchedule(const TaskRecord& record) {
  WarnOfUnusableInterval(record);
  const std::string fault = DaysFaultText(record);
  if (!fault.empty()) {
    QEM_LOG(kLogWarning, CQXMsg(g_msgTable, kMsgStoredScheduleNeverRuns, fault).str());
  }
}

void QemServ::SetUpdateSchedule(const TaskRecord& record) {
  const std::string fault = DaysFaultText(record);
  if (!fault.empty()) throw Exception(fault, -1);
  TaskRecord schedule = record;
  schedule.state = 3;  // not run yet
  // Kept so that a client in this zone is told from one elsewhere by the
  // offset it had when it set the schedule (ClientShiftOf).
  schedule.servertimezoneoffset = getTimezone();
  WarnOfUnusableInterval(schedule);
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
