// Tests of the check of configuration values: each kind of key with the
// values it takes and those it refuses, the edges of ranges and lengths,
// what a refusal says, a whole store checked at once, and the security
// switches that stop a start.
#include "foundation/config_value_check.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/basic_config.h"
#include "platform/exception.h"

namespace {

// The refusal's text, or "" when the value passes.
std::string Refusal(const std::string& section, const std::string& key, const std::string& value) {
  try {
    CheckConfigValue(section, key, value);
    return "";
  } catch (const Exception& e) {
    return e.what();
  }
}

struct Case {
  const char* section;
  const char* key;
  std::string value;
  bool ok;
};

void ExpectCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.section) + "/" + c.key + "=" + c.value.substr(0, 30));
    EXPECT_EQ(Refusal(c.section, c.key, c.value).empty(), c.ok);
  }
}

TEST(ConfigValueCheckTest, NumbersByFormAndRange) {
  ExpectCases({
      {"qem.communication", "http_server_port", "1", true},
      {"qem.communication", "http_server_port", "65535", true},
      {"qem.communication", "http_server_port", "+8080", true},
      {"qem.communication", "http_server_port", "08080", true},
      {"qem.communication", "http_server_port", "000000000000000000000000080", true},
      {"qem.communication", "http_server_port", "0", false},
      {"qem.communication", "http_server_port", "65536", false},
      {"qem.communication", "http_server_port", "-1", false},
      {"qem.communication", "http_server_port", "+", false},
      {"qem.communication", "http_server_port", "80 ", false},
      {"qem.communication", "http_server_port", "0x50", false},
      {"qem.communication", "http_server_port", "99999999999999999999999", false},
      {"communication", "proxy_port", "0", true},
      {"qem.communication", "download_receive_timeout", "86400", true},
      {"qem.communication", "download_receive_timeout", "86401", false},
      {"qem.communication", "download_receive_timeout", "-0", true},
      {"qem.communication", "download_max_index_size", "0", true},
      {"qem.communication", "download_max_index_size", "2147483647", true},
      {"qem.communication", "download_max_index_size", "2147483648", false},
      {"qem.communication", "download_min_free_space", "-1", false},
      {"qem.communication", "download_min_rate_time", "86401", false},
      {"qem.scheduler", "start", "-2147483648", true},
      {"qem.scheduler", "start", "2147483648", false},
  });
}

TEST(ConfigValueCheckTest, FlagsLevelsAndNamesAsTheDaemonReadsThem) {
  ExpectCases({
      {"qem.communication", "http_server_enable", "true", true},
      {"qem.communication", "http_server_enable", "FALSE", true},
      {"qem.communication", "http_server_enable", "1", true},
      {"qem.communication", "http_server_enable", "0", true},
      {"qem.communication", "http_server_enable", "maybe", false},
      {"qem.general", "testmode", "ture", false},
      {"qem.general", "testmode", "yes", false},
      {"qem.general", "testmode", " true", false},
      {"soap", "use_ssl", "on", false},
      // Only "true" turns the proxy on: "1" would silently read as off.
      {"communication", "use_proxy", "True", true},
      {"communication", "use_proxy", "1", false},
      {"general", "log_level", "WARNING", true},
      {"general", "log_level", "critical", true},
      {"general", "log_level", "loud", false},
      {"general", "log_level", "warn", false},
      // The mail level is compared exactly: "Info" would send no mail.
      {"qem.smtp", "smtp_level", "info", true},
      {"qem.smtp", "smtp_level", "Info", false},
      {"qem.smtp", "smtp_level", "none", false},
  });
}

