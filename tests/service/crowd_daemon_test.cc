// The running daemon beside a crowd: local users, each within its own limit, hold more
// connections than both HTTP listeners have places, saying nothing or asking for files they never
// read, and root and another user are still answered at once on each listener, also when the
// daemon was started with the soft limit of open descriptors that systemd gives; a download at
// full speed beside them ends whole.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "../support/eventually.h"
#include "../support/free_port.h"
#include "../support/open_descriptors.h"
#include "../support/other_user_socket.h"
#include "daemon_process.h"
#include "platform/unique_fd.h"

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::DaemonProcess;

// Seventeen users, each with 62 connections (within the default of 64 per
// client) to each HTTP listener: 1,054 for each listener's 1,000 places.
constexpr int kCrowdClients = 17;
constexpr int kPerClient = 62;
constexpr uint32_t kFirstCrowdUid = 3000;
constexpr int kPlaces = 1000;
// The last places, kept for root.
constexpr int kRootsPlaces = 4;

// True when `fd` has been closed by its peer: a silent client expects
// nothing, so anything readable is the end of the stream or a reset.
bool Closed(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1;
}

// The reply to a GET of `path` on a new connection of `uid` to `port`,
// read until the daemon ends it (10 s at most); "" when none came.
std::string Fetch(uint16_t port, uint32_t uid, const std::string& path) {
  UniqueFd fd(testsupport::ConnectAs(uid, "127.0.0.1", port));
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: qem\r\nConnection: close\r\n\r\n";
  if (!fd.valid() || send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) !=
                         static_cast<ssize_t>(request.size())) {
    return "";
  }
  const timeval wait{10, 0};
  setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::string received;
  char buffer[4096];
  for (ssize_t n; (n = recv(fd.get(), buffer, sizeof buffer, 0)) > 0;) {
    received.append(buffer, static_cast<size_t>(n));
  }
  return received;
}

// The soft limit of open descriptors set to `soft` for as long as the
// object lives; the process's own is given back at its end.
class SoftDescriptorLimit {
 public:
  explicit SoftDescriptorLimit(rlim_t soft) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~SoftDescriptorLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }
  SoftDescriptorLimit(const SoftDescriptorLimit&) = delete;
  SoftDescriptorLimit& operator=(const SoftDescriptorLimit&) = delete;

 private:
  rlimit saved_{};
};

TEST(CrowdDaemonTest, RootAndAnotherUserAreAnsweredOnBothHttpListenersBesideACrowd) {
  signal(SIGPIPE, SIG_IGN);
  if (!testsupport::CanActAsOtherUsers()) GTEST_SKIP() << "needs root to act as other users";
  if (!testsupport::RaiseDescriptorLimit(8192)) GTEST_SKIP() << "cannot open enough descriptors";
  DaemonProcess daemon;
  const uint16_t ports[] = {static_cast<uint16_t>(testsupport::FreePort()),
                            static_cast<uint16_t>(testsupport::FreePort())};
  daemon.Set("qem.communication", "http_server_enable", "true");
  daemon.Set("qem.communication", "http_server_ip", "127.0.0.1");
  daemon.Set("qem.communication", "http_server_port", std::to_string(ports[0]));
  daemon.Set("qem.communication", "http_server_port_test", std::to_string(ports[1]));
  daemon.Set("general", "log_level", "info");
  {
    // As systemd starts a service: far fewer descriptors than the
    // listeners' places, unless the daemon raises its own limit.
    SoftDescriptorLimit systemd(1024);
    ASSERT_TRUE(daemon.Start()) << daemon.Log();
  }
  for (const char* tree : {"release", "test"}) {
    testsupport::WriteText(daemon.root() + "/www/" + tree + "/file.txt", tree);
  }

  std::vector<std::pair<uint32_t, UniqueFd>> crowd[2];
  for (auto& listener : crowd) {
    for (int i = 0; i < kCrowdClients * kPerClient; ++i) {
      listener.emplace_back(kFirstCrowdUid + static_cast<uint32_t>(i / kPerClient), UniqueFd());
    }
  }
  for (int round = 0; round < 2; ++round) {
    for (int listener = 0; listener < 2; ++listener) {
      // The crowd opens again what it lost; each connection sends the
      // start of a header that it never ends. Once the listener has taken
      // them all, the crowd holds every place but root's: the connections
      // beyond them took the places of its own that waited longest.
      auto& held = crowd[listener];
      for (auto& [uid, fd] : held) {
        if (fd.valid() && !Closed(fd.get())) continue;
        fd.reset(testsupport::ConnectAs(uid, "127.0.0.1", ports[listener]));
        ASSERT_TRUE(fd.valid());
        const std::string start = "GET /file.txt HTTP/1.1\r\nX-Slow: ";
        ASSERT_EQ(send(fd.get(), start.data(), start.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(start.size()));
      }
      const auto open = [&] {
        int count = 0;
        for (auto& entry : held) count += !Closed(entry.second.get());
        return count;
      };
      ASSERT_TRUE(testsupport::Eventually([&] { return open() == kPlaces - kRootsPlaces; }))
          << open() << " open on listener " << listener << " in round " << round;
      const std::string tree = listener == 0 ? "release" : "test";
      // A connection is taken for waiting on its client once its request
      // would have come: until then a newcomer finds no place.
      ASSERT_TRUE(testsupport::Eventually([&] {
        return Fetch(ports[listener], 4000, "/file.txt").rfind("HTTP/1.1 200", 0) == 0;
      })) << "listener " << listener << ", round " << round;
      for (const uint32_t uid : {0u, testsupport::kNobody}) {
        const auto asked = Clock::now();
        const std::string reply = Fetch(ports[listener], uid, "/file.txt");
        EXPECT_LT(Clock::now() - asked, std::chrono::seconds(2))
            << tree << ", uid " << uid << ", round " << round;
        EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u)
            << tree << ", uid " << uid << ", round " << round << ": " << reply;
        EXPECT_EQ(reply.substr(reply.size() - tree.size()), tree) << reply;
      }
    }
  }
  // (A newcomer that comes before the crowd's requests would have is
  // dropped: the probe's first tries may be.)
  const std::string log = daemon.Log();
  EXPECT_EQ(log.find("Too many open files"), std::string::npos) << log;
  EXPECT_TRUE(daemon.Stop());
}

