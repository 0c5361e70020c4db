// Tests of CQXLogger: rotation under concurrent writers, line format,
// escaping, append flag and levels, on real files.
#include "platform/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../support/child_process.h"
#include "../support/eventually.h"
#include "../support/full_file_system.h"
#include "../support/lost_lines.h"
#include "../support/occurrences.h"
#include "../support/other_user.h"
#include "../support/refused_rename.h"
#include "../support/scratch_dir.h"
#include "../support/stopped_turn_holder.h"
#include "platform/exception.h"
#include "platform/file_util.h"
#include "platform/log_turns.h"
#include "platform/unique_fd.h"

namespace {

// How a process of LoggerTest::StartWriter is set up.
struct WriterSetUp {
  std::function<void()> between = [] {};  // runs after each line
  bool asNobody = false;                  // runs as testsupport::kNobody (the test runs as root)
  std::string err;                        // the file its stderr goes to; empty: the test's
  bool refuseNoReplace = false;  // renames that replace no file fail (RefuseRenameNoReplace)
  // A pipe whose writing end the test closes: after its first line the
  // writer waits for that. None when -1.
  std::array<int, 2> gate = {-1, -1};
};

// How LoggerTest::ExpectStderrUntilTheLogCanGoOn writes.
struct Gap {
  bool refuseNoReplace = false;  // renames that replace no file fail (RefuseRenameNoReplace)
  uint64_t limit = 1024;
  int meanwhile = 60;  // lines between `block` and `unblock`
};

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
  // kPadding.
  pid_t StartWriter(int w, int lines, uint64_t maxSize, int backups,
                    const WriterSetUp& setUp = {}) {
    return testsupport::RunInChild([=, this] {
      if (setUp.gate[1] >= 0) close(setUp.gate[1]);
      if (!setUp.err.empty() && !freopen(setUp.err.c_str(), "w", stderr)) _exit(1);
      if (setUp.refuseNoReplace && !testsupport::RefuseRenameNoReplace()) _exit(1);
      if (setUp.asNobody && !testsupport::BecomeNobody()) _exit(1);
      OpenLog(kLogDebug, maxSize, backups, "%p %m");
      for (int i = 0; i < lines; ++i) {
        QEM_LOG(kLogInfo, w << ":" << i << kPadding);
        char byte;
        if (i == 0 && setUp.gate[0] >= 0 && read(setUp.gate[0], &byte, 1) != 0) _exit(1);
        setUp.between();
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
    for (const std::string& name : files) Count(testsupport::ReadAll(root_ + "/" + name), written);
    return written;
  }
  // Adds what `content` holds of writers of StartWriter to `written`.
  static void Count(const std::string& content, Written& written) {
    std::istringstream in(content);
    for (std::string line; std::getline(in, line);) {
      const size_t space = line.find(' ');
      const std::string text = line.substr(space + 1);
      if (text.rfind("The ", 0) == 0) {
        written.texts[line.substr(0, space)].push_back(text);
      } else {
        ++written.lines[text];
      }
    }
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

  // Writers of RunWritersKeepingTheLimit, and their log.
  static constexpr int kWriters = 4;
  static constexpr int kWriterLines = 4000;
  static constexpr uint64_t kWriterLimit = 16384;
  static constexpr int kWriterBackups = 1000;  // room for every line, however full the backups

  // Runs kWriters writers of StartWriter, set up as `setUp` (but for their
  // stderr, which goes to a file of errs_), with kWriterLines lines each and
  // the limit kWriterLimit; `act` runs once the first `before` have each
  // written a line, and the others start after. Expects every line once, in
  // the log's folder (any regular file but the lock), in removed_ or on a
  // writer's stderr; no file past the limit but by a line of each writer
  // (and a text before it); and each writer to say once (`toStderr`), or
  // never, that its lines go to stderr.
  void RunWritersKeepingTheLimit(
      const WriterSetUp& setUp, bool toStderr, int before = kWriters,
      const std::function<void()>& act = [] {}) {
    std::vector<pid_t> writers;
    // The first writers wait after their first line until `act` is done.
    std::array<int, 2> gate{};
    ASSERT_EQ(pipe2(gate.data(), O_CLOEXEC), 0);
    const auto startUpTo = [&](int count) {
      for (int w = static_cast<int>(writers.size()); w < count; ++w) {
        WriterSetUp own = setUp;
        own.err = ErrFile(w);
        if (w < before) own.gate = gate;
        writers.push_back(StartWriter(w, kWriterLines, kWriterLimit, kWriterBackups, own));
      }
    };
    startUpTo(before);
    EXPECT_TRUE(testsupport::Eventually([&] {
      const std::string all = AllWritten(before);
      for (int w = 0; w < before; ++w) {
        if (all.find(" " + std::to_string(w) + ":0" + kPadding + "\n") == std::string::npos) {
          return false;
        }
      }
      return true;
    }));
    act();
    close(gate[0]);
    close(gate[1]);
    startUpTo(kWriters);
    for (const pid_t pid : writers) EXPECT_EQ(testsupport::AwaitExit(pid), 0);
    const uint64_t slack = kWriters * (LongestLine(writers, kWriters, kWriterLines) + 512);
    Written written;
    std::vector<std::pair<std::string, std::string>> files;  // name, content
    for (const std::string& name : GetFiles(root_)) {
      if (name != "qem.log.lock")
        files.emplace_back(name, testsupport::ReadAll(root_ + "/" + name));
    }
    if (removed_.valid()) {
      files.emplace_back("the removed file", ReadRemoved());
      removed_.reset();
    }
    for (const auto& [name, content] : files) {
      EXPECT_LE(content.size(), kWriterLimit + slack) << name;
      Count(content, written);
    }
    for (int w = 0; w < kWriters; ++w) Count(testsupport::ReadAll(ErrFile(w)), written);
    ExpectEachLineOnce(written, kWriters, kWriterLines);
    for (const pid_t pid : writers) {
      int said = 0;
      for (const std::string& text : written.texts[std::to_string(pid)]) {
        said += text.find(kToStderr) != std::string::npos ? 1 : 0;
      }
      EXPECT_EQ(said, toStderr ? 1 : 0)
          << pid << " said: " << testing::PrintToString(written.texts[std::to_string(pid)]);
    }
  }
  // What the writers wrote so far: the log's folder, removed_ and the first
  // `writers` writers' stderr.
  std::string AllWritten(int writers) const {
    std::string all;
    for (const std::string& name : GetFiles(root_)) all += testsupport::ReadAll(root_ + "/" + name);
    if (removed_.valid()) all += ReadRemoved();
    for (int w = 0; w < writers; ++w) all += testsupport::ReadAll(ErrFile(w));
    return all;
  }
  std::string ErrFile(int w) const { return errs_.File("stderr." + std::to_string(w)); }
  std::string ReadRemoved() const {
    return testsupport::ReadAll("/proc/self/fd/" + std::to_string(removed_.get()));
  }

  // Puts what `make` makes at a free name in the log's place, in one
  // exchange while this process holds the turn, so that no rotation meets it
  // half way. The file that had the log's name keeps the other, "held"; with
  // `remove` it loses that too, and is kept open in removed_ to be read.
  void PutInTheLogsPlace(const std::function<int(const char*)>& make, bool remove) {
    const std::string held = root_ + "/held";
    ASSERT_EQ(make(held.c_str()), 0);
    const UniqueFd dir(open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    LogTurns turns(dir.get(), "qem.log.lock", path_ + ".lock");
    ASSERT_TRUE(turns.Take(kLogTurnLongestWait));
    EXPECT_EQ(
        syscall(SYS_renameat2, AT_FDCWD, path_.c_str(), AT_FDCWD, held.c_str(), RENAME_EXCHANGE),
        0);
    if (remove) {
      removed_.reset(open(held.c_str(), O_RDONLY | O_CLOEXEC));
      EXPECT_TRUE(removed_.valid());
      EXPECT_EQ(unlink(held.c_str()), 0);
    }
    turns.Give();
  }

  // One writer with the limit gap.limit writes lines, runs `block` (which
  // leaves the log no way on once its file is full, or no room), writes on,
  // runs `unblock`, and a look later writes more lines. Expects every line
  // once and whole, in the log's folder, in removed_ or on stderr; no file past the limit;
  // the last lines before `unblock` on stderr, which says so once, with
  // `reason`; every line after `unblock` in qem.log, the first of them
  // preceded by one that counts the lines on stderr (and says from when).
  void ExpectStderrUntilTheLogCanGoOn(const std::function<bool()>& block,
                                      const std::function<bool()>& unblock,
                                      const std::string& reason, const Gap& gap = {}) {
    const std::string err = errs_.File("stderr");
    const pid_t writer = testsupport::RunInChild([&] {
      if (!freopen(err.c_str(), "w", stderr)) _exit(1);
      if (gap.refuseNoReplace && !testsupport::RefuseRenameNoReplace()) _exit(1);
      OpenLog(kLogDebug, gap.limit, 3, "%m");
      for (int i = 0; i < 5; ++i) QEM_LOG(kLogInfo, "before " << i << kPadding);
      if (!block()) _exit(2);
      // The next line looks at the log's name again.
      std::this_thread::sleep_for(kLogAloneFor);
      for (int i = 0; i < gap.meanwhile; ++i) QEM_LOG(kLogInfo, "meanwhile " << i << kPadding);
      if (!unblock()) _exit(3);
      std::this_thread::sleep_for(kLogAloneFor);
      for (int i = 0; i < 5; ++i) QEM_LOG(kLogInfo, "after " << i << kPadding);
    });
    ASSERT_EQ(testsupport::AwaitExit(writer), 0);
    std::map<std::string, int> seen;
    const auto count = [&](const std::string& content) {
      std::istringstream in(content);
      for (std::string line; std::getline(in, line);) {
        if (line.rfind("The ", 0) != 0) ++seen[line];
      }
    };
    for (const std::string& name : GetFiles(root_)) {
      if (name == "qem.log.lock") continue;
      EXPECT_LE(static_cast<uint64_t>(GetFileSize(root_ + "/" + name)), gap.limit) << name;
      count(testsupport::ReadAll(root_ + "/" + name));
    }
    if (removed_.valid()) count(ReadRemoved());
    const std::string onStderr = testsupport::ReadAll(err);
    count(onStderr);
    // A part of a line, or two lines glued, would be a line of its own.
    EXPECT_EQ(seen.size(), static_cast<size_t>(10 + gap.meanwhile)) << onStderr;
    for (const auto& [line, times] : seen) EXPECT_EQ(times, 1) << line;
    EXPECT_EQ(testsupport::Occurrences(onStderr, kToStderr), 1) << onStderr;
    EXPECT_NE(onStderr.find(reason + ": " + kToStderr), std::string::npos) << onStderr;
    EXPECT_NE(onStderr.find("meanwhile " + std::to_string(gap.meanwhile - 1)), std::string::npos)
        << onStderr;
    const std::vector<std::string> log = Lines(path_);
    const auto after = std::find(log.begin(), log.end(), std::string("after 0") + kPadding);
    ASSERT_EQ(log.end() - after, 5) << testsupport::ReadAll(path_);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(after[i], "after " + std::to_string(i) + kPadding);
    const auto said = std::find_if(log.begin(), after, [&](const std::string& line) {
      return line.rfind("The last ", 0) == 0;
    });
    ASSERT_NE(said, after) << testsupport::ReadAll(path_);
    // Every line on stderr but the one that says why.
    EXPECT_EQ(testsupport::CountedLostLines(*said), testsupport::Occurrences(onStderr, "\n") - 1)
        << *said;
    for (auto line = said; line != after; ++line) EXPECT_EQ(line->rfind("The ", 0), 0u) << *line;
    EXPECT_EQ(testsupport::Occurrences(AllWritten(0), "The last "), 1);
  }

  // True when this process's children can be made to refuse renames that
  // replace no file (RefuseRenameNoReplace).
  static bool RenamesCanBeRefused() {
    return testsupport::AwaitExit(testsupport::RunInChild([] {
             if (!testsupport::RefuseRenameNoReplace()) _exit(1);
             const bool refused = syscall(SYS_renameat2, AT_FDCWD, "/nonexistent-a", AT_FDCWD,
                                          "/nonexistent-b", RENAME_NOREPLACE) != 0 &&
                                  errno == EINVAL;
             _exit(refused ? 0 : 1);
           })) == 0;
  }

  // What a writer says once when its lines go to stderr.
  static constexpr const char* kToStderr = "lines go to the standard error output until it can";
  static constexpr const char* kPadding = " padding-padding-padding";
  testsupport::TempDir scratch_;
  testsupport::TempDir errs_;  // the writers' stderr, and what the log's folder must not hold
  const std::string root_ = scratch_.path();
  const std::string path_ = root_ + "/qem.log";
  UniqueFd removed_;  // a file of the log removed while it was written, to be read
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
      WriterSetUp setUp;
      setUp.between = [slow] {
        if (slow) usleep(100);
      };
      writers.push_back(StartWriter(w, kLinesEach, kMaxSize, 1000, setUp));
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
      WriterSetUp setUp;
      setUp.asNobody = c.asNobody;
      writers.push_back(StartWriter(w, kLinesEach, kMaxSize, kBackups, setUp));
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

// Whatever takes the log's place while four processes write it (a FIFO, a
// folder, a symbolic link), whether the file they held keeps another name
// or loses its last, they lose no line, write none twice, and keep every
// file within the limit but for a line of each: lines go on to the file
// they held while it has a name and room, then to stderr, said once by
// each. Nothing is written through the link.
TEST_F(LoggerTest, WritersKeepTheLimitWhateverTakesTheLogsPlace) {
  const std::string target = errs_.File("target");
  struct Case {
    const char* what;
    std::function<int(const char*)> make;
    bool remove;  // the file they held loses its last name
  };
  const auto fifo = [](const char* at) { return mkfifo(at, 0600); };
  const auto folder = [](const char* at) { return mkdir(at, 0700); };
  const auto link = [&](const char* at) { return symlink(target.c_str(), at); };
  const Case cases[] = {
      {"a FIFO, the file keeping another name", fifo, false},
      {"a FIFO, the file removed", fifo, true},
      {"a folder, the file keeping another name", folder, false},
      {"a folder, the file removed", folder, true},
      {"a symbolic link, the file keeping another name", link, false},
      {"a symbolic link, the file removed", link, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RemoveDir(root_, true, true);
    testsupport::WriteText(target, "untouched\n");
    RunWritersKeepingTheLimit(WriterSetUp(), true, kWriters,
                              [&] { PutInTheLogsPlace(c.make, c.remove); });
    EXPECT_EQ(testsupport::ReadAll(target), "untouched\n");
  }
}

// A writer whose log has a FIFO in its place sends its lines to stderr once
// the file it held is full, and takes the log up again at the first look
// after the FIFO is gone.
TEST_F(LoggerTest, AWriterGoesBackToTheLogOnceItsPlaceIsFree) {
  const std::string held = root_ + "/held";
  ExpectStderrUntilTheLogCanGoOn(
      [&] {
        return mkfifo(held.c_str(), 0600) == 0 &&
               syscall(SYS_renameat2, AT_FDCWD, path_.c_str(), AT_FDCWD, held.c_str(),
                       RENAME_EXCHANGE) == 0;
      },
      [&] { return unlink(path_.c_str()) == 0; },
      "The log " + path_ +
          " cannot be opened anew (it is no regular file), and the file that had that name has "
          "reached the limit");
}

// While no file can take a line (the log removed, and a FIFO in its place
// or no free inode for a new one; no free block on the disk), the lines go
// to stderr whole, said once; none goes into a file that nobody can read,
// and none is split between a file and stderr, though the disk fills in the
// middle of one. The first line that a file takes again is preceded by one
// that counts them.
TEST_F(LoggerTest, LinesNoFileTakesGoToStderrWholeAndAreCountedInTheLog) {
  const std::string fill = root_ + "/fill";
  struct Case {
    const char* what;
    const char* size;  // of a file system of its own; none when empty
    unsigned inodes;
    std::function<bool()> block;
    std::function<bool()> unblock;
    std::string reason;
    bool removes;  // `block` removes the log, kept in removed_: no later line may go there
    Gap gap;
  };
  const Case cases[] = {
      {"a FIFO in the place of the removed log",
       "",
       0,
       [&] { return unlink(path_.c_str()) == 0 && mkfifo(path_.c_str(), 0600) == 0; },
       [&] { return unlink(path_.c_str()) == 0; },
       "The log " + path_ +
           " cannot be opened anew (it is no regular file), and the file that had that name was "
           "removed",
       true,
       {}},
      {"no free inode for a new log",
       "4m",
       64,
       [&] {
         return mkdir(fill.c_str(), 0700) == 0 &&
                testsupport::FullFileSystem::FillInodes(fill + "/") && unlink(path_.c_str()) == 0;
       },
       [&] { return unlink((fill + "/0").c_str()) == 0; },
       "The log " + path_ +
           " cannot be opened anew (No space left on device), and the file that had that name "
           "was removed",
       true,
       {}},
      // The lines fill the last block of the log, and the one that passes
      // its end is cut short.
      {"no free block",
       "64k",
       0,
       [&] {
         return mkdir(fill.c_str(), 0700) == 0 &&
                testsupport::FullFileSystem::Fill(fill + "/blocks");
       },
       [&] { return unlink((fill + "/blocks").c_str()) == 0; },
       "The log " + path_ + " cannot be written (No space left on device)",
       false,
       {.limit = 1 << 20, .meanwhile = 200}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RemoveDir(root_, true, true);
    std::optional<testsupport::FullFileSystem> disk;
    if (*c.size != '\0') {
      disk.emplace(root_, c.size, c.inodes);
      if (!disk->mounted()) GTEST_SKIP() << disk->why();
    }
    if (c.removes) {
      testsupport::WriteText(path_, "");
      removed_.reset(open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    }
    ExpectStderrUntilTheLogCanGoOn(c.block, c.unblock, c.reason, c.gap);
    // The look that found the log removed came before the first line after.
    if (c.removes) {
      EXPECT_EQ(ReadRemoved().find("meanwhile"), std::string::npos) << ReadRemoved();
    }
    removed_.reset();
  }
}

// On a log that may only be appended to, a line that a full disk cuts short
// leaves its head in the file (it cannot be taken back). Whichever process
// writes next begins its line on a line of its own: the one that cut it,
// one that opens the log after, one that takes turns beside it, one that
// writes alone again once the other has ended, one that measures after a
// write of its own failed, one that opens the log's name anew, and, without
// a limit (no lock file shows the others), one whose next look comes after
// it.
TEST_F(LoggerTest, OnAnAppendOnlyLogNoLineContinuesAnotherWritersPiece) {
  // What happens, in order: a step of writer A or B (opening the log,
  // writing a short line, the long line that the full disk cuts, or ending),
  // or one of the test's.
  enum Act { kOpen, kLine, kLong, kEnd, kFill, kFree, kLook, kAppendOnly, kMoveAside };
  struct Step {
    char who;  // 'A', 'B', or '-' for the test
    Act act;
  };
  struct Case {
    const char* what;
    uint64_t limit;
    std::vector<Step> steps;
  };
  const std::vector<Step> before = {{'A', kOpen}, {'-', kAppendOnly}, {'A', kLine}};
  const auto with = [&](std::vector<Step> steps) {
    steps.insert(steps.begin(), before.begin(), before.end());
    return steps;
  };
  const Case cases[] = {
      {"the writer that cut it", 1 << 20,
       with({{'-', kFill}, {'A', kLong}, {'-', kFree}, {'A', kLine}})},
      {"another that opens the log after the writer that cut it has ended", 1 << 20,
       with({{'-', kFill}, {'A', kLong}, {'-', kFree}, {'A', kEnd}, {'B', kOpen}, {'B', kLine}})},
      {"another beside it, taking turns", 1 << 20,
       with({{'B', kOpen},
             {'B', kLine},
             {'-', kFill},
             {'A', kLong},
             {'-', kFree},
             {'B', kLine},
             {'A', kLine}})},
      {"another that wrote alone, once the writer that cut it has ended",
       1 << 20,
       {{'B', kOpen},
        {'-', kAppendOnly},
        {'B', kLine},
        {'A', kOpen},
        {'A', kLine},
        {'-', kFill},
        {'A', kLong},
        {'-', kFree},
        {'A', kEnd},
        {'B', kLine}}},
      {"another whose line failed on the full disk, without a limit", 0,
       with({{'B', kOpen},
             {'B', kLine},
             {'-', kFill},
             {'A', kLong},
             {'B', kLine},
             {'-', kFree},
             {'B', kLine}})},
      {"another at its next look, without a limit", 0,
       with({{'B', kOpen},
             {'B', kLine},
             {'-', kFill},
             {'A', kLong},
             {'-', kFree},
             {'-', kLook},
             {'B', kLine}})},
      {"another that opens the log's name anew, once the writer that cut it has ended",
       1 << 20,
       {{'B', kOpen},
        {'B', kLine},
        {'-', kMoveAside},
        {'A', kOpen},
        {'-', kAppendOnly},
        {'A', kLine},
        {'-', kFill},
        {'A', kLong},
        {'-', kFree},
        {'A', kEnd},
        {'-', kLook},
        {'B', kLine}}},
  };
  const std::string fill = root_ + "/fill";
  const std::string longText = "long " + std::string(6000, 'x');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RemoveDir(root_, true, true);
    const testsupport::FullFileSystem disk(root_, "64k");
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    std::map<char, std::unique_ptr<testsupport::SteppedChild>> writers;
    std::map<char, int> written;  // the short lines each writer wrote
    for (const char who : {'A', 'B'}) {
      unlink(ErrFile(who).c_str());
      int lines = 0;
      // Run in the writer, each on its own copy of `lines`; in the order of
      // the acts kOpen, kLine and kLong.
      const auto openLog = [&, who] {
        if (!freopen(ErrFile(who).c_str(), "w", stderr)) _exit(1);
        OpenLog(kLogDebug, c.limit, 3, "%m");
      };
      const auto line = [&, who] { QEM_LOG(kLogInfo, who << " " << lines++); };
      const auto cut = [&] { QEM_LOG(kLogInfo, longText); };
      writers[who] = std::make_unique<testsupport::SteppedChild>(
          std::vector<std::function<void()>>{openLog, line, cut});
    }
    for (const Step& step : c.steps) {
      if (step.who != '-') {
        if (step.act == kEnd) {
          EXPECT_EQ(writers[step.who]->Finish(), 0);
          writers.erase(step.who);
          continue;
        }
        ASSERT_TRUE(writers[step.who]->Step(step.act)) << step.who << " " << step.act;
        if (step.act == kLine) ++written[step.who];
        continue;
      }
      switch (step.act) {
        case kFill:
          ASSERT_TRUE(testsupport::FullFileSystem::Fill(fill));
          break;
        case kFree:
          ASSERT_EQ(unlink(fill.c_str()), 0);
          break;
        case kLook:  // the writers' next lines look at the log again
          std::this_thread::sleep_for(kLogAloneFor);
          break;
        case kAppendOnly: {
          const UniqueFd log(open(path_.c_str(), O_RDONLY | O_CLOEXEC));
          int flags = 0;
          ASSERT_EQ(ioctl(log.get(), FS_IOC_GETFLAGS, &flags), 0) << strerror(errno);
          flags |= FS_APPEND_FL;
          ASSERT_EQ(ioctl(log.get(), FS_IOC_SETFLAGS, &flags), 0) << strerror(errno);
          break;
        }
        case kMoveAside:
          ASSERT_EQ(rename(path_.c_str(), (root_ + "/held").c_str()), 0);
          break;
        default:
          FAIL() << "no step of the test: " << step.act;
      }
    }
    for (auto& [who, writer] : writers) EXPECT_EQ(writer->Finish(), 0) << who;
    // Every line whole once, in the log or on stderr, but for the head of
    // the long line that the full disk cut, on a line of its own in the log.
    std::map<std::string, int> seen;
    int heads = 0;
    std::string all;
    for (const std::string& name : GetFiles(root_)) {
      if (name != "qem.log.lock" && name != "fill") all += testsupport::ReadAll(root_ + "/" + name);
    }
    std::istringstream in(all + testsupport::ReadAll(ErrFile('A')) +
                          testsupport::ReadAll(ErrFile('B')));
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("The ", 0) == 0) continue;
      if (line.size() < longText.size() && longText.rfind(line, 0) == 0) {
        ++heads;
      } else {
        ++seen[line];
      }
    }
    EXPECT_EQ(heads, 1) << all;
    std::map<std::string, int> want{{longText, 1}};
    for (const auto& [who, lines] : written) {
      for (int i = 0; i < lines; ++i) want[std::string(1, who) + " " + std::to_string(i)] = 1;
    }
    EXPECT_EQ(seen, want) << all;
  }
}

// Where the file system renames only by replacing, writers that cannot have
// the turn (the lock a folder, or its turn held by a stopped writer) cannot
// rotate the log: once it is full their lines go to stderr, said once by
// each, none lost or written twice, and no file passes the limit but by a
// line of each. With the turn they rotate it, by replacing. One whose lock
// comes back takes the log up again.
TEST_F(LoggerTest, WhereRenamesMustReplaceWritersWithoutTheTurnKeepTheLimit) {
  if (!RenamesCanBeRefused()) {
    GTEST_SKIP() << "no seccomp filter can make renames that replace no file fail here";
  }
  const std::string lock = path_ + ".lock";
  struct Case {
    const char* what;
    std::function<pid_t()> place;  // returns a process to kill at the end, or 0
    bool withoutTurn;
  };
  const Case cases[] = {
      {"a folder in the lock file's place",
       [&] {
         CreateDir(lock, 0700);
         return pid_t{0};
       },
       true},
      {"the turn held by a stopped writer",
       [&] { return testsupport::RunStoppedTurnHolder(root_); }, true},
      {"with the turn", [] { return pid_t{0}; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RemoveDir(root_, true, true);
    const testsupport::Reaper holder{c.place()};
    ASSERT_GE(holder.pid, 0);
    WriterSetUp refusing;
    refusing.refuseNoReplace = true;
    RunWritersKeepingTheLimit(refusing, c.withoutTurn);
    const size_t files = LogFiles().size();
    EXPECT_TRUE(c.withoutTurn ? files == 1 : files > 10) << files << " files";
  }
  SCOPED_TRACE("the lock back");
  RemoveDir(root_, true, true);
  CreateDir(lock, 0700);
  ExpectStderrUntilTheLogCanGoOn(
      [] { return true; }, [&] { return rmdir(lock.c_str()) == 0; },
      "The log " + path_ +
          " has reached its limit of 1024 bytes and cannot be rotated (its file system renames "
          "only by replacing, which only a process that has the turn may do, and its lock file "
          "cannot be used)",
      {.refuseNoReplace = true});
}

// In a log folder without a free inode no new log can be begun once the
// log is rotated: four writers send their lines to stderr once the file they
// hold is full, said once by each, none lost or written twice, and no file
// passes the limit but by a line of each. A writer takes the log up again
// once an inode is free.
TEST_F(LoggerTest, InAFolderWithoutAFreeInodeWritersKeepTheLimit) {
  // The log and its lock are there, and nothing more can be made.
  const auto fill = [&] {
    testsupport::WriteText(path_, "");
    testsupport::WriteText(path_ + ".lock", "");
    ASSERT_EQ(chmod((path_ + ".lock").c_str(), 0600), 0);
    CreateDir(root_ + "/fill", 0700);
    ASSERT_TRUE(testsupport::FullFileSystem::FillInodes(root_ + "/fill/"));
  };
  {
    const testsupport::FullFileSystem disk(root_, "4m", 64);
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    fill();
    RunWritersKeepingTheLimit(WriterSetUp(), true);
    EXPECT_EQ(LogFiles(), std::vector<std::string>{"qem.log.1"});
  }
  SCOPED_TRACE("an inode freed");
  const testsupport::FullFileSystem disk(root_, "4m", 64);
  ASSERT_TRUE(disk.mounted()) << disk.why();
  fill();
  ExpectStderrUntilTheLogCanGoOn(
      [] { return true; }, [&] { return unlink((root_ + "/fill/0").c_str()) == 0; },
      "The log " + path_ +
          " cannot be opened anew (No space left on device), and the file that had that name has "
          "reached the limit");
}

// A writer that has the lock file to itself counts its lines instead of
// measuring the file. When the lock's owner changes, so that the writers of
// its user that come after cannot use it, it looks at the lock again and
// measures the file before each line as they do: no file passes the limit
// but by a line of each.
TEST_F(LoggerTest, AWriterAloneWithALockOthersCannotUseMeasuresAsTheyDo) {
  if (!testsupport::CanActAsOtherUsers()) GTEST_SKIP() << "needs root, to give the lock away";
  ASSERT_EQ(chown(root_.c_str(), testsupport::kNobody, testsupport::kNobody), 0);
  ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
  const std::string lock = path_ + ".lock";
  WriterSetUp nobody;
  nobody.asNobody = true;
  RunWritersKeepingTheLimit(nobody, false, 1, [&] { EXPECT_EQ(chown(lock.c_str(), 0, 0), 0); });
}

// Processes that open a log with a second name at the same moment move it
// aside once between them, and each goes on in the new log: none sends its
// lines to stderr for a file it found moved already.
TEST_F(LoggerTest, ALogWithASecondNameOpenedByManyAtOnceIsMovedAsideOnce) {
  constexpr int kRounds = 60;
  constexpr int kProcesses = 4;
  const std::string linked = errs_.File("linked");
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    RemoveDir(root_, true, true);
    unlink(linked.c_str());
    testsupport::WriteText(path_, "old line\n");
    ASSERT_EQ(link(path_.c_str(), linked.c_str()), 0);
    const std::vector<pid_t> opening = testsupport::RunInChildrenAtOnce(kProcesses, [&](int p) {
      if (!freopen(ErrFile(p).c_str(), "w", stderr)) _exit(1);
      OpenLog(kLogDebug, 4096, 5, "%m");
      QEM_LOG(kLogInfo, "line of " << p);
    });
    for (const pid_t pid : opening) EXPECT_EQ(testsupport::AwaitExit(pid), 0);
    const std::string log = testsupport::ReadAll(path_);
    for (int p = 0; p < kProcesses; ++p) {
      EXPECT_EQ(testsupport::ReadAll(ErrFile(p)), "") << p;
      EXPECT_EQ(testsupport::Occurrences(log, "line of " + std::to_string(p) + "\n"), 1) << log;
    }
    EXPECT_EQ(testsupport::Occurrences(log, "had 2 names"), 1) << log;
    EXPECT_EQ(testsupport::ReadAll(linked), "old line\n");
    if (HasFailure()) break;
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
