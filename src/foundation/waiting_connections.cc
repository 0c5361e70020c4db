// waiting_connections.cc -- the list of sessions' waiters, the choice of the connection cut for a
// newcomer, and the watch of replies.
#include "foundation/waiting_connections.h"

#include <iterator>
#include <sstream>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "foundation/client_name_budget.h"
#include "foundation/client_slots.h"
#include "platform/logger.h"

namespace {

using Clock = std::chrono::steady_clock;

// A full listener may find the connection it chose gone on (to a request,
// or past its reply) before it could cut it; it chooses again this many
// times at most.
constexpr int kChoices = 8;

// How long a client whose reply was cut for waiting on it is remembered:
// meanwhile its newcomers take no reply's place from a client that holds no
// more connections than it does. Each client of a crowd that never reads
// loses one reply a minute, and no more churns through the others' places.
constexpr int64_t kCutRememberedSeconds = 60;
// The clients remembered at most (about 100 bytes each): beyond them, a
// client's cut is forgotten until the oldest are a minute old.
constexpr size_t kCutRememberedClients = 4096;

// A reply whose sends have not looked at it for this long is not waiting
// for room to send: its session is busy elsewhere (opening or reading its
// file), so its client keeps nothing waiting. The sends look every
// SendWatch::kInterval while they wait.
constexpr std::chrono::milliseconds kLookedLately = 4 * SendWatch::kInterval;

int64_t Ticks(Clock::time_point at) { return at.time_since_epoch().count(); }

int64_t Ticks(std::chrono::milliseconds span) {
  return std::chrono::duration_cast<Clock::duration>(span).count();
}

// The texts of the log lines, after the listener's name, about the
// connections of the client `described` cut for newcomers, or ended too
// slow (`due`).
std::string CutText(const RefusalReport::Due& due, const std::string& described) {
  std::ostringstream text;
  text << "Connections from " << due.Subject(described)
       << " that waited for a request closed to make room for new ones at the listener's limit ("
       << due << " closed since the last report)";
  return text.str();
}

std::string ReplyCutText(const RefusalReport::Due& due, const std::string& described) {
  std::ostringstream text;
  text << "Replies to " << due.Subject(described)
       << " that waited on their client closed to make room for new ones at the listener's limit ("
       << due << " closed since the last report)";
  return text.str();
}

std::string TooSlowText(const RefusalReport::Due& due, const std::string& described,
                        const ReplyLimits& limits) {
  std::ostringstream text;
  text << "Replies to " << due.Subject(described) << " ended: their client took fewer than "
       << limits.min_rate << " bytes a second over the last " << limits.min_rate_seconds << " s ("
       << due << " ended since the last report)";
  return text.str();
}

// A report of `prefix`'s listener whose lines `text` writes.
template <typename Text>
RefusalReport ReportOf(const std::string& prefix, Text text) {
  return RefusalReport(RefusalReport::DefaultIntervalSeconds(), &ClientNameBudget::Shared(),
                       [prefix, text](const std::string& client, const RefusalReport::Due& due) {
                         QEM_LOG(kLogWarning, prefix << text(due, client));
                       });
}

}  // namespace

// --- Place ---

bool WaitingConnections::Place::Take() {
  std::lock_guard<std::mutex> lock(mutex_);
  taken_ = !free_;
  return taken_;
}

void WaitingConnections::Place::Wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  freed_.wait(lock, [this] { return free_; });
}

bool WaitingConnections::Place::Free() {
  bool taken;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    free_ = true;
    taken = taken_;
  }
  freed_.notify_all();
  return taken;
}

// --- Waiter ---

WaitingConnections::Waiter::Waiter(WaitingConnections& list, std::function<void()> cut)
    : list_(list),
      cut_(std::move(cut)),
      rate_(list.limits_.min_rate, list.limits_.min_rate_seconds) {
  std::lock_guard<std::mutex> lock(list_.mutex_);
  next_ = list_.head_;
  if (next_ != nullptr) next_->prev_ = this;
  list_.head_ = this;
}

WaitingConnections::Waiter::~Waiter() {
  PassPlaceOn();
  std::lock_guard<std::mutex> lock(list_.mutex_);
  (prev_ != nullptr ? prev_->next_ : list_.head_) = next_;
  if (next_ != nullptr) next_->prev_ = prev_;
}

void WaitingConnections::Waiter::Begin(State state, const std::string& client, bool root) {
  // A connection cut stays cut until its session has passed its place on,
  // whatever the session tries meanwhile: the wait or reply it begins ends
  // at once, as cut (Leave, EndReply). Only the session leaves kOut, and only
  // the listener leaves a wait or a reply: no one else changes the state
  // here.
  if (state_.load(std::memory_order_acquire) == kCut) return;
  client_.store(&client, std::memory_order_relaxed);
  root_.store(root, std::memory_order_relaxed);
  since_.store(Ticks(Clock::now()), std::memory_order_relaxed);
  looked_.store(0, std::memory_order_relaxed);
  state_.store(state, std::memory_order_release);
}

