// bench_server -- serves one tree with HttpSessionFactory until SIGINT or SIGTERM, for the benchmark.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "http/http_session_factory.h"
#include "platform/exception.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s <root> <port> <max connections>\n", argv[0]);
    return 2;
  }
  // Blocked before any thread starts, so every thread inherits the mask and
  // only sigwait below receives the stop signals.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  try {
    // wrk is one client with many connections, and nginx, the peer, has no
    // limit per client: neither has the server measured against it.
    HttpServerSettings settings;
    settings.connections_per_client = 0;
    HttpSessionFactory server("127.0.0.1", static_cast<unsigned short>(atoi(argv[2])),
                              atoi(argv[3]), argv[1], "HTTP-Server (Bench)", settings);
    server.Start();
    printf("ready %u\n", server.GetPort());
    fflush(stdout);
    int signal_number = 0;
    sigwait(&stop, &signal_number);
    server.Stop(-1);
  } catch (const Exception& e) {
    fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
