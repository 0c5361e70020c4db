// loopback_resolver.h -- name look-ups in tests that ask no name server beyond this machine: a
// private mount namespace whose /etc/resolv.conf names 127.0.0.1 alone.
#pragma once

#include <unistd.h>

#include <functional>
#include <optional>
#include <string>

#include "bound_file.h"
#include "scratch_dir.h"

namespace testsupport {

// The resolver configuration of the namespace: one name server on this
// machine (where, when nothing listens, a query fails at once), asked once.
inline std::string LoopbackResolverConfig(const std::string& dir) {
  const std::string path = dir + "/resolv.conf";
  WriteText(path, "nameserver 127.0.0.1\noptions attempts:1 timeout:1\n");
  return path;
}

// The start of a shell command that runs the rest of it with the look-ups
// of LoopbackResolverConfig (written into `dir`); nullopt when this process
// may not make a mount namespace (not root), and the look-up of a name that
// does not exist would then go to the machine's name servers.
inline std::optional<std::string> WithLoopbackResolver(const std::string& dir) {
  if (geteuid() != 0) return std::nullopt;
  return "unshare --mount --propagation private sh -c 'mount --bind \"$0\" /etc/resolv.conf && "
         "exec \"$@\"' '" +
         LoopbackResolverConfig(dir) + "'";
}

// Runs `lookup` in a child process with the look-ups of
// LoopbackResolverConfig (written into `dir`) and returns what it returned;
// nullopt when the namespace cannot be made (not root) or the child failed.
inline std::optional<bool> InChildWithLoopbackResolver(const std::string& dir,
                                                       const std::function<bool()>& lookup) {
  if (geteuid() != 0) return std::nullopt;
  return InChildWithFileBound(LoopbackResolverConfig(dir), "/etc/resolv.conf", lookup);
}

}  // namespace testsupport
