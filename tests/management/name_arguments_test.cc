// Tests of the arguments that name a file, a folder or a program: one that
// holds a NUL or another control character is refused with a fault naming
// the argument, before anything is opened, made or stored.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "../support/scratch_dir.h"
#include "foundation/config_value_check.h"
#include "foundation/install_paths.h"
#include "foundation/message_ids.h"
#include "foundation/msg_table.h"
#include "management_test_fixture.h"
#include "soap/request_xml_check.h"

namespace {

namespace fs = std::filesystem;

using testsupport::Escaped;
using testsupport::Fault;

// A request that carries one name.
struct NameOperation {
  const char* operation;
  std::function<std::string(const std::string&)> request;  // its body around the written name
  std::string name;  // the sound name that the hostile part goes into, before its last byte
  std::function<std::string(const std::string&)> refusal;  // its fault for a received name
  const char* element;  // the element that holds the name, as a NUL's fault names it
};

// A part of a name as written in the request, and as the handler would read
// it (empty: a NUL, which no handler reads).
struct HostilePart {
  const char* name;
  std::string written;
  std::string read;
};

std::string Configuration(const std::string& section, const std::string& key,
                          const std::string& value) {
  return "<c><sections><name>" + section + "</name><parameters><name>" + key + "</name><value>" +
         value + "</value></parameters></sections></c>";
}

// The operation's fault for an argument that holds a control character.
std::function<std::string(const std::string&)> ArgumentRefusal(const char* operation,
                                                               const char* argument) {
  return [=](const std::string& received) {
    return CQXMsg(g_msgTable, kMsgNameArgumentControlChar, argument, operation,
                  ShownConfigText(received))
        .str();
  };
}

// setConfig's and validateConfig's fault for the value of a key.
std::function<std::string(const std::string&)> ValueRefusal(const char* section, const char* key) {
  return [=](const std::string& received) {
    return CQXMsg(g_msgTable, kMsgValueRefused, ShownConfigText(received),
                  ConfigKeyName(section, key),
                  ConfigValueAccepts(*FindConfigValueRule(section, key)))
        .str();
  };
}

// Every operation whose argument names a file, a folder or a program.
// Nothing on `made` exists: whatever a request made, it would show there.
std::vector<NameOperation> NameOperations(const std::string& made) {
  auto config = [](const char* operation, const char* section, const char* key) {
    return [=](const std::string& value) {
      return std::string("<QEM:") + operation + ">" + Configuration(section, key, value) +
             "</QEM:" + operation + ">";
    };
  };
  return {
      {"createDirectory",
       [](const std::string& v) {
         return "<QEM:createDirectory><name>" + v + "</name></QEM:createDirectory>";
       },
       made + "/new/dir", ArgumentRefusal("createDirectory", "name"), "name"},
      {"getSubdirectories",
       [](const std::string& v) {
         return "<QEM:getSubdirectories><name>" + v + "</name></QEM:getSubdirectories>";
       },
       made + "/dir", ArgumentRefusal("getSubdirectories", "name"), "name"},
      // Cut at a NUL, the name would be the log file itself.
      {"GetFile",
       [](const std::string& v) {
         return "<QEM:GetFile><filename>" + v + "</filename></QEM:GetFile>";
       },
       GetLogDir() + "/qem.logs", ArgumentRefusal("GetFile", "filename"), "filename"},
      {"setConfig", config("setConfig", "qem.communication", "http_server_root"), made + "/www",
       ValueRefusal("qem.communication", "http_server_root"), "value"},
      {"setConfig", config("setConfig", "qem.general", "start_after_update"),
       made + "/after --nows", ValueRefusal("qem.general", "start_after_update"), "value"},
      {"validateConfig", config("validateConfig", "soap", "ssl_key_file"), made + "/key.pem",
       ValueRefusal("soap", "ssl_key_file"), "value"},
  };
}

TEST_F(ManagementTest, NamesWithControlCharactersAreRefusedBeforeAnythingIsMade) {
  testsupport::TempDir scratch;
  const std::string made = scratch.File("made");
  fs::create_directories(GetLogDir());
  std::ofstream(GetLogDir() + "/qem.log") << "line\n";
  const std::string configFile = QemServ::Instance().GetConfigFilePath();
  const std::string stored = testsupport::ReadAll(configFile);
  const uint32_t id = Login();
  const HostilePart parts[] = {
      {"NUL", "&#0;", ""},
      {"what the runtime reads as NUL", "&#x;", ""},
      {"NUL byte in CDATA", std::string("<![CDATA[") + '\0' + "]]>", ""},
      {"U+0001", "&#1;", "\x01"},
      {"byte 0x01", "\x01", "\x01"},
      {"line feed", "&#10;", "\n"},
      {"escape byte", "\x1b", "\x1b"},
      {"DEL", "&#x7f;", "\x7f"},
      {"DEL byte", "\x7f", "\x7f"},
  };
  for (const NameOperation& op : NameOperations(made)) {
    for (const HostilePart& part : parts) {
      SCOPED_TRACE(std::string(op.operation) + " " + op.name + ", " + part.name);
      // The hostile part goes before the name's last byte, so that a cut
      // there leaves a name that would be taken.
      const std::string head = op.name.substr(0, op.name.size() - 1);
      const std::string tail = op.name.substr(op.name.size() - 1);
      const std::string reply = CallIn(id, op.request(head + part.written + tail));
      RequestXmlShape nul;
      nul.fault = RequestXmlFault::kNulCharacter;
      nul.nul_element = op.element;
      const std::string expected = part.read.empty()
                                       ? DescribeRequestXmlFault(nul, RequestXmlLimits())
                                       : op.refusal(head + part.read + tail);
      EXPECT_EQ(Fault(reply).first, Escaped(expected)) << reply;
      EXPECT_FALSE(fs::exists(made));
      EXPECT_EQ(testsupport::ReadAll(configFile), stored);
    }
  }
}

}  // namespace
