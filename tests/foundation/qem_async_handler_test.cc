// Tests of the management sessions and their event queues: the purge rule and
// the idle end of sessions on an injected clock, the session limit,
// collections racing removal and shutdown, many sessions.
#include "foundation/qem_async_handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "foundation/msg_table.h"
#include "platform/exception.h"
#include "platform/time_base.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

AsyncEvent Ev(int kind, const std::string& text = "") {
  return AsyncEvent(kind, text, "", "", "", "", "", "", "", "");
}

// A handler on a clock the test moves by hand.
class AsyncHandlerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!g_msgTable.IsLoaded()) g_msgTable.Init(QEM_BIN_DIR "/qem_msg.qxr");
  }
  AsyncHandlerTest() {
    SetClockForTest([this] { return static_cast<time_t>(now_.load()); });
  }
  ~AsyncHandlerTest() override { SetClockForTest(nullptr); }

  // A session that has passed one collection at the current time.
  uint32_t CollectedSession() {
    uint32_t id = 0;
    handler_.CreateSession(id, "ClientType=test");
    handler_.Broadcast(Ev(0));
    AsyncEvent e;
    EXPECT_TRUE(handler_.PopEvent(id, e));
    return id;
  }

  // Starts `collect` on a thread of its own and returns it once the
  // thread's collection is seen waiting. `collect` hands the question it is
  // given to PopEvent as its "gone" check, which only a waiting collection
  // asks: a test that goes on after a mere pause would, on a busy machine,
  // meet a collection that has not begun yet.
  std::thread StartWaitingCollection(
      const std::function<void(const std::function<bool()>& gone)>& collect) {
    auto waiting = std::make_shared<std::atomic<bool>>(false);
    std::thread collector([collect, waiting] {
      collect([waiting] {
        *waiting = true;
        return false;
      });
    });
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!*waiting && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(waiting->load()) << "the collection never waited";
    return collector;
  }

  std::atomic<int64_t> now_{1'000'000};
  CQemAsyncHandler handler_;
};

TEST_F(AsyncHandlerTest, FreshSessionKeepsOnlyTheLatestEventAndNeverInventsOne) {
  uint32_t id = 0;
  handler_.CreateSession(id, "c");
  for (int kind : {2, 3, 4}) handler_.Broadcast(Ev(kind, "t" + std::to_string(kind)));
  EXPECT_EQ(handler_.GetPendingCount(id), 1u);
  AsyncEvent e;
  ASSERT_TRUE(handler_.PopEvent(id, e));
  EXPECT_EQ(e.kind, 4);
  EXPECT_EQ(e.param1, "t4");
  // Nothing left: a further collection waits instead of answering a
  // default record; removing the session ends it.
  std::atomic<bool> result{true};
  std::thread collector = StartWaitingCollection([&](const std::function<bool()>& gone) {
    AsyncEvent again;
    result = handler_.PopEvent(id, again, gone);
  });
  handler_.RemoveSession(id);
  collector.join();
  EXPECT_FALSE(result);
}

TEST_F(AsyncHandlerTest, PurgeRuleOnTheInjectedClock) {
  const uint32_t id = CollectedSession();
  now_ += 30;
  handler_.Broadcast(Ev(5));
  now_ += 30;  // exactly 60 s: not more than the limit
  handler_.Broadcast(Ev(6));
  EXPECT_EQ(handler_.GetPendingCount(id), 2u);
  now_ += 1;  // 61 s since the collection, nobody waiting: the list is dropped
  handler_.Broadcast(Ev(7));
  EXPECT_EQ(handler_.GetPendingCount(id), 1u);
}

