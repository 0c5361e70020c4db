// Tests of the service's operations with the service running in this
// process on an injected clock: the automatic commit (re-created at start-up
// from a stored time, scheduled after an update, replaced, cancelled, and
// the channel commands), the update requests, the schedule and the
// self-update.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "../mirror/engine_test_env.h"
#include "../support/eventually.h"
#include "../support/scratch_dir.h"
#include "foundation/install_paths.h"
#include "foundation/qem_config.h"
#include "foundation/service_records.h"
#include "mirror/mirror_mgr.h"
#include "platform/event.h"
#include "platform/exception.h"
#include "platform/file_util.h"
#include "platform/logger.h"
#include "platform/time_base.h"
#include "service/qem_serv.h"

namespace {

using Clock = std::chrono::steady_clock;
using enginetest::Msg;
using testsupport::Eventually;

// Any fixed moment: the test clock starts here.
constexpr time_t kStart = 1800000000;

// The text that message 3167 logs for a commit at `due`.
std::string ScheduledText(time_t due) {
  return Msg(3167, FormatTime(denormalizeTime(static_cast<int>(due)), kTimeDateTimeZone));
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    enginetest::Root();
    enginetest::UseScratchSettingsOnce(Config());
    log_ = enginetest::Root() + "/auto_commit.log";
    std::remove(log_.c_str());
    CQXLogger::instance().Open(log_, CQXLoggerConfiguration(kLogInfo));
    // A commit that runs fails (nothing differs) and mails: keep it here.
    Service().SetMailSenderForTest([](const std::string&, MailLevel) {});
    now_ = kStart;
    SetClockForTest([this] { return now_.load(); });
    QemConfig& config = Config();
    config.manual_set("qem", "communication", "http_server_enable", "false");
    config.manual_set("qem", "scheduler", "enable", "false");
    config.SetTestMode(true);
    config.manual_set("qem", "general", "auto_commit_enable", "true");
    config.manual_set("qem", "general", "auto_commit_interval", "0");
    config.RemoveNextAutoCommit();
    Service().SetRunning(true);
    // What the daemon's OnInit leaves for the start-up sequence: its
    // take-over of the trees made the mirror manager.
    Service().SetMirrorMgr(std::make_unique<MirrorMgr>(Service()));
  }

  void TearDown() override {
    Service().StopAll();
    Service().SetRunning(false);
    Config().RemoveNextAutoCommit();
    Config().SetTestMode(false);
    SetClockForTest(nullptr);
    Service().SetMailSenderForTest(nullptr);
    CQXLogger::instance().Close();
  }

  static QemServ& Service() { return QemServ::Instance(); }
  static QemConfig& Config() { return Service().GetQemConfig(); }
  std::string Log() const { return testsupport::ReadAll(log_); }
  // Starts the log afresh.
  void ClearLog() {
    CQXLoggerConfiguration config(kLogInfo);
    config.append = false;
    CQXLogger::instance().Open(log_, config);
  }
  // An open management session while the object lives.
  struct ManagementSession {
    ManagementSession() { Service().GetAsyncHandler().CreateSession(id, "test"); }
    ~ManagementSession() { Service().GetAsyncHandler().RemoveSession(id); }
    uint32_t id = 0;
  };
  bool Logged(const std::string& text) const { return Log().find(text) != std::string::npos; }

  std::atomic<time_t> now_{kStart};
  std::string log_;
};

TEST_F(ServiceTest, StartUpRecreatesAStoredCommit) {
  // A commit stored for later is scheduled and waits for its time.
  Config().SetNextAutoCommit(static_cast<int>(kStart + 600));
  Service().StartAll();
  EXPECT_TRUE(Service().IsAutoCommitPending());
  EXPECT_TRUE(Logged(ScheduledText(kStart + 600))) << Log();
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // two scheduler checks
  EXPECT_TRUE(Service().IsAutoCommitPending()) << "ran before its time";

  // Its time comes: it runs (nothing differs, so the commit itself fails)
  // and is no longer pending; the stored time is gone.
  now_ = kStart + 601;
  EXPECT_TRUE(Eventually([] { return !Service().IsAutoCommitPending(); }));
  EXPECT_EQ(Config().GetNextAutoCommit(), 0);
}

