// RootPath -- the one override of the fixed installation paths (QEM_ROOT).
#include "platform/root_prefix.h"

#include <cstdlib>

std::string RootPath(const std::string& fixed) {
  const char* root = std::getenv("QEM_ROOT");
  if (root == nullptr || *root == '\0') return fixed;
  std::string prefix(root);
  while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
  if (!fixed.empty() && fixed.front() != '/') prefix += '/';
  return prefix + fixed;
}

std::string GetRuntimeDir() { return RootPath("/run/qem"); }
