// CPathString and CURLString joins and splits.
#include "platform/path_string.h"

namespace {

// Appends `name` to `base` with exactly one "/" between them.
void JoinWithSlash(std::string& base, const std::string& name) {
  if (base.empty()) {
    base = name;
    return;
  }
  size_t skip = name.find_first_not_of('/');
  if (skip == std::string::npos) skip = name.size();
  if (base.back() != '/') base += '/';
  base.append(name, skip, std::string::npos);
}

}  // namespace

CPathString& CPathString::Extend(const std::string& name) {
  JoinWithSlash(path_, name);
  return *this;
}

CPathString CPathString::getExtend(const std::string& name) const {
  CPathString copy(*this);
  copy.Extend(name);
  return copy;
}

std::string CPathString::GetName() const {
  size_t end = path_.find_last_not_of('/');
  if (end == std::string::npos) return path_.empty() ? "" : "/";
  size_t slash = path_.rfind('/', end);
  size_t begin = slash == std::string::npos ? 0 : slash + 1;
  return path_.substr(begin, end + 1 - begin);
}

std::string CPathString::GetExt() const {
  std::string name = GetName();
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return "";
  return name.substr(dot);
}

std::string CPathString::GetPrefixPath() const {
  if (path_.empty()) return "";
  size_t end = path_.find_last_not_of('/');
  if (end == std::string::npos) return "/";
  return path_.substr(0, end + 1) + "/";
}

CPathString CPathString::GetParent() const {
  size_t end = path_.find_last_not_of('/');
  if (end == std::string::npos) return CPathString(path_.empty() ? "." : "/");
  size_t slash = path_.rfind('/', end);
  if (slash == std::string::npos) return CPathString(".");
  size_t parentEnd = path_.find_last_not_of('/', slash);
  if (parentEnd == std::string::npos) return CPathString("/");
  return CPathString(path_.substr(0, parentEnd + 1));
}

CURLString& CURLString::Extend(const std::string& part) {
  JoinWithSlash(url_, part);
  return *this;
}

std::vector<std::string> PathComponents(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}
