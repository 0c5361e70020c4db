// soap_test_client.h -- a raw HTTP/SOAP client over a loopback socket, so tests see the exact bytes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../support/open_descriptors.h"
#include "../support/other_user_socket.h"
#include "soap/soap_session_factory.h"
#include "soapH.h"

// Reply of one request: status line and headers, then the body.
struct RawReply {
  bool ok = false;  // a complete reply arrived
  std::string head;
  std::string body;
};

class RawSoapClient {
 public:
  // Connects to `port` of the IPv4 `address` (loopback by default), from
  // the local address `from` when one is given (another client host on
  // loopback, such as "127.0.0.2"), with a socket that the user `owner`
  // owns when one is given (another local user; the test runs as root).
  explicit RawSoapClient(uint16_t port, const std::string& address = "127.0.0.1",
                         const char* from = nullptr, std::optional<uint32_t> owner = std::nullopt) {
    fd_ = owner ? testsupport::SocketOwnedBy(*owner, AF_INET) : ::socket(AF_INET, SOCK_STREAM, 0);
    // A client that cannot take its local address stays unconnected rather
    // than connect from 127.0.0.1, which would be another client.
    bool bound = true;
    if (from != nullptr) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      bound = ::inet_pton(AF_INET, from, &local.sin_addr) == 1 &&
              ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    connected_ = bound && ::inet_pton(AF_INET, address.c_str(), &a.sin_addr) == 1 &&
                 ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  // A connected socket made elsewhere (by another user, see
  // tests/support/other_user_socket.h), which the client takes over.
  struct Adopted {
    int fd;
  };
  explicit RawSoapClient(Adopted socket) : fd_(socket.fd), connected_(socket.fd >= 0) {}
  ~RawSoapClient() { Close(); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  // Sends raw bytes.
  bool SendRaw(const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }

  // Posts `body` as one HTTP request with keep-alive.
  bool Post(const std::string& body, const std::string& content_type = "text/xml; charset=utf-8") {
    std::string req = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + content_type +
                      "\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\nConnection: keep-alive\r\n\r\n" + body;
    return SendRaw(req);
  }

  // Reads one reply (Content-Length framed, or up to the end of the
  // connection), waiting at most `timeout_ms` for each piece (by default far
  // longer than a loaded machine takes for one).
  RawReply Read(int timeout_ms = 30000) {
    RawReply r;
    size_t header_end;
    while ((header_end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill(timeout_ms)) return r;
    }
    r.head = buf_.substr(0, header_end);
    buf_.erase(0, header_end + 4);
    long long length = -1;
    std::string lower = r.head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t cl = lower.find("content-length:");
    if (cl != std::string::npos) length = std::stoll(lower.substr(cl + 15));
    if (length >= 0) {
      while (buf_.size() < static_cast<size_t>(length))
        if (!Fill(timeout_ms)) return r;
      r.body = buf_.substr(0, static_cast<size_t>(length));
      buf_.erase(0, static_cast<size_t>(length));
    } else {
      while (Fill(timeout_ms)) {
      }
      r.body.swap(buf_);
    }
    r.ok = true;
    return r;
  }

  RawReply Call(const std::string& body) {
    if (!Post(body)) return RawReply{};
    return Read();
  }

  // True when the server closed the connection (within `timeout_ms`).
  bool ClosedByPeer(int timeout_ms = 10000) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char c;
    return ::recv(fd_, &c, 1, MSG_PEEK) == 0;
  }

  // True when the server closed or reset the connection (within
  // `timeout_ms`); a server that closes with bytes unread resets it.
  bool Gone(int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char c;
    const ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }

 private:
  bool Fill(int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

// `count` connections from the loopback address `from` (with sockets of
// the user `owner` when one is given) that each send one byte of a request
// at once and one more every half second (far within any wait for a single
// read), until the object ends: clients too slow ever to finish a request.
class SlowClients {
 public:
  SlowClients(uint16_t port, int count, const char* from,
              std::optional<uint32_t> owner = std::nullopt) {
    for (int i = 0; i < count; ++i) {
      clients_.push_back(std::make_unique<RawSoapClient>(port, "127.0.0.1", from, owner));
      connected_ += clients_.back()->connected() ? 1 : 0;
      clients_.back()->SendRaw("P");
    }
    drip_ = std::thread([this] {
      while (!stop_) {
        for (auto& c : clients_) c->SendRaw("O");
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
      }
    });
  }
  ~SlowClients() {
    stop_ = true;
    drip_.join();
  }

  int connected() const { return connected_; }

  // How many of them the server has closed or reset by `deadline`.
  int GoneBy(std::chrono::steady_clock::time_point deadline) {
    int gone = 0;
    for (auto& c : clients_) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      gone += c->Gone(static_cast<int>(std::max<int64_t>(left.count(), 0))) ? 1 : 0;
    }
    return gone;
  }

 private:
  std::vector<std::unique_ptr<RawSoapClient>> clients_;
  int connected_ = 0;
  std::atomic<bool> stop_{false};
  std::thread drip_;
};

inline const char* kEnv11 = "http://schemas.xmlsoap.org/soap/envelope/";
inline const char* kEnv12 = "http://www.w3.org/2003/05/soap-envelope";

// A request envelope with an optional header block and a body.
inline std::string Envelope(const std::string& body, const std::string& header = "",
                            const char* env_ns = kEnv11) {
  std::string e = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"") +
                  env_ns +
                  "\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
                  "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" xmlns:QEM=\"urn:EnterpriseQEM\">";
  if (!header.empty()) e += "<SOAP-ENV:Header>" + header + "</SOAP-ENV:Header>";
  return e + "<SOAP-ENV:Body>" + body + "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

// The content of the SOAP body of a reply, without surrounding whitespace.
inline std::string BodyOf(const std::string& xml) {
  size_t b = xml.find("<SOAP-ENV:Body>");
  size_t e = xml.find("</SOAP-ENV:Body>");
  if (b == std::string::npos || e == std::string::npos) return "";
  std::string s = xml.substr(b + 15, e - b - 15);
  size_t f = s.find_first_not_of(" \r\n\t");
  size_t l = s.find_last_not_of(" \r\n\t");
  return f == std::string::npos ? "" : s.substr(f, l - f + 1);
}

// A listener on 127.0.0.1 with an ephemeral port that serves with soap_serve.
inline SoapSessionFactoryConfig LoopbackConfig() {
  SoapSessionFactoryConfig c;
  c.namespaces = namespaces;
  c.callback = soap_serve;
  c.address = "127.0.0.1";
  c.port = 0;
  c.recv_timeout_s = 5;
  c.send_timeout_s = 5;
  return c;
}
