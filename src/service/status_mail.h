// StatusMail -- the status mails of the service: level filter, template
// sections and one SMTP connection per recipient.
#pragma once

#include <string>

#include "foundation/mail_level.h"

class QemConfig;

class StatusMail {
 public:
  // Mails `text` at `level` (error, warning or information) when the configured mail level lets it
  // through. Subject and body come from the sections of "mail_template_qemstatus.txt" in `dataDir`
  // (the data directory when empty); a missing section logs message 3108 and sends nothing.
  // Failures are logged, never thrown (Exception only).
  static void Notify(QemConfig& config, const std::string& text, MailLevel level,
                     const std::string& dataDir = "");

  // Sends `subject` and `body` to every configured recipient, one client
  // and one connection each; a failed recipient logs message 3107, which
  // names it, the mail server and the cause, and the others still get
  // theirs. With a login set, the mail goes only over TLS (CFastSmtp). An
  // unset mail server logs message 3461 once for the mail. Does nothing
  // when mails are off or there is no recipient.
  static void Send(QemConfig& config, const std::string& subject, const std::string& body);
};
