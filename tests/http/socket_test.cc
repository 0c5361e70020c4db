// Tests of the socket layer on loopback: line reads, bounded waits, wake-ups and file sends.
#include "platform/socket.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "http_test_client.h"
#include "platform/exception.h"
#include "platform/file_io.h"

using http_test::ElapsedMs;
using http_test::TempDir;
using http_test::TestClient;
using Clock = std::chrono::steady_clock;

namespace {

// A listener on loopback with an ephemeral port.
class Listener {
 public:
  // Binding to port 0 lets the kernel pick a free port, which port() then reads back with
  // GetLocalPort, so tests running side by side never collide on a fixed number.
  explicit Listener(const std::string& address = "127.0.0.1") {
    Socket::Create(fd_, kSocketStream);
    Socket::Bind(fd_, SocketAddress(address, 0), kSocketReuseAddr);
    Socket::Listen(fd_);
  }
  // The listener owns fd_ and closes it here, so no test has to close its listening socket by
  // hand.
  ~Listener() {
    if (fd_ != -1) close(fd_);
  }
  int fd() const { return fd_; }
  uint16_t port() const { return Socket::GetLocalPort(fd_); }

 private:
  int fd_ = -1;
};

// A client and the server side of its connection.
struct Connection {
  // Declared first, so the listener is built before the constructor asks it for a port, and
  // destroyed only after client and server.
  Listener listener;
  std::unique_ptr<TestClient> client;
  std::unique_ptr<Socket> server;

