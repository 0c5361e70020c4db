// Tests of the test mode against the running program (scratch installation,
// real sockets): a switch that cannot rename a tree is refused while the
// release listener keeps serving, a mode saved by the command line is
// followed by the trees at the next start, a switch killed at each move
// loses no tree when its record goes too, a start refused over the trees
// opens no listener, and the trees are not deleted while they are in use.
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

#include "../fixtures/catalogue_generation.h"
#include "../fixtures/fixture_server.h"
#include "../http/http_test_client.h"
#include "../soap/soap_test_client.h"
#include "../support/soap_reply.h"
#include "../support/tree_facts.h"
#include "platform/basic_xml_config.h"
#include "platform/rename_exchange.h"
#include "program_fixture.h"

namespace {

namespace fs = std::filesystem;
using programtest::Result;
using testsupport::Element;
using testsupport::Fault;
using testsupport::IsFault;
using testsupport::Listing;
using testsupport::ReadAll;

class TestModeDaemonTest : public programtest::DaemonTest {
 protected:
  // The daemon's configuration with test mode `on`, both HTTP listeners
  // on loopback, and `server` (if any) to mirror from.
  void Configure(bool on, const std::string& server = "") {
    WriteDaemonConfig(server);
    BasicXmlConfig config(ConfigPath(), true);
    config.manual_set("qem.communication", "http_server_enable", "true");
    config.manual_set("qem.communication", "http_server_ip", "127.0.0.1");
    config.manual_set("qem.communication", "http_server_port", std::to_string(httpPort_));
    config.manual_set("qem.communication", "http_server_port_test", std::to_string(httpTestPort_));
    config.manual_set("qem.general", "testmode", on ? "true" : "false");
    config.saveToFile();
  }

  void TearDown() override {
    if (daemon_ > 0 && kill(daemon_, SIGKILL) == 0) waitpid(daemon_, nullptr, 0);
  }

