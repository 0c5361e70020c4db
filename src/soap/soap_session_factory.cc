// soap_session_factory.cc -- the SOAP listener: accept loop, one thread per connection, limits, TLS
// and stop.
#include "soap/soap_session_factory.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>

#include "platform/error_string.h"
#include "platform/exception.h"
#include "platform/logger.h"
#include "platform/sleep.h"
#include "platform/socket.h"
#include "soap/client_peer.h"
#include "soap/dime_file.h"
#include "soap/reported_refusal.h"
#include "soap/request_budget.h"
#include "soap/request_intake.h"
#include "soap/soap_context.h"
#include "soap/ssl_setup.h"
#include "soap/unknown_element.h"
#include "soapH.h"

namespace {

// Room for a burst of connections: those waiting here beyond it are dropped
// and retried by their clients seconds later.
constexpr int kBacklog = 1024;
constexpr int kAcceptPollMs = 100;
// Pause after a failed accept: out of descriptors, the listening socket
// stays readable, and the loop would otherwise spin at full speed.
constexpr uint32_t kAcceptFailurePauseMs = 100;

// Called by the serve loop after every answered request: frees what the
// request and its answer allocated in the context, so that a kept-alive
// connection does not grow, and makes the next answer plain XML again.
int AfterRequest(struct soap* soap) {
  FinishRequest(soap);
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
  Socket::ShutdownDescriptor(fd);
  return SOAP_OK;
}

// Answers a request whose handler threw: the text as fault string (cut to
// the outside-text limit, since it may echo what the client sent), the code
// in the detail. The connection ends after the fault.
void AnswerWithFault(struct soap* soap, const char* text, int code) {
  ReleaseDimeFiles(soap);
  soap->keep_alive = 0;
  char detail[64];
  std::snprintf(detail, sizeof detail, "<code>%d</code>", code);
  soap_receiver_fault(soap, CapOutsideText(text).c_str(), detail);
  soap_send_fault(soap);
}

}  // namespace

// One accepted connection: its context and its thread.
class SoapSessionFactory::SessionThread : public Thread {
 public:
  // With `place`, the connection takes the place of one the listener cut
  // for it, and is served once that place is free.
  SessionThread(SoapSessionFactory* owner, SoapContext ctx, UniqueFd fd, const ConnectionPeer& peer,
                std::shared_ptr<WaitingConnections::Place> place)
      : Thread("SOAP-Session", kSessionStackSize),
        owner_(owner),
        context_(std::move(ctx)),
        ctx_(context_.get()),
        fd_(std::move(fd)),
        peer_(peer),
        client_(peer.Key()),
        root_(peer.IsRootOrOwnUser()),
        place_(std::move(place)),
        waiter_(owner->waiting_, [this] { Shutdown(); }) {}
  ~SessionThread() override {
    Stop(-1);
    if (ctx_) Free();
  }

  int Run() override {
    int rc = 0;
    // Nothing is read before the connection whose place this one takes is
    // gone, so the listener never serves more than its limit.
    if (place_ != nullptr) {
      place_->Wait();
      place_.reset();
    }
    if (!owner_->config_.use_ssl || Handshake(rc)) {
      try {
        rc = owner_->config_.callback(ctx_);
      } catch (const ReportedRefusal& e) {
        if (e.answered()) AnswerWithFault(ctx_, e.what(), e.code());
      } catch (const Exception& e) {
        QEM_LOG(kLogWarning, "SOAP: request from " << peer_.Describe()
                                                   << " failed: " << CapOutsideText(e.twhat())
                                                   << " (" << e.code() << ")");
        AnswerWithFault(ctx_, e.what(), e.code());
      } catch (const std::exception& e) {
        QEM_LOG(kLogError, "SOAP: request from " << peer_.Describe()
                                                 << " failed: " << CapOutsideText(e.what()));
        AnswerWithFault(ctx_, e.what(), -1);
      }
    }
    QEM_LOG(kLogDebug, "SOAP: connection ended with " << rc);
    Free();
    return rc;
  }

