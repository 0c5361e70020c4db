// CQemAsyncHandler -- management sessions and their asynchronous event queues.
#include "management/qem_async_handler.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "foundation/message_ids.h"
#include "foundation/msg_table.h"
#include "platform/exception.h"
#include "platform/logger.h"
#include "platform/time_base.h"

namespace {

// A session id from the kernel's random source: the id is the only thing
// that identifies a management client, so it must not be guessable.
uint32_t DrawSessionId() {
  for (;;) {
    uint32_t value = 0;
    const ssize_t got = getrandom(&value, sizeof value, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got != static_cast<ssize_t>(sizeof value)) {
      throw Exception(CQXMsg(g_msgTable, kMsgSessionIdFailed, std::strerror(errno)).str());
    }
    value &= 0x7FFFFFFFu;  // clients read the id as a signed 32-bit number too
    if (value != 0) return value;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// SessionQueue

SessionQueue::SessionQueue() : lastActivity_(Now()) {}

SessionQueue::~SessionQueue() { Close(); }

void SessionQueue::Push(const AsyncEvent& event) {
  std::lock_guard<std::mutex> guard(lock_);
  const int64_t now = Now();
  // A collector that is waiting is collecting: purging then would drop the
  // head of a burst that it is about to fetch.
  if (waiting_ == 0 && now - lastCollection_ > kPurgeAfterSeconds) events_.clear();
  events_.push_back(event);
  wake_.notify_one();
}

bool SessionQueue::Pop(AsyncEvent& event, const std::function<bool()>& gone) {
  std::unique_lock<std::mutex> guard(lock_);
  if (closed_) return false;
  ++waiting_;
  const auto ready = [this] { return closed_ || !events_.empty(); };
  if (gone) {
    while (!wake_.wait_for(guard, kGoneCheckInterval, ready)) {
      if (gone()) {
        --waiting_;
        return false;
      }
    }
  } else {
    wake_.wait(guard, ready);
  }
  --waiting_;
  // The wait has passed: from here on this collector counts by its time.
  lastCollection_ = Now();
  lastActivity_ = lastCollection_;
  if (closed_) return false;
  event = std::move(events_.front());
  events_.pop_front();
  return true;
}

void SessionQueue::Close() {
  std::lock_guard<std::mutex> guard(lock_);
  closed_ = true;
  // Every waiter must return; more than one may wait when two connections
  // share an id.
  wake_.notify_all();
}

void SessionQueue::Touch(int64_t now) {
  std::lock_guard<std::mutex> guard(lock_);
  lastActivity_ = now;
}

void SessionQueue::BeginRequest(int64_t now) {
  std::lock_guard<std::mutex> guard(lock_);
  ++requests_;
  lastActivity_ = now;
}

void SessionQueue::EndRequest(int64_t now) {
  std::lock_guard<std::mutex> guard(lock_);
  --requests_;
  lastActivity_ = now;
}

bool SessionQueue::IsIdle(int64_t now, int64_t idleSeconds) {
  std::lock_guard<std::mutex> guard(lock_);
  return waiting_ == 0 && requests_ == 0 && now - lastActivity_ > idleSeconds;
}

size_t SessionQueue::GetCount() {
  std::lock_guard<std::mutex> guard(lock_);
  return events_.size();
}

std::string SessionQueue::GetClientInfo() {
  std::lock_guard<std::mutex> guard(lock_);
  return clientInfo_;
}

void SessionQueue::SetClientInfo(const std::string& info) {
  std::lock_guard<std::mutex> guard(lock_);
  clientInfo_ = info;
}

// ---------------------------------------------------------------------------
// CQemAsyncHandler

CQemAsyncHandler::CQemAsyncHandler() = default;

CQemAsyncHandler::~CQemAsyncHandler() {
  std::lock_guard<std::mutex> guard(tableLock_);
  for (auto& entry : sessions_) entry.second->Close();
  sessions_.clear();
}

void CQemAsyncHandler::SetSessionLimits(int64_t idleSeconds, size_t maxSessions) {
  std::lock_guard<std::mutex> guard(tableLock_);
  idleSeconds_ = idleSeconds < 1 ? 1 : idleSeconds;
  maxSessions_ = maxSessions < 1 ? 1 : maxSessions;
  lastIdleCheck_ = 0;  // the new limit counts at once
}

void CQemAsyncHandler::EndIdleSessionsLocked() {
  const int64_t now = Now();
  if (now == lastIdleCheck_) return;
  lastIdleCheck_ = now;
  size_t ended = 0;
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (!it->second->IsIdle(now, idleSeconds_)) {
      ++it;
      continue;
    }
    QEM_LOG(kLogDebug, "Management session " << it->first << " ends: no request for more than "
                                             << idleSeconds_ << " s");
    it->second->Close();
    it = sessions_.erase(it);
    ++ended;
  }
  if (ended > 0) {
    QEM_LOG(kLogInfo, ended << " idle management session(s) ended after more than " << idleSeconds_
                            << " s without a request");
  }
}

void CQemAsyncHandler::CreateSession(uint32_t& sessionId, const std::string& clientInfo) {
  auto queue = std::make_shared<SessionQueue>();
  queue->SetClientInfo(clientInfo);
  std::lock_guard<std::mutex> guard(tableLock_);
  EndIdleSessionsLocked();
  if (sessions_.size() >= maxSessions_) {
    const std::string most = std::to_string(maxSessions_);
    throw Exception(CQXMsg(g_msgTable, kMsgTooManySessions, most).str(), -1);
  }
  uint32_t id = DrawSessionId();
  while (sessions_.count(id) != 0) id = DrawSessionId();
  sessions_.emplace(id, std::move(queue));
  sessionId = id;
  QEM_LOG(kLogDebug, "New Queue: " << CapOutsideText(clientInfo) << " sessionID: " << id);
}

std::shared_ptr<SessionQueue> CQemAsyncHandler::FindQueue(uint32_t sessionId, Activity activity) {
  std::lock_guard<std::mutex> guard(tableLock_);
  EndIdleSessionsLocked();
  auto it = sessions_.find(sessionId);
  if (it == sessions_.end()) throw Exception(CQXMsg(g_msgTable, kMsgSessionNotValid).str(), -1);
  // Recorded under the table lock, so the idle check can never end the
  // session between the look-up and the record.
  if (activity == Activity::kRequest) it->second->Touch(Now());
  if (activity == Activity::kRequestBegins) it->second->BeginRequest(Now());
  return it->second;
}

void CQemAsyncHandler::ValidateSession(uint32_t sessionId) {
  FindQueue(sessionId, Activity::kRequest);
}

std::shared_ptr<SessionQueue> CQemAsyncHandler::BeginRequest(uint32_t sessionId) {
  return FindQueue(sessionId, Activity::kRequestBegins);
}

void CQemAsyncHandler::RemoveSession(uint32_t sessionId) {
  std::shared_ptr<SessionQueue> queue;
  {
    std::lock_guard<std::mutex> guard(tableLock_);
    auto it = sessions_.find(sessionId);
    if (it == sessions_.end()) throw Exception(CQXMsg(g_msgTable, kMsgSessionNotValid).str(), -1);
    queue = std::move(it->second);
    sessions_.erase(it);
    queue->Close();  // under the table lock, as every close
  }
  // A collection still waiting holds its own reference and ends the queue's
  // life when it returns.
}

size_t CQemAsyncHandler::GetPendingCount(uint32_t sessionId) {
  return FindQueue(sessionId)->GetCount();
}

bool CQemAsyncHandler::PopEvent(uint32_t sessionId, AsyncEvent& event,
                                const std::function<bool()>& gone) {
  std::shared_ptr<SessionQueue> queue = FindQueue(sessionId);
  return queue->Pop(event, gone);  // without the table lock: it may wait for ever
}

size_t CQemAsyncHandler::GetSessionCount() {
  std::lock_guard<std::mutex> guard(tableLock_);
  EndIdleSessionsLocked();
  return sessions_.size();
}

std::map<uint32_t, std::string> CQemAsyncHandler::GetClientInfos() {
  std::lock_guard<std::mutex> guard(tableLock_);
  EndIdleSessionsLocked();
  std::map<uint32_t, std::string> out;
  for (const auto& entry : sessions_) out.emplace(entry.first, entry.second->GetClientInfo());
  return out;
}

void CQemAsyncHandler::Broadcast(const AsyncEvent& event) {
  std::lock_guard<std::mutex> guard(tableLock_);
  EndIdleSessionsLocked();
  for (auto& entry : sessions_) entry.second->Push(event);
}

void CQemAsyncHandler::PostErrorText(const std::string& text) {
  Broadcast(AsyncEvent(2, text, "", "", "", "", "", "", "", ""));
}

void CQemAsyncHandler::PostWarningText(const std::string& text) {
  Broadcast(AsyncEvent(3, text, "", "", "", "", "", "", "", ""));
}

void CQemAsyncHandler::PostInfoText(const std::string& text) {
  Broadcast(AsyncEvent(4, text, "", "", "", "", "", "", "", ""));
}

void CQemAsyncHandler::Shutdown() {
  std::lock_guard<std::mutex> guard(tableLock_);
  for (auto& entry : sessions_) entry.second->Close();
}
