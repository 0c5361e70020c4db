// client_peer.h -- the peer of a connection, kept with the connection's SOAP context so that
// handlers can tell who asks.
#pragma once

#include "platform/connection_peer.h"

struct soap;

// Keeps `peer` with the context of one accepted connection until the
// context is freed (a copy of the context does not take it). Throws
// Exception when the context cannot take it.
void AttachClientPeer(struct soap* soap, const ConnectionPeer& peer);

// The peer kept with `soap`; nullptr for a context without one (a context
// that no listener accepted). Valid as long as the context; the caller's
// thread must be the one serving the context.
const ConnectionPeer* ClientPeerOf(struct soap* soap);
