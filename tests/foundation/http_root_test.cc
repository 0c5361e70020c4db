// Tests of the HTTP root: layout set-up with index pages, the clearing of
// "temp" and the wipe, all in a scratch folder (the switch of the trees:
// tree_switch_test.cc).
#include "foundation/http_root.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>

#include "../support/data_dir_environment.h"
#include "../support/scratch_dir.h"
#include "../support/thrown.h"
#include "foundation/qem_config.h"
#include "platform/exception.h"

namespace fs = std::filesystem;

namespace {

using testsupport::ReadAll;
using testsupport::TempDir;
using testsupport::Thrown;
using testsupport::WriteText;

// QEM_ROOT is set before anything asks for it; its data directory holds the
// index page that the root's set-up copies.
const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new testsupport::DataDirEnvironment("<html>index</html>"));

// Marks a tree with a file naming it, so moved trees can be recognised.
void Mark(const std::string& dir, const std::string& name) {
  fs::create_directories(dir);
  WriteText(dir + "/mark", name);
}

std::string MarkOf(const std::string& dir) {
  return fs::exists(dir + "/mark") ? ReadAll(dir + "/mark") : (fs::exists(dir) ? "?" : "-");
}

// What InOwnMountNamespace answers where no mount namespace or no mount can
// be had (not root).
constexpr int kNoMountNamespace = 77;

// Runs `body` in a child process with a mount namespace of its own, after
// `mount` (true: it mounted) there, so that the mounts end with the child;
// the exit status `body` returns, -1 when the child did not end so, or
// kNoMountNamespace.
int InOwnMountNamespace(const std::function<bool()>& mount, const std::function<int()>& body) {
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    if (unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 || !mount()) {
      _exit(kNoMountNamespace);
    }
    _exit(body());
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A root with the four trees marked R, T, B and a configuration over it.
class HttpRootTest : public ::testing::Test {
 protected:
  HttpRootTest() : root_(dir_.File("www")) {
    for (const char* tree : {"release", "test", "temp", "backup"})
      fs::create_directories(Tree(tree));
    Mark(Tree("release"), "R");
    Mark(Tree("test"), "T");
    Mark(Tree("backup"), "B");
  }

  std::string Tree(const std::string& name) const { return root_ + "/" + name; }

  QemConfig& Config(bool testMode) {
    if (!config_) {
      config_ = std::make_unique<QemConfig>(dir_.File("qem.conf"));
      config_->manual_set("qem", "communication", "http_server_root", root_);
      config_->GetHttpRoot();  // the start-up's set-up, before a test changes the trees
    }
    config_->SetTestMode(testMode);
    return *config_;
  }

  static BasicConfig Received(bool testMode, bool automaticMode = false) {
    BasicConfig received;
    received.manual_set("qem", "general", "testmode", testMode ? "TRUE" : "false");
    received.manual_set("qem", "update", "automatic_mode", automaticMode ? "1" : "0");
    return received;
  }

  TempDir dir_{"/dev/shm"};
  std::string root_;
  std::unique_ptr<QemConfig> config_;
};

}  // namespace

TEST(HttpRootLayout, SetUpCreatesTreesAndCopiesMissingIndexPagesOnly) {
  TempDir dir{"/dev/shm"};
  WriteText(dir.File("page.htm"), "PAGE");
  const HttpRoot root(dir.File("www/root"));
  root.SetUp(dir.File("page.htm"));
  for (const char* tree : {"release", "test", "temp", "backup"}) {
    EXPECT_TRUE(fs::is_directory(dir.File("www/root/") + tree)) << tree;
  }
  EXPECT_EQ(ReadAll(dir.File("www/root/release/index.htm")), "PAGE");
  EXPECT_EQ(ReadAll(dir.File("www/root/test/index.htm")), "PAGE");
  EXPECT_FALSE(fs::exists(dir.File("www/root/temp/index.htm")));

  // A complete layout is left alone; only a missing page is copied again.
  WriteText(dir.File("www/root/release/index.htm"), "OWN");
  fs::remove(dir.File("www/root/test/index.htm"));
  WriteText(dir.File("page.htm"), "NEW");
  root.SetUp(dir.File("page.htm"));
  EXPECT_EQ(ReadAll(dir.File("www/root/release/index.htm")), "OWN");
  EXPECT_EQ(ReadAll(dir.File("www/root/test/index.htm")), "NEW");
}

