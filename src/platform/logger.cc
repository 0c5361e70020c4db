// CQXLogger: one log file with size-limited rotation, our own line format
// and escaping of control characters; stderr until a file is open.
#include "platform/logger.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <mutex>

#include "platform/error_string.h"
#include "platform/exception.h"
#include "platform/unique_fd.h"

struct CQXLogger::Impl {
  std::atomic<int> level{kLogInfo};

  // Protects everything below: the open file and its settings. It is the
  // innermost lock of the process: nothing is called under it that could
  // log or take another lock of this process (the rotation lock is another
  // process's to hold, for one line at most).
  std::mutex mutex;
  UniqueFd fd;  // none: lines go to stderr
  std::string path;
  uint64_t maxSize = 0;
  int backupCount = 0;
  std::string format = kDefaultLogFormat;
  // The rotation lock (path + kRotationLockSuffix), held while a process
  // measures, rotates and writes, so that processes sharing the log neither
  // rotate it twice nor write past the limit; none without a size limit,
  // or when it cannot be opened (each process then rotates on its own).
  UniqueFd rotationLock;
  // A rotation that failed (the file could not be renamed) is tried again
  // only once the file it failed on has grown by another maxSize, not on
  // every line: each try shifts the backups.
  dev_t refusedDevice = 0;
  ino_t refusedInode = 0;
  uint64_t retryAt = 0;

  std::string FormatLine(int level, const std::string& text, const char* file, int line,
                         const std::string& format) const;
  // Reopens the file by its name when the open one no longer has it.
  void FollowNameLocked();
  // Rotates the file (its state `current`) unless that failed on it before.
  void RotateLocked(const struct stat& current);
  // Moves the file to name.1 (the backups up one place) and opens a new
  // one; false when it cannot be moved.
  bool MoveToBackupsLocked();
  void WriteLocked(const std::string& line);
};

namespace {

const char* const kLevelNames[] = {"debug", "trace", "info", "warning", "error", "critical"};

// The part of a source path worth showing: below "src/" when it is there.
std::string ShortSourceName(const char* file) {
  if (!file) return "";
  std::string name = file;
  size_t src = name.rfind("/src/");
  return src == std::string::npos ? name : name.substr(src + 5);
}

void AppendTwoDigits(std::string& out, int value) {
  out += static_cast<char>('0' + value / 10 % 10);
  out += static_cast<char>('0' + value % 10);
}

std::string LocalDateTime(bool withMillis) {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  struct tm local {};
  localtime_r(&now.tv_sec, &local);
  char buffer[32];
  size_t n = strftime(buffer, sizeof(buffer), "%Y-%m-%d %H:%M:%S", &local);
  std::string out(buffer, n);
  if (withMillis) {
    int ms = static_cast<int>(now.tv_nsec / 1000000);
    out += '.';
    out += static_cast<char>('0' + ms / 100);
    AppendTwoDigits(out, ms);
  }
  return out;
}

// Beside the log, the file whose lock the writers of the log share. Only
// its owner may open it: a reader of the log must not be able to hold up
// the daemon's logging by locking it.
constexpr const char* kRotationLockSuffix = ".lock";

// Opens the log at `path` for appending, mode 0640 when it is made.
UniqueFd OpenLogForAppend(const std::string& path, bool truncate) {
  return UniqueFd(
      open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (truncate ? O_TRUNC : 0),
           0640));
}

// Holds the rotation lock `fd` (none when invalid) for its scope.
class RotationGuard {
 public:
  explicit RotationGuard(int fd) : fd_(fd) {
    while (fd_ >= 0 && flock(fd_, LOCK_EX) != 0) {
      // Without the lock the line is written all the same: a rotation that
      // another process makes at the same moment costs at most a line over
      // the limit, a lost line would cost more.
      if (errno != EINTR) fd_ = -1;
    }
  }
  ~RotationGuard() {
    if (fd_ >= 0) flock(fd_, LOCK_UN);
  }
  RotationGuard(const RotationGuard&) = delete;
  RotationGuard& operator=(const RotationGuard&) = delete;

 private:
  int fd_;
};

