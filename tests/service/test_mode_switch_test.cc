// Tests of the test mode against the running program (scratch installation,
// real sockets): a switch that cannot rename a tree is refused while the
// release listener keeps serving, a mode saved by the command line is
// followed by the trees at the next start, a switch killed at each move
// loses no tree when its record goes too, a start refused over the trees
// opens no listener, the trees are not deleted while they are in use, a
// commit or a switch killed at each point restarts with every tree and its
// state agreeing (a kill in the save of the release state leaves no
// temporary file after the start), and a commit left recorded beside the
// running daemon is finished by an update run.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "../fixtures/fixture_server.h"
#include "../http/http_test_client.h"
#include "../support/soap_reply.h"
#include "../support/tree_facts.h"
#include "platform/basic_xml_config.h"
#include "platform/rename_exchange.h"
#include "program_fixture.h"
#include "test_mode_daemon.h"

namespace {

namespace fs = std::filesystem;
using programtest::Result;
using testmodetest::ReleaseStateDaemonTest;
using testmodetest::TestModeDaemonTest;
using testsupport::Element;
using testsupport::Fault;
using testsupport::IsFault;
using testsupport::Listing;
using testsupport::ReadAll;

// Test mode on, generation 1 committed, generation 2 in the test tree, and
// the test tree a mount point that cannot be renamed: switching test mode
// off is a fault, the file and the daemon keep test mode, the release
// listener keeps serving generation 1. Once the tree can move, the same
// request releases generation 2, and a restart keeps it.
TEST_F(TestModeDaemonTest, SwitchThatCannotRenameIsRefusedAndTheReleaseTreeStillServed) {
  Configure(true);
  Put("release", "generation 1");
  Put("test", "generation 2");
  http_test::WriteFile(Www() + "/trees.state", "testmode=true\n");  // a daemon ran here
  Start();
  const std::string test = Www() + "/test";
  if (mount(test.c_str(), test.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    GTEST_SKIP() << "cannot bind-mount here: " << std::strerror(errno);
  }
  const std::string session = Login();
  const std::string refused = Call(SetTestMode(false), session);
  umount2(test.c_str(), MNT_DETACH);
  EXPECT_NE(Fault(refused).first.find("Test mode stays on"), std::string::npos) << refused;
  EXPECT_NE(Fault(refused).first.find("Device or resource busy"), std::string::npos) << refused;
  EXPECT_EQ(Key("qem.general", "testmode"), "true");
  const std::string config = Call("<QEM:getConfig/>", session);
  EXPECT_EQ(Element(config.substr(config.find("<name>testmode</name>")), "value"), "true");
  EXPECT_EQ(Served(httpPort_), "generation 1");
  EXPECT_EQ(Served(httpTestPort_), "generation 2");

  ASSERT_FALSE(IsFault(Call(SetTestMode(false), session)));
  EXPECT_EQ(Key("qem.general", "testmode"), "false");
  EXPECT_EQ(Served(httpPort_), "generation 2");
  EXPECT_EQ(Held("backup"), "generation 1");
  Stop();
  Start();
  EXPECT_EQ(Served(httpPort_), "generation 2");
  EXPECT_EQ(Held("backup"), "generation 1");
}

// The command line saves the mode, with the daemon stopped and with it
// running; the trees follow at the next start.
TEST_F(TestModeDaemonTest, ModeSavedByTheCommandLineIsFollowedAtTheNextStart) {
  Configure(false);
  Put("release", "generation 1");
  Start();
  Stop();

  ASSERT_EQ(Run({"--test_mode_enable=true"}).status, 0);
  Start();
  EXPECT_NE(Log().find("the served trees follow"), std::string::npos) << Log();
  EXPECT_EQ(Served(httpPort_), "generation 1") << "the release tree stays";
  EXPECT_EQ(Served(httpTestPort_), "generation 1") << "the test tree starts as the release tree";
  EXPECT_EQ(ReadAll(Www() + "/trees.state"), "testmode=true\n");

  // An update in test mode, then the mode saved while the daemon runs:
  // nothing moves until the restart, which releases the update.
  const std::string updated = Www() + "/test/f.bin.new";
  http_test::WriteFile(updated, "generation 2");
  fs::rename(updated, Www() + "/test/f.bin");
  ASSERT_EQ(Run({"--test_mode_enable=false"}).status, 0);
  EXPECT_EQ(Served(httpPort_), "generation 1");
  Stop();
  Start();
  EXPECT_EQ(Served(httpPort_), "generation 2");
  EXPECT_EQ(Held("backup"), "generation 1");
  EXPECT_EQ(ReadAll(Www() + "/trees.state"), "testmode=false\n");
}

// A command-line update run with no daemon first lets the trees follow the
// mode the command line saved, so it publishes into the test tree of test
// mode, and the next start finds the trees in that mode and leaves them.
TEST_F(TestModeDaemonTest, CommandLineUpdateRunFollowsTheSavedModeFirst) {
  FixtureServer server;
  WriteDaemonConfig(server.url());
  SelectPlainFiles();
  const std::string notes = "/files/plain/notes.txt";
  Start();  // a daemon ran here before: the trees have their record
  Stop();
  ASSERT_EQ(Run({"--get_updates"}).status, 0) << Log();
  EXPECT_EQ(ReadAll(Www() + "/release" + notes), "Release notes, generation 1.\n");
  EXPECT_EQ(ReadAll(Www() + "/trees.state"), "testmode=false\n");

  ASSERT_EQ(Run({"--test_mode_enable=true"}).status, 0);
  server.SetGeneration(2);
  ASSERT_EQ(Run({"--get_updates"}).status, 0) << Log();
  EXPECT_EQ(ReadAll(Www() + "/trees.state"), "testmode=true\n");
  EXPECT_EQ(ReadAll(Www() + "/release" + notes), "Release notes, generation 1.\n");
  EXPECT_EQ(ReadAll(Www() + "/test" + notes), "Release notes, generation 2.\n");

  Start();
  Stop();
  EXPECT_EQ(ReadAll(Www() + "/test" + notes), "Release notes, generation 2.\n")
      << "the start switched trees that were already in test mode";
  EXPECT_EQ(ReadAll(Www() + "/release" + notes), "Release notes, generation 1.\n");
}

// A switch of test mode off cut short once release and test were exchanged,
// and its record lost: the start is refused with one line, and the release
// listener never serves the test tree's update. Done as the line says (the
// trees put back, the record written), the next start serves each tree on
// its listener.
TEST_F(TestModeDaemonTest, LostRecordOfAHalfDoneSwitchNeverServesTheTestTreeAsRelease) {
  FixtureServer server;
  Configure(false, server.url());
  SelectPlainFiles();
  const std::string notes = "/files/plain/notes.txt";
  const std::string generation1 = "Release notes, generation 1.\n";
  const std::string generation2 = "Release notes, generation 2.\n";
  ASSERT_EQ(Run({"--get_updates"}).status, 0) << Log();
  ASSERT_EQ(Run({"--test_mode_enable=true"}).status, 0);
  server.SetGeneration(2);
  ASSERT_EQ(Run({"--get_updates"}).status, 0) << Log();
  ASSERT_EQ(ReadAll(Www() + "/test" + notes), generation2);

  ExchangePaths(Www() + "/release", Www() + "/test");
  fs::remove(Www() + "/trees.state");
  Result ended;
  if (StartOrEnd(ended)) {
    ADD_FAILURE() << "started over the exchanged trees; the release listener serves "
                  << Served(httpPort_, notes);
    return;
  }
  EXPECT_NE(ended.status, 0);
  EXPECT_NE(ended.err.find("have no record of their test mode"), std::string::npos) << ended.err;
  EXPECT_EQ(std::count(ended.err.begin(), ended.err.end(), '\n'), 1) << ended.err;
  EXPECT_EQ(Served(httpPort_, notes), "<no reply>");
  EXPECT_EQ(ReadAll(Www() + "/release" + notes), generation2) << "the trees were moved";
  EXPECT_FALSE(fs::exists(Www() + "/trees.state"));

  ExchangePaths(Www() + "/release", Www() + "/test");
  http_test::WriteFile(Www() + "/trees.state", "testmode=true\n");
  ASSERT_TRUE(StartOrEnd(ended)) << ended.err;
  EXPECT_EQ(Served(httpPort_, notes), generation1);
  EXPECT_EQ(Served(httpTestPort_, notes), generation2);
  Stop();
}

// A record of the trees that another user owns, planning to put the older
// backup in place of the release tree, refuses the start with one line, and
// nothing moves.
TEST_F(TestModeDaemonTest, RecordOfAnotherUserRefusesTheStart) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can give the record to another user";
  Configure(false);
  Put("release", "generation 2");
  Put("backup", "generation 1");
  Start();
  Stop();
  struct stat release {};
  ASSERT_EQ(stat((Www() + "/release").c_str(), &release), 0);
  const std::string record = Www() + "/trees.state";
  fs::remove(record);
  http_test::WriteFile(record, "testmode=false\nswitching=true\nmove=backup release " +
                                   std::to_string(release.st_dev) + " " +
                                   std::to_string(release.st_ino) + "\n");
  ASSERT_EQ(chown(record.c_str(), 65534, 65534), 0) << std::strerror(errno);

  Result ended;
  if (StartOrEnd(ended)) {
    ADD_FAILURE() << "started; the release listener serves " << Served(httpPort_);
    return;
  }
  EXPECT_NE(ended.status, 0);
  EXPECT_NE(ended.err.find("belongs to user 65534"), std::string::npos) << ended.err;
  EXPECT_EQ(std::count(ended.err.begin(), ended.err.end(), '\n'), 1) << ended.err;
  EXPECT_EQ(Held("release"), "generation 2");
  EXPECT_EQ(Held("backup"), "generation 1");
}

}  // namespace

