// waiting_connections.cc -- the list of sessions' waiters, and the choice of the waiting connection
// cut for a newcomer.
#include "foundation/waiting_connections.h"

#include <sstream>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "foundation/client_name_budget.h"
#include "foundation/client_slots.h"
#include "platform/logger.h"

namespace {

// A full listener may find the connection it chose gone on to a request
// before it could cut it; it chooses again this many times at most.
constexpr int kChoices = 8;

// The text of the log line, after the listener's name, about the
// connections of the client `described` cut for newcomers (`due`).
std::string CutText(const RefusalReport::Due& due, const std::string& described) {
  std::ostringstream text;
  text << "Connections from " << due.Subject(described)
       << " that waited for a request closed to make room for new ones at the listener's limit ("
       << due << " closed since the last report)";
  return text.str();
}

}  // namespace

WaitingConnections::WaitingConnections(const std::string& prefix)
    : prefix_(prefix),
      cuts_(RefusalReport::DefaultIntervalSeconds(), &ClientNameBudget::Shared(),
            [prefix](const std::string& client, const RefusalReport::Due& due) {
              QEM_LOG(kLogWarning, prefix << CutText(due, client));
            }) {}

WaitingConnections::Waiter::Waiter(WaitingConnections& list, std::function<void()> cut)
    : list_(list), cut_(std::move(cut)) {
  std::lock_guard<std::mutex> lock(list_.mutex_);
  next_ = list_.head_;
  if (next_ != nullptr) next_->prev_ = this;
  list_.head_ = this;
}

WaitingConnections::Waiter::~Waiter() {
  std::lock_guard<std::mutex> lock(list_.mutex_);
  (prev_ != nullptr ? prev_->next_ : list_.head_) = next_;
  if (next_ != nullptr) next_->prev_ = prev_;
}

void WaitingConnections::Waiter::Enter(const std::string& client) {
  client_.store(&client, std::memory_order_relaxed);
  since_.store(std::chrono::steady_clock::now().time_since_epoch().count(),
               std::memory_order_relaxed);
  state_.store(kWaiting, std::memory_order_release);
}

bool WaitingConnections::Waiter::Leave() {
  return state_.exchange(kOut, std::memory_order_acq_rel) != kCut;
}

WaitingConnections::Waiter* WaitingConnections::ChooseLocked(ClientSlots& slots) {
  // Each client's count is asked once: a crowd may have a thousand
  // connections waiting.
  std::unordered_map<std::string_view, int> held;
  Waiter* chosen = nullptr;
  int most = -1;
  int64_t oldest = 0;
  for (Waiter* waiter = head_; waiter != nullptr; waiter = waiter->next_) {
    if (waiter->state_.load(std::memory_order_acquire) != Waiter::kWaiting) continue;
    // The client stays as it is while the connection waits, and the
    // session takes no other connection before the listener, here, hands
    // it one.
    const std::string& client = *waiter->client_.load(std::memory_order_relaxed);
    const int64_t since = waiter->since_.load(std::memory_order_relaxed);
    const auto [entry, added] = held.try_emplace(client, 0);
    if (added) entry->second = slots.Held(client);
    if (entry->second > most || (entry->second == most && since < oldest)) {
      most = entry->second;
      oldest = since;
      chosen = waiter;
    }
  }
  return chosen;
}

bool WaitingConnections::MakeRoom(ClientSlots& slots, const std::function<bool()>& room,
                                  std::chrono::milliseconds wait) {
  std::string client;  // of the connection cut
  bool cut = false;
  bool made = false;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    for (int choice = 0; choice < kChoices && !cut; ++choice) {
      Waiter* chosen = ChooseLocked(slots);
      if (chosen == nullptr) return false;
      int expected = Waiter::kWaiting;
      // Lost when the connection went on to a request meanwhile: choose
      // again.
      if (!chosen->state_.compare_exchange_strong(expected, Waiter::kCut,
                                                  std::memory_order_acq_rel)) {
        continue;
      }
      cut = true;
      client = *chosen->client_.load(std::memory_order_relaxed);
      // The waiter cannot go while the lock is held, and its session takes
      // no other connection before this thread hands it one: the cut
      // reaches the connection chosen.
      chosen->cut_();
    }
    if (!cut) return false;
    ++room_waiters_;
    made = freed_.wait_for(lock, wait, room);
    --room_waiters_;
  }
  const auto due = cuts_.Count(client, RefusalReport::MonotonicSeconds());
  if (due) QEM_LOG(kLogWarning, prefix_ << CutText(due, client));
  return made;
}

int WaitingConnections::Count() {
  std::lock_guard<std::mutex> lock(mutex_);
  int waiting = 0;
  for (Waiter* waiter = head_; waiter != nullptr; waiter = waiter->next_) {
    waiting += waiter->state_.load(std::memory_order_acquire) == Waiter::kWaiting;
  }
  return waiting;
}

void WaitingConnections::PlaceFreed() {
  // Most sessions end while nobody waits for room: they skip the lock. A
  // MakeRoom that counts itself in after this look finds the place free in
  // its first look at `room` (both sides' counts are sequentially
  // consistent).
  if (room_waiters_.load() == 0) return;
  { std::lock_guard<std::mutex> lock(mutex_); }
  freed_.notify_all();
}
