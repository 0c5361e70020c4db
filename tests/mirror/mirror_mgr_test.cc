// Tests of the mirror manager's core: the machine-wide update marker, cancel
// and shutdown, start-up clean-up, server choice and the fail-over tables.
#include "mirror/mirror_mgr.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <set>
#include <thread>

#include "engine_test_env.h"
#include "mirror/idx_file.h"
#include "platform/event.h"
#include "platform/exception.h"

namespace {

using namespace enginetest;
using namespace std::chrono_literals;

class MirrorMgrTest : public ::testing::Test {
 protected:
  MirrorMgrTest() { Root(); }
  ~MirrorMgrTest() override { Host().SetMirrorMgr(nullptr); }

  MirrorMgr& Install() {
    Host().SetMirrorMgr(std::make_unique<MirrorMgr>(Host()));
    return Host().GetMirrorMgr();
  }
};

TEST_F(MirrorMgrTest, MarkerHeldByAnotherProcessRefusesUntilItDies) {
  MirrorMgr& mgr = Install();
  EXPECT_EQ(Thrown([] { MirrorMgr::CheckNotRunning(); }).first, 0);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto marker = Event::CreateExclusive(UpdateMarkerKey);
    const char c = marker ? '1' : '0';
    if (write(ready[1], &c, 1) != 1) _exit(2);
    for (;;) pause();
  }
  close(ready[1]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  ASSERT_EQ(c, '1');

  const auto busy = Thrown([] { MirrorMgr::CheckNotRunning(); });
  EXPECT_EQ(busy.first, 3036);
  EXPECT_EQ(busy.second, Msg(3036));
  EXPECT_EQ(Thrown([&] { mgr.BeginRun(); }).first, 3036);  // the atomic create refuses too
  EXPECT_FALSE(mgr.IsRunning());

  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(Thrown([] { MirrorMgr::CheckNotRunning(); }).first, 0);

  mgr.BeginRun();  // our own run now holds it
  EXPECT_EQ(Thrown([] { MirrorMgr::CheckNotRunning(); }).first, 3036);
  mgr.EndRun();
  EXPECT_EQ(Thrown([] { MirrorMgr::CheckNotRunning(); }).first, 0);
}

// A request refused while this process holds the marker keeps the code of
// a busy update and says what holds it.
TEST_F(MirrorMgrTest, ARefusalNamesWhatThisProcessHoldsTheMarkerFor) {
  MirrorMgr& mgr = Install();
  const std::pair<MarkerUse, int> cases[] = {
      {MarkerUse::kUpdate, 3036},
      {MarkerUse::kConfigChange, 3380},
      {MarkerUse::kCommit, 3381},
      {MarkerUse::kProductChange, 3382},
  };
  for (const auto& [use, message] : cases) {
    SCOPED_TRACE(message);
    mgr.BeginRun(use);
    EXPECT_EQ(Thrown([] { MirrorMgr::CheckNotRunning(); }), std::make_pair(3036, Msg(message)));
    EXPECT_EQ(Thrown([&] { mgr.BeginRun(); }), std::make_pair(3036, Msg(message)));
    mgr.EndRun();
  }
}

TEST_F(MirrorMgrTest, CancelOnlyDuringARun) {
  Recorder rec;
  MirrorMgr& mgr = Install();
  mgr.CancelUpdate();  // idle: nothing at all
  EXPECT_EQ(Thrown([&] { mgr.CheckCancel(); }).first, 0);
  EXPECT_TRUE(rec.Events().empty());

  mgr.BeginRun();  // a cancel flag left from outside a run does not count
  EXPECT_EQ(Thrown([&] { mgr.CheckCancel(); }).first, 0);
  mgr.CancelUpdate();
  mgr.CancelUpdate();
  const auto cancelled = Thrown([&] { mgr.CheckCancel(); });
  EXPECT_EQ(cancelled.first, -1);
  EXPECT_EQ(cancelled.second, Msg(3081));
  const auto events = rec.Events();  // one run's cancel is told once
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, 3);
  EXPECT_EQ(events[0].param1, Msg(3080));
  mgr.EndRun();
  mgr.BeginRun();  // the next run starts without the old request
  EXPECT_EQ(Thrown([&] { mgr.CheckCancel(); }).first, 0);
  mgr.EndRun();

