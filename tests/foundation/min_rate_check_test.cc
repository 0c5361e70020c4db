// Tests of the minimum-rate check on made-up arrival times: bursts that
// average under the minimum fail within the window and a slot or two, a
// transfer younger than the window is never judged, and one at or above the
// minimum never fails, however its bytes are spread.
#include "foundation/min_rate_check.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace {

using Clock = MinRateCheck::Clock;
using std::chrono::milliseconds;

TEST(MinRateCheckTest, JudgesTheLastWindowOnly) {
  struct Case {
    const char* name;
    int rate;    // bytes a second
    int window;  // seconds
    // Bytes arriving in the 10 ms step that starts at `ms` after the start.
    std::function<int64_t(int64_t ms)> arrivals;
    int64_t failsAtMs;  // -1: never within the run
  };
  const int64_t runMs = 40000;
  const std::vector<Case> cases = {
      // A slow sender's bursts, scaled: a burst below the window's minimum every
      // six seconds against 1,000 a second over seven. A judge of the last
      // few seconds is reset by each burst; the window is not.
      {"bursts averaging under the minimum", 1000, 7,
       [](int64_t ms) -> int64_t { return ms % 6000 == 0 ? 5500 : 0; }, 7000},
      {"nothing after the answer's first bytes", 1000, 2,
       [](int64_t ms) -> int64_t { return ms == 0 ? 100 : 0; }, 2000},
      {"steady, just under", 1000, 3, [](int64_t) -> int64_t { return 9; }, 3000},
      {"steady at the minimum", 1000, 3, [](int64_t) -> int64_t { return 10; }, -1},
      // Every window holds a whole burst of the window's minimum.
      {"bursts of the minimum, more often than the window", 1000, 7,
       [](int64_t ms) -> int64_t { return ms % 6000 == 0 ? 7000 : 0; }, -1},
      // Fast for a while, then stalled: the fast part ages out of the window.
      {"fast, then nothing", 1000, 5, [](int64_t ms) -> int64_t { return ms < 10000 ? 100000 : 0; },
       15000},
      // The first bytes come late, but within the window.
      {"a slow start within the window", 1000, 5,
       [](int64_t ms) -> int64_t { return ms == 4000 ? 50000 : 0; }, 9000},
      {"no minimum", 0, 5, [](int64_t) -> int64_t { return 0; }, -1},
      {"no window", 1000, 0, [](int64_t) -> int64_t { return 0; }, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MinRateCheck check(c.rate, c.window);
    const Clock::time_point start{std::chrono::hours(1)};
    check.Start(start, 0);
    int64_t received = 0;
    int64_t failedAt = -1;
    for (int64_t ms = 0; ms < runMs; ms += 10) {
      received += c.arrivals(ms);
      if (check.TooSlow(start + milliseconds(ms), received)) {
        failedAt = ms;
        break;
      }
    }
    if (c.failsAtMs < 0) {
      EXPECT_EQ(failedAt, -1);
      continue;
    }
    // Never before the window is over; then within two slots and a step.
    const int64_t slotMs = c.window * 1000 / MinRateCheck::kSlots;
    EXPECT_GE(failedAt, c.failsAtMs);
    EXPECT_LE(failedAt, c.failsAtMs + 2 * slotMs + 10);
    EXPECT_LT(check.judgedBytes(), int64_t{c.rate} * c.window);
  }
}

// A fetch loop that looks rarely (a sink that blocked, a loaded machine)
// skips slots; the stretch judged still covers at least the window, so the
// bytes of its start are not lost and a transfer at the minimum holds.
TEST(MinRateCheckTest, RareSamplesNeverShortenTheWindow) {
  MinRateCheck check(1000, 4);
  const Clock::time_point start{std::chrono::hours(1)};
  check.Start(start, 0);
  int64_t received = 0;
  // 1,000 bytes a second, looked at every 1.3 s, and once after 3 s.
  for (const int64_t ms : {1300, 2600, 5600, 6900, 8200, 9500, 12500, 13800}) {
    received = ms;
    EXPECT_FALSE(check.TooSlow(start + milliseconds(ms), received)) << ms;
  }
  // Then nothing: the window ending at the next look holds too little.
  EXPECT_TRUE(check.TooSlow(start + milliseconds(19000), received));
}

TEST(MinRateCheckTest, NothingIsJudgedBeforeStart) {
  MinRateCheck check(1000, 1);
  const Clock::time_point start{std::chrono::hours(1)};
  EXPECT_FALSE(check.TooSlow(start + std::chrono::seconds(5), 0));
  EXPECT_FALSE(check.TooSlow(start + std::chrono::seconds(10), 0));
}

}  // namespace
