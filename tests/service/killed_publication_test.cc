// Tests of a daemon killed in the middle of a publication (the real program,
// a real update server and its own HTTP listener on loopback): after its
// restart it serves one generation whole, with that generation recorded,
// from its first answer on, and the next run brings the other one whole,
// also when the test mode changed while it was down; a wipe of the HTTP
// root takes the record of a publication into its trees along, and a
// record of a root no longer configured is never followed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "../fixtures/catalogue_generation.h"
#include "../fixtures/fixture_server.h"
#include "../http/http_test_client.h"
#include "../support/child_process.h"
#include "../support/eventually.h"
#include "../support/occurrences.h"
#include "../support/tree_facts.h"
#include "program_fixture.h"

namespace {

namespace fs = std::filesystem;
using programtest::Result;
using testsupport::ReadAll;

// The entries below `dir` that differ from `before` (a Listing of it), by
// name: a failure names them rather than dumping every byte of the trees.
std::set<std::string> ChangedSince(const std::map<std::string, std::string>& before,
                                   const std::string& dir) {
  const std::map<std::string, std::string> now = testsupport::Listing(dir);
  std::set<std::string> changed;
  for (const auto& [name, content] : before) {
    const auto found = now.find(name);
    if (found == now.end() || found->second != content) changed.insert(name);
  }
  for (const auto& entry : now) {
    if (before.count(entry.first) == 0) changed.insert(entry.first);
  }
  return changed;
}

class KilledPublicationTest : public programtest::DaemonTest {
 protected:
  // The daemon's configuration for `updates`, both listeners on loopback,
  // all four products of the catalogue mirrored.
  void Configure(const FixtureServer& updates) {
    WriteDaemonConfig(updates.url());
    ServeTrees(httpPort_, testPort_);
    testsupport::WriteText(ConfigDir() + "/mirrorconfig.xml",
                           "<?xml version=\"1.0\"?>\n<MirrorConfig><product name=\"plainfiles\"/>"
                           "<product name=\"prodidx\"/><product name=\"prodinfo\"/>"
                           "<product name=\"prodng\"/></MirrorConfig>\n");
  }

  // Starts the daemon with a fresh log, so that the start it waits for is
  // this one's.
  pid_t Start(const std::vector<std::pair<std::string, std::string>>& env = {}) {
    fs::remove(root_ + "/var/log/qem/qem.log");
    return StartDaemon(env);
  }

  // Stops the daemon; it must end cleanly.
  static void Stop(pid_t daemon) {
    kill(daemon, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(daemon, &status, 0), daemon);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }

  // The body of `rel` from the release listener (or the one on `port`);
  // the status line when it is not 200.
  std::string Served(const std::string& rel, int port = 0) const {
    return http_test::Served(static_cast<uint16_t>(port != 0 ? port : httpPort_), "/" + rel);
  }

  // The generation (1 or 2) that the release listener (or the one on
  // `port`) serves whole, and the one that the release tree holds whole; -1
  // for neither.
  int ServedGeneration(const FixtureServer& updates, int port = 0) const {
    return WholeCatalogueGeneration(
        updates, [this, port](const std::string& rel) { return Served(rel, port); });
  }
  int HeldGeneration(const FixtureServer& updates) const {
    return WholeCatalogueGeneration(
        updates, [this](const std::string& rel) { return ReadAll(root_ + "/www/release/" + rel); });
  }

  // The generation whose versions the saved mirror state records; -1 for a
  // mix or another.
  int RecordedGeneration() const {
    return RecordedCatalogueGeneration(ConfigDir() + "/mirrorconfig.xml");
  }
  // The same of the release state, which describes the release tree in test
  // mode.
  int ReleaseRecordedGeneration() const {
    return RecordedCatalogueGeneration(ConfigDir() + "/ReleaseMirrorConfig.xml");
  }

