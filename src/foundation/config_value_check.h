// config_value_check -- the one check of configuration values before they are
// stored: numbers and ports for form and range, lists for length.
#pragma once

#include <cstdint>
#include <string>

class BasicConfig;

// What a checked key holds.
enum class ConfigValueKind {
  kNumber,  // a whole decimal number within [min, max]
  kList,    // a text (a list of servers or addresses) of at most max bytes
};

// One checked key: its section as stored ("qem.communication" for the tree
// "qem", "communication" for the top-level section), its name and its rule.
struct ConfigValueRule {
  const char* section;
  const char* key;
  ConfigValueKind kind;
  int64_t min;  // numbers only
  int64_t max;  // numbers: the largest value; lists: the most bytes
};

// The rule of `key` in `section`, or null when the key is not checked (texts,
// flags and keys the daemon does not read as numbers or lists).
const ConfigValueRule* FindConfigValueRule(const std::string& section, const std::string& key);

// Checks `value` about to be stored as `key` of `section`. The empty text
// passes (it means "not set" to every getter). A number passes when it is
// written as an optional sign and decimal digits only, and lies within the
// rule's range; a list passes when it is not longer than the rule allows.
// Keys without a rule pass. Throws Exception (code -1) naming the value, the
// key and its section, and what the key accepts. Safe from any thread.
void CheckConfigValue(const std::string& section, const std::string& key, const std::string& value);

// CheckConfigValue for every value of `config`, in store order; the first
// value refused throws.
void CheckConfigValues(const BasicConfig& config);
