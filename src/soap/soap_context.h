// SoapContext -- the owner of one gSOAP runtime context: the context and
// everything allocated in it are freed when the owner ends.
#pragma once

#include <string>

struct soap;

// The runtime's own account of the last failure of `soap`: its fault string
// and, when it gives one, ": " and its detail; `fallback` when it has no
// fault string. For failures that carry no system error (a failed address
// look-up, a TLS set-up), whose errno text would read "Success".
std::string SoapFaultText(struct soap* soap, const char* fallback);

// Owns one context (or none). Ending or resetting frees the objects made in
// it (soap_destroy), its other allocations (soap_end) and the context itself
// with its TLS context and socket (soap_free). Movable, not copyable. Not
// thread-safe: one owner at a time.
class SoapContext {
 public:
  SoapContext() = default;
  // Takes `soap` (nullptr for none).
  explicit SoapContext(struct soap* soap) noexcept : soap_(soap) {}
  SoapContext(SoapContext&& other) noexcept : soap_(other.release()) {}
  SoapContext& operator=(SoapContext&& other) noexcept {
    reset(other.release());
    return *this;
  }
  SoapContext(const SoapContext&) = delete;
  SoapContext& operator=(const SoapContext&) = delete;
  ~SoapContext() { reset(); }

  // A new context (soap_new) with default settings. Throws Exception
  // (`failureText`, code -1) when none can be made.
  static SoapContext New(const char* failureText);

  // A copy of `master` for one connection (soap_copy), or none when the
  // memory is lacking.
  static SoapContext CopyOf(struct soap* master);

  struct soap* get() const { return soap_; }
  struct soap* operator->() const { return soap_; }
  explicit operator bool() const { return soap_ != nullptr; }

  // Gives the context up without freeing it.
  struct soap* release() noexcept {
    struct soap* soap = soap_;
    soap_ = nullptr;
    return soap;
  }

  // Frees the context held and takes `soap`.
  void reset(struct soap* soap = nullptr) noexcept;

 private:
  struct soap* soap_ = nullptr;
};
