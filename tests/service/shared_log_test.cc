// The daemon and command-line runs write one log: whoever rotates it, the
// daemon's next lines are in qem.log, and no file passes the limit; nothing
// that holds the log's lock or takes the place of the log, its lock or its
// folder holds a run up or is written through.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "../http/http_test_client.h"
#include "../support/child_process.h"
#include "../support/full_file_system.h"
#include "../support/lost_lines.h"
#include "../support/occurrences.h"
#include "../support/stopped_turn_holder.h"
#include "platform/basic_xml_config.h"
#include "platform/keyed_file.h"
#include "platform/log_turns.h"
#include "platform/logger.h"
#include "platform/unique_fd.h"
#include "program_fixture.h"

namespace {

using namespace programtest;

class SharedLogTest : public DaemonTest {
 protected:
  std::string LogDir() const { return root_ + "/var/log/qem"; }
  std::string LogPath() const { return LogDir() + "/qem.log"; }

  // A daemon configuration whose every log line begins with the pid of the
  // process that wrote it, and whose update runs fail at once (nothing
  // listens at the update server's port).
  void WriteConfigForRuns() {
    WriteDaemonConfig("http://127.0.0.1:" + std::to_string(testsupport::FreePort()));
    BasicXmlConfig config(ConfigPath(), true);
    config.manual_set("general", "log_format_string", "%p %m");
    config.saveToFile();
    SelectPlainFiles();
  }

  // The lines of the log that the process `pid` wrote and that hold `text`.
  int LinesOf(pid_t pid, const std::string& text) const {
    return testsupport::Occurrences("\n" + Log(), "\n" + std::to_string(pid) + " " + text);
  }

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

// Whatever holds the log's lock or takes its place, an update run passed to
// the daemon and the daemon's stop finish promptly, and a lock that cannot
// be used is named once by the daemon (one that root may replace, once
// replaced).
TEST_F(SharedLogTest, ARunThroughTheDaemonAndItsStopArePromptWhateverHoldsTheLock) {
  struct Case {
    const char* what;
    // Puts something at the lock's place; returns a process to kill at
    // the end, or 0.
    std::function<pid_t(const std::string& lock)> place;
    const char* named;  // what the daemon's log says once
  };
  // A process that holds a read lock on the whole lock file, and stops, as
  // a command-line run stopped with Ctrl-Z in the middle of a line would, or
  // anyone who may open the file.
  const auto stoppedReader = [](const std::string& lock) {
    return testsupport::RunStoppedChild([&] {
      const int fd = open(lock.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || !keyed_file::TryLockRange(fd, F_RDLCK, 0, 0)) _exit(1);
      raise(SIGSTOP);
    });
  };
  const Case cases[] = {
      {"the turn held by a stopped writer",
       [&](const std::string&) { return testsupport::RunStoppedTurnHolder(LogDir()); },
       "was held by another process for longer than"},
      {"a FIFO",
       [](const std::string& lock) {
         EXPECT_EQ(mkfifo(lock.c_str(), 0600), 0);
         return pid_t{0};
       },
       "is not used (it is no regular file)"},
      {"another user's file that its owner holds",
       [&](const std::string& lock) {
         testsupport::WriteText(lock, "");
         EXPECT_EQ(chown(lock.c_str(), testsupport::kNobody, testsupport::kNobody), 0);
         return stoppedReader(lock);
       },
       "is replaced by a new one that only its owner may open, since the old one could not be "
       "used (it belongs to user 65534)"},
      {"a file that others may read, held by one of them",
       [&](const std::string& lock) {
         testsupport::WriteText(lock, "");
         EXPECT_EQ(chmod(lock.c_str(), 0644), 0);
         return stoppedReader(lock);
       },
       "is replaced by a new one that only its owner may open, since the old one could not be "
       "used (others may open and lock it (mode 0644))"},
  };
  if (!testsupport::CanActAsOtherUsers()) GTEST_SKIP() << "needs root to chown the lock file";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root_ + "/var");
    fs::create_directories(LogDir());
    WriteConfigForRuns();
    const pid_t held = c.place(LogPath() + ".lock");
    const Reaper holder{held};
    const pid_t daemon = StartDaemon();
    ASSERT_GT(daemon, 0);
    Reaper reaper{daemon};
    const Result run = Run({"--get_updates"}, "", "timeout 60");
    EXPECT_NE(run.err.find("Connection refused"), std::string::npos) << run.err;
    kill(daemon, SIGTERM);
    // The stop itself waits a second for the management sessions. (Ended
    // is what counts: a sanitizer may make the status its own.)
    EXPECT_NE(testsupport::AwaitExit(daemon, std::chrono::seconds(10)), -1);
    reaper.pid = 0;  // reaped
    EXPECT_EQ(LinesOf(daemon, "Service stopped"), 1) << Log();
    EXPECT_EQ(LinesOf(daemon, std::string("The lock file ") + LogPath() + ".lock"), 1) << Log();
    EXPECT_NE(Log().find(c.named), std::string::npos) << Log();
  }
}

