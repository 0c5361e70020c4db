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
#include "../support/thrown.h"
#include "foundation/md5.h"
#include "foundation/message_ids.h"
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

// Throws unless `text` is a release state, as the manager's check does.
void CheckState(const std::string& text) {
  if (text.rfind("<MirrorConfig", 0) != 0) throw Exception("it is no mirror state");
}

// The record `text` with its first line's device number replaced, as a
// reboot that numbers the disks otherwise leaves it to the next start.
std::string OnAnotherDevice(const std::string& text) {
  const size_t device = text.find(' ', text.find(' ') + 1) + 1;
  const size_t end = text.find(' ', device);
  return text.substr(0, device) + "9999" + text.substr(end);
}

// The record `text` with its state replaced by `state` and a digest that
// matches it.
std::string WithState(const std::string& text, const std::string& state) {
  const size_t lineEnd = text.find('\n');
  const size_t digest = text.rfind(' ', lineEnd) + 1;
  return text.substr(0, digest) + getMD5Hex(state) + "\n" + state;
}

// A commit recorded and then cut short at each step, and records that are
// not whole: the finish saves the recorded state only when the release tree
// is the recorded tree, by its inode whatever device the record names, and
// the record goes in every case; a record that names neither tree changes
// nothing and says so. A record left after its state was saved goes alone,
// whatever the trees are and whatever its state reads as.
TEST_F(TreeSwapTest, FinishRecordedSavesTheStateOnlyOfTheRecordedTree) {
  using Recorded = TreeSwap::Recorded;
  // kSaved: the state saved after the exchange; kMovedAway: the committed
  // tree moved away after the exchange, a tree like the old one in its place.
  enum Step { kBuilt, kSwapped, kMovedAway, kSaved, kSavedThenMovedAway };
  enum Damage { kWhole, kAnotherDevice, kStateChanged, kCutShort, kOtherFormat, kLink, kNoState };
  struct Case {
    const char* name;
    bool releaseBefore;  // a release tree before the commit
    Step step;           // how far the commit got
    Damage damage;
    std::optional<Recorded> found;  // none: refused
    bool oldTreeBack = false;       // the finish put the tree before the commit back
  };
  const Case cases[] = {
      {"killed before the exchange", true, kBuilt, kWhole, Recorded::kUndone},
      {"killed after the exchange", true, kSwapped, kWhole, Recorded::kFinished},
      {"the first commit killed after its rename", false, kSwapped, kWhole, Recorded::kFinished},
      {"before the exchange, read after a reboot", true, kBuilt, kAnotherDevice, Recorded::kUndone},
      {"after the exchange, read after a reboot", true, kSwapped, kAnotherDevice,
       Recorded::kFinished},
      {"the committed tree moved away since", true, kMovedAway, kWhole, std::nullopt},
      {"a byte of the state changed", true, kSwapped, kStateChanged, Recorded::kDropped},
      {"cut short", true, kSwapped, kCutShort, Recorded::kDropped},
      {"of another format", true, kSwapped, kOtherFormat, Recorded::kDropped},
      {"a link to a whole record", true, kSwapped, kLink, Recorded::kDropped},
      {"a whole record of a state that does not read", true, kSwapped, kNoState, Recorded::kUndone,
       true},
      {"left after its save", true, kSaved, kWhole, Recorded::kComplete},
      {"left after its save, of a state that does not read", true, kSaved, kNoState,
       Recorded::kComplete},
      {"left after its save, the trees moved since", true, kSavedThenMovedAway, kWhole,
       Recorded::kComplete},
  };
  const std::string record = At("commit.record");
  const std::string state = At("state.xml");
  const std::string elsewhere = At("elsewhere");
  const std::string recordedState = "<MirrorConfig new=\"1\"/>\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* name : {"release", "release_new", "backup", "commit.record", "elsewhere"}) {
      fs::remove_all(At(name));
    }
    if (c.releaseBefore) Write(At("release"), kOld);
    Write(At("test"), kNew);
    const TreeSwap swap = Swap();
    swap.Build();
    swap.Record(record, recordedState);
    if (c.step != kBuilt) swap.Swap();
    if (c.step == kMovedAway || c.step == kSavedThenMovedAway) {
      fs::rename(At("release"), At("backup"));
      Write(At("release"), kOld);
    }
    const std::string text = testsupport::ReadAll(record);
    switch (c.damage) {
      case kWhole:
        break;
      case kAnotherDevice:
        testsupport::WriteText(record, OnAnotherDevice(text));
        break;
      case kStateChanged:
        testsupport::WriteText(record, text.substr(0, text.size() - 3) + "x/>\n");
        break;
      case kCutShort:
        testsupport::WriteText(record, text.substr(0, text.size() - 4));
        break;
      case kOtherFormat:
        testsupport::WriteText(record, "qem-commit 2" + text.substr(12));
        break;
      case kLink:
        fs::rename(record, elsewhere);
        fs::create_symlink(elsewhere, record);
        break;
      case kNoState:
        testsupport::WriteText(record, WithState(text, "no XML at all"));
        break;
    }
    const bool saved = c.step == kSaved || c.step == kSavedThenMovedAway;
    const std::string stateBefore = !saved                 ? "old state"
                                    : c.damage == kNoState ? "no XML at all"
                                                           : recordedState;
    testsupport::WriteText(state, stateBefore);
    const Tree releaseBefore = Read(At("release"));
    const Tree newBefore = Read(At("release_new"));

    if (!c.found) {
      const auto [code, thrown] =
          testsupport::Thrown([&] { swap.FinishRecorded(record, state, CheckState); });
      EXPECT_EQ(code, static_cast<int>(kMsgCommitRecordUnmatched)) << thrown;
      EXPECT_NE(thrown.find(record), std::string::npos) << thrown;
      EXPECT_EQ(testsupport::ReadAll(record), text);
      EXPECT_EQ(testsupport::ReadAll(state), "old state");
      EXPECT_EQ(Read(At("release")), releaseBefore);
      EXPECT_EQ(Read(At("release_new")), newBefore);
      continue;
    }
    EXPECT_EQ(swap.FinishRecorded(record, state, CheckState), *c.found);
    EXPECT_EQ(testsupport::ReadAll(state),
              c.found == Recorded::kFinished ? recordedState : stateBefore);
    EXPECT_FALSE(fs::exists(fs::symlink_status(record)));
    if (c.oldTreeBack) {
      EXPECT_EQ(Read(At("release")), kOld);
      EXPECT_EQ(Read(At("release_new")), kNew);
    } else {
      EXPECT_EQ(Read(At("release")), releaseBefore) << "the finish moved a tree";
      EXPECT_EQ(Read(At("release_new")), newBefore) << "the finish moved a tree";
    }
    if (c.damage == kLink) {
      EXPECT_EQ(testsupport::ReadAll(elsewhere), text);
    }
    EXPECT_EQ(swap.FinishRecorded(record, state, CheckState), Recorded::kNone);
  }

  // A state that cannot be written (a folder in its place) keeps the record
  // and says what to do; mended, the next finish saves it.
  for (const char* name : {"release", "release_new", "test"}) fs::remove_all(At(name));
  Write(At("release"), kOld);
  Write(At("test"), kNew);
  {
    const TreeSwap swap = Swap();
    swap.Build();
    swap.Record(record, recordedState);
    swap.Swap();
    fs::remove(state);
    fs::create_directory(state);
    const std::string refused =
        testsupport::Thrown([&] { swap.FinishRecorded(record, state, CheckState); }).second;
    EXPECT_NE(refused.find("cannot be finished"), std::string::npos) << refused;
    EXPECT_NE(refused.find(record), std::string::npos) << refused;
    EXPECT_TRUE(fs::exists(record));
    fs::remove(state);
    EXPECT_EQ(swap.FinishRecorded(record, state, CheckState), Recorded::kFinished);
    EXPECT_EQ(testsupport::ReadAll(state), recordedState);
  }

  // A folder in the record's place cannot be taken away: the finish says so
  // and saves nothing.
  testsupport::WriteText(state, "old state");
  fs::create_directory(record);
  const std::string thrown =
      testsupport::Thrown([&] { Swap().FinishRecorded(record, state, CheckState); }).second;
  EXPECT_NE(thrown.find(record), std::string::npos) << thrown;
  EXPECT_NE(thrown.find("not a regular file"), std::string::npos) << thrown;
  EXPECT_TRUE(fs::is_directory(record));
  EXPECT_EQ(testsupport::ReadAll(state), "old state");
}