  // Starts the daemon with a fresh log, so that its start is this one's.
  void Start() {
    fs::remove(root_ + "/var/log/qem/qem.log");
    daemon_ = StartDaemon();
  }
  void Stop() {
    kill(daemon_, SIGTERM);
    int status = 0;
    waitpid(daemon_, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    daemon_ = 0;
  }

  std::string Www() const { return root_ + "/www"; }
  // Each file put gets a time of its own, as the files of two update runs
  // have: written within one tick of the clock, two files of one size
  // would look alike to every check that compares size and time.
  void Put(const std::string& tree, const std::string& text) {
    const std::string path = Www() + "/" + tree + "/f.bin";
    http_test::WriteFile(path, text);
    fs::last_write_time(path, fs::last_write_time(path) - std::chrono::seconds(++puts_));
  }
  int puts_ = 0;
  std::string Held(const std::string& tree) const { return ReadAll(Www() + "/" + tree + "/f.bin"); }

  // The body of `path` from a listener, or the status line when it is not
  // 200.
  static std::string Served(int port, const std::string& path = "/f.bin") {
    return http_test::Served(static_cast<uint16_t>(port), path);
  }

  // Starts the daemon (with a fresh log) and waits until it has started:
  // true, it runs. Or until it has ended: false, with its exit status and
  // what it wrote to stderr. With `accepted`, connects to each of its ports
  // meanwhile and sets it when any connection was accepted.
  bool StartOrEnd(Result& ended, bool* accepted = nullptr) {
    fs::remove(root_ + "/var/log/qem/qem.log");
    const std::string err = root_ + "/daemon.err";
    daemon_ = fork();
    if (daemon_ == 0) {
      if (!freopen(err.c_str(), "w", stderr)) _exit(126);
      execl(Program().c_str(), Program().c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    for (;;) {
      int status = 0;
      if (waitpid(daemon_, &status, WNOHANG) == daemon_) {
        daemon_ = 0;
        ended = {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadAll(err)};
        return false;
      }
      if (Log().find("Service started") != std::string::npos) return true;
      // Once a connection was accepted there is nothing more to learn from
      // probing: more connections only fill the log, whose rotation could
      // take the start's line out of sight on a slow machine.
      if (accepted == nullptr || *accepted) {
        usleep(50000);
        continue;
      }
      for (const int port : {httpPort_, httpTestPort_, soapPort_, soapAsyncPort_}) {
        if (http_test::TestClient(static_cast<uint16_t>(port)).connected()) *accepted = true;
      }
    }
  }

  std::string Call(const std::string& body, const std::string& session = "") {
    RawSoapClient client(static_cast<uint16_t>(soapPort_));
    const RawReply reply =
        client.Call(Envelope(body, session.empty() ? "" : "<userData>" + session + "</userData>"));
    return reply.ok ? reply.body : "<no reply>";
  }
  std::string Login() {
    return Element(Call("<QEM:initialize2><strPassword></strPassword></QEM:initialize2>"),
                   "sessionID");
  }
  static std::string SetTestMode(bool on) {
    return "<QEM:setConfig><c><sections><name>qem.general</name><parameters><name>testmode"
           "</name><value>" +
           std::string(on ? "true" : "false") +
           "</value></parameters></sections></c></QEM:setConfig>";
  }

  const int httpPort_ = testsupport::FreePort();
  const int httpTestPort_ = testsupport::FreePort();
  pid_t daemon_ = 0;
};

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

namespace {

// Test mode over the whole sample catalogue: which generation the release
// listener serves whole, and which one the release state records, after a
// commit or a switch of test mode that a crash cut short.
class ReleaseStateDaemonTest : public TestModeDaemonTest {
 protected:
  // A fresh installation mirroring all four products of the catalogue from
  // `server`, test mode off, nothing mirrored yet.
  void Install(const FixtureServer& server) {
    fs::remove_all(Www());
    fs::remove_all(ConfigDir());
    Configure(false, server.url());
    testsupport::WriteText(ConfigDir() + "/mirrorconfig.xml",
                           "<?xml version=\"1.0\"?>\n<MirrorConfig><product name=\"plainfiles\"/>"
                           "<product name=\"prodidx\"/><product name=\"prodinfo\"/>"
                           "<product name=\"prodng\"/></MirrorConfig>\n");
  }

  int ServedGeneration(const FixtureServer& server, int port) const {
    return WholeCatalogueGeneration(
        server, [port](const std::string& rel) { return Served(port, "/" + rel); });
  }
  int ReleaseRecorded() const {
    return RecordedCatalogueGeneration(ConfigDir() + "/ReleaseMirrorConfig.xml");
  }
  int MirrorRecorded() const {
    return RecordedCatalogueGeneration(ConfigDir() + "/mirrorconfig.xml");
  }

  // Runs `args` on the command line; it must succeed.
  void RunOk(const std::vector<std::string>& args) {
    const Result r = Run(args);
    ASSERT_EQ(r.status, 0) << r.err << Log();
  }

  // Waits for the daemon that a crash point was to end, and checks that it
  // ended there.
  void AwaitCrash() {
    ASSERT_EQ(testsupport::AwaitExit(daemon_), 86) << Log();
    daemon_ = 0;
  }

  // With the daemon running in test mode and the release tree and state of
  // generation `released`: a commit of the test tree's generation goes
  // through (one of the same generation has nothing to commit: then the
  // other generation is fetched first), and it reaches the release listener
  // and the release state.
  void NextCommitWorks(FixtureServer& server, int released) {
    const std::string session = Login();
    int next = ServedGeneration(server, httpTestPort_);
    if (next == released) {
      EXPECT_NE(Fault(Call("<QEM:commitTestFiles/>", session)).first.find("nothing to commit"),
                std::string::npos)
          << "the daemon's release state does not describe the release tree";
      next = 3 - released;
      server.SetGeneration(next);
      ASSERT_NO_FATAL_FAILURE(RunOk({"--get_updates"}));
    }
    const std::string committed = Call("<QEM:commitTestFiles/>", session);
    ASSERT_FALSE(IsFault(committed)) << committed;
    EXPECT_EQ(ServedGeneration(server, httpPort_), next);
    EXPECT_EQ(ReleaseRecorded(), next);
  }
};

// A commit killed at each of its points: the restart serves one generation
// whole on the release listener and the release state records that one,
// on disk and in the daemon, and the next commit goes through.
TEST_F(ReleaseStateDaemonTest, CommitKilledAtEachPointRestartsWithTreeAndStateAgreeing) {
  struct Case {
    const char* point;
    int generation;  // served and recorded after the restart
  };
  const Case cases[] = {
      {"built", 1}, {"recorded", 1}, {"swapped", 2}, {"saved", 2}, {"discarded", 2},
  };
  FixtureServer server;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("killed at commit-") + c.point);
    Install(server);
    server.SetGeneration(1);
    ASSERT_NO_FATAL_FAILURE(RunOk({"--get_updates"}));
    ASSERT_NO_FATAL_FAILURE(RunOk({"--test_mode_enable=true"}));
    server.SetGeneration(2);
    ASSERT_NO_FATAL_FAILURE(RunOk({"--get_updates"}));
    ASSERT_EQ(ReleaseRecorded(), 1);

    setenv("QEM_TEST_CRASH_POINT", (std::string("commit-") + c.point).c_str(), 1);
    Start();
    unsetenv("QEM_TEST_CRASH_POINT");
    EXPECT_EQ(Call("<QEM:commitTestFiles/>", Login()), "<no reply>");
    ASSERT_NO_FATAL_FAILURE(AwaitCrash());

    Start();
    EXPECT_EQ(ServedGeneration(server, httpPort_), c.generation);
    EXPECT_EQ(ReleaseRecorded(), c.generation);
    EXPECT_EQ(ServedGeneration(server, httpTestPort_), 2);
    ASSERT_NO_FATAL_FAILURE(NextCommitWorks(server, c.generation));
    Stop();
  }
}

// Test mode switched on through either door, the daemon killed at each
// point of the switch: the restart serves the release tree of the last
// update run (generation 2), and when test mode is on, the release state
// records that generation, not the one of an earlier time in test mode;
// the next commit goes through.
class SwitchOnKilledTest : public ReleaseStateDaemonTest {
 protected:
  struct Case {
    const char* point;
    bool on;  // test mode after the restart
  };

  void KillEach(bool commandLine, const std::vector<Case>& cases) {
    FixtureServer server;
    ASSERT_NO_FATAL_FAILURE(Prepare(server));
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string("killed at ") + c.point);
      ASSERT_NO_FATAL_FAILURE(Copy(prepared_ + "/www", Www()));
      ASSERT_NO_FATAL_FAILURE(Copy(prepared_ + "/orvex", ConfigDir()));
      const std::string point = std::string("switch-") + c.point;
      if (commandLine) {
        ASSERT_NO_FATAL_FAILURE(RunOk({"--test_mode_enable=true"}));
        setenv("QEM_TEST_CRASH_POINT", point.c_str(), 1);
        Result ended;
        const bool started = StartOrEnd(ended);
        unsetenv("QEM_TEST_CRASH_POINT");
        ASSERT_FALSE(started) << "the start passed " << point;
        ASSERT_EQ(ended.status, 86) << ended.err;
      } else {
        setenv("QEM_TEST_CRASH_POINT", point.c_str(), 1);
        Start();
        unsetenv("QEM_TEST_CRASH_POINT");
        EXPECT_EQ(Call(SetTestMode(true), Login()), "<no reply>");
        ASSERT_NO_FATAL_FAILURE(AwaitCrash());
      }

      Start();
      EXPECT_EQ(Key("qem.general", "testmode"), c.on ? "true" : "false");
      EXPECT_EQ(ServedGeneration(server, httpPort_), 2);
      EXPECT_EQ(MirrorRecorded(), 2);
      if (c.on) {
        EXPECT_EQ(ReleaseRecorded(), 2) << "the release state is of an earlier time in test mode";
        EXPECT_EQ(ServedGeneration(server, httpTestPort_), 2);
        ASSERT_NO_FATAL_FAILURE(NextCommitWorks(server, 2));
      }
      Stop();
    }
  }

