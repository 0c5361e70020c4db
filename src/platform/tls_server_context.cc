// TlsServerContext -- key, certificate and CA loading that never prompts and
// names the file and the cause of every failure.
#include "platform/tls_server_context.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/error_string.h"
#include "platform/exception.h"
#include "platform/trusted_dir.h"

namespace {

// The pass phrase offered to OpenSSL while one key file is read, and whether
// OpenSSL asked for it (the key is encrypted).
struct PassphraseOffer {
  const std::string* passphrase = nullptr;
  bool asked = false;
};

// OpenSSL's pass-phrase callback. It never reads a terminal: it hands over
// the configured pass phrase, or refuses when there is none (or no offer at
// all, once the context is built).
int OfferPassphrase(char* buffer, int size, int /*rwflag*/, void* userdata) {
  auto* offer = static_cast<PassphraseOffer*>(userdata);
  if (offer == nullptr) return -1;
  offer->asked = true;
  const std::string& pass = *offer->passphrase;
  if (pass.empty() || size <= 0 || pass.size() >= static_cast<size_t>(size)) return -1;
  std::memcpy(buffer, pass.data(), pass.size());
  return static_cast<int>(pass.size());
}

// The reason of the oldest queued OpenSSL error (the queue is cleared), or
// `fallback` when none is queued.
std::string OpenSslReason(const char* fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  const char* reason = ERR_reason_error_string(code);
  if (reason != nullptr) return reason;
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof buffer);
  return buffer;
}

[[noreturn]] void Fail(const std::string& text) { throw Exception(text, -1); }

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

// The private key of `keyFile`, decrypted with `passphrase` when needed.
std::unique_ptr<EVP_PKEY, KeyFree> ReadPrivateKey(const std::string& keyFile,
                                                  const std::string& passphrase) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_file(keyFile.c_str(), "r"));
  if (!bio) Fail("The TLS key file " + keyFile + " cannot be opened: " + OpenSslReason("unknown"));
  PassphraseOffer offer{&passphrase};
  // Certificates in the same file are skipped on the way to the key.
  std::unique_ptr<EVP_PKEY, KeyFree> key(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, OfferPassphrase, &offer));
  if (key) {
    ERR_clear_error();
    return key;
  }
  if (offer.asked && passphrase.empty()) {
    ERR_clear_error();
    Fail("The private key in " + keyFile + " is protected by a pass phrase, and none was given");
  }
  if (offer.asked) {
    Fail("The private key in " + keyFile + " cannot be decrypted with the given pass phrase (" +
         OpenSslReason("bad decrypt") + ")");
  }
  // OpenSSL's reason here ("unsupported", "no start line") says less than
  // this.
  ERR_clear_error();
  Fail("The TLS key file " + keyFile + " holds no private key in PEM form that can be read");
}

}  // namespace

TlsServerContext CreateTlsServerContext(const std::string& keyFile, const std::string& passphrase,
                                        const std::string& caFile) {
  ERR_clear_error();
  // Told apart before OpenSSL gets the file, so the text carries the
  // system's reason.
  if (FILE* probe = std::fopen(keyFile.c_str(), "r")) {
    std::fclose(probe);
  } else {
    Fail("The TLS key file " + keyFile + " cannot be opened: " + getErrorString(errno));
  }
  TlsServerContext ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) Fail("A TLS context cannot be created: " + OpenSslReason("out of memory"));
  PassphraseOffer offer{&passphrase};
  // Whatever OpenSSL reads through the context never reaches the terminal.
  SSL_CTX_set_default_passwd_cb(ctx.get(), OfferPassphrase);
  SSL_CTX_set_default_passwd_cb_userdata(ctx.get(), &offer);
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), keyFile.c_str()) != 1) {
    Fail("The TLS key file " + keyFile + " holds no certificate that can be read (" +
         OpenSslReason("no certificate found") + ")");
  }
  std::unique_ptr<EVP_PKEY, KeyFree> key = ReadPrivateKey(keyFile, passphrase);
  X509* certificate = SSL_CTX_get0_certificate(ctx.get());
  if (certificate == nullptr || X509_check_private_key(certificate, key.get()) != 1) {
    ERR_clear_error();
    Fail("The private key in " + keyFile + " does not match the certificate in it");
  }
  if (SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1) {
    Fail("The private key in " + keyFile + " cannot be used: " + OpenSslReason("unknown"));
  }
  if (!caFile.empty() && SSL_CTX_load_verify_locations(ctx.get(), caFile.c_str(), nullptr) != 1) {
    Fail("The CA file " + caFile + " cannot be read (" + OpenSslReason("unknown") + ")");
  }
  // The offer above lives on this stack only: from now on every request for
  // a pass phrase is refused.
  SSL_CTX_set_default_passwd_cb_userdata(ctx.get(), nullptr);
  return ctx;
}

std::string DescribeExposedKeyFile(const std::string& keyFile) {
  struct stat st {};
  if (::stat(keyFile.c_str(), &st) != 0 || (st.st_mode & 077) == 0) return "";
  const char* how = (st.st_mode & 044) != 0 ? "read" : "changed";
  return "The TLS key file " + keyFile + " can be " + how + " by other users (mode " +
         FileModeText(st) + "); set its mode to 0600: chmod 600 " + keyFile;
}
