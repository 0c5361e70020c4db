// Tests of the address the HTTP listeners bind, against the daemon: each
// configured address is either refused by the start with one line or bound
// as the log says, never widened to another address; a management listener
// that cannot be set up says why.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "../support/loopback_resolver.h"
#include "platform/basic_xml_config.h"
#include "platform/unique_fd.h"
#include "program_fixture.h"

namespace {

using namespace programtest;

// True when a TCP connection to `address`:`port` is accepted.
bool Connects(const std::string& address, int port) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address.c_str(), &to.sin_addr);
  return connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
}

class HttpAddressTest : public DaemonTest {
 protected:
  // The configuration of DaemonTest with HTTP serving on, "http_server_ip"
  // and the management interface's "ip" as given (empty: set empty).
  void Configure(const std::string& httpIp, const std::string& ip, bool http = true) {
    WriteDaemonConfig();
    BasicXmlConfig config(ConfigPath(), true);
    config.manual_set("communication", "ip", ip);
    config.manual_set("qem.communication", "http_server_enable", http ? "true" : "false");
    config.manual_set("qem.communication", "http_server_ip", httpIp);
    config.manual_set("qem.communication", "http_server_port", std::to_string(httpPort_));
    config.manual_set("qem.communication", "http_server_port_test", std::to_string(httpTestPort_));
    config.saveToFile();
  }

  const int httpPort_ = testsupport::FreePort();
  const int httpTestPort_ = testsupport::FreePort();
};

// Every kind of address, in "http_server_ip" and, when that is empty, in
// the management interface's "ip" that takes its place. Bound: both
// listeners hold that address (127.0.0.1 alone, or every interface, which
// 127.0.0.2 shows) and the log says so. Refused: the start ends with one
// line that names the key, and nothing listens.
TEST_F(HttpAddressTest, EachAddressIsBoundAsConfiguredOrTheStartIsRefused) {
  const struct Case {
    const char* name;
    const char* httpIp;
    const char* ip;
    const char* bound;  // the address bound; "" when the start is refused
    const char* says;   // part of the one line of a refused start
  } cases[] = {
      {"a bad dotted address", "127.0.0.300", "127.0.0.1", "",
       "The HTTP address \"127.0.0.300\" of \"http_server_ip\" (section \"qem.communication\") "
       "does not resolve to an IPv4 address"},
      {"a name that does not resolve", "no-such-host.invalid", "0.0.0.0", "",
       "\"no-such-host.invalid\" of \"http_server_ip\""},
      {"the IPv6 any-address", "::", "0.0.0.0", "", "\"::\" of \"http_server_ip\""},
      {"a name", "localhost", "0.0.0.0", "127.0.0.1", ""},
      {"empty, an IPv4 interface", "", "127.0.0.1", "127.0.0.1", ""},
      {"empty, no interface", "", "", "0.0.0.0", ""},
      {"empty, a named interface", "", "localhost", "127.0.0.1", ""},
      {"empty, the IPv6 any-address", "", "::", "0.0.0.0", ""},
      {"empty, an IPv6 interface", "", "::1", "",
       "\"http_server_ip\" (section \"qem.communication\") is empty, and the management address "
       "\"::1\" of \"ip\" (section \"communication\")"},
      {"empty, a bad dotted interface", "", "127.0.0.300", "", "\"127.0.0.300\" of \"ip\""},
  };
  // A refused start asks no name server beyond this machine.
  const std::optional<std::string> resolver = testsupport::WithLoopbackResolver(root_);
  std::string notRun;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!resolver && std::string(c.httpIp).ends_with(".invalid")) {
      notRun += std::string(" \"") + c.name + "\"";
      continue;
    }
    Configure(c.httpIp, c.ip);
    fs::remove_all(root_ + "/var/log/qem");
    if (*c.bound == 0) {
      // Bounded: a daemon that started anyway would run until it is stopped.
      const Result r = Run({}, "", resolver.value_or("") + " timeout 30");
      EXPECT_NE(r.status, 0);
      EXPECT_NE(r.status, 124) << "the daemon started";
      EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
      EXPECT_EQ(Log().find("Uses socket"), std::string::npos) << Log();
      continue;
    }
    const pid_t daemon = StartDaemon();
    const Reaper reaper{daemon};
    const std::string log = Log();
    for (const auto& [name, port] : {std::pair{"Production", httpPort_}, {"Test", httpTestPort_}}) {
      const std::string line = std::string("HTTP-Server (") + name + "): Uses socket " + c.bound +
                               ":" + std::to_string(port) + " (";
      EXPECT_NE(log.find(line), std::string::npos) << line << log;
      EXPECT_TRUE(Connects("127.0.0.1", port)) << port;
      EXPECT_EQ(Connects("127.0.0.2", port), std::string(c.bound) == "0.0.0.0") << port;
    }
    kill(daemon, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(daemon, &status, 0), daemon);
  }
  if (!notRun.empty()) GTEST_SKIP() << "not root, so a look-up would leave this machine:" << notRun;
}

// A management address that cannot be looked up fails the start with the
// look-up's cause, never the text of an unset system error.
TEST_F(HttpAddressTest, AManagementListenerThatCannotListenSaysWhy) {
  const std::optional<std::string> resolver = testsupport::WithLoopbackResolver(root_);
  if (!resolver) GTEST_SKIP() << "not root: the look-up would leave this machine";
  Configure("", "no-such-host.invalid", false);
  const Result r = Run({}, "", *resolver + " timeout 30");
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.status, 124) << "the daemon started";
  const std::string failed = "SOAP listener: Could not create listener on no-such-host.invalid:" +
                             std::to_string(soapPort_) + ": ";
  const size_t at = r.err.find(failed);
  ASSERT_NE(at, std::string::npos) << r.err;
  const std::string cause = r.err.substr(at + failed.size());
  EXPECT_GT(cause.size(), 2u) << r.err;
  EXPECT_EQ(cause.find("Success"), std::string::npos) << r.err;
}

}  // namespace
