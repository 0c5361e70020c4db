// connection_peer.h -- who is at the other end of an accepted TCP connection: its address and, when
// it is this machine, the user who owns its socket.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// The other end of an accepted TCP connection.
struct ConnectionPeer {
  // The peer's address as text: dotted IPv4 ("127.0.0.1"; an IPv4-mapped
  // IPv6 address is written this way too) or IPv6 ("::1"). Empty when it
  // cannot be read.
  std::string address;
  // The address is a loopback one (127.0.0.0/8, ::1, or 127.x mapped into
  // IPv6): the peer is a process of this machine.
  bool loopback = false;
  // The user that owns the peer's socket. Known only for a loopback peer
  // whose socket is still open in the process that made it (see
  // LoopbackPeerOwner).
  std::optional<uint32_t> uid;

  // The name under which this peer's connections and failed log-ins are
  // counted: "uid N" for a loopback peer whose owner is known (every local
  // user shares 127.0.0.1, so by address one user could use up another's
  // share), the address otherwise.
  std::string Key() const;
  // True when the peer is a process of this machine whose socket belongs
  // to root or to this process's effective user (IsRootOrOwnUser).
  bool IsRootOrOwnUser() const;
  // The peer for a log line: "192.0.2.7", "127.0.0.1 (uid 1000)" or
  // "127.0.0.1 (owner unknown)".
  std::string Describe() const;
};

// Where LoopbackPeerOwner may look.
enum class PeerOwnerSource {
  kAny,       // the kernel's socket diagnostics, else the tables in /proc/net
  kSockDiag,  // only the NETLINK_SOCK_DIAG interface
  kProcNet,   // only /proc/net/tcp and /proc/net/tcp6
};

// The user that owns the other end of the connected TCP socket `fd`, when
// that end is a socket of this machine: the kernel's entry for the socket
// whose own address and port are `fd`'s peer and whose peer is `fd`'s own
// (IPv4, IPv6 and IPv4-mapped addresses alike). Empty when the peer is not
// on loopback, when no such socket is listed, and when the one listed no
// longer belongs to a process (closed by its owner, or already in
// TIME_WAIT): the kernel reports such a socket as root's, whoever made it.
// Never throws; waits at most about a second for the kernel's answer.
std::optional<uint32_t> LoopbackPeerOwner(int fd, PeerOwnerSource source = PeerOwnerSource::kAny);

// Describes the peer of the connected TCP socket `fd` (the owner only for
// a loopback peer). Never throws.
ConnectionPeer DescribeConnectionPeer(int fd);
