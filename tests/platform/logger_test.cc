// Tests of CQXLogger: rotation under concurrent writers, line format,
// escaping, append flag and levels, on real files.
#include "platform/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../support/child_process.h"
#include "../support/eventually.h"
#include "../support/other_user.h"
#include "../support/scratch_dir.h"
#include "../support/stopped_turn_holder.h"
#include "platform/exception.h"
#include "platform/file_util.h"
#include "platform/log_turns.h"
#include "platform/unique_fd.h"

namespace {

class LoggerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    CQXLogger::instance().Close();
    CQXLogger::instance().SetLevel(kLogInfo);
  }

  static std::vector<std::string> Lines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // The log and its backups in the scratch folder (not the lock file).
  std::vector<std::string> LogFiles() const {
    std::vector<std::string> files;
    for (const std::string& name : GetFiles(root_, "qem.log*")) {
      if (name != "qem.log.lock") files.push_back(name);
    }
    return files;
  }
  void OpenLog(int level, uint64_t maxSize, int backups, const std::string& format,
               bool append = true) {
    CQXLoggerConfiguration config(level);
    config.maxSize = maxSize;
    config.backupCount = backups;
    config.format = format;
    config.append = append;
    CQXLogger::instance().Open(path_, config);
  }

  // Starts a process that opens the log (limit `maxSize`, `backups`, format
  // "%p %m") and writes the lines "w:0" .. "w:(lines-1)", each followed by
  // kPadding; `between` runs after each line. With `asNobody` it runs as
  // testsupport::kNobody (the test runs as root).
  pid_t StartWriter(
      int w, int lines, uint64_t maxSize, int backups, const std::function<void()>& between = [] {},
      bool asNobody = false) {
    return testsupport::RunInChild([=, this] {
      if (asNobody && !testsupport::BecomeNobody()) _exit(1);
      OpenLog(kLogDebug, maxSize, backups, "%p %m");
      for (int i = 0; i < lines; ++i) {
        QEM_LOG(kLogInfo, w << ":" << i << kPadding);
        between();
      }
    });
  }
  // What the log and its backups hold, from writers of StartWriter: how
  // often each of their lines is there, and the logger's own texts by the
  // pid that wrote them, in order.
  struct Written {
    std::map<std::string, int> lines;
    std::map<std::string, std::vector<std::string>> texts;
  };
  Written ReadWritten() const {
    Written written;
    // Oldest first, so that each writer's texts come in the order written.
    std::vector<std::string> files = LogFiles();
    std::sort(files.begin(), files.end(), [](const std::string& a, const std::string& b) {
      return BackupNumber(a) > BackupNumber(b);
    });
    for (const std::string& name : files) {
      for (const std::string& line : Lines(root_ + "/" + name)) {
        const size_t space = line.find(' ');
        const std::string text = line.substr(space + 1);
        if (text.rfind("The ", 0) == 0) {
          written.texts[line.substr(0, space)].push_back(text);
        } else {
          ++written.lines[text];
        }
      }
    }
    return written;
  }
  // Expects the lines of `writers` writers of `lines` lines each to be there
  // once each, and no other.
  static void ExpectEachLineOnce(const Written& written, int writers, int lines) {
    int lost = 0, doubled = 0;
    std::string example;
    for (int w = 0; w < writers; ++w) {
      for (int i = 0; i < lines; ++i) {
        const std::string line = std::to_string(w) + ":" + std::to_string(i);
        const auto found = written.lines.find(line + kPadding);
        const int times = found == written.lines.end() ? 0 : found->second;
        lost += times == 0 ? 1 : 0;
        doubled += times > 1 ? 1 : 0;
        if (times != 1 && example.empty()) example = line;
      }
    }
    EXPECT_EQ(lost, 0) << "lost, e.g. " << example;
    EXPECT_EQ(doubled, 0) << "written twice, e.g. " << example;
    EXPECT_EQ(written.lines.size(), static_cast<size_t>(writers * lines));
  }
  // The most a line of those writers takes in the log.
  static size_t LongestLine(const std::vector<pid_t>& pids, int writers, int lines) {
    const pid_t pid = *std::max_element(pids.begin(), pids.end());
    return std::to_string(pid).size() + 1 + std::to_string(writers - 1).size() + 1 +
           std::to_string(lines - 1).size() + std::string(kPadding).size() + 1;
  }
  // The number of the backup `name` ("qem.log.3": 3), 0 for the log.
  static int BackupNumber(const std::string& name) {
    const size_t dot = name.rfind('.');
    return name == "qem.log" ? 0 : std::stoi(name.substr(dot + 1));
  }

  static constexpr const char* kPadding = " padding-padding-padding";
  testsupport::TempDir scratch_;
  const std::string root_ = scratch_.path();
  const std::string path_ = root_ + "/qem.log";
};

