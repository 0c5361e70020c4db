// Tests of the closer of lingering connections on loopback: what ends a linger, what a peer that
// still sends gets, and the bounds per key and in all.
#include "platform/lingering_closer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../support/open_descriptors.h"
#include "http_test_client.h"
#include "platform/unique_fd.h"

using testsupport::Eventually;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// A connection on loopback: the client's end and the server's.
struct Connection {
  UniqueFd client;
  UniqueFd server;
};

class LingeringCloserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    listener_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener_.get(), reinterpret_cast<sockaddr*>(&in), sizeof in), 0);
    ASSERT_EQ(listen(listener_.get(), 64), 0);
    socklen_t length = sizeof in;
    ASSERT_EQ(getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&in), &length), 0);
    port_ = ntohs(in.sin_port);
  }

  // A connection whose server side has sent "reply" and shut its sending
  // side, as a connection is handed over after its last reply.
  Connection Connect() {
    Connection c = Open();
    SendAll(c.server.get(), "reply");
    shutdown(c.server.get(), SHUT_WR);
    return c;
  }

  // A connection on which the client has sent `request`.
  Connection Open(const std::string& request = "") {
    Connection c;
    c.client.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port_);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(c.client.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    if (!request.empty()) {
      EXPECT_EQ(send(c.client.get(), request.data(), request.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(request.size()));
    }
    c.server.reset(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    EXPECT_TRUE(c.server.valid());
    return c;
  }

  static void SendAll(int fd, const std::string& data) {
    for (size_t sent = 0; sent < data.size();) {
      const ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      ASSERT_GT(n, 0) << strerror(errno);
      sent += static_cast<size_t>(n);
    }
  }

  // True once the server's side of `client` is closed: what the client
  // sends then is answered with a reset. (While it lingers, what the
  // client sends is dropped.)
  static bool ServerSideClosed(int client) {
    send(client, "x", 1, MSG_NOSIGNAL);
    return Eventually([client] {
      pollfd p{client, 0, 0};
      return poll(&p, 1, 0) == 1 && (p.revents & POLLERR) != 0;
    });
  }

  UniqueFd listener_;
  uint16_t port_ = 0;
};

// A linger ends as soon as the peer closes its side, long before its time,
// or when its time is over while the peer stays; the peer that stays has
// had the reply and the end of the stream.
TEST_F(LingeringCloserTest, EndsWhenThePeerClosesOrTheTimeIsOver) {
  LingeringCloser patient("closer", 10min, 0);
  patient.Start();
  Connection closing = Connect();
  EXPECT_EQ(patient.Hand(std::move(closing.server), "a"), LingeringCloser::Handed::kHeld);
  EXPECT_EQ(patient.Held(), 1u);
  closing.client.reset();
  EXPECT_TRUE(Eventually([&] { return patient.Held() == 0; }));

  LingeringCloser brief("closer", 300ms, 0);
  brief.Start();
  Connection staying = Connect();
  const auto handed = Clock::now();
  EXPECT_EQ(brief.Hand(std::move(staying.server), "a"), LingeringCloser::Handed::kHeld);
  EXPECT_TRUE(Eventually([&] { return brief.Held() == 0; }));
  EXPECT_GE(Clock::now() - handed, 300ms);
  char buffer[16] = {};
  EXPECT_EQ(recv(staying.client.get(), buffer, sizeof buffer, 0), 5);
  EXPECT_EQ(std::string(buffer), "reply");
  EXPECT_EQ(recv(staying.client.get(), buffer, sizeof buffer, 0), 0);
  EXPECT_TRUE(ServerSideClosed(staying.client.get()));
}

// A client that sent more than was read (a body nobody asked for) and goes
// on sending while it reads a large reply: it reads the whole reply and the
// end of the stream, no reset, and the linger ends when it closes.
TEST_F(LingeringCloserTest, APeerThatStillSendsGetsTheWholeReply) {
  LingeringCloser closer("closer", 10min, 0);
  closer.Start();
  const std::string reply(4 << 20, 'r');
  Connection c = Open(std::string(16 * 1024, 'u'));
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    const std::string more(4096, 'm');
    while (!stop) {
      if (send(c.client.get(), more.data(), more.size(), MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) {
        continue;
      }
      if (errno != EAGAIN) break;
      pollfd room{c.client.get(), POLLOUT, 0};
      poll(&room, 1, 10);
    }
  });
  // The server's side, as a session ends its connection: the reply is
  // queued before the connection is handed over.
  LingeringCloser::Handed handed = LingeringCloser::Handed::kClosed;
  std::thread server([&] {
    SendAll(c.server.get(), reply);
    shutdown(c.server.get(), SHUT_WR);
    handed = closer.Hand(std::move(c.server), "a");
  });
  std::string received;
  std::vector<char> buffer(1 << 16);
  ssize_t n = 0;
  while ((n = recv(c.client.get(), buffer.data(), buffer.size(), 0)) > 0) {
    received.append(buffer.data(), static_cast<size_t>(n));
  }
  const int error = errno;
  server.join();
  stop = true;
  sender.join();
  EXPECT_EQ(handed, LingeringCloser::Handed::kHeld);
  EXPECT_EQ(n, 0) << "not the end of the stream: " << strerror(error);
  EXPECT_EQ(received.size(), reply.size());
  EXPECT_TRUE(received == reply);
  EXPECT_EQ(closer.Held(), 1u);
  c.client.reset();
  EXPECT_TRUE(Eventually([&] { return closer.Held() == 0; }));
}

