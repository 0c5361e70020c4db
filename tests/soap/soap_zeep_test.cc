// The installed WSDL loads in Debian's python3-zeep, and a zeep client calls every operation without attachments on loopback.
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "soap_test_client.h"
#include "test_handlers.h"

namespace {

TEST(SoapZeep, ZeepClientCallsTheOperations) {
  ::signal(SIGPIPE, SIG_IGN);
  // The check is part of the suite: scripts/install-deps.sh installs python3-zeep.
  ASSERT_EQ(std::system("/usr/bin/python3 -c 'import zeep' >/dev/null 2>&1"), 0)
      << "python3-zeep is not installed";
  const std::string wsdl = std::string(QEM_BIN_DIR) + "/EnterpriseQEM.wsdl";
  ASSERT_TRUE(std::filesystem::exists(wsdl)) << wsdl;
  SoapSessionFactory server(LoopbackConfig());
  server.Start();
  std::string cmd = "/usr/bin/python3 " + std::string(QEM_SOURCE_DIR) +
                    "/tests/soap/zeep_client.py " + wsdl + " " + std::to_string(server.GetPort());
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(LastHandlerCall().op, "unInitialize");
  EXPECT_EQ(LastHandlerCall().user_data, "42");
  server.Stop(-1);
}

}  // namespace