TEST_F(ServiceTest, StartUpWithNothingStoredSchedulesNothing) {
  Service().StartAll();
  EXPECT_FALSE(Service().IsAutoCommitPending());
  EXPECT_EQ(Config().GetNextAutoCommit(), 0);
  const std::string scheduled = Msg(3167, "@");
  EXPECT_FALSE(Logged(scheduled.substr(0, scheduled.find('@')))) << Log();
}

TEST_F(ServiceTest, OverdueCommitWithAManagementSessionRunsAtOnce) {
  ManagementSession session;
  Config().SetNextAutoCommit(static_cast<int>(kStart - 60));
  const Clock::time_point begin = Clock::now();
  Service().StartAll();
  // At once: not after the wait of about fifteen seconds.
  EXPECT_LT(Clock::now() - begin, std::chrono::seconds(7));
  EXPECT_TRUE(Eventually([] { return !Service().IsAutoCommitPending(); }));
  EXPECT_EQ(Config().GetNextAutoCommit(), 0);
}

TEST_F(ServiceTest, OverdueCommitWithoutASessionWaitsAboutFifteenSecondsThenRuns) {
  Config().SetNextAutoCommit(static_cast<int>(kStart - 60));
  const Clock::time_point begin = Clock::now();
  Service().StartAll();
  const auto waited = Clock::now() - begin;
  EXPECT_GE(waited, std::chrono::milliseconds(14500));
  EXPECT_LT(waited, std::chrono::seconds(25));
  EXPECT_TRUE(Eventually([] { return !Service().IsAutoCommitPending(); }));
}

TEST_F(ServiceTest, StopDuringTheWaitDiscardsTheTaskAndKeepsTheStoredTime) {
  Config().SetNextAutoCommit(static_cast<int>(kStart - 60));
  // The stop comes once the wait has begun (its commit is logged as
  // scheduled just before), however late a loaded machine starts it.
  std::thread stopper([this] {
    EXPECT_TRUE(Eventually([this] { return Logged(ScheduledText(kStart - 60)); })) << Log();
    Service().OnStop();
  });
  const Clock::time_point begin = Clock::now();
  Service().StartAll();
  stopper.join();
  // Soon after the stop, not at the end of the wait of fifteen seconds.
  EXPECT_LT(Clock::now() - begin, std::chrono::seconds(10));
  EXPECT_FALSE(Service().IsAutoCommitPending());
  EXPECT_EQ(Config().GetNextAutoCommit(), kStart - 60);
}

TEST_F(ServiceTest, AnUpdateSchedulesAndReplacesTheCommit) {
  Service().StartAll();
  struct Case {
    const char* interval;
    time_t expectedOffset;
  };
  // 0 means 60 minutes; every new schedule replaces the pending one.
  const Case cases[] = {{"0", 3600}, {"5", 300}, {"1440", 86400}};
  bool first = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interval);
    now_ = now_.load() + 100;
    Config().manual_set("qem", "general", "auto_commit_interval", c.interval);
    ClearLog();
    EXPECT_TRUE(Service().ScheduleAutoCommit(false));
    const time_t due = now_.load() + c.expectedOffset;
    EXPECT_EQ(Config().GetNextAutoCommit(), due);
    EXPECT_TRUE(Service().IsAutoCommitPending());
    EXPECT_TRUE(Logged(ScheduledText(due))) << Log();
    // The one before was dropped (3168); the first had nothing to drop.
    EXPECT_EQ(Logged(Msg(3168)), !first) << Log();
    first = false;
  }
}

TEST_F(ServiceTest, AnUpdateWithTheCommitSwitchedOffDropsThePendingOne) {
  Service().StartAll();
  ASSERT_TRUE(Service().ScheduleAutoCommit(false));
  Config().manual_set("qem", "general", "auto_commit_enable", "false");
  EXPECT_FALSE(Service().ScheduleAutoCommit(false));
  EXPECT_FALSE(Service().IsAutoCommitPending());
  EXPECT_EQ(Config().GetNextAutoCommit(), 0);
  EXPECT_TRUE(Logged(Msg(3168))) << Log();
}