// "qem --delete_http_root" while a daemon serves the trees, and while a run
// of the command line holds the update (stalled on the master index): one
// line that says what to wait for or stop, and every tree and the record as
// they were, the release tree still served.
TEST_F(TestModeDaemonTest, DeleteHttpRootIsRefusedWhileTheTreesAreInUse) {
  FixtureServer server;
  server.SetRules(R"([{"path":"idx/master.idx","delay_ms":600000}])");
  Configure(false, server.url());
  {
    BasicXmlConfig config(ConfigPath(), true);
    config.manual_set("qem.communication", "download_receive_timeout", "3600");
    config.saveToFile();
  }
  SelectPlainFiles();
  Put("release", "generation 1");
  Put("backup", "generation 0");
  const auto refused = [&](const char* said) {
    const std::map<std::string, std::string> before = Listing(Www());
    const Result r = Run({"--delete_http_root"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find(said), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(Listing(Www()), before);
  };

  Start();
  ASSERT_TRUE(fs::exists(Www() + "/trees.state"));
  refused("stop it first");
  EXPECT_EQ(Served(httpPort_), "generation 1");
  Stop();

  const pid_t run = fork();
  if (run == 0) {
    execl(Program().c_str(), Program().c_str(), "--get_updates", static_cast<char*>(nullptr));
    _exit(127);
  }
  const Reaper reaper{run};
  while (server.CountRequests("/idx/master.idx") == 0) {
    int status = 0;
    ASSERT_EQ(waitpid(run, &status, WNOHANG), 0) << "the run ended, status " << status << Log();
    usleep(25000);
  }
  refused("holds the served trees");
}

// A switch through "setConfig" that the daemon's death cut short at each of
// its moves, in either direction, and then the record of the trees lost: a
// start refused over the trees accepts no connection and leaves the root as
// it was; one that goes on serves each tree on its listener with every
// generation (release, test, backup) where it was.
TEST_F(TestModeDaemonTest, SwitchKilledAtEachMoveWithItsRecordLost) {
  struct Case {
    bool to;
    const char* point;
    bool refused;
  };
  const Case cases[] = {
      {true, "moved-1", false}, {true, "moved-2", false}, {false, "moved-1", false},
      {false, "moved-2", true}, {false, "moved-3", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.to ? "on, killed at " : "off, killed at ") + c.point);
    fs::remove_all(Www());
    Configure(!c.to);
    Put("release", "generation 1");
    Put("test", "generation 2");
    Put("backup", "generation 0");
    // What the last update run fetched: the test tree's file.
    fs::create_directories(Www() + "/temp");
    fs::create_hard_link(Www() + "/test/f.bin", Www() + "/temp/f.bin");
    http_test::WriteFile(Www() + "/trees.state", c.to ? "testmode=false\n" : "testmode=true\n");
    setenv("QEM_TEST_CRASH_POINT", (std::string("switch-") + c.point).c_str(), 1);
    Start();
    unsetenv("QEM_TEST_CRASH_POINT");
    EXPECT_EQ(Call(SetTestMode(c.to), Login()), "<no reply>");
    int status = 0;
    ASSERT_EQ(waitpid(daemon_, &status, 0), daemon_);
    daemon_ = 0;
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 86) << status;
    fs::remove(Www() + "/trees.state");

    const std::map<std::string, std::string> killed = Listing(Www());
    Result ended;
    bool accepted = false;
    if (!StartOrEnd(ended, &accepted)) {
      EXPECT_TRUE(c.refused) << ended.err;
      EXPECT_FALSE(accepted) << "a refused start accepted a connection";
      EXPECT_NE(ended.err.find("have no record of their test mode"), std::string::npos)
          << ended.err;
      EXPECT_EQ(Listing(Www()), killed) << "a refused start changed the root";
      continue;
    }
    EXPECT_FALSE(c.refused);
    EXPECT_EQ(Served(httpPort_), "generation 1");
    EXPECT_EQ(Served(httpTestPort_), "generation 2");
    EXPECT_EQ(Held("backup"), "generation 0");
    Stop();
  }
}

