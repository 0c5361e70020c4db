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
// counts from the moment it asks for its turn, so that attempts sent side
// by side get no more free turns than attempts sent one after another. A
// client without an attempt for kForgetAfter is forgotten, and so is one
// that gives the right password; nothing else forgets a client. Other
// clients are never slowed, except those counted in the shared entry (see
// kMaxClients). Times are passed in, so that tests decide them. Safe from
// any thread.
class LoginThrottle : private noncopyable {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr int kFreeAttempts = 5;
  static constexpr std::chrono::seconds kForgetAfter{60};
  static constexpr std::chrono::milliseconds kFirstDelay{1000};
  static constexpr std::chrono::milliseconds kMaxDelay{10000};
  // Clients counted one by one. While the table holds this many that are
  // not forgotten, a newcomer is counted in one shared entry, slowed as one
  // client, rather than making room by forgetting anyone: a guesser with
  // more addresses than this would otherwise have each of them forgotten
  // before it came round again, and never wait. A client that must never be
  // slowed by others' attempts (a peer on this machine, one user each; a
  // connection that has shown an open session) is always counted on its
  // own, beyond this number if need be.
  static constexpr size_t kMaxClients = 4096;

  // What one attempt must do before its password is checked.
  struct Turn {
    // Wait this long first.
    Clock::duration wait{};
    // False when the attempt's turn would lie more than kMaxDelay ahead
    // (many attempts of the client are waiting): it is not checked, and
    // takes no turn.
    bool check = true;
    // The attempt is counted in the shared entry (see kMaxClients).
    bool shared = false;
  };

  // Takes the turn of the next attempt of `client` at `now`. `ownEntry`:
  // the client is counted on its own even when the table is full.
  Turn Reserve(const std::string& client, bool ownEntry, Clock::time_point now);

  // For a request of `client` that names a session, before the id is looked
  // up: while the client is slowed (its attempts, or those of the shared
  // entry it is counted in, have passed kFreeAttempts and are not
  // forgotten), takes a turn as Reserve does, so that the id is checked
  // only when the turn comes (answered at once, a right guess would stand
  // out among the waiting wrong ones); nothing otherwise, and nothing is
  // counted then. An id that is not open counts as an attempt then
  // (Reserve, Failed); one that is open forgets nothing.
  std::optional<Turn> ReserveIfSlowed(const std::string& client, bool ownEntry,
                                      Clock::time_point now);

  // Records a failed attempt of `client` at `now`, whose turn was `turn`.
  // True the first time the further attempts of its entry (its own, or the
  // shared one when turn.shared) wait for their turns (once per entry until
  // it is forgotten).
  bool Failed(const std::string& client, const Turn& turn, Clock::time_point now);

  // Records a right password: the client is forgotten (the shared entry is
  // not).
  void Succeeded(const std::string& client);

  // The clients counted one by one now: at most kMaxClients, besides those
  // counted on their own by need.
  size_t Tracked();

 private:
  struct Client {
    int attempts = 0;            // since the client was last forgotten
    Clock::time_point last;      // its last attempt, turn or failure
    Clock::time_point lastTurn;  // when its latest attempt was checked
    Clock::duration delay{};     // of its latest turn; 0 while not slowed
    bool reported = false;       // Failed has answered true
  };

  // The entry that counts `client` at `now`: its own; the shared one when
  // it has none, the table is full and `ownEntry` is false; a new one of
  // its own when `add`, else null.
  Client* EntryOf(const std::string& client, bool ownEntry, bool add, Clock::time_point now);
  // True when the table holds kMaxClients clients that are not forgotten;
  // the forgotten ones are dropped first, at most once a second.
  bool Full(Clock::time_point now);
  // The next turn of `c`, whose free attempts are used up, at `now`.
  static Turn NextTurn(Client& c, Clock::time_point now);

  std::mutex lock_;                        // protects clients_, shared_ and sweptAt_; taken alone
  std::map<std::string, Client> clients_;  // clients with attempts
  Client shared_;                          // the newcomers that found the table full
  Clock::time_point sweptAt_;              // when Full last dropped forgotten clients
};
