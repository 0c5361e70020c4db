// MinRateCheck -- whether a transfer moved at least a minimum number of bytes
// a second over the last window of seconds, judged from its byte count as its
// own loop sees it (a download's bytes received, a reply's bytes its client
// has taken), with a fixed table and no work per piece.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>

class MinRateCheck {
 public:
  using Clock = std::chrono::steady_clock;

  // The window is cut into this many slots; a transfer below the minimum is
  // found at most two slots (4% of the window) and one sample late.
  static constexpr int kSlots = 50;

  // A check of `bytesPerSecond` over `windowSeconds`; either 0 or less: a
  // check that never fails.
  MinRateCheck(int64_t bytesPerSecond, int windowSeconds);

  // The window starts at `start`, the moment the request went out, with
  // `received` bytes counted so far. Until a window has passed since then
  // nothing is judged: a transfer younger than the window never fails.
  void Start(Clock::time_point start, int64_t received);

  // Takes the count `received` (all bytes so far, never going down) at
  // `now`, no earlier than the last sample. True when the bytes received
  // over a stretch of at least the window, ending now, are fewer than the
  // minimum times the window: the transfer is too slow. Never true before
  // Start or for a check that never fails. Cheap: a division per call, a
  // look over the table once per slot.
  bool TooSlow(Clock::time_point now, int64_t received);

  // The bytes of the stretch TooSlow judged last (for the failure's text).
  int64_t judgedBytes() const { return judgedBytes_; }

 private:
  // A count taken at the first sample of a slot.
  struct Mark {
    Clock::time_point at;
    int64_t received = 0;
  };

  int64_t minBytes_ = 0;  // the minimum times the window; 0: never fails
  Clock::duration window_{};
  Clock::duration slot_{};  // the window / kSlots
  bool started_ = false;
  Clock::time_point start_;
  int64_t lastSlot_ = 0;  // the slot of the newest mark
  // The newest kSlots + 2 marks, in a ring: the oldest lies at least a
  // window before the newest, so a stretch of at least a window is at hand.
  std::array<Mark, kSlots + 2> marks_{};
  int newest_ = 0;  // index of the newest mark
  int count_ = 0;   // marks held
  int64_t judgedBytes_ = 0;
};