TEST_F(LoggerTest, RotatesAtSizeWithConcurrentWritersAndLosesNoLine) {
  const uint64_t kMaxSize = 4096;
  const int kThreads = 8;
  const int kLinesEach = 400;
  OpenLog(kLogDebug, kMaxSize, 1000, "%m");

  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < kLinesEach; ++i) {
        QEM_LOG(kLogInfo, "writer " << t << " line " << i << " padding-padding-padding");
      }
    });
  }
  for (std::thread& w : writers) w.join();
  CQXLogger::instance().Close();

  std::set<std::string> seen;
  int files = 0;
  for (const std::string& name : LogFiles()) {
    ++files;
    EXPECT_LE(static_cast<uint64_t>(GetFileSize(root_ + "/" + name)), kMaxSize) << name;
    for (const std::string& line : Lines(root_ + "/" + name)) {
      EXPECT_TRUE(seen.insert(line).second) << "duplicate: " << line;
    }
  }
  EXPECT_GT(files, 10);  // it did rotate
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLinesEach));
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLinesEach; ++i) {
      std::string want =
          "writer " + std::to_string(t) + " line " + std::to_string(i) + " padding-padding-padding";
      ASSERT_TRUE(seen.count(want)) << want;
    }
  }
}

// With its lock or without one (a folder in the lock's place), the backups
// are bounded by their count and the newest are kept, in order.
TEST_F(LoggerTest, BackupCountBoundsTheFilesAndKeepsTheNewest) {
  for (const bool locked : {true, false}) {
    SCOPED_TRACE(locked ? "with its lock" : "without a lock");
    RemoveDir(root_, true, true);
    if (!locked) CreateDir(path_ + ".lock", 0700);
    OpenLog(kLogDebug, 100, 2, "%m");
    for (int i = 0; i < 50; ++i) QEM_LOG(kLogInfo, "line " << i << " .....................");
    CQXLogger::instance().Close();
    EXPECT_EQ(LogFiles(), (std::vector<std::string>{"qem.log", "qem.log.1", "qem.log.2"}));
    std::vector<std::string> current = Lines(path_);
    ASSERT_FALSE(current.empty());
    EXPECT_EQ(current.back(), "line 49 .....................");
    // .2 holds the lines just before .1's, .1 those just before the current
    // file's first line.
    int last = 50;
    for (const char* name : {"", ".1", ".2"}) {
      std::vector<std::string> lines = Lines(path_ + name);
      ASSERT_FALSE(lines.empty()) << name;
      int first = -1, end = -1;
      sscanf(lines.front().c_str(), "line %d", &first);
      sscanf(lines.back().c_str(), "line %d", &end);
      if (*name != '\0') {
        EXPECT_EQ(end + 1, last) << name;
      }
      last = first;
    }
  }
}

TEST_F(LoggerTest, NoBackupsStillHoldsTheSizeLimit) {
  OpenLog(kLogDebug, 200, 0, "%m");
  for (int i = 0; i < 100; ++i) QEM_LOG(kLogInfo, "line " << i << " ...............");
  CQXLogger::instance().Close();
  EXPECT_EQ(GetFiles(root_), (std::vector<std::string>{"qem.log", "qem.log.lock"}));
  EXPECT_LE(GetFileSize(path_), 200);
  EXPECT_EQ(Lines(path_).back(), "line 99 ...............");
}

