// Tests of request parsing, path mapping, reply headers and HTTP dates.
#include <clocale>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http/http_reply.h"
#include "http/http_request.h"
#include "http_test_client.h"

namespace {

// Each case gives a raw header and the kind, method and path the parser must fill in. The method
// keeps its case as sent. Leading blank lines and extra blanks between fields are skipped. "%20"
// in a file path becomes a space, but "%2520" stays exactly as written, not "%20". A query path
// keeps its escapes undecoded. HEAD and POST parse but are kInvalid.
TEST(ParseHttpRequestTest, ClassifiesRequests) {
  struct Case {
    std::string header;
    int kind;
    std::string method;
    std::string path;
  };
  const std::vector<Case> cases = {
      {"GET /idx/master.idx HTTP/1.1\r\nHost: x\r\n\r\n", HttpRequest::kFile, "GET",
       "/idx/master.idx"},
      {"get /a HTTP/1.0\r\n\r\n", HttpRequest::kFile, "get", "/a"},
      {"GET /a%20b%20c.txt HTTP/1.1\r\n\r\n", HttpRequest::kFile, "GET", "/a b c.txt"},
      {"GET /a%2520b HTTP/1.1\r\n\r\n", HttpRequest::kFile, "GET", "/a%2520b"},
      {"GET \"/a b\" HTTP/1.1\r\n\r\n", HttpRequest::kFile, "GET", "/a b"},
      {"\r\n\r\nGET   /x   HTTP/1.1\r\n\r\n", HttpRequest::kFile, "GET", "/x"},
      {"GET /x?y=1 HTTP/1.1\r\n\r\n", HttpRequest::kQuery, "GET", "/x?y=1"},
      {"GET /x%20?y HTTP/1.1\r\n\r\n", HttpRequest::kQuery, "GET", "/x%20?y"},
      {"GET /Custom HTTP/1.1\r\n\r\n", HttpRequest::kCustom, "GET", "/Custom"},
      {"HEAD / HTTP/1.1\r\n\r\n", HttpRequest::kInvalid, "HEAD", "/"},
      {"POST /x HTTP/1.1\r\n\r\n", HttpRequest::kInvalid, "POST", "/x"},
      {"GET\r\n\r\n", HttpRequest::kInvalid, "", ""},
      {"\r\n", HttpRequest::kInvalid, "", ""},
      {"", HttpRequest::kInvalid, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    // A fresh request for each case, so no field from an earlier case can hide a parser that
    // leaves one unset.
    HttpRequest request;
    ParseHttpRequest(c.header, request);
    EXPECT_EQ(request.kind, c.kind);
    EXPECT_EQ(request.method, c.method);
    EXPECT_EQ(request.path, c.path);
  }
}

// Whether a client lets the connection carry a further request: by version,
// and by the options of its "Connection" lines.
TEST(ParseHttpRequestTest, KeepAliveFollowsVersionAndConnectionOptions) {
  // The version compares as numbers: "01.10" reads as 1.10, and even a major too large for any
  // integer type counts as at least 1.1. "1.x" is no version, so it means no keep-alive.
  // Connection names and options are case-insensitive and comma-separated. "closed" is not
  // "close", and "X-Connection" is not "Connection". With keep-alive on one line and close on a
  // later one, the result is closed.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"GET /a HTTP/1.1\r\n\r\n", true},
      {"GET /a http/1.1\r\n\r\n", true},
      {"GET /a HTTP/01.10\r\n\r\n", true},
      {"GET /a HTTP/2.0\r\n\r\n", true},
      {"GET /a HTTP/1.0\r\n\r\n", false},
      {"GET /a HTTP/0.9\r\n\r\n", false},
      {"GET /a\r\n\r\n", false},
      {"GET /a HTTP/1.x\r\n\r\n", false},
      {"GET /a HTTP/99999999999999999999.1\r\n\r\n", true},
      {"GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true},
      {"GET /a HTTP/1.0\r\nconnection:Keep-Alive\r\n\r\n", true},
      {"GET /a HTTP/1.1\r\nConnection: close\r\n\r\n", false},
      {"GET /a HTTP/1.1\r\nCONNECTION: Upgrade , Close\r\n\r\n", false},
      {"GET /a HTTP/1.1\r\nConnection: keep-alive\r\nConnection: close\r\n\r\n", false},
      {"GET /a HTTP/1.1\r\nX-Connection: close\r\n\r\n", true},
      {"GET /a HTTP/1.1\r\nConnection: closed\r\n\r\n", true},
      {"HEAD /a HTTP/1.1\r\n\r\n", true},  // refused, and the refusal closes
  };
  for (const auto& [header, keepAlive] : cases) {
    SCOPED_TRACE(header);
    HttpRequest request;
    ParseHttpRequest(header, request);
    EXPECT_EQ(request.keep_alive, keepAlive);
  }
}

// No request has a body: one that announces any is refused, however its
// length or coding is written, so that its bytes are never read as a
// request. A length of 0 announces none.
TEST(ParseHttpRequestTest, ARequestThatAnnouncesABodyIsRefused) {
  // Each pair is one header line and whether it must refuse the request. "-0", "0, 5" and a second
  // length line are refused. Only a lone 0, blanks around it included, passes.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"Content-Length: 38", true},
      {"content-length:1", true},
      {"Content-Length : 5", true},
      {"\tContent-Length\t: 5", true},
      {"Content-Length: abc", true},
      {"Content-Length: -0", true},
      {"Content-Length: 0, 5", true},
      {"Content-Length: 0\r\nContent-Length: 7", true},
      {"Transfer-Encoding: chunked", true},
      {"TRANSFER-ENCODING: identity", true},
      {"Transfer-Encoding:", true},
      {"Content-Length:", true},
      {"Content-Length: ", true},
      {"Transfer-Encoding: chunked\r\nContent-Length: 0", true},
      {"Content-Length: 0", false},
      {"Content-Length:  000 ", false},
      {"X-Content-Length: 5", false},
      {"X-Transfer-Encoding: chunked", false},
  };
  for (const auto& [line, refused] : cases) {
    SCOPED_TRACE(line);
    // The same line is tried on a file request, a query and an HTTP/1.0 custom path, so the
    // refusal does not depend on the kind or the version.
    for (const std::string start :
         {"GET /a HTTP/1.1\r\n", "GET /a?b HTTP/1.1\r\n", "GET /custom HTTP/1.0\r\n"}) {
      HttpRequest request;
      ParseHttpRequest(start + line + "\r\n\r\n", request);
      EXPECT_EQ(request.kind == HttpRequest::kInvalid, refused) << start;
    }
  }
}

// A header line whose name is no token, or a NUL anywhere in the header,
// could hide a body's length from us that a looser reader sees: such a
// header is refused whatever the line says. Names of every token character
// and values of any text are read as before.
TEST(ParseHttpRequestTest, AHeaderLineThatIsNoFieldIsRefused) {
  using namespace std::string_literals;
  // The "s" literals keep their embedded NULs. A plain const char* would end the string at the
  // first one, and the case would test a different header.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"Content\0-Length: 37"s, true},
      {"Content-Length\0: 37"s, true},
      {"Transfer-Encoding\0: chunked"s, true},
      {"X-Note: a\0b"s, true},
      {"Content-Length\x01: 37", true},
      {"Content-Length\x7f: 37", true},
      {"Content Length: 37", true},
      {"X(Y): 1", true},
      {"X/Y: 1", true},
      {"X\"Y\": 1", true},
      {": 37", true},
      {"Content-Length 37", true},
      {"Host: x\r\n Content-Length: 37", true},  // a folded line
      {"X-Fine_Name.1!#$%&'*+^`|~: 1", false},
      {"X-Note: a \t b : c", false},
      {"X-Note:", false},
  };
  for (const auto& [line, refused] : cases) {
    // PrintToString shows NULs and control bytes readably in a failure message, where raw bytes
    // would be cut or invisible.
    SCOPED_TRACE(testing::PrintToString(line));
    HttpRequest request;
    ParseHttpRequest("GET /a HTTP/1.1\r\n" + line + "\r\n\r\n", request);
    EXPECT_EQ(request.kind == HttpRequest::kInvalid, refused);
  }
  HttpRequest request;
  // A NUL in the request line is refused too, not only in a header line.
  ParseHttpRequest("GET /a\0b HTTP/1.1\r\n\r\n"s, request);
  EXPECT_EQ(request.kind, HttpRequest::kInvalid);
}

