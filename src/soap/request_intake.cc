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
#include "soap/context_record.h"
#include "soapH.h"

namespace {

constexpr char kRecordId[] = "qem-request-intake";

// The runtime's own receive and send of one context as a RequestChannel.
class ContextChannel : public RequestChannel {
 public:
  ContextChannel(struct soap* soap, int recvTimeoutSeconds)
      : soap_(soap), receive_(soap->frecv), maxWait_(std::chrono::seconds(recvTimeoutSeconds)) {}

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

  bool Send(std::string_view text) override {
    return soap_->fsend(soap_, text.data(), text.size()) == SOAP_OK;
  }

 private:
  struct soap* soap_;
  size_t (*receive_)(struct soap*, char*, size_t);  // the runtime's own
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
  ~Intake() { budget.Give(taken); }

  ContextChannel channel;
  SoapRequestReader reader;
  RequestBudget& budget;
  std::function<bool()> admit;  // empty: every request is admitted
  IntakeWaiter waiting;         // none: the connection is never cut for a newcomer
  bool between = true;  // the next receive starts a new request
  std::string request;  // the current request as the runtime reads it
  size_t offset = 0;    // bytes of `request` handed to the runtime
  size_t taken = 0;     // budget bytes held for the current request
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

// The connection's next request, read while it waits as its listener's
// waiter: a connection cut for a newcomer meanwhile is gone, whatever came.
SoapRequestRead NextRequest(Intake& intake) {
  WaitingConnections::Waiter* waiter = intake.waiting.waiter;
  if (waiter == nullptr) return intake.reader.Next();
  waiter->Enter(*intake.waiting.client);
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
    SoapRequestRead read = NextRequest(*intake);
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
}

void FinishRequest(struct soap* soap) {
  Intake* intake = Find(soap);
  if (intake == nullptr) return;
  intake->budget.Give(intake->taken);
  intake->taken = 0;
  std::string().swap(intake->request);
  intake->offset = 0;
  intake->between = true;
}
