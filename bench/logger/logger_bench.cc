// logger_bench -- writes lines into a log through CQXLogger, or through a plain O_APPEND
// write of the same lines (the floor), and prints what a line cost, for the benchmark script.
// The same source builds against the logger of another commit: it uses only what every
// version of the logger offers.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/logger.h"

namespace {

// What a debug line of the daemon carries, about 60 bytes of text; with the default format
// the line takes about 130 bytes.
const std::string kPadding = "mirror step done, nothing to do for this one";

// The floor: the text built as QEM_LOG builds it, behind a prefix as long as the default
// format's, and one write(2) a line to a file opened with O_APPEND.
void WritePlain(int fd, int thread, int lines) {
  const std::string prefix = "2026-01-01 00:00:00.000 [debug] [123456] ";
  const std::string suffix = " (bench/logger/logger_bench.cc:40)\n";
  for (int i = 0; i < lines; ++i) {
    std::ostringstream text;
    text << "bench line " << i << " of " << thread << ": " << kPadding;
    const std::string line = prefix + text.str() + suffix;
    if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::abort();
  }
}

void WriteLogged(int thread, int lines) {
  for (int i = 0; i < lines; ++i) {
    QEM_LOG(kLogDebug, "bench line " << i << " of " << thread << ": " << kPadding);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr,
                 "usage: %s logger|plain <log path> <lines a thread> <threads> <max size> "
                 "<backups>\n",
                 argv[0]);
    return 2;
  }
  const bool plain = std::strcmp(argv[1], "plain") == 0;
  const std::string path = argv[2];
  const int lines = std::atoi(argv[3]);
  const int threads = std::atoi(argv[4]);
  int fd = -1;
  if (plain) {
    fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    if (fd < 0) {
      std::perror(path.c_str());
      return 1;
    }
  } else {
    CQXLoggerConfiguration config(kLogDebug);
    config.maxSize = std::strtoull(argv[5], nullptr, 10);
    config.backupCount = std::atoi(argv[6]);
    try {
      CQXLogger::instance().Open(path, config);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      return 1;
    }
  }
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t) {
    writers.emplace_back([=] { plain ? WritePlain(fd, t, lines) : WriteLogged(t, lines); });
  }
  for (std::thread& writer : writers) writer.join();
  const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
  if (plain) {
    close(fd);
  } else {
    CQXLogger::instance().Close();
  }
  // Nanoseconds a line: the wall time over every line written.
  std::printf("%.0f\n", took.count() / (static_cast<double>(lines) * threads));
  return 0;
}
