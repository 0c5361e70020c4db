// The HTTP listener's limit per client on loopback: a client at its limit is turned away while
// others are served, a local user is one client whichever loopback address it comes from, a
// client's unread closing replies linger within its limit, and a flood of refusals leaves one log
// line per client.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../support/descriptor_shortage.h"
#include "../support/eventually.h"
#include "../support/occurrences.h"
#include "../support/other_user_socket.h"
#include "http/http_session_factory.h"
#include "http_test_client.h"
#include "platform/logger.h"
#include "platform/unique_fd.h"

using http_test::TempDir;
using http_test::WaitForSessions;
using http_test::WriteFile;

namespace {

using testsupport::kNobody;

// A connection from the loopback address `from` to `port` of 127.0.0.1,
// from a socket of the user `owner` when one is given (see
// SocketOwnedBy); invalid when it cannot be made.
UniqueFd ConnectFrom(const char* from, uint16_t port,
                     std::optional<uint32_t> owner = std::nullopt) {
  UniqueFd fd(owner ? testsupport::SocketOwnedBy(*owner, AF_INET)
                    : socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in local{};
  local.sin_family = AF_INET;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!fd.valid() || inet_pton(AF_INET, from, &local.sin_addr) != 1 ||
      bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    return UniqueFd();
  }
  return fd;
}

// Sends a GET of `path` on `fd`; true when a 200 reply starts to come
// within `ms`.
bool Answered(int fd, const std::string& path = "/index.htm", int ms = 10000) {
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    return false;
  }
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, ms) != 1) return false;
  char head[16] = {};
  return recv(fd, head, 12, 0) == 12 && std::string(head) == "HTTP/1.1 200";
}

// True when the server closes `fd` unanswered within `ms`.
bool ClosedUnanswered(int fd, int ms = 10000) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, ms) != 1) return false;
  char c;
  return recv(fd, &c, 1, 0) <= 0;
}

// True when the server ends `fd` within `ms`, whatever it sent before.
bool EndedWithin(int fd, int ms = 10000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
    char buffer[4096];
    if (recv(fd, buffer, sizeof buffer, 0) <= 0) return true;
  }
}

class HttpClientLimitTest : public ::testing::Test {
 protected:
  void SetUp() override { WriteFile(dir_.path() + "/index.htm", "index"); }

  std::unique_ptr<HttpSessionFactory> StartServer(
      int maxClients, int perClient, int reservedForRoot = ClientSlots::kDefaultReservedForRoot) {
    HttpServerSettings settings;
    settings.connections_per_client = perClient;
    settings.reserved_for_root = reservedForRoot;
    auto server = std::make_unique<HttpSessionFactory>("127.0.0.1", 0, maxClients, dir_.path(),
                                                       "HTTP-Server (Test)", settings);
    server->Start();
    return server;
  }

  TempDir dir_;
};

// One client (the user 65534) holds its three slots; its fourth connection
// is closed unanswered, from another loopback address too, while other
// clients are served, root from the very address the first one used. Once
// one of its connections ends it may open another. Without a limit one
// client may take every place of the listener but root's, each new
// connection beyond them in the place of its own that waited longest.
TEST_F(HttpClientLimitTest, AClientAtItsLimitIsTurnedAwayWhileOthersAreServed) {
  if (!testsupport::CanActAsOtherUsers()) GTEST_SKIP() << "needs root to act as another user";
  auto server = StartServer(10, 3);
  std::vector<UniqueFd> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(ConnectFrom("127.0.0.2", server->GetPort(), kNobody));
    ASSERT_TRUE(Answered(held.back().get())) << i;
  }
  for (const char* from : {"127.0.0.2", "127.0.0.3"}) {
    UniqueFd over = ConnectFrom(from, server->GetPort(), kNobody);
    ASSERT_TRUE(over.valid());
    EXPECT_TRUE(ClosedUnanswered(over.get())) << from;
  }
  const std::pair<const char*, uint32_t> others[] = {{"127.0.0.2", 0}, {"127.0.0.3", 1000}};
  for (const auto& [from, uid] : others) {
    UniqueFd fd = ConnectFrom(from, server->GetPort(), uid);
    EXPECT_TRUE(Answered(fd.get())) << from << " uid " << uid;
  }

  held.front().reset();
  ASSERT_TRUE(WaitForSessions(*server, 2));
  UniqueFd again = ConnectFrom("127.0.0.4", server->GetPort(), kNobody);
  EXPECT_TRUE(Answered(again.get()));
  held.clear();
  again.reset();
  server->Stop(-1);

  auto unlimited = StartServer(10, 0);
  for (int i = 0; i < 10; ++i) {
    held.push_back(ConnectFrom("127.0.0.2", unlimited->GetPort(), kNobody));
    ASSERT_TRUE(Answered(held.back().get())) << i;
    EXPECT_LE(unlimited->GetSessionCount(), 6) << i;
    // Each waits for its next request, in the order of their replies,
    // before the next comes: the six places others may take.
    ASSERT_TRUE(testsupport::Eventually(
        [&] { return unlimited->GetWaiting().Count() == std::min(i + 1, 6); }))
        << i;
  }
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(EndedWithin(held[i].get())) << i;
  UniqueFd root = ConnectFrom("127.0.0.1", unlimited->GetPort(), 0);
  EXPECT_TRUE(Answered(root.get())) << "root's place";
  EXPECT_TRUE(WaitForSessions(*unlimited, 7));
  unlimited->Stop(-1);
}

