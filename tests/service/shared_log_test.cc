// The daemon and command-line runs write one log: whoever rotates it, the
// daemon's next lines are in qem.log, and no file passes the limit.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <sstream>
#include <string>
#include <vector>

#include "platform/basic_xml_config.h"
#include "program_fixture.h"

namespace {

using namespace programtest;

class SharedLogTest : public DaemonTest {
 protected:
  std::string LogPath() const { return root_ + "/var/log/qem/qem.log"; }

  ino_t LogInode() const {
    struct stat st {};
    return stat(LogPath().c_str(), &st) == 0 ? st.st_ino : 0;
  }

  // The lines of the log file `name` in the log folder.
  std::vector<std::string> Lines(const std::string& name) const {
    std::istringstream in(ReadAll(root_ + "/var/log/qem/" + name));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
};

TEST_F(SharedLogTest, ACommandLineRunThatRotatesTheLogLeavesTheDaemonWritingToIt) {
  constexpr int kLimitKiB = 4;
  WriteDaemonConfig();
  {
    // Every line begins with the pid of the process that wrote it.
    BasicXmlConfig config(ConfigPath(), true);
    config.manual_set("general", "log_format_string", "%p %m");
    config.manual_set("general", "log_max_size", std::to_string(kLimitKiB));
    config.saveToFile();
  }
  const pid_t daemon = StartDaemon();
  Reaper reaper{daemon};
  // Command-line runs (what each logs of itself is enough) until one
  // starts a new qem.log while the daemon is idle.
  bool rotated = false;
  for (int run = 0; run < 200 && !rotated; ++run) {
    const ino_t before = LogInode();
    Run({"--log_products"});
    rotated = LogInode() != before;
  }
  ASSERT_TRUE(rotated) << "no command-line run rotated the log";
  // The daemon's last lines, written as it stops, go to the file of the
  // name.
  kill(daemon, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(daemon, &status, 0), daemon);
  const std::vector<std::string> log = Lines("qem.log");
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().rfind(std::to_string(daemon) + " ", 0), 0u) << log.back();
  for (const auto& entry : fs::directory_iterator(root_ + "/var/log/qem")) {
    if (entry.path().filename().string().rfind("qem.log", 0) != 0) continue;  // the boot log
    EXPECT_LE(entry.file_size(), kLimitKiB * 1024u) << entry.path();
  }
}

}  // namespace
