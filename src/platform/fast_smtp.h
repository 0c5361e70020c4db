// CFastSmtp -- a small SMTP client over libcurl: one plain-text mail to a
// list of recipients, one connection per recipient.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/noncopyable.h"

// Fill the fields, ConnectServer, Send, Disconnect. Each recipient gets its
// own connection (and its own copy of the mail, addressed to it alone).
// The login is sent only when ConnectServer asks for it, and then only over
// TLS: "smtps://", or STARTTLS, which the server must offer (the mail is not
// sent otherwise). Without a login, STARTTLS is used wherever the server
// offers it. Certificates are checked against the system's.
// Addresses and header texts are checked before any connection is made:
// control characters, malformed addresses and a malformed server name are
// refused with an Exception. Not thread-safe; use one object per mail.
class CFastSmtp : private noncopyable {
 public:
  CFastSmtp();
  ~CFastSmtp();

  void SetSenderName(const std::string& name) { senderName_ = name; }
  // The envelope sender and the From address.
  void SetSenderAddress(const std::string& address) { senderAddress_ = address; }
  // Further sender fields kept for callers that fill them; unused.
  void SetSenderAddress2(const std::string& address) { senderAddress2_ = address; }
  void SetSenderAddress3(const std::string& address) { senderAddress3_ = address; }
  // A subject outside ASCII is sent encoded (RFC 2047, UTF-8).
  void SetSubject(const std::string& subject) { subject_ = subject; }
  // Plain text; line ends become CRLF, and lines that start with "." arrive
  // unchanged (the transport escapes them).
  void SetBody(const std::string& body) { body_ = body; }
  void SetLogin(const std::string& login) { login_ = login; }
  void SetPassword(const std::string& password) { password_ = password; }
  void AddRecipient(const std::string& address, const std::string& name) {
    recipients_.emplace_back(address, name);
  }

  // Connect and total time-out of each connection, in seconds (defaults 10
  // and 60). Values below 1 count as 1.
  void SetTimeouts(long connectSeconds, long totalSeconds);

  // Checks the settings and remembers `server` (see ServerUrl) and whether
  // to log in. Throws Exception when the server text is empty or
  // malformed (the text is not repeated), when the sender, a recipient or a
  // header text is malformed, or when `login` is asked for without a login
  // name. No connection is made yet.
  void ConnectServer(const std::string& server, bool login);

  // Sends the mail to every recipient, one connection each. Throws
  // Exception with the cause after all recipients were tried, each failed
  // one named before its cause when the mail has more than one; the others
  // got their mail. A login asked for and no TLS to send it over is such a
  // cause, which says so.
  void Send();

  // Forgets the server; nothing stays open between sends.
  void Disconnect();

  // The URL a mail to `server` goes to ("smtp://host:port" or
  // "smtps://host:port"), or nothing when `server` names no mail server.
  // `server` is "host[:port]" (ParseServerAddress: a host name, an IPv4
  // address or an IPv6 address in brackets) with "smtp://" or "smtps://" in
  // front or none, and "/" after it or none; the port is 25 by default, 465
  // after "smtps://". The one reading of a mail server, for the check of
  // the stored value as for the mail.
  static std::optional<std::string> ServerUrl(const std::string& server);

  // The checks, public for the tests.
  static bool IsValidAddress(const std::string& address);
  static bool HasControlChars(const std::string& text);
  // RFC 2047 encoded-word form of a header text outside ASCII; ASCII text
  // is returned unchanged.
  static std::string EncodeHeader(const std::string& text);

 private:
  // The complete message for one recipient, CRLF line ends.
  std::string BuildMessage(const std::string& to) const;
  void SendOne(const std::string& to);

  std::string senderName_;
  std::string senderAddress_;
  std::string senderAddress2_;
  std::string senderAddress3_;
  std::string subject_;
  std::string body_;
  std::string login_;
  std::string password_;
  std::vector<std::pair<std::string, std::string>> recipients_;
  std::string url_;  // set by ConnectServer
  bool useLogin_ = false;
  long connectTimeout_ = 10;
  long totalTimeout_ = 60;
};
