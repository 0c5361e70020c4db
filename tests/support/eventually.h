// eventually.h -- waiting in tests for a state that another thread or process brings about, with
// a deadline that only a program that never gets there reaches.
#pragma once

#include <algorithm>
#include <chrono>
#include <thread>

namespace testsupport {

// How long a test waits for a state that a working program reaches at once:
// far more than a loaded machine (CI beside other work, a sanitizer build)
// ever takes, so that only a broken program runs out of it. A test that
// passes waits no longer than the state takes.
constexpr std::chrono::seconds kStateWait{30};

// Polls `condition` until it holds (true) or `wait` has passed (then its
// last answer); the pauses between polls grow from 1 ms to 16 ms, so that a
// long wait costs the machine little.
template <typename Condition>
bool Eventually(Condition condition, std::chrono::milliseconds wait = kStateWait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto pause = std::chrono::milliseconds(1);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(pause);
    pause = std::min(2 * pause, std::chrono::milliseconds(16));
  }
  return true;
}

}  // namespace testsupport
