// The scheduler thread with real task threads: run-now, due order, failing tasks, removal and shutdown.
#include "scheduler/scheduler.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../support/eventually.h"
#include "platform/exception.h"
#include "scheduler/hoz_task_scheduled_object.h"
#include "scheduler/interval_object_base.h"
#include "scheduler_test_support.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Eventually;

// Pause between checks in most tests; the run-now test keeps the default.
constexpr uint32_t kFastCheckMs = 20;

// A one-way gate that task threads wait at until the test opens it.
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    cond_.notify_all();
  }
  void Pass() {
    std::unique_lock<std::mutex> lock(mutex_);
    cond_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mutex_;  // protects open_
  std::condition_variable cond_;
  bool open_ = false;
};

// What a probe leaves behind; outlives the probe.
struct ProbeState {
  std::atomic<int> runs{0};
  std::atomic<bool> deleted{false};
  // What the probe saw of another one at its start: 0 not yet looked,
  // 1 running, 2 not running.
  std::atomic<int> saw_other{0};
};

// A task that counts its runs, then does what the test asks of it.
class ProbeTask : public CIntervalObjectBase {
 public:
  using Work = std::function<void(ProbeTask&)>;

  explicit ProbeTask(std::shared_ptr<ProbeState> state, Work work = {}, bool at_once = false)
      : state_(std::move(state)), work_(std::move(work)), at_once_(at_once) {}
  ~ProbeTask() override {
    Stop(-1);
    state_->deleted = true;
  }

  void Execute() override {
    ++state_->runs;
    if (work_) work_(*this);
  }
  bool StartAtOnce() override { return at_once_; }

 private:
  std::shared_ptr<ProbeState> state_;
  Work work_;
  bool at_once_;
};

class SchedulerTest : public sched_test::ClockFixture {
 protected:
  // A probe added to the scheduler; `first_run` -1 leaves it without a next
  // run time (it then runs only on request).
  ProbeTask* Add(std::shared_ptr<ProbeState> state, ProbeTask::Work work = {},
                 time_t first_run = -1, int interval = -1) {
    auto* task = new ProbeTask(std::move(state), std::move(work));
    task->SetInterval(interval, false);
    if (first_run != -1) task->InitNextTime(static_cast<int>(first_run));
    scheduler_->AddObject(task);
    return task;
  }

  // True once `task` has ended and the scheduler has dealt with its end.
  static bool Settled(const CScheduledObjectBase& task) { return !task.IsRunning() && !task.IsRunNow(); }

  // Declared before the scheduler, so that task threads still leaving the
  // gate when a test ends find it alive until the scheduler has stopped them.
  Gate gate_;
  std::unique_ptr<CScheduler> scheduler_;
};

TEST_F(SchedulerTest, RunNowStartsWithinASecondAndKeepsTheSchedule) {
  scheduler_ = std::make_unique<CScheduler>();  // the real one-second check
  const time_t now = Now();
  auto regular = std::make_shared<ProbeState>();
  auto on_request = std::make_shared<ProbeState>();
  ProbeTask* scheduled = Add(regular, {}, now + 3600, 3600);
  ProbeTask* interactive = Add(on_request);
  ASSERT_EQ(scheduled->GetNextTime(), now + 3600);
  ASSERT_EQ(interactive->GetNextTime(), -1);
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(regular->runs + on_request->runs, 0) << "nothing is due by time";

  const auto asked = std::chrono::steady_clock::now();
  scheduled->SetRunNow();
  interactive->SetRunNow();
  ASSERT_TRUE(Eventually([&] { return regular->runs == 1 && on_request->runs == 1; }));
  // Within a check or two of the request, not at the task's time; a loaded
  // machine may take longer than the one-second check itself.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);

  ASSERT_TRUE(Eventually([&] { return Settled(*scheduled) && Settled(*interactive); }));
  EXPECT_EQ(scheduled->GetNextTime(), now + 3600);
  EXPECT_EQ(interactive->GetNextTime(), -1);

  // Parked again after its run, the interactive task answers the next request.
  interactive->SetRunNow();
  ASSERT_TRUE(Eventually([&] { return on_request->runs == 2; }));
  EXPECT_EQ(regular->runs, 1);
}

TEST_F(SchedulerTest, ObjectsDueAtOneCheckStartInOrderOfTheirTimes) {
  scheduler_ = std::make_unique<CScheduler>(kFastCheckMs);
  const time_t t = Now();
  auto later_state = std::make_shared<ProbeState>();
  auto earlier_state = std::make_shared<ProbeState>();
  ProbeTask* earlier = nullptr;
  // Started second, the later object finds the earlier one already running
  // (it holds at the gate); started first, it would usually not.
  Add(later_state,
      [&](ProbeTask&) {
        later_state->saw_other = earlier->IsRunning() ? 1 : 2;
        gate_.Pass();
      },
      t + 20, 3600);
  earlier = Add(earlier_state, [&](ProbeTask&) { gate_.Pass(); }, t + 10, 3600);
  std::this_thread::sleep_for(5 * std::chrono::milliseconds(kFastCheckMs));
  ASSERT_EQ(later_state->runs + earlier_state->runs, 0);

  SetClock(t + 30);
  ASSERT_TRUE(Eventually([&] { return later_state->saw_other != 0 && earlier_state->runs == 1; }));
  EXPECT_EQ(later_state->saw_other, 1) << "the earlier object was started first";
  gate_.Open();
}

