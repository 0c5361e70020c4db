// The running daemon's HTTP listener against remote clients from network namespaces of the
// test's own: a client that opens a connection for each request is never refused while it keeps
// within its limit, connections that end with a lingering close give their places to new ones,
// and one client's unread closing replies leave another served every time.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "../soap/soap_test_client.h"
#include "../support/eventually.h"
#include "../support/free_port.h"
#include "../support/occurrences.h"
#include "../support/remote_network.h"
#include "daemon_process.h"

namespace {

using testsupport::DaemonProcess;
using testsupport::RemoteNetwork;

// A request for `path` after which the client closes: one connection for it.
std::string ClosingGet(const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: qem\r\nConnection: close\r\n\r\n";
}

class RemoteHttpClientsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }
  void SetUp() override {
    if (!net_.SkipReason().empty()) GTEST_SKIP() << net_.SkipReason();
    if (!testsupport::RaiseDescriptorLimit(4096)) GTEST_SKIP() << "cannot open enough descriptors";
  }

  // Starts the daemon serving the release tree on every IPv4 address,
  // with at most `connections` at once and `perClient` from one client, and
  // puts a 1 KiB file in the tree; the file's text.
  std::string StartServing(int connections, int perClient = 64) {
    daemon_.Set("qem.communication", "http_server_enable", "true");
    daemon_.Set("qem.communication", "http_server_ip", "0.0.0.0");
    daemon_.Set("qem.communication", "http_server_port", std::to_string(httpPort_));
    daemon_.Set("qem.communication", "http_server_port_test",
                std::to_string(testsupport::FreePort()));
    daemon_.Set("qem.communication", "http_server_max_connections", std::to_string(connections));
    daemon_.Set("qem.communication", "http_server_max_connections_per_client",
                std::to_string(perClient));
    daemon_.Set("general", "log_level", "info");
    EXPECT_TRUE(daemon_.Start()) << daemon_.Log();
    std::string text;
    for (int i = 0; text.size() < 1024; ++i) text += "line " + std::to_string(i) + "\n";
    text.resize(1024);
    const std::string release = daemon_.root() + "/www/release";
    std::filesystem::create_directories(release);
    testsupport::WriteText(release + "/file.bin", text);
    return text;
  }

  // Sends `request` on the connection `fd` and reads until the daemon ends
  // the stream (a reset, or a failed send, when it refused the connection);
  // what came, or "<timeout>".
  std::string Fetch(int fd, const std::string& request) {
    const timeval wait{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
      return std::string();
    }
    std::string received;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) received.append(buffer, size_t(n));
    return n == 0 || errno == ECONNRESET ? received : "<timeout>";
  }

  // Descriptors the daemon holds open now.
  long DaemonDescriptors() const {
    const std::string fds = "/proc/" + std::to_string(daemon_.pid()) + "/fd";
    return static_cast<long>(std::distance(std::filesystem::directory_iterator(fds), {}));
  }

  RemoteNetwork net_;
  DaemonProcess daemon_;
  const uint16_t httpPort_ = static_cast<uint16_t>(testsupport::FreePort());
};

// One remote address (a NAT in front of busy update clients) keeps 64
// connections, its limit, going with a connection for each request, each
// opened as soon as the last reply is read. None is refused, though the
// daemon's side of each lingers after its reply until the client closes.
TEST_F(RemoteHttpClientsTest, AClientAtItsLimitWithAConnectionPerRequestIsNeverRefused) {
  const std::string text = StartServing(1000);
  const std::string from = net_.ClientAddress4();
  std::vector<RemoteNetwork::Attempt> requests(64 * 60, {from, ClosingGet("/file.bin")});
  const std::vector<RemoteNetwork::Outcome> outcomes = net_.Send(requests, httpPort_, 64);
  int failed = 0;
  for (const RemoteNetwork::Outcome& o : outcomes) failed += !o.answered || o.body != text;
  std::printf("requests: %zu, not answered with the file: %d\n", outcomes.size(), failed);
  EXPECT_EQ(failed, 0);
  const std::string log = daemon_.Log();
  EXPECT_EQ(log.find("connections already"), std::string::npos) << log;
  EXPECT_EQ(log.find("Dropped call"), std::string::npos) << log;
  EXPECT_EQ(log.find("closed early"), std::string::npos) << log;
  EXPECT_TRUE(daemon_.Stop());
}

