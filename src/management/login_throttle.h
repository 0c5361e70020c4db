// login_throttle.h -- slows the management log-ins of a client that keeps giving wrong passwords,
// and only of that client.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>

#include "platform/noncopyable.h"

// Counts the wrong passwords of each client (by ConnectionPeer::Key) and
// spaces out its further attempts: after kFreeFailures failures without a
// pause of kForgetAfter, each attempt of that client waits its turn, the
// turns kFirstDelay apart at first and twice as far after each further
// failure, up to kMaxDelay. Attempts of other clients are never slowed, and
// a right password forgets the client's failures. Times are passed in, so
// that tests decide them. Safe from any thread.
class LoginThrottle : private noncopyable {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr int kFreeFailures = 5;
  static constexpr std::chrono::seconds kForgetAfter{60};
  static constexpr std::chrono::milliseconds kFirstDelay{1000};
  static constexpr std::chrono::milliseconds kMaxDelay{10000};
  // Clients tracked at once; beyond it the one that failed longest ago is
  // forgotten, so that many addresses cannot grow the table.
  static constexpr size_t kMaxClients = 4096;

  // What one attempt must do before its password is checked.
  struct Turn {
    // Wait this long first.
    Clock::duration wait{};
    // False when the client's attempts are queued more than kMaxDelay
    // ahead: after the wait the attempt is refused unchecked.
    bool check = true;
  };

  // Takes the next turn of `client` at `now`; a later attempt of the same
  // client queues behind it.
  Turn Reserve(const std::string& client, Clock::time_point now);

  // Records a wrong password of `client` at `now`. Returns the client's
  // failures since its last pause of kForgetAfter (this one included).
  int Failed(const std::string& client, Clock::time_point now);

  // Records a right password: the client's failures are forgotten.
  void Succeeded(const std::string& client);

 private:
  struct Client {
    int failures = 0;
    Clock::time_point lastFailure;
    Clock::duration delay{};  // between two turns; 0 while not slowed
    Clock::time_point next;   // the earliest time of the next turn
  };

  // Drops the clients that paused long enough, then, when the table is
  // still full, the one that failed longest ago.
  void MakeRoom(Clock::time_point now);

  std::mutex lock_;                        // protects clients_; taken alone
  std::map<std::string, Client> clients_;  // only clients with failures
};
