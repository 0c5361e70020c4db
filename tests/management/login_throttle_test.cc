// Tests of the log-in throttle with times of our choosing: which attempts wait, how long, and
// whose.
#include "management/login_throttle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using namespace std::chrono_literals;
using Clock = LoginThrottle::Clock;

class LoginThrottleTest : public ::testing::Test {
 protected:
  // One attempt of `client` at the current time that turns out wrong:
  // takes its turn, moves the clock past the wait, records the failure.
  // Returns the wait.
  Clock::duration FailOnce(const std::string& client) {
    const LoginThrottle::Turn turn = throttle_.Reserve(client, now_);
    EXPECT_TRUE(turn.check);
    now_ += turn.wait;
    throttle_.Failed(client, now_);
    return turn.wait;
  }

  LoginThrottle throttle_;
  Clock::time_point now_ = Clock::now();
};

TEST_F(LoginThrottleTest, AfterFiveFailuresEachAttemptWaitsTwiceAsLongUpToTenSeconds) {
  const Clock::duration expected[] = {0s, 0s, 0s, 0s, 0s, 1s, 2s, 4s, 8s, 10s, 10s};
  for (size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(FailOnce("203.0.113.9"), expected[i]) << "attempt " << i + 1;
  }
  // Others are not slowed, the client whose password was right at last is
  // forgotten.
  EXPECT_EQ(throttle_.Reserve("uid 0", now_).wait, Clock::duration::zero());
  const LoginThrottle::Turn turn = throttle_.Reserve("203.0.113.9", now_);
  now_ += turn.wait;
  throttle_.Succeeded("203.0.113.9");
  EXPECT_EQ(FailOnce("203.0.113.9"), Clock::duration::zero());
}

TEST_F(LoginThrottleTest, AttemptsSentSideBySideQueueAndThoseTooFarBehindAreNotChecked) {
  for (int i = 0; i < LoginThrottle::kFreeFailures; ++i) FailOnce("uid 65534");
  // Forty attempts at once: one turn a second from the next one on; the
  // turns beyond ten seconds ahead are refused after the longest wait.
  int checked = 0;
  for (int i = 0; i < 40; ++i) {
    const LoginThrottle::Turn turn = throttle_.Reserve("uid 65534", now_);
    if (turn.check) {
      EXPECT_EQ(turn.wait, std::chrono::seconds(1 + checked));
      ++checked;
    } else {
      EXPECT_EQ(turn.wait, LoginThrottle::kMaxDelay);
    }
  }
  EXPECT_EQ(checked, 10);
}

TEST_F(LoginThrottleTest, AMinuteWithoutFailuresForgetsThem) {
  for (int i = 0; i < LoginThrottle::kFreeFailures - 1; ++i) FailOnce("uid 1000");
  now_ += LoginThrottle::kForgetAfter;
  // Four more are free again: the count started anew.
  for (int i = 0; i < LoginThrottle::kFreeFailures - 1; ++i) {
    EXPECT_EQ(FailOnce("uid 1000"), Clock::duration::zero()) << i;
  }
  FailOnce("uid 1000");
  EXPECT_GT(throttle_.Reserve("uid 1000", now_).wait, Clock::duration::zero());
  now_ += LoginThrottle::kForgetAfter;
  EXPECT_EQ(throttle_.Reserve("uid 1000", now_).wait, Clock::duration::zero());
}

// Many clients cannot grow the table without bound, and the newest keep
// their count while the oldest make room.
TEST_F(LoginThrottleTest, ManyClientsKeepTheNewestSlowed) {
  for (size_t i = 0; i < 3 * LoginThrottle::kMaxClients; ++i) {
    throttle_.Failed("198.51.100." + std::to_string(i), now_);
    now_ += 1us;
  }
  for (int i = 0; i < LoginThrottle::kFreeFailures; ++i) FailOnce("uid 65534");
  EXPECT_GT(throttle_.Reserve("uid 65534", now_).wait, Clock::duration::zero());
}

}  // namespace
