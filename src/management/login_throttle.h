// login_throttle.h -- slows the management log-ins and session look-ups of a client that keeps
// giving wrong passwords or unknown session ids, and only of that client.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/noncopyable.h"

// Counts the credential attempts of each client (by ConnectionPeer::Key)
// since its last right password, a log-in or a request naming a session id
// that is not open (each such request is an attempt at an id, see
// ReserveIfSlowed), and spaces out the attempts beyond kFreeAttempts:
// each one waits for its turn, kFirstDelay after the previous turn at first
// and twice as long for each further attempt, up to kMaxDelay. An attempt
// counts from the moment it asks for its turn, so that attempts sent side by
// side get no more free turns than attempts sent one after another. A
// client without an attempt for kForgetAfter is forgotten, and so is one
// that gives the right password; other clients are never slowed. Times are
// passed in, so that tests decide them. Safe from any thread.
class LoginThrottle : private noncopyable {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr int kFreeAttempts = 5;
  static constexpr std::chrono::seconds kForgetAfter{60};
  static constexpr std::chrono::milliseconds kFirstDelay{1000};
  static constexpr std::chrono::milliseconds kMaxDelay{10000};
  // Clients tracked at once; beyond it the one seen longest ago is
  // forgotten, so that many clients cannot grow the table. Counting the
  // newcomers together instead would let a flood of them slow every other
  // newcomer, root's console among them.
  static constexpr size_t kMaxClients = 4096;

  // What one attempt must do before its password is checked.
  struct Turn {
    // Wait this long first.
    Clock::duration wait{};
    // False when the attempt's turn would lie more than kMaxDelay ahead
    // (many attempts of the client are waiting): it is not checked, and
    // takes no turn.
    bool check = true;
  };

  // Takes the turn of the next attempt of `client` at `now`.
  Turn Reserve(const std::string& client, Clock::time_point now);

  // For a request of `client` that names a session, before the id is looked
  // up: while the client is slowed (its attempts have passed kFreeAttempts
  // and are not forgotten), takes a turn as Reserve does, so that the id is
  // checked only when the turn comes (answered at once, a right guess would
  // stand out among the waiting wrong ones); nothing otherwise, and nothing
  // is counted then, so the requests of a client with valid sessions never
  // slow it. An id that is not open counts as an attempt then (Reserve,
  // Failed); one that is open forgets the client (Succeeded), as the right
  // password does.
  std::optional<Turn> ReserveIfSlowed(const std::string& client, Clock::time_point now);

  // Records a wrong password of `client` at `now`. True the first time the
  // client's further attempts wait for their turns (once per client until
  // it is forgotten).
  bool Failed(const std::string& client, Clock::time_point now);

  // Records a right password: the client is forgotten.
  void Succeeded(const std::string& client);

  // The clients tracked now; never more than kMaxClients.
  size_t Tracked();

 private:
  struct Client {
    int attempts = 0;            // since the client was last forgotten
    Clock::time_point last;      // its last attempt, turn or failure
    Clock::time_point lastTurn;  // when its latest attempt was checked
    Clock::duration delay{};     // of its latest turn; 0 while not slowed
    bool reported = false;       // Failed has answered true
  };

  // Drops the clients seen more than kForgetAfter ago, then, when the
  // table is still full, the one seen longest ago.
  void MakeRoom(Clock::time_point now);
  // The next turn of `c`, whose free attempts are used up, at `now`.
  static Turn NextTurn(Client& c, Clock::time_point now);

  std::mutex lock_;                        // protects clients_; taken alone
  std::map<std::string, Client> clients_;  // clients with attempts
};
