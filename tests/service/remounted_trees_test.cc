// Tests of a commit and a switch of test mode killed at each point and then
// started with the HTTP root's file system mounted from another device, as
// after a reboot that numbered the disks otherwise: every tree serves one
// generation whole with the state that describes it, and a record that
// matches no tree moves and removes nothing and says how to go on, which
// followed leaves every tree with the state that describes it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "../fixtures/catalogue_generation.h"
#include "../fixtures/fixture_server.h"
#include "../support/loop_disk.h"
#include "../support/tree_facts.h"
#include "program_fixture.h"
#include "test_mode_daemon.h"

namespace {

namespace fs = std::filesystem;
using programtest::Result;
using testmodetest::SwitchCase;
using testsupport::IsFault;
using testsupport::Listing;
using testsupport::ReadAll;

// The HTTP root on a file system of its own, which each kill case mounts
// again from another loop device before the restart.
class RemountedTreesTest : public testmodetest::ReleaseStateDaemonTest {
 protected:
  void SetUp() override {
    ReleaseStateDaemonTest::SetUp();
    if (!disk_.Why().empty()) GTEST_SKIP() << "no loop device to mount: " << disk_.Why();
    www_ = root_ + "/disk/www";
  }

  // Mounts the file system from another device, which must give it another
  // number.
  void Remount() {
    const dev_t before = disk_.Device();
    ASSERT_TRUE(disk_.Remount()) << disk_.Why();
    ASSERT_NE(disk_.Device(), before) << "the file system came back under the same device";
  }

  // Gives every tree below the root a new inode, as a copy of the root to
  // another disk does: each is copied, with its links, modes and times, and
  // the originals are removed once every copy is made, so that no copy
  // takes the inode number of a removed original.
  void CopyTrees() {
    std::vector<std::string> trees;
    for (const auto& entry : fs::directory_iterator(Www())) {
      if (entry.is_directory()) trees.push_back(entry.path().string());
    }
    for (const std::string& tree : trees) {
      fs::rename(tree, tree + ".copied");
      const std::string copy = "cp -a '" + tree + ".copied' '" + tree + "'";
      ASSERT_EQ(std::system(copy.c_str()), 0) << copy;
    }
    for (const std::string& tree : trees) fs::remove_all(tree + ".copied");
  }

  // Starts the daemon, which must refuse with one line that holds `said`
  // and leave the root and the configuration folder as they were. Returns
  // what it wrote to stderr.
  std::string ExpectStartRefused(const std::string& said) {
    const std::map<std::string, std::string> root = Listing(Www());
    const std::map<std::string, std::string> config = Listing(ConfigDir());
    Result ended;
    if (StartOrEnd(ended)) {
      ADD_FAILURE() << "started over trees its record does not match";
      Stop();
      return "";
    }
    EXPECT_NE(ended.status, 0);
    EXPECT_NE(ended.err.find(said), std::string::npos) << ended.err;
    EXPECT_EQ(std::count(ended.err.begin(), ended.err.end(), '\n'), 1) << ended.err;
    EXPECT_EQ(Listing(Www()), root) << "a refused start changed the root";
    EXPECT_EQ(Listing(ConfigDir()), config) << "a refused start changed a record or a state";
    return ended.err;
  }

  // The generation of the catalogue that the release tree holds whole on
  // disk, as an administrator compares it with the test tree's.
  int ReleaseTreeGeneration(const FixtureServer& server) const {
    return WholeCatalogueGeneration(
        server, [this](const std::string& rel) { return ReadAll(Www() + "/release/" + rel); });
  }

