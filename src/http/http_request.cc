// HttpRequest -- what one request header asks for, and the mapping of its path into a served tree.
#include "http/http_request.h"

#include <strings.h>

#include <cstdio>
#include <vector>

#include "foundation/tokenizer.h"
#include "platform/logger.h"
#include "platform/string_util.h"

namespace {

// True for "HTTP/1.1" and later versions; false for "HTTP/1.0", anything
// older and anything that is no version ("HTTP/<digits>.<digits>") at all.
bool PersistentByDefault(const std::string& version) {
  if (strncasecmp(version.c_str(), "HTTP/", 5) != 0) return false;
  const size_t dot = version.find('.', 5);
  if (dot == std::string::npos) return false;
  // The numbers without leading zeros, as texts: no overflow to fear.
  const auto number = [&](size_t from, size_t to) -> std::string {
    if (from == to || version.find_first_not_of("0123456789", from) < to) return "";
    const size_t first = version.find_first_not_of('0', from);
    return first >= to ? "0" : version.substr(first, to - first);
  };
  const std::string major = number(5, dot);
  const std::string minor = number(dot + 1, version.size());
  if (major.empty() || minor.empty() || major == "0") return false;
  return major != "1" || minor != "0";
}

// Whether the "Connection" lines of `lines` (every line but the first) ask
// for "close" and for "keep-alive".
void ConnectionOptions(const std::vector<std::string>& lines, bool& close, bool& keepAlive) {
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (getLower(get_trim(line.substr(0, colon))) != "connection") continue;
    std::vector<std::string> options;
    StringTokenizer(options, line.substr(colon + 1), ",", false, true);
    for (const std::string& option : options) {
      const std::string value = getLower(get_trim(option));
      close = close || value == "close";
      keepAlive = keepAlive || value == "keep-alive";
    }
  }
}

}  // namespace

void ParseHttpRequest(const std::string& header, HttpRequest& request) {
  request.kind = HttpRequest::kInvalid;
  request.keep_alive = false;
  std::vector<std::string> lines;
  StringTokenizer(lines, header, "\r\n", false, true);
  if (lines.empty()) return;
  std::vector<std::string> words;
  StringTokenizer(words, lines.front(), " ", true, true);
  if (words.size() < 2) return;
  request.method = words[0];
  request.path = words[1];
  bool close = false;
  bool keepAlive = false;
  ConnectionOptions(lines, close, keepAlive);
  request.keep_alive =
      words.size() >= 3 && !close && (keepAlive || PersistentByDefault(words[2]));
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

std::string RequestedFile(const std::string& path) {
  if (path == "/") return "index.htm";
  const size_t start = path.find_first_not_of('/');
  return start == std::string::npos ? std::string() : path.substr(start);
}

bool IsServablePath(const std::string& path) {
  return path.find("..") == std::string::npos && path.find('\0') == std::string::npos;
}

std::string EscapeControlChars(const std::string& text) {
  return EscapeLogText(CapOutsideText(text));
}
