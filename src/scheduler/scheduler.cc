// CScheduler -- the one thread that starts scheduled objects when they are due.
#include "scheduler/scheduler.h"

#include <exception>
#include <utility>

#include "platform/logger.h"
#include "platform/time_base.h"
#include "scheduler/interval_object_base.h"

namespace {

// Most NextTime steps taken to get past now after a run; NextTime of the
// system's objects always gets there in one step, so more means a broken
// schedule that must not hold the list lock for ever.
constexpr int kMaxCatchUpSteps = 10000;

bool ByNextTime(const std::unique_ptr<CScheduledObjectBase>& a,
                const std::unique_ptr<CScheduledObjectBase>& b) {
  return a->GetNextTime() < b->GetNextTime();
}

}  // namespace

CScheduler::CScheduler(uint32_t check_interval_ms)
    : Thread(""), check_interval_ms_(check_interval_ms), wake_(EventMode::kManualReset) {
  Start();
}

CScheduler::~CScheduler() {
  Stop(-1);
  // Objects are taken out under the lock and stopped outside it, so that a
  // task that still adds or removes objects while it ends cannot deadlock
  // with us; anything it added meanwhile is collected by the next round.
  for (;;) {
    ObjectList all;
    {
      AutoLock lock(list_lock_);
      all.splice(all.end(), running_);
      all.splice(all.end(), waiting_);
      all.splice(all.end(), finished_);
      all.splice(all.end(), retired_);
    }
    if (all.empty()) break;
    for (auto& object : all) object->Stop(-1);
  }
}

void CScheduler::SignalStop() {
  Thread::SignalStop();
  wake_.Set();
}

int CScheduler::Run() {
  while (!CheckStop()) {
    // Right after starting objects, check again at once: more may be due.
    if (CheckObjects() > 0) continue;
    wake_.Wait(check_interval_ms_);
  }
  return 0;
}

void CScheduler::AddObject(CScheduledObjectBase* object) {
  if (object == nullptr) return;
  AutoLock lock(list_lock_);
  for (ObjectList* list : {&waiting_, &running_, &finished_}) {
    for (const auto& held : *list) {
      // Owning it twice would delete it twice.
      if (held.get() == object) return;
    }
  }
  std::unique_ptr<CScheduledObjectBase> owned(object);
  if (object->StartAtOnce()) {
    running_.push_back(std::move(owned));
    try {
      object->Reset();
      object->Start();
    } catch (const std::exception& e) {
      // Left in the running list: the next check finds it ended and
      // schedules it like any other.
      QEM_LOG(kLogError, "Scheduler: cannot start a task: " << e.what());
    }
    return;
  }
  if (object->next_time_ == -1) {
    const time_t now = object->ClientNow();
    object->next_time_ =
        CIntervalObjectBase::InStoredRange(now) ? object->NextTime(static_cast<int>(now)) : -1;
  }
  waiting_.push_back(std::move(owned));
}

bool CScheduler::RemoveObject(CScheduledObjectBase* object) {
  std::unique_ptr<CScheduledObjectBase> owned;
  {
    AutoLock lock(list_lock_);
    owned = Detach(object);
  }
  if (!owned) return false;
  // Stopped without the list lock: a running task may need that lock to
  // finish (a finishing update reschedules the automatic commit).
  if (!owned->Stop(-1)) {
    // Asked from the object's own thread, which cannot wait for itself.
    AutoLock lock(list_lock_);
    retired_.push_back(std::move(owned));
  }
  return true;
}

std::unique_ptr<CScheduledObjectBase> CScheduler::Detach(CScheduledObjectBase* object) {
  for (ObjectList* list : {&running_, &waiting_, &finished_}) {
    for (auto it = list->begin(); it != list->end(); ++it) {
      if (it->get() != object) continue;
      std::unique_ptr<CScheduledObjectBase> owned = std::move(*it);
      list->erase(it);
      return owned;
    }
  }
  return nullptr;
}

int CScheduler::CheckObjects() {
  AutoLock lock(list_lock_);
  DeleteEndedRetired();
  UpdateRunningObjects();
  const time_t now = Now();
  RescheduleWhenSetBack(now);
  // std::list::sort is stable; -1 (no next run time) sorts first.
  waiting_.sort(ByNextTime);
  RequeueRunNowObjects();

  int due = 0;
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    CScheduledObjectBase& object = **it;
    const int next = object.next_time_;
    const bool is_due = object.run_now_ || (next != -1 &&
                                            static_cast<time_t>(next) < now + object.client_shift_ &&
                                            !object.IsRunning());
    if (!is_due) {
      if (due > 0) break;
      ++it;
      continue;
    }
    auto current = it++;
    running_.splice(running_.end(), waiting_, current);
    ++due;
    if (CheckStop()) break;
    // Started while the list lock is held, so that no RemoveObject can
    // delete the object between the decision and the start.
    if (object.IsRunning()) continue;
    try {
      object.Reset();
      object.Start();
    } catch (const std::exception& e) {
      QEM_LOG(kLogError, "Scheduler: cannot start a task: " << e.what());
    }
  }
  return due;
}

void CScheduler::UpdateRunningObjects() {
  for (auto it = running_.begin(); it != running_.end();) {
    auto current = it++;
    CScheduledObjectBase& object = **current;
    if (object.IsRunning()) continue;
    const bool requested = object.run_now_.exchange(false);
    if (std::exchange(object.reschedule_, false)) {
      object.next_time_ = object.NextTimeFromSchedule();
    } else if (requested) {
      // A run on request keeps the regular next run time.
    } else {
      object.next_time_ = FollowingRunTime(object, object.next_time_);
    }
    ObjectList& to = object.next_time_ == -1 ? finished_ : waiting_;
    to.splice(to.end(), running_, current);
  }
}

void CScheduler::RescheduleWhenSetBack(time_t now) {
  const time_t last = std::exchange(last_check_, now);
  if (last == -1 || now >= last - kClockSetBackMargin) return;
  QEM_LOG(kLogInfo, "Scheduler: the clock went back by " << (last - now)
                                                         << " seconds; next run times follow "
                                                            "the schedules from the new time");
  for (auto& object : waiting_) {
    if (object->next_time_ != -1) object->next_time_ = object->NextTimeFromSchedule();
  }
  for (auto& object : running_) object->reschedule_ = true;
}

void CScheduler::DeleteEndedRetired() {
  retired_.remove_if([](const std::unique_ptr<CScheduledObjectBase>& object) {
    return !object->IsActive();
  });
}

void CScheduler::RequeueRunNowObjects() {
  for (auto it = finished_.begin(); it != finished_.end();) {
    auto current = it++;
    if ((*current)->run_now_) waiting_.splice(waiting_.end(), finished_, current);
  }
}

int CScheduler::FollowingRunTime(CScheduledObjectBase& object, int next) {
  int result = object.NextTime(next);
  for (int steps = 0; result != -1 && static_cast<time_t>(result) < object.ClientNow(); ++steps) {
    if (steps >= kMaxCatchUpSteps) {
      QEM_LOG(kLogWarning, "Scheduler: a task's schedule does not get past the current time; "
                           "the task runs only on request");
      return -1;
    }
    result = object.NextTime(result);
  }
  return result;
}
