// GetModuleInfo: version and description of the program or a module file.
#include "platform/module_info.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include "platform/error_string.h"
#include "platform/exception.h"
#include "platform/path_string.h"
#include "platform/time_base.h"

#ifndef QEM_VERSION
#define QEM_VERSION "0.0.0"
#endif

namespace {

// "1.2.3" of "libx.so.1.2.3"; empty when the name ends in no such suffix.
std::string NumericSuffix(const std::string& name) {
  // rfind takes the last ".so.", so "libx.so.1.2.3" gives "1.2.3"; a suffix with any other
  // character, or none after "libx.so.", yields empty.
  size_t so = name.rfind(".so.");
  if (so == std::string::npos) return "";
  std::string suffix = name.substr(so + 4);
  for (char c : suffix) {
    if (!std::isdigit(static_cast<unsigned char>(c)) && c != '.') return "";
  }
  return suffix;
}

}  // namespace

void GetModuleInfo(const std::string& path, MODULE_INFO& info) {
  if (path.empty()) {
    char self[PATH_MAX] = {};
    // readlink does not add a terminator, so the length n builds the string; on failure n is -1
    // and details stay empty.
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    info.version = QEM_VERSION;
    info.details = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string();
    return;
  }
  char real[PATH_MAX] = {};
  // realpath follows links, so "libx.so" pointing at "libx.so.1.2.3" reports "1.2.3"; errno is
  // saved before the message is built.
  if (!realpath(path.c_str(), real)) {
    int err = errno;
    throw Exception("Cannot describe the module \"" + path + "\": " + getErrorString(err));
  }
  struct stat st {};
  if (stat(real, &st) != 0 || !S_ISREG(st.st_mode) || access(real, R_OK) != 0) {
    throw Exception("Cannot describe the module \"" + path + "\": not a readable file");
  }
  std::string version = NumericSuffix(CPathString(real).GetName());
  // Without a numeric suffix, the version is the first ten characters of the UTC-formatted
  // modification time.
  info.version = version.empty() ? FormatTimeUtc(st.st_mtime).substr(0, 10) : version;
  info.details =
      std::string(real) + ", " + std::to_string(static_cast<long long>(st.st_size)) + " bytes";
}
