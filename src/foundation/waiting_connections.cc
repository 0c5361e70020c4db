// waiting_connections.cc -- the list of waiting connections, and the choice of the one cut for a
// newcomer.
#include "foundation/waiting_connections.h"

#include <sstream>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "foundation/client_slots.h"

WaitingConnections::Waiter::Waiter(WaitingConnections& list, std::function<void()> cut)
    : list_(list), cut_(std::move(cut)) {}

WaitingConnections::Waiter::~Waiter() {
  std::lock_guard<std::mutex> lock(list_.mutex_);
  if (entered_) list_.UnlinkLocked(*this);
}

void WaitingConnections::Waiter::Enter(const std::string& client) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(list_.mutex_);
  if (entered_) list_.UnlinkLocked(*this);
  client_ = &client;
  since_ = now;
  was_cut_ = false;
  entered_ = true;
  // The clock does not go back, so the tail is always the newest.
  prev_ = list_.tail_;
  next_ = nullptr;
  (prev_ != nullptr ? prev_->next_ : list_.head_) = this;
  list_.tail_ = this;
  ++list_.count_;
}

bool WaitingConnections::Waiter::Leave() {
  std::lock_guard<std::mutex> lock(list_.mutex_);
  if (entered_) list_.UnlinkLocked(*this);
  client_ = nullptr;
  return !was_cut_;
}

void WaitingConnections::UnlinkLocked(Waiter& waiter) {
  (waiter.prev_ != nullptr ? waiter.prev_->next_ : head_) = waiter.next_;
  (waiter.next_ != nullptr ? waiter.next_->prev_ : tail_) = waiter.prev_;
  waiter.prev_ = waiter.next_ = nullptr;
  waiter.entered_ = false;
  --count_;
}

WaitingConnections::Room WaitingConnections::MakeRoom(ClientSlots& slots,
                                                      const std::function<bool()>& room,
                                                      std::chrono::milliseconds wait) {
  Room result;
  std::unique_lock<std::mutex> lock(mutex_);
  // From the oldest on, so that among the clients that hold the most the
  // longest-waiting connection is kept as the choice. Each client's count
  // is asked once: a crowd may have a thousand connections waiting.
  std::unordered_map<std::string_view, int> held;
  Waiter* chosen = nullptr;
  int most = -1;
  for (Waiter* waiter = head_; waiter != nullptr; waiter = waiter->next_) {
    const auto [entry, added] = held.try_emplace(*waiter->client_, 0);
    if (added) entry->second = slots.Held(*waiter->client_);
    if (entry->second > most) {
      most = entry->second;
      chosen = waiter;
    }
  }
  if (chosen == nullptr) return result;
  result.cut = true;
  result.client = *chosen->client_;
  chosen->was_cut_ = true;
  UnlinkLocked(*chosen);
  chosen->cut_();
  ++room_waiters_;
  result.made = freed_.wait_for(lock, wait, room);
  --room_waiters_;
  return result;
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

size_t WaitingConnections::Count() {
  std::lock_guard<std::mutex> lock(mutex_);
  return count_;
}

std::string WaitingConnections::CutText(const RefusalReport::Due& due,
                                        const std::string& described) {
  std::ostringstream text;
  text << "Connections from " << due.Subject(described)
       << " that waited for a request closed to make room for new ones at the listener's limit ("
       << due << " closed since the last report)";
  return text.str();
}
