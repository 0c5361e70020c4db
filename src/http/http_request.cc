// HttpRequest -- what one request header asks for, and the mapping of its path into a served tree.
#include "http/http_request.h"

#include "platform/logger.h"

#include <strings.h>

#include <cstdio>
#include <vector>

#include "foundation/tokenizer.h"

void ParseHttpRequest(const std::string& header, HttpRequest& request) {
  request.kind = HttpRequest::kInvalid;
  std::vector<std::string> lines;
  StringTokenizer(lines, header, "\r\n", false, true);
  if (lines.empty()) return;
  std::vector<std::string> words;
  StringTokenizer(words, lines.front(), " ", true, true);
  if (words.size() < 2) return;
  request.method = words[0];
  request.path = words[1];
  if (strcasecmp(request.method.c_str(), "GET") != 0) return;
  if (strcasecmp(request.path.c_str(), "/custom") == 0) {
    request.kind = HttpRequest::kCustom;
  } else if (request.path.find('?') != std::string::npos) {
    request.kind = HttpRequest::kQuery;
  } else {
    request.kind = HttpRequest::kFile;
    // Only "%20" is decoded: the clients write no other escape.
    std::string decoded;
    decoded.reserve(request.path.size());
    for (size_t i = 0; i < request.path.size();) {
      if (request.path.compare(i, 3, "%20") == 0) {
        decoded += ' ';
        i += 3;
      } else {
        decoded += request.path[i++];
      }
    }
    request.path.swap(decoded);
  }
}

std::string MapRequestPath(const std::string& root, const std::string& path) {
  std::string full = root;
  while (full.size() > 1 && full.back() == '/') full.pop_back();
  if (path == "/") return full + "/index.htm";
  // Plain concatenation on purpose: a path join would let an absolute
  // request path replace the root.
  if (path.empty() || path.front() != '/') full += '/';
  return full + path;
}

bool IsServablePath(const std::string& path) {
  return path.find("..") == std::string::npos && path.find('\0') == std::string::npos;
}

std::string EscapeControlChars(const std::string& text) {
  return EscapeLogText(CapOutsideText(text));
}
