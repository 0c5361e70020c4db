// QemBasicConfig -- addresses, ports and modes of the tree "qem".
#include "foundation/qem_basic_config.h"

#include "platform/network.h"

QemBasicConfig::QemBasicConfig(const std::string& fileName, bool load)
    : SOAPServerConfig(fileName, load) {}

QemBasicConfig::~QemBasicConfig() = default;

std::string QemBasicConfig::GetHttpServerIp() const {
  const std::string address =
      Network::getHostAddrByName(find_value(kTree, "communication", "http_server_ip"));
  return address.empty() ? GetIp() : address;
}

int32_t QemBasicConfig::GetHttpServerPort() const {
  return Number(Section("communication"), "http_server_port");
}

int32_t QemBasicConfig::GetHttpServerPortTest() const {
  return Number(Section("communication"), "http_server_port_test");
}

int32_t QemBasicConfig::GetPort() const { return NumberOr(Section("communication"), "port", 7050); }

int32_t QemBasicConfig::GetPortAsync() const {
  return NumberOr(Section("communication"), "port_async", 7051);
}

bool QemBasicConfig::IsTestMode() const { return FlagDefaultFalse(Section("general"), "testmode"); }

void QemBasicConfig::SetTestMode(bool on) {
  manual_set(kTree, "general", "testmode", on ? "true" : "false");
}

bool QemBasicConfig::GetAutomaticMode() const {
  return FlagDefaultFalse(Section("update"), "automatic_mode");
}
