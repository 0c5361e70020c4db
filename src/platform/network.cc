// Network: host name and IPv4 address look-ups.
#include "platform/network.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

std::string Network::getHostName() {
  char buffer[512] = {};
  if (gethostname(buffer, sizeof(buffer) - 1) != 0) return "";
  return buffer;
}

std::string Network::getHostAddrByName(const std::string& name) {
  if (name.empty()) return "";
  struct in_addr numeric {};
  if (inet_pton(AF_INET, name.c_str(), &numeric) == 1) return name;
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
