// libFuzzer target: the product catalogue reader on arbitrary file contents.
// Every input must either load and pass its checks or fail with Exception.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_scratch_file.h"
#include "mirror/product_config.h"
#include "platform/exception.h"

namespace {

// One file per fuzzing process, rewritten for each input.
const std::string& InputPath() {
  static const FuzzScratchFile file("qem_catalogue_fuzz");
  return file.path();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FILE* file = std::fopen(InputPath().c_str(), "wb");
  if (!file) return 0;
  std::fwrite(data, 1, size, file);
  std::fclose(file);
  try {
    ProductConfig catalogue(InputPath());
    std::vector<ProductInfo> all;
    catalogue.GetAllProducts(all);
    catalogue.GetSelectedProducts(all);
    for (const ProductInfo& info : all) {
      // Every listed product is found again by name and by id.
      if (!catalogue.FindProduct(info.name) || !catalogue.FindProductById(info.hozid)) abort();
    }
  } catch (const Exception&) {
  }
  return 0;
}
