// Replies that their clients take slowly or never: one below the floor of its pace ends whatever
// the listener's fill, while one at speed runs to its end; a full listener gives the place of a
// reply that waits on its client to a newcomer, once that reply is gone; and root's places beyond
// the others' share stall no newcomer of another user.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "../support/eventually.h"
#include "../support/occurrences.h"
#include "../support/other_user_socket.h"
#include "http/http_session_factory.h"
#include "http_test_client.h"
#include "platform/logger.h"
#include "platform/unique_fd.h"

using http_test::ElapsedMs;
using http_test::TempDir;
using http_test::WriteFile;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int64_t kLargeFile = int64_t{64} << 20;

bool SendAll(int fd, const std::string& text) {
  return send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// A GET of `path` on a connection that ends after the reply, or is kept.
std::string Get(const std::string& path, bool keep = false) {
  return "GET " + path + " HTTP/1.1\r\nHost: x\r\n" + (keep ? "" : "Connection: close\r\n") +
         "\r\n";
}

// True when the listener has ended `fd` (end of stream or a reset), however
// much is left to read.
bool Ended(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Reads what comes on `fd`, `chunk` bytes every `pause` (as fast as it
// comes with no pause), until the connection ends. Returns the bytes read.
int64_t ReadAtPace(int fd, size_t chunk, std::chrono::milliseconds pause) {
  std::vector<char> buffer(chunk);
  int64_t read = 0;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 30000) != 1) break;
    const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    read += n;
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
  }
  return read;
}

class HttpSlowRepliesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }
  void SetUp() override {
    WriteFile(dir_.path() + "/index.htm", "index");
    WriteFile(dir_.path() + "/large.bin", "");
    ASSERT_EQ(truncate((dir_.path() + "/large.bin").c_str(), kLargeFile), 0);
  }

  std::unique_ptr<HttpSessionFactory> StartServer(int places, int reservedForRoot,
                                                  const ReplyLimits& limits = {}) {
    HttpServerSettings settings;
    settings.reserved_for_root = reservedForRoot;
    settings.reply_limits = limits;
    auto server = std::make_unique<HttpSessionFactory>("127.0.0.1", 0, places, dir_.path(),
                                                       "HTTP-Server (Test)", settings);
    server->Start();
    return server;
  }

  TempDir dir_;
};

// A reply whose client takes fewer bytes a second than the floor over its
// window ends (its client sees a reset) long before the write time-out,
// however much room the listener has, and is logged once for its client; a
// client that takes its reply at speed gets it whole.
TEST_F(HttpSlowRepliesTest, AReplyBelowTheFloorEndsOneAtSpeedRunsToItsEnd) {
  const std::string log = dir_.path() + "/http.log";
  CQXLogger::instance().Open(log, CQXLoggerConfiguration(kLogInfo));
  ReplyLimits limits;
  limits.min_rate = 256 << 10;
  limits.min_rate_seconds = 2;
  {
    auto server = StartServer(100, 4, limits);
    const struct {
      const char* what;
      size_t chunk;
      std::chrono::milliseconds pause;
      bool ends;
    } cases[] = {
        {"never read", 0, {}, true},
        {"16 KiB every 250 ms", 16 << 10, std::chrono::milliseconds(250), true},
        {"at speed", 1 << 16, {}, false},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      http_test::TestClient client(server->GetPort());
      ASSERT_TRUE(client.Send(Get("/large.bin")));
      const auto start = Clock::now();
      if (c.chunk == 0) {
        ASSERT_TRUE(testsupport::Eventually([&] { return Ended(client.fd()); }));
      } else {
        const int64_t read = ReadAtPace(client.fd(), c.chunk, c.pause);
        EXPECT_EQ(read < kLargeFile, c.ends) << read;
      }
      // Well before the write time-out of a minute.
      if (c.ends) {
        EXPECT_LT(ElapsedMs(start), 30000);
      }
    }
    server->Stop(-1);
  }
  CQXLogger::instance().Close();
  const std::string text = testsupport::ReadAll(log);
  // One line at once, and one that carries the rest as the listener stops
  // (among the clients not named one by one).
  EXPECT_EQ(testsupport::Occurrences(text, "HTTP-Server (Test): Replies to uid 0 ended: their "
                                           "client took fewer than 262144 bytes a second over "
                                           "the last 2 s (1 ended since the last report)"),
            1)
      << text;
  EXPECT_EQ(testsupport::Occurrences(text, " ended: their client took fewer than"), 2) << text;
}

