// SOAPServerConfig -- getters of the top-level sections with their defaults.
#include "foundation/soap_server_config.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <utility>

#include "foundation/client_slots.h"
#include "foundation/config_value_check.h"
#include "platform/scope_exit.h"
#include "platform/string_codec.h"
#include "platform/string_util.h"

namespace {

// Section names passed to find_value and to the warnings; the getters below read every key from
// one of these three.
constexpr const char* kCommunication = "communication";
constexpr const char* kSoap = "soap";
constexpr const char* kGeneral = "general";

// The level names in level order, as the configuration spells them.
constexpr const char* kLogLevelNames[] = {"debug", "trace", "info", "warning", "error", "critical"};

// Shown in the warning for any flag key whose value is not one of these spellings.
constexpr const char* kFlagSpellings =
    "\"true\", \"false\", \"1\" or \"0\"; read by the key's rule";

// Takes an already lowered value, as every caller passes getLower output. Empty counts as a
// spelling because an absent key reads empty and should not warn; "TRUE" passes once lowered,
// "yes" does not.
bool IsFlagSpelling(const std::string& lowered) {
  return lowered.empty() || lowered == "true" || lowered == "1" || lowered == "false" ||
         lowered == "0";
}

}  // namespace

// With `load` false nothing is read, so no default is written and the file is left untouched.
SOAPServerConfig::SOAPServerConfig(const std::string& fileName, bool load)
    : BasicXmlConfig(fileName, load) {
  if (!load) return;
  // Both defaults are written now so that they stand in the file from the
  // first start on.
  GetProxyUseAuth();
  GetSmtpLoginRequired();
}

SOAPServerConfig::~SOAPServerConfig() = default;

// Names the spellings a key accepts, then goes through WarnOnce like every other complaint.
void SOAPServerConfig::WarnValue(const std::string& section, const std::string& key,
                                 const std::string& value, const std::string& expected) const {
  WarnOnce(section, key, value, "is not spelled as expected (" + expected + ")");
}

// Warns once per section, key and value for this object: the same bad value read again stays
// silent, while a changed value warns anew. While keepWarnings_ is set, the line is kept for
// TakeLogSettingsWarnings instead of logged, and it is still recorded in warned_, so it is never
// logged later either.
void SOAPServerConfig::WarnOnce(const std::string& section, const std::string& key,
                                const std::string& value, const std::string& complaint) const {
  // A hand-edited value may be of any length and hold anything: the line
  // shows its head only.
  const std::string line = "Configuration value \"" + ShownConfigText(value) + "\" of \"" + key +
                           "\" in section \"" + section + "\" " + complaint;
  {
    std::lock_guard<std::mutex> guard(warnLock_);
    if (!warned_.insert(section + "/" + key + "=" + value).second) return;
    if (keepWarnings_) {
      keptWarnings_.push_back(line);
      return;
    }
  }
  // Written after warnLock_ is released, so the logger is never called while that lock is held.
  QEM_LOG(kLogWarning, line);
}

// Only "true" or "1" turns the flag on; a misspelling such as "yes" warns and reads as false.
bool SOAPServerConfig::FlagDefaultFalse(const std::string& section, const std::string& key) const {
  const std::string value = getLower(find_value(section, key));
  if (!IsFlagSpelling(value)) WarnValue(section, key, value, kFlagSpellings);
  return value == "true" || value == "1";
}

// Only "false" or "0" turns the flag off; "no" warns and reads as true.
bool SOAPServerConfig::FlagDefaultTrue(const std::string& section, const std::string& key) const {
  const std::string value = getLower(find_value(section, key));
  if (!IsFlagSpelling(value)) WarnValue(section, key, value, kFlagSpellings);
  return !(value == "false" || value == "0");
}

// Not const: an empty value is written back as "true" and the file saved, so the key stands in the
// file from then on. A misspelled value warns and reads false, unlike FlagDefaultTrue.
bool SOAPServerConfig::FlagWrittenTrue(const std::string& section, const std::string& key) {
  const std::string value = getLower(find_value(section, key));
  if (value.empty()) {
    manual_set(section, key, "true");
    saveToFile();
    return true;
  }
  if (!IsFlagSpelling(value)) WarnValue(section, key, value, kFlagSpellings);
  return value == "true" || value == "1";
}

