// Tests of the switch of the served trees on a change of test mode, through
// the running daemon's door (ApplyConfigChange) and through the saved file
// at the next start (FollowTestMode): sequences of switches, updates and
// commits, a failure at each step, a kill at each step, the request gates,
// and unreadable records. Trees are generations of files in a scratch
// folder, so a tree that went back, went empty or mixes two shows.
#include "foundation/tree_switch.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../support/child_process.h"
#include "../support/data_dir_environment.h"
#include "../support/scratch_dir.h"
#include "../support/thrown.h"
#include "../support/tree_facts.h"
#include "foundation/http_root.h"
#include "foundation/message_ids.h"
#include "foundation/qem_config.h"
#include "platform/basic_xml_config.h"
#include "platform/exception.h"
#include "platform/file_util.h"
#include "platform/rename_exchange.h"
#include "platform/swmr_guard.h"

namespace fs = std::filesystem;

namespace {

using testsupport::Listing;
using testsupport::ReadAll;
using testsupport::TempDir;
using testsupport::Thrown;
using testsupport::WriteText;

constexpr const char* kIndexPage = "<html>index</html>";

// QEM_ROOT is set before anything asks for it; its data directory holds the
// index page that the root's set-up copies.
const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new testsupport::DataDirEnvironment(kIndexPage));

// Generation `g` of a tree: its own number of files, each naming g, and the
// index page.
std::map<std::string, std::string> Generation(int g) {
  std::map<std::string, std::string> files;
  for (int i = 0; i < 3 + g % 3; ++i) {
    files["data/f" + std::to_string(i) + ".bin"] =
        "gen" + std::to_string(g) + "-" + std::to_string(i) + std::string(512, 'x');
  }
  files["index.htm"] = kIndexPage;
  return files;
}

// What a tree holds: kMissing, kEmpty (nothing but the index page), kMixed
// (not exactly one whole generation), or the generation.
constexpr int kMissing = -1;
constexpr int kEmpty = 0;
constexpr int kMixed = -2;

int GenerationOf(const std::string& dir) {
  if (!fs::is_directory(dir)) return kMissing;
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file())
      files[fs::relative(entry.path(), dir).string()] = ReadAll(entry.path());
  }
  if (files.empty() || (files.size() == 1 && files.count("index.htm") == 1)) return kEmpty;
  if (files.count("data/f0.bin") == 0) return kMixed;
  const int g = std::atoi(files["data/f0.bin"].c_str() + 3);
  return files == Generation(g) ? g : kMixed;
}

// Makes `dir` hold `g` (kMissing: nothing there; kEmpty: the index page).
void WriteTree(const std::string& dir, int g) {
  fs::remove_all(dir);
  if (g == kMissing) return;
  fs::create_directories(dir);
  WriteText(dir + "/index.htm", kIndexPage);
  if (g == kEmpty) return;
  for (const auto& [path, text] : Generation(g)) {
    fs::create_directories(fs::path(dir + "/" + path).parent_path());
    WriteText(dir + "/" + path, text);
  }
}

// Publishes generation `g` into `dir` as an update run does: every file
// replaced by rename, never written in place (the trees share files), and
// files of the old generation that the new one lacks removed.
void Publish(const std::string& dir, int g) {
  const auto files = Generation(g);
  for (const auto& [path, text] : files) {
    const std::string target = dir + "/" + path;
    fs::create_directories(fs::path(target).parent_path());
    WriteText(target + ".new", text);
    fs::rename(target + ".new", target);
  }
  std::vector<fs::path> stale;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file() && files.count(fs::relative(entry.path(), dir).string()) == 0) {
      stale.push_back(entry.path());
    }
  }
  for (const fs::path& path : stale) fs::remove(path);
}

// The generations of release, test and backup.
struct Trees {
  int release;
  int test;
  int backup;
  bool operator==(const Trees&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Trees& t) {
  return out << "release " << t.release << ", test " << t.test << ", backup " << t.backup;
}

// Each of `cases` once as it is and once started after a reboot.
template <typename Case, size_t N>
std::vector<std::pair<Case, bool>> WithAndWithoutAReboot(const Case (&cases)[N]) {
  std::vector<std::pair<Case, bool>> out;
  for (const bool rebooted : {false, true}) {
    for (const Case& c : cases) out.emplace_back(c, rebooted);
  }
  return out;
}

class TreeSwitchTest : public ::testing::Test {
 protected:
  ~TreeSwitchTest() override { TreeSwitch::SetPointHookForTest(nullptr); }

