// The HTTP listener full of a crowd: clients each within their own limit hold every place with
// connections that ask for nothing, or that ask for files they then read slowly or never, and a
// newcomer, root or not, still gets in at once in the place of a crowd connection, while a
// download at full speed keeps its place.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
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

// The crowd: 16 local users, each holding 63 connections, within the
// default limit of 64 per client but past the listener's 1,000 together.
constexpr int kCrowdClients = 16;
constexpr int kPerCrowdClient = 63;
constexpr uint32_t kFirstCrowdUid = 3000;
constexpr int kPlaces = 1000;
// A client of the machine that is neither root nor in the crowd, and one
// that downloads a large file at full speed meanwhile.
constexpr uint32_t kOtherUid = 4000;
constexpr uint32_t kDownloaderUid = 4001;
constexpr int64_t kLargeFile = int64_t{64} << 20;
// What each crowd connection that asks for something asks for.
constexpr int64_t kCrowdFile = int64_t{8} << 20;
// How a crowd that reads slowly reads: 2 KiB every 20 s.
constexpr size_t kSlowRead = 2048;
constexpr auto kSlowReadEvery = std::chrono::seconds(20);

// How a crowd connection holds its place.
enum class Holding {
  kIdleAfterAReply,  // kept alive after one answered request
  kSilent,           // has sent nothing
  kTrickling,        // sends a header a byte at a time, never ending it
  kNeverReading,     // asks for a file and never reads it
  kReadingSlowly,    // asks for a file and reads 2 KiB of it every 20 s
};

// True for the crowds whose connections are being answered.
bool Answered(Holding holding) {
  return holding == Holding::kNeverReading || holding == Holding::kReadingSlowly;
}

std::string NameOf(const ::testing::TestParamInfo<Holding>& info) {
  switch (info.param) {
    case Holding::kIdleAfterAReply:
      return "IdleAfterAReply";
    case Holding::kSilent:
      return "Silent";
    case Holding::kTrickling:
      return "Trickling";
    case Holding::kNeverReading:
      return "NeverReading";
    case Holding::kReadingSlowly:
      return "ReadingSlowly";
  }
  return "Unknown";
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
          http_test::ReadShortReply(fd.get(), 30000).empty()) {
        fd.reset();
      }
      break;
    case Holding::kSilent:
      break;
    case Holding::kTrickling:
      if (!SendAll(fd.get(), "GET /index.htm HTTP/1.1\r\nX-Slow: ")) fd.reset();
      break;
    case Holding::kNeverReading:
    case Holding::kReadingSlowly:
      if (!SendAll(fd.get(), "GET /crowd.bin HTTP/1.1\r\nHost: x\r\n\r\n")) fd.reset();
      break;
  }
  return fd;
}

