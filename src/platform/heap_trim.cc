// heap_trim.cc -- the arena bound and the trim of the heap after a burst, over glibc's malloc.
#include "platform/heap_trim.h"

#include <malloc.h>

void LimitHeapArenas() { mallopt(M_ARENA_MAX, kHeapArenas); }

bool HeapTrimmer::Poll() {
  // Free chunks stay counted after a trim has given their pages back, so
  // only growth beyond the lowest amount seen tells of a new burst.
  const size_t free = mallinfo2().fordblks;
  if (free < lowestFree_) lowestFree_ = free;
  if (free - lowestFree_ <= kSlackBytes) return false;
  malloc_trim(0);
  lowestFree_ = free;
  return true;
}