TEST_F(AsyncHandlerTest, IdleSessionsEndWhileWaitingOrBusyOnesStay) {
  handler_.SetSessionLimits(60, 1000);
  uint32_t idle = 0, asking = 0, waiting = 0, busy = 0;
  for (uint32_t* id : {&idle, &asking, &waiting, &busy}) handler_.CreateSession(*id, "c");
  std::atomic<bool> collected{false};
  std::thread collector = StartWaitingCollection([&](const std::function<bool()>& gone) {
    AsyncEvent e;
    collected = handler_.PopEvent(waiting, e, gone);
  });
  std::shared_ptr<SessionQueue> request = handler_.BeginRequest(busy);
  now_ += 50;
  handler_.ValidateSession(asking);  // a request at +50
  now_ += 11;                        // +61: more than 60 s without a request
  EXPECT_THROW(handler_.ValidateSession(idle), Exception);
  for (uint32_t id : {asking, waiting, busy}) EXPECT_NO_THROW(handler_.GetPendingCount(id));
  now_ += 60;  // +121: 71 s after its request
  EXPECT_THROW(handler_.ValidateSession(asking), Exception);
  request->EndRequest(Now());  // the long request ends now, at +121
  now_ += 60;
  EXPECT_NO_THROW(handler_.GetPendingCount(busy));
  now_ += 1;
  EXPECT_EQ(handler_.GetSessionCount(), 1u);  // only the waiting collector's session
  handler_.RemoveSession(waiting);
  collector.join();
  EXPECT_FALSE(collected);
}

TEST_F(AsyncHandlerTest, SessionLimitRefusesFurtherSessionsUntilOneEnds) {
  handler_.SetSessionLimits(60, 3);
  std::vector<uint32_t> ids(3);
  for (uint32_t& id : ids) handler_.CreateSession(id, "c");
  uint32_t extra = 0;
  try {
    handler_.CreateSession(extra, "c");
    ADD_FAILURE() << "a fourth session was opened";
  } catch (const Exception& e) {
    EXPECT_NE(std::string(e.what()).find("Too many management sessions are open (3)"),
              std::string::npos)
        << e.what();
  }
  handler_.RemoveSession(ids[0]);
  EXPECT_NO_THROW(handler_.CreateSession(extra, "c"));
  EXPECT_THROW(handler_.CreateSession(extra, "c"), Exception);
  now_ += 61;  // every session idle: all end, and there is room again
  EXPECT_NO_THROW(handler_.CreateSession(extra, "c"));
  EXPECT_EQ(handler_.GetSessionCount(), 1u);
}

TEST_F(AsyncHandlerTest, BurstWhileACollectorWaitsAfterAnIdleMinuteArrivesWhole) {
  const uint32_t id = CollectedSession();
  now_ += 120;
  constexpr int kBurst = 200;
  std::vector<AsyncEvent> got;
  std::thread collector = StartWaitingCollection([&](const std::function<bool()>& gone) {
    AsyncEvent e;
    while (static_cast<int>(got.size()) < kBurst && handler_.PopEvent(id, e, gone)) {
      got.push_back(e);
    }
  });
  for (int i = 0; i < kBurst; ++i) handler_.Broadcast(Ev(15, std::to_string(i)));
  collector.join();
  ASSERT_EQ(got.size(), static_cast<size_t>(kBurst));
  for (int i = 0; i < kBurst; ++i) {
    EXPECT_EQ(got[i].kind, 15);
    EXPECT_EQ(got[i].param1, std::to_string(i));
  }
  EXPECT_EQ(handler_.GetPendingCount(id), 0u);
}

TEST_F(AsyncHandlerTest, UnknownSessionsAreRefusedWithMessage3116) {
  uint32_t id = 0;
  handler_.CreateSession(id, "c");
  handler_.RemoveSession(id);
  const std::string text = CQXMsg(g_msgTable, 3116).str();
  AsyncEvent e;
  const std::vector<std::function<void()>> calls = {
      [&] { handler_.ValidateSession(id); },
      [&] { handler_.RemoveSession(id); },
      [&] { handler_.GetPendingCount(id); },
      [&] { handler_.PopEvent(id, e); },
  };
  for (const auto& call : calls) {
    try {
      call();
      ADD_FAILURE() << "no exception";
    } catch (const Exception& ex) {
      EXPECT_EQ(ex.code(), -1);
      EXPECT_EQ(ex.what(), text);
    }
  }
  EXPECT_EQ(handler_.GetSessionCount(), 0u);
}

