// received_config_check -- the checks of a configuration that setConfig or
// validateConfig received, made before any of it is set anywhere.
#pragma once

#include "platform/basic_config.h"

class Configuration;

// Walks every parameter of `config` in request order and refuses the first
// of: a section or a key that the daemon does not read (see
// FindConfigValueRule) and that `stored` does not hold either, so a client
// can send back what getConfig gave it but cannot grow the file; a value
// that its key does not take (CheckConfigValue; a stored secret carrying
// kSecretPlaceholder means "unchanged" and is not checked, and neither is a
// value equal to the one `stored` holds for its key, so that what getConfig
// answered is taken back even where today's rules refuse it). Then refuses a
// change that would hand a stored secret to another peer
// (CheckSecretsStayWithTheirPeers). `stored` is the configuration file as
// loaded for the request; null `config` or no section list passes. Throws
// Exception (code -1) naming the section or key; sets nothing.
void CheckReceivedConfiguration(const Configuration* config, const BasicConfig& stored);
