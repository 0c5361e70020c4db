// Kill loop: update runs in a child process killed at random moments; after
// each kill the served tree holds only whole files of one generation and no
// work files, the state parses with every product, the marker is free, and
// the next run succeeds. QEM_KILL_RUNS sets the number of kills (default 100).
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "../fixtures/fixture_server.h"
#include "../support/scratch_dir.h"
#include "engine_test_host.h"
#include "foundation/msg_table.h"
#include "foundation/qem_config.h"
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
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> delay(0, 150000);  // microseconds
  for (int i = 0; i < count; ++i) {
    fixture_.SetGeneration(1 + i % 2);
    KillChildAfter(std::chrono::microseconds(delay(random)));
    ExpectUsable(i);
    // Every tenth kill, and after the last: the next run succeeds, publishes
    // the whole current generation and leaves no work file in "temp" (one
    // is planted in case the kills left none).
    if (i % 10 == 9 || i + 1 == count) {
      fs::create_directories(root_ + "/www/temp/files/plain");
      testsupport::WriteText(root_ + "/www/temp/files/plain/readme.txt.qemtmp.AbC123", "partial");
      ASSERT_TRUE(RunOnce());
      EXPECT_EQ(WorkFiles(root_ + "/www/temp"), std::vector<std::string>{});
      for (const char* rel :
           {"ng/prodng/bin/core.bin", "idx/master.idx", "files/plain/notes.txt"}) {
        EXPECT_EQ(ReadAll(root_ + "/www/release/" + rel),
                  ReadAll(fixture_.tree(1 + i % 2) + "/" + rel))
            << rel;
      }
    }
    if (HasFailure()) break;
  }
}

// A crash at each named point of the run (between the staged copies and
// their renames, after the first rename, between publication and the state
// save, after the save) leaves usable trees and state, and the next run
// publishes the whole generation.
TEST_F(KillLoopTest, CrashesAtNamedPointsLeaveUsableTreesAndState) {
  const char* points[] = {"publish-staged", "publish-renamed-first", "run-published", "run-saved"};
  int generation = 1;
  for (const char* point : points) {
    SCOPED_TRACE(point);
    generation = 3 - generation;  // every run has changes to publish
    fixture_.SetGeneration(generation);
    const int status = KillChildAfter(std::chrono::microseconds(0), point);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 86) << "point not reached";
    ExpectUsable(0);
    ASSERT_TRUE(RunOnce());
    for (const char* rel : {"ng/prodng/bin/core.bin", "idx/master.idx", "files/plain/notes.txt",
                            "nginfo/prodinfo/productinfo.xml"}) {
      EXPECT_EQ(ReadAll(root_ + "/www/release/" + rel),
                ReadAll(fixture_.tree(generation) + "/" + rel))
          << rel;
    }
  }
}

}  // namespace
