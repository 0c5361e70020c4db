// waiting_connections.h -- the connections of a listener that wait for a request, and the one of
// them that gives its place up when a newcomer finds the listener full.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "foundation/refusal_report.h"
#include "platform/noncopyable.h"

class ClientSlots;

// A full listener that only turned newcomers away would let a crowd of
// clients, each within its own limit, hold every place with connections
// that ask for nothing (sent nothing yet, trickle a header, or wait idle
// between requests) and keep everyone else out for as long as it likes. So
// a connection says when it waits for a request (before its first, between
// two, and during its TLS handshake), and a full listener cuts one of the
// waiting ones to make room for the newcomer: one of the client that holds
// the most connections, its longest-waiting first, so that the crowd loses
// places and not the newcomer. A connection that is being answered is not
// waiting, so never cut.
//
// Saying that it waits costs a connection no lock, only its own atomics, as
// it does for every request: each session's Waiter is listed once, when it
// is made, and only a full listener looks through the list. Safe from any
// thread. Lock order: the list's lock, then ClientSlots' own and whatever a
// waiter's cut takes (a socket's); nothing holds those while it makes or
// destroys a Waiter.
class WaitingConnections : private noncopyable {
 public:
  // How long MakeRoom waits, by default, for the cut connection's session to
  // end and free its place: the session wakes at once, so this is only a
  // bound for a machine too loaded to run it.
  static constexpr std::chrono::milliseconds kDefaultRoomWait{1000};

  // One session's place in the list, for the connection it serves at a
  // time. Used by the session's own thread, except for the cut.
  class Waiter : private noncopyable {
   public:
    // Lists the waiter in `list`, which must outlive it. `cut` ends the
    // connection's wait from another thread (shuts the connection down, so
    // that its read returns); it is called with the list's lock held, so it
    // must not block for long nor call back into the list.
    Waiter(WaitingConnections& list, std::function<void()> cut);
    // Takes the waiter off the list.
    ~Waiter();

    // The connection waits for a request of `client` (its
    // ConnectionPeer::Key, which must stay alive and unchanged until Leave)
    // from now on.
    void Enter(const std::string& client);
    // Ends the wait. False when the connection was cut meanwhile: it has
    // given its place up, and ends without an answer whatever arrived.
    bool Leave();

   private:
    friend class WaitingConnections;

    enum State : int { kOut, kWaiting, kCut };

    WaitingConnections& list_;
    const std::function<void()> cut_;
    // Set by the session before it enters kWaiting (release), read by the
    // listener only after it saw kWaiting (acquire).
    std::atomic<const std::string*> client_{nullptr};
    std::atomic<int64_t> since_{0};  // steady clock ticks when the wait began
    std::atomic<int> state_{kOut};
    // The list, guarded by the list's lock.
    Waiter* prev_ = nullptr;
    Waiter* next_ = nullptr;
  };

  // The connections of one listener, whose log lines begin with `prefix`
  // (its name and ": ").
  explicit WaitingConnections(const std::string& prefix);

  // Cuts one waiting connection to make room for a newcomer: of the client
  // that `slots` counts with the most connections, the one that has waited
  // longest. Then waits up to `wait` until `room` answers true, which the
  // listener's count of its sessions decides once the cut session has ended
  // (PlaceFreed wakes the wait); returns what `room` answered last. `room`
  // reads that count as a sequentially consistent atomic, which a session
  // lowers (likewise) before it calls PlaceFreed. Nothing is cut when no
  // connection waits (false then). Each newcomer of a crowd costs the crowd
  // a place: the places given up are logged by client, one line an interval
  // at most, however fast newcomers come. Called by the listener's thread,
  // which alone hands sessions their connections.
  bool MakeRoom(ClientSlots& slots, const std::function<bool()>& room,
                std::chrono::milliseconds wait = kDefaultRoomWait);
  // Tells a MakeRoom that waits that a session has ended and its place may
  // be free. Called by the listener's sessions as they end.
  void PlaceFreed();
  // How many connections wait for a request now (and may be cut).
  int Count();

 private:
  // The waiting connection to cut, chosen as MakeRoom says; null when none
  // waits. Under mutex_.
  Waiter* ChooseLocked(ClientSlots& slots);

  const std::string prefix_;  // the start of the listener's log lines
  // The connections cut for newcomers, by client, for the log. Listener's
  // thread only.
  RefusalReport cuts_;
  // Protects the list of waiters.
  std::mutex mutex_;
  std::condition_variable freed_;  // a session ended: MakeRoom looks again
  Waiter* head_ = nullptr;
  // MakeRoom calls waiting for a place; PlaceFreed takes the lock only when
  // one does.
  std::atomic<int> room_waiters_{0};
};