TEST_F(LoggerTest, FormatTokensAndEscaping) {
  struct Case {
    std::string format;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"%l|%L|%n|%m", "hello", "warning|3|42|hello"},
      {"%m", "evil\nFAKE LINE\r\x1b[31m", "evil\\nFAKE LINE\\r\\x1b[31m"},
      {"%%d %s %m", "%d %s %n", "%d %s %d %s %n"},  // the text's own % stays text
      {"100%", "x", "100%"},
      {"[%f]", "x", "[platform/sample.cc]"},
      {"", "x", ""},  // empty format: the default, checked below
  };
  for (const Case& c : cases) {
    OpenLog(kLogDebug, 0, 0, c.format, false);
    CQXLogger::instance().log(kLogWarning, c.text, "/work/main/src/platform/sample.cc", 42);
    CQXLogger::instance().Close();
    std::vector<std::string> lines = Lines(path_);
    ASSERT_EQ(lines.size(), 1u) << c.format;
    if (c.format.empty()) {
      EXPECT_NE(lines[0].find("[warning]"), std::string::npos) << lines[0];
      EXPECT_NE(lines[0].find("x (platform/sample.cc:42)"), std::string::npos) << lines[0];
    } else {
      EXPECT_EQ(lines[0], c.want) << c.format;
    }
  }
}

TEST_F(LoggerTest, LevelsFilterAndAppendFlag) {
  OpenLog(kLogWarning, 0, 0, "%m");
  CQXLogger& log = CQXLogger::instance();
  EXPECT_FALSE(log.isEnabledFor(kLogInfo));
  EXPECT_TRUE(log.isEnabledFor(kLogWarning));
  EXPECT_TRUE(log.isEnabledFor(kLogCritical));
  QEM_LOG(kLogInfo, "dropped");
  QEM_LOG(kLogError, "kept");
  log.Close();
  OpenLog(kLogDebug, 0, 0, "%m", true);
  QEM_LOG(kLogDebug, "appended");
  log.Close();
  EXPECT_EQ(Lines(path_), (std::vector<std::string>{"kept", "appended"}));
  OpenLog(kLogDebug, 0, 0, "%m", false);
  QEM_LOG(kLogDebug, "fresh");
  log.Close();
  EXPECT_EQ(Lines(path_), std::vector<std::string>{"fresh"});
}

TEST_F(LoggerTest, ALogRemovedFromOutsideComesBackWithoutLosingBackups) {
  OpenLog(kLogDebug, 100, 3, "%m");
  for (int i = 0; i < 8; ++i) QEM_LOG(kLogInfo, "before " << i << " ..........");
  std::vector<std::string> backup1 = Lines(path_ + ".1");
  ASSERT_FALSE(backup1.empty());
  RemoveFile(path_);
  for (int i = 0; i < 20; ++i) QEM_LOG(kLogInfo, "after " << i << " ..........");
  CQXLogger::instance().Close();
  ASSERT_TRUE(FileExists(path_));
  EXPECT_EQ(Lines(path_).back(), "after 19 ..........");
  // The rotation after the removal did not push the old backups out early.
  std::vector<std::string> all;
  for (const char* suffix : {".1", ".2", ".3"}) {
    for (const std::string& line : Lines(path_ + suffix)) all.push_back(line);
  }
  EXPECT_GE(all.size(), 6u);
}

