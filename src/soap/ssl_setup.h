// ssl_setup.h -- TLS server set-up of a SOAP context from a key file, pass phrase and CA file.
#pragma once

#include <string>

struct soap;

// Gives `soap` a TLS server context built by CreateTlsServerContext (the one
// TLS set-up of the system, which never prompts for a pass phrase):
// `key_file` holds the private key and the certificate (PEM), `password` is
// the key's pass phrase in the clear (empty for none), `ca_file` the CA
// certificates used to check client certificates (empty for none). With
// `require_client_cert` a client must present a certificate signed by that
// CA. The context belongs to `soap` from then on and is freed with it.
// Throws Exception (code -1) whose twhat() names the file and the cause when
// the files or the pass phrase cannot set up a server context; `soap` then
// has no TLS context.
void SetupSSLServer(struct soap* soap, const std::string& key_file, const std::string& password,
                    const std::string& ca_file, bool require_client_cert);

// Throws as SetupSSLServer when `key_file`, `password` and `ca_file` cannot
// set up a TLS server the way the listeners do; otherwise does nothing. The
// set-up runs on a scratch context, so a key is judged exactly as the
// listeners judge it. Throws Exception (code -1) when no scratch context can
// be made.
void CheckSSLServerSetup(const std::string& key_file, const std::string& password,
                         const std::string& ca_file);
