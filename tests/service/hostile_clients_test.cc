// Tests of the running daemon's SOAP listener under hostile and careless clients, over loopback: slow clients, attribute floods, large requests in parallel, long outside text, unfinished XML, collectors that go away.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../soap/soap_test_client.h"
#include "../support/eventually.h"
#include "../support/occurrences.h"
#include "../support/open_descriptors.h"
#include "../support/soap_reply.h"
#include "daemon_process.h"
#include "foundation/md5.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::DaemonProcess;
using testsupport::Element;

bool IsFault(const RawReply& reply) { return testsupport::IsFault(reply.body); }

class HostileClientsDaemonTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }

  RawReply Call(const std::string& body, const std::string& user = "") {
    RawSoapClient client(daemon_.port());
    return client.Call(Envelope(body, user.empty() ? "" : "<userData>" + user + "</userData>"));
  }
  std::string Login() { return Element(Call("<QEM:initialize/>").body, "sessionID"); }

  DaemonProcess daemon_;
};

// The slow clients are another local user's (a password is set, so that
// user may connect): root's client keeps a share of its own, and is
// answered well before the slow ones' time limit would have made room.
TEST_F(HostileClientsDaemonTest, ThousandSlowClientsOfOneHostLeaveRoomAndGoAtTheirTimeLimit) {
  if (!testsupport::CanActAsOtherUsers()) GTEST_SKIP() << "needs root to act as another user";
  if (!testsupport::RaiseDescriptorLimit(4096)) GTEST_SKIP() << "cannot open enough descriptors";
  constexpr auto kTimeLimit = 10s;
  daemon_.Set("communication", "session_request_timeout", "10");
  daemon_.Set("qem.general", "password_hash", getMD5Text("pw"));
  ASSERT_TRUE(daemon_.Start()) << daemon_.Log();
  const auto opened = Clock::now();
  SlowClients slow(daemon_.port(), 1000, "127.0.0.2", testsupport::kNobody);
  ASSERT_EQ(slow.connected(), 1000);
  const auto asked = Clock::now();
  const RawReply reply = Call("<QEM:getVersionInfo/>");
  EXPECT_LT(Clock::now() - asked, kTimeLimit / 2);
  EXPECT_NE(reply.body.find("<VersionInfoArrayResponse>"), std::string::npos) << reply.body;
  EXPECT_EQ(slow.GoneBy(opened + kTimeLimit + 20s), 1000);
  // The refusals are logged once per burst, not once per connection.
  EXPECT_LT(testsupport::Occurrences(daemon_.Log(), "refused"), 20);
  EXPECT_TRUE(daemon_.Stop());
}

// Seventeen local users each hold 64 connections that send nothing, as
// many as one client may: with a password set each may connect, and
// together they are far more than the listener's places. Round after
// round, as the crowd opens again what it lost, another user's request and
// root's are answered within 2 s, each in the place of a crowd connection
// or of root's own kept ones.
TEST_F(HostileClientsDaemonTest, ACrowdOfSilentClientsLeavesOthersAnswered) {
  if (!testsupport::CanActAsOtherUsers()) GTEST_SKIP() << "needs root to act as other users";
  if (!testsupport::RaiseDescriptorLimit(4096)) GTEST_SKIP() << "cannot open enough descriptors";
  constexpr int kClients = 17;
  constexpr int kEach = 64;
  constexpr uint32_t kFirstUid = 3000;
  daemon_.Set("qem.general", "password_hash", getMD5Text("pw"));
  ASSERT_TRUE(daemon_.Start()) << daemon_.Log();
  std::vector<std::pair<uint32_t, std::unique_ptr<RawSoapClient>>> crowd;
  for (int i = 0; i < kClients * kEach; ++i) crowd.emplace_back(kFirstUid + i / kEach, nullptr);
  const auto open = [&] {
    int count = 0;
    for (auto& [uid, client] : crowd) count += client && !client->Gone(0);
    return count;
  };
  for (int round = 0; round < 3; ++round) {
    for (auto& [uid, client] : crowd) {
      if (client && !client->Gone(0)) continue;
      client = std::make_unique<RawSoapClient>(daemon_.port(), "127.0.0.1", nullptr, uid);
      ASSERT_TRUE(client->connected()) << uid;
    }
    // Every place but root's four is the crowd's once the listener has
    // taken each connection.
    ASSERT_TRUE(testsupport::Eventually([&] { return open() == 1000 - 4; }))
        << open() << " in round " << round;
    // A crowd connection is taken for waiting on its client once its
    // request would have come: until then a newcomer finds no place.
    ASSERT_TRUE(testsupport::Eventually([&] {
      RawSoapClient probe(daemon_.port(), "127.0.0.1", nullptr, 4000);
      return probe.Call(Envelope("<QEM:getVersionInfo/>")).ok;
    })) << "round " << round;
    for (const uint32_t user : {testsupport::kNobody, 0u}) {
      const auto asked = Clock::now();
      RawSoapClient client(daemon_.port(), "127.0.0.1", nullptr, user);
      const RawReply reply = client.Call(Envelope("<QEM:getVersionInfo/>"));
      EXPECT_LT(Clock::now() - asked, 2s) << "uid " << user << ", round " << round;
      EXPECT_NE(reply.body.find("<VersionInfoArrayResponse>"), std::string::npos)
          << "uid " << user << ", round " << round << ": " << reply.body;
    }
  }
  EXPECT_TRUE(daemon_.Stop());
}

