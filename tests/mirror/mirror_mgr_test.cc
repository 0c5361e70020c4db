// Tests of the mirror manager's core: the machine-wide update marker, cancel
// and shutdown, start-up clean-up, server choice and the fail-over tables.
#include "mirror/mirror_mgr.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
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
#include "mirror/marker_hold.h"
#include "mirror/publication_record.h"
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

// The publication record left in one tree, with one file staged beside it,
// and the state files around it, for the tests of its finishing at a start.
class RecordedPublicationTest : public MirrorMgrTest {
 protected:
  ~RecordedPublicationTest() override {
    Host().GetQemConfig().manual_set("qem", "general", "testmode", "false");
    std::error_code ignored;
    fs::remove(TreesRecord(), ignored);
    fs::remove(State(), ignored);
    fs::remove(MirrorMgr::PublicationRecordPath(), ignored);
    for (const char* tree : {"release", "test"}) {
      fs::remove_all(Www() + "/" + tree + ".publishing", ignored);
      fs::remove(Www() + "/" + tree + "/f.bin", ignored);
    }
  }

  static std::string Www() { return Root() + "/www"; }
  static std::string State() { return Root() + "/etc/orvex/mirrorconfig.xml"; }
  static std::string TreesRecord() { return Www() + "/trees.state"; }

  // The state of `products`, as a state file holds it.
  static std::string StateOf(const std::string& products) {
    std::string text = "<?xml version=\"1.0\"?>\n<MirrorConfig>";
    for (const char* name : {"prodidx", "prodng", "plainfiles"}) {
      if (products.find(name) != std::string::npos) {
        text += "<product name=\"" + std::string(name) + "\"/>";
      }
    }
    return text + "</MirrorConfig>\n";
  }

  // A publication into the tree `tree` of the root, cut short before its
  // renames: "f.bin" staged, the state `state` recorded.
  static void Record(const std::string& tree, const std::string& state) {
    const std::string staged = Www() + "/" + tree + ".publishing/f.bin";
    WriteFile(staged, "staged for " + tree);
    struct stat st {};
    ASSERT_EQ(stat(staged.c_str(), &st), 0);
    PublicationRecord record;
    record.target = Www() + "/" + tree;
    record.files = {{"f.bin", st.st_size,
                     static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec}};
    record.state = state;
    WriteFile(MirrorMgr::PublicationRecordPath(), record.Encode());
  }

  // The names of the products of the live state.
  static std::set<std::string> LiveProducts(const MirrorMgr& mgr) {
    std::set<std::string> names;
    for (const auto& product : mgr.GetStateSnapshot().mirror) names.insert(product.first);
    return names;
  }
};

// At a start the configured test mode may be one the trees do not follow
// yet (changed while no daemon ran): a record is finished into the tree
// that the mirror state describes, the one of the mode the trees were last
// switched to (the configured one when they hold no record of it), and a
// record of the other tree is removed unused.
TEST_F(RecordedPublicationTest, IsFinishedOnlyIntoTheTreeItsStateDescribes) {
  struct Case {
    const char* trees;  // the trees' record of their mode; "" none
    bool configured;    // the configured test mode
    const char* tree;   // where the record was made for
    bool finished;
  };
  const Case cases[] = {
      {"testmode=false\n", false, "release", true},
      {"testmode=true\n", true, "test", true},
      {"testmode=false\n", true, "release", true},  // switched on while down
      {"testmode=true\n", false, "test", true},     // switched off while down
      {"", true, "test", true},
      {"", false, "release", true},
      {"testmode=true\n", true, "release", false},  // release: ReleaseMirrorConfig.xml's
      {"testmode=true\n", false, "release", false},
      {"testmode=false\n", false, "test", false},
      {"testmode=false\n", true, "test", false},
      {"", true, "release", false},
      {"", false, "test", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.trees) + " configured " + (c.configured ? "on" : "off") + ", " +
                 c.tree);
    Host().GetQemConfig().manual_set("qem", "general", "testmode", c.configured ? "true" : "false");
    std::error_code ignored;
    fs::remove(TreesRecord(), ignored);
    if (*c.trees != 0) WriteFile(TreesRecord(), c.trees);
    WriteFile(State(), StateOf("prodidx"));
    Record(c.tree, StateOf("prodidx prodng"));
    const std::string other = std::string(c.tree) == "test" ? "release" : "test";
    // Never served, and no record names it any more.
    if (!c.finished) WriteFile(Www() + "/" + other + ".publishing/f.bin", "staged for " + other);

    MirrorMgr& mgr = Install();
    EXPECT_NO_THROW({ const MarkerHold start(mgr, MarkerUse::kStartUp); });
    const std::string placed = Www() + "/" + c.tree + "/f.bin";
    EXPECT_EQ(testsupport::ReadAll(placed), c.finished ? "staged for " + std::string(c.tree) : "");
    EXPECT_EQ(testsupport::ReadAll(State()), StateOf(c.finished ? "prodidx prodng" : "prodidx"));
    const std::set<std::string> live =
        c.finished ? std::set<std::string>{"prodidx", "prodng"} : std::set<std::string>{"prodidx"};
    EXPECT_EQ(LiveProducts(mgr), live);
    EXPECT_FALSE(fs::exists(MirrorMgr::PublicationRecordPath()));
    EXPECT_FALSE(fs::exists(Www() + "/release.publishing"));
    EXPECT_FALSE(fs::exists(Www() + "/test.publishing"));
    fs::remove(placed, ignored);
    Host().SetMirrorMgr(nullptr);
    if (HasFailure()) break;
  }
}

// A finished publication whose state the manager cannot read back (here:
// the recorded state is damaged) leaves the live state behind the file:
// every later holder of the marker tries the reading again and is refused
// until it succeeds, instead of working on (and a run saving) the state
// from before the publication.
TEST_F(RecordedPublicationTest, AStateNotReadBackAfterFinishingIsReadByTheNextHolder) {
  WriteFile(TreesRecord(), "testmode=false\n");
  WriteFile(State(), StateOf("prodidx"));
  MirrorMgr& mgr = Install();
  Record("release", "<MirrorConfig><product name=");
  WriteFile(TempDir() + "/idx/master.idx", "old");
  for (int hold = 0; hold < 2; ++hold) {
    SCOPED_TRACE(hold);
    EXPECT_NE(Thrown([&] { const MarkerHold change(mgr, MarkerUse::kConfigChange); }).first, 0);
    EXPECT_FALSE(mgr.IsRunning());
    EXPECT_EQ(LiveProducts(mgr), std::set<std::string>{"prodidx"});
  }
  EXPECT_EQ(testsupport::ReadAll(Www() + "/release/f.bin"), "staged for release");
  EXPECT_FALSE(fs::exists(MirrorMgr::PublicationRecordPath()));

  WriteFile(State(), StateOf("prodidx plainfiles"));
  EXPECT_NO_THROW({ const MarkerHold change(mgr, MarkerUse::kConfigChange); });
  EXPECT_EQ(LiveProducts(mgr), (std::set<std::string>{"plainfiles", "prodidx"}));
  EXPECT_FALSE(fs::exists(TempDir() + "/idx/master.idx"));
  // Read once: the next holder takes the state as it is in memory.
  WriteFile(State(), StateOf("prodng"));
  EXPECT_NO_THROW({ const MarkerHold change(mgr, MarkerUse::kConfigChange); });
  EXPECT_EQ(LiveProducts(mgr), (std::set<std::string>{"plainfiles", "prodidx"}));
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
