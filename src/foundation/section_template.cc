// SectionTextFile: reading a sectioned template file into a map.
#include "foundation/section_template.h"

#include "platform/exception.h"
#include "platform/logger.h"
#include "platform/simple_file.h"
#include "platform/string_util.h"

namespace {

// True when `line` opens a section; `name` then holds its name.
bool IsSectionHeader(const std::string& line, std::string& name) {
  if (line.size() < 4 || line.front() != '[' || line.back() != ']') return false;
  name = line.substr(1, line.size() - 2);
  return true;
}

}  // namespace

SectionTextFile::SectionTextFile(const std::string& path) { Load(path); }

SectionTextFile::~SectionTextFile() = default;

void SectionTextFile::Load(const std::string& path) {
  sections_.clear();
  CSimpleFile file;
  try {
    file.Open(path, "rt");
  } catch (const Exception& e) {
    // The callers report each missing section themselves; the log says why.
    QEM_LOG(kLogWarning, "Cannot read template file " << path << ": " << e.twhat());
    return;
  }
  std::string name, text, line, header;
  while (file.ReadLine(line, true)) {
    erase_trails(line, "\r\n", kTrimTrailing);
    if (IsSectionHeader(line, header)) {
      if (!name.empty()) sections_.emplace(name, text);  // the first one wins
      text.clear();
      name = header;
      continue;
    }
    if (name.empty()) continue;
    if (!text.empty()) text += "\r\n";
    text += line;
  }
  if (!name.empty()) sections_.emplace(name, text);
}

bool SectionTextFile::Get(const std::string& name, std::string& out) const {
  const auto found = sections_.find(name);
  if (found == sections_.end()) return false;
  out = found->second;
  return true;
}
