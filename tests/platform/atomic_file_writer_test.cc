// Tests of AtomicFileWriter: real write failures (a file-size limit) and
// abandoned writers must leave the old file byte-identical.
#include "platform/atomic_file_writer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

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

}  // namespace