  testsupport::LoopDisk disk_{root_ + "/disk.img", root_ + "/disk"};
};

TEST_F(RemountedTreesTest, CommitKilledAtEachPointRestartsWithTreeAndStateAgreeing) {
  KillEachCommitPoint([this] { Remount(); });
}

TEST_F(RemountedTreesTest, SwitchOnFromTheCommandLineKilledRestartsWithTreesAndStatesAgreeing) {
  KillEachSwitchPoint(true, true, testmodetest::kOnFromTheCommandLine, [this] { Remount(); });
}

TEST_F(RemountedTreesTest, SwitchOnThroughSetConfigKilledRestartsWithTreesAndStatesAgreeing) {
  KillEachSwitchPoint(true, false, testmodetest::kOnThroughSetConfig, [this] { Remount(); });
}

TEST_F(RemountedTreesTest, SwitchOffFromTheCommandLineKilledRestartsWithTreesAndStatesAgreeing) {
  KillEachSwitchPoint(false, true, testmodetest::kOffFromTheCommandLine, [this] { Remount(); });
}

TEST_F(RemountedTreesTest, SwitchOffThroughSetConfigKilledRestartsWithTreesAndStatesAgreeing) {
  KillEachSwitchPoint(false, false, testmodetest::kOffThroughSetConfig, [this] { Remount(); });
}

// A commit killed at each of its points, its trees then copied (every tree
// a new inode): where the release tree and the release state may then
// disagree (the record written, the state not yet saved), the start names
// the record and what to do, and moves, saves and removes nothing. Its
// advice, followed either way, leaves the release listener serving the
// generation that the release state records: the committed state installed
// where the release tree holds the committed files and the record removed,
// or the record removed and the commit made again after the start. A record
// left after its state was saved refuses nothing.
TEST_F(RemountedTreesTest, CommitRecordThatMatchesNoTreeIsMendedAsItsRefusalSays) {
  struct Case {
    const char* point;
    bool refused;
  };
  const Case cases[] = {
      {"built", false}, {"recorded", true},   {"swapped", true},
      {"saved", false}, {"discarded", false},
  };
  const std::string record = ConfigDir() + "/commit.record";
  FixtureServer server;
  for (const Case& c : cases) {
    for (const bool commitAgain : {false, true}) {
      if (commitAgain && !c.refused) continue;
      SCOPED_TRACE(std::string("killed at commit-") + c.point +
                   (commitAgain ? ", committed again" : ""));
      ASSERT_NO_FATAL_FAILURE(KillACommitAt(server, std::string("commit-") + c.point));
      ASSERT_NO_FATAL_FAILURE(CopyTrees());
      ASSERT_NO_FATAL_FAILURE(Remount());
      const int held = ReleaseTreeGeneration(server);
      ASSERT_NE(held, -1) << "the release tree holds no generation whole";

      if (c.refused) {
        const std::string said = ExpectStartRefused("names a tree");
        if (!commitAgain && held == 2) {
          // The committed state goes in as the line says.
          const size_t from = said.find("tail -n +2 ");
          const size_t to = said.find(", then", from);
          ASSERT_TRUE(from != std::string::npos && to != std::string::npos) << said;
          const std::string install = said.substr(from, to - from);
          ASSERT_EQ(std::system(install.c_str()), 0) << install;
        }
        fs::remove(record);
      }
      Result ended;
      ASSERT_TRUE(StartOrEnd(ended)) << ended.err;
      EXPECT_FALSE(fs::exists(record));
      EXPECT_EQ(ServedGeneration(server, httpPort_), held);
      int released = held;
      if (commitAgain) {
        // Until then the release tree is served as it stands, under the
        // state of the files before the commit.
        EXPECT_EQ(ReleaseRecorded(), 1);
        const std::string committed = Call("<QEM:commitTestFiles/>", Login());
        ASSERT_FALSE(IsFault(committed)) << committed;
        released = 2;
      }
      EXPECT_EQ(ServedGeneration(server, httpPort_), released);
      EXPECT_EQ(ReleaseRecorded(), released) << "the release state does not describe the tree";
      ASSERT_NO_FATAL_FAILURE(NextCommitWorks(server, released));
      Stop();
    }
  }
}

// A switch off killed after each of its first two moves, whose trees were
// then copied (every tree a new inode): the start names the record and
// what to do, and moves, saves and removes nothing. With the record removed
// as it says, the start judges the trees afresh: it goes on, or (the
// release tree holding what the last run fetched) asks the administrator
// with one line.
TEST_F(RemountedTreesTest, SwitchRecordThatMatchesNoTreeRefusesTheStartAndChangesNothing) {
  struct Case {
    const char* point;
    const char* afterRemoval;  // what the next start refuses with; none: it starts
  };
  const Case cases[] = {
      {"switch-moved-1", nullptr},
      {"switch-moved-2", "have no record of their test mode"},
  };
  FixtureServer server;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.point);
    ASSERT_NO_FATAL_FAILURE(InstallACommitToMake(server));
    setenv("QEM_TEST_CRASH_POINT", c.point, 1);
    Start();
    unsetenv("QEM_TEST_CRASH_POINT");
    EXPECT_EQ(Call(SetTestMode(false), Login()), "<no reply>");
    ASSERT_NO_FATAL_FAILURE(AwaitCrash());
    ASSERT_NO_FATAL_FAILURE(CopyTrees());
    ASSERT_NO_FATAL_FAILURE(Remount());

    ASSERT_NO_FATAL_FAILURE(ExpectStartRefused("do not match"));
    fs::remove(Www() + "/trees.state");
    if (c.afterRemoval != nullptr) {
      ASSERT_NO_FATAL_FAILURE(ExpectStartRefused(c.afterRemoval));
      continue;
    }
    Result ended;
    ASSERT_TRUE(StartOrEnd(ended)) << ended.err;
    Stop();
  }
}

}  // namespace
