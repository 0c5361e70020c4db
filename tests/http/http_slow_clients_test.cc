// Slow clients on loopback: connections that hold every slot of a listener without ever
// completing a request line give their slots back once the first-request-line limit has passed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../support/eventually.h"
#include "../support/open_descriptors.h"
#include "http/http_session_factory.h"
#include "http_test_client.h"

using http_test::ElapsedMs;
using http_test::TempDir;
using http_test::TestClient;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kSlowClients = 1000;

// A connection from 127.0.0.2 to `port` that has sent `start`; -1 on failure.
int SlowConnection(uint16_t port, const std::string& start) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = inet_addr("127.0.0.2");
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
      send(fd, start.data(), start.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(start.size())) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

// True when the server has ended the connection `fd` (end of stream or a
// reset) by `deadline`, without sending anything.
bool EndedBy(int fd, Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count()))) != 1) return false;
  char c;
  return recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

// Opens kSlowClients connections from 127.0.0.2 to `server`, each with the
// start of a request line, and waits until the server holds them all (at
// most `waitMs`). Returns their descriptors (empty on failure) and sets
// `tookMs` to the time it took.
std::vector<int> FillEverySlot(HttpSessionFactory& server, int64_t waitMs, int64_t& tookMs) {
  std::vector<int> slow;
  const auto begin = Clock::now();
  for (int i = 0; i < kSlowClients; ++i) {
    const int fd = SlowConnection(server.GetPort(), "G");
    if (fd < 0) break;
    slow.push_back(fd);
    // Not faster than the listener takes them: a full backlog would hold
    // a connect back for a second.
    while (server.GetSessionCount() + 64 < i && ElapsedMs(begin) < waitMs) {
      std::this_thread::yield();
    }
  }
  while (server.GetSessionCount() < kSlowClients && ElapsedMs(begin) < waitMs) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  tookMs = ElapsedMs(begin);
  if (static_cast<int>(slow.size()) < kSlowClients || server.GetSessionCount() < kSlowClients) {
    for (int fd : slow) close(fd);
    slow.clear();
  }
  return slow;
}

// 1,000 connections from 127.0.0.2 take every place and trickle bytes of a
// request line that never ends. A normal client on 127.0.0.1 is answered at
// once, in the place of the slow connection that waited longest; the others
// trickle on, and every one of them is ended once the first-request-line
// limit has passed (the header limit would have kept them for minutes).
TEST(HttpSlowClientsTest, SlowConnectionsEndOnceTheRequestLineLimitHasPassed) {
  if (!testsupport::RaiseDescriptorLimit(2 * kSlowClients + 256)) {
    GTEST_SKIP() << "the open-file limit is too low for " << kSlowClients << " connections";
  }
  TempDir dir;
  http_test::WriteFile(dir.path() + "/index.htm", "index");
  // One host holds every slot here: no limit per client address. The
  // header limit stays far beyond every wait of the test, so that only the
  // request-line limit can end the slow connections.
  HttpServerSettings settings;
  settings.connections_per_client = 0;
  settings.header_limits.time_limit = std::chrono::minutes(10);
  // The slots must all be held, with time to spare, before the first of
  // them reaches the limit; a loaded machine or a sanitizer build fills them
  // many times slower. A fill that took more than half the limit is given up
  // and made again under a limit twice as long.
  std::unique_ptr<HttpSessionFactory> server;
  std::vector<int> slow;
  int64_t limitMs = 1000;
  int64_t tookMs = 0;
  while (slow.empty() && limitMs < 64000) {
    limitMs *= 2;
    settings.first_request_line_limit = std::chrono::milliseconds(limitMs);
    if (server) server->Stop(-1);
    server = std::make_unique<HttpSessionFactory>("127.0.0.1", 0, kSlowClients, dir.path(),
                                                  "HTTP-Server (Test)", settings);
    server->Start();
    slow = FillEverySlot(*server, limitMs / 2, tookMs);
  }
  ASSERT_EQ(slow.size(), static_cast<size_t>(kSlowClients))
      << "never were all slots held; the last fill took " << tookMs << " ms";
  const auto opened = Clock::now();

  {
    // Once the longest-waiting has waited longer than a request takes on
    // its way, a newcomer may take its place.
    ASSERT_TRUE(testsupport::Eventually([&] { return server->GetWaiting().Count() > 0; }));
    TestClient client(server->GetPort(), 10000);
    std::string header, body;
    ASSERT_TRUE(client.Send("GET /index.htm HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(client.ReadReply(header, body)) << "turned away by a full listener";
    EXPECT_EQ(body, "index");
  }
  EXPECT_TRUE(EndedBy(slow.front(), Clock::now() + std::chrono::seconds(10)))
      << "the slow connection that waited longest kept its place";

  // The slow ones send a byte every 100 ms, which must not extend their
  // limit: far sooner than the header limit, however slowly the machine
  // ends them, none is left.
  const auto deadline = opened + std::chrono::milliseconds(limitMs + 30000);
  std::vector<bool> ended(slow.size(), false);
  size_t left = slow.size();
  while (left > 0 && Clock::now() < deadline) {
    for (size_t i = 0; i < slow.size(); ++i) {
      if (ended[i]) continue;
      if (EndedBy(slow[i], Clock::now())) {
        ended[i] = true;
        --left;
      } else {
        send(slow[i], "E", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(left, 0u) << "slow connections outlived the request-line limit";
  for (int fd : slow) close(fd);
  server->Stop(-1);
}

// The limit is for the first request line of a connection only: a
// kept-alive client may wait longer before its next request, and a
// header whose request line came in time may take longer for the rest.
TEST(HttpSlowClientsTest, OnlyTheFirstRequestLineIsHurried) {
  TempDir dir;
  http_test::WriteFile(dir.path() + "/index.htm", "index");
  HttpServerSettings settings;
  settings.first_request_line_limit = std::chrono::milliseconds(300);
  settings.header_limits.time_limit = std::chrono::milliseconds(20000);
  HttpSessionFactory server("127.0.0.1", 0, 10, dir.path(), "HTTP-Server (Test)", settings);
  server.Start();
  std::string header, body;

  TestClient silent(server.GetPort());
  const auto start = Clock::now();
  EXPECT_TRUE(silent.ClosedWithin(10000)) << "kept for the header limit";
  EXPECT_GE(ElapsedMs(start), 250);

  TestClient kept(server.GetPort());
  ASSERT_TRUE(kept.Send("GET /index.htm HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(kept.ReadReply(header, body));
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  ASSERT_TRUE(kept.Send("GET /index.htm HTTP/1.1\r\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_TRUE(kept.Send("Host: x\r\n\r\n"));
  ASSERT_TRUE(kept.ReadReply(header, body));
  EXPECT_EQ(body, "index");
  server.Stop(-1);
}

}  // namespace
