// soap_request_reader.h -- reads one whole HTTP request of the management interface within its limits.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "soap/request_budget.h"
#include "soap/request_xml_check.h"

// What a request's header says (soap_request_reader.cc).
struct RequestHead;

// The connection a reader takes its bytes from.
class RequestChannel {
 public:
  virtual ~RequestChannel() = default;
  // Receives up to `size` bytes into `buffer`, waiting at most `wait` for
  // them. 0 when the peer closed, the wait ran out or the connection failed.
  virtual size_t Receive(char* buffer, size_t size, std::chrono::milliseconds wait) = 0;
  // Sends `text` whole (the interim "100 Continue"). False when that failed.
  virtual bool Send(std::string_view text) = 0;
};

// Bounds on one request.
struct SoapRequestLimits {
  // The whole request must arrive within this time, counted from the start
  // of the wait for it (on a kept-alive connection: from the end of the
  // previous answer).
  std::chrono::milliseconds time_limit{60000};
  size_t max_header_bytes = 16 * 1024;
  // Largest body; a declared larger one is refused before it is read.
  size_t max_body_bytes = 1024 * 1024;
  RequestXmlLimits xml;
};

// What reading one request gave.
struct SoapRequestRead {
  enum Outcome {
    kReady,    // `bytes` holds the request
    kGone,     // the peer closed, the time limit ran out or the connection
               // failed: nothing to answer
    kRefused,  // to be answered with a fault: `http_status`, `reason`
  };
  Outcome outcome = kGone;
  // kReady: the request line and header lines as received, except that
  // Content-Length, Transfer-Encoding and Expect are replaced by one
  // Content-Length of the body, followed by the body itself (de-chunked).
  std::string bytes;
  // kRefused: the HTTP status of the answer, or 0 for a SOAP fault (500);
  // `version_mismatch` asks for the runtime's own version-mismatch fault.
  int http_status = 0;
  bool version_mismatch = false;
  std::string reason;  // kRefused: the fault text
  // kRefused: the SOAP version (1 or 2) of the request's envelope when it
  // could be told, else 1; the fault is written in it.
  int soap_version = 1;
  // kReady: bytes taken from the budget for this request; the caller gives
  // them back once the request is answered. Every other outcome has taken
  // nothing.
  size_t taken = 0;
};

// Reads the requests of one connection one after the other: the header
// (refused at once when it declares a body over the limit, a body that is
// compressed or carries attachments, or a framing it cannot take), then the
// body (after taking its size from the budget, and after sending "100
// Continue" when the client waits for it), then checks a POST body's XML
// (RequestXmlLimits) and that its envelope is in a SOAP envelope namespace.
// Bytes that arrive behind a request are kept for the next one. Not
// thread-safe; one reader per connection.
class SoapRequestReader {
 public:
  using Clock = std::chrono::steady_clock;
  // The SOAP version (1 or 2) of an envelope namespace URI, 0 for a foreign
  // one.
  using EnvelopeVersion = std::function<int(std::string_view uri)>;

  // `channel` and `budget` must outlive the reader.
  SoapRequestReader(RequestChannel& channel, const SoapRequestLimits& limits,
                    RequestBudget& budget, EnvelopeVersion envelopeVersion);

  // Reads the next request; the time limit starts now.
  SoapRequestRead Next();

 private:
  // Receives more bytes into pending_ before `deadline`; false when none came.
  bool Fill(Clock::time_point deadline);
  // Moves the header (up to its blank line) out of pending_ into `text`.
  // kReady, kGone, or kRefused (431) when it grows past the limit.
  SoapRequestRead::Outcome TakeHeader(std::string& text, Clock::time_point deadline,
                                      SoapRequestRead& read);
  // Reads a body of known length, or a chunked one, into `body`, taking its
  // bytes from the budget (recorded in read.taken).
  void ReadBody(const RequestHead& head, std::string& body, Clock::time_point deadline,
                SoapRequestRead& read);
  void ReadChunked(const RequestHead& head, std::string& body, Clock::time_point deadline,
                   SoapRequestRead& read);
  // Takes `more` body bytes from the budget for a body that has `had`
  // already (recorded in read.taken); refuses `read` (413 over the limit,
  // 503 when the budget stays short until `deadline`) and answers false
  // otherwise.
  bool TakeBudget(size_t had, uint64_t more, Clock::time_point deadline, SoapRequestRead& read);
  // Receives until pending_ holds `count` bytes; false when they do not come.
  bool Await(size_t count, Clock::time_point deadline);
  // Moves the next line (without its line end) out of pending_, receiving as
  // needed: kReady, kGone, or kRefused (400) when it grows past the header
  // limit.
  SoapRequestRead::Outcome TakeLine(std::string& line, Clock::time_point deadline,
                                    SoapRequestRead& read);
  // Checks a POST body; refuses `read` when it does not pass.
  void CheckBody(std::string_view body, SoapRequestRead& read);

  RequestChannel& channel_;
  const SoapRequestLimits limits_;
  RequestBudget& budget_;
  EnvelopeVersion envelopeVersion_;
  std::string pending_;  // received bytes not yet part of a request
};