// Requests laden with attributes cost the daemon less than a second of
// processor time in all.
TEST_F(HostileClientsDaemonTest, AttributeFloodsCostUnderASecond) {
  ASSERT_TRUE(daemon_.Start()) << daemon_.Log();
  auto flood = [](int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += " a" + std::to_string(i) + "=\"1\"";
    return "<QEM:getVersionInfo" + out + "/>";
  };
  const auto before = daemon_.CpuTime();
  for (int count : {25000, 50000, 90000}) {
    SCOPED_TRACE(count);
    const RawReply reply = Call(flood(count));
    ASSERT_TRUE(reply.ok);
    EXPECT_NE(reply.body.find("more than 64 attributes"), std::string::npos) << reply.body;
  }
  std::printf("daemon processor time for the floods: %ld ms\n", static_cast<long>((daemon_.CpuTime() - before).count()));
  EXPECT_LT(daemon_.CpuTime() - before, 1s);
}

// Twenty clients that each send 15 MB at once are refused from their
// headers, and twenty requests of the largest accepted size (1 MB) at once
// are served within the budget of bytes in flight, eight at a time: the
// daemon's memory peak stays low. Measured above the idle daemon: 1-2 MB
// after the 15 MB requests (they took some 2.5 GB before they were refused
// from their headers), 80-90 MB after the 1 MB ones (each is read, parsed,
// converted and, here, echoed in its fault's text before that is cut).
TEST_F(HostileClientsDaemonTest, ParallelLargeRequestsStayWithinMemory) {
  ASSERT_TRUE(daemon_.Start()) << daemon_.Log();
  const std::string header = "<userData>" + Login() + "</userData>";
  const long idleKb = daemon_.Status("VmRSS");
  auto inParallel = [&](const std::string& body, bool readReply) {
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    const std::string request =
        "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n" + body;
    for (int i = 0; i < 20; ++i) {
      clients.emplace_back([&] {
        RawSoapClient client(daemon_.port());
        client.SendRaw(request);  // fails once the daemon has refused and closed
        const RawReply reply = readReply ? client.Read(30000) : RawReply{};
        if (reply.ok) ++answered;
      });
    }
    for (auto& t : clients) t.join();
    return answered.load();
  };
  inParallel(Envelope("<QEM:getSubdirectories><name>" + std::string(15u << 20, 'n') +
                      "</name></QEM:getSubdirectories>",
                      header),
             false);
  const long refusedKb = daemon_.Status("VmHWM");
  const std::string largest = Envelope(
      "<QEM:getSubdirectories><name>" + std::string(1000000, 'n') + "</name></QEM:getSubdirectories>",
      header);
  EXPECT_EQ(inParallel(largest, true), 20);
  const long peakKb = daemon_.Status("VmHWM");
  std::printf("daemon memory: idle %ld KiB; peak %ld KiB above idle after the 15 MB requests, "
              "%ld KiB after the largest ones\n",
              idleKb, refusedKb - idleKb, peakKb - idleKb);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's own memory (freed blocks kept in quarantine) hides the figure";
#endif
  EXPECT_LT(refusedKb - idleKb, 16 * 1024);
  EXPECT_LT(peakKb - idleKb, 160 * 1024);
  EXPECT_TRUE(daemon_.Stop());
}

