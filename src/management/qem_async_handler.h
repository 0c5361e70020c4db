// CQemAsyncHandler -- the management sessions and, per session, the queue of
// asynchronous events that its collector fetches.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/service_records.h"
#include "platform/noncopyable.h"

// The event queue of one management session. Every member is safe from any
// thread; the handler keeps the queue alive (shared ownership) while a
// collection waits on it, also after the session was removed.
class SessionQueue : private noncopyable {
 public:
  // Seconds without a collection after which a push first drops the events
  // nobody fetched.
  static constexpr int64_t kPurgeAfterSeconds = 60;

  SessionQueue();
  // Closes the queue when it is still open (waking every waiting Pop).
  ~SessionQueue();

  // Appends a copy of `event`. When nobody collected for more than
  // kPurgeAfterSeconds and no collection is waiting right now, the list is
  // cleared first: a collector that waits counts as collecting.
  void Push(const AsyncEvent& event);

  // How often a waiting Pop asks whether its collector is gone.
  static constexpr std::chrono::milliseconds kGoneCheckInterval{250};

  // Waits until an event is queued, the queue closes or `gone` (asked every
  // kGoneCheckInterval while waiting, when given) says that the collector
  // went away. True with the oldest event moved into `event`; false (event
  // untouched) when the queue is closed or the collector gone. Never answers
  // true without an event.
  bool Pop(AsyncEvent& event, const std::function<bool()>& gone = nullptr);

  // Marks the queue closed for good and wakes every waiting Pop.
  void Close();

  // Events queued and not yet collected.
  size_t GetCount();

  std::string GetClientInfo();
  void SetClientInfo(const std::string& info);

 private:
  std::mutex lock_;  // protects every field below; the last lock in the system's order
  std::condition_variable wake_;  // signalled by Push (one) and Close (all)
  std::deque<AsyncEvent> events_;
  int64_t lastCollection_ = 0;  // Now() when a Pop last passed its wait; 0 = never
  int waiting_ = 0;             // Pops currently waiting
  bool closed_ = false;
  std::string clientInfo_;
};

// The table of management sessions, each with its event queue. Created and
// owned by the service object; every member is safe from any thread.
class CQemAsyncHandler : private noncopyable {
 public:
  CQemAsyncHandler();
  // Closes and releases every queue (a waiting collection still holds its own
  // reference and returns false).
  virtual ~CQemAsyncHandler();

  // Opens a session with the client description `clientInfo` and writes its
  // id to `sessionId`: a number from the system's cryptographically secure
  // random source, never 0, below 2^31, unique among open sessions.
  // Throws Exception when the random source fails.
  void CreateSession(uint32_t& sessionId, const std::string& clientInfo);

  // Throws Exception (message 3116, code -1) when `sessionId` is not open.
  void ValidateSession(uint32_t sessionId);

  // Closes and removes the session (a collection waiting on it returns
  // false). Unknown id: Exception as ValidateSession.
  void RemoveSession(uint32_t sessionId);

  // Events waiting in the session's queue. Unknown id: as ValidateSession.
  size_t GetPendingCount(uint32_t sessionId);

  // Waits for the next event of the session (see SessionQueue::Pop); holds
  // no handler lock while it waits. Unknown id: as ValidateSession.
  bool PopEvent(uint32_t sessionId, AsyncEvent& event,
                const std::function<bool()>& gone = nullptr);

  // Number of open sessions.
  size_t GetSessionCount();

  // Snapshot of every session id with its client description.
  std::map<uint32_t, std::string> GetClientInfos();

  // Appends a copy of `event` to every session's queue, in ascending id
  // order; dropped when no session is open. Throws nothing for that case.
  void Broadcast(const AsyncEvent& event);

  // Broadcast of kind 2 (error), 3 (warning) or 4 (information) with `text`
  // as the first string and eight empty strings.
  void PostErrorText(const std::string& text);
  void PostWarningText(const std::string& text);
  void PostInfoText(const std::string& text);

  // Closes every queue (kept in the table): collections return false at once
  // from now on, and waiting ones wake.
  void Shutdown();

 private:
  std::shared_ptr<SessionQueue> FindQueue(uint32_t sessionId);

  // Protects sessions_; taken before any queue's lock.
  std::mutex tableLock_;
  std::map<uint32_t, std::shared_ptr<SessionQueue>> sessions_;
};
