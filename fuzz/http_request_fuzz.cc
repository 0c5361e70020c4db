// libFuzzer target: the HTTP request reader of the file server on arbitrary
// request headers. Every input must parse to one kind of request, and what
// it maps to must keep to the served tree's rules; nothing else may happen.
#include <strings.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "http/http_request.h"

namespace {

bool SameNoCase(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

// The kinds follow the method and the path as the parser's contract says.
void CheckRequest(const HttpRequest& request) {
  switch (request.kind) {
    case HttpRequest::kFile:
      if (!SameNoCase(request.method, "GET") || SameNoCase(request.path, "/custom") ||
          request.path.find('?') != std::string::npos) {
        abort();
      }
      break;
    case HttpRequest::kQuery:
      if (!SameNoCase(request.method, "GET") || request.path.find('?') == std::string::npos)
        abort();
      break;
    case HttpRequest::kCustom:
      if (!SameNoCase(request.method, "GET") || !SameNoCase(request.path, "/custom")) abort();
      break;
    case HttpRequest::kInvalid:
      break;
    default:
      abort();
  }
  if (request.kind == HttpRequest::kFile && IsServablePath(request.path)) {
    // What the server opens below its root: a relative path without a ".."
    // component, so that it cannot climb out whatever the root. A prefix
    // test of the mapped path would pass "/srv/www/release/../etc".
    const std::string file = RequestedFile(request.path);
    if (!file.empty() && file.front() == '/') abort();
    size_t start = 0;
    while (start <= file.size()) {
      const size_t end = std::min(file.find('/', start), file.size());
      if (file.compare(start, end - start, "..") == 0) abort();
      start = end + 1;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string header(reinterpret_cast<const char*>(data), size);
  HttpRequest request;
  ParseHttpRequest(header, request);
  CheckRequest(request);
  // The text that goes into a log line: cut to the outside-text limit
  // (each byte escaped to at most four) and free of control bytes.
  const std::string logged = EscapeControlChars(header);
  if (logged.size() > 4 * 1024 + 64) abort();
  for (char c : logged) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) abort();
  }
  return 0;
}