TEST_F(ServiceTest, RefusalsOutsideTestModeAndWithNothingPending) {
  Service().StartAll();
  struct Case {
    bool testMode;
    unsigned long message;
  };
  const Case cases[] = {{false, 3082}, {true, 3163}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Config().SetTestMode(c.testMode);
    try {
      Service().CancelAutoCommit(true);
      ADD_FAILURE() << "no refusal";
    } catch (const Exception& e) {
      EXPECT_EQ(e.twhat(), Msg(c.message));
      EXPECT_EQ(e.code(), -1);
    }
  }
  // Outside test mode nothing is scheduled, and the commit query refuses.
  Config().SetTestMode(false);
  EXPECT_FALSE(Service().ScheduleAutoCommit(false));
  EXPECT_EQ(Config().GetNextAutoCommit(), 0);
  EXPECT_THROW(Service().IsCommitPending(), Exception);
  Config().SetTestMode(true);
  EXPECT_FALSE(Service().IsCommitPending());  // the test tree holds nothing new
}

// Replacing the automatic commit drops a pending one only in test mode; with
// test mode switched off since, the pending commit stays as it was.
TEST_F(ServiceTest, AutomaticCommitIsReplacedOnlyInTestMode) {
  Service().StartAll();
  Config().SetTestMode(true);
  ASSERT_TRUE(Service().ScheduleAutoCommit(false));
  ASSERT_TRUE(Service().ScheduleAutoCommit(false));  // replaced, still one pending
  EXPECT_TRUE(Service().IsAutoCommitPending());
  Config().SetTestMode(false);
  EXPECT_FALSE(Service().ScheduleAutoCommit(false));
  EXPECT_TRUE(Service().IsAutoCommitPending());
  Config().SetTestMode(true);
  EXPECT_TRUE(Service().DropAutoCommit(false));
  EXPECT_FALSE(Service().DropAutoCommit(false));
  EXPECT_FALSE(Service().IsAutoCommitPending());
}

TEST_F(ServiceTest, ChannelCommandsMatchTheWholeLineOnly) {
  Service().StartAll();
  ASSERT_TRUE(Service().ScheduleAutoCommit(false));
  // Near misses do nothing: no update starts, the commit stays.
  for (const char* line :
       {"command=get_updates  ", "Command=get_updates", "command=drop_automatic_commit ", ""}) {
    SCOPED_TRACE(line);
    Service().OnCommand(line);
    EXPECT_TRUE(Service().IsAutoCommitPending());
  }
  EXPECT_FALSE(Logged(Msg(3059))) << "an update ran";
  // The drop command cancels without logging 3168, and then has nothing
  // left to drop.
  Service().OnCommand("command=drop_automatic_commit");
  EXPECT_FALSE(Service().IsAutoCommitPending());
  EXPECT_EQ(Config().GetNextAutoCommit(), 0);
  EXPECT_FALSE(Logged(Msg(3168))) << Log();
  EXPECT_THROW(Service().OnCommand("command=drop_automatic_commit"), Exception);
}

}  // namespace

