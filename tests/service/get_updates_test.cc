// Tests of "qem --get_updates" without a daemon and passed to one: what it
// shows on the terminal, where a command-line run has nothing else to show
// (one line when no product is selected, and the cause beside a failed run:
// refused connection, no answer in time, the proxy on without its host),
// and a daemon started while it runs, with a real update server on loopback.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "../fixtures/fixture_server.h"
#include "../http/http_test_client.h"
#include "../support/occurrences.h"
#include "platform/basic_xml_config.h"
#include "platform/event.h"
#include "platform/scope_exit.h"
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
      testsupport::WriteText(state,
                             "<?xml version=\"1.0\"?>\n<MirrorConfig><product name=\"plainfiles\"/>"
                             "</MirrorConfig>\n");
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

// Through a proxy, the proxy may be what failed: the one line of a failed
// run, and the log, name it beside the update server, whether nothing
// listens at its port or it answers 502.
TEST_F(QemProgramTest, AFailedRunThroughTheProxyNamesTheProxy) {
  FixtureServer server;
  FixtureServer gateway;  // as the proxy: a real HTTP server that answers 502
  gateway.SetRules(R"([{"path":"*","status":502}])");
  struct Case {
    const char* name;
    int port;
    std::string cause;
  };
  const int closed = testsupport::FreePort();
  const Case cases[] = {
      {"nothing listens at the proxy's port", closed,
       "Failed to connect to 127.0.0.1 port " + std::to_string(closed)},
      {"the proxy answers 502", gateway.port(), "HTTP status 502"},
  };
  SelectPlainFiles();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(
        Run({"--http_root=" + root_ + "/www", "--http_enable=false",
             "--user_server_list_enable=true", "--user_server_list=" + server.url(),
             "--download_retries=0", "--download_retry_wait=0", "--download_connection_timeout=5",
             "--download_receive_timeout=5", "--smtp_enable=false", "--proxy_enable=true",
             "--proxy_host=127.0.0.1", "--proxy_port=" + std::to_string(c.port)})
            .status,
        0);
    const std::string through = "through the proxy 127.0.0.1:" + std::to_string(c.port);
    const Result r = Run({"--get_updates"});
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    const std::string failed = "Downloading idx/master.idx " + through + " failed with code ";
    EXPECT_EQ(r.err.rfind("qem: " + failed, 0), 0u) << r.err;
    EXPECT_NE(
        r.err.find(". The update server " + server.url() + " failed " + through + ": " + c.cause),
        std::string::npos)
        << r.err;
    EXPECT_NE(Log().find("] " + failed), std::string::npos) << Log();
  }
  EXPECT_EQ(server.CountRequests("/idx/master.idx"), 0);
  EXPECT_EQ(gateway.CountRequests("/idx/master.idx"), 1);
}

