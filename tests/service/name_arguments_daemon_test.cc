// The arguments that name a file, a folder or a program, sent to the
// running daemon: one that holds a NUL or another control character is
// refused with a fault naming the argument, before anything is opened, made
// or stored.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "../soap/soap_test_client.h"
#include "../support/scratch_dir.h"
#include "../support/soap_reply.h"
#include "daemon_process.h"
#include "foundation/config_value_check.h"
#include "foundation/message_ids.h"
#include "foundation/msg_table.h"
#include "soap/request_xml_check.h"

namespace {

namespace fs = std::filesystem;

using testsupport::Element;
using testsupport::Escaped;
using testsupport::Fault;

// A request that carries one name.
struct NameOperation {
  const char* operation;
  std::function<std::string(const std::string&)> request;  // its body around the written name
  std::string name;  // a name that would be taken, as the hostile part's surroundings
  std::function<std::string(const std::string&)> refusal;  // its fault for a received name
  const char* element;  // the element that holds the name, as a NUL's fault names it
};

// A part of a name as written in the request, and as a handler would read
// it (empty: a NUL, which no handler reads).
struct HostilePart {
  const char* name;
  std::string written;
  std::string read;
};

std::string Message(unsigned long id, const std::string& a, const std::string& b,
                    const std::string& c) {
  if (!g_msgTable.IsLoaded()) g_msgTable.Init(QEM_BIN_DIR "/qem_msg.qxr");
  return CQXMsg(g_msgTable, id, a, b, c).str();
}

// The operation's fault for an argument that holds a control character.
std::function<std::string(const std::string&)> ArgumentRefusal(const char* operation,
                                                               const char* argument) {
  return [=](const std::string& received) {
    return Message(kMsgNameArgumentControlChar, argument, operation, ShownConfigText(received));
  };
}

// setConfig's and validateConfig's fault for the value of a key.
std::function<std::string(const std::string&)> ValueRefusal(const char* section, const char* key) {
  return [=](const std::string& received) {
    return Message(kMsgValueRefused, ShownConfigText(received), ConfigKeyName(section, key),
                   ConfigValueAccepts(*FindConfigValueRule(section, key)));
  };
}

// Every operation whose argument names a file, a folder or a program, with
// a name in `made` (which does not exist: whatever a request made would
// show there) or, for GetFile, the daemon's log in `logs`.
std::vector<NameOperation> NameOperations(const std::string& made, const std::string& logs) {
  auto single = [](const char* operation, const char* element) {
    return [=](const std::string& value) {
      return std::string("<QEM:") + operation + "><" + element + ">" + value + "</" + element +
             "></QEM:" + operation + ">";
    };
  };
  auto config = [](const char* operation, const char* section, const char* key) {
    return [=](const std::string& value) {
      return std::string("<QEM:") + operation + "><c><sections><name>" + section +
             "</name><parameters><name>" + key + "</name><value>" + value +
             "</value></parameters></sections></c></QEM:" + operation + ">";
    };
  };
  return {
      {"createDirectory", single("createDirectory", "name"), made + "/new/dir",
       ArgumentRefusal("createDirectory", "name"), "name"},
      {"getSubdirectories", single("getSubdirectories", "name"), made + "/dir",
       ArgumentRefusal("getSubdirectories", "name"), "name"},
      // Cut at a NUL, the name would be the log file itself.
      {"GetFile", single("GetFile", "filename"), logs + "/qem.logs",
       ArgumentRefusal("GetFile", "filename"), "filename"},
      {"setConfig", config("setConfig", "qem.communication", "http_server_root"), made + "/www",
       ValueRefusal("qem.communication", "http_server_root"), "value"},
      {"setConfig", config("setConfig", "qem.general", "start_after_update"),
       made + "/after --nows", ValueRefusal("qem.general", "start_after_update"), "value"},
      {"validateConfig", config("validateConfig", "soap", "ssl_key_file"), made + "/key.pem",
       ValueRefusal("soap", "ssl_key_file"), "value"},
  };
}

TEST(NameArgumentsDaemonTest, NamesWithControlCharactersAreRefusedBeforeAnythingIsMade) {
  testsupport::DaemonProcess daemon;
  // A configuration that setConfig would take; nothing serves on these ports.
  daemon.Set("qem.communication", "http_server_port", "18080");
  daemon.Set("qem.communication", "http_server_port_test", "18081");
  ASSERT_TRUE(daemon.Start()) << daemon.Log();
  auto call = [&](const std::string& body, const std::string& user) {
    RawSoapClient client(daemon.port());
    const RawReply reply = client.Call(Envelope(body, "<userData>" + user + "</userData>"));
    return reply.ok ? reply.body : "<no reply>";
  };
  const std::string session = Element(call("<QEM:initialize/>", "ClientType=console"), "sessionID");
  ASSERT_NE(session, "<none>");

  testsupport::TempDir scratch;
  const std::string made = scratch.File("made");
  const std::string configFile = daemon.root() + "/etc/orvex/qem.conf";
  const std::string stored = testsupport::ReadAll(configFile);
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
  for (const NameOperation& op : NameOperations(made, daemon.root() + "/var/log/qem")) {
    for (const HostilePart& part : parts) {
      SCOPED_TRACE(std::string(op.operation) + " " + op.name + ", " + part.name);
      // The hostile part goes before the name's last byte, so that a cut
      // there leaves a name that would be taken.
      const std::string head = op.name.substr(0, op.name.size() - 1);
      const std::string tail = op.name.substr(op.name.size() - 1);
      const std::string reply = call(op.request(head + part.written + tail), session);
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
