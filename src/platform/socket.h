// Socket layer -- IPv4 TCP listening and connection sockets of the HTTP server, with bounded waits.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/noncopyable.h"
#include "platform/send_progress.h"
#include "platform/unique_fd.h"

// Nothing outside src/platform/ includes the system's socket headers; these
// are the values of the system's constants that callers pass.
extern const int kSocketStream;     // SOCK_STREAM
extern const int kSocketReuseAddr;  // SO_REUSEADDR

// Failures of this layer are Exceptions whose text is the system's error
// text and whose code is the errno value ("system-error exception"). A wait
// that runs out has the code ETIMEDOUT. A descriptor of -1 means "none" (0 is
// a valid descriptor when the daemon runs with stdin closed).

// The calling thread's errno.
int GetSocketError();

// An IPv4 address and port (both kept in network byte order).
class SocketAddress {
 public:
  // The empty address 0.0.0.0:0, e.g. to receive the peer of an accept.
  SocketAddress() = default;
  // Dotted text (four decimal parts) and a port. Throws Exception (code
  // EINVAL) for text that is no such address: an IPv6 address or a name
  // must never turn into some other address to bind.
  SocketAddress(const std::string& dotted, uint16_t port);

  // The address in dotted text ("127.0.0.1").
  std::string ToString() const;
  // The port in host byte order.
  uint16_t GetPort() const;

  // Network-order fields, for the socket layer itself.
  uint32_t address_net = 0;
  uint16_t port_net = 0;
};

// Limits on reading one HTTP request header.
struct HttpHeaderLimits {
  // The whole header (including the wait for its first byte on a kept-alive
  // connection) must arrive within this time.
  std::chrono::milliseconds time_limit{60000};
  // Its first line (the request line) must arrive within this time, counted
  // from the same start; the rest still has time_limit.
  std::chrono::milliseconds request_line_limit{60000};
  // The header may hold at most this many bytes.
  size_t max_bytes = 16 * 1024;
};

// One accepted connection. Belongs to one thread (its owner), except for
// Shutdown, which any thread may call to wake the owner.
class Socket : noncopyable {
 public:
  // Size of the receive buffer, and so the longest line ReadLine returns.
  static constexpr size_t kBufferSize = 1000;
  // Files up to this size leave in one send with their header (SendFile).
  static constexpr int64_t kSmallFileLimit = 16 * 1024;

  // --- Operations on plain descriptors (the listening socket). ---

  // socket(AF_INET, type, 0) into `descriptor`, close-on-exec. Throws a
  // system-error exception.
  static void Create(int& descriptor, int type);
  // When `option` is not 0, first sets that SOL_SOCKET option to 1 (result
  // ignored); then binds. Throws a system-error exception.
  static void Bind(int descriptor, const SocketAddress& address, int option);
  // listen() with a backlog of 1024. Throws a system-error exception.
  static void Listen(int descriptor);
  // Accepts one connection into `descriptor` (close-on-exec)
  // and its peer into `peer`. False when interrupted by a signal or when the
  // connection was aborted before it was taken (nothing to close then);
  // throws a system-error exception on any other failure (`descriptor`
  // stays -1).
  static bool Accept(int listening, int& descriptor, SocketAddress& peer);
  // close(); the descriptor becomes -1. Throws a system-error exception.
  static void CloseChecked(int& descriptor);
  // shutdown(SHUT_RDWR), result ignored. Wakes a thread blocked in accept
  // or a wait on `descriptor` without releasing the number.
  static void ShutdownDescriptor(int descriptor);
  // The local port `descriptor` is bound to (host order; IPv4 or IPv6); 0
  // when unknown.
  static uint16_t GetLocalPort(int descriptor);
  // The IPv4 address and port `descriptor` is bound to; 0.0.0.0:0 when
  // unknown or not IPv4.
  static SocketAddress GetLocalAddress(int descriptor);

  // --- The connection. ---

