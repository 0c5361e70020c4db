// session_handlers -- the connection callback, the session checks and the
// operations that open and close a management session.
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <vector>

#include "foundation/message_ids.h"
#include "foundation/msg_table.h"
#include "foundation/qem_async_handler.h"
#include "foundation/qem_config.h"
#include "foundation/tokenizer.h"
#include "management/login_throttle.h"
#include "management/management_session.h"
#include "mirror/mirror_mgr.h"
#include "platform/code_set.h"
#include "platform/exception.h"
#include "platform/logger.h"
#include "platform/sleep.h"
#include "platform/socket.h"
#include "platform/string_util.h"
#include "platform/time_base.h"
#include "service/qem_serv.h"
#include "soap/client_peer.h"
#include "soapH.h"

namespace {

// The serve loop's code for a request of an unknown operation.
constexpr int kUnknownOperation = 13;

// How often a log-in that waits its turn looks whether its client is
// still there (or the listener stopping, which shuts the connection down).
constexpr int kTurnPollMs = 100;

CQemAsyncHandler& Sessions() { return QemServ::Instance().GetAsyncHandler(); }

// The wrong passwords of every client, process-wide: a client's attempts
// on both listeners and all its connections count together.
LoginThrottle& Throttle() {
  static LoginThrottle throttle;
  return throttle;
}

// Waits `wait`, or less when the connection of `soap` ends meanwhile.
// False when it ended.
bool WaitForTurn(struct soap* soap, LoginThrottle::Clock::duration wait) {
  using std::chrono::milliseconds;
  const auto until = LoginThrottle::Clock::now() + wait;
  for (auto left = wait; left > LoginThrottle::Clock::duration::zero();
       left = until - LoginThrottle::Clock::now()) {
    if (PeerHasHungUp(soap->socket)) return false;
    const auto step =
        std::min<milliseconds>(std::chrono::ceil<milliseconds>(left), milliseconds(kTurnPollMs));
    Sleep(static_cast<uint32_t>(step.count()));
  }
  return !PeerHasHungUp(soap->socket);
}

// Checks the management password of a log-in, slowing a client that keeps
// guessing. False when the attempt was not checked: its client went away
// while it waited, or has so many attempts queued that this one's turn lies
// beyond the longest wait. Such an attempt is answered by closing the
// connection, without a log line of its own: one client's flood of them
// must not fill the log. Throws Exception (message 3156, code 30000) for a
// wrong password; the listener logs that with the peer's address.
bool CheckPassword(struct soap* soap, const std::string& password) {
  const ConnectionPeer* peer = ClientPeerOf(soap);
  const std::string client = peer != nullptr ? peer->Key() : "";
  const LoginThrottle::Turn turn = Throttle().Reserve(client, LoginThrottle::Clock::now());
  if (!WaitForTurn(soap, turn.wait) || !turn.check) return false;
  if (QemServ::Instance().GetQemConfig().IsPassword(password)) {
    Throttle().Succeeded(client);
    return true;
  }
  if (Throttle().Failed(client, LoginThrottle::Clock::now())) {
    QEM_LOG(kLogWarning, "Management log-ins from "
                             << (peer != nullptr ? peer->Describe() : "an unknown peer")
                             << " are slowed: " << LoginThrottle::kFreeAttempts
                             << " attempts without the right password; each further attempt "
                                "waits for its turn, up to "
                             << LoginThrottle::kMaxDelay.count() / 1000 << " seconds apart");
  }
  throw Exception(CQXMsg(g_msgTable, kMsgPasswordWrong).str(), 30000);
}

// The header's "userData" converted to the local code set; "" without one.
std::string ClientDescription(struct soap* soap) {
  if (soap->header == nullptr || soap->header->userData == nullptr) return "";
  return FromUtf8(soap->header->userData);
}

// What serveConnection keeps for its connection: the session whose events
// were collected over it (0: none), and the session whose request is being
// served, which counts as active until the request's answer is out.
struct ConnectionState {
  uint32_t collected = 0;
  std::shared_ptr<SessionQueue> serving;
  int (*nextServeLoop)(struct soap*) = nullptr;  // the listener's own per-request hook

