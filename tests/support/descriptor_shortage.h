// DescriptorShortage -- a listener of the test process kept out of
// descriptors while clients wait, for the tests of failed accepts.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "open_descriptors.h"

namespace testsupport {

// While it lives, this process may open only `spare` descriptors beyond
// those it held when it began, and a child process holds `clients`
// connections to `port` of 127.0.0.1 that wait to be accepted: a listener of
// this process fails every accept, and its listening socket stays readable.
// The clients live in a process of their own, so that only the listener's
// accepts use this process's descriptors. End (or the destructor) restores
// the limit and ends the clients. Failures to read or set the limit fail the
// test. Not for the sanitizers' builds: their checks need descriptors too.
class DescriptorShortage {
 public:
  DescriptorShortage(uint16_t port, int spare, int clients = 30) {
    if (getrlimit(RLIMIT_NOFILE, &old_) != 0) {
      ADD_FAILURE() << "getrlimit failed";
      return;
    }
    const size_t open = OpenDescriptors();
    clients_ = fork();
    if (clients_ == 0) HoldConnections(port, clients);
    rlimit low = old_;
    low.rlim_cur = static_cast<rlim_t>(open + spare);
    lowered_ = setrlimit(RLIMIT_NOFILE, &low) == 0;
    EXPECT_TRUE(lowered_) << "setrlimit failed";
  }
  ~DescriptorShortage() { End(); }
  DescriptorShortage(const DescriptorShortage&) = delete;
  DescriptorShortage& operator=(const DescriptorShortage&) = delete;

  // True when the limit was lowered and the clients were started.
  bool started() const { return lowered_ && clients_ > 0; }

  // Restores the limit, then ends the clients. Does nothing the second time.
  void End() {
    if (lowered_) {
      EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &old_), 0) << "the limit was not restored";
      lowered_ = false;
    }
    if (clients_ > 0) {
      kill(clients_, SIGKILL);
      waitpid(clients_, nullptr, 0);
      clients_ = -1;
    }
  }

 private:
  [[noreturn]] static void HoldConnections(uint16_t port, int count) {
    std::vector<int> held;
    for (int i = 0; i < count; ++i) {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(port);
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
      held.push_back(fd);
    }
    pause();
    _exit(0);
  }

  rlimit old_{};
  bool lowered_ = false;
  pid_t clients_ = -1;
};

}  // namespace testsupport
