// remote_network.h -- remote clients for tests of the running daemon: a network namespace behind a
// veth pair, whose IPv6 addresses live only there and on this machine's end of the pair.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// A network namespace of the test's own, named after its process, joined
// to this machine by a veth pair. This machine's end carries HostAddress();
// the namespace takes every address of ClientAddress(0..32767) (one /64
// each, all inside one /48 derived from the process id) without adding
// them one by one. For listeners of IPv4 only, the pair also joins
// HostAddress4() and ClientAddress4(), a point-to-point pair in the
// benchmarking range. Nothing is routed beyond the pair. Removed with the
// object. Needs root, the `ip` command and IPv6; SkipReason() says what was
// missing.
class RemoteNetwork {
 public:
  RemoteNetwork() {
    static std::atomic<int> made{0};
    const unsigned id = static_cast<unsigned>(getpid()) * 4u + static_cast<unsigned>(made++ % 4);
    char text[64];
    std::snprintf(text, sizeof text, "fd5e:%x:%x", (id >> 16) & 0xffff, id & 0xffff);
    prefix_ = text;
    namespace_ = "qem-rc-" + std::to_string(id);
    hostEnd_ = "qrc" + std::to_string(id) + "h";
    clientEnd_ = "qrc" + std::to_string(id) + "n";
    // 198.18.0.0/15 holds a pair for each id of a process id below 32768.
    const unsigned pair = (static_cast<unsigned>(getpid()) * 2u + id % 2u) & 0xffffu;
    std::snprintf(text, sizeof text, "198.%u.%u.%u", 18 + (pair >> 15), (pair >> 7) & 0xff,
                  (pair & 0x7f) * 2);
    host4_ = text;
    std::snprintf(text, sizeof text, "198.%u.%u.%u", 18 + (pair >> 15), (pair >> 7) & 0xff,
                  (pair & 0x7f) * 2 + 1);
    client4_ = text;
    if (geteuid() != 0) {
      skip_ = "needs root to make a network namespace";
      return;
    }
    if (std::ifstream("/proc/net/if_inet6").peek() == std::ifstream::traits_type::eof()) {
      skip_ = "IPv6 is off on this machine";
      return;
    }
    if (!Run("ip netns add " + namespace_)) {
      skip_ = "the kernel refused a network namespace (ip netns add " + namespace_ + ")";
      return;
    }
    made_ = true;
    const std::string ns = "ip -n " + namespace_ + " ";
    const bool ok =
        Run("ip link add " + hostEnd_ + " type veth peer name " + clientEnd_ + " netns " +
            namespace_) &&
        Run("ip addr add " + HostAddress() + "/64 dev " + hostEnd_ + " nodad") &&
        Run("ip link set " + hostEnd_ + " up") &&
        Run(ns + "addr add " + prefix_ + ":ffff::2/64 dev " + clientEnd_ + " nodad") &&
        Run(ns + "link set " + clientEnd_ + " up") && Run(ns + "link set lo up") &&
        // Every address of the lower half of the /48 is the namespace's own,
        // and a socket there may bind one that no interface carries.
        Run(ns + "route add local " + prefix_ + "::/49 dev lo") &&
        Run("ip netns exec " + namespace_ + " sysctl -qw net.ipv6.ip_nonlocal_bind=1") &&
        Run("ip route add " + prefix_ + "::/49 via " + prefix_ + ":ffff::2 dev " + hostEnd_) &&
        Run("ip addr add " + host4_ + " peer " + client4_ + " dev " + hostEnd_) &&
        Run(ns + "addr add " + client4_ + " peer " + host4_ + " dev " + clientEnd_);
    if (!ok) skip_ = "the veth pair of " + namespace_ + " could not be set up";
  }
  ~RemoteNetwork() {
    // Removing the namespace removes its end of the pair, and with it ours
    // and our route.
    if (made_) Run("ip netns del " + namespace_);
  }
  RemoteNetwork(const RemoteNetwork&) = delete;
  RemoteNetwork& operator=(const RemoteNetwork&) = delete;

