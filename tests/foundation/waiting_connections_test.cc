// WaitingConnections: which connection a full listener cuts for a newcomer (by what its client
// holds, how long it waited, whose it is, and whether a reply still moves), the place that passes
// to the newcomer only once the cut connection is gone, and the floor of a reply's pace.
#include "foundation/waiting_connections.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../support/eventually.h"
#include "foundation/client_slots.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

// One connection of `client`: its waiter, whose cut is counted, and the
// slot it holds.
struct Connection {
  Connection(WaitingConnections& list, ClientSlots& slots, std::string key, bool isRoot = false)
      : client(std::move(key)), root(isRoot), waiter(list, [this] { ++cuts; }) {
    slots.Take(client, 0);
  }
  // Waits for a request, from a moment later than the connection before.
  void Wait() {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    waiter.Enter(client, root);
  }
  // Sends a reply that its client took nothing of for `stalled`, and that
  // its sends look at now.
  void Reply(Clock::duration stalled) {
    waiter.BeginReply(client, root);
    waiter.Look(Clock::now() - stalled, {1000, true});
    Look();
  }
  // The sends of the reply look at it now, finding nothing more taken.
  void Look() { waiter.Look(Clock::now(), {1000, true}); }

  const std::string client;
  const bool root;
  std::atomic<int> cuts{0};
  WaitingConnections::Waiter waiter;
};

class WaitingConnectionsTest : public ::testing::Test {
 protected:
  // A connection of `client` in the list, as `kind` says.
  Connection& Add(const std::string& client, bool root = false) {
    connections_.push_back(std::make_unique<Connection>(list_, slots_, client, root));
    return *connections_.back();
  }
  // The connections cut so far, by their index.
  std::vector<int> Cut() const {
    std::vector<int> cut;
    for (size_t i = 0; i < connections_.size(); ++i) {
      if (connections_[i]->cuts > 0) cut.push_back(static_cast<int>(i));
    }
    return cut;
  }
  // A newcomer of `client` (its slot taken) at a full listener.
  WaitingConnections::Room Newcomer(const std::string& client, bool othersOnly = false) {
    slots_.Take(client, 0);
    return list_.MakeRoom(slots_, client, othersOnly);
  }

  // Stalls of a minute, so that a loaded machine cannot make a reply that
  // stalled a moment look long stalled; no floor.
  static ReplyLimits Limits() {
    ReplyLimits limits;
    limits.stall_time = std::chrono::minutes(1);
    limits.min_rate = 0;
    return limits;
  }

  ClientSlots slots_{0};
  WaitingConnections list_{"Test: ", Limits()};
  std::vector<std::unique_ptr<Connection>> connections_;
};

// Of the connections that wait for a request, the one cut is of the client
// that holds the most connections (a connection that is not waiting counts
// too), and of its, the one that has waited longest; root's are spared
// while only the others' places are wanted.
TEST_F(WaitingConnectionsTest, AWaitingConnectionOfTheClientHoldingTheMostIsCut) {
  Add("few").Wait();         // 0: waited longest of all
  Add("few").Wait();         // 1
  Add("many").Wait();        // 2: many's longest-waiting
  Add("many").Wait();        // 3
  Add("many");               // 4: answering, counted but not cut
  Add("root", true).Wait();  // 5
  for (int i = 0; i < 6; ++i) Add("root", true);
  // Once their requests would have come: until then none may be cut.
  EXPECT_FALSE(Newcomer("early"));
  ASSERT_TRUE(testsupport::Eventually([&] { return list_.Count() == 5; }));

  ASSERT_TRUE(Newcomer("new", true));
  EXPECT_EQ(Cut(), std::vector<int>({2})) << "many holds three, few two: few's waited longer";
  ASSERT_TRUE(Newcomer("new", false));
  EXPECT_EQ(Cut(), std::vector<int>({2, 5})) << "root holds seven now";
  ASSERT_TRUE(Newcomer("new", true));
  EXPECT_EQ(Cut(), std::vector<int>({2, 3, 5}));
  EXPECT_EQ(list_.Count(), 2);
}