  std::string Tree(const std::string& name) const { return root_ + "/" + name; }
  Trees Layout() const {
    return {GenerationOf(Tree("release")), GenerationOf(Tree("test")),
            GenerationOf(Tree("backup"))};
  }

  // A stopped installation in `testMode` with the trees given and their
  // record (a daemon ran here before), then a start.
  void Install(bool testMode, const Trees& trees) {
    config_.reset();
    fs::remove_all(root_);
    fs::remove(conf_);
    {
      BasicXmlConfig store(conf_, false);
      store.manual_set("qem", "communication", "http_server_root", root_);
      store.manual_set("qem", "general", "testmode", testMode ? "true" : "false");
      store.saveToFile();
    }
    WriteTree(Tree("release"), trees.release);
    WriteTree(Tree("test"), trees.test);
    WriteTree(Tree("backup"), trees.backup);
    fs::create_directories(Tree("temp"));
    WriteText(Tree("trees.state"), testMode ? "testmode=true\n" : "testmode=false\n");
    // The release state of an earlier time in test mode, or of this one.
    WriteText(releaseState_, std::to_string(testMode ? trees.release : kMixed));
    Start();
  }

  // What an update run in test mode leaves: generation `g` fetched into
  // temp and published into the test tree as links to temp's files.
  void Fetch(int g) {
    WriteTree(Tree("temp"), g);
    fs::remove_all(Tree("test"));
    LinkDir(Tree("temp"), Tree("test"));
  }

  // Runs setConfig's switch to `testMode` in a child killed at `point`.
  void KillSwitchAt(bool testMode, const std::string& point) {
    KillAt(point, [&] { SetConfig(testMode); });
  }

  // Runs `body` in a child killed at the switch's `point`.
  void KillAt(const std::string& point, const std::function<void()>& body) {
    TreeSwitch::SetPointHookForTest([point](const char* reached) {
      if (point == reached) raise(SIGKILL);
    });
    const pid_t child = testsupport::RunInChild(body);
    TreeSwitch::SetPointHookForTest(nullptr);
    ASSERT_GE(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "not killed at " << point << ", status " << status;
  }

  // What the daemon does at start: loads the file, sets the root up and
  // lets the trees follow the saved mode.
  void Start() {
    config_.reset();
    config_ = std::make_unique<QemConfig>(conf_);
    config_->GetHttpRoot();
    config_->FollowTestMode([this](bool switchingOn) {
      if (switchingOn) SaveReleaseState();
    });
  }

  // What the daemon's commit step saves when test mode goes on: the release
  // state, here the generation of the release tree that stays.
  void SaveReleaseState() const {
    WriteText(releaseState_, std::to_string(GenerationOf(Tree("release"))));
  }
  // The generation that the release state records.
  int ReleaseState() const { return std::atoi(ReadAll(releaseState_).c_str()); }

  // What setConfig does with a received "testmode": the trees switch, and
  // the save and the mode in memory are the switch's commit step.
  void SetConfig(bool testMode, const std::function<void()>& beforeSave = {}) {
    BasicXmlConfig store(conf_, true);
    store.manual_set("qem", "general", "testmode", testMode ? "true" : "false");
    config_->ApplyConfigChange(store, [&](bool switchingOn) {
      if (beforeSave) beforeSave();
      if (switchingOn) SaveReleaseState();
      store.saveToFile();
      config_->SetTestMode(testMode);
    });
  }

  // The other doors (the command line, a hand edit): the file changes while
  // no daemon runs, and the daemon starts.
  void SaveWhileStopped(bool testMode) {
    config_.reset();
    {
      BasicXmlConfig store(conf_, true);
      store.manual_set("qem", "general", "testmode", testMode ? "true" : "false");
      store.saveToFile();
    }
    Start();
  }

  bool SavedMode() const {
    return BasicXmlConfig(conf_, true).find_value("qem.general", "testmode") == "true";
  }
  std::optional<bool> Recorded() const {
    const HttpRoot root(root_);
    return TreeSwitch(root).RecordedMode();
  }
  // The generations that some tree holds, served, spare or parked.
  std::set<int> Kept() const {
    std::set<int> kept;
    for (const char* tree : {"release", "test", "backup", "dummyold", "dummynew"}) {
      kept.insert(GenerationOf(Tree(tree)));
    }
    return kept;
  }
  // Entries a switch leaves only while it runs.
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(root_)) {
      const std::string name = entry.path().filename().string();
      if (name == "dummynew" || name == "dummyold" || name.find(".qemtmp.") != std::string::npos) {
        found.push_back(name);
      }
    }
    return found;
  }

