// The running daemon under connection floods on loopback: one client that reopens every connection
// as soon as it is closed leaves room for others and a short log, another local user's connections
// from many loopback addresses count as one client's, and memory taken by a burst of connections
// from many clients goes back to the system once they are gone.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../soap/soap_test_client.h"
#include "../support/free_port.h"
#include "../support/other_user_socket.h"
#include "daemon_process.h"
#include "foundation/md5.h"
#include "platform/unique_fd.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::DaemonProcess;
using testsupport::kNobody;

// A non-blocking connection from `from` to `port` of 127.0.0.1, from a
// socket of the user `owner`, that is being made; -1 when no socket or
// local port is to be had right now.
int StartConnect(const std::string& from, uint16_t port, uint32_t owner) {
  const int fd = testsupport::SocketOwnedBy(owner, AF_INET);
  if (fd < 0) return -1;
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  // The local port is chosen at connect, for the whole address pair: a bind
  // alone would need a port that no socket of the machine holds.
  const int on = 1;
  setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (inet_pton(AF_INET, from.c_str(), &local.sin_addr) != 1 ||
      bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
    close(fd);
    return -1;
  }
  return fd;
}

// `count` connections of the user 65534 from `from` to `port`, each opened
// again as soon as the daemon closes or refuses it, until the object ends.
// They send nothing: each holds a slot until the daemon gives up on it.
class Flood {
 public:
  Flood(uint16_t port, std::string from, int count)
      : port_(port), from_(std::move(from)), fds_(static_cast<size_t>(count), pollfd{-1, 0, 0}) {
    thread_ = std::thread([this] { Run(); });
  }
  ~Flood() {
    stop_ = true;
    thread_.join();
    for (const pollfd& p : fds_) {
      if (p.fd >= 0) close(p.fd);
    }
  }

  // Connections opened so far (every reopening counted).
  long opened() const { return opened_.load(); }

 private:
  void Run() {
    while (!stop_) {
      // A few at a time, about as fast as a listener takes them: a full
      // backlog would hold connections back for seconds.
      int started = 0;
      for (pollfd& p : fds_) {
        if (p.fd >= 0) continue;
        if (++started > kOpenedPerRound) break;
        p.fd = StartConnect(from_, port_, kNobody);
        p.events = POLLIN;
        if (p.fd >= 0) ++opened_;
      }
      if (poll(fds_.data(), fds_.size(), 10) <= 0) continue;
      for (pollfd& p : fds_) {
        if (p.fd < 0 || p.revents == 0) continue;
        char c;
        const ssize_t n = recv(p.fd, &c, 1, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
          close(p.fd);
          p.fd = -1;
        }
        p.revents = 0;
      }
    }
  }

  static constexpr int kOpenedPerRound = 64;

  const uint16_t port_;
  const std::string from_;
  std::vector<pollfd> fds_;
  std::atomic<bool> stop_{false};
  std::atomic<long> opened_{0};
  std::thread thread_;
};

// Milliseconds a GET from 127.0.0.1 to `port` took to be answered with a
// whole header; -1 when it was not answered within 5 s (half the time a
// silent connection may hold a slot).
long TimeOfAnswer(uint16_t port) {
  const auto start = Clock::now();
  RawSoapClient client(port);
  if (!client.connected() || !client.SendRaw("GET /index.htm HTTP/1.1\r\nHost: x\r\n\r\n")) {
    return -1;
  }
  const RawReply reply = client.Read(5000);
  if (!reply.ok || reply.head.rfind("HTTP/1.1 ", 0) != 0) return -1;
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

class ConnectionFloodTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }
  void SetUp() override {
    if (!testsupport::CanActAsOtherUsers()) GTEST_SKIP() << "needs root to act as other users";
  }

  // The daemon with both HTTP listeners on, logging at the default level.
  bool StartDaemon() {
    daemon_.Set("qem.communication", "http_server_enable", "true");
    daemon_.Set("qem.communication", "http_server_port", std::to_string(httpPort_));
    daemon_.Set("qem.communication", "http_server_port_test", std::to_string(httpTestPort_));
    daemon_.Set("general", "log_level", "info");
    return daemon_.Start();
  }
  std::string LogPath() const { return daemon_.root() + "/var/log/qem/qem.log"; }

  DaemonProcess daemon_;
  const uint16_t httpPort_ = static_cast<uint16_t>(testsupport::FreePort());
  const uint16_t httpTestPort_ = static_cast<uint16_t>(testsupport::FreePort());
};