// What another process that writes the log does to it meanwhile: the next
// line goes to the file of the name, and no file passes the limit, counting
// what the other process wrote.
TEST_F(LoggerTest, AnotherWritersLinesAreFollowedAtTheNextLine) {
  struct Case {
    const char* what;
    int theirs;                          // lines the other process writes
    std::vector<std::string> wantInLog;  // the lines of qem.log afterwards
  };
  const std::string ours(60, 'o');
  const std::string theirs(60, 't');
  const std::string next = "the line after theirs";
  const Case cases[] = {
      {"rotated by it", 4, {theirs, theirs, next}},
      {"grown by it to near the limit", 2, {next}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RemoveDir(root_, true, true);
    OpenLog(kLogDebug, 200, 5, "%m");
    QEM_LOG(kLogInfo, ours);
    const pid_t other = testsupport::RunInChild([&] {
      OpenLog(kLogDebug, 200, 5, "%m");
      for (int i = 0; i < c.theirs; ++i) QEM_LOG(kLogInfo, theirs);
    });
    ASSERT_EQ(testsupport::AwaitExit(other), 0);
    QEM_LOG(kLogInfo, next);
    CQXLogger::instance().Close();
    EXPECT_EQ(Lines(path_), c.wantInLog);
    size_t lines = 0;
    for (const std::string& name : LogFiles()) {
      EXPECT_LE(GetFileSize(root_ + "/" + name), 200) << name;
      lines += Lines(root_ + "/" + name).size();
    }
    EXPECT_EQ(lines, static_cast<size_t>(c.theirs) + 2);
  }
}

// A log moved or removed by other means (mv, rm) is followed from the first
// line kLogAloneFor later; the lines before went with the moved file, none
// lost or doubled.
TEST_F(LoggerTest, ALogMovedByOtherMeansIsFollowedSoon) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> change;
  };
  const Case cases[] = {
      {"removed", [](const std::string& path) { RemoveFile(path); }},
      {"moved aside",
       [](const std::string& path) {
         ASSERT_EQ(rename(path.c_str(), (path + ".old").c_str()), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RemoveDir(root_, true, true);
    OpenLog(kLogDebug, 1 << 20, 5, "%m");
    QEM_LOG(kLogInfo, "before");
    std::ifstream moved(path_);  // the moved file, however it is named
    c.change(path_);
    int n = 0;
    ASSERT_TRUE(testsupport::Eventually([&] {
      QEM_LOG(kLogInfo, "after " << n++);
      return FileExists(path_);
    }));
    CQXLogger::instance().Close();
    std::vector<std::string> all;
    for (std::string line; std::getline(moved, line);) all.push_back(line);
    for (const std::string& line : Lines(path_)) all.push_back(line);
    std::vector<std::string> want = {"before"};
    for (int i = 0; i < n; ++i) want.push_back("after " + std::to_string(i));
    EXPECT_EQ(all, want);
  }
}

// Whatever takes the log's name, a symbolic link or a FIFO before the log is
// opened or while it is written, or a second name of another file (a hard
// link) while it is written, nothing is written through it, emptied or
// waited on: the open fails naming the log, or the lines go on to the file
// that had the name (a file of two names is moved aside, see
// ALogWithASecondNameIsMovedAsideUnchanged).
TEST_F(LoggerTest, NoLinkFifoOrSecondNameInTheLogsPlaceIsWrittenOrWaitedOn) {
  enum Kind { kLink, kFifo, kSecondName };
  struct Case {
    const char* what;
    bool atOpen;  // in place before the open, else put there after the first line
    Kind kind;
  };
  const std::string target = root_ + "/target";
  const Case cases[] = {
      {"a link at the open", true, kLink},
      {"a FIFO at the open", true, kFifo},
      {"a link put there later", false, kLink},
      {"a FIFO put there later", false, kFifo},
      {"a second name put there later", false, kSecondName},
  };
  const auto place = [&](const Case& c, const std::string& at) {
    switch (c.kind) {
      case kLink:
        return symlink(target.c_str(), at.c_str());
      case kFifo:
        return mkfifo(at.c_str(), 0600);
      case kSecondName:
        return link(target.c_str(), at.c_str());
    }
    return -1;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RemoveDir(root_, true, true);
    testsupport::WriteText(target, "untouched\n");
    if (c.atOpen) {
      ASSERT_EQ(place(c, path_), 0);
    }
    // In a child of its own, so that a wait on the FIFO fails the case
    // instead of holding up the test. Opened to be emptied, as with
    // log_append=false.
    const pid_t writer = testsupport::RunInChild([&] {
      try {
        OpenLog(kLogDebug, 4096, 5, "%m", false);
      } catch (const Exception& e) {
        const bool named = std::string(e.what()).find(path_) != std::string::npos;
        _exit(c.atOpen && named ? 0 : 1);
      }
      if (c.atOpen) _exit(2);
      QEM_LOG(kLogInfo, "first");
      const std::string swapped = root_ + "/swapped";
      if (place(c, swapped) != 0 || rename(swapped.c_str(), path_.c_str()) != 0) _exit(3);
      const auto start = std::chrono::steady_clock::now();
      while (std::chrono::steady_clock::now() - start < 3 * kLogAloneFor) {
        QEM_LOG(kLogInfo, "later");
      }
    });
    ASSERT_EQ(testsupport::AwaitExit(writer), 0);
    EXPECT_EQ(testsupport::ReadAll(target), "untouched\n");
  }
}

// A log file with a second name (a hard link, as a backup tool makes),
// found at the open or given while the log is written, is never written or
// emptied through: it is moved aside as a rotation moves it, a new log
// begun, and the log says so once; the linked file stays as it was. Where
// it cannot be moved, lines go to stderr instead.
TEST_F(LoggerTest, ALogWithASecondNameIsMovedAsideUnchanged) {
  struct Case {
    const char* what;
    bool atOpen;  // linked before the open, else after the first line
    bool append;
    uint64_t maxSize;
    int backups;
    bool blocked;   // a folder with something in it holds qem.log.1
    bool lockless;  // a folder in the lock's place: every line looks
  };
  const Case cases[] = {
      {"at the open", true, true, 4096, 5, false, false},
      {"at an open that empties the log", true, false, 4096, 5, false, false},
      {"at the open, no backups kept", true, true, 4096, 0, false, false},
      {"given while it is written", false, true, 4096, 5, false, false},
      {"given while it is written, without a lock", false, true, 4096, 5, false, true},
      {"given while it is written, no limit and no backups (the boot log)", false, true, 0, 0,
       false, false},
      {"at the open, where it cannot be moved", true, true, 4096, 0, true, false},
  };
  const std::string linked = root_ + "/backup/qem.log";
  const std::string err = root_ + "/stderr";
  const std::string snapshot = root_ + "/snapshot";  // the linked file when it was linked
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RemoveDir(root_, true, true);
    CreateDir(root_ + "/backup");
    if (c.blocked) CreateDir(path_ + ".1/full");
    if (c.lockless) CreateDir(path_ + ".lock");
    if (c.atOpen) {
      testsupport::WriteText(path_, "old line\n");
      ASSERT_EQ(link(path_.c_str(), linked.c_str()), 0);
    }
    const pid_t writer = testsupport::RunInChild([&] {
      if (!freopen(err.c_str(), "w", stderr)) _exit(1);
      OpenLog(kLogDebug, c.maxSize, c.backups, "%m", c.append);
      QEM_LOG(kLogInfo, "first");
      if (!c.atOpen) {
        if (link(path_.c_str(), linked.c_str()) != 0) _exit(2);
        testsupport::WriteText(snapshot, testsupport::ReadAll(linked));
        // The next line looks at the log's name again.
        std::this_thread::sleep_for(kLogAloneFor);
      }
      for (int i = 0; i < 3; ++i) QEM_LOG(kLogInfo, "after " << i);
    });
    ASSERT_EQ(testsupport::AwaitExit(writer), 0);
    if (c.atOpen) testsupport::WriteText(snapshot, "old line\n");
    EXPECT_EQ(testsupport::ReadAll(linked), testsupport::ReadAll(snapshot));
    EXPECT_NE(testsupport::ReadAll(linked).find(c.atOpen ? "old line\n" : "first\n"),
              std::string::npos);
    std::vector<std::string> want = {"after 0", "after 1", "after 2"};
    if (c.atOpen) want.insert(want.begin(), "first");
    std::vector<std::string> lines;
    for (const std::string& line : Lines(c.blocked ? err : path_)) {
      if (line.rfind("The lock file", 0) != 0) lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), want.size() + 1) << testsupport::ReadAll(c.blocked ? err : path_);
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), want);
    struct stat log {
    }, moved{}, link{};
    ASSERT_EQ(stat(linked.c_str(), &link), 0);
    if (c.blocked) {
      EXPECT_EQ(lines[0].rfind("The log " + path_ + " cannot be opened (it has 2 names", 0), 0u)
          << lines[0];
      ASSERT_EQ(stat(path_.c_str(), &log), 0);
      EXPECT_EQ(log.st_ino, link.st_ino);
      continue;
    }
    EXPECT_EQ(lines[0], "The log " + path_ +
                            " had 2 names (a hard link, as a backup tool makes): it was moved "
                            "unchanged to " +
                            path_ + ".1, and a new log begun");
    ASSERT_EQ(stat(path_.c_str(), &log), 0);
    EXPECT_EQ(log.st_nlink, 1u);
    ASSERT_EQ(stat((path_ + ".1").c_str(), &moved), 0);
    EXPECT_EQ(moved.st_ino, link.st_ino);
  }
}

