// Tests of the log-in throttle with times of our choosing: which attempts wait, how long, and
// whose.
#include "management/login_throttle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = LoginThrottle::Clock;

class LoginThrottleTest : public ::testing::Test {
 protected:
  // One attempt of `client` at the current time that turns out wrong:
  // takes its turn, moves the clock past the wait, records the failure.
  // Returns the wait.
  Clock::duration FailOnce(const std::string& client) {
    const LoginThrottle::Turn turn = throttle_.Reserve(client, false, now_);
    EXPECT_TRUE(turn.check);
    now_ += turn.wait;
    throttle_.Failed(client, turn, now_);
    return turn.wait;
  }

  // The waits of `count` attempts of `client` sent at once, -1 s for those
  // refused unchecked.
  std::vector<Clock::duration> Burst(const std::string& client, int count) {
    std::vector<Clock::duration> waits;
    for (int i = 0; i < count; ++i) {
      const LoginThrottle::Turn turn = throttle_.Reserve(client, false, now_);
      waits.push_back(turn.check ? turn.wait : Clock::duration(-1s));
      if (!turn.check) {
        EXPECT_EQ(turn.wait, LoginThrottle::kMaxDelay);
      }
    }
    return waits;
  }

  LoginThrottle throttle_;
  Clock::time_point now_ = Clock::now();
};

TEST_F(LoginThrottleTest, AfterFiveFailuresEachAttemptWaitsTwiceAsLongUpToTenSeconds) {
  const Clock::duration expected[] = {0s, 0s, 0s, 0s, 0s, 1s, 2s, 4s, 8s, 10s, 10s};
  for (size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(FailOnce("203.0.113.9"), expected[i]) << "attempt " << i + 1;
  }
  // Others are not slowed; the client whose password was right at last is
  // forgotten.
  EXPECT_EQ(throttle_.Reserve("uid 0", true, now_).wait, Clock::duration::zero());
  const LoginThrottle::Turn turn = throttle_.Reserve("203.0.113.9", false, now_);
  now_ += turn.wait;
  throttle_.Succeeded("203.0.113.9");
  EXPECT_EQ(FailOnce("203.0.113.9"), Clock::duration::zero());
}

// Attempts sent side by side count from the moment they ask: a burst gets
// the same five free turns as attempts one after another, the later ones
// wait, and those whose turn lies beyond ten seconds are not checked.
TEST_F(LoginThrottleTest, AttemptsSentSideBySideGetNoMoreFreeTurns) {
  const std::vector<Clock::duration> waits = Burst("uid 65534", 40);
  const std::vector<Clock::duration> expected = {0s, 0s, 0s, 0s, 0s, 1s, 3s, 7s};
  ASSERT_EQ(waits.size(), 40u);
  for (size_t i = 0; i < waits.size(); ++i) {
    EXPECT_EQ(waits[i], i < expected.size() ? expected[i] : Clock::duration(-1s)) << i;
  }
  // Another client is not slowed by the burst.
  EXPECT_EQ(Burst("uid 0", 1).front(), Clock::duration::zero());
}

TEST_F(LoginThrottleTest, TheForgetTimeWithoutAttemptsForgetsThem) {
  for (int i = 0; i < LoginThrottle::kFreeAttempts - 1; ++i) FailOnce("uid 1000");
  now_ += LoginThrottle::kForgetAfter;
  // Four more are free again: the count started anew.
  for (int i = 0; i < LoginThrottle::kFreeAttempts - 1; ++i) {
    EXPECT_EQ(FailOnce("uid 1000"), Clock::duration::zero()) << i;
  }
  FailOnce("uid 1000");
  EXPECT_GT(throttle_.Reserve("uid 1000", true, now_).wait, Clock::duration::zero());
  // The forget time after the last turn, not after the last reservation's time.
  now_ += LoginThrottle::kForgetAfter + LoginThrottle::kFirstDelay;
  EXPECT_EQ(throttle_.Reserve("uid 1000", true, now_).wait, Clock::duration::zero());
}

