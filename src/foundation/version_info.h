// The module version list: versions of the program and of its common library,
// logged at start-up, built into the update user agent, reported over SOAP.
#pragma once

#include <list>
#include <string>

// One entry of the module version list.
struct ModuleVersion {
  std::string name;
  std::string version;
  std::string details;
  int number = -1;  // not set by the collection; kept for the SOAP record
};

// The modules of the system, ended by an empty text. "qxqem" is the program.
extern const char* const kModuleNames[];

// The program's own module name in kModuleNames.
extern const char* const kOwnModuleName;

// Appends one record per name of `names` (up to the empty text that ends it)
// to `out`, in list order. The module `ownName` is the running program; the
// others are files in `dir`. A module that cannot be described gets "-" as
// version and details. Safe from any thread.
void CollectModuleVersions(const std::string& dir, const char* const names[],
                           std::list<ModuleVersion>& out, const std::string& ownName);

// Collects as above and logs "<name>: <version>" for each module at level 2.
void LogModuleVersions(const std::string& dir, const char* const names[],
                       const std::string& ownName);