TEST_F(SchedulerTest, OverrunningObjectResumesOnItsGridWithoutCatchUp) {
  scheduler_ = std::make_unique<CScheduler>(kFastCheckMs);
  const time_t t = Now();
  auto state = std::make_shared<ProbeState>();
  // The run lasts three and a half periods.
  ProbeTask* task = Add(state, [&](ProbeTask&) { SetClock(t + 45); }, t + 10, 10);
  SetClock(t + 11);
  ASSERT_TRUE(Eventually([&] { return state->runs == 1 && task->GetNextTime() != t + 10; }));
  EXPECT_EQ(task->GetNextTime(), t + 50);
  std::this_thread::sleep_for(5 * std::chrono::milliseconds(kFastCheckMs));
  EXPECT_EQ(state->runs, 1);
}

// An hourly schedule whose runs the test counts and may hold at a gate.
class HourlyProbe : public CHozTaskScheduledObject {
 public:
  HourlyProbe(std::shared_ptr<ProbeState> state, Gate* gate)
      : CHozTaskScheduledObject(Hourly()), state_(std::move(state)), gate_(gate) {}
  void Execute() override {
    ++state_->runs;
    if (gate_ != nullptr) gate_->Pass();
  }

 private:
  static TaskRecord Hourly() {
    TaskRecord record;
    record.periodicity = kPeriodHourly;
    record.start = static_cast<int32_t>(sched_test::At("2024-05-06 00:00:00"));
    return record;
  }
  std::shared_ptr<ProbeState> state_;
  Gate* gate_;
};

// A clock set back by a day: waiting and running schedules resume at the
// schedule's next hour from the new time, not a day later; a small step
// back leaves the next run alone.
TEST_F(SchedulerTest, ClockSetBackResumesTheScheduleAtItsNextPoint) {
  using sched_test::At;
  scheduler_ = std::make_unique<CScheduler>(kFastCheckMs);
  SetClock("2024-05-10 12:30:00");
  auto waiting_state = std::make_shared<ProbeState>();
  auto running_state = std::make_shared<ProbeState>();
  auto* waiting = new HourlyProbe(waiting_state, nullptr);
  auto* running = new HourlyProbe(running_state, &gate_);
  scheduler_->AddObject(waiting);
  scheduler_->AddObject(running);
  ASSERT_EQ(waiting->GetNextTime(), At("2024-05-10 13:00:00"));

  SetClock("2024-05-10 12:29:10");  // within the margin
  std::this_thread::sleep_for(5 * std::chrono::milliseconds(kFastCheckMs));
  EXPECT_EQ(waiting->GetNextTime(), At("2024-05-10 13:00:00"));

  SetClock("2024-05-10 13:00:01");
  ASSERT_TRUE(Eventually([&] { return running_state->runs == 1 && waiting_state->runs == 1; }));
  ASSERT_TRUE(Eventually([&] { return waiting->GetNextTime() == At("2024-05-10 14:00:00"); }));

  SetClock("2024-05-09 13:00:05");
  ASSERT_TRUE(Eventually([&] { return waiting->GetNextTime() == At("2024-05-09 14:00:00"); }))
      << sched_test::Show(waiting->GetNextTime());
  gate_.Open();  // the run that went on while the clock was set back ends
  ASSERT_TRUE(Eventually([&] { return running->GetNextTime() == At("2024-05-09 14:00:00"); }))
      << sched_test::Show(running->GetNextTime());

  SetClock("2024-05-09 14:00:01");
  EXPECT_TRUE(Eventually([&] { return running_state->runs == 2 && waiting_state->runs == 2; }));
}

TEST_F(SchedulerTest, ThrowingTaskLeavesTheSchedulerRunning) {
  scheduler_ = std::make_unique<CScheduler>(kFastCheckMs);
  auto failing_state = std::make_shared<ProbeState>();
  auto other_state = std::make_shared<ProbeState>();
  ProbeTask* failing = Add(failing_state, [](ProbeTask&) { throw Exception("task failed"); });
  ProbeTask* other = Add(other_state);

  failing->SetRunNow();
  ASSERT_TRUE(Eventually([&] { return failing_state->runs == 1 && Settled(*failing); }));
  other->SetRunNow();
  failing->SetRunNow();
  ASSERT_TRUE(Eventually([&] { return other_state->runs == 1 && failing_state->runs == 2; }));
}

