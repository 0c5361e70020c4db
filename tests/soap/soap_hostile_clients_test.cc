// Loopback tests of the SOAP listener under hostile and careless clients: slow clients, one host's share, sizes, attribute floods, unfinished XML, bytes in flight.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../support/descriptor_shortage.h"
#include "../support/eventually.h"
#include "listener_fixture.h"
#include "soap/request_budget.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using HostileClientsTest = ListenerTest;

// Processor time this process has used.
std::chrono::microseconds CpuTime() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

std::string PostHeader(size_t length, const std::string& extra = "") {
  return "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra +
         "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

// A thousand connections of another local user from 127.0.0.2 that send a
// byte every half second (each far within the per-read time-out) neither
// keep root's client from 127.0.0.1 out (it is answered well before their
// time limit would have made room) nor outlive the request time limit.
TEST_F(HostileClientsTest, SlowClientsNeitherHoldEverySlotNorStayPastTheirTimeLimit) {
  if (!testsupport::CanActAsOtherUsers()) GTEST_SKIP() << "needs root to act as another user";
  if (!testsupport::RaiseDescriptorLimit(4096)) GTEST_SKIP() << "cannot open enough descriptors";
  constexpr auto kTimeLimit = 10s;
  SoapSessionFactoryConfig config = LoopbackConfig();
  config.sessions = 1000;
  config.request_timeout_s = 10;
  StartServer(config);
  const auto opened = Clock::now();
  SlowClients slow(port(), 1000, "127.0.0.2", testsupport::kNobody);
  ASSERT_EQ(slow.connected(), 1000);

  RawSoapClient normal(port());
  const auto asked = Clock::now();
  RawReply reply = normal.Call(Envelope("<QEM:cancelUpdate/>"));
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(BodyOf(reply.body), "<empty></empty>");
  EXPECT_LT(Clock::now() - asked, kTimeLimit / 2);
  EXPECT_LE(server_->GetActiveSessions(), 1 + config.sessions_per_client);

  // Past the time limit every slow connection is gone.
  EXPECT_EQ(slow.GoneBy(opened + kTimeLimit + 20s), 1000);
  normal.Close();
  testsupport::Eventually([&] { return server_->GetActiveSessions() == 0; });
  EXPECT_EQ(server_->GetActiveSessions(), 0);
}

// On this machine a client is its user: every local user shares the
// loopback addresses, so one user's connections count together from all of
// them, and another user (root here) keeps a share of its own, from the
// same address too.
TEST_F(HostileClientsTest, EachLocalUserHoldsAtMostItsShare) {
  if (!testsupport::CanActAsOtherUsers()) GTEST_SKIP() << "needs root to act as another user";
  SoapSessionFactoryConfig config = LoopbackConfig();
  config.sessions_per_client = 3;
  StartServer(config);
  using testsupport::kNobody;
  std::vector<std::unique_ptr<RawSoapClient>> held;
  for (const char* from : {"127.0.0.1", "127.0.0.2", "127.0.0.2"}) {
    held.push_back(std::make_unique<RawSoapClient>(port(), "127.0.0.1", from, kNobody));
    ASSERT_TRUE(held.back()->Call(Envelope("<QEM:cancelUpdate/>")).ok);
  }
  RawSoapClient fourth(port(), "127.0.0.1", "127.0.0.3", kNobody);
  EXPECT_TRUE(fourth.Gone(30000));
  for (const char* from : {"127.0.0.1", "127.0.0.2"}) {
    RawSoapClient root(port(), "127.0.0.1", from);
    EXPECT_TRUE(root.Call(Envelope("<QEM:cancelUpdate/>")).ok) << from;
  }
  // A slot given back is taken again.
  held.front()->Close();
  testsupport::Eventually([&] { return server_->GetActiveSessions() <= 2; });
  RawSoapClient again(port(), "127.0.0.1", "127.0.0.3", kNobody);
  EXPECT_TRUE(again.Call(Envelope("<QEM:cancelUpdate/>")).ok);
}

// XML cut short or left unbalanced is answered with a fault as soon as its
// declared body is in, not after a receive time-out.
TEST_F(HostileClientsTest, UnfinishedXmlIsAnsweredAtOnce) {
  SoapSessionFactoryConfig config = LoopbackConfig();
  config.recv_timeout_s = 30;
  StartServer(config);
  const std::string whole = Envelope("<QEM:GetEnableScheduler/>");
  struct Case {
    const char* name;
    std::string body;
    const char* fault;
  };
  const Case cases[] = {
      {"unbalanced", Envelope("<QEM:GetEnableScheduler><x></QEM:GetEnableScheduler>"),
       "not well-formed"},
      {"cut short", whole.substr(0, whole.size() - 20), "ends before"},
      {"empty", "", "ends before"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetHandlerCalls();
    RawSoapClient client(port());
    const auto sent = Clock::now();
    client.SendRaw(PostHeader(c.body.size()) + c.body);
    // At once: long before the receive time-out of 30 s.
    RawReply reply = client.Read(10000);
    ASSERT_TRUE(reply.ok);
    EXPECT_LT(Clock::now() - sent, 10s);
    EXPECT_NE(reply.body.find("<SOAP-ENV:Fault>"), std::string::npos) << reply.body;
    EXPECT_NE(reply.body.find(c.fault), std::string::npos) << reply.body;
    EXPECT_EQ(LastHandlerCall().op, "");
    EXPECT_TRUE(client.ClosedByPeer());
  }
}

// A body over the limit is refused from its header alone: the answer comes
// while the client has sent nothing of it.
TEST_F(HostileClientsTest, DeclaredSizeOverTheLimitIsRefusedBeforeTheBody) {
  // Far beyond the wait for the refusal below: a server that waited for the
  // body would not answer in time.
  SoapSessionFactoryConfig config = LoopbackConfig();
  config.recv_timeout_s = 30;
  config.request_timeout_s = 30;
  StartServer(config);
  const std::string heads[] = {
      PostHeader(15u << 20),
      "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nF00000\r\n",
  };
  for (const std::string& head : heads) {
    RawSoapClient client(port());
    client.SendRaw(head);
    RawReply reply = client.Read(10000);
    ASSERT_TRUE(reply.ok);
    EXPECT_NE(reply.head.find("HTTP/1.1 413 "), std::string::npos) << reply.head;
    EXPECT_NE(reply.body.find("larger than 1048576 bytes"), std::string::npos) << reply.body;
    EXPECT_TRUE(client.ClosedByPeer());
  }
}

// Requests laden with attributes are answered or refused within a second
// of processor time, and a request within the bounds still reaches its
// handler.
TEST_F(HostileClientsTest, AttributeFloodsCostLittle) {
  SoapSessionFactoryConfig config = LoopbackConfig();
  config.max_request_bytes = 4u << 20;  // let the floods through to the XML check
  StartServer(config);
  auto attributes = [](int count, int distinct) {
    std::string out;
    for (int i = 0; i < count; ++i) out += " a" + std::to_string(i % distinct) + "=\"1\"";
    return out;
  };
  auto spread = [](int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += "<x a" + std::to_string(i) + "=\"1\"/>";
    return out;
  };
  struct Case {
    const char* name;
    std::string body;
    const char* op;  // handler that runs, "" for a refusal
  };
  const Case cases[] = {
      {"25,000 on one element", Envelope("<QEM:getVersionInfo" + attributes(25000, 25000) + "/>"), ""},
      {"100,000 on one element", Envelope("<QEM:getVersionInfo" + attributes(100000, 100000) + "/>"),
       ""},
      {"one name 100,000 times", Envelope("<QEM:getVersionInfo" + attributes(100000, 1) + "/>"), ""},
      {"100,000 names on as many elements",
       Envelope("<QEM:getVersionInfo>" + spread(100000) + "</QEM:getVersionInfo>"), ""},
      {"the most of one element",
       Envelope("<QEM:getVersionInfo" + attributes(64, 64) + "/>"), "getVersionInfo"},
      {"the most names of a request", Envelope("<QEM:getVersionInfo>" + spread(100) + "</QEM:getVersionInfo>"),
       "getVersionInfo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetHandlerCalls();
    const auto cpu = CpuTime();
    RawSoapClient client(port());
    RawReply reply = client.Call(c.body);
    ASSERT_TRUE(reply.ok);
    EXPECT_LT(CpuTime() - cpu, 1s);
    EXPECT_EQ(LastHandlerCall().op, c.op) << reply.body.substr(0, 600);
  }
}

// Twenty large requests at once never hold more than the budget: the rest
// wait for their turn and are served.
TEST_F(HostileClientsTest, BytesInFlightStayWithinTheBudget) {
  SoapSessionFactoryConfig config = LoopbackConfig();
  config.budget = std::make_shared<RequestBudget>(2u << 20);
  config.request_timeout_s = 30;
  StartServer(config);
  const std::string body = Envelope("<QEM:getSubdirectories><name>" + std::string(900000, 'n') +
                                    "</name></QEM:getSubdirectories>");
  std::atomic<bool> stop{false};
  std::atomic<size_t> peak{0};
  std::thread watch([&] {
    while (!stop) {
      peak = std::max<size_t>(peak, config.budget->GetInUse());
      std::this_thread::sleep_for(1ms);
    }
  });
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 20; ++i) {
    clients.emplace_back([&] {
      RawSoapClient client(port());
      // Ten deep behind the budget: a slow (sanitizer, loaded) build takes
      // seconds before the last one is read, well inside its time limit.
      RawReply reply = client.Post(body) ? client.Read(60000) : RawReply{};
      if (reply.ok && reply.body.find("<StringArray>") != std::string::npos) ++answered;
    });
  }
  for (auto& t : clients) t.join();
  stop = true;
  watch.join();
  EXPECT_EQ(answered, 20);
  EXPECT_GT(peak.load(), 0u);
  EXPECT_LE(peak.load(), config.budget->GetCapacity());
  // The last reply may reach its client a moment before its connection
  // gives its share back.
  testsupport::Eventually([&] { return config.budget->GetInUse() == 0; });
  EXPECT_EQ(config.budget->GetInUse(), 0u);
}

// Out of descriptors, every accept fails while clients wait and the
// listening socket stays readable: the listener pauses between attempts
// instead of spinning, and serves again once descriptors are free.
TEST_F(HostileClientsTest, FailedAcceptsPauseInsteadOfSpinning) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Their run-time checks need descriptors of their own.
  GTEST_SKIP() << "a sanitizer cannot run out of descriptors";
#endif
  StartServer();
  std::chrono::microseconds used{};
  {
    testsupport::DescriptorShortage shortage(port(), 3);
    ASSERT_TRUE(shortage.started());
    const auto before = CpuTime();
    std::this_thread::sleep_for(2s);
    used = CpuTime() - before;
  }
  // A spinning loop would have used about the whole two seconds.
  EXPECT_LT(used, 500ms) << used.count() << " us";
  // Serving resumes once the listener has worked through what waited for
  // it (the clients' connections, ended with them), however long a loaded
  // machine takes for that.
  bool answered = false;
  for (const auto deadline = Clock::now() + 60s; !answered && Clock::now() < deadline;) {
    RawSoapClient after(port());
    answered =
        after.connected() && after.Post(Envelope("<QEM:cancelUpdate/>")) && after.Read(30000).ok;
    if (!answered) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(answered);
}

}  // namespace