// A client that reads each reply but never closes its side leaves the
// daemon's side of each connection lingering. They no longer count against
// the client, nor do they turn new connections away: the oldest give their
// places up, so the daemon's descriptors stay within the listener's limit
// however many the client opens, every connection is answered, and the log
// says so once.
TEST_F(RemoteHttpClientsTest, LingeringClosesGiveTheirPlacesToNewConnections) {
  constexpr int kLimit = 20;
  constexpr int kOpened = 100;  // more than kLimit and than a client may hold
  const std::string text = StartServing(kLimit);
  const long before = DaemonDescriptors();
  std::vector<int> held;
  int answered = 0;
  long most = 0;
  for (int i = 0; i < kOpened; ++i) {
    const int fd = net_.Connect(net_.ClientAddress4(), httpPort_);
    ASSERT_GE(fd, 0);
    held.push_back(fd);
    // The daemon shuts its side after the reply.
    const std::string received = Fetch(fd, ClosingGet("/file.bin"));
    ASSERT_NE(received, "<timeout>") << "no end of the stream within 10 s";
    answered += received.rfind("HTTP/1.1 200", 0) == 0 && received.size() > text.size() &&
                received.compare(received.size() - text.size(), text.size(), text) == 0;
    most = std::max(most, DaemonDescriptors());
  }
  std::printf("answered %d of %d; the daemon's descriptors: %ld before, %ld at most\n", answered,
              kOpened, before, most);
  EXPECT_EQ(answered, kOpened);
  // The listener's limit, and a few for the accept under way and the log.
  EXPECT_LE(most, before + kLimit + 4);
  const std::string log = daemon_.Log();
  EXPECT_EQ(log.find("Dropped call"), std::string::npos) << log;
  EXPECT_EQ(log.find("connections already"), std::string::npos) << log;
  EXPECT_EQ(testsupport::Occurrences(log,
                                     "Lingering connections closed early for new ones at the "
                                     "concurrent clients limit (1 closed since the last "
                                     "report)"),
            1)
      << log;
  EXPECT_EQ(testsupport::Occurrences(log, "closed early"), 1) << log;
  for (const int fd : held) close(fd);
  // Every lingering close ends within its time once the client is gone.
  EXPECT_TRUE(testsupport::Eventually([&] { return DaemonDescriptors() <= before; }))
      << DaemonDescriptors() << " descriptors, " << before << " before";
  EXPECT_TRUE(daemon_.Stop());
}

