// Network -- host name and IPv4 address look-ups.
#pragma once

#include <string>
#include <vector>

// Stateless; the process keeps one object for the program's entry, and the
// look-ups are also callable as static members from any thread.
class Network {
 public:
  Network() = default;
  ~Network() = default;

  // This machine's host name (gethostname), empty when it cannot be read.
  static std::string getHostName();

  // The first IPv4 address of `name` in dotted form ("127.0.0.1"); a dotted
  // address is returned as it is. The empty text for an empty or
  // unresolvable name.
  static std::string getHostAddrByName(const std::string& name);

  // Appends the IPv4 addresses of this machine's interfaces that are up,
  // loopback excluded, in interface order.
  static void getHostAddrs(std::vector<std::string>& out);
};
