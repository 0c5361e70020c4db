// FuzzScratchFile -- a file of its own for a fuzz target to rewrite with
// each input, removed when the process ends.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <string>

// Hold it in a function-local static: its destructor then runs at exit,
// after every use. The folder is TMPDIR when set, otherwise /dev/shm (the
// rewrites stay in memory) or, failing that, /tmp. An empty path() means
// that no file could be made; opening it then fails and the input is
// skipped.
class FuzzScratchFile {
 public:
  // Makes an empty file named `stem` plus a unique suffix.
  explicit FuzzScratchFile(const std::string& stem) {
    const char* tmpdir = std::getenv("TMPDIR");
    const std::string folders[] = {tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/dev/shm",
                                   "/tmp"};
    for (const std::string& folder : folders) {
      std::string pattern = folder + "/" + stem + "_XXXXXX";
      const int fd = ::mkstemp(pattern.data());
      if (fd < 0) continue;
      ::close(fd);
      path_ = pattern;
      return;
    }
  }
  ~FuzzScratchFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  FuzzScratchFile(const FuzzScratchFile&) = delete;
  FuzzScratchFile& operator=(const FuzzScratchFile&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};
