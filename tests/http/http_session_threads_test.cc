// The HTTP listener's session threads seen from outside: a thread whose connection has ended
// serves the next one, idle threads are kept up to their bound and end after their idle time,
// and a stop ends idle and busy threads alike.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "http/http_session_factory.h"
#include "http_test_client.h"

using http_test::ElapsedMs;
using http_test::TempDir;
using http_test::TestClient;
using http_test::WaitForSessions;
using http_test::WriteFile;
using testsupport::Eventually;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// The ids of this process's session threads ("Http Session Handler", cut
// to the 15 characters the kernel keeps of a thread's name).
std::set<std::string> SessionThreads() {
  std::set<std::string> ids;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == "Http Session Ha") {
      ids.insert(task.path().filename().string());
    }
  }
  return ids;
}

bool SessionThreadsAre(size_t count) {
  return Eventually([count] { return SessionThreads().size() == count; });
}

std::string Get(const std::string& path, const std::string& fields = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: x\r\n" + fields + "\r\n";
}

class HttpSessionThreadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(dir_.path() + "/index.htm", "<html>index</html>");
    ASSERT_TRUE(SessionThreads().empty()) << "session threads left by an earlier test";
  }

  std::unique_ptr<HttpSessionFactory> StartServer(HttpServerSettings settings, int max = 10) {
    auto server = std::make_unique<HttpSessionFactory>("127.0.0.1", 0, max, dir_.path(),
                                                       "HTTP-Server (Test)", settings);
    server->Start();
    return server;
  }

  // `count` connections at once, each answered once (kept alive), then all
  // closed by the client; returns once the listener serves none of them.
  static void ServeAtOnce(HttpSessionFactory& server, int count) {
    std::vector<std::unique_ptr<TestClient>> clients;
    for (int i = 0; i < count; ++i) {
      clients.push_back(std::make_unique<TestClient>(server.GetPort()));
      std::string header, body;
      ASSERT_TRUE(clients.back()->Send(Get("/index.htm")));
      ASSERT_TRUE(clients.back()->ReadReply(header, body)) << i;
    }
    ASSERT_TRUE(WaitForSessions(server, count));
    clients.clear();
    ASSERT_TRUE(WaitForSessions(server, 0));
  }

  TempDir dir_;
};

// Connections one after the other, ending in every way a connection ends,
// are all served by one thread; none sees anything of the connection before
// it on the same thread (the unread rest of a header that was too long, a
// request behind a closing reply): each gets its own answer.
TEST_F(HttpSessionThreadsTest, OneThreadServesConnectionAfterConnection) {
  HttpServerSettings settings;
  settings.header_limits.max_bytes = 2048;
  auto server = StartServer(settings);
  struct Case {
    const char* what;
    std::string request;
    std::string reply_starts;  // empty: closed without a reply
  };
  std::string filler;
  while (filler.size() < 4096) filler += "X-Filler: 0123456789\r\n";
  const std::vector<Case> cases = {
      {"a file, then the server closes", Get("/index.htm", "Connection: close\r\n") + "GET /in",
       "HTTP/1.1 200 OK"},
      {"a refusal", Get("/missing"), "HTTP/1.1 404"},
      {"a header over the size limit", "GET /index.htm HTTP/1.1\r\n" + filler, ""},
      {"a kept-alive file, then the client closes", Get("/index.htm"), "HTTP/1.1 200 OK"},
  };
  std::set<std::string> first;
  for (int round = 0; round < 3; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", round " + std::to_string(round));
      TestClient client(server->GetPort());
      ASSERT_TRUE(client.Send(c.request));
      if (c.reply_starts.empty()) {
        EXPECT_TRUE(client.ClosedWithin(10000));
      } else {
        std::string header, body;
        ASSERT_TRUE(client.ReadReply(header, body));
        EXPECT_EQ(header.rfind(c.reply_starts, 0), 0u) << header;
      }
      client.Close();
      ASSERT_TRUE(WaitForSessions(*server, 0));
      if (first.empty()) first = SessionThreads();
      EXPECT_EQ(first.size(), 1u);
      EXPECT_EQ(SessionThreads(), first);
    }
  }
  EXPECT_EQ(server->GetStatistics().GetConnected(), 0);
}

