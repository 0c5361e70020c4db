// connection_peer.cc -- the peer's address, whether it is this machine, and the owner of a local
// peer's socket from the kernel's socket tables.
#include "platform/connection_peer.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "platform/privileges.h"
#include "platform/unique_fd.h"

namespace {

// The kernel's answer must come within this time; the accept loop waits
// for it.
constexpr int kSockDiagWaitMs = 1000;

// One end of a TCP connection. An IPv4-mapped IPv6 address is kept as
// IPv4: the kernel lists the socket of either family under those addresses.
struct Endpoint {
  int family = 0;                  // AF_INET or AF_INET6; 0 when unknown
  unsigned char address[16] = {};  // 4 bytes used for AF_INET, network order
  uint16_t port = 0;               // network order
};

Endpoint EndpointOf(const sockaddr_storage& storage) {
  Endpoint end;
  if (storage.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&storage);
    end.family = AF_INET;
    std::memcpy(end.address, &v4->sin_addr, 4);
    end.port = v4->sin_port;
  } else if (storage.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&storage);
    end.port = v6->sin6_port;
    if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
      end.family = AF_INET;
      std::memcpy(end.address, v6->sin6_addr.s6_addr + 12, 4);
    } else {
      end.family = AF_INET6;
      std::memcpy(end.address, v6->sin6_addr.s6_addr, 16);
    }
  }
  return end;
}

bool IsLoopback(const Endpoint& end) {
  if (end.family == AF_INET) return end.address[0] == 127;
  if (end.family == AF_INET6) {
    in6_addr v6;
    std::memcpy(&v6, end.address, 16);
    return IN6_IS_ADDR_LOOPBACK(&v6);
  }
  return false;
}

bool SameAddress(const Endpoint& a, const Endpoint& b) {
  return a.family == b.family &&
         std::memcmp(a.address, b.address, a.family == AF_INET ? 4 : 16) == 0;
}

// The addresses of every interface of this machine, up or not (a peer can
// only come from one that is up, and counting one that is down as ours
// grants nothing: its owner must still be found), read again once the list
// is kOwnAddressesMaxAgeMs old. An address added within that time counts
// as remote until then (by its address, and never as root), one removed as
// local (its peer's owner is not found, so it shares kUnknownLocalOwner):
// either way no one gains a share or a right.
class OwnAddresses {
 public:
  bool Contains(const Endpoint& end) {
    std::lock_guard<std::mutex> guard(lock_);
    const auto now = std::chrono::steady_clock::now();
    if (!read_ || now - readAt_ >= std::chrono::milliseconds(kOwnAddressesMaxAgeMs)) Read(now);
    for (const Endpoint& own : list_) {
      if (SameAddress(own, end)) return true;
    }
    return false;
  }

 private:
  void Read(std::chrono::steady_clock::time_point now) {
    ifaddrs* interfaces = nullptr;
    // Unreadable (out of descriptors, say): the last list stays for another
    // while, rather than every accepted connection asking again.
    readAt_ = now;
    read_ = true;
    if (getifaddrs(&interfaces) != 0) return;
    list_.clear();
    for (const ifaddrs* it = interfaces; it != nullptr; it = it->ifa_next) {
      if (it->ifa_addr == nullptr) continue;
      const int family = it->ifa_addr->sa_family;
      if (family != AF_INET && family != AF_INET6) continue;
      sockaddr_storage storage{};
      std::memcpy(&storage, it->ifa_addr,
                  family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
      list_.push_back(EndpointOf(storage));
    }
    freeifaddrs(interfaces);
  }

  std::mutex lock_;  // protects list_, readAt_ and read_; taken alone
  std::vector<Endpoint> list_;
  std::chrono::steady_clock::time_point readAt_;
  bool read_ = false;
};

// A peer on this machine: a loopback address or one of its own.
bool IsLocal(const Endpoint& end) {
  static OwnAddresses own;
  return IsLoopback(end) || own.Contains(end);
}

std::string AddressText(const Endpoint& end) {
  char text[INET6_ADDRSTRLEN] = {};
  if (end.family == 0 || !inet_ntop(end.family, end.address, text, sizeof text)) return "";
  return text;
}

// The two ends of the connection `fd`: its own and its peer's.
bool EndsOf(int fd, Endpoint& local, Endpoint& peer) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return false;
  local = EndpointOf(storage);
  storage = {};
  length = sizeof storage;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return false;
  peer = EndpointOf(storage);
  return local.family != 0 && local.family == peer.family;
}

