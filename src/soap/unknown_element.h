// unknown_element.h -- the runtime's hook for request elements that no
// reader takes, and the envelope-namespace test of the generated skip.
// Apart from the dispatcher, so that a listener links without the
// operations' skeletons and handlers.
#pragma once

struct soap;

extern "C" {
// Installed on every context of the management interface. Like the runtime
// without a hook, it refuses an element marked mustUnderstand for this node
// (SOAP_MUSTUNDERSTAND) and, in strict mode, any element outside the header
// (SOAP_TAG_MISMATCH). Beyond that it refuses a SOAP 1.1 element that
// follows the request inside the Body and is of no known type
// (SOAP_TAG_MISMATCH), which the runtime would skip. Everything else is
// skipped (0).
int IgnoreUnknownElement(struct soap* soap, const char* tag);

// The generated serializers (soapC.cpp) are compiled with this name in
// place of the runtime's soap_match_tag (see src/soap/CMakeLists.txt).
// Every comparison goes to the runtime unchanged but one: the generated
// skip of an unknown element asks whether the element lies in the envelope
// namespace by matching it with "SOAP-ENV:", and the contexts ignore
// namespaces (so that members match by local name whatever their prefix),
// under which every prefixed element would match. That question is
// answered with namespaces on: 0 only for an element whose prefix is bound
// to the envelope namespace of the request. It changes neither the
// context's mode nor its error.
int qem_soap_match_tag(struct soap* soap, const char* tag1, const char* tag2);
}
