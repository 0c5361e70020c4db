// HttpSessionHandler -- the thread that serves the requests of one HTTP connection at a time.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "foundation/waiting_connections.h"
#include "http/http_request.h"
#include "platform/socket.h"
#include "platform/thread.h"
#include "platform/unique_fd.h"

class HttpSessionFactory;

// Reads requests one after the other on one connection and answers a GET
// of a file below the listener's root with the file (reached without
// following any symbolic link: a link on the way is "not found"), anything
// else with a fixed refusal. The connection stays open for the next request after a
// file, unless the client asked to close it (or spoke HTTP/1.0 without
// keep-alive); it ends after every fixed refusal, which announces
// "Connection: close". Created and started by the listener, which hands it
// to its handler group.
//
// The thread serves one connection at a time, for as long as it lasts. Once
// it has ended, the listener may keep the thread idle (EndSession) and hand
// it its next connection (Hand), so that a client that opens a connection
// for each request does not cost a thread's creation each time; a thread
// left idle for the listener's handler_idle_time ends.
class HttpSessionHandler : public Thread {
 public:
  // Takes ownership of the accepted `descriptor` of `client` (the peer's
  // ConnectionPeer::Key, whose slot of the listener the connection holds;
  // `root`: ConnectionPeer::IsRootOrOwnUser). With `place`, the connection
  // takes the place of one the listener cut for it, and is served once that
  // place is free. `factory` must outlive the handler's thread.
  HttpSessionHandler(HttpSessionFactory& factory, int descriptor, std::string client, bool root,
                     std::shared_ptr<WaitingConnections::Place> place);
  ~HttpSessionHandler() override;

  // The session loop: serves its connection, then each one handed to it
  // while idle; returns 0 when the listener keeps it no longer, its idle
  // time is over or it is stopped.
  int Run() override;
  // Closes the connection and removes the handler from the listener.
  void Final() override;
  // Sets the stop flag, shuts the connection down, which ends a waiting
  // read or send at once, and wakes the thread when it waits idle. Safe
  // from any thread.
  void SignalStop() override;

  // Hands the idle handler its next connection: the accepted `descriptor`
  // (owned from now on) of `client`, who holds a slot for it, with `root`
  // and `place` as the constructor takes them. Called by the listener only,
  // on a handler it has taken off its idle list.
  void Hand(int descriptor, std::string client, bool root,
            std::shared_ptr<WaitingConnections::Place> place);

 private:
  // Answers the requests of the current connection until it ends, and
  // closes it.
  void Serve();
  // Waits, idle, for the listener to hand over the next connection, and
  // takes it. False when the idle time ran out or a stop came first and the
  // listener has not taken the handler meanwhile.
  bool AwaitConnection();
  // Answers one file request. True when the connection stays open for the
  // next request; false after a refusal, when the client asked to close, or
  // when the listener is stopping (then nothing is sent).
  bool ServeFile(const HttpRequest& request);
  void SendReply(std::string_view reply);
  // Gives the client's slot of the listener back, once a connection.
  void GiveSlotBack();

  // Ends the connection's session in the listener: its place passes to the
  // newcomer of a cut, or is counted out.
  bool EndSession(bool stay_idle);

  HttpSessionFactory& factory_;
  std::string client_;
  bool root_ = false;  // the client is root or the daemon's own user
  // The place of a cut connection that the current one waits for before it
  // is served; null once it is free (or when it took a free place).
  std::shared_ptr<WaitingConnections::Place> place_;
  Socket socket_;
  // The connection's entry among the listener's waiting ones while it waits
  // for a request: a full listener may cut it then, for a newcomer.
  WaitingConnections::Waiter waiter_;
  std::string reply_header_;  // the header of the current file reply, reused
  // True while a connection is the handler's, from its hand-over until its
  // session ended (EndSession). Own thread only.
  bool in_session_ = true;
  // True while the connection holds its client's slot of the listener:
  // from its hand-over until it can carry no further request. Own thread
  // only.
  bool holds_slot_ = true;

  // Protects next_ and what comes with it: the listener hands over, the handler's
  // thread takes. Taken after the listener's handing lock, never before.
  std::mutex next_mutex_;
  std::condition_variable next_ready_;  // a connection was handed, or a stop came
  UniqueFd next_;
  std::string next_client_;
  bool next_root_ = false;
  std::shared_ptr<WaitingConnections::Place> next_place_;
};