  // The TLS handshake, during which the connection waits as one that has
  // sent no request yet: a full listener may cut it for a newcomer. False
  // when it failed (`rc` the runtime's error; logged) or was cut.
  bool Handshake(int& rc) {
    waiter_.Enter(client_, root_);
    const bool failed = soap_ssl_accept(ctx_) != SOAP_OK;
    if (!waiter_.Leave()) {
      rc = SOAP_EOF;
      return false;
    }
    if (!failed) return true;
    // A client that keeps failing its handshake (a scanner, a client
    // without TLS) gets a line a minute, not one per connection.
    if (const auto due =
            owner_->tlsFailures_.Count(peer_.Key(), RefusalReport::MonotonicSeconds())) {
      QEM_LOG(kLogWarning, "SOAP: TLS handshake with " << due.Subject(peer_.Describe())
                                                       << " failed: " << FaultString() << " ("
                                                       << due << " since the last report)");
    }
    rc = ctx_->error;
    return false;
  }

  // The connection's place among the listener's waiting ones, for its
  // request intake.
  IntakeWaiter Waiting() { return {&waiter_, &client_, root_}; }

  // Wakes the thread's blocked reads and writes; safe from any thread.
  void Shutdown() {
    std::lock_guard<std::mutex> guard(fdLock_);
    if (fd_.valid()) Socket::ShutdownDescriptor(fd_.get());
  }

  bool Ended() const { return ended_.load(); }

 private:
  std::string FaultString() {
    const char* s = soap_fault_string(ctx_);
    return s ? s : "unknown error";
  }

  // Frees the context, closes the connection and gives its slot and its
  // place back (to the newcomer of a cut, or to the listener). Once.
  void Free() {
    if (ctx_ == nullptr) return;
    ReleaseDimeFiles(ctx_);
    context_.reset();
    ctx_ = nullptr;
    {
      std::lock_guard<std::mutex> guard(fdLock_);
      fd_.reset();
    }
    owner_->clientSlots_.Give(peer_.Key());
    place_.reset();  // never waited for: the session ended first
    // A place passed on to a newcomer was counted as the newcomer's when
    // the connection was cut.
    if (!waiter_.PassPlaceOn()) owner_->CountOut(root_);
    ended_ = true;
  }

  SoapSessionFactory* owner_;
  SoapContext context_;  // freed by Free, at the end of the thread or with it
  // context_'s context; used by this thread only (and by the destructor
  // after it ended)
  struct soap* ctx_;
  std::mutex fdLock_;  // protects fd_ between this thread and Shutdown
  UniqueFd fd_;
  const ConnectionPeer peer_;  // the client, whose slot this connection holds
  const std::string client_;   // peer_.Key()
  const bool root_;            // peer_.IsRootOrOwnUser()
  // The place of a cut connection that this one waits for before it is
  // served; null once it is free (or when it took a free place).
  std::shared_ptr<WaitingConnections::Place> place_;
  // Entered while the connection waits: in its TLS handshake and for each
  // request (see InstallRequestIntake).
  WaitingConnections::Waiter waiter_;
  std::atomic<bool> ended_{false};
};

SoapRequestLimits RequestLimitsOf(const SoapSessionFactoryConfig& config) {
  SoapRequestLimits limits;
  limits.time_limit = std::chrono::seconds(config.request_timeout_s);
  limits.max_body_bytes = config.max_request_bytes;
  limits.xml.max_depth = config.max_depth;
  limits.xml.max_attributes_per_element = config.max_attributes_per_element;
  limits.xml.max_attribute_names = config.max_attribute_names;
  return limits;
}

