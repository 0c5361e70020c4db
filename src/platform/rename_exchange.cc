// ExchangePaths -- the atomic swap of two names through renameat2.
#include "platform/rename_exchange.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "platform/confined_tree.h"
#include "platform/exception.h"
#include "platform/file_flush.h"

#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE (1 << 1)
#endif

namespace {

std::string ParentOf(const std::string& path) {
  const std::string::size_type slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

void ExchangePaths(const std::string& a, const std::string& b) {
  const PathAt first(a);
  const PathAt second(b);
  int err = !first.ok() ? first.error() : second.error();
  // The system call directly: older C libraries lack the wrapper.
  if (err == 0 && syscall(SYS_renameat2, first.dir(), first.name(), second.dir(), second.name(),
                          RENAME_EXCHANGE) != 0) {
    err = errno;
  }
  if (err != 0) {
    throw Exception("Cannot exchange \"" + a + "\" and \"" + b + "\": " + FileErrorText(err), -1);
  }
  const std::string parentA = ParentOf(a);
  const std::string parentB = ParentOf(b);
  SyncDirectory(parentA);
  if (parentB != parentA) SyncDirectory(parentB);
}
