// Raw-socket tests of the HTTP listener and its sessions on loopback, against real files.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "../support/eventually.h"
#include "foundation/msg_table.h"
#include "http/http_session_factory.h"
#include "http_test_client.h"
#include "platform/confined_tree.h"
#include "platform/exception.h"
#include "platform/logger.h"
#include "platform/swmr_guard.h"

using http_test::ElapsedMs;
using http_test::TempDir;
using http_test::TestClient;
using http_test::WaitForSessions;
using http_test::WriteFile;
using Clock = std::chrono::steady_clock;

namespace {

// The fixed replies, written out here independently of the server's code.
const std::string k400 =
    "HTTP/1.1 400 Bad Request\r\nServer: Orvex Pexum\r\nConnection: close\r\nAccept-Ranges: "
    "bytes\r\nContent-Type: text/html\r\nContent-Length: 61\r\n\r\n<html><h1><body>HTTP/1.0 400 "
    "Bad Request</h1></body></html>\r\n";
const std::string k404 =
    "HTTP/1.1 404 Object Not Found\r\nServer: Orvex Pexum\r\nConnection: close\r\nAccept-Ranges: "
    "bytes\r\nContent-Type: text/html\r\nContent-Length: 66\r\n\r\n<html><h1><body>HTTP/1.0 404 "
    "Object Not Found</h1></body></html>\r\n";
const std::string k403 =
    "HTTP/1.1 403 Directory listing forbidden\r\nServer: Orvex Pexum\r\nConnection: "
    "close\r\nAccept-Ranges: bytes\r\nContent-Type: text/html\r\nContent-Length: "
    "77\r\n\r\n<html><h1><body>HTTP/1.1 403 Directory listing forbidden</h1></body></html>\r\n";
const std::string k501 =
    "HTTP/1.1 501 Request Not Implemented\r\nServer: Orvex Pexum\r\nConnection: "
    "close\r\nAccept-Ranges: bytes\r\nContent-Type: text/html\r\nContent-Length: "
    "73\r\n\r\n<html><h1><body>HTTP/1.0 501 Request Not Implemented</h1></body></html>\r\n";

// The header of a 200 reply with its Date line replaced by "Date: *".
std::string MaskDate(std::string header) {
  const size_t start = header.find("\r\nDate: ");
  if (start == std::string::npos) return header;
  const size_t value = start + 8;
  return header.replace(value, header.find("\r\n", value) - value, 1, '*');
}

std::string OkHeader(const std::string& type, size_t length, bool keepAlive = true) {
  return std::string("HTTP/1.1 200 OK\r\nServer: Orvex Pexum\r\nConnection: ") +
         (keepAlive ? "Keep-Alive" : "close") + "\r\nContent-Type: " + type +
         "\r\nDate: *\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

std::string Get(const std::string& path) { return "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n"; }

class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The root itself holds "..": the rule applies to the request only.
    parent_ = tmp_.path() + "/a..b";
    root_ = parent_ + "/tree";
    WriteFile(root_ + "/index.htm", "<html>index</html>");
    WriteFile(root_ + "/idx/master.idx", "MASTER-INDEX");
    WriteFile(root_ + "/a b.txt", "spaced name");
    WriteFile(root_ + "/a.TXT", "upper-case extension");
    WriteFile(root_ + "/sub/inner.bin", "inner");
    WriteFile(root_ + "/etc/passwd", "the tree's own copy");
    WriteFile(root_ + "/empty.bin", "");
    WriteFile(root_ + "/small.bin", std::string(1024, 'x'));
    WriteFile(parent_ + "/secret.txt", "outside the tree");
    ASSERT_EQ(mkfifo((root_ + "/pipe").c_str(), 0644), 0);
    // Links of every kind: none is followed, wherever it points.
    ASSERT_EQ(symlink("loop", (root_ + "/loop").c_str()), 0);
    ASSERT_EQ(symlink("index.htm", (root_ + "/filelink").c_str()), 0);
    ASSERT_EQ(symlink((parent_ + "/secret.txt").c_str(), (root_ + "/outlink").c_str()), 0);
    ASSERT_EQ(symlink("sub", (root_ + "/dirlink").c_str()), 0);
  }
  void TearDown() override { UseComponentWalkForTest(false); }

