// Plain value records that cross the subsystems: AsyncEvent and TaskRecord.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

// The kinds of AsyncEvent. The numbers are what management clients receive
// ("m-asyncDataType") and never change; 9 is never posted.
enum class EventKind : int32_t {
  kStarted = 0,                  // service started, or a management session opened
  kStopping = 1,                 // service stopping
  kError = 2,                    // texts: the error text
  kWarning = 3,                  // texts: the warning text
  kInformation = 4,              // texts: the information text
  kRunStarted = 5,               // texts: "1" for a scheduled run, "0" otherwise
  kRunEnded = 6,                 // update run ended without failure
  kNoChanges = 7,                // the run found no changes
  kChanges = 8,                  // the run found changes (or was for one product)
  kProductBegins = 10,           // texts: product name, management id, display name
  kProductEnded = 11,            // as kProductBegins; also when every server failed
  kUnitUpdated = 12,             // as kProductBegins
  kUnitUpToDate = 13,            // as kProductBegins
  kDownloadBegins = 14,          // product texts, the file, its destination
  kDownloadProgress = 15,        // as kDownloadBegins, bytes done, total ("?" unknown)
  kDownloadDone = 16,            // as kDownloadBegins
  kVersionChanged = 17,          // product texts, entry name, old value, new value
  kProductAdded = 18,            // name, id, display name (only by a list merge)
  kProductRemoved = 19,          // name, id
  kUpdatedProductsTest = 20,     // names joined by "){,", ids joined by ","
  kUpdatedProductsRelease = 21,  // as kUpdatedProductsTest
  kProductUpdated = 22,          // product texts: the product had updated units
  kPublicationBegins = 23,       // publication of the temp tree begins
  kCommitDone = 24,              // commit of the test tree done
  kMasterIndexPhase = 25,        // the master-index phase of a run begins
  kUpdateRunning = 26,           // an update runs while a session opens
  kRunFailed = 27,               // update run failed
  kSchedulerChanged = 28,        // scheduler switched or schedule set
  kPasswordChanged = 29,         // management password changed
};

// One asynchronous event for the management sessions: a kind and nine texts.
// Unused texts stay empty.
struct AsyncEvent {
  AsyncEvent() : kind(-1) {}
  // An event of `k` whose first texts are `texts` (at most nine are kept),
  // the others empty.
  explicit AsyncEvent(EventKind k, std::initializer_list<std::string> texts = {});
  // A record as it came over the wire or from a test: any kind, all nine texts.
  AsyncEvent(int32_t k, const std::string& p1, const std::string& p2, const std::string& p3,
             const std::string& p4, const std::string& p5, const std::string& p6,
             const std::string& p7, const std::string& p8, const std::string& p9)
      : kind(k),
        param1(p1), param2(p2), param3(p3), param4(p4), param5(p5),
        param6(p6), param7(p7), param8(p8), param9(p9) {}

  int32_t kind;
  std::string param1, param2, param3, param4, param5, param6, param7, param8, param9;
};

// The command of a task: a name and ordered (name, value) parameters.
struct TaskCommand {
  std::string name;
  std::vector<std::pair<std::string, std::string>> parameters;
};

// Values of TaskRecord::periodicity.
enum TaskPeriodicityValue : int32_t {
  kPeriodOneTime = 0,
  kPeriodHourly = 1,
  kPeriodDaily = 2,
  kPeriodWeekly = 3,
  kPeriodMonthly = 4,
  kPeriodUserDefined = 5,
};

// Values of TaskRecord::state.
enum TaskExecutionStateValue : int32_t {
  kTaskExecSuccess = 0,
  kTaskExecFailure = 1,
  kTaskExecInProgress = 2,
  kTaskExecNotTime = 3,
};

// One scheduled task (the scheduled update, the interactive update, the
// automatic commit). Times are 32-bit seconds in the stored time base (UTC
// epoch seconds). Copies are deep: every field is a value.
struct TaskRecord {
  std::string name;
  uint32_t id = 0xFFFFFFFFu;
  TaskCommand command;
  int32_t periodicity = -1;
  int32_t state = -1;
  int32_t start = 0;
  int32_t lastRun = 0;
  std::string username;
  std::string password;
  uint32_t entity_id = 0;
  uint32_t userdefinedInterval = 0;
  uint32_t userdefinedIntervalSeconds = 0;
  uint32_t weekDays = 127;  // bit n = weekday n, Sunday = 0; 127 = every day
  int32_t creationTime = 0;
  bool doCatchUp = true;
  // The management client's offset from UTC in minutes west; -1 = none.
  int32_t clienttimezoneoffset = -1;
  // The server's own offset (minutes west) when the schedule was set; -1 =
  // not known (a schedule stored before it was kept). Not part of the
  // management interface's task: it tells a client in the server's zone
  // from one elsewhere (CHozTaskScheduledObject::ClientShiftOf).
  int32_t servertimezoneoffset = -1;
};