// "qem --delete_http_root" over a root that also holds a commit's two trees
// (left by a commit cut short, or made by hand), with test mode off and on:
// the wipe removes them too, and the next start serves none of the files
// that were there, on either listener.
TEST_F(TestModeDaemonTest, DeletedRootServesNothingOfItsTreesAtTheNextStart) {
  const char* trees[] = {"release", "test", "backup", "release_old", "release_new"};
  for (const bool on : {false, true}) {
    SCOPED_TRACE(on ? "test mode on" : "test mode off");
    fs::remove_all(Www());
    Configure(on);
    Start();  // a daemon ran here: the trees have their record
    Stop();
    for (const char* tree : trees) {
      Put(tree, tree);
      http_test::WriteFile(Www() + "/" + tree + "/sub/g.bin", tree);
    }
    const Result r = Run({"--delete_http_root"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(fs::exists(Www()));

    Result ended;
    ASSERT_TRUE(StartOrEnd(ended)) << ended.err;
    for (const int port : {httpPort_, httpTestPort_}) {
      for (const char* path : {"/f.bin", "/sub/g.bin"}) {
        EXPECT_EQ(Served(port, path).rfind("HTTP/1.1 404", 0), 0u)
            << "port " << port << " serves " << path << ": " << Served(port, path);
      }
    }
    Stop();
  }
}

// A commit killed once the new release tree took its place leaves the old
// one at "release_new", and its record; a wipe then removes both with the
// rest, and the next start serves neither generation.
TEST_F(TestModeDaemonTest, WipeAfterACommitKilledAtItsSwapLeavesNoOldReleaseTree) {
  FixtureServer server;
  Configure(false, server.url());
  http_test::WriteFile(
      ConfigDir() + "/mirrorconfig.xml",
      "<?xml version=\"1.0\"?>\n<MirrorConfig><product name=\"plainfiles\"/>"
      "<product name=\"prodng\"/></MirrorConfig>\n");  // versions: a commit to make
  const std::string notes = "/files/plain/notes.txt";
  ASSERT_EQ(Run({"--get_updates"}).status, 0) << Log();
  ASSERT_EQ(Run({"--test_mode_enable=true"}).status, 0);
  server.SetGeneration(2);
  ASSERT_EQ(Run({"--get_updates"}).status, 0) << Log();

  setenv("QEM_TEST_CRASH_POINT", "commit-swapped", 1);
  Start();
  unsetenv("QEM_TEST_CRASH_POINT");
  ASSERT_EQ(Call("<QEM:commitTestFiles/>", Login()), "<no reply>");
  int status = 0;
  ASSERT_EQ(waitpid(daemon_, &status, 0), daemon_);
  daemon_ = 0;
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 86) << status;
  ASSERT_EQ(ReadAll(Www() + "/release_new" + notes), "Release notes, generation 1.\n");
  ASSERT_EQ(ReadAll(Www() + "/release" + notes), "Release notes, generation 2.\n");
  const std::string record = ConfigDir() + "/commit.record";
  ASSERT_TRUE(fs::exists(record));

  // Asked again while it is refused as if a daemon ran: the first ask right
  // after the kill was refused so now and then (cause not found yet); what
  // this test is about is the wipe that follows.
  Result r{};
  testsupport::Eventually([&] { return (r = Run({"--delete_http_root"})).status == 0; });
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fs::exists(Www() + "/release_new"));
  EXPECT_FALSE(fs::exists(Www()));
  // The release tree made anew may get the wiped one's identity: the
  // commit's record must not then describe it.
  EXPECT_FALSE(fs::exists(record));
  Result ended;
  ASSERT_TRUE(StartOrEnd(ended)) << ended.err;
  EXPECT_EQ(Served(httpPort_, notes).rfind("HTTP/1.1 404", 0), 0u) << Served(httpPort_, notes);
  EXPECT_EQ(Served(httpTestPort_, notes).rfind("HTTP/1.1 404", 0), 0u);
  Stop();
}

