// heap_trim.cc -- the arena bound and the trim of the heap after a burst, over glibc's malloc.
#include "platform/heap_trim.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdio>

namespace {

// The resident size of this process in bytes; 0 when it cannot be read.
size_t ResidentBytes() {
  std::FILE* statm = std::fopen("/proc/self/statm", "re");
  if (statm == nullptr) return 0;
  unsigned long total = 0;
  unsigned long resident = 0;
  const int read = std::fscanf(statm, "%lu %lu", &total, &resident);
  std::fclose(statm);
  if (read != 2) return 0;
  return static_cast<size_t>(resident) * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

}  // namespace

void LimitHeapArenas() { mallopt(M_ARENA_MAX, kHeapArenas); }

bool HeapTrimmer::Poll() {
  // Free chunks stay counted after a trim has given their pages back, so the
  // free amount alone tells only of a burst that a look saw at work: growth
  // beyond the lowest amount seen. A burst that began and ended between two
  // looks, or before the first, shows as resident growth since the last
  // trim (none before the first) while there is free memory to give back.
  const size_t free = mallinfo2().fordblks;
  if (free < lowestFree_) lowestFree_ = free;
  const bool freedSinceLowest = free - lowestFree_ > kSlackBytes;
  const bool touchedSinceTrim =
      free > kSlackBytes && ResidentBytes() > residentAfterTrim_ + kSlackBytes;
  if (!freedSinceLowest && !touchedSinceTrim) return false;
  malloc_trim(0);
  lowestFree_ = free;
  residentAfterTrim_ = ResidentBytes();
  return true;
}
