// RunProcess: exit statuses, arguments passed literally (never a shell),
// start failures, clean signal state, background reaping, and no keyed lock
// leaking into a child.
#include "platform/process.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../support/eventually.h"
#include "../support/scratch_dir.h"
#include "platform/event.h"
#include "platform/exception.h"

namespace {

// Each test gets its own scratch directory, and dir_ is initialised from scratch_, so scratch_ has
// to stay declared before dir_ because members are initialised in declaration order.
class ProcessTest : public ::testing::Test {
 protected:
  // Looks only directly inside the scratch directory; the tests use it to see which files a child
  // did or did not create.
  bool Exists(const std::string& name) { return std::filesystem::exists(dir_ + "/" + name); }
  testsupport::TempDir scratch_;
  const std::string dir_ = scratch_.path();
};

// Pids of this process's children that are zombies.
std::vector<int> ZombieChildren() {
  std::vector<int> zombies;
  // Every thread of this process is walked because each task's "children" file lists only the
  // children that thread started; if /proc cannot be opened the list comes back empty.
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return zombies;
  while (dirent* task = readdir(tasks)) {
    // Skips the "." and ".." entries.
    if (task->d_name[0] == '.') continue;
    std::ifstream children(std::string("/proc/self/task/") + task->d_name + "/children");
    int pid;
    while (children >> pid) {
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string line;
      std::getline(stat, line);
      // The state field follows the last ')', because the command name in parentheses may itself
      // hold spaces or ')'; in "123 (sh) Z 1 ..." the character at close + 2 is the 'Z'.
      auto close = line.rfind(')');
      if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') {
        zombies.push_back(pid);
      }
    }
  }
  closedir(tasks);
  return zombies;
}

TEST_F(ProcessTest, ReturnsTheExitStatusWhenWaiting) {
  struct Case {
    std::vector<std::string> argv;
    int status;
  };
  // A child killed by a signal reports 128 plus the signal number, so the SIGKILL case expects
  // 137.
  const Case cases[] = {
      {{"true"}, 0},
      {{"false"}, 1},
      {{"/bin/sh", "-c", "exit 3"}, 3},
      {{"/bin/sh", "-c", "kill -9 $$"}, 128 + 9},
  };
  // Passing true makes RunProcess wait for the child and return its status.
  for (const Case& c : cases) EXPECT_EQ(RunProcess(c.argv, true), c.status) << c.argv.back();
}

TEST_F(ProcessTest, ArgumentsReachTheProgramLiterallyWithoutAShell) {
  // The name holds a space, a semicolon, two command substitutions and a glob; if a shell saw it,
  // touch would split the name or also create "pwned".
  const std::string tricky = dir_ + "/a b;touch pwned $(id) `id` *";
  ASSERT_EQ(RunProcess({"touch", tricky}, true), 0);
  EXPECT_TRUE(std::filesystem::exists(tricky));
  EXPECT_FALSE(Exists("pwned"));

  // The command-line form splits words itself and interprets nothing else.
  ASSERT_EQ(
      RunProcess("touch '" + dir_ + "/x y' " + dir_ + "/$HOME\\ z \"" + dir_ + "/q;r\"", true), 0);
  // The single-quoted, backslash-escaped and double-quoted words each arrive as one argument,
  // $HOME stays literal, and the ';' inside double quotes does not split off a word "q".
  EXPECT_TRUE(Exists("x y"));
  EXPECT_TRUE(Exists("$HOME z"));
  EXPECT_TRUE(Exists("q;r"));
  EXPECT_FALSE(Exists("q"));
}

TEST_F(ProcessTest, SplitsCommandLines) {
  struct Case {
    const char* line;
    std::vector<std::string> words;
  };
  // Spaces and tabs separate words, empty quotes still make a word, a backslash escapes outside
  // quotes and inside double quotes but stays literal inside single quotes, adjacent quoted parts
  // join (x'y z'w gives "xy zw"), and shell metacharacters are ordinary text.
  const Case cases[] = {
      {"", {}},
      {"   \t ", {}},
      {"prog", {"prog"}},
      {"  prog  a\tb  ", {"prog", "a", "b"}},
      {"prog 'a b' \"c d\"", {"prog", "a b", "c d"}},
      {"prog '' \"\"", {"prog", "", ""}},
      {"prog a\\ b \\\"", {"prog", "a b", "\""}},
      {"prog 'it\\s' \"say \\\"hi\\\"\"", {"prog", "it\\s", "say \"hi\""}},
      {"prog x'y z'w", {"prog", "xy zw"}},
      {"prog $HOME;ls|wc>out", {"prog", "$HOME;ls|wc>out"}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitCommandLine(c.line), c.words) << c.line;
  // An unclosed quote or a backslash with nothing after it is rejected with an Exception.
  for (const char* bad : {"prog 'open", "prog \"open", "prog trailing\\"}) {
    EXPECT_THROW(SplitCommandLine(bad), Exception) << bad;
  }
}

TEST_F(ProcessTest, FailuresToStartThrowTheSystemsText) {
  try {
    RunProcess({dir_ + "/no-such-program"}, true);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    // The text from twhat() must carry both the system's error message and the program's name.
    EXPECT_NE(std::string(e.twhat()).find("No such file"), std::string::npos) << e.twhat();
    EXPECT_NE(std::string(e.twhat()).find("no-such-program"), std::string::npos) << e.twhat();
  }
  // An empty argument list and a blank line name no program, and a program not found on the search
  // path throws even when the call does not wait.
  EXPECT_THROW(RunProcess(std::vector<std::string>{}, true), Exception);
  EXPECT_THROW(RunProcess("   ", false), Exception);
  EXPECT_THROW(RunProcess("no-such-program-anywhere-qem", false), Exception);
}

TEST_F(ProcessTest, TheChildGetsDefaultSignalHandling) {
  // The daemon ignores SIGPIPE; a program it starts must not inherit that.
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  // An ignored signal stays ignored across exec, so a result of 128 + SIGPIPE shows that
  // RunProcess reset the child to the default action.
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &old), 0);
  EXPECT_EQ(RunProcess({"/bin/sh", "-c", "kill -PIPE $$; exit 0"}, true), 128 + SIGPIPE);
  // Puts the test binary's own SIGPIPE handling back.
  sigaction(SIGPIPE, &old, nullptr);
}