// One client (the user 65534 from 127.0.0.2) floods both HTTP listeners
// and the management listener with connections that it reopens as soon as
// they are closed, more than the HTTP listener has slots. Meanwhile root's
// requests from 127.0.0.1 are answered (a listener whose slots the flood
// held would turn them away, or answer once a slot's time ran out), and the
// log grows by a few lines, not by a line per refusal, so its earlier lines
// stay in the file.
TEST_F(ConnectionFloodTest, OneClientsFloodLeavesRoomForOthersAndTheLogShort) {
  if (!testsupport::RaiseDescriptorLimit(4096)) GTEST_SKIP() << "cannot open enough descriptors";
  ASSERT_TRUE(StartDaemon()) << daemon_.Log();
  ASSERT_GE(TimeOfAnswer(httpPort_), 0) << daemon_.Log();
  const std::string before = daemon_.Log();
  constexpr long kFloodOpenings = 5000;  // many times the slots it may hold
  std::vector<long> answers;
  long opened = 0;
  {
    Flood release(httpPort_, "127.0.0.2", 1100);
    Flood test(httpTestPort_, "127.0.0.2", 200);
    Flood management(daemon_.port(), "127.0.0.2", 200);
    // The flood first takes every slot it may and meets its refusals; the
    // requests go on until it has been refused thousands of times, however
    // slowly a loaded machine lets it open connections.
    const auto total = [&] { return release.opened() + test.opened() + management.opened(); };
    const auto deadline = Clock::now() + 120s;
    while (total() < 1500 && Clock::now() < deadline) std::this_thread::sleep_for(100ms);
    while ((answers.size() < 12 || total() <= kFloodOpenings) && Clock::now() < deadline) {
      std::this_thread::sleep_for(500ms);
      answers.push_back(TimeOfAnswer(httpPort_));
    }
    opened = total();
  }
  std::printf("connections opened by the flood: %ld; answers from 127.0.0.1 in ms:", opened);
  for (long ms : answers) std::printf(" %ld", ms);
  std::printf("\n");
  EXPECT_GT(opened, kFloodOpenings) << "the flood did not reach the daemon's limits";
  for (long ms : answers) EXPECT_GE(ms, 0) << "a request from another address was not answered";
  const std::string after = daemon_.Log();
  EXPECT_EQ(after.compare(0, before.size(), before), 0) << "the log was rotated";
  EXPECT_LT(after.size() - before.size(), 10u * 1024) << after.substr(before.size());
  EXPECT_FALSE(std::filesystem::exists(LogPath() + ".1"));
  EXPECT_NE(after.find("Connections from 127.0.0.2 (uid 65534) refused"), std::string::npos)
      << after.substr(before.size());
  EXPECT_TRUE(daemon_.Stop());
}

// Where the connection `i` of a burst comes from: its loopback address and
// the user that owns its socket.
struct Origin {
  std::string from;
  uint32_t owner;
};

// `count` connections from `origin(i)`, alternately to each of `ports`,
// each sending `requests[i % ports]` once connected; all are held until
// each has had an answer or was closed (within `wait`), then `held` runs,
// then all are closed together. Returns how many were answered.
int Burst(
    int count, const std::vector<uint16_t>& ports, const std::vector<std::string>& requests,
    std::chrono::seconds wait, const std::function<Origin(int)>& origin,
    const std::function<void()>& held = [] {}) {
  struct Connection {
    size_t sent = 0;
    bool done = false;
    size_t kind = 0;
  };
  std::vector<pollfd> fds;
  std::vector<Connection> connections;
  for (int i = 0; i < count; ++i) {
    const Origin o = origin(i);
    const size_t kind = static_cast<size_t>(i) % ports.size();
    fds.push_back(pollfd{StartConnect(o.from, ports[kind], o.owner), POLLOUT, 0});
    connections.push_back(Connection{0, fds.back().fd < 0, kind});
  }
  int answered = 0;
  const auto deadline = Clock::now() + wait;
  for (int pending = count; pending > 0 && Clock::now() < deadline;) {
    if (poll(fds.data(), fds.size(), 100) <= 0) continue;
    pending = 0;
    for (size_t i = 0; i < fds.size(); ++i) {
      pollfd& p = fds[i];
      Connection& c = connections[i];
      if (c.done) continue;
      const std::string& request = requests[c.kind];
      if ((p.revents & POLLOUT) != 0 && c.sent < request.size()) {
        const ssize_t n =
            send(p.fd, request.data() + c.sent, request.size() - c.sent, MSG_NOSIGNAL);
        if (n > 0) c.sent += static_cast<size_t>(n);
        if (c.sent == request.size()) p.events = POLLIN;
      } else if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        char buffer[4096];
        const ssize_t n = recv(p.fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) ++answered;
        c.done = true;
        p.events = 0;
      }
      p.revents = 0;
      if (!c.done) ++pending;
    }
  }
  held();
  for (const pollfd& p : fds) {
    if (p.fd >= 0) close(p.fd);
  }
  return answered;
}