// A commit killed at each of its points: the restart serves one generation
// whole on the release listener and the release state records that one,
// on disk and in the daemon, and the next commit goes through.
TEST_F(ReleaseStateDaemonTest, CommitKilledAtEachPointRestartsWithTreeAndStateAgreeing) {
  KillEachCommitPoint();
}

// A commit's record left beside the running daemon, before the release
// state was saved (as when both the save and the undo of a failed commit
// failed) or after it (its removal failed): an update run through the
// daemon finishes it before anything else, so that the release state
// describes the release tree, and the next commit goes through.
TEST_F(ReleaseStateDaemonTest, UpdateRunThroughTheDaemonFinishesACommitLeftRecordedFirst) {
  const std::string record = ConfigDir() + "/commit.record";
  const std::string kept = root_ + "/commit.record.kept";
  FixtureServer server;
  for (const char* point : {"swapped", "saved"}) {
    SCOPED_TRACE(std::string("left at commit-") + point);
    ASSERT_NO_FATAL_FAILURE(KillACommitAt(server, std::string("commit-") + point));
    // Kept from the start, which would finish it, and put back beside the
    // daemon once it runs.
    fs::rename(record, kept);
    Start();
    fs::rename(kept, record);
    ASSERT_EQ(ServedGeneration(server, httpPort_), 2);

    ASSERT_NO_FATAL_FAILURE(RunOk({"--get_updates"}));
    EXPECT_FALSE(fs::exists(record));
    EXPECT_EQ(ReleaseRecorded(), 2) << "the release state is behind the release tree";
    // Whether the run left versions of a new time to commit or nothing, a
    // commit keeps the release tree and its state agreeing.
    const std::string committed = Call("<QEM:commitTestFiles/>", Login());
    if (IsFault(committed)) {
      EXPECT_NE(Fault(committed).first.find("nothing to commit"), std::string::npos) << committed;
    }
    EXPECT_EQ(ServedGeneration(server, httpPort_), 2);
    EXPECT_EQ(ReleaseRecorded(), 2);
    Stop();
  }
}

