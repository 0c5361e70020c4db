// CSslService -- the service base that adds the SSL certificate options and
// the check that a key file and pass phrase can set up a TLS server.
#pragma once

#include <string>

#include "platform/nt_service.h"

class SOAPServerConfig;

// The service shell plus the certificate options; it serves no TLS itself.
class CSslService : public CNTService {
 public:
  // The four texts go unchanged to CNTService.
  CSslService(const char* name, const char* displayName, const char* description,
              const char* dependencies);
  ~CSslService() override;

  // The framework's handler first, then the words "--sslcertificate=<file>",
  // "--sslpassword=<encoded pass phrase>" (written to section "soap" and
  // saved once at the end) and "--checksslcert=<file>#<encoded pass phrase>"
  // ("##" stands for a "#" inside either part; an empty pass phrase, as in
  // "plain.pem#", checks an unencrypted key). True when the framework's
  // handler or one of these words matched. A failing check throws and
  // nothing is saved; a check value that does not split into a file name
  // and a pass phrase throws as well (a malformed request is no success).
  // A check that passes prints one line saying so, and a warning line on
  // standard error when others may use the key file
  // (DescribeExposedKeyFile).
  bool HandleCommands(unsigned long argc, const char** argv) override;

  // Throws Exception ("Checking SSL connection with new certificate files
  // failed: " and the cause, code -1) when the PEM file `certFile` (key and
  // certificate, a name as "ssl_key_file" holds it, found by KeyFilePath)
  // with the pass phrase `encodedPassword` (in the form "ssl_passwd" stores
  // it, see SOAPServerConfig::DecodeSslPasswd; empty for an unencrypted key)
  // and the configured CA file cannot set up a TLS server context. The check
  // is the SOAP listeners' own set-up on a scratch context
  // (CheckSSLServerSetup) with the file they would open, so both judge a key
  // alike whatever the working folder, and it never prompts for a pass phrase.
  virtual void CheckSslCertificate(const std::string& certFile, const std::string& encodedPassword);

  // The path of the TLS key file `name` ("ssl_key_file") that the SOAP
  // listeners open: `name` below the "ssl" folder of the data directory, or,
  // when no file is there, below that of the program directory (whether or
  // not it exists there). A leading "/" does not leave the folder.
  static std::string KeyFilePath(const std::string& name);

  // The option words of HandleCommands, lower case, in the order they are
  // compared; each is written "<option>=<value>".
  static constexpr const char* kSslOptions[] = {"--sslcertificate", "--sslpassword",
                                                "--checksslcert"};

  // The configuration the options write to; supplied by the service.
  virtual SOAPServerConfig* GetConfig() = 0;
};