TEST(ConfigValueCheckTest, ListsPathsAndCommands) {
  ExpectCases({
      {"qem.communication", "http_server_list_user", "http://a.example:8080/upd, https://b", true},
      {"qem.communication", "http_server_list_user", "srv.lan,10.0.0.1:81,[::1]:8080", true},
      {"qem.communication", "http_server_list_user", "HTTP://localhost", true},
      {"qem.communication", "http_server_list_user", ",a.lan,,", true},
      {"qem.communication", "http_server_list_user", "http://user@a.lan/", true},
      {"qem.communication", "http_server_list_user", "not-a-url", false},
      {"qem.communication", "http_server_list_user", "true", false},
      {"qem.communication", "http_server_list_user", "file:///etc/shadow", false},
      {"qem.communication", "http_server_list_user", "ftp://a.lan", false},
      {"qem.communication", "http_server_list_user", "a.lan:0", false},
      {"qem.communication", "http_server_list_user", "a.lan:99999", false},
      {"qem.communication", "http_server_list_user", "a b.lan", false},
      // The host:port of a server is read as the mail server's is.
      {"qem.communication", "http_server_list_user", "http://127.0.0.300/", false},
      {"qem.communication", "http_server_list_user", "http://[zz]:80", false},
      {"qem.communication", "http_server_list_user", ",,", false},
      // Blanks around a server are trimmed as the run trims them; a CR, LF
      // or tab is none.
      {"qem.communication", "http_server_list_user", " a.lan , b.lan ", true},
      {"qem.communication", "http_server_list_user", "a.lan,\r\nb.lan", false},
      {"qem.communication", "http_server_list_user", "a.lan\t,b.lan", false},
      {"qem.communication", "http_server_list_user", "\na.lan", false},
      {"qem.communication", "idx_server_list", "http://mirror.lan:8080", true},
      {"qem.smtp", "smtp_to", "a@b.example; c@d, e@f", true},
      {"qem.smtp", "smtp_to", "admin", false},
      {"communication", "smtp_from", "qem@host.lan", true},
      // The mail server as the mail reads it (CFastSmtp::ServerUrl).
      {"communication", "smtp_server", "mail.example.lan", true},
      {"communication", "smtp_server", "mail.example.lan:2525", true},
      {"communication", "smtp_server", "smtps://mail.example.lan", true},
      {"communication", "smtp_server", "[2001:db8::25]:587", true},
      {"communication", "smtp_server", "", true},  // unset: no mail can be sent, as ever
      {"communication", "smtp_server", "mail:99999", false},
      {"communication", "smtp_server", "mail:abc", false},
      {"communication", "smtp_server", "mail.example.lan:0", false},
      {"communication", "smtp_server", "bad host", false},
      {"communication", "smtp_server", "ftp://mail", false},
      {"communication", "smtp_server", "smtps://" + std::string(1017, 'a'), false},
      {"communication", "smtp_server", std::string("192.0.2.1\0evil:25", 17), false},
      {"communication", "ip", std::string("192.0.2.1\0evil", 14), false},
      // The proxy as the downloads read it (ParseProxyAddress).
      {"communication", "proxy_host", "proxy.lan", true},
      {"communication", "proxy_host", "proxy.lan:3128", true},
      {"communication", "proxy_host", "http://proxy.lan:3128", true},
      {"communication", "proxy_host", "https://proxy.lan", true},
      {"communication", "proxy_host", "[2001:db8::8]:3128", true},
      {"communication", "proxy_host", "a b", false},
      {"communication", "proxy_host", "proxy.lan:99999", false},
      {"communication", "proxy_host", "proxy.lan:abc", false},
      {"communication", "proxy_host", "proxy.lan:0", false},
      {"communication", "proxy_host", "ftp://proxy.lan", false},
      {"communication", "proxy_host", "http://bob:secret@proxy.lan:3128", false},
      {"communication", "proxy_host", std::string("proxy.lan\0:25", 13), false},
      {"communication", "smtp_from", "qem@host.lan\r\nRCPT TO:<x@y>", false},
      {"qem.communication", "http_server_root", "/srv/www", true},
      {"qem.communication", "http_server_root", "relative/www", false},
      {"qem.communication", "http_server_root", "/", false},
      {"qem.communication", "http_server_root", "/srv/../etc", false},
      {"qem.general", "start_after_update", "/usr/local/bin/after --all", true},
      {"qem.general", "start_after_update", "\"/opt/my tools/after\" x", true},
      {"qem.general", "start_after_update", "evil.sh", false},
      {"qem.general", "start_after_update", "./after", false},
      {"qem.general", "start_after_update", "after /usr/bin/x", false},
      {"qem.general", "start_after_update", "'/usr/bin/x", false},
  });
}

