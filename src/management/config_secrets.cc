// config_secrets -- the placeholder of stored secrets and the refusal of
// the password digest in received configurations.
#include "management/config_secrets.h"

#include "foundation/message_ids.h"
#include "foundation/msg_table.h"
#include "management/config_mapping.h"
#include "platform/exception.h"

const char kSecretPlaceholder[] = "********";

namespace {

struct SecretKey {
  const char* section;
  const char* key;
};

// Every secret the configuration file keeps; the management interface
// never sends one of them.
constexpr SecretKey kStoredSecrets[] = {
    {"communication", "proxy_password"},
    {"communication", "smtp_password"},
    {"qem.communication", "http_server_root_pass"},
    {"soap", "ssl_passwd"},
    {"general", "password_key"},
};

}  // namespace

bool IsStoredSecret(const std::string& section, const std::string& key) {
  for (const SecretKey& secret : kStoredSecrets) {
    if (section == secret.section && key == secret.key) return true;
  }
  return false;
}

void MaskStoredSecrets(BasicConfig& store) {
  for (const SecretKey& secret : kStoredSecrets) {
    if (!store.find_value(secret.section, secret.key).empty()) {
      store.manual_set(secret.section, secret.key, kSecretPlaceholder);
    }
  }
}

void ReadReceivedConfiguration(const Configuration* config, BasicConfig& store) {
  ReadSoapConfiguration(
      config, store,
      [](const std::string& section, const std::string& key, const std::string& value) {
        if (section == "qem.general" && key == "password_hash") {
          throw Exception(CQXMsg(g_msgTable, kMsgPasswordNotBySetConfig).str(), -1);
        }
        return !(value == kSecretPlaceholder && IsStoredSecret(section, key));
      });
}
