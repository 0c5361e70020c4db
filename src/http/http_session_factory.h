// HttpSessionFactory -- the HTTP listener of one served tree: accept loop, connection limit,
// request gate.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/client_slots.h"
#include "foundation/refusal_report.h"
#include "foundation/waiting_connections.h"
#include "http/http_statistics.h"
#include "platform/connection_peer.h"
#include "platform/lingering_closer.h"
#include "platform/socket.h"
#include "platform/swmr_guard.h"
#include "platform/thread.h"
#include "platform/thread_group.h"

class HttpSessionHandler;

// Time-outs and limits of a listener's sessions. The defaults are the
// service's; tests shorten them.
struct HttpServerSettings {
  // Longest wait for room to send (reply, header or each part of a file);
  // a client that stops reading is dropped after it.
  std::chrono::milliseconds write_timeout{60000};
  // Size and overall time limit of one request header (also the idle
  // time-out of a kept-alive connection).
  HttpHeaderLimits header_limits;
  // Longest time a new connection may take to deliver its first request
  // line (the rest of that header keeps header_limits.time_limit): clients
  // that hold a slot without asking for anything give it back after it.
  std::chrono::milliseconds first_request_line_limit{10000};
  // Most connections one client (ConnectionPeer::Key: a user of this
  // machine, a remote address) may hold at once, so that one client cannot
  // take every slot from the others; 0 sets no limit (update clients behind
  // one NAT address may need a higher one).
  int connections_per_client = ClientSlots::kDefaultPerClient;
  // Of the listener's places, the last ones that only root and the daemon's
  // own user on this machine (ConnectionPeer::IsRootOrOwnUser) may take, so
  // that whatever others hold, an administrator on the machine gets in; at
  // most half of them (ClientSlots::ReservedForRoot).
  int reserved_for_root = ClientSlots::kDefaultReservedForRoot;
  // How long a reply may wait on its client before a full listener may cut
  // it for a newcomer, and the floor of its pace (see WaitingConnections).
  ReplyLimits reply_limits;
  // Connections one client may leave lingering after their last replies
  // (close_linger), for each it may hold (connections_per_client; no bound
  // without that limit): its oldest is closed for its next. A client at its
  // limit that closes each connection before it opens the next leaves at
  // most as many as it may hold, but under load the kernel may pass a close
  // on after the next connection's request: twice leaves room for those.
  int lingering_per_connection = 2;
  // How long a connection that ends after a reply is held for its client to
  // close its side, so that a client that still sends gets no reset that
  // destroys the reply (see LingeringCloser). Such a connection holds no
  // session thread, and no place that a new connection needs: the oldest
  // give theirs up. 0 closes at once.
  std::chrono::milliseconds close_linger{2000};
  // Session threads kept idle, once their connection has ended, for the
  // next connections: a client that opens a connection for each request
  // would otherwise cost a thread's creation and end each time. 0 keeps
  // none. Enough for the connections that come and go at once (twice a
  // client at its default limit); not so many that the memory of a burst
  // stays taken.
  int idle_handlers = 128;
  // How long an idle session thread waits for a connection before it ends.
  std::chrono::milliseconds handler_idle_time{30000};
  // The configuration's "http_server_root_auth": the trees are always served
  // without a login, so a set flag only earns a warning at start.
  bool root_auth = false;
};

