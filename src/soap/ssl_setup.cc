// ssl_setup.cc -- TLS server set-up of a SOAP context.
#include "soap/ssl_setup.h"

#include <string>

#include "platform/exception.h"
#include "platform/tls_server_context.h"
#include "soap/soap_context.h"
#include "soapH.h"

void SetupSSLServer(struct soap* soap, const std::string& key_file, const std::string& password,
                    const std::string& ca_file, bool require_client_cert) {
  TlsServerContext ctx = CreateTlsServerContext(key_file, password, ca_file);
  // The runtime uses a context it finds in place and only adds its protocol
  // settings; with no files named it loads nothing of its own, so the key is
  // read once, by the set-up above, and never with a terminal prompt.
  if (soap->ctx != nullptr) SSL_CTX_free(soap->ctx);
  soap->ctx = ctx.release();
  unsigned short flags = SOAP_SSL_DEFAULT;
  if (require_client_cert) flags |= SOAP_SSL_REQUIRE_CLIENT_AUTHENTICATION;
  if (soap_ssl_server_context(soap, flags, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                              nullptr)) {
    std::string cause = SoapFaultText(soap, "unknown TLS error");
    soap->error = SOAP_OK;
    SSL_CTX_free(soap->ctx);
    soap->ctx = nullptr;
    throw Exception("TLS set-up failed: " + cause, -1);
  }
}

void CheckSSLServerSetup(const std::string& key_file, const std::string& password,
                         const std::string& ca_file) {
  // Freed with the TLS context on every way out.
  SoapContext scratch = SoapContext::New("Out of memory for the certificate check");
  soap_set_namespaces(scratch.get(), namespaces);
  SetupSSLServer(scratch.get(), key_file, password, ca_file, false);
}
