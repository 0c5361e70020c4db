// InstallSeccompFilter -- a seccomp filter on the calling thread, for the test helpers that make
// a system call fail or wait as no file system here would on its own.
#pragma once

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace testsupport {

// The audit architecture that a filter checks first (seccomp_data.arch), 0 on a processor this
// knows none for.
#if defined(__x86_64__)
constexpr unsigned kSeccompArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kSeccompArch = AUDIT_ARCH_AARCH64;
#else
constexpr unsigned kSeccompArch = 0;
#endif

// Sets the `count` instructions at `filter` on the calling thread (and the threads and children
// it makes afterwards), after no new privileges, with the seccomp flags `flags`. What seccomp
// returns: a descriptor with SECCOMP_FILTER_FLAG_NEW_LISTENER, else 0; -1 when the filter cannot
// be set here (no seccomp, or an unknown processor).
inline int InstallSeccompFilter(struct sock_filter* filter, size_t count, unsigned flags = 0) {
  if (kSeccompArch == 0) return -1;
  struct sock_fprog program = {static_cast<unsigned short>(count), filter};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
  return static_cast<int>(syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, flags, &program));
}

}  // namespace testsupport