bool WaitingConnections::Waiter::End(State state) {
  int expected = state;
  return state_.compare_exchange_strong(expected, kOut, std::memory_order_acq_rel);
}

void WaitingConnections::Waiter::Enter(const std::string& client, bool root) {
  Begin(kWaiting, client, root);
}

bool WaitingConnections::Waiter::Leave() { return End(kWaiting); }

void WaitingConnections::Waiter::BeginReply(const std::string& client, bool root) {
  acked_ = -1;
  tooSlow_ = false;
  Begin(kReplying, client, root);
}

bool WaitingConnections::Waiter::EndReply() {
  const bool kept = End(kReplying);
  if (tooSlow_) {
    tooSlow_ = false;
    list_.CountTooSlow(*client_.load(std::memory_order_relaxed));
  }
  return kept;
}

bool WaitingConnections::Waiter::Look(Clock::time_point now, const SendProgress& progress) {
  const int64_t ticks = Ticks(now);
  looked_.store(ticks, std::memory_order_relaxed);
  if (progress.acked < 0) return true;  // the kernel cannot tell: nothing to judge by
  // The client took some of the reply, or has all that was sent: it keeps
  // nothing waiting.
  if (progress.acked > acked_ || !progress.pending) since_.store(ticks, std::memory_order_relaxed);
  // The floor's window runs from the first look, the reply's first wait
  // for room: a reply that never waits is never judged.
  if (acked_ < 0) rate_.Start(now, progress.acked);
  acked_ = progress.acked;
  if (!rate_.TooSlow(now, progress.acked)) return true;
  tooSlow_ = true;
  return false;
}

bool WaitingConnections::Waiter::PassPlaceOn() {
  // A wait or a reply the session did not end is ended now: no cut may
  // reach a connection that is closed.
  int state = state_.load(std::memory_order_acquire);
  while (state == kWaiting || state == kReplying) {
    if (state_.compare_exchange_weak(state, kOut, std::memory_order_acq_rel)) return false;
  }
  if (state != kCut) return false;
  std::shared_ptr<Place> place;
  {
    // The cut stored the successor under the lock, before or after the
    // session saw the cut.
    std::lock_guard<std::mutex> lock(list_.mutex_);
    place = std::move(successor_);
    state_.store(kOut, std::memory_order_relaxed);
  }
  return place != nullptr && place->Free();
}

// --- The list ---

WaitingConnections::WaitingConnections(const std::string& prefix, const ReplyLimits& limits)
    : prefix_(prefix),
      limits_(limits),
      cuts_(ReportOf(prefix, CutText)),
      replyCuts_(ReportOf(prefix, ReplyCutText)),
      tooSlow_(ReportOf(prefix, [limits](const RefusalReport::Due& due, const std::string& client) {
        return TooSlowText(due, client, limits);
      })) {}

bool WaitingConnections::WaitsLocked(const Waiter& waiter, int64_t now) const {
  return waiter.state_.load(std::memory_order_acquire) == Waiter::kWaiting &&
         now - waiter.since_.load(std::memory_order_relaxed) >= Ticks(WaitingConnections::kRequestOnItsWay);
}

bool WaitingConnections::StalledLocked(const Waiter& waiter, int64_t now) const {
  const int64_t looked = waiter.looked_.load(std::memory_order_relaxed);
  if (looked == 0 || now - looked > Ticks(kLookedLately)) return false;
  return now - waiter.since_.load(std::memory_order_relaxed) >= Ticks(limits_.stall_time);
}

