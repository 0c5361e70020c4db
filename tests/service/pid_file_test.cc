// The program's pid file and background start against what a local user may have planted: a
// runtime folder of another user, a link named like the pid file, and descriptors the invoking
// shell left open.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../support/full_file_system.h"
#include "platform/scope_exit.h"
#include "platform/unique_fd.h"
#include "program_fixture.h"

namespace {

using namespace programtest;

class PidFileTest : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    if (fs::exists("/run/systemd/system")) GTEST_SKIP() << "systemd runs here";
    WriteDaemonConfig();
    // A root-only file that a planted pid file may name.
    fs::create_directories(SecretDir());
    ASSERT_EQ(chmod(SecretDir().c_str(), 0700), 0);
    testsupport::WriteText(Secret(), "root-only content\n");
    ASSERT_EQ(chmod(Secret().c_str(), 0600), 0);
  }

  std::string RuntimeDir() const { return root_ + "/run/qem"; }
  std::string PidPath() const { return RuntimeDir() + "/qem.pid"; }
  std::string SecretDir() const { return root_ + "/secret"; }
  std::string Secret() const { return SecretDir() + "/key.pem"; }

  // The pid in the pid file, 0 when there is none.
  int DaemonPid() const { return std::atoi(ReadAll(PidPath()).c_str()); }

  // Runs "start"; `daemon` is then the daemon it put in the background.
  void StartInBackground(pid_t& daemon) {
    const Result r = Run({"start"});
    ASSERT_EQ(r.status, 0) << r.err;
    daemon = DaemonPid();
    ASSERT_GT(daemon, 0);
  }
};

// However the pid file was planted, neither a daemon in the foreground nor
// "start" truncates or writes what it names, and each says why it refuses.
TEST_F(PidFileTest, APlantedPidFileIsRefusedUntouched) {
  struct Case {
    const char* what;
    uid_t folderOwner;
    bool hardLink;  // else a symbolic link
    const char* says;
  };
  const Case cases[] = {
      {"hard link in another user's folder", 65534, true, "belongs to another user"},
      {"symbolic link in another user's folder", 65534, false, "belongs to another user"},
      {"hard link in the daemon's folder", 0, true, "is not a plain file of this service's own"},
      {"symbolic link in the daemon's folder", 0, false, "Too many levels of symbolic links"},
  };
  for (const Case& c : cases) {
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{}, std::vector<std::string>{"start"}}) {
      SCOPED_TRACE(std::string(c.what) + (command.empty() ? ", foreground" : ", start"));
      fs::remove_all(RuntimeDir());
      fs::create_directories(RuntimeDir());
      ASSERT_EQ(chown(RuntimeDir().c_str(), c.folderOwner, c.folderOwner), 0);
      ASSERT_EQ(chmod(RuntimeDir().c_str(), 0755), 0);
      if (c.hardLink) {
        ASSERT_EQ(link(Secret().c_str(), PidPath().c_str()), 0);
      } else {
        ASSERT_EQ(symlink(Secret().c_str(), PidPath().c_str()), 0);
      }
      // A daemon that did start is ended after 20 s.
      const Result r = Run(command, "timeout -s KILL 20");
      if (r.status == 0 && !command.empty()) Run({"stop"});
      EXPECT_NE(r.status, 0);
      EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
      EXPECT_EQ(ReadAll(Secret()), "root-only content\n");
    }
  }
}

// The process that holds a lock on the file `path` (/proc/locks), 0 when none.
pid_t LockHolder(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream fields(line);
    std::string number, kind, advisory, mode, pid, file;
    fields >> number >> kind >> advisory >> mode >> pid >> file;
    const size_t colon = file.rfind(':');
    if (colon != std::string::npos && file.substr(colon + 1) == std::to_string(st.st_ino)) {
      return static_cast<pid_t>(std::atoi(pid.c_str()));
    }
  }
  return 0;
}

