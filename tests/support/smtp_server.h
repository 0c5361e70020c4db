// SmtpServer -- the real SMTP server of smtp_server.py (Debian's aiosmtpd,
// run by /usr/bin/python3) on 127.0.0.1 for one test; mails land as files.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "script_server.h"

// How the server speaks TLS: not at all, STARTTLS offered, or TLS from the
// first byte (smtps://), with a PEM certificate and its key.
struct SmtpTls {
  enum Mode { kNone, kStartTls, kSmtps } mode = kNone;
  std::string cert;
  std::string key;
};

// The aiosmtpd server of smtp_server.py, stopped by closing its input. With
// `credentials` ("user:password") it requires a login: in clear, or only
// after STARTTLS when it offers STARTTLS.
class SmtpServer {
 public:
  SmtpServer(const std::string& outdir, const std::string& credentials = "",
             const SmtpTls& tls = {})
      : outdir_(outdir),
        server_(std::string(QEM_SOURCE_DIR) + "/tests/support/smtp_server.py",
                Arguments(outdir, credentials, tls)) {}
  int port() const { return server_.port(); }

  // Every AUTH command that a client sent so far, one line each ("AUTH
  // PLAIN"); empty when none came.
  std::string AuthCommands() const {
    std::ifstream in(outdir_ + "/auth.log", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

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
                                            const std::string& credentials, const SmtpTls& tls) {
    std::vector<std::string> args = {outdir};
    if (!credentials.empty()) args.push_back(credentials);
    if (tls.mode != SmtpTls::kNone) {
      args.insert(args.end(),
                  {tls.mode == SmtpTls::kStartTls ? "--starttls" : "--smtps", tls.cert, tls.key});
    }
    return args;
  }

  std::string outdir_;
  testsupport::ScriptServer server_;
};