void ConfigureServiceContext(struct soap* soap, const SoapSessionFactoryConfig& config) {
  // Text is UTF-8 on the wire; children and header elements are matched by
  // their local name (the dispatcher still checks the operation's namespace).
  int mode = SOAP_IO_KEEPALIVE | SOAP_C_UTFSTRING | SOAP_XML_IGNORENS;
  if (config.strict) mode |= SOAP_XML_STRICT;
  soap_set_mode(soap, mode);
  soap_set_namespaces(soap, config.namespaces);
  soap->recv_timeout = config.recv_timeout_s;
  soap->send_timeout = config.send_timeout_s;
  soap->transfer_timeout = 0;  // the intake bounds each request as a whole
  // The intake hands the runtime no more than the checked request; this is
  // a second bound, for the request with its header.
  soap->recv_maxlength = config.max_request_bytes + SoapRequestLimits().max_header_bytes + 64;
  soap->maxlevel = config.max_depth;
  // The generated container readers compare the count with the bound before
  // they append an item, so they take one item more than it says.
  soap->maxoccurs = config.max_occurs > 0 ? config.max_occurs - 1 : 0;
  soap->max_keep_alive = 0;
  soap->fserveloop = AfterRequest;
  soap->fignore = IgnoreUnknownElement;
}

SoapSessionFactory::SoapSessionFactory(const SoapSessionFactoryConfig& config)
    : Thread("SOAP-Listener"),
      config_(config),
      // The counts that no later refusal carries: written within about two
      // intervals, and when the listener ends.
      fullRefusals_(RefusalReport::DefaultIntervalSeconds(), nullptr,
                    [](const std::string&, const RefusalReport::Due& due) {
                      QEM_LOG(kLogWarning, "SOAP: connections refused ("
                                               << due << " since the last report): every "
                                                         "connection is served already");
                    }),
      protectedRefusals_(
          RefusalReport::DefaultIntervalSeconds(), nullptr,
          [](const std::string&, const RefusalReport::Due& due) {
            QEM_LOG(kLogWarning, "SOAP: connections refused ("
                                     << due
                                     << " since the last report): no management password is "
                                        "set, so only root and the daemon's own user on this "
                                        "machine may connect");
          }),
      acceptFailures_(RefusalReport::DefaultIntervalSeconds(), nullptr,
                      [](const std::string& cause, const RefusalReport::Due& due) {
                        QEM_LOG(kLogWarning, "SOAP: accept failed: "
                                                 << cause << " (" << due
                                                 << " times since the last report)");
                      }),
      tlsFailures_(RefusalReport::DefaultIntervalSeconds(), &ClientNameBudget::Shared(),
                   [](const std::string& client, const RefusalReport::Due& due) {
                     QEM_LOG(kLogWarning, "SOAP: TLS handshakes with "
                                              << due.Subject(client) << " failed (" << due
                                              << " since the last report)");
                   }),
      budget_(config.budget ? config.budget
                            : std::make_shared<RequestBudget>(
                                  SoapSessionFactoryConfig::kDefaultRequestBudget)),
      clientSlots_(config.sessions_per_client, ClientNameBudget::Shared(),
                   [](const std::string& text) {
                     QEM_LOG(kLogWarning, "SOAP: connections " << text);
                   }),
      waiting_("SOAP: ", config.reply_limits) {
  reservedForRoot_ = ClientSlots::ReservedForRoot(config_.reserved_for_root, config_.sessions);
  if (!config_.namespaces || !config_.callback)
    throw Exception("SOAP listener: no namespace table or callback", -1);
  master_ = SoapContext::New("SOAP listener: out of memory");
  ConfigureServiceContext(master_.get(), config_);
  master_->bind_flags = SO_REUSEADDR;
  master_->socket_flags = MSG_NOSIGNAL;
  master_->accept_timeout = 1;
  master_->fclosesocket = ShutdownOnly;
  if (config_.use_ssl) {
    try {
      SetupSSLServer(master_.get(), config_.key_file, config_.key_password, config_.ca_file, false);
    } catch (const Exception& e) {
      throw Exception(std::string("SOAP listener: TLS cannot be set up: ") + e.twhat(), e.code());
    }
  }
  const char* host = config_.address.empty() ? nullptr : config_.address.c_str();
  if (!soap_valid_socket(soap_bind(master_.get(), host, config_.port, kBacklog))) {
    // A name that cannot be looked up fails without a system error.
    const std::string cause = master_->errnum != 0 ? getErrorString(master_->errnum)
                                                   : SoapFaultText(master_.get(), "unknown error");
    throw Exception("SOAP listener: Could not create listener on " +
                        (config_.address.empty() ? std::string("*") : config_.address) + ":" +
                        std::to_string(config_.port) + ": " + cause,
                    -1);
  }
  listenFd_ = master_->master;
  peerOwners_.Open();
  const uint16_t bound = Socket::GetLocalPort(listenFd_);
  port_ = bound != 0 ? bound : config_.port;
  QEM_LOG(kLogInfo, "SOAP: listening on "
                        << (config_.address.empty() ? std::string("*") : config_.address) << ":"
                        << port_ << ", at most " << config_.sessions << " connections at once ("
                        << reservedForRoot_
                        << " of them kept for root and the daemon's own user on this machine), "
                        << (config_.sessions_per_client > 0
                                ? std::to_string(config_.sessions_per_client)
                                : std::string("any number"))
                        << " from one client");
}

