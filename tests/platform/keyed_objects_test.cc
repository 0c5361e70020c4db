// Machine-wide keyed events and mutexes: the update marker, cross-process
// signalling, and release by the kernel when a holder dies.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../support/full_file_system.h"
#include "../support/scratch_dir.h"
#include "platform/event.h"
#include "platform/exception.h"
#include "platform/mutex.h"
#include "platform/root_prefix.h"

namespace {

constexpr int kMarkerKey = 439564237;
using Clock = std::chrono::steady_clock;

// Every test gets its own installation root, so keyed files never meet.
class KeyedObjectsTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("QEM_ROOT", root_.c_str(), 1); }
  void TearDown() override { unsetenv("QEM_ROOT"); }
  testsupport::TempDir scratch_;
  const std::string root_ = scratch_.path();
};

// A pipe whose ends close themselves.
struct Pipe {
  Pipe() { EXPECT_EQ(pipe(fds), 0); }
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
  void CloseRead() {
    if (fds[0] >= 0) close(fds[0]);
    fds[0] = -1;
  }
  void CloseWrite() {
    if (fds[1] >= 0) close(fds[1]);
    fds[1] = -1;
  }
  void Put(char c) { ASSERT_EQ(write(fds[1], &c, 1), 1); }
  // Reads one byte; 0 at end of file.
  char Get() {
    char c = 0;
    return read(fds[0], &c, 1) == 1 ? c : 0;
  }
  int fds[2] = {-1, -1};
};

// Runs `body` in a forked child that ends with its result as exit code. The
// parent must hold no keyed object at this point: the child would share it.
template <typename Body>
pid_t Fork(Body body) {
  pid_t pid = fork();
  if (pid == 0) {
    int rc = 99;
    try {
      rc = body();
    } catch (...) {
      rc = 98;
    }
    _exit(rc);
  }
  EXPECT_GT(pid, 0);
  return pid;
}

int WaitExit(pid_t pid) {
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(KeyedObjectsTest, MarkerHeldByChildIsSeenAndFreedAtOnceByKill) {
  Pipe ready;
  pid_t child = Fork([&] {
    ready.CloseRead();
    auto marker = Event::CreateExclusive(kMarkerKey);
    ready.Put(marker ? 'y' : 'n');
    pause();
    return 0;
  });
  ready.CloseWrite();
  ASSERT_EQ(ready.Get(), 'y');

  EXPECT_TRUE(Event::Exists(kMarkerKey));
  EXPECT_EQ(Event::CreateExclusive(kMarkerKey), nullptr);
  EXPECT_TRUE(Event::Exists(kMarkerKey)) << "a failed create must not disturb the holder";

  kill(child, SIGKILL);
  WaitExit(child);
  // The kernel drops the lock with the process: no delay, no clean-up.
  EXPECT_FALSE(Event::Exists(kMarkerKey));
  auto mine = Event::CreateExclusive(kMarkerKey);
  ASSERT_NE(mine, nullptr);
  EXPECT_TRUE(Event::Exists(kMarkerKey));
  mine.reset();
  EXPECT_FALSE(Event::Exists(kMarkerKey));
}

TEST_F(KeyedObjectsTest, ConcurrentCreatesAcrossProcessesNeverBothSucceed) {
  constexpr int kChildren = 6;
  for (int round = 0; round < 15; ++round) {
    Pipe start, results, release;
    std::vector<pid_t> children;
    for (int i = 0; i < kChildren; ++i) {
      children.push_back(Fork([&] {
        start.CloseWrite();
        results.CloseRead();
        release.CloseWrite();
        start.Get();  // all children leave this read together
        auto marker = Event::CreateExclusive(kMarkerKey);
        results.Put(marker ? '1' : '0');
        release.Get();  // the winner keeps the marker until all have tried
        return 0;
      }));
    }
    start.CloseRead();
    results.CloseWrite();
    release.CloseRead();
    start.CloseWrite();
    int winners = 0;
    for (int i = 0; i < kChildren; ++i) winners += results.Get() == '1' ? 1 : 0;
    release.CloseWrite();
    for (pid_t pid : children) EXPECT_EQ(WaitExit(pid), 0);
    EXPECT_EQ(winners, 1) << "round " << round;
    EXPECT_FALSE(Event::Exists(kMarkerKey));
  }
}

TEST_F(KeyedObjectsTest, ConcurrentCreatesAcrossThreadsNeverBothSucceed) {
  for (int round = 0; round < 20; ++round) {
    std::atomic<bool> go{false};
    std::atomic<int> winners{0};
    std::vector<std::unique_ptr<Event>> held(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, i] {
        while (!go) std::this_thread::yield();
        held[i] = Event::CreateExclusive(kMarkerKey);
        if (held[i]) ++winners;
      });
    }
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(winners, 1);
  }
}

