// host_port -- the one reading of "host[:port]", the form in which the mail
// server, the proxy and the update servers are named.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>

// A host and the port named beside it.
struct HostPort {
  std::string host;  // a host name, a dotted IPv4 address, or an IPv6 address
                     // in its brackets ("[2001:db8::25]"), as a URL writes it
  int port = 0;      // 1 to 65535; 0 when the text names none
};

// A server named with the scheme written in front of it, or none.
struct ServerAddress {
  std::string scheme;  // the one written before "://"; empty when none is
  HostPort address;
};

// Reads `text` as "host", "host:port", "[v6]" or "[v6]:port". The host is a
// host name or a dotted IPv4 address (Network::FormOf), or an IPv6 address
// without a zone in brackets; the port is decimal digits for a number from
// 1 to 65535. Nothing when `text` is anything else (blanks, a NUL or another
// control character anywhere, a scheme, a login, a path, an empty or
// out-of-range port, a bare IPv6 address). Nothing is looked up; safe from
// any thread.
std::optional<HostPort> ParseHostPort(const std::string& text);

// Reads `text` as ParseHostPort's "host[:port]" with one of `schemes` and
// "://" in front of it or none, and "/" after it or none: the form of a
// server that only a scheme, a host and a port describe (the mail server,
// the proxy). Schemes are compared as written, so "SMTPS://" is none of
// "smtps". Nothing when `text` is anything else (another scheme, a login
// written before the host, a path). Safe from any thread.
std::optional<ServerAddress> ParseServerAddress(const std::string& text,
                                                std::initializer_list<const char*> schemes);

// The proxy of the downloads: ParseServerAddress with the schemes the
// downloads can use for a proxy ("http", "https"). Its login and password
// have options of their own and are never part of it.
std::optional<ServerAddress> ParseProxyAddress(const std::string& text);
