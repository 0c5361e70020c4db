// CSslService -- SSL certificate options and the TLS set-up check.
#include "service/ssl_service.h"

#include <vector>

#include "foundation/soap_server_config.h"
#include "foundation/tokenizer.h"
#include "platform/exception.h"
#include "platform/logger.h"
#include "platform/string_util.h"
#include "soap/ssl_setup.h"

namespace {

constexpr const char* kCheckFailed = "Checking SSL connection with new certificate files failed:";
constexpr const char* kNotEnoughParameters =
    "Checking SSL connection with new certificate files failed: Not enough parameters to "
    "perform certificate check!";

}  // namespace

CSslService::CSslService(const char* name, const char* displayName, const char* description,
                         const char* dependencies)
    : CNTService(name, displayName, description, dependencies) {}

CSslService::~CSslService() = default;

bool CSslService::HandleCommands(unsigned long argc, const char** argv) {
  bool handled = CNTService::HandleCommands(argc, argv);
  bool save = false;
  for (unsigned long i = 1; i < argc; ++i) {
    std::vector<std::string> pieces;
    StringTokenizer(pieces, argv[i], "=", true, true);
    if (pieces.size() != 2) continue;
    const std::string option = getLower(pieces[0]);
    if (option == kSslOptions[0] || option == kSslOptions[1]) {
      handled = true;
      GetConfig()->manual_set("soap", option == kSslOptions[0] ? "ssl_key_file" : "ssl_passwd",
                              pieces[1]);
      save = true;
    } else if (option == kSslOptions[2]) {
      handled = true;
      QEM_LOG(kLogTrace, "Entered SSL Certificate Check!");
      std::string value = pieces[1];
      string_replace(value, "##", "ReplaceHashSign", 0);
      std::vector<std::string> parts;
      StringTokenizer(parts, value, "#", true, true);
      for (std::string& part : parts) string_replace(part, "ReplaceHashSign", "#", 0);
      if (parts.size() != 2) {
        QEM_LOG(kLogCritical, kNotEnoughParameters);
        // A malformed check request is no successful check.
        throw Exception(kNotEnoughParameters, -1);
      }
      CheckSslCertificate(parts[0], parts[1]);
    }
  }
  if (save) GetConfig()->saveToFile();
  return handled;
}

void CSslService::CheckSslCertificate(const std::string& certFile,
                                      const std::string& encodedPassword) {
  SOAPServerConfig* config = GetConfig();
  const std::string password = config->DecodeSslPasswd(encodedPassword);
  try {
    CheckSSLServerSetup(certFile, password, config->GetSslCaFile());
  } catch (const Exception& e) {
    throw Exception(std::string(kCheckFailed) + e.twhat(), -1);
  }
}
