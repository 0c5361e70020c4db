// session_handlers -- the connection callback, the session checks and the
// operations that open and close a management session.
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <vector>

#include "foundation/client_name_budget.h"
#include "foundation/message_ids.h"
#include "foundation/msg_table.h"
#include "foundation/qem_async_handler.h"
#include "foundation/qem_config.h"
#include "foundation/refusal_report.h"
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
#include "platform/test_setting.h"
#include "platform/time_base.h"
#include "service/qem_serv.h"
#include "soap/client_peer.h"
#include "soap/reported_refusal.h"
#include "soapH.h"

namespace {

// The serve loop's code for a request of an unknown operation.
constexpr int kUnknownOperation = 13;

// How often a log-in that waits its turn looks whether its client is
// still there (or the listener stopping, which shuts the connection down).
constexpr int kTurnPollMs = 100;

CQemAsyncHandler& Sessions() { return QemServ::Instance().GetAsyncHandler(); }

// The wrong passwords and unknown session ids of every client,
// process-wide: a client's attempts on both listeners and all its
// connections count together.
LoginThrottle& Throttle() {
  static LoginThrottle throttle(
      static_cast<size_t>(TestSetting(kTestLoginClients, LoginThrottle::kMaxClients)),
      TestTimeDivisor());
  return throttle;
}

// The log line about `due` wrong passwords of the client `subject`
// names.
void LogWrongPasswords(const std::string& subject, const RefusalReport::Due& due) {
  const Exception refusal(CQXMsg(g_msgTable, kMsgPasswordWrong).str(), 30000);
  QEM_LOG(kLogWarning, "SOAP: log-ins from " << subject << " refused (" << due
                                             << " since the last report): " << refusal.twhat()
                                             << " (" << refusal.code() << ")");
}

// The log line about `due` attempts of the client `subject` names that
// were answered unchecked (message 3370), their turns beyond the longest
// wait: a flood's worth of them must cost the log a line a minute, and
// still be counted.
void LogUncheckedAttempts(const std::string& subject, const RefusalReport::Due& due) {
  QEM_LOG(kLogWarning, "SOAP: unchecked attempts from "
                           << subject << " refused (" << due
                           << " since the last report): their turns lay beyond the longest wait ("
                           << kMsgAttemptNotChecked << ")");
}

// A report whose late lines `line` writes, naming the client by its key.
RefusalReport* NewClientReport(void (*line)(const std::string& subject,
                                            const RefusalReport::Due& due)) {
  return new RefusalReport(RefusalReport::DefaultIntervalSeconds(), &ClientNameBudget::Shared(),
                           [line](const std::string& key, const RefusalReport::Due& due) {
                             line(due.Subject(key), due);
                           });
}

// The reports about clients, process-wide for the same reason: one line a
// minute per client, with the count since, naming no more clients than the
// process's name budget allows. Wrong passwords; refused requests of
// clients without a valid session; attempts answered unchecked; clients
// whose attempts start to wait. Never destroyed: the service writes what
// they hold when it stops, and nothing may be logged at the process's exit.
RefusalReport& WrongPasswords() {
  static RefusalReport& report = *NewClientReport(LogWrongPasswords);
  return report;
}
RefusalReport& SessionlessRefusals() {
  static RefusalReport& report = *new RefusalReport(
      RefusalReport::DefaultIntervalSeconds(), &ClientNameBudget::Shared(),
      [](const std::string& key, const RefusalReport::Due& due) {
        QEM_LOG(kLogWarning, "SOAP: requests without a valid session from "
                                 << due.Subject(key) << " refused (" << due
                                 << " since the last report)");
      });
  return report;
}
RefusalReport& UncheckedAttempts() {
  static RefusalReport& report = *NewClientReport(LogUncheckedAttempts);
  return report;
}
// Counts no refusals, only lines: nothing is left to write.
RefusalReport& SlowedClients() {
  static RefusalReport& report =
      *new RefusalReport(RefusalReport::DefaultIntervalSeconds(), &ClientNameBudget::Shared());
  return report;
}

// Who the client is (ConnectionPeer::Key), and how a log line names it.
std::string KeyOf(const ConnectionPeer* peer) { return peer != nullptr ? peer->Key() : ""; }
std::string Described(const ConnectionPeer* peer) {
  return peer != nullptr ? peer->Describe() : "an unknown peer";
}

// What serveConnection keeps for its connection: the session whose events
// were collected over it (0: none), the session whose request is being
// served, which counts as active until the request's answer is out, and
// the session the connection has shown to be open.
struct ConnectionState {
  uint32_t collected = 0;
  std::shared_ptr<SessionQueue> serving;
  // The session this connection opened, or named in a request that found
  // it open: its client knows the id rather than guesses it, so the
  // connection's requests naming it are never slowed, and the connection's
  // attempts are never counted with other clients'. 0: none.
  uint32_t shown = 0;
  int (*nextServeLoop)(struct soap*) = nullptr;  // the listener's own per-request hook

