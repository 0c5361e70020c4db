// received_config_check -- known sections and keys, values and secrets of a
// received configuration.
#include "management/received_config_check.h"

#include <string>

#include "foundation/config_value_check.h"
#include "foundation/message_ids.h"
#include "foundation/msg_table.h"
#include "management/config_mapping.h"
#include "management/config_secrets.h"
#include "platform/code_set.h"
#include "platform/exception.h"
#include "soapH.h"

namespace {

// A section may be set when the daemon reads it or the file holds it.
void CheckSection(const std::string& section, const BasicConfig& stored) {
  if (IsKnownConfigSection(section) || stored.has_section(section)) return;
  const std::string shown = ShownConfigText(section);
  throw Exception(CQXMsg(g_msgTable, kMsgUnknownConfigSection, shown)
                      .strOr("The section \"" + shown +
                             "\" is not one this daemon reads, and the configuration file does "
                             "not hold it."));
}

void CheckKey(const std::string& section, const std::string& key, const BasicConfig& stored) {
  if (FindConfigValueRule(section, key) != nullptr || stored.has_key(section, key)) return;
  const std::string name = ConfigKeyName(section, key);
  throw Exception(CQXMsg(g_msgTable, kMsgUnknownConfigKey, name)
                      .strOr("The key " + name +
                             " is not one this daemon reads, and the configuration file does not "
                             "hold it."));
}

// True when `value` is what the file holds for the key already. An earlier
// release, or a hand, may have stored what the rules now refuse (an empty
// "download_retries", say); a console sends back every key getConfig gave
// it, and must not be kept from saving any change until the file is mended
// by hand. What is sent back unchanged changes nothing, so nothing is
// judged that was not judged before; the daemon reads it as it always did.
bool IsStoredAsIs(const BasicConfig& stored, const std::string& section, const std::string& key,
                  const std::string& value) {
  return stored.has_key(section, key) && stored.find_value(section, key) == value;
}

}  // namespace

void CheckReceivedConfiguration(const Configuration* config, const BasicConfig& stored) {
  if (config == nullptr || config->sections == nullptr) return;
  // Straight from the request, one parameter at a time: a request of
  // thousands of unknown keys ends at the first.
  for (const Section& section : *config->sections) {
    const std::string name = FromUtf8(section.name);
    CheckSection(name, stored);
    if (section.parameters == nullptr) continue;
    for (const Parameter& parameter : *section.parameters) {
      const std::string key = FromUtf8(parameter.name);
      CheckKey(name, key, stored);
      const std::string value = FromUtf8(parameter.value);
      if (value == kSecretPlaceholder && IsStoredSecret(name, key)) continue;
      if (IsStoredAsIs(stored, name, key, value)) continue;
      CheckConfigValue(name, key, value);
    }
  }
  BasicConfig received;  // only what the request carries, the last value of a key winning
  ReadSoapConfiguration(config, received);
  CheckSecretsStayWithTheirPeers(received, stored);
}