// A symbolic link in the log's place is never written through: the daemon
// does not start, saying so in one line that names the log; a command-line
// run goes on, its log lines on stderr after one line that says why. One put
// there while the daemon runs leaves the daemon writing the file that had
// the name.
TEST_F(SharedLogTest, ALinkInTheLogsPlaceIsNotWrittenThrough) {
  const std::string target = root_ + "/target";
  testsupport::WriteText(target, "untouched\n");
  WriteConfigForRuns();
  fs::create_directories(LogDir());
  fs::create_symlink(target, LogPath());
  const Result refused = Run({}, "", "timeout 60");
  EXPECT_NE(refused.status, 0);
  EXPECT_EQ(refused.err, "qem: Cannot open the log file \"" + LogPath() +
                             "\": a symbolic link is on the way, and none is followed here\n");
  const Result run = Run({"--log_products"}, "", "timeout 60");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err.rfind("qem: The log file " + LogPath() +
                              " cannot be opened (a symbolic link is on the way, and none is "
                              "followed here): this run writes its log lines to the standard "
                              "error output.\n",
                          0),
            0u)
      << run.err;
  EXPECT_NE(run.err.find("--log_products"), std::string::npos) << run.err;
  EXPECT_EQ(ReadAll(target), "untouched\n");
  EXPECT_TRUE(fs::is_symlink(LogPath()));
  fs::remove(LogPath());
  const pid_t daemon = StartDaemon();
  ASSERT_GT(daemon, 0);
  Reaper reaper{daemon};
  const std::string moved = LogDir() + "/moved.log";
  fs::rename(LogPath(), moved);
  fs::create_symlink(target, LogPath());
  kill(daemon, SIGTERM);
  EXPECT_NE(testsupport::AwaitExit(daemon), -1);
  reaper.pid = 0;  // reaped
  EXPECT_EQ(ReadAll(target), "untouched\n");
  const std::string kept = ReadAll(moved);
  EXPECT_EQ(testsupport::Occurrences(kept, "cannot be opened anew"), 1) << kept;
  EXPECT_NE(kept.find(std::to_string(daemon) + " Service stopped"), std::string::npos) << kept;
}