// A key holds at most its bound: its next connection closes its oldest,
// and says so when that one's peer had not closed. Another key keeps its
// own. Trim closes the oldest of all, whatever their keys, and counts
// those whose peers had not closed.
TEST_F(LingeringCloserTest, KeepsEachKeyWithinItsBoundAndTrimsTheOldest) {
  LingeringCloser closer("closer", 10min, 2);
  closer.Start();
  std::vector<Connection> a;
  const LingeringCloser::Handed expected[] = {
      LingeringCloser::Handed::kHeld, LingeringCloser::Handed::kHeld,
      LingeringCloser::Handed::kHeldCutOlder, LingeringCloser::Handed::kHeldCutOlder};
  for (const LingeringCloser::Handed e : expected) {
    a.push_back(Connect());
    EXPECT_EQ(closer.Hand(std::move(a.back().server), "a"), e) << a.size();
  }
  EXPECT_EQ(closer.Held(), 2u);
  EXPECT_TRUE(ServerSideClosed(a[0].client.get()));
  EXPECT_TRUE(ServerSideClosed(a[1].client.get()));

  Connection b = Connect();
  EXPECT_EQ(closer.Hand(std::move(b.server), "b"), LingeringCloser::Handed::kHeld);
  EXPECT_EQ(closer.Held(), 3u);

  // The newer one's peer has closed, and its connection goes for room, not
  // the older one, whether or not the closer has seen the close yet: a
  // client at its bound that closes a connection before it opens the next
  // never has one cut short.
  a[3].client.reset();
  Connection next = Connect();
  EXPECT_EQ(closer.Hand(std::move(next.server), "a"), LingeringCloser::Handed::kHeld);

  EXPECT_EQ(closer.Trim(5), 0u);
  EXPECT_EQ(closer.Held(), 3u);  // a[2], b, next
  EXPECT_EQ(closer.Trim(1), 2u);
  EXPECT_EQ(closer.Held(), 1u);
  EXPECT_TRUE(ServerSideClosed(a[2].client.get()));
  EXPECT_TRUE(ServerSideClosed(b.client.get()));
  next.client.reset();
  EXPECT_EQ(closer.Trim(0), 0u) << "a connection whose peer has closed is not cut short";
  EXPECT_EQ(closer.Held(), 0u);
}