// 2,000 connections of 2,000 clients to the management and the release
// listeners, held until answered: the memory they took goes back to the
// system within a minute of their end (below three times the idle size).
TEST_F(ConnectionFloodTest, MemoryOfABurstFromManyClientsGoesBack) {
  if (!testsupport::RaiseDescriptorLimit(4096)) GTEST_SKIP() << "cannot open enough descriptors";
  // With a password set, every user may connect to the management ports.
  daemon_.Set("qem.general", "password_hash", getMD5Text("pw"));
  ASSERT_TRUE(StartDaemon()) << daemon_.Log();
  ASSERT_GE(TimeOfAnswer(httpPort_), 0) << daemon_.Log();
  std::this_thread::sleep_for(1s);
  const long idleKb = daemon_.Status("VmRSS");
  const std::string soapRequest = Envelope("<QEM:getVersionInfo/>");
  const std::vector<std::string> requests = {
      "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\nContent-Length: " +
          std::to_string(soapRequest.size()) + "\r\n\r\n" + soapRequest,
      "GET /index.htm HTTP/1.1\r\nHost: x\r\n\r\n"};
  // Each from an address and a user of its own.
  const int answered = Burst(2000, {daemon_.port(), httpPort_}, requests, 60s, [](int i) {
    return Origin{"127.0." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250),
                  100000 + static_cast<uint32_t>(i)};
  });
  const long burstKb = daemon_.Status("VmRSS");
  const long peakKb = daemon_.Status("VmHWM");
  const auto closed = Clock::now();
  long afterKb = burstKb;
  while (Clock::now() - closed < 60s) {
    std::this_thread::sleep_for(500ms);
    afterKb = daemon_.Status("VmRSS");
    if (afterKb < 3 * idleKb) break;
  }
  const long seconds = static_cast<long>(
      std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - closed).count());
  std::printf(
      "daemon memory: idle %ld KiB, peak %ld KiB, at the end of the burst %ld KiB, "
      "%ld KiB %ld s later; %d of 2000 connections answered\n",
      idleKb, peakKb, burstKb, afterKb, seconds, answered);
  EXPECT_GT(answered, 1000);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's own memory (freed blocks kept in quarantine) hides the figure";
#endif
  EXPECT_LT(afterKb, 3 * idleKb);
  EXPECT_TRUE(daemon_.Stop());
}

// Another local user holds 64 connections from each of 20 loopback
// addresses on the release listener, more than it has slots in all, each
// answered and kept alive where the listener takes it: they are one
// client's, held to that client's share, so root's requests from 127.0.0.1
// are served every time meanwhile.
TEST_F(ConnectionFloodTest, AnotherUsersConnectionsFromManyAddressesLeaveRootServed) {
  if (!testsupport::RaiseDescriptorLimit(4096)) GTEST_SKIP() << "cannot open enough descriptors";
  ASSERT_TRUE(StartDaemon()) << daemon_.Log();
  ASSERT_GE(TimeOfAnswer(httpPort_), 0) << daemon_.Log();
  std::vector<long> root;
  const int held = Burst(
      20 * 64, {httpPort_}, {"GET /index.htm HTTP/1.1\r\nHost: x\r\n\r\n"}, 60s,
      [](int i) {
        return Origin{"127.30.0." + std::to_string(1 + i / 64), kNobody};
      },
      [&] {
        for (int i = 0; i < 5; ++i) root.push_back(TimeOfAnswer(httpPort_));
      });
  EXPECT_EQ(held, 64);
  ASSERT_EQ(root.size(), 5u);
  for (long ms : root) EXPECT_GE(ms, 0) << "a request of root was not served";
  EXPECT_NE(daemon_.Log().find("Connections from 127.30.0."), std::string::npos);
  EXPECT_NE(daemon_.Log().find("(uid 65534) refused: it holds 64 connections already"),
            std::string::npos);
  EXPECT_TRUE(daemon_.Stop());
}

}  // namespace