// A pid file that cannot be written (its file system is full) ends the start
// with one line that says so, in the foreground and through "start": a
// daemon running on with an empty pid file that it holds locked would leave
// "stop" waiting for ever. "stop" then answers at once.
TEST_F(PidFileTest, APidFileThatCannotBeWrittenEndsTheStartWithOneLine) {
  const std::string run = root_ + "/run";
  const testsupport::FullFileSystem small(run, "16k");
  if (!small.mounted()) GTEST_SKIP() << small.why();
  ASSERT_EQ(mkdir(RuntimeDir().c_str(), 0700), 0);
  {
    const UniqueFd filler(open((run + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(filler.valid());
    const std::string block(4096, 'x');
    while (write(filler.get(), block.data(), block.size()) > 0) {
    }
    ASSERT_EQ(errno, ENOSPC);
  }
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{}, std::vector<std::string>{"start"}}) {
    SCOPED_TRACE(command.empty() ? "foreground" : "start");
    // A daemon that did start is ended after 20 s (or at once, when
    // "start" put it in the background).
    const Result r = Run(command, "", "timeout -s KILL 20");
    if (const pid_t holder = LockHolder(PidPath()); holder > 0) {
      const Reaper started{holder};
    }
    EXPECT_NE(r.status, 0);
    const std::string line = "Cannot write the pid file " + PidPath() + ": No space left on device";
    EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    const Result stop = Run({"stop"}, "", "timeout -s KILL 20");
    EXPECT_NE(stop.err.find("is not running"), std::string::npos) << stop.err;
  }
}

// "stop" signals only a pid from a pid file that the daemon's own folder
// holds: another user's folder may name any process.
TEST_F(PidFileTest, StopSignalsNoPidFromAnotherUsersFolder) {
  const pid_t victim = fork();
  if (victim == 0) {
    execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    _exit(127);
  }
  Reaper reaper{victim};
  fs::create_directories(RuntimeDir());
  ASSERT_EQ(chown(RuntimeDir().c_str(), 65534, 65534), 0);
  testsupport::WriteText(PidPath(), std::to_string(victim) + "\n");
  // Held as the daemon holds its pid file.
  const UniqueFd held(open(PidPath().c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(flock(held.get(), LOCK_EX), 0);
  // A stop that signalled would wait for the lock for good: 20 s at most.
  const Result r = Run({"stop"}, "timeout -s KILL 20");
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("belongs to another user"), std::string::npos) << r.err;
  EXPECT_EQ(waitpid(victim, nullptr, WNOHANG), 0) << "the process was stopped";
}

// A shell that runs "qem start" with a pipe left open on a descriptor above
// 2 sees the pipe's end once the start has returned: the daemon in the
// background does not hold it. It still runs and answers "stop".
TEST_F(PidFileTest, StartLeavesNoDescriptorOfTheShellInTheDaemon) {
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  UniqueFd readEnd(pipeFds[0]);
  const pid_t invocation = fork();
  if (invocation == 0) {
    // Descriptor 7 without close-on-exec, as a shell leaves it.
    const int null = open("/dev/null", O_RDWR);
    if (dup2(pipeFds[1], 7) != 7 || null < 0 || dup2(null, 0) != 0 || dup2(null, 1) != 1 ||
        dup2(null, 2) != 2) {
      _exit(126);
    }
    execl(Program().c_str(), Program().c_str(), "start", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(pipeFds[1]);
  int status = 0;
  ASSERT_EQ(waitpid(invocation, &status, 0), invocation);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << Log();
  const int daemon = DaemonPid();
  ASSERT_GT(daemon, 0);
  Reaper reaper{daemon};
  pollfd p{readEnd.get(), POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1) << "the daemon holds the shell's pipe";
  char c;
  EXPECT_EQ(read(readEnd.get(), &c, 1), 0);
  EXPECT_EQ(Run({"stop"}).status, 0);
}

// A second copy refused because the daemon runs, in the foreground or
// through "start", leaves the daemon's pid file as it was: "stop" then still
// finds the daemon and ends it.
TEST_F(PidFileTest, ARefusedSecondCopyLeavesTheDaemonStoppable) {
  pid_t daemon = 0;
  ASSERT_NO_FATAL_FAILURE(StartInBackground(daemon));
  Reaper reaper{daemon};
  const std::string before = ReadAll(PidPath());
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{}, std::vector<std::string>{"start"}}) {
    SCOPED_TRACE(command.empty() ? "foreground" : "start");
    // A copy that did start is ended after 20 s.
    const Result r = Run(command, "", "timeout -s KILL 20");
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("already running"), std::string::npos) << r.err;
    EXPECT_EQ(ReadAll(PidPath()), before);
    EXPECT_EQ(LockHolder(PidPath()), daemon);
  }
  const Result r = Run({"stop"}, "", "timeout -s KILL 60");
  EXPECT_EQ(r.status, 0) << r.err;
  // Only a daemon that ended in order removes its pid file.
  EXPECT_FALSE(fs::exists(PidPath()));
}

// A daemon that ends in order leaves nothing in the runtime folder: neither
// its pid file nor the files of the command channel an invocation used, nor
// the marker of an update run; a run of the command line alone leaves none
// either.
TEST_F(PidFileTest, NothingIsLeftInTheRuntimeFolderAfterAStop) {
  SelectPlainFiles();
  const auto names = [this] {
    std::string all;
    for (const auto& entry : fs::directory_iterator(RuntimeDir())) {
      all += entry.path().filename().string() + " ";
    }
    return all;
  };
  pid_t daemon = 0;
  ASSERT_NO_FATAL_FAILURE(StartInBackground(daemon));
  Reaper reaper{daemon};
  Run({"--get_updates"});  // through the channel; the run fails for want of a server
  EXPECT_NE(names(), "");
  const Result r = Run({"stop"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(names(), "");
  Run({"--get_updates"});
  EXPECT_EQ(names(), "");
}

// This test process as the one that adopts the processes its children leave
// behind (a daemon that "start" put in the background), in the place of
// init, for the life of the object.
class AdoptedDaemons {
 public:
  AdoptedDaemons() { adopting_ = prctl(PR_SET_CHILD_SUBREAPER, 1) == 0; }
  ~AdoptedDaemons() { prctl(PR_SET_CHILD_SUBREAPER, 0); }
  bool adopting() const { return adopting_; }

 private:
  bool adopting_ = false;
};

// True once the process `pid` has ended (it may wait to be collected).
bool Ended(pid_t pid) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | WNOHANG) == 0 &&
         info.si_pid == pid;
}

// True when the signal `signal` waits to be taken by the process `pid`
// (one that is stopped, say).
bool Pending(pid_t pid, int signal) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("ShdPnd:", 0) == 0) {
      return (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1) & 1) != 0;
    }
  }
  return false;
}

