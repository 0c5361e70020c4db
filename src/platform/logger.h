// CQXLogger -- the process-wide logger: levels, rotation, line format.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>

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
  explicit CQXLoggerConfiguration(int level = kLogInfo) : level(level) {}
  int level;
  bool append = true;          // keep an existing file's content on open
  uint64_t maxSize = 0;        // rotate when a line would pass this size; 0 = never
  int backupCount = 0;         // rotated files kept as name.1 .. name.N
  std::string format;          // line format with our own tokens; empty = default
};

class CQXLogger {
 public:
  // The one logger of the process. Until Open succeeds, lines go to stderr.
  static CQXLogger& instance();

  // True when a line of `level` would be written. Cheap; lock-free.
  bool isEnabledFor(int level) const;

  // Writes one line. Control characters in `text` are escaped. Thread-safe.
  void log(int level, const std::string& text, const char* file, int line);

  // Opens (or reopens) the log file at `path` with `config`; the previous
  // file is closed. Throws Exception when the file cannot be opened.
  void Open(const std::string& path, const CQXLoggerConfiguration& config);

  // Closes the file; later lines go to stderr.
  void Close();

  // Changes the level only.
  void SetLevel(int level);

  // Implementation lives in logger.cc.
  struct Impl;

 private:
  CQXLogger();
  ~CQXLogger();
  Impl* impl_;
};

// Logs `expr` (anything streamable, e.g. "x=" << x) at `level`: the level is
// tested first, so the text is only built when it will be written.
#define QEM_LOG(level, expr)                                                  \
  do {                                                                        \
    CQXLogger& qem_logger_ = CQXLogger::instance();                           \
    if (qem_logger_.isEnabledFor(level)) {                                    \
      std::ostringstream qem_log_stream_;                                     \
      qem_log_stream_ << expr;                                                \
      qem_logger_.log(level, qem_log_stream_.str(), __FILE__, __LINE__);     \
    }                                                                         \
  } while (0)
