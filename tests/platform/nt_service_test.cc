// The service framework's systemd unit: which unit "install" has systemd use
// (the installation's, or one it writes), that it writes the installation's
// text, and that the unit passes systemd's own check. systemd itself does
// not run in the tests, so enabling and starting the unit is not tried.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "../support/scratch_dir.h"
#include "platform/nt_service.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ReadAll;
using testsupport::WriteText;

class UnitService : public CNTService {
 public:
  UnitService() : CNTService("qem", "Orvex Pexum", "update mirror daemon", nullptr) {}
  void Run() override {}
};

// The installation's unit as CMake configures it for `program`.
std::string InstalledUnitText(const std::string& program) {
  std::string text = ReadAll(std::string(QEM_SOURCE_DIR) + "/data/qem.service.in");
  const std::string placeholder = "@QEM_INSTALL_PROGRAM@";
  text.replace(text.find(placeholder), placeholder.size(), program);
  return text;
}

// `text` without its comment lines.
std::string WithoutComments(const std::string& text) {
  std::istringstream lines(text);
  std::string out;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("#", 0) != 0) out += line + "\n";
  }
  return out;
}

class UnitFileTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("QEM_ROOT", root_.c_str(), 1); }
  void TearDown() override { unsetenv("QEM_ROOT"); }

  std::string Written() const { return root_ + "/etc/systemd/system/qem.service"; }
  std::string Installed() const { return root_ + "/lib/systemd/system/qem.service"; }

  testsupport::TempDir scratch_;
  const std::string root_ = scratch_.path();
  UnitService service_;
};

TEST_F(UnitFileTest, InstallHasSystemdUseOneUnitTheInstallationsWhereItIsThere) {
  const std::string program = "/usr/lib/Telvana/qem/qem";
  const std::string mine = service_.BuildUnitText(program);
  const std::string older = WithoutComments(mine);  // as install wrote it before the mark
  const std::string admins = "[Service]\nExecStart=/opt/other/qem\n";
  struct Case {
    const char* what;
    bool installed;
    std::string before;  // in /etc/systemd/system; "" for none
    bool used;           // the one in /etc/systemd/system is the one used
    std::string after;   // in /etc/systemd/system; "" for none
  };
  const Case cases[] = {
      {"installed alone", true, "", false, ""},
      {"installed, and one install wrote", true, mine, false, ""},
      {"installed, and one an older install wrote", true, older, false, ""},
      {"installed, and the administrator's", true, admins, true, admins},
      {"not installed", false, "", true, mine},
      {"not installed, and an old one of install", false, older, true, mine},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root_ + "/etc");
    fs::remove_all(root_ + "/lib");
    fs::create_directories(fs::path(Written()).parent_path());
    fs::create_directories(fs::path(Installed()).parent_path());
    if (c.installed) WriteText(Installed(), InstalledUnitText(program));
    if (!c.before.empty()) WriteText(Written(), c.before);

    EXPECT_EQ(service_.PrepareUnitFile(program), c.used ? Written() : Installed());
    EXPECT_EQ(ReadAll(Written()), c.after);
    if (c.installed) {
      EXPECT_EQ(ReadAll(Installed()), InstalledUnitText(program));
    }
  }
  struct stat st {};
  ASSERT_EQ(stat(Written().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(UnitFileTest, TheWrittenUnitIsTheInstallationsAndPassesSystemdsCheck) {
  const std::string program = std::string(QEM_BIN_DIR) + "/qem";
  const std::string unit = service_.BuildUnitText(program);
  EXPECT_EQ(WithoutComments(unit), WithoutComments(InstalledUnitText(program)));

  if (std::system("command -v systemd-analyze >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "systemd-analyze is not installed";
  }
  // The unit as install leaves it (ExecStart: a program that exists), named
  // as systemd names it, checked without a running systemd.
  WriteText(root_ + "/qem.service", unit);
  const std::string out = root_ + "/verify.out";
  const int status = std::system(("cd '" + root_ + "' && systemd-analyze verify ./qem.service >'" +
                                  out + "' 2>&1")
                                     .c_str());
  EXPECT_EQ(status, 0) << ReadAll(out);
  EXPECT_EQ(ReadAll(out), "");
}

}  // namespace
