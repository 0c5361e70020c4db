// CSslService -- SSL certificate options and the TLS set-up check.
#include "service/ssl_service.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstring>
#include <memory>
#include <vector>

#include "foundation/soap_server_config.h"
#include "foundation/tokenizer.h"
#include "platform/exception.h"
#include "platform/logger.h"
#include "platform/string_codec.h"
#include "platform/string_util.h"

namespace {

constexpr const char* kCheckFailed = "Checking SSL connection with new certificate files failed:";
constexpr const char* kNotEnoughParameters =
    "Checking SSL connection with new certificate files failed: Not enough parameters to "
    "perform certificate check!";

// The oldest queued OpenSSL error as text (the queue is cleared).
std::string OpenSslError(const std::string& what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return what;
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof buffer);
  return what + ": " + buffer;
}

// Hands the pass phrase to OpenSSL when it decrypts the key.
int PassphraseCallback(char* buffer, int size, int /*rwflag*/, void* userdata) {
  const std::string& pass = *static_cast<const std::string*>(userdata);
  if (size <= 0 || pass.size() >= static_cast<size_t>(size)) return 0;
  std::memcpy(buffer, pass.data(), pass.size());
  return static_cast<int>(pass.size());
}

struct CtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};

// Sets up a TLS server context the way the SOAP listeners do: certificate
// chain and private key from one PEM file, the key opened with `password`,
// and the CA file when one is configured. Throws Exception with the cause.
void SetUpServerContext(const std::string& keyFile, const std::string& password,
                        const std::string& caFile) {
  ERR_clear_error();
  std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) throw Exception(OpenSslError("cannot create a TLS context"));
  SSL_CTX_set_default_passwd_cb(ctx.get(), PassphraseCallback);
  SSL_CTX_set_default_passwd_cb_userdata(ctx.get(), const_cast<std::string*>(&password));
  if (!caFile.empty() && SSL_CTX_load_verify_locations(ctx.get(), caFile.c_str(), nullptr) != 1) {
    throw Exception(OpenSslError("cannot read the CA file " + caFile));
  }
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), keyFile.c_str()) != 1) {
    throw Exception(OpenSslError("cannot read the certificate in " + keyFile));
  }
  if (SSL_CTX_use_PrivateKey_file(ctx.get(), keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    throw Exception(OpenSslError("cannot read the private key in " + keyFile +
                                 " (wrong pass phrase?)"));
  }
  if (SSL_CTX_check_private_key(ctx.get()) != 1) {
    throw Exception(OpenSslError("the private key does not match the certificate in " + keyFile));
  }
}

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
    if (option == "--sslcertificate" || option == "--sslpassword") {
      handled = true;
      GetConfig()->manual_set("soap", option == "--sslcertificate" ? "ssl_key_file" : "ssl_passwd",
                              pieces[1]);
      save = true;
    } else if (option == "--checksslcert") {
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
  const std::string password = DecodeStringA(encodedPassword, config->GetPasswordKey());
  try {
    SetUpServerContext(certFile, password, config->GetSslCaFile());
  } catch (const Exception& e) {
    throw Exception(std::string(kCheckFailed) + e.twhat(), -1);
  }
}
