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

// How long the log-in throttle keeps a client after its last attempt, for
// `free` attempts and turns `first` to `most` apart: long enough that a
// client which comes back as soon as it is forgotten, with its free
// attempts again, gets no more than one attempt per `most` over its visits,
// however many it makes in each. A visit of the free attempts and k turns
// (1, 2, 4, 8, then 10 s apart) ends 0, 1, 3, 7, 15, 25... s after its
// start; the longest keep that any k asks for is that of the ramp's end,
// after which each turn adds as much to the visit as to its allowance.
constexpr std::chrono::milliseconds LoginKeepTime(int free, std::chrono::milliseconds first,
                                                  std::chrono::milliseconds most) {
  std::chrono::milliseconds ramp{0};
  int turns = 0;
  for (auto delay = first; delay < most; delay *= 2, ++turns) ramp += delay;
  return most * (free + turns) - ramp;
}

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
  static constexpr std::chrono::milliseconds kFirstDelay{1000};
  static constexpr std::chrono::milliseconds kMaxDelay{10000};

  // How long a client is kept after its last attempt (75 s; see
  // LoginKeepTime).
  static constexpr std::chrono::milliseconds kForgetAfter =
      LoginKeepTime(kFreeAttempts, kFirstDelay, kMaxDelay);

  // Clients counted one by one. While the table holds this many that are
  // not forgotten, a newcomer is counted in one shared entry, slowed as one
  // client, rather than making room by forgetting anyone: a guesser with
  // more addresses than this would otherwise have each of them forgotten
  // before it came round again, and never wait. A client that must never be
  // slowed by others' attempts (a peer on this machine, one user each; a
  // connection that has shown an open session) is always counted on its
  // own, beyond this number if need be. Forgotten clients leave a full
  // table a few at a time (kMaxClients per kForgetAfter at most), so that
  // clients who came together do not free, and refill with newcomers' free
  // attempts, thousands of entries in the same second.
  static constexpr size_t kMaxClients = 4096;

  // `maxClients` and every time divided by `timeDivisor` for a test (see
  // TestSetting, whose ranges they must keep: `maxClients` from 1 to
  // kMaxClients, `timeDivisor` from 1 to 1000); the constants above
  // otherwise.
  explicit LoginThrottle(size_t maxClients = kMaxClients, long timeDivisor = 1);

  // The figures of this throttle: kMaxClients and kMaxDelay unless a test
  // set others.
  size_t MaxClients() const { return maxClients_; }
  std::chrono::milliseconds MaxDelay() const { return maxDelay_; }

  // What one attempt must do before its password is checked.
  struct Turn {
    // Wait this long first.
    Clock::duration wait{};
    // False when the attempt's turn would lie more than MaxDelay() ahead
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

  // The clients counted one by one now: at most MaxClients(), besides those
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
  // True when the table holds MaxClients() clients once forgotten ones are
  // dropped, at most sweepBatch_ of them once a second: those not dropped
  // yet keep their places until then.
  bool Full(Clock::time_point now);
  // The next turn of `c`, whose free attempts are used up, at `now`.
  Turn NextTurn(Client& c, Clock::time_point now) const;

  const size_t maxClients_;
  const std::chrono::milliseconds firstDelay_;
  const std::chrono::milliseconds maxDelay_;
  const std::chrono::milliseconds forgetAfter_;
  const size_t sweepBatch_;  // forgotten clients dropped from a full table at most per sweep

  std::mutex lock_;                        // protects clients_, shared_ and sweptAt_; taken alone
  std::map<std::string, Client> clients_;  // clients with attempts
  Client shared_;                          // the newcomers that found the table full
  Clock::time_point sweptAt_;              // when Full last dropped forgotten clients
};
