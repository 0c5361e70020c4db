// connection_peer.h -- who is at the other end of an accepted TCP connection: its address and, when
// it is this machine, the user who owns its socket.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/unique_fd.h"

// The other end of an accepted TCP connection.
struct ConnectionPeer {
  // The key of every local peer whose owner cannot be told (see Key).
  static constexpr const char* kUnknownLocalOwner = "local, owner unknown";

  // The peer's address as text: dotted IPv4 ("127.0.0.1"; an IPv4-mapped
  // IPv6 address is written this way too) or IPv6 ("::1"). Empty when it
  // cannot be read.
  std::string address;
  // The peer is a process of this machine: its address is a loopback one
  // (127.0.0.0/8, ::1, or either mapped into IPv6) or one of the machine's
  // own addresses (any interface, IPv4 or IPv6).
  bool local = false;
  // The user that owns the peer's socket. Known only for a local peer
  // whose socket is still open in the process that made it (see
  // LocalPeerOwner).
  std::optional<uint32_t> uid;

  // Who the client is: the one name under which its connections, failed
  // log-ins and refusals are counted, by every listener and table. "uid N"
  // for a local peer whose owner is known (every local user shares the
  // machine's addresses, so by address one user could use up another's
  // share); kUnknownLocalOwner for a local peer whose owner is not; "<the
  // first 64 bits>::/64" for a remote IPv6 peer (a host is given a whole
  // /64, so by address one host would be countless clients); the address
  // for a remote IPv4 peer; "" when the address is unknown.
  std::string Key() const;
  // True when the peer is a process of this machine whose socket belongs
  // to root or to this process's effective user (IsRootOrOwnUser).
  bool IsRootOrOwnUser() const;
  // The peer for a log line: "192.0.2.7", "127.0.0.1 (uid 1000)" or
  // "127.0.0.1 (owner unknown)".
  std::string Describe() const;
};

// Where LocalPeerOwner may look.
enum class PeerOwnerSource {
  kAny,       // the kernel's socket diagnostics, else the tables in /proc/net
  kSockDiag,  // only the NETLINK_SOCK_DIAG interface
  kProcNet,   // only /proc/net/tcp and /proc/net/tcp6
};

// The user that owns the other end of the connected TCP socket `fd`, when
// that end is a socket of this machine: the kernel's entry for the socket
// whose own address and port are `fd`'s peer and whose peer is `fd`'s own
// (IPv4, IPv6 and IPv4-mapped addresses alike). Empty when the peer's
// address is neither loopback nor one of the machine's own, when no such
// socket is listed, and when the one listed no longer belongs to a process
// (closed by its owner, or already in TIME_WAIT): the kernel reports such a
// socket as root's, whoever made it. Never throws; waits at most about a
// second for the kernel's answer.
std::optional<uint32_t> LocalPeerOwner(int fd, PeerOwnerSource source = PeerOwnerSource::kAny);

// A line to the kernel's socket diagnostics (NETLINK_SOCK_DIAG) kept open
// for the owner look-ups of one thread at a time, such as a listener's
// accept loop: opening and closing one takes about as long as a look-up
// itself (some 10 us each). Opened with Open, or at its first look-up;
// closed with the object, and after a look-up that failed, so that a late
// answer is never taken for the next question's.
class PeerOwnerQueries {
 public:
  PeerOwnerQueries();
  ~PeerOwnerQueries();
  PeerOwnerQueries(const PeerOwnerQueries&) = delete;
  PeerOwnerQueries& operator=(const PeerOwnerQueries&) = delete;

  // Opens the line now rather than at the first look-up. Never throws: a
  // line that cannot be opened is tried again at each look-up.
  void Open();

  // For the look-ups: the open socket (-1 when none can be opened), the
  // number of the next question, and closing after a failure.
  int Socket();
  uint32_t NextSeq() { return ++seq_; }
  void Reset();

 private:
  UniqueFd fd_;
  uint32_t seq_ = 0;
};

// Describes the peer of the connected TCP socket `fd`. The owner is looked
// up (one request to the kernel, on `queries` when given) only for a local
// peer; whether the address is one of the machine's own is read from a
// list of its interfaces' that is at most kOwnAddressesMaxAgeMs old. Never
// throws.
ConnectionPeer DescribeConnectionPeer(int fd, PeerOwnerQueries* queries = nullptr);

// How long DescribeConnectionPeer uses a list of the machine's own
// addresses before it reads them again: reading them takes about as long
// as serving a small request, too long for every accepted connection.
constexpr int kOwnAddressesMaxAgeMs = 1000;
