// libFuzzer target: the index-file reader on arbitrary file contents. Every
// input must either parse or fail with QEMException; nothing else may happen.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_scratch_file.h"
#include "mirror/idx_file.h"

namespace {

// One file per fuzzing process, rewritten for each input.
const std::string& InputPath() {
  static const FuzzScratchFile file("qem_idx_fuzz");
  return file.path();
}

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