  void EndRequest() {
    if (serving) serving->EndRequest(Now());
    serving.reset();
  }
};

// Runs after every answered request (the serve loop's per-request hook):
// the request's session is idle again from now on.
int EndOfRequest(struct soap* soap) {
  auto* state = static_cast<ConnectionState*>(soap->user);
  state->EndRequest();
  return state->nextServeLoop != nullptr ? state->nextServeLoop(soap) : SOAP_OK;
}

}  // namespace

int serveConnection(struct soap* soap) {
  ConnectionState state;
  state.nextServeLoop = soap->fserveloop;
  soap->user = &state;
  soap->fserveloop = EndOfRequest;
  // Whichever way the serve loop ends, the connection's own state goes.
  auto restore = [&] {
    state.EndRequest();
    soap->fserveloop = state.nextServeLoop;
    soap->user = nullptr;
  };
  int result = 0;
  try {
    result = soap_serve(soap);
  } catch (...) {
    restore();
    throw;
  }
  restore();
  if (result != 0 && result != kUnknownOperation && state.collected != 0) {
    try {
      Sessions().RemoveSession(state.collected);
    } catch (const Exception& e) {
      // Already closed (unInitialize, or the service stopping): nothing left.
      QEM_LOG(kLogDebug, "Session " << state.collected << " of the failed request: " << e.twhat());
    }
  }
  return result;
}

void setCollectedSession(struct soap* soap, uint32_t sessionId) {
  if (soap->user != nullptr) static_cast<ConnectionState*>(soap->user)->collected = sessionId;
}

uint32_t getSessionId(struct soap* soap) {
  if (soap->header == nullptr || soap->header->userData == nullptr) return 0;
  unsigned long id = 0;
  if (std::sscanf(soap->header->userData, "%lu", &id) != 1) return 0;
  return static_cast<uint32_t>(id);
}

void checkSession(struct soap* soap) {
  auto* state = static_cast<ConnectionState*>(soap->user);
  if (state == nullptr) {
    Sessions().ValidateSession(getSessionId(soap));
    return;
  }
  state->EndRequest();  // a handler that checks twice still counts once
  state->serving = Sessions().BeginRequest(getSessionId(soap));
}

std::string readClientValue(const std::string& description, const std::string& key) {
  std::vector<std::string> pieces;
  StringTokenizer(pieces, description, ";", true, true);
  for (const std::string& piece : pieces) {
    std::vector<std::string> parts;
    StringTokenizer(parts, piece, "=", true, true);
    if (parts.size() == 2 && getLower(parts[0]) == getLower(key)) return parts[1];
  }
  return "";
}

void checkClientType(const std::string& description) {
  const std::string mine = readClientValue(description, "ClientType");
  for (const auto& [id, other] : Sessions().GetClientInfos()) {
    if (readClientValue(other, "ClientType") != mine) {
      throw Exception(CQXMsg(g_msgTable, kMsgOtherClientType).str(), kMsgOtherClientType);
    }
  }
}

int QEM__initialize2(struct soap* soap, std::string strPassword, unsigned long& sessionID) {
  QemServ& service = QemServ::Instance();
  // SOAP_STOP: the connection ends, and no answer follows.
  if (!CheckPassword(soap, FromUtf8(strPassword))) return SOAP_STOP;
  const std::string description = ClientDescription(soap);
  checkClientType(description);
  uint32_t id = 0;
  Sessions().CreateSession(id, description);
  sessionID = id;
  Sessions().Post(EventKind::kStarted);
  // An update runs (or the manager is gone): the new session learns it.
  if (service.FindMirrorMgr() == nullptr || MirrorMgr::IsMarkerHeld()) {
    Sessions().Post(EventKind::kUpdateRunning);
  }
  return SOAP_OK;
}

int QEM__initialize(struct soap* soap, unsigned long& sessionID) {
  return QEM__initialize2(soap, "", sessionID);
}

int QEM__unInitialize(struct soap* soap, struct empty&) {
  Sessions().RemoveSession(getSessionId(soap));
  return SOAP_OK;
}
