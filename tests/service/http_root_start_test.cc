// Tests of the program with an HTTP root that a local user prepared: the
// reported layout (a folder of another user in a sticky folder, its trees
// links to root-only folders) is refused by the command line and by the
// start, each with one line and nothing written; a root-owned entry in the
// same sticky folder is accepted; and the foreground daemon runs under
// umask 022 whatever its shell's umask.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "platform/basic_xml_config.h"
#include "program_fixture.h"

namespace {

using namespace programtest;

// Every entry below `dir` with what it holds, so any change through a link
// shows.
std::map<std::string, std::string> Listing(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string rel = fs::relative(entry.path(), dir).string();
    out[rel] = entry.is_regular_file() ? ReadAll(entry.path().string()) : "<dir>";
  }
  return out;
}

class HttpRootStartTest : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    // The scratch folder must be passable for the other user, and hold a
    // folder everyone may write to, as /tmp is.
    fs::permissions(root_, fs::perms(0711));
    fs::create_directories(sticky_);
    fs::permissions(sticky_, fs::perms(01777));
    for (const std::string& dir : {keys_, data_}) {
      fs::create_directories(dir);
      fs::permissions(dir, fs::perms(0700));
    }
    testsupport::WriteText(keys_ + "/key.pem", "ROOT-ONLY KEY");
    fs::permissions(keys_ + "/key.pem", fs::perms(0600));
  }

  // Runs a shell command as the unprivileged user 65534 (from the root
  // folder: the test's own may be closed to that user).
  static void AsOtherUser(const std::string& command) {
    const std::string line = "cd / && " + testsupport::AsNobody() + " sh -c '" + command + "'";
    ASSERT_EQ(std::system(line.c_str()), 0) << line;
  }

  // The configuration of DaemonTest with another HTTP root.
  void WriteConfigWithRoot(const std::string& root) {
    WriteDaemonConfig();
    BasicXmlConfig config(ConfigPath(), true);
    config.manual_set("qem.communication", "http_server_root", root);
    config.saveToFile();
  }

  // Runs the daemon in the foreground from a shell with `umask` and waits
  // until it has started (true) or ended (false, its status in `status`).
  pid_t StartUnderUmask(const std::string& umask, bool& started, int& status) {
    const pid_t daemon = fork();
    if (daemon == 0) {
      const std::string line =
          "umask " + umask + " && exec '" + Program() + "' 2>'" + root_ + "/stderr' </dev/null";
      execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    bool ended = false;
    const auto startedOrEnded = [&] {
      ended = waitpid(daemon, &status, WNOHANG) == daemon;
      return ended || Log().find("Service started") != std::string::npos;
    };
    started = testsupport::Eventually(startedOrEnded) && !ended;
    return ended ? -1 : daemon;
  }

  static void StopDaemon(pid_t daemon) {
    kill(daemon, SIGTERM);
    int status = 0;
    waitpid(daemon, &status, 0);
  }

  const std::string sticky_ = root_ + "/tmp";
  const std::string keys_ = root_ + "/keys";
  const std::string data_ = root_ + "/data";
};

TEST_F(HttpRootStartTest, TheReportedLayoutIsRefusedByTheCommandLineAndByTheStart) {
  const std::string pre = sticky_ + "/pre";
  AsOtherUser("mkdir " + pre + " && ln -s " + data_ + " " + pre + "/release && ln -s " + keys_ +
              " " + pre + "/temp && ln -s " + keys_ + " " + pre + "/test");
  const auto before = Listing(root_ + "/keys");

  // The command line: exit status 2, one line, nothing saved.
  ASSERT_EQ(Run({"--language=en"}).status, 0);
  const std::string saved = ReadAll(ConfigPath());
  const Result set = Run({"--http_root=" + pre});
  EXPECT_EQ(set.status, 2);
  EXPECT_EQ(set.err.find("qem: --http_root: The HTTP root " + pre + " is refused"), 0u) << set.err;
  EXPECT_NE(set.err.find(pre + " belongs to user 65534 and lies in " + sticky_), std::string::npos)
      << set.err;
  EXPECT_EQ(set.err.find('\n'), set.err.size() - 1) << "one line: " << set.err;
  EXPECT_EQ(ReadAll(ConfigPath()), saved);

  // A hand-edited configuration: the start ends with the same line, and
  // nothing is written through the links.
  WriteConfigWithRoot(pre);
  bool started = false;
  int status = 0;
  StartUnderUmask("022", started, status);
  ASSERT_FALSE(started) << Log();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0);
  const std::string err = ReadAll(root_ + "/stderr");
  EXPECT_NE(err.find("The HTTP root " + pre + " is refused"), std::string::npos) << err;
  EXPECT_NE(Log().find("The HTTP root " + pre + " is refused"), std::string::npos);
  EXPECT_EQ(Listing(keys_), before);
  EXPECT_TRUE(fs::is_empty(data_));
}

// The same sticky folder with an entry of root's: accepted, and the foreground
// daemon started from a shell with umask 000 works with umask 022.
TEST_F(HttpRootStartTest, ARootOwnedEntryInAStickyFolderIsAcceptedAndTheDaemonUsesUmask022) {
  const std::string www = sticky_ + "/www";
  ASSERT_EQ(Run({"--http_root=" + www}).status, 0) << ReadAll(root_ + "/stderr");
  WriteConfigWithRoot(www);
  bool started = false;
  int status = 0;
  const pid_t daemon = StartUnderUmask("000", started, status);
  ASSERT_TRUE(started) << Log() << ReadAll(root_ + "/stderr");
  Reaper reaper{daemon};
  std::ifstream proc("/proc/" + std::to_string(daemon) + "/status");
  std::string line;
  std::string umask;
  while (std::getline(proc, line)) {
    if (line.rfind("Umask:", 0) == 0) umask = line.substr(line.find_first_not_of(" \t", 6));
  }
  EXPECT_EQ(umask, "0022");
  for (const char* tree : {"", "/release", "/test", "/temp", "/backup"}) {
    struct stat st {};
    ASSERT_EQ(stat((www + tree).c_str(), &st), 0) << tree;
    EXPECT_EQ(st.st_mode & 07777, 0755u) << tree;
  }
  StopDaemon(daemon);
}

}  // namespace
