// request_intake.h -- hands the SOAP runtime each request of a connection only once it has arrived whole and passed its checks.
#pragma once

#include <cstddef>
#include <functional>

#include "soap/request_budget.h"
#include "soap/soap_request_reader.h"

struct soap;
struct Namespace;

// Installs the intake on the context of one accepted connection: the
// runtime's receive function is replaced by one that, at the start of every
// request, reads the whole request with a SoapRequestReader (over the
// runtime's own receive and send, so TLS works unchanged) and then hands
// the runtime only that request's bytes. A request that the reader refuses
// is answered with a fault (an HTTP status for the header's faults) and the
// connection ends; one that never arrives whole ends it without an answer.
// The runtime therefore never waits on the network while it parses, and
// never reads more than the checked bytes. `recvTimeoutSeconds` caps each
// single wait (the context's receive time-out); `table` is the
// context's namespace table, whose first row names the envelope
// namespaces. `budget` must outlive the context. `admit`, when given, is
// asked once each request has arrived whole: false ends the connection
// without handing the request to the runtime and without an answer (the
// peer may no longer be served). Throws Exception when the context cannot
// take the intake.
void InstallRequestIntake(struct soap* soap, const SoapRequestLimits& limits,
                          int recvTimeoutSeconds, const struct Namespace* table,
                          RequestBudget& budget, std::function<bool()> admit = nullptr);

// Ends the request just answered: gives its bytes back to the budget and
// frees them; the next receive starts the next request (and its time
// limit). The listener calls it after every answered request. Safe on a
// context without the intake.
void FinishRequest(struct soap* soap);