void WriteAllTo(int fd, const std::string& data) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

const char* LogLevelName(int level) {
  return (level >= kLogDebug && level <= kLogCritical) ? kLevelNames[level] : "unknown";
}

std::string BootLogPath(const std::string& logPath) {
  size_t slash = logPath.rfind('/');
  size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  size_t dot = logPath.rfind('.');
  if (dot == std::string::npos || dot <= nameStart) return logPath + "_boot";
  return logPath.substr(0, dot) + "_boot" + logPath.substr(dot);
}

std::string EscapeLogText(const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u != 0x7f) {
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += "\\x";
      out += kHex[u >> 4];
      out += kHex[u & 0x0F];
    }
  }
  return out;
}

namespace {

// The bytes that `c` takes in a log line (see EscapeLogText).
size_t LoggedWidth(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u != 0x7f) return 1;
  return c == '\n' || c == '\r' || c == '\t' ? 2 : 4;
}

}  // namespace

std::string CapOutsideText(std::string_view text) {
  // Measured as the log writes it: a text of line breaks would otherwise
  // take twice the limit, one of other control characters four times.
  size_t keep = 0;
  for (size_t width = 0; keep < text.size(); ++keep) {
    width += LoggedWidth(text[keep]);
    if (width > kOutsideTextLimit) break;
  }
  if (keep == text.size()) return std::string(text);
  // text[keep] is the first byte left out. While it continues a UTF-8
  // sequence (10xxxxxx), that sequence's earlier bytes go too; a sequence
  // has at most four bytes, so a longer run is no sequence and is cut as is.
  const size_t first = keep;
  while (keep > 0 && first - keep < 3 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) {
    --keep;
  }
  return std::string(text.substr(0, keep)) + " [cut, " + std::to_string(text.size()) +
         " bytes in all]";
}

std::string CQXLogger::Impl::FormatLine(int lvl, const std::string& text, const char* file,
                                        int line, const std::string& fmt) const {
  std::string out;
  out.reserve(fmt.size() + text.size() + 64);
  for (size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] != '%' || i + 1 == fmt.size()) {
      out += fmt[i];
      continue;
    }
    char token = fmt[++i];
    switch (token) {
      case 'd':
        out += LocalDateTime(false);
        break;
      case 'D':
        out += LocalDateTime(true);
        break;
      case 'l':
        out += LogLevelName(lvl);
        break;
      case 'L':
        out += std::to_string(lvl);
        break;
      case 't':
        out += std::to_string(static_cast<long>(gettid()));
        break;
      case 'p':
        out += std::to_string(static_cast<long>(getpid()));
        break;
      case 'f':
        out += EscapeLogText(ShortSourceName(file));
        break;
      case 'n':
        out += std::to_string(line);
        break;
      case 'm':
        out += EscapeLogText(text);
        break;
      case '%':
        out += '%';
        break;
      default:  // not a token: keep it as written
        out += '%';
        out += token;
        break;
    }
  }
  out += '\n';
  return out;
}

void CQXLogger::Impl::FollowNameLocked() {
  // Another process that writes the log (a command-line run, say) may have
  // rotated it, and an administrator may have moved or removed it: the
  // lines belong in the file that has the name now.
  struct stat named {};
  struct stat own {};
  if (stat(path.c_str(), &named) == 0 && fstat(fd.get(), &own) == 0 &&
      named.st_dev == own.st_dev && named.st_ino == own.st_ino) {
    return;
  }
  UniqueFd newFd = OpenLogForAppend(path, false);
  // Without a new file the old descriptor still writes; no line is lost.
  if (newFd.valid()) fd = std::move(newFd);
}

void CQXLogger::Impl::RotateLocked(const struct stat& current) {
  if (current.st_dev == refusedDevice && current.st_ino == refusedInode &&
      static_cast<uint64_t>(current.st_size) < retryAt) {
    return;
  }
  // No backups wanted, but the size limit still holds: start over.
  if (backupCount <= 0 ? ftruncate(fd.get(), 0) == 0 : MoveToBackupsLocked()) return;
  // The line is written on all the same: none is lost.
  refusedDevice = current.st_dev;
  refusedInode = current.st_ino;
  retryAt = static_cast<uint64_t>(current.st_size) + maxSize;
}

