// The README's example management client (examples/qem_client.py, Debian's
// zeep) run against the daemon with a real update server on loopback: it
// selects a product, starts an update, follows its events to the end and
// fetches the daemon's log through GetFile's DIME attachment, over plain
// HTTP and over TLS with a self-signed certificate that it is told to trust.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <tuple>
#include <utility>

#include "../fixtures/fixture_server.h"
#include "program_fixture.h"

namespace {

using namespace programtest;

// Runs the example client with the management ports `port` and
// `eventPort`, further `options` and the environment assignments `env`;
// its exit status (-1 when it did not exit) and everything it printed.
std::pair<int, std::string> RunExampleClient(const std::string& scratch, int port, int eventPort,
                                             const std::string& options,
                                             const std::string& env = "") {
  const std::string command =
      env + " /usr/bin/python3 " + std::string(QEM_SOURCE_DIR) + "/examples/qem_client.py " +
      QEM_BIN_DIR + "/EnterpriseQEM.wsdl --port " + std::to_string(port) + " --event-port " +
      std::to_string(eventPort) + " " + options + " >" + scratch + "/client.out 2>&1";
  const int status = std::system(command.c_str());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadAll(scratch + "/client.out")};
}

// What a client run that selected plainfiles and followed its update prints.
void ExpectAFollowedUpdate(const std::string& out) {
  for (const char* line : {"catalogue: prodidx, prodng, prodinfo, plainfiles",
                           "selected plainfiles", "event 5 (update started)",
                           "event 16 (download done) plainfiles", "event 6 (update ended)"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
}

TEST_F(DaemonTest, TheReadmeExampleClientRunsAnUpdateAndFetchesTheLog) {
  // The check is part of the suite: scripts/install-deps.sh installs python3-zeep.
  ASSERT_EQ(std::system("/usr/bin/python3 -c 'import zeep' >/dev/null 2>&1"), 0)
      << "python3-zeep is not installed";
  FixtureServer server;
  WriteDaemonConfig(server.url());
  const pid_t daemon = StartDaemon();
  ASSERT_GT(daemon, 0);
  const Reaper reaper{daemon};

  const std::string saved = root_ + "/fetched.log";
  const auto [status, out] =
      RunExampleClient(root_, soapPort_, soapAsyncPort_, "--select plainfiles --log " + saved);
  ASSERT_EQ(status, 0) << out;
  ExpectAFollowedUpdate(out);
  EXPECT_TRUE(fs::exists(root_ + "/www/release/files/plain/readme.txt") ||
              fs::exists(root_ + "/www/test/files/plain/readme.txt"));

  // The attachment is the log as it was: a part of it from the start,
  // which already tells of the update.
  const std::string fetched = ReadAll(saved);
  const std::string log = Log();
  ASSERT_GT(fetched.size(), 0u) << out;
  EXPECT_EQ(log.compare(0, fetched.size(), fetched), 0);
  EXPECT_NE(fetched.find("Update started."), std::string::npos);

  kill(daemon, SIGTERM);
  int stopped = 0;
  waitpid(daemon, &stopped, 0);
  EXPECT_TRUE(WIFEXITED(stopped) && WEXITSTATUS(stopped) == 0);
}

TEST_F(DaemonTest, OverTlsTheExampleClientTrustsTheCertificateOfItsCaFile) {
  ASSERT_EQ(std::system("/usr/bin/python3 -c 'import zeep' >/dev/null 2>&1"), 0)
      << "python3-zeep is not installed";
  const std::string ssl = root_ + "/usr/lib/Telvana/qem/ssl";
  ASSERT_TRUE(MakeKeyFile(ssl, "qem.pem", ""));
  FixtureServer server;
  WriteDaemonConfig(server.url(),
                    "  <section name=\"soap\">\n    <key name=\"use_ssl\" value=\"true\"/>\n"
                    "    <key name=\"ssl_key_file\" value=\"qem.pem\"/>\n  </section>\n");
  const pid_t daemon = StartDaemon();
  ASSERT_GT(daemon, 0);
  const Reaper reaper{daemon};

  // The system's CA certificates do not know a self-signed one.
  auto [status, out] = RunExampleClient(root_, soapPort_, soapAsyncPort_, "--https");
  EXPECT_NE(status, 0) << out;
  EXPECT_NE(out.find("CERTIFICATE_VERIFY_FAILED"), std::string::npos) << out;
  // The CA file asked for wins over one that the environment names.
  ASSERT_TRUE(MakeKeyFile(root_ + "/other", "other.pem", ""));
  const std::string saved = root_ + "/fetched.log";
  std::tie(status, out) =
      RunExampleClient(root_, soapPort_, soapAsyncPort_,
                       "--cafile " + ssl + "/qem.pem.crt --select plainfiles --log " + saved,
                       "REQUESTS_CA_BUNDLE=" + root_ + "/other/other.pem.crt");
  ASSERT_EQ(status, 0) << out;
  ExpectAFollowedUpdate(out);
  EXPECT_NE(ReadAll(saved).find("Update started."), std::string::npos);
}

}  // namespace
