// QemCommitTask -- the scheduled object of the automatic commit: commits the
// test tree to the release tree once, at its start time.
#pragma once

#include <atomic>
#include <string>

#include "foundation/service_records.h"
#include "mirror/engine_host.h"
#include "scheduler/hoz_task_scheduled_object.h"

// A one-time task built by the service when it schedules an automatic
// commit; the scheduler owns it once added. Pending from construction until
// its run has ended, successful or not.
class QemCommitTask : public CHozTaskScheduledObject {
 public:
  // `record`: a one-time record whose start is the time of the commit.
  // `host` must outlive the task.
  QemCommitTask(EngineHost& host, const TaskRecord& record);
  ~QemCommitTask() override;

  // True until the run has ended. Any thread.
  bool IsPending() const { return pending_.load(); }

  // Commits through the host's mirror manager. A failure is reported
  // here (mail of message 3159 at level error, the failure's text as an
  // error event and in the log) and not thrown. Either way the task then
  // stops being pending and the stored commit time is removed. Runs on the
  // task's thread.
  void Execute() override;

 private:
  // The commit failed with `text`: nobody waits on this thread, so the
  // administrator learns of it by mail, event and log.
  void ReportFailure(const std::string& text);

  EngineHost& host_;
  // Set by the constructor, cleared by Execute; read by the service's
  // pending query on other threads.
  std::atomic<bool> pending_{true};
};
