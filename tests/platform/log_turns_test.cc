// Tests of the lock file beside a log (LogTurns) as the logger uses it: whatever holds it or
// takes its place, lines are written promptly and the trouble is named once in the log.
#include "platform/log_turns.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

#include "../support/child_process.h"
#include "../support/occurrences.h"
#include "../support/other_user.h"
#include "../support/scratch_dir.h"
#include "../support/stopped_turn_holder.h"
#include "platform/file_util.h"
#include "platform/logger.h"
#include "platform/unique_fd.h"

namespace {

constexpr int kLines = 30;

class LogTurnsTest : public ::testing::Test {
 protected:
  void TearDown() override { CQXLogger::instance().Close(); }

  // Writes kLines lines into the log with a size limit, in a child of its own so that a wait
  // without end fails the test instead of holding it up; the child's exit status.
  int WriteLines() {
    return testsupport::AwaitExit(testsupport::RunInChild([&] {
      CQXLoggerConfiguration config(kLogDebug);
      config.maxSize = 1 << 20;
      config.format = "%m";
      CQXLogger::instance().Open(path_, config);
      for (int i = 0; i < kLines; ++i) QEM_LOG(kLogInfo, "line " << i);
    }));
  }

  testsupport::TempDir scratch_;
  const std::string root_ = scratch_.path();
  const std::string path_ = root_ + "/qem.log";
  const std::string lock_ = path_ + ".lock";
};

// A lock file that is no regular file of ours with one name that no one else may open, reached
// without a link, is not used: every line is written at once, the lock's trouble is named once,
// and what a link points to is left as it was.
TEST_F(LogTurnsTest, ALockFileThatCannotBeUsedIsNamedOnceAndHoldsNothingUp) {
  struct Case {
    const char* what;
    bool needsRoot;
    std::function<void()> place;
    const char* reason;
  };
  const std::string elsewhere = root_ + "/elsewhere";
  const Case cases[] = {
      {"a FIFO", false, [&] { ASSERT_EQ(mkfifo(lock_.c_str(), 0600), 0); },
       "it is no regular file"},
      {"a folder", false, [&] { CreateDir(lock_, 0700); }, "(Is a directory)"},
      // Opened read-only, it takes a read lock that keeps out every turn.
      {"a file others may read", false,
       [&] {
         testsupport::WriteText(lock_, "");
         ASSERT_EQ(chmod(lock_.c_str(), 0604), 0);
       },
       "others may open and lock it (mode 0604)"},
      {"a file its group may write", false,
       [&] {
         testsupport::WriteText(lock_, "");
         ASSERT_EQ(chmod(lock_.c_str(), 0620), 0);
       },
       "others may open and lock it (mode 0620)"},
      {"another user's file", true,
       [&] {
         testsupport::WriteText(lock_, "");
         ASSERT_EQ(chown(lock_.c_str(), testsupport::kNobody, testsupport::kNobody), 0);
       },
       "it belongs to user 65534"},
      {"a link", false, [&] { ASSERT_EQ(symlink(elsewhere.c_str(), lock_.c_str()), 0); },
       "symbolic link"},
      {"a file with a second name", false,
       [&] {
         testsupport::WriteText(lock_, "");
         ASSERT_EQ(chmod(lock_.c_str(), 0600), 0);
         ASSERT_EQ(link(lock_.c_str(), (root_ + "/second").c_str()), 0);
       },
       "it has 2 names"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needsRoot && !testsupport::CanActAsOtherUsers()) continue;
    RemoveDir(root_, true, true);
    testsupport::WriteText(elsewhere, "untouched\n");
    c.place();
    ASSERT_EQ(WriteLines(), 0);
    const std::string log = testsupport::ReadAll(path_);
    for (int i = 0; i < kLines; ++i) {
      EXPECT_EQ(testsupport::Occurrences(log, "line " + std::to_string(i) + "\n"), 1) << i;
    }
    EXPECT_EQ(testsupport::Occurrences(log, "The lock file " + lock_ + " is not used"), 1) << log;
    EXPECT_NE(log.find(c.reason), std::string::npos) << log;
    EXPECT_EQ(testsupport::ReadAll(elsewhere), "untouched\n");
  }
}

// A writer stopped while it holds the turn (Ctrl-Z in the middle of a line) holds up one line
// of another by kLogTurnWait at most: the later lines only try for the turn. The log says once
// why.
TEST_F(LogTurnsTest, ATurnHeldByAStoppedWriterHoldsUpOneLineAtMost) {
  testsupport::Reaper holder{testsupport::RunStoppedTurnHolder(root_)};
  ASSERT_GT(holder.pid, 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(WriteLines(), 0);
  const auto took = std::chrono::steady_clock::now() - start;
  // A wait for every line would take kLines times as long.
  EXPECT_LT(took, 10 * kLogTurnWait);
  const std::string log = testsupport::ReadAll(path_);
  for (int i = 0; i < kLines; ++i) {
    EXPECT_EQ(testsupport::Occurrences(log, "line " + std::to_string(i) + "\n"), 1) << i;
  }
  EXPECT_EQ(testsupport::Occurrences(log, "was held by another process for longer than"), 1) << log;
}

// A holder that lets the turn go now and then (a try gets it in between) costs a writer one
// wait in kLogStallLasts: after a wait that ran out, the next takes only try, however long
// they would be let wait.
TEST_F(LogTurnsTest, AfterAWaitRanOutTheNextTakesDoNotWaitThoughATryGotTheTurn) {
  const UniqueFd dir(open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  LogTurns holder(dir.get(), "qem.log.lock", lock_);
  LogTurns writer(dir.get(), "qem.log.lock", lock_);
  ASSERT_TRUE(holder.Take());
  EXPECT_FALSE(writer.Take());  // the wait runs out
  holder.Give();
  EXPECT_TRUE(writer.Take());  // a try while the turn is free
  writer.Give();
  ASSERT_TRUE(holder.Take());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(writer.Take(kLogTurnLongestWait));
  EXPECT_LT(std::chrono::steady_clock::now() - start, kLogTurnLongestWait);
  holder.Give();
}

// The lock file that a writer makes is its user's alone whatever the umask: another writer of
// that user can use it, and no one else can open it.
TEST_F(LogTurnsTest, ALockFileMadeHereHasMode0600WhateverTheUmask) {
  const mode_t umaskBefore = umask(0277);
  const int status = WriteLines();
  umask(umaskBefore);
  ASSERT_EQ(status, 0);
  struct stat st {};
  ASSERT_EQ(stat(lock_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

}  // namespace