// A folder that users other than root and ours could change holds no log:
// the open is refused, naming the folder and why, and nothing is made there.
TEST_F(LoggerTest, AFolderOthersCouldChangeIsRefused) {
  struct Case {
    const char* what;
    mode_t mode;
    uid_t owner;
    const char* problem;
  };
  const Case cases[] = {
      {"writable by others", 0777, geteuid(), "may be written by others (mode 0777)"},
      {"writable by others though sticky", 01777, geteuid(),
       "may be written by others (mode 1777)"},
      {"another user's", 0755, testsupport::kNobody, "belongs to user 65534"},
  };
  const std::string folder = root_ + "/logs";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.owner != geteuid() && !testsupport::CanActAsOtherUsers()) continue;
    RemoveDir(folder, true);
    CreateDir(folder);
    ASSERT_EQ(chmod(folder.c_str(), c.mode), 0);
    ASSERT_EQ(chown(folder.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
    try {
      CQXLogger::instance().Open(folder + "/qem.log", CQXLoggerConfiguration(kLogInfo));
      ADD_FAILURE() << "opened";
    } catch (const LogFolderRefused& e) {
      EXPECT_EQ(e.folder(), folder);
      EXPECT_NE(e.problem().find(c.problem), std::string::npos) << e.problem();
    }
    EXPECT_TRUE(GetFiles(folder).empty());
  }
}

