// client_name_budget.h -- how many clients the log names one by one in a minute: reports about
// clients fold the rest into one line each, so that no number of addresses can wipe the log.
#pragma once

#include <cstdint>
#include <mutex>

#include "platform/noncopyable.h"

// A client can make the daemon write about it (a refused connection, a
// failed handshake, a wrong password, an unknown session id), and a client
// with many addresses is many clients: one line a minute per client still
// let 4,000 addresses fill the log in minutes. Every report about clients
// asks this budget before it names one; a report that finds it spent adds
// the client's count to its one line for the clients it did not name.
// Shared by every such report of the process (Shared), so that all of them
// together name at most kNamesPerInterval clients an interval. Safe from
// any thread.
class ClientNameBudget : private noncopyable {
 public:
  static constexpr int kNamesPerInterval = 100;
  static constexpr int64_t kIntervalSeconds = 60;

  explicit ClientNameBudget(int names = kNamesPerInterval,
                            int64_t intervalSeconds = kIntervalSeconds)
      : names_(names), interval_(intervalSeconds) {}

  // True when a line may name one more client at `now` (seconds on a clock
  // that does not go back); that name is then taken from the budget of the
  // interval that holds `now`. An interval starts at the first call after
  // the previous one ended.
  bool Take(int64_t now);

  // The budget of the whole process, which every report about clients
  // uses.
  static ClientNameBudget& Shared();

 private:
  const int names_;
  const int64_t interval_;
  std::mutex lock_;  // protects startedAt_ and used_; nothing is locked while it is held
  int64_t startedAt_ = INT64_MIN;
  int used_ = 0;
};
