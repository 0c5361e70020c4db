// Fixtures of the test-mode tests against the running program: a scratch
// installation serving its release and test trees on loopback, and the
// kill loops of a commit and of a switch of test mode, with what the trees
// and the states must hold after the restart.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "../fixtures/catalogue_generation.h"
#include "../fixtures/fixture_server.h"
#include "../http/http_test_client.h"
#include "../soap/soap_test_client.h"
#include "../support/eventually.h"
#include "../support/soap_reply.h"
#include "../support/tree_facts.h"
#include "platform/basic_xml_config.h"
#include "program_fixture.h"

namespace testmodetest {

namespace fs = std::filesystem;
using programtest::Result;
using testsupport::Element;
using testsupport::Fault;
using testsupport::IsFault;
using testsupport::ReadAll;

// A point of a switch of test mode, and the mode after the restart.
struct SwitchCase {
  const char* point;
  bool on;
};

// Every point of a switch, with the mode it leaves after the restart, for
// each direction and door.
inline const std::vector<SwitchCase> kOnFromTheCommandLine = {
    {"built", true},     {"planned", true},  {"moved-1", true}, {"moved-2", true},
    {"committed", true}, {"recorded", true}, {"cleaned", true}};
inline const std::vector<SwitchCase> kOnThroughSetConfig = {
    {"built", false},    {"planned", false}, {"moved-1", false}, {"moved-2", false},
    {"committed", true}, {"recorded", true}, {"cleaned", true}};
inline const std::vector<SwitchCase> kOffFromTheCommandLine = {
    {"planned", false},   {"moved-1", false},  {"moved-2", false}, {"moved-3", false},
    {"committed", false}, {"recorded", false}, {"cleaned", false}};
inline const std::vector<SwitchCase> kOffThroughSetConfig = {
    {"planned", true},    {"moved-1", true},   {"moved-2", true}, {"moved-3", true},
    {"committed", false}, {"recorded", false}, {"cleaned", false}};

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
    config.manual_set("qem.communication", "http_server_root", Www());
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

  // The HTTP root: "www" of the installation, unless a test moves it before
  // Configure.
  std::string Www() const { return www_; }
  std::string www_ = root_ + "/www";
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
  // what it wrote to stderr. A daemon that does neither within
  // testsupport::kStateWait is killed: false, with status -1 and stderr
  // saying so. With `accepted`, connects to each of its ports meanwhile and
  // sets it when any connection was accepted.
  bool StartOrEnd(Result& ended, bool* accepted = nullptr) {
    fs::remove(root_ + "/var/log/qem/qem.log");
    const std::string err = root_ + "/daemon.err";
    daemon_ = Launch({}, stderr, err);
    bool started = false;
    int status = 0;
    const bool settled = testsupport::Eventually([&] {
      if (waitpid(daemon_, &status, WNOHANG) == daemon_) return true;
      started = Log().find("Service started") != std::string::npos;
      // Once a connection was accepted there is nothing more to learn from
      // probing: more connections only fill the log, whose rotation could
      // take the start's line out of sight on a slow machine.
      if (!started && accepted != nullptr && !*accepted) {
        for (const int port : {httpPort_, httpTestPort_, soapPort_, soapAsyncPort_}) {
          if (http_test::TestClient(static_cast<uint16_t>(port)).connected()) *accepted = true;
        }
      }
      return started;
    });
    if (started) return true;
    if (!settled) {
      kill(daemon_, SIGKILL);
      waitpid(daemon_, &status, 0);
      daemon_ = 0;
      ended = {-1, "neither started nor ended within " +
                       std::to_string(testsupport::kStateWait.count()) +
                       " s; stderr: " + ReadAll(err)};
      return false;
    }
    daemon_ = 0;
    ended = {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadAll(err)};
    return false;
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

  // A fresh installation (Install) in test mode with generation 1 released
  // and recorded, and generation 2 in the test tree: a commit to make.
  void InstallACommitToMake(FixtureServer& server) {
    Install(server);
    server.SetGeneration(1);
    ASSERT_NO_FATAL_FAILURE(RunOk({"--get_updates"}));
    ASSERT_NO_FATAL_FAILURE(RunOk({"--test_mode_enable=true"}));
    server.SetGeneration(2);
    ASSERT_NO_FATAL_FAILURE(RunOk({"--get_updates"}));
    ASSERT_EQ(ReleaseRecorded(), 1);
  }

  // A fresh installation with a commit to make (InstallACommitToMake), and
  // the daemon killed as the commit reaches the test point `point`.
  void KillACommitAt(FixtureServer& server, const std::string& point) {
    ASSERT_NO_FATAL_FAILURE(InstallACommitToMake(server));
    setenv("QEM_TEST_CRASH_POINT", point.c_str(), 1);
    Start();
    unsetenv("QEM_TEST_CRASH_POINT");
    EXPECT_EQ(Call("<QEM:commitTestFiles/>", Login()), "<no reply>");
    ASSERT_NO_FATAL_FAILURE(AwaitCrash());
  }

  // Kills a commit at each of its points (generation 1 released, 2 in the
  // test tree), runs `afterKill` (when set) with no daemon running, and
  // restarts: the release listener serves one generation whole and the
  // release state records that one, on disk and in the daemon; the test
  // listener serves generation 2; the next commit goes through.
  void KillEachCommitPoint(const std::function<void()>& afterKill = {}) {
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
      ASSERT_NO_FATAL_FAILURE(KillACommitAt(server, std::string("commit-") + c.point));
      if (afterKill) {
        ASSERT_NO_FATAL_FAILURE(afterKill());
      }

      Start();
      EXPECT_EQ(ServedGeneration(server, httpPort_), c.generation);
      EXPECT_EQ(ReleaseRecorded(), c.generation);
      EXPECT_EQ(ServedGeneration(server, httpTestPort_), 2);
      ASSERT_NO_FATAL_FAILURE(NextCommitWorks(server, c.generation));
      Stop();
    }
  }