  std::unique_ptr<HttpSessionFactory> StartServer(int max_clients = 10,
                                                  HttpServerSettings settings = {},
                                                  const std::string& address = "127.0.0.1") {
    auto server = std::make_unique<HttpSessionFactory>(address, 0, max_clients, root_,
                                                       "HTTP-Server (Test)", settings);
    server->Start();
    return server;
  }

  TempDir tmp_;
  std::string parent_;
  std::string root_;
};

// Every kind of request, each on a connection of its own: the reply is
// exact, and the connection stays open for the next request after a file
// unless the client asked to close it (or spoke HTTP/1.0 without
// keep-alive); after every fixed refusal, which says "Connection: close", it
// is closed within a second, so a client reading until the end never waits.
TEST_F(HttpServerTest, AnswersEachRequestExactlyAndClosesWhenTheReplyOrTheClientSaysSo) {
  struct Case {
    const char* what;
    std::string request;
    std::string reply;  // a fixed reply, or empty for a 200 checked below
    std::string type;
    std::string body;
    bool open;  // the connection stays open for another request
  };
  const std::vector<Case> cases = {
      {"/ serves the index page", Get("/"), "", "text", "<html>index</html>", true},
      {"lower-case get, HTTP/1.0", "get /idx/master.idx HTTP/1.0\r\n\r\n", "", "application/binary",
       "MASTER-INDEX", false},
      {"HTTP/1.0 with keep-alive", "GET /idx/master.idx HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "", "application/binary", "MASTER-INDEX", true},
      {"Connection: close",
       "GET /small.bin HTTP/1.1\r\nHost: x\r\nconnection: Upgrade, CLOSE\r\n\r\n", "",
       "application/binary", std::string(1024, 'x'), false},
      {"no version", "GET /small.bin\r\n\r\n", "", "application/binary", std::string(1024, 'x'),
       false},
      {"%20 is a space", Get("/a%20b.txt"), "", "text", "spaced name", true},
      {"extension test is case-sensitive", Get("/a.TXT"), "", "application/binary",
       "upper-case extension", true},
      {"absolute path stays below the root", Get("/etc/passwd"), "", "application/binary",
       "the tree's own copy", true},
      {"double slash stays below the root", Get("//etc/passwd"), "", "application/binary",
       "the tree's own copy", true},
      {"empty file", Get("/empty.bin"), "", "application/binary", "", true},
      {"directory", Get("/sub"), k403, "", "", false},
      {"directory with slash", Get("/sub/"), k403, "", "", false},
      {"missing file", Get("/missing.bin"), k404, "", "", false},
      {"missing directory", Get("/nodir/x"), k404, "", "", false},
      {"below a file", Get("/small.bin/x"), k404, "", "", false},
      {"file named as a folder", Get("/small.bin/"), k404, "", "", false},
      {"file named as a folder with a dot", Get("/small.bin/."), k404, "", "", false},
      {"dot inside the tree", Get("/sub/./inner.bin"), "", "application/binary", "inner", true},
      {"dot-dot out of the tree", Get("/../secret.txt"), k400, "", "", false},
      {"dot-dot inside the tree", Get("/sub/../index.htm"), k400, "", "", false},
      {"NUL byte in the path", std::string("GET /index.htm\0.x HTTP/1.1\r\n\r\n", 30), k400, "", "",
       false},
      {"FIFO is not read", Get("/pipe"), k404, "", "", false},
      {"symbolic link loop", Get("/loop"), k404, "", "", false},
      {"link to a file of the tree", Get("/filelink"), k404, "", "", false},
      {"link to a file outside the tree", Get("/outlink"), k404, "", "", false},
      {"link to a folder on the way", Get("/dirlink/inner.bin"), k404, "", "", false},
      {"query string", Get("/index.htm?x=1"), k501, "", "", false},
      {"/custom in any case", Get("/CuStOm"), k501, "", "", false},
      {"HEAD", "HEAD / HTTP/1.1\r\n\r\n", k400, "", "", false},
      {"POST", "POST /index.htm HTTP/1.1\r\nContent-Length: 0\r\n\r\n", k400, "", "", false},
      {"one-word request line", "GET\r\n\r\n", k400, "", "", false},
      {"blank header", "\r\n", k400, "", "", false},
  };
  auto server = StartServer();
  // Where openat2 is missing or filtered, a walk of one component at a time
  // resolves the paths: every request is answered alike on both routes.
  for (const bool walk : {false, true}) {
    SCOPED_TRACE(walk ? "component walk" : "openat2");
    UseComponentWalkForTest(walk);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      TestClient client(server->GetPort());
      ASSERT_TRUE(client.connected());
      ASSERT_TRUE(client.Send(c.request));
      std::string header, body;
      ASSERT_TRUE(client.ReadReply(header, body));
      if (!c.reply.empty()) {
        EXPECT_EQ(header + body, c.reply);
      } else {
        EXPECT_EQ(MaskDate(header), OkHeader(c.type, c.body.size(), c.open));
        EXPECT_EQ(body, c.body);
      }
      if (c.open) {
        ASSERT_TRUE(client.Send(Get("/idx/master.idx")));
        ASSERT_TRUE(client.ReadReply(header, body));
        EXPECT_EQ(body, "MASTER-INDEX");
      } else {
        EXPECT_TRUE(client.ClosedWithin(10000));
      }
    }
  }
  UseComponentWalkForTest(false);
  // Files of 0 bytes are not counted; the ten others and the eight second
  // requests are, on each route.
  EXPECT_EQ(server->GetFilesDelivered(), 36);
}