// Sessions hand connections over from several threads at once while the
// listener trims and the closer serves the peers that close: a client whose
// peers close before their next connection never has one cut short, each
// connection closed before its peer closed is counted once (by the Hand
// that cut it or by the Trim), no key holds more than its bound, and every
// descriptor is closed in the end.
TEST_F(LingeringCloserTest, ConcurrentHandsAndTrimsCountEveryCutOnce) {
  constexpr size_t kBound = 4;
  constexpr int kKeys = 4;  // the first half close, the others stay
  constexpr int kEach = 40;
  const size_t descriptors = testsupport::OpenDescriptors();
  LingeringCloser closer("closer", 10min, kBound);
  closer.Start();
  std::mutex connecting;  // one accept for each connect on the shared listener
  std::atomic<size_t> cut{0};
  std::atomic<size_t> cutCloser{0};  // cuts of connections whose peers had closed
  std::atomic<size_t> mostHeld{0};
  std::vector<std::vector<UniqueFd>> staying(kKeys);
  std::vector<std::thread> sessions;
  for (int k = 0; k < kKeys; ++k) {
    sessions.emplace_back([&, k] {
      const bool closing = k < kKeys / 2;
      for (int i = 0; i < kEach; ++i) {
        Connection c;
        {
          std::lock_guard<std::mutex> lock(connecting);
          c = Connect();
        }
        if (closing) c.client.reset();
        const LingeringCloser::Handed handed =
            closer.Hand(std::move(c.server), "key" + std::to_string(k));
        if (handed == LingeringCloser::Handed::kHeldCutOlder) ++(closing ? cutCloser : cut);
        size_t held = closer.Held();
        for (size_t most = mostHeld; held > most && !mostHeld.compare_exchange_weak(most, held);) {
        }
        if (!closing) staying[k].push_back(std::move(c.client));
      }
    });
  }
  std::atomic<bool> handing{true};
  std::thread listener([&] {
    while (handing) cut += closer.Trim(kBound);
  });
  for (std::thread& t : sessions) t.join();
  handing = false;
  listener.join();

  EXPECT_EQ(cutCloser, 0u);
  EXPECT_LE(mostHeld, kBound * kKeys);
  // What the closing half left goes; of the others' connections, those
  // not cut are held.
  const size_t stayingHanded = static_cast<size_t>(kKeys - kKeys / 2) * kEach;
  EXPECT_TRUE(Eventually([&] { return closer.Held() == stayingHanded - cut; }))
      << closer.Held() << " held, " << stayingHanded << " staying handed, " << cut << " cut";
  for (std::vector<UniqueFd>& clients : staying) {
    for (UniqueFd& client : clients) {
      char buffer[16] = {};
      EXPECT_EQ(recv(client.get(), buffer, sizeof buffer, 0), 5);
      EXPECT_EQ(std::string(buffer), "reply");
      client.reset();
    }
  }
  EXPECT_TRUE(Eventually([&] { return closer.Held() == 0; }));
  EXPECT_TRUE(Eventually([&] { return testsupport::OpenDescriptors() == descriptors + 2; }))
      << testsupport::OpenDescriptors() << " open, " << descriptors << " before";
}

// A stop closes whatever lingers; from then on, and with a linger of 0, a
// connection handed over is closed at once.
TEST_F(LingeringCloserTest, AStopOrNoLingerClosesAtOnce) {
  LingeringCloser closer("closer", 10min, 0);
  closer.Start();
  Connection held = Connect();
  ASSERT_EQ(closer.Hand(std::move(held.server), "a"), LingeringCloser::Handed::kHeld);
  closer.Stop(-1);
  EXPECT_EQ(closer.Held(), 0u);
  EXPECT_TRUE(ServerSideClosed(held.client.get()));
  Connection late = Connect();
  EXPECT_EQ(closer.Hand(std::move(late.server), "a"), LingeringCloser::Handed::kClosed);
  EXPECT_TRUE(ServerSideClosed(late.client.get()));

  LingeringCloser none("closer", 0ms, 0);
  none.Start();
  Connection at_once = Connect();
  EXPECT_EQ(none.Hand(std::move(at_once.server), "a"), LingeringCloser::Handed::kClosed);
  EXPECT_EQ(none.Held(), 0u);
  EXPECT_TRUE(ServerSideClosed(at_once.client.get()));
}

}  // namespace
