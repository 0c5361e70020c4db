// management_session -- the per-connection callback of both SOAP listeners
// and the management sessions that the opening operations create.
#pragma once

#include <cstdint>
#include <string>

struct soap;

// Serves the connection's requests (soap_serve). When the serve loop ends
// with an error other than an unknown operation (13), or a request ends
// unanswered because its client went away, on a connection over which a
// session's events were collected, that session is closed: its client is
// gone. A request that the log-in throttle refuses unchecked (fault 3370)
// closes no session, and is counted for a line a minute per client as the
// other refusals are. An Exception from a handler passes through unchanged (no
// session is closed then) when the request named a valid session; any
// other, the refusal of a request without a valid session, is counted for
// a line a minute per client (ConnectionPeer::Key) with the count since,
// and passes on as a ReportedRefusal, so that the listener adds no line of
// its own. Returns the serve loop's result.
int serveConnection(struct soap* soap);

// The session id of the request: the leading decimal number of the header's
// "userData" (blanks and a sign allowed before it, read as an unsigned
// 32-bit number); 0 without header, "userData" or number.
uint32_t getSessionId(struct soap* soap);

// Throws Exception (message 3116, code -1) unless the request names an open
// session. A request of a client that gave an id of no open session more
// than LoginThrottle::kFreeAttempts times (with wrong passwords) waits its
// turn first, and such a request is an attempt as a log-in is; one whose
// turn is not to come is refused unchecked (ReportedRefusal, message 3370,
// code 3370). Never waits for the session that the connection opened or
// named in a request that found it open.
void checkSession(struct soap* soap);

// The value of `key` in a client description "k1=v1;k2=v2": keys compare
// without case, the value is returned as written; "" when absent or when
// the piece holds more than one "=".
std::string readClientValue(const std::string& description, const std::string& key);

// Throws Exception (message 3158, code 3158) when an open session's
// "ClientType" differs (with case) from the one of `description`.
void checkClientType(const std::string& description);

// Records `sessionId` as the session whose events this connection collects
// (replacing an earlier one). Called by the event collection.
void setCollectedSession(struct soap* soap, uint32_t sessionId);
