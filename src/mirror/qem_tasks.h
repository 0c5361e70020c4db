// QemMirrorTask -- the scheduled object that runs an update run: the
// scheduled task (persisted) and the interactive task (run on request).
#pragma once

#include <atomic>
#include <string>

#include "foundation/service_records.h"
#include "mirror/engine_host.h"
#include "scheduler/hoz_task_scheduled_object.h"

// Runs the host's MirrorMgr::Update on the task's own thread when due or
// asked to run now. The scheduler owns it once added.
class QemMirrorTask : public CHozTaskScheduledObject {
 public:
  // `record` is the schedule (copied); `product` the update's product
  // filter ("" for all); with `persist` the record's schedule fields are
  // written to the host's configuration around each run. A persisted record
  // still marked in progress (the process died during a run) is stored as
  // failed. `host` must outlive the task.
  QemMirrorTask(EngineHost& host, const TaskRecord& record, const std::string& product,
                bool persist);
  ~QemMirrorTask() override;

  // Makes the next run a user request rather than a scheduled run. Any
  // thread; cleared after every run.
  void SetInteractive() { interactive_.store(true); }

  // One update run: state 2 (and stored) before, 0 after, 1 (stored, then
  // rethrown) when the run throws. A run refused because the update marker
  // is held counts as success; when a client asked for it, its refusal is
  // posted as an error event followed by event 27 (run failed).
  void Execute() override;

 private:
  // Sets the record's state under the task lock and stores the record when
  // persisted.
  void SetState(int state);

  EngineHost& host_;
  const std::string product_;
  const bool persist_;
  std::atomic<bool> interactive_{false};
};