// What the kernel lists for one socket.
struct Listed {
  uint32_t uid = 0;
  uint64_t inode = 0;  // 0: no process holds the socket any more
  int state = 0;
};

// Only a socket that a process still holds reports its real owner; a
// closed one (inode 0) and a TIME_WAIT entry report root.
std::optional<uint32_t> OwnerOf(const Listed& listed) {
  if (listed.inode == 0 || listed.state == TCP_TIME_WAIT) return std::nullopt;
  return listed.uid;
}

// The outcome of one look-up: found (with its entry), not listed, or the
// source could not be asked.
enum class Lookup { kFound, kNotListed, kFailed };

// Asks NETLINK_SOCK_DIAG for the one socket whose own end is `own` and
// whose other end is `other`.
Lookup AskSockDiag(const Endpoint& own, const Endpoint& other, Listed& out,
                   PeerOwnerQueries& queries) {
  const int sock = queries.Socket();
  if (sock < 0) return Lookup::kFailed;
  const uint32_t seq = queries.NextSeq();
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = seq;
  message.request.sdiag_family = static_cast<uint8_t>(own.family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  message.request.id.idiag_sport = own.port;
  message.request.id.idiag_dport = other.port;
  const size_t bytes = own.family == AF_INET ? 4 : 16;
  std::memcpy(message.request.id.idiag_src, own.address, bytes);
  std::memcpy(message.request.id.idiag_dst, other.address, bytes);
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(sock, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
             sizeof kernel) != static_cast<ssize_t>(sizeof message)) {
    queries.Reset();
    return Lookup::kFailed;
  }
  // The kernel answers a question about one socket with one datagram.
  alignas(nlmsghdr) char buffer[8192];
  const ssize_t got = recv(sock, buffer, sizeof buffer, 0);
  if (got <= 0) {
    // Timed out: its answer may still come, and must not be taken for the
    // next question's.
    queries.Reset();
    return Lookup::kFailed;
  }
  size_t left = static_cast<size_t>(got);
  for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
    if (h->nlmsg_seq != seq) continue;
    // Not listed, or no TCP diagnostics in this kernel: both answer
    // ENOENT, so the tables in /proc decide.
    if (h->nlmsg_type == NLMSG_ERROR) return Lookup::kFailed;
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      continue;
    }
    const auto* entry = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    // The kernel matched the addresses; the ports say it is the one asked for.
    if (entry->id.idiag_sport != own.port || entry->id.idiag_dport != other.port) continue;
    out.uid = entry->idiag_uid;
    out.inode = entry->idiag_inode;
    out.state = entry->idiag_state;
    return Lookup::kFound;
  }
  return Lookup::kFailed;
}

// An address and port as /proc/net/tcp (`mapped` false, IPv4 only) or
// /proc/net/tcp6 writes them: each 32-bit word of the address as the
// machine holds it, in upper-case hexadecimal, then ":" and the port.
std::string ProcNetText(const Endpoint& end, bool mapped) {
  unsigned char address[16] = {};
  size_t words = 4;
  if (end.family == AF_INET && !mapped) {
    std::memcpy(address, end.address, 4);
    words = 1;
  } else if (end.family == AF_INET) {
    address[10] = address[11] = 0xff;
    std::memcpy(address + 12, end.address, 4);
  } else {
    std::memcpy(address, end.address, 16);
  }
  std::string text;
  char piece[16];
  for (size_t i = 0; i < words; ++i) {
    uint32_t word;
    std::memcpy(&word, address + 4 * i, 4);
    std::snprintf(piece, sizeof piece, "%08X", word);
    text += piece;
  }
  std::snprintf(piece, sizeof piece, ":%04X", ntohs(end.port));
  return text + piece;
}

