// Scheduled runs of the running daemon under a fake wall clock that the test
// sets and jumps (libfaketime): daily, weekday and monthly schedules across
// daylight-saving changes, schedules set with a console's own time-zone
// offset, a clock set back, and schedules whose days never come.
#include <glob.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../fixtures/fixture_server.h"
#include "../scheduler/scheduler_test_support.h"
#include "../soap/soap_test_client.h"
#include "../support/eventually.h"
#include "../support/occurrences.h"
#include "../support/soap_reply.h"
#include "program_fixture.h"

namespace {

using namespace programtest;
using sched_test::At;
using testsupport::Element;
using testsupport::Fault;

// The preload library of Debian's faketime package, "" when it is missing.
std::string FakeTimeLibrary() {
  glob_t found{};
  std::string path;
  if (glob("/usr/lib/*/faketime/libfaketimeMT.so.1", 0, nullptr, &found) == 0 &&
      found.gl_pathc > 0) {
    path = found.gl_pathv[0];
  }
  globfree(&found);
  return path;
}

// The daemon's wall clock: a file that libfaketime reads at every clock call
// of the daemon, holding the offset from the real clock, so the fake clock
// runs at real speed from each time the test sets.
class FakeClock {
 public:
  explicit FakeClock(std::string path) : path_(std::move(path)) { Set(time(nullptr)); }

  // The daemon's clock reads `fake` from now on. Written under a temporary
  // name and renamed, so that the daemon never reads half an offset.
  void Set(time_t fake) {
    offset_ = fake - time(nullptr);
    testsupport::WriteText(path_ + ".new", (offset_ < 0 ? "" : "+") + std::to_string(offset_));
    std::filesystem::rename(path_ + ".new", path_);
  }
  time_t Now() const { return time(nullptr) + offset_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  time_t offset_ = 0;
};

// One setting of the fake clock and what it leads to: a run logged in the
// minute `run` (local "YYYY-MM-DD HH:MM"), or, with nullptr, none while a few
// seconds pass.
struct Step {
  const char* clock;  // as sched_test::At reads it, in the case's zone
  const char* run;
};

// A table case's name as its test's name.
template <typename Case>
std::string CaseName(const ::testing::TestParamInfo<Case>& param_info) {
  return param_info.param.name;
}

struct ClockCase {
  const char* name;
  const char* zone;
  const char* schedule;  // keys of the stored schedule
  const char* started;   // the daemon's clock when it starts
  std::vector<Step> steps;
};

std::ostream& operator<<(std::ostream& out, const ClockCase& c) { return out << c.name; }

const ClockCase kCases[] = {
    // Set in winter: the night of the spring change has no 02:30, so the run
    // comes when the gap ends; the day after, 02:30 again (not 03:30).
    {.name = "DailySetInWinterAcrossSpringChange",
     .zone = "Europe/Berlin",
     .schedule = "periodicity=2 start=2024-01-10T02:30:00 weekdays=127",
     .started = "2024-03-30 12:00:00",
     .steps = {{"2024-03-31 01:59:58", "2024-03-31 03:00"},
               {"2024-04-01 02:29:58", "2024-04-01 02:30"}}},
    // The night of the fall change shows 02:30 twice: one run, at the first.
    {.name = "DailySetInWinterAcrossFallChange",
     .zone = "Europe/Berlin",
     .schedule = "periodicity=2 start=2024-01-10T02:30:00 weekdays=127",
     .started = "2024-10-26 12:00:00",
     .steps = {{"2024-10-27 00:29:58Z", "2024-10-27 02:30"},
               {"2024-10-27 01:29:58Z", nullptr},
               {"2024-10-28 02:29:58", "2024-10-28 02:30"}}},
    // Monthly follows the rule of daily on both nights (Berlin 2027).
    {.name = "MonthlyAcrossSpringChange",
     .zone = "Europe/Berlin",
     .schedule = "periodicity=4 start=2027-01-28T02:30:00 weekdays=127",
     .started = "2027-03-27 12:00:00",
     .steps = {{"2027-03-28 01:59:58", "2027-03-28 03:00"}}},
    {.name = "MonthlyAcrossFallChange",
     .zone = "Europe/Berlin",
     .schedule = "periodicity=4 start=2027-01-31T02:30:00 weekdays=127",
     .started = "2027-10-30 12:00:00",
     .steps = {{"2027-10-31 00:29:58Z", "2027-10-31 02:30"}, {"2027-10-31 01:29:58Z", nullptr}}},
    // Stored by an earlier version with a console's winter offset, without
    // the daemon's own: it keeps its clock time in summer.
    {.name = "StoredWithWinterOffsetInSummer",
     .zone = "Europe/Berlin",
     .schedule = "periodicity=2 start=2027-01-11T02:30:00 weekdays=127 clienttimezoneoffset=-60",
     .started = "2027-05-09 12:00:00",
     .steps = {{"2027-05-10 02:29:58", "2027-05-10 02:30"}}},
    // Monday to Friday at 00:30, set in summer: after the change the runs
    // stay on those nights, none on Sunday evening.
    {.name = "MonToFriNightsAfterFallChange",
     .zone = "America/New_York",
     .schedule = "periodicity=2 start=2024-07-01T00:30:00 weekdays=62",
     .started = "2024-11-01 12:00:00",
     .steps = {{"2024-11-03 23:29:58", nullptr},
               {"2024-11-04 00:29:58", "2024-11-04 00:30"},
               {"2024-11-05 00:29:58", "2024-11-05 00:30"},
               {"2024-11-06 00:29:58", "2024-11-06 00:30"},
               {"2024-11-07 00:29:58", "2024-11-07 00:30"},
               {"2024-11-08 00:29:58", "2024-11-08 00:30"}}},
};

// A daemon under a fake clock, with a stored schedule.
class FakeClockDaemonTest : public DaemonTest {
 protected:
  // The stored schedule of `keys` ("periodicity=2 start=2024-01-10T02:30:00
  // weekdays=127"; the start in the current zone's local time) as a
  // configuration section, the scheduler on.
  static std::string ScheduleSection(const std::string& keys) {
    std::ostringstream section;
    section << "  <section name=\"qem.scheduler\">\n"
            << "    <key name=\"enable\" value=\"true\"/>\n"
            << "    <key name=\"state\" value=\"3\"/>\n";
    std::istringstream fields(keys);
    for (std::string field; fields >> field;) {
      const size_t equals = field.find('=');
      std::string name = field.substr(0, equals);
      std::string value = field.substr(equals + 1);
      if (name == "start") {
        value[value.find('T')] = ' ';
        value = std::to_string(At(value.c_str()));
      }
      section << "    <key name=\"" << name << "\" value=\"" << value << "\"/>\n";
    }
    section << "  </section>\n";
    return section.str();
  }

