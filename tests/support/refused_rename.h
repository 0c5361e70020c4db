// RefuseRenameNoReplace -- makes this process's file systems refuse a rename that replaces no
// file, as some do, for the tests of what then keeps the log within its limit.
#pragma once

#include <errno.h>
#include <linux/fs.h>
#include <stddef.h>
#include <sys/syscall.h>

#include "seccomp_filter.h"

namespace testsupport {

// From now on, for this process and the children it makes, renameat2 with RENAME_NOREPLACE
// fails with EINVAL, as on a file system that cannot rename so (a seccomp filter; every other
// call, and renameat2 without that flag, is left alone). False when the filter cannot be set
// here (no seccomp, or a processor this knows no filter for); the caller then skips.
inline bool RefuseRenameNoReplace() {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  constexpr unsigned kFlagsLow = offsetof(struct seccomp_data, args[4]);
#else
  constexpr unsigned kFlagsLow = offsetof(struct seccomp_data, args[4]) + 4;
#endif
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kSeccompArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_renameat2, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kFlagsLow),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, RENAME_NOREPLACE, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EINVAL & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  return InstallSeccompFilter(filter, sizeof filter / sizeof filter[0]) == 0;
}

}  // namespace testsupport