// Looks the socket up in one of the tables of /proc/net.
Lookup AskProcNet(const char* table, const Endpoint& own, const Endpoint& other, bool mapped,
                  Listed& out) {
  std::ifstream in(table);
  if (!in) return Lookup::kFailed;
  const std::string wantOwn = ProcNetText(own, mapped);
  const std::string wantOther = ProcNetText(other, mapped);
  std::string line;
  std::getline(in, line);  // the column titles
  while (std::getline(in, line)) {
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode)) {
      continue;
    }
    if (local != wantOwn || remote != wantOther) continue;
    out.state = static_cast<int>(std::strtol(state.c_str(), nullptr, 16));
    out.uid = static_cast<uint32_t>(std::strtoul(uid.c_str(), nullptr, 10));
    out.inode = std::strtoull(inode.c_str(), nullptr, 10);
    return Lookup::kFound;
  }
  return Lookup::kNotListed;
}

Lookup AskProcNet(const Endpoint& own, const Endpoint& other, Listed& out) {
  if (own.family == AF_INET6) return AskProcNet("/proc/net/tcp6", own, other, false, out);
  // An IPv4 connection made by an IPv6 socket is listed in tcp6 with
  // mapped addresses.
  const Lookup v4 = AskProcNet("/proc/net/tcp", own, other, false, out);
  if (v4 == Lookup::kFound) return v4;
  const Lookup v6 = AskProcNet("/proc/net/tcp6", own, other, true, out);
  return v6 == Lookup::kFound || v4 == Lookup::kFailed ? v6 : v4;
}

// The owner of the socket at `peer` (on this machine) whose other end is
// `local`, asked on `queries` or, without them, on a socket of its own.
std::optional<uint32_t> OwnerOfPeer(const Endpoint& local, const Endpoint& peer,
                                    PeerOwnerSource source, PeerOwnerQueries* queries) {
  // The peer's socket has the peer's end as its own and ours as its other.
  Listed listed;
  Lookup found = Lookup::kFailed;
  if (source != PeerOwnerSource::kProcNet) {
    PeerOwnerQueries ownQueries;
    found = AskSockDiag(peer, local, listed, queries != nullptr ? *queries : ownQueries);
  }
  if (found == Lookup::kFailed && source != PeerOwnerSource::kSockDiag) {
    found = AskProcNet(peer, local, listed);
  }
  if (found != Lookup::kFound) return std::nullopt;
  return OwnerOf(listed);
}

}  // namespace

std::string ConnectionPeer::Key() const {
  // A local peer whose socket no process holds any more (it closed at
  // once) or whose owner the kernel would not tell: by its address, one
  // user could take a share for each of the 16 million loopback addresses,
  // and such a peer is never served as anyone in particular. All of them
  // share one key instead.
  if (local) return uid ? "uid " + std::to_string(*uid) : kUnknownLocalOwner;
  in6_addr v6;
  if (inet_pton(AF_INET6, address.c_str(), &v6) != 1) return address;
  std::memset(v6.s6_addr + 8, 0, 8);
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, &v6, text, sizeof text);
  return std::string(text) + "/64";
}

bool ConnectionPeer::IsRootOrOwnUser() const { return local && uid && ::IsRootOrOwnUser(*uid); }

std::string ConnectionPeer::Describe() const {
  if (!local) return address;
  return address + (uid ? " (uid " + std::to_string(*uid) + ")" : " (owner unknown)");
}

PeerOwnerQueries::PeerOwnerQueries() = default;
PeerOwnerQueries::~PeerOwnerQueries() = default;

int PeerOwnerQueries::Socket() {
  if (fd_.valid()) return fd_.get();
  fd_.reset(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd_.valid()) return -1;
  timeval wait{kSockDiagWaitMs / 1000, (kSockDiagWaitMs % 1000) * 1000};
  setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  return fd_.get();
}

void PeerOwnerQueries::Open() { Socket(); }

void PeerOwnerQueries::Reset() { fd_.reset(); }

std::optional<uint32_t> LocalPeerOwner(int fd, PeerOwnerSource source) {
  Endpoint local;
  Endpoint peer;
  if (!EndsOf(fd, local, peer) || !IsLocal(peer)) return std::nullopt;
  return OwnerOfPeer(local, peer, source, nullptr);
}

ConnectionPeer DescribeConnectionPeer(int fd, PeerOwnerQueries* queries) {
  ConnectionPeer described;
  Endpoint local;
  Endpoint peer;
  if (!EndsOf(fd, local, peer)) return described;
  described.address = AddressText(peer);
  described.local = IsLocal(peer);
  // A remote peer costs no request to the kernel.
  if (described.local) {
    described.uid = OwnerOfPeer(local, peer, PeerOwnerSource::kAny, queries);
  }
  return described;
}
