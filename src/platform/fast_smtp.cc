// CFastSmtp -- plain-text mails over libcurl's SMTP support.
#include "platform/fast_smtp.h"

#include <curl/curl.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "platform/curl_handles.h"
#include "platform/exception.h"
#include "platform/host_port.h"

namespace {

// libcurl's global set-up is not thread-safe; do it once per process.
void GlobalInit() {
  // The flag and the call_once make curl_global_init run once per process, even when several
  // CFastSmtp objects are built at once on different threads.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The read position in a message being uploaded; `data` points to a string that must outlive the
// transfer, and `offset` counts the bytes already handed to libcurl.
struct Upload {
  const std::string* data;
  size_t offset = 0;
};

// Copies as much of the rest as fits into libcurl's buffer. Once offset reaches the end it returns
// 0, which libcurl takes as the end of the upload; with 70 bytes left and room for 64, it copies
// 64 and then 6.
size_t ReadCallback(char* buffer, size_t size, size_t count, void* userdata) {
  Upload* upload = static_cast<Upload*>(userdata);
  const size_t room = size * count;
  const size_t left = upload->data->size() - upload->offset;
  const size_t n = left < room ? left : room;
  std::memcpy(buffer, upload->data->data() + upload->offset, n);
  upload->offset += n;
  return n;
}

// "Tue, 05 Mar 2024 10:01:02 +0000" (always UTC: no locale, no zone table).
std::string MailDate() {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // gmtime_r fills a caller's struct, so concurrent mails share no static time buffer; tm_year
  // counts from 1900 and tm_wday/tm_mon index the name tables from 0.
  const time_t now = time(nullptr);
  struct tm tm {};
  gmtime_r(&now, &tm);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%s, %02d %s %04d %02d:%02d:%02d +0000", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buffer;
}

bool IsAscii(const std::string& text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

std::string Base64(const std::string& data) {
  static const char kTable[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Each full group of 3 bytes gives 4 characters; the branches below pad the 1 or 2 bytes left
  // over, so 4 bytes give 8 characters ending in "==", and 5 give 8 ending in "=".
  while (i + 2 < data.size()) {
    const uint32_t v = (static_cast<unsigned char>(data[i]) << 16) |
                       (static_cast<unsigned char>(data[i + 1]) << 8) |
                       static_cast<unsigned char>(data[i + 2]);
    out += kTable[(v >> 18) & 63];
    out += kTable[(v >> 12) & 63];
    out += kTable[(v >> 6) & 63];
    out += kTable[v & 63];
    i += 3;
  }
  if (i + 1 == data.size()) {
    const uint32_t v = static_cast<unsigned char>(data[i]) << 16;
    out += kTable[(v >> 18) & 63];
    out += kTable[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == data.size()) {
    const uint32_t v = (static_cast<unsigned char>(data[i]) << 16) |
                       (static_cast<unsigned char>(data[i + 1]) << 8);
    out += kTable[(v >> 18) & 63];
    out += kTable[(v >> 12) & 63];
    out += kTable[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

}  // namespace

CFastSmtp::CFastSmtp() { GlobalInit(); }

CFastSmtp::~CFastSmtp() = default;

void CFastSmtp::SetTimeouts(long connectSeconds, long totalSeconds) {
  // Values below 1 are raised to 1 second, so a zero or negative setting can never reach libcurl.
  connectTimeout_ = connectSeconds < 1 ? 1 : connectSeconds;
  totalTimeout_ = totalSeconds < 1 ? 1 : totalSeconds;
}

bool CFastSmtp::HasControlChars(const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

bool CFastSmtp::IsValidAddress(const std::string& address) {
  if (address.empty() || address.size() > 254 || HasControlChars(address)) return false;
  const size_t at = address.rfind('@');
  if (at == std::string::npos || at == 0 || at + 1 >= address.size()) return false;
  // A second '@' makes find and rfind disagree, so an address with two of them is rejected.
  if (address.find('@') != at) return false;
  const std::string local = address.substr(0, at);
  const std::string domain = address.substr(at + 1);
  // Limits of 254 characters for the whole address and 64 for the part before '@'; the domain may
  // hold only letters, digits, dots and hyphens, with no leading, trailing or doubled dot.
  if (local.size() > 64 || local.front() == '.' || local.back() == '.') return false;
  for (unsigned char c : local) {
    // Printable ASCII without the characters that end or split an address
    // in a header or an SMTP command.
    if (c <= 0x20 || c >= 0x7f || std::strchr("<>()[]\\,;:\"", c) != nullptr) return false;
  }
  if (domain.front() == '.' || domain.back() == '.' || domain.find("..") != std::string::npos) {
    return false;
  }
  for (unsigned char c : domain) {
    if (!std::isalnum(c) && c != '.' && c != '-') return false;
  }
  return true;
}

std::string CFastSmtp::EncodeHeader(const std::string& text) {
  if (IsAscii(text)) return text;
  // Encoded words of at most 45 bytes each (60 Base64 characters), cut only
  // between UTF-8 sequences.
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    // Steps back while the byte at the cut is a UTF-8 continuation byte (10xxxxxx). For 50 bytes
    // where a two-byte character starts at 44, the cut moves from 45 to 44, giving words of 44 and
    // 6 bytes.
    size_t end = start + 45 < text.size() ? start + 45 : text.size();
    while (end < text.size() && end > start &&
           (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
      --end;
    }
    // When only continuation bytes lie behind the cut, it stays at 45, so the loop always moves
    // forward.
    if (end == start) end = start + 45 < text.size() ? start + 45 : text.size();
    // Words after the first start on a folded header line (CRLF and a space).
    if (!out.empty()) out += "\r\n ";
    out += "=?UTF-8?B?" + Base64(text.substr(start, end - start)) + "?=";
    start = end;
  }
  return out;
}

std::optional<std::string> CFastSmtp::ServerUrl(const std::string& server) {
  const std::optional<ServerAddress> read = ParseServerAddress(server, {"smtp", "smtps"});
  if (!read) return std::nullopt;
  const std::string scheme = read->scheme.empty() ? "smtp" : read->scheme;
  const int port = read->address.port != 0 ? read->address.port : (scheme == "smtps" ? 465 : 25);
  return scheme + "://" + read->address.host + ":" + std::to_string(port);
}

void CFastSmtp::ConnectServer(const std::string& server, bool login) {
  if (server.empty()) throw Exception("No mail server is named");
  if (HasControlChars(server)) throw Exception("SMTP server name holds control characters");
  const std::optional<std::string> url = ServerUrl(server);
  // The caller names the server it gave; repeated here, it would stand twice
  // in the caller's line.
  if (!url) {
    throw Exception("The mail server is not host[:port] with smtp:// or smtps:// in front or none");
  }
  // The sender, recipients, subject and names are checked as they stand at this call, so they must
  // be set first; later changes are not checked again. url_ and useLogin_ change only once every
  // check has passed.
  if (!IsValidAddress(senderAddress_)) {
    throw Exception("Malformed sender address \"" + senderAddress_ + "\"");
  }
  if (recipients_.empty()) throw Exception("The mail has no recipient");
  for (const auto& recipient : recipients_) {
    if (!IsValidAddress(recipient.first)) {
      throw Exception("Malformed recipient address \"" + recipient.first + "\"");
    }
    if (HasControlChars(recipient.second)) {
      throw Exception("Recipient name holds control characters");
    }
  }
  if (HasControlChars(subject_)) throw Exception("The mail subject holds control characters");
  if (HasControlChars(senderName_)) throw Exception("The sender name holds control characters");
  if (login && login_.empty()) throw Exception("SMTP login asked for without a login name");
  url_ = *url;
  useLogin_ = login;
}

std::string CFastSmtp::BuildMessage(const std::string& to) const {
  std::string message;
  message += "Date: " + MailDate() + "\r\n";
  std::string name = senderName_;
  // An ASCII name becomes a quoted string with '"' and '\' escaped; any other name becomes encoded
  // words, and an empty name leaves only "<address>" in From.
  if (IsAscii(name)) {
    std::string quoted;
    for (char c : name) {
      if (c == '"' || c == '\\') quoted += '\\';
      quoted += c;
    }
    name = "\"" + quoted + "\"";
  } else {
    name = EncodeHeader(name);
  }
  message += "From: " + (senderName_.empty() ? "" : name + " ") + "<" + senderAddress_ + ">\r\n";
  message += "To: <" + to + ">\r\n";
  message += "Subject: " + EncodeHeader(subject_) + "\r\n";
  message += "MIME-Version: 1.0\r\n";
  message += "Content-Type: text/plain; charset=UTF-8\r\n";
  message += "Content-Transfer-Encoding: 8bit\r\n";
  message += "\r\n";
  // Every line end becomes CRLF; a bare CR or LF never reaches the wire.
  for (size_t i = 0; i < body_.size(); ++i) {
    const char c = body_[i];
    if (c == '\r') {
      // CRLF, a lone CR and a lone LF each become one CRLF, so "a\r\nb\rc\n" gives
      // "a\r\nb\r\nc\r\n".
      if (i + 1 < body_.size() && body_[i + 1] == '\n') ++i;
      message += "\r\n";
    } else if (c == '\n') {
      message += "\r\n";
    } else {
      message += c;
    }
  }
  // The body always ends with a line end, so an empty body or one without a final newline still
  // ends in CRLF.
  if (message.size() < 2 || message.compare(message.size() - 2, 2, "\r\n") != 0) {
    message += "\r\n";
  }
  return message;
}

void CFastSmtp::SendOne(const std::string& to) {
  // Each recipient gets a fresh handle, and FORBID_REUSE below closes its connection after the
  // transfer, so nothing carries over from one send to the next.
  const CurlEasy handle(curl_easy_init());
  if (!handle) throw Exception("Cannot create an SMTP transfer");
  CURL* curl = handle.get();
  const std::string message = BuildMessage(to);
  // message and upload are locals that stay alive until curl_easy_perform returns, which is what
  // the read callback needs.
  Upload upload{&message};
  const std::string from = "<" + senderAddress_ + ">";
  const std::string rcpt = "<" + to + ">";
  const CurlList recipients(curl_slist_append(nullptr, rcpt.c_str()));
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, url_.c_str());
  // NOSIGNAL keeps libcurl from using signals for its time-outs, which a process with several
  // threads requires.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, connectTimeout_);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, totalTimeout_);
  // Certificates are checked. With a login, TLS or nothing: a server that
  // offers no STARTTLS (or whose offer was stripped on the way) gets neither
  // the login nor the password. Without one, STARTTLS wherever it is offered.
  curl_easy_setopt(curl, CURLOPT_USE_SSL,
                   static_cast<long>(useLogin_ ? CURLUSESSL_ALL : CURLUSESSL_TRY));
  curl_easy_setopt(curl, CURLOPT_MAIL_FROM, from.c_str());
  curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, recipients.get());
  curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(curl, CURLOPT_READFUNCTION, ReadCallback);
  curl_easy_setopt(curl, CURLOPT_READDATA, &upload);
  curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message.size()));
  if (useLogin_) {
    curl_easy_setopt(curl, CURLOPT_USERNAME, login_.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, password_.c_str());
  }
  const CURLcode result = curl_easy_perform(curl);
  if (result == CURLE_OK) return;
  // Prefers libcurl's detailed text from the error buffer and falls back to the generic text of
  // the result code.
  std::string cause = error[0] != '\0' ? error : curl_easy_strerror(result);
  if (useLogin_ && result == CURLE_USE_SSL_FAILED) {
    cause = "TLS could not be started (" + cause +
            "); with a login set the mail goes only over TLS (STARTTLS or smtps://), so neither "
            "the login nor the password was sent";
  }
  throw Exception(cause);
}

void CFastSmtp::Send() {
  // url_ is set only by a ConnectServer call that succeeded, and Disconnect clears it again.
  if (url_.empty()) throw Exception("SMTP send without a server");
  std::string failures;
  // Each recipient is sent on its own, so a failure for one does not stop the others; the failures
  // are gathered and thrown together at the end, as "a: cause; b: cause".
  for (const auto& recipient : recipients_) {
    try {
      SendOne(recipient.first);
    } catch (const Exception& e) {
      // The caller of a mail to one recipient names it already.
      if (recipients_.size() == 1) throw;
      if (!failures.empty()) failures += "; ";
      failures += recipient.first + ": " + e.twhat();
    }
  }
  if (!failures.empty()) throw Exception(failures);
}

// After this, Send throws until ConnectServer succeeds again; the sender, recipients and body stay
// as they are.
void CFastSmtp::Disconnect() {
  url_.clear();
  useLogin_ = false;
}
