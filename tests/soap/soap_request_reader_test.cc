// Tests of the request reader over a scripted connection: framing, refusals before the body, budget, time limit.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <string>
#include <thread>

#include "soap/soap_request_reader.h"

namespace {

using namespace std::chrono_literals;

// The SOAP 1.1 envelope namespace. Version maps it to 1, and Body binds every test envelope to it.
const char* kSoap11 = "http://schemas.xmlsoap.org/soap/envelope/";

// A connection that delivers scripted pieces, one per receive, each after
// its delay (a delay longer than the receive's wait is a wait that runs
// out), and records what was sent back. After the last piece it is closed.
class ScriptedChannel : public RequestChannel {
 public:
  // Pieces come out in the order they were added. A piece's delay is how long it takes to arrive,
  // and it is used up only by receives that wait for that piece.
  void Add(const std::string& piece, std::chrono::milliseconds delay = 0ms) {
    pieces_.push_back({piece, delay});
  }
  // Every call counts in receives_, including calls that return 0 because the wait ran out. A
  // piece with a 20 ms delay, read with 5 ms waits, returns 0 three times (15, 10 and then 5 ms
  // left). It arrives on the fourth call, because the test is "delay greater than wait", not
  // "greater or equal".
  size_t Receive(char* buffer, size_t size, std::chrono::milliseconds wait) override {
    ++receives_;
    // With no piece left the channel reads as closed. That is how a test ends a connection after
    // its last byte.
    if (pieces_.empty()) return 0;
    if (pieces_.front().delay > wait) {
      std::this_thread::sleep_for(wait);
      pieces_.front().delay -= wait;
      return 0;
    }
    std::this_thread::sleep_for(pieces_.front().delay);
    std::string piece = pieces_.front().text;
    pieces_.pop_front();
    // A piece larger than the reader's buffer is split. 100 bytes into a 64-byte buffer give 64
    // now and the other 36 at the next receive, with no delay, so splitting never adds waiting.
    if (piece.size() > size) {
      pieces_.push_front({piece.substr(size), 0ms});
      piece.resize(size);
    }
    piece.copy(buffer, piece.size());
    delivered_ += piece.size();
    return piece.size();
  }
  // Every reply is kept, in order, so a test can compare everything the reader wrote back, such as
  // an interim 100 Continue.
  bool Send(std::string_view text) override {
    sent_ += text;
    return true;
  }
  size_t delivered() const { return delivered_; }
  int receives() const { return receives_; }
  const std::string& sent() const { return sent_; }