  // Takes ownership of an accepted descriptor and puts it into blocking mode:
  // a read or send goes straight to the kernel, with no poll before it, and
  // every wait is bounded by the socket's own receive and send time-outs.
  explicit Socket(int descriptor);
  // Closes the descriptor (Close).
  ~Socket();

  // Closes the connection held, if any, and takes ownership of the next
  // accepted `descriptor` as the constructor does, so that one thread can
  // serve connection after connection with the same Socket. Only the owner
  // thread calls it; a concurrent Shutdown reaches either the old
  // connection or the new one.
  void Attach(int descriptor);

  // Waits up to `slices` seconds for data, then one recv. Returns the bytes
  // received, 0 when the peer has closed. With 0 slices it throws at once.
  // Throws a system-error exception (ETIMEDOUT when the wait ran out).
  int Receive(void* buffer, size_t size, int slices);

  // Reads one line ending in '\n' out of the receive buffer, receiving as
  // needed for up to `slices` seconds. Copies at most size - 1 bytes of it to
  // `destination`, NUL-terminates, and returns the bytes copied. Bytes behind
  // the line stay buffered. A peer that closes, or a line longer than the
  // buffer, throws Exception("Sender closed socket", -1).
  int ReadLine(char* destination, size_t size, int slices);

  // Reads lines until the blank line "\r\n" and appends them all (blank line
  // included) to `header`. False when the peer closed, a line or the whole
  // header is too long, a time limit ran out (the request line's or the
  // whole header's) or the socket was shut down.
  bool ReadHttpHeader(std::string& header, const HttpHeaderLimits& limits = {});

  // One send, waiting up to `timeout` for room. Returns the bytes sent
  // (possibly fewer than `length`). Throws a system-error exception
  // (ETIMEDOUT when nothing could be sent in time). `more` marks the data as
  // followed by more (the kernel then holds back a partial segment). With
  // `watch`, the send comes back from each wait for room at least every
  // SendWatch::kInterval to show it how far the client has got, and throws
  // Exception(code ECANCELED) when the watch gives the reply up.
  int Send(const void* data, size_t length, std::chrono::milliseconds timeout, bool more = false,
           SendWatch* watch = nullptr);

  // Sends all `length` bytes, each wait for room bounded by `timeout` (and
  // watched by `watch`, as Send says). Returns `length`. Throws a
  // system-error exception.
  int64_t SendAll(const void* data, size_t length, std::chrono::milliseconds timeout,
                  bool more = false, SendWatch* watch = nullptr);

  // Sends `header` and then `size` bytes of the open file `file` from its
  // start, until all are out: a small file (kSmallFileLimit) is read behind
  // the header and leaves with it in one send, a larger one follows the
  // header by sendfile. Each wait for room is bounded by `timeout`; a peer
  // that stops reading is thus dropped after it. `watch` sees each wait as
  // Send says. Throws a system-error exception, or Exception(code -1) when
  // the file ends before `size` bytes.
  void SendFile(int file, int64_t size, const char* header, size_t header_length,
                std::chrono::milliseconds timeout = std::chrono::seconds(60),
                SendWatch* watch = nullptr);

  // Shuts the connection down (both directions) without closing the
  // descriptor: a wait of the owner ends at once. Safe from any thread, also
  // concurrently with Close; does nothing once closed.
  void Shutdown();

  // Shuts the connection down and closes the descriptor (-1 afterwards).
  // Never fails. Only the owner thread calls it.
  void Close();

  // Closes the connection with a reset (see ResetOnClose), dropping what it
  // still holds to send. Never fails. Only the owner thread calls it.
  void Abort();

  // Holds back the last part of what is sent from now on (anything short of
  // a whole segment) until ShutdownSending, at most a fraction of a second:
  // the peer cannot have the whole of a last reply before the stream's end
  // is sent. Never fails. Only the owner thread calls it.
  void HoldBackLastReply();