// A request that makes the daemon log and answer a long text of the
// client's: both carry at most 1 KiB of it, marked as cut.
TEST_F(HostileClientsDaemonTest, OutsideTextIsCutInLogAndFault) {
  ASSERT_TRUE(daemon_.Start()) << daemon_.Log();
  const std::string id = Login();
  const std::string name = '/' + std::string(900000, 'x');
  for (int i = 0; i < 5; ++i) {
    const RawReply reply =
        Call("<QEM:createDirectory><name>" + name + "</name></QEM:createDirectory>", id);
    ASSERT_TRUE(IsFault(reply)) << reply.body.substr(0, 300);
    const std::string text = Element(reply.body, "faultstring");
    EXPECT_LT(text.size(), 1200u);
    EXPECT_NE(text.find("[cut, "), std::string::npos) << text;
  }
  const std::string log = daemon_.Log();
  EXPECT_LT(log.size(), 64u * 1024);
  EXPECT_NE(log.find("[cut, "), std::string::npos);
  EXPECT_TRUE(daemon_.Stop());
}

TEST_F(HostileClientsDaemonTest, UnbalancedRequestIsAnsweredAtOnce) {
  ASSERT_TRUE(daemon_.Start()) << daemon_.Log();
  const auto sent = Clock::now();
  const RawReply reply = Call("<QEM:GetEnableScheduler><x></QEM:GetEnableScheduler>");
  EXPECT_LT(Clock::now() - sent, 10s);  // not at the end of the request's minute
  EXPECT_TRUE(IsFault(reply)) << reply.body;
  EXPECT_TRUE(daemon_.Stop());
}

// A collector whose client went away while it waited ends soon, and its
// session with it.
TEST_F(HostileClientsDaemonTest, CollectorThatWentAwayEndsWithItsSession) {
  ASSERT_TRUE(daemon_.Start()) << daemon_.Log();
  const long idle = daemon_.Status("Threads");
  const std::string id = Login();
  ASSERT_NE(id, "<none>");
  // The login's connection thread ends.
  ASSERT_TRUE(testsupport::Eventually([&] { return daemon_.Status("Threads") <= idle; }));
  auto collector = std::make_unique<RawSoapClient>(daemon_.port());
  // The first collection answers the opening event; the second waits.
  ASSERT_TRUE(collector->Call(Envelope("<QEM:getAsyncData/>", "<userData>" + id + "</userData>")).ok);
  ASSERT_TRUE(collector->Post(Envelope("<QEM:getAsyncData/>", "<userData>" + id + "</userData>")));
  ASSERT_TRUE(testsupport::Eventually([&] { return daemon_.Status("Threads") > idle; }));
  collector.reset();
  const auto closed = Clock::now();
  testsupport::Eventually([&] { return daemon_.Status("Threads") <= idle; });
  // Soon: the collection waits without a time-out of its own.
  EXPECT_LT(Clock::now() - closed, 10s);
  const RawReply after = Call("<QEM:isUpdateRunning/>", id);
  EXPECT_TRUE(IsFault(after)) << after.body;
  EXPECT_TRUE(daemon_.Stop());
}

// A schedule time beyond 32 bits is refused and nothing of it is stored.
TEST_F(HostileClientsDaemonTest, ScheduleTimeBeyondThirtyTwoBitsIsRefused) {
  ASSERT_TRUE(daemon_.Start()) << daemon_.Log();
  const std::string id = Login();
  const std::string stored = Element(Call("<QEM:getUpdateSchedule/>", id).body, "start");
  const RawReply refused = Call(
      "<QEM:setUpdateSchedule><schedule><name>s</name><start>4294967296</start>"
      "<weekDays>127</weekDays></schedule></QEM:setUpdateSchedule>",
      id);
  EXPECT_TRUE(IsFault(refused)) << refused.body;
  // Nothing is stored: both answers offer a start ten minutes from the
  // moment of asking, which may be seconds apart on a busy machine.
  const RawReply schedule = Call("<QEM:getUpdateSchedule/>", id);
  const long long before = std::stoll(stored);
  const long long after = std::stoll(Element(schedule.body, "start"));
  EXPECT_GE(after, before) << schedule.body;
  EXPECT_LE(after, before + 60) << schedule.body;
  EXPECT_EQ(daemon_.Log().find("4294967296"), std::string::npos);
  EXPECT_TRUE(daemon_.Stop());
}

}  // namespace
