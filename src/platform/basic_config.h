// BasicConfig -- the in-memory configuration store: sections of key/value
// texts, safe to read and write from any thread.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// Values are texts addressed as (section, key) or (tree, section, key); the
// three-part address names the section "tree.section". An absent value reads
// as the empty text. Names are compared exactly (case matters). Sections and
// keys keep the order in which they were first set.
//
// Every change is also recorded in a change list, so that a file-backed
// store (BasicXmlConfig) can replay exactly its own changes over a file that
// another process may have changed meanwhile.
class BasicConfig {
 public:
  using KeyValue = std::pair<std::string, std::string>;

  // One section: its name and its values in order.
  struct Section {
    std::string name;
    std::vector<KeyValue> values;
  };

  // An empty store.
  BasicConfig();

  // Copies the sections of `other` (under its lock); the change list of the
  // copy starts empty.
  BasicConfig(const BasicConfig& other);
  BasicConfig& operator=(const BasicConfig& other);
  ~BasicConfig();

  // The value's text; the empty text when the value or its section is absent.
  std::string find_value(const std::string& section, const std::string& key) const;
  std::string find_value(const std::string& tree, const std::string& section,
                         const std::string& key) const;

  // Creates or replaces the value in memory, creating the section as needed.
  void manual_set(const std::string& section, const std::string& key, const std::string& value);
  void manual_set(const std::string& tree, const std::string& section, const std::string& key,
                  const std::string& value);

  // Removes one value; false when it was absent.
  bool remove_key(const std::string& section, const std::string& key);
  bool remove_key(const std::string& tree, const std::string& section, const std::string& key);

  // Removes a section with all its values; false when it was absent.
  bool remove_section(const std::string& section);

  bool has_key(const std::string& section, const std::string& key) const;
  bool has_section(const std::string& section) const;

  // Names of all sections, in order.
  std::vector<std::string> get_section_names() const;

  // Names of the keys of `section` in order; empty when it is absent.
  std::vector<std::string> get_key_names(const std::string& section) const;

  // A copy of every section, taken at one moment.
  std::vector<Section> get_sections() const;

  // The two-part section name of a three-part address: "tree.section".
  static std::string TreeSection(const std::string& tree, const std::string& section) {
    return tree + "." + section;
  }

 protected:
  // One recorded change: a set, a key removal or a section removal.
  struct Change {
    enum Kind { kSet, kRemoveKey, kRemoveSection } kind;
    std::string section;
    std::string key;
    std::string value;
  };

  // Applies one change to a section list (used for replays over a file).
  static void ApplyChange(std::vector<Section>& sections, const Change& change);

  // Replaces the content and clears the change list (after a load).
  void ResetContent(std::vector<Section> sections);

  // The change list and its length, taken together under the lock.
  std::vector<Change> GetChanges() const;

  // Drops the first `count` recorded changes (they reached the file).
  void DropChanges(size_t count);

 private:
  static Section* FindSection(std::vector<Section>& sections, const std::string& name);
  static const Section* FindSection(const std::vector<Section>& sections, const std::string& name);

  // Protects sections_ and changes_. May be taken again by its holder, so a
  // caller may hold it across several store operations. Innermost lock of
  // the configuration: nothing else is taken while it is held.
  mutable std::recursive_mutex lock_;
  std::vector<Section> sections_;
  std::vector<Change> changes_;
};