// What keeps the log from opening once "qem start" has started the daemon (a
// FIFO in the place of qem.log, qem.log removed from a folder without a
// free inode, or a file, a FIFO or a link that loops or leads to a file in
// the place of the log folder) keeps no command from its work: each writes
// its log lines to stderr after one line that says why, a setting is saved,
// and "qem stop" stops the daemon. A daemon's start is refused then, in one
// line that names the log it could not open.
TEST_F(SharedLogTest, EveryCommandWorksWhileTheLogCannotBeOpened) {
  if (fs::exists("/run/systemd/system")) GTEST_SKIP() << "systemd runs here";
  // The log folder the daemon opened goes aside, and `make` puts something
  // else in its place.
  const auto replaceFolder = [&](const std::function<void()>& make) {
    return [&, make] {
      fs::rename(LogDir(), LogDir() + ".held");
      make();
    };
  };
  const std::string folderNotADirectory =
      "Cannot open the directory \"" + LogDir() + "\": Not a directory";
  struct Case {
    const char* what;
    bool ownDisk;  // the log folder is a small file system of its own
    std::function<void()> place;
    const char* log;  // the log that cannot be opened
    std::string problem;
  };
  const Case cases[] = {
      {"a FIFO in the place of qem.log", false,
       [&] {
         fs::remove(LogPath());
         ASSERT_EQ(mkfifo(LogPath().c_str(), 0600), 0);
       },
       "qem.log", "it is no regular file"},
      {"qem.log removed from a folder without a free inode", true,
       [&] {
         fs::create_directories(LogDir() + "/fill");
         ASSERT_TRUE(testsupport::FullFileSystem::FillInodes(LogDir() + "/fill/"));
         fs::remove(LogPath());
       },
       "qem.log", "No space left on device"},
      {"a file in the place of the log folder", false,
       replaceFolder([&] { testsupport::WriteText(LogDir(), "a file\n"); }), "qem_boot.log",
       folderNotADirectory},
      {"a FIFO in the place of the log folder", false,
       replaceFolder([&] { ASSERT_EQ(mkfifo(LogDir().c_str(), 0600), 0); }), "qem_boot.log",
       folderNotADirectory},
      {"a link that loops in the place of the log folder", false,
       replaceFolder([&] { fs::create_symlink("qem", LogDir()); }), "qem_boot.log",
       "Cannot resolve \"" + LogDir() + "\": Too many levels of symbolic links"},
      {"a link to a file in the place of the log folder", false,
       replaceFolder([&] {
         testsupport::WriteText(root_ + "/var/log/file", "a file\n");
         fs::create_symlink("file", LogDir());
       }),
       "qem_boot.log", "Cannot open the directory \"" + root_ + "/var/log/file\": Not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root_ + "/var");
    fs::create_directories(LogDir());
    std::optional<testsupport::FullFileSystem> disk;
    if (c.ownDisk) {
      disk.emplace(LogDir(), "4m", 64);
      if (!disk->mounted()) GTEST_SKIP() << disk->why();
    }
    WriteConfigForRuns();
    const Result started = Run({"start"}, "", "timeout 60");
    ASSERT_EQ(started.status, 0) << started.err;
    const Reaper reaper{std::atoi(ReadAll(root_ + "/run/qem/qem.pid").c_str())};
    ASSERT_GT(reaper.pid, 0);
    c.place();
    const std::string log = LogDir() + "/" + c.log;
    const std::string why = "qem: The log file " + log + " cannot be opened (" + c.problem +
                            "): this run writes its log lines to the standard error output.\n";
    const Result set = Run({"--log_level=debug"}, "", "timeout 60");
    EXPECT_EQ(set.status, 0) << set.err;
    EXPECT_EQ(set.err.rfind(why, 0), 0u) << set.err;
    EXPECT_NE(set.err.find("--log_level=debug"), std::string::npos) << set.err;
    EXPECT_EQ(Key("general", "log_level"), "debug");
    // While the daemon holds the removed qem.log, whose inode it frees as
    // it ends.
    const Result refused = Run({}, "", "timeout 60");
    EXPECT_NE(refused.status, 0);
    EXPECT_EQ(refused.err, "qem: Cannot open the log file \"" + log + "\": " + c.problem + "\n");
    const Result stopped = Run({"stop"}, "", "timeout 60");
    EXPECT_EQ(stopped.status, 0) << stopped.err;
    EXPECT_EQ(stopped.err.rfind(why, 0), 0u) << stopped.err;
    // Only a daemon that ended in order removes its pid file.
    EXPECT_FALSE(fs::exists(root_ + "/run/qem/qem.pid"));
  }
}

// A daemon started by "qem start", whose stderr goes nowhere, and whose log
// was removed with a FIFO put in its place for a while: the first line that
// a file takes again is preceded by one that counts the lines no file took,
// and every other line is in the files.
TEST_F(SharedLogTest, ADaemonCountsTheLinesNoFileTookInTheNextFileThatTakesLines) {
  if (fs::exists("/run/systemd/system")) GTEST_SKIP() << "systemd runs here";
  WriteConfigForRuns();
  const int port = testsupport::FreePort();
  ServeTrees(port, testsupport::FreePort());
  fs::create_directories(root_ + "/www/release");
  fs::create_directories(LogDir());
  const Result started = Run({"start"}, "", "timeout 60");
  ASSERT_EQ(started.status, 0) << started.err;
  const Reaper reaper{std::atoi(ReadAll(root_ + "/run/qem/qem.pid").c_str())};
  ASSERT_GT(reaper.pid, 0);
  // Each request logs the path it asks for (at the level trace) before its
  // answer comes.
  const auto request = [&](const std::string& name) {
    EXPECT_EQ(http_test::Served(static_cast<uint16_t>(port), "/" + name).rfind("HTTP/1.1 404", 0),
              0u)
        << name;
  };
  const auto logged = [](const std::string& text, const std::string& name) {
    const std::string tail = "/" + name;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      if (line.find("File requested: ") != std::string::npos && line.size() > tail.size() &&
          line.compare(line.size() - tail.size(), tail.size(), tail) == 0) {
        return true;
      }
    }
    return false;
  };
  for (int i = 0; i < 5; ++i) request("before-" + std::to_string(i));
  // Removed while the test keeps it open, to read what went there.
  const UniqueFd removed(open(LogPath().c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(removed.valid());
  fs::remove(LogPath());
  ASSERT_EQ(mkfifo(LogPath().c_str(), 0600), 0);
  const auto readRemoved = [&] {
    return ReadAll("/proc/self/fd/" + std::to_string(removed.get()));
  };
  // Requests until one's line is not in the removed file: the daemon has
  // looked at the log's name since, and no file takes its lines.
  int gaps = 0;
  ASSERT_TRUE(testsupport::Eventually([&] {
    const std::string name = "gap-" + std::to_string(gaps++);
    request(name);
    return !logged(readRemoved(), name);
  }));
  for (int i = 0; i < 5; ++i) request("gap-" + std::to_string(gaps++));
  fs::remove(LogPath());
  int afters = 0;
  ASSERT_TRUE(testsupport::Eventually([&] {
    const std::string name = "after-" + std::to_string(afters++);
    request(name);
    return logged(Log(), name);
  }));
  const Result stopped = Run({"stop"}, "", "timeout 60");
  ASSERT_EQ(stopped.status, 0) << stopped.err;
  std::string files = readRemoved();
  for (const auto& entry : fs::directory_iterator(LogDir())) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("qem.log", 0) == 0 && name != "qem.log.lock") files += ReadAll(entry.path());
  }
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(logged(files, "before-" + std::to_string(i))) << i;
  for (int i = 0; i < afters; ++i) EXPECT_TRUE(logged(files, "after-" + std::to_string(i))) << i;
  int missing = 0;
  for (int i = 0; i < gaps; ++i) missing += logged(files, "gap-" + std::to_string(i)) ? 0 : 1;
  EXPECT_GE(missing, 6);
  // The first line of the new file.
  const std::vector<std::string> log = Lines("qem.log");
  ASSERT_FALSE(log.empty());
  const std::string daemon = std::to_string(reaper.pid) + " ";
  ASSERT_EQ(log[0].rfind(daemon, 0), 0u) << log[0];
  EXPECT_GE(testsupport::CountedLostLines(log[0].substr(daemon.size())), missing) << log[0];
  EXPECT_EQ(testsupport::Occurrences(files, "could not be written to the log"), 1) << files;
}