TEST(MapRequestPathTest, AppendsTheRequestToTheRoot) {
  struct Case {
    std::string root, path, full;
  };
  // The root and the path are joined with one slash between them, whether either side brings its
  // own. "/" maps to index.htm. The path is appended as given, so "/etc/passwd" lands inside the
  // root and "//" survives. Example: "/srv/release/" plus "/idx/a.idx" gives
  // "/srv/release/idx/a.idx".
  const std::vector<Case> cases = {
      {"/srv/release", "/", "/srv/release/index.htm"},
      {"/srv/release/", "/", "/srv/release/index.htm"},
      {"/srv/release", "/etc/passwd", "/srv/release/etc/passwd"},
      {"/srv/release", "//etc/passwd", "/srv/release//etc/passwd"},
      {"/srv/release", "idx/a.idx", "/srv/release/idx/a.idx"},
      {"/srv/release/", "/idx/a.idx", "/srv/release/idx/a.idx"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MapRequestPath(c.root, c.path), c.full) << c.root << " + " << c.path;
  }
}

// Any ".." in the path refuses it, even inside a name such as "..b", while single dots pass.
TEST(IsServablePathTest, RefusesDotDotAndNul) {
  EXPECT_TRUE(IsServablePath("/idx/master.idx"));
  EXPECT_TRUE(IsServablePath("/a.b/c.d"));
  EXPECT_FALSE(IsServablePath("/../x"));
  EXPECT_FALSE(IsServablePath("/a/..b"));
  EXPECT_FALSE(IsServablePath(".."));
  // The explicit length of 4 keeps the NUL, which the char* constructor would drop along with "b".
  EXPECT_FALSE(IsServablePath(std::string("/a\0b", 4)));
}

