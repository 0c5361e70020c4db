// Plain value records that cross the subsystems: AsyncEvent and TaskRecord.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// One asynchronous event for the management sessions: a kind and nine texts.
// Unused texts stay empty.
struct AsyncEvent {
  AsyncEvent() : kind(-1) {}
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
  int32_t clienttimezoneoffset = -1;
};
