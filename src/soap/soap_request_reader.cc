// soap_request_reader.cc -- HTTP framing of one request (header, length or chunks), budget, limits, XML check.
#include "soap/soap_request_reader.h"

#include <algorithm>
#include <vector>

namespace {

// The bytes asked of the channel per Fill. pending_ grows by this much and is then cut back to
// what arrived.
constexpr size_t kReceiveChunk = 64 * 1024;
// Sent before the body only when the client sent "Expect: 100-continue" and the body has not
// already arrived.
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// HTTP statuses of the refusals. CheckBody refuses with status 0 instead.
constexpr int kBadRequest = 400;
constexpr int kTooLarge = 413;
constexpr int kUnsupportedMediaType = 415;
constexpr int kHeaderTooLarge = 431;
constexpr int kNotImplemented = 501;
constexpr int kUnavailable = 503;

// Longest Content-Length or chunk size read; anything longer is over every
// limit anyway.
constexpr size_t kMaxLengthDigits = 15;

// Lowers ASCII letters only. Every other byte, non-ASCII bytes included, is kept as it is.
std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Strips spaces and tabs only. SplitLines and TakeLine have already removed CR.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Callers return right after a refusal, and Next gives back whatever is recorded in read.taken.
void Refuse(SoapRequestRead& read, int status, std::string reason) {
  read.outcome = SoapRequestRead::kRefused;
  read.http_status = status;
  read.reason = std::move(reason);
}

// A number of `base` (10 or 16) digits, all of `text`; false when empty,
// too long or holding anything else.
bool ParseNumber(std::string_view text, int base, uint64_t& value) {
  // At most 15 digits keeps the value within uint64_t even in base 16 (16^15 < 2^64), so the loop
  // cannot overflow. For example, "1A" in base 16 is 1*16+10 = 26.
  if (text.empty() || text.size() > kMaxLengthDigits) return false;
  value = 0;
  for (char c : text) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) return false;
    value = value * base + static_cast<uint64_t>(digit);
  }
  return true;
}

std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Lines ending in CRLF or in a bare LF lose their ending alike. Empty lines are dropped, so
    // the blank line that ends the header yields no entry.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace

// What the header says about the request, and what of it goes on.
struct RequestHead {
  std::string method;
  std::string kept;  // request line and passed-on header lines, each ending in CRLF
  // Set by "Transfer-Encoding: chunked". If a Content-Length is also present, ParseHead refuses
  // the request.
  bool chunked = false;
  bool hasLength = false;
  // Meaningful only when hasLength is set. Every repeated Content-Length must carry this same
  // value.
  uint64_t length = 0;
  // Any Expect value other than "100-continue" (case ignored) leaves this false and is not
  // refused.
  bool expectContinue = false;
};

