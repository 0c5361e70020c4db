// soap_session_factory.cc -- the SOAP listener: accept loop, one thread per connection, limits, TLS and stop.
#include "soap/soap_session_factory.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "platform/error_string.h"
#include "platform/exception.h"
#include "platform/logger.h"
#include "platform/network.h"
#include "platform/time_base.h"
#include "soap/dime_file.h"
#include "soap/ssl_setup.h"
#include "soapH.h"

namespace {

constexpr int kBacklog = 100;
constexpr int kAcceptPollMs = 100;

// Called by the serve loop after every answered request: frees what the
// request and its answer allocated in the context, so that a kept-alive
// connection does not grow, and makes the next answer plain XML again.
int AfterRequest(struct soap* soap) {
  ReleaseDimeFiles(soap);
  soap_destroy(soap);
  soap_end(soap);
  soap->header = nullptr;  // freed with the rest; the next request reads its own
  return SOAP_OK;
}

// The runtime's "close" only shuts the connection down; the session thread
// closes the descriptor itself at its end, so that Stop can never shut down
// a descriptor number that was reused meanwhile.
int ShutdownOnly(struct soap*, SOAP_SOCKET fd) {
  ::shutdown(fd, SHUT_RDWR);
  return SOAP_OK;
}

// Answers a request whose handler threw: the text as fault string, the code
// in the detail. The connection ends after the fault.
void AnswerWithFault(struct soap* soap, const char* text, int code) {
  ReleaseDimeFiles(soap);
  soap->keep_alive = 0;
  char detail[64];
  std::snprintf(detail, sizeof detail, "<code>%d</code>", code);
  soap_receiver_fault(soap, text, detail);
  soap_send_fault(soap);
}

}  // namespace

// One accepted connection: its context and its thread.
class SoapSessionFactory::SessionThread : public Thread {
 public:
  SessionThread(SoapSessionFactory* owner, struct soap* ctx, int fd)
      : Thread("SOAP-Session", kSessionStackSize), owner_(owner), ctx_(ctx), fd_(fd) {}
  ~SessionThread() override {
    Stop(-1);
    if (ctx_) Free();
  }

  int Run() override {
    int rc = 0;
    if (owner_->config_.use_ssl && soap_ssl_accept(ctx_)) {
      QEM_LOG(kLogWarning, "SOAP: TLS handshake failed: " << FaultString());
      rc = ctx_->error;
    } else {
      try {
        rc = owner_->config_.callback(ctx_);
      } catch (const Exception& e) {
        QEM_LOG(kLogWarning, "SOAP: request failed: " << e.twhat() << " (" << e.code() << ")");
        AnswerWithFault(ctx_, e.what(), e.code());
      } catch (const std::exception& e) {
        QEM_LOG(kLogError, "SOAP: request failed: " << e.what());
        AnswerWithFault(ctx_, e.what(), -1);
      }
    }
    QEM_LOG(kLogDebug, "SOAP: connection ended with " << rc);
    Free();
    owner_->active_--;
    return rc;
  }

  // Wakes the thread's blocked reads and writes; safe from any thread.
  void Shutdown() {
    std::lock_guard<std::mutex> guard(fd_lock_);
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }

  bool Ended() const { return ended_.load(); }

 private:
  std::string FaultString() {
    const char* s = soap_fault_string(ctx_);
    return s ? s : "unknown error";
  }

  void Free() {
    ReleaseDimeFiles(ctx_);
    soap_destroy(ctx_);
    soap_end(ctx_);
    soap_free(ctx_);
    ctx_ = nullptr;
    {
      std::lock_guard<std::mutex> guard(fd_lock_);
      ::close(fd_);
      fd_ = -1;
    }
    ended_ = true;
  }

  SoapSessionFactory* owner_;
  struct soap* ctx_;  // used by this thread only (and by the destructor after it ended)
  std::mutex fd_lock_;  // protects fd_ between this thread and Shutdown
  int fd_;
  std::atomic<bool> ended_{false};
};

