// Kill loop: update runs in a child process killed at random moments and at
// named points; after each kill the served tree holds only whole files and
// no work files, the state parses with every product and the marker is free;
// after a restart the tree serves one generation whole with that generation
// recorded, and the next run succeeds. QEM_KILL_RUNS sets the number of
// random kills (default 100).
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include "../fixtures/catalogue_generation.h"
#include "../fixtures/fixture_server.h"
#include "../support/scratch_dir.h"
#include "engine_test_host.h"
#include "foundation/msg_table.h"
#include "foundation/qem_config.h"
#include "mirror/marker_hold.h"
#include "mirror/mirror_mgr.h"
#include "platform/exception.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kProducts[] = {"plainfiles", "prodidx", "prodinfo", "prodng"};

// The engine's host, created by the first Install (which fixes the
// installation paths).
enginetest::TestEngineHost& Host() {
  static enginetest::TestEngineHost host;
  return host;
}

// Points this process at the scratch installation `root` (created when
// missing) with the update servers `servers`; the same in parent and child.
void Install(const std::string& root, const std::string& servers) {
  setenv("QEM_ROOT", root.c_str(), 1);
  fs::create_directories(root + "/etc/orvex");
  fs::create_directories(root + "/usr/lib/Telvana/qem");
  fs::create_directories(root + "/www");
  if (!fs::exists(root + "/usr/lib/Telvana/qem/qemproducts.xml")) {
    testsupport::WriteText(root + "/usr/lib/Telvana/qem/qem_index.htm", "<html></html>\n");
    fs::copy_file(std::string(QEM_SOURCE_DIR) + "/tests/fixtures/qemproducts.xml",
                  root + "/usr/lib/Telvana/qem/qemproducts.xml");
  }
  if (!g_msgTable.IsLoaded()) g_msgTable.Init(QEM_BIN_DIR "/qem_msg.qxr");
  QemConfig& config = Host().GetQemConfig();
  config.manual_set("qem", "communication", "http_server_root", root + "/www");
  config.manual_set("qem", "communication", "http_server_list_orig", servers);
  config.manual_set("qem", "communication", "http_server_enable", "false");
  config.manual_set("qem", "communication", "download_retries", "0");
  config.manual_set("qem", "communication", "download_retry_wait", "0");
  config.manual_set("qem", "communication", "download_connect_timeout", "2");
  config.manual_set("qem", "communication", "download_receive_timeout", "3");
}

// One update run with a fresh manager (as after a restart); true when it
// returned without an exception.
bool RunOnce() {
  try {
    Host().SetMirrorMgr(std::make_unique<MirrorMgr>(Host()));
    bool ok = false;
    Host().GetMirrorMgr().Update(ok, "", false);
    Host().SetMirrorMgr(nullptr);
    return true;
  } catch (const std::exception& e) {
    ADD_FAILURE() << "run failed: " << e.what();
    Host().SetMirrorMgr(nullptr);
    return false;
  }
}

using testsupport::ReadAll;

// The work files (".qemtmp.") below `tree`.
std::vector<std::string> WorkFiles(const std::string& tree) {
  std::vector<std::string> out;
  if (!fs::exists(tree)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(tree)) {
    if (entry.path().filename().string().find(".qemtmp.") != std::string::npos) {
      out.push_back(entry.path().string());
    }
  }
  return out;
}

// The child: one run, then exit. Runs only when the parent starts it.
TEST(KillLoop, Child) {
  const char* root = getenv("QEM_KILL_CHILD_ROOT");
  if (root == nullptr) GTEST_SKIP() << "started by KillLoop.KilledRunsLeaveUsableTreesAndState";
  Install(root, getenv("QEM_KILL_CHILD_SERVERS"));
  _exit(RunOnce() ? 0 : 1);
}

class KillLoopTest : public ::testing::Test {
 protected:
  KillLoopTest() {
    servers_ = fixture_.url(0) + "," + fixture_.url(1);
    Install(root_, servers_);
    std::error_code ignored;
    fs::remove_all(root_ + "/www", ignored);
    fs::remove(root_ + "/etc/orvex/mirrorconfig.xml", ignored);
    Host().SetMirrorMgr(std::make_unique<MirrorMgr>(Host()));
    for (const char* product : kProducts) {
      Host().GetMirrorMgr().GetMirrorConfig().AddProduct(product);
    }
    Host().SetMirrorMgr(nullptr);
  }
  // One installation for the program: the installation paths are fixed on
  // first use. Removed when the program ends.
  static const std::string& SharedRoot() {
    static const testsupport::TempDir root;
    return root.path();
  }

