// host_port -- "host[:port]" cut into its host and its port.
#include "platform/host_port.h"

#include <cctype>
#include <utility>

#include "platform/network.h"

namespace {

constexpr int kPortMax = 65535;

// Digits alone, for a number from 1 to kPortMax (leading zeros allowed, as
// every other port the configuration holds takes them).
std::optional<int> ReadPort(const std::string& digits) {
  if (digits.empty()) return std::nullopt;
  long value = 0;
  for (const char c : digits) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > kPortMax) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return static_cast<int>(value);
}

// An IPv6 address as it stands between brackets: a zone ("%eth0") would
// need its own escaping in a URL, and no mail or update server needs one.
bool IsBracketedAddress(const std::string& inside) {
  if (inside.find('%') != std::string::npos) return false;
  const AddressForm form = Network::FormOf(inside);
  return form == AddressForm::kIpv6 || form == AddressForm::kIpv6Any;
}

}  // namespace

std::optional<HostPort> ParseHostPort(const std::string& text) {
  HostPort result;
  std::string port;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string::npos || !IsBracketedAddress(text.substr(1, close - 1))) {
      return std::nullopt;
    }
    result.host = text.substr(0, close + 1);
    const std::string rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
      if (port.empty()) return std::nullopt;
    }
  } else {
    const size_t colon = text.find(':');
    result.host = text.substr(0, colon);
    if (colon != std::string::npos) {
      port = text.substr(colon + 1);
      if (port.empty()) return std::nullopt;
    }
    const AddressForm form = Network::FormOf(result.host);
    if (form != AddressForm::kIpv4 && form != AddressForm::kHostName) return std::nullopt;
  }
  if (port.empty()) return result;
  const std::optional<int> number = ReadPort(port);
  if (!number) return std::nullopt;
  result.port = *number;
  return result;
}

std::optional<ServerAddress> ParseServerAddress(const std::string& text,
                                                std::initializer_list<const char*> schemes) {
  ServerAddress result;
  std::string rest = text;
  for (const char* name : schemes) {
    const std::string prefix = std::string(name) + "://";
    if (rest.rfind(prefix, 0) == 0) {
      result.scheme = name;
      rest = rest.substr(prefix.size());
      break;
    }
  }
  // A URL's empty path, as the earlier readings of these values took it.
  while (!rest.empty() && rest.back() == '/') rest.pop_back();
  std::optional<HostPort> address = ParseHostPort(rest);
  if (!address) return std::nullopt;
  result.address = std::move(*address);
  return result;
}

std::optional<ServerAddress> ParseProxyAddress(const std::string& text) {
  return ParseServerAddress(text, {"http", "https"});
}
