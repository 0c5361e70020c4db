// namespaces.cc -- the namespace table of every SOAP context of the management interface.
#include "soapH.h"

// Order matters: the runtime takes the first row as the envelope namespace
// and the second as the encoding namespace. The patterns admit SOAP 1.2,
// which is then answered in 1.2. The service row has no pattern: only the
// exact URI makes an element a "QEM:" element.
SOAP_NMAC struct Namespace namespaces[] = {
    {"SOAP-ENV", "http://schemas.xmlsoap.org/soap/envelope/",
     "http://www.w3.org/*/soap-envelope", nullptr},
    {"SOAP-ENC", "http://schemas.xmlsoap.org/soap/encoding/",
     "http://www.w3.org/*/soap-encoding", nullptr},
    {"xsi", "http://www.w3.org/2001/XMLSchema-instance",
     "http://www.w3.org/*/XMLSchema-instance", nullptr},
    {"xsd", "http://www.w3.org/2001/XMLSchema", "http://www.w3.org/*/XMLSchema", nullptr},
    {"QEM", "urn:EnterpriseQEM", nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr},
};
