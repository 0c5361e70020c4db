// HttpSessionHandler -- the thread that serves the requests of one HTTP connection at a time.
#include "http/http_session_handler.h"

#include <ctime>
#include <utility>

#include "http/http_reply.h"
#include "http/http_session_factory.h"
#include "platform/error_string.h"
#include "platform/exception.h"
#include "platform/file_io.h"
#include "platform/logger.h"
#include "platform/swmr_guard.h"

namespace {

// The watch of one reply by the connection's waiter: begun with the reply,
// ended however the reply ends.
class WatchedReply {
 public:
  WatchedReply(WaitingConnections::Waiter& waiter, const std::string& client, bool root)
      : waiter_(waiter) {
    waiter_.BeginReply(client, root);
  }
  ~WatchedReply() {
    if (!ended_) waiter_.EndReply();
  }
  // Ends the watch; false when the connection was cut for a newcomer
  // meanwhile: it must end.
  bool End() {
    ended_ = true;
    return waiter_.EndReply();
  }

 private:
  WaitingConnections::Waiter& waiter_;
  bool ended_ = false;
};

}  // namespace

HttpSessionHandler::HttpSessionHandler(HttpSessionFactory& factory, int descriptor,
                                       std::string client, bool root,
                                       std::shared_ptr<WaitingConnections::Place> place)
    : Thread("", kSessionStackSize),
      factory_(factory),
      client_(std::move(client)),
      root_(root),
      place_(std::move(place)),
      socket_(descriptor),
      waiter_(factory.GetWaiting(), [this] { socket_.Shutdown(); }) {
  SetName("Http Session Handler");
}

HttpSessionHandler::~HttpSessionHandler() { Stop(-1); }

int HttpSessionHandler::Run() {
  do {
    Serve();
    if (!EndSession(true)) return 0;
  } while (AwaitConnection());
  return 0;
}

bool HttpSessionHandler::EndSession(bool stay_idle) {
  GiveSlotBack();
  in_session_ = false;
  place_.reset();  // never waited for: the connection ended first
  // The connection is closed: a newcomer that waits for its place may go.
  const bool passed = waiter_.PassPlaceOn();
  return factory_.EndSession(this, stay_idle, root_, passed);
}

void HttpSessionHandler::Serve() {
  const HttpServerSettings& settings = factory_.GetSettings();
  // A new connection must deliver its request line soon; a kept-alive one
  // may wait for its next request as long as the header limit allows.
  HttpHeaderLimits limits = settings.header_limits;
  limits.request_line_limit = settings.first_request_line_limit;
  std::string header;
  try {
    // In the place of a connection cut for this one: nothing is read before
    // that connection is gone, so the listener never serves more than its
    // limit.
    if (place_ != nullptr) {
      place_->Wait();
      place_.reset();
    }
    while (!CheckStop()) {
      header.clear();
      // While it waits for a request, the connection may give its place up
      // to a newcomer of a full listener (which shuts it down): whatever has
      // arrived is then left unanswered.
      waiter_.Enter(client_, root_);
      const bool read = socket_.ReadHttpHeader(header, limits);
      if (!waiter_.Leave()) {
        QEM_LOG(kLogTrace, "Http session closed for a new connection at the concurrent clients "
                           "limit");
        break;
      }
      // False: the client closed, the header was too long or too slow, or
      // the session was stopped. Nothing to answer in any of these cases.
      if (!read) break;
      limits.request_line_limit = settings.header_limits.request_line_limit;
      QEM_LOG(kLogTrace, "Http header request: " << EscapeControlChars(header));
      HttpRequest request;
      ParseHttpRequest(header, request);
      bool keepOpen = false;  // every fixed reply announces "Connection: close"
      switch (request.kind) {
        case HttpRequest::kFile:
          keepOpen = ServeFile(request);
          break;
        case HttpRequest::kQuery:
        case HttpRequest::kCustom:
          SendReply(kHttpReply501);
          QEM_LOG(kLogTrace, "Error 501. Request not implemented");
          break;
        default:
          SendReply(kHttpReply400);
          QEM_LOG(kLogTrace, "Error 400. Bad request: " << EscapeControlChars(header));
          break;
      }
      if (!keepOpen) {
        // What the reply announced, or what the client asked for: a client
        // that reads until the connection ends must not wait for a time-out.
        // The connection can carry no further request, so it no longer
        // counts against its client, who may open the next one at once
        // (one connection per request) while this one lingers on the
        // listener's closer, without this thread (see CloseAfterReply).
        // Given back while the reply's end is held back
        // (HoldBackLastReply): a client that has the whole reply and opens
        // its next connection finds the slot free.
        GiveSlotBack();
        factory_.CloseAfterReply(socket_, client_);
        break;
      }
    }
  } catch (const Exception& e) {
    // A reply given up half-way: the client is gone, stopped reading, takes
    // it too slowly, or its place went to a newcomer. It is reset, so that
    // neither the client nor the kernel waits on what is left of it.
    QEM_LOG(kLogTrace, "Http session ended: " << e.twhat());
    socket_.Abort();
  }
  socket_.Close();
}

