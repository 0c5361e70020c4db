// HttpSessionFactory -- the HTTP listener of one served tree: accept loop, connection limit,
// request gate.
#include "http/http_session_factory.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <sstream>
#include <utility>

#include "foundation/message_ids.h"
#include "foundation/msg_table.h"
#include "http/http_session_handler.h"
#include "platform/exception.h"
#include "platform/logger.h"
#include "platform/sleep.h"

namespace {

// Pause after a failed accept (out of descriptors, for example), so the
// loop neither spins nor floods the log while the cause lasts.
constexpr uint32_t kAcceptFailurePauseMs = 100;

// The text of the log line, after the listener's name, about the
// lingering connections of the client `described` closed early (`due`):
// "Connections from 192.0.2.7 closed early: it leaves more than 64 ...".
std::string EarlyCloseText(const RefusalReport::Due& due, const std::string& described,
                           size_t most) {
  std::ostringstream text;
  text << "Connections from " << due.Subject(described)
       << " closed early: " << (due.pooled ? "each" : "it") << " leaves more than " << most
       << " connections open after their last replies (" << due << " closed since the last report)";
  return text.str();
}

// HttpServerSettings::lingering_per_connection for each connection a client
// may hold; 0 (no bound) when it may hold any number.
size_t LingeringPerClient(const HttpServerSettings& settings) {
  if (settings.connections_per_client <= 0) return 0;
  return static_cast<size_t>(settings.connections_per_client) *
         static_cast<size_t>(std::max(settings.lingering_per_connection, 1));
}

// The text of the log line, after the listener's name, about lingering
// connections closed early to make room for new ones (`due`).
std::string RoomCloseText(const RefusalReport::Due& due) {
  std::ostringstream text;
  text << "Lingering connections closed early for new ones at the concurrent clients limit (" << due
       << " closed since the last report)";
  return text.str();
}

void CloseQuietly(int& descriptor) {
  try {
    Socket::CloseChecked(descriptor);
  } catch (const Exception& e) {
    QEM_LOG(kLogDebug, "Closing a connection failed: " << e.twhat());
  }
}

}  // namespace

HttpSessionFactory::HttpSessionFactory(const std::string& address, unsigned short port,
                                       int max_clients, const std::string& root,
                                       const std::string& name, const HttpServerSettings& settings)
    : Thread(""),
      prefix_(name + ": "),
      port_(port),
      address_(address),
      max_clients_(max_clients),
      reserved_for_root_(ClientSlots::ReservedForRoot(settings.reserved_for_root, max_clients)),
      others_limit_(max_clients - reserved_for_root_),
      root_(root),
      settings_(settings),
      lingering_per_client_(LingeringPerClient(settings)),
      // The counts that no later refusal carries: written within about two
      // intervals, and when the listener ends.
      full_refusals_(RefusalReport::DefaultIntervalSeconds(), nullptr,
                     [prefix = prefix_](const std::string&, const RefusalReport::Due& due) {
                       QEM_LOG(kLogWarning, prefix << "Dropped calls due to exceeding concurrent "
                                                      "clients limit ("
                                                   << due << " dropped since the last report)");
                     }),
      failures_(RefusalReport::DefaultIntervalSeconds(), nullptr,
                [prefix = prefix_](const std::string& text, const RefusalReport::Due& due) {
                  QEM_LOG(kLogError, prefix << "Error: " << text << " (" << due
                                            << " times since the last report)");
                }),
      early_closes_(RefusalReport::DefaultIntervalSeconds(), &ClientNameBudget::Shared(),
                    [prefix = prefix_, most = lingering_per_client_](
                        const std::string& client, const RefusalReport::Due& due) {
                      QEM_LOG(kLogWarning, prefix << EarlyCloseText(due, client, most));
                    }),
      room_closes_(RefusalReport::DefaultIntervalSeconds(), nullptr,
                   [prefix = prefix_](const std::string&, const RefusalReport::Due& due) {
                     QEM_LOG(kLogWarning, prefix << RoomCloseText(due));
                   }),
      client_slots_(settings.connections_per_client, ClientNameBudget::Shared(),
                    [prefix = prefix_](const std::string& text) {
                      QEM_LOG(kLogWarning, prefix << "Connections " << text);
                    }),
      waiting_(prefix_, settings.reply_limits) {
  SetName(name);
  QEM_LOG(kLogInfo, prefix_ << "Maximum concurrent clients: " << max_clients_ << " ("
                            << reserved_for_root_
                            << " of them kept for root and the daemon's own user on this machine)");
  QEM_LOG(kLogInfo,
          prefix_ << "Maximum connections per client: "
                  << (client_slots_.PerClient() > 0 ? std::to_string(client_slots_.PerClient())
                                                    : std::string("no limit")));
  if (settings_.root_auth) {
    QEM_LOG(kLogWarning, prefix_ << "\"http_server_root_auth\" is set, but the tree is served "
                                    "without a login: the HTTP server has no authentication");
  }
  int fd = -1;
  try {
    Socket::Create(fd, kSocketStream);
    Socket::Bind(fd, SocketAddress(address_, port_), kSocketReuseAddr);
    Socket::Listen(fd);
    // Before the first connection, which may end after its reply at once.
    closer_ = std::make_unique<LingeringCloser>("Http Lingering Closes", settings_.close_linger,
                                                lingering_per_client_);
    closer_->Start();
  } catch (const Exception& e) {
    CloseQuietly(fd);
    throw Exception(
        CQXMsg(g_msgTable, kMsgListenerFailed, name, address_, std::to_string(port_), e.twhat())
            .str(),
        -1);
  }
  listen_fd_ = fd;
  // What the socket holds, not what it was asked for: the one line that
  // tells where the tree is served.
  const SocketAddress bound = Socket::GetLocalAddress(fd);
  bound_port_ = bound.GetPort();
  QEM_LOG(kLogInfo, prefix_ << "Uses socket " << bound.ToString() << ":" << bound_port_);
  peer_owners_.Open();
}