  // The record as a start after a reboot reads it when the disk came back
  // under another device number: every device number of its plan differs.
  void AsAfterAReboot() const {
    std::istringstream lines(ReadAll(Tree("trees.state")));
    std::string text;
    std::string line;
    while (std::getline(lines, line)) {
      if (line.rfind("move=", 0) == 0) {
        std::istringstream fields(line.substr(5));
        std::string from, to;
        uint64_t device = 0, inode = 0;
        fields >> from >> to >> device >> inode;
        line = "move=" + from + " " + to + " " + std::to_string(device + 1000) + " " +
               std::to_string(inode);
      }
      text += line + "\n";
    }
    WriteText(Tree("trees.state"), text);
  }

  // A commit in test mode: the release tree becomes links to the test
  // tree's files in one exchange.
  void Commit() {
    LinkDir(Tree("test"), Tree("release_new"));
    ExchangePaths(Tree("release_new"), Tree("release"));
    fs::remove_all(Tree("release_new"));
    SaveReleaseState();
  }

  TempDir dir_{"/dev/shm"};
  const std::string root_ = dir_.File("www");
  const std::string conf_ = dir_.File("qem.conf");
  const std::string releaseState_ = dir_.File("release.state");
  std::unique_ptr<QemConfig> config_;
};

}  // namespace

// Every sequence of switches, from either door, with updates and commits in
// between: the release tree is never empty, never mixed, never older than
// before; switching on gives the test tree the release tree's files, and
// switching off puts the test tree's files in its place; the record, the
// file and the mode in memory agree after each step.
TEST_F(TreeSwitchTest, ReleaseTreeNeverEmptyNorOlderThroughAnySequence) {
  enum Step { kOnByManager, kOffByManager, kOnWhileStopped, kOffWhileStopped, kUpdate, kCommit };
  const char* const kStepNames[] = {"on (setConfig)",     "off (setConfig)", "on (saved, start)",
                                    "off (saved, start)", "update",          "commit"};
  struct Case {
    const char* name;
    bool testMode;
    Trees start;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"off, no test tree, no backup",
       false,
       {3, kMissing, kMissing},
       {kOnByManager, kUpdate, kCommit, kOffByManager, kUpdate, kOnWhileStopped, kUpdate,
        kOffByManager, kOnByManager}},
      {"off, empty test tree and backup",
       false,
       {3, kEmpty, kEmpty},
       {kOnByManager, kOffByManager, kOnWhileStopped, kOffWhileStopped, kOnWhileStopped}},
      {"off, an older backup",
       false,
       {5, kEmpty, 2},
       {kOnByManager, kUpdate, kOffWhileStopped, kUpdate, kOnByManager}},
      {"on, empty test tree",
       true,
       {3, kEmpty, kEmpty},
       {kOffByManager, kUpdate, kOnWhileStopped, kOffWhileStopped}},
      {"on, no test tree, an older backup",
       true,
       {4, kMissing, 1},
       {kOffWhileStopped, kOnWhileStopped, kUpdate, kCommit, kOffByManager}},
      {"on, committed release and a newer test tree",
       true,
       {1, 2, kEmpty},
       {kOffByManager, kUpdate, kOnByManager, kUpdate, kCommit, kOnWhileStopped, kOnByManager,
        kOffWhileStopped, kOffByManager}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Install(c.testMode, c.start);
    int nextGeneration = 10;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step step = c.steps[i];
      SCOPED_TRACE(std::to_string(i) + ": " + kStepNames[step]);
      const Trees before = Layout();
      const bool wasOn = config_->IsTestMode();
      switch (step) {
        case kOnByManager:
        case kOffByManager:
          SetConfig(step == kOnByManager);
          break;
        case kOnWhileStopped:
        case kOffWhileStopped:
          SaveWhileStopped(step == kOnWhileStopped);
          break;
        case kUpdate:
          Publish(config_->GetTargetDir().str(), nextGeneration++);
          break;
        case kCommit:
          ASSERT_TRUE(wasOn);
          Commit();
          break;
      }
      const Trees after = Layout();
      const bool on = config_->IsTestMode();
      ASSERT_GT(after.release, 0) << after;
      EXPECT_GE(after.release, before.release) << before << " -> " << after;
      EXPECT_EQ(SavedMode(), on);
      EXPECT_EQ(Recorded(), std::optional<bool>(on));
      EXPECT_TRUE(Leftovers().empty()) << testing::PrintToString(Leftovers());
      if (on) {
        EXPECT_EQ(ReleaseState(), after.release) << "the release state is not the release tree's";
      }
      if (on && !wasOn) {
        EXPECT_EQ(after.test, after.release) << "the test tree starts as the release tree";
        EXPECT_EQ(after.backup, kMissing);
      }
      if (!on && wasOn && before.test > 0) {
        EXPECT_EQ(after.release, before.test) << "the test tree's files are released";
        EXPECT_EQ(after.backup, before.release);
      }
      if (on == wasOn && step != kUpdate && step != kCommit) {
        // The mode in effect again moves nothing (a start may only make a
        // missing tree empty).
        EXPECT_EQ(after.release, before.release);
        const bool started = step == kOnWhileStopped || step == kOffWhileStopped;
        EXPECT_EQ(after.test, started && before.test == kMissing ? kEmpty : before.test);
      }
    }
  }
}