// At a full listener, a newcomer takes the place of a reply that waits on
// its client; it is served only once that reply is gone (its client has
// seen the reset). The client that lost it takes no other's place in turn,
// while a newcomer of yet another client does.
TEST_F(HttpSlowRepliesTest, ANewcomerTakesTheFullListenersStalledReplyOnceItIsGone) {
  if (!testsupport::CanActAsOtherUsers()) GTEST_SKIP() << "needs root to act as other users";
  auto server = StartServer(3, 0);
  const uint16_t port = server->GetPort();
  std::vector<UniqueFd> stalled;
  for (int i = 0; i < 2; ++i) {
    stalled.emplace_back(testsupport::ConnectAs(3000, "127.0.0.1", port));
    ASSERT_TRUE(SendAll(stalled.back().get(), Get("/large.bin")));
  }
  UniqueFd single(testsupport::ConnectAs(3001, "127.0.0.1", port));
  ASSERT_TRUE(SendAll(single.get(), Get("/large.bin")));
  ASSERT_TRUE(testsupport::Eventually([&] { return server->GetWaiting().StalledReplies() == 3; }));

  UniqueFd newcomer(testsupport::ConnectAs(3002, "127.0.0.1", port));
  ASSERT_TRUE(SendAll(newcomer.get(), Get("/index.htm")));
  const std::string reply = http_test::ReadShortReply(newcomer.get(), 10000);
  ASSERT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << "no stalled reply of uid 3000 was cut";
  EXPECT_NE(Ended(stalled[0].get()), Ended(stalled[1].get()))
      << "answered before the cut reply was gone";
  EXPECT_FALSE(Ended(single.get()));

  // The listener full again, of replies that wait (once the newcomer's
  // session is gone): uid 3000 does not take another client's place back.
  ASSERT_TRUE(http_test::WaitForSessions(*server, 2));
  UniqueFd third(testsupport::ConnectAs(3002, "127.0.0.1", port));
  ASSERT_TRUE(SendAll(third.get(), Get("/large.bin")));
  ASSERT_TRUE(testsupport::Eventually([&] { return server->GetWaiting().StalledReplies() == 3; }));
  UniqueFd back(testsupport::ConnectAs(3000, "127.0.0.1", port));
  ASSERT_TRUE(SendAll(back.get(), Get("/index.htm")));
  EXPECT_TRUE(http_test::ReadShortReply(back.get(), 10000).empty());
  EXPECT_FALSE(Ended(single.get()));
  EXPECT_FALSE(Ended(third.get()));
  UniqueFd another(testsupport::ConnectAs(3003, "127.0.0.1", port));
  ASSERT_TRUE(SendAll(another.get(), Get("/index.htm")));
  EXPECT_EQ(http_test::ReadShortReply(another.get(), 10000).rfind("HTTP/1.1 200", 0), 0u);
  server->Stop(-1);
}

// Root holds places beyond what the others may hold together: they count
// for root, not for the others. Each newcomer of another user, kept after
// its reply, takes the place of one of the connections of the user holding
// the most of the others' share, at once; root's own knock is answered
// meanwhile.
TEST_F(HttpSlowRepliesTest, RootsPlacesBeyondTheOthersShareStallNoNewcomer) {
  if (!testsupport::CanActAsOtherUsers()) GTEST_SKIP() << "needs root to act as other users";
  auto server = StartServer(10, 4);
  const uint16_t port = server->GetPort();
  std::vector<UniqueFd> silent;
  for (int i = 0; i < 6; ++i) silent.emplace_back(testsupport::ConnectAs(3000, "127.0.0.1", port));
  std::vector<UniqueFd> root;
  for (int i = 0; i < 2; ++i) root.emplace_back(testsupport::ConnectAs(0, "127.0.0.1", port));
  // Each waits for a request, for longer than a request takes on its way.
  ASSERT_TRUE(testsupport::Eventually([&] { return server->GetWaiting().Count() == 8; }));
  EXPECT_EQ(server->GetSessionCount(), 8);
  EXPECT_EQ(server->GetOthersSessionCount(), 6);

  std::vector<UniqueFd> others;
  for (int i = 0; i < 3; ++i) {
    others.emplace_back(testsupport::ConnectAs(3001 + i, "127.0.0.1", port));
    ASSERT_TRUE(SendAll(others.back().get(), Get("/index.htm", true)));
    EXPECT_EQ(http_test::ReadShortReply(others.back().get(), 10000).rfind("HTTP/1.1 200", 0), 0u)
        << i;
  }
  EXPECT_EQ(server->GetOthersSessionCount(), 6);
  int ended = 0;
  for (const UniqueFd& fd : silent) ended += Ended(fd.get());
  EXPECT_EQ(ended, 3);
  for (const UniqueFd& fd : root) EXPECT_FALSE(Ended(fd.get()));
  UniqueFd third(testsupport::ConnectAs(0, "127.0.0.1", port));
  ASSERT_TRUE(SendAll(third.get(), Get("/index.htm")));
  EXPECT_EQ(http_test::ReadShortReply(third.get(), 10000).rfind("HTTP/1.1 200", 0), 0u);
  server->Stop(-1);
}

}  // namespace