SoapSessionFactory::~SoapSessionFactory() {
  Stop(-1);
  ShutdownSessions();
  ReapEnded(true);
  master_.reset();  // closes the listening socket
}

void SoapSessionFactory::SignalStop() { Thread::SignalStop(); }

int SoapSessionFactory::Run() {
  while (!CheckStop()) {
    if (WaitForInput(listenFd_, kAcceptPollMs) && !CheckStop() && !Accept() && !CheckStop()) {
      Sleep(kAcceptFailurePauseMs);
    }
    ReapEnded(false);
  }
  ShutdownSessions();
  ReapEnded(true);
  return 0;
}

bool SoapSessionFactory::Accept() {
  const SOAP_SOCKET accepted = soap_accept(master_.get());
  if (!soap_valid_socket(accepted)) {
    if (master_->errnum == 0) return true;
    // Once a minute for the same cause (out of descriptors lasts).
    const std::string cause = getErrorString(master_->errnum);
    if (const auto failed = acceptFailures_.Count(cause, RefusalReport::MonotonicSeconds())) {
      QEM_LOG(kLogWarning, "SOAP: accept failed: " << cause << " (" << failed
                                                   << " times since the last report)");
    }
    return false;
  }
  UniqueFd fd(accepted);
  master_->socket = SOAP_INVALID_SOCKET;  // the session owns it from here
  const ConnectionPeer peer = DescribeConnectionPeer(fd.get(), &peerOwners_);
  if (!AdmitPeer(peer)) return true;
  // The client's own limit first: a client at it must not cost another
  // connection its place.
  const ClientSlots::Admission admission = clientSlots_.Take(peer.Key());
  if (!admission.taken) {
    if (admission.report) {
      QEM_LOG(kLogWarning,
              "SOAP: connections " << clientSlots_.RefusalText(admission.report, peer.Describe()));
    }
    return true;
  }
  WaitingConnections::Room room;
  if (!HasRoomFor(peer, room)) {
    clientSlots_.Give(peer.Key());
    return true;
  }
  StartSession(std::move(fd), peer, room);
  return true;
}

void SoapSessionFactory::CountIn(bool root, const WaitingConnections::Room& room) {
  // The cut connection's place is the newcomer's from now on, unless that
  // connection is gone already and counted itself out.
  if (room && room.place->Take()) {
    others_ += static_cast<int>(!root) - static_cast<int>(!room.fromRoot);
    return;
  }
  active_++;
  if (!root) others_++;
}

