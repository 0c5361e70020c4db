// Tests of the fetcher's receive time-out against a fixture server on
// loopback that answers late: the time-out counts from the request, so an
// answer within it is taken and a later one ends the fetch at the time-out,
// whatever the connect time-out.
#include "updatelib/http_fetcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "../fixtures/fixture_server.h"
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

}  // namespace