// Hundreds of refused connections, from two clients at their limit and at
// the listener's overall limit (every place answering a request that its
// client does not read), leave one warning per client and one for
// the full listener, each with the count since the last report (1, the
// first), and each naming the peer's address and user; when the listener
// ends, one line for the clients and one for the full listener carry the
// rest, so that every refusal is counted.
TEST_F(HttpClientLimitTest, RefusalsAreLoggedOncePerClient) {
  if (!testsupport::CanActAsOtherUsers()) GTEST_SKIP() << "needs root to act as another user";
  const std::string log = dir_.path() + "/http.log";
  CQXLogger::instance().Open(log, CQXLoggerConfiguration(kLogInfo));
  WriteFile(dir_.path() + "/large.bin", "");
  ASSERT_EQ(truncate((dir_.path() + "/large.bin").c_str(), int64_t{256} << 20), 0);
  {
    auto server = StartServer(3, 1, 0);
    std::vector<UniqueFd> held;
    const std::pair<const char*, uint32_t> holders[] = {
        {"127.0.0.2", kNobody}, {"127.0.0.3", 1000}, {"127.0.0.4", 1001}};
    for (const auto& [from, uid] : holders) {
      held.push_back(ConnectFrom(from, server->GetPort(), uid));
      ASSERT_TRUE(Answered(held.back().get(), "/large.bin")) << from;
    }
    const std::pair<const char*, uint32_t> refused[] = {
        {"127.0.0.2", kNobody}, {"127.0.0.3", 1000}, {"127.0.0.5", 1002}};
    for (int i = 0; i < 300; ++i) {
      const auto& [from, uid] = refused[i % 3];
      UniqueFd fd = ConnectFrom(from, server->GetPort(), uid);
      ASSERT_TRUE(ClosedUnanswered(fd.get())) << i;
    }
    server->Stop(-1);
  }
  CQXLogger::instance().Close();
  const std::string text = testsupport::ReadAll(log);
  auto count = [&](const std::string& what) { return testsupport::Occurrences(text, what); };
  EXPECT_EQ(count("Connections from 127.0.0.2 (uid 65534) refused: it holds 1 connections already "
                  "(1 refused since the last report)"),
            1)
      << text;
  EXPECT_EQ(count("Connections from 127.0.0.3 (uid 1000) refused"), 1) << text;
  EXPECT_EQ(count("Dropped call from 127.0.0.5 (uid 1002)"), 1) << text;
  EXPECT_EQ(count("Connections from other clients (not named one by one) refused: each holds 1 "
                  "connections already (198 refused since the last report)"),
            1)
      << text;
  EXPECT_EQ(count("Dropped calls due to exceeding concurrent clients limit (99 dropped since the "
                  "last report)"),
            1)
      << text;
  EXPECT_EQ(count("due to exceeding concurrent clients limit"), 2) << text;
  EXPECT_EQ(count("refused:"), 3) << text;
  EXPECT_EQ(count("Maximum connections per client: 1"), 1) << text;
}

