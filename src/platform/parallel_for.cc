// ParallelFor -- a shared index counter drained by a few threads.
#include "platform/parallel_for.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

void ParallelFor(size_t count, int workers, const std::function<void(size_t)>& body) {
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex errorLock;  // protects firstError
  std::exception_ptr firstError;
  auto drain = [&] {
    while (!failed.load()) {
      const size_t i = next.fetch_add(1);
      if (i >= count) return;
      try {
        body(i);
      } catch (...) {
        std::lock_guard<std::mutex> guard(errorLock);
        if (!firstError) firstError = std::current_exception();
        failed.store(true);
      }
    }
  };
  const size_t helpers =
      count == 0 ? 0 : std::min<size_t>(static_cast<size_t>(std::max(workers, 1)), count) - 1;
  std::vector<std::thread> threads;
  threads.reserve(helpers);
  for (size_t t = 0; t < helpers; ++t) {
    try {
      threads.emplace_back(drain);
    } catch (const std::system_error&) {
      break;  // no more threads to be had: the ones started (and we) do the rest
    }
  }
  drain();
  for (std::thread& thread : threads) thread.join();
  if (firstError) std::rethrow_exception(firstError);
}
