// The request gate: readers share, a writer excludes and is not starved,
// stray unlocks are harmless, and stop releases every waiter.
#include "platform/swmr_guard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "../support/eventually.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using testsupport::Eventually;

TEST(SwmrGuardTest, ReadersShareAndWaitWhileAWriterHoldsTheGate) {
  CQXSWMRGuard gate;
  ASSERT_TRUE(gate.LockRead(0));
  ASSERT_TRUE(gate.LockRead(0)) << "readers share";
  EXPECT_FALSE(gate.LockWrite(20)) << "a writer waits for readers";
  gate.UnlockRead();
  gate.UnlockRead();

  ASSERT_TRUE(gate.LockWrite(0));
  std::atomic<bool> read{false};
  std::thread reader([&] {
    ReadLockGuard guard(gate);
    read = guard.owns();
  });
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_FALSE(read) << "a request is not read while the writer holds the gate";
  EXPECT_FALSE(gate.LockRead(10));
  gate.UnlockWrite();
  EXPECT_TRUE(Eventually([&] { return read.load(); }));
  reader.join();
}

// Raises `longest` to `value` when it is larger.
void KeepLongest(std::atomic<long long>& longest, long long value) {
  long long seen = longest;
  while (value > seen && !longest.compare_exchange_weak(seen, value)) {
  }
}

// A writer that waits closes the gate to new readers, so it gets in once the
// readers inside finish their current request: it waits about one request,
// however many readers keep looping. A starved writer waits for a moment
// with no reader inside, which 32 looping readers hardly ever leave. On an
// idle machine a request takes well under a millisecond and the writer must
// get in within 100 ms; on a loaded one every request takes longer, so the
// bound grows with the longest request the readers saw during that wait
// (measured, not guessed), while a starved writer's wait grows with the
// number of requests, not with the length of one.
TEST(SwmrGuardTest, WriterGetsInWithin100msAgainst32LoopingReaders) {
  CQXSWMRGuard gate;
  std::atomic<bool> quit{false};
  std::atomic<long> passes{0};
  std::atomic<long long> longest_request_us{0};  // while the writer of a round waits
  std::vector<std::thread> readers;
  for (int i = 0; i < 32; ++i) {
    readers.emplace_back([&] {
      while (!quit) {
        if (gate.LockRead(kInfinite)) {
          const auto entered = Clock::now();
          std::this_thread::sleep_for(std::chrono::microseconds(200));  // a short request
          KeepLongest(longest_request_us, std::chrono::duration_cast<std::chrono::microseconds>(
                                              Clock::now() - entered)
                                              .count());
          gate.UnlockRead();
        }
        ++passes;
      }
    });
  }
  ASSERT_TRUE(Eventually([&] { return passes.load() > 1000; }));
  for (int round = 0; round < 10; ++round) {
    longest_request_us = 0;
    const auto start = Clock::now();
    ASSERT_TRUE(gate.LockWrite(kInfinite));
    const auto waited = Clock::now() - start;
    const auto longest_request = std::chrono::microseconds(longest_request_us.load());
    const auto bound = std::max<Clock::duration>(milliseconds(100), 4 * longest_request);
    EXPECT_LT(waited, bound) << "round " << round << ", longest request "
                             << longest_request.count() << " us";
    const long before = passes;
    std::this_thread::sleep_for(milliseconds(5));
    EXPECT_LE(passes - before, 32) << "readers went on while the writer held the gate";
    gate.UnlockWrite();
    std::this_thread::sleep_for(milliseconds(5));
  }
  quit = true;
  for (auto& r : readers) r.join();
}

TEST(SwmrGuardTest, UnlockWriteByAThreadThatDoesNotHoldItIsHarmless) {
  CQXSWMRGuard gate;
  gate.UnlockWrite();  // nobody holds it
  gate.UnlockRead();   // nor the read side
  ASSERT_TRUE(gate.LockWrite(0));
  std::thread stranger([&] { gate.UnlockWrite(); });
  stranger.join();
  std::thread reader([&] { EXPECT_FALSE(gate.LockRead(20)) << "still held by its writer"; });
  reader.join();
  gate.UnlockWrite();
  EXPECT_TRUE(gate.LockRead(0));
  gate.UnlockRead();
}

TEST(SwmrGuardTest, TheWriterMayTakeTheGateAgain) {
  CQXSWMRGuard gate;
  ASSERT_TRUE(gate.LockWrite(0));
  ASSERT_TRUE(gate.LockWrite(0));
  gate.UnlockWrite();
  std::thread reader([&] { EXPECT_FALSE(gate.LockRead(10)); });
  reader.join();
  gate.UnlockWrite();
  std::thread reader2([&] {
    EXPECT_TRUE(gate.LockRead(0));
    gate.UnlockRead();
  });
  reader2.join();
}

TEST(SwmrGuardTest, AWriterThatGivesUpLetsTheReadersItHeldBackIn) {
  CQXSWMRGuard gate;
  ASSERT_TRUE(gate.LockRead(0));
  std::atomic<bool> writer_gave_up{false};
  std::thread writer([&] {
    EXPECT_FALSE(gate.LockWrite(80));
    writer_gave_up = true;
  });
  ASSERT_TRUE(Eventually([&] {
    if (!gate.LockRead(0)) return true;
    gate.UnlockRead();
    return false;
  })) << "a waiting writer closes the gate";
  const auto start = Clock::now();
  std::thread reader([&] {
    EXPECT_TRUE(gate.LockRead(kInfinite));
    gate.UnlockRead();
  });
  reader.join();
  EXPECT_TRUE(writer_gave_up);
  EXPECT_LT(Clock::now() - start, milliseconds(10000));
  writer.join();
  gate.UnlockRead();
}

TEST(SwmrGuardTest, StopReleasesEveryWaiterAndRefusesLaterLocks) {
  CQXSWMRGuard gate;
  ASSERT_TRUE(gate.LockWrite(0));
  std::atomic<int> released{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 8; ++i) {
    waiters.emplace_back([&] {
      ReadLockGuard guard(gate);
      if (!guard.owns()) ++released;
    });
  }
  waiters.emplace_back([&] {
    WriteLockGuard guard(gate);
    if (!guard.owns()) ++released;
  });
  std::this_thread::sleep_for(milliseconds(30));
  EXPECT_EQ(released, 0);
  const auto start = Clock::now();
  gate.Stop();
  for (auto& w : waiters) w.join();
  EXPECT_EQ(released, 9);
  EXPECT_LT(Clock::now() - start, milliseconds(10000));
  EXPECT_TRUE(gate.IsStopped());
  EXPECT_FALSE(gate.LockRead(kInfinite));
  EXPECT_FALSE(gate.LockWrite(kInfinite));
  gate.UnlockWrite();  // the holder still unlocks normally
  gate.Stop();         // twice is harmless
}

TEST(SwmrGuardTest, TimeOutsAreKept) {
  CQXSWMRGuard gate;
  ASSERT_TRUE(gate.LockWrite(0));
  std::thread reader([&] {
    const auto start = Clock::now();
    EXPECT_FALSE(gate.LockRead(40));
    EXPECT_GE(Clock::now() - start, milliseconds(35));
  });
  reader.join();
  gate.UnlockWrite();
}

}  // namespace