// The boot log, which takes what fails before qem.log is open (here the
// daemon's start, refused for a link in the place of qem.log), keeps its
// bound however many runs fail: at its limit it becomes qem_boot.log.1, in
// the place of the one before.
TEST_F(SharedLogTest, TheBootLogKeepsItsBound) {
  WriteConfigForRuns();
  fs::create_directories(LogDir());
  fs::create_symlink(root_ + "/target", LogPath());
  const std::string boot = LogDir() + "/qem_boot.log";
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::string full;
    for (int i = 0; full.size() + 64 <= kBootLogMaxSize; ++i) {
      full += "round " + std::to_string(round) + ", line " + std::to_string(i) + " of a start\n";
    }
    testsupport::WriteText(boot, full);
    EXPECT_NE(Run({}, "", "timeout 60").status, 0);
    EXPECT_EQ(ReadAll(boot + ".1"), full);
    const std::string failed = ReadAll(boot);
    EXPECT_NE(failed.find("Cannot open the log file"), std::string::npos) << failed;
    EXPECT_LT(failed.size(), 4096u) << failed;
    EXPECT_FALSE(fs::exists(boot + ".2"));
  }
}

// A qem.log and a qem_boot.log with a second name (a hard link, as a backup
// tool makes) keep neither the daemon from starting, serving and stopping
// nor a command from running: the first run moves each aside once, as it
// was, and begins a new one, and no run writes through the linked files.
TEST_F(SharedLogTest, ALogWithASecondNameStopsNoRun) {
  if (fs::exists("/run/systemd/system")) GTEST_SKIP() << "systemd runs here";
  WriteConfigForRuns();
  const int httpPort = testsupport::FreePort();
  {
    BasicXmlConfig config(ConfigPath(), true);
    config.manual_set("qem.communication", "http_server_enable", "true");
    config.manual_set("qem.communication", "http_server_ip", "127.0.0.1");
    config.manual_set("qem.communication", "http_server_port", std::to_string(httpPort));
    config.manual_set("qem.communication", "http_server_port_test",
                      std::to_string(testsupport::FreePort()));
    config.saveToFile();
  }
  fs::create_directories(root_ + "/www/release");
  testsupport::WriteText(root_ + "/www/release/served.txt", "served\n");
  fs::create_directories(LogDir());
  fs::create_directories(root_ + "/backup");
  const std::string logs[] = {"qem.log", "qem_boot.log"};
  for (const std::string& name : logs) {
    testsupport::WriteText(LogDir() + "/" + name, "a line of the last run of " + name + "\n");
    fs::create_hard_link(LogDir() + "/" + name, root_ + "/backup/" + name);
  }
  const Result started = Run({"start"}, "", "timeout 60");
  ASSERT_EQ(started.status, 0) << started.err;
  const Reaper reaper{std::atoi(ReadAll(root_ + "/run/qem/qem.pid").c_str())};
  ASSERT_GT(reaper.pid, 0);
  EXPECT_EQ(http_test::Served(static_cast<uint16_t>(httpPort), "/served.txt"), "served\n");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--log_products"}, std::vector<std::string>{"--log_level=info"},
        std::vector<std::string>{"stop"}}) {
    SCOPED_TRACE(args[0]);
    const Result r = Run(args, "", "timeout 60");
    EXPECT_EQ(r.status, 0) << r.err;
  }
  // Only a daemon that ended in order removes its pid file.
  EXPECT_FALSE(fs::exists(root_ + "/run/qem/qem.pid"));
  EXPECT_EQ(LinesOf(reaper.pid, "Service stopped"), 1) << Log();
  for (const std::string& name : logs) {
    SCOPED_TRACE(name);
    const std::string path = LogDir() + "/" + name;
    EXPECT_EQ(ReadAll(root_ + "/backup/" + name), "a line of the last run of " + name + "\n");
    EXPECT_TRUE(fs::equivalent(path + ".1", root_ + "/backup/" + name));
    EXPECT_EQ(fs::hard_link_count(path), 1u);
    EXPECT_EQ(testsupport::Occurrences(ReadAll(path), "The log " + path + " had 2 names"), 1)
        << ReadAll(path);
  }
}

