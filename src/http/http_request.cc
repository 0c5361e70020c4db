// HttpRequest -- what one request header asks for, and the mapping of its path into a served tree.
#include "http/http_request.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>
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

// What the header lines of a request (every line but the first) say beyond
// its request line.
struct HeaderFacts {
  bool close = false;       // a "Connection" line asks for "close"
  bool keep_alive = false;  // a "Connection" line asks for "keep-alive"
  // A "Content-Length" other than 0, or any "Transfer-Encoding": a body
  // follows the header.
  bool body = false;
  // A line that is no header field: its name is no token, or it has no
  // name.
  bool malformed = false;
};

// True for the characters a header name (an RFC 9110 token) may hold.
bool IsTokenChar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
  return c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// True when `name` is a token: what a header line's name must be.
bool IsToken(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), IsTokenChar);
}

// True when `value` is a Content-Length of 0: digits that are all zeros.
bool IsZeroLength(const std::string& value) {
  return !value.empty() && value.find_first_not_of('0') == std::string::npos;
}

HeaderFacts ReadHeaderLines(const std::vector<std::string>& lines) {
  HeaderFacts facts;
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    // A name that is no token (a blank, a NUL or another control character
    // in it, or none at all) hides from us what a looser reader, such as a
    // proxy sharing the connection, may take for a body's length: no such
    // line is passed over.
    const size_t colon = line.find(':');
    if (colon == std::string::npos || !IsToken(std::string_view(line).substr(0, colon))) {
      facts.malformed = true;
      continue;
    }
    const std::string name = getLower(line.substr(0, colon));
    if (name == "content-length") {
      facts.body = facts.body || !IsZeroLength(get_trim(line.substr(colon + 1)));
    } else if (name == "transfer-encoding") {
      facts.body = true;
    } else if (name == "connection") {
      std::vector<std::string> options;
      StringTokenizer(options, line.substr(colon + 1), ",", false, true);
      for (const std::string& option : options) {
        const std::string value = getLower(get_trim(option));
        facts.close = facts.close || value == "close";
        facts.keep_alive = facts.keep_alive || value == "keep-alive";
      }
    }
  }
  return facts;
}

}  // namespace

void ParseHttpRequest(const std::string& header, HttpRequest& request) {
  request.kind = HttpRequest::kInvalid;
  request.keep_alive = false;
  // A NUL ends the text early for many a reader: what follows it in a line
  // would be read by us and not by them, or the other way round.
  if (header.find('\0') != std::string::npos) return;
  std::vector<std::string> lines;
  StringTokenizer(lines, header, "\r\n", false, true);
  if (lines.empty()) return;
  std::vector<std::string> words;
  StringTokenizer(words, lines.front(), " ", true, true);
  if (words.size() < 2) return;
  request.method = words[0];
  request.path = words[1];
  const HeaderFacts facts = ReadHeaderLines(lines);
  request.keep_alive =
      words.size() >= 3 && !facts.close && (facts.keep_alive || PersistentByDefault(words[2]));
  // No request here has a body, and none is read: one announced would be
  // read as the next request, so that a body could smuggle requests past a
  // proxy that shares the connection. Refused, and the connection ends; so
  // is a header with a line that may announce one unseen.
  if (facts.body || facts.malformed) return;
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
