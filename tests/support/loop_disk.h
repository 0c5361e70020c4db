// LoopDisk -- a small ext4 file system in an image file, mounted from a loop
// device, that a test mounts again from another loop device, as a reboot
// may bring a disk back under another device number.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace testsupport {

class LoopDisk {
 public:
  // Makes an image of `megabytes` (sparse) at `image`, an ext4 file system
  // in it, and mounts it at `mountPoint` (created). Where any step fails
  // (not root, no loop devices, no mount in this container), Why() says
  // which and nothing stays attached or mounted.
  LoopDisk(const std::string& image, const std::string& mountPoint, int megabytes = 512)
      : image_(image), mountPoint_(mountPoint) {
    if (geteuid() != 0) {
      why_ = "mounting a file system needs root";
      return;
    }
    if (access("/dev/loop-control", F_OK) != 0) {
      why_ = "this machine has no /dev/loop-control";
      return;
    }
    std::filesystem::create_directories(mountPoint_);
    if (!Run("truncate -s " + std::to_string(megabytes) + "M '" + image_ + "'") ||
        !Run("mkfs.ext4 -q -F '" + image_ + "'")) {
      return;
    }
    const std::string device = Attach();
    if (device.empty()) return;
    if (!Run("mount -t ext4 " + device + " '" + mountPoint_ + "'")) {
      Quiet("losetup -d " + device);
      return;
    }
    device_ = device;
  }

  // Unmounts the file system (lazily when something still holds it) and
  // detaches its loop device.
  ~LoopDisk() {
    if (device_.empty()) return;
    if (!Quiet("umount '" + mountPoint_ + "'")) Quiet("umount -l '" + mountPoint_ + "'");
    Quiet("losetup -d " + device_);
  }

  LoopDisk(const LoopDisk&) = delete;
  LoopDisk& operator=(const LoopDisk&) = delete;

  // Empty once the disk was mounted and every Remount succeeded; otherwise
  // what failed.
  const std::string& Why() const { return why_; }

  // Unmounts the file system and mounts it from another loop device (the
  // image is attached to a new one while the old one is still attached, so
  // their numbers differ). Nothing may hold a file of it open. False, with
  // Why(), when a step failed.
  bool Remount() {
    if (!Run("umount '" + mountPoint_ + "'")) return false;
    const std::string next = Attach();
    if (next.empty() || !Run("mount -t ext4 " + next + " '" + mountPoint_ + "'")) {
      if (!next.empty()) Quiet("losetup -d " + next);
      Quiet("losetup -d " + device_);
      device_.clear();
      return false;
    }
    Quiet("losetup -d " + device_);
    device_ = next;
    return true;
  }

  // The device number the file system is mounted under now.
  dev_t Device() const {
    struct stat st {};
    return stat(mountPoint_.c_str(), &st) == 0 ? st.st_dev : 0;
  }

 private:
  // Runs `command` in a shell; on failure, Why() names it with its output.
  bool Run(const std::string& command) { return !Output(command).empty(); }

  // Runs `command` in a shell for a clean-up that may fail.
  static bool Quiet(const std::string& command) {
    FILE* pipe = popen((command + " >/dev/null 2>&1").c_str(), "r");
    return pipe != nullptr && pclose(pipe) == 0;
  }

  // The output of `command`, or "" with Why() set when it fails.
  std::string Output(const std::string& command) {
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
      why_ = "cannot run " + command;
      return "";
    }
    std::string out;
    char buffer[256];
    while (fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    if (pclose(pipe) != 0) {
      why_ = command + " failed: " + out;
      return "";
    }
    return out.empty() ? " " : out;
  }

  // Attaches the image to a free loop device; its name, or "" with Why().
  std::string Attach() {
    std::string device = Output("losetup -f --show '" + image_ + "'");
    while (!device.empty() && (device.back() == '\n' || device.back() == ' ')) device.pop_back();
    return device;
  }

  std::string image_;
  std::string mountPoint_;
  std::string device_;
  std::string why_;
};

}  // namespace testsupport
