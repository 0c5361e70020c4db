// unknown_element.cc -- the hook that refuses or skips request elements no
// reader takes.
#include "soap/unknown_element.h"

#include "soapH.h"

namespace {

// Element levels count from the envelope (1); the Body is level 2, and the
// runtime peeks at the Body's children while its level is still 2.
constexpr unsigned int kBodyChildLevel = 2;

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
