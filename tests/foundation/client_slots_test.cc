// ClientSlots and RefusalReport: the per-client limit, slots given back, and refusals reported
// once an interval per client with the count since, also across threads and floods of clients.
#include "foundation/client_slots.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "foundation/refusal_report.h"

namespace {

TEST(ClientSlotsTest, EachClientHoldsUpToItsLimitAndGetsSlotsBack) {
  ClientSlots slots(2);
  const int64_t now = 1000;
  EXPECT_TRUE(slots.Take("10.0.0.1", now).taken);
  EXPECT_TRUE(slots.Take("10.0.0.1", now).taken);
  const ClientSlots::Admission refused = slots.Take("10.0.0.1", now);
  EXPECT_FALSE(refused.taken);
  // Another client is not touched by the first one's share.
  EXPECT_TRUE(slots.Take("10.0.0.2", now).taken);
  EXPECT_EQ(slots.Held("10.0.0.1"), 2);
  EXPECT_EQ(slots.Held("10.0.0.2"), 1);

  slots.Give("10.0.0.1");
  EXPECT_TRUE(slots.Take("10.0.0.1", now).taken);
  for (int i = 0; i < 2; ++i) slots.Give("10.0.0.1");
  slots.Give("10.0.0.2");
  // A slot given back too often (or never taken) changes nothing.
  slots.Give("10.0.0.2");
  slots.Give("never-seen");
  EXPECT_EQ(slots.Held("10.0.0.1"), 0);
  EXPECT_EQ(slots.Held("10.0.0.2"), 0);
  EXPECT_TRUE(slots.Take("10.0.0.2", now).taken);
  EXPECT_EQ(slots.Held("10.0.0.2"), 1);
}

TEST(ClientSlotsTest, ZeroOrLessSetsNoLimit) {
  for (int perClient : {0, -5}) {
    ClientSlots slots(perClient);
    EXPECT_EQ(slots.PerClient(), 0);
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(slots.Take("10.0.0.1", 0).taken) << i;
    EXPECT_EQ(slots.Held("10.0.0.1"), 1000);
  }
}

// A client that keeps reopening while at its limit: its first refusal is
// reported, then one line per interval with every refusal since; giving a
// slot back and taking it again does not start a new report early.
TEST(ClientSlotsTest, RefusalsAreReportedOnceAnIntervalWithTheCountSince) {
  ClientSlots slots(1);
  ASSERT_TRUE(slots.Take("a", 0).taken);
  struct Step {
    int64_t at;
    int refusals;     // refusals of "a" at that time
    uint64_t report;  // what the last of them reports
  };
  const Step steps[] = {
      {0, 1, 1},                   // the first refusal at once
      {10, 500, 0},                // a flood within the minute: silent
      {59, 1, 0},   {60, 1, 502},  // a minute after the first line: everything since
      {61, 3, 0},   {200, 1, 4},   // quiet for long: the next one reports what was left
      {201, 1, 0},
  };
  for (const Step& step : steps) {
    uint64_t last = 99;
    for (int i = 0; i < step.refusals; ++i) {
      const ClientSlots::Admission admission = slots.Take("a", step.at);
      ASSERT_FALSE(admission.taken);
      if (i + 1 < step.refusals) {
        EXPECT_EQ(admission.report.count, 0u) << step.at;
      }
      last = admission.report.count;
    }
    EXPECT_EQ(last, step.report) << "at " << step.at;
    // The client's connection ends and it reconnects at once: no new line.
    slots.Give("a");
    ASSERT_TRUE(slots.Take("a", step.at).taken);
  }
  // Each client has a report of its own.
  ASSERT_TRUE(slots.Take("b", 201).taken);
  EXPECT_EQ(slots.Take("b", 201).report.count, 1u);
}

// A flood from ever new clients keeps the table bounded without losing
// the rhythm of a client that keeps being refused.
TEST(RefusalReportTest, ManyClientsDoNotSilenceOrDoubleAReport) {
  RefusalReport report(60);
  EXPECT_EQ(report.Count("steady", 0).count, 1u);
  for (int64_t t = 0; t < 600; ++t) {
    for (int i = 0; i < 50; ++i) {
      // Every new client is reported at its first refusal.
      ASSERT_EQ(report.Count('c' + std::to_string(t) + "." + std::to_string(i), t).count, 1u);
    }
    const uint64_t due = report.Count("steady", t + 1).count;
    if ((t + 1) % 60 == 0) {
      EXPECT_EQ(due, 60u) << t;
    } else {
      EXPECT_EQ(due, 0u) << t;
    }
  }
}

// Reports that share a name budget name no more clients an interval than
// it allows; the refusals of the clients they cannot name go into one
// line per report and interval, each refusal into exactly one line.
TEST(RefusalReportTest, ClientsBeyondTheNameBudgetShareOneLine) {
  ClientNameBudget names(2, 60);
  RefusalReport a(60, &names);
  RefusalReport b(60, &names);
  struct Step {
    int64_t at;
    RefusalReport* report;
    const char* client;
    uint64_t count;  // due now
    bool pooled;
  };
  const Step steps[] = {
      {0, &a, "x", 1, false},
      {0, &a, "y", 1, false},  // the budget's two names
      {0, &b, "z", 1, true},   // b's first shared line
      {0, &a, "w", 1, true},   // a's, apart from b's
      {0, &a, "v", 0, true},   // within the interval: counted
      {30, &a, "w", 0, false},
      // A new interval: names again for the first clients due, the shared
      // line for the rest, with every refusal since that no line counted.
      {60, &a, "w", 2, false},
      {60, &a, "x", 1, false},
      {60, &a, "y", 2, true},  // y's own and v's
      {60, &b, "z", 1, true},
  };
  for (const Step& step : steps) {
    const RefusalReport::Due due = step.report->Count(step.client, step.at);
    EXPECT_EQ(due.count, step.count) << step.client << " at " << step.at;
    if (due) {
      EXPECT_EQ(due.pooled, step.pooled) << step.client << " at " << step.at;
    }
  }
  EXPECT_EQ(RefusalReport::Due({3, true}).Subject("192.0.2.7"), RefusalReport::kSharedSubject);
  EXPECT_EQ(RefusalReport::Due({3, false}).Subject("192.0.2.7"), "192.0.2.7");
}

// Refusals from ever new clients and from clients that come back after
// more than an interval, or never: the lines due at a refusal and those
// Flush writes (once a second, then for a quiet stretch, then all at the
// stop) together count every refusal once, and two intervals of quiet
// leave nothing unwritten, whether the report names clients within a
// budget (folding the late ones into its shared line), names every key,
// or holds more clients than it counts one by one.
TEST(RefusalReportTest, EveryRefusalIsWrittenInOneLineWithinTwoIntervals) {
  struct Case {
    const char* name;
    bool budget;
    size_t clients;
  };
  const Case cases[] = {
      {"clients named within a budget", true, 3000},
      {"every key named", false, 3000},
      {"more clients than counted one by one", true, RefusalReport::kMaxClients + 900},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientNameBudget names(20, 60);
    uint64_t written = 0;
    uint64_t lateLines = 0;
    RefusalReport report(60, c.budget ? &names : nullptr,
                         [&](const std::string& key, const RefusalReport::Due& due) {
                           EXPECT_TRUE(due.pooled || !c.budget) << key;
                           EXPECT_GT(due.count, 0u);
                           written += due.count;
                           ++lateLines;
                         });
    uint64_t refused = 0;
    uint32_t seed = 7;
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
    int64_t t = 0;
    for (; t < 400; ++t) {
      // A few refusals a second from clients that come and go.
      for (int i = 0; i < 40; ++i) {
        const std::string client = "c" + std::to_string((next() >> 8) % c.clients);
        written += report.Count(client, t).count;
        ++refused;
      }
      report.Flush(t);
    }
    // Nobody comes back: two intervals later every count is out.
    for (; t < 400 + 2 * 60 + 1; ++t) report.Flush(t);
    EXPECT_GT(lateLines, 0u);
    EXPECT_EQ(written, refused);
    report.Flush(t, true);
    EXPECT_EQ(written, refused) << "counts were left for the stop";
  }
}

// At the stop, or when the report ends, what is held is written whether
// or not its line is due; a report without a late line writes nothing.
TEST(RefusalReportTest, TheStopWritesWhatIsHeld) {
  std::vector<std::pair<std::string, uint64_t>> lines;
  {
    RefusalReport report(60, nullptr, [&](const std::string& key, const RefusalReport::Due& due) {
      lines.emplace_back(key, due.count);
    });
    EXPECT_EQ(report.Count("out of descriptors", 0).count, 1u);
    EXPECT_EQ(report.Count("out of descriptors", 1).count, 0u);
    EXPECT_EQ(report.Count("out of descriptors", 2).count, 0u);
    report.Flush(30);
    EXPECT_TRUE(lines.empty());
    report.Flush(31, true);
    EXPECT_EQ(lines, (std::vector<std::pair<std::string, uint64_t>>{{"out of descriptors", 2}}));
    EXPECT_EQ(report.Count("out of descriptors", 32).count, 0u);
  }
  EXPECT_EQ(lines.size(), 2u) << "the report ended with a refusal unwritten";
  RefusalReport silent(60);
  silent.Count("x", 0);
  silent.Count("x", 1);
  silent.Flush(1000, true);
  EXPECT_EQ(silent.Count("x", 1001).count, 2u) << "without a late line, the next refusal carries";
}

// Every listener's per-client refusals draw on the process's one budget.
TEST(ClientSlotsTest, RefusalsOfAllListenersShareTheProcesssNameBudget) {
  ClientSlots release(1);
  ClientSlots management(1);
  const int64_t now = RefusalReport::MonotonicSeconds();
  int named = 0;
  int shared = 0;
  for (int i = 0; i < 3 * ClientNameBudget::kNamesPerInterval; ++i) {
    ClientSlots& slots = i % 2 == 0 ? release : management;
    const std::string client = "203.0.113." + std::to_string(i);
    ASSERT_TRUE(slots.Take(client, now).taken);
    const ClientSlots::Admission refused = slots.Take(client, now);
    named += refused.report && !refused.report.pooled ? 1 : 0;
    shared += refused.report && refused.report.pooled ? 1 : 0;
  }
  EXPECT_LE(named, ClientNameBudget::kNamesPerInterval);
  EXPECT_EQ(shared, 2);  // one line for each listener
  const ClientSlots::Admission last = release.Take("203.0.113.0", now + 60);
  EXPECT_EQ(release.RefusalText(last.report, "203.0.113.0"),
            "from 203.0.113.0 refused: it holds 1 connections already (1 refused since the last "
            "report)");
}

// Connections of many threads come and go on shared clients: no slot is
// lost or made up, and no client passes its limit.
TEST(ClientSlotsTest, ThreadsTakingAndGivingKeepTheCountsExact) {
  ClientSlots slots(3);
  std::vector<std::thread> threads;
  std::atomic<bool> overLimit{false};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      const std::string client = 'c' + std::to_string(t % 2);
      for (int i = 0; i < 20000; ++i) {
        if (!slots.Take(client, i / 1000).taken) continue;
        if (slots.Held(client) > 3) overLimit = true;
        slots.Give(client);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(overLimit);
  EXPECT_EQ(slots.Held("c0"), 0);
  EXPECT_EQ(slots.Held("c1"), 0);
}

// Root's places: what is asked, from none to half of the listener's.
TEST(ClientSlotsTest, RootKeepsWhatIsAskedUpToHalfOfTheListener) {
  const struct {
    int wanted, places, kept;
  } cases[] = {{4, 1000, 4}, {4, 10, 4}, {4, 8, 4}, {4, 7, 3}, {4, 2, 1},
               {4, 1, 0},    {0, 10, 0}, {-3, 10, 0}, {4, 0, 0}, {4, -5, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(ClientSlots::ReservedForRoot(c.wanted, c.places), c.kept)
        << c.wanted << " of " << c.places;
  }
}

}  // namespace
