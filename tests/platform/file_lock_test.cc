// FileLock: exclusion between threads and processes, release on death, and
// a file that was replaced by a rename while someone waited for it.
#include "platform/file_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "../support/eventually.h"
#include "../support/scratch_dir.h"
#include "platform/exception.h"

namespace {

using std::chrono::milliseconds;

class FileLockTest : public ::testing::Test {
 protected:
  testsupport::TempDir scratch_;
  const std::string dir_ = scratch_.path();
  const std::string path_ = dir_ + "/qem.conf";
};

// Takes the lock on another thread and reports when it has it.
class Contender {
 public:
  explicit Contender(const std::string& path)
      : thread_([this, path] {
          FileLock lock(path);
          held_ = true;
          while (!release_) std::this_thread::sleep_for(milliseconds(1));
        }) {}
  ~Contender() {
    release_ = true;
    thread_.join();
  }
  bool held() const { return held_; }

 private:
  std::atomic<bool> held_{false};
  std::atomic<bool> release_{false};
  std::thread thread_;
};

bool Eventually(const Contender& c) {
  return testsupport::Eventually([&] { return c.held(); });
}

TEST_F(FileLockTest, ExcludesOtherHoldersUntilReleased) {
  auto mine = std::make_unique<FileLock>(path_);
  EXPECT_TRUE(std::filesystem::exists(path_)) << "created when missing";
  Contender other(path_);
  std::this_thread::sleep_for(milliseconds(40));
  EXPECT_FALSE(other.held());
  mine.reset();
  EXPECT_TRUE(Eventually(other));
}

TEST_F(FileLockTest, ALockHeldAcrossAReplacingRenameStillExcludes) {
  auto first = std::make_unique<FileLock>(path_);
  auto second = std::make_unique<Contender>(path_);  // waits on the old file
  std::this_thread::sleep_for(milliseconds(20));
  // The holder saves the usual way: a new file renamed into place.
  testsupport::WriteText(path_ + ".tmp", "<qem/>");
  ASSERT_EQ(std::rename((path_ + ".tmp").c_str(), path_.c_str()), 0);
  first.reset();
  ASSERT_TRUE(Eventually(*second));
  // A newcomer opens the new file: it must still find it locked.
  Contender third(path_);
  std::this_thread::sleep_for(milliseconds(40));
  EXPECT_FALSE(third.held());
  second.reset();
  EXPECT_TRUE(Eventually(third));
}

TEST_F(FileLockTest, TheKernelReleasesTheLockOfAKilledProcess) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  if (child == 0) {
    close(ready[0]);
    FileLock lock(path_);
    char c = 'h';
    if (write(ready[1], &c, 1) != 1) _exit(1);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  Contender parent(path_);
  std::this_thread::sleep_for(milliseconds(40));
  EXPECT_FALSE(parent.held());
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_TRUE(Eventually(parent));
}

TEST_F(FileLockTest, AnUnusablePathThrowsWithTheSystemsText) {
  try {
    FileLock lock(dir_ + "/missing/qem.conf");
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_NE(std::string(e.twhat()).find("No such file"), std::string::npos) << e.twhat();
  }
}

}  // namespace
