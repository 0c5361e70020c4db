// send_progress.h -- how far the peer of a TCP connection has taken what was sent to it, as the
// kernel knows it, and the watch of a send that waits for that peer.
#pragma once

#include <chrono>
#include <cstdint>

// What the kernel knows of the sending side of a connected TCP socket.
struct SendProgress {
  // Bytes the peer has acknowledged since the connection began; -1 when the
  // kernel cannot tell (not a TCP socket, or closed).
  int64_t acked = -1;
  // Some of what was sent still waits for the peer: sent and not yet
  // acknowledged, or not yet sent at all.
  bool pending = false;
};

// The progress of the connected TCP socket `descriptor`. Never fails: a
// socket the kernel cannot tell about gives acked -1. One system call.
SendProgress ReadSendProgress(int descriptor);

// Watches a send that waits for room because its peer does not take what it
// was sent: the sender shows it the connection's progress at least every
// kInterval while it waits, and gives the send up when it says so. A watch
// belongs to the thread that sends.
class SendWatch {
 public:
  using Clock = std::chrono::steady_clock;

  // Longest time between two looks of a waiting send: also the precision
  // with which a watch sees a peer stop or go on.
  static constexpr std::chrono::milliseconds kInterval{250};

  virtual ~SendWatch() = default;

  // The connection's `progress` at `now`. False gives the send up: it fails
  // as refused by the watch (see WaitForRoom).
  virtual bool Look(Clock::time_point now, const SendProgress& progress) = 0;
};

// The sender's side of a watch: shows it a connection's progress at most
// once every SendWatch::kInterval, however often the sender comes back.
// Belongs to the sending thread.
class SendLooks {
 public:
  // Shows `watch` the progress of the connected socket `descriptor` when an
  // interval has passed since the last look (the first time at once). False
  // when the watch gives the send up. A null watch is never shown anything.
  bool Look(int descriptor, SendWatch* watch);

 private:
  SendWatch::Clock::time_point looked_{};
};

// How a wait for room to send ended.
enum class RoomWait {
  kRoom,      // the socket takes more now (or has failed: the next send tells)
  kTimedOut,  // no room by the deadline
  kGivenUp,   // the watch gave the send up
};

// Waits until the connected socket `descriptor` has room to send, at most
// until `deadline`, showing `watch` (if any) the connection's progress
// through `looks` while it waits. For a sender that cannot come back from
// the kernel while it waits (one that hands its bytes to a library that
// blocks). Never throws.
RoomWait WaitForRoom(int descriptor, SendWatch::Clock::time_point deadline, SendWatch* watch,
                     SendLooks& looks);
