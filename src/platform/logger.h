// CQXLogger -- the process-wide logger: levels, rotation, line format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include "platform/exception.h"

// Log levels 0 (debug) to 5 (critical); configuration names them "debug",
// "trace", "info", "warning", "error" and "critical".
enum LogLevel : int {
  kLogDebug = 0,
  kLogTrace = 1,
  kLogInfo = 2,
  kLogWarning = 3,
  kLogError = 4,
  kLogCritical = 5,
};

// Settings of one log file. Constructed with a level; the caller sets the
// other fields before CQXLogger::Open.
struct CQXLoggerConfiguration {
  explicit CQXLoggerConfiguration(int log_level = kLogInfo) : level(log_level) {}
  int level;
  bool append = true;    // keep an existing file's content on open
  uint64_t maxSize = 0;  // rotate when a line would pass this size; 0 = never
  int backupCount = 0;   // rotated files kept as name.1 .. name.N
  std::string format;    // line format with our own tokens; empty = default
};

// Line format tokens (anything else is copied as it stands; the format is
// never handed to a printf-style function):
//   %d  local date and time "2024-03-05 14:07:09"
//   %D  local date and time with milliseconds "2024-03-05 14:07:09.123"
//   %l  level name ("info"), %L level number ("2")
//   %t  thread id, %p process id
//   %f  source file, %n source line
//   %m  the text (control characters escaped)
//   %%  one "%"
// The default format is kDefaultLogFormat.
constexpr const char* kDefaultLogFormat = "%D [%l] [%t] %m (%f:%n)";

// The configuration name of `level` ("debug" .. "critical"), "unknown"
// outside 0-5.
const char* LogLevelName(int level);

// The boot-log path of the log at `logPath`: "_boot" added before the
// extension of the file name ("/var/log/qem/qem.log" gives
// "/var/log/qem/qem_boot.log"; a name without extension gets "_boot" at its
// end).
std::string BootLogPath(const std::string& logPath);

// `text` with every control character (below 0x20, and 0x7f) written as an
// escape ("\n", "\r", "\t", else "\xNN"), so that outside input cannot
// forge or break log lines. Other bytes are kept.
std::string EscapeLogText(const std::string& text);

// The most bytes of outside text (what a network client sent) that one log
// line or one fault answer carries: a client must not be able to fill the
// log, and push its history out through rotation, with a single request.
constexpr size_t kOutsideTextLimit = 1024;

// `text` as it may go into a log line or a fault answer: unchanged when it
// takes at most kOutsideTextLimit bytes in a log line (a control character
// counts as its escape, see EscapeLogText); otherwise its first bytes up to
// that limit (never ending inside a UTF-8 sequence) followed by the marker
// " [cut, N bytes in all]". Every place that logs or answers with outside
// text passes it through here.
std::string CapOutsideText(std::string_view text);

// The bound of the boot log: it is opened before the configuration is read,
// so no setting can bound it. The limit is log_max_size's default, with one
// backup kept.
constexpr uint64_t kBootLogMaxSize = 1024 * 1024;
constexpr int kBootLogBackups = 1;

// What CQXLogger::Open throws when users other than root and this
// process's user could change what the log's folder holds (see
// CheckTrustedDir): the folder and the reason.
class LogFolderRefused : public Exception {
 public:
  LogFolderRefused(const std::string& folder, const std::string& problem);
  const std::string& folder() const { return folder_; }
  const std::string& problem() const { return problem_; }

 private:
  std::string folder_;
  std::string problem_;
};

// What CQXLogger::Open throws when the log file cannot be opened (something
// else than a regular file in its place, no free inode for a new one, a
// missing folder, a folder on the way that cannot be opened or examined, such
// as a file, a FIFO or a looping link in the folder's place): the path and
// the reason. Its text is "Cannot open the log file "PATH": REASON".
class LogFileUnusable : public Exception {
 public:
  LogFileUnusable(const std::string& path, const std::string& problem);
  const std::string& path() const { return path_; }
  const std::string& problem() const { return problem_; }

 private:
  std::string path_;
  std::string problem_;
};

class CQXLogger {
 public:
  // The one logger of the process. Until Open succeeds, lines go to stderr.
  static CQXLogger& instance();

  // True when a line of `level` would be written. Cheap; lock-free.
  bool isEnabledFor(int level) const;