TEST_F(KeyedObjectsTest, ExistsFollowsCreatingObjectsOnly) {
  const int key = 4711;
  EXPECT_FALSE(Event::Exists(key)) << "nothing made yet";
  {
    Event opener(key, false);
    EXPECT_FALSE(Event::Exists(key)) << "an opener does not make the event exist";
    {
      Event first(key, true);
      Event second(key, true);  // shared: the command channel builds two
      EXPECT_TRUE(Event::Exists(key));
      EXPECT_EQ(Event::CreateExclusive(key), nullptr);
    }
    EXPECT_FALSE(Event::Exists(key)) << "gone with its last creator, file or not";
  }
  auto exclusive = Event::CreateExclusive(key);
  ASSERT_NE(exclusive, nullptr);
  EXPECT_THROW(Event(key, true), Exception);
}

TEST_F(KeyedObjectsTest, FirstCreatorDropsAStaleSignalLaterOnesKeepIt) {
  const int key = 77;
  Event(key, false).Set();  // left behind, as by a process that died
  Event first(key, true);
  EXPECT_FALSE(first.Wait(0));

  Event(key, false).Set();
  Event second(key, true);  // not the first holder: the pending set stays
  EXPECT_TRUE(first.Wait(0));
  EXPECT_FALSE(first.Wait(0)) << "keyed events reset themselves";
}

// A peer may set the event the moment it sees it exist (a command sent to a
// daemon that is just starting): the first holder's clearing of a stale
// signal must come before that, never wipe the peer's set.
TEST_F(KeyedObjectsTest, ASetMadeAsSoonAsTheEventExistsIsNeverLost) {
  const int key = 78;
  constexpr int kRounds = 2000;
  for (int round = 0; round < kRounds; ++round) {
    std::atomic<bool> setDone{false};
    std::thread setter([&] {
      while (!Event::Exists(key)) {
      }
      Event(key, false).Set();
      setDone = true;
    });
    {
      Event holder(key, true);
      while (!setDone) std::this_thread::yield();
      setter.join();
      ASSERT_TRUE(holder.Wait(0)) << "the set of round " << round << " was cleared";
    }
  }
}

TEST_F(KeyedObjectsTest, EventsSetAndWaitedAcrossTwoProcesses) {
  const int key = 171396929;
  Pipe ready;
  pid_t consumer = Fork([&] {
    ready.CloseRead();
    Event request(key + 1, true);
    Event reply(key + 2, true);
    ready.Put('r');
    for (int i = 0; i < 5; ++i) {
      if (!request.Wait(10000)) return 1;
      reply.Set();
    }
    return 0;
  });
  ready.CloseWrite();
  ASSERT_EQ(ready.Get(), 'r');
  EXPECT_TRUE(Event::Exists(key + 1));
  {
    Event request(key + 1, false);
    Event reply(key + 2, false);
    for (int i = 0; i < 5; ++i) {
      const auto start = Clock::now();
      request.Set();
      ASSERT_TRUE(reply.Wait(30000)) << "exchange " << i;
      EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(10000))
          << "the waiter wakes promptly, not at the end of its wait";
    }
  }
  EXPECT_EQ(WaitExit(consumer), 0);
  EXPECT_FALSE(Event::Exists(key + 1));
}

TEST_F(KeyedObjectsTest, WaiterWithTimeOutNoticesThatThePeerDied) {
  const int key = 500;
  Pipe ready;
  pid_t peer = Fork([&] {
    ready.CloseRead();
    Event alive(key, true);
    ready.Put('r');
    pause();
    return 0;
  });
  ready.CloseWrite();
  ASSERT_EQ(ready.Get(), 'r');
  Event reply(key + 1, false);
  std::thread killer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    kill(peer, SIGKILL);
  });
  const auto start = Clock::now();
  bool replied = false;
  while (!replied && Event::Exists(key)) replied = reply.Wait(20);
  killer.join();
  WaitExit(peer);
  EXPECT_FALSE(replied);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
}

