// TlsServerContext -- the one TLS server set-up of the system: an OpenSSL
// server context from a PEM key file, its pass phrase and a CA file.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>

struct TlsServerContextFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using TlsServerContext = std::unique_ptr<SSL_CTX, TlsServerContextFree>;

// Builds a server context from `keyFile` (PEM: the private key and the
// certificate chain, in any order), the key's pass phrase `passphrase` in the
// clear (empty: none), and `caFile` (PEM CA certificates that client
// certificates are checked against; empty: none). Never prompts: the
// context's pass-phrase callback only ever hands over `passphrase`, so an
// encrypted key without one fails here instead of waiting for a terminal,
// and the same holds for every later use of the context.
//
// Throws Exception (code -1) whose text names the file and the cause:
//  - the key file cannot be opened or holds no certificate;
//  - the key is encrypted and `passphrase` is empty;
//  - the key cannot be decrypted with `passphrase`;
//  - the file holds no private key;
//  - the key does not match the certificate;
//  - the CA file cannot be read.
// Safe from any thread; no global state is changed.
TlsServerContext CreateTlsServerContext(const std::string& keyFile, const std::string& passphrase,
                                        const std::string& caFile);

// One line when the key file `keyFile` is open to users other than its
// owner (its group or others have any permission on it): it names the file,
// its mode and the mode to set (0600). "" when only its owner may use it,
// and when it cannot be looked at (opening it reports that).
std::string DescribeExposedKeyFile(const std::string& keyFile);
