// QemMirrorTask -- the scheduled object that runs an update run: the
// scheduled task (persisted) and the interactive task (run on request).
#pragma once

#include <atomic>
#include <chrono>
#include <string>

#include "foundation/service_records.h"
#include "mirror/engine_host.h"
#include "scheduler/hoz_task_scheduled_object.h"

class Exception;
class MirrorMgr;

// Runs the host's MirrorMgr::Update on the task's own thread when due or
// asked to run now. The scheduler owns it once added.
class QemMirrorTask : public CHozTaskScheduledObject {
 public:
  // How long a scheduled run waits for a short hold of the update marker (a
  // commit, a change of the products or of the configuration) to end before
  // it gives up (divided by the test setting QEM_TEST_TIME_DIVISOR).
  static constexpr std::chrono::minutes kShortHoldWaitLimit{15};

  // `record` is the schedule (copied); `product` the update's product
  // filter ("" for all); with `persist` the record's schedule fields are
  // written to the host's configuration around each run. A persisted record
  // still marked in progress (the process died during a run) is stored as
  // failed. `host` must outlive the task.
  QemMirrorTask(EngineHost& host, const TaskRecord& record, const std::string& product,
                bool persist);
  // A run a client asked for that never began (the scheduler stopped the
  // task first, as the service does when it stops) is told as a run not
  // made, the same events as a refused one.
  ~QemMirrorTask() override;

  // Makes the next run a user request rather than a scheduled run. Any
  // thread; taken (cleared) as a run begins, so that a request made while
  // a run ends is the next run's.
  void SetInteractive() { interactive_.store(true); }

  // One update run: state 2 (and stored) before, 0 after a run, 1 (stored,
  // then rethrown) when the run throws. A run that the service's stop keeps
  // from beginning (RunRefusedForStop) is not made, state 1. A run a client
  // asked for that is refused (the update marker held, or the stop) has its
  // refusal posted as an error event followed by event 27 (run failed),
  // state 0 when the marker was held. A scheduled run refused because
  // another run holds the marker is skipped, state 0; one held up by a
  // short hold of this process waits for it to end
  // (MirrorMgr::AwaitShortHoldEnd, at most the wait limit) and then runs,
  // with its last run taken afresh; when the wait ends otherwise (the bound,
  // a cancel, a shutdown, a stop of this task) the run is not made, the
  // reason is logged and the state is 1.
  void Execute() override;

 private:
  // Sets the record's state under the task lock and stores the record when
  // persisted.
  void SetState(int state);
  // MarkRunning, and the record stored when persisted.
  void MarkAndStoreRunning();
  // The run a client asked for, on `mgr`; a refusal is told to the
  // clients (TellRunNotMade). Throws RunRefusedForStop and the run's
  // failures.
  bool RunAsked(MirrorMgr& mgr);
  // The scheduled run of Execute on `mgr`; false when it was not made
  // because a wait for a short hold ended without it. Throws
  // RunRefusedForStop and the run's failures.
  bool RunScheduled(MirrorMgr& mgr);
  // Tells the clients that the run one of them asked for was not made, and
  // why (`refusal`): an error event, then event 27 (run failed).
  void TellRunNotMade(const Exception& refusal);

  EngineHost& host_;
  const std::string product_;
  const bool persist_;
  std::atomic<bool> interactive_{false};
};