HttpSessionFactory::~HttpSessionFactory() {
  Stop(-1);
  CloseListener();
}

int HttpSessionFactory::Run() {
  // listen_fd_ changes only on this thread (CloseListener below) or after
  // it ended, so reading it here needs no lock.
  const int listening = listen_fd_;
  while (!CheckStop()) {
    int descriptor = -1;
    bool failed = false;
    try {
      QEM_LOG(kLogTrace, prefix_ << "Waiting for calls...");
      SocketAddress address;
      // False: interrupted by a signal, or the client gave up; go on.
      if (!Socket::Accept(listening, descriptor, address)) continue;
      if (CheckStop()) {
        CloseQuietly(descriptor);  // the wake-up connection of the stop
        break;
      }
      const ConnectionPeer peer = DescribeConnectionPeer(descriptor, &peer_owners_);
      QEM_LOG(kLogTrace, prefix_ << "Received call from " << peer.Describe());
      const int accepted = statistics_.AddAccepted();
      QEM_LOG(kLogTrace, prefix_ << "Connects so far " << accepted);
      const std::string client = peer.Key();
      if (!TakeClientSlot(peer, client)) {
        Socket::CloseChecked(descriptor);
        continue;
      }
      // Root may take any place; the others only theirs, counted without
      // root's. A newcomer that finds none takes one a connection that
      // waits on its client gives up, where a cut makes room for it: of a
      // client other than root while the others' places are all taken.
      const bool root = peer.IsRootOrOwnUser();
      const bool othersFull = !root && others_.load() >= others_limit_;
      WaitingConnections::Room room;
      if ((othersFull || sessions_.load() >= max_clients_) &&
          !(room = waiting_.MakeRoom(client_slots_, client, othersFull))) {
        client_slots_.Give(client);
        // One line a minute at most, however fast clients retry.
        const auto dropped = full_refusals_.Count("", RefusalReport::MonotonicSeconds());
        if (dropped) {
          QEM_LOG(kLogWarning, prefix_ << "Dropped call from " << peer.Describe()
                                       << " due to exceeding concurrent clients limit (thread "
                                          "pool size "
                                       << GetSessionCount() << ", " << dropped
                                       << " dropped since the last report)");
        }
        Socket::CloseChecked(descriptor);
        continue;
      }
      const int count = GetSessionCount();
      // Connections that linger after their last replies hold places only
      // while nobody needs them: unread replies must not turn new clients
      // away. One line a minute at most, as for a full listener.
      for (size_t cut = closer_->Trim(static_cast<size_t>(std::max(max_clients_ - 1 - count, 0)));
           cut > 0; --cut) {
        const auto due = room_closes_.Count("", RefusalReport::MonotonicSeconds());
        if (due) QEM_LOG(kLogWarning, prefix_ << RoomCloseText(due));
      }
      StartHandler(descriptor, client, root, room);
    } catch (const Exception& e) {
      failed = true;
      if (!CheckStop()) LogFailure(e.twhat());
    } catch (const std::exception& e) {
      failed = true;
      LogFailure(e.what());
    } catch (...) {
      failed = true;
      LogFailure("Unknown Error");
    }
    CloseQuietly(descriptor);  // accepted but not handed to a session
    if (failed && !CheckStop()) Sleep(kAcceptFailurePauseMs);
  }
  CloseListener();
  return 0;
}

