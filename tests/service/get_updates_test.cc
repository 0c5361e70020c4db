// Tests of "qem --get_updates" without a daemon: what it shows on the
// terminal, where a command-line run has nothing else to show (one line when
// no product is selected, and the cause beside a failed run: refused
// connection, no answer in time), and a daemon started while it runs, with
// a real update server on loopback.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "../fixtures/fixture_server.h"
#include "../http/http_test_client.h"
#include "platform/basic_xml_config.h"
#include "program_fixture.h"

namespace {

using namespace programtest;

TEST_F(QemProgramTest, GetUpdatesPrintsOneLineThatSaysWhatHappened) {
  FixtureServer server;
  const std::string closed = "http://127.0.0.1:" + std::to_string(testsupport::FreePort());
  struct Case {
    const char* name;
    std::string serverUrl;
    bool selected;       // a product is selected for mirroring
    int status;          // exit status; any non-zero when -1
    const char* out;     // part of stdout, "" for none expected
    const char* err[2];  // parts of the one line on stderr
  };
  const Case cases[] = {
      {"nothing selected",
       server.url(),
       false,
       0,
       "qem: No products are selected for mirroring.",
       {"", ""}},
      {"connection refused",
       closed,
       true,
       -1,
       "",
       {"qem: Downloading idx/master.idx failed with code 5.", "Connection refused"}},
      {"no answer in time", server.url(), true, -1, "", {"The update server ", "receive time-out"}},
  };
  // The master index stalls far beyond the receive time-out of one second.
  server.SetRules(R"([{"path":"idx/*","delay_ms":8000}])");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(
        Run({"--http_root=" + root_ + "/www", "--http_enable=false",
             "--user_server_list_enable=true", "--user_server_list=" + c.serverUrl,
             "--download_retries=0", "--download_retry_wait=0", "--download_connection_timeout=1",
             "--download_receive_timeout=1", "--smtp_enable=false"})
            .status,
        0);
    const std::string state = ConfigDir() + "/mirrorconfig.xml";
    std::filesystem::remove(state);
    if (c.selected) {
      std::ofstream(state)
          << "<?xml version=\"1.0\"?>\n<MirrorConfig><product name=\"plainfiles\"/>"
             "</MirrorConfig>\n";
    }
    const Result r = Run({"--get_updates"});
    if (c.status == 0) {
      EXPECT_EQ(r.status, 0) << r.err;
    } else {
      EXPECT_NE(r.status, 0);
    }
    const std::string out = Stdout();
    if (*c.out != 0) {
      EXPECT_NE(out.find(c.out), std::string::npos) << out;
      EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    }
    if (*c.err[0] == 0) {
      EXPECT_EQ(r.err, "");
      continue;
    }
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    for (const char* part : c.err) EXPECT_NE(r.err.find(part), std::string::npos) << r.err;
  }
}

// A daemon started while a command-line run holds the update: it waits for
// the run to end, saying so, with no listener open (HTTP and management),
// and then starts and serves; it never serves during the run and never
// ends because of it.
TEST_F(DaemonTest, DaemonStartedDuringACommandLineRunWaitsForIt) {
  FixtureServer server;
  // The master index is answered long after the test has ended: the run
  // holds the update until it is stopped.
  server.SetRules(R"([{"path":"idx/master.idx","delay_ms":600000}])");
  WriteDaemonConfig(server.url());
  const int httpPort = testsupport::FreePort();
  const int httpTestPort = testsupport::FreePort();
  {
    BasicXmlConfig config(ConfigPath(), true);
    config.manual_set("qem.communication", "http_server_enable", "true");
    config.manual_set("qem.communication", "http_server_ip", "127.0.0.1");
    config.manual_set("qem.communication", "http_server_port", std::to_string(httpPort));
    config.manual_set("qem.communication", "http_server_port_test", std::to_string(httpTestPort));
    config.manual_set("qem.communication", "download_receive_timeout", "3600");
    config.saveToFile();
  }
  std::ofstream(ConfigDir() + "/mirrorconfig.xml")
      << "<?xml version=\"1.0\"?>\n<MirrorConfig><product name=\"plainfiles\"/></MirrorConfig>\n";
  const auto spawn = [this](const char* arg) {
    const pid_t pid = fork();
    if (pid == 0) {
      execl(Program().c_str(), Program().c_str(), arg, static_cast<char*>(nullptr));
      _exit(127);
    }
    return pid;
  };
  const pid_t run = spawn("--get_updates");
  const Reaper runReaper{run};
  while (server.CountRequests("/idx/master.idx") == 0) {
    int status = 0;
    ASSERT_EQ(waitpid(run, &status, WNOHANG), 0) << "the run ended, status " << status << Log();
    usleep(25000);
  }

  const pid_t daemon = spawn(nullptr);
  const Reaper daemonReaper{daemon};
  const auto awaitLine = [&](const std::string& line) {
    while (Log().find(line) == std::string::npos) {
      int status = 0;
      ASSERT_EQ(waitpid(daemon, &status, WNOHANG), 0)
          << "the daemon ended, status " << status << "\n"
          << Log();
      usleep(25000);
    }
  };
  ASSERT_NO_FATAL_FAILURE(awaitLine("the daemon waits for it to end"));
  for (const int port : {httpPort, httpTestPort, soapPort_, soapAsyncPort_}) {
    EXPECT_FALSE(http_test::TestClient(static_cast<uint16_t>(port)).connected()) << port;
  }
  EXPECT_EQ(Log().find("Uses socket"), std::string::npos) << Log();

  kill(run, SIGTERM);  // cancels the run
  int status = 0;
  ASSERT_EQ(waitpid(run, &status, 0), run);
  ASSERT_NO_FATAL_FAILURE(awaitLine("Service started"));
  http_test::TestClient client(static_cast<uint16_t>(httpPort));
  std::string header, body;
  ASSERT_TRUE(client.Send("GET /index.htm HTTP/1.1\r\nHost: x\r\n\r\n") &&
              client.ReadReply(header, body));
  EXPECT_EQ(header.rfind("HTTP/1.1 200", 0), 0u) << header;
  const std::string log = Log();
  EXPECT_LT(log.find("has ended: the daemon starts"), log.find("Uses socket")) << log;

  kill(daemon, SIGTERM);
  ASSERT_EQ(waitpid(daemon, &status, 0), daemon);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
