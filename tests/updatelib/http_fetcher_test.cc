// Tests of the fetcher against a fixture server on loopback: the receive
// time-out counts from the request, whatever the connect time-out, and the
// record of open sockets, which the look for bytes waiting on a kept
// connection relies on, follows libcurl whatever ended a fetch.
#include "updatelib/http_fetcher.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <string>

#include "../fixtures/fixture_server.h"
#include "platform/socket.h"
#include "updatelib/update_lib.h"

namespace {

using Clock = std::chrono::steady_clock;

TEST(HttpFetcherTest, TheReceiveTimeOutRunsFromTheRequest) {
  FixtureServer server;
  struct Case {
    int receiveTimeoutMs;
    int answerAfterMs;
    bool ok;
  };
  // A connect time-out far above both, which must not lengthen the wait;
  // answers far from the time-outs, so that a loaded machine cannot
  // confuse them.
  const Case cases[] = {{5000, 500, true}, {500, 20000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.receiveTimeoutMs) + " ms against " +
                 std::to_string(c.answerAfterMs) + " ms");
    server.SetRules(R"([{"path":"idx/master.idx","delay_ms":)" + std::to_string(c.answerAfterMs) +
                    "}]");
    HttpFetchOptions options;
    options.connectTimeoutMs = 10000;
    options.receiveTimeoutMs = c.receiveTimeoutMs;
    HttpFetcher fetcher(options);
    std::string body;
    const auto start = Clock::now();
    const HttpFetchResult result = fetcher.Fetch(
        server.url() + "/idx/master.idx",
        [&](const char* data, size_t size) {
          body.append(data, size);
          return 0;
        },
        [](int64_t, int64_t) { return true; });
    const auto took = Clock::now() - start;
    if (c.ok) {
      EXPECT_EQ(result.code, 0) << result.detail;
      EXPECT_FALSE(body.empty());
    } else {
      EXPECT_EQ(result.code, kUpdateErrTimeout);
      EXPECT_EQ(result.detail, "receive time-out");
      EXPECT_GE(took, std::chrono::milliseconds(c.receiveTimeoutMs));
      EXPECT_LT(took, std::chrono::milliseconds(c.receiveTimeoutMs + 5000));
    }
  }
}

// The port of the peer the open socket `fd` is connected to; 0 when `fd` is
// no open, connected IPv4 socket.
int PeerPort(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return 0;
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return 0;
  return peer.sin_family == AF_INET ? ntohs(peer.sin_port) : 0;
}

// Whatever ended the last fetch (an answer, a fault of the server, a bound,
// a time-out, the caller), the fetcher's record holds only sockets that are
// open and connected to the server, at most the one kept connection: the
// look for bytes waiting never falls on a number that libcurl closed and
// something else may have got since.
TEST(HttpFetcherTest, TheRecordOfOpenSocketsFollowsLibcurl) {
  FixtureServer server;
  HttpFetchOptions options;
  options.receiveTimeoutMs = 500;
  HttpFetcher fetcher(options);
  const struct {
    const char* name;
    const char* rules;
    bool abort;  // the caller stops the fetch
    // The server writes more after its answer, a moment later: the next
    // fetch starts once it is there, so that the check before a request
    // finds it (what comes after that check is read as the next answer).
    bool laterBytes = false;
  } cases[] = {
      {"a whole answer", "[]", false},
      {"a reset", R"([{"path":"*","reset":true}])", false},
      {"a short body", R"([{"path":"*","short":true}])", false},
      {"an error status", R"([{"path":"*","status":404}])", false},
      {"a redirect", R"([{"path":"files/*","redirect":"/idx/master.idx"}])", false},
      {"bytes past the answer", R"([{"path":"*","excess":1000}])", false},
      {"a whole answer past the answer", R"([{"path":"*","stray_ms":1}])", false, true},
      {"endless trailer lines", R"([{"path":"*","endless_trailer":"lines"}])", false},
      {"a body past the sink's bound", R"([{"path":"*","endless":true}])", false},
      {"a stall", R"([{"path":"*","stall_ms":20000}])", false},
      {"the caller", R"([{"path":"*","stall_ms":20000}])", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.SetRules(c.rules);
    int64_t bytes = 0;
    fetcher.Fetch(
        server.url() + "/files/big/blob.bin",
        [&](const char*, size_t size) {
          bytes += static_cast<int64_t>(size);
          return bytes > (1 << 20) ? kUpdateErrTooLarge : 0;
        },
        [&](int64_t, int64_t) { return !c.abort; });
    EXPECT_LE(fetcher.OpenSockets().size(), 1u);
    for (const int fd : fetcher.OpenSockets()) EXPECT_EQ(PeerPort(fd), server.port()) << fd;
    if (c.laterBytes) {
      for (const int fd : fetcher.OpenSockets()) EXPECT_TRUE(WaitForInput(fd, 30000)) << fd;
    }
    // The next fetch finds what it needs, on the kept connection or a new one.
    server.ClearRules();
    const HttpFetchResult next = fetcher.Fetch(
        server.url() + "/idx/master.idx", [](const char*, size_t) { return 0; },
        [](int64_t, int64_t) { return true; });
    EXPECT_EQ(next.code, 0) << next.detail;
    ASSERT_EQ(fetcher.OpenSockets().size(), 1u);
    EXPECT_EQ(PeerPort(fetcher.OpenSockets()[0]), server.port());
  }
}

}  // namespace