// "stop" returns once the daemon's process is gone from the system, not
// only ended: its parent (here this test, in init's place) collects it a
// second after its end, as a busy init does, and a script that looks for
// the process after the stop must not find it. A daemon whose parent never
// collects it is said to be left so, in one line, once the stop has waited
// its bound for that.
TEST_F(PidFileTest, StopReturnsOnceTheDaemonsProcessIsGone) {
  const AdoptedDaemons adopted;
  if (!adopted.adopting()) GTEST_SKIP() << "this process cannot adopt the daemon";
  for (const bool collected : {true, false}) {
    SCOPED_TRACE(collected ? "collected a second after its end" : "never collected");
    pid_t daemon = 0;
    ASSERT_NO_FATAL_FAILURE(StartInBackground(daemon));
    Reaper reaper{daemon};
    std::thread parent([&] {
      if (!collected || !testsupport::Eventually([&] { return Ended(daemon); })) return;
      std::this_thread::sleep_for(std::chrono::seconds(1));
      waitpid(daemon, nullptr, 0);
    });
    const Result r =
        Run({"stop"}, collected ? "" : "QEM_TEST_TIME_DIVISOR=1000", "timeout -s KILL 60");
    const bool gone = kill(daemon, 0) != 0 && errno == ESRCH;
    parent.join();
    EXPECT_EQ(r.status, 0) << r.err;
    if (collected) {
      EXPECT_TRUE(gone) << "the daemon's process was still there after the stop";
      EXPECT_EQ(r.err, "");
      reaper.pid = 0;
      continue;
    }
    EXPECT_TRUE(Ended(daemon));
    EXPECT_EQ(r.err, "qem: warning: The service qem (pid " + std::to_string(daemon) +
                         ") has ended, but its parent process has not collected it within 10 s: "
                         "it stays in the process list until then\n");
  }
}

// A daemon that does not end (stopped, as by a debugger): "stop" says so in
// one line, and fails, once Ctrl-C ends its wait or its bound has passed;
// the daemon ends once it runs again.
TEST_F(PidFileTest, StopSaysSoWhenTheDaemonDoesNotEnd) {
  pid_t daemon = 0;
  ASSERT_NO_FATAL_FAILURE(StartInBackground(daemon));
  Reaper reaper{daemon};
  ASSERT_EQ(kill(daemon, SIGSTOP), 0);
  const std::string named = "qem: The service qem (pid " + std::to_string(daemon) + ")";
  // Ctrl-C once the stop signal waits for the stopped daemon: the stop
  // waits for its end by then.
  const std::string err = root_ + "/stop.err";
  const pid_t stop = Launch({"stop"}, stderr, err);
  ASSERT_GT(stop, 0);
  Reaper stopReaper{stop};
  ASSERT_TRUE(testsupport::Eventually([&] { return Pending(daemon, SIGTERM); }));
  ASSERT_EQ(kill(stop, SIGINT), 0);
  EXPECT_EQ(testsupport::AwaitExit(stop), 255);
  stopReaper.pid = 0;
  EXPECT_EQ(ReadAll(err), named + " is still stopping; this command no longer waits for it\n");
  // Killed after 60 s, when it waits on.
  const Result r = Run({"stop"}, "QEM_TEST_TIME_DIVISOR=1000", "timeout -s KILL 60");
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.err, named + " has not ended within 2 h of the stop signal; it still runs\n");
  ASSERT_EQ(kill(daemon, SIGCONT), 0);
  EXPECT_TRUE(testsupport::Eventually([&] { return !fs::exists(PidPath()); })) << Log();
}

}  // namespace