// One remote address opens connection after connection, 800 a second, each
// asking for a file and then to close, and neither reads its replies nor
// closes: each would linger for its whole time. Meanwhile a second address
// keeps 64 connections going, its limit, a connection for each request:
// every one is answered with the file, although the first client opened
// far more connections than the listener has places. The log names the
// first client once, not once a connection.
TEST_F(RemoteHttpClientsTest, OneClientsUnreadClosingRepliesLeaveAnotherServed) {
  // Room for both clients' connections and their lingering ones, each at
  // its bound (64 and 128): nothing needs their places.
  constexpr int kLimit = 400;
  constexpr int kFloodMost = 3000;
  const std::string text = StartServing(kLimit);
  RemoteNetwork second;
  if (!second.SkipReason().empty()) GTEST_SKIP() << second.SkipReason();
  const std::string flooder = net_.ClientAddress4();
  std::atomic<bool> done{false};
  std::atomic<int> flooded{0};
  std::vector<int> unread;
  std::thread flood([&] {
    const auto start = std::chrono::steady_clock::now();
    const std::string request = ClosingGet("/file.bin");
    for (int i = 0; i < kFloodMost && !done; ++i) {
      std::this_thread::sleep_until(start + i * std::chrono::microseconds(1250));
      const int fd = net_.Connect(flooder, httpPort_);
      if (fd < 0) continue;
      unread.push_back(fd);
      if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) > 0) ++flooded;
    }
  });
  // Once the flood has opened more connections than the listener has
  // places, and while it goes on.
  EXPECT_TRUE(testsupport::Eventually([&] { return flooded > 2 * kLimit; }));
  std::vector<RemoteNetwork::Attempt> requests(64 * 10,
                                               {second.ClientAddress4(), ClosingGet("/file.bin")});
  const std::vector<RemoteNetwork::Outcome> outcomes = second.Send(requests, httpPort_, 64);
  const int duringFlood = flooded;
  done = true;
  flood.join();
  int failed = 0;
  for (const RemoteNetwork::Outcome& o : outcomes) failed += !o.answered || o.body != text;
  std::printf(
      "flood: %d connections; second client: %zu requests, not answered with the file: "
      "%d\n",
      duringFlood, outcomes.size(), failed);
  EXPECT_EQ(failed, 0);
  const std::string log = daemon_.Log();
  EXPECT_EQ(log.find("Dropped call"), std::string::npos) << log;
  EXPECT_EQ(log.find("Connections from " + second.ClientAddress4()), std::string::npos) << log;
  EXPECT_EQ(testsupport::Occurrences(log, "Connections from " + flooder +
                                              " closed early: it "
                                              "leaves more than 128 connections open after their "
                                              "last replies (1 closed since the last report)"),
            1)
      << log;
  EXPECT_EQ(testsupport::Occurrences(log, "closed early"), 1) << log;
  for (const int fd : unread) close(fd);
  EXPECT_TRUE(daemon_.Stop());
}

// A client whose connections do not read their closing replies holds its
// slots until each reply is out: it cannot open more connections than its
// limit by asking for large files it never reads.
TEST_F(RemoteHttpClientsTest, UnreadClosingRepliesKeepTheirSlots) {
  constexpr int kPerClient = 4;
  StartServing(1000, kPerClient);
  // Larger than every buffer on the way: the reply cannot be out.
  const std::string big = daemon_.root() + "/www/release/big.bin";
  { std::ofstream(big, std::ios::binary).close(); }
  std::filesystem::resize_file(big, 256u << 20);
  std::vector<int> stalled;
  for (int i = 0; i < kPerClient; ++i) {
    const int fd = net_.Connect(net_.ClientAddress4(), httpPort_);
    ASSERT_GE(fd, 0);
    stalled.push_back(fd);
    const std::string request = ClosingGet("/big.bin");
    ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
  }
  const int refused = net_.Connect(net_.ClientAddress4(), httpPort_);
  ASSERT_GE(refused, 0);
  EXPECT_EQ(Fetch(refused, ClosingGet("/file.bin")), "");
  close(refused);
  EXPECT_TRUE(testsupport::Eventually([&] {
    return daemon_.Log().find("holds 4 connections already") != std::string::npos;
  })) << daemon_.Log();
  for (const int fd : stalled) close(fd);
  // Their slots come back once the daemon sees them gone.
  EXPECT_TRUE(testsupport::Eventually([&] {
    const int fd = net_.Connect(net_.ClientAddress4(), httpPort_);
    const std::string received = fd >= 0 ? Fetch(fd, ClosingGet("/file.bin")) : "";
    if (fd >= 0) close(fd);
    return received.rfind("HTTP/1.1 200", 0) == 0;
  }));
  EXPECT_TRUE(daemon_.Stop());
}

}  // namespace