  // Empty when the network is there; otherwise why it is not.
  const std::string& SkipReason() const { return skip_; }

  // This machine's end of the pair, where the daemon is reached.
  std::string HostAddress() const { return prefix_ + ":ffff::1"; }
  // The IPv4 pair: this machine's end and the namespace's one address.
  const std::string& HostAddress4() const { return host4_; }
  const std::string& ClientAddress4() const { return client4_; }
  // A client address in a /64 of its own for each `n` below 32768.
  std::string ClientAddress(int n) const {
    char text[16];
    std::snprintf(text, sizeof text, ":%x::1", n);
    return prefix_ + text;
  }
  // The /64 of ClientAddress(n), as the daemon names a remote client.
  std::string ClientKey(int n) const {
    char text[16];
    std::snprintf(text, sizeof text, ":%x::/64", n);
    return prefix_ + text;
  }

  // A TCP connection from `from` (inside the namespace) to `port` of
  // HostAddress(), or of HostAddress4() when `from` is an IPv4 address,
  // made blocking; its descriptor, or -1.
  int Connect(const std::string& from, uint16_t port) const {
    int fd = -1;
    Inside([&] {
      fd = OpenFrom(from, false);
      if (fd < 0) return;
      const sockaddr_storage to = Target(from, port);
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        fd = -1;
      }
    });
    return fd;
  }

  // One request of a remote client: where it comes from and the bytes it
  // sends (a whole HTTP request).
  struct Attempt {
    std::string from;
    std::string request;
  };
  // What became of an attempt.
  struct Outcome {
    bool answered = false;  // a whole reply came
    std::string body;       // the reply's body
    std::chrono::steady_clock::time_point sent;
    std::chrono::milliseconds took{0};  // from the connect to the reply or the close
  };

  // Sends each of `attempts` on a connection of its own to `port` (of the
  // host's address of the attempt's family), in
  // order, at most `inFlight` at once, and waits for each reply or close
  // (no connection is waited for beyond `longest`, which a reply or
  // close should never come near). Returns the outcomes in the same order.
  std::vector<Outcome> Send(const std::vector<Attempt>& attempts, uint16_t port, size_t inFlight,
                            std::chrono::seconds longest = std::chrono::seconds(60)) const {
    std::vector<Outcome> outcomes(attempts.size());
    Inside([&] { SendInside(attempts, port, inFlight, longest, outcomes); });
    return outcomes;
  }

 private:
  static bool Run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
  }

  static bool IsIpv4(const std::string& text) { return text.find(':') == std::string::npos; }

  static sockaddr_storage Address(const std::string& text, uint16_t port) {
    sockaddr_storage a{};
    if (IsIpv4(text)) {
      sockaddr_in& in = reinterpret_cast<sockaddr_in&>(a);
      in.sin_family = AF_INET;
      in.sin_port = htons(port);
      inet_pton(AF_INET, text.c_str(), &in.sin_addr);
    } else {
      sockaddr_in6& in = reinterpret_cast<sockaddr_in6&>(a);
      in.sin6_family = AF_INET6;
      in.sin6_port = htons(port);
      inet_pton(AF_INET6, text.c_str(), &in.sin6_addr);
    }
    return a;
  }

  // Where a connection from `from` goes: the host's end of its family.
  sockaddr_storage Target(const std::string& from, uint16_t port) const {
    return Address(IsIpv4(from) ? host4_ : HostAddress(), port);
  }

  // Runs `work` on a thread that has entered the namespace: sockets it
  // makes belong there, wherever they are used afterwards.
  template <typename Work>
  void Inside(Work work) const {
    std::thread([&] {
      const int ns = ::open(("/run/netns/" + namespace_).c_str(), O_RDONLY | O_CLOEXEC);
      if (ns < 0) return;
      const bool entered = setns(ns, CLONE_NEWNET) == 0;
      ::close(ns);
      if (entered) work();
    }).join();
  }

  // A socket bound to `from`, non-blocking when asked; -1 on failure.
  static int OpenFrom(const std::string& from, bool nonBlocking) {
    const int fd = ::socket(IsIpv4(from) ? AF_INET : AF_INET6,
                            SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
    if (fd < 0) return -1;
    const sockaddr_storage local = Address(from, 0);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  void SendInside(const std::vector<Attempt>& attempts, uint16_t port, size_t inFlight,
                  std::chrono::seconds longest, std::vector<Outcome>& outcomes) const {
    using Clock = std::chrono::steady_clock;
    struct Open {
      size_t index;
      size_t sent = 0;
      std::string received;
    };
    std::vector<pollfd> fds;
    std::vector<Open> open;
    size_t next = 0;
    auto finish = [&](size_t slot, bool answered) {
      Outcome& o = outcomes[open[slot].index];
      o.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - o.sent);
      o.answered = answered;
      if (answered) o.body = open[slot].received.substr(open[slot].received.find("\r\n\r\n") + 4);
      ::close(fds[slot].fd);
      fds[slot] = fds.back();
      open[slot] = std::move(open.back());
      fds.pop_back();
      open.pop_back();
    };
    while (next < attempts.size() || !fds.empty()) {
      while (next < attempts.size() && fds.size() < inFlight) {
        Outcome& o = outcomes[next];
        o.sent = Clock::now();
        const int fd = OpenFrom(attempts[next].from, true);
        const sockaddr_storage to = Target(attempts[next].from, port);
        if (fd >= 0 && (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 ||
                        errno == EINPROGRESS)) {
          fds.push_back(pollfd{fd, POLLOUT, 0});
          open.push_back(Open{next, 0, {}});
        } else if (fd >= 0) {
          ::close(fd);
        }
        ++next;
      }
      for (size_t i = fds.size(); i-- > 0;) {
        if (Clock::now() - outcomes[open[i].index].sent > longest) finish(i, false);
      }
      if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
      for (size_t i = fds.size(); i-- > 0;) {
        pollfd& p = fds[i];
        if (p.revents == 0) continue;
        Open& c = open[i];
        const std::string& request = attempts[c.index].request;
        if ((p.revents & (POLLERR | POLLHUP)) != 0 && c.sent < request.size()) {
          finish(i, false);
          continue;
        }
        if ((p.revents & POLLOUT) != 0 && c.sent < request.size()) {
          const ssize_t n =
              ::send(p.fd, request.data() + c.sent, request.size() - c.sent, MSG_NOSIGNAL);
          if (n < 0 && errno != EAGAIN) {
            finish(i, false);
            continue;
          }
          if (n > 0) c.sent += static_cast<size_t>(n);
          if (c.sent == request.size()) p.events = POLLIN;
          p.revents = 0;
          continue;
        }
        char buffer[8192];
        const ssize_t n = ::recv(p.fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
          c.received.append(buffer, static_cast<size_t>(n));
          if (WholeReply(c.received)) finish(i, true);
        } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
          finish(i, false);
        }
        if (i < fds.size()) fds[i].revents = 0;
      }
    }
  }

  // True when `data` holds a whole HTTP reply with a Content-Length.
  static bool WholeReply(const std::string& data) {
    const size_t end = data.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    std::string head = data.substr(0, end);
    for (char& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    const size_t at = head.find("content-length:");
    if (at == std::string::npos) return false;
    return data.size() - end - 4 >= std::stoul(head.substr(at + 15));
  }

  std::string prefix_;     // the /48, as "fd5e:a:b"
  std::string namespace_;  // the namespace's name
  std::string hostEnd_;    // this machine's end of the pair
  std::string clientEnd_;  // the namespace's end
  std::string host4_;      // the IPv4 pair: this machine's end
  std::string client4_;    // and the namespace's
  std::string skip_;
  bool made_ = false;
};

}  // namespace testsupport
