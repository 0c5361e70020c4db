// waiting_connections.h -- the connections of a listener that wait for a request, and the one of
// them that gives its place up when a newcomer finds the listener full.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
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
// a connection is entered here while it waits for a request (before its
// first, between two, and during its TLS handshake), and a full listener
// cuts one of them to make room for the newcomer: one of the client that
// holds the most connections, its longest-waiting first, so that the crowd
// loses places and not the newcomer. A connection that is being answered is
// never entered, so never cut. Safe from any thread.
//
// Lock order: the list's lock, then ClientSlots' own and whatever a
// waiter's cut takes (a socket's); nothing holds those while it enters the
// list.
class WaitingConnections : private noncopyable {
 public:
  // How long MakeRoom waits, by default, for the cut connection's session to
  // end and free its place: the session wakes at once, so this is only a
  // bound for a machine too loaded to run it.
  static constexpr std::chrono::milliseconds kDefaultRoomWait{1000};

  // One connection's entry, owned by its session (one thread at a time).
  class Waiter : private noncopyable {
   public:
    // `list` must outlive the waiter. `cut` ends the connection's wait from
    // another thread (shuts the connection down, so that its read returns);
    // it is called with the list's lock held, so it must not block for long
    // nor call back into the list.
    Waiter(WaitingConnections& list, std::function<void()> cut);
    // Leaves the list when still in it.
    ~Waiter();

    // Enters the connection, from now on waiting for a request of `client`
    // (its ConnectionPeer::Key, which must stay alive and unchanged until
    // Leave).
    void Enter(const std::string& client);
    // Ends the wait. False when the connection was cut meanwhile: it has
    // given its place up, and ends without an answer whatever arrived.
    bool Leave();

   private:
    friend class WaitingConnections;

    WaitingConnections& list_;
    const std::function<void()> cut_;
    // Guarded by the list's lock.
    const std::string* client_ = nullptr;
    std::chrono::steady_clock::time_point since_;
    Waiter* prev_ = nullptr;
    Waiter* next_ = nullptr;
    bool entered_ = false;
    bool was_cut_ = false;
  };

  // What MakeRoom did.
  struct Room {
    // A connection was cut; `client` is its client's key.
    bool cut = false;
    std::string client;
    // `room` answered true before the wait was over.
    bool made = false;
  };

  WaitingConnections() = default;

  // Cuts one waiting connection to make room for a newcomer: of the client
  // that `slots` counts with the most connections, the one that has waited
  // longest. Then waits up to `wait` until `room` answers true, which the
  // listener's count of its sessions decides once the cut session has ended
  // (PlaceFreed wakes the wait). `room` reads that count as a sequentially
  // consistent atomic, which a session lowers (likewise) before it calls
  // PlaceFreed. Nothing is cut when no connection waits. Called by the
  // listener's thread.
  Room MakeRoom(ClientSlots& slots, const std::function<bool()>& room,
                std::chrono::milliseconds wait = kDefaultRoomWait);
  // Tells a MakeRoom that waits that a session has ended and its place may
  // be free. Called by the listener's sessions as they end.
  void PlaceFreed();
  // The connections waiting now.
  size_t Count();

  // The text of the log line, after the listener's name, about the
  // connections of the client `described` cut for newcomers (`due`, from a
  // RefusalReport that counts MakeRoom's cuts by client).
  static std::string CutText(const RefusalReport::Due& due, const std::string& described);

 private:
  // Takes `waiter` out of the list. Under mutex_.
  void UnlinkLocked(Waiter& waiter);

  // Protects the list and every entered waiter's fields.
  std::mutex mutex_;
  std::condition_variable freed_;  // a session ended: MakeRoom looks again
  // Entered waiters, the longest-waiting first.
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
  size_t count_ = 0;
  // MakeRoom calls waiting for a place; PlaceFreed takes the lock only when
  // one does.
  std::atomic<int> room_waiters_{0};
};
