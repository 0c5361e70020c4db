// Fixed installation paths, each prefixed by RootPath (QEM_ROOT).
#include "foundation/install_paths.h"

#include "platform/root_prefix.h"

std::string GetConfigDir() { return RootPath("/etc/orvex"); }

std::string GetUpdateLogPath() { return RootPath("/var/log/qxupdate-qem.log"); }

std::string GetLogDir() { return RootPath("/var/log/qem"); }

std::string GetInstallDir() { return RootPath("/usr/lib/Telvana/qem"); }

std::string GetInstallDirString() { return GetInstallDir(); }

std::string GetDataDir() {
  // A function-local static is initialised exactly once, even when threads
  // arrive together; afterwards it is only read.
  static const std::string dir = GetInstallDirString();
  return dir;
}

std::string GetProgramDir() {
  static const std::string dir = GetInstallDirString();
  return dir;
}