// A switch that fails at any step, or whose save fails, is refused: the
// trees, their record, the file and the mode in memory stay as they were.
TEST_F(TreeSwitchTest, FailureAtAnyStepIsRefusedWithEverythingAsItWas) {
  struct Case {
    bool to;
    const char* point;  // where the step fails; "save": the save itself
  };
  const Case cases[] = {
      {true, "built"},    {true, "planned"},  {true, "moved-1"},  {true, "moved-2"},
      {true, "save"},     {false, "planned"}, {false, "moved-1"}, {false, "moved-2"},
      {false, "moved-3"}, {false, "save"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.to ? "on at " : "off at ") + c.point);
    Install(!c.to, c.to ? Trees{3, kEmpty, 1} : Trees{3, 4, 1});
    const Trees before = Layout();
    const std::string file = ReadAll(conf_);
    const std::string point = c.point;
    TreeSwitch::SetPointHookForTest([point](const char* reached) {
      if (point == reached) throw Exception("injected failure at " + point);
    });
    const auto thrown = Thrown([&] {
      SetConfig(c.to, [&] {
        if (point == "save") throw Exception("injected failure of the save");
      });
    });
    TreeSwitch::SetPointHookForTest(nullptr);
    EXPECT_NE(thrown.second, "") << "the switch was not refused";
    EXPECT_EQ(Layout(), before);
    EXPECT_EQ(ReadAll(conf_), file);
    EXPECT_EQ(config_->IsTestMode(), !c.to);
    EXPECT_EQ(Recorded(), std::optional<bool>(!c.to));
    EXPECT_TRUE(Leftovers().empty()) << testing::PrintToString(Leftovers());
    // The next attempt without the failure goes through.
    SetConfig(c.to);
    EXPECT_EQ(Recorded(), std::optional<bool>(c.to));
    EXPECT_EQ(Layout().release, c.to ? 3 : 4);
  }
}

// A tree that cannot be renamed (a mount point) refuses the switch in both
// directions, with the trees and the mode as they were.
TEST_F(TreeSwitchTest, TreeThatCannotBeRenamedRefusesTheSwitch) {
  for (const bool to : {false, true}) {
    SCOPED_TRACE(to ? "on" : "off");
    Install(!to, to ? Trees{3, kEmpty, 1} : Trees{3, 4, 1});
    if (mount(Tree("test").c_str(), Tree("test").c_str(), nullptr, MS_BIND, nullptr) != 0) {
      GTEST_SKIP() << "cannot bind-mount here: " << std::strerror(errno);
    }
    const Trees before = Layout();
    const std::string file = ReadAll(conf_);
    const std::string text = Thrown([&] { SetConfig(to); }).second;
    umount2(Tree("test").c_str(), MNT_DETACH);
    EXPECT_NE(text.find("3240"), std::string::npos) << text;
    EXPECT_EQ(Layout(), before);
    EXPECT_EQ(ReadAll(conf_), file);
    EXPECT_EQ(config_->IsTestMode(), !to);
    EXPECT_EQ(Recorded(), std::optional<bool>(!to));
  }
}

