// Network: host name and IPv4 address look-ups.
#include "platform/network.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstring>

namespace {

// The longest host name and label that a name lookup takes.
constexpr size_t kHostNameMax = 253;
constexpr size_t kLabelMax = 63;

bool IsLabelChar(unsigned char c) { return std::isalnum(c) || c == '-' || c == '_'; }

// Labels of letters, digits, "-" and "_" separated by single dots, none
// beginning or ending with "-"; a last label of digits alone would make a
// mistyped dotted address ("10.0.0.256") pass for a name.
bool IsHostName(const std::string& text) {
  if (text.empty() || text.size() > kHostNameMax) return false;
  size_t begin = 0;
  for (;;) {
    const size_t dot = text.find('.', begin);
    const size_t end = dot == std::string::npos ? text.size() : dot;
    const size_t length = end - begin;
    if (length == 0 || length > kLabelMax || text[begin] == '-' || text[end - 1] == '-') {
      return false;
    }
    bool digitsOnly = true;
    for (size_t i = begin; i < end; ++i) {
      const unsigned char c = static_cast<unsigned char>(text[i]);
      if (!IsLabelChar(c)) return false;
      digitsOnly = digitsOnly && std::isdigit(c);
    }
    if (dot == std::string::npos) return !digitsOnly;
    begin = dot + 1;
  }
}

}  // namespace

AddressForm Network::FormOf(const std::string& text) {
  // The look-ups below read a C string: a NUL would end the text there, and
  // "192.0.2.1\0evil" would pass for the address before it.
  if (text.find('\0') != std::string::npos) return AddressForm::kNone;
  struct in_addr v4 {};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return AddressForm::kIpv4;
  const size_t percent = text.find('%');
  if (percent != std::string::npos) {
    // A zone names an interface: the same characters as a label.
    const std::string zone = text.substr(percent + 1);
    if (zone.empty()) return AddressForm::kNone;
    for (unsigned char c : zone) {
      if (!IsLabelChar(c) && c != '.') return AddressForm::kNone;
    }
  }
  struct in6_addr v6 {};
  if (inet_pton(AF_INET6, text.substr(0, percent).c_str(), &v6) == 1) {
    return std::memcmp(&v6, &in6addr_any, sizeof v6) == 0 ? AddressForm::kIpv6Any
                                                          : AddressForm::kIpv6;
  }
  return IsHostName(text) ? AddressForm::kHostName : AddressForm::kNone;
}

std::string Network::getHostName() {
  char buffer[512] = {};
  if (gethostname(buffer, sizeof(buffer) - 1) != 0) return "";
  return buffer;
}

std::string Network::getHostAddrByName(const std::string& name) {
  const AddressForm form = FormOf(name);
  if (form == AddressForm::kIpv4) return name;
  // Anything but a name (an IPv6 address, a mistyped dotted one) has no
  // IPv4 address to find, and a resolver is never asked about it.
  if (form != AddressForm::kHostName) return "";
  struct addrinfo hints {};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* result = nullptr;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &result) != 0 || !result) return "";
  char text[INET_ADDRSTRLEN] = {};
  const auto* addr = reinterpret_cast<const struct sockaddr_in*>(result->ai_addr);
  std::string answer;
  if (inet_ntop(AF_INET, &addr->sin_addr, text, sizeof(text))) answer = text;
  freeaddrinfo(result);
  return answer;
}

void Network::getHostAddrs(std::vector<std::string>& out) {
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return;
  for (struct ifaddrs* it = list; it; it = it->ifa_next) {
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
    if (!(it->ifa_flags & IFF_UP) || (it->ifa_flags & IFF_LOOPBACK)) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* addr = reinterpret_cast<const struct sockaddr_in*>(it->ifa_addr);
    if (inet_ntop(AF_INET, &addr->sin_addr, text, sizeof(text))) out.push_back(text);
  }
  freeifaddrs(list);
}