TEST_F(AsyncHandlerTest, PopRacingRemovalReturnsPromptly) {
  for (int round = 0; round < 200; ++round) {
    uint32_t id = 0;
    handler_.CreateSession(id, "race");
    std::atomic<bool> done{false};
    std::thread collector([&] {
      AsyncEvent e;
      try {
        while (handler_.PopEvent(id, e)) {
        }
      } catch (const Exception&) {
        // removed before the collection found the session: also an answer
      }
      done = true;
    });
    if (round % 2) std::this_thread::yield();
    handler_.Broadcast(Ev(4, "x"));
    handler_.RemoveSession(id);
    // Promptly means not at the end of a wait for events; a loaded machine
    // may still take seconds.
    const auto deadline = Clock::now() + 30s;
    while (!done && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(done) << "round " << round;
    collector.join();
  }
}

TEST_F(AsyncHandlerTest, ShutdownWakesEveryWaitingCollectionAndKeepsTheTable) {
  const uint32_t id = CollectedSession();
  std::atomic<int> ended{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {  // two connections sharing an id, and one more
    waiters.push_back(StartWaitingCollection([&](const std::function<bool()>& gone) {
      AsyncEvent e;
      EXPECT_FALSE(handler_.PopEvent(id, e, gone));
      ++ended;
    }));
  }
  handler_.Shutdown();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(ended, 3);
  handler_.Broadcast(Ev(1));  // still accepted
  AsyncEvent e;
  EXPECT_FALSE(handler_.PopEvent(id, e));
  EXPECT_EQ(handler_.GetSessionCount(), 1u);
  EXPECT_NO_THROW(handler_.ValidateSession(id));
}

TEST_F(AsyncHandlerTest, ClientInfosAndIds) {
  std::set<uint32_t> ids;
  for (int i = 0; i < 500; ++i) {  // all within one second of the clock
    uint32_t id = 0;
    handler_.CreateSession(id, "client " + std::to_string(i));
    EXPECT_NE(id, 0u);
    EXPECT_LT(id, 0x80000000u);
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 500u);
  const auto infos = handler_.GetClientInfos();
  ASSERT_EQ(infos.size(), 500u);
  EXPECT_EQ(infos.count(*ids.begin()), 1u);
}

TEST_F(AsyncHandlerTest, ThousandSessionsTenThousandEvents) {
  constexpr int kSessions = 1000;
  constexpr int kPerPoster = 5;
  std::vector<uint32_t> ids(kSessions);
  for (auto& id : ids) handler_.CreateSession(id, "many");
  handler_.Broadcast(Ev(0));
  for (auto id : ids) {
    AsyncEvent first;
    ASSERT_TRUE(handler_.PopEvent(id, first));  // each session has collected once
  }
  const auto start = Clock::now();
  // Two posters, each kPerPoster broadcasts: 10,000 queued events in all.
  std::vector<std::thread> posters;
  for (int p = 0; p < 2; ++p) {
    posters.emplace_back([&, p] {
      for (int i = 0; i < kPerPoster; ++i) {
        handler_.Broadcast(
            AsyncEvent(15, std::to_string(p), std::to_string(i), "", "", "", "", "", "", ""));
      }
    });
  }
  std::atomic<int> wrongOrder{0};
  std::atomic<int> collected{0};
  std::vector<std::thread> collectors;
  for (int c = 0; c < 4; ++c) {
    collectors.emplace_back([&, c] {
      for (int s = c; s < kSessions; s += 4) {
        int next[2] = {0, 0};
        AsyncEvent e;
        for (int n = 0; n < 2 * kPerPoster; ++n) {
          if (!handler_.PopEvent(ids[s], e)) break;
          const int p = std::stoi(e.param1);
          if (std::stoi(e.param2) != next[p]++) ++wrongOrder;
          ++collected;
        }
      }
    });
  }
  for (auto& t : posters) t.join();
  for (auto& t : collectors) t.join();
  EXPECT_EQ(collected, kSessions * 2 * kPerPoster);
  EXPECT_EQ(wrongOrder, 0);
  EXPECT_LT(Clock::now() - start, 10s);
}

}  // namespace