void SoapSessionFactory::CountOut(bool root) {
  if (!root) others_--;
  active_--;
}

void SoapSessionFactory::StartSession(UniqueFd fd, const ConnectionPeer& peer,
                                      const WaitingConnections::Room& room) {
  // Counted in first: from here the session counts itself out when it
  // ends, also when it never runs.
  CountIn(peer.IsRootOrOwnUser(), room);
  SoapContext ctx = SoapContext::CopyOf(master_.get());
  if (!ctx) {
    clientSlots_.Give(peer.Key());
    CountOut(peer.IsRootOrOwnUser());
    return;
  }
  ctx->socket = fd.get();
  // From here the session frees the context, closes fd and gives the slot
  // and the place back, also when it never runs.
  struct soap* soap = ctx.get();
  auto session =
      std::make_unique<SessionThread>(this, std::move(ctx), std::move(fd), peer, room.place);
  try {
    // A connection accepted while a password was set is checked again at
    // each request: the password may have been cleared since.
    InstallRequestIntake(soap, RequestLimitsOf(config_), config_.recv_timeout_s, config_.namespaces,
                         *budget_, [this, peer] { return AdmitPeer(peer); }, session->Waiting());
    AttachClientPeer(soap, peer);
  } catch (const Exception& e) {
    QEM_LOG(kLogError, "SOAP: cannot prepare a connection: " << e.twhat());
    return;
  }
  try {
    session->Start();
  } catch (const Exception& e) {
    QEM_LOG(kLogError, "SOAP: cannot start a connection thread: " << e.twhat());
    return;
  }
  AutoLock guard(sessionsLock_);
  sessions_.push_back(std::move(session));
}

bool SoapSessionFactory::AdmitPeer(const ConnectionPeer& peer) {
  // Without a password, anyone else could act as the daemon (root).
  if (!config_.protected_mode || !config_.protected_mode() || peer.IsRootOrOwnUser()) return true;
  // One line a minute for all such peers together, with the count since.
  if (const auto refused = protectedRefusals_.Count("", RefusalReport::MonotonicSeconds())) {
    QEM_LOG(kLogWarning, "SOAP: connection from "
                             << peer.Describe() << " refused (" << refused
                             << " since the last report): no management password is set, so only "
                                "root and the daemon's own user on this machine may connect");
  }
  return false;
}

bool SoapSessionFactory::HasRoomFor(const ConnectionPeer& peer, WaitingConnections::Room& room) {
  // Root may take any place; the others only theirs, counted without
  // root's. A cut makes room only where it frees a place the newcomer may
  // take: of a client other than root while the others' places are taken.
  const bool root = peer.IsRootOrOwnUser();
  const bool othersFull = !root && others_.load() >= config_.sessions - reservedForRoot_;
  if (!othersFull && active_.load() < config_.sessions) return true;
  room = waiting_.MakeRoom(clientSlots_, peer.Key(), othersFull);
  if (room) return true;
  const int served = active_.load();
  // Logged at most once a minute, with the count since, however fast
  // clients retry.
  if (const auto refused = fullRefusals_.Count("", RefusalReport::MonotonicSeconds())) {
    const std::string kept =
        served < config_.sessions
            ? " and the other " + std::to_string(config_.sessions - served) +
                  " are kept for root and the daemon's own user on this machine"
            : "";
    QEM_LOG(kLogWarning, "SOAP: connection from " << peer.Describe() << " refused, " << served
                                                  << " connections are served already" << kept
                                                  << " (" << refused
                                                  << " refused since the last report)");
  }
  return false;
}

void SoapSessionFactory::ReapEnded(bool all) {
  std::list<std::unique_ptr<SessionThread>> done;
  {
    AutoLock guard(sessionsLock_);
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
  AutoLock guard(sessionsLock_);
  for (auto& s : sessions_) s->Shutdown();
}