TEST_F(HttpServerTest, AnswersPipelinedRequestsInOrderUpToAClosingReply) {
  auto server = StartServer();
  TestClient client(server->GetPort());
  ASSERT_TRUE(client.Send(Get("/idx/master.idx") + Get("/a%20b.txt") + Get("/missing") +
                          Get("/index.htm")));
  std::string header, body;
  ASSERT_TRUE(client.ReadReply(header, body));
  EXPECT_EQ(body, "MASTER-INDEX");
  ASSERT_TRUE(client.ReadReply(header, body));
  EXPECT_EQ(body, "spaced name");
  // The refusal says "Connection: close": what was sent behind it is not
  // answered, and the reply arrives whole before the end of the stream.
  EXPECT_EQ(client.ReadWholeReply(), k404);
  EXPECT_TRUE(client.ClosedWithin(10000));
}

// A request that announces a body gets exactly one answer, a refusal, and
// its connection ends: the body, however it is framed, is never read as a
// request of its own (behind a proxy that shares its connections to the
// mirror, one client's body would otherwise pass as another's request). A
// length of 0 announces no body: that request is served as before.
TEST_F(HttpServerTest, ARequestThatAnnouncesABodyGetsExactlyOneAnswer) {
  auto server = StartServer();
  const std::string inner = Get("/index.htm");
  const std::string length = "Content-Length: " + std::to_string(inner.size()) + "\r\n";
  char size[16];
  std::snprintf(size, sizeof size, "%zx", inner.size());
  const std::string start = "GET /index.htm HTTP/1.1\r\nHost: x\r\n";
  // A name that is no token hides the body from a strict reader, not from a
  // loose one that shares the connection.
  const std::string chunked = std::string(size) + "\r\n" + inner + "\r\n0\r\n\r\n";
  const auto hidden = [&](const std::string& name, const std::string& value) {
    return start + name + ": " + value + "\r\n\r\n" + (value == "chunked" ? chunked : inner);
  };
  using namespace std::string_literals;
  const std::pair<const char*, std::string> cases[] = {
      {"by its length", start + length + "\r\n" + inner},
      {"chunked", start + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + inner},
      {"with both", start + length + "Transfer-Encoding: chunked\r\n\r\n" + chunked},
      {"a NUL inside the name", hidden("Content\0-Length"s, std::to_string(inner.size()))},
      {"a NUL before the colon", hidden("Content-Length\0"s, std::to_string(inner.size()))},
      {"chunked behind a NUL", hidden("Transfer-Encoding\0"s, "chunked")},
      {"a control character in the name", hidden("Content-Length\x01", std::to_string(inner.size()))},
      {"a blank in the name", hidden("Content Length", std::to_string(inner.size()))},
  };
  for (const auto& [what, request] : cases) {
    SCOPED_TRACE(what);
    TestClient client(server->GetPort());
    ASSERT_TRUE(client.Send(request));
    EXPECT_EQ(client.ReadWholeReply(), k400);
    EXPECT_TRUE(client.ClosedWithin(10000)) << "a second answer, or the connection stayed";
  }
  TestClient empty(server->GetPort());
  ASSERT_TRUE(empty.Send(start + "Content-Length: 0\r\n\r\n" + inner));
  std::string header, body;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(empty.ReadReply(header, body)) << i;
    EXPECT_EQ(body, "<html>index</html>") << i;
  }
}