// A crowd of 16 users with 63 connections each asks the release tree for a
// file that it never reads. Once its replies wait on it, root and another
// user are answered within 2 s, round after round, while the crowd takes
// back every place it loses, and a 64 MiB download at full speed ends
// whole.
TEST(CrowdDaemonTest, AnotherUserIsAnsweredBesideACrowdThatNeverReadsItsReplies) {
  signal(SIGPIPE, SIG_IGN);
  if (!testsupport::CanActAsOtherUsers()) GTEST_SKIP() << "needs root to act as other users";
  if (!testsupport::RaiseDescriptorLimit(8192)) GTEST_SKIP() << "cannot open enough descriptors";
  DaemonProcess daemon;
  const auto port = static_cast<uint16_t>(testsupport::FreePort());
  daemon.Set("qem.communication", "http_server_enable", "true");
  daemon.Set("qem.communication", "http_server_ip", "127.0.0.1");
  daemon.Set("qem.communication", "http_server_port", std::to_string(port));
  daemon.Set("qem.communication", "http_server_port_test",
             std::to_string(testsupport::FreePort()));
  daemon.Set("general", "log_level", "info");
  ASSERT_TRUE(daemon.Start()) << daemon.Log();
  const std::string release = daemon.root() + "/www/release/";
  testsupport::WriteText(release + "file.txt", "release");
  for (const auto& [name, size] : {std::pair<const char*, uintmax_t>{"crowd.bin", 8u << 20},
                                   {"large.bin", 64u << 20}}) {
    testsupport::WriteText(release + name, "");
    std::filesystem::resize_file(release + name, size);
  }
  // Ended by the daemon: reset, or its end of the stream, whatever is left
  // to read.
  const auto ended = [](int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  };
  std::vector<std::pair<uint32_t, UniqueFd>> crowd;
  for (int i = 0; i < 16 * 63; ++i) crowd.emplace_back(kFirstCrowdUid + i / 63, UniqueFd());
  const auto fill = [&] {
    int open = 0;
    for (auto& [uid, fd] : crowd) {
      if (!fd.valid() || ended(fd.get())) {
        const std::string get = "GET /crowd.bin HTTP/1.1\r\nHost: qem\r\n\r\n";
        fd.reset(testsupport::ConnectAs(uid, "127.0.0.1", port));
        if (!fd.valid() || send(fd.get(), get.data(), get.size(), MSG_NOSIGNAL) !=
                               static_cast<ssize_t>(get.size())) {
          return false;
        }
      }
      open += !ended(fd.get());
    }
    return open >= kPlaces - kRootsPlaces;
  };
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(testsupport::Eventually(fill)) << "round " << round;
    // A reply is taken for waiting on its client once it has for a while:
    // until then a newcomer finds no place.
    ASSERT_TRUE(testsupport::Eventually(
        [&] { return Fetch(port, 4000, "/file.txt").rfind("HTTP/1.1 200", 0) == 0; }))
        << "round " << round;
    for (const uint32_t uid : {0u, testsupport::kNobody}) {
      const auto asked = Clock::now();
      const std::string reply = Fetch(port, uid, "/file.txt");
      EXPECT_LT(Clock::now() - asked, std::chrono::seconds(2)) << uid << ", round " << round;
      EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << uid << ", round " << round << reply;
    }
    if (round == 1) {
      const std::string download = Fetch(port, 4001, "/large.bin");
      EXPECT_EQ(download.rfind("HTTP/1.1 200", 0), 0u);
      EXPECT_GT(download.size(), size_t{64} << 20) << "the download lost its place";
    }
  }
  const std::string log = daemon.Log();
  EXPECT_NE(log.find("that waited on their client closed to make room"), std::string::npos) << log;
  EXPECT_TRUE(daemon.Stop());
}

}  // namespace
