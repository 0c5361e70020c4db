// HttpSessionHandler -- the thread that serves the requests of one HTTP connection.
#pragma once

#include <string>
#include <string_view>

#include "http/http_request.h"
#include "platform/socket.h"
#include "platform/thread.h"

class HttpSessionFactory;

// Reads requests one after the other on one connection and answers a GET
// of a file below the listener's root with the file (reached without
// following any symbolic link: a link on the way is "not found"), anything
// else with a fixed refusal. The connection stays open for the next request after a
// file, unless the client asked to close it (or spoke HTTP/1.0 without
// keep-alive); it ends after every fixed refusal, which announces
// "Connection: close". Created and started by the listener, which hands it
// to its handler group.
class HttpSessionHandler : public Thread {
 public:
  // Takes ownership of the accepted `descriptor` of `client` (the peer's
  // ConnectionPeer::Key, whose slot of the listener the connection holds). `factory`
  // must outlive the handler's thread.
  HttpSessionHandler(HttpSessionFactory& factory, int descriptor, std::string client);
  ~HttpSessionHandler() override;

  // The request loop; returns 0 when the client closes, the header read
  // fails or times out, a reply ends the connection, a send fails, or the
  // session is stopped.
  int Run() override;
  // Closes the connection and removes the handler from the listener.
  void Final() override;
  // Sets the stop flag and shuts the connection down, which ends a waiting
  // read or send at once. Safe from any thread.
  void SignalStop() override;

  // The client whose connection this is.
  const std::string& client() const { return client_; }

 private:
  // Answers one file request. True when the connection stays open for the
  // next request; false after a refusal, when the client asked to close, or
  // when the listener is stopping (then nothing is sent).
  bool ServeFile(const HttpRequest& request);
  void SendReply(std::string_view reply);

  HttpSessionFactory& factory_;
  const std::string client_;
  Socket socket_;
  std::string reply_header_;  // the header of the current file reply, reused
};
