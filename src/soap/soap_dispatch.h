// soap_dispatch.h -- the request dispatcher of the management interface.
#pragma once

struct soap;

// The generated serve loop (soap_serve, declared in soapStub.h) calls
// soap_serve_request once the envelope, the header and the start of the body
// have been read. It matches the first body element against the 41 request
// names of the service namespace, in a fixed order, and runs that operation's
// skeleton: read the request, call the handler QEM__<operation>, write the
// answer with the request's header echoed. Returns the skeleton's result, or
// SOAP_NO_METHOD (13) when no name matches. An exception thrown by a handler
// passes through unchanged, after the skeleton's locals are destroyed.
//
// Most answers carry the operation's own wrapper ("QEM:initializeResponse");
// the rest are the bare answer element ("empty", "Task", "StringArray",
// "LogFileArray", "ConfigurationResponse", "VersionInfoArrayResponse",
// "QEM:MirroredProductInfo").
extern "C" int soap_serve_request(struct soap* soap);

// The number of operations of the table (41); for tests.
int QemSoapOperationCount();
