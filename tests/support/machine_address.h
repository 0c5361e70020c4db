// machine_address.h -- an address of this machine that is not a loopback one, for tests of
// connections that come from the machine through its own network address.
#pragma once

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace testsupport {

// The first address of `family` (AF_INET or AF_INET6) that an interface of
// this machine carries, other than a loopback or link-local one; "" when
// there is none.
inline std::string ListedMachineAddress(int family) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "";
  std::string found;
  for (const ifaddrs* it = list; it != nullptr && found.empty(); it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != family) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (family == AF_INET) {
      const in_addr a = reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr;
      if ((ntohl(a.s_addr) >> 24) == 127) continue;
      inet_ntop(AF_INET, &a, text, sizeof text);
    } else {
      const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr)->sin6_addr;
      if (IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_LINKLOCAL(&a) || IN6_IS_ADDR_V4MAPPED(&a)) {
        continue;
      }
      inet_ntop(AF_INET6, &a, text, sizeof text);
    }
    found = text;
  }
  freeifaddrs(list);
  return found;
}

// An address of `family` of this machine that is not a loopback one
// (ListedMachineAddress). On a machine that has none, the calling thread,
// and whatever it starts from then on (threads, the daemon), moves into a
// network namespace of its own whose loopback interface is up and carries
// 192.0.2.2 and fd00::2 besides, so that a test still goes through a
// machine's own address, and never leaves the machine; that address is
// returned. Call it before anything that the test connects to is started.
// "" when neither works (not root, or no `ip` command): the test must fail
// then, not pass unchecked.
inline std::string MachineAddress(int family) {
  const std::string listed = ListedMachineAddress(family);
  if (!listed.empty() || geteuid() != 0) return listed;
  if (unshare(CLONE_NEWNET) != 0) return "";
  if (std::system("ip link set lo up && ip addr add 192.0.2.2/32 dev lo") != 0) return "";
  // Without IPv6 in the namespace, only the IPv4 address is there.
  [[maybe_unused]] const int v6 = std::system("ip -6 addr add fd00::2/128 dev lo 2>/dev/null");
  return ListedMachineAddress(family);
}

}  // namespace testsupport
