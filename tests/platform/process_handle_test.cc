// ProcessHandle: the end of a process and its collection by its parent told
// apart, with process descriptors and without them (as on a kernel before
// Linux 5.3).
#include "platform/process_handle.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stddef.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "../support/child_process.h"
#include "../support/eventually.h"
#include "../support/seccomp_filter.h"
#include "platform/exception.h"

namespace {

using std::chrono::milliseconds;

// From now on pidfd_open fails with ENOSYS on the calling thread and in the
// processes it starts, as on a kernel without process descriptors. False
// when the filter cannot be set here.
bool RefusePidfdOpen() {
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, testsupport::kSeccompArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_open, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  return testsupport::InstallSeccompFilter(filter, sizeof filter / sizeof filter[0]) == 0;
}

// A child that waits for a signal, held and signalled through a handle: its
// end is seen while it waits to be collected, and only its collection makes
// it gone; then it can neither be signalled nor held again.
void CheckEndAndCollection() {
  const pid_t child = testsupport::RunInChild([] {
    for (;;) pause();
  });
  ASSERT_GT(child, 0);
  testsupport::Reaper reaper{child};
  const ProcessHandle handle(child);
  EXPECT_FALSE(handle.AwaitEnd(milliseconds(0)));
  EXPECT_FALSE(handle.AwaitGone(milliseconds(0)));
  EXPECT_EQ(handle.Signal(SIGTERM), 0);
  EXPECT_TRUE(handle.AwaitEnd(testsupport::kStateWait));
  EXPECT_FALSE(handle.AwaitGone(milliseconds(50))) << "gone before it was collected";
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  reaper.pid = 0;
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_TRUE(handle.AwaitGone(testsupport::kStateWait));
  EXPECT_EQ(handle.Signal(0), ESRCH);
  EXPECT_THROW(ProcessHandle{child}, Exception);
}

TEST(ProcessHandleTest, TellsTheEndOfAProcessFromItsCollection) {
  for (const bool descriptors : {true, false}) {
    SCOPED_TRACE(descriptors ? "with process descriptors" : "without process descriptors");
    bool filtered = true;
    // The filter stays with the thread that set it, which ends here.
    std::thread([&] {
      if (!descriptors && !(filtered = RefusePidfdOpen())) return;
      CheckEndAndCollection();
    }).join();
    if (!filtered) GTEST_SKIP() << "no seccomp filter can be set here";
  }
}

TEST(ProcessHandleTest, NoProcessIsNoHandle) {
  EXPECT_THROW(ProcessHandle{0}, Exception);
  EXPECT_THROW(ProcessHandle{-1}, Exception);
}

}  // namespace