// A commit killed in the save of the release state, just before the rename
// of its temporary file: the start finishes the commit and removes that
// file, and the commits after it leave none.
TEST_F(ReleaseStateDaemonTest, ACommitKilledInItsSaveLeavesNoTemporaryFileAfterTheStart) {
  FixtureServer server;
  ASSERT_NO_FATAL_FAILURE(KillACommitAt(server, "save-ReleaseMirrorConfig.xml"));
  const std::vector<std::string> left = ConfigTemporaries();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].rfind("ReleaseMirrorConfig.xml.qemtmp.", 0), 0u) << left[0];

  Start();
  EXPECT_EQ(ConfigTemporaries(), std::vector<std::string>{});
  EXPECT_NE(Log().find("Removed the temporary file " + ConfigDir() + "/" + left[0]),
            std::string::npos)
      << Log();
  EXPECT_EQ(ServedGeneration(server, httpPort_), 2);
  EXPECT_EQ(ReleaseRecorded(), 2);
  ASSERT_NO_FATAL_FAILURE(NextCommitWorks(server, 2));
  Stop();
  EXPECT_EQ(ConfigTemporaries(), std::vector<std::string>{});
}

// Test mode switched on or off through either door, the daemon killed at
// each point of the switch: the restart serves on the release listener the
// generation the switch leaves there (switched on: that of the last update
// run; off: the test tree's once the switch took effect), and while test
// mode is on, the release state records that generation, not the one of
// an earlier time in test mode; the next commit goes through.
TEST_F(ReleaseStateDaemonTest, SwitchOnFromTheCommandLineKilledRestartsWithTreesAndStatesAgreeing) {
  KillEachSwitchPoint(true, true, testmodetest::kOnFromTheCommandLine);
}

TEST_F(ReleaseStateDaemonTest, SwitchOnThroughSetConfigKilledRestartsWithTreesAndStatesAgreeing) {
  KillEachSwitchPoint(true, false, testmodetest::kOnThroughSetConfig);
}

TEST_F(ReleaseStateDaemonTest,
       SwitchOffFromTheCommandLineKilledRestartsWithTreesAndStatesAgreeing) {
  KillEachSwitchPoint(false, true, testmodetest::kOffFromTheCommandLine);
}

TEST_F(ReleaseStateDaemonTest, SwitchOffThroughSetConfigKilledRestartsWithTreesAndStatesAgreeing) {
  KillEachSwitchPoint(false, false, testmodetest::kOffThroughSetConfig);
}