SoapSessionFactory::SoapSessionFactory(const SoapSessionFactoryConfig& config)
    : Thread("SOAP-Listener"), config_(config) {
  if (!config_.namespaces || !config_.callback)
    throw Exception("SOAP listener: no namespace table or callback", -1);
  master_ = soap_new();
  if (!master_) throw Exception("SOAP listener: out of memory", -1);
  // Text is UTF-8 on the wire; children and header elements are matched by
  // their local name (the dispatcher still checks the operation's namespace).
  int mode = SOAP_IO_KEEPALIVE | SOAP_C_UTFSTRING | SOAP_XML_IGNORENS;
  if (config_.strict) mode |= SOAP_XML_STRICT;
  soap_set_mode(master_, mode);
  soap_set_namespaces(master_, config_.namespaces);
  master_->bind_flags = SO_REUSEADDR;
  master_->socket_flags = MSG_NOSIGNAL;
  master_->accept_timeout = 1;
  master_->recv_timeout = config_.recv_timeout_s;
  master_->send_timeout = config_.send_timeout_s;
  master_->transfer_timeout = 0;
  master_->recv_maxlength = config_.max_request_bytes;
  master_->maxlevel = config_.max_depth;
  master_->maxoccurs = config_.max_occurs;
  master_->max_keep_alive = 0;
  master_->fserveloop = AfterRequest;
  master_->fclosesocket = ShutdownOnly;
  try {
    if (config_.use_ssl) {
      try {
        SetupSSLServer(master_, config_.key_file, config_.key_password, config_.ca_file, false);
      } catch (const Exception& e) {
        throw Exception(std::string("SOAP listener: TLS cannot be set up: ") + e.twhat(), e.code());
      }
    }
    const char* host = config_.address.empty() ? nullptr : config_.address.c_str();
    if (!soap_valid_socket(soap_bind(master_, host, config_.port, kBacklog))) {
      std::string cause = getErrorString(master_->errnum);
      throw Exception("SOAP listener: Could not create listener on " +
                          (config_.address.empty() ? std::string("*") : config_.address) + ":" +
                          std::to_string(config_.port) + ": " + cause,
                      -1);
    }
  } catch (...) {
    soap_destroy(master_);
    soap_end(master_);
    soap_free(master_);
    master_ = nullptr;
    throw;
  }
  listen_fd_ = master_->master;
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  port_ = config_.port;
  if (::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    if (addr.ss_family == AF_INET)
      port_ = ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    else if (addr.ss_family == AF_INET6)
      port_ = ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  }
}

SoapSessionFactory::~SoapSessionFactory() {
  Stop(-1);
  ShutdownSessions();
  ReapEnded(true);
  if (master_) {
    soap_destroy(master_);
    soap_end(master_);
    soap_free(master_);  // closes the listening socket
  }
}

void SoapSessionFactory::SignalStop() { Thread::SignalStop(); }

int SoapSessionFactory::Run() {
  while (!CheckStop()) {
    pollfd p{listen_fd_, POLLIN, 0};
    int r = ::poll(&p, 1, kAcceptPollMs);
    if (r > 0 && !CheckStop()) Accept();
    ReapEnded(false);
  }
  ShutdownSessions();
  ReapEnded(true);
  return 0;
}

void SoapSessionFactory::Accept() {
  SOAP_SOCKET fd = soap_accept(master_);
  if (!soap_valid_socket(fd)) {
    if (master_->errnum) QEM_LOG(kLogWarning, "SOAP: accept failed: " << getErrorString(master_->errnum));
    return;
  }
  master_->socket = SOAP_INVALID_SOCKET;  // the session owns it from here
  if (!AdmitPeer(fd)) {
    ::close(fd);
    return;
  }
  if (active_.load() >= config_.sessions) {
    QEM_LOG(kLogWarning, "SOAP: connection refused, " << config_.sessions
                                                      << " connections are served already");
    ::close(fd);
    return;
  }
  struct soap* ctx = soap_copy(master_);
  if (!ctx) {
    ::close(fd);
    return;
  }
  ctx->socket = fd;
  auto session = std::make_unique<SessionThread>(this, ctx, fd);
  active_++;
  try {
    session->Start();
  } catch (const Exception& e) {
    QEM_LOG(kLogError, "SOAP: cannot start a connection thread: " << e.twhat());
    active_--;
    return;  // the session's destructor frees the context and closes fd
  }
  AutoLock guard(sessions_lock_);
  sessions_.push_back(std::move(session));
}

bool SoapSessionFactory::AdmitPeer(int fd) {
  if (!config_.loopback_only || !config_.loopback_only() || Network::IsLoopbackPeer(fd)) {
    return true;
  }
  // One line a minute at most, however fast a remote host retries.
  ++refusedPeers_;
  const int64_t now = Now();
  if (now - refusalLoggedAt_ >= 60) {
    QEM_LOG(kLogWarning, "SOAP: connection from " << master_->host << " refused (" << refusedPeers_
                                                  << " since the last report): no management "
                                                     "password is set, so only this machine "
                                                     "may connect");
    refusedPeers_ = 0;
    refusalLoggedAt_ = now;
  }
  return false;
}

void SoapSessionFactory::ReapEnded(bool all) {
  std::list<std::unique_ptr<SessionThread>> done;
  {
    AutoLock guard(sessions_lock_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if (all || (*it)->Ended()) {
        done.push_back(std::move(*it));
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
  }
  done.clear();  // joins outside the lock
}

void SoapSessionFactory::ShutdownSessions() {
  AutoLock guard(sessions_lock_);
  for (auto& s : sessions_) s->Shutdown();
}
