// The management listener full, or its answers taken slowly: a newcomer refused at a full listener
// gives its client's slot back; root's places beyond the others' share stall no newcomer of another
// user; an answer that waits on its client gives its place to a newcomer, and one below the floor
// of its pace ends.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../support/eventually.h"
#include "../support/occurrences.h"
#include "../support/other_user_socket.h"
#include "../support/scratch_dir.h"
#include "listener_fixture.h"
#include "platform/logger.h"

namespace {

// True when the listener has ended the connection of `client` (end of
// stream or a reset), however much is left to read.
bool Ended(const RawSoapClient& client) {
  pollfd p{client.fd(), POLLRDHUP, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// A connection of the user `uid`.
std::unique_ptr<RawSoapClient> ConnectAs(uint16_t port, uint32_t uid) {
  return std::make_unique<RawSoapClient>(port, "127.0.0.1", nullptr, uid);
}

class SoapSlowAnswersTest : public ListenerTest {
 protected:
  void SetUp() override {
    ListenerTest::SetUp();
    if (!testsupport::CanActAsOtherUsers()) GTEST_SKIP() << "needs root to act as other users";
  }

  // A listener of `sessions` places, `reserved` of them root's, whose
  // clients take their time: no limit of the test's own runs out first.
  static SoapSessionFactoryConfig Config(int sessions, int reserved) {
    SoapSessionFactoryConfig config = LoopbackConfig();
    config.sessions = sessions;
    config.reserved_for_root = reserved;
    config.recv_timeout_s = 60;
    config.send_timeout_s = 60;
    config.request_timeout_s = 60;
    return config;
  }

  // A GetFile of a file of `size` bytes.
  std::string GetLargeFile(size_t size = 32u << 20) {
    const std::string path = dir_.path() + "/large.bin";
    if (!std::filesystem::exists(path)) {
      testsupport::WriteText(path, "");
      std::filesystem::resize_file(path, size);
    }
    return Envelope("<QEM:GetFile><filename>" + path + "</filename></QEM:GetFile>");
  }

  testsupport::TempDir dir_;
};

// Refused while every place handles a request, a newcomer gives its
// client's slot back: a client refused more often than it may hold
// connections is served once a place frees.
TEST_F(SoapSlowAnswersTest, ARefusedNewcomerGivesItsClientsSlotBack) {
  SoapSessionFactoryConfig config = Config(2, 0);
  config.sessions_per_client = 2;
  StartServer(config);
  std::vector<std::unique_ptr<RawSoapClient>> busy;
  for (const char* operation : {"updateMirror", "getVersionInfo"}) {
    ResetHandlerCalls();
    SetHandlerDelayMs(2000);
    busy.push_back(std::make_unique<RawSoapClient>(port()));
    ASSERT_TRUE(busy.back()->Post(Envelope(std::string("<QEM:") + operation + "/>")));
    ASSERT_TRUE(testsupport::Eventually([&] { return LastHandlerCall().op == operation; }));
  }
  for (int i = 0; i < 3; ++i) {
    auto refused = ConnectAs(port(), 3100);
    EXPECT_TRUE(refused->ClosedByPeer()) << i;
  }
  SetHandlerDelayMs(0);
  for (auto& client : busy) EXPECT_TRUE(client->Read().ok);
  busy.clear();
  ASSERT_TRUE(testsupport::Eventually([&] { return server_->GetActiveSessions() == 0; }));
  auto served = ConnectAs(port(), 3100);
  EXPECT_TRUE(served->Call(Envelope("<QEM:cancelUpdate/>")).ok);
}

// Root holds places beyond what the others may hold together: they count
// for root, not for the others. Each newcomer of another user takes the
// place of a waiting connection of the user holding the most of the
// others' share, at once; root's own knock is answered meanwhile.
TEST_F(SoapSlowAnswersTest, RootsPlacesBeyondTheOthersShareStallNoNewcomer) {
  StartServer(Config(10, 4));
  std::vector<std::unique_ptr<RawSoapClient>> silent;
  for (int i = 0; i < 6; ++i) silent.push_back(ConnectAs(port(), 3000));
  std::vector<std::unique_ptr<RawSoapClient>> root;
  for (int i = 0; i < 2; ++i) root.push_back(std::make_unique<RawSoapClient>(port()));
  // Each waits for a request, for longer than a request takes on its way.
  ASSERT_TRUE(testsupport::Eventually([&] { return server_->GetWaitingConnections() == 8; }));
  EXPECT_EQ(server_->GetActiveSessions(), 8);
  EXPECT_EQ(server_->GetOthersSessions(), 6);

  std::vector<std::unique_ptr<RawSoapClient>> others;
  for (uint32_t uid = 3001; uid <= 3003; ++uid) {
    others.push_back(ConnectAs(port(), uid));
    EXPECT_TRUE(others.back()->Call(Envelope("<QEM:cancelUpdate/>")).ok) << uid;
  }
  EXPECT_EQ(server_->GetOthersSessions(), 6);
  int ended = 0;
  for (const auto& client : silent) ended += Ended(*client);
  EXPECT_EQ(ended, 3);
  for (const auto& client : root) EXPECT_FALSE(Ended(*client));
  RawSoapClient third(port());
  EXPECT_TRUE(third.Call(Envelope("<QEM:cancelUpdate/>")).ok);
}

// A large answer that its client does not read waits on that client: a
// newcomer of a client holding fewer connections takes its place at a full
// listener, and the answer's client sees its connection reset.
TEST_F(SoapSlowAnswersTest, AnAnswerThatWaitsOnItsClientGivesItsPlaceUp) {
  StartServer(Config(2, 0));
  std::vector<std::unique_ptr<RawSoapClient>> stalled;
  for (int i = 0; i < 2; ++i) {
    stalled.push_back(ConnectAs(port(), 3000));
    ASSERT_TRUE(stalled.back()->Post(GetLargeFile()));
  }
  ASSERT_TRUE(testsupport::Eventually([&] { return server_->GetStalledAnswers() == 2; }));
  RawSoapClient newcomer(port());
  EXPECT_TRUE(newcomer.Call(Envelope("<QEM:cancelUpdate/>")).ok);
  EXPECT_NE(Ended(*stalled[0]), Ended(*stalled[1]));
}

// An answer whose client takes fewer bytes a second than the floor over
// its window ends long before the send time-out, and is logged for its
// client.
TEST_F(SoapSlowAnswersTest, AnAnswerBelowTheFloorEnds) {
  const std::string log = dir_.path() + "/soap.log";
  CQXLogger::instance().Open(log, CQXLoggerConfiguration(kLogInfo));
  SoapSessionFactoryConfig config = Config(10, 4);
  config.reply_limits.min_rate = 256 << 10;
  config.reply_limits.min_rate_seconds = 2;
  StartServer(config);
  RawSoapClient client(port());
  ASSERT_TRUE(client.Post(GetLargeFile()));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(testsupport::Eventually([&] { return Ended(client); }));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  server_->Stop(-1);
  CQXLogger::instance().Close();
  EXPECT_EQ(testsupport::Occurrences(testsupport::ReadAll(log),
                                     "SOAP: Replies to uid 0 ended: their client took fewer than "
                                     "262144 bytes a second over the last 2 s (1 ended since the "
                                     "last report)"),
            1);
}

}  // namespace
