// Version comparison and the catalogue walks of the product phase: units of
// a product, dependency closure, sharing names and the updated-products list.
#pragma once

#include <functional>
#include <list>
#include <string>
#include <utility>
#include <vector>

#include "mirror/version_info_record.h"

class ProductConfig;
struct ProductEntry;

// Turns a multi-language text into the configured language's part.
using Localizer = std::function<std::string(const std::string&)>;

// The predicate that finds the stored record matching a new record: the
// product names are equal or either is empty, and the stored entry name
// equals the new record's entry name or its localized text. Exact,
// case-sensitive comparisons.
class VersionEntryMatches {
 public:
  // `record` and `localize` must outlive the predicate.
  VersionEntryMatches(const VersionInfoRecord& record, const Localizer& localize)
      : record_(record), localize_(localize) {}
  bool operator()(const VersionInfoRecord& old) const;

 private:
  const VersionInfoRecord& record_;
  const Localizer& localize_;
};

// What comparing one unit's records found worth reporting.
struct VersionChange {
  VersionInfoRecord record;  // the new record
  bool isNew = false;        // no stored record matched
  std::string oldValue;      // the stored value when the record is marked changed
};

// Appends each record of `unitRecords` to `newList` and returns, in order,
// those that are new (no match in `oldList`) or that match and are marked
// changed. Whether a record changed is the download's verdict; values are
// not compared here.
std::vector<VersionChange> CompareVersionLists(const std::vector<VersionInfoRecord>& unitRecords,
                                               const std::vector<VersionInfoRecord>& oldList,
                                               std::vector<VersionInfoRecord>& newList,
                                               const Localizer& localize);

// Appends `entry` to `units` unless an entry of the same name is listed;
// true when appended.
bool AddUniqueUnit(const ProductEntry& entry, std::vector<const ProductEntry*>& units);

// The units of `entry`, depth-first pre-order: the entry itself when it has
// an update kind, then each known dependency with its own units; each entry
// once. The catalogue rejects dependency cycles, so the walk ends.
void CollectUnits(const ProductConfig& catalogue, const ProductEntry& entry,
                  std::vector<const ProductEntry*>& units);

// True when `target` is `entry` or in its dependency closure; a dependency
// the catalogue does not know counts as a match.
bool DependsOn(const ProductConfig& catalogue, const std::string& target,
               const ProductEntry& entry);

// The sharing names of the units of product `name`, each once, in order;
// empty for a product the catalogue does not know.
std::list<std::string> CollectSharingNames(const ProductConfig& catalogue, const std::string& name);

// Appends (name, management id) of `entry` unless that pair is listed.
void AddUpdatedProduct(std::list<std::pair<std::string, int>>& products, const ProductEntry& entry);
