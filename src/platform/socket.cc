// Socket layer -- IPv4 TCP listening and connection sockets of the HTTP server, with bounded waits.
#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/error_string.h"
#include "platform/exception.h"

const int kSocketStream = SOCK_STREAM;
const int kSocketReuseAddr = SO_REUSEADDR;

namespace {

static_assert(sizeof(off_t) == 8, "files of 2 GiB and more need a 64-bit off_t");

// Room for a burst of connections, as the management listener has: the
// accept loop asks the kernel who owns each local peer, and while a local
// flood keeps a short queue full, every other client's connection would be
// dropped and retried only a second later.
constexpr int kBacklog = 1024;
// Longest single wait; a wait is cut into slices no longer than this so a
// shut-down socket is noticed even if a wake-up were ever missed.
constexpr std::chrono::milliseconds kSlice{1000};
// Cap of one sendfile call: keeps the counts well inside ssize_t.
constexpr int64_t kSendFileChunk = int64_t{1} << 30;

[[noreturn]] void ThrowSystemError(int err) { throw Exception(getErrorString(err), err); }

[[noreturn]] void ThrowCurrentError() { ThrowSystemError(GetSocketError()); }

[[noreturn]] void ThrowSenderClosed() { throw Exception("Sender closed socket", -1); }

sockaddr_in ToSockaddr(const SocketAddress& address) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = address.port_net;
  in.sin_addr.s_addr = address.address_net;
  return in;
}

// sendfile has no MSG_NOSIGNAL: a peer that resets the connection would
// raise SIGPIPE and end the process. The daemon ignores SIGPIPE anyway; the
// socket layer makes sure of it for every program that uses it.
void IgnoreBrokenPipe() {
  static std::once_flag once;
  std::call_once(once, [] { signal(SIGPIPE, SIG_IGN); });
}

}  // namespace

int GetSocketError() { return errno; }

// --- SocketAddress ---

SocketAddress::SocketAddress(const std::string& dotted, uint16_t port) : port_net(htons(port)) {
  in_addr in{};
  if (inet_pton(AF_INET, dotted.c_str(), &in) != 1) {
    throw Exception("\"" + dotted + "\" is not an IPv4 address", EINVAL);
  }
  address_net = in.s_addr;
}

std::string SocketAddress::ToString() const {
  char text[INET_ADDRSTRLEN] = {};
  in_addr in{};
  in.s_addr = address_net;
  inet_ntop(AF_INET, &in, text, sizeof text);
  return text;
}

uint16_t SocketAddress::GetPort() const { return ntohs(port_net); }

// --- Descriptor operations ---

void Socket::Create(int& descriptor, int type) {
  const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd == -1) ThrowCurrentError();
  descriptor = fd;
}

void Socket::Bind(int descriptor, const SocketAddress& address, int option) {
  if (option != 0) {
    const int one = 1;
    setsockopt(descriptor, SOL_SOCKET, option, &one, sizeof one);
  }
  const sockaddr_in in = ToSockaddr(address);
  if (bind(descriptor, reinterpret_cast<const sockaddr*>(&in), sizeof in) == -1) {
    ThrowCurrentError();
  }
}

void Socket::Listen(int descriptor) {
  if (listen(descriptor, kBacklog) == -1) ThrowCurrentError();
}

bool Socket::Accept(int listening, int& descriptor, SocketAddress& peer) {
  descriptor = -1;
  sockaddr_in in{};
  socklen_t length = sizeof in;
  const int fd = accept4(listening, reinterpret_cast<sockaddr*>(&in), &length, SOCK_CLOEXEC);
  if (fd == -1) {
    const int err = GetSocketError();
    // A signal, or a client that gave up while queued: nothing was taken.
    if (err == EINTR || err == ECONNABORTED) return false;
    ThrowSystemError(err);
  }
  descriptor = fd;
  peer.address_net = in.sin_addr.s_addr;
  peer.port_net = in.sin_port;
  return true;
}

void Socket::CloseChecked(int& descriptor) {
  if (descriptor == -1) return;
  UniqueFd fd(descriptor);
  descriptor = -1;
  // The number is released even when close reports an error (never
  // retried: that could close a descriptor another thread just got).
  if (const int err = fd.Close(); err != 0) ThrowSystemError(err);
}

