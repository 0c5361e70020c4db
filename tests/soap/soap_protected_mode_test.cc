// Loopback tests of the listener's protected mode: without a password only root and the daemon's
// own user on this machine are served, through loopback or the machine's own address, checked at
// accept and again at every request.
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "../support/machine_address.h"
#include "../support/other_user_socket.h"
#include "../support/scratch_dir.h"
#include "listener_fixture.h"
#include "platform/logger.h"

namespace {

using testsupport::ConnectAs;
using testsupport::kNobody;

class ProtectedModeTest : public ListenerTest {
 protected:
  void SetUp() override {
    if (!testsupport::CanActAsOtherUsers()) GTEST_SKIP() << "needs root to act as another user";
    own_ = testsupport::MachineAddress(AF_INET);
    ASSERT_NE(own_, "") << "no address of this machine besides loopback, and none could be made";
    ListenerTest::SetUp();
    CQXLogger::instance().Open(logDir_.File("qem.log"), CQXLoggerConfiguration(kLogDebug));
  }
  void TearDown() override {
    ListenerTest::TearDown();
    CQXLogger::instance().Close();
  }

  // A listener on every address (IPv6, where this machine has it, and
  // IPv4) whose protected mode is protected_.
  void Start() {
    SoapSessionFactoryConfig config = LoopbackConfig();
    config.address = testsupport::HasIpv6Loopback() ? "::" : "0.0.0.0";
    config.protected_mode = [this] { return protected_.load(); };
    StartServer(config);
  }

  // A client connection of `uid` to `address` (see ConnectAs).
  std::unique_ptr<RawSoapClient> Client(uint32_t uid, const std::string& address, int family = 0) {
    return std::make_unique<RawSoapClient>(
        RawSoapClient::Adopted{ConnectAs(uid, address, port(), family)});
  }

  // True when a request over `client` reaches its handler and is answered.
  static bool Served(RawSoapClient& client) {
    ResetHandlerCalls();
    const RawReply reply = client.Call(Envelope("<QEM:cancelUpdate/>"));
    const bool handled = LastHandlerCall().op == "cancelUpdate";
    EXPECT_EQ(reply.ok, handled) << "answered without the handler, or the other way round";
    return reply.ok && handled;
  }

  std::string Log() const { return testsupport::ReadAll(logDir_.File("qem.log")); }

  std::atomic<bool> protected_{true};
  testsupport::TempDir logDir_;
  std::string own_;  // an address of this machine besides loopback
};

TEST_F(ProtectedModeTest, WithoutAPasswordOnlyRootAndTheOwnUserOfThisMachineAreServed) {
  Start();
  struct Case {
    uint32_t uid;
    std::string address;
    int family;  // of the client's socket; 0 by the address
    bool servedWhenProtected;
  };
  std::vector<Case> cases = {
      {.uid = 0, .address = "127.0.0.1", .family = 0, .servedWhenProtected = true},
      {.uid = 0, .address = "::1", .family = 0, .servedWhenProtected = true},
      {.uid = 0, .address = "127.0.0.1", .family = AF_INET6, .servedWhenProtected = true},
      {.uid = kNobody, .address = "127.0.0.1", .family = 0, .servedWhenProtected = false},
      {.uid = kNobody, .address = "::1", .family = 0, .servedWhenProtected = false},
      {.uid = kNobody, .address = "127.0.0.1", .family = AF_INET6, .servedWhenProtected = false},
  };
  // Through the machine's own network address the peer is still this
  // machine, and its owner decides as on loopback.
  for (int family : {0, AF_INET6}) {
    cases.push_back({.uid = 0, .address = own_, .family = family, .servedWhenProtected = true});
    cases.push_back(
        {.uid = kNobody, .address = own_, .family = family, .servedWhenProtected = false});
  }
  for (bool mode : {true, false}) {
    protected_ = mode;
    for (const Case& c : cases) {
      if ((c.address == "::1" || c.family == AF_INET6) && !testsupport::HasIpv6Loopback()) {
        continue;
      }
      SCOPED_TRACE("uid " + std::to_string(c.uid) + " to " + c.address + " family " +
                   std::to_string(c.family) + (mode ? " protected" : " with a password"));
      auto client = Client(c.uid, c.address, c.family);
      ASSERT_TRUE(client->connected());
      EXPECT_EQ(Served(*client), c.servedWhenProtected || !mode);
    }
  }
  // The refusal names the peer's address and owner.
  EXPECT_NE(Log().find("connection from 127.0.0.1 (uid 65534) refused"), std::string::npos)
      << Log();
}

// The mode counts for each request, not only at accept: a connection that
// came in while a password was set ends at its first request after the
// password is cleared, and is served again once one is set.
TEST_F(ProtectedModeTest, AKeptOpenConnectionIsRefusedAtItsNextRequestOnceNoPasswordIsSet) {
  protected_ = false;
  Start();
  std::vector<std::pair<std::string, std::unique_ptr<RawSoapClient>>> refused;
  refused.emplace_back("another user", Client(kNobody, "127.0.0.1"));
  refused.emplace_back("another user through " + own_, Client(kNobody, own_));
  auto root = Client(0, "127.0.0.1");
  for (auto& [who, client] : refused) ASSERT_TRUE(Served(*client)) << who;
  ASSERT_TRUE(Served(*root));

  protected_ = true;
  for (auto& [who, client] : refused) {
    EXPECT_FALSE(Served(*client)) << who;
    EXPECT_TRUE(client->Gone(2000)) << who << ": the connection stays open";
  }
  EXPECT_TRUE(Served(*root));

  protected_ = false;
  EXPECT_TRUE(Served(*Client(kNobody, "127.0.0.1")));
}

}  // namespace
