// The HTTP listener full of a crowd: clients each within their own limit hold every place with
// connections that ask for nothing, and a newcomer, root or not, still gets in at once in the
// place of a crowd connection, while a connection that is answering a request keeps its place.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../support/eventually.h"
#include "../support/occurrences.h"
#include "../support/other_user_socket.h"
#include "../support/open_descriptors.h"
#include "http/http_session_factory.h"
#include "http_test_client.h"
#include "platform/logger.h"
#include "platform/unique_fd.h"

using http_test::ElapsedMs;
using http_test::TempDir;
using http_test::WriteFile;
using Clock = std::chrono::steady_clock;

namespace {

// The crowd: 17 local users, each holding 62 connections, within the
// default limit of 64 per client but past the listener's 1,000 together.
constexpr int kCrowdClients = 17;
constexpr int kPerCrowdClient = 62;
constexpr uint32_t kFirstCrowdUid = 3000;
constexpr int kPlaces = 1000;
// A client of the machine that is neither root nor in the crowd, and one
// that downloads a large file meanwhile.
constexpr uint32_t kOtherUid = 4000;
constexpr uint32_t kDownloaderUid = 4001;
constexpr int64_t kLargeFile = int64_t{64} << 20;

// How a crowd connection holds its place without asking for anything.
enum class Holding {
  kIdleAfterAReply,  // kept alive after one answered request
  kSilent,           // has sent nothing
  kTrickling,        // sends a header a byte at a time, never ending it
};

std::string NameOf(const ::testing::TestParamInfo<Holding>& info) {
  switch (info.param) {
    case Holding::kIdleAfterAReply:
      return "IdleAfterAReply";
    case Holding::kSilent:
      return "Silent";
    case Holding::kTrickling:
      return "Trickling";
  }
  return "Unknown";
}

// Reads on `fd` one reply whose body is short, header and body, within
// `ms`; empty when none came whole.
std::string ReadShortReply(int fd, int ms) {
  const auto start = Clock::now();
  std::string received;
  for (;;) {
    const size_t end = received.find("\r\n\r\n");
    if (end != std::string::npos) {
      const int64_t length = http_test::TestClient::ContentLength(received.substr(0, end + 4));
      if (length >= 0 && received.size() >= end + 4 + static_cast<size_t>(length)) return received;
    }
    const int64_t left = ms - ElapsedMs(start);
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) != 1) return "";
    char buffer[4096];
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return "";
    received.append(buffer, static_cast<size_t>(n));
  }
}

