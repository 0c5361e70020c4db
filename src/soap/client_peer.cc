// client_peer.cc -- the connection's peer held in a plugin record of its SOAP context.
#include "soap/client_peer.h"

#include <memory>

#include "platform/exception.h"
#include "soapH.h"

namespace {

const char kPluginId[] = "qem-client-peer";

void PluginDelete(struct soap*, struct soap_plugin* p) {
  delete static_cast<ConnectionPeer*>(p->data);
}

// A copy of the context is no accepted connection: it gets no peer.
int PluginCopy(struct soap*, struct soap_plugin* dst, struct soap_plugin*) {
  dst->data = nullptr;
  return SOAP_OK;
}

int PluginCreate(struct soap*, struct soap_plugin* p, void* arg) {
  p->id = kPluginId;
  p->data = arg;
  p->fcopy = PluginCopy;
  p->fdelete = PluginDelete;
  return SOAP_OK;
}

}  // namespace

void AttachClientPeer(struct soap* soap, const ConnectionPeer& peer) {
  auto kept = std::make_unique<ConnectionPeer>(peer);
  if (soap_register_plugin_arg(soap, PluginCreate, kept.get()) != SOAP_OK) {
    throw Exception("SOAP: cannot keep the peer with its connection", -1);
  }
  kept.release();  // the plugin owns it now
}

const ConnectionPeer* ClientPeerOf(struct soap* soap) {
  return static_cast<const ConnectionPeer*>(soap_lookup_plugin(soap, kPluginId));
}
