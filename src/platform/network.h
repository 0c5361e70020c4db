// Network -- host name and IPv4 address look-ups.
#pragma once

#include <string>
#include <vector>

// What a text given as a listening address is, by its form alone (nothing
// is looked up).
enum class AddressForm {
  kIpv4,      // dotted IPv4, four decimal parts ("192.0.2.1", "0.0.0.0")
  kIpv6,      // an IPv6 address, with an optional zone ("fe80::1%eth0")
  kIpv6Any,   // the IPv6 any-address ("::" or another spelling of it)
  kHostName,  // a host name: labels of letters, digits, "-" and "_", the last
              // not all digits (so "127.0.0.300" is none)
  kNone,      // anything else, the empty text and any text with a NUL or
              // another control character included
};

// Stateless; the process keeps one object for the program's entry, and the
// look-ups are also callable as static members from any thread.
class Network {
 public:
  Network() = default;
  ~Network() = default;

  // The form of `text`; safe from any thread.
  static AddressForm FormOf(const std::string& text);

  // This machine's host name (gethostname), empty when it cannot be read.
  static std::string getHostName();

  // The first IPv4 address of `name` in dotted form ("127.0.0.1"); a dotted
  // address is returned as it is. The empty text for an empty or
  // unresolvable name, and, without a look-up, for a text that is neither a
  // dotted address nor a host name (FormOf).
  static std::string getHostAddrByName(const std::string& name);

  // Appends the IPv4 addresses of this machine's interfaces that are up,
  // loopback excluded, in interface order.
  static void getHostAddrs(std::vector<std::string>& out);
};