bool HttpSessionHandler::AwaitConnection() {
  std::unique_lock<std::mutex> lock(next_mutex_);
  const auto handed = [this] { return next_.valid() || CheckStop(); };
  if (!next_ready_.wait_for(lock, factory_.GetSettings().handler_idle_time, handed) ||
      !next_.valid()) {
    lock.unlock();
    // Off the idle list, nobody can hand the handler a connection any more.
    if (factory_.LeaveIdle(this)) return false;
    // The listener has taken it off first: the connection is on its way,
    // stop or not.
    lock.lock();
    next_ready_.wait(lock, [this] { return next_.valid(); });
  }
  client_ = std::move(next_client_);
  root_ = next_root_;
  place_ = std::move(next_place_);
  socket_.Attach(next_.release());
  in_session_ = true;
  holds_slot_ = true;
  return true;
}

void HttpSessionHandler::Hand(int descriptor, std::string client, bool root,
                              std::shared_ptr<WaitingConnections::Place> place) {
  {
    std::lock_guard<std::mutex> lock(next_mutex_);
    next_.reset(descriptor);
    next_client_ = std::move(client);
    next_root_ = root;
    next_place_ = std::move(place);
  }
  // Notified once the lock is let go, so that the thread woken does not
  // block on it at once (a second wake-up for every connection). The
  // handler cannot leave before the notification is out (see
  // HttpSessionFactory::RemoveHandler).
  next_ready_.notify_one();
}

bool HttpSessionHandler::ServeFile(const HttpRequest& request) {
  const std::string full = MapRequestPath(factory_.GetRootDir(), request.path);
  QEM_LOG(kLogTrace, "File requested: " << EscapeControlChars(full));
  if (!IsServablePath(request.path)) {
    SendReply(kHttpReply400);
    QEM_LOG(kLogTrace, "Error 400. Bad request: " << EscapeControlChars(full));
    return false;
  }
  UniqueFd file;
  int64_t size = 0;
  int error = 0;
  OpenFileStatus status;
  {
    // The gate is held only while the file is resolved and opened: a writer
    // changing the tree never meets a half-read path, and an open file stays
    // whole for the transfer (the tree's files are replaced by rename). No
    // symbolic link in the tree is ever followed: whatever it points to is
    // not the tree's.
    ReadLockGuard gate(factory_.GetRequestGate());
    if (!gate.owns()) return false;  // the listener is stopping
    status = OpenFileBelow(factory_.GetRootDir(), RequestedFile(request.path), file, size, error);
  }
  switch (status) {
    case OpenFileStatus::kOpened:
      break;
    case OpenFileStatus::kNotFound:
      SendReply(kHttpReply404);
      QEM_LOG(kLogTrace, "Error 404. File not found: " << EscapeControlChars(full));
      return false;
    case OpenFileStatus::kDirectory:
      SendReply(kHttpReply403);
      QEM_LOG(kLogTrace, "Error 403. Directory listing forbidden: " << EscapeControlChars(full));
      return false;
    case OpenFileStatus::kNotRegular:
      SendReply(kHttpReply404);
      QEM_LOG(kLogTrace, "Error 404. Not a regular file: " << EscapeControlChars(full));
      return false;
    case OpenFileStatus::kLink:
      SendReply(kHttpReply404);
      QEM_LOG(kLogTrace, "Error 404. A symbolic link is on the way, never followed: "
                             << EscapeControlChars(full));
      return false;
    case OpenFileStatus::kFailed:
      SendReply(kHttpReply500);
      QEM_LOG(kLogError, "Error 500. Cannot open " << EscapeControlChars(full) << ": "
                                                   << getErrorString(error));
      return false;
  }
  HttpReplyHeader reply;
  reply.time = time(nullptr);
  reply.content_length = size;
  reply.binary = IsBinaryPath(full);
  reply.keep_alive = request.keep_alive;
  reply.Format(reply_header_);
  QEM_LOG(kLogTrace, "Http header response: " << EscapeControlChars(reply_header_));
  if (!request.keep_alive) socket_.HoldBackLastReply();
  // While the reply goes out it may wait on its client: a full listener may
  // cut it for a newcomer, and one that its client takes too slowly ends.
  WatchedReply watched(waiter_, client_, root_);
  socket_.SendFile(file.get(), size, reply_header_.data(), reply_header_.size(),
                   factory_.GetSettings().write_timeout, &waiter_);
  // Cut as the last bytes went out: the place is the newcomer's, and the
  // client may not have taken the reply.
  if (!watched.End()) throw Exception("Closed for a new connection at the listener's limit", -1);
  HttpStatistics& statistics = factory_.GetStatistics();
  statistics.AddDelivery(size, reply.time, time(nullptr));
  QEM_LOG(kLogTrace, "Files delivered so far: " << statistics.GetDelivered());
  return request.keep_alive;
}

void HttpSessionHandler::GiveSlotBack() {
  if (!holds_slot_) return;
  holds_slot_ = false;
  factory_.GiveClientSlot(client_);
}

void HttpSessionHandler::SendReply(std::string_view reply) {
  socket_.HoldBackLastReply();  // every fixed reply ends the connection
  socket_.SendAll(reply.data(), reply.size(), factory_.GetSettings().write_timeout);
}

void HttpSessionHandler::Final() {
  try {
    socket_.Close();
    // Run ended within a session only when something unexpected was thrown.
    if (in_session_) EndSession(false);
    factory_.RemoveHandler(this);
  } catch (...) {
    // Final must not throw; EndSession and RemoveHandler log and count only.
  }
}

void HttpSessionHandler::SignalStop() {
  Thread::SignalStop();
  socket_.Shutdown();
  // Under the lock: an idle wait has either seen the flag or gets the
  // notification.
  std::lock_guard<std::mutex> lock(next_mutex_);
  next_ready_.notify_all();
}
