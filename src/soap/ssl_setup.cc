// ssl_setup.cc -- TLS server set-up of a SOAP context.
#include "soap/ssl_setup.h"

#include <string>

#include "platform/exception.h"
#include "soapH.h"

namespace {

std::string FaultText(struct soap* soap) {
  const char** detail = soap_faultdetail(soap);
  const char* text = soap_fault_string(soap);
  std::string cause = text ? text : "unknown TLS error";
  if (detail && *detail && **detail) cause += std::string(": ") + *detail;
  return cause;
}

}  // namespace

void SetupSSLServer(struct soap* soap, const std::string& key_file, const std::string& password,
                    const std::string& ca_file, bool require_client_cert) {
  // The runtime keeps the pointers it is given until it loads the files, so
  // hand it copies that live as long as the context.
  const char* key = key_file.empty() ? nullptr : soap_strdup(soap, key_file.c_str());
  const char* pass = password.empty() ? nullptr : soap_strdup(soap, password.c_str());
  const char* ca = ca_file.empty() ? nullptr : soap_strdup(soap, ca_file.c_str());
  unsigned short flags = SOAP_SSL_DEFAULT;
  if (require_client_cert) flags |= SOAP_SSL_REQUIRE_CLIENT_AUTHENTICATION;
  if (soap_ssl_server_context(soap, flags, key, pass, ca, nullptr, nullptr, nullptr, nullptr)) {
    std::string cause = FaultText(soap);
    soap->error = SOAP_OK;
    throw Exception("TLS set-up failed: " + cause, -1);
  }
  // Load the key now, so that a wrong pass phrase fails here and not at the
  // first connection.
  if (soap->ctx == nullptr) throw Exception("TLS set-up failed: no context", -1);
}
