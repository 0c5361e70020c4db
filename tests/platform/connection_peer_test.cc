// Tests of the peer of an accepted connection: its address and, on this machine, the owner of its
// socket, through both of the kernel's tables, over IPv4, IPv6 and mapped addresses.
#include "platform/connection_peer.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "../support/other_user_socket.h"
#include "platform/network.h"
#include "platform/unique_fd.h"

namespace {

using testsupport::ConnectAs;
using testsupport::kNobody;

// A listening socket on an ephemeral port of `address` ("::" takes IPv4
// connections too, with mapped addresses).
class Listener {
 public:
  explicit Listener(const std::string& address) {
    in_addr v4{};
    if (inet_pton(AF_INET, address.c_str(), &v4) == 1) {
      fd_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr = v4;
      bound_ = bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    } else {
      fd_.reset(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
      int off = 0;
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      bound_ = setsockopt(fd_.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) == 0 &&
               inet_pton(AF_INET6, address.c_str(), &a.sin6_addr) == 1 &&
               bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    bound_ = bound_ && listen(fd_.get(), 16) == 0;
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&local), &length);
    port_ = ntohs(local.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&local)->sin_port
                                             : reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
  }
  bool bound() const { return bound_; }
  uint16_t port() const { return port_; }
  UniqueFd Accept() { return UniqueFd(accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC)); }

 private:
  UniqueFd fd_;
  bool bound_ = false;
  uint16_t port_ = 0;
};

TEST(ConnectionPeerTest, TheOwnerOfALoopbackPeerIsToldByBothTables) {
  if (!testsupport::CanActAsOtherUsers()) GTEST_SKIP() << "needs root to act as another user";
  struct Case {
    const char* listen;
    const char* connect;
    int family;  // of the connecting socket
    uint32_t uid;
    const char* address;  // as described
  };
  const Case cases[] = {
      {.listen = "127.0.0.1",
       .connect = "127.0.0.1",
       .family = AF_INET,
       .uid = kNobody,
       .address = "127.0.0.1"},
      {.listen = "127.0.0.1",
       .connect = "127.0.0.1",
       .family = AF_INET,
       .uid = 0,
       .address = "127.0.0.1"},
      {.listen = "::1", .connect = "::1", .family = AF_INET6, .uid = kNobody, .address = "::1"},
      // A listener on every IPv6 address sees an IPv4 peer as ::ffff:127.0.0.1,
      // whether the client's socket is IPv4 or IPv6.
      {.listen = "::",
       .connect = "127.0.0.1",
       .family = AF_INET,
       .uid = kNobody,
       .address = "127.0.0.1"},
      {.listen = "::",
       .connect = "127.0.0.1",
       .family = AF_INET6,
       .uid = kNobody,
       .address = "127.0.0.1"},
      {.listen = "::", .connect = "::1", .family = AF_INET6, .uid = 1234, .address = "::1"},
  };
  for (const Case& c : cases) {
    if (std::string(c.listen) != "127.0.0.1" && !testsupport::HasIpv6Loopback()) continue;
    SCOPED_TRACE(std::string(c.listen) + " <- " + c.connect + " family " +
                 std::to_string(c.family) + " uid " + std::to_string(c.uid));
    Listener listener(c.listen);
    ASSERT_TRUE(listener.bound());
    UniqueFd client(ConnectAs(c.uid, c.connect, listener.port(), c.family));
    ASSERT_TRUE(client.valid());
    UniqueFd accepted = listener.Accept();
    ASSERT_TRUE(accepted.valid());
    EXPECT_EQ(LoopbackPeerOwner(accepted.get(), PeerOwnerSource::kSockDiag), c.uid);
    EXPECT_EQ(LoopbackPeerOwner(accepted.get(), PeerOwnerSource::kProcNet), c.uid);
    const ConnectionPeer peer = DescribeConnectionPeer(accepted.get());
    EXPECT_EQ(peer.address, c.address);
    EXPECT_TRUE(peer.loopback);
    EXPECT_EQ(peer.uid, c.uid);
    EXPECT_EQ(peer.Key(), "uid " + std::to_string(c.uid));
  }
}

// A client that sends and closes at once leaves a socket that no process
// holds, which the kernel lists as root's: it must not count as root.
TEST(ConnectionPeerTest, AClosedPeerSocketIsNeverTakenForRoot) {
  if (!testsupport::CanActAsOtherUsers()) GTEST_SKIP() << "needs root to act as another user";
  for (const char* address : {"127.0.0.1", "::1"}) {
    if (std::string(address) == "::1" && !testsupport::HasIpv6Loopback()) continue;
    SCOPED_TRACE(address);
    Listener listener(address);
    ASSERT_TRUE(listener.bound());
    ASSERT_EQ(ConnectAs(kNobody, address, listener.port(), 0, "POST / HTTP/1.1\r\n"), 0);
    // Our side acknowledges the close at once: the peer's socket is
    // orphaned, then a TIME_WAIT entry, before we even accept.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    UniqueFd accepted = listener.Accept();
    ASSERT_TRUE(accepted.valid());
    for (PeerOwnerSource source : {PeerOwnerSource::kSockDiag, PeerOwnerSource::kProcNet}) {
      const auto owner = LoopbackPeerOwner(accepted.get(), source);
      EXPECT_NE(owner, std::optional<uint32_t>(0)) << static_cast<int>(source);
    }
    const ConnectionPeer peer = DescribeConnectionPeer(accepted.get());
    EXPECT_NE(peer.uid, std::optional<uint32_t>(0));
  }
}

TEST(ConnectionPeerTest, ARemotePeerHasNoOwnerAndIsCountedByItsAddress) {
  std::vector<std::string> addresses;
  Network::getHostAddrs(addresses);
  if (addresses.empty()) GTEST_SKIP() << "this machine has no address besides loopback";
  Listener listener(addresses.front());
  ASSERT_TRUE(listener.bound());
  // A connection to the machine's own network address comes from that
  // address: not loopback, so no owner is looked for.
  UniqueFd client(ConnectAs(0, addresses.front(), listener.port()));
  ASSERT_TRUE(client.valid());
  UniqueFd accepted = listener.Accept();
  const ConnectionPeer peer = DescribeConnectionPeer(accepted.get());
  EXPECT_EQ(peer.address, addresses.front());
  EXPECT_FALSE(peer.loopback);
  EXPECT_EQ(peer.uid, std::nullopt);
  EXPECT_EQ(LoopbackPeerOwner(accepted.get()), std::nullopt);
  EXPECT_EQ(peer.Key(), addresses.front());
  EXPECT_EQ(peer.Describe(), addresses.front());
}

TEST(ConnectionPeerTest, ADescriptorThatIsNoConnectionDescribesNobody) {
  UniqueFd plain(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const ConnectionPeer peer = DescribeConnectionPeer(plain.get());
  EXPECT_EQ(peer.address, "");
  EXPECT_FALSE(peer.loopback);
  EXPECT_EQ(peer.uid, std::nullopt);
  EXPECT_EQ(DescribeConnectionPeer(-1).address, "");
}

}  // namespace
