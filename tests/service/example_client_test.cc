// The README's example management client (examples/qem_client.py, Debian's
// zeep) run against the daemon with a real update server on loopback: it
// selects a product, starts an update, follows its events to the end and
// fetches the daemon's log through GetFile's DIME attachment.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "../fixtures/fixture_server.h"
#include "program_fixture.h"

namespace {

using namespace programtest;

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
  const std::string command =
      "/usr/bin/python3 " + std::string(QEM_SOURCE_DIR) + "/examples/qem_client.py " + QEM_BIN_DIR +
      "/EnterpriseQEM.wsdl --port " + std::to_string(soapPort_) + " --event-port " +
      std::to_string(soapAsyncPort_) + " --select plainfiles --log " + saved + " >" + root_ +
      "/client.out 2>&1";
  const int status = std::system(command.c_str());
  const std::string out = ReadAll(root_ + "/client.out");
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  for (const char* line : {"catalogue: prodidx, prodng, prodinfo, plainfiles",
                           "selected plainfiles", "event 5 (update started)",
                           "event 16 (download done) plainfiles", "event 6 (update ended)"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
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

}  // namespace
