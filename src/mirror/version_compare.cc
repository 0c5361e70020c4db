// Version comparison and catalogue walks of the product phase.
#include "mirror/version_compare.h"

#include <algorithm>

#include "mirror/product_config.h"

// Only the new record's name is localized, never the stored one, so a stored record saved under
// the localized text matches a new record that carries the multi-language text.
bool VersionEntryMatches::operator()(const VersionInfoRecord& old) const {
  // A record with no product name matches a record of any product, on either side.
  const bool sameProduct = old.productname == record_.productname || old.productname.empty() ||
                           record_.productname.empty();
  if (!sameProduct) return false;
  return old.name == record_.name || old.name == localize_(record_.name);
}

std::vector<VersionChange> CompareVersionLists(const std::vector<VersionInfoRecord>& unitRecords,
                                               const std::vector<VersionInfoRecord>& oldList,
                                               std::vector<VersionInfoRecord>& newList,
                                               const Localizer& localize) {
  std::vector<VersionChange> changes;
  for (const VersionInfoRecord& record : unitRecords) {
    // The first match in `oldList` wins, so a later duplicate of a stored record is never
    // consulted.
    const auto old =
        std::find_if(oldList.begin(), oldList.end(), VersionEntryMatches(record, localize));
    if (old == oldList.end()) {
      changes.push_back(VersionChange{record, true, ""});
    } else if (record.changed) {
      changes.push_back(VersionChange{record, false, old->value});
    }
    // Every unit record goes into `newList`, whether or not it is reported. A matched record that
    // is not marked changed is carried over silently. `newList` is only appended to and never
    // cleared.
    newList.push_back(record);
  }
  return changes;
}

bool AddUniqueUnit(const ProductEntry& entry, std::vector<const ProductEntry*>& units) {
  for (const ProductEntry* unit : units) {
    // Entries are compared by name, not by address, so two distinct entries with one name are
    // listed once.
    if (unit->name == entry.name) return false;
  }
  units.push_back(&entry);
  return true;
}

void CollectUnits(const ProductConfig& catalogue, const ProductEntry& entry,
                  std::vector<const ProductEntry*>& units) {
  // An entry without an update type is not a unit, but its dependencies are still walked. A shared
  // dependency is walked again on each path that reaches it and is listed only the first time.
  if (entry.GetUpdateType() != nullptr) AddUniqueUnit(entry, units);
  for (const std::string& name : entry.depends) {
    const ProductEntry* dependency = catalogue.FindProduct(name);
    if (dependency != nullptr) CollectUnits(catalogue, *dependency, units);
  }
}

bool DependsOn(const ProductConfig& catalogue, const std::string& target,
               const ProductEntry& entry) {
  if (entry.name == target) return true;
  for (const std::string& name : entry.depends) {
    const ProductEntry* dependency = catalogue.FindProduct(name);
    // The search is depth-first and returns at the first hit.
    if (dependency == nullptr || DependsOn(catalogue, target, *dependency)) return true;
  }
  return false;
}

std::list<std::string> CollectSharingNames(const ProductConfig& catalogue,
                                           const std::string& name) {
  std::list<std::string> names;
  const ProductEntry* entry = catalogue.FindProduct(name);
  if (entry == nullptr) return names;
  std::vector<const ProductEntry*> units;
  CollectUnits(catalogue, *entry, units);
  for (const ProductEntry* unit : units) {
    for (const std::string& sharing : unit->sharing) {
      // The linear search keeps the order in which the names were first seen.
      if (std::find(names.begin(), names.end(), sharing) == names.end()) names.push_back(sharing);
    }
  }
  return names;
}

void AddUpdatedProduct(std::list<std::pair<std::string, int>>& products,
                       const ProductEntry& entry) {
  const std::pair<std::string, int> item(entry.name, entry.hozid);
  // Both name and id must agree, so one name with two different ids is listed twice.
  if (std::find(products.begin(), products.end(), item) == products.end()) {
    products.push_back(item);
  }
}
