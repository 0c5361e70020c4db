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
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../support/child_process.h"
#include "../support/occurrences.h"
#include "../support/other_user.h"
#include "../support/scratch_dir.h"
#include "../support/stopped_turn_holder.h"
#include "../support/unlink_hook.h"
#include "platform/file_util.h"
#include "platform/keyed_file.h"
#include "platform/logger.h"
#include "platform/unique_fd.h"

namespace {

constexpr int kLines = 30;

class LogTurnsTest : public ::testing::Test {
 protected:
  void TearDown() override { CQXLogger::instance().Close(); }

  // Writes kLines lines into the log with a size limit, in a child of its own so that a wait
  // without end fails the test instead of holding it up; the child's exit status. With
  // `asNobody` the child runs as testsupport::kNobody (the test runs as root).
  int WriteLines(bool asNobody = false) {
    return testsupport::AwaitExit(testsupport::RunInChild([&] {
      if (asNobody && !testsupport::BecomeNobody()) _exit(1);
      WriteLinesHere();
    }));
  }
  // Writes those lines in this process; the time that the lines after the first took.
  std::chrono::steady_clock::duration WriteLinesHere() const {
    CQXLoggerConfiguration config(kLogDebug);
    config.maxSize = 1 << 20;
    config.format = "%m";
    CQXLogger::instance().Open(path_, config);
    QEM_LOG(kLogInfo, "line 0");
    const auto start = std::chrono::steady_clock::now();
    for (int i = 1; i < kLines; ++i) QEM_LOG(kLogInfo, "line " << i);
    return std::chrono::steady_clock::now() - start;
  }