  // A commit or a product change holds the marker too, but is no update:
  // a cancel request then does nothing at all.
  mgr.BeginRun(MarkerUse::kCommit);
  mgr.CancelUpdate();
  EXPECT_EQ(Thrown([&] { mgr.CheckCancel(); }).first, 0);
  mgr.EndRun();
  EXPECT_EQ(rec.Events().size(), 1u);
}

// A cancel or a shutdown stops a run until its last cancel point (the
// publication begins, or nothing is left but to report the end); after it
// the run goes on to its end, and a cancel, however often asked for, is
// told once, as too late.
TEST_F(MirrorMgrTest, ARunIsStoppedOnlyBeforeItsLastCancelPoint) {
  enum class Stop { kCancel, kShutdown };
  struct Case {
    const char* name;
    Stop stop;
    std::optional<RunStage> passed;  // the point the run passed before the stop
    int thrown;                      // the message its next advance throws; 0 none
    int told;                        // the message of the one warning event; 0 none
  };
  const Case cases[] = {
      {"cancel before", Stop::kCancel, std::nullopt, 3081, 3080},
      {"cancel while publishing", Stop::kCancel, RunStage::kPublishing, 0, 3383},
      {"cancel at the end", Stop::kCancel, RunStage::kEnding, 0, 3385},
      {"shutdown before", Stop::kShutdown, std::nullopt, 3110, 0},
      {"shutdown while publishing", Stop::kShutdown, RunStage::kPublishing, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    MirrorMgr& mgr = Install();
    mgr.BeginRun();
    if (c.passed) mgr.AdvanceRun(*c.passed);
    std::thread shutdown;
    if (c.stop == Stop::kCancel) {
      for (int i = 0; i < 3; ++i) mgr.CancelUpdate();
    } else {
      shutdown = std::thread([&mgr] { mgr.Shutdown(); });  // waits for the run
      EXPECT_TRUE(testsupport::Eventually([&] { return mgr.IsShuttingDown(); }));
    }
    const auto advanced = Thrown([&] { mgr.AdvanceRun(RunStage::kEnding); });
    EXPECT_EQ(advanced, c.thrown == 0 ? std::make_pair(0, std::string())
                                      : std::make_pair(-1, Msg(c.thrown)));
    using Told = std::vector<std::pair<int, std::string>>;
    Told told;
    for (const auto& e : rec.Events()) told.emplace_back(e.kind, e.param1);
    EXPECT_EQ(told, c.told == 0 ? Told() : Told({{3, Msg(c.told)}}));
    mgr.EndRun();
    if (shutdown.joinable()) shutdown.join();
  }
}

// A cancel meant for the run of one thread (a command-line invocation's)
// leaves a run that another thread began alone, and ends its own.
TEST_F(MirrorMgrTest, ACancelForOneThreadsRunLeavesAnotherRunAlone) {
  MirrorMgr& mgr = Install();
  std::thread::id otherThread;
  std::thread([&] { otherThread = std::this_thread::get_id(); }).join();
  mgr.BeginRun();
  mgr.CancelUpdateOf(otherThread);
  EXPECT_EQ(Thrown([&] { mgr.CheckCancel(); }).first, 0);
  mgr.CancelUpdateOf(std::this_thread::get_id());
  EXPECT_EQ(Thrown([&] { mgr.CheckCancel(); }).second, Msg(3081));
  mgr.EndRun();
}

TEST_F(MirrorMgrTest, DestructionWaitsForTheRunAndStopsIt) {
  MirrorMgr& mgr = Install();
  mgr.BeginRun();
  std::atomic<bool> destroyed{false};
  auto stopper = std::async(std::launch::async, [&] {
    Host().SetMirrorMgr(nullptr);
    destroyed = true;
  });
  while (!mgr.IsShuttingDown()) std::this_thread::sleep_for(1ms);
  const auto stopping = Thrown([&] { mgr.CheckCancel(); });
  EXPECT_EQ(stopping.second, Msg(3110));
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(destroyed);
  mgr.EndRun();
  stopper.get();
  EXPECT_TRUE(destroyed);
}

TEST_F(MirrorMgrTest, StartUpDropsUnknownProductsAndTheMasterIndex) {
  Recorder rec;
  const std::string state = Root() + "/etc/orvex/mirrorconfig.xml";
  fs::remove(state);
  {
    MirrorConfig seed(state);
    seed.AddProduct("prodidx");
    seed.AddProduct("ghost");
    seed.AddProduct("phantom");
  }
  WriteFile(TempDir() + "/idx/master.idx", "old");
  MirrorMgr& mgr = Install();
  EXPECT_FALSE(fs::exists(TempDir() + "/idx/master.idx"));
  mgr.RemoveUnknownProducts();
  const auto& products = mgr.GetMirrorConfig().GetProducts();
  ASSERT_EQ(products.size(), 1u);
  EXPECT_EQ(products.begin()->first, "prodidx");
  const auto mails = rec.Mails();
  ASSERT_EQ(mails.size(), 2u);
  EXPECT_EQ(mails[0], std::make_pair(3, Msg(3149, "ghost")));
  EXPECT_EQ(mails[1], std::make_pair(3, Msg(3149, "phantom")));
  // Saved: a fresh state reads the same.
  MirrorConfig reread(state);
  reread.Load();
  EXPECT_EQ(reread.GetProducts().size(), 1u);
  fs::remove(state);
}

TEST(PickServer, EachEntryOnceThenEmpty) {
  for (unsigned seed : {1u, 7u, 12345u}) {
    srand(seed);
    std::vector<CURLString> list = {"http://a", "http://b", "http://c", "http://a"};
    std::multiset<std::string> seen;
    for (int i = 0; i < 4; ++i) seen.insert(MirrorMgr::PickServer(list).str());
    EXPECT_EQ(seen, (std::multiset<std::string>{"http://a", "http://a", "http://b", "http://c"}));
    EXPECT_TRUE(MirrorMgr::PickServer(list).empty());
    EXPECT_TRUE(MirrorMgr::PickServer(list).empty());
  }
}

// One row of a fail-over table: what a failure of `failed` produces.
struct Step {
  int kind;
  std::string text;
};

TEST_F(MirrorMgrTest, FailOverTablesForOneAndThreeServers) {
  MirrorMgr& mgr = Install();
  struct Case {
    std::vector<std::string> servers;
  };
  const std::vector<Case> cases = {
      {{"http://one.example"}},
      {{"http://a.example", "http://user:secret@b.example", "http://c.example"}},
  };
  for (const auto& c : cases) {
    Recorder rec;
    std::vector<CURLString> list(c.servers.begin(), c.servers.end());
    CURLString current = MirrorMgr::PickServer(list);
    const QEMException error("Downloading x failed with code 7.", -1);
    std::vector<Step> expected;
    std::vector<std::pair<int, std::string>> expectedMails;
    std::set<std::string> tried;
    for (size_t round = 0; round < c.servers.size(); ++round) {
      const std::string failed = DisplayUrl(current.str());
      tried.insert(failed);
      expected.push_back({3, error.twhat()});
      expected.push_back({3, Msg(3062, failed)});
      expectedMails.emplace_back(3, Msg(3146, failed, error.twhat()));
      const bool more = mgr.HandleServerError(list, error, current);
      const bool last = round + 1 == c.servers.size();
      EXPECT_EQ(more, !last);
      if (last) {
        expected.push_back({2, Msg(3041)});
      } else {
        expected.push_back({4, Msg(3099, DisplayUrl(current.str()))});
      }
    }
    EXPECT_EQ(tried.size(), c.servers.size());
    const auto events = rec.Events();
    ASSERT_EQ(events.size(), expected.size());
    for (size_t i = 0; i < events.size(); ++i) {
      EXPECT_EQ(events[i].kind, expected[i].kind) << i;
      EXPECT_EQ(events[i].param1, expected[i].text) << i;
      EXPECT_EQ(events[i].param1.find("secret"), std::string::npos);
    }
    EXPECT_EQ(rec.Mails(), expectedMails);
    // The list is refilled from the configuration for the next run.
    EXPECT_EQ(current.str(), "http://127.0.0.1:1");
  }
}

}  // namespace