// Processes that write one log with a size limit at the same time lose no
// line, and rotate once for each full file: no backup is left short by a
// second rotation right behind the first. So also when the lock file was
// removed before the later ones came. No file passes the limit unless the log
// says that a turn could not be had (a writer descheduled with the turn for
// longer than kLogTurnWait, on a loaded machine).
TEST_F(LoggerTest, ProcessesSharingTheLogRotateItTogether) {
  constexpr uint64_t kMaxSize = 2048;
  constexpr int kProcesses = 4;
  constexpr int kLinesEach = 2000;
  struct Case {
    const char* what;
    bool removeLock;  // removed once the first has written, before the others start
  };
  for (const Case c : {Case{"together from the start", false},
                       Case{"the lock file removed before the later writers", true}}) {
    SCOPED_TRACE(c.what);
    RemoveDir(root_, true, true);
    std::vector<pid_t> writers;
    for (int w = 0; w < kProcesses; ++w) {
      // The first is still writing when the others come.
      const bool slow = c.removeLock && w == 0;
      writers.push_back(StartWriter(w, kLinesEach, kMaxSize, 1000, [slow] {
        if (slow) usleep(100);
      }));
      if (slow) {
        ASSERT_TRUE(testsupport::Eventually([&] {
          struct stat st {};
          return stat(path_.c_str(), &st) == 0 && st.st_size > 0;
        }));
        RemoveFile(path_ + ".lock");
      }
    }
    for (const pid_t pid : writers) EXPECT_EQ(testsupport::AwaitExit(pid), 0);
    const Written written = ReadWritten();
    ExpectEachLineOnce(written, kProcesses, kLinesEach);
    const bool turnMissed = !written.texts.empty();
    const size_t longestLine = LongestLine(writers, kProcesses, kLinesEach);
    int backups = 0;
    for (const std::string& name : LogFiles()) {
      const uint64_t size = static_cast<uint64_t>(GetFileSize(root_ + "/" + name));
      EXPECT_TRUE(turnMissed || size <= kMaxSize) << name << " has " << size << " bytes";
      if (name != "qem.log") {
        ++backups;
        EXPECT_GT(size + longestLine, kMaxSize) << name << " was rotated while far from full";
      }
    }
    EXPECT_GT(backups, 10);  // it did rotate
  }
}

