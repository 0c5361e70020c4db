// CQXLogger: one log file with size-limited rotation, our own line format
// and escaping of control characters; stderr until a file is open.
#include "platform/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <vector>

#include "platform/confined_tree.h"
#include "platform/error_string.h"
#include "platform/exception.h"
#include "platform/log_turns.h"
#include "platform/path_string.h"
#include "platform/scope_exit.h"
#include "platform/trusted_dir.h"
#include "platform/unique_fd.h"

struct CQXLogger::Impl {
  std::atomic<int> level{kLogInfo};

  // Protects everything below: the open file and its settings. It is the
  // innermost lock of the process: nothing is called under it that could
  // log or take another lock of this process (a turn on the lock file is
  // other processes' to hold too, and its wait is bounded: LogTurns::Take).
  std::mutex mutex;
  // The log's folder, judged at Open (CheckTrustedDir): the log, its
  // backups and its lock file are reached from it by name, never through a
  // link.
  UniqueFd dir;
  std::string path;  // the log's path, for texts and GetPath
  std::string name;  // the log's name in `dir`
  UniqueFd fd;       // none: lines go to stderr
  dev_t device = 0;  // the file open at `fd`
  ino_t inode = 0;
  bool named = true;  // `fd` had the log's name at the last look
  // How many names the file open at `fd` had at the last look. Lines go to
  // it only while it has one: one removed keeps no line for anyone, and one
  // with a second name (a hard link, as a backup tool makes) is not written
  // through.
  nlink_t links = 1;
  // The size of the file open at `fd`: as the last look measured it, with
  // what this process wrote since. Exact while no other process writes the
  // log, so that a line which keeps that size within the limit needs no
  // other look before it is written.
  uint64_t size = 0;
  uint64_t maxSize = 0;
  int backupCount = 0;
  std::string format = kDefaultLogFormat;
  // The lock file (name + kRotationLockSuffix) through which the processes
  // that share the log take turns; none without a size limit.
  std::unique_ptr<LogTurns> turns;
  // When this process last looked at the log's name, its size and the other
  // writers; it looks again kLogAloneFor later, at its next line.
  std::chrono::steady_clock::time_point lookedAt{};
  // A measure since the last look found the file at another size than this
  // process left it: someone writes it whom the lock file does not show (a
  // process that cannot open it).
  bool grownByOthers = false;
  // The last look found that: until the next, lines are measured as beside
  // others, not counted.
  bool othersUnseen = false;
  // The file system refused a rename that replaces no file: the log is
  // rotated only in turn, by renames that may replace.
  bool replacingRenamesOnly = false;
  // The line being written had the log rotated, by this process or another
  // at the same moment: it goes to the new file however full.
  bool rotated = false;
  // Why the log's name could not be opened anew at the last look that
  // failed, and why the full file could not be rotated at the last try: for
  // the line that says where the lines go instead.
  std::string reopenProblem;
  std::string rotateProblem;
  // The log that could not be opened anew was named; until it is opened again.
  bool reopenNoted = false;
  // Why the last write to the file open at `fd` failed (no space left, say);
  // empty once one succeeded.
  std::string writeProblem;
  // The file open at `fd` ends inside a line: a write cut short left part of
  // one there that could not be taken back (a file that may only be
  // appended to), by this process or, as a measure found, by another. The
  // next line ends it first.
  bool endsMidLine = false;
  // The file's size when endsMidLine was last known (kEndUnknown: not yet):
  // a measure that finds another size reads the end anew (MeasuredLocked).
  static constexpr uint64_t kEndUnknown = UINT64_MAX;
  uint64_t endAt = kEndUnknown;
  // This process holds the turn, for the line being written.
  bool turnHeld = false;
  // Lines went to stderr for want of room or of a name in the file open at
  // `fd`, or because a write failed, said with the first of them: once until
  // a file takes lines again.
  bool stderrSaid = false;
  // The lines that no file took since the last line a file took, and when
  // the first of them came: said in the file before the next line it takes.
  uint64_t lostLines = 0;
  std::string lostSince;
  // The bytes at the head of the line being written that say so: they are
  // the file's to hold, and go nowhere else.
  size_t lostNoticeBytes = 0;
  std::vector<std::string> notices;  // our own texts due in the log

