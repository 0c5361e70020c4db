// ScriptServer -- a test server written in Python (run by /usr/bin/python3)
// on 127.0.0.1: it prints its port on its first line and serves until its
// standard input closes.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace testsupport {

class ScriptServer {
 public:
  // Starts `script` with `args` and waits for its port; throws when it
  // reports none (the script failed to start).
  ScriptServer(const std::string& script, const std::vector<std::string>& args) {
    int in[2];
    int out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      if (dup2(in[0], 0) != 0 || dup2(out[1], 1) != 1) _exit(126);
      close(in[1]);
      close(out[0]);
      std::vector<const char*> argv = {"/usr/bin/python3", "-W", "ignore", script.c_str()};
      for (const std::string& arg : args) argv.push_back(arg.c_str());
      argv.push_back(nullptr);
      execv(argv[0], const_cast<char* const*>(argv.data()));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    input_ = in[1];
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    port_ = std::atoi(line.c_str());
    if (port_ <= 0) {
      Stop();
      throw std::runtime_error(script + " did not start");
    }
  }
  // Closes the server's input, which stops it, and waits for it.
  ~ScriptServer() { Stop(); }
  ScriptServer(const ScriptServer&) = delete;
  ScriptServer& operator=(const ScriptServer&) = delete;

  int port() const { return port_; }

 private:
  void Stop() {
    if (input_ < 0) return;
    close(input_);
    input_ = -1;
    int status = 0;
    waitpid(pid_, &status, 0);
  }

  pid_t pid_ = -1;
  int input_ = -1;
  int port_ = 0;
};

}  // namespace testsupport