namespace {

// One header field; returns 0 or the HTTP status that refuses the request.
int TakeField(std::string_view name, std::string_view line, std::string_view value,
              RequestHead& head, std::string& reason) {
  // Field names compare regardless of case. The four framing fields below are consumed and not
  // appended to `kept`, because Next writes its own Content-Length.
  const std::string key = Lower(name);
  if (key == "content-length") {
    uint64_t length = 0;
    // A repeated Content-Length with the same value passes. For example, 10 then 10 is accepted,
    // while 10 then 12 is refused with 400.
    if (!ParseNumber(value, 10, length) || (head.hasLength && length != head.length)) {
      reason = "The request's Content-Length is not one decimal number";
      return kBadRequest;
    }
    head.hasLength = true;
    head.length = length;
  } else if (key == "transfer-encoding") {
    // Any other coding, including a list such as "gzip, chunked", is refused with 501.
    if (Lower(value) != "chunked") {
      reason = "Only the chunked transfer coding is accepted";
      return kNotImplemented;
    }
    head.chunked = true;
  } else if (key == "expect") {
    head.expectContinue = Lower(value) == "100-continue";
  } else if (key == "content-encoding") {
    const std::string coding = Lower(value);
    // Only an empty value or "identity" is accepted.
    if (!coding.empty() && coding != "identity") {
      reason = "Compressed requests are not accepted";
      return kUnsupportedMediaType;
    }
  } else {
    const std::string type = key == "content-type" ? Lower(value) : "";
    // A Content-Type starting with "multipart/" or "application/dime" is refused. Every other
    // field, including an accepted Content-Type, is passed on unchanged.
    if (type.rfind("multipart/", 0) == 0 || type.rfind("application/dime", 0) == 0) {
      reason = "Requests with attachments are not accepted";
      return kUnsupportedMediaType;
    }
    head.kept.append(line).append("\r\n");
  }
  return 0;
}

// Reads the request line and the header fields; 0 or the refusing status.
int ParseHead(std::string_view text, RequestHead& head, std::string& reason) {
  const std::vector<std::string_view> lines = SplitLines(text);
  reason = "The request's header is malformed";
  if (lines.empty()) return kBadRequest;
  const std::string_view request = lines.front();
  const size_t methodEnd = request.find(' ');
  const size_t versionStart = request.rfind(' ');
  // The method ends at the first space, and the version starts after the last space. A line with a
  // single space has both at the same place and is refused. For example, "POST /soap HTTP/1.1"
  // gives method "POST" and version "HTTP/1.1".
  if (methodEnd == std::string_view::npos || methodEnd == 0 || versionStart == methodEnd ||
      request.substr(versionStart + 1, 5) != "HTTP/") {
    return kBadRequest;
  }
  head.method = std::string(request.substr(0, methodEnd));
  head.kept.append(request).append("\r\n");
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const size_t colon = line.find(':');
    // A folded line (starting with a blank) or a name with blanks could be
    // read otherwise by the runtime than here.
    if (colon == std::string_view::npos || colon == 0 || line.front() == ' ' ||
        line.front() == '\t' || line.substr(0, colon).find_first_of(" \t") != std::string::npos) {
      return kBadRequest;
    }
    if (int status = TakeField(line.substr(0, colon), line, Trim(line.substr(colon + 1)), head,
                               reason)) {
      return status;
    }
  }
  // A request framed both ways is refused, since the two framings could give different body
  // lengths.
  if (head.chunked && head.hasLength) return kBadRequest;
  return 0;
}

}  // namespace

SoapRequestReader::SoapRequestReader(RequestChannel& channel, const SoapRequestLimits& limits,
                                     RequestBudget& budget, EnvelopeVersion envelopeVersion)
    : channel_(channel), limits_(limits), budget_(budget),
      envelopeVersion_(std::move(envelopeVersion)) {}

// A single deadline, set once, covers the header, the body and every wait for the budget. The XML
// check runs only for POST. Any outcome other than kReady gives back all the budget taken.
SoapRequestRead SoapRequestReader::Next() {
  SoapRequestRead read;
  const Clock::time_point deadline = Clock::now() + limits_.time_limit;
  std::string headText;
  if (TakeHeader(headText, deadline, read) != SoapRequestRead::kReady) return read;
  RequestHead head;
  std::string reason;
  if (int status = ParseHead(headText, head, reason)) {
    Refuse(read, status, reason);
    return read;
  }
  std::string body;
  ReadBody(head, body, deadline, read);
  // The method is compared regardless of case. A body sent with any other method is passed on
  // unchecked.
  if (read.outcome == SoapRequestRead::kReady && Lower(head.method) == "post") {
    CheckBody(body, read);
  }
  if (read.outcome != SoapRequestRead::kReady) {
    budget_.Give(read.taken);
    // On success the reservation stays in read.taken.
    read.taken = 0;
    return read;
  }
  // The request is rebuilt from the kept header lines plus a Content-Length of the body as read. A
  // chunked request therefore reaches the runtime framed by length: chunks of 5 and 7 bytes give
  // "Content-Length: 12".
  read.bytes = std::move(head.kept);
  read.bytes.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n\r\n");
  read.bytes.append(body);
  return read;
}

