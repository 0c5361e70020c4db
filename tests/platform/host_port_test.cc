// Tests of the reading of "host[:port]": which hosts and ports it takes, and
// what it gives back of each.
#include "platform/host_port.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(HostPortTest, TakesAHostAndAnOptionalPortAndNothingElse) {
  struct Case {
    std::string text;
    bool taken;
    const char* host;  // when taken
    int port;
  };
  const Case cases[] = {
      {"mail.example.lan", true, "mail.example.lan", 0},
      {"Mail-1.example_net.test:2525", true, "Mail-1.example_net.test", 2525},
      {"localhost:1", true, "localhost", 1},
      {"192.0.2.25:65535", true, "192.0.2.25", 65535},
      {"mail:0025", true, "mail", 25},
      {"[2001:db8::25]", true, "[2001:db8::25]", 0},
      {"[::1]:587", true, "[::1]", 587},
      // Ports out of range or form.
      {"mail:0", false, "", 0},
      {"mail:65536", false, "", 0},
      {"mail:99999", false, "", 0},
      {"mail:99999999999999999999999", false, "", 0},
      {"mail:abc", false, "", 0},
      {"mail:+25", false, "", 0},
      {"mail:-1", false, "", 0},
      {"mail:", false, "", 0},
      {"mail: 25", false, "", 0},
      {"[::1]:", false, "", 0},
      {"[::1]25", false, "", 0},
      // Hosts that are none.
      {"", false, "", 0},
      {":25", false, "", 0},
      {"bad host", false, "", 0},
      {" mail", false, "", 0},
      {"mail..lan", false, "", 0},
      {"-mail.lan", false, "", 0},
      {"127.0.0.300", false, "", 0},
      {"mail/", false, "", 0},
      {"ftp://mail", false, "", 0},
      {"user@mail", false, "", 0},
      {"mail:25:26", false, "", 0},
      // IPv6 only in brackets, and a real address there, without a zone.
      {"::1", false, "", 0},
      {"2001:db8::25", false, "", 0},
      {"[]", false, "", 0},
      {"[mail]", false, "", 0},
      {"[1]", false, "", 0},
      {"[fe80::1%eth0]", false, "", 0},
      {"[::1", false, "", 0},
      {"mail\r\n", false, "", 0},
      // No NUL or other control character anywhere: a look-up that reads the
      // text as a C string would stop at a NUL and take what stands before it.
      {std::string("192.0.2.1\0evil:25", 17), false, "", 0},
      {std::string("mail.lan\0", 9), false, "", 0},
      {std::string("mail.lan:25\0", 12), false, "", 0},
      {std::string("[::1\0]:25", 9), false, "", 0},
      {std::string("[::1]\0:25", 9), false, "", 0},
      {"mail\t.lan", false, "", 0},
      {"mail.lan:\17725", false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<HostPort> read = ParseHostPort(c.text);
    ASSERT_EQ(read.has_value(), c.taken);
    if (!read) continue;
    EXPECT_EQ(read->host, c.host);
    EXPECT_EQ(read->port, c.port);
  }
}

// A server named with its scheme: the mail server's schemes and the proxy's,
// each taking only its own, as written; the host and port as above.
TEST(HostPortTest, AServerAddressTakesOnlyItsOwnSchemes) {
  struct Case {
    std::string text;
    bool proxy;         // read as the proxy (ParseProxyAddress), else as a mail server
    const char* shown;  // "scheme|host|port", or null when refused
  };
  const Case cases[] = {
      {"proxy.lan", true, "|proxy.lan|0"},
      {"proxy.lan:3128", true, "|proxy.lan|3128"},
      {"http://proxy.lan:3128", true, "http|proxy.lan|3128"},
      {"https://proxy.lan/", true, "https|proxy.lan|0"},
      {"[2001:db8::8]:3128", true, "|[2001:db8::8]|3128"},
      {"http://[::1]", true, "http|[::1]|0"},
      {"smtps://mail.lan:465", false, "smtps|mail.lan|465"},
      {"smtp://mail.lan", false, "smtp|mail.lan|0"},
      // Another door's scheme, a scheme in capitals, a login, a path.
      {"smtp://proxy.lan", true, nullptr},
      {"http://mail.lan", false, nullptr},
      {"ftp://proxy.lan", true, nullptr},
      {"socks5://proxy.lan", true, nullptr},
      {"HTTP://proxy.lan", true, nullptr},
      {"http://bob:secret@proxy.lan:3128", true, nullptr},
      {"bob:secret@proxy.lan", true, nullptr},
      {"http://proxy.lan/path", true, nullptr},
      {"http://", true, nullptr},
      {"http://http://proxy.lan", true, nullptr},
      {"proxy.lan:99999", true, nullptr},
      {"proxy.lan:abc", true, nullptr},
      {"proxy.lan:0", true, nullptr},
      {"a b", true, nullptr},
      {std::string("http://192.0.2.1\0evil:25", 24), true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<ServerAddress> read =
        c.proxy ? ParseProxyAddress(c.text) : ParseServerAddress(c.text, {"smtp", "smtps"});
    const std::string shown =
        read ? read->scheme + "|" + read->address.host + "|" + std::to_string(read->address.port)
             : "<none>";
    EXPECT_EQ(shown, c.shown != nullptr ? c.shown : "<none>");
  }
}

}  // namespace
