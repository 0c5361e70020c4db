// DataDirEnvironment -- a scratch installation whose data directory holds the
// index page, for the test programs that set up an HTTP root.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <utility>

#include "scratch_dir.h"

namespace testsupport {

// Points QEM_ROOT at a scratch installation in memory before any test asks
// for it, and puts `indexPage` where the root's set-up copies the index page
// from. Register it once per test program:
//   ::testing::AddGlobalTestEnvironment(new DataDirEnvironment(page));
// The installation is removed when the program ends.
class DataDirEnvironment : public ::testing::Environment {
 public:
  explicit DataDirEnvironment(std::string indexPage) : indexPage_(std::move(indexPage)) {}

  void SetUp() override {
    setenv("QEM_ROOT", install_.File("").c_str(), 1);
    const std::string data = install_.File("usr/lib/Telvana/qem");
    std::filesystem::create_directories(data);
    WriteText(data + "/qem_index.htm", indexPage_);
  }

 private:
  const std::string indexPage_;
  TempDir install_{"/dev/shm"};
};

}  // namespace testsupport
