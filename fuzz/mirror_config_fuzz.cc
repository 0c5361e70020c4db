// libFuzzer target: the mirror state reader on arbitrary file contents, with
// a catalogue that resolves ids. Every input must load or fail with
// Exception; what loads must save and load again to the same products.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "fuzz_scratch_file.h"
#include "mirror/mirror_config.h"
#include "mirror/product_config.h"
#include "platform/exception.h"

namespace {

// The files of one fuzzing process: the input, the copy saved from it and a
// catalogue that resolves ids.
struct Files {
  Files() {
    FILE* file = std::fopen(catalogueFile.path().c_str(), "wb");
    if (file != nullptr) {
      std::fputs("<products><product name=\"one\" hozid=\"1\"><b_sel value=\"1\"/></product>"
                 "<product name=\"Two\" hozid=\"2\"><b_sel value=\"1\"/></product></products>",
                 file);
      std::fclose(file);
    }
    products = std::make_unique<ProductConfig>(catalogueFile.path());
  }
  FuzzScratchFile inputFile{"qem_state_fuzz_in"};
  FuzzScratchFile copyFile{"qem_state_fuzz_copy"};
  FuzzScratchFile catalogueFile{"qem_state_fuzz_cat"};
  const std::string& input = inputFile.path();
  const std::string& copy = copyFile.path();
  std::unique_ptr<ProductConfig> products;
};

Files& TheFiles() {
  static Files files;
  return files;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Files& files = TheFiles();
  FILE* file = std::fopen(files.input.c_str(), "wb");
  if (!file) return 0;
  std::fwrite(data, 1, size, file);
  std::fclose(file);
  try {
    MirrorConfig state(files.input, files.products.get());
    state.Load();
    MirrorConfig copy(files.copy);
    copy.AssignProducts(state);
    copy.Save();
    MirrorConfig again(files.copy);
    again.Load();
    if (again.GetProducts().size() != state.GetProducts().size()) abort();
    for (const auto& [name, records] : state.GetProducts()) {
      const auto& back = again.GetVersions(name);
      if (back.size() != records.size()) abort();
      for (size_t i = 0; i < back.size(); ++i) {
        if (back[i].lastupdate != records[i].lastupdate) abort();
      }
    }
  } catch (const Exception&) {
  }
  return 0;
}
