// waiting_connections.h -- the connections of a listener that wait on their clients, and the one
// of them that gives its place up when a newcomer finds the listener full.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "foundation/min_rate_check.h"
#include "foundation/refusal_report.h"
#include "platform/noncopyable.h"
#include "platform/send_progress.h"

class ClientSlots;

// How long a reply may wait on its client, and how slowly it may go.
struct ReplyLimits {
  // A reply whose client has taken none of it for this long (none of what
  // was sent was acknowledged, while some of it still waits) waits on its
  // client: a full listener may give its place to a newcomer. Clients
  // that take their replies acknowledge them within round trips.
  std::chrono::milliseconds stall_time{2000};
  // A reply whose client takes fewer than `min_rate` bytes a second over
  // the last `min_rate_seconds` ends, whatever the listener's fill (the
  // floor an update run applies to its own downloads). Either 0 or less:
  // no floor.
  int64_t min_rate = 1024;
  int min_rate_seconds = 60;
};

// A full listener that only turned newcomers away would let a crowd of
// clients, each within its own limit, hold every place with connections
// that wait on their clients and keep everyone else out for as long as it
// likes: connections that ask for nothing (sent nothing yet, trickle a
// header, or wait idle between requests), and replies that their clients
// take slowly or never. So a connection says when it waits for a request
// (before its first, between two, and during its TLS handshake) and when it
// sends a reply, whose progress its sends show it (SendWatch), and a full
// listener cuts one that waits on its client to make room for the
// newcomer:
// - first one that waits for a request, for longer than a request takes on
//   its way (a new connection's first, a kept-alive one's next): of the
//   client that holds the most connections, its longest-waiting;
// - when none does, a reply that its client has taken nothing of for a
//   while (ReplyLimits::stall_time) as the daemon waits for room to send
//   more, of another client: of the client that holds the most, the one
//   its client took nothing of longest. A reply that its client takes as
//   it comes is never cut. Nor is a reply of a client that holds no more
//   connections than the newcomer's, while a reply of the newcomer's client
//   was cut for waiting on it within the last minute: a crowd that never
//   reads does not trade places among itself, whether its clients hold many
//   connections each or one, and its churn does not use up the replies a
//   newcomer may take.
// Apart from a full listener, a reply whose client takes fewer than
// ReplyLimits::min_rate bytes a second over min_rate_seconds ends, so that
// no connection is held for hours a few bytes at a time.
//
// A cut never makes the listener wait: the cut connection's place passes
// to the newcomer at once in the listener's counts (Room), and the
// newcomer's session waits for the cut session to give it up (Place::Wait)
// before it reads anything, so that the listener never serves more
// connections than its limit.
//
// Saying that it waits costs a connection no lock, only its own atomics, as
// it does for every request: each session's Waiter is listed once, when it
// is made, and only a full listener looks through the list. Safe from any
// thread. Lock order: the list's lock, then ClientSlots' own and whatever a
// waiter's cut takes (a socket's); nothing holds those while it makes or
// destroys a Waiter, or passes a place on.
class WaitingConnections : private noncopyable {
 public:
  // A connection that has waited for a request for less than this is not
  // waiting on its client yet: a new connection's request is on its way,
  // and a kept-alive one's next request follows its reply at once. Cutting
  // it would cost a client that asks as it should its connection whenever a
  // newcomer came in that moment.
  static constexpr std::chrono::milliseconds kRequestOnItsWay{500};

  // A cut connection's place, which its newcomer takes over in the
  // listener's counts and waits for.
  class Place : private noncopyable {
   public:
    // The listener counts the newcomer in the cut connection's place. False
    // when that connection's session has freed the place first and counted
    // itself out: the newcomer takes a free place then.
    bool Take();
    // Waits until the cut connection's session has given the place up.
    // Called by the newcomer's session before it reads anything.
    void Wait();
    // The place is free: the cut connection is closed. True when the
    // newcomer has taken the place over (Take), so that the cut session must
    // not count itself out. Called once, by the cut session
    // (Waiter::PassPlaceOn).
    bool Free();

   private:
    std::mutex mutex_;  // protects taken_ and free_
    std::condition_variable freed_;
    bool taken_ = false;
    bool free_ = false;
  };

  // What MakeRoom made: the place the newcomer takes, and whose it was.
  struct Room {
    std::shared_ptr<Place> place;  // null: no connection gave its place up
    // The connection cut was of root or the daemon's own user
    // (ConnectionPeer::IsRootOrOwnUser).
    bool fromRoot = false;
    explicit operator bool() const { return place != nullptr; }
  };

  // One session's place in the list, for the connection it serves at a
  // time. Used by the session's own thread, except for the cut. As a
  // SendWatch, it watches the session's reply (BeginReply to EndReply).
  class Waiter : public SendWatch, private noncopyable {
   public:
    // Lists the waiter in `list`, which must outlive it. `cut` ends the
    // connection's wait from another thread (shuts the connection down, so
    // that its read or send returns); it is called with the list's lock
    // held, so it must not block for long nor call back into the list.
    Waiter(WaitingConnections& list, std::function<void()> cut);
    // Takes the waiter off the list; frees a place still promised, so that
    // no newcomer waits for ever.
    ~Waiter() override;

