// Tests of what "qem --get_updates" shows on the terminal, where a
// command-line run has nothing else to show: one line when no product is
// selected, and the cause beside a failed run (refused connection, no
// answer in time) from a real update server on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "../fixtures/fixture_server.h"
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

}  // namespace
