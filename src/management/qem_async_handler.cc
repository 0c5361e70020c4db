// CQemAsyncHandler -- management sessions and their asynchronous event queues.
#include "management/qem_async_handler.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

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
      throw Exception(std::string("Cannot draw a session id: ") + std::strerror(errno));
    }
    value &= 0x7FFFFFFFu;  // clients read the id as a signed 32-bit number too
    if (value != 0) return value;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// SessionQueue

SessionQueue::SessionQueue() = default;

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

void CQemAsyncHandler::CreateSession(uint32_t& sessionId, const std::string& clientInfo) {
  auto queue = std::make_shared<SessionQueue>();
  queue->SetClientInfo(clientInfo);
  std::lock_guard<std::mutex> guard(tableLock_);
  uint32_t id = DrawSessionId();
  while (sessions_.count(id) != 0) id = DrawSessionId();
  sessions_.emplace(id, std::move(queue));
  sessionId = id;
  QEM_LOG(kLogDebug, "New Queue: " << CapOutsideText(clientInfo) << " sessionID: " << id);
}

std::shared_ptr<SessionQueue> CQemAsyncHandler::FindQueue(uint32_t sessionId) {
  std::lock_guard<std::mutex> guard(tableLock_);
  auto it = sessions_.find(sessionId);
  if (it == sessions_.end()) throw Exception(CQXMsg(g_msgTable, 3116).str(), -1);
  return it->second;
}

void CQemAsyncHandler::ValidateSession(uint32_t sessionId) { FindQueue(sessionId); }

void CQemAsyncHandler::RemoveSession(uint32_t sessionId) {
  std::shared_ptr<SessionQueue> queue;
  {
    std::lock_guard<std::mutex> guard(tableLock_);
    auto it = sessions_.find(sessionId);
    if (it == sessions_.end()) throw Exception(CQXMsg(g_msgTable, 3116).str(), -1);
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
  return sessions_.size();
}

std::map<uint32_t, std::string> CQemAsyncHandler::GetClientInfos() {
  std::lock_guard<std::mutex> guard(tableLock_);
  std::map<uint32_t, std::string> out;
  for (const auto& entry : sessions_) out.emplace(entry.first, entry.second->GetClientInfo());
  return out;
}

void CQemAsyncHandler::Broadcast(const AsyncEvent& event) {
  std::lock_guard<std::mutex> guard(tableLock_);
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
