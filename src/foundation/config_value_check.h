// config_value_check -- the one check of configuration values before they are
// stored (command-line options, setConfig and validateConfig): the table of
// every key the daemon reads, each with the form and range it accepts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

class BasicConfig;

// What a key holds, and so how its value is checked.
enum class ConfigValueKind {
  kNumber,         // a whole decimal number within [min, max]
  kFlag,           // "true", "false", "1" or "0" in any letter case
  kTrueFalse,      // "true" or "false" in any letter case (a key that reads "1" as false)
  kName,           // one of `names` in any letter case
  kExactName,      // one of `names` exactly as written there
  kServerList,     // update servers separated by ","
  kMailList,       // mail addresses separated by "," or ";"
  kMail,           // one mail address
  kMailServer,     // the mail server: [smtp:// or smtps://]host[:port] (CFastSmtp::ServerUrl)
  kProxyHost,      // the proxy: [http:// or https://]host[:port] (ParseProxyAddress)
  kRootPath,       // the HTTP root: a clean absolute path other than "/"
  kCommand,        // a command line whose program is named by an absolute path
  kHttpAddress,    // what the HTTP listeners bind: an IPv4 address or a host name
  kListenAddress,  // what the management listeners bind: an IPv4 or IPv6 address or a host name
  kText,           // a text without control characters
  kSecret,         // a stored secret (the encoder's form or plain text)
};

// One key the daemon reads: its section as stored ("qem.communication" for
// the tree "qem", "communication" for the top-level section), its name and
// its rule. Every value is bounded in length: by its form (numbers, flags
// and names), or else by `max` bytes.
struct ConfigValueRule {
  const char* section;
  const char* key;
  ConfigValueKind kind;
  int64_t min;        // numbers: the smallest value
  int64_t max;        // numbers: the largest value; lists, paths, texts: the most bytes
  const char* words;  // numbers: what they count ("a whole number of seconds");
                      // names: the accepted names separated by ","
  bool security;      // a switch the daemon refuses to start without reading
  bool needed;        // unset, the key has no meaning (a run fails, a port is
                      // picked at random): the empty text is refused
};

// Bytes a value of a key without a rule of its own may hold: a key that the
// configuration file already holds but the daemon does not read.
inline constexpr int64_t kUnknownValueBytesMax = 1024;

// The rule of `key` in `section`, or null when the daemon does not read it.
const ConfigValueRule* FindConfigValueRule(const std::string& section, const std::string& key);

// The number `text` writes when it is a whole decimal number (an optional
// sign and digits, nothing else), or nothing. Numbers beyond 18 significant
// digits are clamped, which every rule refuses anyway. The one reading of a
// number, for the check before a value is stored and for the getters that
// read the file (SOAPServerConfig::Number).
std::optional<int64_t> ParseWholeNumber(const std::string& text);

// True when the daemon reads at least one key of `section`.
bool IsKnownConfigSection(const std::string& section);

// What a value of `rule` must be, as a refusal says it after "is not"
// ("a whole number of KiB from 0 to 2097151", "true, false, 1 or 0").
std::string ConfigValueAccepts(const ConfigValueRule& rule);

// Checks `value` about to be stored as `key` of `section`. The empty text
// passes (it means "not set" to every getter) unless the key's rule says
// that the key is `needed`; any value of a key without a rule that is not
// longer than kUnknownValueBytesMax passes too. Throws
// Exception (code -1) naming the value (its head only), the key and its
// section, and what the key accepts (ConfigValueAccepts, or the most bytes
// for a value too long). An HTTP root of good form is also judged by
// CheckHttpRootTrust and refused as it refuses (message 3250, code
// kMsgHttpRootUntrusted, for a root that others could change). Safe from any
// thread.
void CheckConfigValue(const std::string& section, const std::string& key, const std::string& value);

// CheckConfigValue for every value of `config`, in store order; the first
// value refused throws.
void CheckConfigValues(const BasicConfig& config);

// Checks the switches of `config` that decide whether a connection is
// protected (TLS on the management interface): each must be unset or read as
// a flag. Throws Exception (code -1) with one line naming the first one that
// cannot be read, so that the daemon does not start on a guess.
void CheckSecuritySwitches(const BasicConfig& config);

// How a key is named in a refusal: "\"key\" (section \"section\")", both names
// cut to a bounded length.
std::string ConfigKeyName(const std::string& section, const std::string& key);

// The head of a text from outside as a refusal shows it: at most 40 bytes
// (then "..."), control characters shown as "?".
std::string ShownConfigText(const std::string& text);

// `value` of `key` in `section` as a log line or a refusal may show it
// whole: for a key that names hosts (update servers, the mail server, the
// proxy) every login written before a host ("user:password@") becomes
// "****@", so that a password typed into a host reaches no log; any other
// value is returned unchanged. A secret's value is not masked here (see
// ConfigValueRule's kSecret).
std::string WithoutHostLogins(const std::string& section, const std::string& key,
                              const std::string& value);