// A switch killed at any step leaves trees that the next start repairs:
// the release tree whole and of the generation the saved mode gives, the
// record naming the saved mode, nothing parked left.
TEST_F(TreeSwitchTest, KillAtAnyStepIsRepairedAtTheNextStart) {
  struct Case {
    bool to;
    const char* point;
    bool saved;  // the kill came after the file was saved
  };
  const Case cases[] = {
      {true, "built", false},    {true, "planned", false},  {true, "moved-1", false},
      {true, "moved-2", false},  {true, "committed", true}, {true, "recorded", true},
      {true, "cleaned", true},   {false, "planned", false}, {false, "moved-1", false},
      {false, "moved-2", false}, {false, "moved-3", false}, {false, "committed", true},
      {false, "recorded", true}, {false, "cleaned", true},
  };
  for (const auto& [c, rebooted] : WithAndWithoutAReboot(cases)) {
    SCOPED_TRACE(std::string(c.to ? "on, killed at " : "off, killed at ") + c.point +
                 (rebooted ? ", started after a reboot" : ""));
    Install(!c.to, c.to ? Trees{3, kEmpty, 1} : Trees{3, 4, 1});
    ASSERT_NO_FATAL_FAILURE(KillSwitchAt(c.to, c.point));
    if (rebooted) AsAfterAReboot();

    EXPECT_EQ(SavedMode(), c.to == c.saved);
    Start();
    const bool on = SavedMode();
    EXPECT_EQ(config_->IsTestMode(), on);
    EXPECT_EQ(Recorded(), std::optional<bool>(on));
    EXPECT_TRUE(Leftovers().empty()) << testing::PrintToString(Leftovers());
    const Trees after = Layout();
    if (c.to) {
      // On: the release tree is never touched.
      EXPECT_EQ(after.release, 3) << after;
      if (on) {
        EXPECT_EQ(after.test, 3) << after;
        EXPECT_EQ(ReleaseState(), 3);
      }
    } else if (on) {
      EXPECT_EQ(after.release, 3) << after;
      EXPECT_EQ(after.test, 4) << after;
    } else {
      EXPECT_EQ(after.release, 4) << after;
      EXPECT_EQ(after.backup, 3) << after;
    }
  }
}

// Test mode saved while no daemon ran (the command line, a hand edit), the
// start that switches the trees killed at any step: the next start finishes
// the switch, the record names the saved mode, nothing parked is left, and
// a switch on has its commit step run, so that the release state records
// the release tree and not the one of an earlier time in test mode.
TEST_F(TreeSwitchTest, SwitchOfASavedModeKilledAtAnyStepTakesEffectWithItsCommitStep) {
  struct Case {
    bool to;
    const char* point;
  };
  const Case cases[] = {
      {true, "built"},     {true, "planned"},  {true, "moved-1"},  {true, "moved-2"},
      {true, "committed"}, {true, "recorded"}, {true, "cleaned"},  {false, "planned"},
      {false, "moved-1"},  {false, "moved-2"}, {false, "moved-3"}, {false, "committed"},
      {false, "recorded"}, {false, "cleaned"},
  };
  for (const auto& [c, rebooted] : WithAndWithoutAReboot(cases)) {
    SCOPED_TRACE(std::string(c.to ? "on, killed at " : "off, killed at ") + c.point +
                 (rebooted ? ", started after a reboot" : ""));
    Install(!c.to, c.to ? Trees{3, kEmpty, 1} : Trees{3, 4, 1});
    WriteText(releaseState_, "1");  // from an earlier time in test mode
    config_.reset();
    {
      BasicXmlConfig store(conf_, true);
      store.manual_set("qem", "general", "testmode", c.to ? "true" : "false");
      store.saveToFile();
    }
    ASSERT_NO_FATAL_FAILURE(KillAt(c.point, [&] { Start(); }));
    if (rebooted) AsAfterAReboot();

    Start();
    EXPECT_EQ(config_->IsTestMode(), c.to);
    EXPECT_EQ(Recorded(), std::optional<bool>(c.to));
    EXPECT_TRUE(Leftovers().empty()) << testing::PrintToString(Leftovers());
    const Trees after = Layout();
    if (c.to) {
      EXPECT_EQ(after.release, 3) << after;
      EXPECT_EQ(after.test, 3) << after;
      EXPECT_EQ(ReleaseState(), 3) << "the switch's commit step never ran";
    } else {
      EXPECT_EQ(after.release, 4) << after;
      EXPECT_EQ(after.backup, 3) << after;
    }
  }
}

