// Tests of the check of configuration values: the written forms a number
// may take, the edges of the ranges and of the list length, and a whole
// store checked at once.
#include "foundation/config_value_check.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/basic_config.h"
#include "platform/exception.h"

namespace {

bool Accepted(const std::string& section, const std::string& key, const std::string& value) {
  try {
    CheckConfigValue(section, key, value);
    return true;
  } catch (const Exception&) {
    return false;
  }
}

TEST(ConfigValueCheckTest, WrittenFormsAndRangeEdges) {
  struct Case {
    const char* section;
    const char* key;
    std::string value;
    bool ok;
  };
  const Case cases[] = {
      {"qem.communication", "http_server_port", "", true},  // not set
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
      {"qem.scheduler", "start", "-2147483648", true},
      {"qem.scheduler", "start", "2147483648", false},
      {"qem.smtp", "smtp_to", std::string(8192, 'a'), true},
      {"qem.smtp", "smtp_to", std::string(8193, 'a'), false},
      // Keys without a rule, and checked keys in another section, pass.
      {"qem.general", "language", "abc", true},
      {"qem.general", "http_server_port", "abc", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.section) + "/" + c.key + "=" + c.value.substr(0, 30));
    EXPECT_EQ(Accepted(c.section, c.key, c.value), c.ok);
  }
}

TEST(ConfigValueCheckTest, AStoreIsRefusedAtItsFirstBadValue) {
  BasicConfig store;
  store.manual_set("qem", "general", "language", "de");
  store.manual_set("qem", "communication", "port", "7050");
  EXPECT_NO_THROW(CheckConfigValues(store));
  store.manual_set("qem", "communication", "port_async", "70510");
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

}  // namespace
