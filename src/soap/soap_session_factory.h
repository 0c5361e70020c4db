// soap_session_factory.h -- the SOAP listener: accepts connections and serves each on a thread of
// its own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>

#include "foundation/client_name_budget.h"
#include "foundation/client_slots.h"
#include "foundation/refusal_report.h"
#include "foundation/waiting_connections.h"
#include "platform/connection_peer.h"
#include "platform/critical_section.h"
#include "platform/noncopyable.h"
#include "platform/thread.h"
#include "platform/unique_fd.h"
#include "soap/soap_context.h"
#include "soap/soap_request_reader.h"

struct soap;
struct Namespace;
class RequestBudget;

// Settings of one listener. The first eleven fields and their defaults are
// the record the service fills; the rest are our limits, with defaults for
// production that tests shorten.
struct SoapSessionFactoryConfig {
  // Bytes of request bodies that all connections of a listener (or of every
  // listener sharing `budget`) hold at once: eight requests of the largest
  // size. A request takes several times its size in memory while it is
  // read, parsed and handled, so this bounds the memory of requests.
  static constexpr size_t kDefaultRequestBudget = 8u << 20;
  // Namespace table of every connection's context (required).
  const struct Namespace* namespaces = nullptr;
  // Serves one accepted connection (the serve loop); its result is logged.
  // An Exception it throws is answered with a SOAP fault and logged, a
  // ReportedRefusal answered as it says and not logged (required).
  int (*callback)(struct soap*) = nullptr;
  // Address to bind; empty or "0.0.0.0" binds every address.
  std::string address;
  // Port; 0 lets the system choose (see SoapSessionFactory::GetPort).
  uint16_t port = 0;
  // Most connections served at once; further ones are closed at accept.
  int sessions = 100;
  bool flag1 = false;  // reserved, unused
  bool use_ssl = false;
  bool flag3 = false;  // reserved, unused
  std::string text;    // reserved, unused
  // TLS: PEM file with the private key and certificate, and its pass phrase
  // in the clear.
  std::string key_file;
  std::string key_password;

  // TLS: CA file for client certificates (empty for none).
  std::string ca_file;
  // Of `sessions`, the last ones that only root and the daemon's own user
  // on this machine (ConnectionPeer::IsRootOrOwnUser) may take, so that
  // clients holding every other connection do not lock their console out;
  // at most half of `sessions`.
  int reserved_for_root = ClientSlots::kDefaultReservedForRoot;
  // Most connections one client (ConnectionPeer::Key) holds at once;
  // further ones of that client are closed at accept. 0 sets no limit.
  int sessions_per_client = ClientSlots::kDefaultPerClient;
  // How long an answer may wait on its client before a full listener may
  // cut it for a newcomer, and the floor of its pace (see
  // WaitingConnections).
  ReplyLimits reply_limits;
  // Each request must arrive whole within this time, counted from the start
  // of the wait for it (seconds); a connection that takes longer is closed.
  int request_timeout_s = 60;
  // Bound on each single wait for a client's bytes and for sending (seconds).
  int recv_timeout_s = 60;
  int send_timeout_s = 60;
  // Largest request body accepted. The largest real request, a whole
  // configuration sent with setConfig, stays far below it; a declared
  // larger body is refused before it is read.
  uint64_t max_request_bytes = 1u << 20;
  // The budget of request bytes in flight; null gives the listener a budget
  // of its own of kDefaultRequestBudget bytes.
  std::shared_ptr<RequestBudget> budget;
  // Deepest XML nesting (the envelope is level 1), most items of one
  // container, most attributes of one element and most different attribute
  // names of one request accepted.
  unsigned int max_depth = 64;
  size_t max_occurs = 100000;
  size_t max_attributes_per_element = 64;
  size_t max_attribute_names = 128;
  // Read requests in the runtime's strict mode.
  bool strict = false;
  // Protected mode (no management password is set) while it answers true:
  // only a peer on this machine whose socket belongs to root or to the
  // daemon's own (effective) user is served; any other peer, and one whose
  // owner cannot be told, is refused. Consulted when a connection is
  // accepted, before anything is read from it, and again for each of its
  // requests once the request has arrived (a connection accepted under a
  // password ends at its first request after the password is cleared).
  // Called on the listener's and the connections' threads. Empty: every
  // peer is served.
  std::function<bool()> protected_mode;
};

// The limits of one request that the intake of a connection of `config`
// applies.
SoapRequestLimits RequestLimitsOf(const SoapSessionFactoryConfig& config);

