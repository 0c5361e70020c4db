// config_value_check -- the table of checked keys and their rules.
#include "foundation/config_value_check.h"

#include <cctype>
#include <climits>
#include <optional>

#include "foundation/message_ids.h"
#include "foundation/msg_table.h"
#include "platform/basic_config.h"
#include "platform/exception.h"

namespace {

constexpr ConfigValueKind kNumber = ConfigValueKind::kNumber;
constexpr ConfigValueKind kList = ConfigValueKind::kList;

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

constexpr ConfigValueRule kRules[] = {
    // Ports. 0 would let the system choose a random port (or fall back to a
    // default), so a set port must name a real one; the proxy port 0 means
    // "the port in the proxy's address".
    {"qem.communication", "port", kNumber, 1, kPortMax},
    {"qem.communication", "port_async", kNumber, 1, kPortMax},
    {"qem.communication", "http_server_port", kNumber, 1, kPortMax},
    {"qem.communication", "http_server_port_test", kNumber, 1, kPortMax},
    {"communication", "proxy_port", kNumber, 0, kPortMax},
    // Counts (0 gives the getter's default where it has one).
    {"communication", "session_count", kNumber, 0, kConnectionsMax},
    {"qem.communication", "http_server_max_connections", kNumber, 0, kConnectionsMax},
    {"qem.communication", "http_server_max_connections_per_client", kNumber, 0, kConnectionsMax},
    {"communication", "session_limit", kNumber, 0, kConnectionsMax},
    {"communication", "session_count_per_client", kNumber, 0, kConnectionsMax},
    {"qem.communication", "download_retries", kNumber, 0, 100},
    {"general", "log_backup_count", kNumber, 0, 1000},
    {"general", "log_max_size", kNumber, 0, kLogKiBMax},
    // Time-outs and waits, in seconds.
    {"qem.communication", "download_retry_wait", kNumber, 0, kSecondsMax},
    {"qem.communication", "download_connect_timeout", kNumber, 0, kSecondsMax},
    {"qem.communication", "download_receive_timeout", kNumber, 0, kSecondsMax},
    {"communication", "send_timeout", kNumber, 0, kSecondsMax},
    {"communication", "receive_timeout", kNumber, 0, kSecondsMax},
    {"communication", "connect_timeout", kNumber, 0, kSecondsMax},
    {"communication", "session_idle_timeout", kNumber, 0, kSecondsMax},
    {"communication", "session_request_timeout", kNumber, 0, kSecondsMax},
    // Automatic commit: the interval in minutes, the pending time in seconds.
    {"qem.general", "auto_commit_interval", kNumber, 0, kMinutesMax},
    {"qem.general", "next_auto_commit", kNumber, 0, INT32_MAX},
    // The stored schedule: enumerations, the weekday mask, and 32-bit times
    // and intervals.
    {"qem.scheduler", "periodicity", kNumber, 0, 5},
    {"qem.scheduler", "state", kNumber, 0, 3},
    {"qem.scheduler", "weekdays", kNumber, 0, 127},
    {"qem.scheduler", "userdefinedInterval", kNumber, 0, INT32_MAX},
    {"qem.scheduler", "userdefinedIntervalSeconds", kNumber, 0, INT32_MAX},
    {"qem.scheduler", "start", kNumber, INT32_MIN, INT32_MAX},
    {"qem.scheduler", "lastRun", kNumber, INT32_MIN, INT32_MAX},
    {"qem.scheduler", "clienttimezoneoffset", kNumber, INT32_MIN, INT32_MAX},
    // Lists.
    {"qem.communication", "http_server_list_user", kList, 0, kListBytesMax},
    {"qem.communication", "http_server_list_orig", kList, 0, kListBytesMax},
    {"qem.communication", "idx_server_list", kList, 0, kListBytesMax},
    {"qem.smtp", "smtp_to", kList, 0, kListBytesMax},
};

// The number written in `text` (an optional sign and decimal digits, nothing
// else), or nothing. Values beyond 18 significant digits are clamped, which
// every rule refuses anyway.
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

// How the key is named in a refusal.
std::string KeyName(const std::string& section, const std::string& key) {
  return "\"" + key + "\" (section \"" + section + "\")";
}

}  // namespace

const ConfigValueRule* FindConfigValueRule(const std::string& section, const std::string& key) {
  for (const ConfigValueRule& rule : kRules) {
    if (section == rule.section && key == rule.key) return &rule;
  }
  return nullptr;
}

void CheckConfigValue(const std::string& section, const std::string& key,
                      const std::string& value) {
  const ConfigValueRule* rule = FindConfigValueRule(section, key);
  if (rule == nullptr || value.empty()) return;
  const std::string name = KeyName(section, key);
  if (rule->kind == kList) {
    if (static_cast<int64_t>(value.size()) <= rule->max) return;
    const std::string length = std::to_string(value.size());
    const std::string most = std::to_string(rule->max);
    throw Exception(CQXMsg(g_msgTable, kMsgValueTooLong, name, length, most)
                        .strOr("The value of " + name + " is " + length + " bytes long; at most " +
                               most + " are accepted."));
  }
  const std::optional<int64_t> number = ParseWholeNumber(value);
  if (number && *number >= rule->min && *number <= rule->max) return;
  // Only the head of a long value is repeated back.
  const std::string shown = value.size() > 40 ? value.substr(0, 40) + "..." : value;
  const std::string from = std::to_string(rule->min);
  const std::string to = std::to_string(rule->max);
  throw Exception(CQXMsg(g_msgTable, kMsgValueNotWholeNumber, shown, name, from, to)
                      .strOr("The value \"" + shown + "\" of " + name +
                             " is not a whole number from " + from + " to " + to + "."));
}

void CheckConfigValues(const BasicConfig& config) {
  for (const BasicConfig::Section& section : config.get_sections()) {
    for (const auto& [key, value] : section.values) CheckConfigValue(section.name, key, value);
  }
}
