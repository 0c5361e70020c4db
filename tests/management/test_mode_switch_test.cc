// Tests of "setConfig" changing the test mode through the real wire layer:
// the trees, the saved file, the mode in memory and the release state after
// a switch, and after a switch that cannot complete.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../support/scratch_dir.h"
#include "foundation/qem_config.h"
#include "foundation/tree_switch.h"
#include "management_test_fixture.h"
#include "mirror/mirror_config.h"
#include "mirror/mirror_mgr.h"
#include "platform/basic_xml_config.h"
#include "platform/exception.h"
#include "service/qem_serv.h"

namespace {

namespace fs = std::filesystem;
using enginetest::Msg;
using testsupport::Element;
using testsupport::Escaped;
using testsupport::Fault;
using testsupport::IsFault;
using testsupport::ReadAll;
using testsupport::WriteText;

std::string SetTestMode(bool on) {
  return "<QEM:setConfig><c><sections><name>qem.general</name><parameters><name>testmode</name>"
         "<value>" +
         std::string(on ? "true" : "false") +
         "</value></parameters></sections></c></QEM:setConfig>";
}

class TestModeSwitchTest : public ManagementTest {
 protected:
  void TearDown() override {
    TreeSwitch::SetPointHookForTest(nullptr);
    ManagementTest::TearDown();
    Config().SetTestMode(false);
    Config().manual_set("qem", "general", "testmode", "false");
    Config().saveToFile();
  }

  static std::string Www() { return enginetest::Root() + "/www"; }
  static std::string File(const std::string& tree) { return Www() + "/" + tree + "/f.bin"; }
  // Writes the file of `tree` as a new file: the trees share their files
  // after a switch on, and writing one in place would change both.
  static void Put(const std::string& tree, const std::string& text) {
    fs::create_directories(Www() + "/" + tree);
    fs::remove(File(tree));
    WriteText(File(tree), text);
  }
  static std::string SavedTestMode() {
    return BasicXmlConfig(QemServ::Instance().GetConfigFilePath(), true)
        .find_value("qem.general", "testmode");
  }

  // The mirror state names prodidx at `version`, and the release tree holds
  // the file of that generation (as after runs outside test mode).
  static void MirrorAt(const std::string& version) {
    fs::remove(StatePath());
    MirrorConfig state(StatePath());
    state.AddProduct("prodidx");
    state.SetVersions("prodidx", {VersionInfoRecord("prodidx", "Version", version, false)});
    state.Save();
    Put("release", "release " + version);
  }
};

TEST_F(TestModeSwitchTest, SwitchOnKeepsTheReleaseTreeAndItsStateMatches) {
  MirrorAt("7");
  Put("test", "stale test tree");
  QemServ::Instance().SetMirrorMgr(std::make_unique<MirrorMgr>(QemServ::Instance()));
  const uint32_t id = Login();

  const std::string reply = CallIn(id, SetTestMode(true));
  ASSERT_FALSE(IsFault(reply)) << reply;
  EXPECT_TRUE(Config().IsTestMode());
  EXPECT_EQ(SavedTestMode(), "true");
  EXPECT_EQ(ReadAll(File("release")), "release 7");
  EXPECT_EQ(ReadAll(File("test")), "release 7") << "the test tree starts as the release tree";
  // The release state describes the release tree: the mirror state's
  // versions, so nothing is pending for a commit.
  MirrorConfig release(ReleaseStatePath());
  release.Load();
  ASSERT_EQ(release.GetProducts().count("prodidx"), 1u);
  EXPECT_EQ(release.GetVersions("prodidx").at(0).value, "7");
  EXPECT_FALSE(QemServ::Instance().GetMirrorMgr().HasCommitPending());
}

TEST_F(TestModeSwitchTest, SwitchThatCannotCompleteIsAFaultWithNothingChanged) {
  Config().SetTestMode(true);
  Config().manual_set("qem", "general", "testmode", "true");
  Config().saveToFile();
  MirrorAt("1");
  Put("test", "test 2");
  QemServ::Instance().SetMirrorMgr(std::make_unique<MirrorMgr>(QemServ::Instance()));
  const uint32_t id = Login();
  const std::string file = ReadAll(QemServ::Instance().GetConfigFilePath());

  // The exchange of the test and the release tree fails as a rename of a
  // busy tree does.
  TreeSwitch::SetPointHookForTest([](const char* point) {
    if (std::string(point) == "moved-2") throw Exception("Device or resource busy");
  });
  const std::string reply = CallIn(id, SetTestMode(false));
  TreeSwitch::SetPointHookForTest(nullptr);
  EXPECT_EQ(Fault(reply).first, Escaped(Msg(3240, "on", "Device or resource busy"))) << reply;
  EXPECT_EQ(ReadAll(QemServ::Instance().GetConfigFilePath()), file);
  EXPECT_TRUE(Config().IsTestMode());
  const std::string config = CallIn(id, "<QEM:getConfig/>");
  EXPECT_EQ(Element(config.substr(config.find("<name>testmode</name>")), "value"), "true")
      << config;
  EXPECT_EQ(ReadAll(File("release")), "release 1");
  EXPECT_EQ(ReadAll(File("test")), "test 2");
  EXPECT_NE(QemServ::Instance().GetMirrorMgr().GetReleaseConfig(), nullptr)
      << "the release state of test mode stays";

  // Without the failure the same request switches: the test tree's files
  // are released and the old release tree is put aside.
  ASSERT_FALSE(IsFault(CallIn(id, SetTestMode(false))));
  EXPECT_FALSE(Config().IsTestMode());
  EXPECT_EQ(SavedTestMode(), "false");
  EXPECT_EQ(ReadAll(File("release")), "test 2");
  EXPECT_EQ(ReadAll(File("backup")), "release 1");
}

// While a setConfig is being applied it holds the update: an update or a
// commit asked for meanwhile is refused with the code of a busy update
// (3036), and the text says that a configuration change holds it.
TEST_F(TestModeSwitchTest, RequestsDuringAChangeSayThatTheChangeHoldsTheUpdate) {
  MirrorAt("7");
  QemServ::Instance().SetMirrorMgr(std::make_unique<MirrorMgr>(QemServ::Instance()));
  std::promise<void> reached;
  std::promise<void> resume;
  std::shared_future<void> resumed = resume.get_future().share();
  std::atomic<bool> first{true};
  // The switch waits at its first point until the requests are answered.
  TreeSwitch::SetPointHookForTest([&](const char*) {
    if (!first.exchange(false)) return;
    reached.set_value();
    resumed.wait();
  });
  std::string changeReply;
  std::thread change([&, id = Login()] { changeReply = CallIn(id, SetTestMode(true)); });
  const bool paused =
      reached.get_future().wait_for(std::chrono::minutes(2)) == std::future_status::ready;
  std::vector<std::pair<std::string, int>> faults;
  const uint32_t id = Login();
  for (const char* request : {"<QEM:updateMirrorAsync/>", "<QEM:commitTestFiles/>"}) {
    if (paused) faults.push_back(Fault(CallIn(id, request)));
  }
  resume.set_value();
  change.join();
  ASSERT_TRUE(paused) << "the change never reached the switch: " << changeReply;
  for (const auto& fault : faults) EXPECT_EQ(fault, std::make_pair(Escaped(Msg(3380)), 3036));
  EXPECT_FALSE(IsFault(changeReply)) << changeReply;
  EXPECT_FALSE(MirrorMgr::IsMarkerHeld());
}

}  // namespace
