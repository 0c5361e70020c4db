// HeapTrimmer: memory freed by a burst of allocations on many threads goes back to the system,
// and a heap without a new burst is left alone.
#include "platform/heap_trim.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// The resident size of this process in KiB.
long ResidentKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

TEST(HeapTrimmerTest, GivesBackWhatABurstFreedAndOnlyThen) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator replaces the heap that is trimmed";
#endif
  HeapTrimmer trimmer;
  trimmer.Poll();
  EXPECT_FALSE(trimmer.Poll()) << "nothing was freed since";

  // Eight threads each touch 16 MiB in blocks below the size the allocator
  // maps on its own, and free all but every sixteenth when they end: the
  // free memory lies between blocks in use, where no arena shrinks by
  // itself.
  std::vector<std::vector<void*>> kept(8);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < kept.size(); ++t) {
    threads.emplace_back([&kept, t] {
      std::vector<void*> blocks;
      for (int i = 0; i < 256; ++i) {
        blocks.push_back(std::malloc(64 * 1024));
        std::memset(blocks.back(), 1, 64 * 1024);
      }
      for (size_t i = 0; i < blocks.size(); ++i) {
        if (i % 16 == 15) {
          kept[t].push_back(blocks[i]);
        } else {
          std::free(blocks[i]);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const long freedKb = ResidentKb();
  EXPECT_TRUE(trimmer.Poll());
  const long trimmedKb = ResidentKb();
  std::printf("resident: %ld KiB after the burst, %ld KiB after the trim\n", freedKb, trimmedKb);
  EXPECT_LT(trimmedKb, freedKb - 64 * 1024);
  EXPECT_FALSE(trimmer.Poll());
  for (const auto& blocks : kept) {
    for (void* block : blocks) std::free(block);
  }
}

}  // namespace
