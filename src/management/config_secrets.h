// config_secrets -- the stored secrets of the configuration as the
// management interface hands them out and takes them back.
#pragma once

#include <string>

#include "platform/basic_config.h"

class Configuration;

// The text that "getConfig" sends in place of every stored secret, and that
// "setConfig" and "validateConfig" read as "unchanged".
extern const char kSecretPlaceholder[];

// True when the key `key` of the section `section` (full section name, as
// "qem.communication") holds a secret: the passwords stored in encoded form
// ("proxy_password", "smtp_password", "http_server_root_pass"), the TLS pass
// phrase "ssl_passwd", and "password_key", the key that decodes them.
bool IsStoredSecret(const std::string& section, const std::string& key);

// Replaces the value of every stored secret of `store` that is not empty by
// kSecretPlaceholder (an empty one stays empty: nothing is stored). Meant
// for a copy that is handed out, never saved.
void MaskStoredSecrets(BasicConfig& store);

// Keeps a stored secret with the peer it was given for. Throws Exception
// (code -1) naming the secret and the peer key when `received` (the values a
// request carries) changes a key of the peer a stored secret belongs to (the
// proxy's "proxy_host", "proxy_port" or "proxy_username" for
// "proxy_password"; "smtp_server" or "smtp_login" for "smtp_password"),
// compared with `stored`, while `stored` holds that secret and `received`
// does not give it anew (carries kSecretPlaceholder for it, or nothing). So
// a stored secret never goes to a peer that a client chose without giving
// the secret itself. The other secrets are sent to no peer.
void CheckSecretsStayWithTheirPeers(const BasicConfig& received, const BasicConfig& stored);

// Sets every parameter of `config` into `store` (as ReadSoapConfiguration),
// except that a stored secret that carries kSecretPlaceholder is not set, so
// it keeps whatever `store` holds. Throws Exception (code -1) when
// `config` sets "password_hash" of "qem.general": the management password
// changes only through changePassword, which asks for the old one. `store`
// may then hold part of `config`; the caller drops it unsaved.
void ReadReceivedConfiguration(const Configuration* config, BasicConfig& store);