// Gives `soap` the modes, limits and hooks of `config` that every connection
// of a listener has (the listener's master context, copied for each
// connection; the fuzz target's context). The request intake is installed
// per connection (see request_intake.h).
void ConfigureServiceContext(struct soap* soap, const SoapSessionFactoryConfig& config);

// Binds at construction; Start runs the accept loop on the listener's own
// thread; each accepted connection gets its own context (modes, limits and
// TLS of the listener, the request intake that hands the runtime only
// whole, checked requests, and its peer, see ClientPeerOf) and thread,
// which calls the callback once and frees the context. A connection beyond
// `sessions_per_client` for its client is closed at accept; a client is
// counted by ConnectionPeer::Key, so each local user has a share of its
// own. Clients other than root and the daemon's own user on this machine
// hold at most `sessions` less `reserved_for_root` connections together,
// counted without root's; root may take any. A connection that finds no
// place it may take takes the place of one that waits on its client
// (WaitingConnections: one that waits for a request or is in its TLS
// handshake, or else an answer its client does not take), which ends
// unanswered; it is closed at accept, at once, only when no connection may
// give its place. The listener never waits for a place meanwhile. The
// construction logs these limits.
// Every request's objects are freed after its answer, so a long-lived
// connection does not grow. Stop (or the destructor) closes the listening
// socket, shuts every open connection down and joins all threads; a handler
// that is running is waited for.
class SoapSessionFactory : public Thread {
 public:
  // Binds and listens at once. Throws Exception (code -1) with the
  // address, port and system text when that fails, or when TLS is on and
  // the key file or pass phrase cannot set up a server context.
  explicit SoapSessionFactory(const SoapSessionFactoryConfig& config);
  ~SoapSessionFactory() override;

  // The bound port (the chosen one when the config said 0).
  uint16_t GetPort() const { return port_; }
  // Connections being served right now (counting the places passed to
  // newcomers), and of those the connections of clients other than root
  // and the daemon's own user.
  int GetActiveSessions() const { return active_.load(); }
  int GetOthersSessions() const { return others_.load(); }
  // The connections that wait for a request or in their TLS handshake now.
  int GetWaitingConnections() { return waiting_.Count(); }
  // The answers that wait on their clients now (see WaitingConnections).
  int GetStalledAnswers() { return waiting_.StalledReplies(); }

  int Run() override;
  void SignalStop() override;

 private:
  struct Session;
  class SessionThread;

  // Accepts one waiting connection and starts its session, or refuses it.
  // False only when the accept itself failed (out of descriptors, say).
  bool Accept();
  // True when `peer` may be served now (see
  // SoapSessionFactoryConfig::protected_mode); a refusal is reported.
  // Any thread.
  bool AdmitPeer(const ConnectionPeer& peer);
  // True when a connection of `peer` finds a free place it may take, or one
  // made by cutting a connection that waits on its client (`room`); the
  // refusal is reported. Accept thread only.
  bool HasRoomFor(const ConnectionPeer& peer, WaitingConnections::Room& room);
  // Hands the accepted connection `fd` from `peer` to a new session thread,
  // in a free place or in the one `room` made.
  void StartSession(UniqueFd fd, const ConnectionPeer& peer, const WaitingConnections::Room& room);
  // Counts a session of a client that is `root` or not in: in a free place,
  // or in the place `room` made. Accept thread only.
  void CountIn(bool root, const WaitingConnections::Room& room);
  // Counts out a session counted in whose place is free. Any thread.
  void CountOut(bool root);
  void ReapEnded(bool all);
  void ShutdownSessions();

  SoapSessionFactoryConfig config_;
  int reservedForRoot_ = 0;  // reserved_for_root within its bounds
  SoapContext master_;       // listening context; used by the accept thread only
  int listenFd_ = -1;
  uint16_t port_ = 0;
  // Sessions counted in, and of those the ones of clients other than root
  // and the daemon's own user. Raised by the accept thread alone, so its
  // check against the limits holds until it raises them.
  std::atomic<int> active_{0};
  std::atomic<int> others_{0};
  // Connections refused because every session was taken, peers refused
  // while no password is set, failed accepts by their cause and failed TLS
  // handshakes by their client, for the log.
  RefusalReport fullRefusals_;
  RefusalReport protectedRefusals_;
  RefusalReport acceptFailures_;
  RefusalReport tlsFailures_;
  std::shared_ptr<RequestBudget> budget_;
  ClientSlots clientSlots_;
  WaitingConnections waiting_;   // the sessions' waiters; outlives every session
  PeerOwnerQueries peerOwners_;  // asks who owns each local peer; accept thread only
  // Protects sessions_ (the list of connection threads, ended or not).
  CriticalSection sessionsLock_;
  std::list<std::unique_ptr<SessionThread>> sessions_;
};