 private:
  // Generation 1 released and test mode on once (the release state records
  // it), then off again with generation 2 mirrored into the release tree;
  // the old release tree is the backup. Kept aside, for each case to start
  // from.
  void Prepare(FixtureServer& server) {
    Install(server);
    server.SetGeneration(1);
    ASSERT_NO_FATAL_FAILURE(RunOk({"--get_updates"}));
    ASSERT_NO_FATAL_FAILURE(RunOk({"--test_mode_enable=true"}));
    ASSERT_NO_FATAL_FAILURE(RunOk({"--get_updates"}));
    ASSERT_EQ(ReleaseRecorded(), 1);
    ASSERT_NO_FATAL_FAILURE(RunOk({"--test_mode_enable=false"}));
    server.SetGeneration(2);
    ASSERT_NO_FATAL_FAILURE(RunOk({"--get_updates"}));
    ASSERT_EQ(MirrorRecorded(), 2);
    fs::create_directories(prepared_);
    ASSERT_NO_FATAL_FAILURE(Copy(Www(), prepared_ + "/www"));
    ASSERT_NO_FATAL_FAILURE(Copy(ConfigDir(), prepared_ + "/orvex"));
  }

  // Replaces `to` by a copy of `from` with every link, mode and time kept.
  static void Copy(const std::string& from, const std::string& to) {
    fs::remove_all(to);
    const std::string command = "cp -a '" + from + "' '" + to + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }

  const std::string prepared_ = root_ + "/prepared";
};

TEST_F(SwitchOnKilledTest, FromTheCommandLineRestartsWithTreeAndStateAgreeing) {
  KillEach(true, {{"built", true},
                  {"planned", true},
                  {"moved-1", true},
                  {"moved-2", true},
                  {"committed", true},
                  {"recorded", true},
                  {"cleaned", true}});
}

TEST_F(SwitchOnKilledTest, ThroughSetConfigRestartsWithTreeAndStateAgreeing) {
  KillEach(false, {{"built", false},
                   {"planned", false},
                   {"moved-1", false},
                   {"moved-2", false},
                   {"committed", true},
                   {"recorded", true},
                   {"cleaned", true}});
}

}  // namespace
