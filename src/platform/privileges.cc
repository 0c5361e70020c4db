// privileges -- the effective user and its access to folders.
#include "platform/privileges.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "platform/path_string.h"

namespace {

// Checks with the effective user's rights, as the opening itself would.
bool MayWriteExisting(const std::string& dir) {
  return ::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

}  // namespace

bool RunsAsRoot() { return ::geteuid() == 0; }

uint32_t OwnUserId() { return ::geteuid(); }

bool IsRootOrOwnUser(uint32_t uid) { return uid == 0 || uid == OwnUserId(); }

bool MayWriteDir(const std::string& path) {
  std::string dir = path.empty() ? "." : path;
  for (;;) {
    if (MayWriteExisting(dir)) return true;
    if (errno != ENOENT || dir == "/" || dir == ".") return false;
    dir = SplitPath(dir).parent;
  }
}