bool SendAll(int fd, const std::string& text) {
  return send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// A connection of the user `uid` to `port` that holds its place the way
// `holding` says; invalid when it cannot be made (or its one request was
// not answered).
UniqueFd OpenHolding(uint16_t port, uint32_t uid, Holding holding) {
  UniqueFd fd(testsupport::ConnectAs(uid, "127.0.0.1", port));
  if (!fd.valid()) return fd;
  switch (holding) {
    case Holding::kIdleAfterAReply:
      if (!SendAll(fd.get(), "GET /index.htm HTTP/1.1\r\nHost: x\r\n\r\n") ||
          ReadShortReply(fd.get(), 30000).empty()) {
        fd.reset();
      }
      break;
    case Holding::kSilent:
      break;
    case Holding::kTrickling:
      if (!SendAll(fd.get(), "GET /index.htm HTTP/1.1\r\nX-Slow: ")) fd.reset();
      break;
  }
  return fd;
}

// True when the listener has closed `fd`, which expects nothing: anything
// readable is the end of the stream or a reset.
bool ClosedByListener(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1;
}

// Milliseconds until a GET of /index.htm on a new connection of `uid` is
// answered with the file; -1 when it is not, within 10 s.
int64_t AnsweredAfterMs(uint16_t port, uint32_t uid) {
  const auto start = Clock::now();
  UniqueFd fd(testsupport::ConnectAs(uid, "127.0.0.1", port));
  if (!fd.valid() ||
      !SendAll(fd.get(), "GET /index.htm HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")) {
    return -1;
  }
  const std::string reply = ReadShortReply(fd.get(), 10000);
  if (reply.rfind("HTTP/1.1 200", 0) != 0 || reply.compare(reply.size() - 5, 5, "index") != 0) {
    return -1;
  }
  return ElapsedMs(start);
}

// The crowd's connections, each of its user.
class Crowd {
 public:
  Crowd(uint16_t port, Holding holding) : port_(port), holding_(holding) {
    for (int client = 0; client < kCrowdClients; ++client) {
      for (int i = 0; i < kPerCrowdClient; ++i) {
        held_.push_back({kFirstCrowdUid + static_cast<uint32_t>(client), UniqueFd()});
      }
    }
  }

  // Opens again every connection that the listener has closed (or that was
  // never opened), as a crowd that wants its places back does. False when
  // one cannot be opened.
  bool Fill() {
    for (auto& [uid, fd] : held_) {
      if (fd.valid() && !ClosedByListener(fd.get())) continue;
      fd = OpenHolding(port_, uid, holding_);
      if (!fd.valid()) return false;
    }
    return true;
  }

  // A byte more of each trickling header.
  void Trickle() {
    if (holding_ != Holding::kTrickling) return;
    for (auto& entry : held_) send(entry.second.get(), "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  }

 private:
  const uint16_t port_;
  const Holding holding_;
  std::vector<std::pair<uint32_t, UniqueFd>> held_;
};

class HttpCrowdTest : public ::testing::TestWithParam<Holding> {
 protected:
  static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }
  void SetUp() override {
    if (!testsupport::CanActAsOtherUsers()) GTEST_SKIP() << "needs root to act as other users";
    if (!testsupport::RaiseDescriptorLimit(4 * kPlaces)) GTEST_SKIP() << "cannot open enough descriptors";
    WriteFile(dir_.path() + "/index.htm", "index");
    WriteFile(dir_.path() + "/large.bin", "");
    ASSERT_EQ(truncate((dir_.path() + "/large.bin").c_str(), kLargeFile), 0);
  }

  TempDir dir_;
};

// The crowd takes every place others may have, and comes back for each
// place it loses. Round after round, root and another client are each
// answered within 2 s, in the place of a crowd connection; a download that
// started before the crowd keeps its place throughout and ends whole; each
// crowd client's places given up are logged once, not once a connection.
TEST_P(HttpCrowdTest, ANewcomerIsAnsweredAtOnceWhateverTheCrowdHolds) {
  const std::string log = dir_.path() + "/http.log";
  CQXLogger::instance().Open(log, CQXLoggerConfiguration(kLogInfo));
  {
    HttpSessionFactory server("127.0.0.1", 0, kPlaces, dir_.path(), "HTTP-Server (Test)");
    server.Start();
    const uint16_t port = server.GetPort();

    // The download reads the start of its reply and then nothing until
    // the crowd is gone: its session waits for room to send the rest.
    UniqueFd download(testsupport::ConnectAs(kDownloaderUid, "127.0.0.1", port));
    ASSERT_TRUE(download.valid());
    ASSERT_TRUE(SendAll(download.get(), "GET /large.bin HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string head;
    char buffer[1 << 16];
    while (head.find("\r\n\r\n") == std::string::npos) {
      pollfd p{download.get(), POLLIN, 0};
      ASSERT_EQ(poll(&p, 1, 10000), 1);
      const ssize_t n = recv(download.get(), buffer, sizeof buffer, 0);
      ASSERT_GT(n, 0);
      head.append(buffer, static_cast<size_t>(n));
    }
    int64_t downloaded = static_cast<int64_t>(head.size() - (head.find("\r\n\r\n") + 4));

    Crowd crowd(port, GetParam());
    for (int round = 0; round < 3; ++round) {
      // Every place but root's four is taken, by the crowd and the
      // download (a loaded machine may let silent connections reach their
      // time limit while the crowd fills the rest: it opens them again).
      ASSERT_TRUE(testsupport::Eventually([&] {
        return crowd.Fill() && server.GetSessionCount() == kPlaces - 4;
      })) << server.GetSessionCount()
          << " sessions in round " << round;
      crowd.Trickle();
      const int64_t root = AnsweredAfterMs(port, 0);
      const int64_t other = AnsweredAfterMs(port, kOtherUid);
      EXPECT_GE(root, 0) << "round " << round;
      EXPECT_LT(root, 2000) << "round " << round;
      EXPECT_GE(other, 0) << "round " << round;
      EXPECT_LT(other, 2000) << "round " << round;
    }

    while (downloaded < kLargeFile) {
      pollfd p{download.get(), POLLIN, 0};
      if (poll(&p, 1, 10000) != 1) break;
      const ssize_t n = recv(download.get(), buffer, sizeof buffer, 0);
      if (n <= 0) break;
      downloaded += n;
    }
    EXPECT_EQ(downloaded, kLargeFile) << "the download lost its place";
    server.Stop(-1);
  }
  CQXLogger::instance().Close();
  const std::string text = testsupport::ReadAll(log);
  EXPECT_EQ(testsupport::Occurrences(text, "Dropped call"), 0) << text;
  EXPECT_GE(testsupport::Occurrences(text, "that waited for a request closed to make room for "
                                           "new ones at the listener's limit"),
            1)
      << text;
  for (int client = 0; client < kCrowdClients; ++client) {
    const std::string named =
        "Connections from uid " + std::to_string(kFirstCrowdUid + client) + " that waited";
    EXPECT_LE(testsupport::Occurrences(text, named), 1) << named;
  }
  for (const uint32_t uid : {0u, kOtherUid, kDownloaderUid}) {
    EXPECT_EQ(testsupport::Occurrences(text, "Connections from uid " + std::to_string(uid) + " "),
              0)
        << uid;
  }
}

INSTANTIATE_TEST_SUITE_P(EachWayOfHolding, HttpCrowdTest,
                         ::testing::Values(Holding::kIdleAfterAReply, Holding::kSilent,
                                           Holding::kTrickling),
                         NameOf);

}  // namespace
