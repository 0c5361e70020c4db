// unknown_element.cc -- the hook that refuses or skips request elements no
// reader takes, and the namespace-aware envelope test of the generated skip.
#include "soap/unknown_element.h"

#include <cstring>

#include "soapH.h"

namespace {

// Element levels count from the envelope (1); the Body is level 2, and the
// runtime peeks at the Body's children while its level is still 2.
constexpr unsigned int kBodyChildLevel = 2;

// The pattern with which the generated skip asks for the envelope namespace.
constexpr const char* kEnvelopeNamespacePattern = "SOAP-ENV:";

}  // namespace

extern "C" int IgnoreUnknownElement(struct soap* soap, const char*) {
  if (soap->mustUnderstand && !soap->other) return SOAP_MUSTUNDERSTAND;
  if ((soap->mode & SOAP_XML_STRICT) && soap->part != SOAP_IN_HEADER) return SOAP_TAG_MISMATCH;
  // Under SOAP 1.1 everything behind the request up to the end of the Body
  // must be an element of a known type (read as an independent element);
  // the runtime offers the others here.
  if (soap->version == 1 && soap->part == SOAP_IN_BODY && soap->level == kBodyChildLevel) {
    return SOAP_TAG_MISMATCH;
  }
  return SOAP_OK;
}

extern "C" int qem_soap_match_tag(struct soap* soap, const char* tag1, const char* tag2) {
  if (tag2 == nullptr || std::strcmp(tag2, kEnvelopeNamespacePattern) != 0 ||
      !(soap->mode & SOAP_XML_IGNORENS)) {
    return soap_match_tag(soap, tag1, tag2);
  }
  // An unbound prefix makes the runtime note a syntax error in the context;
  // for this question it only means "not the envelope namespace".
  const soap_mode mode = soap->mode;
  const int error = soap->error;
  soap->mode &= ~SOAP_XML_IGNORENS;
  const int result = soap_match_tag(soap, tag1, tag2);
  soap->mode = mode;
  soap->error = error;
  return result;
}
