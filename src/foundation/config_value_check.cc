// config_value_check -- the table of the keys the daemon reads and the check
// of a value against its key's rule.
#include "foundation/config_value_check.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstddef>
#include <optional>
#include <vector>

#include "foundation/http_root.h"
#include "foundation/http_root_trust.h"
#include "foundation/message_ids.h"
#include "foundation/msg_table.h"
#include "foundation/tokenizer.h"
#include "platform/basic_config.h"
#include "platform/exception.h"
#include "platform/fast_smtp.h"
#include "platform/host_port.h"
#include "platform/network.h"
#include "platform/process.h"
#include "platform/string_util.h"

namespace {

using Kind = ConfigValueKind;

constexpr int64_t kPortMax = 65535;
// Time-outs and waits in seconds: up to a day, which also keeps the update
// library's milliseconds within 32 bits.
constexpr int64_t kSecondsMax = 86400;
// Connections served at once by one listener.
constexpr int64_t kConnectionsMax = 100000;
// A year in minutes.
constexpr int64_t kMinutesMax = 366 * 24 * 60;
// "log_max_size" is KiB; times 1024 it must stay below 2 GiB.
constexpr int64_t kLogKiBMax = (INT32_MAX >> 10);
// Server lists and mail recipients: room for dozens of entries, while a
// megabyte-sized list (which every update run and mail would parse) is not.
constexpr int64_t kListBytesMax = 8192;
// Names, addresses, user names and other single texts.
constexpr int64_t kTextBytesMax = 1024;
// Paths and command lines.
constexpr int64_t kPathBytesMax = 4095;
// A refusal shows this much of a value or a name.
constexpr size_t kShownBytes = 40;

constexpr ConfigValueRule Port(const char* section, const char* key, int64_t min = 1) {
  return {section, key, Kind::kNumber, min, kPortMax, "a port number", false, false};
}
constexpr ConfigValueRule Count(const char* section, const char* key, int64_t max,
                                const char* words) {
  return {section, key, Kind::kNumber, 0, max, words, false, false};
}
constexpr ConfigValueRule Seconds(const char* section, const char* key) {
  return {section, key, Kind::kNumber, 0, kSecondsMax, "a whole number of seconds", false, false};
}
constexpr ConfigValueRule Int32(const char* section, const char* key, int64_t min,
                                const char* words) {
  return {section, key, Kind::kNumber, min, INT32_MAX, words, false, false};
}
constexpr ConfigValueRule Flag(const char* section, const char* key, bool security = false) {
  return {section, key, Kind::kFlag, 0, 0, nullptr, security, false};
}
constexpr ConfigValueRule Of(const char* section, const char* key, Kind kind, int64_t bytes,
                             const char* words = nullptr) {
  return {section, key, kind, 0, bytes, words, false, false};
}
constexpr ConfigValueRule Text(const char* section, const char* key) {
  return Of(section, key, Kind::kText, kTextBytesMax);
}
// `rule` for a key that means nothing unset.
constexpr ConfigValueRule Needed(ConfigValueRule rule) {
  rule.needed = true;
  return rule;
}

// Every key the daemon reads or writes, or that an option of the command
// line stores. A key missing here is refused by setConfig unless the
// configuration file holds it already, so a new key belongs here.
constexpr ConfigValueRule kRules[] = {
    // --- "communication": the management listeners, mail server, proxy ---
    // The management listeners take what a name lookup takes; the HTTP
    // listeners listen on IPv4 only.
    Of("communication", "ip", Kind::kListenAddress, kTextBytesMax),
    Count("communication", "session_count", kConnectionsMax, "a whole number of connections"),
    Count("communication", "session_count_per_client", kConnectionsMax,
          "a whole number of connections"),
    Seconds("communication", "session_request_timeout"),
    Seconds("communication", "session_idle_timeout"),
    Count("communication", "session_limit", kConnectionsMax, "a whole number of sessions"),
    Of("communication", "smtp_server", Kind::kMailServer, kTextBytesMax),
    Of("communication", "smtp_from", Kind::kMail, kTextBytesMax),
    Text("communication", "smtp_login"),
    Of("communication", "smtp_password", Kind::kSecret, kTextBytesMax),
    Flag("communication", "smtp_login_required"),
    // Only "true" turns the proxy on; "1" would read as off.
    Of("communication", "use_proxy", Kind::kTrueFalse, 0),
    Of("communication", "proxy_host", Kind::kProxyHost, kTextBytesMax),
    // 0 means "the port in the proxy's address".
    Port("communication", "proxy_port", 0),
    Flag("communication", "proxy_use_auth"),
    Text("communication", "proxy_username"),
    Of("communication", "proxy_password", Kind::kSecret, kTextBytesMax),
    Text("communication", "update_uri"),
    Text("communication", "test_update_uri"),
    Seconds("communication", "send_timeout"),
    Seconds("communication", "receive_timeout"),
    Seconds("communication", "connect_timeout"),
    // --- "soap": TLS of the management listeners and the SOAP addresses ---
    Flag("soap", "use_ssl", true),
    Of("soap", "ssl_key_file", Kind::kText, kPathBytesMax),
    Of("soap", "ssl_passwd", Kind::kSecret, kTextBytesMax),
    Of("soap", "ssl_ca_file", Kind::kText, kPathBytesMax),
    Of("soap", "ssl_client_auth_ca_file", Kind::kText, kPathBytesMax),
    Of("soap", "ssl_server_auth_ca_file", Kind::kText, kPathBytesMax),
    Flag("soap", "ssl_use_clientauth"),
    Flag("soap", "ssl_use_serverauth"),
    Flag("soap", "ssl_use_serverauth_cn_check"),
    Text("soap", "qem_uri"),
    Text("soap", "server_uri"),
    Text("soap", "upmgr_uri"),
    Text("soap", "evmgr_uri"),
    // --- "general": the log file and the key of the stored passwords ---
    Of("general", "log_level", Kind::kName, 0, "debug,trace,info,warning,error,critical"),
    Text("general", "log_format_string"),
    Count("general", "log_backup_count", 1000, "a whole number of backup files"),
    Count("general", "log_max_size", kLogKiBMax, "a whole number of KiB"),
    Flag("general", "log_append"),
    Of("general", "password_key", Kind::kSecret, 64),
    // --- "qem.communication": ports, served trees, update servers ---
    Port("qem.communication", "port"),
    Port("qem.communication", "port_async"),
    // Unset, a port is picked anew at each start, where no client finds it.
    Needed(Port("qem.communication", "http_server_port")),
    Needed(Port("qem.communication", "http_server_port_test")),
    Of("qem.communication", "http_server_ip", Kind::kHttpAddress, kTextBytesMax),
    Flag("qem.communication", "http_server_enable"),
    Needed(Of("qem.communication", "http_server_root", Kind::kRootPath, kPathBytesMax)),
    Flag("qem.communication", "http_server_root_auth"),
    Text("qem.communication", "http_server_root_user"),
    Of("qem.communication", "http_server_root_pass", Kind::kSecret, kTextBytesMax),
    Of("qem.communication", "http_server_root_old", Kind::kText, kPathBytesMax),
    Count("qem.communication", "http_server_max_connections", kConnectionsMax,
          "a whole number of connections"),
    Count("qem.communication", "http_server_max_connections_per_client", kConnectionsMax,
          "a whole number of connections"),
    Flag("qem.communication", "override_server_list"),
    Of("qem.communication", "http_server_list_user", Kind::kServerList, kListBytesMax),
    Of("qem.communication", "http_server_list_orig", Kind::kServerList, kListBytesMax),
    Of("qem.communication", "idx_server_list", Kind::kServerList, kListBytesMax),
    Flag("qem.communication", "idx_patch_server_list"),
    // Every update run fails while one of these four is unset.
    Needed(Count("qem.communication", "download_retries", 100, "a whole number of retries")),
    Needed(Seconds("qem.communication", "download_retry_wait")),
    Needed(Seconds("qem.communication", "download_connect_timeout")),
    Needed(Seconds("qem.communication", "download_receive_timeout")),
    Int32("qem.communication", "download_max_index_size", 0, "a whole number of KiB"),
    Int32("qem.communication", "download_max_file_size", 0, "a whole number of KiB"),
    Int32("qem.communication", "download_min_free_space", 0, "a whole number of KiB"),
    Int32("qem.communication", "download_min_rate", 0, "a whole number of bytes a second"),
    Seconds("qem.communication", "download_min_rate_time"),
    // --- "qem.general" ---
    Text("qem.general", "language"),
    Flag("qem.general", "testmode"),
    Of("qem.general", "start_after_update", Kind::kCommand, kPathBytesMax),
    Flag("qem.general", "auto_commit_enable"),
    Count("qem.general", "auto_commit_interval", kMinutesMax, "a whole number of minutes"),
    Int32("qem.general", "next_auto_commit", 0, "a whole number of seconds"),
    // The digest of the management password (setConfig refuses it anyway).
    Of("qem.general", "password_hash", Kind::kSecret, 64),
    // --- "qem.update" ---
    Flag("qem.update", "automatic_selfupdate"),
    Flag("qem.update", "automatic_mode"),
    Flag("qem.update", "ignore_master_idx"),
    // --- "qem.smtp": status mails ---
    Flag("qem.smtp", "smtp_enable"),
    // Exact case: "Info" would send no mail at all.
    Of("qem.smtp", "smtp_level", Kind::kExactName, 0, "error,warning,info"),
    Of("qem.smtp", "smtp_to", Kind::kMailList, kListBytesMax),
    // --- "qem.scheduler": the stored schedule ---
    Flag("qem.scheduler", "enable"),
    Count("qem.scheduler", "periodicity", 5, "a schedule kind"),
    Count("qem.scheduler", "state", 3, "a task state"),
    Count("qem.scheduler", "weekdays", 127, "a weekday mask"),
    Int32("qem.scheduler", "userdefinedInterval", 0, "a whole number of hours"),
    Int32("qem.scheduler", "userdefinedIntervalSeconds", 0, "a whole number of seconds"),
    Int32("qem.scheduler", "start", INT32_MIN, "a time in seconds"),
    Int32("qem.scheduler", "lastRun", INT32_MIN, "a time in seconds"),
    Int32("qem.scheduler", "clienttimezoneoffset", INT32_MIN, "an offset in minutes"),
    Int32("qem.scheduler", "servertimezoneoffset", INT32_MIN, "an offset in minutes"),
};

bool HasControlChars(const std::string& text) { return CFastSmtp::HasControlChars(text); }

bool NamesHosts(Kind kind) {
  return kind == Kind::kServerList || kind == Kind::kMailServer || kind == Kind::kProxyHost;
}

// `server` with what stands between its scheme and its last "@" as "****":
// a password may hold "/" or "@" too, so the last "@" is taken even where a
// URL's path would begin before it.
std::string WithoutLogin(const std::string& server) {
  const size_t scheme = server.find("://");
  const bool schemeWritten =
      scheme != std::string::npos &&
      std::all_of(server.begin(), server.begin() + static_cast<std::ptrdiff_t>(scheme),
                  [](unsigned char c) { return std::isalnum(c) != 0; });
  const size_t hostStart = schemeWritten ? scheme + 3 : 0;
  const size_t at = server.rfind('@');
  if (at == std::string::npos || at < hostStart) return server;
  return server.substr(0, hostStart) + "****" + server.substr(at);
}

// Kinds whose form alone bounds a value's length; the others are refused
// beyond `max` bytes first.
bool BoundedByForm(Kind kind) {
  return kind == Kind::kNumber || kind == Kind::kFlag || kind == Kind::kTrueFalse ||
         kind == Kind::kName || kind == Kind::kExactName;
}

bool IsOneOfNames(const std::string& value, const char* names, bool anyCase) {
  std::vector<std::string> accepted;
  StringTokenizer(accepted, names, ",", false, true);
  const std::string compared = anyCase ? getLower(value) : value;
  for (const std::string& name : accepted) {
    if (compared == name) return true;
  }
  return false;
}

// One update server as the update run takes it: "host[:port][/path]", with
// "http://" or "https://" in front or none (the run puts "http://" there).
// Without a scheme the host must look like one (a "." or a port in it, or
// an address in brackets): a lone word there is far more often a value
// given to the wrong option ("true") than a server.
bool IsServerAddress(const std::string& piece) {
  std::string rest = piece;
  const size_t scheme = rest.find("://");
  if (scheme != std::string::npos) {
    const std::string name = getLower(rest.substr(0, scheme));
    if (name != "http" && name != "https") return false;
    rest = rest.substr(scheme + 3);
  }
  for (unsigned char c : rest) {
    if (c <= 0x20 || c >= 0x7f) return false;
  }
  std::string authority = rest.substr(0, rest.find('/'));
  const size_t at = authority.rfind('@');
  if (at != std::string::npos) authority = authority.substr(at + 1);
  if (scheme == std::string::npos && authority.find_first_of(".:[") == std::string::npos) {
    return false;
  }
  return ParseHostPort(authority).has_value();
}

// True when `value`, cut at each of the `separators`, holds at least one
// piece and `accepted` takes every piece (trimmed of blanks). Empty pieces
// are skipped, as the update run and the mail skip blanks between two
// separators.
bool IsListOf(const std::string& value, const char* separators,
              bool (*accepted)(const std::string&)) {
  std::vector<std::string> pieces;
  StringTokenizer(pieces, value, separators, false, true);
  bool any = false;
  for (std::string& piece : pieces) {
    trim(piece);
    if (piece.empty()) continue;
    if (!accepted(piece)) return false;
    any = true;
  }
  return any;
}

// The program of a command the daemon starts is named by its absolute path,
// never looked up in a search path or a working folder.
bool IsAbsoluteCommand(const std::string& value) {
  std::vector<std::string> words;
  try {
    words = SplitCommandLine(value);
  } catch (const Exception&) {
    return false;  // an unmatched quote or a trailing backslash
  }
  return !words.empty() && !words.front().empty() && words.front().front() == '/';
}

bool IsAccepted(const ConfigValueRule& rule, const std::string& value) {
  switch (rule.kind) {
    case Kind::kNumber: {
      const std::optional<int64_t> number = ParseWholeNumber(value);
      return number && *number >= rule.min && *number <= rule.max;
    }
    case Kind::kFlag:
      return IsOneOfNames(value, "true,false,1,0", true);
    case Kind::kTrueFalse:
      return IsOneOfNames(value, "true,false", true);
    case Kind::kName:
      return IsOneOfNames(value, rule.words, true);
    case Kind::kExactName:
      return IsOneOfNames(value, rule.words, false);
    case Kind::kServerList:
      // The trim of each piece would take a CR, LF or tab around it away
      // unseen, while the update run's own readers of the list refuse it.
      return !HasControlChars(value) && IsListOf(value, ",", IsServerAddress);
    case Kind::kMailList:
      return IsListOf(value, ",;", CFastSmtp::IsValidAddress);
    case Kind::kMail:
      return CFastSmtp::IsValidAddress(value);
    case Kind::kMailServer:
      return CFastSmtp::ServerUrl(value).has_value();
    case Kind::kProxyHost:
      return ParseProxyAddress(value).has_value();
    case Kind::kRootPath:
      return !HasControlChars(value) && HttpRoot::IsCleanRoot(value);
    case Kind::kCommand:
      return !HasControlChars(value) && IsAbsoluteCommand(value);
    case Kind::kHttpAddress: {
      const AddressForm form = Network::FormOf(value);
      return form == AddressForm::kIpv4 || form == AddressForm::kHostName;
    }
    case Kind::kListenAddress:
      return Network::FormOf(value) != AddressForm::kNone;
    case Kind::kText:
    case Kind::kSecret:
      return !HasControlChars(value);
  }
  return false;
}

// "a, b or c" of the names of a rule.
std::string NameChoice(const char* names, const char* lastJoin) {
  std::vector<std::string> list;
  StringTokenizer(list, names, ",", false, true);
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += i + 1 == list.size() ? lastJoin : ", ";
    out += list[i];
  }
  return out;
}

