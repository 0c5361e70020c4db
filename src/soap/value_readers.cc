// value_readers.cc -- single-value readers: a self-closing element keeps the member's default, times stay 32-bit.
#include "soap/value_readers.h"

#include <cstdint>

#include "soapH.h"

namespace {

// Reads one number with the runtime's `read`, except that an element
// without content, href, type or nil mark ("<productID/>") is taken
// without touching the value.
template <typename T>
T* ReadNumber(struct soap* soap, const char* tag, T* p, const char* type, int t,
              T* (*read)(struct soap*, const char*, T*, const char*, int)) {
  // The runtime's readers open the element the same way, so a failure here
  // is the one they would report.
  if (soap_element_begin_in(soap, tag, 0, nullptr)) return nullptr;
  if (soap->body || *soap->href == '#' || *soap->type != '\0' || soap->null) {
    soap_revert(soap);
    return read(soap, tag, p, type, t);
  }
  return static_cast<T*>(
      soap_id_enter(soap, soap->id, p, t, sizeof(T), nullptr, nullptr, nullptr, nullptr));
}

}  // namespace

extern "C" const char* qem_soap_value(struct soap* soap) {
  if (!soap->body) return nullptr;  // the readers return the current error, which is none
  return soap_value(soap);
}

extern "C" int* qem_soap_inint(struct soap* soap, const char* tag, int* p, const char* type,
                               int t) {
  return ReadNumber(soap, tag, p, type, t, soap_inint);
}

extern "C" char* qem_soap_inbyte(struct soap* soap, const char* tag, char* p, const char* type,
                                 int t) {
  return ReadNumber(soap, tag, p, type, t, soap_inbyte);
}

extern "C" long* qem_soap_inlong(struct soap* soap, const char* tag, long* p, const char* type,
                                 int t) {
  long* value = ReadNumber(soap, tag, p, type, t, soap_inlong);
  if (value != nullptr && t == SOAP_TYPE_xsd__dateTime &&
      (*value < INT32_MIN || *value > INT32_MAX)) {
    soap->error = SOAP_TYPE;
    return nullptr;
  }
  return value;
}

extern "C" unsigned char* qem_soap_inunsignedByte(struct soap* soap, const char* tag,
                                                  unsigned char* p, const char* type, int t) {
  return ReadNumber(soap, tag, p, type, t, soap_inunsignedByte);
}

extern "C" unsigned int* qem_soap_inunsignedInt(struct soap* soap, const char* tag,
                                                unsigned int* p, const char* type, int t) {
  return ReadNumber(soap, tag, p, type, t, soap_inunsignedInt);
}

extern "C" unsigned long* qem_soap_inunsignedLong(struct soap* soap, const char* tag,
                                                  unsigned long* p, const char* type, int t) {
  return ReadNumber(soap, tag, p, type, t, soap_inunsignedLong);
}