// Of the threads of connections that ended together, at most idle_handlers
// stay, for their idle time; a thread that outlives its idle time ends.
TEST_F(HttpSessionThreadsTest, IdleThreadsAreKeptUpToTheirBoundForTheirIdleTime) {
  struct Case {
    int idle_handlers;
    std::chrono::milliseconds idle_time;
    size_t left;  // threads that stay
  };
  const Case cases[] = {{2, 1h, 2}, {0, 1h, 0}, {8, 200ms, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE("bound " + std::to_string(c.idle_handlers) + ", idle time " +
                 std::to_string(c.idle_time.count()) + " ms");
    HttpServerSettings settings;
    settings.idle_handlers = c.idle_handlers;
    settings.handler_idle_time = c.idle_time;
    auto server = StartServer(settings);
    ServeAtOnce(*server, 4);
    EXPECT_TRUE(SessionThreadsAre(c.left)) << SessionThreads().size() << " threads";
    // The threads that stay serve the next connections.
    const std::set<std::string> kept = SessionThreads();
    ServeAtOnce(*server, static_cast<int>(c.left));
    EXPECT_EQ(SessionThreads(), kept);
    server->Stop(-1);
    EXPECT_TRUE(SessionThreadsAre(0));
  }
}

// A listener stops at once with idle threads that would wait a minute for
// a connection, beside busy ones: one that waits for a request line, one
// kept alive after a reply. No thread is left, and nothing is counted.
TEST_F(HttpSessionThreadsTest, StopEndsIdleAndBusyThreads) {
  HttpServerSettings settings;
  settings.handler_idle_time = 60s;
  auto server = StartServer(settings);
  ServeAtOnce(*server, 3);
  TestClient waiting(server->GetPort());
  ASSERT_TRUE(waiting.Send("GET /index.htm HT"));
  TestClient kept(server->GetPort());
  std::string header, body;
  ASSERT_TRUE(kept.Send(Get("/index.htm")));
  ASSERT_TRUE(kept.ReadReply(header, body));
  ASSERT_TRUE(WaitForSessions(*server, 2));
  ASSERT_EQ(SessionThreads().size(), 3u);

  const auto start = Clock::now();
  EXPECT_TRUE(server->Stop(-1));
  EXPECT_LT(ElapsedMs(start), 20000);
  // Every handler has left; their threads end right after.
  EXPECT_TRUE(SessionThreadsAre(0));
  EXPECT_EQ(server->GetSessionCount(), 0);
  EXPECT_EQ(server->GetStatistics().GetConnected(), 0);
  EXPECT_TRUE(waiting.ClosedWithin(10000));
  EXPECT_TRUE(kept.ClosedWithin(10000));
}

// Clients that open a connection per request while idle threads keep
// reaching their idle time: a connection handed to a thread just as it
// was about to end is served all the same, and every one is answered.
TEST_F(HttpSessionThreadsTest, AConnectionHandedAsItsThreadTimesOutIsServed) {
  HttpServerSettings settings;
  settings.handler_idle_time = 1ms;
  // A thread that has answered counts against the pool until it has ended
  // its session; on a loaded machine several may lag behind their clients.
  // The pool's limit is not what is tried here, so it leaves them room.
  auto server = StartServer(settings, 64);
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  constexpr int kClients = 4;
  constexpr int kRequests = 100;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      for (int r = 0; r < kRequests; ++r) {
        TestClient client(server->GetPort(), 10000);
        std::string header, body;
        if (client.Send(Get("/index.htm", "Connection: close\r\n")) &&
            client.ReadReply(header, body) && body == "<html>index</html>") {
          ++answered;
        }
      }
    });
  }
  for (auto& client : clients) client.join();
  EXPECT_EQ(answered, kClients * kRequests);
  ASSERT_TRUE(WaitForSessions(*server, 0));
  EXPECT_TRUE(SessionThreadsAre(0));
  EXPECT_EQ(server->GetStatistics().GetConnected(), 0);
}

}  // namespace
