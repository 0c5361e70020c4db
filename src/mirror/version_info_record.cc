// VersionInfoRecord -- construction with the current time.
#include "mirror/version_info_record.h"

#include "platform/time_base.h"

VersionInfoRecord::VersionInfoRecord(const std::string& productname, const std::string& name,
                                     const std::string& value, bool changed)
    : productname(productname),
      name(name),
      value(value),
      lastupdate(static_cast<int32_t>(Now())),
      changed(changed) {}
