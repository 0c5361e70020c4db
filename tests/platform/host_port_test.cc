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

}  // namespace
