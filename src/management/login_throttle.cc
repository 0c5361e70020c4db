// login_throttle.cc -- per-client credential attempt counts and the turns of a slowed client.
#include "management/login_throttle.h"

#include <algorithm>

LoginThrottle::Turn LoginThrottle::Reserve(const std::string& client, Clock::time_point now) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = clients_.find(client);
  if (it == clients_.end()) {
    MakeRoom(now);
    it = clients_.emplace(client, Client{}).first;
  } else if (now - it->second.last >= kForgetAfter) {
    it->second = Client{};
  }
  Client& c = it->second;
  if (c.attempts < kFreeAttempts) {
    ++c.attempts;
    c.last = c.lastTurn = now;
    return {};
  }
  return NextTurn(c, now);
}

std::optional<LoginThrottle::Turn> LoginThrottle::ReserveIfSlowed(const std::string& client,
                                                                  Clock::time_point now) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = clients_.find(client);
  if (it == clients_.end() || now - it->second.last >= kForgetAfter ||
      it->second.attempts < kFreeAttempts) {
    return std::nullopt;
  }
  return NextTurn(it->second, now);
}

LoginThrottle::Turn LoginThrottle::NextTurn(Client& c, Clock::time_point now) {
  const Clock::duration delay = c.delay == Clock::duration::zero()
                                    ? Clock::duration(kFirstDelay)
                                    : std::min<Clock::duration>(c.delay * 2, kMaxDelay);
  const Clock::time_point turn = std::max(now, c.lastTurn + delay);
  if (turn - now > kMaxDelay) return {kMaxDelay, false};
  ++c.attempts;
  c.delay = delay;
  c.last = c.lastTurn = turn;
  return {turn - now, true};
}

bool LoginThrottle::Failed(const std::string& client, Clock::time_point now) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = clients_.find(client);
  if (it == clients_.end()) return false;  // forgotten meanwhile
  Client& c = it->second;
  c.last = std::max(c.last, now);
  if (c.reported || c.attempts < kFreeAttempts) return false;
  c.reported = true;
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

void LoginThrottle::MakeRoom(Clock::time_point now) {
  if (clients_.size() < kMaxClients) return;
  std::erase_if(clients_,
                [&](const auto& entry) { return now - entry.second.last >= kForgetAfter; });
  if (clients_.size() < kMaxClients) return;
  auto oldest =
      std::min_element(clients_.begin(), clients_.end(),
                       [](const auto& a, const auto& b) { return a.second.last < b.second.last; });
  clients_.erase(oldest);
}