// A commit that fails after its record: undone, the release tree is the one
// before the commit (none before the first), and the record is gone.
TEST_F(TreeSwapTest, UndoPutsBackTheTreeBeforeTheCommit) {
  for (const bool releaseBefore : {true, false}) {
    for (const bool swapped : {true, false}) {
      SCOPED_TRACE(std::string(releaseBefore ? "a release tree" : "no release tree") +
                   (swapped ? ", exchanged" : ", not exchanged"));
      for (const char* name : {"release", "release_new", "commit.record"}) fs::remove_all(At(name));
      if (releaseBefore) Write(At("release"), kOld);
      Write(At("test"), kNew);
      const TreeSwap swap = Swap();
      swap.Build();
      swap.Record(At("commit.record"), "state");
      if (swapped) swap.Swap();
      swap.Undo(At("commit.record"));
      EXPECT_EQ(fs::exists(At("release")), releaseBefore);
      EXPECT_EQ(Read(At("release")), releaseBefore ? kOld : Tree{});
      EXPECT_EQ(Read(At("release_new")), kNew);
      EXPECT_FALSE(fs::exists(At("commit.record")));
    }
  }
}

// A record longer than its reader takes is refused before anything moves:
// dropped unread after a crash, it would leave the new tree with the old
// state.
TEST_F(TreeSwapTest, RecordLongerThanItsReaderTakesIsRefusedBeforeTheExchange) {
  Write(At("release"), kOld);
  Write(At("test"), kNew);
  const TreeSwap swap = Swap();
  swap.Build();
  const std::string thrown =
      testsupport::Thrown([&] {
        swap.Record(At("commit.record"), "<MirrorConfig>" + std::string(size_t{64} << 20, ' '));
      }).second;
  EXPECT_NE(thrown.find("longer than"), std::string::npos) << thrown;
  EXPECT_FALSE(fs::exists(At("commit.record")));
  EXPECT_EQ(Read(At("release")), kOld);
}

}  // namespace