// A switch killed half-way whose trees were copied since (a restored or
// moved HTTP root: every tree a new inode), so that the plan matches none
// of them: the start moves and removes nothing, says what it found and
// keeps the record; once the record is removed, the start judges the trees
// by what they hold.
TEST_F(TreeSwitchTest, PlanThatMatchesNoTreeMovesAndRemovesNothing) {
  struct Case {
    const char* point;
    int afterRemoval;  // what the start without the record throws (0: nothing)
  };
  const Case cases[] = {
      {"moved-1", 0},
      // The release tree holds what the last run fetched: the start
      // without a record asks the administrator.
      {"moved-2", static_cast<int>(kMsgTreesModeUnknown)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("off, killed at ") + c.point);
    Install(true, Trees{3, kEmpty, 1});
    Fetch(4);
    ASSERT_NO_FATAL_FAILURE(KillSwitchAt(false, c.point));
    config_.reset();
    // Every original stays until every copy is made: no copy takes the
    // inode number of a removed one.
    std::vector<std::string> copied;
    for (const char* tree : {"release", "test", "backup", "dummyold", "dummynew"}) {
      if (!fs::exists(Tree(tree))) continue;
      copied.push_back(Tree(tree) + ".copied");
      fs::rename(Tree(tree), copied.back());
      const std::string copy = "cp -a '" + copied.back() + "' '" + Tree(tree) + "'";
      ASSERT_EQ(std::system(copy.c_str()), 0) << copy;
    }
    for (const std::string& original : copied) fs::remove_all(original);
    const std::string record = ReadAll(Tree("trees.state"));
    const Trees before = Layout();
    const std::set<int> kept = Kept();

    const auto [code, thrown] = testsupport::Thrown([&] { Start(); });
    EXPECT_EQ(code, static_cast<int>(kMsgTreeRecordUnmatched)) << thrown;
    EXPECT_EQ(ReadAll(Tree("trees.state")), record);
    EXPECT_EQ(Layout(), before);
    EXPECT_EQ(Kept(), kept);
    EXPECT_TRUE(fs::exists(Tree("dummyold"))) << "a parked tree was removed";

    fs::remove(Tree("trees.state"));
    config_.reset();
    EXPECT_EQ(testsupport::Thrown([&] { Start(); }).first, c.afterRemoval);
    EXPECT_EQ(Kept(), kept);
  }
}

