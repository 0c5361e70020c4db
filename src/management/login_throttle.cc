// login_throttle.cc -- per-client credential attempt counts, the shared entry of the clients beyond
// the table, and the turns of a slowed client.
#include "management/login_throttle.h"

#include <algorithm>

namespace {

// How often a full table is swept for forgotten clients: a flood of
// newcomers must not cost a sweep each.
constexpr std::chrono::seconds kSweepEvery{1};

}  // namespace

LoginThrottle::Turn LoginThrottle::Reserve(const std::string& client, bool ownEntry,
                                           Clock::time_point now) {
  std::lock_guard<std::mutex> guard(lock_);
  Client& c = *EntryOf(client, ownEntry, true, now);
  if (now - c.last >= kForgetAfter) c = Client{};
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
  if (c == nullptr || now - c->last >= kForgetAfter || c->attempts < kFreeAttempts) {
    return std::nullopt;
  }
  Turn turn = NextTurn(*c, now);
  turn.shared = c == &shared_;
  return turn;
}

LoginThrottle::Turn LoginThrottle::NextTurn(Client& c, Clock::time_point now) {
  const Clock::duration delay = c.delay == Clock::duration::zero()
                                    ? Clock::duration(kFirstDelay)
                                    : std::min<Clock::duration>(c.delay * 2, kMaxDelay);
  const Clock::time_point turn = std::max(now, c.lastTurn + delay);
  if (turn - now > kMaxDelay) return {kMaxDelay, false, false};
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
  if (clients_.size() < kMaxClients) return false;
  if (now - sweptAt_ >= kSweepEvery) {
    sweptAt_ = now;
    std::erase_if(clients_,
                  [&](const auto& entry) { return now - entry.second.last >= kForgetAfter; });
  }
  return clients_.size() >= kMaxClients;
}