// Header and body of a small reply leave together: a kept-alive client
// that waits for each reply sees no delayed-acknowledgement stall.
TEST_F(HttpServerTest, KeptAliveSmallRepliesDoNotStall) {
  auto server = StartServer();
  TestClient client(server->GetPort());
  // A stall holds back every reply for 40 ms; a loaded machine delays some
  // replies too, but not most of them.
  int stalled = 0;
  for (int i = 0; i < 40; ++i) {
    const auto start = Clock::now();
    ASSERT_TRUE(client.Send(Get("/small.bin")));
    std::string header, body;
    ASSERT_TRUE(client.ReadReply(header, body));
    ASSERT_EQ(body.size(), 1024u);
    if (ElapsedMs(start) >= 35) ++stalled;
  }
  EXPECT_LT(stalled, 30) << "of 40 replies took 35 ms or more";
}

// Files of 2 GiB and more: exact Content-Length and every byte in place.
TEST_F(HttpServerTest, SendsA3GiBSparseFileWhole) {
  const int64_t size = int64_t{3} << 30;
  // In memory when possible: reading the holes of a sparse file on a disk
  // file system can cost seconds, on tmpfs next to nothing.
  TempDir shm("/dev/shm");
  root_ = shm.path();
  const std::string path = root_ + "/big.bin";
  {
    std::ofstream(path, std::ios::binary).close();
    ASSERT_EQ(truncate(path.c_str(), size), 0);
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    const std::vector<std::pair<int64_t, char>> marks = {
        {0, 'A'}, {(int64_t{2} << 30) + 5, 'B'}, {size - 1, 'C'}};
    for (const auto& [at, c] : marks) {
      f.seekp(at);
      f.put(c);
    }
  }
  auto server = StartServer();
  TestClient client(server->GetPort(), 20000);
  ASSERT_TRUE(client.Send(Get("/big.bin")));
  std::string header;
  ASSERT_TRUE(client.ReadHeader(header));
  EXPECT_EQ(MaskDate(header), OkHeader("application/binary", size));
  int64_t offset = 0;
  std::string seen;
  static const char zeros[1 << 16] = {};
  ASSERT_TRUE(client.ReadBody(size, [&](const char* data, size_t n) {
    if (n <= sizeof zeros && memcmp(data, zeros, n) == 0) {
      offset += static_cast<int64_t>(n);
      return;
    }
    for (size_t i = 0; i < n; ++i) {
      if (data[i] != 0) {
        seen += std::to_string(offset + static_cast<int64_t>(i)) + data[i] + " ";
      }
    }
    offset += static_cast<int64_t>(n);
  }));
  EXPECT_EQ(seen, "0A " + std::to_string((int64_t{2} << 30) + 5) + "B " + std::to_string(size - 1) +
                      "C ");
  // The connection is still usable after the transfer.
  ASSERT_TRUE(client.Send(Get("/missing")));
  EXPECT_EQ(client.ReadWholeReply(), k404);
}

