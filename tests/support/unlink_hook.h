// UnlinkHook -- something a test does at the very moment its process removes a file, for the
// tests of what must hold when another process acts right then.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "seccomp_filter.h"

namespace testsupport {

// While it lives, the first removal (unlinkat) of an entry named `name` by the thread that made
// it, or by a thread that thread starts later, is carried out by a helper thread, which runs
// `then` right after it and before the removal returns: nothing of that thread runs in between.
// Later removals are the kernel's alone. Every other system call passes untouched. The filter
// behind it (a seccomp user notification) cannot be taken off: make it in a child process of
// its own. ok() is false where it cannot be set here (no seccomp, or a processor this knows no
// filter for); the test then skips.
class UnlinkHook {
 public:
  UnlinkHook(std::string name, std::function<void()> then)
      : name_(std::move(name)), then_(std::move(then)) {
    std::future<int> listener = listener_.get_future();
    // Started before the filter is set, so that its own calls are not filtered.
    helper_ = std::thread([this, listener = std::move(listener)]() mutable {
      const int fd = listener.get();
      if (fd >= 0) Serve(fd);
    });
    const int fd = InstallFilter();
    ok_ = fd >= 0;
    listener_.set_value(fd);
  }
  // The helper waits on for removals as long as the process lives: the process ends with
  // _exit, as a child of RunInChild does.
  ~UnlinkHook() { helper_.detach(); }
  UnlinkHook(const UnlinkHook&) = delete;
  UnlinkHook& operator=(const UnlinkHook&) = delete;

  bool ok() const { return ok_; }

 private:
  // Sets the filter on this thread; the descriptor that hears of the removals, or -1.
  static int InstallFilter() {
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kSeccompArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_unlinkat, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    return InstallSeccompFilter(filter, sizeof filter / sizeof filter[0],
                                SECCOMP_FILTER_FLAG_NEW_LISTENER);
  }

  // Answers every removal: the first of `name` is done here, then `then_` runs; the others go
  // on in the kernel.
  void Serve(int fd) {
    const int memory = open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    bool done = false;
    for (;;) {
      struct seccomp_notif request;
      std::memset(&request, 0, sizeof request);
      if (ioctl(fd, SECCOMP_IOCTL_NOTIF_RECV, &request) != 0) {
        if (errno == EINTR) continue;
        return;
      }
      struct seccomp_notif_resp response;
      std::memset(&response, 0, sizeof response);
      response.id = request.id;
      // The caller is a thread of this process, held in the call: its folder's descriptor is
      // ours to use. Its name is read as the kernel reads it, through the process's memory
      // file: the thread that wrote it is one that a race detector cannot see this one wait
      // for.
      const int dir = static_cast<int>(request.data.args[0]);
      const int flags = static_cast<int>(request.data.args[2]);
      if (!done && ReadName(memory, request.data.args[1]) == name_) {
        done = true;
        if (unlinkat(dir, name_.c_str(), flags) != 0) response.error = -errno;
        then_();
      } else {
        response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
      }
      ioctl(fd, SECCOMP_IOCTL_NOTIF_SEND, &response);
    }
  }

  // The text at `address` of this process's memory (open at `memory`) up to its end (at most
  // a page); "" when it cannot be read.
  static std::string ReadName(int memory, uint64_t address) {
    char buffer[4096];
    const ssize_t n = pread(memory, buffer, sizeof buffer - 1, static_cast<off_t>(address));
    if (n <= 0) return "";
    buffer[n] = '\0';
    return buffer;
  }

  const std::string name_;
  const std::function<void()> then_;
  std::promise<int> listener_;
  std::thread helper_;
  bool ok_ = false;
};

}  // namespace testsupport