 private:
  struct Piece {
    std::string text;
    std::chrono::milliseconds delay;
  };
  std::deque<Piece> pieces_;
  size_t delivered_ = 0;
  int receives_ = 0;
  std::string sent_;
};

// Any namespace other than the SOAP 1.1 one gives 0. The foreign-envelope cases expect that to end
// in a refusal with version_mismatch set.
int Version(std::string_view uri) { return uri == kSoap11 ? 1 : 0; }

std::string Body(const std::string& inner = "<QEM:cancelUpdate/>") {
  return std::string("<s:Envelope xmlns:s=\"") + kSoap11 + "\"><s:Body>" + inner +
         "</s:Body></s:Envelope>";
}

// Content-Length is taken from the body as given, so extra headers cannot make it wrong.
std::string Post(const std::string& body, const std::string& extra = "") {
  return "POST / HTTP/1.1\r\nHost: x\r\n" + extra +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Each Read builds a new reader over the same channel, limits and budget. Only what the channel
// still holds and what the budget has out carry from one Read to the next.
class ReaderTest : public ::testing::Test {
 protected:
  SoapRequestRead Read() {
    SoapRequestReader reader(channel_, limits_, budget_, Version);
    return reader.Next();
  }
  ScriptedChannel channel_;
  SoapRequestLimits limits_;
  // 4 << 20 is 4194304 bytes of body that may be in flight at once.
  RequestBudget budget_{4 << 20};
};

TEST_F(ReaderTest, FramingsGiveTheSameRequest) {
  const std::string body = Body();
  // This is the form the reader hands on. Line ends are CRLF and leading blank lines are gone. The
  // body is framed by Content-Length alone. Transfer-Encoding, Content-Encoding: identity and
  // Expect are dropped.
  const std::string expected =
      "POST / HTTP/1.1\r\nHost: x\r\nSOAPAction: \"\"\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  struct Case {
    const char* name;
    std::string wire;
  };
  const Case cases[] = {
      {"length", Post(body, "SOAPAction: \"\"\r\n")},
      {"bare line feeds and blank lines first",
       "\r\n\nPOST / HTTP/1.1\nHost: x\nSOAPAction: \"\"\nContent-Length: " +
           std::to_string(body.size()) + "\n\n" + body},
      {"chunked with extension and trailer",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\nSOAPAction: \"\"\r\n\r\n"
       "5;x=y\r\n" +
           body.substr(0, 5) + "\r\n" + [&] {
             // Chunk sizes are hexadecimal on the wire, so a remainder of 150 bytes is written as
             // 96.
             char size[16];
             std::snprintf(size, sizeof size, "%zx", body.size() - 5);
             return std::string(size);
           }() + "\r\n" +
           body.substr(5) + "\r\n0\r\nTrailer: x\r\n\r\n"},
      {"identity coding and 100-continue",
       Post(body, "SOAPAction: \"\"\r\nContent-Encoding: identity\r\nExpect: 100-continue\r\n")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new channel, while the budget is shared. Giving back the body size below
    // keeps in-use at zero for the next case.
    channel_ = ScriptedChannel();
    // One byte at a time: the framing never depends on how bytes arrive.
    for (char ch : c.wire) channel_.Add(std::string(1, ch));
    const SoapRequestRead read = Read();
    ASSERT_EQ(read.outcome, SoapRequestRead::kReady) << read.reason;
    EXPECT_EQ(read.bytes, expected);
    // The budget is charged for the body alone, not for the header or the chunk framing.
    EXPECT_EQ(read.taken, body.size());
    budget_.Give(read.taken);
  }
}

TEST_F(ReaderTest, PipelinedRequestsComeOneByOne) {
  // Both requests come in one receive, so the reader must keep the bytes after the first request
  // for the next call. The third call finds the channel closed.
  channel_.Add(Post(Body("<a/>")) + Post(Body("<b/>")));
  SoapRequestReader reader(channel_, limits_, budget_, Version);
  EXPECT_NE(reader.Next().bytes.find("<a/>"), std::string::npos);
  EXPECT_NE(reader.Next().bytes.find("<b/>"), std::string::npos);
  EXPECT_EQ(reader.Next().outcome, SoapRequestRead::kGone);
}

// Refusals that come from the header are made before a byte of the body is
// read; the others once the body is there.
TEST_F(ReaderTest, RefusalsAndTheirStatus) {
  struct Case {
    const char* name;
    std::string wire;
    int status;  // 0: a SOAP fault
    bool readsBody;
    const char* reason;
  };
  // 15728640 is 15 << 20. The 1000 bytes after this header must stay unread.
  const std::string big = "POST / HTTP/1.1\r\nContent-Length: 15728640\r\n\r\n";
  // In the chunk case the size 100001 is hexadecimal: 1048577 bytes, one past 1048576.
  const Case cases[] = {
      {"declared length over the limit", big + std::string(1000, 'x'), 413, false, "larger"},
      {"chunk over the limit", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n100001\r\n",
       413, false, "larger"},
      {"gzip", Post(Body(), "Content-Encoding: gzip\r\n"), 415, false, "Compressed"},
      {"attachments", Post(Body(), "Content-Type: multipart/related; boundary=x\r\n"), 415, false,
       "attachments"},
      {"DIME", Post(Body(), "Content-Type: application/dime\r\n"), 415, false, "attachments"},
      {"other transfer coding", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", 501, false,
       "chunked"},
      {"length and chunked", "POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
       400, false, "malformed"},
      {"two lengths", "POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n", 400,
       false, "Content-Length"},
      {"length with a sign", "POST / HTTP/1.1\r\nContent-Length: +3\r\n\r\nabc", 400, false,
       "Content-Length"},
      {"folded header line", "POST / HTTP/1.1\r\nX: a\r\n b\r\n\r\n", 400, false, "malformed"},
      {"no request line", "Host: x\r\n\r\n", 400, false, "malformed"},
      {"header too large", "POST / HTTP/1.1\r\nX: " + std::string(20000, 'a') + "\r\n\r\n", 431,
       false, "header"},
      {"unbalanced XML", Post(Body("<QEM:GetEnableScheduler><x></QEM:GetEnableScheduler>")), 0,
       true, "well-formed"},
      {"foreign envelope", Post("<s:Envelope xmlns:s=\"urn:garbage\"><s:Body/></s:Envelope>"), 0,
       true, "envelope"},
      {"bad chunk", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400, true,
       "chunked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    channel_ = ScriptedChannel();
    channel_.Add(c.wire);
    const SoapRequestRead read = Read();
    ASSERT_EQ(read.outcome, SoapRequestRead::kRefused);
    EXPECT_EQ(read.http_status, c.status);
    EXPECT_NE(read.reason.find(c.reason), std::string::npos) << read.reason;
    // A refused request holds nothing of the budget, whether it was refused before or after its
    // body.
    EXPECT_EQ(read.taken, 0u);
    if (!c.readsBody) {
      // The whole wire is one piece, so a single receive shows the reader asked for nothing after
      // the refusal.
      EXPECT_EQ(channel_.receives(), 1);
    }
  }
  EXPECT_EQ(budget_.GetInUse(), 0u);
}

TEST_F(ReaderTest, ForeignEnvelopeAsksForTheVersionMismatchFault) {
  // version_mismatch asks the caller to answer with the SOAP version-mismatch fault instead of an
  // ordinary one.
  channel_.Add(Post("<s:Envelope xmlns:s=\"urn:garbage\"><s:Body/></s:Envelope>"));
  EXPECT_TRUE(Read().version_mismatch);
}

TEST_F(ReaderTest, ContinueIsSentOnlyWhenTheBodyIsAwaited) {
  const std::string body = Body();
  channel_.Add("POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n");
  channel_.Add(body);
  // The header and the body are separate pieces, so the interim answer has to go out between the
  // two receives.
  ASSERT_EQ(Read().outcome, SoapRequestRead::kReady);
  EXPECT_EQ(channel_.sent(), "HTTP/1.1 100 Continue\r\n\r\n");
  // Refused at the header: no invitation to send the body.
  channel_ = ScriptedChannel();
  // 99999999 bytes is over the limit, so the request is refused from the header and the client is
  // never invited.
  channel_.Add("POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 99999999\r\n\r\n");
  EXPECT_EQ(Read().outcome, SoapRequestRead::kRefused);
  EXPECT_EQ(channel_.sent(), "");
}

TEST_F(ReaderTest, TimeLimitCoversTheWholeRequest) {
  // The limit runs from the first receive. With one byte every 20 ms, only about 15 bytes arrive
  // in 300 ms, far short of the header.
  limits_.time_limit = 300ms;
  // A byte now and then never renews the limit.
  const std::string wire = Post(Body());
  for (char ch : wire) channel_.Add(std::string(1, ch), 20ms);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Read().outcome, SoapRequestRead::kGone);
  auto took = std::chrono::steady_clock::now() - start;
  // Near the limit: the whole trickle would take seconds.
  EXPECT_GE(took, 280ms);
  EXPECT_LT(took, 3s);
  // Nothing at all: the wait for the request is part of the limit.
  channel_ = ScriptedChannel();
  // The channel sleeps only as long as each receive asks to wait. Returning within 3 s therefore
  // shows the reader cut its waits to what was left of the limit.
  channel_.Add(wire, 10s);
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(Read().outcome, SoapRequestRead::kGone);
  took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 3s);
}

TEST_F(ReaderTest, BudgetIsTakenForTheBodyAndWaitedFor) {
  // A capacity of 200 bytes with 150 taken leaves 50, which is less than the body. The reader
  // cannot take its share and, within 300 ms, is refused with 503.
  RequestBudget small(200);
  const std::string body = Body();
  ASSERT_GT(body.size(), 50u);
  ASSERT_LE(body.size(), 200u);
  limits_.time_limit = 300ms;
  ASSERT_TRUE(small.Take(150, std::chrono::steady_clock::now()));
  channel_.Add(Post(body));
  {
    SoapRequestReader reader(channel_, limits_, small, Version);
    const SoapRequestRead read = reader.Next();
    EXPECT_EQ(read.outcome, SoapRequestRead::kRefused);
    EXPECT_EQ(read.http_status, 503);
  }
  // Freed while the reader waits: it goes on.
  channel_ = ScriptedChannel();
  channel_.Add(Post(body));
  limits_.time_limit = 5s;
  // The 150 bytes come back after 100 ms, well inside the 5 s limit, so the waiting reader can
  // take the body's share and go on.
  std::thread giver([&] {
    std::this_thread::sleep_for(100ms);
    small.Give(150);
  });
  SoapRequestReader reader(channel_, limits_, small, Version);
  const SoapRequestRead read = reader.Next();
  giver.join();
  EXPECT_EQ(read.outcome, SoapRequestRead::kReady);
  // After a ready read, the body's share stays taken until the caller gives read.taken back.
  EXPECT_EQ(small.GetInUse(), body.size());
  small.Give(read.taken);
  // More than the whole budget is refused at once, not waited for.
  EXPECT_FALSE(small.Take(201, std::chrono::steady_clock::now() + 1h));
}

TEST_F(ReaderTest, GoneAfterTakingGivesTheBudgetBack) {
  // 1000 bytes are declared but only 3 arrive before the channel closes. The read ends as gone
  // after its share was taken.
  channel_.Add("POST / HTTP/1.1\r\nContent-Length: 1000\r\n\r\nabc");
  EXPECT_EQ(Read().outcome, SoapRequestRead::kGone);
  EXPECT_EQ(budget_.GetInUse(), 0u);
}

TEST_F(ReaderTest, OtherMethodsPassWithoutXmlCheck) {
  // A GET has no body to check. It comes out with Content-Length: 0 added.
  channel_.Add("GET /?wsdl HTTP/1.1\r\nHost: x\r\n\r\n");
  const SoapRequestRead read = Read();
  ASSERT_EQ(read.outcome, SoapRequestRead::kReady);
  EXPECT_EQ(read.bytes, "GET /?wsdl HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
}

}  // namespace