namespace {

TEST_F(ServiceTest, SchedulerSwitchAndScheduleReplacement) {
  Service().StartAll();
  ASSERT_FALSE(Service().IsSchedulerEnabled());

  // Nothing stored: an hourly schedule from ten minutes on, every day, not
  // stored; a new schedule is refused while the scheduled update is off.
  const TaskRecord offered = Service().GetUpdateSchedule();
  EXPECT_EQ(offered.periodicity, 1);
  EXPECT_EQ(offered.start, kStart + 600);
  EXPECT_EQ(offered.creationTime, kStart);
  EXPECT_EQ(offered.weekDays, 127u);
  EXPECT_EQ(Config().GetSchedule().start, 0);
  TaskRecord daily;
  daily.periodicity = 2;
  daily.start = static_cast<int32_t>(kStart + 3600);
  try {
    Service().SetUpdateSchedule(daily);
    ADD_FAILURE() << "accepted while disabled";
  } catch (const Exception& e) {
    EXPECT_EQ(e.twhat(), Msg(3083));
  }
  EXPECT_EQ(Config().GetSchedule().start, 0);

  // On twice keeps one task; a new schedule replaces it and is stored as
  // not run yet; off twice is harmless. Each switch is stored.
  for (bool on : {true, true}) {
    Service().EnableScheduler(on);
    EXPECT_TRUE(Service().IsSchedulerEnabled());
    EXPECT_EQ(Config().find_value("qem", "scheduler", "enable"), "true");
  }
  Service().SetUpdateSchedule(daily);
  EXPECT_TRUE(Service().IsSchedulerEnabled());
  EXPECT_EQ(Config().GetSchedule().start, daily.start);
  EXPECT_EQ(Config().GetSchedule().periodicity, 2);
  EXPECT_EQ(Config().GetSchedule().state, 3);
  EXPECT_EQ(Service().GetUpdateSchedule().start, daily.start);
  for (bool on : {false, false}) {
    Service().EnableScheduler(on);
    EXPECT_FALSE(Service().IsSchedulerEnabled());
    EXPECT_EQ(Config().find_value("qem", "scheduler", "enable"), "false");
  }
  Config().SetSchedule(TaskRecord());
}

TEST_F(ServiceTest, UpdateRequestsWhileIdleAndWhileAnUpdateRuns) {
  Service().StartAll();
  for (auto request : {&QemServ::UpdateMirrorProduct, &QemServ::UpdateMirrorProductAsync}) {
    try {
      (Service().*request)("nosuch");
      ADD_FAILURE() << "an unknown product was accepted";
    } catch (const Exception& e) {
      EXPECT_EQ(e.twhat(), Msg(3115, "nosuch"));
    }
  }

  {
    // Another process's update holds the marker: every request is refused
    // with 3036, the synchronous run saying so in the log as well.
    std::unique_ptr<Event> marker = Event::CreateExclusive(439564237);
    ASSERT_TRUE(marker);
    const std::function<void()> refused[] = {[] { Service().UpdateMirror(); },
                                             [] { Service().UpdateMirrorAsync(); },
                                             [] { Service().EnableScheduler(true); },
                                             [] { Service().SelfUpdate(); }};
    for (const auto& request : refused) {
      try {
        request();
        ADD_FAILURE() << "not refused";
      } catch (const Exception& e) {
        EXPECT_EQ(e.code(), 3036);
      }
    }
    EXPECT_TRUE(Logged(Msg(3386, Msg(3036)))) << Log();
    EXPECT_FALSE(Service().IsSchedulerEnabled());
  }

  // Idle: a cancel does nothing; the asynchronous request returns at once
  // and the interactive task runs the update (which finds no products).
  Service().CancelUpdate();
  EXPECT_FALSE(Logged(Msg(3080)));
  Service().UpdateMirrorAsync();
  EXPECT_TRUE(Eventually([this] { return Logged(Msg(3153)); })) << Log();
}

TEST_F(ServiceTest, ARetiredManagerRefusesWorkButOutlivesItsLastUser) {
  Service().StartAll();
  // A thread fetched the manager just before the stop sequence took it away.
  MirrorMgr& fetched = Service().GetMirrorMgr();
  std::unique_ptr<MirrorMgr> retired = Service().RetireMirrorMgr();
  ASSERT_EQ(retired.get(), &fetched);
  EXPECT_THROW(Service().GetMirrorMgr(), Exception);
  // Its late update is refused at the entry instead of touching freed
  // memory, and not taken for made.
  bool ok = true;
  EXPECT_THROW(fetched.Update(ok, "", false), RunRefusedForStop);
  EXPECT_FALSE(ok);
  EXPECT_FALSE(Event::Exists(439564237));
  EXPECT_THROW(fetched.CheckCancel(), Exception);
  retired.reset();
}

TEST_F(ServiceTest, SelfUpdateStartsTheUpdaterWithAnArgumentVector) {
  // A stand-in updater that writes each argument it got on a line.
  const std::string updater = GetInstallDir() + "/qxupdate-qem";
  const std::string args = GetInstallDir() + "/updater.args";
  enginetest::WriteFile(updater, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " +
                                     args + ".tmp && mv " + args + ".tmp " + args + "\n");
  ASSERT_EQ(chmod(updater.c_str(), 0755), 0);
  const std::string servers = Config().find_value("qem", "communication", "http_server_list_orig");
  struct Case {
    const char* override;
    std::string expected;
  };
  // Without the override: no arguments at all. With it: the servers as one
  // argument, whatever they hold, then the flag.
  const Case cases[] = {{"false", ""},
                        {"true", "--internet-srvs=" + servers + "\n--ignore-srvs-list\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.override);
    std::remove(args.c_str());
    Config().manual_set("qem", "communication", "override_server_list", c.override);
    Service().SelfUpdate();
    ASSERT_TRUE(Eventually([&] { return FileExists(args); }));
    EXPECT_EQ(testsupport::ReadAll(args), c.expected);
  }
  Config().manual_set("qem", "communication", "override_server_list", "false");
  std::remove(updater.c_str());
}

}  // namespace