  // Empties the scratch folder, and gives it back to root alone where a case gave it away.
  void Reset() {
    RemoveDir(root_, true, true);
    ASSERT_EQ(chown(root_.c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(root_.c_str(), 0700), 0);
  }

  // Expects every line written once in the log, and `text` once.
  void ExpectLinesAndOnce(const std::string& text) const {
    const std::string log = testsupport::ReadAll(path_);
    for (int i = 0; i < kLines; ++i) {
      EXPECT_EQ(testsupport::Occurrences(log, "line " + std::to_string(i) + "\n"), 1) << i;
    }
    EXPECT_EQ(testsupport::Occurrences(log, text), 1) << log;
  }

  testsupport::TempDir scratch_;
  const std::string root_ = scratch_.path();
  const std::string path_ = root_ + "/qem.log";
  const std::string lock_ = path_ + ".lock";
};

// A lock file that is no regular file, is reached through a link, or is one this process may
// not replace (root's, met by a writer of another user, which cannot open it) is not used and
// left as it is: every line is written at once, the lock's trouble is named once, and what a
// link points to is left as it was.
TEST_F(LogTurnsTest, ALockFileThatCannotBeUsedIsNamedOnceAndHoldsNothingUp) {
  struct Case {
    const char* what;
    bool asNobody;  // the writer runs as another user (needs root)
    std::function<void()> place;
    const char* reason;
    mode_t kind;  // what stays in the lock's place (S_IFMT bits)
  };
  const std::string elsewhere = root_ + "/elsewhere";
  const Case cases[] = {
      {"a FIFO", false, [&] { ASSERT_EQ(mkfifo(lock_.c_str(), 0600), 0); }, "it is no regular file",
       S_IFIFO},
      {"a folder", false, [&] { CreateDir(lock_, 0700); }, "(Is a directory)", S_IFDIR},
      {"a link", false, [&] { ASSERT_EQ(symlink(elsewhere.c_str(), lock_.c_str()), 0); },
       "symbolic link", S_IFLNK},
      // The log folder is the writer's; root's lock in it may not even be opened.
      {"root's file met by a writer of another user", true,
       [&] {
         ASSERT_EQ(chown(root_.c_str(), testsupport::kNobody, testsupport::kNobody), 0);
         ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
         testsupport::WriteText(lock_, "");
         ASSERT_EQ(chmod(lock_.c_str(), 0600), 0);
       },
       "(Permission denied)", S_IFREG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.asNobody && !testsupport::CanActAsOtherUsers()) {
      continue;
    }
    Reset();
    testsupport::WriteText(elsewhere, "untouched\n");
    c.place();
    struct stat before {};
    ASSERT_EQ(lstat(lock_.c_str(), &before), 0);
    ASSERT_EQ(WriteLines(c.asNobody), 0);
    ExpectLinesAndOnce("The lock file " + lock_ + " is not used");
    EXPECT_NE(testsupport::ReadAll(path_).find(c.reason), std::string::npos);
    EXPECT_EQ(testsupport::ReadAll(elsewhere), "untouched\n");
    struct stat after {};
    ASSERT_EQ(lstat(lock_.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & S_IFMT, c.kind);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_uid, before.st_uid);
  }
}

// A regular file in the lock's place that this process may replace (its own user's, or any as
// root) but that others may open, or that has a second name, is replaced by a lock file of
// its own that only its owner may open, said once: a reader that holds the old one open and
// locked (stopped) holds up no line, and the second name keeps the old file as it was.
TEST_F(LogTurnsTest, ALockFileThatMayBeReplacedIsReplacedOnceByOneOfItsOwn) {
  struct Case {
    const char* what;
    bool needsRoot;
    mode_t mode;
    uid_t owner;
    const char* reason;
  };
  const std::string secondName = root_ + "/second";
  const Case cases[] = {
      // Opened read-only, it takes a read lock that keeps out every turn.
      {"a file others may read", false, 0604, geteuid(), "others may open and lock it (mode 0604)"},
      {"a file its group may write", false, 0620, geteuid(),
       "others may open and lock it (mode 0620)"},
      {"a file made with the umask 022", false, 0644, geteuid(),
       "others may open and lock it (mode 0644)"},
      {"another user's file, met by root", true, 0600, testsupport::kNobody,
       "it belongs to user 65534"},
  };
  for (const Case& c : cases) {
    for (const bool linked : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (linked ? ", with a second name" : ""));
      if (c.needsRoot && !testsupport::CanActAsOtherUsers()) {
        continue;
      }
      Reset();
      testsupport::WriteText(lock_, "old lock");
      ASSERT_EQ(chmod(lock_.c_str(), c.mode), 0);
      ASSERT_EQ(chown(lock_.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
      if (linked) {
        ASSERT_EQ(link(lock_.c_str(), secondName.c_str()), 0);
      }
      // Whoever may open it holds it, and stops.
      testsupport::Reaper reader{testsupport::RunStoppedChild([&] {
        const int fd = open(lock_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || !keyed_file::TryLockRange(fd, F_RDLCK, 0, 0)) _exit(1);
        raise(SIGSTOP);
      })};
      ASSERT_GT(reader.pid, 0);
      ASSERT_EQ(WriteLines(), 0);
      ExpectLinesAndOnce("The lock file " + lock_ + " is replaced by a new one");
      const std::string log = testsupport::ReadAll(path_);
      EXPECT_NE(log.find(c.reason), std::string::npos) << log;
      // The reader holds nothing of the new one.
      EXPECT_EQ(testsupport::Occurrences(log, "is not used"), 0) << log;
      EXPECT_EQ(testsupport::Occurrences(log, "was held by another process"), 0) << log;
      struct stat st {};
      ASSERT_EQ(lstat(lock_.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      EXPECT_EQ(st.st_uid, geteuid());
      EXPECT_EQ(st.st_nlink, 1u);
      if (linked) {
        EXPECT_EQ(testsupport::ReadAll(secondName), "old lock");
      }
    }
  }
}

// A lock file that is put back unusable at the very moment a writer replaces it (by another
// writer of another user, say, that found none) is judged again and replaced again: the writer
// ends up with a lock it can use, and says once that it replaced one.
TEST_F(LogTurnsTest, ALockPutBackUnusableAsItIsReplacedIsReplacedAgain) {
  constexpr int kNoHook = 9;
  const auto unusableLock = [&] {
    testsupport::WriteText(lock_, "");
    ASSERT_EQ(chmod(lock_.c_str(), 0644), 0);
  };
  unusableLock();
  const int status = testsupport::AwaitExit(testsupport::RunInChild([&] {
    const testsupport::UnlinkHook hook("qem.log.lock", unusableLock);
    if (!hook.ok()) _exit(kNoHook);
    WriteLinesHere();
  }));
  if (status == kNoHook) GTEST_SKIP() << "no seccomp user notification here";
  ASSERT_EQ(status, 0);
  ExpectLinesAndOnce("The lock file " + lock_ +
                     " is replaced by a new one that only its owner may open, since the old one "
                     "could not be used (others may open and lock it (mode 0644))");
  EXPECT_EQ(testsupport::Occurrences(testsupport::ReadAll(path_), "is not used"), 0)
      << testsupport::ReadAll(path_);
  struct stat st {};
  ASSERT_EQ(stat(lock_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// A lock file in use that is made unusable later (others may open it, it gets a second name or
// another owner) is judged again at the writer's next look, as a writer that comes then judges
// it: replaced where the writer may, else no longer used; said once.
TEST_F(LogTurnsTest, ALockMadeUnusableWhileInUseIsJudgedAgainAtTheNextLook) {
  struct Case {
    const char* what;
    bool needsRoot;
    bool asNobody;  // the writer runs as another user
    std::function<int()> change;
    const char* said;
  };
  const Case cases[] = {
      {"others may open it", false, false, [&] { return chmod(lock_.c_str(), 0644); },
       "is replaced by a new one that only its owner may open, since the old one could not be "
       "used (others may open and lock it (mode 0644))"},
      {"a second name", false, false,
       [&] { return link(lock_.c_str(), (root_ + "/second").c_str()); },
       "is replaced by a new one that only its owner may open, since the old one could not be "
       "used (it has 2 names)"},
      {"another user's", true, false, [&] { return chown(lock_.c_str(), testsupport::kNobody, 0); },
       "is replaced by a new one that only its owner may open, since the old one could not be "
       "used (it belongs to user 65534)"},
      // The writer's others, of its user, cannot open it; nor may it be replaced.
      {"root's, met by a writer of another user", true, true,
       [&] { return chown(lock_.c_str(), 0, 0); }, "is not used (Permission denied)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needsRoot && !testsupport::CanActAsOtherUsers()) continue;
    Reset();
    if (c.asNobody) {
      ASSERT_EQ(chown(root_.c_str(), testsupport::kNobody, testsupport::kNobody), 0);
      ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
    }
    testsupport::Reaper writer{testsupport::RunStoppedChild([&] {
      if (c.asNobody && !testsupport::BecomeNobody()) _exit(1);
      CQXLoggerConfiguration config(kLogDebug);
      config.maxSize = 1 << 20;
      config.format = "%m";
      CQXLogger::instance().Open(path_, config);
      QEM_LOG(kLogInfo, "line 0");
      raise(SIGSTOP);
      std::this_thread::sleep_for(kLogAloneFor);  // the next line looks again
      for (int i = 1; i < kLines; ++i) QEM_LOG(kLogInfo, "line " << i);
    })};
    ASSERT_GT(writer.pid, 0);
    ASSERT_EQ(c.change(), 0);
    ASSERT_EQ(kill(writer.pid, SIGCONT), 0);
    EXPECT_EQ(testsupport::AwaitExit(writer.pid), 0);
    writer.pid = 0;  // reaped
    ExpectLinesAndOnce("The lock file " + lock_ + " " + c.said);
  }
}

// Many writers that meet one lock file to replace at the same moment all end up on the one
// that replaced it: the losers of the race open the winner's lock file instead of writing
// without turns.
TEST_F(LogTurnsTest, WritersThatReplaceALockAtOnceAllUseTheOneThatReplacedIt) {
  constexpr int kRounds = 10;
  constexpr int kWriters = 16;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    Reset();
    testsupport::WriteText(lock_, "");
    ASSERT_EQ(chmod(lock_.c_str(), 0600), 0);
    ASSERT_EQ(link(lock_.c_str(), (root_ + "/second").c_str()), 0);
    const std::vector<pid_t> writers = testsupport::RunInChildrenAtOnce(kWriters, [&](int w) {
      CQXLoggerConfiguration config(kLogDebug);
      config.maxSize = 1 << 20;
      config.format = "%m";
      CQXLogger::instance().Open(path_, config);
      QEM_LOG(kLogInfo, "writer " << w);
    });
    for (const pid_t pid : writers) EXPECT_EQ(testsupport::AwaitExit(pid), 0);
    const std::string log = testsupport::ReadAll(path_);
    for (int w = 0; w < kWriters; ++w) {
      EXPECT_EQ(testsupport::Occurrences(log, "writer " + std::to_string(w) + "\n"), 1) << log;
    }
    EXPECT_EQ(testsupport::Occurrences(log, "is not used"), 0) << log;
    EXPECT_GE(testsupport::Occurrences(log, "is replaced by a new one"), 1) << log;
    if (HasFailure()) break;
  }
}

// A writer stopped while it holds the turn (Ctrl-Z in the middle of a line) holds up one line
// of another by kLogTurnWait at most: the later lines only try for the turn. The log says once
// why.
TEST_F(LogTurnsTest, ATurnHeldByAStoppedWriterHoldsUpOneLineAtMost) {
  testsupport::Reaper holder{testsupport::RunStoppedTurnHolder(root_)};
  ASSERT_GT(holder.pid, 0);
  // Timed in the writer, from its first line's end: the start of a process
  // on a loaded machine is no part of it.
  const std::string took = root_ + "/took";
  EXPECT_EQ(testsupport::AwaitExit(testsupport::RunInChild([&] {
              const auto later = WriteLinesHere();
              testsupport::WriteText(
                  took, std::to_string(
                            std::chrono::duration_cast<std::chrono::milliseconds>(later).count()));
            })),
            0);
  // A wait for each of them would take (kLines - 1) times kLogTurnWait.
  EXPECT_LT(std::stol("0" + testsupport::ReadAll(took)), 10 * kLogTurnWait.count());
  // The premise: the turn was held all the while.
  const UniqueFd dir(open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  LogTurns probe(dir.get(), "qem.log.lock", lock_);
  EXPECT_FALSE(probe.Take(std::chrono::milliseconds(1))) << "the holder let the turn go";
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
// that user can use it, and no one else can open it. Nor does a program that the writer starts
// inherit it.
TEST_F(LogTurnsTest, ALockFileMadeHereHasMode0600WhateverTheUmaskAndIsClosedOnExec) {
  const mode_t umaskBefore = umask(0277);
  const int status = testsupport::AwaitExit(testsupport::RunInChild([&] {
    CQXLoggerConfiguration config(kLogDebug);
    config.maxSize = 1 << 20;
    CQXLogger::instance().Open(path_, config);
    QEM_LOG(kLogInfo, "line");
    struct stat lock {};
    if (stat(lock_.c_str(), &lock) != 0) _exit(4);
    int found = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      const int fd = std::stoi(entry.path().filename());
      struct stat st {};
      if (fstat(fd, &st) != 0 || st.st_dev != lock.st_dev || st.st_ino != lock.st_ino) continue;
      ++found;
      if ((fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0) _exit(5);
    }
    if (found == 0) _exit(6);
  }));
  umask(umaskBefore);
  ASSERT_EQ(status, 0);
  struct stat st {};
  ASSERT_EQ(stat(lock_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

}  // namespace