void HttpSessionFactory::Final() {
  handlers_.WaitGroupEmpty(-1);
  // No session is left to hand one over: whatever lingers is closed.
  closer_->Stop(-1);
}

void HttpSessionFactory::SignalStop() {
  if (CheckStop()) return;
  Thread::SignalStop();
  {
    std::lock_guard<std::mutex> lock(listen_mutex_);
    if (listen_fd_ != -1) {
      // The wake-up connection makes a blocked accept return; shutting the
      // listener down as well makes sure of it even when the connection
      // cannot be made (closing alone would leave accept blocked).
      connectSocket(listen_fd_);
      Socket::ShutdownDescriptor(listen_fd_);
    }
  }
  // Sessions waiting at the gate give up; a writer that holds the gate keeps
  // it until it is done, so its change of the tree stays exclusive.
  gate_.Stop();
  handlers_.StopAllThreads(0);
}

void HttpSessionFactory::LogFailure(const std::string& text) {
  // A cause that lasts (out of descriptors while clients keep coming) fails
  // every accept: once a minute is enough to tell.
  const auto failures = failures_.Count(text, RefusalReport::MonotonicSeconds());
  if (failures) {
    QEM_LOG(kLogError,
            prefix_ << "Error: " << text << " (" << failures << " times since the last report)");
  }
}

bool HttpSessionFactory::TakeClientSlot(const ConnectionPeer& peer, const std::string& client) {
  const ClientSlots::Admission admission = client_slots_.Take(client);
  if (admission.taken) return true;
  if (admission.report) {
    QEM_LOG(kLogWarning, prefix_ << "Connections "
                                 << client_slots_.RefusalText(admission.report, peer.Describe()));
  }
  return false;
}

void HttpSessionFactory::CloseAfterReply(Socket& socket, const std::string& client) {
  UniqueFd connection = socket.ReleaseAfterReply();
  if (!connection.valid()) return;  // shut down by a stop: nothing to wait for
  if (closer_->Hand(std::move(connection), client) != LingeringCloser::Handed::kHeldCutOlder) {
    return;
  }
  // A client that leaves its connections open after their last replies
  // would otherwise hold a place each for a linger time: one line an
  // interval at most, however fast it opens them.
  const auto due = early_closes_.Count(client, RefusalReport::MonotonicSeconds());
  if (due) {
    QEM_LOG(kLogWarning, prefix_ << EarlyCloseText(due, client, lingering_per_client_));
  }
}

void HttpSessionFactory::CountIn(bool root, const WaitingConnections::Room& room) {
  // The cut connection's place is the newcomer's from now on, unless that
  // connection is gone already and counted itself out.
  if (room && room.place->Take()) {
    others_ += static_cast<int>(!root) - static_cast<int>(!room.fromRoot);
    return;
  }
  ++sessions_;
  if (!root) ++others_;
}

void HttpSessionFactory::CountOut(bool root) {
  if (!root) --others_;
  --sessions_;
}

