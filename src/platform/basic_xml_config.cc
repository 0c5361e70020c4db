// BasicXmlConfig -- load, and locked re-read/replay/atomic save of the XML file.
#include "platform/basic_xml_config.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/atomic_file_writer.h"
#include "platform/exception.h"
#include "platform/file_lock.h"
#include "platform/file_util.h"
#include "platform/logger.h"
#include "platform/path_string.h"
#include "platform/xml_tree.h"

namespace {

constexpr const char* kRootName = "configuration";
constexpr const char* kSectionElement = "section";
constexpr const char* kKeyElement = "key";

// True when something exists at `path`; throws when that cannot be told, so
// an unreadable file is never mistaken for a missing one and overwritten.
bool PathExists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  throw Exception("Cannot examine the configuration file " + path + ": " + std::strerror(errno));
}

std::unique_ptr<BasicXmlTree> BuildTree(const std::vector<BasicConfig::Section>& sections) {
  auto tree = std::make_unique<BasicXmlTree>(kRootName);
  for (const auto& section : sections) {
    BasicXmlElement* s = tree->getRoot()->addChild(kSectionElement);
    s->addAttribute("name", section.name);
    for (const auto& [key, value] : section.values) {
      BasicXmlElement* k = s->addChild(kKeyElement);
      k->addAttribute("name", key);
      k->addAttribute("value", value);
    }
  }
  return tree;
}

}  // namespace

BasicXmlConfig::BasicXmlConfig() = default;

BasicXmlConfig::BasicXmlConfig(const std::string& fileName, bool load) : fileName_(fileName) {
  if (!load || !PathExists(fileName_)) return;
  ResetContent(ParseSections(fileName_));
}

BasicXmlConfig::~BasicXmlConfig() = default;

std::vector<BasicConfig::Section> BasicXmlConfig::ParseSections(const std::string& path) {
  std::unique_ptr<BasicXmlTree> tree;
  try {
    tree = BasicXmlTree::LoadFile(path);
  } catch (const Exception& e) {
    throw Exception(std::string("The configuration file cannot be loaded: ") + e.what(), e.code());
  }
  // Elements other than sections and keys are not ours; they are skipped
  // (and dropped by the next save) rather than failing the start.
  std::vector<Section> sections;
  for (const auto& s : tree->getRoot()->getChildren()) {
    if (s->getName() != kSectionElement || !s->hasAttribute("name")) continue;
    const std::string name = s->getAttribute("name");
    // A section named twice is merged; a later value of a key wins.
    auto it = std::find_if(sections.begin(), sections.end(),
                           [&](const Section& existing) { return existing.name == name; });
    if (it == sections.end()) it = sections.insert(sections.end(), Section{name, {}});
    for (const auto& k : s->getChildren()) {
      if (k->getName() != kKeyElement || !k->hasAttribute("name")) continue;
      ApplyChange(sections,
                  Change{Change::kSet, name, k->getAttribute("name"), k->getAttribute("value")});
    }
  }
  return sections;
}

void BasicXmlConfig::saveToFile() {
  std::lock_guard<std::mutex> saving(saveMutex_);
  if (fileName_.empty()) {
    throw Exception("The configuration cannot be saved: it belongs to no file");
  }
  FileLock fileLock(fileName_ + ".lock");
  // Every saver of this file holds the lock while its temporary file
  // exists, so any such file found now is stale.
  AtomicFileWriter::RemoveStaleTemporaries(fileName_);
  std::vector<Change> changes = GetChanges();
  std::vector<Section> merged;
  if (PathExists(fileName_)) {
    // Another process may have saved since we loaded: start from its file
    // and replay only our own changes, so its keys survive. A file that does
    // not parse throws here and is left as it is.
    merged = ParseSections(fileName_);
    for (const auto& change : changes) ApplyChange(merged, change);
  } else {
    merged = get_sections();
  }
  BuildTree(merged)->SaveToFile(fileName_, 0600);
  DropChanges(changes.size());
}
