// VersionInfoRecord -- one version found for a product in an update run, as
// the mirror state stores it.
#pragma once

#include <cstdint>
#include <string>

struct VersionInfoRecord {
  // An empty record: three empty texts, time 0, not changed.
  VersionInfoRecord() = default;

  // A record made now: `lastupdate` is the current time (Now()).
  VersionInfoRecord(const std::string& productname, const std::string& name,
                    const std::string& value, bool changed);

  // The one equality of records: product name, name, value and time agree
  // exactly. The changed flag only tells what the last run did and is not
  // stored, so it does not count. Lists of records compare element by
  // element with it (std::vector's ==).
  bool operator==(const VersionInfoRecord& other) const {
    return productname == other.productname && name == other.name && value == other.value &&
           lastupdate == other.lastupdate;
  }

  std::string productname;  // the catalogue entry that produced the record
  std::string name;         // the version's name (a version key of the entry)
  std::string value;        // the version found
  int32_t lastupdate = 0;   // seconds since 1970 when the record was made
  bool changed = false;     // the product's files were updated; not stored
};
