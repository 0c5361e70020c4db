// Tests of the commit of the test tree: the outcome table, clients polling
// the release tree during commits, the update marker held throughout, the
// shutdown wait, the automatic-commit task, and a kill loop over commits.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <random>
#include <thread>

#include "../http/http_test_client.h"
#include "../support/child_process.h"
#include "../support/scratch_dir.h"
#include "engine_test_env.h"
#include "http/http_session_factory.h"
#include "mirror/marker_hold.h"
#include "mirror/qem_commit_task.h"
#include "mirror/tree_swap.h"
#include "platform/exception.h"

namespace {

using namespace enginetest;
using namespace std::chrono_literals;

using Products = std::map<std::string, std::string>;  // product -> version value ("" = none)

std::string Www() { return Root() + "/www"; }
std::string ReleaseDir() { return Www() + "/release"; }
std::string TestTree() { return Www() + "/test"; }
std::string StatePath() { return Root() + "/etc/orvex/mirrorconfig.xml"; }
std::string ReleaseStatePath() { return Root() + "/etc/orvex/ReleaseMirrorConfig.xml"; }
std::string CommitRecordPath() { return Root() + "/etc/orvex/commit.record"; }
QemConfig& Config() { return Host().GetQemConfig(); }

using testsupport::ReadAll;

// Every regular file below `dir` with its content, by relative path.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  if (!fs::is_directory(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = ReadAll(e.path());
  }
  return out;
}

// Generation `g` of a tree: its own number of files, each naming g, so a
// mix of two generations or a partial copy shows.
std::map<std::string, std::string> Generation(int g, int files = 8) {
  std::map<std::string, std::string> out;
  for (int i = 0; i < files + g % 3; ++i) {
    out["data/f" + std::to_string(i) + ".bin"] =
        "gen" + std::to_string(g) + "-" + std::to_string(i) + std::string(2048, 'x');
  }
  out["index.htm"] = "<html></html>\n";
  return out;
}

void WriteTree(const std::string& dir, const std::map<std::string, std::string>& files) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  for (const auto& [path, text] : files) WriteFile(dir + "/" + path, text);
}

void WriteState(const std::string& path, const Products& products) {
  fs::remove(path);
  MirrorConfig state(path);
  for (const auto& [name, value] : products) {
    state.AddProduct(name);
    if (value.empty()) continue;
    VersionInfoRecord record(name, "Version", value, false);
    record.lastupdate = 1700000000;
    state.SetVersions(name, {record});
  }
  state.Save();
}

Products ReadState(const std::string& path) {
  MirrorConfig state(path);
  state.Load();
  Products out;
  for (const auto& [name, records] : state.GetProducts()) {
    out[name] = records.empty() ? "" : records.front().value;
  }
  return out;
}

// The release state that `mgr` holds in memory.
Products ReleaseInManager(const MirrorMgr& mgr) {
  Products out;
  for (const auto& [name, records] : mgr.GetStateSnapshot().release) {
    out[name] = records.empty() ? "" : records.front().value;
  }
  return out;
}

class CommitTest : public ::testing::Test {
 protected:
  CommitTest() { Root(); }
  ~CommitTest() override {
    TreeSwap::SetPointHookForTest(nullptr);
    Host().SetMirrorMgr(nullptr);
    Config().SetTestMode(false);
    Config().manual_set("qem", "update", "automatic_mode", "false");
  }

  // A fresh installation: the given states and trees, then a manager.
  MirrorMgr& Install(bool testMode, const Products& mirror, const std::optional<Products>& release,
                     bool releaseTree, bool automatic = false) {
    Host().SetMirrorMgr(nullptr);
    Config().GetHttpRoot();  // the one-time set-up of the root happens before the test's trees
    Config().SetTestMode(testMode);
    Config().manual_set("qem", "update", "automatic_mode", automatic ? "true" : "false");
    fs::remove_all(Www() + "/release_new");
    fs::remove_all(Www() + "/release_old");
    WriteState(StatePath(), mirror);
    fs::remove(ReleaseStatePath());
    fs::remove(CommitRecordPath());
    if (release) WriteState(ReleaseStatePath(), *release);
    fs::remove_all(ReleaseDir());
    if (releaseTree) WriteTree(ReleaseDir(), Generation(1));
    WriteTree(TestTree(), Generation(2));
    Host().SetMirrorMgr(std::make_unique<MirrorMgr>(Host()));
    return Host().GetMirrorMgr();
  }
};