// True when the listener has closed `fd`: it has ended the stream or reset
// the connection, whatever is left to read.
bool ClosedByListener(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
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
  const std::string reply = http_test::ReadShortReply(fd.get(), 10000);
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

  // A byte more of each trickling header; 2 KiB more of each reply read
  // slowly, once its 20 s have passed.
  void Trickle() {
    if (holding_ == Holding::kTrickling) {
      for (auto& entry : held_) send(entry.second.get(), "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    if (holding_ != Holding::kReadingSlowly || Clock::now() - readAt_ < kSlowReadEvery) return;
    readAt_ = Clock::now();
    char buffer[kSlowRead];
    for (auto& entry : held_) recv(entry.second.get(), buffer, sizeof buffer, MSG_DONTWAIT);
  }

 private:
  const uint16_t port_;
  const Holding holding_;
  std::vector<std::pair<uint32_t, UniqueFd>> held_;
  Clock::time_point readAt_ = Clock::now() - kSlowReadEvery;
};

// A download of the large file by kDownloaderUid on a thread of its own,
// read as fast as it comes, on a connection that ends with it (kept open, it
// would wait for a request, the first place a newcomer takes).
class Download {
 public:
  explicit Download(uint16_t port)
      : fd_(testsupport::ConnectAs(kDownloaderUid, "127.0.0.1", port)), thread_([this] { Run(); }) {}
  ~Download() {
    if (thread_.joinable()) thread_.join();
  }
  // True once the first bytes of the reply have come.
  bool Started() const { return started_; }
  // The body's bytes read, once the download has ended (whole or not).
  int64_t Received() {
    if (thread_.joinable()) thread_.join();
    return body_;
  }

 private:
  void Run() {
    const std::string get = "GET /large.bin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    if (!fd_.valid() || !SendAll(fd_.get(), get)) return;
    std::vector<char> buffer(1 << 16);
    std::string head;
    int64_t total = 0;
    for (;;) {
      pollfd p{fd_.get(), POLLIN, 0};
      if (poll(&p, 1, 30000) != 1) return;
      const ssize_t n = recv(fd_.get(), buffer.data(), buffer.size(), 0);
      if (n <= 0) return;
      started_ = true;
      if (total == 0 && head.find("\r\n\r\n") == std::string::npos) {
        head.append(buffer.data(), static_cast<size_t>(n));
        const size_t end = head.find("\r\n\r\n");
        if (end != std::string::npos) body_ = total = static_cast<int64_t>(head.size() - end - 4);
      } else {
        body_ = total += n;
      }
      if (total >= kLargeFile) return;
    }
  }

  UniqueFd fd_;
  std::atomic<bool> started_{false};
  std::atomic<int64_t> body_{0};
  std::thread thread_;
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
    WriteFile(dir_.path() + "/crowd.bin", "");
    ASSERT_EQ(truncate((dir_.path() + "/crowd.bin").c_str(), kCrowdFile), 0);
  }

  TempDir dir_;
};

// The crowd takes every place others may have, and comes back for each
// place it loses. Round after round, root and another client are each
// answered within 2 s (once the crowd's replies wait on it), in the place of
// a crowd connection; a download at full speed beside the crowd keeps its
// place and ends whole; each crowd client's places given up are logged
// once, not once a connection.
TEST_P(HttpCrowdTest, ANewcomerIsAnsweredAtOnceWhateverTheCrowdHolds) {
  const std::string log = dir_.path() + "/http.log";
  CQXLogger::instance().Open(log, CQXLoggerConfiguration(kLogInfo));
  {
    HttpSessionFactory server("127.0.0.1", 0, kPlaces, dir_.path(), "HTTP-Server (Test)");
    server.Start();
    const uint16_t port = server.GetPort();

    Crowd crowd(port, GetParam());
    std::unique_ptr<Download> download;
    for (int round = 0; round < 3; ++round) {
      // Every place but root's four is taken by the crowd (a loaded
      // machine may let silent connections reach their time limit while
      // the crowd fills the rest: it opens them again), and a connection is
      // taken for waiting on its client once it has for a while.
      ASSERT_TRUE(testsupport::Eventually([&] {
        return crowd.Fill() && server.GetSessionCount() == kPlaces - 4;
      })) << server.GetSessionCount()
          << " sessions in round " << round;
      ASSERT_TRUE(testsupport::Eventually([&] {
        return (Answered(GetParam()) ? server.GetWaiting().StalledReplies()
                                     : server.GetWaiting().Count()) >= 3;
      })) << "round " << round;
      if (round == 0) {
        download = std::make_unique<Download>(port);
        ASSERT_TRUE(testsupport::Eventually([&] { return download->Started(); }));
      }
      crowd.Trickle();
      const int64_t root = AnsweredAfterMs(port, 0);
      const int64_t other = AnsweredAfterMs(port, kOtherUid);
      EXPECT_GE(root, 0) << "round " << round;
      EXPECT_LT(root, 2000) << "round " << round;
      EXPECT_GE(other, 0) << "round " << round;
      EXPECT_LT(other, 2000) << "round " << round;
    }
    EXPECT_EQ(download->Received(), kLargeFile) << "the download lost its place";
    server.Stop(-1);
  }
  CQXLogger::instance().Close();
  const std::string text = testsupport::ReadAll(log);
  const std::string cut = Answered(GetParam()) ? " that waited on their client closed to make room"
                                               : " that waited for a request closed to make room";
  const std::string whose = Answered(GetParam()) ? "Replies to uid " : "Connections from uid ";
  // (The crowd's own newcomers may be dropped: while the crowd's
  // connections are new, or its replies have not waited long, and once its
  // clients have lost a reply.)
  EXPECT_GE(testsupport::Occurrences(text, cut), 1) << text;
  for (int client = 0; client < kCrowdClients; ++client) {
    const std::string named = whose + std::to_string(kFirstCrowdUid + client) + cut;
    EXPECT_LE(testsupport::Occurrences(text, named), 1) << named;
  }
  for (const uint32_t uid : {0u, kOtherUid, kDownloaderUid}) {
    for (const char* start : {"Connections from uid ", "Replies to uid "}) {
      EXPECT_EQ(testsupport::Occurrences(text, start + std::to_string(uid) + " "), 0) << uid;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EachWayOfHolding, HttpCrowdTest,
                         ::testing::Values(Holding::kIdleAfterAReply, Holding::kSilent,
                                           Holding::kTrickling, Holding::kNeverReading,
                                           Holding::kReadingSlowly),
                         NameOf);

}  // namespace
