// libFuzzer target: the index-file reader on arbitrary file contents. Every
// input must either parse or fail with QEMException; nothing else may happen.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "mirror/idx_file.h"

namespace {

void RemoveInput();

// One file per fuzzing process, rewritten for each input and removed at exit.
const std::string& InputPath() {
  static const std::string path = [] {
    // /dev/shm keeps the rewrite in memory; /tmp is the fall-back.
    char pattern[] = "/dev/shm/qem_idx_fuzz_XXXXXX";
    char fallback[] = "/tmp/qem_idx_fuzz_XXXXXX";
    int fd = ::mkstemp(pattern);
    if (fd >= 0) {
      ::close(fd);
      return std::string(pattern);
    }
    fd = ::mkstemp(fallback);
    if (fd >= 0) ::close(fd);
    return std::string(fallback);
  }();
  static const bool registered = std::atexit(RemoveInput) == 0;
  (void)registered;
  return path;
}

void RemoveInput() { ::unlink(InputPath().c_str()); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FILE* file = std::fopen(InputPath().c_str(), "wb");
  if (file == nullptr) return 0;
  std::fwrite(data, 1, size, file);
  std::fclose(file);
  try {
    const IDXFile idx{CPathString(InputPath())};
    for (const CURLString& server : idx.GetServers()) (void)server.str().size();
    (void)idx.GetValue("product", "FILE");
  } catch (const QEMException&) {
    // The expected failure of a malformed or incomplete file.
  }
  return 0;
}