bool HttpSessionFactory::EndSession(HttpSessionHandler* handler, bool stay_idle, bool root,
                                    bool passed) {
  QEM_LOG(kLogTrace, "Remove http session handler");
  // Counted down before the handler may leave the group: the stop's wait
  // for an empty group may return as soon as it has.
  const int connected = statistics_.AddConnected(-1);
  bool idle = false;
  {
    std::lock_guard<std::mutex> lock(idle_mutex_);
    if (stay_idle && !CheckStop() && !handler->CheckStop() &&
        idle_.size() < static_cast<size_t>(std::max(settings_.idle_handlers, 0))) {
      idle_.push_back(handler);
      idle = true;
    }
    // Counted out once on the list: when the count has fallen, the next
    // connection finds the handler idle. A place passed on to a newcomer
    // was counted as the newcomer's when it was cut.
    if (!passed) CountOut(root);
  }
  QEM_LOG(kLogTrace, prefix_ << "Currently connected " << connected);
  return idle;
}

bool HttpSessionFactory::LeaveIdle(HttpSessionHandler* handler) {
  std::lock_guard<std::mutex> lock(idle_mutex_);
  const auto it = std::find(idle_.begin(), idle_.end(), handler);
  if (it == idle_.end()) return false;
  idle_.erase(it);
  return true;
}

void HttpSessionFactory::RemoveHandler(HttpSessionHandler* handler) {
  // Never left on the list: the listener would hand a connection to a
  // handler that is gone.
  LeaveIdle(handler);
  // Not freed while the listener is still handing it its last connection.
  { std::lock_guard<std::mutex> handing(handing_mutex_); }
  handlers_.RemoveThread(handler);
}

bool HttpSessionFactory::HandToIdle(int& descriptor, const std::string& client, bool root,
                                    const WaitingConnections::Room& room) {
  // Copied first: nothing may fail once a handler is taken.
  std::string handed = client;
  std::shared_ptr<WaitingConnections::Place> place = room.place;
  HttpSessionHandler* handler = nullptr;
  {
    std::lock_guard<std::mutex> lock(idle_mutex_);
    if (idle_.empty()) return false;
    handler = idle_.back();
    idle_.pop_back();
    CountIn(root, room);
  }
  // Off the list, the handler waits for this connection whatever comes
  // (HttpSessionHandler::AwaitConnection), so the idle list is free for the
  // sessions that end meanwhile.
  std::lock_guard<std::mutex> handing(handing_mutex_);
  handler->Hand(descriptor, std::move(handed), root, std::move(place));
  descriptor = -1;
  return true;
}

void HttpSessionFactory::StartHandler(int& descriptor, const std::string& client, bool root,
                                      const WaitingConnections::Room& room) {
  QEM_LOG(kLogTrace, "Start http session handler");
  const int connected = statistics_.AddConnected(1);
  if (HandToIdle(descriptor, client, root, room)) {
    QEM_LOG(kLogTrace, prefix_ << "Currently connected " << connected);
    return;
  }
  std::unique_ptr<HttpSessionHandler> handler;
  try {
    handler = std::make_unique<HttpSessionHandler>(*this, descriptor, client, root, room.place);
  } catch (...) {
    statistics_.AddConnected(-1);
    client_slots_.Give(client);
    // The place a cut made, never taken, is counted out by the cut session.
    throw;
  }
  descriptor = -1;  // the handler's socket owns it now
  Thread* session = handlers_.AddThread(std::move(handler));
  CountIn(root, room);
  try {
    session->Start();
  } catch (...) {
    CountOut(root);
    statistics_.AddConnected(-1);
    client_slots_.Give(client);       // the session never ran, so never gives it back
    handlers_.RemoveThread(session);  // freed by the group; closes the connection
    throw;
  }
  // A stop that came between the accept and the group's taking the session
  // has not seen it: pass the stop on.
  if (CheckStop()) session->SignalStop();
  QEM_LOG(kLogTrace, prefix_ << "Currently connected " << connected);
}

void HttpSessionFactory::CloseListener() {
  std::lock_guard<std::mutex> lock(listen_mutex_);
  CloseQuietly(listen_fd_);
}
