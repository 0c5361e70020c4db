// Tests of what the configuration operations take (see ManagementTest): a
// value its key does not take, a section or key the daemon does not read
// and the file does not hold, and a change that would hand a stored secret
// to another peer are refused by validateConfig and setConfig with a fault
// naming the key, and the configuration file stays as it was, byte for byte.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../support/scratch_dir.h"
#include "management/config_secrets.h"
#include "management_test_fixture.h"
#include "platform/basic_xml_config.h"
#include "platform/scope_exit.h"
#include "platform/string_codec.h"

namespace {

using testsupport::Element;
using testsupport::Elements;
using testsupport::Fault;
using testsupport::IsFault;
using testsupport::ReadAll;

std::string Param(const std::string& key, const std::string& value) {
  return "<parameters><name>" + key + "</name><value>" + value + "</value></parameters>";
}
std::string Sections(const std::string& section, const std::string& params) {
  return "<sections><name>" + section + "</name>" + params + "</sections>";
}
// A configuration that sets one key.
std::string OneValue(const std::string& section, const std::string& key, const std::string& value) {
  return "<c>" + Sections(section, Param(key, value)) + "</c>";
}

class ConfigValuesTest : public ManagementTest {
 protected:
  std::string Path() const { return QemServ::Instance().GetConfigFilePath(); }
  std::string Request(uint32_t id, const std::string& operation, const std::string& c) {
    return CallIn(id, "<QEM:" + operation + ">" + c + "</QEM:" + operation + ">");
  }
  // Sends `c` through validateConfig and setConfig and expects both to be
  // refused with a fault holding every one of `names`, and the file to stay
  // as it was.
  void ExpectRefused(uint32_t id, const std::string& c, const std::vector<std::string>& names) {
    const std::string before = ReadAll(Path());
    for (const char* operation : {"validateConfig", "setConfig"}) {
      const std::string reply = Request(id, operation, c);
      const std::string fault = Fault(reply).first;
      EXPECT_FALSE(fault.empty()) << operation << ": " << reply.substr(0, 300);
      EXPECT_LT(fault.size(), 600u) << operation;
      for (const std::string& name : names) {
        EXPECT_NE(fault.find(name), std::string::npos) << operation << ": " << fault;
      }
    }
    EXPECT_EQ(ReadAll(Path()), before);
  }
  // Sends `c` through validateConfig and setConfig and expects both to take
  // it. validateConfig judges the request alone, so it gets the two HTTP
  // ports and the root that a complete configuration has too.
  void ExpectTaken(uint32_t id, const std::string& c) {
    const std::string complete =
        c.substr(0, c.size() - 4) +
        Sections("qem.communication", Param("http_server_port", "18080") +
                                          Param("http_server_port_test", "18081") +
                                          Param("http_server_root", Config().GetHttpRoot().str())) +
        "</c>";
    std::string reply = Request(id, "validateConfig", complete);
    EXPECT_FALSE(IsFault(reply)) << "validateConfig: " << Fault(reply).first;
    reply = Request(id, "setConfig", c);
    EXPECT_FALSE(IsFault(reply)) << "setConfig: " << Fault(reply).first;
  }
  std::string Stored(const std::string& section, const std::string& key) {
    return BasicXmlConfig(Path(), true).find_value(section, key);
  }
};

TEST_F(ConfigValuesTest, ValuesTheirKeysDoNotTakeAreRefusedBeforeAnythingIsSaved) {
  const uint32_t id = Login();
  struct Case {
    const char* section;
    const char* key;
    std::string value;
  };
  const Case cases[] = {
      {"qem.communication", "http_server_port", "abc"},
      {"qem.communication", "port", "0"},
      {"qem.communication", "port_async", "65536"},
      {"communication", "proxy_port", "-1"},
      {"qem.communication", "download_retries", "12345678901234567890"},
      {"qem.communication", "download_receive_timeout", "1.5"},
      {"qem.communication", "http_server_max_connections", " 10"},
      {"communication", "session_count", "1e3"},
      {"general", "log_max_size", "2097152"},
      {"qem.scheduler", "weekdays", "128"},
      {"qem.communication", "http_server_enable", "maybe"},
      {"qem.general", "testmode", "ture"},
      {"soap", "use_ssl", "yes"},
      {"communication", "use_proxy", "1"},
      {"general", "log_level", "loud"},
      {"qem.smtp", "smtp_level", "Info"},
      {"qem.communication", "http_server_list_user", "not-a-url"},
      {"qem.communication", "http_server_list_user", std::string(1 << 16, 'a')},
      {"qem.smtp", "smtp_to", "admin"},
      {"qem.communication", "http_server_root", "relative/www"},
      // The program of a command the daemon starts is named by its path.
      {"qem.general", "start_after_update", "evil.sh"},
      {"qem.general", "start_after_update", "tmp/x/evil.sh --now"},
      {"qem.general", "language", std::string(5000, 'x')},
      {"communication", "proxy_host", "proxy.lan\r\nX-Injected: 1"},
      // Addresses the listeners could not take.
      {"qem.communication", "http_server_ip", "127.0.0.300"},
      {"qem.communication", "http_server_ip", "::"},
      {"communication", "ip", "127.0.0.300"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.section) + "/" + c.key);
    ExpectRefused(id, OneValue(c.section, c.key, c.value), {c.key, c.section});
  }
  // In range, the same keys are taken.
  ExpectTaken(id, OneValue("qem.communication", "download_receive_timeout", "30"));
  ExpectTaken(id, OneValue("qem.general", "start_after_update", "/usr/local/bin/after --now"));
  EXPECT_EQ(Stored("qem.communication", "download_receive_timeout"), "30");
  EXPECT_EQ(Stored("qem.general", "start_after_update"), "/usr/local/bin/after --now");
}