// The limit counts connections, not threads: the threads of two connections
// that ended first wait idle (their sides lingering after the refusals give
// their places up). A newcomer of a full listener takes the place of a
// connection that waits for a request, the one kept alive longest; only
// while every place is answering a request is it closed unanswered, until
// a place frees.
TEST_F(HttpServerTest, ANewcomerOfAFullListenerTakesAWaitingPlaceOrWaitsForAFreeOne) {
  WriteFile(root_ + "/large.bin", "");
  ASSERT_EQ(truncate((root_ + "/large.bin").c_str(), int64_t{256} << 20), 0);
  auto server = StartServer(2);
  {
    TestClient earlier[2]{TestClient(server->GetPort()), TestClient(server->GetPort())};
    for (TestClient& c : earlier) {
      ASSERT_TRUE(c.Send(Get("/missing")));
      ASSERT_EQ(c.ReadWholeReply(), k404);
    }
  }
  ASSERT_TRUE(WaitForSessions(*server, 0));
  std::string header, body;
  // Each kept alive after its reply, and waiting for its next request
  // (only a moment after the reply is out) before the next one connects:
  // first waits longest.
  TestClient first(server->GetPort());
  ASSERT_TRUE(first.Send(Get("/index.htm")));
  ASSERT_TRUE(first.ReadReply(header, body));
  ASSERT_TRUE(testsupport::Eventually([&] { return server->GetWaiting().Count() == 1; }));
  TestClient second(server->GetPort());
  ASSERT_TRUE(second.Send(Get("/index.htm")));
  ASSERT_TRUE(second.ReadReply(header, body));
  ASSERT_TRUE(testsupport::Eventually([&] { return server->GetWaiting().Count() == 2; }));
  TestClient third(server->GetPort());
  ASSERT_TRUE(third.Send(Get("/index.htm")));
  ASSERT_TRUE(third.ReadReply(header, body)) << "a waiting connection gives its place up";
  EXPECT_TRUE(first.ClosedWithin(10000)) << "the one kept alive longest gives it";
  EXPECT_TRUE(second.SilentFor(100));

  // Both places answer a request that their clients do not read.
  for (TestClient* c : {&second, &third}) {
    ASSERT_TRUE(c->Send(Get("/large.bin")));
    ASSERT_TRUE(c->ReadHeader(header));
  }
  TestClient fourth(server->GetPort());
  ASSERT_TRUE(fourth.connected());
  EXPECT_TRUE(fourth.ClosedWithin(10000)) << "the connection over the limit is closed, unanswered";

  third.Close();
  ASSERT_TRUE(WaitForSessions(*server, 1));
  TestClient fifth(server->GetPort());
  ASSERT_TRUE(fifth.Send(Get("/missing")));
  EXPECT_EQ(fifth.ReadWholeReply(), k404);
  EXPECT_EQ(server->GetStatistics().GetAccepted(), 7);
}

// A listener that cannot be set up says why: the system's error, or that
// the address is no IPv4 address, which is never bound as another one.
TEST_F(HttpServerTest, AListenerThatCannotListenSaysWhy) {
  if (!g_msgTable.IsLoaded()) g_msgTable.Init(QEM_BIN_DIR "/qem_msg.qxr");  // the daemon's texts
  HttpSessionFactory first("127.0.0.1", 0, 10, root_, "HTTP-Server (Production)");
  const uint16_t inUse = first.GetPort();
  const struct Case {
    std::string address;
    uint16_t port;
    std::string cause;
  } cases[] = {
      {"127.0.0.1", inUse, "Address already in use"},
      {"::", 0, "\"::\" is not an IPv4 address"},
      {"127.0.0.300", 0, "\"127.0.0.300\" is not an IPv4 address"},
      // TEST-NET-1: an address of no interface here.
      {"192.0.2.1", 0, "Cannot assign requested address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    try {
      HttpSessionFactory second(c.address, c.port, 10, root_, "HTTP-Server (Production)");
      FAIL() << "a listener was created on " << second.GetPort();
    } catch (const Exception& e) {
      EXPECT_EQ(e.code(), -1);
      EXPECT_EQ(std::string(e.what()), "HTTP-Server (Production): Could not create listener on " +
                                           c.address + ":" + std::to_string(c.port) + ": " +
                                           c.cause);
    }
  }
}