// With no connection waiting for a request, a reply that its client has
// taken nothing of for the stall time is cut: the one stalled longest of
// the client holding the most. A reply that moves, one stalled a moment
// only, one whose sends have not looked at it lately (its session is busy
// elsewhere) and one of the newcomer's own client keep their places; so
// does one of a client that holds no more connections than the newcomer's
// while a reply of the newcomer's client was cut lately.
TEST_F(WaitingConnectionsTest, AStalledReplyIsCutForANewcomerWhoseClientDoesNotChurn) {
  const auto stall = Limits().stall_time;
  Add("crowd").Reply(stall + seconds(5));   // 0
  Add("crowd").Reply(stall + seconds(9));   // 1: stalled longest
  Add("crowd").Reply(stall / 4);            // 2: a moment only
  Connection& busy = Add("crowd");          // 3: not looked at lately
  busy.waiter.BeginReply(busy.client, false);
  busy.waiter.Look(Clock::now() - stall - seconds(5), {1000, true});
  Add("pair").Reply(stall + seconds(20));   // 4
  Add("pair").Reply(stall + seconds(20));   // 5
  // As the sends of replies that wait for room do, every quarter second.
  const auto look = [&] {
    for (int i : {0, 1, 2, 4, 5}) connections_[i]->Look();
  };
  const auto newcomer = [&](const std::string& client) {
    look();
    return static_cast<bool>(Newcomer(client));
  };
  ASSERT_EQ(list_.StalledReplies(), 4);

  ASSERT_TRUE(newcomer("one"));
  EXPECT_EQ(Cut(), std::vector<int>({1}));
  EXPECT_FALSE(newcomer("crowd")) << "cut lately, and pair holds fewer than crowd";
  ASSERT_TRUE(newcomer("pair")) << "crowd holds more than pair";
  EXPECT_EQ(Cut(), std::vector<int>({0, 1}));
  ASSERT_TRUE(newcomer("one")) << "never cut";
  EXPECT_EQ(Cut(), std::vector<int>({0, 1, 4}));
  EXPECT_FALSE(newcomer("pair")) << "its own reply, or crowd's that do not wait";

  // A connection that waits for a request goes first, whatever the
  // replies, once its request would have come.
  Add("few").Wait();  // 6
  ASSERT_TRUE(testsupport::Eventually([&] { return list_.Count() == 1; }));
  ASSERT_TRUE(newcomer("other"));
  EXPECT_EQ(Cut(), std::vector<int>({0, 1, 4, 6}));
}

// A crowd of clients with one connection each, whose replies wait on them:
// a newcomer of another client takes the place of one, but the client that
// lost it does not take another's in turn.
TEST_F(WaitingConnectionsTest, ACrowdOfOneConnectionEachDoesNotChurn) {
  for (const char* client : {"a", "b", "c"}) Add(client).Reply(Limits().stall_time + seconds(1));
  const auto newcomer = [&](const std::string& client) {
    for (auto& connection : connections_) connection->Look();
    return static_cast<bool>(Newcomer(client));
  };
  ASSERT_TRUE(newcomer("new"));
  ASSERT_EQ(Cut().size(), 1u);
  const std::string lost = connections_[Cut().front()]->client;
  EXPECT_FALSE(newcomer(lost));
  EXPECT_TRUE(newcomer("newer"));
  EXPECT_EQ(Cut().size(), 2u);
}

// A reply whose client keeps taking it is never cut, however long it runs.
TEST_F(WaitingConnectionsTest, AReplyThatMovesKeepsItsPlace) {
  Connection& moving = Add("crowd");
  for (int i = 0; i < 4; ++i) Add("crowd");
  moving.waiter.BeginReply(moving.client, false);
  const auto now = Clock::now();
  int64_t acked = 0;
  for (auto at = now - seconds(30); at <= now; at += std::chrono::milliseconds(250)) {
    ASSERT_TRUE(moving.waiter.Look(at, {acked += 1 << 20, true}));
  }
  EXPECT_EQ(list_.StalledReplies(), 0);
  EXPECT_FALSE(Newcomer("one"));
  // One whose client has all that was sent keeps nothing waiting either.
  Connection& done = Add("crowd");
  done.waiter.BeginReply(done.client, false);
  done.waiter.Look(now - seconds(30), {1000, true});
  done.waiter.Look(now, {1000, false});
  EXPECT_FALSE(Newcomer("one"));
  EXPECT_TRUE(Cut().empty());
}