TEST(HttpRootLayout, SetUpFailuresNameTheirCause) {
  TempDir dir{"/dev/shm"};
  // A failed copy into the test tree names the test tree.
  const HttpRoot root(dir.File("www"));
  fs::create_directories(dir.File("www/release"));
  WriteText(dir.File("www/release/index.htm"), "x");
  const std::string copy = Thrown([&] { root.SetUp(dir.File("missing.htm")); }).second;
  EXPECT_NE(copy.find("3109"), std::string::npos) << copy;
  EXPECT_NE(copy.find(dir.File("www/test")), std::string::npos) << copy;

  // A root that cannot be created: the cause followed by message 3119.
  WriteText(dir.File("file"), "x");
  const std::string create = Thrown([&] { HttpRoot(dir.File("file/www")).SetUp("x"); }).second;
  EXPECT_NE(create.find("3119"), std::string::npos) << create;
}

TEST(HttpRootLayout, OnlyCleanAbsoluteRootsAreAccepted) {
  struct Case {
    const char* root;
    bool clean;
  } cases[] = {
      {"/srv/www", true},    {"/srv/www/", true},  {"/a", true},           {"/", false},
      {"", false},           {"srv/www", false},   {"/srv/../etc", false}, {"/srv/..", false},
      {"/srv/./www", false}, {"/srv//www", false}, {"//", false},          {"/srv/www//", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HttpRoot::IsCleanRoot(c.root), c.clean) << c.root;
    if (!c.clean) {
      EXPECT_THROW(HttpRoot{c.root}, Exception) << c.root;
    }
  }
}

TEST_F(HttpRootTest, GetHttpRootRemembersTheRootAndSetsItUpOnce) {
  QemConfig config(dir_.File("qem.conf"));
  const std::string empty = Thrown([&] { config.GetHttpRoot(); }).second;
  EXPECT_NE(empty.find("3031"), std::string::npos) << empty;
  EXPECT_NE(empty.find("3119"), std::string::npos) << empty;

  config.manual_set("qem", "communication", "http_server_root", "/");
  EXPECT_NE(Thrown([&] { config.GetHttpRoot(); }).second.find("3152"), std::string::npos);

  const std::string fresh = dir_.File("fresh");
  config.manual_set("qem", "communication", "http_server_root", fresh + "/");
  EXPECT_EQ(config.GetHttpRoot().str(), fresh);
  EXPECT_EQ(ReadAll(fresh + "/test/index.htm"), "<html>index</html>");
  EXPECT_EQ(config.GetReleaseDir().str(), fresh + "/release");
  EXPECT_EQ(config.GetTestDir().str(), fresh + "/test");
  EXPECT_EQ(config.GetTempDir().str(), fresh + "/temp");
  EXPECT_EQ(config.GetBackupDir().str(), fresh + "/backup");
  EXPECT_EQ(config.GetTargetDir().str(), fresh + "/release");
  config.SetTestMode(true);
  EXPECT_EQ(config.GetTargetDir().str(), fresh + "/test");

  // Later changes of the key and removed trees do not matter any more.
  config.manual_set("qem", "communication", "http_server_root", dir_.File("other"));
  fs::remove_all(fresh + "/backup");
  EXPECT_EQ(config.GetHttpRoot().str(), fresh);
  EXPECT_FALSE(fs::exists(fresh + "/backup"));
  EXPECT_FALSE(fs::exists(dir_.File("other")));

  config.manual_set("qem", "communication", "http_server_root_old", "%WEBROOT%/old:%WEBROOT%");
  EXPECT_EQ(config.GetOldHttpRoot().str(), fresh + "/release/old:" + fresh + "/release");
}

TEST_F(HttpRootTest, FailedSetUpIsNotRepeated) {
  QemConfig config(dir_.File("qem.conf"));
  const std::string broken = dir_.File("broken");
  fs::create_directories(broken);
  WriteText(broken + "/test", "a file where a tree belongs");
  config.manual_set("qem", "communication", "http_server_root", broken);
  EXPECT_THROW(config.GetHttpRoot(), Exception);
  EXPECT_EQ(config.GetHttpRoot().str(), broken);
  EXPECT_FALSE(fs::exists(broken + "/temp")) << "the set-up ran again";
}

TEST_F(HttpRootTest, AutomaticModeSwitchedOnClearsTemp) {
  struct Case {
    bool current;
    bool received;
    bool cleared;
  } cases[] = {
      {false, true, true}, {true, true, false}, {true, false, false}, {false, false, false}};
  for (const Case& c : cases) {
    fs::create_directories(Tree("temp/idx"));
    WriteText(Tree("temp/idx/master.idx"), "x");
    QemConfig& config = Config(false);
    config.manual_set("qem", "update", "automatic_mode", c.current ? "true" : "false");
    config.ApplyConfigChange(Received(false, c.received), [](bool) {});
    EXPECT_EQ(fs::exists(Tree("temp/idx/master.idx")), !c.cleared) << c.current << c.received;
    EXPECT_TRUE(fs::is_directory(Tree("temp"))) << "temp stays for the next run";
  }
}

