// VersionInfoRecord -- construction with the current time.
#include "mirror/version_info_record.h"

#include "platform/time_base.h"

// The timestamp is taken at construction, so two records with equal texts made in different
// seconds are unequal under `operator==`.
VersionInfoRecord::VersionInfoRecord(const std::string& product, const std::string& version_name,
                                     const std::string& version_value, bool is_changed)
    : productname(product),
      name(version_name),
      value(version_value),
      lastupdate(static_cast<int32_t>(Now())),
      changed(is_changed) {}