// CR, LF and tab get their letter escapes. Other control bytes, DEL 0x7f and NUL among them,
// become \x with two lowercase hex digits. Bytes of 0x80 and above, such as UTF-8, pass unchanged.
TEST(EscapeControlCharsTest, EscapesEveryControlCharacter) {
  EXPECT_EQ(EscapeControlChars("GET / HTTP/1.1\r\n\t\x1b[0m\x7f\x01"),
            "GET / HTTP/1.1\\r\\n\\t\\x1b[0m\\x7f\\x01");
  EXPECT_EQ(EscapeControlChars(std::string("a\0b", 3)), "a\\x00b");
  EXPECT_EQ(EscapeControlChars("caf\xc3\xa9"), "caf\xc3\xa9");
}

// The extension check is case-sensitive and looks at the last path component only, so "/r.txt/a"
// is binary.
TEST(IsBinaryPathTest, OnlyHtmHtmlAndTxtAreText) {
  EXPECT_EQ(IsBinaryPath("/r/index.htm"), 0);
  EXPECT_EQ(IsBinaryPath("/r/a.html"), 0);
  EXPECT_EQ(IsBinaryPath("/r/a b.txt"), 0);
  EXPECT_EQ(IsBinaryPath("/r/a.TXT"), 1);
  EXPECT_EQ(IsBinaryPath("/r/a.idx"), 1);
  EXPECT_EQ(IsBinaryPath("/r.txt/a"), 1);
}

TEST(HttpReplyHeaderTest, FormatsTheFixedHeader) {
  HttpReplyHeader reply;
  reply.time = 784111777;
  // 3 GiB is 3221225472, beyond a 32-bit int, so the header must print the 64-bit length in full.
  reply.content_length = int64_t{3} << 30;
  reply.binary = 1;
  // The buffer starts non-empty: Format must replace its contents, not append to them.
  std::string out = "old";
  reply.Format(out);
  EXPECT_EQ(out,
            "HTTP/1.1 200 OK\r\nServer: Orvex Pexum\r\nConnection: Keep-Alive\r\n"
            "Content-Type: application/binary\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
            "Content-Length: 3221225472\r\n\r\n");
  reply.binary = 0;
  reply.content_length = 0;
  // With keep_alive false, the Connection line reads "close" instead of "Keep-Alive".
  reply.keep_alive = false;
  reply.time = 0;  // another second: the date follows
  reply.Format(out);
  EXPECT_EQ(out,
            "HTTP/1.1 200 OK\r\nServer: Orvex Pexum\r\nConnection: close\r\n"
            "Content-Type: text\r\nDate: Thu, 01 Jan 1970 00:00:00 GMT\r\n"
            "Content-Length: 0\r\n\r\n");
}

// Each fixed reply announces exactly the length of its body.
TEST(FixedRepliesTest, ContentLengthMatchesTheBody) {
  for (std::string_view reply :
       {kHttpReply400, kHttpReply403, kHttpReply404, kHttpReply500, kHttpReply501}) {
    const std::string text(reply);
    // The body is everything after the blank line. Its length is the total size minus the header
    // end minus the 4 bytes of CR LF CR LF.
    const size_t end = text.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(http_test::TestClient::ContentLength(text),
              static_cast<int64_t>(text.size() - end - 4))
        << text;
  }
}

// The Date header keeps the English names of the HTTP format under a
// German locale.
TEST(FormatHttpDateTest, IsEnglishUnderAGermanLocale) {
  http_test::TempDir dir;
  // The locale is compiled into the temporary directory, so the test needs no locale installed on
  // the system. The test is skipped where localedef fails.
  const std::string command =
      "localedef -i de_DE -f UTF-8 " + dir.path() + "/de_DE.UTF-8 >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) {
    GTEST_SKIP() << "cannot build a German locale here (localedef)";
  }
  // LOCPATH makes the C library look for locales in that directory first.
  setenv("LOCPATH", dir.path().c_str(), 1);
  const char* set = setlocale(LC_ALL, "de_DE.UTF-8");
  if (set == nullptr) {
    unsetenv("LOCPATH");
    GTEST_SKIP() << "German locale not loadable";
  }
  // 784111777 is a Sunday in November.
  const time_t when = 784111777;
  tm utc{};
  gmtime_r(&when, &utc);
  char local[64];
  // strftime under the German locale must give German names. This proves the locale really
  // applies, so an English result from FormatHttpDate shows it ignores the locale.
  strftime(local, sizeof local, "%a %b", &utc);
  const std::string german = local;
  const std::string date = FormatHttpDate(when);
  // The C locale and LOCPATH are restored before any check, so the process-wide locale is back to
  // normal whatever the checks find.
  setlocale(LC_ALL, "C");
  unsetenv("LOCPATH");
  EXPECT_EQ(german, "So Nov") << "the locale did not take effect";
  EXPECT_EQ(date, "Sun, 06 Nov 1994 08:49:37 GMT");
  // Second 0 of the epoch checks the day-of-week and zero-padding path on a second date.
  EXPECT_EQ(FormatHttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
}

}  // namespace