// The place of a cut connection passes to the newcomer that the listener
// counted in it, and the newcomer goes on only once the cut session says
// its connection is gone. A cut session that ends before the listener has
// counted the newcomer in counts itself out, and the newcomer takes a free
// place; a session that was not cut passes nothing on, and one that goes
// without saying so frees the place all the same, so that no newcomer
// waits for ever.
TEST_F(WaitingConnectionsTest, TheNewcomerWaitsUntilTheCutConnectionHasGivenItsPlaceUp) {
  Connection& kept = Add("a");
  kept.Wait();
  ASSERT_TRUE(kept.waiter.Leave());
  EXPECT_FALSE(kept.waiter.PassPlaceOn());

  Connection& cut = Add("a");
  cut.Wait();
  ASSERT_TRUE(testsupport::Eventually([&] { return list_.Count() == 1; }));
  const WaitingConnections::Room room = Newcomer("b");
  ASSERT_TRUE(room);
  EXPECT_FALSE(room.fromRoot);
  ASSERT_EQ(cut.cuts, 1);
  EXPECT_TRUE(room.place->Take());
  std::atomic<bool> entered{false};
  std::thread newcomer([&] {
    room.place->Wait();
    entered = true;
  });
  EXPECT_FALSE(cut.waiter.Leave()) << "the cut session learns of the cut";
  cut.Wait();
  EXPECT_FALSE(cut.waiter.Leave()) << "a cut connection stays cut until it has passed its place";
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(entered) << "in before the cut connection was gone";
  EXPECT_TRUE(cut.waiter.PassPlaceOn());
  newcomer.join();
  EXPECT_TRUE(entered);
  EXPECT_FALSE(cut.waiter.PassPlaceOn()) << "passed on once";

  cut.Wait();
  ASSERT_TRUE(testsupport::Eventually([&] { return list_.Count() == 1; }));
  const WaitingConnections::Room early = Newcomer("b");
  ASSERT_TRUE(early);
  EXPECT_FALSE(cut.waiter.PassPlaceOn()) << "not yet taken: the cut session counts itself out";
  EXPECT_FALSE(early.place->Take()) << "so the newcomer takes a free place";
  early.place->Wait();

  std::shared_ptr<WaitingConnections::Place> orphan;
  {
    WaitingConnections::Waiter gone(list_, [] {});
    gone.Enter(cut.client, true);
    ASSERT_TRUE(testsupport::Eventually([&] { return list_.Count() == 1; }));
    const WaitingConnections::Room last = Newcomer("b");
    ASSERT_TRUE(last);
    EXPECT_TRUE(last.fromRoot);
    EXPECT_TRUE(last.place->Take());
    orphan = last.place;
  }
  std::thread late([&] { orphan->Wait(); });
  late.join();
}

// A reply whose client takes fewer bytes a second than the floor over its
// window is given up, and so is one that takes nothing; one at the floor
// or above goes on, however its bytes come; a reply is judged from its
// first wait for room, and each reply anew.
TEST(ReplyFloorTest, AReplyTakenTooSlowlyIsGivenUp) {
  ReplyLimits limits;
  limits.min_rate = 1000;
  limits.min_rate_seconds = 10;
  WaitingConnections list("Test: ", limits);
  WaitingConnections::Waiter waiter(list, [] {});
  const std::string client = "a";
  struct Case {
    const char* what;
    int64_t bytesPerLook;  // taken between two looks a second apart
    bool givenUp;
  };
  const Case cases[] = {
      {"nothing", 0, true},
      {"a little", 500, true},
      {"the floor", 1000, false},
      {"more", 100000, false},
  };
  const auto start = Clock::now();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    waiter.BeginReply(client, false);
    int64_t acked = 5000;  // what the connection's earlier replies took
    bool going = true;
    int looks = 0;
    for (; going && looks < 30; ++looks) {
      going = waiter.Look(start + seconds(looks), {acked, true});
      acked += c.bytesPerLook;
    }
    EXPECT_EQ(!going, c.givenUp);
    if (c.givenUp) {
      EXPECT_LE(looks, 13) << "given up a window and a slot or two late at most";
    }
    waiter.EndReply();
  }
}

}  // namespace