// One client (the user 65534) opens connection after connection, each
// asking for a file and then to close, and neither reads its replies nor
// closes. Each reply is sent whole, yet only the client's six newest
// connections linger (twice its limit): root is answered between them every
// time, long after that client has opened more connections than the
// listener has places.
// The older ones, closed early, are counted in one line at once and one
// when the listener ends, not one a connection.
TEST_F(HttpClientLimitTest, UnreadClosingRepliesLingerWithinTheClientsLimit) {
  if (!testsupport::CanActAsOtherUsers()) GTEST_SKIP() << "needs root to act as another user";
  constexpr int kOpened = 30;
  const std::string log = dir_.path() + "/http.log";
  CQXLogger::instance().Open(log, CQXLoggerConfiguration(kLogInfo));
  std::vector<UniqueFd> unread;
  {
    HttpServerSettings settings;
    settings.connections_per_client = 3;
    // Far longer than the test: only the client's bound ends a linger.
    settings.close_linger = std::chrono::minutes(10);
    HttpSessionFactory server("127.0.0.1", 0, 10, dir_.path(), "HTTP-Server (Test)", settings);
    server.Start();
    const std::string closing = "GET /index.htm HTTP/1.1\r\nConnection: close\r\n\r\n";
    for (int i = 0; i < kOpened; ++i) {
      unread.push_back(ConnectFrom("127.0.0.2", server.GetPort(), kNobody));
      ASSERT_EQ(send(unread.back().get(), closing.data(), closing.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(closing.size()));
      pollfd replied{unread.back().get(), POLLIN, 0};
      ASSERT_EQ(poll(&replied, 1, 10000), 1) << i;
      UniqueFd root = ConnectFrom("127.0.0.1", server.GetPort(), 0);
      ASSERT_TRUE(Answered(root.get())) << i;
      EXPECT_LE(server.GetLingeringCount(), 6u) << i;
    }
    EXPECT_TRUE(testsupport::Eventually([&] { return server.GetLingeringCount() == 6; }));
    server.Stop(-1);
    EXPECT_EQ(server.GetLingeringCount(), 0u);
  }
  CQXLogger::instance().Close();
  // Closed early or not, every connection had its whole reply and its end.
  for (const UniqueFd& fd : unread) {
    std::string received;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = recv(fd.get(), buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
      received.append(buffer, static_cast<size_t>(n));
    }
    EXPECT_EQ(n, 0) << "no end of the stream, or a reset";
    EXPECT_EQ(received.rfind("HTTP/1.1 200 OK", 0), 0u) << received;
    EXPECT_TRUE(received.size() >= 5 && received.compare(received.size() - 5, 5, "index") == 0)
        << received;
  }
  const std::string text = testsupport::ReadAll(log);
  auto count = [&](const std::string& what) { return testsupport::Occurrences(text, what); };
  EXPECT_EQ(count("Connections from uid 65534 closed early: it leaves more than 6 connections "
                  "open after their last replies (1 closed since the last report)"),
            1)
      << text;
  EXPECT_EQ(count("closed early: each leaves more than 6 connections open after their last "
                  "replies (23 closed since the last report)"),
            1)
      << text;
  EXPECT_EQ(count("closed early"), 2) << text;
  EXPECT_EQ(count("refused"), 0) << text;
  EXPECT_EQ(count("Dropped call"), 0) << text;
}

// Out of descriptors, every accept fails while clients wait: the failure
// is logged once, not ten times a second, and serving goes on once
// descriptors are free again.
TEST_F(HttpClientLimitTest, AcceptFailuresAreLoggedOnce) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Their run-time checks need descriptors of their own (a pipe to probe
  // memory) and report faults that are none when there are none.
  GTEST_SKIP() << "a sanitizer cannot run out of descriptors";
#endif
  const std::string log = dir_.path() + "/http.log";
  CQXLogger::instance().Open(log, CQXLoggerConfiguration(kLogInfo));
  auto server = StartServer(100, 0);
  {
    const auto logged = std::filesystem::file_size(log);
    testsupport::DescriptorShortage shortage(server->GetPort(), 5);
    ASSERT_TRUE(shortage.started());
    // The first failure is logged (the size, unlike a read, needs no
    // descriptor); the accepts then go on failing for two seconds more, in
    // which a repeat would show.
    EXPECT_TRUE(testsupport::Eventually([&] { return std::filesystem::file_size(log) > logged; }));
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }
  UniqueFd after = ConnectFrom("127.0.0.1", server->GetPort());
  EXPECT_TRUE(Answered(after.get()));
  server->Stop(-1);
  CQXLogger::instance().Close();
  const std::string text = testsupport::ReadAll(log);
  EXPECT_EQ(testsupport::Occurrences(text, "Error: "), 1) << text;
  EXPECT_NE(text.find("Too many open files (1 times since the last report)"), std::string::npos)
      << text;
}

}  // namespace
