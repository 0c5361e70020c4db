// HttpSessionHandler -- the thread that serves the requests of one HTTP connection.
#pragma once

#include <string>
#include <string_view>

#include "http/http_request.h"
#include "platform/socket.h"
#include "platform/thread.h"

class HttpSessionFactory;

// Reads requests one after the other on one connection and answers a GET
// of a file below the listener's root with the file, anything else with a
// fixed refusal; the connection stays open after every reply. Created and
// started by the listener, which hands it to its handler group.
class HttpSessionHandler : public Thread {
 public:
  // Takes ownership of the accepted `descriptor`. `factory` must outlive
  // the handler's thread.
  HttpSessionHandler(HttpSessionFactory& factory, int descriptor);
  ~HttpSessionHandler() override;

  // The request loop; returns 0 when the client closes, the header read
  // fails or times out, a send fails, or the session is stopped.
  int Run() override;
  // Closes the connection and removes the handler from the listener.
  void Final() override;
  // Sets the stop flag and shuts the connection down, which ends a waiting
  // read or send at once. Safe from any thread.
  void SignalStop() override;

 private:
  // Answers one file request. False when the session must end (stopped
  // while waiting at the request gate).
  bool ServeFile(const std::string& path);
  void SendReply(std::string_view reply);

  HttpSessionFactory& factory_;
  Socket socket_;
};
