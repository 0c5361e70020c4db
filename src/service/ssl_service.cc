// CSslService -- SSL certificate options and the TLS set-up check.
#include "service/ssl_service.h"

#include <cstdio>
#include <vector>

#include "foundation/install_paths.h"
#include "foundation/soap_server_config.h"
#include "foundation/tokenizer.h"
#include "platform/exception.h"
#include "platform/file_util.h"
#include "platform/logger.h"
#include "platform/path_string.h"
#include "platform/string_util.h"
#include "platform/tls_server_context.h"
#include "soap/ssl_setup.h"

namespace {

// CheckSslCertificate puts one space and the cause after this prefix.
constexpr const char* kCheckFailed = "Checking SSL connection with new certificate files failed:";
constexpr const char* kNotEnoughParameters =
    "Checking SSL connection with new certificate files failed: Not enough parameters to "
    "perform certificate check!";

}  // namespace

CSslService::CSslService(const char* name, const char* displayName, const char* description,
                         const char* dependencies)
    : CNTService(name, displayName, description, dependencies) {}

CSslService::~CSslService() = default;

// Every argument reaches the framework's handler first; this loop then looks at each argument
// after the program name (index 0 is skipped) on its own.
bool CSslService::HandleCommands(unsigned long argc, const char** argv) {
  bool handled = CNTService::HandleCommands(argc, argv);
  bool save = false;
  for (unsigned long i = 1; i < argc; ++i) {
    std::vector<std::string> pieces;
    StringTokenizer(pieces, argv[i], "=", true, true);
    // Words that do not split into exactly an option and a value are passed over here.
    if (pieces.size() != 2) continue;
    // Only the option name is lowercased, so "--SSLPassword=Ab" matches kSslOptions[1] and still
    // stores "Ab" as written.
    const std::string option = getLower(pieces[0]);
    if (option == kSslOptions[0] || option == kSslOptions[1]) {
      handled = true;
      GetConfig()->manual_set("soap", option == kSslOptions[0] ? "ssl_key_file" : "ssl_passwd",
                              pieces[1]);
      // Writing is deferred so that several options on one command line are saved once after the
      // loop; a check that throws later in the loop leaves nothing saved.
      save = true;
    } else if (option == kSslOptions[2]) {
      handled = true;
      QEM_LOG(kLogTrace, "Entered SSL Certificate Check!");
      std::string value = pieces[1];
      // "##" is swapped for a marker before the split on "#" and put back in each part afterwards,
      // so "a##b.pem#pw" yields the file "a#b.pem" and the pass phrase "pw".
      string_replace(value, "##", "ReplaceHashSign", 0);
      // Empty pieces are kept: "plain.pem#" names an unencrypted key, an
      // empty pass phrase, and is no request short of a part.
      std::vector<std::string> parts;
      StringTokenizer(parts, value, "#", true, false);
      for (std::string& part : parts) string_replace(part, "ReplaceHashSign", "#", 0);
      // "plain.pem" with no "#" gives one part and throws, and "#pw" gives an empty file name and
      // throws.
      if (parts.size() != 2 || parts[0].empty()) {
        QEM_LOG(kLogCritical, kNotEnoughParameters);
        // A malformed check request is no successful check.
        throw Exception(kNotEnoughParameters, -1);
      }
      // This throws on failure, so the lines below run only after the check passed.
      CheckSslCertificate(parts[0], parts[1]);
      // The same lookup the check used, so the printed path is the file that was actually opened.
      const std::string path = KeyFilePath(parts[0]);
      std::printf("The TLS key file %s and its certificate can be used.\n", path.c_str());
      const std::string exposed = DescribeExposedKeyFile(path);
      if (!exposed.empty()) std::fprintf(stderr, "qem: warning: %s\n", exposed.c_str());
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
    CheckSSLServerSetup(KeyFilePath(certFile), password, config->GetSslCaFile());
  } catch (const Exception& e) {
    // Only Exception is caught and rethrown with the prefix and code -1; any other exception type
    // passes through unchanged.
    throw Exception(std::string(kCheckFailed) + " " + e.twhat(), -1);
  }
}

std::string CSslService::KeyFilePath(const std::string& name) {
  const std::string inData = CPathString(GetDataDir()).getExtend("ssl").getExtend(name).str();
  // The data directory's copy wins when it exists; otherwise the program directory path is
  // returned unchecked, so a missing file fails in the check itself.
  if (FileExists(inData)) return inData;
  return CPathString(GetProgramDir()).getExtend("ssl").getExtend(name).str();
}
