// ThreadGroup -- a set of threads that it owns, stops together, and frees once they end.
#include "platform/thread_group.h"

#include <algorithm>
#include <chrono>

ThreadGroup::ThreadGroup() = default;

ThreadGroup::~ThreadGroup() {
  StopAllThreads(-1);
  std::vector<std::shared_ptr<Thread>> all;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    all.swap(members_);
    all.insert(all.end(), removed_.begin(), removed_.end());
    removed_.clear();
  }
  for (auto& thread : all) thread->WaitForEnd(-1);
  // `all` frees them here, after every thread has ended.
}

Thread* ThreadGroup::AddThread(std::unique_ptr<Thread> thread) {
  Reap();
  Thread* raw = thread.get();
  std::lock_guard<std::mutex> lock(mutex_);
  members_.push_back(std::shared_ptr<Thread>(std::move(thread)));
  return raw;
}

bool ThreadGroup::RemoveThread(Thread* thread) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it =
        std::find_if(members_.begin(), members_.end(),
                     [thread](const std::shared_ptr<Thread>& m) { return m.get() == thread; });
    if (it == members_.end()) return false;
    // Usually called on the member's own thread: it cannot be freed yet.
    removed_.push_back(std::move(*it));
    members_.erase(it);
  }
  empty_.notify_all();
  Reap();
  return true;
}

int ThreadGroup::GetCount() {
  Reap();
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(members_.size());
}

bool ThreadGroup::StopAllThreads(int ms) {
  std::vector<std::shared_ptr<Thread>> snapshot;
  {
    // Signalled under the lock, so no member is freed meanwhile.
    std::lock_guard<std::mutex> lock(mutex_);
    snapshot = members_;
    for (auto& thread : snapshot) thread->SignalStop();
  }
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(ms, 0));
  bool all_ended = true;
  for (auto& thread : snapshot) {
    int left = -1;
    if (ms >= 0) {
      auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      left = static_cast<int>(std::max<int64_t>(rest.count(), 0));
    }
    if (!thread->WaitForEnd(left)) all_ended = false;
  }
  return all_ended;
}

bool ThreadGroup::WaitGroupEmpty(int ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  auto empty = [this] { return members_.empty(); };
  if (ms < 0) {
    empty_.wait(lock, empty);
    return true;
  }
  return empty_.wait_for(lock, std::chrono::milliseconds(ms), empty);
}

void ThreadGroup::Reap() {
  std::vector<std::shared_ptr<Thread>> ended;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto first_ended =
        std::stable_partition(removed_.begin(), removed_.end(),
                              [](const std::shared_ptr<Thread>& t) { return t->IsActive(); });
    ended.assign(std::make_move_iterator(first_ended), std::make_move_iterator(removed_.end()));
    removed_.erase(first_ended, removed_.end());
  }
  // Freed outside the lock: a destructor may stop and join its thread.
}