void Socket::ShutdownDescriptor(int descriptor) {
  if (descriptor != -1) shutdown(descriptor, SHUT_RDWR);
}

uint16_t Socket::GetLocalPort(int descriptor) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length) == -1) return 0;
  if (address.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
  }
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
  }
  return 0;
}

SocketAddress Socket::GetLocalAddress(int descriptor) {
  sockaddr_in in{};
  socklen_t length = sizeof in;
  SocketAddress address;
  if (getsockname(descriptor, reinterpret_cast<sockaddr*>(&in), &length) == 0 &&
      in.sin_family == AF_INET) {
    address.address_net = in.sin_addr.s_addr;
    address.port_net = in.sin_port;
  }
  return address;
}

// --- The connection ---

Socket::Socket(int descriptor) { Attach(descriptor); }

Socket::~Socket() { Close(); }

void Socket::Attach(int descriptor) {
  IgnoreBrokenPipe();
  {
    std::lock_guard<std::mutex> lock(close_mutex_);
    if (descriptor_.valid() && !shut_) shutdown(descriptor_.get(), SHUT_RDWR);
    descriptor_.reset(descriptor);
    shut_ = false;
    sending_shut_ = false;
  }
  // Nothing of the last connection may leak into this one: neither its
  // unread bytes nor the time-outs set on its descriptor.
  fill_ = 0;
  receive_timeout_ = std::chrono::milliseconds(0);
  send_timeout_ = std::chrono::milliseconds(0);
  if (!descriptor_.valid()) return;
  const int flags = fcntl(descriptor_.get(), F_GETFL);
  if (flags != -1 && (flags & O_NONBLOCK)) fcntl(descriptor_.get(), F_SETFL, flags & ~O_NONBLOCK);
  // Replies are assembled into whole segments (one send, or MSG_MORE before
  // sendfile); Nagle's wait would only delay the last segment of a
  // kept-alive reply.
  const int one = 1;
  setsockopt(descriptor_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void Socket::Shutdown() {
  std::lock_guard<std::mutex> lock(close_mutex_);
  if (!descriptor_.valid() || shut_) return;
  shut_ = true;
  // Wakes a read or send of the owner blocked on this socket at once.
  shutdown(descriptor_.get(), SHUT_RDWR);
}

void Socket::Close() {
  std::lock_guard<std::mutex> lock(close_mutex_);
  if (!descriptor_.valid()) return;
  if (!shut_) shutdown(descriptor_.get(), SHUT_RDWR);
  descriptor_.reset();
  shut_ = true;
}

void Socket::Abort() {
  std::lock_guard<std::mutex> lock(close_mutex_);
  if (!descriptor_.valid()) return;
  ResetOnClose(descriptor_.get());
  descriptor_.reset();
  shut_ = true;
}

void Socket::HoldBackLastReply() {
  // Nothing fails for want of it: the hold only orders what the peer sees.
  const int one = 1;
  setsockopt(descriptor_.get(), IPPROTO_TCP, TCP_CORK, &one, sizeof one);
}

void Socket::ShutdownSending() {
  std::lock_guard<std::mutex> lock(close_mutex_);
  if (!descriptor_.valid() || shut_ || sending_shut_) return;
  sending_shut_ = true;
  shutdown(descriptor_.get(), SHUT_WR);
}

UniqueFd Socket::ReleaseAfterReply() {
  std::lock_guard<std::mutex> lock(close_mutex_);
  fill_ = 0;
  if (!descriptor_.valid() || shut_) return UniqueFd();
  if (!sending_shut_) shutdown(descriptor_.get(), SHUT_WR);
  // As after Close: a Shutdown from another thread finds nothing to shut.
  shut_ = true;
  return std::move(descriptor_);
}

void Socket::SetTimeout(int option, std::chrono::milliseconds timeout,
                        std::chrono::milliseconds& current) {
  // 0 would mean "wait for ever" to the kernel.
  timeout = std::max(timeout, std::chrono::milliseconds(1));
  if (timeout == current) return;
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
  timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
  if (setsockopt(descriptor_.get(), SOL_SOCKET, option, &tv, sizeof tv) == 0) current = timeout;
}

int Socket::ReceiveBy(void* buffer, size_t size, Clock::time_point deadline) {
  for (;;) {
    if (!descriptor_.valid()) ThrowSystemError(EBADF);
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) ThrowSystemError(ETIMEDOUT);
    // Waits in slices of at most a second: a blocked recv ends at once when
    // another thread shuts the socket down, and the slices make sure of it.
    SetTimeout(SO_RCVTIMEO, std::min(left, kSlice), receive_timeout_);
    const ssize_t n = recv(descriptor_.get(), buffer, size, 0);
    if (n >= 0) return static_cast<int>(n);
    const int err = GetSocketError();
    if (err != EAGAIN && err != EWOULDBLOCK && err != EINTR) ThrowSystemError(err);
  }
}

int Socket::Receive(void* buffer, size_t size, int slices) {
  if (slices <= 0) ThrowSystemError(ETIMEDOUT);
  return ReceiveBy(buffer, size, Clock::now() + std::chrono::seconds(slices));
}

int Socket::ReceiveMore(Clock::time_point deadline) {
  return ReceiveBy(buffer_ + fill_, kBufferSize - fill_, deadline);
}

size_t Socket::FillLine(Clock::time_point deadline) {
  size_t searched = 0;
  for (;;) {
    const void* newline = memchr(buffer_ + searched, '\n', fill_ - searched);
    if (newline != nullptr) return static_cast<const char*>(newline) - buffer_ + 1;
    searched = fill_;
    // A full buffer without a line end: the line is longer than we accept.
    if (fill_ == kBufferSize) ThrowSenderClosed();
    const int n = ReceiveMore(deadline);
    if (n <= 0) ThrowSenderClosed();
    fill_ += static_cast<size_t>(n);
  }
}

void Socket::Consume(size_t count) {
  memmove(buffer_, buffer_ + count, fill_ - count);
  fill_ -= count;
}

int Socket::ReadLine(char* destination, size_t size, int slices) {
  if (slices <= 0 && memchr(buffer_, '\n', fill_) == nullptr) ThrowSystemError(ETIMEDOUT);
  const size_t line = FillLine(Clock::now() + std::chrono::seconds(std::max(slices, 0)));
  const size_t copied = size == 0 ? 0 : std::min(line, size - 1);
  if (size > 0) {
    memcpy(destination, buffer_, copied);
    destination[copied] = '\0';
  }
  Consume(line);
  return static_cast<int>(copied);
}

bool Socket::ReadHttpHeader(std::string& header, const HttpHeaderLimits& limits) {
  const auto start = Clock::now();
  const auto deadline = start + limits.time_limit;
  // A client that never completes its request line gives its slot back
  // early; one that has sent it may take the whole time for the rest.
  const auto line_deadline = std::min(deadline, start + limits.request_line_limit);
  const size_t begin = header.size();
  try {
    for (bool first = true;; first = false) {
      const size_t line = FillLine(first ? line_deadline : deadline);
      if (header.size() - begin + line > limits.max_bytes) return false;
      header.append(buffer_, line);
      const bool blank = line == 2 && buffer_[0] == '\r';
      Consume(line);
      if (blank) return true;
    }
  } catch (const Exception&) {
    return false;
  }
}

void Socket::SetSendWait(std::chrono::milliseconds timeout, const SendWatch* watch) {
  // A watched send comes back from the kernel at least every look's
  // interval while it finds no room, so that the watch sees each stretch.
  SetTimeout(SO_SNDTIMEO, watch != nullptr ? std::min(timeout, SendWatch::kInterval) : timeout,
             send_timeout_);
}

void Socket::AfterWait(Clock::time_point deadline, SendWatch* watch, bool nothing_sent) {
  if (watch != nullptr && !looks_.Look(descriptor_.get(), watch)) {
    throw Exception("The client takes the reply too slowly", ECANCELED);
  }
  // The send time-out ran out with nothing sent: the peer stopped reading.
  if (nothing_sent && (watch == nullptr || Clock::now() >= deadline)) ThrowSystemError(ETIMEDOUT);
}

int Socket::Send(const void* data, size_t length, std::chrono::milliseconds timeout, bool more,
                 SendWatch* watch) {
  const int flags = MSG_NOSIGNAL | (more ? MSG_MORE : 0);
  SetSendWait(timeout, watch);
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const ssize_t n = send(descriptor_.get(), data, length, flags);
    if (n >= 0) {
      if (watch != nullptr) AfterWait(deadline, watch, false);
      return static_cast<int>(n);
    }
    const int err = GetSocketError();
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) ThrowSystemError(err);
    AfterWait(deadline, watch, true);
  }
}