// The switch waits for running requests of either listener and holds both
// gates while the trees move.
TEST_F(TreeSwitchTest, SwitchWaitsForRequestsAndHoldsBothGates) {
  Install(false, {3, kEmpty, 1});
  CQXSWMRGuard releaseGate;
  CQXSWMRGuard testGate;
  config_->SetTreeGates(&releaseGate, &testGate);
  ASSERT_TRUE(testGate.LockRead());  // a request of the test listener is running
  std::atomic<bool> done{false};
  std::thread switcher([&] {
    SetConfig(true);
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(done.load()) << "the switch ran under a running request";
  EXPECT_EQ(GenerationOf(Tree("test")), kEmpty);
  testGate.UnlockRead();
  switcher.join();
  EXPECT_EQ(Layout(), (Trees{3, 3, kMissing}));
  EXPECT_TRUE(releaseGate.LockWrite(0));
  releaseGate.UnlockWrite();
  EXPECT_TRUE(testGate.LockWrite(0));
  testGate.UnlockWrite();
  config_->SetTreeGates(nullptr, nullptr);
}

// The trees that go are removed without following the links in them.
TEST_F(TreeSwitchTest, ParkedTreesAreRemovedWithoutFollowingLinks) {
  const std::string outside = dir_.File("outside");
  fs::create_directories(outside);
  WriteText(outside + "/keep", "O");
  for (const bool to : {true, false}) {
    SCOPED_TRACE(to ? "on" : "off");
    Install(!to, {3, 4, 1});
    fs::create_directory_symlink(outside, Tree("test/link"));
    fs::create_directory_symlink(outside, Tree("backup/link"));
    SetConfig(to);
    EXPECT_EQ(ReadAll(outside + "/keep"), "O");
    EXPECT_TRUE(Leftovers().empty());
  }
}

// A record that is not ours refuses the start with one line that says to
// remove it, never as a switch, and nothing moves: one we never write, an
// empty one, one longer than any of ours, a folder or a FIFO in its place,
// and one that reads well but is not a file of root or the daemon's user
// that only they may write, with one name: another user's, writable by the
// group, a link to it, a second name of it. The record that reads well plans
// to put the backup in place of the release tree (an undo, since the
// configuration holds test mode on), and a record of our own with that plan
// is obeyed.
TEST_F(TreeSwitchTest, RecordNotOursRefusesTheStart) {
  std::string overlong;
  while (overlong.size() <= 4096) overlong += "testmode=false\n";
  enum Placed { kOurs, kOtherUsers, kGroupWritable, kLink, kSecondName, kFolder, kFifo };
  struct Case {
    std::string record;  // "plan": the plan that swaps release and backup
    Placed placed;
    bool obeyed;
  };
  const Case cases[] = {
      {"garbage\n", kOurs, false},
      {"", kOurs, false},
      {"testmode=maybe\n", kOurs, false},
      {"testmode=false\nswitching=true\nmove=../../etc test 1 2\n", kOurs, false},
      {"testmode=false\nswitching=true\nmove=test release 1\n", kOurs, false},
      {overlong, kOurs, false},
      {"plan", kOurs, true},
      {"plan", kOtherUsers, false},
      {"plan", kGroupWritable, false},
      {"plan", kLink, false},
      {"plan", kSecondName, false},
      {"", kFolder, false},
      {"", kFifo, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record.substr(0, 60) + " placed " + std::to_string(c.placed));
    if (c.placed == kOtherUsers && geteuid() != 0) {
      std::printf("skipped: only root can give the record to another user\n");
      continue;
    }
    Install(false, {3, 4, 1});
    std::string record = c.record;
    if (record == "plan") {
      struct stat release {};
      ASSERT_EQ(stat(Tree("release").c_str(), &release), 0);
      record = "testmode=true\nswitching=true\nmove=backup release " +
               std::to_string(release.st_dev) + " " + std::to_string(release.st_ino) + "\n";
    }
    fs::remove(Tree("trees.state"));
    const std::string elsewhere = dir_.File("record");
    fs::remove(elsewhere);
    switch (c.placed) {
      case kOurs:
      case kOtherUsers:
      case kGroupWritable:
        WriteText(Tree("trees.state"), record);
        break;
      case kLink:
        WriteText(elsewhere, record);
        fs::create_symlink(elsewhere, Tree("trees.state"));
        break;
      case kSecondName:
        WriteText(Tree("trees.state"), record);
        fs::create_hard_link(Tree("trees.state"), elsewhere);
        break;
      case kFolder:
        fs::create_directory(Tree("trees.state"));
        break;
      case kFifo:
        ASSERT_EQ(mkfifo(Tree("trees.state").c_str(), 0600), 0) << std::strerror(errno);
        break;
    }
    if (c.placed == kOtherUsers) {
      ASSERT_EQ(chown(Tree("trees.state").c_str(), 65534, 65534), 0) << std::strerror(errno);
    }
    if (c.placed == kGroupWritable) fs::permissions(Tree("trees.state"), fs::perms(0664));
    config_.reset();
    {
      BasicXmlConfig store(conf_, true);
      store.manual_set("qem", "general", "testmode", "true");
      store.saveToFile();
    }
    const auto [code, text] = Thrown([&] { Start(); });
    if (c.obeyed) {
      EXPECT_EQ(text, "");
      EXPECT_EQ(Layout(), (Trees{1, 4, 3})) << "the plan did not swap release and backup";
      continue;
    }
    EXPECT_EQ(code, 3242) << text;
    EXPECT_EQ(text.find("3241"), std::string::npos) << "refused as a switch: " << text;
    EXPECT_NE(text.find("remove it"), std::string::npos) << text;
    EXPECT_EQ(text.find('\n'), std::string::npos) << "not one line: " << text;
    EXPECT_EQ(Layout(), (Trees{3, 4, 1}));
  }
}

// Trees whose record was lost, with test mode on in the configuration: a
// switch off cut short may have put the test tree's files in the release
// tree, so the start goes on only when the temp tree (the last update run)
// shows the test tree to hold them, or when the two trees hold the same
// files; otherwise it is refused, with nothing moved, no record written
// and no empty tree left where one was missing, and the refusal says how to
// go on. With test mode off, or on a root where nothing was mirrored yet,
// the trees are taken as they are.
TEST_F(TreeSwitchTest, TreesWhoseRecordWasLostAreNeverTakenForTestModeUnseen) {
  constexpr bool kRefused = true;
  struct Case {
    const char* name;
    const char* killedAt;  // a switch off killed there before the record went; "" for none
    bool fetched;          // temp holds the test tree's files
    bool offSaved;         // then test mode was switched off while no daemon ran
    bool refused;
    Trees after;  // the trees after the start (also what a refused start left)
  };
  const Case cases[] = {
      {"no switch", "", true, false, !kRefused, {3, 4, kEmpty}},
      {"switch off killed before any tree moved",
       "moved-1",
       true,
       false,
       !kRefused,
       {3, 4, kEmpty}},
      {"release and test exchanged", "moved-2", true, false, kRefused, {4, 3, kMissing}},
      {"old release made backup", "moved-3", true, false, kRefused, {4, kMissing, 3}},
      {"exchanged, temp cleared", "moved-2", false, false, kRefused, {4, 3, kMissing}},
      {"no switch, temp cleared", "", false, false, kRefused, {3, 4, kEmpty}},
      {"exchanged, then test mode off", "moved-2", true, true, !kRefused, {4, 3, kEmpty}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Install(true, {3, kEmpty, kEmpty});
    Fetch(4);
    if (*c.killedAt != 0) {
      ASSERT_NO_FATAL_FAILURE(KillSwitchAt(false, c.killedAt));
    }
    if (!c.fetched) fs::remove_all(Tree("temp"));
    fs::remove(Tree("trees.state"));
    const auto thrown = Thrown([&] {
      if (c.offSaved) {
        SaveWhileStopped(false);
      } else {
        Start();
      }
    });
    EXPECT_EQ(Layout(), c.after);
    if (!c.refused) {
      EXPECT_EQ(thrown.second, "");
      EXPECT_EQ(Recorded(), std::optional<bool>(!c.offSaved));
      continue;
    }
    EXPECT_EQ(thrown.first, 3243) << thrown.second;
    EXPECT_NE(thrown.second.find(root_), std::string::npos) << thrown.second;
    EXPECT_EQ(thrown.second.find('\n'), std::string::npos) << "not one line: " << thrown.second;
    EXPECT_FALSE(fs::exists(Tree("trees.state")));
    EXPECT_TRUE(SavedMode());
  }

  // Trees alike (test mode just switched on) and a root where nothing was
  // mirrored yet need no look.
  for (const Trees& start : {Trees{3, kEmpty, kEmpty}, Trees{kEmpty, kEmpty, kEmpty}}) {
    SCOPED_TRACE(testing::PrintToString(start));
    Install(false, start);
    SetConfig(true);
    fs::remove(Tree("trees.state"));
    const Trees before = Layout();
    EXPECT_EQ(Thrown([&] { Start(); }).second, "");
    EXPECT_EQ(Layout().release, before.release);
    EXPECT_EQ(Layout().test, before.test);
    EXPECT_EQ(Recorded(), std::optional<bool>(true));
  }
}

// A switch killed at any step, in either direction, and its record lost (or
// refused as not ours, and removed as the refusal says): a start refused
// over the trees changes nothing below the root, and one that goes on, at
// once or after test mode is switched off as the refusal offers, keeps
// every generation the trees held. What the trees show a tree came from goes
// back there; the release and the backup tree are as the switch, undone or
// finished, leaves them, and what it was to remove stays parked.
TEST_F(TreeSwitchTest, KilledSwitchWithItsRecordLostKeepsEveryGeneration) {
  struct Case {
    bool to;
    const char* point;
    bool refused;  // the start over the killed switch, test mode as saved
    Trees after;   // the trees after the start that went on
  };
  const Case cases[] = {
      {true, "built", false, {3, 5, 1}},        {true, "planned", false, {3, 5, 1}},
      {true, "moved-1", false, {3, 5, 1}},      {true, "moved-2", false, {3, 5, 1}},
      {true, "committed", false, {3, 3, 1}},    {false, "planned", false, {3, 4, 1}},
      {false, "moved-1", false, {3, 4, 1}},     {false, "moved-2", true, {4, 3, 1}},
      {false, "moved-3", true, {4, kEmpty, 3}}, {false, "committed", false, {4, kEmpty, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.to ? "on, killed at " : "off, killed at ") + c.point);
    // Test mode off with a test tree of its own; or on, with an update run
    // in the test tree.
    Install(!c.to, c.to ? Trees{3, 5, 1} : Trees{3, kEmpty, 1});
    if (!c.to) Fetch(4);
    const std::set<int> generations = Kept();
    ASSERT_NO_FATAL_FAILURE(KillSwitchAt(c.to, c.point));

    fs::permissions(Tree("trees.state"), fs::perms(0664));
    std::map<std::string, std::string> killed = Listing(root_);
    const auto refusedRecord = Thrown([&] { Start(); });
    EXPECT_EQ(refusedRecord.first, 3242) << refusedRecord.second;
    EXPECT_EQ(Listing(root_), killed) << "a refused start changed the root";

    fs::remove(Tree("trees.state"));
    killed = Listing(root_);
    const auto thrown = Thrown([&] { Start(); });
    if (c.refused) {
      EXPECT_EQ(thrown.first, 3243) << thrown.second;
      EXPECT_EQ(Listing(root_), killed) << "a refused start changed the root";
      SaveWhileStopped(false);
    } else {
      EXPECT_EQ(thrown.second, "");
    }
    EXPECT_EQ(Layout(), c.after);
    EXPECT_EQ(Recorded(), std::optional<bool>(SavedMode()));
    const std::set<int> kept = Kept();
    for (const int g : generations) {
      if (g > 0) {
        EXPECT_EQ(kept.count(g), 1u) << "generation " << g << " lost";
      }
    }
  }
}