WaitingConnections::Choice WaitingConnections::ChooseLocked(ClientSlots& slots,
                                                            const std::string& newcomer,
                                                            bool othersOnly) {
  // Each client's count is asked once: a crowd may have a thousand
  // connections waiting.
  std::unordered_map<std::string_view, int> held;
  const auto heldBy = [&](const std::string& client) {
    const auto [entry, added] = held.try_emplace(client, 0);
    if (added) entry->second = slots.Held(client);
    return entry->second;
  };
  const int64_t now = Ticks(Clock::now());
  // The best of each kind: of the client that holds the most, the one
  // that has waited on it longest.
  struct Best {
    Waiter* waiter = nullptr;
    int most = -1;
    int64_t oldest = 0;
    void Offer(Waiter* candidate, int count, int64_t since) {
      if (count > most || (count == most && since < oldest)) {
        waiter = candidate;
        most = count;
        oldest = since;
      }
    }
  } waiting, stalled;
  // A newcomer's client whose own reply was cut lately for waiting on it
  // takes the place of a reply only from a client that holds more: a crowd
  // does not trade places among itself, however its clients are counted.
  const auto cutAt = replyCutAt_.find(newcomer);
  const bool cutLately = cutAt != replyCutAt_.end() &&
                         RefusalReport::MonotonicSeconds() - cutAt->second < kCutRememberedSeconds;
  int mine = -1;  // the newcomer's client's count, asked once a reply is a candidate
  for (Waiter* waiter = head_; waiter != nullptr; waiter = waiter->next_) {
    const int state = waiter->state_.load(std::memory_order_acquire);
    if (state != Waiter::kWaiting && state != Waiter::kReplying) continue;
    if (othersOnly && waiter->root_.load(std::memory_order_relaxed)) continue;
    // The client stays as it is while the connection waits, and the
    // session takes no other connection before the listener, here, hands
    // it one.
    const std::string& client = *waiter->client_.load(std::memory_order_relaxed);
    const int64_t since = waiter->since_.load(std::memory_order_relaxed);
    if (state == Waiter::kWaiting) {
      if (now - since >= Ticks(WaitingConnections::kRequestOnItsWay)) waiting.Offer(waiter, heldBy(client), since);
      continue;
    }
    if (waiting.waiter != nullptr || !StalledLocked(*waiter, now)) continue;
    if (client == newcomer) continue;  // nothing to gain
    if (mine < 0) mine = heldBy(newcomer);
    const int count = heldBy(client);
    if (count > mine || !cutLately) stalled.Offer(waiter, count, since);
  }
  if (waiting.waiter != nullptr) return {waiting.waiter, Waiter::kWaiting};
  return {stalled.waiter, Waiter::kReplying};
}

WaitingConnections::Room WaitingConnections::MakeRoom(ClientSlots& slots,
                                                      const std::string& newcomer,
                                                      bool othersOnly) {
  Room room;
  std::string client;  // of the connection cut
  State cutState = Waiter::kOut;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (int choice = 0; choice < kChoices && !room; ++choice) {
      const Choice chosen = ChooseLocked(slots, newcomer, othersOnly);
      if (chosen.waiter == nullptr) return room;
      int expected = chosen.state;
      // Lost when the connection went on meanwhile: choose again.
      if (!chosen.waiter->state_.compare_exchange_strong(expected, Waiter::kCut,
                                                         std::memory_order_acq_rel)) {
        continue;
      }
      cutState = chosen.state;
      client = *chosen.waiter->client_.load(std::memory_order_relaxed);
      room.fromRoot = chosen.waiter->root_.load(std::memory_order_relaxed);
      room.place = std::make_shared<Place>();
      // The waiter cannot go while the lock is held, and its session takes
      // no other connection before this thread hands it one: the cut and
      // the successor reach the connection chosen.
      chosen.waiter->successor_ = room.place;
      chosen.waiter->cut_();
    }
  }
  if (!room) return room;
  const int64_t now = RefusalReport::MonotonicSeconds();
  if (cutState == Waiter::kReplying) RememberReplyCut(client, now);
  if (cutState == Waiter::kWaiting) {
    if (const auto due = cuts_.Count(client, now)) {
      QEM_LOG(kLogWarning, prefix_ << CutText(due, client));
    }
  } else if (const auto due = replyCuts_.Count(client, now)) {
    QEM_LOG(kLogWarning, prefix_ << ReplyCutText(due, client));
  }
  return room;
}

void WaitingConnections::RememberReplyCut(const std::string& client, int64_t now) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (replyCutAt_.size() >= kCutRememberedClients && replyCutAt_.count(client) == 0) {
    for (auto it = replyCutAt_.begin(); it != replyCutAt_.end();) {
      it = now - it->second >= kCutRememberedSeconds ? replyCutAt_.erase(it) : std::next(it);
    }
    if (replyCutAt_.size() >= kCutRememberedClients) return;
  }
  replyCutAt_[client] = now;
}

void WaitingConnections::CountTooSlow(const std::string& client) {
  if (const auto due = tooSlow_.Count(client, RefusalReport::MonotonicSeconds())) {
    QEM_LOG(kLogWarning, prefix_ << TooSlowText(due, client, limits_));
  }
}

int WaitingConnections::Count() {
  std::lock_guard<std::mutex> lock(mutex_);
  const int64_t now = Ticks(Clock::now());
  int waiting = 0;
  for (Waiter* waiter = head_; waiter != nullptr; waiter = waiter->next_) {
    waiting += WaitsLocked(*waiter, now);
  }
  return waiting;
}

int WaitingConnections::StalledReplies() {
  std::lock_guard<std::mutex> lock(mutex_);
  const int64_t now = Ticks(Clock::now());
  int stalled = 0;
  for (Waiter* waiter = head_; waiter != nullptr; waiter = waiter->next_) {
    stalled += waiter->state_.load(std::memory_order_acquire) == Waiter::kReplying &&
               StalledLocked(*waiter, now);
  }
  return stalled;
}