  // The daemon's configuration with the stored schedule of `keys` (see
  // ScheduleSection) and a product selected, so that each run gets as far as
  // its start; its update server is `server`, or without one a port where
  // nothing listens, so that the run ends right after.
  void WriteScheduleConfig(const std::string& keys, const std::string& server = "") {
    WriteDaemonConfig(server.empty()
                          ? "http://127.0.0.1:" + std::to_string(testsupport::FreePort()) + "/"
                          : server,
                      ScheduleSection(keys));
    SelectPlainFiles();
  }

  // Starts the daemon in `zone` with its wall clock at `started`, and the
  // environment variables `env` set in addition.
  pid_t StartUnderFakeClock(const char* zone, time_t started,
                            std::vector<std::pair<std::string, std::string>> env = {}) {
    const std::string library = FakeTimeLibrary();
    EXPECT_NE(library, "") << "libfaketime is missing (Debian's faketime package)";
    clock_.Set(started);
    // The daemon waits on the monotonic clock, which stays real; file times
    // stay real too. An address-sanitised daemon accepts the preload.
    const char* asan = getenv("ASAN_OPTIONS");
    env.insert(env.end(), {{"TZ", zone},
                           {"LD_PRELOAD", library},
                           {"FAKETIME_TIMESTAMP_FILE", clock_.path()},
                           {"FAKETIME_NO_CACHE", "1"},
                           {"FAKETIME_DONT_FAKE_MONOTONIC", "1"},
                           {"NO_FAKE_STAT", "1"},
                           {"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") +
                                                ":verify_asan_link_order=0"}});
    return StartDaemon(env);
  }

  // The local times (to the minute) of the scheduled runs the log shows.
  std::vector<std::string> Runs() const {
    std::vector<std::string> runs;
    std::istringstream lines(Log());
    for (std::string line; std::getline(lines, line);) {
      if (line.find("Scheduled update started.") != std::string::npos) {
        runs.push_back(line.substr(0, 16));
      }
    }
    return runs;
  }

