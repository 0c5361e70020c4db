// HttpSessionHandler -- the thread that serves the requests of one HTTP connection.
#include "http/http_session_handler.h"

#include <chrono>
#include <ctime>
#include <utility>

#include "http/http_reply.h"
#include "http/http_session_factory.h"
#include "platform/error_string.h"
#include "platform/exception.h"
#include "platform/file_io.h"
#include "platform/logger.h"
#include "platform/swmr_guard.h"

HttpSessionHandler::HttpSessionHandler(HttpSessionFactory& factory, int descriptor,
                                       std::string client)
    : Thread("", kSessionStackSize),
      factory_(factory),
      client_(std::move(client)),
      socket_(descriptor) {
  SetName("Http Session Handler");
}

HttpSessionHandler::~HttpSessionHandler() { Stop(-1); }

namespace {

// How long a connection that ends after a reply waits for the client to
// close its side (see Socket::CloseAfterReply).
constexpr std::chrono::milliseconds kCloseLinger{2000};

}  // namespace

int HttpSessionHandler::Run() {
  const HttpServerSettings& settings = factory_.GetSettings();
  // A new connection must deliver its request line soon; a kept-alive one
  // may wait for its next request as long as the header limit allows.
  HttpHeaderLimits limits = settings.header_limits;
  limits.request_line_limit = settings.first_request_line_limit;
  std::string header;
  try {
    while (!CheckStop()) {
      header.clear();
      // False: the client closed, the header was too long or too slow, or
      // the session was stopped. Nothing to answer in any of these cases.
      if (!socket_.ReadHttpHeader(header, limits)) return 0;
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
        socket_.CloseAfterReply(kCloseLinger);
        return 0;
      }
    }
  } catch (const Exception& e) {
    // A failed or timed-out send: the client is gone or stopped reading.
    // The session ends like any other; Final closes and removes it.
    QEM_LOG(kLogTrace, "Http session ended: " << e.twhat());
  }
  return 0;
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
  socket_.SendFile(file.get(), size, reply_header_.data(), reply_header_.size(),
                   factory_.GetSettings().write_timeout);
  HttpStatistics& statistics = factory_.GetStatistics();
  statistics.AddDelivery(size, reply.time, time(nullptr));
  QEM_LOG(kLogTrace, "Files delivered so far: " << statistics.GetDelivered());
  return request.keep_alive;
}

void HttpSessionHandler::SendReply(std::string_view reply) {
  socket_.SendAll(reply.data(), reply.size(), factory_.GetSettings().write_timeout);
}

void HttpSessionHandler::Final() {
  try {
    socket_.Close();
    factory_.RemoveHandler(this);
  } catch (...) {
    // Final must not throw; RemoveHandler logs and counts only.
  }
}

void HttpSessionHandler::SignalStop() {
  Thread::SignalStop();
  socket_.Shutdown();
}
