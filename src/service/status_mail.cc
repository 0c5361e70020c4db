// StatusMail -- status mails through the template file and CFastSmtp.
#include "service/status_mail.h"

#include <optional>
#include <vector>

#include "foundation/config_value_check.h"
#include "foundation/install_paths.h"
#include "foundation/message_ids.h"
#include "foundation/msg_table.h"
#include "foundation/qem_config.h"
#include "foundation/section_template.h"
#include "platform/exception.h"
#include "platform/fast_smtp.h"
#include "platform/logger.h"
#include "platform/network.h"
#include "platform/path_string.h"
#include "platform/string_util.h"

namespace {
// The display name put before the From address of every mail.
constexpr const char* kSenderName = "Orvex Pexum";
constexpr const char* kTemplateName = "mail_template_qemstatus.txt";

// The mail server as a failure names it: the URL the mail goes to, or, for
// a stored text that names none, its head as written (logins hidden).
std::string ShownMailServer(const std::string& server) {
  const std::optional<std::string> url = CFastSmtp::ServerUrl(server);
  if (url) return *url;
  // Appended piece by piece: GCC 12 at -O3 takes "\"" + text for an
  // overlapping copy (-Wrestrict).
  std::string shown = "\"";
  shown += ShownConfigText(WithoutHostLogins("communication", "smtp_server", server));
  shown += '"';
  return shown;
}
}  // namespace

void StatusMail::Notify(QemConfig& config, const std::string& text, MailLevel level,
                        const std::string& dataDir) {
  // A mail goes only when its level's number is at most the configured level, so a higher
  // configured value lets more levels through.
  if (config.GetSmtpLevel() < static_cast<int32_t>(level)) return;
  const std::string path =
      CPathString(dataDir.empty() ? GetDataDir() : dataDir).getExtend(kTemplateName);
  SectionTextFile mailTemplate(path);

  // The host name fills %SERVER% in both subject and body.
  const std::string server = Network::getHostName();

  // Information sections are the default; error and warning switch all three names together, so
  // any other level falls back to information.
  const char* subjectSection = "SUBJECT_INFO";
  const char* bodySection = "BODY_INFO";
  const char* placeholder = "%INFOTEXT%";
  if (level == MailLevel::kError) {
    subjectSection = "SUBJECT_ERROR";
    bodySection = "BODY_ERROR";
    placeholder = "%ERRORTEXT%";
  } else if (level == MailLevel::kWarning) {
    subjectSection = "SUBJECT_WARNING";
    bodySection = "BODY_WARNING";
    placeholder = "%WARNINGTEXT%";
  }
  std::string subject;
  std::string body;
  // The subject section is checked first, so when both sections are missing only the subject's
  // absence is logged.
  if (!mailTemplate.Get(subjectSection, subject)) {
    QEM_LOG(kLogError, CQXMsg(g_msgTable, kMsgTemplateSectionMissing, path,
                              '[' + std::string(subjectSection) + ']'));
    return;
  }
  if (!mailTemplate.Get(bodySection, body)) {
    QEM_LOG(kLogError, CQXMsg(g_msgTable, kMsgTemplateSectionMissing, path,
                              '[' + std::string(bodySection) + ']'));
    return;
  }
  // The subject is trimmed again after substitution, so whitespace left at either end by the
  // replaced text is dropped as well.
  trim(subject, kTrimBoth);
  string_replace(subject, "%SERVER%", server, 0);
  string_replace(body, "%SERVER%", server, 0);
  // Only this level's own placeholder is replaced; an error mail, for example, leaves "%INFOTEXT%"
  // in its body as written.
  string_replace(body, placeholder, text, 0);
  Send(config, get_trim(subject, kTrimBoth), body);
}

void StatusMail::Send(QemConfig& config, const std::string& subject, const std::string& body) {
  // Send repeats these checks itself, so a direct caller that skips Notify is still bound by the
  // enable switch and the recipient list.
  if (!config.GetSmtpEnable()) return;
  const std::vector<std::string> recipients = config.GetSmtpRecipients();
  if (recipients.empty()) return;
  const std::string server = config.GetSmtpServer();
  if (server.empty()) {
    std::string names;
    for (const std::string& recipient : recipients)
      names += (names.empty() ? "" : ", ") + recipient;
    QEM_LOG(kLogError, CQXMsg(g_msgTable, kMsgMailServerUnset, names));
    return;
  }
  QEM_LOG(kLogDebug, "Sending mail...");
  const std::string from = config.GetSmtpFrom();
  const std::string login = config.GetSmtpLogin();
  // A login that is required but left empty means connecting without one.
  const bool useLogin = config.GetSmtpLoginRequired() && !login.empty();
  const long connectTimeout = config.GetConnectTimeout();
  // Each connection gets the sum as its overall limit: timeouts of 30, 60 and 60 give 150.
  const long totalTimeout = connectTimeout + config.GetSendTimeout() + config.GetReceiveTimeout();
  for (const std::string& recipient : recipients) {
    try {
      // A fresh client per recipient, so each mail names only its own recipient and a failed
      // connection leaves nothing behind for the next one.
      CFastSmtp smtp;
      smtp.SetSenderName(kSenderName);
      smtp.SetSenderAddress(from);
      smtp.SetSenderAddress2(from);
      smtp.SetSenderAddress3(from);
      smtp.AddRecipient(recipient, "");
      smtp.SetSubject(subject);
      smtp.SetBody(body);
      smtp.SetTimeouts(connectTimeout, totalTimeout);
      if (useLogin) {
        smtp.SetLogin(login);
        smtp.SetPassword(config.GetSmtpPassword());
      }
      smtp.ConnectServer(server, useLogin);
      smtp.Send();
      smtp.Disconnect();
    } catch (const Exception& e) {
      QEM_LOG(kLogError,
              CQXMsg(g_msgTable, kMsgMailNotSent, recipient, ShownMailServer(server), e.twhat()));
    }
  }
  // Logged even when some recipients failed; those failures have their own error lines.
  QEM_LOG(kLogDebug, "Sending mail...OK");
}
