// SoapContext -- creation and freeing of gSOAP runtime contexts.
#include "soap/soap_context.h"

#include "platform/exception.h"
#include "soapH.h"

SoapContext SoapContext::New(const char* failureText) {
  SoapContext context(soap_new());
  if (!context) throw Exception(failureText, -1);
  return context;
}

SoapContext SoapContext::CopyOf(struct soap* master) { return SoapContext(soap_copy(master)); }

// Nothing is freed when `soap` is the context already held, so reset(get()) keeps it. Otherwise
// the objects go first (soap_destroy), then the context's other allocations, then the context
// itself.
void SoapContext::reset(struct soap* soap) noexcept {
  if (soap_ != nullptr && soap_ != soap) {
    soap_destroy(soap_);
    soap_end(soap_);
    soap_free(soap_);
  }
  soap_ = soap;
}

std::string SoapFaultText(struct soap* soap, const char* fallback) {
  const char* text = soap_fault_string(soap);
  const char** detail = soap_faultdetail(soap);
  // An empty fault string counts as none. With no fault string and detail "x", the result is
  // `fallback` followed by ": x".
  std::string cause = text != nullptr && *text != 0 ? text : fallback;
  if (detail != nullptr && *detail != nullptr && **detail != 0) {
    cause += std::string(": ") + *detail;
  }
  return cause;
}
