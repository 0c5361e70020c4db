// Scratch folders and whole-file reads and writes shared by the tests.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>

namespace testsupport {

// A fresh folder under `base` (or /tmp when `base` does not exist), removed
// with everything in it when the object ends. "/dev/shm" keeps it in memory,
// so that tests which flush to disk run fast. Throws std::runtime_error when
// no folder can be made.
class TempDir {
 public:
  explicit TempDir(const std::string& base = "/tmp") {
    std::string pattern =
        (std::filesystem::is_directory(base) ? base : "/tmp") + "/qem_test_XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("cannot make a scratch folder from " + pattern);
    }
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The whole content of a file; empty when it cannot be read.
inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Replaces a file's content with `text`. Throws std::runtime_error when the
// file cannot be written, so that no test goes on with a set-up it lacks.
inline void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace testsupport
