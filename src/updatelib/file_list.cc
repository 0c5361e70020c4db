// file_list -- readers and writer of a unit's file list.
#include "updatelib/file_list.h"

#include <cctype>
#include <map>
#include <set>

#include "foundation/md5.h"
#include "platform/exception.h"
#include "updatelib/safe_path.h"

namespace {

// Lowers each byte with tolower; the cast to unsigned char keeps bytes above 127 from reaching
// tolower as negative values.
std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Strips the six blank characters from both ends, so "  a b \r" gives "a b"; a text of blanks only
// gives an empty string.
std::string Trim(const std::string& text) {
  const char* blanks = " \t\r\n\v\f";
  const size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return "";
  const size_t last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

// Checks and normalises the fields of `entry`; `where` names it in errors.
void CheckEntry(FileListEntry& entry, const std::string& where) {
  if (!IsSafeRelativePath(entry.path)) {
    throw Exception(where + ": unsafe path \"" + entry.path + "\"");
  }
  // The digest is lowered before the hex test, so a stored entry always holds lowercase hex
  // whatever case the source used.
  entry.md5 = Lower(entry.md5);
  // A length other than 32 starts the flag false, and the loop can only keep it false.
  bool hex = entry.md5.size() == 32;
  for (char c : entry.md5) hex = hex && std::isxdigit(static_cast<unsigned char>(c));
  if (!hex) throw Exception(where + ": malformed MD5 digest");
  if (entry.size < 0) throw Exception(where + ": malformed size");
}

// Takes only decimal digits, with no sign or blanks, so "-1" and "1e3" are refused and "007" gives
// 7. At most 18 digits keeps value * 10 + digit below 10^18, under INT64_MAX, so it cannot
// overflow or turn negative.
int64_t ParseSize(const std::string& text, const std::string& where) {
  if (text.empty() || text.size() > 18) throw Exception(where + ": malformed size");
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') throw Exception(where + ": malformed size");
    value = value * 10 + (c - '0');
  }
  return value;
}

// Paths are compared exactly as written, so "A/x" and "a/x" count as different; the first repeat
// throws.
void CheckUniquePaths(const std::vector<FileListEntry>& entries) {
  std::set<std::string> seen;
  for (const FileListEntry& entry : entries) {
    if (!seen.insert(entry.path).second) {
      throw Exception("two files share the path \"" + entry.path + "\"");
    }
  }
}

}  // namespace

// The digest covers every byte before the first '<' anywhere in the text, blanks and the line
// break before it included. A text without '<' gives an empty string.
std::string ChecksumBeforeFirstBracket(const std::string& text) {
  const size_t bracket = text.find('<');
  if (bracket == std::string::npos) return "";
  unsigned char digest[16];
  MD5Context context;
  MD5Init(&context);
  MD5Update(&context, text.data(), bracket);
  MD5Final(digest, &context);
  return DigestToHexString(digest);
}

std::vector<FileListEntry> ParseProductFile(const std::string& text, bool requireChecksum) {
  // Sections in order of first appearance; a repeated header continues its
  // section, as in index files.
  std::vector<std::string> order;
  std::map<std::string, std::map<std::string, std::string>> sections;
  std::string current;  // empty: the global part, whose keys we ignore
  std::string stored;
  bool haveChecksum = false;
  size_t lineNo = 0;
  size_t pos = 0;
  // Reading ends at the checksum line; anything after it is neither parsed nor checked.
  while (pos < text.size() && !haveChecksum) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = Trim(text.substr(pos, end - pos));
    pos = end + 1;
    ++lineNo;
    // A ';' starts a comment anywhere on a line, so no value can hold a ';'.
    const size_t comment = line.find(';');
    if (comment != std::string::npos) line = Trim(line.substr(0, comment));
    if (line.empty()) continue;
    const std::string where = "line " + std::to_string(lineNo);
    if (line.front() == '<' && line.back() == '>') {
      stored = line.substr(1, line.size() - 2);
      haveChecksum = true;
    } else if (line.front() == '[' && line.back() == ']') {
      // Section names are lowered, so "[File1]" and "[file1]" continue one section and make one
      // entry.
      current = Lower(line.substr(1, line.size() - 2));
      if (current.empty()) throw Exception(where + ": empty section name");
      if (!sections.count(current)) {
        // The cap is tested only when a new section name appears, so it bounds the number of
        // entries built below.
        if (order.size() >= kMaxFileListEntries) throw Exception("too many files");
        order.push_back(current);
        // Creates the section even if no keys follow, so a bare header still becomes an entry and
        // then fails on its first missing required key.
        sections[current];
      }
    } else {
      const size_t eq = line.find('=');
      if (eq == std::string::npos) throw Exception(where + ": no key=value line");
      const std::string key = Lower(Trim(line.substr(0, eq)));
      const std::string value = Trim(line.substr(eq + 1));
      if (key.empty() || value.empty()) throw Exception(where + ": no key=value line");
      // Keys before the first header fall in the global part and are dropped; a repeated key keeps
      // its last value.
      if (!current.empty()) sections[current][key] = value;
    }
  }
  if (haveChecksum) {
    if (stored != ChecksumBeforeFirstBracket(text)) throw Exception("checksum mismatch");
  } else if (requireChecksum) {
    throw Exception("no checksum line");
  }
  std::vector<FileListEntry> entries;
  // Entries come out in the order their sections first appeared.
  for (const std::string& name : order) {
    const auto& keys = sections[name];
    const std::string where = "section [" + name + "]";
    auto get = [&](const char* key, bool required) -> std::string {
      auto it = keys.find(key);
      if (it != keys.end()) return it->second;
      if (required) throw Exception(where + ": missing key " + Lower(key));
      return "";
    };
    FileListEntry entry;
    entry.module = get("module", true);
    entry.name = get("name", true);
    entry.version = get("version", false);
    entry.path = get("path", true);
    entry.md5 = get("md5", true);
    entry.size = ParseSize(get("size", true), where);
    CheckEntry(entry, where);
    entries.push_back(std::move(entry));
  }
  CheckUniquePaths(entries);
  return entries;
}