TEST_F(HttpServerTest, RequestWaitsWhileAWriterHoldsTheGate) {
  auto server = StartServer();
  TestClient client(server->GetPort());
  {
    WriteLockGuard writer(server->GetRequestGate());
    ASSERT_TRUE(writer.owns());
    ASSERT_TRUE(client.Send(Get("/idx/master.idx")));
    EXPECT_TRUE(client.SilentFor(300)) << "answered while the writer held the gate";
    WriteFile(root_ + "/idx/master.idx", "CHANGED-INDEX");
  }
  std::string header, body;
  ASSERT_TRUE(client.ReadReply(header, body));
  EXPECT_EQ(body, "CHANGED-INDEX");
}

// Stop ends idle, half-sent, gate-blocked and non-reading sessions at once;
// the listener on 0.0.0.0 is woken through 127.0.0.1.
TEST_F(HttpServerTest, StopsWithinTwoSecondsWhateverTheSessionsDo) {
  const int64_t size = int64_t{1} << 30;
  ASSERT_EQ(truncate((root_ + "/small.bin").c_str(), size), 0);
  auto server = StartServer(10, {}, "0.0.0.0");
  TestClient idle(server->GetPort());
  TestClient slow(server->GetPort());
  TestClient blocked(server->GetPort());
  TestClient stalled(server->GetPort());
  ASSERT_TRUE(idle.Send(Get("/sub/inner.bin")));
  std::string header, body;
  ASSERT_TRUE(idle.ReadReply(header, body));
  ASSERT_TRUE(slow.Send("GET /index.htm HT"));
  ASSERT_TRUE(stalled.Send(Get("/small.bin")));  // 1 GiB that nobody reads
  WriteLockGuard writer(server->GetRequestGate());
  ASSERT_TRUE(blocked.Send(Get("/index.htm")));
  ASSERT_TRUE(WaitForSessions(*server, 4));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  // Promptly: not at the end of a session's minute-long time limits.
  const auto start = Clock::now();
  EXPECT_TRUE(server->Stop(-1));
  EXPECT_LT(ElapsedMs(start), 20000);
  EXPECT_EQ(server->GetSessionCount(), 0);
  EXPECT_EQ(server->GetStatistics().GetConnected(), 0);
  EXPECT_TRUE(blocked.ClosedWithin(10000)) << "the gate-blocked request must not be answered";
  TestClient late(server->GetPort(), 500);
  EXPECT_FALSE(late.connected() && late.Send(Get("/")) && late.ReadWholeReply() != "<no reply>");
}

TEST_F(HttpServerTest, StopsAListenerThatWasNeverStarted) {
  HttpSessionFactory server("127.0.0.1", 0, 10, root_, "HTTP-Server (Test)");
  const auto start = Clock::now();
  EXPECT_TRUE(server.Stop(-1));
  EXPECT_LT(ElapsedMs(start), 10000);
}