  std::string FormatLine(int level, const std::string& text, const char* file, int line,
                         const std::string& format) const;
  // Writes `line` where it belongs, rotating first when it would take the
  // file past maxSize.
  void WriteLocked(std::string& line);
  // Looks at the lock file, the log's name and its size again, and decides
  // whether lines may be counted until the next look.
  void LookLocked(std::chrono::steady_clock::time_point now);
  // The same as WriteLocked, holding a turn when one can be had: the file
  // is measured and followed by name with the others kept out. Without the
  // turn the file is measured and followed all the same, and rotated only by
  // renames that replace no file (MoveToBackups), so that a rotation beside
  // another's loses no file and no line.
  void WriteInTurnLocked(std::string& line);
  // Makes `fd` the file that has the log's name now, and `size` its size:
  // another process (a command-line run, say) may have rotated the log, and
  // an administrator may have moved or removed it, or given it a second
  // name (which moves it aside, see OpenLogIn). Where the name cannot be
  // opened, `fd` stays on the file it holds.
  void FollowNameLocked();
  // Puts the notices due (ours and the lock file's) before `line`, and
  // before them the count of the lines that no file took, when there are.
  void AddNoticesLocked(std::string& line);
  // True when `bytes` may go to the file open at `fd`: it has one name, and
  // they keep it within maxSize (an empty file takes a line of any length),
  // or the line being written had the log rotated. The one place that bounds
  // the log: a line that fails it goes to stderr.
  bool FitsLocked(size_t bytes) const;
  // Makes room for a line by rotating the log (emptying it, without
  // backups), or by following the name to a file another process began;
  // `inTurn`: this process holds the turn. Where that fails, rotateProblem
  // says why.
  void RotateLocked(bool inTurn);
  // Why a process without the turn cannot rotate the log where the file
  // system renames only by replacing.
  std::string NeedsTheTurnText() const;
  // Appends `text` to the file when it fits there (FitsLocked), else (or
  // when the write fails) to stderr, said with the first line that the file
  // held cannot take, and counted.
  void AppendLocked(std::string& text);
  // Writes `text` to the file open at `fd`: true when all of it went there.
  // A write cut short (a full disk) takes back what it wrote, so that the
  // file never holds part of a line. After a write that failed, the file is
  // measured first (MeasuredLocked): others may have written meanwhile.
  bool WriteWholeLocked(const std::string& text);
  // Takes `fileSize`, just measured, as the size of the file open at `fd`.
  // Where the end was not known at that size, others wrote: whether the file
  // ends inside a line is read from its last byte, since a process whose
  // write was cut short may have left part of a line there. Not while
  // others may be in the middle of a line (beside them without the turn):
  // a later measure reads it.
  void MeasuredLocked(uint64_t fileSize);
  // True when other processes may write the log now, as far as this one
  // can tell: its lines are then measured, not counted.
  bool BesideOthersLocked() const;
  // Why lines go to stderr instead of the file open at `fd`.
  std::string StderrReasonLocked() const;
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

// The name of backup `number` of the log `name`; the log's own for 0.
std::string BackupName(const std::string& name, int number) {
  return number == 0 ? name : name + "." + std::to_string(number);
}

// Renames `from` of the folder open at `dir` to `to` unless `to` exists; 0,
// or the errno value (EEXIST when `to` exists).
int RenameNoReplace(int dir, const std::string& from, const std::string& to) {
  // The system call directly: older C libraries lack the wrapper.
  return syscall(SYS_renameat2, dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0 ? 0
                                                                                           : errno;
}

// True when a rename failed with `err` because the file system (or kernel)
// cannot rename without replacing.
bool CannotRenameNoReplace(int err) { return err == EINVAL || err == ENOSYS; }

// How a move of the log to its backups went.
enum class Moved {
  kDone,
  kGone,       // the file no longer had the name: another process moved it
  kContended,  // other processes took name.1 at the same moment, each time
  kRefused,    // the file system refused a rename or the drop
  kNeedsTurn,  // the file system renames only by replacing, and no turn is held
};

// How often MoveToBackups looks again when another process moved the log's
// first backup name at the same moment.
constexpr int kMostRotationTries = 3;

// Renames `from` of the folder open at `dir` to `to` unless `to` is taken;
// with `inTurn`, where the file system cannot rename so, by replacing. 0,
// or the errno value.
int MoveUnlessTaken(int dir, const std::string& from, const std::string& to, bool inTurn) {
  int err = RenameNoReplace(dir, from, to);
  if (CannotRenameNoReplace(err) && inTurn) {
    err = renameat(dir, from.c_str(), dir, to.c_str()) == 0 ? 0 : errno;
  }
  return err;
}

// Moves the log `name` of the folder open at `dir` to name.1, while that
// name is the file (device, inode), and returns how that went. The backups
// below the first free backup name move up one place to fill it, so that
// they never spread beyond name.`keep`; with name.1 .. name.`keep` all
// taken, name.`keep`, the oldest, is dropped first. Apart from that drop no
// file is replaced or removed: processes that rotate at the same moment,
// with a turn or without, never rename one file over another, so no line
// is lost. Where one meets another's move of a backup, it goes on with the
// backups below, which are all that is left to move, so that together they
// finish the rotation that either began; a move of the log itself that
// meets another's looks again. (Two processes
// without the turn that rotate one file at the very same moment, while all
// backups are there, may each drop one: a backup goes a rotation early.) A
// link or anything else under a backup's name is moved itself, never
// followed. `inTurn`: the caller holds the turn, and may rename by
// replacing where the file system cannot otherwise. `refusal` (when not
// null) gets the errno value of a kRefused.
Moved MoveToBackups(int dir, const std::string& name, int keep, dev_t device, ino_t inode,
                    bool inTurn, int* refusal = nullptr) {
  for (int tries = 0; tries < kMostRotationTries; ++tries) {
    // Only the file meant is moved, never one that took its name since:
    // another process may have rotated it meanwhile.
    if (!NamesFile(dir, name, device, inode)) return Moved::kGone;
    struct stat st {};
    int free = 1;
    while (free < keep &&
           fstatat(dir, BackupName(name, free).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      ++free;
    }
    int err = 0;
    if (free == keep && unlinkat(dir, BackupName(name, keep).c_str(), 0) != 0 && errno != ENOENT) {
      err = errno;
    }
    for (int number = free - 1; err == 0 && number >= 0; --number) {
      if (number == 0 && !NamesFile(dir, name, device, inode)) return Moved::kGone;
      err = MoveUnlessTaken(dir, BackupName(name, number), BackupName(name, number + 1), inTurn);
      // Moved up by another process first (gone, or its place taken): a
      // file moves only into a free place, so the order holds.
      if (number > 0 && (err == ENOENT || err == EEXIST)) err = 0;
    }
    if (err == 0) return Moved::kDone;
    if (CannotRenameNoReplace(err)) return Moved::kNeedsTurn;
    // Anything but a name taken or gone meanwhile is the file system's no.
    if (err != EEXIST && err != ENOENT) {
      if (refusal != nullptr) *refusal = err;
      return Moved::kRefused;
    }
  }
  return Moved::kContended;
}

// How often one open moves a log of more than one name aside before it
// gives up: each time needs someone to give the new file a second name at
// that very moment.
constexpr int kMostMovesAside = 3;

// A log file opened for appending, or why it was not.
struct OpenedLog {
  UniqueFd fd;
  struct stat st {};
  std::string problem;
  // The file of the name has another name too and could not be moved
  // aside: `fd` is open on it, not to be written.
  bool secondName = false;
  std::string notice;  // what the log is to say of a file moved aside
};

// Opens the log `name` of the folder open at `dir` (`shown` is its path,
// for texts) for appending, mode 0640 when it is made; with `truncate` it is
// emptied. Only a regular file with one name is taken: a link in its place
// is not followed and a FIFO is not waited on. A file with a second name
// (a hard link, as a backup tool makes) is neither written nor emptied: it
// is moved aside to name.1 as a rotation moves it (the backups up one place,
// at least one kept whatever `backupCount` says) and a new file begun, said
// in `notice`. When it cannot be moved, `fd` is open on it with
// `secondName` and `problem` set.
OpenedLog OpenLogIn(int dir, const std::string& name, const std::string& shown, bool truncate,
                    int backupCount) {
  OpenedLog opened;
  for (int moves = 0;; ++moves) {
    // Open for reading too, so that a look can tell whether the file ends
    // inside a line (EndsInsideALine); one this process may write but not
    // read is written all the same. A FIFO opened so is not waited on.
    constexpr int kAppend = O_CREAT | O_APPEND | O_NONBLOCK;
    opened.fd.reset(OpenBeneath(dir, name, O_RDWR | kAppend, 0640));
    if (!opened.fd.valid() && errno == EACCES) {
      opened.fd.reset(OpenBeneath(dir, name, O_WRONLY | kAppend, 0640));
    }
    if (!opened.fd.valid()) {
      // Only a socket or a device that nobody serves answers ENXIO.
      opened.problem = errno == ENXIO ? "it is no regular file" : FileErrorText(errno);
      return opened;
    }
    if (fstat(opened.fd.get(), &opened.st) != 0) {
      opened.problem = FileErrorText(errno);
    } else if (!S_ISREG(opened.st.st_mode)) {
      opened.problem = "it is no regular file";
    } else if (opened.st.st_nlink > 1) {
      const std::string names = std::to_string(opened.st.st_nlink);
      const Moved moved = moves < kMostMovesAside
                              ? MoveToBackups(dir, name, std::max(backupCount, 1), opened.st.st_dev,
                                              opened.st.st_ino, false)
                              : Moved::kContended;
      if (moved == Moved::kDone) {
        opened.notice = "The log " + shown + " had " + names +
                        " names (a hard link, as a backup tool makes): it was moved unchanged "
                        "to " +
                        shown + ".1, and a new log begun";
        continue;
      }
      // Another process that opened it at the same moment moved it aside:
      // the name holds the log that process began.
      if (moved == Moved::kGone) continue;
      opened.problem = "it has " + names + " names, and cannot be moved aside";
      opened.secondName = true;
      return opened;
    } else if (truncate && ftruncate(opened.fd.get(), 0) != 0) {
      opened.problem = FileErrorText(errno);
    } else {
      if (truncate) opened.st.st_size = 0;
      return opened;
    }
    opened.fd.reset();
    return opened;
  }
}

// Holds a turn of `turns` (none when null or when it cannot be had) for its
// scope.
class Turn {
 public:
  explicit Turn(LogTurns* turns) : turns_(turns != nullptr && turns->Take() ? turns : nullptr) {}
  ~Turn() {
    if (turns_ != nullptr) turns_->Give();
  }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

  bool held() const { return turns_ != nullptr; }

 private:
  LogTurns* turns_;
};

// True when the file open at `fd`, `size` bytes long, ends inside a line
// (its last byte is no line break) and still has that size: a process whose
// write was cut short on a file that may only be appended to left part of a
// line there. A size that changed meanwhile is another's line still going
// in, which ends as a whole line. False when the byte cannot be read (a log
// this process may write but not read).
bool EndsInsideALine(int fd, uint64_t size) {
  char last = '\n';
  if (size == 0 || pread(fd, &last, 1, static_cast<off_t>(size - 1)) != 1 || last == '\n') {
    return false;
  }
  struct stat st {};
  return fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) == size;
}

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

void CQXLogger::Impl::WriteLocked(std::string& line) {
  if (!fd.valid()) {
    WriteAllTo(STDERR_FILENO, line);
    return;
  }
  // Between two looks this process writes by what it knows: the looks are
  // what a line costs beyond its write.
  const auto now = std::chrono::steady_clock::now();
  if (now - lookedAt >= kLogAloneFor) LookLocked(now);
  // Beside others, or without a lock that would show them, this process
  // cannot count on its own count: like one that takes turns, it measures
  // the file and follows its name before every line, so that its count never
  // lets the file pass the limit by what others wrote.
  if (BesideOthersLocked()) {
    WriteInTurnLocked(line);
    return;
  }
  AddNoticesLocked(line);
  if (!FitsLocked(line.size())) {
    WriteInTurnLocked(line);
    return;
  }
  AppendLocked(line);
}

void CQXLogger::Impl::LookLocked(std::chrono::steady_clock::time_point now) {
  lookedAt = now;
  if (turns) turns->Check();
  FollowNameLocked();
  // Without a limit there is nothing to count.
  othersUnseen = turns && grownByOthers;
  grownByOthers = false;
}

void CQXLogger::Impl::WriteInTurnLocked(std::string& line) {
  const Turn turn(turns.get());
  turnHeld = turn.held();
  const ScopeExit turnGone([this] { turnHeld = false; });
  // Followed first: what the look finds (a log moved aside) goes with this
  // line, which may be the process's last.
  FollowNameLocked();
  AddNoticesLocked(line);
  if (!FitsLocked(line.size())) RotateLocked(turn.held());
  AppendLocked(line);
}

void CQXLogger::Impl::FollowNameLocked() {
  struct stat st {};
  if (NamesFile(dir.get(), name, device, inode, &st) && st.st_nlink == 1) {
    if (static_cast<uint64_t>(st.st_size) != size) grownByOthers = true;
    MeasuredLocked(static_cast<uint64_t>(st.st_size));
    named = true;
    links = 1;
    reopenNoted = false;
    return;
  }
  OpenedLog reopened = OpenLogIn(dir.get(), name, path, false, backupCount);
  if (!reopened.notice.empty()) notices.push_back(reopened.notice);
  if (reopened.fd.valid() && !reopened.secondName) {
    stderrSaid = false;
    fd = std::move(reopened.fd);
    device = reopened.st.st_dev;
    inode = reopened.st.st_ino;
    // Begun by another process, which may have left part of a line there.
    endsMidLine = false;
    endAt = kEndUnknown;
    MeasuredLocked(static_cast<uint64_t>(reopened.st.st_size));
    named = true;
    links = 1;
    reopenNoted = false;
    return;
  }
  named = false;
  reopenProblem = reopened.problem;
  if (fstat(fd.get(), &st) == 0) {
    MeasuredLocked(static_cast<uint64_t>(st.st_size));
    links = st.st_nlink;
  }
  // The file held takes lines on while it has one name and room (else they
  // go to stderr, see AppendLocked); an administrator learns why from it.
  if (links == 1 && !reopenNoted) {
    reopenNoted = true;
    notices.push_back("The log " + path + " cannot be opened anew (" + reopenProblem +
                      "): lines go on to the file that had that name");
  }
}

void CQXLogger::Impl::AddNoticesLocked(std::string& line) {
  // First, so that a line that goes to stderr after all sheds it at once
  // (AppendLocked); once, however often the line passes here.
  if (lostLines > 0 && lostNoticeBytes == 0) {
    const std::string lost = lostLines == 1 ? "line" : std::to_string(lostLines) + " lines";
    const std::string said =
        FormatLine(kLogWarning,
                   "The last " + lost + " of this process could not be written to the log, from " +
                       lostSince + " on: they went to the standard error output",
                   __FILE__, __LINE__, format);
    line.insert(0, said);
    lostNoticeBytes = said.size();
  }
  std::vector<std::string> due = turns ? turns->TakeNotices() : std::vector<std::string>();
  if (due.empty() && notices.empty()) return;
  due.insert(due.end(), notices.begin(), notices.end());
  notices.clear();
  std::string text;
  for (const std::string& notice : due) {
    text += FormatLine(kLogWarning, notice, __FILE__, __LINE__, format);
  }
  line.insert(lostNoticeBytes, text);
}

bool CQXLogger::Impl::FitsLocked(size_t bytes) const {
  return links == 1 && (maxSize == 0 || size == 0 || size + bytes <= maxSize || rotated);
}

void CQXLogger::Impl::RotateLocked(bool inTurn) {
  rotateProblem.clear();
  // A file of two names is moved aside by the look that finds it
  // (OpenLogIn), and one that lost the log's name is no longer the log's to
  // rotate or empty: the look that opens the name anew takes the log up.
  if (links != 1 || !named) return;
  // No backups wanted, but the size limit still holds: start over.
  if (backupCount <= 0) {
    if (ftruncate(fd.get(), 0) == 0) {
      size = 0;
      endsMidLine = false;
      endAt = 0;
    } else {
      rotateProblem = FileErrorText(errno);
    }
    return;
  }
  if (replacingRenamesOnly && !inTurn) {
    rotateProblem = NeedsTheTurnText();
    return;
  }
  int refusal = 0;
  const Moved moved = MoveToBackups(dir.get(), name, backupCount, device, inode, inTurn, &refusal);
  // Moved by this process or by another meanwhile: the line goes to the new
  // file.
  FollowNameLocked();
  switch (moved) {
    case Moved::kDone:
    case Moved::kGone:
      // However much others wrote to it since, as the line of a writer whose
      // measure came just before another's rotation does.
      rotated = named;
      return;
    case Moved::kContended:
      rotateProblem = "other processes rotate it at the same moment";
      return;
    case Moved::kNeedsTurn:
      replacingRenamesOnly = true;
      rotateProblem = NeedsTheTurnText();
      return;
    case Moved::kRefused:
      rotateProblem = FileErrorText(refusal);
      return;
  }
}

std::string CQXLogger::Impl::NeedsTheTurnText() const {
  return std::string(
             "its file system renames only by replacing, which only a process that has the turn "
             "may do, and its lock file ") +
         (turns && turns->Usable() ? "is held by another process" : "cannot be used");
}

std::string CQXLogger::Impl::StderrReasonLocked() const {
  if (!writeProblem.empty()) return "The log " + path + " cannot be written (" + writeProblem + ")";
  if (named && links == 1) {
    return "The log " + path + " has reached its limit of " + std::to_string(maxSize) +
           " bytes and cannot be rotated (" + rotateProblem + ")";
  }
  const char* held = links == 0   ? ", and the file that had that name was removed"
                     : links == 1 ? ", and the file that had that name has reached the limit"
                                  : "";
  return "The log " + path + " cannot be opened anew (" + reopenProblem + ")" + held;
}

void CQXLogger::Impl::AppendLocked(std::string& text) {
  const bool fits = FitsLocked(text.size());
  rotated = false;
  if (fits && WriteWholeLocked(text)) {
    lostLines = 0;
    lostNoticeBytes = 0;
    stderrSaid = false;  // the next line a file cannot take says why again
    return;
  }
  // A full disk, a file that cannot take the line or a vanished one must not
  // stop the caller: the line goes to stderr instead, and is counted.
  if (!fits) writeProblem.clear();  // not what kept it out this time
  text.erase(0, lostNoticeBytes);
  lostNoticeBytes = 0;
  if (lostLines == 0) lostSince = LocalDateTime(true);
  lostLines += static_cast<uint64_t>(std::count(text.begin(), text.end(), '\n'));
  if (!stderrSaid) {
    stderrSaid = true;
    text.insert(
        0, FormatLine(kLogWarning,
                      StderrReasonLocked() + ": lines go to the standard error output until it can",
                      __FILE__, __LINE__, format));
  }
  WriteAllTo(STDERR_FILENO, text);
}

void CQXLogger::Impl::MeasuredLocked(uint64_t fileSize) {
  size = fileSize;
  if (fileSize == endAt || (BesideOthersLocked() && !turnHeld)) return;
  endsMidLine = EndsInsideALine(fd.get(), fileSize);
  endAt = fileSize;
}

bool CQXLogger::Impl::BesideOthersLocked() const {
  return othersUnseen || (turns && (turns->Shared() || !turns->Usable()));
}

bool CQXLogger::Impl::WriteWholeLocked(const std::string& line) {
  // While this process could not write, others may have gone on, and one
  // whose write a full disk cut short may have left part of a line: the
  // file is measured first. (Otherwise the looks and the turns measure it
  // when others write, see WriteLocked.)
  struct stat st {};
  if (!writeProblem.empty() && fstat(fd.get(), &st) == 0) {
    MeasuredLocked(static_cast<uint64_t>(st.st_size));
  }
  // A head left at the file's end is ended first, so that this line begins
  // a line of its own.
  const std::string ended = endsMidLine ? "\n" + line : std::string();
  const std::string& text = endsMidLine ? ended : line;
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd.get(), text.data() + done, text.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    writeProblem = FileErrorText(n < 0 ? errno : ENOSPC);
    if (done == 0) return false;
    // What was written is taken back while it is the file's end (O_APPEND
    // left the offset there): a writer with the turn keeps the others out
    // meanwhile. Behind a line that another process appended since, the
    // part stays rather than cut theirs; where it cannot be cut (a file
    // that may only be appended to), the next line ends it first.
    const off_t end = lseek(fd.get(), 0, SEEK_CUR);
    const bool atEnd = fstat(fd.get(), &st) == 0 && st.st_size == end;
    if (atEnd && ftruncate(fd.get(), end - static_cast<off_t>(done)) == 0) return false;
    // Where others appended since, the next measure reads the end anew.
    endsMidLine = atEnd && text[done - 1] != '\n';
    size += done;
    endAt = size;
    return false;
  }
  size += done;
  endsMidLine = false;
  endAt = size;
  writeProblem.clear();
  return true;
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

LogFolderRefused::LogFolderRefused(const std::string& folder, const std::string& problem)
    : Exception("The log folder " + folder + " is refused: " + problem),
      folder_(folder),
      problem_(problem) {}

LogFileUnusable::LogFileUnusable(const std::string& path, const std::string& problem)
    : Exception("Cannot open the log file \"" + path + "\": " + problem),
      path_(path),
      problem_(problem) {}

void CQXLogger::Open(const std::string& path, const CQXLoggerConfiguration& config) {
  const PathSplit split = SplitPath(path);
  DirTrust trust;
  try {
    trust = CheckTrustedDir(split.parent, false);
  } catch (const Exception& e) {
    // A folder on the way that cannot be opened or examined (a file, a FIFO
    // or a looping link in its place) keeps the log from opening as a FIFO
    // in the log's own place does: the caller decides whether to go on.
    throw LogFileUnusable(path, e.what());
  }
  if (!trust.problem.empty()) throw LogFolderRefused(split.parent, trust.problem);
  OpenedLog opened;
  if (trust.dir.valid()) {
    opened = OpenLogIn(trust.dir.get(), split.name, path, !config.append, config.backupCount);
  } else {
    opened.problem = getErrorString(ENOENT);
  }
  if (!opened.fd.valid()) throw LogFileUnusable(path, opened.problem);
  std::unique_ptr<LogTurns> oldTurns;  // closed once the lock is released
  UniqueFd oldFd;                      // likewise
  UniqueFd oldDir;                     // likewise, after the turns
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    Impl& log = *impl_;
    // The old marks go first, or the new lock file would count this
    // process among the others.
    oldTurns = std::move(log.turns);
    oldTurns.reset();
    oldFd = std::move(log.fd);
    oldDir = std::move(log.dir);
    log.dir = std::move(trust.dir);
    log.fd = std::move(opened.fd);
    log.device = opened.st.st_dev;
    log.inode = opened.st.st_ino;
    log.size = static_cast<uint64_t>(opened.st.st_size);
    log.named = !opened.secondName;
    log.links = opened.st.st_nlink;
    log.path = path;
    log.name = split.name;
    log.grownByOthers = false;
    log.othersUnseen = false;
    log.replacingRenamesOnly = false;
    log.reopenProblem = opened.problem;
    log.rotateProblem.clear();
    log.reopenNoted = false;
    log.stderrSaid = false;
    log.endsMidLine = false;
    log.endAt = Impl::kEndUnknown;
    log.notices.clear();
    if (!opened.notice.empty()) log.notices.push_back(opened.notice);
    if (opened.secondName) {
      log.stderrSaid = true;  // said here
      log.notices.push_back("The log " + path + " cannot be opened (" + opened.problem +
                            "): lines go to the standard error output until it can");
    }
    log.maxSize = config.maxSize;
    log.backupCount = config.backupCount;
    log.format = config.format.empty() ? std::string(kDefaultLogFormat) : config.format;
    if (config.maxSize > 0) {
      log.turns = std::make_unique<LogTurns>(log.dir.get(), split.name + kRotationLockSuffix,
                                             path + kRotationLockSuffix);
    }
    // Another process may have left part of a line at the end: read now,
    // or, beside others, by the first line's measure in turn.
    log.MeasuredLocked(log.size);
    log.lookedAt = std::chrono::steady_clock::now();
    log.level.store(config.level, std::memory_order_relaxed);
    // Said at once: the file may be opened again before a line comes
    // (the boot log is, at every start).
    if (!log.notices.empty()) {
      std::string text;
      log.AddNoticesLocked(text);
      log.AppendLocked(text);
    }
  }
}

void CQXLogger::Close() {
  std::unique_ptr<LogTurns> oldTurns;  // closed once the lock is released
  UniqueFd oldFd;                      // likewise
  UniqueFd oldDir;                     // likewise, after the turns
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    oldTurns = std::move(impl_->turns);
    oldFd = std::move(impl_->fd);
    oldDir = std::move(impl_->dir);
    impl_->path.clear();
  }
}

void CQXLogger::SetLevel(int level) { impl_->level.store(level, std::memory_order_relaxed); }

int CQXLogger::GetLevel() const { return impl_->level.load(std::memory_order_relaxed); }

std::string CQXLogger::GetPath() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->path;
}
