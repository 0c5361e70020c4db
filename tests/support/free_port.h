// FreePort -- a port for a server that a test starts itself on loopback.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <stdexcept>

namespace testsupport {

// A port that nobody uses right now on any address, chosen at random below
// the kernel's ephemeral range (32768 and up by default). Outgoing
// connections take their local ports from that range, so with many tests
// connecting at once a port taken from it could be in use by a client by the
// time a server binds it to every address ("Address already in use"). Another
// test may still pick the same port in the short window before it is bound;
// the random choice over some 12,000 ports makes that rare.
inline int FreePort() {
  constexpr int kFirst = 20000;
  constexpr int kLast = 32767;
  static std::mt19937 pick{std::random_device{}()};
  std::uniform_int_distribution<int> ports(kFirst, kLast);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const int port = ports(pick);
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    const bool free = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    if (free) return port;
  }
  throw std::runtime_error("no free port for a test server");
}

}  // namespace testsupport