  // Lets the fake clock run `seconds` past what it reads now.
  void Pass(int seconds) {
    const time_t until = clock_.Now() + seconds;
    while (clock_.Now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  // Sets the fake clock to each step's time in turn and checks that the
  // scheduled runs are those the steps name, in order.
  void FollowSteps(const std::vector<Step>& steps) {
    std::vector<std::string> expected;
    for (const Step& step : steps) {
      clock_.Set(At(step.clock));
      if (step.run == nullptr) {
        // Nothing to wait for: a few of the scheduler's one-second checks.
        Pass(4);
        EXPECT_EQ(Runs(), expected) << "after " << step.clock << "\n" << Log();
        continue;
      }
      expected.push_back(step.run);
      ASSERT_TRUE(testsupport::Eventually([&] { return Runs().size() >= expected.size(); },
                                          std::chrono::seconds(60)))
          << "no run after " << step.clock << "\n"
          << Log();
      ASSERT_EQ(Runs(), expected) << "after " << step.clock << "\n" << Log();
    }
  }

  // One request to the daemon's management port in a session; the reply.
  std::string Call(const std::string& body, const std::string& user) {
    RawSoapClient client(static_cast<uint16_t>(soapPort_));
    const RawReply reply = client.Call(Envelope(body, "<userData>" + user + "</userData>"));
    return reply.ok ? reply.body : "<no reply>";
  }

  // A management session (root on loopback needs no password here).
  std::string Login() {
    return Element(Call("<QEM:initialize2><strPassword></strPassword></QEM:initialize2>",
                        "ClientType=console"),
                   "sessionID");
  }

  // The setUpdateSchedule request of a console: `periodicity` (a name),
  // the start (local time, as At reads it), an interval of `hours`, the
  // days and the console's time-zone offset (minutes west).
  static std::string ScheduleRequest(const char* periodicity, const char* start, int hours,
                                     int weekDays, int offset) {
    return std::string("<QEM:setUpdateSchedule><schedule><name>console</name><periodicity>") +
           periodicity + "</periodicity><start>" + std::to_string(At(start)) +
           "</start><userdefinedInterval>" + std::to_string(hours) +
           "</userdefinedInterval><weekDays>" + std::to_string(weekDays) +
           "</weekDays><clienttimezoneoffset>" + std::to_string(offset) +
           "</clienttimezoneoffset></schedule></QEM:setUpdateSchedule>";
  }

  FakeClock clock_{root_ + "/faketime"};
};

class ScheduleClockTest : public FakeClockDaemonTest,
                          public ::testing::WithParamInterface<ClockCase> {};

TEST_P(ScheduleClockTest, RunsAtTheScheduledClockTimes) {
  const ClockCase& c = GetParam();
  const sched_test::ZoneScope zone(c.zone);
  WriteScheduleConfig(c.schedule);
  const pid_t daemon = StartUnderFakeClock(c.zone, At(c.started));
  ASSERT_GT(daemon, 0);
  const Reaper reaper{daemon};
  FollowSteps(c.steps);
}

INSTANTIATE_TEST_SUITE_P(Schedules, ScheduleClockTest, ::testing::ValuesIn(kCases),
                         CaseName<ClockCase>);

// Daily at 02:30 set by a console in the daemon's zone (Berlin) with its own
// offset, minutes west: it runs at 02:30 in either season, as one set without
// an offset. The schedule is set the evening before a change; what
// getUpdateSchedule answers is what the console sent.
struct ConsoleCase {
  const char* name;
  const char* started;  // the daemon's clock when it starts and the console sets
  const char* start;    // the schedule's start
  int offset;           // the console's
  std::vector<Step> steps;
};

std::ostream& operator<<(std::ostream& out, const ConsoleCase& c) { return out << c.name; }

const ConsoleCase kConsoleCases[] = {
    // Set in winter with the winter offset: the spring night runs when the
    // gap ends, the summer nights at 02:30.
    {.name = "SetInWinterWithTheWinterOffset",
     .started = "2027-03-27 23:00:00",
     .start = "2027-03-27 02:30:00",
     .offset = -60,
     .steps = {{"2027-03-28 01:59:58", "2027-03-28 03:00"},
               {"2027-03-29 02:29:58", "2027-03-29 02:30"}}},
    // Set in summer with the summer offset: the fall night runs once, at the
    // first 02:30, the winter nights at 02:30.
    {.name = "SetInSummerWithTheSummerOffset",
     .started = "2027-10-30 23:00:00",
     .start = "2027-07-01 02:30:00",
     .offset = -120,
     .steps = {{"2027-10-31 00:29:58Z", "2027-10-31 02:30"},
               {"2027-10-31 01:29:58Z", nullptr},
               {"2027-11-01 02:29:58", "2027-11-01 02:30"}}},
    // The same with a start of last winter, as a console sends back the
    // schedule it read with the offset it has today.
    {.name = "SetInSummerWithTheSummerOffsetAndAWinterStart",
     .started = "2027-10-30 23:00:00",
     .start = "2027-01-11 02:30:00",
     .offset = -120,
     .steps = {{"2027-10-31 00:29:58Z", "2027-10-31 02:30"},
               {"2027-11-01 02:29:58", "2027-11-01 02:30"}}},
};

class ConsoleOffsetTest : public FakeClockDaemonTest,
                          public ::testing::WithParamInterface<ConsoleCase> {};

TEST_P(ConsoleOffsetTest, KeepsTheClockTimeAcrossDaylightSaving) {
  const ConsoleCase& c = GetParam();
  const sched_test::ZoneScope zone("Europe/Berlin");
  WriteScheduleConfig("periodicity=0 start=2037-01-01T00:00:00 weekdays=127");
  const pid_t daemon = StartUnderFakeClock("Europe/Berlin", At(c.started));
  ASSERT_GT(daemon, 0);
  const Reaper reaper{daemon};
  const std::string session = Login();
  const std::string set = Call(ScheduleRequest("DAILY", c.start, 0, 127, c.offset), session);
  ASSERT_EQ(Fault(set).first, "") << set;
  const std::string read = Call("<QEM:getUpdateSchedule/>", session);
  EXPECT_EQ(Element(read, "start"), std::to_string(At(c.start))) << read;
  EXPECT_EQ(Element(read, "clienttimezoneoffset"), std::to_string(c.offset)) << read;
  FollowSteps(c.steps);
}

INSTANTIATE_TEST_SUITE_P(Consoles, ConsoleOffsetTest, ::testing::ValuesIn(kConsoleCases),
                         CaseName<ConsoleCase>);

// A one-time run that falls due while a setConfig holds the update (held
// there by the test) waits, in progress, and is made once the change has
// ended. A cancel during the wait, its bound (shortened here) and a stop of
// the daemon each end it without a run, which is recorded as a failure and
// never as a success; the run is never logged as skipped.
struct HeldCase {
  const char* name;
  enum class End { kChangeEnds, kCancel, kBound, kStop } end;
  const char* said;   // the line that says why no run is made ("" for none)
  const char* state;  // the schedule's state in the end
};

std::ostream& operator<<(std::ostream& out, const HeldCase& c) { return out << c.name; }

const HeldCase kHeldCases[] = {
    {"MadeWhenTheChangeEnds", HeldCase::End::kChangeEnds, "", "TASK-EXEC-SUCCESS"},
    {"CancelledWhileItWaits", HeldCase::End::kCancel,
     "The scheduled update that waited for the update to be free was cancelled; it does not run.",
     "TASK-EXEC-FAILURE"},
    {"GivesUpAtItsBound", HeldCase::End::kBound,
     "The scheduled update did not run: the update was still held after 0.9 seconds of waiting "
     "(A configuration change (setConfig) is being applied",
     "TASK-EXEC-FAILURE"},
    {"EndedByAStop", HeldCase::End::kStop,
     "The update was stopped because the service is shutting down.", "TASK-EXEC-FAILURE"},
};

class HeldScheduledRunTest : public FakeClockDaemonTest,
                             public ::testing::WithParamInterface<HeldCase> {};

TEST_P(HeldScheduledRunTest, WaitsForTheChangeAndIsNeverASuccessWithoutARun) {
  const HeldCase& c = GetParam();
  using End = HeldCase::End;
  const sched_test::ZoneScope zone("Europe/Berlin");
  FixtureServer updates;
  WriteScheduleConfig("periodicity=0 start=2030-01-01T13:00:00 weekdays=127", updates.url());
  const std::string gate = root_ + "/change.gate";
  testsupport::WriteText(gate, "");
  std::vector<std::pair<std::string, std::string>> env = {
      {"QEM_TEST_PAUSE_POINT", "config-change-held"}, {"QEM_TEST_PAUSE_FILE", gate}};
  // The bound of 15 minutes becomes 0.9 s.
  if (c.end == End::kBound) env.emplace_back("QEM_TEST_TIME_DIVISOR", "1000");
  const pid_t daemon = StartUnderFakeClock("Europe/Berlin", At("2030-01-01 12:00:00"), env);
  ASSERT_GT(daemon, 0);
  Reaper reaper{daemon};
  const std::string session = Login();
  std::string changed;
  std::thread holder([&] {
    changed = Call(
        "<QEM:setConfig><c><sections><name>qem.communication</name><parameters><name>"
        "download_retries</name><value>0</value></parameters></sections></c></QEM:setConfig>",
        session);
  });
  // However the test ends, the change goes on and its request returns.
  struct Release {
    const std::string& gate;
    std::thread& holder;
    ~Release() {
      fs::remove(gate);
      holder.join();
    }
  } release{gate, holder};
  ASSERT_TRUE(testsupport::Eventually([&] { return fs::exists(gate + ".reached"); })) << Log();

  clock_.Set(At("2030-01-01 12:59:58"));
  ASSERT_TRUE(testsupport::Eventually([&] {
    return Log().find(
               "The scheduled update waits until this has ended, and then runs: A "
               "configuration change (setConfig) is being applied") != std::string::npos;
  })) << Log();
  const auto state = [&] { return Element(Call("<QEM:getUpdateSchedule/>", session), "state"); };
  switch (c.end) {
    case End::kChangeEnds:
      EXPECT_EQ(state(), "TASK-EXEC-IN-PROGRESS");
      EXPECT_TRUE(Runs().empty()) << Log();
      fs::remove(gate);
      ASSERT_TRUE(testsupport::Eventually([&] { return Runs().size() == 1; })) << Log();
      break;
    case End::kCancel:
      EXPECT_EQ(Fault(Call("<QEM:cancelUpdate/>", session)).first, "");
      break;
    case End::kBound:
      break;
    case End::kStop:
      kill(daemon, SIGTERM);
      break;
  }
  if (*c.said != 0) {
    ASSERT_TRUE(testsupport::Eventually([&] { return Log().find(c.said) != std::string::npos; }))
        << Log();
  }
  if (c.end == End::kStop) {
    fs::remove(gate);
    int status = 0;
    ASSERT_EQ(waitpid(daemon, &status, 0), daemon);
    reaper.pid = 0;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << Log();
    EXPECT_EQ(Key("qem.scheduler", "state"), "1");
  } else {
    EXPECT_TRUE(testsupport::Eventually([&] { return state() == c.state; })) << state() << Log();
  }
  // The task has ended with its state: a run not made by now never comes.
  EXPECT_EQ(Runs().size(), c.end == End::kChangeEnds ? 1u : 0u) << Log();
  EXPECT_EQ(Log().find("This update run is skipped"), std::string::npos) << Log();
}

INSTANTIATE_TEST_SUITE_P(Ends, HeldScheduledRunTest, ::testing::ValuesIn(kHeldCases),
                         CaseName<HeldCase>);

// An hourly schedule whose clock is set back by a day (a clock set ahead by
// mistake, corrected) runs again within the hour, at its next full hour,
// not a day later.
TEST_F(ScheduleClockTest, HourlyRunsWithinTheHourAfterTheClockIsSetBackADay) {
  const sched_test::ZoneScope zone("Europe/Berlin");
  WriteScheduleConfig("periodicity=1 start=2024-05-06T00:00:00 weekdays=127");
  const pid_t daemon = StartUnderFakeClock("Europe/Berlin", At("2024-05-10 12:00:00"));
  ASSERT_GT(daemon, 0);
  const Reaper reaper{daemon};

  clock_.Set(At("2024-05-10 12:59:58"));
  ASSERT_TRUE(testsupport::Eventually([&] { return Runs().size() == 1; })) << Log();
  ASSERT_TRUE(testsupport::Eventually([&] {
    return Key("qem.scheduler", "state") == "1" || Key("qem.scheduler", "state") == "0";
  })) << "the run has not ended\n"
      << Log();

  clock_.Set(At("2024-05-09 13:00:10"));
  ASSERT_TRUE(testsupport::Eventually([&] {
    return Log().find("the clock went back") != std::string::npos;
  })) << Log();
  clock_.Set(At("2024-05-09 13:59:58"));
  ASSERT_TRUE(testsupport::Eventually([&] { return Runs().size() == 2; })) << Log();
  EXPECT_EQ(Runs(), (std::vector<std::string>{"2024-05-10 13:00", "2024-05-09 14:00"})) << Log();
}

// A weekly schedule from a Monday on Saturday and Sunday never runs after
// its start: one stored before is named in the log at a start, and such a
// request is refused in one line and the stored schedule stays.
TEST_F(ScheduleClockTest, WeeklyScheduleWhoseDaysNeverComeIsRefusedAndNamed) {
  const sched_test::ZoneScope zone("Europe/Berlin");
  WriteScheduleConfig("periodicity=3 start=2030-06-03T12:00:00 weekdays=65");
  const pid_t daemon = StartDaemon({{"TZ", "Europe/Berlin"}});
  ASSERT_GT(daemon, 0);
  const Reaper reaper{daemon};
  const std::string warning =
      "The update schedule never runs by itself after its start, only on request: A weekly "
      "schedule runs on the weekday of its start, Monday, which its days leave out";
  const std::string log = Log();
  const size_t named = log.find(warning);
  EXPECT_NE(named, std::string::npos) << log;
  EXPECT_EQ(log.find(warning, named + 1), std::string::npos) << "named once\n" << log;
  const std::string stored = Key("qem.scheduler", "start");

  // The example client refuses such days itself; from a console in Tokyo,
  // where 00:30 on that Monday is still Sunday in Berlin, the daemon's
  // refusal comes back in one line.
  const auto [refused, said] = RunExampleClient(
      root_, soapPort_, soapAsyncPort_,
      "--set-schedule weekly --from '2030-06-03 00:30' --days mon", "TZ=Asia/Tokyo");
  EXPECT_EQ(refused, 2) << said;
  // Standard output has the session; standard error the one line.
  EXPECT_EQ(said.substr(said.find('\n') + 1),
            "qem_client.py: setUpdateSchedule refused: A weekly schedule runs on the weekday "
            "of its start, Sunday, which its days leave out, so it would never run\n");
  EXPECT_EQ(Key("qem.scheduler", "start"), stored);

  // The weekday of its start among the days.
  const auto [status, out] = RunExampleClient(
      root_, soapPort_, soapAsyncPort_,
      "--set-schedule weekly --from '2030-06-03 12:00' --days mon", "TZ=Europe/Berlin");
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(Key("qem.scheduler", "weekdays"), "2");
}

// An interval of a week from a Monday on Wednesdays never runs after its
// start: a console's request is refused with the one line of every schedule
// that can never run, and the stored schedule stays; one stored before is
// named in the log once a start, not again when the scheduler is switched
// off and on.
TEST_F(ScheduleClockTest, IntervalThatNeverMeetsItsDaysIsRefusedAndNamedOnce) {
  const sched_test::ZoneScope zone("Europe/Berlin");
  WriteScheduleConfig("periodicity=5 userdefinedInterval=168 start=2030-06-03T12:00:00 weekdays=8");
  const pid_t daemon = StartDaemon({{"TZ", "Europe/Berlin"}});
  ASSERT_GT(daemon, 0);
  const Reaper reaper{daemon};
  const std::string never =
      "An interval of 168 hours from its start on a Monday never falls on one of its days, so "
      "it would never run";
  const std::string warning =
      "The update schedule never runs by itself after its start, only on request: " + never;
  const std::string session = Login();
  for (const char* enabled : {"false", "true"}) {
    const std::string reply = Call(std::string("<QEM:SetEnableScheduler><enabled>") + enabled +
                                       "</enabled></QEM:SetEnableScheduler>",
                                   session);
    ASSERT_EQ(Fault(reply).first, "") << reply;
  }
  EXPECT_EQ(testsupport::Occurrences(Log(), warning), 1) << Log();
  EXPECT_EQ(Log().find("Task \""), std::string::npos) << Log();

  const std::string stored = Key("qem.scheduler", "start");
  const std::string refused =
      Call(ScheduleRequest("USERDEFINED", "2030-06-03 12:00:00", 168, 8, -1), session);
  EXPECT_EQ(Fault(refused).first, never) << refused;
  EXPECT_EQ(Key("qem.scheduler", "start"), stored);
  // An hour more drifts to Wednesday within months: accepted.
  const std::string drifting =
      Call(ScheduleRequest("USERDEFINED", "2030-06-03 12:00:00", 169, 8, -1), session);
  EXPECT_EQ(Fault(drifting).first, "") << drifting;
  EXPECT_EQ(Key("qem.scheduler", "userdefinedInterval"), "169");
}

}  // namespace
