// heap_trim.h -- bounds on the C library's heap and the return of its free memory after a burst.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/noncopyable.h"

// Bounds the heap's arenas to kHeapArenas. By default the allocator gives
// threads up to eight arenas per processor, and each keeps the memory its
// threads freed: after a burst of a thousand connection threads the daemon
// held ten times its idle size for good. Call once at the start of the
// process, before it starts threads.
void LimitHeapArenas();

// The most arenas of the heap (see LimitHeapArenas).
constexpr int kHeapArenas = 4;

// Watches how much memory lies free in the heap and gives it back to the
// system (malloc_trim) once more than kSlackBytes may have been freed since
// the last trim: memory freed after a burst stays resident otherwise, since
// the allocator returns only the free top of each arena. A burst counts
// whenever it came: while looks saw it at work, between two looks, or before
// the first look (what a start-up freed goes back at the first look). Not
// safe from several threads at once; one owner polls it.
class HeapTrimmer : private noncopyable {
 public:
  // Free heap memory that may stay resident after a burst.
  static constexpr size_t kSlackBytes = 8u << 20;

  // Looks at the heap; trims it when more than kSlackBytes became free since
  // the lowest amount seen since the last trim, or when more than
  // kSlackBytes lie free and the process has grown resident by more than
  // kSlackBytes since the last trim (since it began, before the first). True
  // when it trimmed. Takes the heap's locks for a moment; call it every few
  // seconds.
  bool Poll();

 private:
  // Free bytes in the heap at the lowest look since the last trim.
  size_t lowestFree_ = SIZE_MAX;
  // The resident size of the process right after the last trim.
  size_t residentAfterTrim_ = 0;
};