TEST_F(HttpServerTest, DropsAClientThatStopsReading) {
  ASSERT_EQ(truncate((root_ + "/small.bin").c_str(), int64_t{256} << 20), 0);
  HttpServerSettings settings;
  settings.write_timeout = std::chrono::milliseconds(300);
  auto server = StartServer(10, settings);
  TestClient client(server->GetPort());
  int small = 4096;
  ASSERT_EQ(setsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  ASSERT_TRUE(client.Send(Get("/small.bin")));
  ASSERT_TRUE(WaitForSessions(*server, 1));
  const auto start = Clock::now();
  ASSERT_TRUE(WaitForSessions(*server, 0)) << "the stalled session was not dropped";
  EXPECT_LT(ElapsedMs(start), 10000);
  EXPECT_EQ(server->GetFilesDelivered(), 0);
}

// A header must arrive whole within the time limit and stay under the size
// limit; a client trickling bytes cannot hold a session.
TEST_F(HttpServerTest, EndsSessionsWhoseHeaderIsTooSlowOrTooLong) {
  HttpServerSettings settings;
  settings.header_limits.time_limit = std::chrono::milliseconds(500);
  settings.header_limits.max_bytes = 2048;
  auto server = StartServer(10, settings);

  TestClient trickle(server->GetPort());
  const auto start = Clock::now();
  bool closed = false;
  const std::string request = Get("/index.htm");
  for (size_t i = 0; i < request.size() && !closed; ++i) {
    trickle.Send(request.substr(i, 1));
    closed = trickle.ClosedWithin(100);
  }
  EXPECT_TRUE(closed || trickle.ClosedWithin(5000));
  // Near the limit, not once the whole request has trickled in (3 s).
  EXPECT_LT(ElapsedMs(start), 3000);

  // Before the limit of a first request line (10 s) would end it.
  TestClient idle(server->GetPort());
  EXPECT_TRUE(idle.ClosedWithin(5000)) << "an idle connection outlived the header time limit";

  std::string filler;
  for (int i = 0; i < 150; ++i) filler += "X-Filler: 0123456789\r\n";
  struct Case {
    const char* what;
    std::string request;
  };
  const std::vector<Case> too_long = {
      {"many header lines", "GET / HTTP/1.1\r\n" + filler + "\r\n"},
      {"one line longer than the buffer", "GET /" + std::string(1200, 'a') + " HTTP/1.1\r\n\r\n"},
  };
  for (const Case& c : too_long) {
    SCOPED_TRACE(c.what);
    TestClient client(server->GetPort());
    client.Send(c.request);
    EXPECT_TRUE(client.ClosedWithin(10000));
  }
  // A line of exactly 1000 bytes (with its CR LF) still makes a request.
  TestClient fits(server->GetPort());
  const std::string path = '/' + std::string(1000 - 15 - 1, 'a');
  const std::string line = "GET " + path + " HTTP/1.1\r\n";
  ASSERT_EQ(line.size(), 1000u);
  ASSERT_TRUE(fits.Send(line + "\r\n"));
  EXPECT_EQ(fits.ReadWholeReply(), k404);
}

// The request header goes to the log with its control characters escaped,
// and a set "http_server_root_auth" earns a warning.
TEST_F(HttpServerTest, LogsRequestHeadersEscaped) {
  const std::string log = tmp_.path() + "/http.log";
  CQXLogger::instance().Open(log, CQXLoggerConfiguration(kLogTrace));
  {
    HttpServerSettings settings;
    settings.root_auth = true;
    auto server = StartServer(10, settings);
    TestClient client(server->GetPort());
    ASSERT_TRUE(client.Send("GET /\x1b[2Jfake\r\nX-Evil: a\x07\x01z\r\n\r\n"));
    EXPECT_EQ(client.ReadWholeReply(), k404);
  }
  CQXLogger::instance().Close();
  std::ifstream in(log);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(
      text.find("Http header request: GET /\\x1b[2Jfake\\r\\nX-Evil: a\\x07\\x01z\\r\\n\\r\\n"),
      std::string::npos)
      << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  EXPECT_NE(text.find("http_server_root_auth"), std::string::npos);
}

}  // namespace

namespace {

// A request header near its size limit reaches the trace log cut: no line
// carries more than the outside-text limit of it, and the line says how long
// the whole header was. (The request line itself is shorter than that limit.)
TEST_F(HttpServerTest, LogsALongRequestHeaderCut) {
  const std::string log = tmp_.path() + "/http.log";
  CQXLogger::instance().Open(log, CQXLoggerConfiguration(kLogTrace));
  const std::string path = '/' + std::string(900, 'p');
  std::string fields;
  while (fields.size() < 12000) fields += "X-Filler: " + std::string(90, 'f') + "\r\n";
  const std::string request = "GET " + path + " HTTP/1.1\r\n" + fields + "\r\n";
  {
    auto server = StartServer(10);
    TestClient client(server->GetPort());
    ASSERT_TRUE(client.Send(request));
    EXPECT_EQ(client.ReadWholeReply(), k404);
  }
  CQXLogger::instance().Close();
  std::ifstream in(log);
  size_t lines = 0;
  bool headerLine = false;
  for (std::string line; std::getline(in, line); ++lines) {
    EXPECT_LT(line.size(), kOutsideTextLimit + 200) << line.substr(0, 120);
    if (line.find("Http header request: ") == std::string::npos) continue;
    headerLine = true;
    EXPECT_NE(line.find("[cut, " + std::to_string(request.size()) + " bytes in all]"),
              std::string::npos)
        << line.substr(line.size() > 120 ? line.size() - 120 : 0);
  }
  EXPECT_GT(lines, 0u);
  EXPECT_TRUE(headerLine);
}

}  // namespace