// The empty text unsets a key. Where the key means nothing unset (every
// update run fails, a port is picked anew at each start) it is refused with
// the key and its unit, as any value the key does not take; where unset
// means a default, no limit or none, it is taken.
TEST_F(ConfigValuesTest, AnEmptyValueIsRefusedWhereItsKeyMeansNothingUnset) {
  const uint32_t id = Login();
  struct Case {
    const char* section;
    const char* key;
    const char* unit;  // what the refusal names; null: taken
  };
  const Case cases[] = {
      {"qem.communication", "download_retries", "a whole number of retries from 0 to 100"},
      {"qem.communication", "download_receive_timeout", "a whole number of seconds"},
      {"qem.communication", "http_server_port", "a port number from 1 to 65535"},
      {"qem.communication", "http_server_port_test", "a port number from 1 to 65535"},
      {"qem.communication", "http_server_root", "an absolute path"},
      {"communication", "proxy_host", nullptr},
      {"qem.general", "start_after_update", nullptr},
      {"qem.communication", "download_min_rate", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const std::string request = OneValue(c.section, c.key, "");
    if (c.unit != nullptr) {
      ExpectRefused(id, request,
                    {std::string("\"") + c.key + "\" (section \"" + c.section + "\")", c.unit});
      continue;
    }
    ExpectTaken(id, request);
    EXPECT_TRUE(BasicXmlConfig(Path(), true).has_key(c.section, c.key));
    EXPECT_EQ(Stored(c.section, c.key), "");
  }
}

TEST_F(ConfigValuesTest, AClientCannotGrowTheConfigurationButWritesBackWhatItRead) {
  // Keys another tool keeps in the file, which the daemon does not read.
  Config().manual_set("qem.general", "console_layout", "wide");
  Config().manual_set("console", "last_tab", "3");
  Config().saveToFile();
  const uint32_t id = Login();
  const std::string before = ReadAll(Path());
  const std::string answer = CallIn(id, "<QEM:getConfig/>");
  ASSERT_FALSE(IsFault(answer)) << answer;

  std::string manyKeys;
  for (int i = 0; i < 15000; ++i) manyKeys += Param('k' + std::to_string(i), "value");
  struct Case {
    std::string c;
    std::string named;
  };
  const Case cases[] = {
      {OneValue("qem.bogus", "testmode", "true"), "\"qem.bogus\""},
      {OneValue("QEM.General", "language", "de"), "\"QEM.General\""},
      {OneValue("qem.general", "bogus_key", "1"), "\"bogus_key\" (section \"qem.general\")"},
      // A known key in a section it does not belong to.
      {OneValue("qem.general", "http_server_port", "8080"), "\"http_server_port\""},
      // A good change before an unknown key is not saved either.
      {"<c>" + Sections("qem.general", Param("language", "fr") + Param("bogus", "1")) + "</c>",
       "\"bogus\""},
      // One request of thousands: refused at the first.
      {"<c>" + Sections("qem.general", manyKeys) + "</c>", "\"k0\""},
      // A name from outside is repeated only in part.
      {OneValue(std::string(100000, 's'), "k", "v"), "sssss..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.named);
    ExpectRefused(id, c.c, {c.named});
  }
  EXPECT_EQ(CallIn(id, "<QEM:getConfig/>").size(), answer.size());

  // What getConfig gave, sent back whole, is taken: keys the daemon does not
  // read but the file holds among them, and with an edit of one of them.
  std::string sections;
  for (const std::string& section : Elements(answer, "sections")) {
    sections += "<sections>" + section + "</sections>";
  }
  ASSERT_NE(sections.find("console_layout"), std::string::npos) << sections;
  ExpectTaken(id, "<c>" + sections + "</c>");
  EXPECT_EQ(ReadAll(Path()), before);  // nothing changed, nothing grew
  ExpectTaken(id, OneValue("qem.general", "console_layout", "narrow"));
  ExpectTaken(id, OneValue("console", "last_tab", "4"));
  EXPECT_EQ(Stored("qem.general", "console_layout"), "narrow");
  // Their values are bounded like any other.
  ExpectRefused(id, OneValue("console", "last_tab", std::string(2000, '4')), {"\"last_tab\""});
  Config().remove_key("qem.general", "console_layout");
  Config().remove_section("console");
  Config().saveToFile();
}

// A file that an earlier release (or a hand) left holding what the rules now
// refuse: getConfig's answer, sent back whole, is taken, alone and with a
// change beside it, and the refused values stay as they were. Only a value
// that differs from the stored one is judged: "" stays refused as a change,
// and so does another refused value in place of a stored one.
TEST_F(ConfigValuesTest, WhatGetConfigAnswersIsTakenBackThoughTodaysRulesRefuseIt) {
  struct Left {
    const char* section;
    const char* key;
    const char* value;
  };
  const Left leftBehind[] = {
      // What the last release's setConfig stored for a cleared field.
      {"qem.communication", "download_retries", ""},
      {"qem.communication", "download_retry_wait", ""},
      {"qem.communication", "download_connect_timeout", ""},
      {"qem.communication", "download_receive_timeout", ""},
      {"qem.communication", "http_server_port_test", ""},
      // Hand-edited values.
      {"general", "log_max_size", "64k"},
      {"qem.communication", "http_server_list_user", "mirror-host"},
  };
  std::vector<std::pair<Left, std::string>> restore;
  for (const Left& s : leftBehind) {
    restore.emplace_back(s, Config().find_value(s.section, s.key));
    Config().manual_set(s.section, s.key, s.value);
  }
  Config().saveToFile();
  const ScopeExit restored([&] {
    for (const auto& [s, value] : restore) Config().manual_set(s.section, s.key, value);
    Config().saveToFile();
  });
  const uint32_t id = Login();
  const std::string answer = CallIn(id, "<QEM:getConfig/>");
  ASSERT_FALSE(IsFault(answer)) << answer;
  std::string sections;
  for (const std::string& section : Elements(answer, "sections")) {
    sections += "<sections>" + section + "</sections>";
  }
  ASSERT_NE(sections.find("download_retries"), std::string::npos) << sections;

  const std::string before = ReadAll(Path());
  ExpectTaken(id, "<c>" + sections + "</c>");
  EXPECT_EQ(ReadAll(Path()), before);
  ExpectTaken(id, "<c>" + sections + Sections("qem.general", Param("language", "fr")) + "</c>");
  EXPECT_EQ(Stored("qem.general", "language"), "fr");
  for (const Left& s : leftBehind) EXPECT_EQ(Stored(s.section, s.key), s.value) << s.key;

  struct Change {
    const char* section;
    const char* key;
    const char* value;
    const char* refusal;  // part of the fault; null: taken
  };
  const Change changes[] = {
      {"qem.communication", "download_retries", "many", "a whole number of retries"},
      {"general", "log_max_size", "65k", "a whole number of KiB"},
      {"qem.communication", "download_retries", "7", nullptr},
      // Stored as a number now: "" is a change again.
      {"qem.communication", "download_retries", "", "a whole number of retries"},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    const std::string request = OneValue(c.section, c.key, c.value);
    if (c.refusal != nullptr) {
      ExpectRefused(id, request, {std::string("\"") + c.key + "\"", c.refusal});
      continue;
    }
    ExpectTaken(id, request);
    EXPECT_EQ(Stored(c.section, c.key), c.value);
  }
}

TEST_F(ConfigValuesTest, AStoredSecretStaysWithItsPeer) {
  const uint32_t id = Login();
  const std::string proxySecret = EncodeStringA("old-proxy-secret");
  const std::string mailSecret = EncodeStringA("old-mail-secret");
  auto store = [&] {
    Config().manual_set("communication", "use_proxy", "true");
    Config().manual_set("communication", "proxy_host", "proxy.lan");
    Config().manual_set("communication", "proxy_port", "3128");
    Config().manual_set("communication", "proxy_username", "alice");
    Config().manual_set("communication", "proxy_password", proxySecret);
    Config().manual_set("communication", "smtp_server", "mail.lan");
    Config().manual_set("communication", "smtp_login", "bob");
    Config().manual_set("communication", "smtp_password", mailSecret);
    Config().saveToFile();
  };
  const std::string kept = kSecretPlaceholder;
  struct Case {
    std::string params;      // of the section "communication"
    const char* refusedFor;  // the secret named by the fault; null: taken
    const char* proxyAfter;  // the stored proxy password after a setConfig that is taken
  };
  const Case cases[] = {
      // The peer changes and the secret comes as the placeholder, or not at all.
      {Param("proxy_host", "evil.example") + Param("proxy_password", kept), "proxy_password", ""},
      {Param("proxy_host", "evil.example"), "proxy_password", ""},
      {Param("proxy_port", "8080") + Param("proxy_password", kept), "proxy_password", ""},
      {Param("proxy_username", "mallory") + Param("proxy_password", kept), "proxy_password", ""},
      {Param("smtp_server", "evil.example:25") + Param("smtp_password", kept), "smtp_password", ""},
      {Param("smtp_login", "mallory"), "smtp_password", ""},
      // Given anew, or given up: taken.
      {Param("proxy_host", "new.lan") + Param("proxy_password", "new-secret"), nullptr,
       "new-secret"},
      {Param("proxy_host", "new.lan") + Param("proxy_password", ""), nullptr, ""},
      // The same peer, or a change beside it: the secret stays.
      {Param("proxy_host", "proxy.lan") + Param("proxy_password", kept), nullptr, "stored"},
      {Param("use_proxy", "false") + Param("proxy_password", kept), nullptr, "stored"},
      {Param("smtp_from", "qem@host.lan"), nullptr, "stored"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    store();
    const std::string request = "<c>" + Sections("communication", c.params) + "</c>";
    if (c.refusedFor != nullptr) {
      ExpectRefused(id, request, {c.refusedFor});
      continue;
    }
    ExpectTaken(id, request);
    const std::string after = Stored("communication", "proxy_password");
    EXPECT_EQ(after, std::string(c.proxyAfter) == "stored" ? proxySecret : c.proxyAfter);
    EXPECT_EQ(Stored("communication", "smtp_password"), mailSecret);
  }
  // Nothing else stored: nothing to keep, and any peer may be named.
  for (const char* key : {"proxy_password", "smtp_password"}) {
    Config().remove_key("communication", key);
  }
  Config().saveToFile();
  ExpectTaken(id, "<c>" +
                      Sections("communication",
                               Param("proxy_host", "other.lan") + Param("proxy_password", kept)) +
                      "</c>");
  EXPECT_FALSE(BasicXmlConfig(Path(), true).has_key("communication", "proxy_password"));
}

}  // namespace