TEST_F(ProcessTest, WithoutWaitingReturnsAtOnceAndLeavesNoZombie) {
  // The child outlives the call by far, however slowly a loaded machine
  // starts it.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(RunProcess({"/bin/sh", "-c", "sleep 3; touch " + dir_ + "/done"}, false), 0);
  // Returning in under two seconds, while the child sleeps three, shows the call did not wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  // The test never calls waitpid, so the child leaves no zombie only if RunProcess reaps it in the
  // background.
  const bool ended =
      testsupport::Eventually([&] { return Exists("done") && ZombieChildren().empty(); });
  EXPECT_TRUE(ended);
}

// The daemon may have been started from any folder with any environment:
// a started program runs in "/", finds programs on the system's own search
// path only, and gets none of the daemon's variables but the installation
// root, the locale and the time zone.
TEST_F(ProcessTest, TheChildStartsInTheRootWithTheSystemsPathAndFewVariables) {
  const std::string planted = dir_ + "/bin";
  std::filesystem::create_directories(planted);
  // A fake touch placed first on the daemon's PATH writes "planted"; it runs only if the child
  // searches the inherited path.
  testsupport::WriteText(planted + "/touch", "#!/bin/sh\necho planted > " + dir_ + "/planted\n");
  ASSERT_EQ(chmod((planted + "/touch").c_str(), 0755), 0);
  const std::string oldPath = getenv("PATH") != nullptr ? getenv("PATH") : "";
  char oldDir[4096];
  ASSERT_NE(getcwd(oldDir, sizeof oldDir), nullptr);
  // With the test running in the scratch directory, a child that inherited the working directory
  // would print that directory instead of "/".
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  setenv("PATH", (planted + ":" + oldPath).c_str(), 1);
  setenv("QEM_ROOT", dir_.c_str(), 1);
  setenv("LANG", "C.UTF-8", 1);
  // Stands for a variable of the daemon's that must not reach the child.
  setenv("QEM_TEST_SECRET", "token", 1);

  const int status =
      RunProcess({"/bin/sh", "-c", "pwd > " + dir_ + "/pwd; env > " + dir_ + "/env"}, true);
  const int touched = RunProcess({"touch", dir_ + "/touched"}, true);

  // Folder and environment are restored before any ASSERT, because a failing ASSERT returns at
  // once and would leave them changed for later tests.
  ASSERT_EQ(chdir(oldDir), 0);
  setenv("PATH", oldPath.c_str(), 1);
  unsetenv("QEM_ROOT");
  unsetenv("LANG");
  unsetenv("QEM_TEST_SECRET");
  ASSERT_EQ(status, 0);
  ASSERT_EQ(touched, 0);
  EXPECT_TRUE(Exists("touched")) << "the system's touch ran";
  EXPECT_FALSE(Exists("planted")) << "the daemon's search path was used";
  std::ifstream pwd(dir_ + "/pwd");
  std::string folder;
  std::getline(pwd, folder);
  EXPECT_EQ(folder, "/");
  std::ifstream envFile(dir_ + "/env");
  std::vector<std::string> env;
  for (std::string line; std::getline(envFile, line);) {
    // The shell adds a few of its own.
    if (line.rfind("PWD=", 0) != 0 && line.rfind("SHLVL=", 0) != 0 && line.rfind("_=", 0) != 0) {
      env.push_back(line);
    }
  }
  // Sorted, so the comparison does not depend on the order env prints in.
  std::sort(env.begin(), env.end());
  const std::vector<std::string> expected = {
      "LANG=C.UTF-8", "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
      "QEM_ROOT=" + dir_};
  std::vector<std::string> passed;
  for (const std::string& line : env) {
    // Locale categories, TZ and LANGUAGE may pass through whatever the runner has set, so they are
    // dropped, leaving only the three expected variables.
    if (line.rfind("LC_", 0) != 0 && line.rfind("TZ=", 0) != 0 && line.rfind("LANGUAGE=", 0) != 0) {
      passed.push_back(line);
    }
  }
  EXPECT_EQ(passed, expected);
}

TEST_F(ProcessTest, AChildDoesNotKeepTheUpdateMarkerAlive) {
  setenv("QEM_ROOT", dir_.c_str(), 1);
  auto marker = Event::CreateExclusive(439564237);
  ASSERT_NE(marker, nullptr);
  // The child sleeps a second and is not waited for, so it is normally still alive when the marker
  // is released.
  RunProcess({"sleep", "1"}, false);
  marker.reset();
  // If the child had inherited the lock, the marker would still exist after the parent's reset.
  EXPECT_FALSE(Event::Exists(439564237)) << "the child inherited the lock";
  unsetenv("QEM_ROOT");
}

}  // namespace
