// ParallelFor -- runs independent pieces of work on a few threads at once.
#pragma once

#include <cstddef>
#include <functional>

// Calls `body(i)` once for every i in [0, count), on up to `workers`
// threads (the caller's thread is one of them; values below 1 count as 1).
// Indexes are handed out in increasing order, but bodies run concurrently,
// so `body` must be safe to call from several threads at once. After the
// first body throws, no further index is handed out; the call returns once
// every running body has ended and rethrows that first exception.
void ParallelFor(size_t count, int workers, const std::function<void(size_t)>& body);