  // Writes one line. Control characters in `text` are escaped. Thread-safe.
  // The line goes to the file that has the log's name: when another process
  // that writes the log rotates it, at once; when it was moved or removed by
  // other means, or given a second name, from the first line kLogAloneFor
  // (log_turns.h) after that (the lines meanwhile go with the moved or
  // removed file). Before the line would take that file past maxSize (its
  // size as the file system has it, whoever wrote it) the file is rotated:
  // the backups below the first free name of name.1 .. name.N move up one
  // place (with all N there, name.N, the oldest, is dropped), the file
  // becomes name.1 and a new file is started; with backupCount <= 0 the
  // file is emptied instead. No rotation renames one file over another, so
  // processes that rotate at the same moment lose none of each other's
  // lines. Processes that log to the same file
  // with a size limit take turns on a lock file beside it (name.lock, mode
  // 0600; see LogTurns), so that one rotation serves them all; a process
  // that writes alone needs no turns, and a line then costs one write (but
  // where a look finds the file grown by someone the lock file does not show,
  // one that cannot open it, lines are measured as beside others until a look
  // finds it grown by no one else). The wait for a turn is bounded (see
  // LogTurns::Take): a line whose turn does not come, or whose lock file
  // cannot be used, is written without one, measuring the file and following
  // its name first, and rotates the file when it is full all the same (only
  // by renames that replace no file). So
  // no file passes maxSize but by a line of each process that wrote while
  // another rotated it, whatever takes the log's name or its lock's: a line
  // that its file cannot take, because the file is full and can be neither
  // rotated nor opened anew by its name (where the file system renames only
  // by replacing and the turn cannot be had, or no new file can be made), or
  // because it was removed or has a second name and no file can be opened by
  // the log's name, goes to stderr, said once with the first of them, until
  // a line finds a file that takes it. A lock file that cannot be used or
  // that was replaced (see LogTurns), a log whose name can no longer be
  // opened, and a log moved aside for its second name (see Open) are named
  // once in the log. A line that the file cannot take (a full disk) goes to
  // stderr too, said once the same way: a full disk never stops the caller.
  // A line lands whole in one place: a write cut short takes back what it
  // wrote where that is still the file's end, so the next line begins at a
  // line's start. Where it cannot be taken back (a file that may only be
  // appended to), the next line of any process that writes the file begins
  // with a line break: the process that cut it knows, and another reads the
  // file's last byte when it opens the file and when a measure finds that
  // others wrote (so at once beside others in turn, after a write of its own
  // failed, or at its next look, kLogAloneFor at most, without a limit; one
  // that measures without the turn, since its lock file cannot be used or
  // its turn does not come, reads it at none: others may be in the middle
  // of a line). The lines that no file took since the last line a file
  // took are counted: the next line a file takes is preceded by one that
  // says how many there were, and from when.
  void log(int level, const std::string& text, const char* file, int line);

  // Opens (or reopens) the log file at `path` (absolute) with `config`; the
  // previous file is closed. The log's folder must pass CheckTrustedDir
  // (only root and this process's user can change it), else
  // LogFolderRefused is thrown; the log, its backups and its lock file are
  // then reached from that folder, never through a symbolic link, and the
  // log is used only as a regular file with one name (a FIFO in its place is
  // not waited on). A log with a second name (a hard link, as a backup tool
  // makes), found here or at a later look, is neither written nor emptied:
  // it is moved aside unchanged to name.1 as a rotation moves it (at least
  // one backup is kept for it whatever backupCount says), a new file is
  // begun, and the log says so at once. Where it cannot be moved, lines go
  // to stderr until a look finds a file of one name. Backups are never
  // written, so one with a second name is only renamed or dropped. With
  // config.append false an existing file is emptied. The file is created
  // with mode 0640. Throws LogFileUnusable when the file, or a folder on its
  // way, cannot be opened; the previous file (or stderr) then stays in use.
  // Throws nothing else.
  void Open(const std::string& path, const CQXLoggerConfiguration& config);

  // The same as Open; the name the start-up sequence uses.
  void initlog(const std::string& path, const CQXLoggerConfiguration& config) {
    Open(path, config);
  }

  // The path of the open log file; empty while lines go to stderr.
  std::string GetPath() const;

  // The current level.
  int GetLevel() const;

  // Closes the file; later lines go to stderr.
  void Close();

  // Changes the level only.
  void SetLevel(int level);

  // Implementation lives in logger.cc.
  struct Impl;

 private:
  CQXLogger();
  ~CQXLogger();
  std::unique_ptr<Impl> impl_;
};

// Logs `expr` (anything streamable, e.g. "x=" << x) at `level`: the level is
// tested first, so the text is only built when it will be written.
#define QEM_LOG(level, expr)                                             \
  do {                                                                   \
    CQXLogger& qem_logger_ = CQXLogger::instance();                      \
    if (qem_logger_.isEnabledFor(level)) {                               \
      std::ostringstream qem_log_stream_;                                \
      qem_log_stream_ << expr;                                           \
      qem_logger_.log(level, qem_log_stream_.str(), __FILE__, __LINE__); \
    }                                                                    \
  } while (0)