  void EndRequest() {
    if (serving) serving->EndRequest(Now());
    serving.reset();
  }
};

ConnectionState* StateOf(struct soap* soap) { return static_cast<ConnectionState*>(soap->user); }

// The throttle's shared entry is for remote newcomers only: a peer on this
// machine is one user, and a connection that has shown an open session
// belongs to a client that holds one.
bool OwnEntry(const ConnectionPeer* peer, const ConnectionState* state) {
  return (peer != nullptr && peer->local) || (state != nullptr && state->shown != 0);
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

// Waits for the turn of a credential attempt on the connection of `soap`.
// Throws ReportedRefusal::Unanswered when its client went away meanwhile.
// An attempt whose client has so many attempts queued that its turn lies
// beyond the longest wait is not checked: it is answered with a fault
// (message 3370) that tells the client to try again later, counted for a
// line a minute per client as the other refusals are (one client's flood
// of them must not fill the log), and never ends a session. A log-in is
// answered too: closed without a word, an administrator who lands among
// guessers would take it for a network fault.
void AwaitTurn(struct soap* soap, const LoginThrottle::Turn& turn) {
  if (!WaitForTurn(soap, turn.wait)) throw ReportedRefusal::Unanswered();
  if (turn.check) return;
  const ConnectionPeer* peer = ClientPeerOf(soap);
  if (const auto due = UncheckedAttempts().Count(KeyOf(peer), RefusalReport::MonotonicSeconds())) {
    LogUncheckedAttempts(due.Subject(Described(peer)), due);
  }
  throw ReportedRefusal(
      Exception(CQXMsg(g_msgTable, kMsgAttemptNotChecked).str(), kMsgAttemptNotChecked));
}

// Records a failed credential attempt of `client` (a wrong password, an id
// of no open session) whose turn was `turn`, saying once when the attempts
// of its entry start to wait.
void RecordFailure(const std::string& client, const LoginThrottle::Turn& turn,
                   const ConnectionPeer* peer) {
  if (!Throttle().Failed(client, turn, LoginThrottle::Clock::now())) return;
  std::string who = "clients beyond the " + std::to_string(Throttle().MaxClients()) +
                    " counted one by one, together,";
  if (!turn.shared) {
    const auto due = SlowedClients().Count(client, RefusalReport::MonotonicSeconds());
    if (!due) return;
    who = due.Subject(Described(peer));
  }
  QEM_LOG(kLogWarning, "Management log-ins from "
                           << who << " are slowed: " << LoginThrottle::kFreeAttempts
                           << " attempts without the right password or an open session's id; "
                              "each further attempt waits for its turn, up to "
                           << std::chrono::duration<double>(Throttle().MaxDelay()).count()
                           << " seconds apart");
}

// Counts the refusal `e` of a request of the client of `soap` that held no
// valid session, and logs it when a line is due (RefusalReport).
void ReportSessionlessRefusal(struct soap* soap, const Exception& e) {
  const ConnectionPeer* peer = ClientPeerOf(soap);
  const auto due = SessionlessRefusals().Count(KeyOf(peer), RefusalReport::MonotonicSeconds());
  if (!due) return;
  QEM_LOG(kLogWarning, "SOAP: requests without a valid session from "
                           << due.Subject(Described(peer)) << " refused (" << due
                           << " since the last report), the latest: " << CapOutsideText(e.twhat())
                           << " (" << e.code() << ")");
}

// Checks the management password of a log-in, slowing a client that keeps
// guessing (see AwaitTurn for the attempts that are not checked). A wrong
// password is counted for a line a minute per client and refused with
// ReportedRefusal (message 3156, code 30000).
void CheckPassword(struct soap* soap, const std::string& password) {
  const ConnectionPeer* peer = ClientPeerOf(soap);
  const std::string client = KeyOf(peer);
  const LoginThrottle::Turn turn =
      Throttle().Reserve(client, OwnEntry(peer, StateOf(soap)), LoginThrottle::Clock::now());
  AwaitTurn(soap, turn);
  if (QemServ::Instance().GetQemConfig().IsPassword(password)) {
    Throttle().Succeeded(client);
    return;
  }
  RecordFailure(client, turn, peer);
  if (const auto due = WrongPasswords().Count(client, RefusalReport::MonotonicSeconds())) {
    LogWrongPasswords(due.Subject(Described(peer)), due);
  }
  throw ReportedRefusal(Exception(CQXMsg(g_msgTable, kMsgPasswordWrong).str(), 30000));
}

// The header's "userData" converted to the local code set; "" without one.
std::string ClientDescription(struct soap* soap) {
  if (soap->header == nullptr || soap->header->userData == nullptr) return "";
  return FromUtf8(soap->header->userData);
}

// Runs after every answered request (the serve loop's per-request hook):
// the request's session is idle again from now on.
int EndOfRequest(struct soap* soap) {
  ConnectionState* state = StateOf(soap);
  state->EndRequest();
  return state->nextServeLoop != nullptr ? state->nextServeLoop(soap) : SOAP_OK;
}

// Closes the session whose events were collected over a connection that
// failed or was dropped: its client is gone.
void EndCollectedSession(uint32_t collected) {
  if (collected == 0) return;
  try {
    Sessions().RemoveSession(collected);
  } catch (const Exception& e) {
    // Already closed (unInitialize, or the service stopping): nothing left.
    QEM_LOG(kLogDebug, "Session " << collected << " of the failed request: " << e.twhat());
  }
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
  } catch (const ReportedRefusal& e) {
    restore();
    // Closed unanswered because its client went away: the client is gone.
    if (!e.answered()) EndCollectedSession(state.collected);
    throw;
  } catch (const Exception& e) {
    // A refusal of a request that named a valid session keeps its line;
    // the rest come from clients without a session, whose flood of them
    // must not fill the log.
    const bool ownLine = state.serving != nullptr;
    restore();
    if (ownLine) throw;
    ReportSessionlessRefusal(soap, e);
    throw ReportedRefusal(e);
  } catch (...) {
    restore();
    throw;
  }
  restore();
  if (result != 0 && result != kUnknownOperation) EndCollectedSession(state.collected);
  return result;
}

void setCollectedSession(struct soap* soap, uint32_t sessionId) {
  if (ConnectionState* state = StateOf(soap)) state->collected = sessionId;
}

uint32_t getSessionId(struct soap* soap) {
  if (soap->header == nullptr || soap->header->userData == nullptr) return 0;
  unsigned long id = 0;
  if (std::sscanf(soap->header->userData, "%lu", &id) != 1) return 0;
  return static_cast<uint32_t>(id);
}

void checkSession(struct soap* soap) {
  ConnectionState* state = StateOf(soap);
  if (state == nullptr) {
    Sessions().ValidateSession(getSessionId(soap));
    return;
  }
  state->EndRequest();  // a handler that checks twice still counts once
  const uint32_t id = getSessionId(soap);
  // The session this connection has shown open is no guess: neither slowed
  // nor counted, so that a console keeps working beside a guesser that
  // shares its address.
  if (id != 0 && id == state->shown) {
    state->serving = Sessions().BeginRequest(id);
    return;
  }
  // Any other id is a credential: guessed, it is a session of whoever set
  // the password. An id of no open session counts as a failed attempt of
  // the client, which slows it as wrong passwords do; an open one forgets
  // nothing, so that a valid request beside a guesser gives it no free
  // attempts.
  const ConnectionPeer* peer = ClientPeerOf(soap);
  const std::string client = KeyOf(peer);
  const bool ownEntry = OwnEntry(peer, state);
  const auto turn = Throttle().ReserveIfSlowed(client, ownEntry, LoginThrottle::Clock::now());
  if (turn) AwaitTurn(soap, *turn);
  try {
    state->serving = Sessions().BeginRequest(id);
  } catch (const Exception&) {
    LoginThrottle::Turn counted;
    if (turn) {
      counted = *turn;
    } else {
      // Looked up at once: the refusal waits for the attempt's turn. Its id
      // is known not to be open, so the refusal is answered even when the
      // turn lies beyond the longest wait.
      counted = Throttle().Reserve(client, ownEntry, LoginThrottle::Clock::now());
      if (!WaitForTurn(soap, counted.wait)) throw ReportedRefusal::Unanswered();
    }
    RecordFailure(client, counted, peer);
    throw;
  }
  state->shown = id;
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
  CheckPassword(soap, FromUtf8(strPassword));
  const std::string description = ClientDescription(soap);
  checkClientType(description);
  uint32_t id = 0;
  Sessions().CreateSession(id, description);
  sessionID = id;
  if (ConnectionState* state = StateOf(soap)) state->shown = id;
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
  checkSession(soap);  // an id of no open session is an attempt, as for any request
  Sessions().RemoveSession(getSessionId(soap));
  return SOAP_OK;
}
