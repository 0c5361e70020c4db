// FullFileSystem -- a small tmpfs that a test mounts and fills to its last
// block or its last inode, for the tests of what runs out of space.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

namespace testsupport {

// While it lives, `dir` (made when missing) is a tmpfs of `size` (mount(8)
// syntax, "64k") with mode 0755, after Fill() with no block left; with
// `inodes` (not 0) it holds that many inodes at the most, its root folder's
// among them, and after FillInodes() none is left. Mounting needs root: where
// it is refused, mounted() is false and why() says why; the test then skips.
// Unmounted (lazily) when the object ends.
class FullFileSystem {
 public:
  FullFileSystem(const std::string& dir, const std::string& size, unsigned inodes = 0) : dir_(dir) {
    std::filesystem::create_directories(dir);
    std::string options = "size=" + size + ",mode=0755";
    if (inodes != 0) options += ",nr_inodes=" + std::to_string(inodes);
    mounted_ = mount("qemtest", dir.c_str(), "tmpfs", 0, options.c_str()) == 0;
    if (!mounted_) why_ = std::string("cannot mount a tmpfs here: ") + std::strerror(errno);
  }
  ~FullFileSystem() {
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
  }
  FullFileSystem(const FullFileSystem&) = delete;
  FullFileSystem& operator=(const FullFileSystem&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }

  // Writes the file `path` (on this file system) until no block is left;
  // true when the last write failed for want of space.
  static bool Fill(const std::string& path) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::string block(4096, 'x');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    const bool full = errno == ENOSPC;
    close(fd);
    return full;
  }

  // Makes empty files `prefix`0, `prefix`1, ... (on this file system) until
  // no inode is left; true when the last one failed for want of an inode.
  static bool FillInodes(const std::string& prefix) {
    for (unsigned n = 0;; ++n) {
      const int fd =
          open((prefix + std::to_string(n)).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) return errno == ENOSPC;
      close(fd);
    }
  }

 private:
  std::string dir_;
  bool mounted_ = false;
  std::string why_;
};

}  // namespace testsupport
