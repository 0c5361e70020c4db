// safe_path -- path and URL checks of the update library.
#include "updatelib/safe_path.h"

#include <cctype>

namespace {

bool HasControl(const std::string& text) {
  for (char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return true;
  }
  return false;
}

}  // namespace

bool IsSafeRelativePath(const std::string& path) {
  // A trailing "/" is refused here so the segment loop below never meets a final empty segment; a
  // path such as "a//b" still fails in the loop on its empty middle segment.
  if (path.empty() || path.front() == '/' || path.back() == '/') return false;
  if (HasControl(path) || path.find('\\') != std::string::npos) return false;
  size_t start = 0;
  bool first = true;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string segment = path.substr(start, end - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    // Only the first segment is checked for ":": "c:x/y" fails, while "x/c:y" passes.
    if (first && segment.find(':') != std::string::npos) return false;
    first = false;
    start = end + 1;
  }
  return true;
}

bool IsSafeLocalPath(const std::string& path) {
  if (path.empty() || HasControl(path)) return false;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string segment = path.substr(start, end - start);
    // Empty segments are allowed here, so an absolute path passes ("/tmp/x" splits into "", "tmp"
    // and "x"), and so do doubled slashes.
    if (segment == "." || segment == "..") return false;
    start = end + 1;
  }
  return true;
}

std::string EncodeUrlPath(const std::string& path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out += c;
    } else {
      out += '%';
      // The high nibble comes first, then the low one: a space (0x20) becomes "%20".
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

std::string RedactUrl(const std::string& url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  const size_t hostStart = scheme + 3;
  size_t hostEnd = url.find_first_of("/?#", hostStart);
  if (hostEnd == std::string::npos) hostEnd = url.size();
  // rfind takes the last "@" before the host ends, so a password that holds "@" is removed too. An
  // "@" found before hostStart lies in the scheme part, and the URL is then returned as it is.
  const size_t at = url.rfind('@', hostEnd);
  if (at == std::string::npos || at < hostStart) return url;
  return url.substr(0, hostStart) + url.substr(at + 1);
}

std::string UrlScheme(const std::string& url) {
  const size_t colon = url.find("://");
  if (colon == std::string::npos || colon == 0) return "";
  std::string scheme = url.substr(0, colon);
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme;
}

bool IsHttpUrl(const std::string& url) {
  const std::string scheme = UrlScheme(url);
  if (scheme != "http" && scheme != "https") return false;
  const size_t hostStart = scheme.size() + 3;
  return hostStart < url.size() && url[hostStart] != '/' && !HasControl(url);
}
