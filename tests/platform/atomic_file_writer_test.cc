// Tests of AtomicFileWriter: real write failures (a file-size limit) and
// abandoned writers must leave the old file byte-identical.
#include "platform/atomic_file_writer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include "../support/child_process.h"
#include "../support/scratch_dir.h"
#include "platform/exception.h"
#include "platform/file_util.h"

namespace {

class AtomicFileWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    target_ = root_ + "/qem.conf";
    old_ = std::string("<old>\n") + std::string(1000, 'o') + std::string(1, '\0') + "tail";
    testsupport::WriteText(target_, old_);
  }

  std::string ReadTarget() const {
    std::ifstream in(target_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Only the target is left in the folder: no temporary file.
  void ExpectOnlyTarget() const {
    EXPECT_EQ(GetFiles(root_), std::vector<std::string>{"qem.conf"});
  }

  testsupport::TempDir scratch_;
  const std::string root_ = scratch_.path();
  std::string target_;
  std::string old_;
};

TEST_F(AtomicFileWriterTest, CommitReplacesContentWithTheGivenMode) {
  AtomicFileWriter::WriteFile(target_, "new content", 0600);
  EXPECT_EQ(ReadTarget(), "new content");
  struct stat st {};
  ASSERT_EQ(stat(target_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ExpectOnlyTarget();

  AtomicFileWriter::WriteFile(root_ + "/served.htm", "x");
  ASSERT_EQ(stat((root_ + "/served.htm").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(AtomicFileWriterTest, WriteFailureLeavesOldFileByteIdentical) {
  // A real failure of write(2): a file-size limit below the new content's
  // size makes the kernel refuse with EFBIG (SIGXFSZ ignored).
  struct rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct sigaction ignore {
  }, oldAction{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &oldAction), 0);
  struct rlimit limit = saved;
  limit.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);

  bool threw = false;
  try {
    AtomicFileWriter writer(target_, 0600);
    writer.Write(std::string(64 * 1024, 'n'));
    writer.Commit();
  } catch (const Exception& e) {
    threw = true;
    EXPECT_NE(std::string(e.what()).find("File too large"), std::string::npos) << e.what();
  }
  setrlimit(RLIMIT_FSIZE, &saved);
  sigaction(SIGXFSZ, &oldAction, nullptr);

  EXPECT_TRUE(threw);
  EXPECT_EQ(ReadTarget(), old_);
  ExpectOnlyTarget();
}

TEST_F(AtomicFileWriterTest, AbandonedOrAbortedWriterLeavesOldFile) {
  // A caller that fails half-way (its own exception) never commits.
  try {
    AtomicFileWriter writer(target_);
    writer.Write("half of the new");
    throw std::runtime_error("caller failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(ReadTarget(), old_);
  ExpectOnlyTarget();

  AtomicFileWriter writer(target_);
  writer.Write("discarded");
  writer.Abort();
  EXPECT_THROW(writer.Commit(), Exception);
  EXPECT_EQ(ReadTarget(), old_);
  ExpectOnlyTarget();
}

TEST_F(AtomicFileWriterTest, RenameFailureLeavesNoTemporaryFile) {
  // The target is a non-empty directory: the final rename fails.
  std::string dirTarget = root_ + "/adir";
  CreateDir(dirTarget + "/inside");
  EXPECT_THROW(AtomicFileWriter::WriteFile(dirTarget, "x"), Exception);
  EXPECT_TRUE(IsDirectory(dirTarget + "/inside"));
  ExpectOnlyTarget();
}

TEST_F(AtomicFileWriterTest, MissingDirectoryThrowsAtConstruction) {
  EXPECT_THROW(AtomicFileWriter(root_ + "/missing/file"), Exception);
}

// The names in the folder `dir`.
std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// A sweep removes the temporary files that writers killed in mid-write left,
// and keeps those of writers at work, in this process or another, and what
// is no regular file: a link is not followed, a FIFO not waited on. The
// sweep of one file's temporaries leaves the others'.
TEST_F(AtomicFileWriterTest, ASweepRemovesOnlyWhatDeadWritersLeft) {
  AtomicFileWriter live(target_, 0600);
  live.Write("saved beside the sweeps");
  // A writer at work in another process, stopped in the middle; killed
  // later.
  const pid_t other = testsupport::RunStoppedChild([&] {
    AtomicFileWriter writer(root_ + "/mirrorconfig.xml");
    writer.Write("half");
    raise(SIGSTOP);
  });
  ASSERT_GT(other, 0);
  testsupport::Reaper reaper{other};
  // Left by writers that were killed, or ran before writers locked.
  testsupport::WriteText(root_ + "/qem.conf.qemtmp.Old001", "stale");
  testsupport::WriteText(root_ + "/commit.record.qemtmp.AbC123", "stale");
  testsupport::TempDir elsewhere;
  testsupport::WriteText(elsewhere.path() + "/kept", "not ours");
  ASSERT_EQ(symlink((elsewhere.path() + "/kept").c_str(),
                    (root_ + "/trees.state.qemtmp.Link01").c_str()),
            0);
  ASSERT_EQ(mkfifo((root_ + "/error.tmp.qemtmp.Fifo01").c_str(), 0600), 0);
  CreateDir(root_ + "/publication.record.qemtmp.Dir001");
  testsupport::WriteText(root_ + "/notes.txt", "not a temporary file");
  std::set<std::string> before = Names(root_);
  ASSERT_EQ(before.size(), 9u);

  AtomicFileWriter::RemoveStaleTemporaries(target_);
  before.erase("qem.conf.qemtmp.Old001");
  EXPECT_EQ(Names(root_), before);

  AtomicFileWriter::RemoveStaleTemporariesIn(root_);
  before.erase("commit.record.qemtmp.AbC123");
  EXPECT_EQ(Names(root_), before);
  EXPECT_EQ(testsupport::ReadAll(elsewhere.path() + "/kept"), "not ours");

  // Its writer gone, the other process's file goes too.
  ASSERT_EQ(kill(other, SIGKILL), 0);
  ASSERT_EQ(waitpid(other, nullptr, 0), other);
  reaper.pid = 0;
  AtomicFileWriter::RemoveStaleTemporariesIn(root_);
  live.Commit();
  EXPECT_EQ(ReadTarget(), "saved beside the sweeps");
  EXPECT_EQ(Names(root_),
            (std::set<std::string>{"qem.conf", "notes.txt", "trees.state.qemtmp.Link01",
                                   "error.tmp.qemtmp.Fifo01", "publication.record.qemtmp.Dir001"}));
}

// Sweeps back to back beside writers in other processes never take a
// writer's temporary file: every save lands, and nothing is left.
TEST_F(AtomicFileWriterTest, SweepsBesideWritersNeverTakeALiveWritersFile) {
  constexpr int kWriters = 3;
  constexpr int kSaves = 300;
  const std::string stop = root_ + "/stop";
  const std::vector<pid_t> children = testsupport::RunInChildrenAtOnce(kWriters + 1, [&](int n) {
    if (n == kWriters) {
      while (!FileExists(stop)) AtomicFileWriter::RemoveStaleTemporariesIn(root_);
      return;
    }
    for (int i = 0; i < kSaves; ++i) {
      AtomicFileWriter::WriteFile(root_ + "/file" + std::to_string(n), std::to_string(i), 0600,
                                  FileSync::kNone);
    }
  });
  for (int n = 0; n < kWriters; ++n) {
    EXPECT_EQ(testsupport::AwaitExit(children[n]), 0) << "writer " << n << " failed";
  }
  testsupport::WriteText(stop, "");
  EXPECT_EQ(testsupport::AwaitExit(children[kWriters]), 0);
  std::set<std::string> expected = {"qem.conf", "stop"};
  for (int n = 0; n < kWriters; ++n) {
    expected.insert("file" + std::to_string(n));
    EXPECT_EQ(testsupport::ReadAll(root_ + "/file" + std::to_string(n)),
              std::to_string(kSaves - 1));
  }
  EXPECT_EQ(Names(root_), expected);
}

}  // namespace
