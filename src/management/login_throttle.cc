// login_throttle.cc -- per-client credential attempt counts, the shared entry of the clients beyond
// the table, and the turns of a slowed client.
#include "management/login_throttle.h"

#include <algorithm>

#include "platform/test_setting.h"

// The ranges of a test's settings (TestSetting) keep the throttle sound:
// its first delay, divided, stays a millisecond (a delay of 0 would never
// double, and a keep time of 0 would divide by 0), and its table no larger
// than its own.
static_assert(LoginThrottle::kFirstDelay / kTestTimeDivisor.max >= std::chrono::milliseconds(1));
static_assert(kTestLoginClients.max <= static_cast<long>(LoginThrottle::kMaxClients));

namespace {

// How often a full table is swept for forgotten clients: a flood of
// newcomers must not cost a sweep each.
constexpr std::chrono::seconds kSweepEvery{1};

}  // namespace

LoginThrottle::LoginThrottle(size_t maxClients, long timeDivisor)
    : maxClients_(maxClients),
      firstDelay_(kFirstDelay / timeDivisor),
      maxDelay_(kMaxDelay / timeDivisor),
      forgetAfter_(LoginKeepTime(kFreeAttempts, firstDelay_, maxDelay_)),
      // Rounded up, and at least one: a full table of forgotten clients is
      // emptied within about kForgetAfter.
      sweepBatch_(std::max<size_t>(
          1, static_cast<size_t>((static_cast<long long>(maxClients) *
                                      std::chrono::milliseconds(kSweepEvery).count() +
                                  forgetAfter_.count() - 1) /
                                 forgetAfter_.count()))) {}

LoginThrottle::Turn LoginThrottle::Reserve(const std::string& client, bool ownEntry,
                                           Clock::time_point now) {
  std::lock_guard<std::mutex> guard(lock_);
  Client& c = *EntryOf(client, ownEntry, true, now);
  if (now - c.last >= forgetAfter_) c = Client{};
  const bool shared = &c == &shared_;
  if (c.attempts < kFreeAttempts) {
    ++c.attempts;
    c.last = c.lastTurn = now;
    return {Clock::duration::zero(), true, shared};
  }
  Turn turn = NextTurn(c, now);
  turn.shared = shared;
  return turn;
}

std::optional<LoginThrottle::Turn> LoginThrottle::ReserveIfSlowed(const std::string& client,
                                                                  bool ownEntry,
                                                                  Clock::time_point now) {
  std::lock_guard<std::mutex> guard(lock_);
  Client* c = EntryOf(client, ownEntry, false, now);
  if (c == nullptr || now - c->last >= forgetAfter_ || c->attempts < kFreeAttempts) {
    return std::nullopt;
  }
  Turn turn = NextTurn(*c, now);
  turn.shared = c == &shared_;
  return turn;
}

LoginThrottle::Turn LoginThrottle::NextTurn(Client& c, Clock::time_point now) const {
  const Clock::duration delay = c.delay == Clock::duration::zero()
                                    ? Clock::duration(firstDelay_)
                                    : std::min<Clock::duration>(c.delay * 2, maxDelay_);
  const Clock::time_point turn = std::max(now, c.lastTurn + delay);
  if (turn - now > maxDelay_) return {maxDelay_, false, false};
  ++c.attempts;
  c.delay = delay;
  c.last = c.lastTurn = turn;
  return {turn - now, true, false};
}

bool LoginThrottle::Failed(const std::string& client, const Turn& turn, Clock::time_point now) {
  std::lock_guard<std::mutex> guard(lock_);
  Client* c = &shared_;
  if (!turn.shared) {
    auto it = clients_.find(client);
    if (it == clients_.end()) return false;  // forgotten meanwhile
    c = &it->second;
  }
  c->last = std::max(c->last, now);
  if (c->reported || c->attempts < kFreeAttempts) return false;
  c->reported = true;
  return true;
}

void LoginThrottle::Succeeded(const std::string& client) {
  std::lock_guard<std::mutex> guard(lock_);
  clients_.erase(client);
}

size_t LoginThrottle::Tracked() {
  std::lock_guard<std::mutex> guard(lock_);
  return clients_.size();
}

LoginThrottle::Client* LoginThrottle::EntryOf(const std::string& client, bool ownEntry, bool add,
                                              Clock::time_point now) {
  auto it = clients_.find(client);
  if (it != clients_.end()) return &it->second;
  if (!ownEntry && Full(now)) return &shared_;
  if (!add) return nullptr;
  return &clients_.emplace(client, Client{}).first->second;
}

bool LoginThrottle::Full(Clock::time_point now) {
  if (clients_.size() < maxClients_) return false;
  if (now - sweptAt_ >= kSweepEvery) {
    sweptAt_ = now;
    size_t dropped = 0;
    for (auto it = clients_.begin(); it != clients_.end() && dropped < sweepBatch_;) {
      if (now - it->second.last >= forgetAfter_) {
        it = clients_.erase(it);
        ++dropped;
      } else {
        ++it;
      }
    }
  }
  return clients_.size() >= maxClients_;
}