// The HTTP listeners bind an IPv4 address (a name is looked up at start);
// the management listeners also take an IPv6 one. A text of dotted numbers
// that is no IPv4 address is no name either.
TEST(ConfigValueCheckTest, ListenAddressesByWhatTheirListenersTake) {
  ExpectCases({
      {"qem.communication", "http_server_ip", "", true},  // not set: the management address
      {"qem.communication", "http_server_ip", "192.0.2.10", true},
      {"qem.communication", "http_server_ip", "0.0.0.0", true},
      {"qem.communication", "http_server_ip", "mirror.lan", true},
      {"qem.communication", "http_server_ip", "localhost", true},
      {"qem.communication", "http_server_ip", "host-1.example_net.test", true},
      {"qem.communication", "http_server_ip", "127.0.0.300", false},
      {"qem.communication", "http_server_ip", "10.0.0", false},
      {"qem.communication", "http_server_ip", "010.0.0.1", false},
      {"qem.communication", "http_server_ip", "::", false},
      {"qem.communication", "http_server_ip", "::1", false},
      {"qem.communication", "http_server_ip", "127.0.0.1:8080", false},
      {"qem.communication", "http_server_ip", "-host.lan", false},
      {"qem.communication", "http_server_ip", "a..b", false},
      {"qem.communication", "http_server_ip", "mirror.lan.", false},
      {"qem.communication", "http_server_ip", "a b", false},
      {"qem.communication", "http_server_ip", std::string(64, 'a') + ".lan", false},
      {"communication", "ip", "127.0.0.1", true},
      {"communication", "ip", "::", true},
      {"communication", "ip", "0:0::0", true},
      {"communication", "ip", "2001:db8::10", true},
      {"communication", "ip", "fe80::1%eth0", true},
      {"communication", "ip", "mgmt.lan", true},
      {"communication", "ip", "127.0.0.300", false},
      {"communication", "ip", "[::1]", false},
      {"communication", "ip", "fe80::1%", false},
      {"communication", "ip", "2001:db8::g", false},
  });
  EXPECT_NE(Refusal("qem.communication", "http_server_ip", "::")
                .find("\"http_server_ip\" (section \"qem.communication\") is not an IPv4 address"),
            std::string::npos);
}

// The empty text unsets a key. Where unset means something (a default, no
// limit, none, false) it is taken; where a key means nothing unset (every
// update run fails, a port is picked at random at each start) it is refused
// as any other value the key does not take, with the key and its unit.
TEST(ConfigValueCheckTest, EmptyIsRefusedOnlyWhereUnsetMeansNothing) {
  ExpectCases({
      {"qem.communication", "download_retries", "", false},
      {"qem.communication", "download_retry_wait", "", false},
      {"qem.communication", "download_connect_timeout", "", false},
      {"qem.communication", "download_receive_timeout", "", false},
      {"qem.communication", "http_server_port", "", false},
      {"qem.communication", "http_server_port_test", "", false},
      {"qem.communication", "http_server_root", "", false},
      // Numbers with a default, or no limit, unset.
      {"qem.communication", "port", "", true},
      {"communication", "proxy_port", "", true},
      {"qem.communication", "download_min_rate", "", true},
      {"general", "log_max_size", "", true},
      {"qem.scheduler", "servertimezoneoffset", "", true},
      // Flags read by their rule, texts, lists and commands that are none.
      {"qem.communication", "http_server_enable", "", true},
      {"soap", "use_ssl", "", true},
      {"communication", "proxy_host", "", true},
      {"communication", "proxy_password", "", true},
      {"qem.communication", "http_server_list_user", "", true},
      {"qem.general", "start_after_update", "", true},
      // A key without a rule.
      {"qem.general", "kept_by_another_tool", "", true},
  });
  const std::string text = Refusal("qem.communication", "download_retries", "");
  EXPECT_NE(text.find("The value \"\" of \"download_retries\" (section \"qem.communication\") "
                      "is not a whole number of retries from 0 to 100."),
            std::string::npos)
      << text;
  EXPECT_NE(Refusal("qem.communication", "http_server_port", "").find("a port number from 1"),
            std::string::npos);
}

TEST(ConfigValueCheckTest, EveryValueIsBoundedInLength) {
  ExpectCases({
      {"qem.smtp", "smtp_to", "a@b.c," + std::string(8186, 'a'), false},
      {"qem.communication", "http_server_list_user", "a.lan/" + std::string(8186, 'a'), true},
      {"qem.communication", "http_server_list_user", "a.lan/" + std::string(8187, 'a'), false},
      {"qem.general", "language", std::string(1024, 'a'), true},
      {"qem.general", "language", std::string(1025, 'a'), false},
      {"communication", "proxy_password", std::string(1025, 'p'), false},
      {"qem.general", "language", "de\n", false},
      // A key without a rule (one that the file already holds) is bounded too.
      {"qem.general", "kept_by_another_tool", std::string(1024, 'a'), true},
      {"qem.general", "kept_by_another_tool", std::string(1025, 'a'), false},
      // Checked keys in another section are other keys.
      {"qem.general", "http_server_port", "abc", true},
  });
}