  // Starts the child run and kills it after `delay`; returns how it ended.
  int KillChildAfter(std::chrono::microseconds delay, const std::string& crashPoint = "") {
    const std::string exe = fs::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=KillLoop.Child";
    std::vector<char*> argv = {const_cast<char*>(exe.c_str()), filter.data(), nullptr};
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back("QEM_KILL_CHILD_ROOT=" + root_);
    env.push_back("QEM_KILL_CHILD_SERVERS=" + servers_);
    if (!crashPoint.empty()) env.push_back("QEM_TEST_CRASH_POINT=" + crashPoint);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    if (crashPoint.empty()) {
      std::this_thread::sleep_for(delay);
      kill(pid, SIGKILL);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
  }

  // The checks after a kill: whole files of one generation, no work files,
  // a state with every product, a free marker.
  void ExpectUsable(int iteration) {
    SCOPED_TRACE("after kill " + std::to_string(iteration));
    const std::string release = root_ + "/www/release";
    if (fs::exists(release)) {
      for (const auto& entry : fs::recursive_directory_iterator(release)) {
        if (!entry.is_regular_file()) continue;
        const std::string rel = fs::relative(entry.path(), release).string();
        if (rel == "index.htm") continue;
        EXPECT_EQ(rel.find(".qemtmp."), std::string::npos) << rel;
        const std::string content = ReadAll(entry.path().string());
        EXPECT_TRUE(content == ReadAll(fixture_.tree(1) + "/" + rel) ||
                    content == ReadAll(fixture_.tree(2) + "/" + rel))
            << rel;
      }
    }
    MirrorConfig state(root_ + "/etc/orvex/mirrorconfig.xml");
    EXPECT_NO_THROW(state.Load());
    EXPECT_EQ(state.GetProducts().size(), std::size(kProducts));
    // The marker's lock goes with the killed process's last reference to the
    // marker file, which the kernel may drop a moment after the process has
    // been reaped (its memory mapping of the file is torn down late when it
    // had many threads): the marker must be free soon, not at once.
    for (int i = 0; i < 200; ++i) {
      try {
        MirrorMgr::CheckNotRunning();
        break;
      } catch (const Exception&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    EXPECT_NO_THROW(MirrorMgr::CheckNotRunning());
  }

  // A daemon's start over what a kill left: a fresh manager takes the
  // marker for its start (which finishes a recorded publication) and gives
  // it back. The manager's live state must then be the saved one.
  void Restart() {
    Host().SetMirrorMgr(std::make_unique<MirrorMgr>(Host()));
    MirrorMgr& mgr = Host().GetMirrorMgr();
    { const MarkerHold start(mgr, MarkerUse::kStartUp); }
    MirrorConfig saved(root_ + "/etc/orvex/mirrorconfig.xml");
    saved.Load();
    EXPECT_EQ(mgr.GetStateSnapshot().mirror, saved.GetProducts());
    Host().SetMirrorMgr(nullptr);
  }

  // The generation (1 or 2) that the release tree serves whole: every file
  // of it, with its content. 0 when it serves no file of either (nothing
  // was ever published), -1 when it serves files but neither generation
  // whole.
  int ServedGeneration() const {
    const std::string release = root_ + "/www/release";
    const int whole = WholeCatalogueGeneration(fixture_, [&](const std::string& rel) {
      const std::string path = release + "/" + rel;
      return fs::exists(path) ? ReadAll(path) : "<missing>";
    });
    if (whole != -1) return whole;
    if (!fs::exists(release)) return 0;
    for (const auto& entry : fs::recursive_directory_iterator(release)) {
      if (entry.is_regular_file() && entry.path().filename() != "index.htm") return -1;
    }
    return 0;
  }

  // The generation whose versions the saved state records: 0 when it
  // records none, -1 for a mix or another.
  int RecordedGeneration() const {
    return RecordedCatalogueGeneration(root_ + "/etc/orvex/mirrorconfig.xml");
  }

  // After a restart: one generation served whole and recorded; returns it.
  int ExpectOneGenerationServedAndRecorded() {
    Restart();
    const int served = ServedGeneration();
    EXPECT_NE(served, -1) << "the release tree serves neither generation whole";
    EXPECT_EQ(RecordedGeneration(), served);
    EXPECT_EQ(WorkFiles(root_ + "/www/release"), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(root_ + "/www/release.publishing"));
    EXPECT_FALSE(fs::exists(MirrorMgr::PublicationRecordPath()));
    return served;
  }

  // One pair of servers for the program: the configuration caches its
  // server list on first use.
  static FixtureServer& Shared() {
    static FixtureServer servers(2);
    return servers;
  }

  FixtureServer& fixture_ = Shared();
  const std::string root_ = SharedRoot();
  std::string servers_;
};

TEST_F(KillLoopTest, KilledRunsLeaveUsableTreesAndState) {
  const char* runs = getenv("QEM_KILL_RUNS");
  const int count = runs != nullptr ? atoi(runs) : 100;
  // The kills fall anywhere from the child's start to a little after the
  // end of its publication, as long as that takes on this machine now.
  fixture_.SetGeneration(2);
  const auto begin = std::chrono::steady_clock::now();
  const int status = KillChildAfter(std::chrono::microseconds(0), "run-published");
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 86) << "no publication";
  const auto published = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - begin);
  ExpectUsable(-1);
  ASSERT_EQ(ExpectOneGenerationServedAndRecorded(), 2);
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int64_t> delay(0, published.count() * 5 / 4);
  for (int i = 0; i < count; ++i) {
    fixture_.SetGeneration(1 + i % 2);
    KillChildAfter(std::chrono::microseconds(delay(random)));
    ExpectUsable(i);
    ExpectOneGenerationServedAndRecorded();
    // Every tenth kill, and after the last: the next run succeeds, publishes
    // the whole current generation and leaves no work file in "temp" (one
    // is planted in case the kills left none).
    if (i % 10 == 9 || i + 1 == count) {
      fs::create_directories(root_ + "/www/temp/files/plain");
      testsupport::WriteText(root_ + "/www/temp/files/plain/readme.txt.qemtmp.AbC123", "partial");
      ASSERT_TRUE(RunOnce());
      EXPECT_EQ(WorkFiles(root_ + "/www/temp"), std::vector<std::string>{});
      EXPECT_EQ(ServedGeneration(), 1 + i % 2);
      EXPECT_EQ(RecordedGeneration(), 1 + i % 2);
    }
    if (HasFailure()) break;
  }
}

// A crash at each named point of a publication, and at two of them one
// more while the next start finishes it: after a restart the release tree
// serves the old generation whole when nothing was recorded yet, and the
// new one whole from the moment the publication was recorded, each with
// the state of that generation; the next run then publishes the other
// generation whole.
TEST_F(KillLoopTest, CrashesAtNamedPointsLeaveOneGenerationServedAndRecorded) {
  struct Case {
    const char* point;      // where the run publishing the new generation ends
    const char* finishing;  // where the start that finishes it ends as well; "" none
    bool newServed;         // the new generation is served after the restart
  };
  const Case cases[] = {
      {"publish-staged", "", false},
      {"publish-recorded", "", true},
      {"publish-renamed-first", "", true},
      {"publish-renaming", "", true},
      {"publish-renamed-last", "", true},
      {"publish-state-saved", "", true},
      {"run-published", "", true},
      {"publish-renamed-first", "publish-finishing", true},
      {"publish-renaming", "publish-finishing", true},
  };
  fixture_.SetGeneration(1);
  ASSERT_TRUE(RunOnce());
  int served = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.point) + " " + c.finishing);
    const int next = 3 - served;
    fixture_.SetGeneration(next);
    for (const char* point : {c.point, c.finishing}) {
      if (*point == 0) continue;
      const int status = KillChildAfter(std::chrono::microseconds(0), point);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 86) << point << " not reached";
      ExpectUsable(0);
    }
    served = ExpectOneGenerationServedAndRecorded();
    EXPECT_EQ(served, c.newServed ? next : 3 - next);

    fixture_.SetGeneration(3 - served);
    ASSERT_TRUE(RunOnce());
    EXPECT_EQ(ServedGeneration(), 3 - served);
    EXPECT_EQ(RecordedGeneration(), 3 - served);
    served = 3 - served;
    if (HasFailure()) break;
  }
}

}  // namespace