TEST_F(KeyedObjectsTest, WaitTimesOutAndSetWakesAThreadOfThisProcess) {
  Event waiter_side(9, true);
  Event setter_side(9, false);
  const auto start = Clock::now();
  EXPECT_FALSE(waiter_side.Wait(50));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(45));

  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    setter_side.Set();
  });
  EXPECT_TRUE(waiter_side.Wait(kInfinite));
  setter.join();
  waiter_side.Release();  // Release sets, as for any event
  EXPECT_TRUE(waiter_side.Wait(0));
  setter_side.Set();
  waiter_side.Reset();
  EXPECT_FALSE(waiter_side.Wait(0));
}

TEST_F(KeyedObjectsTest, KeyedMutexExcludesProcessesAndIsFreedWhenTheHolderDies) {
  const int key = 171396929;
  Pipe ready;
  pid_t holder = Fork([&] {
    ready.CloseRead();
    Mutex mutex(key);
    if (!mutex.Wait(kInfinite)) return 1;
    ready.Put('h');
    pause();
    return 0;
  });
  ready.CloseWrite();
  ASSERT_EQ(ready.Get(), 'h');
  Mutex mine(key);
  EXPECT_FALSE(mine.Wait(60));
  kill(holder, SIGKILL);
  WaitExit(holder);
  ASSERT_TRUE(mine.Wait(30000));
  mine.Release();
}