// The log's settings are read before the log they configure is open. One
// that its key does not take is named in qem.log once, by the daemon's
// start; a command-line run names it on its terminal instead, however often
// it runs, and the boot log never does.
TEST_F(SharedLogTest, ALogSettingItsKeyDoesNotTakeIsLoggedOnceByTheDaemonsStart) {
  WriteDaemonConfig();
  {
    BasicXmlConfig config(ConfigPath(), true);
    config.manual_set("general", "log_max_size", "12abc");
    config.manual_set("general", "log_backup_count", "x");
    config.saveToFile();
  }
  const std::string warnings[] = {
      "Configuration value \"12abc\" of \"log_max_size\" in section \"general\" is not a whole "
      "number of KiB from 0 to 2097151; the default, 1024, is used",
      "Configuration value \"x\" of \"log_backup_count\" in section \"general\" is not a whole "
      "number of backup files from 0 to 1000; the default, 10, is used",
  };
  for (int run = 0; run < 2; ++run) {
    const Result r = Run({"--log_products"});
    EXPECT_EQ(r.status, 0) << r.err;
    for (const std::string& warning : warnings) {
      EXPECT_EQ(testsupport::Occurrences(r.err, "qem: warning: " + warning + "\n"), 1) << r.err;
    }
  }
  const pid_t daemon = StartDaemon();
  ASSERT_GT(daemon, 0);
  Reaper reaper{daemon};
  EXPECT_EQ(Run({"--log_products"}).status, 0);
  kill(daemon, SIGTERM);
  EXPECT_NE(testsupport::AwaitExit(daemon), -1);
  reaper.pid = 0;  // reaped
  const std::string log = Log();
  const std::string bootLog = ReadAll(LogDir() + "/qem_boot.log");
  for (const std::string& warning : warnings) {
    EXPECT_EQ(testsupport::Occurrences(log, warning), 1) << log;
    EXPECT_EQ(testsupport::Occurrences(bootLog, warning), 0) << bootLog;
  }
}

// A log folder that others may write holds no log: the daemon does not
// start, saying why in one line; a command-line run goes on, its log lines on
// stderr after one line that says why; nothing is written into the folder.
TEST_F(SharedLogTest, ALogFolderOthersMayWriteIsRefusedToTheDaemonOnly) {
  WriteConfigForRuns();
  fs::create_directories(LogDir());
  fs::permissions(LogDir(), fs::perms(0777));
  const std::string folder = "The log folder " + LogDir();
  const Result daemon = Run({}, "", "timeout 60");
  EXPECT_NE(daemon.status, 0);
  EXPECT_EQ(daemon.err, "qem: " + folder +
                            " is refused, since users other than root and the daemon's user could "
                            "change it: " +
                            LogDir() + " may be written by others (mode 0777)\n");
  const Result run = Run({"--log_products"}, "", "timeout 60");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err.rfind("qem: " + folder + " is not used", 0), 0u) << run.err;
  EXPECT_NE(run.err.find("--log_products"), std::string::npos) << run.err;
  EXPECT_TRUE(fs::is_empty(LogDir()));
}

}  // namespace