    // The connection waits for a request of `client` (its
    // ConnectionPeer::Key, which must stay alive and unchanged until Leave;
    // `root`: ConnectionPeer::IsRootOrOwnUser) from now on.
    void Enter(const std::string& client, bool root);
    // Ends the wait. False when the connection was cut meanwhile: it has
    // given its place up, and ends without an answer whatever arrived.
    bool Leave();

    // The connection sends a reply to `client` (as for Enter) from now on;
    // the sends show the waiter their progress (Look).
    void BeginReply(const std::string& client, bool root);
    // Ends the reply. False when the connection was cut meanwhile: it ends
    // (its send has failed or will). A reply that Look gave up as too slow
    // is counted for the log here.
    bool EndReply();

    // The progress of the reply; false when its client takes it too slowly
    // (ReplyLimits::min_rate): the send gives it up.
    bool Look(Clock::time_point now, const SendProgress& progress) override;

    // Called once the session's connection is closed, before the session
    // counts itself out of the listener: true when the connection was cut
    // and its place now passes to the newcomer that the listener counted in
    // its stead (Place::Take): the session must not count itself out then.
    bool PassPlaceOn();

   private:
    friend class WaitingConnections;

    enum State : int { kOut, kWaiting, kReplying, kCut };

    // Sets what the listener reads of a wait, then the state (release).
    void Begin(State state, const std::string& client, bool root);
    // From `state` back to kOut; false when cut meanwhile.
    bool End(State state);

    WaitingConnections& list_;
    const std::function<void()> cut_;
    // Set by the session before it enters kWaiting or kReplying (release),
    // read by the listener only after it saw that state (acquire).
    std::atomic<const std::string*> client_{nullptr};
    std::atomic<bool> root_{false};
    // Steady clock ticks: when the wait for a request began, or the reply's
    // client last took some of it; and when the reply's sends last looked.
    std::atomic<int64_t> since_{0};
    std::atomic<int64_t> looked_{0};
    std::atomic<int> state_{kOut};
    // The reply's own, on the session's thread only.
    MinRateCheck rate_;
    int64_t acked_ = -1;     // the client's count at the last look; -1 before the first
    bool tooSlow_ = false;   // Look gave the reply up
    // The place promised to a newcomer by the cut; guarded by the list's
    // lock.
    std::shared_ptr<Place> successor_;
    // The list, guarded by the list's lock.
    Waiter* prev_ = nullptr;
    Waiter* next_ = nullptr;
  };

  // The connections of one listener, whose log lines begin with `prefix`
  // (its name and ": "), whose replies keep `limits`.
  explicit WaitingConnections(const std::string& prefix, const ReplyLimits& limits = {});

  // Cuts one connection that waits on its client to make room for a
  // newcomer of the client `newcomer` (whose slot `slots` counts already),
  // chosen as the class comment says. `othersOnly`: only a connection of a
  // client other than root and the daemon's own user makes room (every
  // place others may hold is taken). Never waits: the listener counts the
  // newcomer in the returned place (Place::Take), and its session waits for
  // it (Place::Wait). Empty when no connection may give its place up.
  // The places given up are logged by client, one line an interval at most
  // for each kind of cut, however fast newcomers come. Called by the
  // listener's thread, which alone hands sessions their connections.
  Room MakeRoom(ClientSlots& slots, const std::string& newcomer, bool othersOnly);
  // How many connections wait for a request now, for longer than a request
  // takes on its way (and may be cut).
  int Count();
  // How many replies wait on their clients now (and may be cut).
  int StalledReplies();

 private:
  using State = Waiter::State;
  // What ChooseLocked found.
  struct Choice {
    Waiter* waiter = nullptr;
    State state = Waiter::kOut;  // kWaiting or kReplying
  };

  // The connection to cut, chosen as MakeRoom says. Under mutex_.
  Choice ChooseLocked(ClientSlots& slots, const std::string& newcomer, bool othersOnly);
  // True when `waiter` waits for a request, and has for longer than a
  // request takes on its way, at `now`.
  bool WaitsLocked(const Waiter& waiter, int64_t now) const;
  // True when `waiter` is a reply that waits on its client at `now`.
  bool StalledLocked(const Waiter& waiter, int64_t now) const;
  // Remembers that a reply of `client` was cut at `now` (seconds, see
  // RefusalReport::MonotonicSeconds) for waiting on it. Listener's thread.
  void RememberReplyCut(const std::string& client, int64_t now);
  // Counts a reply ended too slow, for the log. Any thread.
  void CountTooSlow(const std::string& client);

  const std::string prefix_;  // the start of the listener's log lines
  const ReplyLimits limits_;
  // The connections cut for newcomers, and the replies ended too slow, by
  // client, for the log.
  RefusalReport cuts_;
  RefusalReport replyCuts_;
  RefusalReport tooSlow_;
  // Protects the list of waiters, their successors and replyCutAt_.
  std::mutex mutex_;
  Waiter* head_ = nullptr;
  // When a reply of each client was last cut for waiting on it, for a
  // minute, of 4096 clients at most.
  std::unordered_map<std::string, int64_t> replyCutAt_;
};