  // A daemon's run publishes generation 1, which the server serves first.
  void PublishFirstGeneration() {
    const pid_t daemon = Start();
    const Reaper reaper{daemon};
    ASSERT_EQ(Run({"--get_updates"}).status, 0) << Log();
    Stop(daemon);
  }

  // Starts a daemon that dies at `point` of the run that "qem --get_updates"
  // asks it for, publishing `generation`.
  void KillDuringPublication(FixtureServer& updates, int generation, const std::string& point) {
    updates.SetGeneration(generation);
    const pid_t daemon = Start({{"QEM_TEST_CRASH_POINT", point}});
    const Reaper reaper{daemon};
    EXPECT_NE(Run({"--get_updates"}).status, 0);
    ASSERT_EQ(testsupport::AwaitExit(daemon), 86) << point << " not reached\n" << Log();
  }

  const int httpPort_ = testsupport::FreePort();
  const int testPort_ = testsupport::FreePort();
};

// Killed after the first rename, half-way through the renames and after
// the last one (the state not saved yet), the daemon has left a tree and a
// state of two generations; its restart serves the new generation whole
// and records it before any client is answered, and the next run brings the
// other generation whole.
TEST_F(KilledPublicationTest, ARestartServesOneGenerationWholeAndRecordsIt) {
  FixtureServer updates;
  Configure(updates);
  ASSERT_NO_FATAL_FAILURE(PublishFirstGeneration());
  int served = 1;
  for (const char* point : {"publish-renamed-first", "publish-renaming", "publish-renamed-last"}) {
    SCOPED_TRACE(point);
    const int next = 3 - served;
    ASSERT_NO_FATAL_FAILURE(KillDuringPublication(updates, next, point));
    // What the kill left: the files of two generations, or the new files
    // with the old state.
    EXPECT_NE(HeldGeneration(updates), RecordedGeneration());

    const pid_t daemon = Start();
    const Reaper reaper{daemon};
    const std::string log = Log();
    const size_t finished = log.find("An interrupted publication into " + root_ + "/www/release");
    EXPECT_NE(finished, std::string::npos) << log;
    EXPECT_LT(finished, log.find("HTTP-Server (Production) Uses socket")) << log;
    EXPECT_EQ(ServedGeneration(updates), next);
    EXPECT_EQ(RecordedGeneration(), next);

    updates.SetGeneration(served);
    ASSERT_EQ(Run({"--get_updates"}).status, 0) << Log();
    EXPECT_EQ(ServedGeneration(updates), served);
    EXPECT_EQ(RecordedGeneration(), served);
    Stop(daemon);
  }
}

// A wipe of the HTTP root after a kill half-way through the renames takes
// the record along: the next start finishes nothing into the new, empty
// trees and keeps the state of the last whole publication.
TEST_F(KilledPublicationTest, AWipeOfTheRootDropsTheRecordOfItsTrees) {
  FixtureServer updates;
  Configure(updates);
  ASSERT_NO_FATAL_FAILURE(PublishFirstGeneration());
  ASSERT_NO_FATAL_FAILURE(KillDuringPublication(updates, 2, "publish-renaming"));
  const std::string record = ConfigDir() + "/publication.record";
  ASSERT_TRUE(fs::exists(record));
  // Refused while the killed daemon still seems to run (its last traces go
  // a moment after it).
  Result wiped{};
  testsupport::Eventually([&] { return (wiped = Run({"--delete_http_root"})).status == 0; });
  ASSERT_EQ(wiped.status, 0) << wiped.err;
  EXPECT_FALSE(fs::exists(record));
  EXPECT_FALSE(fs::exists(root_ + "/www"));

  const pid_t daemon = Start();
  const Reaper reaper{daemon};
  EXPECT_EQ(Log().find("interrupted publication"), std::string::npos) << Log();
  EXPECT_EQ(Served("idx/master.idx").rfind("HTTP/1.1 404", 0), 0u);
  EXPECT_EQ(RecordedGeneration(), 1);
  Stop(daemon);
}

// Test mode switched on, and later off, from the command line while the
// daemon lay killed in the middle of a publication: each start finishes the
// publication into the tree it was made for before the trees follow the
// new mode, so that every served tree holds one generation whole, the state
// that describes it records that generation, and the next run brings the
// other one.
TEST_F(KilledPublicationTest, ATestModeChangedWhileTheDaemonWasDownKeepsEachTreeWhole) {
  FixtureServer updates;
  Configure(updates);
  ASSERT_NO_FATAL_FAILURE(PublishFirstGeneration());

  ASSERT_NO_FATAL_FAILURE(KillDuringPublication(updates, 2, "publish-renaming"));
  ASSERT_EQ(Run({"--test_mode_enable=true"}).status, 0);
  pid_t daemon = Start();
  {
    const Reaper reaper{daemon};
    EXPECT_NE(Log().find("An interrupted publication into " + root_ + "/www/release"),
              std::string::npos)
        << Log();
    EXPECT_EQ(ServedGeneration(updates), 2);
    EXPECT_EQ(ServedGeneration(updates, testPort_), 2);
    EXPECT_EQ(RecordedGeneration(), 2);
    EXPECT_EQ(ReleaseRecordedGeneration(), 2);
    Stop(daemon);
  }

  ASSERT_NO_FATAL_FAILURE(KillDuringPublication(updates, 1, "publish-renaming"));
  EXPECT_EQ(HeldGeneration(updates), 2) << "a run in test mode leaves the release tree";
  ASSERT_EQ(Run({"--test_mode_enable=false"}).status, 0);
  daemon = Start();
  const Reaper reaper{daemon};
  EXPECT_NE(Log().find("An interrupted publication into " + root_ + "/www/test"), std::string::npos)
      << Log();
  EXPECT_EQ(ServedGeneration(updates), 1);
  EXPECT_EQ(RecordedGeneration(), 1);

  updates.SetGeneration(2);
  ASSERT_EQ(Run({"--get_updates"}).status, 0) << Log();
  EXPECT_EQ(ServedGeneration(updates), 2);
  EXPECT_EQ(RecordedGeneration(), 2);
  Stop(daemon);
}

// The HTTP root changed while the daemon lay killed in the middle of a
// publication: the record names a tree of the old root, which the start
// neither finishes nor touches in any way; it says so once and goes on
// with the state of the last whole publication, and the next run fills the
// new root with the current generation.
TEST_F(KilledPublicationTest, ARecordOfTheRootUsedBeforeTouchesNothingOfIt) {
  FixtureServer updates;
  Configure(updates);
  ASSERT_NO_FATAL_FAILURE(PublishFirstGeneration());
  ASSERT_NO_FATAL_FAILURE(KillDuringPublication(updates, 2, "publish-renaming"));
  const std::map<std::string, std::string> before = testsupport::Listing(root_ + "/www");
  ASSERT_EQ(before.count("release.publishing"), 1u);
  ASSERT_EQ(Run({"--http_root=" + root_ + "/www2"}).status, 0);

  const pid_t daemon = Start();
  const Reaper reaper{daemon};
  EXPECT_EQ(testsupport::Occurrences(Log(), "was removed without finishing it"), 1) << Log();
  EXPECT_EQ(Log().find("An interrupted publication"), std::string::npos) << Log();
  EXPECT_EQ(ChangedSince(before, root_ + "/www"), std::set<std::string>{});
  EXPECT_FALSE(fs::exists(ConfigDir() + "/publication.record"));
  EXPECT_EQ(Served("idx/master.idx").rfind("HTTP/1.1 404", 0), 0u);
  EXPECT_EQ(RecordedGeneration(), 1);

  ASSERT_EQ(Run({"--get_updates"}).status, 0) << Log();
  EXPECT_EQ(ServedGeneration(updates), 2);
  EXPECT_EQ(RecordedGeneration(), 2);
  EXPECT_EQ(ChangedSince(before, root_ + "/www"), std::set<std::string>{});
  Stop(daemon);
}

}  // namespace