bool SoapRequestReader::Fill(Clock::time_point deadline) {
  const Clock::time_point now = Clock::now();
  if (now >= deadline) return false;
  // Waits until the deadline, but at least 1 ms, so a deadline less than a millisecond away still
  // gets one receive. Returns false when the deadline has passed or Receive returns no bytes.
  const auto wait = std::max(std::chrono::milliseconds(1),
                             std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
  const size_t had = pending_.size();
  pending_.resize(had + kReceiveChunk);
  const size_t got = channel_.Receive(&pending_[had], kReceiveChunk, wait);
  pending_.resize(had + got);
  return got > 0;
}

SoapRequestRead::Outcome SoapRequestReader::TakeHeader(std::string& text,
                                                       Clock::time_point deadline,
                                                       SoapRequestRead& read) {
  size_t searched = 0;  // pending_ before this offset holds no header end
  for (;;) {
    // Blank lines before the request line are allowed and dropped.
    const size_t start = pending_.find_first_not_of("\r\n");
    // Leading CR and LF bytes are dropped; if pending_ holds nothing else, it is emptied.
    pending_.erase(0, start == std::string::npos ? pending_.size() : start);
    // Erasing shifts every offset, so the search starts again from 0.
    if (start != 0) searched = 0;
    size_t end = std::string::npos;
    for (size_t at = pending_.find('\n', searched); at != std::string::npos;
         at = pending_.find('\n', at + 1)) {
      const size_t next = at + 1;
      // A newline followed by LF or by CRLF ends the header, so "\n\n", "\r\n\r\n" and "\n\r\n"
      // all end it. `end` points just past the blank line.
      if (next < pending_.size() && pending_[next] == '\n') end = next + 1;
      if (next + 1 < pending_.size() && pending_[next] == '\r' && pending_[next + 1] == '\n') {
        end = next + 2;
      }
      if (end != std::string::npos) break;
    }
    // A header is accepted only when it ends within max_header_bytes. A header that ends later, or
    // one not yet ended that already exceeds the limit, is refused with 431.
    if (end != std::string::npos && end <= limits_.max_header_bytes) {
      text = pending_.substr(0, end);
      pending_.erase(0, end);
      return read.outcome = SoapRequestRead::kReady;
    }
    if (end != std::string::npos || pending_.size() > limits_.max_header_bytes) {
      Refuse(read, kHeaderTooLarge, "The request's header is larger than " +
                                        std::to_string(limits_.max_header_bytes) + " bytes");
      return read.outcome;
    }
    // The next search backs up two bytes, so a blank line split across receives (such as "\r\n"
    // followed by "\r\n") is still found.
    searched = pending_.size() < 2 ? 0 : pending_.size() - 2;
    if (!Fill(deadline)) return read.outcome = SoapRequestRead::kGone;
  }
}

// The running total is checked against max_body_bytes before `more` is reserved from the shared
// budget; budget_.Take may wait until the deadline. For example, with a maximum of 1000 and chunks
// of 600 then 500, the second is refused with 413 while 600 is already in read.taken.
bool SoapRequestReader::TakeBudget(size_t had, uint64_t more, Clock::time_point deadline,
                                   SoapRequestRead& read) {
  if (had + more > limits_.max_body_bytes) {
    Refuse(read, kTooLarge,
           "The request is larger than " + std::to_string(limits_.max_body_bytes) + " bytes");
    return false;
  }
  if (!budget_.Take(more, deadline)) {
    Refuse(read, kUnavailable, "Too many large requests are being served; try again later");
    return false;
  }
  read.taken += more;
  return true;
}

// Fills until pending_ holds at least `count` bytes. Returns false when the deadline passes or a
// receive yields nothing.
bool SoapRequestReader::Await(size_t count, Clock::time_point deadline) {
  while (pending_.size() < count) {
    if (!Fill(deadline)) return false;
  }
  return true;
}

void SoapRequestReader::ReadBody(const RequestHead& head, std::string& body,
                                 Clock::time_point deadline, SoapRequestRead& read) {
  // This is the outcome of every early return below, unless a refusal has replaced it with
  // kRefused.
  read.outcome = SoapRequestRead::kGone;
  if (head.chunked) {
    ReadChunked(head, body, deadline, read);
    return;
  }
  // With neither Content-Length nor chunking, the body is empty.
  const uint64_t length = head.hasLength ? head.length : 0;
  // The whole length is reserved before the reader waits for any body byte.
  if (!TakeBudget(0, length, deadline, read)) return;
  // A failed send of 100 Continue ends the read with kGone.
  if (head.expectContinue && pending_.size() < length && !channel_.Send(kContinue)) return;
  if (!Await(length, deadline)) return;
  body = pending_.substr(0, length);
  pending_.erase(0, length);
  read.outcome = SoapRequestRead::kReady;
}

void SoapRequestReader::ReadChunked(const RequestHead& head, std::string& body,
                                    Clock::time_point deadline, SoapRequestRead& read) {
  // 100 Continue is sent only when nothing beyond the header has arrived yet.
  if (head.expectContinue && pending_.empty() && !channel_.Send(kContinue)) return;
  std::string line;
  for (;;) {
    if (TakeLine(line, deadline, read) != SoapRequestRead::kReady) return;
    uint64_t size = 0;
    // Chunk extensions after ';' are ignored. For example, the line "1a;name=x" gives a size of
    // 26.
    if (!ParseNumber(Trim(std::string_view(line).substr(0, line.find(';'))), 16, size)) {
      Refuse(read, kBadRequest, "The request's chunked body is malformed");
      return;
    }
    if (size == 0) break;
    // The limit applies to the body read so far plus this chunk.
    if (!TakeBudget(body.size(), size, deadline, read)) return;
    if (!Await(size, deadline)) {
      read.outcome = SoapRequestRead::kGone;
      return;
    }
    body.append(pending_, 0, size);
    pending_.erase(0, size);
    // The line end behind the chunk's data.
    if (TakeLine(line, deadline, read) != SoapRequestRead::kReady) return;
    if (!line.empty()) {
      Refuse(read, kBadRequest, "The request's chunked body is malformed");
      return;
    }
  }
  // Trailer fields up to the blank line; dropped.
  size_t trailers = 0;
  // Trailer lines are read and dropped until the empty line. Their total length is bounded by
  // max_header_bytes.
  do {
    if (TakeLine(line, deadline, read) != SoapRequestRead::kReady) return;
    trailers += line.size();
    if (trailers > limits_.max_header_bytes) {
      Refuse(read, kHeaderTooLarge, "The request's trailer is too large");
      return;
    }
  } while (!line.empty());
  read.outcome = SoapRequestRead::kReady;
}

SoapRequestRead::Outcome SoapRequestReader::TakeLine(std::string& line,
                                                     Clock::time_point deadline,
                                                     SoapRequestRead& read) {
  // `searched` keeps the scan from going over bytes already checked. A line still unended beyond
  // max_header_bytes is refused as malformed.
  size_t searched = 0;
  for (;;) {
    const size_t end = pending_.find('\n', searched);
    if (end != std::string::npos) {
      line.assign(pending_, 0, end);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      pending_.erase(0, end + 1);
      return read.outcome = SoapRequestRead::kReady;
    }
    if (pending_.size() > limits_.max_header_bytes) {
      Refuse(read, kBadRequest, "The request's chunked body is malformed");
      return read.outcome;
    }
    searched = pending_.size();
    if (!Fill(deadline)) return read.outcome = SoapRequestRead::kGone;
  }
}

void SoapRequestReader::CheckBody(std::string_view body, SoapRequestRead& read) {
  const RequestXmlShape shape = CheckRequestXml(body, limits_.xml);
  // envelopeVersion_ maps the root's namespace to a SOAP version, with 0 for none. soap_version is
  // set even on refusal, with 0 taken as 1.
  const int version = envelopeVersion_(shape.root_namespace);
  read.soap_version = version == 0 ? 1 : version;
  // An XML fault takes precedence over a wrong namespace. Only the namespace refusal sets
  // version_mismatch.
  if (shape.fault != RequestXmlFault::kNone) {
    Refuse(read, 0, DescribeRequestXmlFault(shape, limits_.xml));
  } else if (version == 0) {
    Refuse(read, 0, "The request's envelope is in no SOAP envelope namespace");
    read.version_mismatch = true;
  }
}
