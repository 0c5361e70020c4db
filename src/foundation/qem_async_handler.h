// CQemAsyncHandler -- the management sessions and, per session, the queue of
// asynchronous events that its collector fetches.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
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

  // Records a request of the session's client at `now` (seconds).
  void Touch(int64_t now);
  // A request of the session's client begins or ends at `now`: the session
  // counts as active in between, however long the request takes.
  void BeginRequest(int64_t now);
  void EndRequest(int64_t now);
  // True when no request runs, no Pop waits and the last request (or the
  // end of the last wait, or the creation) lies more than `idleSeconds`
  // before `now`: a waiting collection counts as activity.
  bool IsIdle(int64_t now, int64_t idleSeconds);

  // Events queued and not yet collected.
  size_t GetCount();

  std::string GetClientInfo();
  void SetClientInfo(const std::string& info);

 private:
  std::mutex lock_;  // protects every field below; the last lock in the system's order
  std::condition_variable wake_;  // signalled by Push (one) and Close (all)
  std::deque<AsyncEvent> events_;
  int64_t lastCollection_ = 0;  // Now() when a Pop last passed its wait; 0 = never
  int64_t lastActivity_;        // Now() of the creation, the last Touch or passed wait
  int waiting_ = 0;             // Pops currently waiting
  int requests_ = 0;            // requests of the client running now
  bool closed_ = false;
  std::string clientInfo_;
};

// The table of management sessions, each with its event queue. Created and
// owned by the service object; the mirroring engine (through its host), the
// service and the management handlers post to it, the management handlers
// open, close and collect the sessions. Every member is safe from any thread.
//
// A session ends when its client closes it, when the connection that
// collected its events breaks, or when it made no request for longer than
// the idle limit (a waiting collection counts as a request): a client that
// went away without closing must neither lock other client types out nor
// keep its queue for ever. Idle sessions are ended, at most once a second,
// by the next operation on the table.
class CQemAsyncHandler : private noncopyable {
 public:
  static constexpr int64_t kDefaultIdleSeconds = 600;
  static constexpr size_t kDefaultMaxSessions = 1000;

  CQemAsyncHandler();
  // Closes and releases every queue (a waiting collection still holds its own
  // reference and returns false).
  virtual ~CQemAsyncHandler();

  // Sets the idle limit (seconds; at least 1) and the most sessions open
  // at once (at least 1); they apply from the next operation on.
  void SetSessionLimits(int64_t idleSeconds, size_t maxSessions);

  // Opens a session with the client description `clientInfo` and writes its
  // id to `sessionId`: a number from the system's cryptographically secure
  // random source, never 0, below 2^31, unique among open sessions.
  // Throws Exception (code -1) naming the limit when the most sessions are
  // open already, and Exception when the random source fails.
  void CreateSession(uint32_t& sessionId, const std::string& clientInfo);

  // Throws Exception (message 3116, code -1) when `sessionId` is not open;
  // otherwise records a request of the session (it stays open).
  void ValidateSession(uint32_t sessionId);

  // As ValidateSession, and the session counts as active until
  // EndRequest is called on the returned queue (also after the session
  // ended meanwhile).
  std::shared_ptr<SessionQueue> BeginRequest(uint32_t sessionId);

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

  // Broadcast of an event of `kind` whose first texts are `texts` (the
  // others empty).
  void Post(EventKind kind, std::initializer_list<std::string> texts = {});

  // Broadcast of kind 2 (error), 3 (warning) or 4 (information) with `text`
  // as the first string and eight empty strings.
  void PostErrorText(const std::string& text);
  void PostWarningText(const std::string& text);
  void PostInfoText(const std::string& text);

  // Closes every queue (kept in the table): collections return false at once
  // from now on, and waiting ones wake.
  void Shutdown();

 private:
  // What a look-up records of the session: nothing, a request, or the
  // beginning of a request (SessionQueue::BeginRequest).
  enum class Activity { kNone, kRequest, kRequestBegins };
  // The queue of `sessionId`; Exception 3116 when it is not open.
  std::shared_ptr<SessionQueue> FindQueue(uint32_t sessionId, Activity activity = Activity::kNone);
  // Ends the sessions that are idle for longer than the limit; at most once
  // a second. Needs tableLock_.
  void EndIdleSessionsLocked();

  // Protects every member below; taken before any queue's lock.
  std::mutex tableLock_;
  std::map<uint32_t, std::shared_ptr<SessionQueue>> sessions_;
  int64_t idleSeconds_ = kDefaultIdleSeconds;
  size_t maxSessions_ = kDefaultMaxSessions;
  int64_t lastIdleCheck_ = 0;  // Now() of the last EndIdleSessionsLocked pass
};
