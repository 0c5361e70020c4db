// Network -- host name and IPv4 address look-ups, and the peer check of an
// accepted connection.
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

  // True when the peer of the connected socket `fd` has a loopback address
  // (127.0.0.0/8, ::1, or an IPv4-mapped 127.x address): the connection
  // comes from this machine. False for any other peer and when the peer
  // cannot be read.
  static bool IsLoopbackPeer(int fd);
};
