// SmtpServer -- the real SMTP server of smtp_server.py (Debian's aiosmtpd,
// run by /usr/bin/python3) on 127.0.0.1 for one test; mails land as files.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "script_server.h"

// The aiosmtpd server of smtp_server.py, stopped by closing its input.
class SmtpServer {
 public:
  SmtpServer(const std::string& outdir, const std::string& credentials = "")
      : outdir_(outdir),
        server_(std::string(QEM_SOURCE_DIR) + "/tests/support/smtp_server.py",
                Arguments(outdir, credentials)) {}
  int port() const { return server_.port(); }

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
  static std::vector<std::string> Arguments(const std::string& outdir,
                                            const std::string& credentials) {
    if (credentials.empty()) return {outdir};
    return {outdir, credentials};
  }

  std::string outdir_;
  testsupport::ScriptServer server_;
};
