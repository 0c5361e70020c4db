// request_intake.cc -- the runtime's receive function replaced by whole, checked requests from memory.
#include "soap/request_intake.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "foundation/message_ids.h"
#include "foundation/msg_table.h"
#include "platform/exception.h"
#include "platform/send_progress.h"
#include "platform/socket.h"
#include "soap/context_record.h"
#include "soapH.h"

namespace {

constexpr char kRecordId[] = "qem-request-intake";

// An answer leaves in pieces of at most this size, each once the
// connection has room for it, so that the waits for room are the intake's,
// which the connection's waiter sees.
constexpr size_t kAnswerPiece = 16 * 1024;

// The runtime's own receive and send of one context as a RequestChannel.
class ContextChannel : public RequestChannel {
 public:
  ContextChannel(struct soap* soap, int recvTimeoutSeconds)
      : soap_(soap),
        receive_(soap->frecv),
        send_(soap->fsend),
        maxWait_(std::chrono::seconds(recvTimeoutSeconds)) {}

  size_t Receive(char* buffer, size_t size, std::chrono::milliseconds wait) override {
    // The runtime's receive waits as long as the context's time-out says;
    // a negative time-out counts microseconds.
    const auto bounded = std::chrono::duration_cast<std::chrono::microseconds>(
        maxWait_.count() > 0 ? std::min<std::chrono::milliseconds>(wait, maxWait_) : wait);
    const int saved = soap_->recv_timeout;
    soap_->recv_timeout = -static_cast<int>(std::max<int64_t>(1, bounded.count()));
    const size_t got = receive_(soap_, buffer, size);
    soap_->recv_timeout = saved;
    return got;
  }

  bool Send(std::string_view text) override { return SendRaw(text.data(), text.size()); }

  // The runtime's own send of `length` bytes at `data`.
  bool SendRaw(const char* data, size_t length) {
    return send_(soap_, data, length) == SOAP_OK;
  }

 private:
  struct soap* soap_;
  size_t (*receive_)(struct soap*, char*, size_t);  // the runtime's own
  int (*send_)(struct soap*, const char*, size_t);  // the runtime's own
  std::chrono::milliseconds maxWait_;
};

// The SOAP version of an envelope namespace URI by the first row of the
// namespace table: its URI is SOAP 1.1, its pattern SOAP 1.2; 0 otherwise.
int EnvelopeVersionOf(const struct Namespace* table, std::string_view uri) {
  const std::string text(uri);
  if (table == nullptr || table[0].ns == nullptr) return 0;
  if (text == table[0].ns) return 1;
  if (table[0].in != nullptr && soap_tag_cmp(text.c_str(), table[0].in) == 0) return 2;
  return 0;
}

// The state of one connection's intake.
struct Intake {
  Intake(struct soap* soap, const SoapRequestLimits& limits, int recvTimeoutSeconds,
         const struct Namespace* table, RequestBudget& sharedBudget,
         std::function<bool()> admitRequest, IntakeWaiter waiter)
      : channel(soap, recvTimeoutSeconds),
        reader(channel, limits, sharedBudget,
               [table](std::string_view uri) { return EnvelopeVersionOf(table, uri); }),
        budget(sharedBudget),
        admit(std::move(admitRequest)),
        waiting(waiter) {}
  ~Intake() {
    budget.Give(taken);
    if (answering) waiting.waiter->EndReply();
  }

