// Test helpers of the HTTP tests: a raw loopback client, connected socket pairs and temporary trees.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "../support/eventually.h"
#include "../support/scratch_dir.h"

namespace http_test {

using testsupport::TempDir;

// Writes `content` to `path`, with the folders above it; throws when that fails.
inline void WriteFile(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  testsupport::WriteText(path, content);
}

// A blocking TCP client on 127.0.0.1 with a receive time-out.
class TestClient {
 public:
  explicit TestClient(uint16_t port, int timeout_ms = 5000) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&in), sizeof in) == 0;
  }
  ~TestClient() { Close(); }
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  void Close() {
    if (fd_ != -1) close(fd_);
    fd_ = -1;
  }

  bool Send(std::string_view data) {
    size_t sent = 0;
    while (sent < data.size()) {
      const ssize_t n = send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }

  // Reads up to and including the blank line that ends a reply header.
  // False when the connection closed or timed out first.
  bool ReadHeader(std::string& header) {
    header.clear();
    for (;;) {
      const size_t end = pending_.find("\r\n\r\n");
      if (end != std::string::npos) {
        header = pending_.substr(0, end + 4);
        pending_.erase(0, end + 4);
        return true;
      }
      if (!Fill()) return false;
    }
  }

  // Hands exactly `count` body bytes to `sink`, in pieces. False on close or
  // time-out before all arrived.
  bool ReadBody(int64_t count, const std::function<void(const char*, size_t)>& sink) {
    while (count > 0 && !pending_.empty()) {
      const size_t take = static_cast<size_t>(std::min<int64_t>(count, pending_.size()));
      sink(pending_.data(), take);
      pending_.erase(0, take);
      count -= static_cast<int64_t>(take);
    }
    // The rest straight from the socket, without a copy through pending_.
    std::string chunk(1 << 16, '\0');
    while (count > 0) {
      const ssize_t n = recv(fd_, chunk.data(), chunk.size(), 0);
      if (n <= 0) return false;
      const size_t take = static_cast<size_t>(std::min<int64_t>(count, n));
      sink(chunk.data(), take);
      pending_.append(chunk.data() + take, static_cast<size_t>(n) - take);
      count -= static_cast<int64_t>(take);
    }
    return true;
  }

  // One whole reply: header and its Content-Length body.
  bool ReadReply(std::string& header, std::string& body) {
    body.clear();
    if (!ReadHeader(header)) return false;
    const int64_t length = ContentLength(header);
    if (length < 0) return false;
    return ReadBody(length, [&](const char* d, size_t n) { body.append(d, n); });
  }

  // The reply as one text (header followed by body).
  std::string ReadWholeReply() {
    std::string header, body;
    if (!ReadReply(header, body)) return "<no reply>";
    return header + body;
  }

  // True when the server closes the connection (without sending anything)
  // within `ms`.
  bool ClosedWithin(int ms) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return false;
    char c;
    return recv(fd_, &c, 1, MSG_DONTWAIT) == 0 && pending_.empty();
  }

  // True when nothing arrives within `ms`.
  bool SilentFor(int ms) {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, ms) == 0;
  }

  static int64_t ContentLength(const std::string& header) {
    const std::string key = "Content-Length: ";
    const size_t at = header.find(key);
    if (at == std::string::npos) return -1;
    return std::stoll(header.substr(at + key.size()));
  }

 private:
  bool Fill() {
    char buffer[1 << 16];
    const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    pending_.append(buffer, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string pending_;
};

// The body of `path` (from "/") served on 127.0.0.1:`port`, the status line
// when it is not 200, "<no reply>" when none came.
inline std::string Served(uint16_t port, const std::string& path) {
  TestClient client(port);
  std::string header, body;
  if (!client.Send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n") ||
      !client.ReadReply(header, body)) {
    return "<no reply>";
  }
  return header.rfind("HTTP/1.1 200", 0) == 0 ? body : header.substr(0, header.find('\r'));
}

// Milliseconds since `start`.
inline int64_t ElapsedMs(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

// Reads on `fd` one reply whose body is short, header and body, within
// `ms`; empty when none came whole.
inline std::string ReadShortReply(int fd, int ms) {
  const auto start = std::chrono::steady_clock::now();
  std::string received;
  for (;;) {
    const size_t end = received.find("\r\n\r\n");
    if (end != std::string::npos) {
      const int64_t length = TestClient::ContentLength(received.substr(0, end + 4));
      if (length >= 0 && received.size() >= end + 4 + static_cast<size_t>(length)) return received;
    }
    const int64_t left = ms - ElapsedMs(start);
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) != 1) return "";
    char buffer[4096];
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return "";
    received.append(buffer, static_cast<size_t>(n));
  }
}

// Waits until the HTTP listener `server` (an HttpSessionFactory) holds
// `count` sessions; false when it does not within testsupport::kStateWait.
template <typename Server>
bool WaitForSessions(Server& server, int count) {
  return testsupport::Eventually([&] { return server.GetSessionCount() == count; });
}

}  // namespace http_test
