// Tests of the fixed installation paths under QEM_ROOT and of the module
// version list.
#include "foundation/install_paths.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "../support/scratch_dir.h"
#include "foundation/version_info.h"
#include "platform/logger.h"

namespace {

namespace fs = std::filesystem;

// Sets or clears QEM_ROOT for one scope.
class RootScope {
 public:
  // A null root removes QEM_ROOT, while any other value, the empty string included, is set with
  // overwrite, so the test can tell an unset root from an empty one.
  explicit RootScope(const char* root) {
    if (root != nullptr)
      ::setenv("QEM_ROOT", root, 1);
    else
      ::unsetenv("QEM_ROOT");
  }
  // The destructor clears QEM_ROOT whatever it held before the scope, so every scope ends with the
  // variable unset.
  ~RootScope() { ::unsetenv("QEM_ROOT"); }
};

// An unset root and an empty root both give the bare fixed paths, and a trailing slash is dropped:
// under "/tmp/qr/" GetLogDir must give "/tmp/qr/var/log/qem", not "/tmp/qr//var/log/qem".
TEST(InstallPaths, FixedPathsFollowTheRoot) {
  const struct {
    std::string (*function)();
    const char* fixed;
  } paths[] = {{GetConfigDir, "/etc/orvex"},
               {GetUpdateLogPath, "/var/log/qxupdate-qem.log"},
               {GetLogDir, "/var/log/qem"},
               {GetInstallDir, "/usr/lib/Telvana/qem"},
               {GetInstallDirString, "/usr/lib/Telvana/qem"}};
  // The cast makes the braced list deduce const char* for every element, so null can sit beside
  // the string literals.
  for (const char* root : {static_cast<const char*>(nullptr), "", "/tmp/qr", "/tmp/qr/"}) {
    RootScope scope(root);
    const std::string prefix = root == nullptr || *root == '\0' ? "" : "/tmp/qr";
    for (const auto& path : paths) EXPECT_EQ(path.function(), prefix + path.fixed);
  }
}

// The data and program directories are fixed at their first use, once, even
// when many threads arrive together.
TEST(InstallPaths, DataAndProgramDirSetOnceAcrossThreads) {
  RootScope scope("/tmp/qem_first_root");
  // Each thread writes only its own slot of seen, so the vector needs no lock; odd indices call
  // GetDataDir and even ones GetProgramDir.
  std::vector<std::string> seen(16);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&seen, i] { seen[i] = i % 2 ? GetDataDir() : GetProgramDir(); });
  for (std::thread& t : threads) t.join();
  for (const std::string& dir : seen) EXPECT_EQ(dir, "/tmp/qem_first_root/usr/lib/Telvana/qem");

  // The root changes after the first use, yet both directories keep the first root's value.
  RootScope later("/tmp/qem_other_root");
  EXPECT_EQ(GetDataDir(), "/tmp/qem_first_root/usr/lib/Telvana/qem");
  EXPECT_EQ(GetProgramDir(), GetDataDir());
}

class ModuleVersions : public ::testing::Test {
 protected:
  testsupport::TempDir scratch_;
  // dir_ is declared after scratch_, so it is initialized from an already created scratch
  // directory.
  const fs::path dir_ = scratch_.path();
};

// The directory is empty, so only the own module gets a real version, taken from the build with
// number -1; the absent library shows "-" as both version and details.
TEST_F(ModuleVersions, OwnModuleFromTheBuildMissingModuleAsDash) {
  std::list<ModuleVersion> modules;
  CollectModuleVersions(dir_.string(), kModuleNames, modules, kOwnModuleName);
  ASSERT_EQ(modules.size(), 2u);
  const ModuleVersion& own = modules.front();
  EXPECT_EQ(own.name, "qxqem");
  EXPECT_EQ(own.version, QEM_VERSION);
  EXPECT_EQ(own.number, -1);
  const ModuleVersion& missing = modules.back();
  EXPECT_EQ(missing.name, "libcommon.so");
  EXPECT_EQ(missing.version, "-");
  EXPECT_EQ(missing.details, "-");
}

TEST_F(ModuleVersions, PresentModuleIsDescribedInListOrder) {
  testsupport::WriteText((dir_ / "libcommon.so.2.4.1").string(), "x");
  // The version is taken from the symlink target's suffix: libcommon.so points to
  // libcommon.so.2.4.1, which gives "2.4.1".
  fs::create_symlink("libcommon.so.2.4.1", dir_ / "libcommon.so");
  const char* const names[] = {"libcommon.so", "qxqem", ""};
  // The list already holds one entry, so three entries afterwards mean the two modules were
  // appended behind it; the trailing "" adds no entry.
  std::list<ModuleVersion> modules{{"earlier", "1", "", 5}};
  CollectModuleVersions(dir_.string(), names, modules, "qxqem");
  ASSERT_EQ(modules.size(), 3u);  // appended, not replaced
  auto it = std::next(modules.begin());
  EXPECT_EQ(it->name, "libcommon.so");
  EXPECT_EQ(it->version, "2.4.1");
  EXPECT_NE(it->details, "-");
  EXPECT_EQ(std::next(it)->name, "qxqem");

  // A names list holding only "" adds nothing to the list.
  const char* const none[] = {""};
  std::list<ModuleVersion> empty;
  CollectModuleVersions(dir_.string(), none, empty, "qxqem");
  EXPECT_TRUE(empty.empty());
}

TEST_F(ModuleVersions, LogShowsEachModuleAndItsVersion) {
  const fs::path log = dir_ / "versions.log";
  CQXLogger::instance().Open(log.string(), CQXLoggerConfiguration(kLogInfo));
  LogModuleVersions(dir_.string(), kModuleNames, kOwnModuleName);
  // The log is read only after Close.
  CQXLogger::instance().Close();
  std::stringstream content;
  content << std::ifstream(log).rdbuf();
  EXPECT_NE(content.str().find(std::string("qxqem: ") + QEM_VERSION), std::string::npos);
  EXPECT_NE(content.str().find("libcommon.so: -"), std::string::npos) << content.str();
}

}  // namespace
