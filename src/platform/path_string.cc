// CPathString and CURLString joins and splits.
#include "platform/path_string.h"

namespace {

// Appends `name` to `base` with exactly one "/" between them.
void JoinWithSlash(std::string& base, const std::string& name) {
  // An empty base takes `name` whole, leading "/"s included, so "" extended by "/a" stays the
  // absolute "/a".
  if (base.empty()) {
    base = name;
    return;
  }
  // Leading "/"s of `name` are dropped; an all-slash name drops everything, so "a" extended by
  // "//" gives "a/".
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

std::string CPathString::GetName() const { return SplitPath(path_).name; }

std::string CPathString::GetExt() const {
  std::string name = GetName();
  size_t dot = name.rfind('.');
  // A dot at 0 is a hidden name such as ".profile", which has no extension.
  if (dot == std::string::npos || dot == 0) return "";
  return name.substr(dot);
}

std::string CPathString::GetPrefixPath() const {
  if (path_.empty()) return "";
  size_t end = path_.find_last_not_of('/');
  // A path of only "/"s has nothing left but the root.
  if (end == std::string::npos) return "/";
  return path_.substr(0, end + 1) + "/";
}

CPathString CPathString::GetParent() const { return CPathString(SplitPath(path_).parent); }

CURLString& CURLString::Extend(const std::string& part) {
  JoinWithSlash(url_, part);
  return *this;
}

PathSplit SplitPath(std::string_view path) {
  const size_t end = path.find_last_not_of('/');
  if (end == std::string_view::npos) return path.empty() ? PathSplit{".", ""} : PathSplit{"/", "/"};
  const size_t slash = path.rfind('/', end);
  if (slash == std::string_view::npos) return {".", std::string(path.substr(0, end + 1))};
  std::string name(path.substr(slash + 1, end - slash));
  // Repeated "/"s before the name belong to neither part: "/a//c" gives parent "/a"; with only
  // "/"s before it, the parent is "/".
  const size_t parentEnd = path.find_last_not_of('/', slash);
  if (parentEnd == std::string_view::npos) return {"/", std::move(name)};
  return {std::string(path.substr(0, parentEnd + 1)), std::move(name)};
}

std::vector<std::string> PathComponents(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  // Using `<=` lets the piece after the last "/" be read; empty pieces fail end > start and are
  // skipped.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}