  // Sends the end of the stream behind what is queued, after a last reply:
  // the peer reads that reply to its end, and the connection can carry
  // nothing more. Receiving still works. Never fails. Only the owner thread
  // calls it.
  void ShutdownSending();

  // Gives the connection up after a last reply: ShutdownSending (unless
  // done already), then hands the descriptor to the caller, who ends the
  // connection once the peer has read the reply (LingeringCloser); the
  // socket holds none afterwards, and what it had buffered is dropped.
  // Invalid when the socket holds none or was shut down (a stop): nothing
  // is left to wait for. Never fails. Only the owner thread calls it.
  UniqueFd ReleaseAfterReply();

  // The descriptor, -1 once closed.
  int GetDescriptor() const { return descriptor_.get(); }

 private:
  using Clock = std::chrono::steady_clock;

  // Sets the socket option `option` (SO_RCVTIMEO or SO_SNDTIMEO) to
  // `timeout` unless `current` says it is set so already.
  void SetTimeout(int option, std::chrono::milliseconds timeout,
                  std::chrono::milliseconds& current);
  // Sets the send time-out for a send bounded by `timeout` and watched by
  // `watch` (or not).
  void SetSendWait(std::chrono::milliseconds timeout, const SendWatch* watch);
  // After a send came back from the kernel: shows `watch` the progress when
  // a look is due (throws ECANCELED when it gives up), and, when the send
  // found no room (`nothing_sent`), throws ETIMEDOUT once there is no reason
  // to go on waiting (no watch, or `deadline` passed).
  void AfterWait(Clock::time_point deadline, SendWatch* watch, bool nothing_sent);
  // One recv into `buffer` by `deadline`; returns the count (0 = closed).
  // Throws ETIMEDOUT once the deadline has passed.
  int ReceiveBy(void* buffer, size_t size, Clock::time_point deadline);
  // recv into the free end of the buffer; returns the count (0 = closed).
  int ReceiveMore(Clock::time_point deadline);
  // Length of the first buffered line (with its '\n'), receiving until one
  // is complete. Throws as ReadLine.
  size_t FillLine(Clock::time_point deadline);
  // Drops the first `count` buffered bytes.
  void Consume(size_t count);

  UniqueFd descriptor_;
  bool shut_ = false;          // Shutdown was called; guarded by close_mutex_
  bool sending_shut_ = false;  // ShutdownSending was called; guarded by close_mutex_
  std::mutex close_mutex_;     // orders Shutdown (any thread) against Close (owner)
  size_t fill_ = 0;            // bytes at the start of buffer_ not yet handed out
  // The time-outs set on the socket; 0 = none set yet.
  std::chrono::milliseconds receive_timeout_{0};
  std::chrono::milliseconds send_timeout_{0};
  SendLooks looks_;  // when a send's watch saw the connection last
  char buffer_[kBufferSize];
  std::vector<char> reply_;  // header and body of a small file, reused
};

// Connects a throw-away socket to the listener `listening` (0.0.0.0 becomes
// 127.0.0.1) and closes it, which makes a blocked accept return. True when
// the connection was made; false on any failure (never throws). Bounded to
// about half a second.
bool connectSocket(int listening);

// Makes the close of the connected socket `descriptor` reset the connection
// at once, dropping what is queued to send: for a reply given up half-way,
// whose client must see that it ends (a close would queue its end behind
// data the client does not take, where the kernel keeps both for minutes).
// Never fails.
void ResetOnClose(int descriptor);

// True when the peer of the connected socket `descriptor` has closed it,
// shut down its sending side or reset it: nothing more will come from it.
// Does not wait and reads nothing; false for -1 and while the peer is there.
bool PeerHasHungUp(int descriptor);

// Waits up to `timeoutMs` milliseconds for `descriptor` to become readable
// (for a listening socket: a connection to accept). False when the time ran
// out or the wait was interrupted. Never throws.
bool WaitForInput(int descriptor, int timeoutMs);
