// What the tests look at in a scratch tree: every entry below a folder with
// what it holds, and one entry's status and permission bits, links never
// followed.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

#include "scratch_dir.h"

namespace testsupport {

// Every entry below `dir` (by its path relative to `dir`) with what it holds
// (files), points to (links, "-> target") or "<dir>", so that any change
// made through a link shows. Empty when `dir` does not exist.
inline std::map<std::string, std::string> Listing(const std::string& dir) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string rel = fs::relative(entry.path(), dir).string();
    if (entry.is_symlink()) {
      out[rel] = "-> " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_directory()) {
      out[rel] = "<dir>";
    } else {
      out[rel] = ReadAll(entry.path().string());
    }
  }
  return out;
}

// lstat(2) of `path`; a failure fails the test (and yields zeros).
inline struct stat StatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st;
}

// The permission bits of `path` (set-id and sticky bits included).
inline mode_t ModeOf(const std::string& path) { return StatOf(path).st_mode & 07777; }

}  // namespace testsupport
