// host_port -- the one reading of "host[:port]", the form in which the mail
// server and the update servers are named.
#pragma once

#include <optional>
#include <string>

// A host and the port named beside it.
struct HostPort {
  std::string host;  // a host name, a dotted IPv4 address, or an IPv6 address
                     // in its brackets ("[2001:db8::25]"), as a URL writes it
  int port = 0;      // 1 to 65535; 0 when the text names none
};

// Reads `text` as "host", "host:port", "[v6]" or "[v6]:port". The host is a
// host name or a dotted IPv4 address (Network::FormOf), or an IPv6 address
// without a zone in brackets; the port is decimal digits for a number from
// 1 to 65535. Nothing when `text` is anything else (blanks, a scheme, a
// path, an empty or out-of-range port, a bare IPv6 address). Nothing is
// looked up; safe from any thread.
std::optional<HostPort> ParseHostPort(const std::string& text);