// An empty value gives `fallback` silently. A parsed value inside the key's rule range, clamped to
// 32 bits, is returned. Text that does not parse, or lies out of range, warns and gives
// `fallback`: with a rule of 1 to 65535, "70000" warns and returns the default.
int32_t SOAPServerConfig::Number(const std::string& section, const std::string& key,
                                 int32_t fallback) const {
  const std::string value = find_value(section, key);
  const std::string written = get_trim(value);
  if (written.empty()) return fallback;
  const std::optional<int64_t> number = ParseWholeNumber(written);
  // A written 0 is returned before the range check, even when the rule's minimum is above 0. The
  // comparison holds only for a parsed value equal to 0, not for one that failed to parse.
  if (number == 0) return 0;
  const ConfigValueRule* rule = FindConfigValueRule(section, key);
  // With no rule for the key, the whole int32 range is accepted.
  const int64_t min = rule != nullptr ? std::max<int64_t>(rule->min, INT32_MIN) : INT32_MIN;
  const int64_t max = rule != nullptr ? std::min<int64_t>(rule->max, INT32_MAX) : INT32_MAX;
  if (number && *number >= min && *number <= max) return static_cast<int32_t>(*number);
  // Its leading digits, or a number clamped to 32 bits, could switch a
  // bound off (text read as 0) or stretch it beyond use: the default holds.
  const std::string accepts =
      rule != nullptr && rule->kind == ConfigValueKind::kNumber
          ? ConfigValueAccepts(*rule)
          : "a whole number from " + std::to_string(min) + " to " + std::to_string(max);
  WarnOnce(section, key, value,
           "is not " + accepts + "; the default, " + std::to_string(fallback) + ", is used");
  return fallback;
}

// Reads 0 as "use the default": session_count "0" gives 1000.
int32_t SOAPServerConfig::NumberOr(const std::string& section, const std::string& key,
                                   int32_t fallback) const {
  const int32_t number = Number(section, key, fallback);
  return number == 0 ? fallback : number;
}

std::string SOAPServerConfig::DecodePassword(const std::string& stored) const {
  // The decoder fills at most 50 bytes and a zero into a 102-byte buffer.
  char buffer[102] = {};
  // The key comes from GetPasswordKey, so a changed password_key changes what every stored
  // password decodes to.
  DecodeStringA(buffer, stored.c_str(), kEncodedStringMaxText, GetPasswordKey());
  return std::string(buffer);
}

uint32_t SOAPServerConfig::GetPasswordKey() const {
  const std::string value = get_trim(find_value(kGeneral, "password_key"));
  if (value.empty()) return kDefaultStringKey;
  char* end = nullptr;
  // Base 0 accepts decimal, "0x" hex and leading-zero octal. The whole text must be a number, and
  // only its low 24 bits are used: "0x1234567" gives 0x234567, while "0x1000000" has zero low
  // bits, warns and falls back to the built-in key.
  const unsigned long key = std::strtoul(value.c_str(), &end, 0);
  if (end == nullptr || *end != '\0' || (key & 0xFFFFFF) == 0) {
    WarnValue(kGeneral, "password_key", value,
              "a non-zero 24-bit number; the built-in key is used");
    return kDefaultStringKey;
  }
  return static_cast<uint32_t>(key & 0xFFFFFF);
}

std::string SOAPServerConfig::FixUriScheme(const std::string& uri, bool useSsl) {
  const std::string lowered = getLower(uri);
  const size_t secure = lowered.find("https://");
  std::string result = uri;
  if (useSsl) {
    if (secure != std::string::npos) return result;
    const size_t plain = lowered.find("http://");
    if (plain != std::string::npos) result.erase(plain, 7);
    return "https://" + result;
  }
  if (secure != std::string::npos) result.erase(secure + 4, 1);
  return result;
}

std::string SOAPServerConfig::GetIp() const {
  const std::string ip = find_value(kCommunication, "ip");
  return ip.empty() ? "0.0.0.0" : ip;
}

int32_t SOAPServerConfig::GetSessionCount() const {
  return NumberOr(kCommunication, "session_count", 1000);
}

int32_t SOAPServerConfig::GetSessionCountPerClient() const {
  return NumberOr(kCommunication, "session_count_per_client", ClientSlots::kDefaultPerClient);
}

