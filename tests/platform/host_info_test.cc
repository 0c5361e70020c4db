// Tests of the host, operating-system and module descriptions.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "../support/loopback_resolver.h"
#include "../support/scratch_dir.h"
#include "platform/exception.h"
#include "platform/file_util.h"
#include "platform/module_info.h"
#include "platform/network.h"
#include "platform/os_version.h"

namespace {

class HostInfoTest : public ::testing::Test {
 protected:
  testsupport::TempDir scratch_;
  const std::string root_ = scratch_.path();
};

TEST(Network, AddressLookups) {
  EXPECT_EQ(Network::getHostAddrByName("127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(Network::getHostAddrByName("localhost"), "127.0.0.1");
  EXPECT_EQ(Network::getHostAddrByName(""), "");
  // A name no server knows, asked where the only name server is this
  // machine's, so that the query never leaves it.
  const testsupport::TempDir scratch;
  const std::optional<bool> unknownGivesNothing = testsupport::InChildWithLoopbackResolver(
      scratch.path(), [] { return Network::getHostAddrByName("no-such-host.invalid").empty(); });
  if (unknownGivesNothing) {
    EXPECT_TRUE(*unknownGivesNothing);
  }
  // No IPv4 address to be found for these, and no resolver is asked.
  for (const char* none : {"127.0.0.300", "::1", "::", "a b"}) {
    EXPECT_EQ(Network::getHostAddrByName(none), "") << none;
  }
  EXPECT_FALSE(Network::getHostName().empty());
  std::vector<std::string> addrs{"first"};
  Network::getHostAddrs(addrs);
  ASSERT_FALSE(addrs.empty());
  EXPECT_EQ(addrs[0], "first");  // appended, not replaced
  for (size_t i = 1; i < addrs.size(); ++i) EXPECT_NE(addrs[i], "127.0.0.1");
}

TEST_F(HostInfoTest, OSVersionFromOsRelease) {
  std::string path = root_ + "/os-release";
  testsupport::WriteText(path,
                         "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n"
                         "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n");
  setenv("LC_ALL", "de_AT.UTF-8", 1);
  OSVersion os(path);
  unsetenv("LC_ALL");
  EXPECT_EQ(os.GetName(), "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(os.GetDistId(), "debian");
  EXPECT_EQ(os.GetDistVersion(), "12");
  EXPECT_EQ(os.GetLanguageCode(), "de");
  EXPECT_EQ(os.GetCountry(), "AT");
  EXPECT_EQ(os.GetInfo().rfind("Linux ", 0), 0u) << os.GetInfo();

  OSVersion missing(root_ + "/none");
  EXPECT_EQ(missing.GetName(), "Linux");
  std::string text;
  GetOSVersion(text);
  EXPECT_NE(text.find("Linux"), std::string::npos) << text;
}

TEST_F(HostInfoTest, ModuleInfo) {
  MODULE_INFO own;
  GetModuleInfo("", own);
  EXPECT_EQ(own.version, QEM_VERSION);
  EXPECT_FALSE(own.details.empty());

  std::string lib = root_ + "/libcommon.so.2.5.1";
  testsupport::WriteText(lib, "ELF");
  ASSERT_EQ(symlink(lib.c_str(), (root_ + "/libcommon.so").c_str()), 0);
  MODULE_INFO info;
  GetModuleInfo(root_ + "/libcommon.so", info);
  EXPECT_EQ(info.version, "2.5.1");
  EXPECT_NE(info.details.find("3 bytes"), std::string::npos) << info.details;

  std::string plain = root_ + "/plain";
  testsupport::WriteText(plain, "x");
  MODULE_INFO dated;
  GetModuleInfo(plain, dated);
  EXPECT_EQ(dated.version.size(), 10u) << dated.version;  // YYYY-MM-DD

  MODULE_INFO none;
  EXPECT_THROW(GetModuleInfo(root_ + "/missing.so", none), Exception);
  EXPECT_THROW(GetModuleInfo(root_, none), Exception);  // a directory
}

}  // namespace
