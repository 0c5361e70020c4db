// SOAPServerConfig -- settings of the SOAP listeners, the mail server, the
// proxy and the log file, read from the top-level configuration sections.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/basic_xml_config.h"
#include "platform/logger.h"

// Every getter reads the in-memory store on each call; none caches. Absent,
// empty and malformed values never fail: they give the defaults below. A
// flag that none of its key's accepted spellings matches (neither
// "true"/"1" nor "false"/"0") keeps the meaning the rule gives it; a number
// that is not a whole number within its key's range (the range the command
// line and setConfig hold it to, see config_value_check.h) gives the key's
// default, so that no typo in a hand-edited file switches a bound off or
// wraps. Either is logged with a warning naming the key and the value, once
// per key and value. Safe from any thread (the store has its own lock).
class SOAPServerConfig : public BasicXmlConfig {
 public:
  // Loads `fileName` when `load` (see BasicXmlConfig). With `load`, then
  // writes the defaults "true" of "proxy_use_auth" and "smtp_login_required"
  // when they are not set, saving the file after each. Throws Exception when
  // the file cannot be loaded or saved.
  SOAPServerConfig(const std::string& fileName, bool load);
  virtual ~SOAPServerConfig();

  // --- section "communication" ---
  std::string GetIp() const;             // "ip"; empty gives "0.0.0.0"
  int32_t GetSessionCount() const;       // "session_count"; 0 gives 1000
  // "session_count_per_client": connections one client (ConnectionPeer::Key)
  // may hold on a SOAP listener; 0 gives 64.
  int32_t GetSessionCountPerClient() const;
  // "session_request_timeout": seconds within which each SOAP request must
  // arrive whole; 0 gives 60.
  int32_t GetSessionRequestTimeout() const;
  // Management sessions: seconds a session may go without a request before
  // it ends ("session_idle_timeout"), and the most sessions open at once
  // ("session_limit"). 0 gives 600 and 1000.
  int32_t GetSessionIdleTimeout() const;
  int32_t GetSessionLimit() const;
  std::string GetSmtpServer() const;     // as stored
  std::string GetSmtpFrom() const;       // as stored
  std::string GetSmtpLogin() const;      // as stored
  std::string GetSmtpPassword() const;   // always decoded
  bool GetSmtpLoginRequired();           // written default "true"
  bool GetUseProxy() const;              // true only for "true" (any case)
  std::string GetProxyHost() const;      // as stored
  int32_t GetProxyPort() const;          // 0 (the proxy address's own) when unset
  bool GetProxyUseAuth();                // written default "true"
  std::string GetProxyUsername() const;  // as stored
  std::string GetProxyPassword() const;  // decoded when 100 bytes long
  std::string GetUpdateUri() const;      // as stored
  std::string GetTestUpdateUri() const;  // as stored
  int32_t GetSendTimeout() const;        // 0 gives 10
  int32_t GetReceiveTimeout() const;     // 0 gives 10
  int32_t GetConnectTimeout() const;     // 0 gives 10

  // --- section "soap" ---
  bool GetUseSsl() const;                      // default false
  std::string GetSslKeyFile() const;           // as stored
  std::string GetSslPasswd() const;            // DecodeSslPasswd of "ssl_passwd"
  std::string GetSslCaFile() const;            // as stored
  std::string GetSslClientAuthCaFile() const;  // empty gives "ssl_ca_file"
  std::string GetSslServerAuthCaFile() const;  // empty gives "ssl_ca_file"
  bool GetSslUseClientAuth() const;            // default false
  bool GetSslUseServerAuth() const;            // default false
  bool GetSslUseServerAuthCnCheck() const;     // default false
  std::string GetServerUri() const;            // scheme fixed for "use_ssl"
  std::string GetUpmgrUri() const;             // scheme fixed for "use_ssl"
  std::string GetEvmgrUri() const;             // scheme fixed for "use_ssl"

  // --- section "general" (the log file) ---
  LogLevel GetLogLevel() const;            // name of "log_level"; default 2
  std::string GetLogFormatString() const;  // "\n" sequences become line feeds
  int32_t GetLogBackupCount() const;       // 0 gives 10
  int32_t GetLogMaxSize() const;           // KiB times 1024; 0 gives 1048576
  bool GetLogAppend() const;               // "log_append"; rule B

  // The settings of the log file, as the getters above read them (the
  // format only when not empty). They are read before the log they
  // configure is open, by the daemon and by every command-line run alike:
  // a warning about one of their values is not logged here but kept for
  // TakeLogSettingsWarnings. Warnings that other threads raise meanwhile
  // are kept too.
  CQXLoggerConfiguration GetLogSettings() const;
  // The warnings that GetLogSettings kept, one line each (without a level),
  // oldest first; each is handed out once.
  std::vector<std::string> TakeLogSettingsWarnings() const;

  // The key of the stored-password encoder and decoder: "password_key" of
  // "general" (decimal, or hexadecimal with "0x"), its low 24 bits; absent,
  // empty, malformed or 0 gives the built-in kDefaultStringKey. Whoever
  // encodes a password for this file uses this key.
  uint32_t GetPasswordKey() const;

  // The pass phrase of the TLS key from its stored form: decoded when it is
  // 100 bytes long (the encoder's form), else taken as it is. The listeners
  // and the certificate check both read a pass phrase this way.
  std::string DecodeSslPasswd(const std::string& stored) const;

  // The scheme fix-up of the SOAP URIs: with `useSsl` the text gets
  // "https://" (an "http://" in it is dropped first, a text holding
  // "https://" stays); without it an "https://" loses its "s". The search
  // ignores case; the other letters keep theirs.
  static std::string FixUriScheme(const std::string& uri, bool useSsl);

 protected:
  // Rule A: "true" or "1" (any case) gives true, anything else false.
  bool FlagDefaultFalse(const std::string& section, const std::string& key) const;
  // Rule B: "false" or "0" (any case) gives false, anything else true.
  bool FlagDefaultTrue(const std::string& section, const std::string& key) const;
  // A flag with a written default "true": stores it and saves when empty.
  bool FlagWrittenTrue(const std::string& section, const std::string& key);
  // The whole number that `key` of `section` holds (blanks around it
  // allowed); `fallback` when the key is absent or empty, or when its value
  // is no whole number or lies outside the range of the key's rule
  // (FindConfigValueRule; 32 bits for a key without one), which is logged
  // once per key and value. A written 0 is always taken: each getter gives
  // it the key's documented meaning (its default, or no limit).
  int32_t Number(const std::string& section, const std::string& key, int32_t fallback) const;
  // Number() with 0 replaced by `fallback`.
  int32_t NumberOr(const std::string& section, const std::string& key, int32_t fallback) const;

  // Logs once per key and value that `value` of `key` is not spelled as the
  // key accepts (`expected` says how it should be).
  void WarnValue(const std::string& section, const std::string& key, const std::string& value,
                 const std::string& expected) const;

 private:
  std::string DecodePassword(const std::string& stored) const;
  // Logs once per key and value the line about `value` of `key` that ends
  // in `complaint`.
  void WarnOnce(const std::string& section, const std::string& key, const std::string& value,
                const std::string& complaint) const;

  // Protects warned_, keepWarnings_ and keptWarnings_; taken alone, never
  // with another lock held by us.
  mutable std::mutex warnLock_;
  mutable std::set<std::string> warned_;  // "section/key=value" already warned about
  mutable bool keepWarnings_ = false;     // while GetLogSettings reads
  mutable std::vector<std::string> keptWarnings_;
};