// Groups entries under one module element per distinct module name, created when that name is
// first met; each field goes out as a "value" attribute, version even when empty.
std::unique_ptr<BasicXmlTree> BuildFileListTree(const std::vector<FileListEntry>& entries) {
  auto tree = std::make_unique<BasicXmlTree>("filelist");
  std::map<std::string, BasicXmlElement*> modules;
  for (const FileListEntry& entry : entries) {
    // A reference into the map, so the element created here is found again for later entries of
    // the same module.
    BasicXmlElement*& module = modules[entry.module];
    if (!module) {
      module = tree->getRoot()->addChild("module");
      module->addAttribute("NAME", entry.module);
    }
    BasicXmlElement* file = module->addChild("file");
    file->addChild("name")->addAttribute("value", entry.name);
    file->addChild("version")->addAttribute("value", entry.version);
    file->addChild("path")->addAttribute("value", entry.path);
    file->addChild("md5")->addAttribute("value", entry.md5);
    file->addChild("size")->addAttribute("value", std::to_string(entry.size));
  }
  return tree;
}

// Root children not named "module" in any case are skipped, but every child of a module is read as
// a file whatever its own name.
std::vector<FileListEntry> ReadFileListTree(const BasicXmlTree& tree) {
  std::vector<FileListEntry> entries;
  for (const auto& module : tree.getRoot()->getChildren()) {
    if (Lower(module->getName()) != "module") continue;
    const std::string moduleName = module->getAttribute("NAME");
    if (moduleName.empty()) throw Exception("a module without NAME");
    for (const auto& file : module->getChildren()) {
      const std::string where = "a file of module \"" + moduleName + "\"";
      std::map<std::string, std::string> values;
      for (const auto& child : file->getChildren()) {
        // Accepts both <name value="x"/> and <name>x</name>; the attribute wins when both are
        // present.
        const std::string value =
            child->hasAttribute("value") ? child->getAttribute("value") : child->getText();
        // emplace keeps the first of repeated child names, unlike the product file, where the last
        // key wins.
        values.emplace(Lower(child->getName()), value);
      }
      auto get = [&](const char* key, bool required) -> std::string {
        auto it = values.find(key);
        if (it != values.end()) return it->second;
        if (required) throw Exception(where + ": missing " + key);
        return "";
      };
      if (entries.size() >= kMaxFileListEntries) throw Exception("too many files");
      FileListEntry entry;
      entry.module = moduleName;
      entry.name = get("name", true);
      entry.version = get("version", false);
      entry.path = get("path", true);
      entry.md5 = get("md5", true);
      // Only the size is trimmed here, since element text may carry line breaks; the other fields
      // are taken as they stand.
      entry.size = ParseSize(Trim(get("size", true)), where);
      CheckEntry(entry, where + " (\"" + entry.name + "\")");
      entries.push_back(std::move(entry));
    }
  }
  // Duplicates are checked across all modules together, not within each module.
  CheckUniquePaths(entries);
  return entries;
}