TEST_F(CommitTest, OutcomeTable) {
  struct Case {
    const char* name;
    bool testMode = true;
    bool automatic = false;
    Products mirror = {};
    std::optional<Products> release = {};
    bool releaseTree = true;
    int code = 0;  // 0: committed
    std::string text = {};
    std::vector<int> kinds = {};  // events 21 and 24, in order
    std::string names21 = {}, ids21 = {};
    Products releaseAfter = {};  // the saved release state after a commit
  };
  const std::vector<Case> cases = {
      {.name = "nothing differs",
       .mirror = {{"prodidx", "v1"}},
       .release = Products{{"prodidx", "v1"}},
       .code = -1,
       .text = Msg(3085)},
      {.name = "only empty version lists",
       .mirror = {{"prodidx", ""}},
       .release = Products{{"prodng", "v1"}},
       .code = -1,
       .text = Msg(3085)},
      {.name = "first commit, no release tree or state",
       .mirror = {{"prodidx", "v1"}},
       .release = std::nullopt,
       .releaseTree = false,
       .kinds = {24},
       .releaseAfter = {{"prodidx", "v1"}}},
      {.name = "automatic mode lists the differing products",
       .automatic = true,
       .mirror = {{"prodidx", "v2"}, {"prodng", "v1"}},
       .release = Products{{"plainfiles", "v1"}, {"prodidx", "v1"}},
       .kinds = {24, 21},
       .names21 = "plainfiles){,prodidx){,prodng",
       .ids21 = "104,101,102",
       .releaseAfter = {{"prodidx", "v2"}, {"prodng", "v1"}}},
      {.name = "manual mode posts no 21",
       .mirror = {{"prodidx", "v2"}},
       .release = Products{{"prodidx", "v1"}},
       .kinds = {24},
       .releaseAfter = {{"prodidx", "v2"}}},
      {.name = "test mode off",
       .testMode = false,
       .mirror = {{"prodidx", "v1"}},
       .release = std::nullopt,
       .code = -1,
       .text = Msg(3082)},
      {.name = "product unknown to the catalogue in the release state is dropped",
       .automatic = true,
       .mirror = {{"prodidx", "v2"}},
       .release = Products{{"ghost", "v1"}, {"prodidx", "v1"}},
       .kinds = {24, 21},
       .names21 = "prodidx",
       .ids21 = "101",
       .releaseAfter = {{"prodidx", "v2"}}},
      {.name = "product unknown to the catalogue in the mirror state",
       .mirror = {{"ghost", "v1"}},
       .release = std::nullopt,
       .code = -1,
       .text = Msg(3032)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MirrorMgr& mgr = Install(c.testMode, c.mirror, c.release, c.releaseTree, c.automatic);
    const auto releaseBefore = Snapshot(ReleaseDir());
    const bool releaseStateBefore = fs::exists(ReleaseStatePath());
    const std::string releaseStateText = releaseStateBefore ? ReadAll(ReleaseStatePath()) : "";
    Recorder rec;
    int afterChecks = 0;
    const auto thrown = Thrown([&] { mgr.CommitTestFiles([&] { ++afterChecks; }); });
    EXPECT_EQ(thrown.first, c.code);
    EXPECT_EQ(thrown.second, c.text);
    EXPECT_EQ(rec.Kinds({21, 24}), c.kinds);
    EXPECT_FALSE(fs::exists(Www() + "/release_new"));
    EXPECT_FALSE(fs::exists(Www() + "/release_old"));
    EXPECT_FALSE(mgr.IsRunning());
    EXPECT_EQ(Thrown([] { MirrorMgr::CheckNotRunning(); }).first, 0);  // the marker is back
    if (c.code == 0) {
      EXPECT_EQ(afterChecks, 1);
      EXPECT_EQ(Snapshot(ReleaseDir()), Generation(2));
      EXPECT_EQ(ReadState(ReleaseStatePath()), c.releaseAfter);
      for (const auto& e : rec.Events()) {
        if (e.kind != 21) continue;
        EXPECT_EQ(e.param1, c.names21);
        EXPECT_EQ(e.param2, c.ids21);
      }
      // The same again has nothing to commit.
      EXPECT_EQ(Thrown([&] { mgr.CommitTestFiles(); }).second, Msg(3085));
    } else {
      // A refused commit touches no tree and no state.
      EXPECT_EQ(afterChecks, 0);
      EXPECT_EQ(Snapshot(ReleaseDir()), releaseBefore);
      EXPECT_EQ(fs::exists(ReleaseStatePath()), releaseStateBefore);
      if (releaseStateBefore) {
        EXPECT_EQ(ReadAll(ReleaseStatePath()), releaseStateText);
      }
    }
  }
}

TEST_F(CommitTest, MarkerHeldForTheWholeCommitAndShutdownWaitsForIt) {
  MirrorMgr& mgr = Install(true, {{"prodidx", "v2"}}, Products{{"prodidx", "v1"}}, true);
  std::promise<void> reached;
  std::promise<void> proceed;
  std::shared_future<void> go = proceed.get_future().share();
  TreeSwap::SetPointHookForTest([&](const char* point) {
    if (std::string(point) != "swapped") return;
    reached.set_value();
    go.wait();
  });
  auto commit =
      std::async(std::launch::async, [&] { return Thrown([&] { mgr.CommitTestFiles(); }); });
  reached.get_future().wait();

  // Meanwhile an update run, a second commit and every product change are refused.
  EXPECT_EQ(Thrown([&] { mgr.BeginRun(); }).first, 3036);
  EXPECT_EQ(Thrown([&] { mgr.CommitTestFiles(); }).first, 3036);
  EXPECT_EQ(Thrown([&] { mgr.AddProduct(102); }).first, 3036);
  EXPECT_EQ(Thrown([&] { mgr.RemoveProductByName("prodidx"); }).first, 3036);
  EXPECT_EQ(Thrown([&] { mgr.MergeProductList({102}); }).first, 3036);

  // Stopping the service waits for the commit instead of cutting it short.
  std::atomic<bool> stopped{false};
  auto stopper = std::async(std::launch::async, [&] {
    mgr.Shutdown();
    stopped = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(stopped);
  proceed.set_value();
  EXPECT_EQ(commit.get().first, 0);
  stopper.get();
  EXPECT_TRUE(stopped);
  // Freed, as the service frees a retired manager, once no thread of the
  // commit can touch it (the self-update step runs after the marker is out).
  Host().SetMirrorMgr(nullptr);
  EXPECT_EQ(ReadState(ReleaseStatePath()), (Products{{"prodidx", "v2"}}));
}

TEST_F(CommitTest, UpdateRunAndCommitStartedTogetherOneProceeds) {
  for (int round = 0; round < 8; ++round) {
    MirrorMgr& mgr = Install(true, {{"prodidx", "v2"}}, Products{{"prodidx", "v1"}}, true);
    std::promise<void> start;
    std::shared_future<void> go = start.get_future().share();
    // Whichever takes the marker first keeps it until the other has tried,
    // so the two always overlap however the threads are scheduled.
    std::promise<void> runTried;
    std::shared_future<void> tried = runTried.get_future().share();
    TreeSwap::SetPointHookForTest([&](const char* point) {
      if (std::string(point) == "swapped") tried.wait_for(5s);
    });
    std::promise<int> commitDone;
    std::shared_future<int> commitCode = commitDone.get_future().share();
    auto commit = std::async(std::launch::async, [&] {
      go.wait();
      commitDone.set_value(Thrown([&] { mgr.CommitTestFiles(); }).first);
    });
    auto run = std::async(std::launch::async, [&] {
      go.wait();
      // What the update run does first: take the marker in one step.
      const int code = Thrown([&] { mgr.BeginRun(); }).first;
      runTried.set_value();
      if (code == 0) {
        commitCode.wait_for(5s);
        mgr.EndRun();
      }
      return code;
    });
    start.set_value();
    commit.get();
    const int runCode = run.get();
    TreeSwap::SetPointHookForTest(nullptr);
    ASSERT_TRUE((commitCode.get() == 0 && runCode == 3036) ||
                (commitCode.get() == 3036 && runCode == 0))
        << "commit " << commitCode.get() << ", run " << runCode;
    if (commitCode.get() == 0) {
      EXPECT_EQ(Snapshot(ReleaseDir()), Generation(2));
    } else {
      EXPECT_EQ(Snapshot(ReleaseDir()), Generation(1));
    }
  }
}

TEST_F(CommitTest, ClientsPollingTheReleaseTreeGetOldOrNewFileWhole) {
  Config().manual_set("qem", "communication", "http_server_ip", "127.0.0.1");
  Config().manual_set("qem", "communication", "http_server_port", "0");
  Config().manual_set("qem", "communication", "http_server_port_test", "0");
  MirrorMgr& mgr = Install(true, {{"prodidx", "v1"}}, std::nullopt, true);
  Host().StartHttpServers();
  const uint16_t port = Host().GetReleaseHttpServer()->GetPort();
  std::set<std::string> valid;
  for (int g = 1; g <= 6; ++g) valid.insert(Generation(g).at("data/f1.bin"));

  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::atomic<int> served{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 3; ++i) {
    clients.emplace_back([&] {
      while (!stop.load()) {
        http_test::TestClient client(port);
        if (!client.Send("GET /data/f1.bin HTTP/1.1\r\nHost: x\r\n\r\n")) {
          bad.fetch_add(1);
          continue;
        }
        std::string header, body;
        const bool ok = client.ReadReply(header, body);
        if (!ok || header.rfind("HTTP/1.1 200", 0) != 0 || valid.count(body) == 0) {
          bad.fetch_add(1);
        } else {
          served.fetch_add(1);
        }
      }
    });
  }
  for (int g = 3; g <= 6; ++g) {
    WriteTree(TestTree(), Generation(g));
    VersionInfoRecord record("prodidx", "Version", "v" + std::to_string(g), false);
    mgr.GetMirrorConfig().SetVersions("prodidx", {record});
    mgr.CommitTestFiles();
    EXPECT_EQ(Snapshot(ReleaseDir()), Generation(g));
  }
  std::this_thread::sleep_for(50ms);
  stop.store(true);
  for (auto& t : clients) t.join();
  Host().StopHttpServers();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(served.load(), 0);
}

TEST_F(CommitTest, CommitTaskReportsAFailureAndIsNoLongerPending) {
  struct Case {
    const char* name;
    Products release;
    bool fails;
  };
  for (const Case& c : {Case{"nothing to commit", {{"prodidx", "v1"}}, true},
                        Case{"committed", {{"prodidx", "v0"}}, false}}) {
    SCOPED_TRACE(c.name);
    Install(true, {{"prodidx", "v1"}}, c.release, true);
    Config().SetNextAutoCommit(1700000000);
    Recorder rec;
    TaskRecord record;
    record.periodicity = 0;
    record.start = 1700000000;
    QemCommitTask task(Host(), record);
    EXPECT_TRUE(task.IsPending());
    task.Execute();
    EXPECT_FALSE(task.IsPending());
    EXPECT_EQ(Config().GetNextAutoCommit(), 0);
    std::vector<std::string> errors;
    for (const auto& e : rec.Events()) {
      if (e.kind == 2) errors.push_back(e.param1);
    }
    if (c.fails) {
      EXPECT_EQ(rec.Mails(), (std::vector<std::pair<int, std::string>>{{2, Msg(3159)}}));
      EXPECT_EQ(errors, std::vector<std::string>{Msg(3085)});
    } else {
      EXPECT_TRUE(rec.Mails().empty());
      EXPECT_TRUE(errors.empty());
      EXPECT_EQ(Snapshot(ReleaseDir()), Generation(2));
    }
  }
}

// A commit that fails after the release tree was exchanged (at the point
// itself, or because the release state cannot be saved) is refused with the
// old release tree served and its state kept, on disk and in the manager,
// and no record left; the next commit goes through.
TEST_F(CommitTest, FailureAfterTheExchangeLeavesTheOldTreeAndItsState) {
  struct Case {
    const char* name;
    bool releaseTree;  // a release tree before the commit (not for the first one)
    bool unsavable;    // the release state's name taken by a folder
  };
  const Case cases[] = {
      {"a failure at the exchange's point", true, false},
      {"the state cannot be saved", true, true},
      {"the first commit's state cannot be saved", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MirrorMgr& mgr = Install(true, {{"prodidx", "v2"}}, Products{{"prodidx", "v1"}}, c.releaseTree);
    const auto releaseBefore = Snapshot(ReleaseDir());
    if (c.unsavable) {
      fs::remove(ReleaseStatePath());
      fs::create_directory(ReleaseStatePath());
    } else {
      TreeSwap::SetPointHookForTest([](const char* point) {
        if (std::string(point) == "swapped") throw Exception("injected failure");
      });
    }
    EXPECT_NE(Thrown([&] { mgr.CommitTestFiles(); }).second, "");
    TreeSwap::SetPointHookForTest(nullptr);
    EXPECT_EQ(Snapshot(ReleaseDir()), releaseBefore);
    EXPECT_EQ(fs::exists(ReleaseDir()), c.releaseTree);
    EXPECT_FALSE(fs::exists(CommitRecordPath()));
    EXPECT_EQ(ReleaseInManager(mgr), (Products{{"prodidx", "v1"}}));
    if (c.unsavable) fs::remove(ReleaseStatePath());

    EXPECT_EQ(Thrown([&] { mgr.CommitTestFiles(); }).second, "");
    EXPECT_EQ(Snapshot(ReleaseDir()), Generation(2));
    EXPECT_EQ(ReadState(ReleaseStatePath()), (Products{{"prodidx", "v2"}}));
    EXPECT_FALSE(fs::exists(CommitRecordPath()));
  }
}

// A record left beside a running manager, before its state was saved (as
// when both the save and the undo of a failed commit failed) or after (its
// removal failed), is finished by whoever takes the marker next, before
// anything else: an update run as well as every other holder. The state is
// saved where it was not, and never written again where it was.
TEST_F(CommitTest, RecordLeftBesideTheManagerIsFinishedFirstByEveryHolder) {
  struct Holder {
    const char* name;
    std::function<void(MirrorMgr&)> hold;
  };
  const Holder holders[] = {
      {"a change", [](MirrorMgr& mgr) { MarkerHold hold(mgr, MarkerUse::kConfigChange); }},
      // Its update server answers nobody: the run fails after its start.
      {"an update run",
       [](MirrorMgr& mgr) {
         bool ok = false;
         Thrown([&] { mgr.Update(ok, "", false); });
       }},
  };
  for (const Holder& holder : holders) {
    for (const bool saved : {false, true}) {
      SCOPED_TRACE(std::string(holder.name) + (saved ? ", left after the save" : ", left before"));
      MirrorMgr& mgr = Install(true, {{"prodidx", "v2"}}, Products{{"prodidx", "v1"}}, true);
      const std::string kept = Root() + "/kept.record";
      const std::string keptState = Root() + "/kept.state";
      fs::remove(kept);
      fs::remove(keptState);
      TreeSwap::SetPointHookForTest([&](const char* point) {
        if (std::string(point) != (saved ? "saved" : "swapped")) return;
        fs::copy_file(CommitRecordPath(), kept);
        fs::copy_file(ReleaseStatePath(), keptState);
      });
      ASSERT_EQ(Thrown([&] { mgr.CommitTestFiles(); }).second, "");
      TreeSwap::SetPointHookForTest(nullptr);
      // The files as that commit left them; the manager keeps what it holds.
      fs::rename(kept, CommitRecordPath());
      fs::rename(keptState, ReleaseStatePath());
      struct stat before {};
      ASSERT_EQ(stat(ReleaseStatePath().c_str(), &before), 0);

      holder.hold(mgr);
      EXPECT_FALSE(fs::exists(CommitRecordPath()));
      EXPECT_EQ(ReadState(ReleaseStatePath()), (Products{{"prodidx", "v2"}}));
      EXPECT_EQ(ReleaseInManager(mgr), (Products{{"prodidx", "v2"}}));
      EXPECT_EQ(Snapshot(ReleaseDir()), Generation(2));
      struct stat after {};
      ASSERT_EQ(stat(ReleaseStatePath().c_str(), &after), 0);
      if (saved) {
        EXPECT_EQ(after.st_ino, before.st_ino) << "the saved state was written again";
      }
    }
  }
}

// Kills a commit in a child process at named points and at random moments;
// after each kill the release tree is one generation, whole, after the
// start-up repair the release state on disk and in the manager records that
// generation, and the next commit succeeds.
TEST_F(CommitTest, KillLoopLeavesAWholeReleaseTreeAndTheNextCommitSucceeds) {
  const std::vector<std::string> points = {"built", "recorded", "swapped", "saved", "discarded"};
  std::mt19937 random(12345);
  const int rounds = static_cast<int>(points.size()) + 6;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    const int oldGen = 10 + 2 * round;
    const int newGen = oldGen + 1;
    Install(true, {{"prodidx", "v" + std::to_string(newGen)}},
            Products{{"prodidx", "v" + std::to_string(oldGen)}}, false);
    WriteTree(ReleaseDir(), Generation(oldGen, 24));
    WriteTree(TestTree(), Generation(newGen, 24));
    const std::string point = round < static_cast<int>(points.size()) ? points[round] : "";
    if (!point.empty()) {
      TreeSwap::SetPointHookForTest([point](const char* reached) {
        if (point == reached) raise(SIGKILL);
      });
    }
    const pid_t child = testsupport::RunInChild([] { Host().GetMirrorMgr().CommitTestFiles(); });
    ASSERT_GE(child, 0);
    TreeSwap::SetPointHookForTest(nullptr);
    if (point.empty()) {
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 40000));
      kill(child, SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == testsupport::kChildThrew);

    const auto release = Snapshot(ReleaseDir());
    EXPECT_TRUE(release == Generation(oldGen, 24) || release == Generation(newGen, 24))
        << release.size() << " files";

    // A restart: a fresh manager from the files, the repair, the next commit.
    Host().SetMirrorMgr(nullptr);
    Host().SetMirrorMgr(std::make_unique<MirrorMgr>(Host()));
    MirrorMgr& mgr = Host().GetMirrorMgr();
    mgr.RepairReleaseTree(MarkerHold(mgr, MarkerUse::kStartUp));
    EXPECT_FALSE(fs::exists(Www() + "/release_new"));
    EXPECT_FALSE(fs::exists(Www() + "/release_old"));
    EXPECT_FALSE(fs::exists(CommitRecordPath()));
    EXPECT_EQ(Snapshot(ReleaseDir()), release);
    const int served = release == Generation(oldGen, 24) ? oldGen : newGen;
    const Products recorded = {{"prodidx", "v" + std::to_string(served)}};
    EXPECT_EQ(ReadState(ReleaseStatePath()), recorded) << "the tree serves " << served;
    EXPECT_EQ(ReleaseInManager(mgr), recorded);
    WriteTree(TestTree(), Generation(newGen + 100, 24));
    WriteState(StatePath(), {{"prodidx", "v" + std::to_string(newGen + 100)}});
    Host().SetMirrorMgr(nullptr);
    Host().SetMirrorMgr(std::make_unique<MirrorMgr>(Host()));
    EXPECT_EQ(Thrown([] { Host().GetMirrorMgr().CommitTestFiles(); }).first, 0);
    EXPECT_EQ(Snapshot(ReleaseDir()), Generation(newGen + 100, 24));
  }
}

}  // namespace
