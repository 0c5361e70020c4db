// ExchangePaths -- the atomic swap of two names through renameat2.
#include "platform/rename_exchange.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "platform/confined_tree.h"
#include "platform/exception.h"
#include "platform/file_flush.h"
#include "platform/path_string.h"

#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE (1 << 1)
#endif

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
  ForgetFolders(a);
  ForgetFolders(b);
  // Both folders where the names changed, as they were opened.
  const std::string parentA = SplitPath(a).parent;
  const std::string parentB = SplitPath(b).parent;
  SyncDirectoryAt(first.dir(), parentA);
  if (parentB != parentA) SyncDirectoryAt(second.dir(), parentB);
}
