// QemBasicConfig -- the daemon's addresses, ports and modes from the tree
// "qem" of the configuration, on top of the SOAP and mail settings.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/soap_server_config.h"

// All values are addressed in the tree "qem" (sections "qem.communication",
// "qem.general", "qem.update"). Getters read the in-memory store on every
// call; safe from any thread.
class QemBasicConfig : public SOAPServerConfig {
 public:
  // As SOAPServerConfig(fileName, load).
  QemBasicConfig(const std::string& fileName, bool load);
  ~QemBasicConfig() override;

  // The IPv4 address both HTTP listeners bind, in dotted form, worked out on
  // every call: "http_server_ip" resolved (a dotted address as it is, a name
  // to its first IPv4 address); when that key is empty, GetIp() in its place
  // (the SOAP bind address, "0.0.0.0" when unset), its IPv6 any-address
  // "::" taken as "0.0.0.0" (every interface either way). Throws Exception
  // (code -1) with one line naming the key when the address does not
  // resolve to an IPv4 address (an IPv6 one among them): the listeners are
  // never bound to another address instead.
  std::string GetHttpServerIp() const;

  // "http_server_port" and "http_server_port_test"; 0 when unset (the
  // system picks a port).
  int32_t GetHttpServerPort() const;
  int32_t GetHttpServerPortTest() const;

  // The SOAP ports "port" (0 gives 7050) and "port_async" (0 gives 7051).
  int32_t GetPort() const;
  int32_t GetPortAsync() const;

  // "testmode" of "general": "true" or "1" (any case); default false.
  bool IsTestMode() const;

  // Stores "true" or "false" as "testmode" in memory only; the file gets it
  // with this object's next save.
  void SetTestMode(bool on);

  // "automatic_mode" of "update": "true" or "1" (any case); default false.
  bool GetAutomaticMode() const;

  // The tree name and its section names.
  static constexpr const char* kTree = "qem";
  static std::string Section(const char* section) { return TreeSection(kTree, section); }
};