TEST_F(KeyedObjectsTest, KeyedMutexObjectsOfOneProcessExcludeEachOther) {
  Mutex a(5);
  Mutex b(5);
  ASSERT_TRUE(a.Wait());
  EXPECT_FALSE(b.Wait(30));
  std::atomic<bool> taken{false};
  std::thread other([&] {
    taken = b.Wait(kInfinite);
    b.Release();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(taken);
  a.Release();
  other.join();
  EXPECT_TRUE(taken);
  // A Release without a Wait is harmless.
  a.Release();
  EXPECT_TRUE(a.Wait(0));
  a.Release();
}

TEST_F(KeyedObjectsTest, RuntimeDirectoryIsPrivateAndNeverFollowsLinks) {
  { Event e(1, true); }
  const std::string dir = GetRuntimeDir();
  struct stat st;
  ASSERT_EQ(lstat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // An event file replaced by a link to somewhere else is refused.
  const std::string outside = root_ + "/outside";
  ASSERT_EQ(close(open(outside.c_str(), O_CREAT | O_WRONLY, 0600)), 0);
  ASSERT_EQ(symlink(outside.c_str(), (dir + "/event.2").c_str()), 0);
  EXPECT_THROW(Event(2, true), Exception);

  // So is a runtime directory that is a link.
  std::filesystem::remove_all(dir);
  const std::string elsewhere = root_ + "/elsewhere";
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
  ASSERT_EQ(symlink(elsewhere.c_str(), dir.c_str()), 0);
  EXPECT_THROW(Event(3, true), Exception);
  EXPECT_THROW(Mutex(3), Exception);
}

// The runtime directory is judged as every folder the daemon trusts: a
// folder above it that others may write to (where they could put their own
// directory in its place) is refused with the reason, and nothing is made in
// it; a sticky one such as /tmp is not.
TEST_F(KeyedObjectsTest, RuntimeDirectoryIsRefusedBelowAFolderOthersMayWrite) {
  const std::string run = root_ + "/run";
  ASSERT_EQ(mkdir(run.c_str(), 0755), 0);
  ASSERT_EQ(chmod(run.c_str(), 0777), 0);
  for (const std::function<void()>& make :
       std::vector<std::function<void()>>{[] { Event(4, true); }, [] { Mutex(4); }}) {
    try {
      make();
      ADD_FAILURE() << "not refused";
    } catch (const Exception& e) {
      EXPECT_NE(std::string(e.what()).find(run + " may be written by others (mode 0777)"),
                std::string::npos)
          << e.what();
    }
  }
  EXPECT_FALSE(std::filesystem::exists(GetRuntimeDir()));
  EXPECT_THROW(Event::Exists(4), Exception);
  ASSERT_EQ(chmod(run.c_str(), 01777), 0);
  Event held(4, true);
  EXPECT_TRUE(Event::Exists(4));
}

// What nobody holds any more leaves no file: the exclusive holder's goes
// with it, and RemoveUnused removes any other, but never one held.
TEST_F(KeyedObjectsTest, FilesGoOnceNobodyHoldsThem) {
  const std::string dir = GetRuntimeDir();
  const auto there = [&](const std::string& name) {
    return std::filesystem::exists(dir + "/" + name);
  };
  {
    auto marker = Event::CreateExclusive(kMarkerKey);
    ASSERT_NE(marker, nullptr);
    EXPECT_TRUE(there("event.439564237"));
  }
  EXPECT_FALSE(there("event.439564237"));
  EXPECT_FALSE(Event::Exists(kMarkerKey));

  {
    Event held(8, true);
    EXPECT_FALSE(Event::RemoveUnused(8));
    EXPECT_TRUE(there("event.8"));
    EXPECT_TRUE(Event::Exists(8));
  }
  { Event opener(8, false); }  // holds nothing
  EXPECT_TRUE(Event::RemoveUnused(8));
  EXPECT_FALSE(there("event.8"));
  EXPECT_TRUE(Event::RemoveUnused(8)) << "nothing to remove is no failure";

  {
    Mutex held(9);
    ASSERT_TRUE(held.Wait(0));
    EXPECT_FALSE(Mutex::RemoveUnused(9));
    EXPECT_TRUE(there("mutex.9"));
    held.Release();
    EXPECT_TRUE(Mutex::RemoveUnused(9));
  }
  EXPECT_FALSE(there("mutex.9"));
}

// A runtime directory on a file system with no space left: an event that
// cannot have its file is refused with an Exception that says so; the
// process lives on (a state word without a block behind it would kill it at
// the first touch).
TEST_F(KeyedObjectsTest, EventOnAFullFileSystemIsRefusedNotFatal) {
  const std::string run = root_ + "/run";
  const testsupport::FullFileSystem disk(run, "64k");
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  { Event made(8, true); }  // the runtime directory, while there is room
  EXPECT_TRUE(Event::RemoveUnused(8));
  ASSERT_TRUE(testsupport::FullFileSystem::Fill(run + "/fill"));

  struct Case {
    const char* what;
    std::function<void()> take;
  };
  const Case cases[] = {
      {"CreateExclusive", [] { Event::CreateExclusive(kMarkerKey); }},
      {"Event(key, true)", [] { Event held(8, true); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const pid_t child = Fork([&] {
      try {
        c.take();
      } catch (const Exception& e) {
        return std::strstr(e.what(), "No space left") != nullptr ? 0 : 2;
      }
      return 1;
    });
    EXPECT_EQ(WaitExit(child), 0) << "1: taken on a full file system, 2: another error";
  }
}

// Files removed while others are about to take them: a lock taken on a
// file that lost its name must not count, or a holder of the old file and
// one of the new would both be in. Each round opens anew, as every
// invocation of the program does.
TEST_F(KeyedObjectsTest, ExclusionHoldsWhileFilesAreRemoved) {
  struct Kind {
    const char* what;
    // One attempt to get in; true when in, until `leave` is called.
    std::function<bool(std::function<void()>& leave)> enter;
    std::function<void()> remove;
  };
  const Kind kinds[] = {
      {"exclusive event",
       [](std::function<void()>& leave) {
         auto held = std::shared_ptr<Event>(Event::CreateExclusive(kMarkerKey));
         leave = [held]() mutable { held.reset(); };
         return held != nullptr;
       },
       [] { Event::RemoveUnused(kMarkerKey); }},
      {"mutex",
       [](std::function<void()>& leave) {
         auto mutex = std::make_shared<Mutex>(12);
         if (!mutex->Wait(5)) return false;
         leave = [mutex] { mutex->Release(); };
         return true;
       },
       [] { Mutex::RemoveUnused(12); }},
  };
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.what);
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> entries{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 300; ++i) {
          std::function<void()> leave;
          if (!kind.enter(leave)) continue;
          if (inside.fetch_add(1) != 0) ++overlaps;
          ++entries;
          std::this_thread::yield();
          inside.fetch_sub(1);
          leave();
        }
      });
    }
    std::thread remover([&] {
      while (!done) kind.remove();
    });
    for (auto& t : threads) t.join();
    done = true;
    remover.join();
    EXPECT_EQ(overlaps, 0);
    EXPECT_GT(entries, 0);
  }
}

}  // namespace