// The first failure that slows the client is reported once.
TEST_F(LoginThrottleTest, TheSlowingIsReportedOnce) {
  std::vector<bool> reported;
  for (int i = 0; i < 8; ++i) {
    const LoginThrottle::Turn turn = throttle_.Reserve("uid 1000", true, now_);
    now_ += turn.wait;
    reported.push_back(throttle_.Failed("uid 1000", turn, now_));
  }
  EXPECT_EQ(reported, std::vector<bool>({false, false, false, false, true, false, false, false}));
}

// Requests that name a session wait only while their client is slowed:
// a client's requests in its open sessions never count and never wait, a
// slowed client's requests wait their turn before their id is looked up,
// and only the right password forgets the client before its forget time is up.
TEST_F(LoginThrottleTest, RequestsNamingASessionWaitOnlyWhileTheirClientIsSlowed) {
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(throttle_.ReserveIfSlowed("uid 1000", true, now_), std::nullopt) << i;
  }
  EXPECT_EQ(throttle_.Tracked(), 0u);
  // Attempts below the free ones do not slow the requests either.
  for (int i = 0; i < LoginThrottle::kFreeAttempts - 1; ++i) FailOnce("uid 1000");
  EXPECT_EQ(throttle_.ReserveIfSlowed("uid 1000", true, now_), std::nullopt);
  FailOnce("uid 1000");
  // Slowed: each request takes a turn, spaced as log-ins are.
  const std::optional<LoginThrottle::Turn> first =
      throttle_.ReserveIfSlowed("uid 1000", true, now_);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->wait, LoginThrottle::kFirstDelay);
  const std::optional<LoginThrottle::Turn> second =
      throttle_.ReserveIfSlowed("uid 1000", true, now_);
  ASSERT_TRUE(second.has_value());
  EXPECT_GT(second->wait, first->wait);
  // Another client's requests are not touched.
  EXPECT_EQ(throttle_.ReserveIfSlowed("uid 0", true, now_), std::nullopt);
  throttle_.Succeeded("uid 1000");
  EXPECT_EQ(throttle_.ReserveIfSlowed("uid 1000", true, now_), std::nullopt);
  // The forget time after its last attempt, a slowed client is forgotten too.
  for (int i = 0; i < LoginThrottle::kFreeAttempts; ++i) FailOnce("uid 65534");
  ASSERT_TRUE(throttle_.ReserveIfSlowed("uid 65534", true, now_).has_value());
  now_ += LoginThrottle::kForgetAfter + LoginThrottle::kMaxDelay;
  EXPECT_EQ(throttle_.ReserveIfSlowed("uid 65534", true, now_), std::nullopt);
}