TEST(ConfigValueCheckTest, ARefusalNamesTheKeyTheValueAndWhatTheKeyTakes) {
  struct Row {
    const char* section;
    const char* key;
    std::string value;
    const char* says;
  };
  const Row rows[] = {
      {"general", "log_max_size", "2097152",
       "The value \"2097152\" of \"log_max_size\" (section \"general\") is not a whole number of "
       "KiB from 0 to 2097151."},
      {"qem.communication", "download_retry_wait", "x",
       "a whole number of seconds from 0 to 86400"},
      {"qem.communication", "port", "0", "a port number from 1 to 65535"},
      {"qem.general", "testmode", "ture", "is not true, false, 1 or 0"},
      {"general", "log_level", "loud", "one of debug, trace, info, warning, error or critical"},
      {"qem.smtp", "smtp_level", "Info", "(in lower case)"},
      {"qem.general", "start_after_update", "evil.sh", "absolute path"},
      {"qem.smtp", "smtp_to", std::string(9000, 'a'),
       "The value of \"smtp_to\" (section \"qem.smtp\") is 9000 bytes long; at most 8192"},
      // Only the head of a long value is repeated, with its control
      // characters blotted out.
      {"qem.general", "testmode", "\x1b[2J" + std::string(100, 'y'),
       "\"?[2Jyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy...\""},
      // A login written into a host is not repeated.
      {"communication", "proxy_host", "http://bob:secret@proxy.lan:3128",
       "The value \"http://****@proxy.lan:3128\" of \"proxy_host\" (section \"communication\") "
       "is not a proxy, host[:port] with http:// or https:// in front or none"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.key);
    const std::string text = Refusal(row.section, row.key, row.value);
    EXPECT_NE(text.find(row.says), std::string::npos) << text;
    EXPECT_LT(text.size(), 400u);
  }
}

// A password typed into a host never reaches a log line whole: every login
// before a host of a key that names hosts is "****"; other keys keep "@".
TEST(ConfigValueCheckTest, LoginsWrittenIntoHostsAreHidden) {
  struct Row {
    const char* section;
    const char* key;
    std::string value;
    const char* shown;
  };
  const Row rows[] = {
      {"communication", "proxy_host", "http://bob:secret@proxy.lan:3128",
       "http://****@proxy.lan:3128"},
      {"communication", "proxy_host", "bob:secret@proxy.lan", "****@proxy.lan"},
      // A password may hold "@", "/" or ",": all of it goes.
      {"communication", "proxy_host", "bob:se@c/r,et@proxy.lan", "****@proxy.lan"},
      {"communication", "proxy_host", "bob:pw://x@proxy.lan", "****@proxy.lan"},
      {"communication", "proxy_host", "proxy.lan:3128", "proxy.lan:3128"},
      {"communication", "smtp_server", "smtps://u:p@mail.lan", "smtps://****@mail.lan"},
      {"qem.communication", "http_server_list_user", "http://u:p@a.lan/x,b.lan,https://v@c.lan",
       "http://****@a.lan/x,b.lan,https://****@c.lan"},
      {"qem.smtp", "smtp_to", "admin@example.lan", "admin@example.lan"},
      {"qem.general", "language", "a:b@c", "a:b@c"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value);
    EXPECT_EQ(WithoutHostLogins(row.section, row.key, row.value), row.shown);
  }
}

TEST(ConfigValueCheckTest, AStoreIsRefusedAtItsFirstBadValue) {
  BasicConfig store;
  store.manual_set("qem", "general", "language", "de");
  store.manual_set("qem", "communication", "port", "7050");
  EXPECT_NO_THROW(CheckConfigValues(store));
  store.manual_set("qem", "communication", "port_async", "70510");
  store.manual_set("qem", "smtp", "smtp_level", "Info");  // a later section
  try {
    CheckConfigValues(store);
    FAIL() << "accepted";
  } catch (const Exception& e) {
    const std::string text = e.what();
    EXPECT_NE(text.find("\"70510\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"port_async\" (section \"qem.communication\")"), std::string::npos)
        << text;
  }
}

TEST(ConfigValueCheckTest, ASecuritySwitchThatCannotBeReadStopsTheStart) {
  struct Row {
    std::string useSsl;
    bool starts;
  };
  const Row rows[] = {{"", true}, {"TRUE", true}, {"0", true}, {"yes", false}, {"on", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.useSsl);
    BasicConfig store;
    store.manual_set("soap", "use_ssl", row.useSsl);
    // Switches of other kinds never stop a start.
    store.manual_set("qem", "communication", "http_server_enable", "maybe");
    try {
      CheckSecuritySwitches(store);
      EXPECT_TRUE(row.starts);
    } catch (const Exception& e) {
      EXPECT_FALSE(row.starts);
      const std::string text = e.what();
      EXPECT_NE(text.find("\"use_ssl\" (section \"soap\")"), std::string::npos) << text;
      EXPECT_EQ(text.find('\n'), std::string::npos) << text;
    }
  }
}

}  // namespace
