// login_throttle.cc -- per-client failure counts and the turns of a slowed client.
#include "management/login_throttle.h"

#include <algorithm>

LoginThrottle::Turn LoginThrottle::Reserve(const std::string& client, Clock::time_point now) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = clients_.find(client);
  if (it == clients_.end()) return {};
  Client& c = it->second;
  if (now - c.lastFailure >= kForgetAfter) {
    clients_.erase(it);
    return {};
  }
  if (c.delay == Clock::duration::zero()) return {};
  const Clock::time_point turn = std::max(now, c.next);
  if (turn - now > kMaxDelay) return {kMaxDelay, false};
  // Attempts sent side by side take one turn after another.
  c.next = turn + c.delay;
  return {turn - now, true};
}

int LoginThrottle::Failed(const std::string& client, Clock::time_point now) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = clients_.find(client);
  if (it != clients_.end() && now - it->second.lastFailure >= kForgetAfter) {
    clients_.erase(it);
    it = clients_.end();
  }
  if (it == clients_.end()) {
    MakeRoom(now);
    it = clients_.emplace(client, Client{}).first;
  }
  Client& c = it->second;
  ++c.failures;
  c.lastFailure = now;
  if (c.failures >= kFreeFailures) {
    c.delay = c.delay == Clock::duration::zero()
                  ? Clock::duration(kFirstDelay)
                  : std::min<Clock::duration>(c.delay * 2, kMaxDelay);
    c.next = std::max(c.next, now + c.delay);
  }
  return c.failures;
}

void LoginThrottle::Succeeded(const std::string& client) {
  std::lock_guard<std::mutex> guard(lock_);
  clients_.erase(client);
}

void LoginThrottle::MakeRoom(Clock::time_point now) {
  if (clients_.size() < kMaxClients) return;
  std::erase_if(clients_,
                [&](const auto& entry) { return now - entry.second.lastFailure >= kForgetAfter; });
  if (clients_.size() < kMaxClients) return;
  auto oldest = std::min_element(
      clients_.begin(), clients_.end(),
      [](const auto& a, const auto& b) { return a.second.lastFailure < b.second.lastFailure; });
  clients_.erase(oldest);
}
