// request_intake.h -- hands the SOAP runtime each request of a connection only once it has arrived whole and passed its checks.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "foundation/waiting_connections.h"
#include "soap/request_budget.h"
#include "soap/soap_request_reader.h"

struct soap;
struct Namespace;

// The place of a connection among its listener's waiting ones
// (WaitingConnections), which the intake enters while it waits for each
// request and while each answer goes out, under the key of the
// connection's client (`root`: ConnectionPeer::IsRootOrOwnUser). Both must
// outlive the context; none when `waiter` is null.
struct IntakeWaiter {
  WaitingConnections::Waiter* waiter = nullptr;
  const std::string* client = nullptr;
  bool root = false;
};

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
// peer may no longer be served). With `waiting`, the connection waits for
// each request as a waiter of its listener: a request still on its way, or
// one that arrives as the listener cuts the connection for a newcomer, is
// dropped without an answer and the connection ends. Its answers then leave
// through the intake too, as replies its waiter watches (BeginReply to
// FinishRequest): each piece waits for room to send within the context's
// send time-out, and an answer that the listener cuts or that its client
// takes too slowly fails, which ends the connection. Throws Exception when
// the context cannot take the intake.
void InstallRequestIntake(struct soap* soap, const SoapRequestLimits& limits,
                          int recvTimeoutSeconds, const struct Namespace* table,
                          RequestBudget& budget, std::function<bool()> admit = nullptr,
                          IntakeWaiter waiting = {});

// Ends the request just answered: gives its bytes back to the budget and
// frees them; the next receive starts the next request (and its time
// limit). The listener calls it after every answered request. Safe on a
// context without the intake.
void FinishRequest(struct soap* soap);
