// bound_file.h -- work in a child process that sees one file of the machine
// replaced by another (a resolver configuration, a CA bundle): a private
// mount namespace binds the test's file over the machine's, which the test
// process and the rest of the machine keep.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>

namespace testsupport {

// Runs `work` in a child process in which `source` is bound over `target`
// (both files that exist) and returns what it returned; nullopt when the
// namespace cannot be made (not root) or the child failed otherwise.
inline std::optional<bool> InChildWithFileBound(const std::string& source,
                                                const std::string& target,
                                                const std::function<bool()>& work) {
  if (geteuid() != 0) return std::nullopt;
  const pid_t child = fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      _exit(3);
    }
    _exit(work() ? 0 : 1);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) > 1) {
    return std::nullopt;
  }
  return WEXITSTATUS(status) == 0;
}

}  // namespace testsupport
