// value_readers.h -- the readers of single values (numbers, enumerations, booleans) that the generated code calls.
#pragma once

struct soap;

// The generated serializers (soapC.cpp) are compiled with these names in
// place of the runtime's soap_value and soap_in<number> functions (see
// src/soap/CMakeLists.txt); each forwards to the runtime, with two rules of
// the interface that the runtime lacks:
// - An element without content (a self-closing "<productID/>", "<type/>",
//   "<enabled/>") and without href leaves the member as it was: the
//   enclosing object's default. The runtime refuses it as an empty value.
// - An "xsd:dateTime" member is a signed 32-bit count of seconds; a number
//   outside that range is refused with SOAP_TYPE instead of being cut when
//   it is stored.
extern "C" {
// The element's text for an enumeration or boolean reader; null (and no
// error) for an element without content, which the generated readers take
// as "keep the value".
const char* qem_soap_value(struct soap* soap);
int* qem_soap_inint(struct soap* soap, const char* tag, int* p, const char* type, int t);
char* qem_soap_inbyte(struct soap* soap, const char* tag, char* p, const char* type, int t);
long* qem_soap_inlong(struct soap* soap, const char* tag, long* p, const char* type, int t);
unsigned char* qem_soap_inunsignedByte(struct soap* soap, const char* tag, unsigned char* p,
                                       const char* type, int t);
unsigned int* qem_soap_inunsignedInt(struct soap* soap, const char* tag, unsigned int* p,
                                     const char* type, int t);
unsigned long* qem_soap_inunsignedLong(struct soap* soap, const char* tag, unsigned long* p,
                                       const char* type, int t);
}
