// QemBasicConfig -- addresses, ports and modes of the tree "qem".
#include "foundation/qem_basic_config.h"

#include "foundation/config_value_check.h"
#include "foundation/message_ids.h"
#include "foundation/msg_table.h"
#include "platform/exception.h"
#include "platform/network.h"

QemBasicConfig::QemBasicConfig(const std::string& fileName, bool load)
    : SOAPServerConfig(fileName, load) {}

QemBasicConfig::~QemBasicConfig() = default;

// Resolves the configured http_server_ip by name. An empty value falls back to the management
// address, and an address that does not resolve throws Exception with code -1 instead of returning
// an empty text.
std::string QemBasicConfig::GetHttpServerIp() const {
  const std::string section = Section("communication");
  const std::string configured = find_value(kTree, "communication", "http_server_ip");
  const std::string httpKey = ConfigKeyName(section, "http_server_ip");
  if (!configured.empty()) {
    const std::string address = Network::getHostAddrByName(configured);
    if (!address.empty()) return address;
    const std::string shown = ShownConfigText(configured);
    // strOr supplies the English text when the message table has none, for example before a
    // message file is loaded.
    throw Exception(CQXMsg(g_msgTable, kMsgHttpAddressUnresolved, shown, httpKey)
                        .strOr("The HTTP address \"" + shown + "\" of " + httpKey +
                               " does not resolve to an IPv4 address."),
                    -1);
  }
  const std::string management = GetIp();
  if (Network::FormOf(management) == AddressForm::kIpv6Any) return "0.0.0.0";
  const std::string address = Network::getHostAddrByName(management);
  if (!address.empty()) return address;
  const std::string shown = ShownConfigText(management);
  const std::string ipKey = ConfigKeyName("communication", "ip");
  throw Exception(CQXMsg(g_msgTable, kMsgHttpAddressFallbackUnresolved, httpKey, shown, ipKey)
                      .strOr(httpKey + " is empty, and the management address \"" + shown +
                             "\" of " + ipKey + " is no IPv4 address."),
                  -1);
}

// Both HTTP ports pass 0 to Number, while the management ports pass 7050 and 7051 to NumberOr.
int32_t QemBasicConfig::GetHttpServerPort() const {
  return Number(Section("communication"), "http_server_port", 0);
}

int32_t QemBasicConfig::GetHttpServerPortTest() const {
  return Number(Section("communication"), "http_server_port_test", 0);
}

int32_t QemBasicConfig::GetPort() const { return NumberOr(Section("communication"), "port", 7050); }

int32_t QemBasicConfig::GetPortAsync() const {
  return NumberOr(Section("communication"), "port_async", 7051);
}

bool QemBasicConfig::IsTestMode() const { return FlagDefaultFalse(Section("general"), "testmode"); }

void QemBasicConfig::SetTestMode(bool on) {
  // The flag is stored as the text "true" or "false".
  manual_set(kTree, "general", "testmode", on ? "true" : "false");
}

bool QemBasicConfig::GetAutomaticMode() const {
  return FlagDefaultFalse(Section("update"), "automatic_mode");
}
