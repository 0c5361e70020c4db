// Tests of the release tree's swap and its start-up repair: every state a
// killed commit (of this or the older two-rename kind) can leave.
#include "mirror/tree_swap.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "../support/scratch_dir.h"
#include "platform/exception.h"

namespace {

namespace fs = std::filesystem;
using Tree = std::map<std::string, std::string>;  // relative path -> content

void Write(const std::string& dir, const Tree& tree) {
  fs::create_directories(dir);
  for (const auto& [path, text] : tree) {
    fs::create_directories(fs::path(dir + "/" + path).parent_path());
    testsupport::WriteText(dir + "/" + path, text);
  }
}

Tree Read(const std::string& dir) {
  Tree out;
  if (!fs::is_directory(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path());
    out[fs::relative(e.path(), dir).string()] =
        std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return out;
}

const Tree kOld = {{"index.htm", "page"}, {"a/old.bin", "old"}};
const Tree kNew = {{"index.htm", "page"}, {"a/new.bin", "new"}, {"b/more.bin", "more"}};
const Tree kIndexOnly = {{"index.htm", "page"}};
const Tree kPartial = {{"a/ne", "n"}};

class TreeSwapTest : public ::testing::Test {
 protected:
  std::string At(const std::string& name) const { return root_ + "/" + name; }
  TreeSwap Swap() const { return TreeSwap(root_, At("release"), At("test")); }

  testsupport::TempDir scratch_;
  const std::string root_ = scratch_.path();
};

TEST_F(TreeSwapTest, RepairTable) {
  struct Case {
    const char* name;
    std::optional<Tree> release, releaseNew, releaseOld;
    Tree expected;
  };
  const std::vector<Case> cases = {
      {"clean", kOld, std::nullopt, std::nullopt, kOld},
      {"killed while building", kOld, kPartial, std::nullopt, kOld},
      {"killed after the exchange", kNew, kOld, std::nullopt, kNew},
      {"two-rename commit killed between its renames", std::nullopt, kNew, kOld, kOld},
      {"the same after the set-up re-created an empty tree", kIndexOnly, kNew, kOld, kOld},
      {"two-rename commit killed while removing the old tree", kNew, std::nullopt, kPartial, kNew},
      {"no tree at all", std::nullopt, kPartial, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* name : {"release", "release_new", "release_old"}) fs::remove_all(At(name));
    if (c.release) Write(At("release"), *c.release);
    if (c.releaseNew) Write(At("release_new"), *c.releaseNew);
    if (c.releaseOld) Write(At("release_old"), *c.releaseOld);
    Swap().Repair();
    EXPECT_EQ(Read(At("release")), c.expected);
    EXPECT_FALSE(fs::exists(At("release_new")));
    EXPECT_FALSE(fs::exists(At("release_old")));
  }
}

TEST_F(TreeSwapTest, BuildSwapDiscard) {
  Write(At("release"), kOld);
  Write(At("test"), kNew);
  Write(At("release_new"), {{"stale.bin", "left by a killed commit"}});
  const TreeSwap swap = Swap();
  swap.Build();
  EXPECT_EQ(Read(At("release_new")), kNew);  // the stale file is gone
  EXPECT_EQ(Read(At("release")), kOld);
  swap.Swap();
  EXPECT_EQ(Read(At("release")), kNew);
  EXPECT_EQ(Read(At("release_new")), kOld);
  swap.Discard();
  EXPECT_FALSE(fs::exists(At("release_new")));
  EXPECT_EQ(Read(At("test")), kNew);  // the test tree stays

  // Without a test tree the build fails before the release tree is touched.
  fs::remove_all(At("test"));
  EXPECT_THROW(swap.Build(), Exception);
  EXPECT_EQ(Read(At("release")), kNew);
}

}  // namespace