// A thread that accepts connections on one address and port and gives each
// to an HttpSessionHandler thread of its own, an idle one when there is one
// (see HttpServerSettings::idle_handlers), up to a limit in all and a limit per
// client (ConnectionPeer::Key, as on every listener: a peer on this machine
// is counted by its user, so that one local user cannot crowd out another
// through the many loopback addresses). A connection counts against its
// client until it can carry no further request, and against the overall
// limit until its last reply is out. Clients other than root and the
// daemon's own user hold at most the limit less reserved_for_root places
// together, counted without root's; root may take any place. A connection
// over its client's limit is closed without a reply. One that finds no
// place it may take takes the place of a connection that waits on its
// client (WaitingConnections: one that waits for a request, or else a reply
// its client does not take), which is closed unanswered; it is closed
// without a reply, at once, only when no connection may give its place.
// The listener never waits for a place meanwhile. Refusals and places given
// up are logged at most once a minute per client (the listener counts as
// one for its overall limit), with the number since. A connection that ends after a reply then lingers
// (HttpServerSettings::close_linger) on the listener's LingeringCloser,
// without a thread, in a place of the overall limit that it gives up to
// the next connection that needs it; a client that leaves more lingering
// than its bound has its oldest closed. Both early closes are
// logged as the refusals are. Construct, Start, Stop(-1), delete.
class HttpSessionFactory : public Thread {
 public:
  // Creates the listening socket on `address` (dotted IPv4, "0.0.0.0" = all
  // interfaces) and `port` (0 = any free port, see GetPort), starts the
  // closer of its lingering connections, and logs the address and port it
  // holds. `root` is the served tree, `name` the server name that starts
  // its log lines. Throws Exception(code -1) "<name>: Could not create
  // listener on <address>:<port>: <cause>" when the socket or the closer
  // cannot be set up (the cause: the system's error, or that `address` is
  // no dotted IPv4 address).
  HttpSessionFactory(const std::string& address, unsigned short port, int max_clients,
                     const std::string& root, const std::string& name,
                     const HttpServerSettings& settings = {});
  // Stops the listener and its sessions (Stop(-1)) and closes the socket.
  ~HttpSessionFactory() override;

  // The accept loop; returns 0 once stopped.
  int Run() override;
  // Waits until every handler, idle ones too, has ended and removed itself,
  // then closes the connections that linger.
  void Final() override;
  // Wakes the accept at once, stops the request gate (sessions waiting at it
  // give up; a writer holding it keeps it) and asks every handler to stop
  // (an idle one ends at once).
  void SignalStop() override;

  // The request gate of the tree. A writer holds its write side (with
  // WriteLockGuard) while it changes the tree; sessions take the read side
  // only while they resolve and open a requested file. Lives as long as the
  // factory.
  CQXSWMRGuard& GetRequestGate() { return gate_; }

  // The connections of the listener's sessions that wait for a request.
  // Lives as long as the factory.
  WaitingConnections& GetWaiting() { return waiting_; }

  // Gives back the slot of `client` that one of its connections held: the
  // session calls it once its connection can carry no further request,
  // which may be well before the session ends (a lingering close). Called
  // by the handler's own thread.
  void GiveClientSlot(const std::string& client) { client_slots_.Give(client); }
  // Ends the connection held by `socket` of `client` after its last reply,
  // whose client's slot is given back (GiveClientSlot): it lingers on the
  // listener's closer until the client closes its side or close_linger is
  // over, unless the socket was shut down by a stop. When the client leaves
  // more connections lingering than lingering_per_connection for each it may
  // hold, its oldest is closed, and a line about it is due at most once an
  // interval. Called by the handler's own thread.
  void CloseAfterReply(Socket& socket, const std::string& client);
  // Ends the session of `handler`, whose connection (of a client that is
  // `root` or not) is closed and whose client's slot is given back
  // (GiveClientSlot): counts it out, so that it no longer counts against
  // the limits, unless its place `passed` to the newcomer of a cut (which
  // the listener counted in its stead). Then, when `stay_idle`, the listener
  // is not stopping and fewer than idle_handlers are idle, puts it on the
  // idle list and returns true: from then on the listener may hand it its
  // next connection (HttpSessionHandler::Hand) until it leaves the list
  // (LeaveIdle). Called by the handler's own thread.
  bool EndSession(HttpSessionHandler* handler, bool stay_idle, bool root, bool passed);
  // Takes `handler` off the idle list. False when the listener has taken it
  // first, and so has handed it a connection already. Called by the
  // handler's own thread.
  bool LeaveIdle(HttpSessionHandler* handler);
  // Takes `handler`, whose session has ended, off the idle list and out of
  // the handler group; called by the handler's own thread from its Final.
  // The group frees it once its thread has ended.
  void RemoveHandler(HttpSessionHandler* handler);