int64_t Socket::SendAll(const void* data, size_t length, std::chrono::milliseconds timeout,
                        bool more, SendWatch* watch) {
  const char* bytes = static_cast<const char*>(data);
  size_t sent = 0;
  do {
    sent += static_cast<size_t>(Send(bytes + sent, length - sent, timeout, more, watch));
  } while (sent < length);
  return static_cast<int64_t>(sent);
}

void Socket::SendFile(int file, int64_t size, const char* header, size_t header_length,
                      std::chrono::milliseconds timeout, SendWatch* watch) {
  if (size <= kSmallFileLimit) {
    // Header and body in one send: one system call and one segment instead
    // of a send and a sendfile.
    reply_.resize(header_length + static_cast<size_t>(size));
    memcpy(reply_.data(), header, header_length);
    size_t have = 0;
    while (have < static_cast<size_t>(size)) {
      const ssize_t n = pread(file, reply_.data() + header_length + have,
                              static_cast<size_t>(size) - have, static_cast<off_t>(have));
      if (n > 0) {
        have += static_cast<size_t>(n);
      } else if (n == 0) {
        throw Exception("File ended before its announced length was sent", -1);
      } else if (GetSocketError() != EINTR) {
        ThrowCurrentError();
      }
    }
    SendAll(reply_.data(), reply_.size(), timeout, false, watch);
    return;
  }
  // MSG_MORE keeps the header back until the body follows, so it does not
  // leave as a segment of its own.
  if (header_length > 0) SendAll(header, header_length, timeout, true, watch);
  SetSendWait(timeout, watch);
  auto deadline = Clock::now() + timeout;
  off_t offset = 0;
  while (offset < size) {
    const size_t chunk = static_cast<size_t>(std::min<int64_t>(size - offset, kSendFileChunk));
    const ssize_t n = sendfile(descriptor_.get(), file, &offset, chunk);
    if (n > 0) {
      // A client that takes the file at speed keeps the call in the kernel
      // to its end; one that does not brings it back each wait.
      if (watch != nullptr) {
        deadline = Clock::now() + timeout;
        AfterWait(deadline, watch, false);
      }
      continue;
    }
    if (n == 0) throw Exception("File ended before its announced length was sent", -1);
    const int err = GetSocketError();
    if (err == EINTR) continue;
    // Each wait for room is bounded by the send time-out: a client that
    // stops reading is dropped.
    if (err != EAGAIN && err != EWOULDBLOCK) ThrowSystemError(err);
    AfterWait(deadline, watch, true);
  }
}