[[noreturn]] void Refuse(const ConfigValueRule& rule, const std::string& value) {
  const std::string accepts = ConfigValueAccepts(rule);
  // A secret is never repeated, not even its head.
  const std::string shown = rule.kind == Kind::kSecret
                                ? "****"
                                : ShownConfigText(WithoutHostLogins(rule.section, rule.key, value));
  const std::string name = ConfigKeyName(rule.section, rule.key);
  throw Exception(
      CQXMsg(g_msgTable, kMsgValueRefused, shown, name, accepts)
          .strOr("The value \"" + shown + "\" of " + name + " is not " + accepts + "."));
}

}  // namespace

std::optional<int64_t> ParseWholeNumber(const std::string& text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return std::nullopt;
  int64_t value = 0;
  for (; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (!std::isdigit(c)) return std::nullopt;
    if (value < 100000000000000000LL) value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

const ConfigValueRule* FindConfigValueRule(const std::string& section, const std::string& key) {
  for (const ConfigValueRule& rule : kRules) {
    if (section == rule.section && key == rule.key) return &rule;
  }
  return nullptr;
}

bool IsKnownConfigSection(const std::string& section) {
  for (const ConfigValueRule& rule : kRules) {
    if (section == rule.section) return true;
  }
  return false;
}

std::string ConfigValueAccepts(const ConfigValueRule& rule) {
  switch (rule.kind) {
    case Kind::kNumber:
      return std::string(rule.words) + " from " + std::to_string(rule.min) + " to " +
             std::to_string(rule.max);
    case Kind::kFlag:
      return "true, false, 1 or 0";
    case Kind::kTrueFalse:
      return "true or false";
    case Kind::kName:
      return "one of " + NameChoice(rule.words, " or ");
    case Kind::kExactName:
      return "one of " + NameChoice(rule.words, " or ") + " (in lower case)";
    case Kind::kServerList:
      return "a list of update servers separated by \",\", each http://host[:port][/path] or "
             "https://host[:port][/path] (without a scheme the host needs a \".\" or a port)";
    case Kind::kMailList:
      return "a list of mail addresses separated by \",\" or \";\"";
    case Kind::kMail:
      return "a mail address";
    case Kind::kMailServer:
      return "a mail server, host[:port] with smtp:// or smtps:// in front or none (a host name, "
             "an IPv4 address or an IPv6 address in brackets; a port from 1 to 65535)";
    case Kind::kProxyHost:
      return "a proxy, host[:port] with http:// or https:// in front or none (a host name, an "
             "IPv4 address or an IPv6 address in brackets; a port from 1 to 65535; its login and "
             "password have options of their own)";
    case Kind::kRootPath:
      return "an absolute path other than \"/\" without empty, \".\" or \"..\" parts";
    case Kind::kCommand:
      return "a command whose program is named by its absolute path (beginning with \"/\")";
    case Kind::kHttpAddress:
      return "an IPv4 address (such as 192.0.2.10) or a host name";
    case Kind::kListenAddress:
      return "an IPv4 address (such as 192.0.2.10), an IPv6 address (such as 2001:db8::10) or a "
             "host name";
    case Kind::kText:
    case Kind::kSecret:
      break;
  }
  return "a text without control characters";
}

void CheckConfigValue(const std::string& section, const std::string& key,
                      const std::string& value) {
  const ConfigValueRule* rule = FindConfigValueRule(section, key);
  if (value.empty()) {
    if (rule != nullptr && rule->needed) Refuse(*rule, value);
    return;
  }
  const int64_t most = rule == nullptr ? kUnknownValueBytesMax : rule->max;
  if ((rule == nullptr || !BoundedByForm(rule->kind)) &&
      static_cast<int64_t>(value.size()) > most) {
    const std::string name = ConfigKeyName(section, key);
    const std::string length = std::to_string(value.size());
    const std::string bytes = std::to_string(most);
    throw Exception(CQXMsg(g_msgTable, kMsgValueTooLong, name, length, bytes)
                        .strOr("The value of " + name + " is " + length + " bytes long; at most " +
                               bytes + " are accepted."));
  }
  if (rule == nullptr) return;
  if (!IsAccepted(*rule, value)) Refuse(*rule, value);
  // Its form passed; what the file system holds there (who owns it, who may
  // write there) is judged too, for the command line and the management
  // interface alike.
  if (rule->kind == Kind::kRootPath) CheckHttpRootTrust(value);
}

void CheckConfigValues(const BasicConfig& config) {
  for (const BasicConfig::Section& section : config.get_sections()) {
    for (const auto& [key, value] : section.values) CheckConfigValue(section.name, key, value);
  }
}

void CheckSecuritySwitches(const BasicConfig& config) {
  for (const ConfigValueRule& rule : kRules) {
    if (!rule.security) continue;
    const std::string value = config.find_value(rule.section, rule.key);
    if (value.empty() || IsAccepted(rule, value)) continue;
    const std::string shown = ShownConfigText(value);
    const std::string name = ConfigKeyName(rule.section, rule.key);
    throw Exception(CQXMsg(g_msgTable, kMsgSecuritySwitchUnreadable, shown, name)
                        .strOr("The value \"" + shown + "\" of " + name +
                               " is not true, false, 1 or 0; the daemon does not start while it "
                               "cannot tell whether this protection is on."));
  }
}

std::string ConfigKeyName(const std::string& section, const std::string& key) {
  std::string name(1, '"');
  name += ShownConfigText(key) + "\" (section \"" + ShownConfigText(section) + "\")";
  return name;
}

std::string ShownConfigText(const std::string& text) {
  std::string shown = text.size() > kShownBytes ? text.substr(0, kShownBytes) : text;
  for (char& c : shown) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = '?';
  }
  return text.size() > kShownBytes ? shown + "..." : shown;
}

std::string WithoutHostLogins(const std::string& section, const std::string& key,
                              const std::string& value) {
  const ConfigValueRule* rule = FindConfigValueRule(section, key);
  if (rule == nullptr || !NamesHosts(rule->kind) || value.find('@') == std::string::npos) {
    return value;
  }
  if (rule->kind != Kind::kServerList) return WithoutLogin(value);
  // Each server of a list on its own.
  std::string out;
  size_t begin = 0;
  for (;;) {
    const size_t comma = value.find(',', begin);
    const size_t end = comma == std::string::npos ? value.size() : comma;
    out += WithoutLogin(value.substr(begin, end - begin));
    if (comma == std::string::npos) return out;
    out += ',';
    begin = comma + 1;
  }
}
