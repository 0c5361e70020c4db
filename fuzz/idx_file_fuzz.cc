// libFuzzer target: the index-file reader on arbitrary file contents. Every
// input must either parse or fail with QEMException; nothing else may happen.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "foundation/md5.h"
#include "fuzz_scratch_file.h"
#include "mirror/idx_file.h"

namespace {

// One file per fuzzing process, rewritten for each input.
const std::string& InputPath() {
  static const FuzzScratchFile file("qem_idx_fuzz");
  return file.path();
}

// The input with the text between its first "<" and the next ">" replaced
// by the checksum of every byte before that "<" (a ">" added when none
// follows): a random digest almost never matches, and the reader would
// stop every such input at the check. Whether the bracket is the checksum
// line is still up to the input, so mismatches and files without a
// checksum line are still reached.
std::string WithRightChecksum(const std::string& input) {
  const size_t open = input.find('<');
  if (open == std::string::npos) return input;  // a file without "<" is not checked
  unsigned char digest[16];
  getMD5(input.substr(0, open), digest);
  const size_t close = input.find('>', open);
  const std::string rest = close == std::string::npos ? std::string() : input.substr(close + 1);
  return input.substr(0, open) + "<" + DigestToHexString(digest) + ">" + rest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string contents =
      WithRightChecksum(std::string(reinterpret_cast<const char*>(data), size));
  FILE* file = std::fopen(InputPath().c_str(), "wb");
  if (file == nullptr) return 0;
  std::fwrite(contents.data(), 1, contents.size(), file);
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
