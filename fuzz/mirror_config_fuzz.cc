// libFuzzer target: the mirror state reader on arbitrary file contents, with
// a catalogue that resolves ids. Every input must load or fail with
// Exception; what loads must save and load again to the same products.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "mirror/mirror_config.h"
#include "mirror/product_config.h"
#include "platform/exception.h"

namespace {

std::string TempPath(const char* name) {
  std::string pattern = std::string("/tmp/qem_state_fuzz_") + name + "_XXXXXX";
  const int fd = ::mkstemp(pattern.data());
  if (fd >= 0) ::close(fd);
  return pattern;
}

struct Files {
  Files() : input(TempPath("in")), copy(TempPath("copy")), catalogue(TempPath("cat")) {
    FILE* file = std::fopen(catalogue.c_str(), "wb");
    std::fputs("<products><product name=\"one\" hozid=\"1\"><b_sel value=\"1\"/></product>"
               "<product name=\"Two\" hozid=\"2\"><b_sel value=\"1\"/></product></products>",
               file);
    std::fclose(file);
    products = std::make_unique<ProductConfig>(catalogue);
  }
  ~Files() {
    std::remove(input.c_str());
    std::remove(copy.c_str());
    std::remove(catalogue.c_str());
  }
  std::string input;
  std::string copy;
  std::string catalogue;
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
