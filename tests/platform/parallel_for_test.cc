// Tests of ParallelFor: every index once, concurrency, and the first failure.
#include "platform/parallel_for.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

TEST(ParallelForTest, CallsEveryIndexExactlyOnce) {
  struct Case {
    size_t count;
    int workers;
  };
  // No work, fewer items than workers, no or negative worker counts, and
  // many items on several threads.
  const Case cases[] = {{0, 4}, {1, 4}, {3, 8}, {10, 0}, {10, -2}, {5000, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.count) + " on " + std::to_string(c.workers));
    std::vector<std::atomic<int>> calls(c.count);
    ParallelFor(c.count, c.workers, [&](size_t i) { ++calls[i]; });
    for (size_t i = 0; i < c.count; ++i) ASSERT_EQ(calls[i].load(), 1) << i;
  }
}

TEST(ParallelForTest, RunsBodiesAtTheSameTime) {
  // Four bodies that each wait until all four have started can only finish
  // when they run concurrently.
  std::atomic<int> started{0};
  std::atomic<int> maxSeen{0};
  ParallelFor(4, 4, [&](size_t) {
    ++started;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (started.load() < 4 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    maxSeen = std::max(maxSeen.load(), started.load());
  });
  EXPECT_EQ(maxSeen.load(), 4);
}

TEST(ParallelForTest, FirstFailureStopsHandingOutWorkAndIsRethrown) {
  std::mutex lock;
  std::set<size_t> done;
  std::atomic<bool> failing{false};
  try {
    ParallelFor(1000, 4, [&](size_t i) {
      if (i == 10) {
        failing = true;
        throw std::runtime_error("item 10 failed");
      }
      // Later items wait for the failure, so a thread that took item 10 and
      // then got no processor time cannot let the others run ahead.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (i > 10 && !failing && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
      // Long beside the throw's own way to ParallelFor's catch, which a
      // loaded machine (or a sanitizer's unwinding) stretches to tens of
      // milliseconds: the items that start meanwhile are few.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::lock_guard<std::mutex> guard(lock);
      done.insert(i);
    });
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "item 10 failed");
  }
  // Items already running may finish, but far from all were started.
  EXPECT_LT(done.size(), 100u);
  EXPECT_EQ(done.count(10), 0u);
}

}  // namespace