// Writers that cannot have the turn, or a lock, whatever holds the turn or
// sits in the lock's place, lose no line and keep the log and each backup
// near the limit: they rotate it by renames that replace no file. Each says
// once what keeps it from the turn; a lock they may replace they replace.
TEST_F(LoggerTest, WritersWithoutTheTurnLoseNoLineAndKeepTheLimit) {
  constexpr uint64_t kMaxSize = 16384;
  constexpr int kBackups = 1000;  // room for every line, however full the backups
  constexpr int kProcesses = 4;
  constexpr int kLinesEach = 4000;
  struct Case {
    const char* what;
    // Keeps the turn or the lock from the writers; returns a process to
    // kill at the end, or 0.
    std::function<pid_t()> place;
    bool asNobody;         // the writers run as another user (needs root)
    const char* lockText;  // what a writer says of the lock file
    bool everyWriter;      // every writer says it (else: those that met it)
    bool replaced;         // the lock file is replaced by one only its owner may open
  };
  const std::string lock = path_ + ".lock";
  const auto lockFile = [&](mode_t mode) {
    testsupport::WriteText(lock, "");
    EXPECT_EQ(chmod(lock.c_str(), mode), 0);
  };
  const Case cases[] = {
      {"the turn held by a stopped writer",
       [&] { return testsupport::RunStoppedTurnHolder(root_); }, false,
       "was held by another process for longer than", true, false},
      {"a folder in the lock file's place",
       [&] {
         CreateDir(lock, 0700);
         return pid_t{0};
       },
       false, "is not used (Is a directory)", true, false},
      {"a lock file others may open, made with the umask 022",
       [&] {
         lockFile(0644);
         return pid_t{0};
       },
       false, "(others may open and lock it (mode 0644))", false, true},
      // A daemon that runs as its own user, and root's lock beside its log.
      {"root's lock file, met by writers of another user",
       [&] {
         EXPECT_EQ(chown(root_.c_str(), testsupport::kNobody, testsupport::kNobody), 0);
         EXPECT_EQ(chmod(root_.c_str(), 0755), 0);
         lockFile(0600);
         return pid_t{0};
       },
       true, "is not used (Permission denied)", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.asNobody && !testsupport::CanActAsOtherUsers()) continue;
    RemoveDir(root_, true, true);
    ASSERT_EQ(chown(root_.c_str(), geteuid(), getegid()), 0);
    ASSERT_EQ(chmod(root_.c_str(), 0700), 0);
    const testsupport::Reaper holder{c.place()};
    ASSERT_GE(holder.pid, 0);
    std::vector<pid_t> writers;
    for (int w = 0; w < kProcesses; ++w) {
      writers.push_back(StartWriter(
          w, kLinesEach, kMaxSize, kBackups, [] {}, c.asNobody));
    }
    for (const pid_t pid : writers) EXPECT_EQ(testsupport::AwaitExit(pid), 0);
    const Written written = ReadWritten();
    ExpectEachLineOnce(written, kProcesses, kLinesEach);
    // A file passes the limit at most by a line of each writer, written as
    // another rotated it (and a text on the lock before it).
    const uint64_t slack = kProcesses * (LongestLine(writers, kProcesses, kLinesEach) + 512);
    int backups = 0;
    for (const std::string& name : LogFiles()) {
      const uint64_t size = static_cast<uint64_t>(GetFileSize(root_ + "/" + name));
      EXPECT_LE(size, kMaxSize + slack) << name;
      backups += name == "qem.log" ? 0 : 1;
    }
    EXPECT_GT(backups, 10);  // it did rotate
    for (const pid_t pid : writers) {
      SCOPED_TRACE(pid);
      const auto found = written.texts.find(std::to_string(pid));
      int said = 0;
      if (found != written.texts.end()) {
        // A wait for the turn that ran out on a loaded machine may be said
        // besides.
        for (const std::string& text : found->second) {
          EXPECT_EQ(text.rfind("The lock file " + lock + " ", 0), 0u) << text;
          said += text.find(c.lockText) != std::string::npos ? 1 : 0;
        }
      }
      EXPECT_LE(said, 1);
      EXPECT_TRUE(!c.everyWriter || said == 1) << "said nothing of the lock file";
    }
    if (c.replaced) {
      struct stat st {};
      ASSERT_EQ(stat(lock.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
  }
}

TEST_F(LoggerTest, FailedOpenKeepsThePreviousFile) {
  OpenLog(kLogDebug, 0, 0, "%m");
  CQXLoggerConfiguration config(kLogDebug);
  EXPECT_THROW(CQXLogger::instance().Open(root_ + "/missing/qem.log", config), Exception);
  EXPECT_EQ(CQXLogger::instance().GetPath(), path_);
  QEM_LOG(kLogInfo, "still here");
  CQXLogger::instance().Close();
  EXPECT_EQ(Lines(path_), std::vector<std::string>{"still here"});
}

TEST(LoggerHelpers, BootLogPathAndLevelNames) {
  EXPECT_EQ(BootLogPath("/var/log/qem/qem.log"), "/var/log/qem/qem_boot.log");
  EXPECT_EQ(BootLogPath("/var/log.d/qem"), "/var/log.d/qem_boot");
  EXPECT_EQ(BootLogPath("qem.log"), "qem_boot.log");
  const char* names[] = {"debug", "trace", "info", "warning", "error", "critical"};
  for (int level = 0; level <= 5; ++level) EXPECT_STREQ(LogLevelName(level), names[level]);
  EXPECT_STREQ(LogLevelName(6), "unknown");
}

}  // namespace

namespace {

// Outside text takes at most the limit in a log line however it is made:
// control characters count as their escapes, and a cut never splits a UTF-8
// sequence.
TEST(CapOutsideTextTest, KeepsAtMostTheLimitAsTheLogWritesIt) {
  const std::string accent = "\xc3\xa9";  // one character in two bytes
  struct Case {
    std::string text;
    std::string kept;  // what comes before the marker; the whole text when not cut
    bool cut;
  };
  const Case cases[] = {
      {.text = std::string(kOutsideTextLimit, 'a'),
       .kept = std::string(kOutsideTextLimit, 'a'),
       .cut = false},
      {.text = std::string(kOutsideTextLimit + 1, 'a'),
       .kept = std::string(kOutsideTextLimit, 'a'),
       .cut = true},
      {.text = std::string(600, '\n'),
       .kept = std::string(kOutsideTextLimit / 2, '\n'),
       .cut = true},
      {.text = std::string(300, '\x01'),
       .kept = std::string(kOutsideTextLimit / 4, '\x01'),
       .cut = true},
      {.text = "a\tb\nc", .kept = "a\tb\nc", .cut = false},
      {.text = std::string(kOutsideTextLimit - 1, 'a') + accent,
       .kept = std::string(kOutsideTextLimit - 1, 'a'),
       .cut = true},
      {.text = std::string(kOutsideTextLimit - 2, 'a') + accent,
       .kept = std::string(kOutsideTextLimit - 2, 'a') + accent,
       .cut = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.size());
    const std::string capped = CapOutsideText(c.text);
    const std::string marker = " [cut, " + std::to_string(c.text.size()) + " bytes in all]";
    EXPECT_EQ(capped, c.cut ? c.kept + marker : c.text);
    EXPECT_LE(EscapeLogText(c.kept).size(), kOutsideTextLimit);
  }
}

}  // namespace