TEST_F(HttpRootTest, WipeRemovesOurTreesButNotOtherEntriesOrLinkTargets) {
  const std::string outside = dir_.File("outside");
  Mark(outside, "O");
  fs::create_directory_symlink(outside, Tree("release/link"));
  // A commit's leftovers go with the trees: a start would serve them.
  Mark(Tree("release_old"), "R0");
  Mark(Tree("release_new"), "R2");
  fs::create_directories(Tree("dummynew/x"));
  Mark(Tree("mine"), "M");
  Config(false).DeleteHttpRoot();
  for (const char* tree :
       {"release", "test", "temp", "backup", "dummynew", "release_old", "release_new"}) {
    EXPECT_FALSE(fs::exists(Tree(tree))) << tree;
  }
  EXPECT_EQ(MarkOf(Tree("mine")), "M") << "not ours to remove";
  EXPECT_EQ(MarkOf(outside), "O") << "a link's target was touched";

  // A tree that is itself a link goes as a link; an emptied root goes too.
  fs::remove_all(Tree("mine"));
  fs::create_directory_symlink(outside, Tree("test"));
  WriteText(Tree("trees.state"), "testmode=false\n");  // the trees' record goes with them
  HttpRoot(root_).Wipe();
  EXPECT_FALSE(fs::exists(root_));
  EXPECT_EQ(MarkOf(outside), "O");
}

// A tree is known by its inode on the root's own file system (links
// followed): a file system mounted in a tree's place is no tree of the
// root, whatever inode number its top has, so a record never takes it for
// the tree it names.
TEST_F(HttpRootTest, TreeInodeKnowsOnlyTreesOnTheRootsOwnFileSystem) {
  const HttpRoot root(root_);
  struct stat release {};
  ASSERT_EQ(stat(Tree("release").c_str(), &release), 0);
  EXPECT_EQ(root.TreeInode(Tree("release")), uint64_t{release.st_ino});
  fs::create_directory_symlink(Tree("release"), Tree("linked"));
  EXPECT_EQ(root.TreeInode(Tree("linked")), uint64_t{release.st_ino});
  EXPECT_EQ(root.TreeInode(Tree("missing")), std::nullopt);

  const int status = InOwnMountNamespace(
      [&] { return mount("qemtest", Tree("test").c_str(), "tmpfs", 0, "size=64k") == 0; },
      [&] {
        try {
          return root.TreeInode(Tree("test")) ? 1 : 0;
        } catch (const Exception&) {
          return 2;
        }
      });
  if (status == kNoMountNamespace) GTEST_SKIP() << "no mount namespace here (not root)";
  EXPECT_EQ(status, 0) << "a mounted file system was taken for a tree of the root";
}

// A wipe cut short, here by a folder that cannot go because something is
// mounted on it (a kill would cut it anywhere), leaves the release tree
// whole or gone from its name, never an index without its files; the next
// wipe finishes the job.
TEST_F(HttpRootTest, WipeCutShortLeavesNoTreeHalfRemoved) {
  const std::vector<std::string> files = {"idx/master.idx", "files/a.bin", "files/b.bin"};
  for (const std::string& file : files) {
    fs::create_directories(fs::path(Tree("release/" + file)).parent_path());
    WriteText(Tree("release/" + file), file);
  }
  // Its name sorts after the others: a removal in name order reaches it last.
  const std::string busy = Tree("release/zz-busy");
  fs::create_directories(busy);
  const std::string mounted = dir_.File("mounted");
  fs::create_directories(mounted);
  const int status = InOwnMountNamespace(
      [&] { return mount(mounted.c_str(), busy.c_str(), nullptr, MS_BIND, nullptr) == 0; },
      [&] {
        try {
          HttpRoot(root_).Wipe();
        } catch (const Exception&) {
          return 1;
        }
        return 0;
      });
  if (status == kNoMountNamespace) GTEST_SKIP() << "no mount namespace here (not root)";
  ASSERT_EQ(status, 1) << "the busy folder should have ended the wipe";
  if (fs::exists(Tree("release"))) {
    for (const std::string& file : files) {
      EXPECT_TRUE(fs::exists(Tree("release/" + file)))
          << file << " is gone from a release tree still served";
    }
  }
  HttpRoot(root_).Wipe();
  EXPECT_FALSE(fs::exists(root_)) << "what the cut-short wipe left should go with the next one";
}