// A table full of clients that are still counted forgets none of them:
// the newcomers beyond it share one entry, slowed as one client, while a
// client counted on its own by need (a local user, a connection that has
// shown a session) gets an entry of its own beyond the bound. Once the
// counted clients are forgotten, a newcomer has its own entry again.
TEST_F(LoginThrottleTest, AFullTableCountsNewcomersTogetherAndForgetsNoOne) {
  const std::string slowed = "2001:db8:ffff::/64";
  for (int i = 0; i < LoginThrottle::kFreeAttempts; ++i) FailOnce(slowed);
  for (size_t i = 1; i < LoginThrottle::kMaxClients; ++i) {
    ASSERT_EQ(throttle_.Reserve("198.51.100." + std::to_string(i), false, now_).wait,
              Clock::duration::zero())
        << i;
  }
  ASSERT_EQ(throttle_.Tracked(), LoginThrottle::kMaxClients);
  // The guesser counted first is still slowed.
  now_ += 2s;
  const std::optional<LoginThrottle::Turn> turn = throttle_.ReserveIfSlowed(slowed, false, now_);
  ASSERT_TRUE(turn.has_value());
  EXPECT_FALSE(turn->shared);
  EXPECT_GT(throttle_.Reserve(slowed, false, now_).wait, Clock::duration::zero());

  // Each newcomer's attempt is one more of the shared entry: five free
  // ones in all, then turns, and its made-up session ids wait for them too.
  std::vector<Clock::duration> waits;
  for (int i = 0; i < 8; ++i) {
    const LoginThrottle::Turn t =
        throttle_.Reserve("2001:db8:" + std::to_string(i) + "::/64", false, now_);
    EXPECT_TRUE(t.shared);
    waits.push_back(t.check ? t.wait : Clock::duration(-1s));
    throttle_.Failed("2001:db8:" + std::to_string(i) + "::/64", t, now_);
  }
  EXPECT_EQ(waits, std::vector<Clock::duration>({0s, 0s, 0s, 0s, 0s, 1s, 3s, 7s}));
  const std::optional<LoginThrottle::Turn> id =
      throttle_.ReserveIfSlowed("2001:db8:99::/64", false, now_);
  ASSERT_TRUE(id.has_value());
  EXPECT_TRUE(id->shared);
  EXPECT_FALSE(id->check);
  // A right password of one newcomer does not free the others.
  throttle_.Succeeded("2001:db8:0::/64");
  EXPECT_TRUE(throttle_.ReserveIfSlowed("2001:db8:0::/64", false, now_).has_value());
  EXPECT_EQ(throttle_.Tracked(), LoginThrottle::kMaxClients);

  // Local users and connections with a session are counted on their own.
  for (const char* own : {"uid 0", "uid 1000"}) {
    const LoginThrottle::Turn t = throttle_.Reserve(own, true, now_);
    EXPECT_FALSE(t.shared) << own;
    EXPECT_EQ(t.wait, Clock::duration::zero()) << own;
    EXPECT_EQ(throttle_.ReserveIfSlowed(own, true, now_), std::nullopt) << own;
  }
  EXPECT_EQ(throttle_.Tracked(), LoginThrottle::kMaxClients + 2);

  // Once the clients counted then are forgotten, they leave the table a
  // few a second, however many came together: newcomers get entries of
  // their own (and their free attempts) at a pace that refills the table
  // over the forget time, not all at once; within about that time every
  // forgotten client has left.
  now_ += LoginThrottle::kForgetAfter + LoginThrottle::kMaxDelay;
  const size_t perSecond = LoginThrottle::kMaxClients * 1000 /
                               static_cast<size_t>(LoginThrottle::kForgetAfter.count()) +
                           1;
  size_t own = 0;
  size_t mostInASecond = 0;
  for (int second = 0; own < LoginThrottle::kMaxClients; ++second) {
    ASSERT_LT(second, 2 * LoginThrottle::kForgetAfter / 1s) << own << " newcomers have entries";
    size_t ownNow = 0;
    for (int i = 0; i < 200; ++i) {
      const std::string newcomer = "2001:db8:1:" + std::to_string(second * 200 + i) + "::/64";
      ownNow += throttle_.Reserve(newcomer, false, now_).shared ? 0 : 1;
    }
    mostInASecond = std::max(mostInASecond, ownNow);
    own += ownNow;
    now_ += 1s;
  }
  EXPECT_GE(mostInASecond, 1u);
  EXPECT_LE(mostInASecond, perSecond);
}

// A patient client comes back as soon as it is forgotten, each time with
// its free attempts again, and makes n attempts one after another in each
// visit: whatever n, it gets no more than one attempt checked per longest
// wait over its visits. Forgotten sooner, a visit of eight (the free five
// and turns 1, 2 and 4 s apart) would earn eight checks in 67 s.
TEST_F(LoginThrottleTest, AClientForgottenAndBackGetsNoMoreThanOneAttemptPerLongestWait) {
  for (int n = 1; n <= 14; ++n) {
    SCOPED_TRACE("visits of " + std::to_string(n) + " attempts");
    LoginThrottle throttle;
    const std::string client = "2001:db8:" + std::to_string(n) + "::/64";
    const Clock::time_point start = now_;
    Clock::time_point at = start;
    int checked = 0;
    for (int visit = 0; visit < 20; ++visit) {
      for (int i = 0; i < n; ++i) {
        const LoginThrottle::Turn turn = throttle.Reserve(client, false, at);
        ASSERT_TRUE(turn.check);
        ASSERT_TRUE(i >= LoginThrottle::kFreeAttempts || turn.wait == Clock::duration::zero())
            << "visit " << visit << " was not forgotten";
        at += turn.wait;
        throttle.Failed(client, turn, at);
        ++checked;
      }
      // Back at the first moment its attempts are free again.
      at += LoginThrottle::kForgetAfter;
    }
    // The visits up to the start of a next one, which would be free again.
    EXPECT_LE(checked * LoginThrottle::kMaxDelay, at - start);
  }
}

}  // namespace
