// HeapTrimmer: memory freed by a burst of allocations on many threads goes back to the system,
// whenever the burst came, and a heap without a new burst is left alone.
#include "platform/heap_trim.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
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

using Blocks = std::vector<void*>;

// Eight threads each touch 16 MiB in blocks below the size the allocator
// maps on its own.
Blocks Allocate() {
  std::vector<Blocks> made(8);
  std::vector<std::thread> threads;
  for (Blocks& blocks : made) {
    threads.emplace_back([&blocks] {
      for (int i = 0; i < 256; ++i) {
        blocks.push_back(std::malloc(64 * 1024));
        std::memset(blocks.back(), 1, 64 * 1024);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  Blocks all;
  for (const Blocks& blocks : made) all.insert(all.end(), blocks.begin(), blocks.end());
  return all;
}

// Frees all of `blocks` but every sixteenth, which it returns: the free
// memory lies between blocks in use, where no arena shrinks by itself.
Blocks FreeMost(const Blocks& blocks) {
  Blocks kept;
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (i % 16 == 15) {
      kept.push_back(blocks[i]);
    } else {
      std::free(blocks[i]);
    }
  }
  return kept;
}

// Bursts that free 120 MiB each: the start-up's before the trimmer's first
// look, a short run's between two looks, a long run's with a look while its
// memory is in use. The runs' threads use the arenas the start-up left
// (bounded as the daemon bounds them), so they reuse the trimmed memory and
// the free amount a look sees after a run need not exceed the one before it.
// What each burst freed goes back at the next look, and a look with nothing
// freed since trims nothing.
TEST(HeapTrimmerTest, GivesBackWhatEachBurstFreedAndOnlyThen) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator replaces the heap that is trimmed";
#endif
  LimitHeapArenas();
  struct Case {
    const char* burst;
    bool lookAtWork;
  };
  const Case cases[] = {
      {"the start-up's, before the first look", false},
      {"a short run's, between two looks", false},
      {"a long run's, seen at work", true},
  };
  std::optional<HeapTrimmer> trimmer;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.burst);
    const Blocks blocks = Allocate();
    if (c.lookAtWork) trimmer->Poll();
    const Blocks kept = FreeMost(blocks);
    if (!trimmer) trimmer.emplace();
    const long freedKb = ResidentKb();
    EXPECT_TRUE(trimmer->Poll());
    const long trimmedKb = ResidentKb();
    std::printf("resident: %ld KiB after the burst, %ld KiB after the trim\n", freedKb, trimmedKb);
    // Half of what the burst freed is a generous bound.
    EXPECT_LT(trimmedKb, freedKb - 64 * 1024);
    EXPECT_FALSE(trimmer->Poll()) << "nothing was freed since the trim";
    for (void* block : kept) std::free(block);
  }
}

}  // namespace
