// Tests of the program's first runs on a fresh QEM_ROOT: a state file in
// another declared encoding, download time-outs in seconds against a slow
// update server on loopback, a TLS key without its pass phrase with a
// terminal as input, and "stop" against a daemon in the foreground.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "../fixtures/fixture_server.h"
#include "program_fixture.h"

namespace {

using namespace programtest;
using Clock = std::chrono::steady_clock;

TEST_F(QemProgramTest, AStateFileInLatin1LoadsIsSavedAsUtf8AndReloads) {
  ASSERT_EQ(Run({"--http_root=" + root_ + "/www"}).status, 0);
  // Named by management id, so that loading converts it to the by-name
  // form and saves it at once; the version holds one Latin-1 byte (e9).
  const std::string state = ConfigDir() + "/mirrorconfig.xml";
  testsupport::WriteText(
      state,
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<MirrorConfig>"
      "<product hozid=\"102\"><versions><version productname=\"prodng\" name=\"Core\" "
      "value=\"2.1-b\xe9ta\" lastupdate=\"5\"/></versions></product></MirrorConfig>\n");
  Result r = Run({"--log_products"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string saved = ReadAll(state);
  EXPECT_NE(saved.find("encoding=\"UTF-8\""), std::string::npos) << saved;
  EXPECT_NE(saved.find("name=\"prodng\""), std::string::npos) << saved;
  EXPECT_NE(saved.find("value=\"2.1-b\xc3\xa9ta\""), std::string::npos) << saved;
  // Read again, the same text: nothing to convert, nothing written.
  r = Run({"--log_products"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadAll(state), saved);
}

TEST_F(QemProgramTest, DownloadTimeOutsAreSeconds) {
  FixtureServer server;
  ASSERT_EQ(
      Run({"--http_root=" + root_ + "/www", "--http_enable=false", "--user_server_list_enable=true",
           "--user_server_list=" + server.url(), "--download_retries=0", "--download_retry_wait=0",
           "--download_connection_timeout=1", "--log_level=trace"})
          .status,
      0);
  testsupport::WriteText(
      ConfigDir() + "/mirrorconfig.xml",
      "<?xml version=\"1.0\"?>\n<MirrorConfig><product name=\"plainfiles\"/></MirrorConfig>\n");
  const std::string readme = root_ + "/www/release/files/plain/readme.txt";
  struct Case {
    const char* receiveTimeout;
    int answerAfterMs;
    bool ok;
  };
  // The stalled answer comes far later than the time-out, so a loaded
  // machine's slow process start cannot be mistaken for a wait on it.
  const Case cases[] = {{"1", 30000, false}, {"5", 1000, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("receive time-out ") + c.receiveTimeout);
    ASSERT_EQ(Run({std::string("--download_receive_timeout=") + c.receiveTimeout}).status, 0);
    server.SetRules(R"([{"path":"files/plain/*","delay_ms":)" + std::to_string(c.answerAfterMs) +
                    "}]");
    const auto start = Clock::now();
    const Result r = Run({"--get_updates"});
    const auto took = Clock::now() - start;
    EXPECT_EQ(r.status == 0, c.ok) << r.err;
    EXPECT_EQ(fs::exists(readme), c.ok);
    if (!c.ok) {
      // One stalled request, ended by its time-out and not by the answer.
      EXPECT_GE(took, std::chrono::milliseconds(900));
      EXPECT_LT(took, std::chrono::milliseconds(20000));
      EXPECT_NE(Log().find("receive time-out"), std::string::npos);
    }
  }
}

// Makes a PEM file under `dir` with an RSA key encrypted with "right" and
// its certificate; returns its path.
std::string EncryptedKeyFile(const std::string& dir) {
  const std::string pem = dir + "/server.pem";
  const std::string command = "openssl req -x509 -newkey rsa:2048 -keyout " + pem + ".key -out " +
                              pem + ".crt -days 1 -subj /CN=localhost " +
                              "-passout pass:right >/dev/null 2>&1 && cat " + pem + ".key " + pem +
                              ".crt > " + pem;
  return std::system(command.c_str()) == 0 ? pem : "";
}

TEST_F(QemProgramTest, ThePassPhraseEncodedAsTheReadmeSaysPassesTheCheck) {
  const std::string pem = EncryptedKeyFile(root_);
  ASSERT_NE(pem, "");
  // The encoding option stores the encoded form, which the check takes.
  ASSERT_EQ(Run({"--http_root_pass=right"}).status, 0);
  const std::string encoded = Key("qem.communication", "http_server_root_pass");
  EXPECT_EQ(encoded.size(), 100u);
  Result r = Run({"--checksslcert=" + pem + "#" + encoded});
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(Run({"--http_root_pass=wrong"}).status, 0);
  r = Run({"--checksslcert=" + pem + "#" + Key("qem.communication", "http_server_root_pass")});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("cannot be decrypted with the given pass phrase"), std::string::npos) << r.err;
}

TEST_F(DaemonTest, AnEncryptedKeyWithoutPassPhraseFailsTheStartAtOnceWithoutPrompting) {
  const std::string ssl = root_ + "/usr/lib/Telvana/qem/ssl";
  fs::create_directories(ssl);
  ASSERT_NE(EncryptedKeyFile(ssl), "");
  WriteDaemonConfig("",
                    "  <section name=\"soap\">\n    <key name=\"use_ssl\" value=\"true\"/>\n"
                    "    <key name=\"ssl_key_file\" value=\"server.pem\"/>\n  </section>\n");
  // The daemon in the foreground of a terminal: a prompt would wait there.
  int terminal = -1;
  const pid_t daemon = forkpty(&terminal, nullptr, nullptr, nullptr);
  ASSERT_GE(daemon, 0);
  if (daemon == 0) {
    execl(Program().c_str(), Program().c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  const Reaper reaper{daemon};
  const auto start = Clock::now();
  std::string shown;
  int status = 0;
  bool ended = false;
  while (!ended && Clock::now() - start < std::chrono::seconds(2)) {
    pollfd p{terminal, POLLIN, 0};
    if (::poll(&p, 1, 50) > 0) {
      char buffer[512];
      const ssize_t n = ::read(terminal, buffer, sizeof buffer);
      if (n > 0) shown.append(buffer, static_cast<size_t>(n));
    }
    ended = waitpid(daemon, &status, WNOHANG) == daemon;
  }
  // What is left in the terminal after the end.
  for (pollfd p{terminal, POLLIN, 0}; ended && ::poll(&p, 1, 50) > 0;) {
    char buffer[512];
    const ssize_t n = ::read(terminal, buffer, sizeof buffer);
    if (n <= 0) break;
    shown.append(buffer, static_cast<size_t>(n));
  }
  ::close(terminal);
  ASSERT_TRUE(ended) << "the start waits, terminal shows: " << shown;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << status;
  EXPECT_EQ(shown.find("pass phrase:"), std::string::npos) << shown;
  EXPECT_NE(shown.find("The private key in " + ssl + "/server.pem is protected by a pass phrase"),
            std::string::npos)
      << shown;
  EXPECT_EQ(Log().find("Service started"), std::string::npos);
}

TEST_F(DaemonTest, StopNamesADaemonInTheForegroundInsteadOfStoppingIt) {
  if (fs::exists("/run/systemd/system")) GTEST_SKIP() << "systemd runs here";
  WriteDaemonConfig();
  const pid_t daemon = StartDaemon();
  ASSERT_GT(daemon, 0);
  const Reaper reaper{daemon};
  const std::string pid = std::to_string(daemon);
  for (const char* word : {"stop", "start", "restart"}) {
    SCOPED_TRACE(word);
    const Result r = Run({word});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("runs in the foreground (pid " + pid + ")"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("kill -TERM " + pid), std::string::npos) << r.err;
    EXPECT_EQ(kill(daemon, 0), 0);  // still running
  }
  kill(daemon, SIGTERM);
  int status = 0;
  waitpid(daemon, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const Result r = Run({"stop"});
  EXPECT_NE(r.err.find("is not running"), std::string::npos) << r.err;
}

}  // namespace