// The proxy switched on without its host: the run is refused in one line
// that names the option to set, as for the other missing settings, and no
// download goes direct meanwhile.
TEST_F(QemProgramTest, TheProxyOnWithoutAHostRefusesTheRun) {
  FixtureServer server;
  SelectPlainFiles();
  ASSERT_EQ(
      Run({"--http_root=" + root_ + "/www", "--http_enable=false", "--user_server_list_enable=true",
           "--user_server_list=" + server.url(), "--download_retries=0", "--download_retry_wait=0",
           "--download_connection_timeout=5", "--download_receive_timeout=5", "--smtp_enable=false",
           "--proxy_enable=true"})
          .status,
      0);
  const Result r = Run({"--get_updates"});
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_NE(r.err.find("its host (proxy_host) is not configured; set it with qem "
                       "--proxy_host=<host[:port]>."),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(server.Log().empty());
}

// Passed to the running daemon, a failed run prints the same one line with
// its cause as a run of the invocation's own.
TEST_F(DaemonTest, GetUpdatesThroughTheDaemonPrintsTheCauseToo) {
  WriteDaemonConfig("http://127.0.0.1:" + std::to_string(testsupport::FreePort()));
  SelectPlainFiles();
  const pid_t daemon = StartDaemon();
  const Reaper reaper{daemon};
  const Result r = Run({"--get_updates"});
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  for (const char* part :
       {"qem: Downloading idx/master.idx failed with code 5.", "Connection refused"}) {
    EXPECT_NE(r.err.find(part), std::string::npos) << r.err;
  }
  EXPECT_NE(Log().find("Passing the update request"), std::string::npos) << Log();
  kill(daemon, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(daemon, &status, 0), daemon);
}

// A daemon started while a command-line run holds the update: it waits for
// the run to end, saying so (in its log, and to systemd, whose start
// time-out it extends), with no listener open (HTTP and management), and
// then starts and serves; it never serves during the run and never ends
// because of it.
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
  SelectPlainFiles();
  // What the daemon tells systemd arrives here.
  const std::string notifyPath = root_ + "/notify";
  const int notify = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(notify, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", notifyPath.c_str());
  ASSERT_EQ(bind(notify, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const auto spawn = [&](const char* arg) {
    const pid_t pid = fork();
    if (pid == 0) {
      if (arg == nullptr) setenv("NOTIFY_SOCKET", notifyPath.c_str(), 1);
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
  // The next message to systemd that begins with `start`.
  const auto awaitNotice = [&](const std::string& start) {
    for (;;) {
      pollfd ready{notify, POLLIN, 0};
      if (poll(&ready, 1, 100) == 1) {
        char text[1024];
        const ssize_t n = recv(notify, text, sizeof text, 0);
        if (n > 0 && std::string(text, n).rfind(start, 0) == 0) return std::string(text, n);
        continue;
      }
      int status = 0;
      if (waitpid(daemon, &status, WNOHANG) != 0) return "<the daemon ended>\n" + Log();
    }
  };
  ASSERT_NO_FATAL_FAILURE(awaitLine("the daemon waits for it to end"));
  const std::string waiting = awaitNotice("STATUS=");
  EXPECT_NE(waiting.find("the daemon waits for it to end"), std::string::npos) << waiting;
  EXPECT_NE(waiting.find("\nEXTEND_TIMEOUT_USEC="), std::string::npos) << waiting;
  for (const int port : {httpPort, httpTestPort, soapPort_, soapAsyncPort_}) {
    EXPECT_FALSE(http_test::TestClient(static_cast<uint16_t>(port)).connected()) << port;
  }
  EXPECT_EQ(Log().find("Uses socket"), std::string::npos) << Log();

  kill(run, SIGTERM);  // cancels the run
  int status = 0;
  ASSERT_EQ(waitpid(run, &status, 0), run);
  ASSERT_NO_FATAL_FAILURE(awaitLine("Service started"));
  EXPECT_EQ(awaitNotice("READY=1"), "READY=1\nSTATUS=");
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
  close(notify);
}

// Starts the program with the one argument `arg` (none when null: the
// daemon), its standard error going to `err`.
pid_t SpawnCommand(const std::string& program, const char* arg, const std::string& err) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (!freopen(err.c_str(), "w", stderr)) _exit(126);
    execl(program.c_str(), program.c_str(), arg, static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

// A command given while the daemon starts (here it waits for a run of
// another process that holds the update) says neither that an update runs
// nor that no service runs: it waits for the start and is then carried out
// by the daemon. It says once on the terminal that it waits, before the
// wait. When the wait's bound passes (shortened here) or Ctrl-C ends it, it
// says so in one line and exits non-zero.
TEST_F(DaemonTest, ACommandDuringTheDaemonsStartWaitsForIt) {
  FixtureServer updates;
  WriteDaemonConfig(updates.url());
  SelectPlainFiles();
  std::unique_ptr<Event> marker = Event::CreateExclusive(439564237);
  ASSERT_TRUE(marker);
  const pid_t daemon = SpawnCommand(Program(), nullptr, root_ + "/daemon.err");
  Reaper reaper{daemon};
  ASSERT_TRUE(testsupport::Eventually([&] {
    return Log().find("the daemon waits for it to end") != std::string::npos;
  })) << Log();
  const std::string waits = "The service is starting: the command waits until it takes commands.";
  const std::string err = root_ + "/command.err";

  // Said on the terminal before the wait, once.
  const std::string toldWait = "qem: " + waits + "\n";
  const std::string starting =
      "qem: The service is starting and does not take commands yet; try again in a moment.\n";
  for (const char* command : {"--get_updates", "--drop_automatic_commit"}) {
    SCOPED_TRACE(command);
    const Result r = Run({command}, "QEM_TEST_TIME_DIVISOR=1000");  // a wait of 60 ms
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, toldWait + starting);
  }

  const int told = testsupport::Occurrences(Log(), waits);
  const pid_t interrupted = SpawnCommand(Program(), "--get_updates", err);
  ASSERT_TRUE(testsupport::Eventually([&] {
    return testsupport::Occurrences(Log(), waits) > told;
  })) << Log();
  kill(interrupted, SIGINT);
  EXPECT_EQ(testsupport::AwaitExit(interrupted), 255);
  EXPECT_EQ(ReadAll(err),
            toldWait +
                "qem: The wait for the service was interrupted; the command was not passed to "
                "it.\n");

  const pid_t passed = SpawnCommand(Program(), "--get_updates", err);
  ASSERT_TRUE(testsupport::Eventually([&] {
    return testsupport::Occurrences(Log(), waits) > told + 1;
  })) << Log();
  marker.reset();  // the daemon's start goes on
  EXPECT_EQ(testsupport::AwaitExit(passed), 0) << ReadAll(err) << Log();
  EXPECT_EQ(ReadAll(err), toldWait);
  EXPECT_NE(Log().find("The running service has finished the update."), std::string::npos) << Log();
  EXPECT_EQ(Log().find("An update is already running"), std::string::npos) << Log();
  kill(daemon, SIGTERM);
  EXPECT_EQ(testsupport::AwaitExit(daemon), 0);
  reaper.pid = 0;
}

// A command given while the daemon stops (held still here, once its command
// receiver has gone) says that it waits for the stop to end, never that
// the service starts; a stop that outlasts the wait's bound (shortened
// here) is said to be one, and once the daemon has ended the command goes
// on without it.
TEST_F(DaemonTest, ACommandDuringTheDaemonsStopWaitsForItsEnd) {
  WriteDaemonConfig();
  const std::string told =
      "qem: The service is stopping: the command waits until it has stopped.\n";
  // The receiver's end comes about a second before the daemon's: should the
  // daemon end before it is held, it is started and stopped again.
  pid_t daemon = 0;
  Reaper reaper{0};
  for (int tries = 0; tries < 5 && daemon == 0; ++tries) {
    daemon = StartDaemon();
    reaper.pid = daemon;
    const size_t from = Log().size();
    kill(daemon, SIGTERM);
    ASSERT_TRUE(testsupport::Eventually([&] {
      return Log().find("Stopping command receiver...done", from) != std::string::npos;
    })) << Log();
    kill(daemon, SIGSTOP);
    if (fs::exists(root_ + "/run/qem/qem.pid")) break;
    EXPECT_EQ(testsupport::AwaitExit(daemon), 0);
    daemon = reaper.pid = 0;
  }
  ASSERT_NE(daemon, 0) << "the daemon's stop was never caught before its end";

  const Result bounded = Run({"--drop_automatic_commit"}, "QEM_TEST_TIME_DIVISOR=1000");
  EXPECT_EQ(bounded.status, 255);
  EXPECT_EQ(bounded.err, told +
                             "qem: The service is still stopping and takes no more commands; try "
                             "again once it has stopped.\n");

  const std::string err = root_ + "/command.err";
  const pid_t waiting = SpawnCommand(Program(), "--drop_automatic_commit", err);
  const Reaper waitingReaper{waiting};
  ASSERT_TRUE(testsupport::Eventually([&] { return ReadAll(err) == told; })) << ReadAll(err);
  kill(daemon, SIGCONT);
  EXPECT_EQ(testsupport::AwaitExit(daemon), 0);
  reaper.pid = 0;
  EXPECT_EQ(testsupport::AwaitExit(waiting), 255);
  EXPECT_EQ(ReadAll(err), told + "qem: The service is not running.\n");
  EXPECT_EQ(Log().find("The service is starting"), std::string::npos) << Log();
}

// "qem --get_updates" carried out by the daemon, whose daemon is killed
// during the run, says so in one line and exits non-zero.
TEST_F(DaemonTest, GetUpdatesWhoseDaemonDiesDuringTheRunSaysSo) {
  FixtureServer server;
  // The master index is answered long after the test has ended: the run
  // is under way until the daemon dies.
  server.SetRules(R"([{"path":"idx/master.idx","delay_ms":600000}])");
  WriteDaemonConfig(server.url());
  {
    BasicXmlConfig config(ConfigPath(), true);
    config.manual_set("qem.communication", "download_receive_timeout", "3600");
    config.saveToFile();
  }
  SelectPlainFiles();
  const pid_t daemon = StartDaemon();
  Reaper reaper{daemon};
  const std::string err = root_ + "/command.err";
  const pid_t run = SpawnCommand(Program(), "--get_updates", err);
  const Reaper runReaper{run};
  ASSERT_TRUE(testsupport::Eventually([&] { return server.CountRequests("/idx/master.idx") > 0; }))
      << Log();
  kill(daemon, SIGKILL);
  waitpid(daemon, nullptr, 0);
  reaper.pid = 0;
  EXPECT_EQ(testsupport::AwaitExit(run), 255);
  EXPECT_EQ(ReadAll(err),
            "qem: The service ended during the update run; whether the update was published can "
            "be told only from the served tree.\n");
}

// "qem start" (no systemd) while another process's run holds the update
// prints the daemon's one line and returns once the daemon has started.
TEST_F(DaemonTest, BackgroundStartDuringARunSaysSoAndReturnsOnceStarted) {
  if (std::filesystem::exists("/run/systemd/system")) GTEST_SKIP() << "systemd runs here";
  WriteDaemonConfig();
  std::unique_ptr<Event> marker = Event::CreateExclusive(439564237);
  ASSERT_TRUE(marker);
  const std::string out = root_ + "/start.out";
  const pid_t start = Launch({"start"}, stdout, out);
  const Reaper reaper{start};
  // The daemon it puts in the background is stopped however the test ends.
  const ScopeExit stop([this] { EXPECT_EQ(Run({"stop"}).status, 0); });
  int status = 0;
  std::string said;
  while ((said = ReadAll(out)).find("the daemon waits for it to end") == std::string::npos) {
    ASSERT_EQ(waitpid(start, &status, WNOHANG), 0) << "returned, status " << status << "\n"
                                                   << said << Log();
    usleep(25000);
  }
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  marker.reset();
  ASSERT_EQ(waitpid(start, &status, 0), start);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << Log();
  EXPECT_NE(Log().find("Service started"), std::string::npos);
}

}  // namespace
