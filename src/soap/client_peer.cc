// client_peer.cc -- the connection's peer held in a plugin record of its SOAP context.
#include "soap/client_peer.h"

#include <memory>

#include "platform/exception.h"
#include "soap/context_record.h"

namespace {

constexpr char kRecordId[] = "qem-client-peer";

// A copy of the context is no accepted connection: it gets no peer.
using PeerRecord = ContextRecord<ConnectionPeer, kRecordId>;

}  // namespace

void AttachClientPeer(struct soap* soap, const ConnectionPeer& peer) {
  if (!PeerRecord::Attach(soap, std::make_unique<ConnectionPeer>(peer))) {
    throw Exception("SOAP: cannot keep the peer with its connection", -1);
  }
}

const ConnectionPeer* ClientPeerOf(struct soap* soap) { return PeerRecord::Of(soap); }