int32_t SOAPServerConfig::GetSessionRequestTimeout() const {
  return NumberOr(kCommunication, "session_request_timeout", 60);
}

int32_t SOAPServerConfig::GetSessionIdleTimeout() const {
  return NumberOr(kCommunication, "session_idle_timeout", 600);
}

int32_t SOAPServerConfig::GetSessionLimit() const {
  return NumberOr(kCommunication, "session_limit", 1000);
}

std::string SOAPServerConfig::GetSmtpServer() const {
  return find_value(kCommunication, "smtp_server");
}

std::string SOAPServerConfig::GetSmtpFrom() const {
  return find_value(kCommunication, "smtp_from");
}

std::string SOAPServerConfig::GetSmtpLogin() const {
  return find_value(kCommunication, "smtp_login");
}

std::string SOAPServerConfig::GetSmtpPassword() const {
  return DecodePassword(find_value(kCommunication, "smtp_password"));
}

// Writes "true" on its first read of an empty value; see FlagWrittenTrue.
bool SOAPServerConfig::GetSmtpLoginRequired() {
  return FlagWrittenTrue(kCommunication, "smtp_login_required");
}

bool SOAPServerConfig::GetUseProxy() const {
  const std::string value = getLower(find_value(kCommunication, "use_proxy"));
  // Stricter than the other flags: "1" warns and reads as false.
  if (!(value.empty() || value == "true" || value == "false")) {
    WarnValue(kCommunication, "use_proxy", value,
              "\"true\" or \"false\"; only \"true\" turns it on");
  }
  return value == "true";
}

std::string SOAPServerConfig::GetProxyHost() const {
  return find_value(kCommunication, "proxy_host");
}

// Number rather than NumberOr, so a written 0 stays 0, which is also the default.
int32_t SOAPServerConfig::GetProxyPort() const { return Number(kCommunication, "proxy_port", 0); }

bool SOAPServerConfig::GetProxyUseAuth() {
  return FlagWrittenTrue(kCommunication, "proxy_use_auth");
}

std::string SOAPServerConfig::GetProxyUsername() const {
  return find_value(kCommunication, "proxy_username");
}

std::string SOAPServerConfig::GetProxyPassword() const {
  const std::string stored = find_value(kCommunication, "proxy_password");
  // A value of exactly kEncodedStringLength characters is taken as encoded and decoded. A value of
  // any other length is used as written.
  return stored.size() == kEncodedStringLength ? DecodePassword(stored) : stored;
}

std::string SOAPServerConfig::GetUpdateUri() const {
  return find_value(kCommunication, "update_uri");
}

std::string SOAPServerConfig::GetTestUpdateUri() const {
  return find_value(kCommunication, "test_update_uri");
}

int32_t SOAPServerConfig::GetSendTimeout() const {
  return NumberOr(kCommunication, "send_timeout", 10);
}

int32_t SOAPServerConfig::GetReceiveTimeout() const {
  return NumberOr(kCommunication, "receive_timeout", 10);
}

int32_t SOAPServerConfig::GetConnectTimeout() const {
  return NumberOr(kCommunication, "connect_timeout", 10);
}

bool SOAPServerConfig::GetUseSsl() const { return FlagDefaultFalse(kSoap, "use_ssl"); }

std::string SOAPServerConfig::GetSslKeyFile() const { return find_value(kSoap, "ssl_key_file"); }

std::string SOAPServerConfig::GetSslPasswd() const {
  return DecodeSslPasswd(find_value(kSoap, "ssl_passwd"));
}

std::string SOAPServerConfig::DecodeSslPasswd(const std::string& stored) const {
  return stored.size() == kEncodedStringLength ? DecodePassword(stored) : stored;
}

std::string SOAPServerConfig::GetSslCaFile() const { return find_value(kSoap, "ssl_ca_file"); }

std::string SOAPServerConfig::GetSslClientAuthCaFile() const {
  const std::string value = find_value(kSoap, "ssl_client_auth_ca_file");
  // An empty value falls back to ssl_ca_file, as does the server-side key below.
  return value.empty() ? GetSslCaFile() : value;
}