// --- Listener wake-up ---

bool connectSocket(int listening) {
  sockaddr_in in{};
  socklen_t length = sizeof in;
  if (getsockname(listening, reinterpret_cast<sockaddr*>(&in), &length) == -1) return false;
  if (in.sin_family != AF_INET) return false;
  if (in.sin_addr.s_addr == htonl(INADDR_ANY)) in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const UniqueFd socketFd(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socketFd.valid()) return false;
  const int fd = socketFd.get();
  bool connected = connect(fd, reinterpret_cast<const sockaddr*>(&in), sizeof in) == 0;
  if (!connected && GetSocketError() == EINPROGRESS) {
    // A listener whose backlog is full would keep a blocking connect waiting
    // for seconds; the stop must not hang on it.
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t err_length = sizeof err;
    connected = poll(&p, 1, 500) == 1 &&
                getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_length) == 0 && err == 0;
  }
  return connected;
}

void ResetOnClose(int descriptor) {
  const linger reset{1, 0};
  setsockopt(descriptor, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
}

bool PeerHasHungUp(int descriptor) {
  if (descriptor < 0) return false;
  pollfd p{descriptor, POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

bool WaitForInput(int descriptor, int timeoutMs) {
  pollfd p{descriptor, POLLIN, 0};
  return ::poll(&p, 1, timeoutMs) > 0;
}
