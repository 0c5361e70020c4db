// libFuzzer target: the unit file-list readers (product files and
// product-information XML). Every input must read or fail with Exception,
// and whatever reads must survive the round trip through the tree.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "platform/exception.h"
#include "updatelib/file_list.h"
#include "updatelib/safe_path.h"

namespace {

void CheckRoundTrip(const std::vector<FileListEntry>& entries) {
  for (const FileListEntry& entry : entries) {
    if (!IsSafeRelativePath(entry.path) || entry.md5.size() != 32 || entry.size < 0) abort();
  }
  const auto tree = BuildFileListTree(entries);
  // The tree groups files by module, so compare by path (paths are unique).
  std::map<std::string, const FileListEntry*> byPath;
  for (const FileListEntry& entry : entries) byPath[entry.path] = &entry;
  const auto back = ReadFileListTree(*tree);
  if (back.size() != entries.size()) abort();
  for (const FileListEntry& entry : back) {
    const FileListEntry* original = byPath.at(entry.path);
    if (entry.md5 != original->md5 || entry.size != original->size ||
        entry.version != original->version || entry.module != original->module ||
        entry.name != original->name) {
      abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (bool requireChecksum : {false, true}) {
    try {
      CheckRoundTrip(ParseProductFile(text, requireChecksum));
    } catch (const Exception&) {
    }
  }
  try {
    const auto tree = BasicXmlTree::LoadString(text, "fuzz input");
    const auto entries = ReadFileListTree(*tree);
    for (const FileListEntry& entry : entries) {
      if (!IsSafeRelativePath(entry.path)) abort();
    }
  } catch (const Exception&) {
  }
  return 0;
}
