// Tests of the configuration operations' check of values (see
// ManagementTest): a number or port out of form or range, or an overlong
// list, is refused by validateConfig and setConfig with a fault naming the
// key, and the configuration file stays as it was.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "../support/scratch_dir.h"
#include "management_test_fixture.h"
#include "platform/basic_xml_config.h"

namespace {

using testsupport::Fault;
using testsupport::IsFault;
using testsupport::ReadAll;

// A configuration that sets one key.
std::string OneValue(const std::string& section, const std::string& key, const std::string& value) {
  return "<c><sections><name>" + section + "</name><parameters><name>" + key + "</name><value>" +
         value + "</value></parameters></sections></c>";
}

TEST_F(ManagementTest, ValuesOutOfFormOrRangeAreRefusedBeforeAnythingIsSaved) {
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
      {"qem.communication", "http_server_list_user", std::string(1 << 16, 'a')},
  };
  const std::string path = QemServ::Instance().GetConfigFilePath();
  const std::string before = ReadAll(path);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.section) + "/" + c.key);
    const std::string body = OneValue(c.section, c.key, c.value);
    for (const std::string operation : {"validateConfig", "setConfig"}) {
      const std::string reply =
          CallIn(id, "<QEM:" + operation + ">" + body + "</QEM:" + operation + ">");
      const std::string fault = Fault(reply).first;
      EXPECT_NE(fault.find(c.key), std::string::npos) << operation << ": " << reply.substr(0, 300);
      EXPECT_NE(fault.find(c.section), std::string::npos) << operation;
    }
    EXPECT_EQ(ReadAll(path), before);
  }
  // In range, the same keys are taken.
  const std::string reply = CallIn(
      id, "<QEM:setConfig>" + OneValue("qem.communication", "download_receive_timeout", "30") +
              "</QEM:setConfig>");
  EXPECT_FALSE(IsFault(reply)) << reply;
  EXPECT_EQ(BasicXmlConfig(path, true).find_value("qem.communication", "download_receive_timeout"),
            "30");
}

}  // namespace