  const std::string& GetRootDir() const { return root_; }
  const std::string& GetServerName() const { return GetName(); }
  const HttpServerSettings& GetSettings() const { return settings_; }
  HttpStatistics& GetStatistics() { return statistics_; }
  int GetFilesDelivered() { return statistics_.GetDelivered(); }
  // The port the listener is bound to (the chosen one when constructed with 0).
  uint16_t GetPort() const { return bound_port_; }
  // The number of connections being served: the sessions that count
  // against the listener's limit (idle handler threads do not).
  int GetSessionCount() const { return sessions_; }
  // Of those, the connections of clients other than root and the daemon's
  // own user.
  int GetOthersSessionCount() const { return others_; }
  // The number of connections that linger after their last replies.
  size_t GetLingeringCount() const { return closer_->Held(); }

 private:
  // Logs the failure of an accept or of a session's start, at most once a
  // minute for the same text, with the number of failures since.
  void LogFailure(const std::string& text);
  // Takes a slot for `peer`, whose key is `client`, logging a refusal when
  // one is due; false when the client holds every slot it may.
  bool TakeClientSlot(const ConnectionPeer& peer, const std::string& client);
  // Hands the accepted `descriptor` of `client` (`root` or not), who holds a
  // slot for it, to an idle handler, or else to a new one; -1 afterwards.
  // The session is counted in a free place, or in the place `room` made.
  // The session gives the slot back when it ends (EndSession), and so does
  // a failure here.
  void StartHandler(int& descriptor, const std::string& client, bool root,
                    const WaitingConnections::Room& room);
  // Takes the handler that became idle last off the idle list and hands it
  // `descriptor` (-1 afterwards) of `client`, counting the session in as
  // StartHandler says. False when none is idle.
  bool HandToIdle(int& descriptor, const std::string& client, bool root,
                  const WaitingConnections::Room& room);
  // Counts a session of a client that is `root` or not in: in a free place,
  // or in the place `room` made (whose connection no longer counts).
  void CountIn(bool root, const WaitingConnections::Room& room);
  // Counts out a session counted in (CountIn) whose place is free.
  void CountOut(bool root);
  // Closes the listening socket (listener thread or destructor).
  void CloseListener();

  const std::string prefix_;  // "<name>: ", the start of the listener's log lines
  const uint16_t port_;
  const std::string address_;
  const int max_clients_;
  const int reserved_for_root_;  // HttpServerSettings::reserved_for_root within its bounds
  const int others_limit_;       // places the others may hold: max_clients_ - reserved_for_root_
  const std::string root_;
  const HttpServerSettings settings_;
  // Connections one client may leave lingering; 0 for no bound.
  const size_t lingering_per_client_;
  uint16_t bound_port_ = 0;

  // Protects listen_fd_ against being closed by the listener thread while a
  // stopping thread uses it to wake the accept. Taken alone.
  std::mutex listen_mutex_;
  int listen_fd_ = -1;

  // Asks who owns each local peer; used by the listener thread only.
  PeerOwnerQueries peer_owners_;

  // Connections refused at max_clients_, and failures by their text, for
  // the log.
  RefusalReport full_refusals_;
  RefusalReport failures_;
  // Lingering connections closed early, by client and for room at
  // max_clients_, for the log.
  RefusalReport early_closes_;
  RefusalReport room_closes_;

  // Declared before the group: the sessions use them until the group is gone.
  CQXSWMRGuard gate_;
  HttpStatistics statistics_;
  ClientSlots client_slots_;
  WaitingConnections waiting_;
  std::unique_ptr<LingeringCloser> closer_;  // made and started with the listener
  // Protects idle_. Taken alone.
  std::mutex idle_mutex_;
  // Held by the listener while it hands a connection to a handler (taken
  // before the handler's own lock); a handler that leaves the group passes
  // it first, so that none is freed while a hand-over still touches it.
  std::mutex handing_mutex_;
  // The idle handlers, the one that became idle last at the back: it is
  // taken first, so that after a burst the others reach their idle time
  // and end.
  std::vector<HttpSessionHandler*> idle_;
  // The connections being served, and of those the ones of clients other
  // than root and the daemon's own user. Raised by the listener thread
  // alone, so its check against the limits holds until it raises them.
  std::atomic<int> sessions_{0};
  std::atomic<int> others_{0};
  ThreadGroup handlers_;
};
