// SmtpServer -- the real SMTP server of smtp_server.py (Debian's aiosmtpd,
// run by /usr/bin/python3) on 127.0.0.1 for one test; mails land as files.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

// The aiosmtpd server of smtp_server.py, stopped by closing its input.
class SmtpServer {
 public:
  SmtpServer(const std::string& outdir, const std::string& credentials = "") : outdir_(outdir) {
    int in[2];
    int out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      if (dup2(in[0], 0) != 0 || dup2(out[1], 1) != 1) _exit(126);
      close(in[1]);
      close(out[0]);
      const std::string script = std::string(QEM_SOURCE_DIR) + "/tests/support/smtp_server.py";
      std::vector<const char*> argv = {"/usr/bin/python3", "-W", "ignore", script.c_str(),
                                       outdir.c_str()};
      if (!credentials.empty()) argv.push_back(credentials.c_str());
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
    if (port_ <= 0) throw std::runtime_error("the SMTP server did not start");
  }
  ~SmtpServer() {
    close(input_);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  int port() const { return port_; }

  // The mails that have arrived so far, in their order (1.eml, 2.eml, ...),
  // each whole.
  std::vector<std::string> Mails() const {
    std::vector<std::string> all;
    for (size_t n = 1;; ++n) {
      std::ifstream in(outdir_ + "/" + std::to_string(n) + ".eml", std::ios::binary);
      if (!in) return all;
      std::ostringstream text;
      text << in.rdbuf();
      all.push_back(text.str());
    }
  }

 private:
  std::string outdir_;
  pid_t pid_ = -1;
  int input_ = -1;
  int port_ = 0;
};