  // Switches test mode `to` through either door (the command line, then a
  // start; or setConfig) with the daemon killed at each point of `cases`,
  // runs `afterKill` (when set) with no daemon running, and restarts: the
  // mode is the case's, the release listener serves the generation the
  // switch leaves there whole, and in test mode the release state records
  // it, the test listener serves generation 2 and the next commit goes
  // through. Switching on starts from generation 2 released with test mode
  // off (the release state of an earlier time in test mode records 1);
  // switching off from generation 1 released and 2 in the test tree.
  void KillEachSwitchPoint(bool to, bool commandLine, const std::vector<SwitchCase>& cases,
                           const std::function<void()>& afterKill = {}) {
    FixtureServer server;
    ASSERT_NO_FATAL_FAILURE(PrepareSwitch(server, to));
    for (const SwitchCase& c : cases) {
      SCOPED_TRACE(std::string("switched ") + (to ? "on" : "off") + ", killed at " + c.point);
      ASSERT_NO_FATAL_FAILURE(Copy(prepared_ + "/www", Www()));
      ASSERT_NO_FATAL_FAILURE(Copy(prepared_ + "/orvex", ConfigDir()));
      const std::string point = std::string("switch-") + c.point;
      const std::string mode = to ? "true" : "false";
      if (commandLine) {
        ASSERT_NO_FATAL_FAILURE(RunOk({"--test_mode_enable=" + mode}));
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
        EXPECT_EQ(Call(SetTestMode(to), Login()), "<no reply>");
        ASSERT_NO_FATAL_FAILURE(AwaitCrash());
      }
      if (afterKill) {
        ASSERT_NO_FATAL_FAILURE(afterKill());
      }

      Start();
      const int released = !to && c.on ? 1 : 2;
      EXPECT_EQ(Key("qem.general", "testmode"), c.on ? "true" : "false");
      EXPECT_EQ(ServedGeneration(server, httpPort_), released);
      EXPECT_EQ(MirrorRecorded(), 2);
      if (c.on) {
        EXPECT_EQ(ReleaseRecorded(), released)
            << "the release state does not describe the release tree";
        EXPECT_EQ(ServedGeneration(server, httpTestPort_), 2);
        ASSERT_NO_FATAL_FAILURE(NextCommitWorks(server, released));
      }
      Stop();
    }
  }

 private:
  // The installation each switch case starts from (see KillEachSwitchPoint),
  // kept aside.
  void PrepareSwitch(FixtureServer& server, bool to) {
    Install(server);
    server.SetGeneration(1);
    ASSERT_NO_FATAL_FAILURE(RunOk({"--get_updates"}));
    ASSERT_NO_FATAL_FAILURE(RunOk({"--test_mode_enable=true"}));
    if (to) {
      ASSERT_NO_FATAL_FAILURE(RunOk({"--get_updates"}));
      ASSERT_EQ(ReleaseRecorded(), 1);
      ASSERT_NO_FATAL_FAILURE(RunOk({"--test_mode_enable=false"}));
    }
    server.SetGeneration(2);
    ASSERT_NO_FATAL_FAILURE(RunOk({"--get_updates"}));
    ASSERT_EQ(MirrorRecorded(), 2);
    fs::remove_all(prepared_);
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

}  // namespace testmodetest
