// other_user.h -- what tests need to run a program as another local user: the user, the command
// that switches to it, and copies of files that user can reach.
#pragma once

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace testsupport {

// The user that tests act as when they need someone other than root.
constexpr uint32_t kNobody = 65534;

// True when the test runs as root, so that it can act as another user.
inline bool CanActAsOtherUsers() { return geteuid() == 0; }

// Makes the calling process (a forked child of a test that runs as root) run
// as kNobody, with that user's group and no other, as AsNobody does for a
// command. False when it could not.
inline bool BecomeNobody() {
  return setgroups(0, nullptr) == 0 && setresgid(kNobody, kNobody, kNobody) == 0 &&
         setresuid(kNobody, kNobody, kNobody) == 0;
}

// The start of a shell command that runs the rest of it as kNobody, with
// that user's group and no other. What it runs must be reachable by that
// user: see CopyForOtherUsers.
inline std::string AsNobody() {
  return "setpriv --reuid=" + std::to_string(kNobody) + " --regid=" + std::to_string(kNobody) +
         " --clear-groups";
}

// Copies the file `source` into the folder `dir` (made when missing) and
// returns the copy's path, so that another user may read it, and run it
// when `source` may be run: the checkout and the build, where tests find
// their programs and scripts, may lie in a folder that only root can enter
// (a clone under /root or in a mktemp -d folder). `dir` gets mode 0755 and
// the copy 0755 or 0644. Throws std::runtime_error when a folder above `dir`
// bars other users, which would make the copy useless too.
inline std::string CopyForOtherUsers(const std::string& source, const std::string& dir) {
  namespace fs = std::filesystem;
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms(0755));
  for (fs::path up = fs::absolute(dir); up != up.root_path(); up = up.parent_path()) {
    struct stat st {};
    if (::stat(up.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) {
      throw std::runtime_error(up.string() + " bars other users from " + dir);
    }
  }
  const fs::path copy = fs::path(dir) / fs::path(source).filename();
  fs::copy_file(source, copy, fs::copy_options::overwrite_existing);
  const bool runnable =
      (fs::status(source).permissions() & fs::perms::owner_exec) != fs::perms::none;
  fs::permissions(copy, fs::perms(runnable ? 0755 : 0644));
  return copy.string();
}

}  // namespace testsupport
