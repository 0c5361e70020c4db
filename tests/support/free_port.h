// FreePort -- a port for a server that a test starts itself on loopback.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <random>
#include <stdexcept>
#include <string>

namespace testsupport {

// True when no other test has claimed `port`: this process claims it then,
// until it ends, by binding a socket of its own to an abstract name of the
// port (the name goes with the process: nothing is left behind). Without
// such a socket nothing is claimed, and the port is left to the bind's probe.
inline bool ClaimPort(int port) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string name = "qem-test-port-" + std::to_string(port);
  name.copy(addr.sun_path + 1, sizeof addr.sun_path - 2);  // sun_path[0] == 0: abstract
  const socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), size) != 0) {
    close(fd);
    return false;
  }
  return true;  // kept open: the claim lasts as long as the process
}

// True when nobody uses `port` right now on any address.
inline bool PortIsFree(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool free = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return free;
}

// The first of `count` consecutive ports that nobody uses right now on any
// address (for a program that takes its ports as one number and the ones
// after it), chosen at random below the kernel's ephemeral range (32768 and
// up by default). Outgoing connections take their local ports from that
// range, so with many tests connecting at once a port taken from it could
// be in use by a client by the time a server binds it to every address
// ("Address already in use"). Another test may still pick the same port in
// the short window before it is bound; the random choice over some 12,000
// ports makes that rare, and each port is claimed (ClaimPort) by the test
// process it is handed to, so that no other test, nor this one again, picks
// it while its server is yet to bind it.
inline int FreePorts(int count) {
  constexpr int kFirst = 20000;
  constexpr int kLast = 32767;
  static std::mt19937 pick{std::random_device{}()};
  std::uniform_int_distribution<int> ports(kFirst, kLast - count + 1);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const int first = ports(pick);
    int free = 0;
    while (free < count && PortIsFree(first + free)) ++free;
    if (free < count) continue;
    // Claimed all or none: a run of which another test claimed a port is
    // no run, and what this one claimed of it stays unused.
    int claimed = 0;
    while (claimed < count && ClaimPort(first + claimed)) ++claimed;
    if (claimed == count) return first;
  }
  throw std::runtime_error("no free port for a test server");
}

// A port that nobody uses right now on any address (see FreePorts).
inline int FreePort() { return FreePorts(1); }

}  // namespace testsupport
