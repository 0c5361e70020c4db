// config_secrets -- the placeholder of stored secrets and the refusal of
// the password digest in received configurations.
#include "management/config_secrets.h"

#include "foundation/config_value_check.h"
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

// The secrets the daemon sends to a peer, with the keys that name the peer
// and the account there.
struct SecretPeer {
  const char* section;
  const char* secret;
  // Null entries are skipped by CheckSecretsStayWithTheirPeers, so a rule may name fewer than
  // three peer keys.
  const char* peerKeys[3];  // unused entries null
};

// Only these two secrets are tied to peers; the other stored secrets get no peer check.
constexpr SecretPeer kSecretPeers[] = {
    {"communication", "proxy_password", {"proxy_host", "proxy_port", "proxy_username"}},
    {"communication", "smtp_password", {"smtp_server", "smtp_login", nullptr}},
};

}  // namespace

void CheckSecretsStayWithTheirPeers(const BasicConfig& received, const BasicConfig& stored) {
  for (const SecretPeer& rule : kSecretPeers) {
    // When the stored value is empty, there is no secret that could reach a new peer, so the rule
    // is skipped.
    if (stored.find_value(rule.section, rule.secret).empty()) continue;
    // An empty received value also counts as given anew, since it clears the secret. Only the
    // placeholder or a missing key keeps the stored one.
    const bool givenAnew = received.has_key(rule.section, rule.secret) &&
                           received.find_value(rule.section, rule.secret) != kSecretPlaceholder;
    if (givenAnew) continue;
    for (const char* peer : rule.peerKeys) {
      // A peer key the request does not carry stays as stored, so it cannot move the secret.
      if (peer == nullptr || !received.has_key(rule.section, peer)) continue;
      // For example, a stored smtp_password, smtp_server "a" stored and "b" received, with
      // smtp_password sent as the placeholder: the values differ, so this throws.
      if (received.find_value(rule.section, peer) == stored.find_value(rule.section, peer))
        continue;
      const std::string secret = ConfigKeyName(rule.section, rule.secret);
      const std::string changed = ConfigKeyName(rule.section, peer);
      throw Exception(CQXMsg(g_msgTable, kMsgSecretNeedsGivingAgain, secret, changed)
                          .strOr(changed + " changes, so " + secret +
                                 " must be given again (the new value, or empty for none): the "
                                 "stored one is never sent to another peer."));
    }
  }
}

bool IsStoredSecret(const std::string& section, const std::string& key) {
  for (const SecretKey& secret : kStoredSecrets) {
    if (section == secret.section && key == secret.key) return true;
  }
  return false;
}

void MaskStoredSecrets(BasicConfig& store) {
  for (const SecretKey& secret : kStoredSecrets) {
    // Empty secrets are not masked, so a client can still tell that nothing is stored.
    if (!store.find_value(secret.section, secret.key).empty()) {
      store.manual_set(secret.section, secret.key, kSecretPlaceholder);
    }
  }
}

void ReadReceivedConfiguration(const Configuration* config, BasicConfig& store) {
  ReadSoapConfiguration(
      config, store,
      [](const std::string& section, const std::string& key, const std::string& value) {
        // Refused whatever the value, even one equal to the stored hash. Parameters read before it
        // stay set in `store`.
        if (section == "qem.general" && key == "password_hash") {
          throw Exception(CQXMsg(g_msgTable, kMsgPasswordNotBySetConfig).str(), -1);
        }
        // The placeholder is dropped only for a stored secret. On any other key it is set as
        // ordinary text.
        return !(value == kSecretPlaceholder && IsStoredSecret(section, key));
      });
}
