// unknown_element.h -- the runtime's hook for request elements that no
// reader takes. Apart from the dispatcher, so that a listener links without
// the operations' skeletons and handlers.
#pragma once

struct soap;

// Installed on every context of the management interface. Like the runtime
// without a hook, it refuses an element marked mustUnderstand for this node
// (SOAP_MUSTUNDERSTAND) and, in strict mode, any element outside the header
// (SOAP_TAG_MISMATCH). Beyond that it refuses a SOAP 1.1 element that
// follows the request inside the Body and is of no known type
// (SOAP_TAG_MISMATCH), which the runtime would skip. Everything else is
// skipped (0).
extern "C" int IgnoreUnknownElement(struct soap* soap, const char* tag);
