// Tests of the peer of an accepted connection: its address, whether it is this machine (loopback or
// one of its own addresses), the owner of its socket through both of the kernel's tables over IPv4,
// IPv6 and mapped addresses, and the key that names the client everywhere.
#include "platform/connection_peer.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "../support/machine_address.h"
#include "../support/other_user_socket.h"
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

// A peer on this machine is its user, whichever of the machine's addresses
// it comes from: loopback, IPv4 mapped into IPv6, or the machine's own
// network address (every local user shares that one as well).
TEST(ConnectionPeerTest, TheOwnerOfALocalPeerIsToldByBothTables) {
  if (!testsupport::CanActAsOtherUsers()) GTEST_SKIP() << "needs root to act as another user";
  const std::string own = testsupport::MachineAddress(AF_INET);
  ASSERT_NE(own, "") << "no address of this machine besides loopback, and none could be made";
  const std::string own6 = testsupport::ListedMachineAddress(AF_INET6);
  struct Case {
    std::string listen;
    std::string connect;
    int family;  // of the connecting socket
    uint32_t uid;
    std::string address;  // as described
  };
  std::vector<Case> cases = {
      {"127.0.0.1", "127.0.0.1", AF_INET, kNobody, "127.0.0.1"},
      {"127.0.0.1", "127.0.0.1", AF_INET, 0, "127.0.0.1"},
      {own, own, AF_INET, kNobody, own},
      {own, own, AF_INET, 0, own},
  };
  if (testsupport::HasIpv6Loopback()) {
    cases.push_back({"::1", "::1", AF_INET6, kNobody, "::1"});
    // A listener on every IPv6 address sees an IPv4 peer as ::ffff:a.b.c.d,
    // whether the client's socket is IPv4 or IPv6.
    cases.push_back({"::", "127.0.0.1", AF_INET, kNobody, "127.0.0.1"});
    cases.push_back({"::", "127.0.0.1", AF_INET6, kNobody, "127.0.0.1"});
    cases.push_back({"::", "::1", AF_INET6, 1234, "::1"});
    cases.push_back({"::", own, AF_INET6, 1234, own});
    if (!own6.empty()) cases.push_back({"::", own6, AF_INET6, kNobody, own6});
  }
  // One line for every case's question, as a listener keeps it.
  PeerOwnerQueries queries;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listen + " <- " + c.connect + " family " + std::to_string(c.family) + " uid " +
                 std::to_string(c.uid));
    Listener listener(c.listen);
    ASSERT_TRUE(listener.bound());
    UniqueFd client(ConnectAs(c.uid, c.connect, listener.port(), c.family));
    ASSERT_TRUE(client.valid());
    UniqueFd accepted = listener.Accept();
    ASSERT_TRUE(accepted.valid());
    EXPECT_EQ(LocalPeerOwner(accepted.get(), PeerOwnerSource::kSockDiag), c.uid);
    EXPECT_EQ(LocalPeerOwner(accepted.get(), PeerOwnerSource::kProcNet), c.uid);
    const ConnectionPeer peer = DescribeConnectionPeer(accepted.get());
    EXPECT_EQ(peer.address, c.address);
    EXPECT_TRUE(peer.local);
    EXPECT_EQ(peer.uid, c.uid);
    EXPECT_EQ(peer.Key(), "uid " + std::to_string(c.uid));
    EXPECT_EQ(peer.Describe(), c.address + " (uid " + std::to_string(c.uid) + ")");
    EXPECT_EQ(peer.IsRootOrOwnUser(), c.uid == 0);
    EXPECT_EQ(DescribeConnectionPeer(accepted.get(), &queries).uid, c.uid);
  }
}

// Who a client is, from what was learnt of its peer: a local peer is its
// user, or one shared name when its owner cannot be told; a remote IPv4
// peer its address; a remote IPv6 peer its /64.
TEST(ConnectionPeerTest, TheKeyIsTheUserOnThisMachineAndTheNetworkElsewhere) {
  const std::string unknown = ConnectionPeer::kUnknownLocalOwner;
  struct Case {
    std::string address;
    bool local;
    std::optional<uint32_t> uid;
    std::string key;
    std::string described;
    bool rootOrOwnUser;
  };
  const Case cases[] = {
      {"127.0.0.1", true, 0, "uid 0", "127.0.0.1 (uid 0)", true},
      {"127.30.0.7", true, kNobody, "uid 65534", "127.30.0.7 (uid 65534)", false},
      {"192.0.2.2", true, 1000, "uid 1000", "192.0.2.2 (uid 1000)", false},
      {"fd00::2", true, 0, "uid 0", "fd00::2 (uid 0)", true},
      {"127.0.0.1", true, std::nullopt, unknown, "127.0.0.1 (owner unknown)", false},
      {"::1", true, std::nullopt, unknown, "::1 (owner unknown)", false},
      {"192.0.2.2", true, std::nullopt, unknown, "192.0.2.2 (owner unknown)", false},
      {"198.51.100.7", false, std::nullopt, "198.51.100.7", "198.51.100.7", false},
      // Even an owner that came with it makes no remote peer anyone's.
      {"198.51.100.8", false, 0, "198.51.100.8", "198.51.100.8", false},
      {"2001:db8:1:2:3:4:5:6", false, std::nullopt, "2001:db8:1:2::/64", "2001:db8:1:2:3:4:5:6",
       false},
      {"2001:db8:1:2::ffff", false, std::nullopt, "2001:db8:1:2::/64", "2001:db8:1:2::ffff", false},
      {"2001:db8:1:3::1", false, std::nullopt, "2001:db8:1:3::/64", "2001:db8:1:3::1", false},
      {"fe80::1:2", false, std::nullopt, "fe80::/64", "fe80::1:2", false},
      {"", false, std::nullopt, "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.described);
    const ConnectionPeer peer{c.address, c.local, c.uid};
    EXPECT_EQ(peer.Key(), c.key);
    EXPECT_EQ(peer.Describe(), c.described);
    EXPECT_EQ(peer.IsRootOrOwnUser(), c.rootOrOwnUser);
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
      const auto owner = LocalPeerOwner(accepted.get(), source);
      EXPECT_NE(owner, std::optional<uint32_t>(0)) << static_cast<int>(source);
    }
    const ConnectionPeer peer = DescribeConnectionPeer(accepted.get());
    EXPECT_NE(peer.uid, std::optional<uint32_t>(0));
  }
}

TEST(ConnectionPeerTest, ADescriptorThatIsNoConnectionDescribesNobody) {
  UniqueFd plain(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const ConnectionPeer peer = DescribeConnectionPeer(plain.get());
  EXPECT_EQ(peer.address, "");
  EXPECT_FALSE(peer.local);
  EXPECT_EQ(peer.uid, std::nullopt);
  EXPECT_EQ(DescribeConnectionPeer(-1).address, "");
}

}  // namespace
