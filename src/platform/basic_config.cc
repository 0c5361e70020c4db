// BasicConfig -- sections of key/value texts under one lock, with a change list.
#include "platform/basic_config.h"

#include <algorithm>

BasicConfig::BasicConfig() = default;

BasicConfig::BasicConfig(const BasicConfig& other) : sections_(other.get_sections()) {}

// Without this check a self-assignment would clear this object's change list; the copy of `other`
// is taken before this object's lock, so the two objects' locks are never held together.
BasicConfig& BasicConfig::operator=(const BasicConfig& other) {
  if (this == &other) return *this;
  std::vector<Section> copy = other.get_sections();
  std::lock_guard<std::recursive_mutex> guard(lock_);
  sections_ = std::move(copy);
  // Copied content counts as a base, not as changes of this object, so nothing of it is replayed
  // by a later save.
  changes_.clear();
  return *this;
}

BasicConfig::~BasicConfig() = default;

// A linear search that returns the first section whose name matches exactly, or null.
BasicConfig::Section* BasicConfig::FindSection(std::vector<Section>& sections,
                                               const std::string& name) {
  for (auto& section : sections) {
    if (section.name == name) return &section;
  }
  return nullptr;
}

const BasicConfig::Section* BasicConfig::FindSection(const std::vector<Section>& sections,
                                                     const std::string& name) {
  for (const auto& section : sections) {
    if (section.name == name) return &section;
  }
  return nullptr;
}

// Takes no lock: the caller either holds lock_ or owns the list, as ParseSections and saveToFile
// do with lists read from the file.
void BasicConfig::ApplyChange(std::vector<Section>& sections, const Change& change) {
  Section* section = FindSection(sections, change.section);
  switch (change.kind) {
    case Change::kSet: {
      if (section == nullptr) {
        // A new section goes to the end, which keeps first-set order; the pointer is taken after
        // push_back, because the push may move every section.
        sections.push_back(Section{change.section, {}});
        section = &sections.back();
      }
      // An existing key keeps its place: setting a=1, b=2, then a=3 gives [(a,3), (b,2)].
      for (auto& value : section->values) {
        if (value.first == change.key) {
          value.second = change.value;
          return;
        }
      }
      section->values.emplace_back(change.key, change.value);
      return;
    }
    case Change::kRemoveKey: {
      if (section == nullptr) return;
      auto& values = section->values;
      // Drops every entry with that key, so duplicates read from a file go too.
      values.erase(std::remove_if(values.begin(), values.end(),
                                  [&](const KeyValue& v) { return v.first == change.key; }),
                   values.end());
      return;
    }
    // Removes every section of that name; an absent one leaves the list unchanged.
    case Change::kRemoveSection:
      sections.erase(std::remove_if(sections.begin(), sections.end(),
                                    [&](const Section& s) { return s.name == change.section; }),
                     sections.end());
      return;
  }
}

// An absent value and an empty one both read as the empty text; has_key tells them apart.
std::string BasicConfig::find_value(const std::string& section, const std::string& key) const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  const Section* s = FindSection(sections_, section);
  if (s == nullptr) return std::string();
  for (const auto& value : s->values) {
    if (value.first == key) return value.second;
  }
  return std::string();
}

std::string BasicConfig::find_value(const std::string& tree, const std::string& section,
                                    const std::string& key) const {
  // For example, tree "qem" and section "general" read the section "qem.general".
  return find_value(TreeSection(tree, section), key);
}

void BasicConfig::manual_set(const std::string& section, const std::string& key,
                             const std::string& value) {
  // The change is applied and recorded under one hold of the lock, so the change list keeps the
  // order in which memory changed.
  Change change{Change::kSet, section, key, value};
  std::lock_guard<std::recursive_mutex> guard(lock_);
  ApplyChange(sections_, change);
  changes_.push_back(std::move(change));
}

void BasicConfig::manual_set(const std::string& tree, const std::string& section,
                             const std::string& key, const std::string& value) {
  manual_set(TreeSection(tree, section), key, value);
}

bool BasicConfig::remove_key(const std::string& section, const std::string& key) {
  // The recursive lock is held across has_key, so the check and the removal form one step; only a
  // real removal is recorded.
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (!has_key(section, key)) return false;
  Change change{Change::kRemoveKey, section, key, std::string()};
  ApplyChange(sections_, change);
  changes_.push_back(std::move(change));
  return true;
}

bool BasicConfig::remove_key(const std::string& tree, const std::string& section,
                             const std::string& key) {
  return remove_key(TreeSection(tree, section), key);
}

bool BasicConfig::remove_section(const std::string& section) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // A missing section returns false and records nothing, so a save never replays its removal.
  if (!has_section(section)) return false;
  Change change{Change::kRemoveSection, section, std::string(), std::string()};
  ApplyChange(sections_, change);
  changes_.push_back(std::move(change));
  return true;
}

bool BasicConfig::has_key(const std::string& section, const std::string& key) const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  const Section* s = FindSection(sections_, section);
  if (s == nullptr) return false;
  return std::any_of(s->values.begin(), s->values.end(),
                     [&](const KeyValue& v) { return v.first == key; });
}

bool BasicConfig::has_section(const std::string& section) const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return FindSection(sections_, section) != nullptr;
}

std::vector<std::string> BasicConfig::get_section_names() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  std::vector<std::string> names;
  for (const auto& section : sections_) names.push_back(section.name);
  return names;
}

std::vector<std::string> BasicConfig::get_key_names(const std::string& section) const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  std::vector<std::string> names;
  const Section* s = FindSection(sections_, section);
  if (s == nullptr) return names;
  for (const auto& value : s->values) names.push_back(value.first);
  return names;
}

std::vector<BasicConfig::Section> BasicConfig::get_sections() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // Returns a copy taken under the lock, so callers read one consistent moment without holding the
  // lock.
  return sections_;
}

void BasicConfig::ResetContent(std::vector<Section> sections) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  sections_ = std::move(sections);
  // Loaded content is the file's own, so no change is left to replay.
  changes_.clear();
}

std::vector<BasicConfig::Change> BasicConfig::GetChanges() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // saveToFile replays this copy and then drops only its length, so changes recorded during the
  // save stay for the next one.
  return changes_;
}

void BasicConfig::DropChanges(size_t count) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // The count is clamped to the list size: a count of 5 with 3 changes erases all 3.
  changes_.erase(changes_.begin(),
                 changes_.begin() + static_cast<std::ptrdiff_t>(std::min(count, changes_.size())));
}
