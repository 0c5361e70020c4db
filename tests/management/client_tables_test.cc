// Every table keyed by client, flooded with far more clients than it may hold within one minute:
// none grows past its named bound, and each still does its work at the bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "foundation/client_slots.h"
#include "foundation/refusal_report.h"
#include "management/login_throttle.h"

namespace {

using namespace std::chrono_literals;

// A client name per number, as ConnectionPeer::Key writes remote ones.
std::string Client(size_t i) { return "2001:db8:" + std::to_string(i) + "::/64"; }

TEST(ClientTablesTest, EachStaysWithinItsBoundAndKeepsWorkingThere) {
  RefusalReport report;
  ClientSlots slots(1);
  LoginThrottle throttle;
  const LoginThrottle::Clock::time_point start = LoginThrottle::Clock::now();
  size_t pooledLines = 0;  // lines due for the refusals beyond the bound

  struct Table {
    std::string name;
    size_t bound;
    size_t clients;                         // new clients within the minute
    std::function<void(size_t)> add;        // one event of client i
    std::function<size_t()> tracked;        // the clients the table holds
    std::function<void()> worksAtTheBound;  // checks with the table full
  };
  const Table tables[] = {
      {"refusal report", RefusalReport::kMaxClients, 1000000,
       [&](size_t i) {
         const RefusalReport::Due due = report.Count(Client(i), 100);
         // The first refusal of each client counted one by one has its line;
         // those beyond share one line for the minute.
         if (i < RefusalReport::kMaxClients) {
           ASSERT_EQ(due.count, 1u) << i;
           ASSERT_FALSE(due.pooled) << i;
         } else {
           ASSERT_TRUE(due.pooled) << i;
           pooledLines += due ? 1 : 0;
         }
       },
       [&] { return report.Tracked(); },
       [&] {
         EXPECT_EQ(pooledLines, 1u);
         // A client counted one by one keeps its own rhythm: silent within
         // the minute, its count since at the next line.
         EXPECT_FALSE(report.Count(Client(7), 130));
         EXPECT_EQ(report.Count(Client(7), 160).count, 2u);
         // A minute on, the clients quiet since their line make room for new
         // ones; once those fill the table again, the pool's next line
         // carries every refusal it counted since its first.
         for (size_t i = 1; i < RefusalReport::kMaxClients; ++i) {
           ASSERT_EQ(report.Count(Client(2000000 + i), 160).count, 1u) << i;
         }
         const RefusalReport::Due due = report.Count(Client(3000000), 160);
         EXPECT_TRUE(due.pooled);
         EXPECT_EQ(due.count, 1000000u - RefusalReport::kMaxClients);
       }},
      // Only a client that holds a slot has an entry: the listener's own
      // limit on its connections bounds the table.
      {"client slots", 1, 1000000,
       [&](size_t i) {
         // Each client's connection ends as the next one's comes.
         if (i > 0) slots.Give(Client(i - 1));
         ASSERT_TRUE(slots.Take(Client(i), 100).taken);
         ASSERT_FALSE(slots.Take(Client(i), 100).taken);  // one per client
       },
       [&] { return slots.Tracked(); },
       [&] {
         // The refusals of a million clients share the report's bound too:
         // the newest one's is pooled, and the first one's counted alone.
         ASSERT_TRUE(slots.Take("uid 0", 100).taken);
         const ClientSlots::Admission refused = slots.Take("uid 0", 100);
         EXPECT_FALSE(refused.taken);
         EXPECT_TRUE(refused.report.pooled);
         ASSERT_TRUE(slots.Take(Client(1), 100).taken);
         EXPECT_FALSE(slots.Take(Client(1), 100).report);
         EXPECT_EQ(slots.Tracked(), 3u);
       }},
      // Counted one by one up to its bound, and together beyond it.
      {"log-in throttle", LoginThrottle::kMaxClients, 3 * LoginThrottle::kMaxClients,
       [&](size_t i) {
         const auto now = start + std::chrono::microseconds(i);
         throttle.Failed(Client(i), throttle.Reserve(Client(i), false, now), now);
       },
       [&] { return throttle.Tracked(); },
       [&] {
         // A local guesser is slowed after its free attempts, and root, a
         // newcomer too, is not: the newcomers beyond the bound, slowed
         // together, slow neither.
         auto now = start + 1s;
         for (int i = 0; i < LoginThrottle::kFreeAttempts; ++i) {
           const LoginThrottle::Turn turn = throttle.Reserve("uid 65534", true, now);
           EXPECT_EQ(turn.wait, 0s);
           throttle.Failed("uid 65534", turn, now);
         }
         EXPECT_GT(throttle.Reserve("uid 65534", true, now).wait, 0s);
         EXPECT_EQ(throttle.Reserve("uid 0", true, now).wait, 0s);
         EXPECT_FALSE(throttle.Reserve(Client(4 * LoginThrottle::kMaxClients), false, now).check);
       }},
  };
  for (const Table& table : tables) {
    SCOPED_TRACE(table.name);
    size_t most = 0;
    for (size_t i = 0; i < table.clients; ++i) {
      table.add(i);
      if (::testing::Test::HasFatalFailure()) return;
      most = std::max(most, table.tracked());
    }
    EXPECT_EQ(most, table.bound);
    table.worksAtTheBound();
  }
}

}  // namespace
