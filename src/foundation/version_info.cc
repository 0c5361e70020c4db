// The module version list: each module described through GetModuleInfo.
#include "foundation/version_info.h"

#include "platform/exception.h"
#include "platform/logger.h"
#include "platform/module_info.h"
#include "platform/path_string.h"

const char* const kModuleNames[] = {"qxqem", "libcommon.so", ""};

const char* const kOwnModuleName = "qxqem";

void CollectModuleVersions(const std::string& dir, const char* const names[],
                           std::list<ModuleVersion>& out, const std::string& ownName) {
  for (size_t i = 0; names[i] != nullptr && names[i][0] != '\0'; ++i) {
    ModuleVersion record;
    record.name = names[i];
    MODULE_INFO info;
    try {
      // The empty path stands for the running program itself.
      const std::string path =
          record.name == ownName ? std::string() : CPathString(dir).getExtend(names[i]).str();
      GetModuleInfo(path, info);
      record.version = info.version;
      record.details = info.details;
    } catch (const Exception&) {
      // A module that cannot be described is listed as "-"; not an error.
      record.version = "-";
      record.details = "-";
    }
    out.push_back(record);
  }
}

void LogModuleVersions(const std::string& dir, const char* const names[],
                       const std::string& ownName) {
  std::list<ModuleVersion> modules;
  CollectModuleVersions(dir, names, modules, ownName);
  for (const ModuleVersion& module : modules)
    QEM_LOG(kLogInfo, module.name << ": " << module.version);
}