TEST_F(SchedulerTest, RunNowDuringARunIsConsumedWithoutASecondRun) {
  scheduler_ = std::make_unique<CScheduler>(kFastCheckMs);
  auto state = std::make_shared<ProbeState>();
  ProbeTask* task = Add(state, [&](ProbeTask&) { gate_.Pass(); });
  task->SetRunNow();
  ASSERT_TRUE(Eventually([&] { return state->runs == 1; }));
  task->SetRunNow();
  gate_.Open();
  ASSERT_TRUE(Eventually([&] { return Settled(*task); }));
  std::this_thread::sleep_for(5 * std::chrono::milliseconds(kFastCheckMs));
  EXPECT_EQ(state->runs, 1);
}

TEST_F(SchedulerTest, StartAtOnceObjectRunsWhenAdded) {
  scheduler_ = std::make_unique<CScheduler>(60000);  // no check would start it
  auto state = std::make_shared<ProbeState>();
  scheduler_->AddObject(new ProbeTask(state, {}, true));
  EXPECT_TRUE(Eventually([&] { return state->runs == 1; }));
}

TEST_F(SchedulerTest, RemovingAnObjectNeverAddedAnswersFalse) {
  scheduler_ = std::make_unique<CScheduler>(kFastCheckMs);
  auto state = std::make_shared<ProbeState>();
  ProbeTask stranger(state);
  EXPECT_FALSE(scheduler_->RemoveObject(&stranger));
  EXPECT_FALSE(state->deleted);
}

TEST_F(SchedulerTest, ParallelRemovalOfARunningObjectCompletes) {
  sched_test::WithWatchdog(30, [&] {
    scheduler_ = std::make_unique<CScheduler>(kFastCheckMs);
    auto victim_state = std::make_shared<ProbeState>();
    auto remover_state = std::make_shared<ProbeState>();
    auto added_state = std::make_shared<ProbeState>();
    auto doomed_state = std::make_shared<ProbeState>();
    ProbeTask* doomed = Add(doomed_state);
    std::atomic<bool> removed_by_task{false};

    // As a finishing update reschedules the automatic commit, the victim
    // needs the list lock on its way out while others wait for its end.
    ProbeTask* victim = Add(victim_state, [&](ProbeTask&) {
      gate_.Pass();
      scheduler_->AddObject(new ProbeTask(added_state));
      scheduler_->RemoveObject(doomed);
    });
    ProbeTask* remover = Add(remover_state, [&](ProbeTask&) {
      removed_by_task = scheduler_->RemoveObject(victim);
    });

    victim->SetRunNow();
    ASSERT_TRUE(Eventually([&] { return victim_state->runs == 1; }));
    remover->SetRunNow();
    ASSERT_TRUE(Eventually([&] { return remover_state->runs == 1; }));
    std::thread opener([&] {
      std::this_thread::sleep_for(100ms);
      gate_.Open();
    });
    const bool removed_by_main = scheduler_->RemoveObject(victim);
    opener.join();
    ASSERT_TRUE(Eventually([&] { return Settled(*remover); }));

    EXPECT_NE(removed_by_main, removed_by_task.load()) << "exactly one removal finds it";
    EXPECT_TRUE(victim_state->deleted);
    EXPECT_TRUE(doomed_state->deleted);
    EXPECT_FALSE(added_state->deleted);
  });
}

TEST_F(SchedulerTest, ObjectRemovingItselfIsDeletedAfterItsRun) {
  scheduler_ = std::make_unique<CScheduler>(kFastCheckMs);
  auto state = std::make_shared<ProbeState>();
  std::atomic<bool> found{false};
  ProbeTask* task = Add(state, [&](ProbeTask& self) { found = scheduler_->RemoveObject(&self); });
  task->SetRunNow();
  ASSERT_TRUE(Eventually([&] { return state->deleted.load(); }));
  EXPECT_TRUE(found);
  EXPECT_EQ(state->runs, 1);
}

TEST_F(SchedulerTest, DestructionWaitsForARunningObject) {
  sched_test::WithWatchdog(30, [&] {
    scheduler_ = std::make_unique<CScheduler>(kFastCheckMs);
    auto running_state = std::make_shared<ProbeState>();
    auto parked_state = std::make_shared<ProbeState>();
    std::atomic<bool> finished{false};
    ProbeTask* task = Add(running_state, [&](ProbeTask&) {
      gate_.Pass();
      std::this_thread::sleep_for(50ms);
      finished = true;
    });
    Add(parked_state);
    task->SetRunNow();
    ASSERT_TRUE(Eventually([&] { return running_state->runs == 1; }));
    std::thread opener([&] {
      std::this_thread::sleep_for(100ms);
      gate_.Open();
    });
    scheduler_.reset();
    opener.join();
    EXPECT_TRUE(finished);
    EXPECT_TRUE(running_state->deleted);
    EXPECT_TRUE(parked_state->deleted);
  });
}

}  // namespace