  ContextChannel channel;
  SoapRequestReader reader;
  RequestBudget& budget;
  std::function<bool()> admit;  // empty: every request is admitted
  IntakeWaiter waiting;         // none: the connection is never cut for a newcomer
  bool between = true;  // the next receive starts a new request
  std::string request;  // the current request as the runtime reads it
  size_t offset = 0;    // bytes of `request` handed to the runtime
  size_t taken = 0;     // budget bytes held for the current request
  // An answer is on its way, watched by the waiter (BeginReply), until the
  // request is finished.
  bool answering = false;
  SendLooks looks;  // the waiter's looks at the answers' waits for room
};

// A copy of the context gets no intake of its own.
using IntakeRecord = ContextRecord<Intake, kRecordId>;

Intake* Find(struct soap* soap) { return IntakeRecord::Of(soap); }

// Makes the runtime answer `read`'s refusal: its fault text, and its HTTP
// status or the runtime's own version-mismatch fault.
void Answer(struct soap* soap, const SoapRequestRead& read) {
  soap->version = static_cast<short>(read.soap_version);
  if (read.version_mismatch) {
    soap->error = SOAP_VERSIONMISMATCH;
    return;
  }
  soap_sender_fault(soap, read.reason.c_str(), nullptr);
  if (read.http_status != 0) soap->error = read.http_status;
}

// Gives the answer on its way to the client of `soap` up half-way: the
// connection ends at once, with a reset, so that neither the client nor the
// kernel waits on the rest, and the runtime reads no further request.
void GiveAnswerUp(struct soap* soap) {
  ResetOnClose(soap->socket);
  Socket::ShutdownDescriptor(soap->socket);
  soap->keep_alive = 0;
}

// Ends the watch of the answer on its way to the client of `soap`, if any.
// False when the connection was cut for a newcomer meanwhile: its close
// resets it then, as any answer given up half-way.
bool EndAnswer(struct soap* soap, Intake& intake) {
  if (!intake.answering) return true;
  intake.answering = false;
  if (intake.waiting.waiter->EndReply()) return true;
  GiveAnswerUp(soap);
  return false;
}

// The connection's next request, read while it waits as its listener's
// waiter: a connection cut for a newcomer meanwhile is gone, whatever came.
SoapRequestRead NextRequest(struct soap* soap, Intake& intake) {
  WaitingConnections::Waiter* waiter = intake.waiting.waiter;
  if (waiter == nullptr) return intake.reader.Next();
  // An answer left unfinished (its request was never finished) ends here.
  if (!EndAnswer(soap, intake)) return SoapRequestRead();
  waiter->Enter(*intake.waiting.client, intake.waiting.root);
  SoapRequestRead read = intake.reader.Next();
  if (waiter->Leave()) return read;
  intake.budget.Give(read.taken);
  return SoapRequestRead();  // gone: nothing to answer
}

size_t ReceiveRequest(struct soap* soap, char* buffer, size_t size) {
  Intake* intake = Find(soap);
  if (intake == nullptr) return 0;  // a copied context: no intake, no input
  if (intake->between) {
    intake->between = false;
    SoapRequestRead read = NextRequest(soap, *intake);
    if (read.outcome == SoapRequestRead::kRefused) Answer(soap, read);
    if (read.outcome != SoapRequestRead::kReady) return 0;
    intake->request = std::move(read.bytes);
    intake->offset = 0;
    intake->taken = read.taken;
    // Asked when the request is complete, so that what changed while it
    // arrived counts. A refused request is dropped: the runtime only ever
    // meets the end of the input.
    if (intake->admit && !intake->admit()) {
      FinishRequest(soap);
      intake->between = false;
      return 0;
    }
  }
  // Past the end of the checked request the runtime meets the end of the
  // input: it never waits for more.
  const size_t count = std::min(size, intake->request.size() - intake->offset);
  std::memcpy(buffer, intake->request.data() + intake->offset, count);
  intake->offset += count;
  return count;
}

// The send of a connection whose answers may wait on its client: each
// piece waits for room here, where the waiter sees how far the client has
// got, and the runtime's own send hands it over. An answer that its client
// does not take may be cut for a newcomer of a full listener, and one that
// it takes too slowly ends.
int SendAnswer(struct soap* soap, const char* data, size_t length) {
  Intake* intake = Find(soap);
  if (intake == nullptr) return SOAP_EOF;  // a copied context: no connection
  WaitingConnections::Waiter* waiter = intake->waiting.waiter;
  if (!intake->answering) {
    waiter->BeginReply(*intake->waiting.client, intake->waiting.root);
    intake->answering = true;
  }
  // The context's send time-out bounds each wait (seconds, or microseconds
  // when negative; none when 0).
  const auto timeout = soap->send_timeout > 0   ? std::chrono::microseconds(
                                                    int64_t{soap->send_timeout} * 1000000)
                       : soap->send_timeout < 0 ? std::chrono::microseconds(-soap->send_timeout)
                                                : std::chrono::microseconds(int64_t{1} << 50);
  while (length > 0) {
    const auto deadline = SendWatch::Clock::now() + timeout;
    switch (WaitForRoom(soap->socket, deadline, waiter, intake->looks)) {
      case RoomWait::kRoom:
        break;
      case RoomWait::kTimedOut:
      case RoomWait::kGivenUp:
        GiveAnswerUp(soap);
        soap->errnum = 0;
        return SOAP_EOF;
    }
    const size_t piece = std::min(length, kAnswerPiece);
    if (!intake->channel.SendRaw(data, piece)) {
      GiveAnswerUp(soap);
      return SOAP_EOF;
    }
    data += piece;
    length -= piece;
  }
  return SOAP_OK;
}

}  // namespace

void InstallRequestIntake(struct soap* soap, const SoapRequestLimits& limits,
                          int recvTimeoutSeconds, const struct Namespace* table,
                          RequestBudget& budget, std::function<bool()> admit,
                          IntakeWaiter waiting) {
  auto intake = std::make_unique<Intake>(soap, limits, recvTimeoutSeconds, table, budget,
                                         std::move(admit), waiting);
  if (!IntakeRecord::Attach(soap, std::move(intake))) {
    throw Exception(CQXMsg(g_msgTable, kMsgRequestIntakeFailed).str(), -1);
  }
  soap->frecv = ReceiveRequest;
  if (waiting.waiter != nullptr) soap->fsend = SendAnswer;
}

void FinishRequest(struct soap* soap) {
  Intake* intake = Find(soap);
  if (intake == nullptr) return;
  EndAnswer(soap, *intake);
  intake->budget.Give(intake->taken);
  intake->taken = 0;
  std::string().swap(intake->request);
  intake->offset = 0;
  intake->between = true;
}