bool CQXLogger::Impl::MoveToBackupsLocked() {
  // Shift name.(N-1) .. name.1 up one place; the rename over name.N drops
  // the oldest. A missing backup is simply a gap.
  for (int i = backupCount - 1; i >= 1; --i) {
    std::string from = path + "." + std::to_string(i);
    std::string to = path + "." + std::to_string(i + 1);
    rename(from.c_str(), to.c_str());
  }
  if (rename(path.c_str(), (path + ".1").c_str()) != 0) return false;
  UniqueFd newFd = OpenLogForAppend(path, false);
  // Without a new file the old descriptor still writes; no line is lost.
  if (newFd.valid()) fd = std::move(newFd);
  return true;
}

void CQXLogger::Impl::WriteLocked(const std::string& line) {
  if (!fd.valid()) {
    WriteAllTo(STDERR_FILENO, line);
    return;
  }
  const RotationGuard guard(rotationLock.get());
  FollowNameLocked();
  // The size is the file's own: every process that writes it counts in.
  struct stat current {};
  if (maxSize > 0 && fstat(fd.get(), &current) == 0 && current.st_size > 0 &&
      static_cast<uint64_t>(current.st_size) + line.size() > maxSize) {
    RotateLocked(current);
  }
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = write(fd.get(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A full disk or a vanished file must not stop the caller: the line
      // goes to stderr instead.
      WriteAllTo(STDERR_FILENO, std::string(p, left));
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

CQXLogger& CQXLogger::instance() {
  // Never destroyed: threads and static destructors may log until the very
  // end of the process, and every line is written straight to the file.
  static CQXLogger* logger = new CQXLogger;
  return *logger;
}

CQXLogger::CQXLogger() : impl_(std::make_unique<Impl>()) {}

CQXLogger::~CQXLogger() { Close(); }

bool CQXLogger::isEnabledFor(int level) const {
  return level >= impl_->level.load(std::memory_order_relaxed);
}

void CQXLogger::log(int level, const std::string& text, const char* file, int line) {
  if (!isEnabledFor(level)) return;
  std::string format;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    format = impl_->format;
  }
  // The line is built outside the lock so that writers only queue for the
  // write itself.
  std::string formatted = impl_->FormatLine(level, text, file, line, format);
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->WriteLocked(formatted);
}

void CQXLogger::Open(const std::string& path, const CQXLoggerConfiguration& config) {
  UniqueFd fd = OpenLogForAppend(path, !config.append);
  if (!fd.valid()) {
    int err = errno;
    throw Exception("Cannot open the log file \"" + path + "\": " + getErrorString(err));
  }
  UniqueFd rotationLock;
  if (config.maxSize > 0) {
    rotationLock.reset(open((path + kRotationLockSuffix).c_str(),
                            O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  }
  UniqueFd oldFd;    // closed once the lock is released
  UniqueFd oldLock;  // likewise
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    oldFd = std::move(impl_->fd);
    oldLock = std::move(impl_->rotationLock);
    impl_->fd = std::move(fd);
    impl_->rotationLock = std::move(rotationLock);
    impl_->path = path;
    impl_->refusedDevice = 0;
    impl_->refusedInode = 0;
    impl_->maxSize = config.maxSize;
    impl_->backupCount = config.backupCount;
    impl_->format = config.format.empty() ? std::string(kDefaultLogFormat) : config.format;
    impl_->level.store(config.level, std::memory_order_relaxed);
  }
}

void CQXLogger::Close() {
  UniqueFd oldFd;    // closed once the lock is released
  UniqueFd oldLock;  // likewise
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    oldFd = std::move(impl_->fd);
    oldLock = std::move(impl_->rotationLock);
    impl_->path.clear();
  }
}

void CQXLogger::SetLevel(int level) { impl_->level.store(level, std::memory_order_relaxed); }

int CQXLogger::GetLevel() const { return impl_->level.load(std::memory_order_relaxed); }

std::string CQXLogger::GetPath() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->path;
}