  // The client connects first, so Accept finds its connection already in the listen backlog and
  // does not wait; server then wraps the accepted descriptor.
  Connection() {
    client = std::make_unique<TestClient>(listener.port());
    int fd = -1;
    SocketAddress peer;
    EXPECT_TRUE(Socket::Accept(listener.fd(), fd, peer));
    server = std::make_unique<Socket>(fd);
  }
};

// The 1024-byte buffer is larger than any line the socket hands out in these tests; only the n
// bytes returned become the string, and `slices` is passed through as the read's time budget.
std::string ReadLine(Socket& socket, int slices = 5) {
  char line[1024];
  const int n = socket.ReadLine(line, sizeof line, slices);
  return std::string(line, static_cast<size_t>(n));
}

TEST(SocketReadLineTest, HandsOutLinesOfAtMostTheBufferSize) {
  const std::string full(999, 'x');
  struct Case {
    const char* what;
    std::string sent;
    std::vector<std::string> lines;  // expected, then "Sender closed socket"
  };
  // The line limit is 1000 bytes, newline included: 999 'x' plus "\n" comes back whole, while 1000
  // bytes with no newline make the socket drop the line up to its "\n", so that case expects no
  // line at all.
  const std::vector<Case> cases = {
      {"a line of exactly 1000 bytes", full + "\n", {full + "\n"}},
      {"1000 bytes without a line end", full + "x" + "yz\n", {}},
      {"two lines in one segment", "GET / HTTP/1.1\r\n\r\n", {"GET / HTTP/1.1\r\n", "\r\n"}},
      {"a bare LF ends a line", "a\nb\r\n", {"a\n", "b\r\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Connection conn;
    ASSERT_TRUE(conn.client->Send(c.sent));
    // The pause lets the bytes reach the server before the close; after it, reads drain what is
    // buffered, and the next read throws "Sender closed socket" with code -1.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    conn.client->Close();  // later lines come from the buffer alone
    for (const std::string& expected : c.lines) EXPECT_EQ(ReadLine(*conn.server), expected);
    try {
      ReadLine(*conn.server);
      ADD_FAILURE() << "read past the end";
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), "Sender closed socket");
      EXPECT_EQ(e.code(), -1);
    }
  }
}

TEST(SocketReadLineTest, CopiesAtMostTheDestinationSize) {
  Connection conn;
  ASSERT_TRUE(conn.client->Send("abcdefgh\nnext\n"));
  // Five bytes give room for four characters and the terminator: ReadLine returns 4, and the rest
  // of "abcdefgh\n" is discarded rather than handed out as a second line.
  char small[5];
  EXPECT_EQ(conn.server->ReadLine(small, sizeof small, 5), 4);
  EXPECT_STREQ(small, "abcd");
  EXPECT_EQ(ReadLine(*conn.server), "next\n");  // the whole long line was dropped
}

TEST(SocketReceiveTest, ReportsAClosedPeerAndTimesOut) {
  Connection conn;
  char buffer[16];
  const auto start = Clock::now();
  try {
    // With 0 slices Receive gives up at once with ETIMEDOUT, checked below to take well under half
    // a second.
    conn.server->Receive(buffer, sizeof buffer, 0);
    ADD_FAILURE() << "0 slices received";
  } catch (const Exception& e) {
    EXPECT_EQ(e.code(), ETIMEDOUT);
  }
  EXPECT_LT(ElapsedMs(start), 500);  // at once, not after a slice of a second
  conn.client->Close();
  // Unlike ReadLine, Receive reports a closed peer by returning 0 rather than by throwing.
  EXPECT_EQ(conn.server->Receive(buffer, sizeof buffer, 2), 0);
}

TEST(SocketShutdownTest, WakesAWaitingReadAtOnce) {
  Connection conn;
  std::atomic<bool> failed{false};
  std::thread reader([&] {
    try {
      // Sixty slices keep this read waiting far longer than the test, so only the Shutdown below
      // can end it early.
      ReadLine(*conn.server, 60);
    } catch (const Exception&) {
      failed = true;
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto start = Clock::now();
  conn.server->Shutdown();
  reader.join();
  EXPECT_TRUE(failed);
  EXPECT_LT(ElapsedMs(start), 10000);  // not at the end of the read's minute
  EXPECT_TRUE(conn.client->ClosedWithin(10000));
  conn.server->Close();
  EXPECT_EQ(conn.server->GetDescriptor(), -1);
  // Close has set the descriptor to -1, and a second Shutdown on it must return without throwing.
  conn.server->Shutdown();  // after the close: nothing happens
}

TEST(SocketSendTest, DropsAPeerThatStopsReading) {
  Connection conn;
  const std::string block(1 << 20, 'z');
  const auto start = Clock::now();
  try {
    for (int i = 0; i < 1024; ++i) {
      // The client reads nothing, so once the socket buffers fill each send waits; the 200 ms
      // limit ends it with ETIMEDOUT, and the 1024 rounds of 1 MiB only bound the loop.
      conn.server->SendAll(block.data(), block.size(), std::chrono::milliseconds(200));
    }
    ADD_FAILURE() << "1 GiB went to a client that reads nothing";
  } catch (const Exception& e) {
    EXPECT_EQ(e.code(), ETIMEDOUT);
  }
  EXPECT_GE(ElapsedMs(start), 150);
  EXPECT_LT(ElapsedMs(start), 10000);
}

class SocketSendFileTest : public ::testing::Test {
 protected:
  std::string MakeFile(size_t size) {
    std::string content(size, '\0');
    // A fixed seed gives the same bytes on every run, and the returned copy is what the received
    // body is compared against.
    std::mt19937 random(42);
    for (char& c : content) c = static_cast<char>(random());
    const std::string path = dir_.path() + "/file.bin";
    http_test::WriteFile(path, content);
    return content;
  }
  TempDir dir_;
};

// sendfile moves a part per call on a non-blocking socket: the loop must
// carry on until every byte is out, however slowly the client reads.
TEST_F(SocketSendFileTest, SendsHeaderAndWholeFileToASlowReader) {
  // 8 MiB with a sink that sleeps 1 ms per piece during the first MiB keeps the client slow, so
  // the socket buffer fills and each sendfile call moves only part of the file.
  const std::string content = MakeFile(8 << 20);
  Connection conn;
  UniqueFd file(open((dir_.path() + "/file.bin").c_str(), O_RDONLY));
  std::thread sender([&] {
    conn.server->SendFile(file.get(), static_cast<int64_t>(content.size()), "HEAD\r\n\r\n", 8,
                          std::chrono::seconds(5));
  });
  std::string header, body;
  ASSERT_TRUE(conn.client->ReadHeader(header));
  EXPECT_EQ(header, "HEAD\r\n\r\n");
  ASSERT_TRUE(conn.client->ReadBody(static_cast<int64_t>(content.size()),
                                    [&](const char* d, size_t n) {
                                      body.append(d, n);
                                      if (body.size() < (1u << 20)) {
                                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                      }
                                    }));
  sender.join();
  EXPECT_TRUE(body == content);
}

TEST_F(SocketSendFileTest, FailsWhenTheFileIsShorterThanAnnounced) {
  MakeFile(1000);
  Connection conn;
  UniqueFd file(open((dir_.path() + "/file.bin").c_str(), O_RDONLY));
  // The file holds 1000 bytes but 2000 are announced, so SendFile runs out of data and must throw
  // rather than return.
  EXPECT_THROW(conn.server->SendFile(file.get(), 2000, "H", 1), Exception);
}

TEST(OpenFileForReadingTest, OpensRegularFilesOnly) {
  TempDir dir;
  http_test::WriteFile(dir.path() + "/f", "12345");
  ASSERT_EQ(mkfifo((dir.path() + "/fifo").c_str(), 0600), 0);
  ASSERT_EQ(symlink("f", (dir.path() + "/link").c_str()), 0);
  struct Case {
    std::string path;
    OpenFileStatus status;
    int64_t size;
    FollowLinks follow = FollowLinks::kYes;
  };
  // Every case other than kOpened expects size 0 even though it starts at -1, so
  // OpenFileForReading sets the size on each outcome; a path through a regular file, as "f/below",
  // counts as not found.
  const std::vector<Case> cases = {
      {dir.path() + "/f", OpenFileStatus::kOpened, 5},
      {dir.path(), OpenFileStatus::kDirectory, 0},
      {dir.path() + "/fifo", OpenFileStatus::kNotRegular, 0},
      {"/dev/null", OpenFileStatus::kNotRegular, 0},
      {dir.path() + "/missing", OpenFileStatus::kNotFound, 0},
      {dir.path() + "/f/below", OpenFileStatus::kNotFound, 0},
      {dir.path() + "/link", OpenFileStatus::kOpened, 5},
      {dir.path() + "/link", OpenFileStatus::kLink, 0, FollowLinks::kNo},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    UniqueFd file;
    int64_t size = -1;
    int error = 0;
    EXPECT_EQ(OpenFileForReading(c.path, file, size, error, c.follow), c.status);
    EXPECT_EQ(size, c.size);
    // A descriptor is left open only for kOpened; every other status leaves the UniqueFd empty.
    EXPECT_EQ(file.get() != -1, c.status == OpenFileStatus::kOpened);
  }
}

TEST(ReadHttpHeaderTest, EnforcesSizeAndTimeLimits) {
  HttpHeaderLimits limits;
  limits.time_limit = std::chrono::milliseconds(300);
  limits.max_bytes = 64;
  {
    Connection conn;
    // The header is 24 bytes, within the 64-byte limit, and the bytes of the next request after
    // the blank line stay out of it.
    ASSERT_TRUE(conn.client->Send("GET / HTTP/1.1\r\nA: b\r\n\r\nGET /next"));
    std::string header;
    EXPECT_TRUE(conn.server->ReadHttpHeader(header, limits));
    EXPECT_EQ(header, "GET / HTTP/1.1\r\nA: b\r\n\r\n");
  }
  {
    Connection conn;
    // 16 + 65 + 2 = 83 bytes exceed the 64-byte limit, so the read fails before the blank line is
    // reached.
    ASSERT_TRUE(conn.client->Send("GET / HTTP/1.1\r\nA: " + std::string(60, 'b') + "\r\n\r\n"));
    std::string header;
    EXPECT_FALSE(conn.server->ReadHttpHeader(header, limits));
  }
  {
    Connection conn;
    // The blank line never comes, so the read must fail at the 300 ms time limit.
    ASSERT_TRUE(conn.client->Send("GET / HTTP/1.1\r\n"));
    std::string header;
    const auto start = Clock::now();
    EXPECT_FALSE(conn.server->ReadHttpHeader(header, limits));
    EXPECT_GE(ElapsedMs(start), 250);
    EXPECT_LT(ElapsedMs(start), 10000);  // not at the request line's default minute
  }
}

TEST(ConnectSocketTest, WakesAListenerOnEveryInterfaceThroughLoopback) {
  Listener listener("0.0.0.0");
  EXPECT_TRUE(connectSocket(listener.fd()));
  int fd = -1;
  SocketAddress peer;
  ASSERT_TRUE(Socket::Accept(listener.fd(), fd, peer));
  // A listener on every interface is reached through loopback, so the accepted peer is 127.0.0.1.
  EXPECT_EQ(peer.ToString(), "127.0.0.1");
  close(fd);

  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  // A pipe is no socket, so connectSocket fails on it.
  EXPECT_FALSE(connectSocket(pipe_fds[0]));
  close(pipe_fds[0]);
  close(pipe_fds[1]);
}

void OnSignal(int) {}

TEST(SocketAcceptTest, ReturnsFalseWhenInterruptedAndThrowsOnAShutListener) {
  struct sigaction action {};
  action.sa_handler = OnSignal;  // no SA_RESTART: accept returns EINTR
  struct sigaction old {};
  sigaction(SIGUSR1, &action, &old);
  Listener listener;
  std::atomic<int> result{-1};
  std::atomic<bool> started{false};
  pthread_t thread_id{};
  std::thread acceptor([&] {
    thread_id = pthread_self();
    started = true;
    int fd = -1;
    SocketAddress peer;
    result = Socket::Accept(listener.fd(), fd, peer) ? 1 : 0;
  });
  while (!started) std::this_thread::yield();
  // A signal that comes before the thread waits in accept is lost on it:
  // repeated until the accept has returned, however late the thread gets
  // there.
  EXPECT_TRUE(testsupport::Eventually([&] {
    // Each round sends the signal again until the thread's Accept has returned and set result; the
    // handler does nothing, so the only effect is to interrupt the call.
    pthread_kill(thread_id, SIGUSR1);
    return result.load() != -1;
  }));
  acceptor.join();
  sigaction(SIGUSR1, &old, nullptr);
  // 0 means Accept returned false on the interruption rather than throwing.
  EXPECT_EQ(result, 0);

  Socket::ShutdownDescriptor(listener.fd());
  int fd = -1;
  SocketAddress peer;
  // After the listener is shut, Accept throws and leaves fd unchanged at -1.
  EXPECT_THROW(Socket::Accept(listener.fd(), fd, peer), Exception);
  EXPECT_EQ(fd, -1);
}

TEST(SocketAddressTest, ParsesAndPrintsDottedText) {
  EXPECT_EQ(SocketAddress("10.1.2.3", 8080).ToString(), "10.1.2.3");
  EXPECT_EQ(SocketAddress("10.1.2.3", 8080).GetPort(), 8080);
  EXPECT_EQ(SocketAddress().ToString(), "0.0.0.0");
  // Text that is no dotted IPv4 address never becomes some other address
  // to bind (inet_addr would give 255.255.255.255 for all of them).
  for (const char* text : {"not an address", "::", "127.0.0.300", "localhost", ""}) {
    EXPECT_THROW(SocketAddress(text, 1), Exception) << text;
  }
}

}  // namespace