std::string SOAPServerConfig::GetSslServerAuthCaFile() const {
  const std::string value = find_value(kSoap, "ssl_server_auth_ca_file");
  return value.empty() ? GetSslCaFile() : value;
}

bool SOAPServerConfig::GetSslUseClientAuth() const {
  return FlagDefaultFalse(kSoap, "ssl_use_clientauth");
}

bool SOAPServerConfig::GetSslUseServerAuth() const {
  return FlagDefaultFalse(kSoap, "ssl_use_serverauth");
}

bool SOAPServerConfig::GetSslUseServerAuthCnCheck() const {
  return FlagDefaultFalse(kSoap, "ssl_use_serverauth_cn_check");
}

std::string SOAPServerConfig::GetServerUri() const {
  // The scheme follows use_ssl, whatever the file wrote.
  return FixUriScheme(find_value(kSoap, "server_uri"), GetUseSsl());
}

std::string SOAPServerConfig::GetUpmgrUri() const {
  return FixUriScheme(find_value(kSoap, "upmgr_uri"), GetUseSsl());
}

std::string SOAPServerConfig::GetEvmgrUri() const {
  return FixUriScheme(find_value(kSoap, "evmgr_uri"), GetUseSsl());
}

LogLevel SOAPServerConfig::GetLogLevel() const {
  const std::string value = getLower(find_value(kGeneral, "log_level"));
  // The index of the matching name becomes the LogLevel, so kLogLevelNames must stay in LogLevel's
  // order. An empty value gives info without a warning.
  for (int level = 0; level < 6; ++level) {
    if (value == kLogLevelNames[level]) return static_cast<LogLevel>(level);
  }
  if (!value.empty()) {
    WarnValue(kGeneral, "log_level", value,
              "one of debug, trace, info, warning, error, critical; \"info\" is used");
  }
  return kLogInfo;
}

std::string SOAPServerConfig::GetLogFormatString() const {
  std::string value = find_value(kGeneral, "log_format_string");
  // A two-character backslash-n written in the file becomes a real line break in the format.
  string_replace(value, "\\n", "\n", 0);
  return value;
}

int32_t SOAPServerConfig::GetLogBackupCount() const {
  // A negative count, which only a hand edit writes, keeps no backups: the
  // log is emptied in place at its limit.
  const std::optional<int64_t> written =
      ParseWholeNumber(get_trim(find_value(kGeneral, "log_backup_count")));
  // Negative values are returned here, before NumberOr's range check and its zero-to-default rule.
  // "-1" gives -1, while "0" still gives 10.
  if (written && *written < 0) return static_cast<int32_t>(std::max<int64_t>(*written, INT32_MIN));
  return NumberOr(kGeneral, "log_backup_count", 10);
}

int32_t SOAPServerConfig::GetLogMaxSize() const {
  // The key's range keeps the bytes below 2 GiB.
  return NumberOr(kGeneral, "log_max_size", 1024) * 1024;
}

bool SOAPServerConfig::GetLogAppend() const { return FlagDefaultTrue(kGeneral, "log_append"); }

// Warnings raised while the log settings are read are kept rather than logged, since the log may
// not be set up for them yet. The ScopeExit clears keepWarnings_ even if a getter throws. Callers
// then fetch the lines with TakeLogSettingsWarnings.
CQXLoggerConfiguration SOAPServerConfig::GetLogSettings() const {
  {
    std::lock_guard<std::mutex> guard(warnLock_);
    keepWarnings_ = true;
  }
  const ScopeExit logAgain([this] {
    std::lock_guard<std::mutex> guard(warnLock_);
    keepWarnings_ = false;
  });
  CQXLoggerConfiguration settings(GetLogLevel());
  settings.maxSize = static_cast<uint64_t>(GetLogMaxSize());
  settings.append = GetLogAppend();
  settings.backupCount = GetLogBackupCount();
  const std::string format = GetLogFormatString();
  // An empty format leaves the default that CQXLoggerConfiguration holds.
  if (!format.empty()) settings.format = format;
  return settings;
}

std::vector<std::string> SOAPServerConfig::TakeLogSettingsWarnings() const {
  std::lock_guard<std::mutex> guard(warnLock_);
  // Returns the kept lines and leaves the list empty, so each line is handed out once.
  return std::exchange(keptWarnings_, {});
}
