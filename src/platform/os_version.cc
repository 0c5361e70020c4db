// OSVersion: os-release, uname and the process locale.
#include "platform/os_version.h"

#include <sys/utsname.h>

#include <clocale>
#include <cstdlib>
#include <map>

#include "platform/simple_file.h"
#include "platform/string_util.h"

namespace {

// KEY=value lines of an os-release file; quotes around values removed.
std::map<std::string, std::string> ReadOsRelease(const std::string& path) {
  std::map<std::string, std::string> values;
  try {
    CSimpleFile file(path, "rt");
    std::string line;
    while (file.ReadLine(line)) {
      size_t eq = line.find('=');
      if (eq == std::string::npos || line[0] == '#') continue;
      std::string value = get_trim(line.substr(eq + 1));
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
          value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
      }
      values[get_trim(line.substr(0, eq))] = value;
    }
  } catch (...) {
    // A missing os-release leaves the fields empty; the name falls back below.
  }
  return values;
}

// The locale name the process runs with ("en_US.UTF-8"), from the
// environment in the usual order of precedence.
std::string LocaleName() {
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = getenv(var);
    if (value && *value) return value;
  }
  return "";
}

}  // namespace

OSVersion::OSVersion(const std::string& osReleasePath) {
  std::map<std::string, std::string> release = ReadOsRelease(osReleasePath);
  name_ = release["PRETTY_NAME"];
  if (name_.empty()) name_ = get_trim(release["NAME"] + " " + release["VERSION"]);
  if (name_.empty()) name_ = "Linux";
  distId_ = release["ID"];
  distVersion_ = release["VERSION_ID"];

  struct utsname uts {};
  if (uname(&uts) == 0) {
    info_ = std::string(uts.sysname) + " " + uts.release + " " + uts.machine;
  }

  // "ll_CC.codeset@modifier": language ll, country CC.
  std::string locale = LocaleName();
  if (locale != "C" && locale != "POSIX") {
    size_t end = locale.find_first_of(".@");
    std::string base = locale.substr(0, end);
    size_t underscore = base.find('_');
    language_ = base.substr(0, underscore);
    if (underscore != std::string::npos) country_ = base.substr(underscore + 1);
  }
}

void GetOSVersion(std::string& text) {
  OSVersion os;
  text = os.GetName();
  if (!os.GetInfo().empty()) text += ", " + os.GetInfo();
}
