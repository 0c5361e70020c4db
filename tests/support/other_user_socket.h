// other_user_socket.h -- TCP sockets that another local user owns, for tests of who may connect and
// of each user's share.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "other_user.h"

namespace testsupport {

// True when this machine has IPv6 on loopback (::1 can be bound), so that
// tests may use it.
inline bool HasIpv6Loopback() {
  const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return bound;
}

// A TCP socket of `family` (close-on-exec) that the kernel lists as
// `uid`'s, whoever uses it afterwards: it is made while the calling
// thread's file-system user is `uid` (a change of that thread only). -1
// when that user cannot be taken on or no socket can be made.
inline int SocketOwnedBy(uint32_t uid, int family) {
  const uint32_t previous = static_cast<uint32_t>(setfsuid(uid));
  // setfsuid answers the previous value: a second call tells whether the
  // first took effect.
  const bool changed = static_cast<uint32_t>(setfsuid(uid)) == uid;
  const int fd = changed ? socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
  setfsuid(previous);
  return fd;
}

// Connects to `address`:`port` (IPv4 or IPv6 text; an IPv4 address with
// `family` AF_INET6 is connected to in its mapped form ::ffff:a.b.c.d) from
// a socket that `uid` owns. Returns the connected descriptor, which the
// caller closes; -1 when that fails. With `closeAfter` given, sends those
// bytes and closes the socket instead: the result is then 0 on success.
inline int ConnectAs(uint32_t uid, const std::string& address, uint16_t port, int family = 0,
                     const std::string& closeAfter = "") {
  sockaddr_storage target{};
  socklen_t length = 0;
  in_addr v4{};
  in6_addr v6{};
  const bool isV4 = inet_pton(AF_INET, address.c_str(), &v4) == 1;
  if (isV4 && family != AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in*>(&target);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    a->sin_addr = v4;
    length = sizeof *a;
  } else {
    if (isV4) {
      v6.s6_addr[10] = v6.s6_addr[11] = 0xff;
      std::memcpy(v6.s6_addr + 12, &v4, 4);
    } else if (inet_pton(AF_INET6, address.c_str(), &v6) != 1) {
      return -1;
    }
    auto* a = reinterpret_cast<sockaddr_in6*>(&target);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    a->sin6_addr = v6;
    length = sizeof *a;
  }
  const int fd = SocketOwnedBy(uid, target.ss_family);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&target), length) != 0) {
    close(fd);
    return -1;
  }
  if (closeAfter.empty()) return fd;
  const bool sent = send(fd, closeAfter.data(), closeAfter.size(), MSG_NOSIGNAL) ==
                    static_cast<ssize_t>(closeAfter.size());
  close(fd);
  return sent ? 0 : -1;
}

}  // namespace testsupport
