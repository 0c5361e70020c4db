// LingeringCloser -- connections whose last reply is out, held on one thread for them all until
// their peers close them or their time is over.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/thread.h"
#include "platform/unique_fd.h"

struct epoll_event;

// A connection that ends after a reply must not be closed while its peer
// may still send: what reaches a closed socket is answered with a reset,
// and a reset can destroy the reply before the peer has read it. So the
// connection is held, its sending side shut, until the peer closes its side
// or the linger time is over, and whatever the peer still sends is dropped.
// Held here, such a connection costs a descriptor and no thread, and its
// owner keeps it within bounds: one key (a client, ConnectionPeer::Key) has
// at most `perKey` connections held, its oldest closed at once to make room
// for its next, and Trim closes the oldest of all when their places are
// needed. Closing one early risks only the reply of a peer that sends after
// its last request and has not read that reply in all the time it was
// held. Started at once by its owner; Stop(-1) closes every connection
// still held, and so does the destructor. Safe from any thread.
class LingeringCloser : public Thread {
 public:
  // What became of a connection handed over.
  enum class Handed {
    kHeld,          // held until its peer closes or its time is over
    kHeldCutOlder,  // held; an older one of its key, whose peer had not closed, was closed for it
    kClosed,        // closed at once: the closer has ended, or the linger time is 0
  };

  // Connections are held up to `linger` each; `perKey` connections of one
  // key at most (0: no bound per key). `name` names the thread. Throws
  // Exception (the system's error) when the closer's own descriptors cannot
  // be made.
  LingeringCloser(const std::string& name, std::chrono::milliseconds linger, size_t perKey);
  // Stops the thread (Stop(-1)) and closes every connection still held.
  ~LingeringCloser() override;

  // Takes `connection` of `key`, whose last reply is queued and whose
  // sending side is shut, and holds it until its peer closes it or its
  // linger time is over; until Stop, at the latest. When the key has
  // `perKey` held already, one of them is closed first: one whose peer has
  // closed, else its oldest. Never fails: a connection that cannot be held
  // is closed at once.
  Handed Hand(UniqueFd connection, const std::string& key);
  // Closes the connections whose peers have closed, then the oldest held
  // until at most `keep` are held (their peers lose nothing unless they
  // still send); returns how many were cut short, their peers not having
  // closed.
  size_t Trim(size_t keep);
  // The connections held now.
  size_t Held() const { return count_; }

  // The wait: drops what peers send, closes the connections whose peers
  // have closed and those whose time is over. Returns 0 once stopped, when
  // every connection held is closed (Final).
  int Run() override;
  // Closes every connection held; from now on Hand closes at once.
  void Final() override;
  // Sets the stop flag and wakes the wait at once. Safe from any thread.
  void SignalStop() override;

 private:
  using Clock = std::chrono::steady_clock;

  struct Connection {
    UniqueFd fd;
    std::string key;
    Clock::time_point deadline;
  };
  // Connections by the serial of their hand-over, which is also the order
  // of their deadlines: the oldest first.
  using Connections = std::map<uint64_t, Connection>;

  // Connections let go under the lock, drained and closed once it is
  // released (CloseAll): a close costs the kernel far more than the
  // bookkeeping does, and a hand-over need not wait for it.
  struct Released {
    std::vector<UniqueFd> ended;  // their peers have closed, or they failed
    std::vector<UniqueFd> cut;    // their peers may not have closed
  };

  // Holds `connection` of `key` (Hand), letting go into `released` what
  // makes room for it. False, `connection` left with the caller, when the
  // wait cannot take it.
  bool HoldLocked(UniqueFd& connection, const std::string& key, Released& released);
  // Milliseconds the wait may last: until the oldest connection's deadline,
  // or a whole linger time when none is held (one handed over meanwhile
  // has its deadline later still).
  int WaitMsLocked() const;
  // Serves the connections of `ready` events (an epoll wait's; none when
  // `ready` is not above 0): lets go of those whose peers have closed or
  // that failed, into `released`, and drops what the other peers have sent.
  void ServeEventsLocked(const epoll_event* events, int ready, Released& released);
  // ServeEventsLocked for the events ready now, without waiting.
  void ServeReadyLocked(Released& released);
  // Forgets `held` and returns its connection, still open.
  UniqueFd ForgetLocked(Connections::iterator held);
  // Lets go of every connection whose deadline is not after `now`.
  void CloseExpiredLocked(Clock::time_point now, Released& released);
  // Closes the connections of `released`, each after dropping what its
  // peer has sent (all of it when the peer has closed), and empties it.
  // Called without the lock. Returns how many of `released.cut` were cut
  // short: their peers had not closed.
  static size_t CloseAll(Released& released);

  const std::chrono::milliseconds linger_;
  const size_t perKey_;
  UniqueFd epoll_;  // every connection held, and wake_
  UniqueFd wake_;   // an event counter: written to wake the wait for a stop

  // Protects open_, held_, byKey_ and nextSerial_; taken alone. Held for
  // the bookkeeping and for reading what a peer that has not closed still
  // sends; never across the closer's wait nor a close, which sessions
  // handing their connections over would otherwise wait for.
  std::mutex mutex_;
  bool open_ = true;  // Hand holds connections; false once Final has run
  Connections held_;
  // The serials of each key's connections held, when perKey_ bounds them.
  std::unordered_map<std::string, std::set<uint64_t>> byKey_;
  uint64_t nextSerial_ = 1;       // 0 marks wake_ in the wait's events
  std::atomic<size_t> count_{0};  // held_.size(), read without the lock
};
